// Blank lines: recorded by the parser beside the comments and written back
// when an editor asks, so a file keeps its layout through an edit.
#include <gtest/gtest.h>

#include "yaml/emit.h"
#include "yaml/parse.h"
#include "yaml/testutil.h"

namespace mw::yaml {
namespace {

std::string Kept(const std::string& input) {
  auto doc = Parse(input);
  if (!doc) return "ERR " + doc.error().message();
  auto out = Emit(**doc, EmitOptions{.indent = 2, .blank_lines = true});
  return out ? *out : "ERR " + out.error().message();
}

// Files in the editors' layout: written back byte for byte.
const std::string kLaidOut[] = {
    "a: 1\n\nb: 2\n\n\nc: 3\n",
    // A licence line, then a comment opening the first key.
    "# SPDX-License-Identifier: CC0-1.0\n\n\n# about the rule\nrule: x\n\n# the threshold\n\n\n# "
    "more\n\nthreshold: 5/10m\n",
    "# a\n# b\nrule: x\n",
    "about:\n\n  purpose: p\n\n  # what it blocks\n  blocks: b\nnext: 1\n",
    "parsers:\n  - a\n\n  - b\n\n\n  # the third\n  - c\nthreshold: 1/1m\n",
    "exemptions:\n  - ip: 192.0.2.1\n    note: x\n\n  - range: 10.0.0.0/8\n\n    note: y\n",
    // Foot comments: deeper than what follows, and at the end.
    "a:\n  b: 1\n\n  # deeper\nc: 2\n",
    "a:\n  b: 1\n  # f1\n\n  # f2\nd: 2\n",
    "a: 1\n# foot of a\n\n\nb: 2\n",
    "a: 1\n\n\n# the end\n",
    // Kept line breaks of a block scalar are its own, not blank lines.
    "t: |+\n  text\n\nn: 1\n\n\nm: 2\n",
    "t: |\n  text\n\n\nn: 1\n",
    "flow: [a, b]\n\nmap: {x: 1}\n",
};

TEST(Blanks, WrittenBackWhenAsked) {
  for (const std::string& input : kLaidOut) EXPECT_EQ(Kept(input), input) << input;
}

TEST(Blanks, WrittenOnlyWhenAsked) {
  auto doc = Parse("a: 1\n\n\nb: 2\n\n  # x\n");
  ASSERT_TRUE(doc);
  EXPECT_EQ(*Emit(**doc), "a: 1\nb: 2\n\n# x\n");
}

TEST(Blanks, ReadAlikeByYAMLv3) {
  std::vector<std::string> inputs(std::begin(kLaidOut), std::end(kLaidOut));
  auto want = testing::RunOracleBatch("json", inputs);
  if (!want) GTEST_SKIP() << "Go with yaml.v3 is not installed";
  std::vector<std::string> written;
  for (const auto& in : inputs) written.push_back(Kept(in));
  auto got = testing::RunOracleBatch("json", written);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), want->size());
  for (size_t i = 0; i < want->size(); ++i) EXPECT_EQ((*got)[i], (*want)[i]) << inputs[i];
}

// Other layouts settle in the editors' layout after one pass: blank lines
// made of blanks and tabs become empty, none open the file.
TEST(Blanks, OtherLayoutsSettle) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"\n\na: 1\n  \t\nb: 2\n\n\n", "a: 1\n\nb: 2\n"},
      {"a: 1   \n\nb:   [x]\n", "a: 1\n\nb: [x]\n"},
      {"- a\n\n- {x: 1}\n", "- a\n\n- {x: 1}\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Kept(c.in), c.out) << c.in;
    EXPECT_EQ(Kept(c.out), c.out) << c.out;
  }
}

TEST(Blanks, TravelWithTheirKeysThroughEdits) {
  auto doc = Parse("# licence\n\n# head of a\na: 1\n\nb: 2 # lb\n\n\n# head of c\nc: 3\n");
  ASSERT_TRUE(doc);
  Node& m = *(*doc)->Top();
  SetKey(m, "b", NewInt(20));  // the key keeps its blank line
  EXPECT_EQ(Kept(*Emit(**doc, {.blank_lines = true})),
            "# licence\n\n# head of a\na: 1\n\nb: 20 # lb\n\n\n# head of c\nc: 3\n");
  std::vector<std::pair<NodePtr, NodePtr>> pairs;
  pairs.emplace_back(NewString("cc"), NewInt(30));
  ReplaceKeys(m, {"c"}, std::move(pairs));
  EXPECT_EQ(*Emit(**doc, {.blank_lines = true}),
            "# licence\n\n# head of a\na: 1\n\nb: 20 # lb\n\n\n# head of c\ncc: 30\n");
  RemoveKey(m, "b");
  EXPECT_EQ(*Emit(**doc, {.blank_lines = true}),
            "# licence\n\n# head of a\na: 1\n\n\n# head of c\ncc: 30\n");
  // The first key's comment moves to the next one, its blank lines too.
  RemoveKey(m, "a");
  EXPECT_EQ(*Emit(**doc, {.blank_lines = true}),
            "# licence\n\n# head of a\n\n\n# head of c\ncc: 30\n");
  SetKey(m, "new", NewInt(1));  // appended with no blank line
  EXPECT_EQ(*Emit(**doc, {.blank_lines = true}),
            "# licence\n\n# head of a\n\n\n# head of c\ncc: 30\nnew: 1\n");
}

TEST(Blanks, AChangedCommentFallsBackToItsFoldedForm) {
  auto doc = Parse("a: 1\n\n# one\n\n\n# two\nb: 2\n");
  ASSERT_TRUE(doc);
  Node& m = *(*doc)->Top();
  m.KeyAt(1)->head_comment = "# only";
  EXPECT_EQ(*Emit(**doc, {.blank_lines = true}), "a: 1\n\n# only\nb: 2\n");
}

}  // namespace
}  // namespace mw::yaml
