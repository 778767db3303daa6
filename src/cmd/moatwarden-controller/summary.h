// What a loaded configuration holds and what each declared machine would be
// sent, for people: printed by -t and when the service starts.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

namespace mw::config {
struct Fleet;
}

namespace mw::cmd {

// Writes what the loaded configuration holds: the counts of the rule
// library, the controller's settings, one entry per declared machine in
// byte order of its name with the bundle an agent of the newest kind would
// get (or why none can be assembled), and the load's notes. Never fails.
void summary(std::ostream& out, const config::Fleet& fleet);

// A byte count in the units of 1,024 that the status lines use: "1023 B",
// "1 KB", "1024 KB", "1 MB", "1.0 GB".
std::string human(int64_t n);

}  // namespace mw::cmd
