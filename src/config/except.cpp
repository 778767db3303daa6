/*
 * Decides whether one machine is left out by trying the entries in order, stopping at the first
 * that covers it.
 */
#include "config/except.h"

namespace mw::config {

bool ExceptCovers(const std::vector<std::string>& except, std::string_view host, std::string_view group) {
  for (const auto& e : except) {
    std::string_view entry = e;
    if (entry.starts_with(kExceptGroup)) {
      std::string_view name = entry.substr(kExceptGroup.size());
      if (group.empty()) continue;
      // With name web, web/eu has '/' at index 3, webmail has 'm'.
      if (group == name || (group.size() > name.size() && group.starts_with(name) && group[name.size()] == '/')) {
        return true;
      }
    } else if (entry == host) {
      return true;
    }
  }
  return false;
}

}  // namespace mw::config
