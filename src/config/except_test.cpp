/*
 * Runs the exception check over a table of entry lists, hosts and groups, covering exact names,
 * groups above and below, look-alike prefixes and empty values.
 */
#include "config/except.h"

#include <gtest/gtest.h>

namespace mw::config {
namespace {

TEST(ExceptCovers, Table) {
  struct Case {
    std::vector<std::string> except;
    std::string host, group;
    bool excepted;
  } cases[] = {
      {{"group:web"}, "h", "web", true},
      {{"group:web"}, "h", "web/eu", true},
      {{"group:web"}, "h", "webmail", false},
      {{"group:web"}, "h", "", false},
      {{"group:web/eu"}, "h", "web", false},
      {{"web"}, "h", "web", false},  // a host name, not a group
      {{"web1"}, "web1", "", true},
      {{"web1"}, "web10", "", false},
      {{"group:"}, "h", "web", false},
      {{"group"}, "group", "", true},
      {{"x", "group:mail", "h"}, "h", "web", true},
      {{}, "h", "web", false},
  };
  // A mismatch does not end the loop, so one run shows all failing rows, each named by its joined
  // entries, host and group.
  for (const Case& c : cases) {
    std::string all;
    for (const auto& e : c.except) all += e + ",";
    EXPECT_EQ(ExceptCovers(c.except, c.host, c.group), c.excepted) << all << " " << c.host << " " << c.group;
  }
}

}  // namespace
}  // namespace mw::config
