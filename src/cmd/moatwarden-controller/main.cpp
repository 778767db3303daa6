#include <iostream>
#include <string>
#include <vector>

#include "cmd/moatwarden-controller/run.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return mw::cmd::run(args, std::cout, std::cerr);
}
