// Text helpers: the edge cases that matter (white space beyond ASCII,
// invalid bytes, folding orbits, cuts inside characters).
#include "text/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/html.h"

namespace mw::text {
namespace {

using Pieces = std::vector<std::string_view>;

TEST(TextTest, TrimSpaceAndFields) {
  EXPECT_EQ(TrimSpace(" \t\n a b \r\v\f"), "a b");
  EXPECT_EQ(TrimSpace("\u00a0\u3000x\u2003\u0085"), "x");
  EXPECT_EQ(TrimSpace("\u200bx\u200b"), "\u200bx\u200b");  // zero-width space is no space
  EXPECT_EQ(TrimSpace(" \xff "), "\xff");                   // invalid bytes are kept
  EXPECT_EQ(TrimSpace("\xe2\x80"), "\xe2\x80");             // a cut-off U+2003 is not space
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(Fields("  FR, MA\tx\u00a0y  "), (Pieces{"FR,", "MA", "x", "y"}));
  EXPECT_EQ(Fields(" \u2003 "), Pieces{});
  EXPECT_EQ(Fields("a\xff b"), (Pieces{"a\xff", "b"}));
}

TEST(TextTest, CaseMapping) {
  EXPECT_EQ(ToLower("HeLLo ÀÉÎ ΣΑΣ Ǆ"), "hello àéî σασ ǆ");
  EXPECT_EQ(ToUpper("straße ǆ ﬃ µ"), "STRAßE Ǆ ﬃ Μ");  // simple mappings only
  EXPECT_EQ(ToLower("A\xffZ\xe2\x82"), "a\xffz\xe2\x82");  // invalid bytes copied unchanged
  EXPECT_TRUE(EqualFold("Go", "GO"));
  EXPECT_TRUE(EqualFold("k", "\u212a"));  // Kelvin sign
  EXPECT_TRUE(EqualFold("σ", "ς"));
  EXPECT_TRUE(EqualFold("ǅ", "ǆ"));
  EXPECT_FALSE(EqualFold("straße", "STRASSE"));
  EXPECT_FALSE(EqualFold("a", "ab"));
  EXPECT_TRUE(EqualFold("", ""));
  EXPECT_TRUE(EqualFold("\xff", "\xfe"));  // both read as U+FFFD, as in Go
}

TEST(TextTest, CountsAndValidity) {
  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(RuneCount("héllo\U0001F600"), 6u);
  EXPECT_EQ(RuneCount("\xe2\x82"), 2u);  // each invalid byte counts
  EXPECT_TRUE(ValidUTF8("héllo"));
  EXPECT_FALSE(ValidUTF8("\xe2\x82"));
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(ValidUTF8("\xc0\xaf"));      // overlong
}

TEST(TextTest, CutBytesNeverSplitsACharacter) {
  const std::string s = "a\u00e9\u20ac\U0001F600";  // 1 + 2 + 3 + 4 bytes
  struct Case {
    size_t max;
    std::string_view want;
  };
  const Case kCases[] = {
      {0, ""},      {1, "a"},        {2, "a"},           {3, "a\u00e9"},
      {5, "a\u00e9"}, {6, "a\u00e9\u20ac"}, {9, "a\u00e9\u20ac"}, {10, s},
      {100, s},
  };
  for (const Case& c : kCases) EXPECT_EQ(CutBytes(s, c.max), c.want) << c.max;
  // Invalid bytes are characters of their own and may be cut anywhere.
  EXPECT_EQ(CutBytes("\x80\x80\x80", 2), "\x80\x80");
  EXPECT_EQ(CutBytes("a\xe2\x82z", 2), "a\xe2");
  EXPECT_EQ(CutBytes("\xe2\x82\xe2\x82\xac", 4), "\xe2\x82");
}

TEST(TextTest, StringsHelpers) {
  CutResult c = Cut("key=value=x", "=");
  EXPECT_EQ(c.before, "key");
  EXPECT_EQ(c.after, "value=x");
  EXPECT_TRUE(c.found);
  c = Cut("novalue", "=");
  EXPECT_EQ(c.before, "novalue");
  EXPECT_FALSE(c.found);
  EXPECT_EQ(Split("a,b,,c", ","), (Pieces{"a", "b", "", "c"}));
  EXPECT_EQ(Split("", ","), (Pieces{""}));
  EXPECT_EQ(Split("aé", ""), (Pieces{"a", "é"}));
  EXPECT_EQ(Join(Pieces{"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(Join(std::vector<std::string>{}, ", "), "");
  EXPECT_EQ(TrimPrefix("rules/x.yaml", "rules/"), "x.yaml");
  EXPECT_EQ(TrimSuffix("x.yaml", ".yml"), "x.yaml");
  EXPECT_EQ(Trim("--==x=-", "-="), "x");
  EXPECT_EQ(TrimLeft("ééxé", "é"), "xé");
  EXPECT_EQ(TrimRight("ééxé", "é"), "ééx");
  EXPECT_EQ(Trim("abc", ""), "abc");
  EXPECT_EQ(ReplaceAll("a.b.c", ".", "::"), "a::b::c");
  EXPECT_EQ(ReplaceAll("ab", "", "-"), "-a-b-");
  EXPECT_EQ(ReplaceAll("aaa", "aa", "b"), "ba");
}

// What Go's html.EscapeString gives: the five characters, nothing else.
TEST(EscapeHTML, FiveCharacters) {
  EXPECT_EQ(EscapeHTML(""), "");
  EXPECT_EQ(EscapeHTML("<a href=\"x\">Tom & Jerry's</a>"),
            "&lt;a href=&#34;x&#34;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;");
  EXPECT_EQ(EscapeHTML("é\n\t&amp;"), "é\n\t&amp;amp;");
}

}  // namespace
}  // namespace mw::text
