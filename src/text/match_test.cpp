// Name patterns as path.Match reads them, and Glob over a scratch folder.
#include "text/match.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace mw::text {
namespace {

// Covers whole-name matching, separators, classes, escapes and multi-byte characters. ".yaml"
// matches "*.yaml" because a star may be empty and a leading dot has no special meaning.
TEST(MatchTest, Matches) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  };
  const Case kCases[] = {
      {"*.yaml", "a.yaml", true},   {"*.yaml", ".yaml", true},    {"*.yaml", "a/b.yaml", false},
      {"*", "a/b", false},          {"a*/b", "abc/b", true},      {"a*b*c", "abxbyc", true},
      {"?", "é", true},             {"?", "/", false},            {"[a-c]", "b", true},
      {"[^a-c]", "b", false},       {"[\\]]", "]", true},
      {"\\*", "*", true},           {"\\*", "x", false},          {"[é-ë]", "ê", true},
      {"", "", true},               {"", "a", false},             {"**", "abc", true},
  };
  for (const Case& c : kCases) {
    auto m = Match(c.pattern, c.name);
    // Stops the test on an error, before *m would be read from a result that holds no value.
    ASSERT_TRUE(m.has_value()) << c.pattern << ": " << m.error().message();
    EXPECT_EQ(*m, c.want) << c.pattern << " " << c.name;
  }
}

// Each pattern must fail whatever the name. In "[a-b-c]" the range a-b is complete, so the second
// "-" would have to start a new member, which needs an escape; in "[x-]" the range has no upper
// end.
TEST(MatchTest, BadPatterns) {
  const char* kBad[][2] = {{"[", "a"},   {"[]", "a"},   {"[-]", "-"}, {"[x-]", "x"}, {"\\", "a"},
                           {"a\\", "a"}, {"[\\", "a"},  {"a[", "a"},  {"*[", "ab"},  {"[^]", "a"},
                           {"*x[", "y"}, {"[a-b-c]", "a"}, {"[]a]", "]"},
                           {"x*[", "ab"}};  // reported even though "x" already failed
  for (const auto& c : kBad) {
    auto m = Match(c[0], c[1]);
    ASSERT_FALSE(m.has_value()) << c[0];
    EXPECT_TRUE(m.error().Is(kErrBadPattern));
    EXPECT_EQ(m.error().message(), "syntax error in pattern");
  }
}

// Runs Glob and ListYAML over real files. Later checks depend on the tree built here, so a file
// added to it may change several expected lists.
TEST(GlobTest, ListsSortedMatches) {
  namespace fs = std::filesystem;
  fs::path root = fs::path(::testing::TempDir()) / "glob-test";
  // An ASSERT that fails returns before the cleanup at the end, so leftovers of an earlier run are
  // cleared first.
  fs::remove_all(root);
  fs::create_directories(root / "rules" / "ssh");
  // The unclosed bracket is valid in a file name but malformed in a pattern.
  fs::create_directories(root / "odd[dir");
  for (const char* f : {"rules/b.yaml", "rules/a.yml", "rules/a.yaml", "rules/.h.yaml",
                        "rules/c.txt", "rules/ssh/x.yaml", "odd[dir/z.yaml"}) {
    // The temporary stream closes at the end of the statement, so each file exists before the
    // first Glob.
    std::ofstream(root / f) << "x";
  }
  auto yaml = Glob((root / "rules/*.yaml").string());
  ASSERT_TRUE(yaml.has_value());
  // The hidden file is included and comes first, since "." sorts before letters in byte order.
  EXPECT_EQ(*yaml, (std::vector<std::string>{(root / "rules/.h.yaml").string(),
                                             (root / "rules/a.yaml").string(),
                                             (root / "rules/b.yaml").string()}));
  auto nested = Glob((root / "*/*/*.yaml").string());
  ASSERT_TRUE(nested.has_value());
  // The first star also finds "odd[dir". Directories found by expansion are opened as plain paths,
  // so its bracket does no harm here, and the files that the second star finds are skipped as
  // non-directories.
  EXPECT_EQ(*nested, std::vector<std::string>{(root / "rules/ssh/x.yaml").string()});
  // Paths are cleaned as Go's filepath.Join does.
  auto cleaned = Glob((root / "rules/./ssh/../a.y*ml").string());
  ASSERT_TRUE(cleaned.has_value());
  // The star stands for "a" in a.yaml and for nothing in a.yml.
  EXPECT_EQ(*cleaned, (std::vector<std::string>{(root / "rules/a.yaml").string(),
                                                (root / "rules/a.yml").string()}));
  // A missing folder lists nothing and is no error.
  auto missing = Glob((root / "nothing/*.yaml").string());
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());
  // A plain name is listed when it exists.
  EXPECT_EQ(Glob((root / "rules/c.txt").string()).value(),
            std::vector<std::string>{(root / "rules/c.txt").string()});
  EXPECT_TRUE(Glob((root / "rules/none.txt").string()).value().empty());
  // A folder whose name holds pattern characters makes the pattern malformed.
  auto bad = Glob((root / "odd[dir/*.yaml").string());
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Is(kErrBadPattern));
  // Both endings together, in byte order of the path.
  auto listed = ListYAML((root / "rules").string());
  ASSERT_TRUE(listed.has_value());
  // The .yml file lands between two .yaml files, which shows that the two lists are merged and not
  // just appended.
  EXPECT_EQ(*listed, (std::vector<std::string>{
                         (root / "rules/.h.yaml").string(), (root / "rules/a.yaml").string(),
                         (root / "rules/a.yml").string(), (root / "rules/b.yaml").string()}));
  EXPECT_TRUE(ListYAML((root / "nothing").string()).value().empty());
  EXPECT_TRUE(ListYAML((root / "odd[dir").string()).error().Is(kErrBadPattern));
  fs::remove_all(root);
}

// Covers the empty path, the root, doubled slashes and leading ".." elements. The last case shows
// that pattern characters pass through as ordinary text.
TEST(CleanPathTest, AsGo) {
  const char* kCases[][2] = {
      {"", "."},          {".", "."},        {"a//b/./c/..", "a/b"}, {"/..", "/"},
      {"../a/../..", "../.."}, {"/a/b/", "/a/b"}, {"a/../../b", "../b"}, {"//x", "/x"},
      {"./conf/rules/*.yaml", "conf/rules/*.yaml"},
  };
  for (const auto& c : kCases) EXPECT_EQ(CleanPath(c[0]), c[1]) << c[0];
}

}  // namespace
}  // namespace mw::text
