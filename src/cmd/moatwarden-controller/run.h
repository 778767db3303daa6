// The program's entry: reads the global flags and runs what they ask for.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace mw::cmd {

inline constexpr const char* kProgram = "moatwarden-controller";

// Runs the program with the arguments after its name; results go to out,
// messages to err. Returns the exit status: 0 done, 1 failed, 2 usage.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The program's name as it was typed (argv[0]), for advice that repeats the
// command line; "moatwarden-controller" until set.
void SetInvokedAs(std::string argv0);
// The command line of the current run as typed, its words joined by blanks.
std::string TypedCommandLine();

}  // namespace mw::cmd
