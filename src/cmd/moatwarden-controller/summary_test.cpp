#include "cmd/moatwarden-controller/summary.h"

#include <gtest/gtest.h>

namespace mw::cmd {
namespace {

TEST(HumanTest, UnitsOf1024) {
  struct Case {
    int64_t n;
    const char* want;
  };
  const Case cases[] = {
      {0, "0 B"},
      {-5, "-5 B"},
      {1023, "1023 B"},
      {1024, "1 KB"},
      {1536, "2 KB"},  // halves round to even, as Go's %.0f does
      {2560, "2 KB"},
      {1048575, "1024 KB"},
      {1048576, "1 MB"},
      {1073741823, "1024 MB"},
      {1073741824, "1.0 GB"},
      {int64_t{5} << 40, "5120.0 GB"},
      {INT64_MIN, "-9223372036854775808 B"},
  };
  for (const Case& c : cases) EXPECT_EQ(human(c.n), c.want) << c.n;
}

}  // namespace
}  // namespace mw::cmd
