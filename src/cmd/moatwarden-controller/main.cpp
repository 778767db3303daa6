// The program: the service and every administration command in one.
#include <iostream>
#include <string>
#include <vector>

#include "cmd/moatwarden-controller/run.h"
#include "config/library.h"

int main(int argc, char** argv) {
  // The build decides where the shipped rule library lives (a demo build
  // keeps it beside its configuration).
  mw::config::SetLibraryDir(MOAT_LIBRARY_DIR);
  if (argc > 0) mw::cmd::SetInvokedAs(argv[0]);
  std::vector<std::string> args(argv + 1, argv + argc);
  return mw::cmd::run(args, std::cout, std::cerr);
}
