// The program's entry: reads the global flags and runs what they ask for.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace mw::cmd {

inline constexpr const char* kProgram = "moatwarden-controller";

// Runs the program with the arguments after its name; returns the exit status.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace mw::cmd
