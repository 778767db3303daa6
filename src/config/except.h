// The exception list of a fleet-wide ban order: the machines it leaves out,
// each entry a host name or "group:" and a group.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mw::config {

// The prefix of a group entry.
inline constexpr std::string_view kExceptGroup = "group:";

// Whether some entry leaves out the machine `host` of declared `group` (""
// without one): a host name equal to host, byte for byte, or a group entry
// naming group or a group above it (group:web covers web and web/eu, not
// webmail). An empty list covers nothing.
bool ExceptCovers(const std::vector<std::string>& except, std::string_view host, std::string_view group);

}  // namespace mw::config
