/*
 * Checks parsing, refusals, ordering and the feature test through tables and single cases, then
 * parses the text stamped into the running build. The V helper keeps the cases short by parsing a
 * text that must be valid.
 */
#include "version/version.h"

#include <gtest/gtest.h>

#include "version/build.h"

namespace mw::version {
namespace {

Version V(std::string_view s) {
  auto v = Parse(s);
  EXPECT_TRUE(v.has_value()) << s;
  // A refused text fails the test but yields 0.0.0, so the remaining checks still run.
  return v.value_or(Version{});
}

TEST(VersionTest, Parse) {
  struct Case {
    const char* in;
    int64_t major, minor, patch, build;
    bool dev, unnumbered;
  } cases[] = {
      {"", 0, 0, 0, 0, true, false},
      {"dev", 0, 0, 0, 0, true, false},
      {"unknown", 0, 0, 0, 0, true, false},
      {"  dev \n", 0, 0, 0, 0, true, false},
      {"v1.2.3", 1, 2, 3, 0, false, false},
      {"1.2.3", 1, 2, 3, 0, false, false},
      {"1.2.3-rc1", 1, 2, 3, 0, false, false},
      {"1.2.3+meta", 1, 2, 3, 0, false, false},
      {"0.1.0~dev.893.g11d347c", 0, 1, 0, 893, false, false},
      {"1.2.3-dev.7", 1, 2, 3, 7, false, false},
      {"1.2.3~dev", 1, 2, 3, 0, false, true},
      {"1.2.3-dev", 1, 2, 3, 0, false, true},
  };
  for (const auto& c : cases) {
    Version v = V(c.in);
    EXPECT_EQ(v.Major, c.major) << c.in;
    EXPECT_EQ(v.Minor, c.minor) << c.in;
    EXPECT_EQ(v.Patch, c.patch) << c.in;
    EXPECT_EQ(v.Build, c.build) << c.in;
    EXPECT_EQ(v.Dev, c.dev) << c.in;
    EXPECT_EQ(v.Unnumbered, c.unnumbered) << c.in;
  }
  EXPECT_EQ(V("").String(), "dev");
  // String leaves the suffix out, so it does not give back the text that was parsed.
  EXPECT_EQ(V("0.1.0~dev.893.g11d347c").String(), "0.1.0");
}

TEST(VersionTest, ParseRefusals) {
  struct Case {
    const char* in;
    // The exact message, which quotes the text after a leading "v" and any suffix are gone;
    // "1.-2.3" is therefore cut at the minus to "1.".
    const char* err;
  } cases[] = {
      {"V1.2.3", R"(version "V1.2.3" is not major.minor.patch)"},
      {"1.2", R"(version "1.2" is not major.minor.patch)"},
      {"1.2-beta", R"(version "1.2" is not major.minor.patch)"},
      {"1.2.3.4", R"(version "1.2.3.4" is not major.minor.patch)"},
      {"1.-2.3", R"(version "1." is not major.minor.patch)"},
      {"1..3", R"(version "1..3" is not major.minor.patch)"},
      {"v", R"(version "" is not major.minor.patch)"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_FALSE(v.has_value()) << c.in;
    EXPECT_EQ(v.error().message(), c.err);
  }
}

TEST(VersionTest, KnowsAndOrder) {
  Version feature = V("0.1.0");
  EXPECT_TRUE(V("dev").Knows(feature, 900));
  EXPECT_TRUE(V("0.1.0").Knows(feature, 900));
  EXPECT_TRUE(V("0.1.0~dev.5").Knows(feature, 5));
  // Same release, but build 5 comes before build 6, where the feature appeared.
  EXPECT_FALSE(V("0.1.0~dev.5").Knows(feature, 6));
  // An unnumbered build of the feature's own release is refused even when the feature dates from
  // build 0.
  EXPECT_FALSE(V("0.1.0~dev").Knows(feature, 0));
  EXPECT_FALSE(V("0.0.9").Knows(feature, 0));
  // A later release has the feature whatever its build, so the missing number does not matter
  // here.
  EXPECT_TRUE(V("0.1.1~dev").Knows(feature, 900));

  // Neither is older than the other, as only major, minor and patch are compared.
  EXPECT_FALSE(V("0.1.0~dev.893").OlderThan(V("0.1.0")));
  EXPECT_FALSE(V("0.1.0").OlderThan(V("0.1.0~dev.893")));
  EXPECT_FALSE(V("dev").OlderThan(V("99.0.0")));
  EXPECT_TRUE(V("99.0.0").OlderThan(V("dev")));
  EXPECT_TRUE(V("0.0.4").OlderThan(V("0.1.0")));
  // Parts compare as numbers: 10 is above 9, although "10" sorts before "9" as text.
  EXPECT_TRUE(V("1.9.9").OlderThan(V("1.10.0")));
}

TEST(VersionTest, BuildStampParses) {
  // The stamped text of this very build is a development or release version.
  auto v = Parse(BuildText());
  ASSERT_TRUE(v.has_value()) << BuildText();
  EXPECT_FALSE(BuildCommit().empty());
  // The length of a UTC time in whole seconds, such as "2026-11-02T10:00:00Z".
  EXPECT_EQ(BuildTime().size(), 20u) << BuildTime();
}

}  // namespace
}  // namespace mw::version
