// The values stamped into the program when it was built.
#pragma once

#include <string_view>

namespace mw::version {

// The version text: "0.1.0" for a release, "0.1.0~dev.893.g11d347c" for a
// development build (three numbers, build number, short commit).
std::string_view BuildText();
// The short commit the build was made from, or "unknown".
std::string_view BuildCommit();
// When the build was stamped, RFC 3339 in UTC.
std::string_view BuildTime();

// The compiler that built the program and the system it targets, as
// "g++ 12.2.0" and "linux/amd64".
std::string_view Toolchain();
std::string_view Platform();

}  // namespace mw::version
