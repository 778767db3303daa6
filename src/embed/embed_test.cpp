/*
 * Checks reading, listing and walking against a generated tree of four files, one of them two
 * directories deep and one holding bytes that are not text. The expected names, contents and order
 * are spelled out, so a change to the fixture files has to be repeated here.
 */
#include "embed/embed.h"

#include <gtest/gtest.h>

#include "embedded/fixture_tree.h"

namespace mw::embed {
namespace {

const Tree& T() { return mw::embedded::FixtureTree(); }

TEST(EmbedTest, ReadsFilesByteForByte) {
  EXPECT_EQ(T().Count(), 4u);
  EXPECT_EQ(T().Read("packs/core.yaml").value(), "name: core\n");
  EXPECT_EQ(T().Read("./rules/ssh.yaml").value(), "# first\nname: ssh\n");
  EXPECT_EQ(T().Read("rules/web/odd.txt").value(), "quote \" back \\ and ? marks\n");
  // The length is explicit because the first byte is NUL, which would end a plain literal at once:
  // 3 bytes, 7 for " binary" and the newline make 11.
  EXPECT_EQ(T().Read("top.bin").value(), std::string_view("\x00\x01\xff binary\n", 11));
  EXPECT_FALSE(T().Read("rules").has_value());
  EXPECT_FALSE(T().Read("missing.yaml").has_value());
}

TEST(EmbedTest, ListsDirectories) {
  auto root = T().List(".");
  ASSERT_EQ(root.size(), 3u);
  EXPECT_EQ(root[0].name, "packs");
  EXPECT_TRUE(root[0].is_dir);
  EXPECT_EQ(root[1].name, "rules");
  EXPECT_EQ(root[2].name, "top.bin");
  EXPECT_FALSE(root[2].is_dir);
  auto rules = T().List("rules/");
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].name, "ssh.yaml");
  EXPECT_EQ(rules[1].name, "web");
  EXPECT_TRUE(T().List("nothing").empty());
  EXPECT_TRUE(T().IsDir("rules/web"));
  // The beginning of a directory's name is not a directory.
  EXPECT_FALSE(T().IsDir("rules/we"));
}

TEST(EmbedTest, WalksDirectoriesFirstInLexicalOrder) {
  std::vector<std::string> seen;
  // A slash marks directories, so one list checks both the order and the is_dir flag.
  T().Walk(".", [&](std::string_view p, bool dir) { seen.push_back(std::string(p) + (dir ? "/" : "")); });
  std::vector<std::string> want = {"./",         "packs/",        "packs/core.yaml",
                                   "rules/",     "rules/ssh.yaml", "rules/web/",
                                   "rules/web/odd.txt", "top.bin"};
  EXPECT_EQ(seen, want);
  seen.clear();
  T().Walk("rules/web", [&](std::string_view p, bool) { seen.emplace_back(p); });
  EXPECT_EQ(seen, (std::vector<std::string>{"rules/web", "rules/web/odd.txt"}));
}

}  // namespace
}  // namespace mw::embed
