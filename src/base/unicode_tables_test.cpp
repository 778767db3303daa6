// Checks every character's classes and mappings against digests printed by
// Go itself (tools/unicodegen -sums), plus a few readable cases.
#include "base/unicode_tables.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "base/utf8.h"

namespace mw::unicode {
namespace {

uint64_t Digest(const std::function<uint32_t(char32_t)>& f) {
  uint64_t h = 14695981039346656037ULL;
  for (char32_t r = 0; r <= kMaxRune; ++r) {
    uint32_t v = f(r);
    for (int i = 0; i < 4; ++i) {
      h ^= (v >> (8 * i)) & 0xFF;
      h *= 1099511628211ULL;
    }
  }
  return h;
}

TEST(UnicodeTablesTest, EveryCharacterMatchesGo) {
  // From `go run tools/unicodegen/main.go -sums` (Go 1.19, Unicode 13.0.0).
  struct Case {
    std::string name;
    uint64_t want;
  };
  const Case kWant[] = {
      {"IsPrint", 0x5c4d42d07c609ce5ULL},  {"IsSpace", 0xf17d63d0031204c4ULL},
      {"IsLetter", 0xbf8e09cec1a4c394ULL}, {"IsDigit", 0x3f47c2204bdac155ULL},
      {"IsUpper", 0x1c66b94c564e3e74ULL},  {"IsLower", 0x45b17ec9e5575004ULL},
      {"ToUpper", 0xae801854bffacb06ULL},  {"ToLower", 0xba6423f6b58823adULL},
      {"ToTitle", 0x43d9f1a8ed4438caULL},  {"SimpleFold", 0xc070441e7a79118dULL},
  };
  auto b = [](bool (*p)(char32_t)) {
    return [p](char32_t r) -> uint32_t { return p(r) ? 1 : 0; };
  };
  auto m = [](char32_t (*f)(char32_t)) {
    return [f](char32_t r) -> uint32_t { return f(r); };
  };
  const std::function<uint32_t(char32_t)> kGot[] = {
      b(IsPrint), b(IsSpace), b(IsLetter), b(IsDigit), b(IsUpper),
      b(IsLower), m(ToUpper), m(ToLower), m(ToTitle), m(SimpleFold),
  };
  for (size_t i = 0; i < std::size(kWant); ++i) {
    EXPECT_EQ(Digest(kGot[i]), kWant[i].want) << kWant[i].name;
  }
}

TEST(UnicodeTablesTest, Examples) {
  EXPECT_TRUE(IsPrint(U'é'));
  EXPECT_FALSE(IsPrint(0xA0));     // no-break space is a space, not printable
  EXPECT_FALSE(IsPrint(0x200B));   // zero-width space
  EXPECT_FALSE(IsPrint(0xE000));   // private use
  EXPECT_TRUE(IsPrint(0x1F600));   // emoji
  EXPECT_TRUE(IsSpace(0x3000));
  EXPECT_FALSE(IsSpace(0x200B));
  EXPECT_TRUE(IsUpper(U'Σ'));
  EXPECT_EQ(ToLower(U'Σ'), U'σ');
  EXPECT_EQ(ToUpper(U'ς'), U'Σ');
  EXPECT_EQ(ToTitle(0x01C6), 0x01C5u);  // dž → Dž
  EXPECT_EQ(ToUpper(0x0101), 0x0100u);  // alternating run
  EXPECT_EQ(ToLower(0x0100), 0x0101u);
  // Orbits of more than two: k → K (Kelvin) → K → k, σ → ς → Σ → σ.
  EXPECT_EQ(SimpleFold(U'k'), 0x212Au);
  EXPECT_EQ(SimpleFold(0x212A), char32_t{'K'});
  EXPECT_EQ(SimpleFold(U'K'), char32_t{'k'});
  EXPECT_EQ(SimpleFold(U'1'), char32_t{'1'});
  EXPECT_EQ(SimpleFold(0x110000), 0x110000u);
}

TEST(UnicodeTablesTest, QuoteUsesExactTables) {
  EXPECT_EQ(Quote("\u00a0\u00ad\u0378x"), "\"\\u00a0\\u00ad\\u0378x\"");
  EXPECT_EQ(Quote("\U0001F600\u2028"), "\"\U0001F600\\u2028\"");
}

}  // namespace
}  // namespace mw::unicode
