// AbuseIPDB's report categories: the provider's numbers, the lower-case
// names report presets use, and the reading of either.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace mw::agent::report {

struct Category {
  int ID = 0;             // 1 to 23, as the provider defines them
  std::string_view Name;  // "brute-force"
  std::string_view What;  // one line for people
  friend bool operator==(const Category& a, const Category& b) { return a.ID == b.ID; }
};

// The 23 categories in the provider's order.
const std::vector<Category>& Categories();

// A name in any letter case, or a number, white space around it allowed.
// Errors: "empty report category", "unknown report category %q — %s" (with
// CategoryNames), "report category %d is not one AbuseIPDB defines (1-23)".
Result<Category> ParseCategory(std::string_view text);

// "one of: " and every name, sorted, joined by ", ".
std::string CategoryNames();

// The numbers in decimal joined by "," in list order ("18,22").
std::string IDs(const std::vector<Category>& list);

}  // namespace mw::agent::report
