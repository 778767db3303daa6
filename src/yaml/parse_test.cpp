// Parsing: trees, positions and comments against yaml.v3, and bad input.
#include "yaml/parse.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/utf8.h"
#include "yaml/emit.h"
#include "yaml/testutil.h"

namespace mw::yaml {
namespace {

using testing::DumpAll;

// Inputs whose trees, comments included, must match yaml.v3's.
const char* const kCorpus[] = {
    "a: 1\nb: two\n",
    "# licence\n\n# head a\na: 1 # line a\n# foot a?\n\n# head b\nb:\n  # head c\n  c: x # lc\n  d: [1, 2] # ld\n"
    "  # foot d\ne: # le\n  - i1 # li1\n  # foot seq\n# after all\n",
    "# licence\na: 1\nb: 2\n",
    "a: 1\n# between\nb: 2\n",
    "a: 1\n\n# between\n\nb: 2\n",
    "a: 1\n\n\n# between\nb: 2\n",
    "# one\n\n# two\na: 1\n",
    "a:\n  b: 1\n# foot at 0\nc: 2\n",
    "a:\n  b: 1\n  # foot at 2\n\nc: 2\n",
    "a: # la\n  b: 1\n",
    "a: |  # lc\n  text\n  more\nb: 2\n",
    "a: # null\nb: 2\n",
    "- a\n# c\n- b\n",
    "only: comment\n# end1\n# end2\n",
    "# one\n# one-b\n\n# two\n\n# three\na: 1\n",
    "a: 1\n\n# x\n\n# y\nb: 2\n",
    "a:\n  b: 1\n# f0\n\nc: 2\n",
    "a: 1\n# f1\n\n\n# h2\nb: 2\n",
    "k: \"quoted # not\" # real\n",
    "---\n# after dashes\na: 1\n...\n---\nb: 2\n",
    "a:\n  - x: 1 # lx\n    y: 2\n  # foot item\n  - z\n",
    "s: 'single'\nd: \"double\\n\"\nl: |\n  one\n  two\nf: >\n  folded\n  text\nk: |-\n  keep\n",
    "i: 10\nh: 0x1F\no: 0o17\nb: 0b101\nu: 1_000\nf: 1.5\ne: 1e3\ninf: .inf\nnan: .NaN\nn: ~\nt: true\ny: yes\n"
    "ts: 2024-01-02\nts2: 2024-01-02T10:00:00Z\noct: 0777\nneg: -5\nbig: 18446744073709551615\nstr: 08\n",
    "base: &b {x: 1, y: 2}\nuse:\n  <<: *b\n  z: 3\nlist: &l [1, 2]\nagain: *l\n",
    "tagged: !!str 5\nint: !!int \"7\"\ncustom: !thing x\n",
    "a: [1, [2, 3], {b: c}]\nm: {}\ns: []\n",
    "key with spaces: value with spaces\n\"quoted key\": 1\n? complex\n: value\n",
    "- - a\n  - b\n- - c\n",
    "rule: ssh\n# the threshold\nthreshold: 5/10m # five\nparsers:\n  - sshd-fail\n  - parser: x\n    weight: 2\n",
    "a:\n  b: 1\n\n  c: 2\n",
    "text: |+\n  keep\n\nnext: 1\n",
    "x: 1\n---\ny: 2\n---\nz: 3\n",
    "a: b\na: c\n",
    "a:\n- b\n- c\n",
    "a:\n  # x\n\n  b: 1\n",
    "- # x\n\n  b: 1\n",
    "a:\n# x\n\n- b\n",
    "rule: r\nthreshold: 5/10m\n\n# doc foot\n",
    "a:\n  b: 1\n\n# end at 0\n",
    "a:\n  b: 1\n\n  # end at 2\n",
    "a:\n  b: 1\n  # end at 2 no gap\n",
    "a: 1\n# f\n\n# doc foot 2\n",
    "- a\n\n# after seq\n",
    "a:\n  b: 1\n  # x\n\n# y\n",
    "a:\n  b:\n    c: 1\n    # deep\n  # mid\n\n# top\n",
    "a: 1\n\n# one\n\n# two\n",
    "a: 1\n# f1\n# f2\n\n  # d\n",
    "\u00e9t\u00e9: caf\u00e9 # \u00e0 c\u00f4t\u00e9\nb: [\u00fc, x]\n",
};

// Inputs at yaml.v3's edges (byte order marks, a lone CR, line and paragraph
// separators, directives): accepted or refused as yaml.v3 does, the same
// trees for the documents both read, and written back to text that yaml.v3
// reads to the same values.
TEST(Parse, EdgesReadAsYAMLv3) {
  // These are the UTF-8 bytes of U+FEFF, U+2028 and U+2029. Keeping them as separate strings also
  // stops a hex escape from running on into the text after it: in one literal, "\xA8" followed by
  // "b" would be read as a single, longer escape.
  const std::string bom = "\xEF\xBB\xBF", ls = "\xE2\x80\xA8", ps = "\xE2\x80\xA9";
  const std::string cases[] = {
      bom + "- |\n  item\n- >\n  f\n",
      bom + bom + "a: 1\n",
      bom + bom + "a: 1\r\nb: 2\r\n",
      bom + "%YAML 1.2\n---\na: 1\n",
      bom + "%FOO bar\n---\na: 1\n",
      bom + "-\t a\n",
      "a: |\n  x\r  y\n",
      "a: x\r  y\rb: 1\n",
      "a: |+\n\n\n# c\n",
      "a: |\n  x" + ls + "y\n",
      "- |\n  x" + ls + "  y\n",
      "a: x" + ls + "  y\n",
      "a: x" + ls + "b: 2\n",
      "# c" + ps + "a: 1\n",
      "Line separator" + ls + "Paragraph separator" + ps,
      "%TAG !%79! tag:yaml.org,2002:\n---\n!%79!int '1'\n",
      "%TAG !e! tag:example.com,2000:\n---\n!e!foo 1\n",
      "a: 1\n%YAML 1.2\n---\nb: 2",
      "  a: 1\n",
  };
  // With no "ERR: " in the dump, find gives npos and substr returns the whole text, so accepted
  // inputs are compared in full. For refused ones only the trees read before the error count, and
  // the two messages may differ in wording.
  auto before_error = [](const std::string& dump) { return dump.substr(0, dump.find("ERR: ")); };
  // Reads every document of the input and emits it again, with "---" before each one but the
  // first. The loop ends at the null that marks the end of the stream, or at a syntax error; the
  // caller uses it only for inputs that yaml.v3 accepts.
  auto written = [](const std::string& input) {
    Stream st(input);
    std::string out;
    for (int i = 0;; ++i) {
      auto doc = st.Next();
      if (!doc || !*doc) return out;
      auto text = Emit(**doc);
      // A failed Emit leaves its message in the returned text, so the oracle then reads that
      // instead of the document.
      if (!text) return out + "ERR " + text.error().message();
      out += (i > 0 ? "---\n" : "") + *text;
    }
  };
  for (const std::string& input : cases) {
    SCOPED_TRACE(Quote(input));
    auto theirs = testing::RunOracle("dump", input);
    if (!theirs) GTEST_SKIP() << "Go with yaml.v3 is not installed";
    std::string ours = DumpAll(input);
    // The oracle's error stands at the very start when no document was read, or at the start of a
    // later line after the trees it did read, hence the two tests.
    bool v3_ok = !theirs->starts_with("ERR") && theirs->find("\nERR: ") == std::string::npos;
    EXPECT_EQ(ours.find("ERR: ") == std::string::npos, v3_ok) << "ours:\n" << ours << "yaml.v3:\n" << *theirs;
    EXPECT_EQ(before_error(ours), before_error(*theirs));
    // The round trip compares values through the oracle's "json" mode, so the emitted text may be
    // laid out differently from the input.
    if (v3_ok) {
      EXPECT_EQ(testing::RunOracle("json", written(input)), testing::RunOracle("json", input));
    }
  }
  // yaml.Unmarshal reads the first document alone, as Parse does.
  auto first = Parse("a: 1\n%YAML 1.2\n---\nb: 2");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ((*first)->Top()->ValueAt(0)->value, "1");
}

// Where yaml.v3 is not consistent with itself, the comment stays with the
// block at its own indentation, so it is written back where it stood.
TEST(Parse, FootCommentsFollowTheirIndentation) {
  auto doc = Parse("a:\n  b:\n    c: 1\n  # f2\n# f0\n");
  ASSERT_TRUE(doc.has_value());
  const Node& top = *(*doc)->Top();
  // Foot comments are stored on the key node, not on its value. "# f2" is indented by 2 like "b",
  // so it goes to that key; "# f0" at column 1 goes to "a", though both follow the same innermost
  // line.
  EXPECT_EQ(top.KeyAt(0)->foot_comment, "# f0");
  EXPECT_EQ(top.ValueAt(0)->KeyAt(0)->foot_comment, "# f2");
}

// The dump holds positions, styles, tags, anchors and comments, so a difference in any of them
// fails the test. An input that Stream refuses shows up too, as an "ERR: " line.
TEST(Parse, TreesMatchYAMLv3) {
  for (const char* input : kCorpus) {
    auto want = testing::RunOracle("dump", input);
    // GTEST_SKIP returns from the test function, so without the oracle the first input already
    // ends the test as skipped, not as passed.
    if (!want) GTEST_SKIP() << "Go with yaml.v3 is not installed";
    EXPECT_EQ(DumpAll(input), *want) << "input:\n" << input;
  }
}

// The files the rule language's converter writes (its expected tree) read
// as yaml.v3 reads them.
TEST(Parse, ConvertedTreeMatchesYAMLv3) {
  const std::filesystem::path dir =
      std::filesystem::path(MOAT_TESTDATA) / "../../agent/config/testdata/convert/want";
  int files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    // Binary mode hands the same bytes, line endings included, to both readers.
    std::ifstream f(e.path(), std::ios::binary);
    std::stringstream text;
    text << f.rdbuf();
    auto want = testing::RunOracle("dump", text.str());
    if (!want) GTEST_SKIP() << "Go with yaml.v3 is not installed";
    EXPECT_EQ(DumpAll(text.str()), *want) << e.path();
    ++files;
  }
  // Without this count a directory with no regular files would let the loop pass without comparing
  // anything.
  EXPECT_GT(files, 10);
}

TEST(Parse, EmptyAndCommentOnlyDocuments) {
  auto empty = Parse("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ((*empty)->kind, Kind::kDocument);
  // Empty input still gives a document node, only without content, so Top() is null. Stream::Next
  // instead marks its end with a null node.
  EXPECT_EQ((*empty)->Top(), nullptr);

  auto comments = Parse("# only a comment\n\n# and another\n");
  ASSERT_TRUE(comments.has_value());
  EXPECT_EQ((*comments)->Top(), nullptr);
  // Comments with no node to belong to go to the document. The blank line between them is kept as
  // "\n\n", and the last line break is dropped.
  EXPECT_EQ((*comments)->head_comment, "# only a comment\n\n# and another");
}

TEST(Parse, ByteOrderMarkAndCRLF) {
  auto doc = Parse("\xEF\xBB\xBF# licence\r\n\r\na: 1 # c\r\nb:\r\n  - x\r\n");
  ASSERT_TRUE(doc.has_value());
  // The comparison is exact, so a carriage return left at the end of the comment, or a byte order
  // mark left before it, would fail here.
  EXPECT_EQ((*doc)->head_comment, "# licence");
  const Node& top = *(*doc)->Top();
  EXPECT_EQ(top.ValueAt(0)->line_comment, "# c");
  EXPECT_EQ(top.ValueAt(1)->content[0]->value, "x");
}

TEST(Parse, DocumentsOneAfterAnother) {
  Stream s("a: 1\n---\nb: [\n");
  auto first = s.Next();
  ASSERT_TRUE(first.has_value());
  // The end of the stream is a successful result holding null, so has_value() alone does not prove
  // that a document was read.
  ASSERT_NE(*first, nullptr);
  EXPECT_EQ((*first)->Top()->KeyAt(0)->value, "a");
  // The unclosed "[" in the second document must not spoil the first, which has already been
  // returned. Once the error is reported, the next call gives the null end marker and not the
  // error again.
  auto second = s.Next();
  EXPECT_FALSE(second.has_value());
  auto after = s.Next();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, nullptr);
}

TEST(Parse, BadInputGivesLineAndColumn) {
  struct Case {
    const char* input;
    int line;
  } cases[] = {
      {"a: \"unclosed\nb: 1\n", 1},
      {"a: 'unclosed\n", 1},
      {"a:\n\tb: 1\n", 2},
      {"a: [1, 2\n", 2},
      {"a: b: c\n", 1},
      {"ok: 1\nbad: \xff\xfe\n", 2},
      {"a: *nowhere\n", 1},
      {"- a\nb: 1\n", 2},
      {"key: - a\n", 1},
  };
  for (const auto& c : cases) {
    auto doc = Parse(c.input);
    ASSERT_FALSE(doc.has_value()) << c.input;
    const SyntaxError* se = doc.error().As<SyntaxError>();
    ASSERT_NE(se, nullptr) << doc.error().message();
    EXPECT_EQ(se->line, c.line) << doc.error().message();
    EXPECT_GT(se->column, 0) << doc.error().message();
    EXPECT_TRUE(doc.error().message().starts_with("yaml: line ")) << doc.error().message();
  }
}

TEST(Parse, DepthIsBounded) {
  std::string deep(5000, '[');
  auto doc = Parse(deep);
  // Only a refusal is asked for, since the brackets are also never closed. The point is that very
  // deep input comes back as an error.
  EXPECT_FALSE(doc.has_value());
  std::string nested;
  // Each round nests one mapping deeper by indenting two more spaces, so line i + 1 has its key at
  // column 2 * i + 1.
  for (int i = 0; i < 300; ++i) nested += std::string(2 * i, ' ') + "k:\n";
  auto too_deep = Parse(nested);
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().message(), "yaml: line 201, column 401: exceeded max depth of 200");
}

}  // namespace
}  // namespace mw::yaml
