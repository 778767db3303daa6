// Exemption sources as the configuration sees them: the record, the names
// of the shipped catalogue and the rule for a source's name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mw::config {

// One exemption source.
struct Source {
  std::string Name{};
  std::vector<std::string> URLs{};
  std::string Format{};
  std::string Note{};
  std::vector<std::string> Ranges{};
  std::vector<uint32_t> ASNs{};
};

// The names of the shipped sources, in catalogue order.
const std::vector<std::string_view>& ShippedSourceNames();

// One ASCII letter or digit, then at most 63 letters, digits or dashes, and
// not beginning with "source-".
bool ValidName(std::string_view name);

}  // namespace mw::config
