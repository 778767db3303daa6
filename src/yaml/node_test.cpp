// Editing operations on parsed files: what they change, and that every
// comment and untouched value is written back where it stood.
#include "yaml/node.h"

#include <gtest/gtest.h>

#include "yaml/emit.h"
#include "yaml/parse.h"

namespace mw::yaml {
namespace {

// Parses, edits the top mapping, writes with two-space indentation.
template <class Edit>
std::string Edited(const std::string& input, Edit edit, int indent = 2) {
  auto doc = Parse(input);
  EXPECT_TRUE(doc.has_value()) << input;
  // EXPECT_TRUE only records a failure, and ASSERT_TRUE can't be used in a function that returns a
  // value, so this return keeps a failed parse from being dereferenced.
  if (!doc) return "";
  // Top() is dereferenced unchecked, so the input must hold a top node: Parse also succeeds on
  // empty input, with a document that has no content.
  edit(*(*doc)->Top());
  auto out = Emit(**doc, EmitOptions{.indent = indent});
  EXPECT_TRUE(out.has_value());
  return out ? *out : "";
}

// With no blank line between them, both opening comments become the head comment of the key
// "rule". "# five in ten" is the line comment of the value 5/10m, not of its key.
const char* const kFile =
    "# licence line\n"
    "# about this rule\n"
    "rule: ssh-brute\n"
    "# how many\n"
    "threshold: 5/10m # five in ten\n"
    "ban: short\n"
    "parsers:\n"
    "  - sshd-fail # the main one\n";

TEST(NodeOps, SetKeyKeepsCommentsAndPlace) {
  // The new value node carries no comment, so the line comment in the expected text has to be
  // taken over from the value it replaces.
  EXPECT_EQ(Edited(kFile, [](Node& m) { SetKey(m, "threshold", NewString("3/10m")); }),
            "# licence line\n# about this rule\nrule: ssh-brute\n# how many\nthreshold: 3/10m # five in ten\n"
            "ban: short\nparsers:\n  - sshd-fail # the main one\n");
  // A missing key goes to the end.
  EXPECT_EQ(Edited("a: 1\nb: 2\n", [](Node& m) { SetKey(m, "c", NewString("x")); }), "a: 1\nb: 2\nc: x\n");
  // A value's own head comment (above a value on its own line) moves too.
  auto doc = Parse("a:\n  # about the list\n  - x\n");
  ASSERT_TRUE(doc.has_value());
  Node& m = *(*doc)->Top();
  // The sequence and its item x both begin at the dash. The parser gives the comment to the
  // deepest node beginning there, so the item holds it and not the sequence.
  std::string head = m.ValueAt(0)->content[0]->head_comment;
  EXPECT_EQ(head, "# about the list");
}

TEST(NodeOps, RemoveAndInsertKeepHeadComments) {
  // Removing the first key keeps the licence at the top of the file.
  EXPECT_EQ(Edited(kFile, [](Node& m) { RemoveKey(m, "rule"); }),
            "# licence line\n# about this rule\n# how many\nthreshold: 5/10m # five in ten\nban: short\n"
            "parsers:\n  - sshd-fail # the main one\n");
  EXPECT_EQ(Edited(kFile,
                   [](Node& m) {
                     // FindKey returns an optional, so dereferencing it requires the key to exist.
                     auto [k, v] = RemovePairAt(m, *m.FindKey("threshold"));
                     auto key = NewString("threshold");
                     // The removed key still holds "# how many"; it is not passed on to "ban". "#
                     // five in ten" goes with the old value.
                     key->head_comment = k->head_comment;
                     // The position counts pairs, not nodes: after the removal "rule" is 0 and
                     // "ban" is 1, so 1 puts the pair between them.
                     InsertPair(m, 1, std::move(key), NewString("1/1m"));
                   }),
            "# licence line\n# about this rule\nrule: ssh-brute\n# how many\nthreshold: 1/1m\nban: short\n"
            "parsers:\n  - sshd-fail # the main one\n");
  EXPECT_FALSE(Parse("a: 1\n").value()->Top()->FindKey("b").has_value());
}

TEST(NodeOps, RenameKeepsPlaceValueAndComments) {
  EXPECT_EQ(Edited("# head\npattern: x # line\nlog: sshd\n", [](Node& m) { RenameKey(m, "pattern", "regex"); }),
            "# head\nregex: x # line\nlog: sshd\n");
}

TEST(NodeOps, EnsureMapping) {
  // A scalar can't take keys, so "listen" is replaced by a new mapping, which goes to the end,
  // after "state".
  EXPECT_EQ(Edited("listen: \"\"\nstate: /x\n",
                   [](Node& m) { SetKey(*EnsureMapping(m, "listen"), "api", NewString("127.0.0.1:1")); }),
            "state: /x\nlisten:\n  api: 127.0.0.1:1\n");
  // An existing mapping is used as it is, keeping its place, comments and entries.
  EXPECT_EQ(Edited("# the listeners\nlisten: # here\n  agents: :1\nstate: /x\n",
                   [](Node& m) { SetKey(*EnsureMapping(m, "listen"), "api", NewString("b")); }),
            "# the listeners\nlisten: # here\n  agents: :1\n  api: b\nstate: /x\n");
}

TEST(NodeOps, ReplaceKeysTakesTheFirstDroppedPlace) {
  // The nodes are moved into the tree, so each call must build its own.
  auto edit = [](Node& m) {
    std::vector<std::pair<NodePtr, NodePtr>> pairs;
    auto seq = NewSequence(kFlowStyle);
    seq->content.push_back(NewString("5/1m"));
    seq->content.push_back(NewString("20/1h"));
    pairs.emplace_back(NewString("threshold"), std::move(seq));
    ReplaceKeys(m, {"threshold", "window"}, std::move(pairs));
  };
  // Pairs 1, 2 and 3 are dropped, the repeated "threshold" included, and the new pair takes place
  // 1. The head comment "# t" survives; the line comment "# old" goes with its value.
  EXPECT_EQ(Edited("a: 1\n# t\nthreshold: 5 # old\nwindow: 10m\nthreshold: 7\nb: 2\n", edit),
            "a: 1\n# t\nthreshold: [5/1m, 20/1h]\nb: 2\n");
  EXPECT_EQ(Edited("a: 1\n", edit), "a: 1\nthreshold: [5/1m, 20/1h]\n");
}

TEST(NodeOps, ValueForms) {
  struct Case {
    NodePtr node;
    std::string written;
  };
  auto ints = NewSequence(kFlowStyle);
  ints->content.push_back(NewInt(22));
  ints->content.push_back(NewInt(443));
  auto strings = NewSequence(kFlowStyle);
  strings->content.push_back(NewQuoted("a"));
  strings->content.push_back(NewQuoted("it's"));
  // NewString stays plain unless that would change the reading: 500 needs quotes to remain a
  // string, 30s doesn't. A tab needs double quotes for its escape. Text ending without a line
  // break is written with "|-", and with one as "|".
  Case cases[] = {
      {NewString("500"), "k: \"500\"\n"},
      {NewString("30s"), "k: 30s\n"},
      {NewString("true"), "k: \"true\"\n"},
      {NewString("2024-05-01T10:00:00Z"), "k: \"2024-05-01T10:00:00Z\"\n"},
      {NewString(""), "k: \"\"\n"},
      {NewString("a: b"), "k: 'a: b'\n"},
      {NewString("it's: x"), "k: 'it''s: x'\n"},
      {NewString("two\nlines"), "k: |-\n  two\n  lines\n"},
      {NewString("tab\there"), "k: \"tab\\there\"\n"},
      {NewString("été"), "k: été\n"},
      {NewString(std::string(200, 'x')), "k: " + std::string(200, 'x') + "\n"},
      {NewQuoted("text"), "k: 'text'\n"},
      {NewQuoted("it's"), "k: \"it's\"\n"},
      {NewLiteral("line one\nline two\n"), "k: |\n  line one\n  line two\n"},
      {NewInt(42), "k: 42\n"},
      {NewBool(false), "k: false\n"},
      {NewNull(), "k:\n"},
      {std::move(ints), "k: [22, 443]\n"},
      {std::move(strings), "k: ['a', \"it's\"]\n"},
      {NewSequence(kFlowStyle), "k: []\n"},
      {NewMapping(), "k: {}\n"},
  };
  for (auto& c : cases) {
    auto m = NewMapping();
    AppendPair(*m, NewString("k"), std::move(c.node));
    auto out = Emit(*m);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, c.written);
  }
}

TEST(NodeOps, UntouchedStylesAndIndentation) {
  const char* input = "a: 'single'\nb:\n  c: \"double\"\n  d:\n    - x\n";
  EXPECT_EQ(Edited(input, [](Node& m) { SetKey(m, "e", NewString("f")); }),
            "a: 'single'\nb:\n  c: \"double\"\n  d:\n    - x\ne: f\n");
  // Indentation comes from the options, not the source: with 4, "c" moves from column 2 to 4 and
  // the item under "d" from 4 to 8.
  EXPECT_EQ(Edited(input, [](Node&) {}, 4), "a: 'single'\nb:\n    c: \"double\"\n    d:\n        - x\n");
}

TEST(NodeOps, CloneKeepsAliasesInside) {
  auto doc = Parse("a: &x [1]\nb: *x\n");
  ASSERT_TRUE(doc.has_value());
  NodePtr copy = (*doc)->Clone();
  const Node& top = *copy->Top();
  // Compares addresses: the alias must point at the copy's own node, since one into the original
  // would dangle once that is freed.
  EXPECT_EQ(top.ValueAt(1)->alias, top.ValueAt(0));
  auto out = Emit(*copy);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "a: &x [1]\nb: *x\n");
}

}  // namespace
}  // namespace mw::yaml
