/*
 * Checks SscanUint against a table of inputs, each with the number it should give or nothing when
 * the read should fail.
 */
#include "text/scan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace mw::text {
namespace {

TEST(SscanUintTest, ReadsAsGoScans) {
  struct Case {
    std::string in;
    std::optional<uint64_t> want;
  };
  // The largest 64-bit value and the number just above it mark both sides of the overflow limit.
  // In the last row the invalid byte is not white space, so the digit after it is never reached.
  const Case kCases[] = {
      {"12", 12},
      {"  12", 12},
      {"\n\t12", 12},
      {"\u00a012", 12},
      {"12abc", 12},
      {"1 2", 1},
      {"0", 0},
      {"017", 15},
      {"08", 0},  // the leading 0 makes it octal; the 8 ends the number
      {"0x1F", 31},
      {"0X1f", 31},
      {"0b101", 5},
      {"0o17", 15},
      {"1_000", 1000},
      {"0x_1", 1},
      {"18446744073709551615", UINT64_MAX},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"x", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {"0x", std::nullopt},
      {"0b2", std::nullopt},
      {"1__0", std::nullopt},
      {"_1", std::nullopt},
      {"0_", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"0x10000000000000000", std::nullopt},
      {"\xff" "1", std::nullopt},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(SscanUint(c.in), c.want) << "input " << c.in;
  }
}

}  // namespace
}  // namespace mw::text
