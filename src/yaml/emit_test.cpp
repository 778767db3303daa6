// Writing: layout and quoting against yaml.v3's writer, values that read
// back the same in yaml.v3, comments at their places, records.
#include "yaml/emit.h"

#include <gtest/gtest.h>

#include "yaml/decode.h"
#include "yaml/parse.h"
#include "yaml/testutil.h"

namespace mw::yaml {
namespace {

using namespace std::string_literals;

// Parses YAML text, writes it again and checks the result against fixed texts and against yaml.v3,
// which testing::RunOracle runs. EmitAll does the round trip for a whole stream and turns an error
// into a line starting with "ERR", so refusals can be compared like any other output. The tables
// feed it three kinds of input: layouts to match byte for byte, values that must survive, and odd
// cases with a fixed expected text. The later tests build records and nodes directly and go
// through Marshal, QuoteScalar and Emit. Where yaml.v3 cannot be run, checks against it are
// skipped.
std::string EmitAll(const std::string& input, int indent = 2) {
  Stream s(input);
  std::string out;
  for (;;) {
    auto doc = s.Next();
    if (!doc) return out + "ERR " + doc.error().message() + "\n";
    if (!*doc) return out;
    auto text = Emit(**doc, EmitOptions{.indent = indent});
    if (!text) return out + "ERR " + text.error().message() + "\n";
    out += *text;
  }
}

// Files written as yaml.v3 writes them, byte for byte.
const std::string kSameAsYAMLv3[] = {
    "a: 1\nb: two\n",
    "# licence\n\n# head a\na: 1 # line a\n# foot a?\n\n# head b\nb:\n  # head c\n  c: x # lc\n  d: [1, 2] # ld\n"
    "  # foot d\ne: # le\n  - i1 # li1\n  # foot seq\n# after all\n",
    "# licence\na: 1\nb: 2\n",
    "a: 1\n# between\nb: 2\n",
    "# one\n\n# two\na: 1\n",
    "a:\n  b: 1\n# foot at 0\nc: 2\n",
    "a:\n  b: 1\n  # foot at 2\n\nc: 2\n",
    "a: # la\n  b: 1\n",
    "a: |  # lc\n  text\n  more\nb: 2\n",
    "a: # null\nb: 2\n",
    "- a\n# c\n- b\n",
    "- # c1\n  x: 1\n  y: 2\n",
    "only: comment\n# end1\n# end2\n",
    "a: 1\n# f1\n\n\n# h2\nb: 2\n",
    "k: \"quoted # not\" # real\n",
    "a:\n  - x: 1 # lx\n    y: 2\n  # foot item\n  - z\n",
    "s: 'single'\nd: \"double\\n\"\nl: |\n  one\n  two\nk: |-\n  keep\nkeep: |+\n  kept\n\nn: 1\n",
    "i: 10\nh: 0x1F\nf: 1.5\ninf: .inf\nn: ~\nt: true\ny: yes\nts: 2024-01-02\noct: 0777\n",
    "base: &b {x: 1, y: 2}\nlist: &l [1, 2]\nagain: *l\n",
    "tagged: !!str 5\nint: !!int \"7\"\ncustom: !thing x\n",
    "a: [1, [2, 3], {b: c}]\nm: {}\ns: []\n",
    "key with spaces: value with spaces\n\"quoted key\": 1\n",
    "- - a\n  - b\n- - c\n",
    "rule: ssh\n# the threshold\nthreshold: 5/10m # five\nparsers:\n  - sshd-fail\n  - parser: x\n    weight: 2\n",
    "x: 1\n---\ny: 2\n",
    "a:\n- b\n- c\n",
    "a:\n  - |\n    text\n  - x: 1\n    y: [1, 2]\n  - - n1\n    - n2\nb: |2\n   lead\nc: \"tab\\there\"\n"
    "e: \"multi\\nline\"\ng: \" lead\"\nh: \"a: b\"\ni: \"-\"\nj: \"#x\"\nk: \"x #y\"\nl: \"\"\nm: \"\\u00fc\"\n",
    "url: https://example.org/a?b=c#frag\nlong: " + std::string(300, 'x') + "\n",
    "a:\n  b:\n    c: 1\n    # f4\n  d: 2\n",
    "- a: 1\n  b:\n    - x\n- c: 2\n",
    "a: &x\n  b: 1\nc: *x\n",
    "rule: r\nthreshold: 5/10m\n\n# doc foot\n",
    "a: 1\n# f\n\n# doc foot\n",
    "- a\n\n# after seq\n",
};

TEST(Emit, SameAsYAMLv3) {
  for (const std::string& input : kSameAsYAMLv3) {
    // The expected text comes from yaml.v3 and not from the input, because some inputs are laid
    // out differently on purpose: "a:\n- b\n" comes out with its items indented.
    auto want = testing::RunOracle("emit", input);
    // Leaves the whole test at the first input, as a missing tool is missing for the rest too.
    if (!want) GTEST_SKIP() << "Go with yaml.v3 is not installed";
    EXPECT_EQ(EmitAll(input), *want) << "input:\n" << input;
  }
}

// Inputs whose values must read back the same in yaml.v3 once written.
const std::string kValues[] = {
    "s: [\"500\", \"true\", \"~\", \"null\", \"1e3\", \"0x10\", \"2024-01-02\", \"2024-01-02T10:00:00Z\", \"1:20\", \"yes\", \"on\"]\n",
    "t: [\"a: b\", \"- x\", \"#c\", \"x #c\", \"[a]\", \"{a}\", \"a, b\", \"*x\", \"&y\", \"!t\", \"|\", \">\", \"%\", \"@\", \"`\"]\n",
    "u: [\" lead\", \"trail \", \"tab\\tin\", \"nl\\n\", \"\\nlead\", \"two\\n\\n\", \"mid\\n\\nend\", \"\\u00e9t\\u00e9\", \"bell\\a\", \"---\", \"...\", \"\"]\n",
    "block:\n  a: \" lead\\nsecond\"\n  b: \"x\\n \\ny\\n\"\n  c: \"trailing space \\nline\"\n  d: \"\\n\"\n  e: \"a\\n\\n\\n\"\n",
    "seq:\n  - \" lead\\nsecond\"\n  - \"x\\ny\\n\"\n  - [\"a\\nb\", c]\n  - {k: \"v\\nw\"}\n",
    "f: >\n  folded\n  more\n\n  para\n\n   indented\n  back\ng: >-\n  x\n  y\nh: >+\n  a\n\n   b\n\n"
    "i: >2\n    lead\n  x\nj:\n  - >\n    in a list\n    folded\n\n     more\n",
    "n: [1, -2, 1.5, 1_000, 0o17, 0b101, 18446744073709551615, 1e400]\n",
    "keys:\n  \"500\": a\n  \"\": empty\n  \"a: b\": c\n  ? \"multi\\nline\"\n  : d\n  true: bool\n  1: int\n",
    "anchors:\n  base: &b {x: 1}\n  use:\n    <<: *b\n    y: 2\n  list: &l [1, 2]\n  again: *l\n",
    "empty: {}\nnone: []\nnull: ~\nblank:\n",
    "q: ['x''''y', 'it''s', '''a''', 'b''''s''', 'x''''''y', 'one\n  two\n\n  three  ', 'a''\n  ''b']\n",
};

TEST(Emit, ValuesReadBackTheSameInYAMLv3) {
  for (const std::string& input : kValues) {
    // Values are compared as JSON, so a difference in quoting or layout does not count here.
    auto want = testing::RunOracle("json", input);
    if (!want) GTEST_SKIP() << "Go with yaml.v3 is not installed";
    // A refused input would give an error on both sides and could pass without testing anything,
    // so it stops the test.
    ASSERT_FALSE(want->starts_with("ERR")) << *want << input;
    std::string written = EmitAll(input);
    // The second run reads what this writer produced. Equal JSON means that yaml.v3 sees the same
    // values before and after.
    auto got = testing::RunOracle("json", written);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, *want) << "input:\n" << input << "written:\n" << written;
  }
}

// Rewriting moves nodes to other lines and columns, so positions are cut out before two trees are
// compared. What is left, comments included where the dump shows them, must match.
std::string DumpWithoutPositions(const std::string& input) {
  auto doc = Parse(input);
  if (!doc) return "ERR";
  std::string d = testing::Dump(**doc);
  std::string out;
  // Drop the " line:column" of each node.
  for (size_t i = 0; i < d.size();) {
    // Each dump line, the last one too, has to end with a line feed for the loop to move on.
    size_t e = d.find('\n', i);
    std::string line = d.substr(i, e - i);
    // Starts looking after the indentation, so `sp` is the space behind the first word and `sp2`
    // the one behind the position. "  K 3:5 rest" becomes "  K rest". A line without text after
    // its position would make substr(sp2) throw.
    size_t sp = line.find(' ', line.find_first_not_of(' '));
    size_t sp2 = line.find(' ', sp + 1);
    out += line.substr(0, sp) + line.substr(sp2) + "\n";
    i = e + 1;
  }
  return out;
}

// Checks two things: the written text parses to the same tree as the input, and writing it a
// second time changes nothing. This needs no yaml.v3, so it runs everywhere.
TEST(Emit, CommentsStayWithTheirNodes) {
  for (const std::string& input : kSameAsYAMLv3) {
    std::string once = EmitAll(input);
    // EmitAll joins documents without a "---" between them, so a stream of two would read back as
    // one.
    if (input.find("---") != std::string::npos) continue;
    EXPECT_EQ(DumpWithoutPositions(once), DumpWithoutPositions(input)) << input << "written:\n" << once;
    // A comment that moved to another node on rereading would often shift again on the next write,
    // and this catches it.
    EXPECT_EQ(EmitAll(once), once);
  }
}

// Inputs yaml.v3 reads differently from what this layer once read or
// wrote: each must read as yaml.v3 reads it (tree, or refusal), be written
// as `written` ("ERR" for refused input) and read back the same by both.
struct Fault {
  std::string input;
  // The exact text expected, or "ERR" alone, since the wording of a message is not compared.
  std::string written;
};

const Fault kFaults[] = {
    // An empty block scalar at the end of the input is empty, not a NUL.
    {"help_text: |\n", "help_text: \"\"\n"},
    {"help_text: |+\n", "help_text: \"\"\n"},
    {"help_text: |  \n", "help_text: \"\"\n"},
    {"help_text: | # c\n", "help_text: \"\" # c\n"},
    {"- >\n", "- \"\"\n"},
    // No line break at the end of the input: none in the value.
    {"a: |\n  x", "a: |-\n  x\n"},
    {"a: |+\n  x\n  y", "a: |-\n  x\n  y\n"},
    {"a: >\n  x\n  y", "a: >-\n  x y\n"},
    // A tab where a block scalar's indentation is expected.
    {"a: |\n\tx\n", "ERR"},
    // A tag no handle abbreviates is written verbatim.
    {"a: !<tag:example.com:x> 1\n", "a: !<tag:example.com:x> 1\n"},
    {"- !<tag:example.com:m>\n  a: 1\n", "- !<tag:example.com:m>\n  a: 1\n"},
    // Characters yaml.v3's reader refuses, wherever they stand.
    {std::string("a: x\0y\n", 7), "ERR"},
    {"a: x\x7Fy\n", "ERR"},
    {"a: \"x\x01y\"\n", "ERR"},
    {"# \x1B\na: 1\n", "ERR"},
    {"a: \xEF\xBF\xBE\n", "ERR"},
    // Comments kept on rewrite: inside a top flow collection (above it),
    // after "..." at the end.
    {"# licence\n{\n  # c\n  a: 1,\n  b: [2, # d\n  3]}\n", "# licence\n# c\n# d\n{a: 1, b: [2, 3]}\n"},
    {"[\n  # c\n  1]\n", "# c\n[1]\n"},
    {"a: 1\n...\n# end\n", "a: 1\n\n# end\n"},
    {"a: |\n  x\n...\n# end\n", "a: |\n  x\n\n# end\n"},
    // Written so that both readers read it back.
    {"a: 'x\n\n  y'\nb:\n  - ['p\n\n    q']\n", "a: 'x\n\n  y'\nb:\n  - ['p\n\n      q']\n"},
    {"a: &k x\n*k : w\n", "a: &k x\n*k: w\n"},
    {"a: &k x\n*k: w\n", "a: &k x\n*k: w\n"},
    {"b: &j y\nc: [*j, {*j: 1}] # c\n", "b: &j y\nc: [*j, {*j: 1}] # c\n"},
    {"? " + std::string(1100, 'k') + "\n: v\n", "? " + std::string(1100, 'k') + "\n: v\n"},
    {"? a: 1\n  b: 2\n: - c\n? \"two\\nlines\"\n: v # c\n", "? a: 1\n  b: 2\n: - c\n? \"two\\nlines\"\n: v # c\n"},
    // Anchor names end where yaml.v3 ends them.
    {"- &n:\n  b: 1\n", "- &n null:\n  b: 1\n"},
    {"a: &a.b x\n", "ERR"},
    {"a: &a:b x\n", "a: &a :b x\n"},
    // Refused as yaml.v3 refuses them.
    {"%YAML 1.2\n---\na: 1\n", "ERR"},
    {"%FOO bar\n---\na: 1\n", "ERR"},
    {"a: 1\n\t\nb: 2\n", "ERR"},
    {"a:\n  b: 1\n  \t\n  c: 2\n", "ERR"},
    {"a: 'x'\n  \t# c\nb: 2\n", "ERR"},
    {"- \ta\n", "ERR"},
    {"? \ta\n: b\n", "ERR"},
    {"a: \"\\/\"\n", "ERR"},
    {"a: \"\\ud83d\\ude00\"\n", "ERR"},
    {": v\n", "ERR"},
    {"{: b}\n", "ERR"},
    {"...\n", "ERR"},
    {"# c\n...\n", "ERR"},
    {"a: !<> x\n", "ERR"},
    {"a: |\n  \tx\n", "ERR"},
    {"a: x\xE2\x80\xA8y\n", "ERR"},
    {std::string(1100, 'k') + ": v\n", "ERR"},
    // ... and accepted as it accepts them.
    {"%YAML 1.1\n---\na: 1\n", "a: 1\n"},
    {"a:\tb\n", "a: b\n"},
    {"a:\n  b: 1\n   \t\n  c: 2\n", "a:\n  b: 1\n  c: 2\n"},
    {"- a\n \t\n- b\n", "- a\n- b\n"},
    {"[a,\n\tb]\n", "[a, b]\n"},
    {"a: \"\\u00e9\\x41\"\n", "a: \"\xC3\xA9" "A\"\n"},
    {"? \n: v\n", "null: v\n"},
    {"a: 1\n...\n...\n", "a: 1\n"},
    {"a: [\n  1,\n  2\n]\nb: {\n  c: 1\n}\n", "a: [1, 2]\nb: {c: 1}\n"},
    {"a: 'x\n\n'\n", "a: 'x\n\n'\n"},
    {"a: [\n\t1]\n", "a: [1]\n"},
    {"a: \"x\"#c\nb: 'y'#d\n", "a: \"x\" #c\nb: 'y' #d\n"},
    {"a: x\xC2\x85 y\n", "a: x y\n"},
    {"\xFF\xFE" "a\0:\0 \0\xE9\0\n\0"s, "a: \xC3\xA9\n"},
    {"\xFE\xFF" "\0a\0:\0 \0x"s, "a: x\n"},
    {"\xEF\xBB\xBF" "a: b\n", "a: b\n"},
};

// The written text is checked against the table even without yaml.v3. Where it is available, the
// checks below also compare the parsed tree of the input, its values before and after writing, and
// the tree of the written text.
TEST(Emit, FaultsReadAndWrittenAsYAMLv3) {
  for (const Fault& f : kFaults) {
    std::string written = EmitAll(f.input);
    // Looks at the start of the output, so a refusal counts when it comes before any document has
    // been written.
    bool refused = written.starts_with("ERR");
    EXPECT_EQ(refused ? "ERR" : written, f.written) << "input:\n" << f.input;
    auto want_tree = testing::RunOracle("dump", f.input);
    // Moves on to the next input instead of skipping the test, so the table check above still
    // covers the others.
    if (!want_tree) continue;
    if (refused) {
      // An input refused here must be refused by yaml.v3 as well. There is no tree or text to
      // compare after that.
      EXPECT_TRUE(want_tree->starts_with("ERR")) << "yaml.v3 reads:\n" << *want_tree << "input:\n" << f.input;
      continue;
    }
    // Both readers must build the same tree from the original input, before any writing is
    // involved.
    EXPECT_EQ(testing::DumpAll(f.input), *want_tree) << "input:\n" << f.input;
    EXPECT_EQ(testing::RunOracle("json", written), testing::RunOracle("json", f.input))
        << "input:\n" << f.input << "written:\n" << written;
    // Reading the written text with both parsers shows that they agree on this writer's output as
    // well as on the input.
    EXPECT_EQ(testing::DumpAll(written), testing::RunOracle("dump", written)) << "written:\n" << written;
  }
}

// A record written with some keys left out when empty, as list files and
// log inputs are.
struct Scope {
  bool fleet = false;
  std::vector<std::string> agents;
  // One value with three shapes: the word "fleet", a null when there is nothing to list, or a
  // sequence of names. `fleet` is tested first, so agents are not written when it is set.
  NodePtr MarshalYAML() const {
    if (fleet) return NewString("fleet");
    // A null is written as nothing after the colon, which is where the bare "exempt:" in the
    // expected text comes from. An empty sequence would give "[]".
    if (agents.empty()) return NewNull();
    auto s = NewSequence();
    for (const auto& a : agents) s->content.push_back(NewString(a));
    return s;
  }
  // True in exactly the case where MarshalYAML gives a null.
  bool IsZero() const { return !fleet && agents.empty(); }
  Status UnmarshalYAML(const Node& n) {
    if (n.kind == Kind::kScalar) {
      // Any other scalar, the null of a bare "exempt:" included, sets `fleet` to false and leaves
      // `agents` as they were. A fresh Scope is therefore still zero after reading it.
      fleet = n.value == "fleet";
      return {};
    }
    // Reads the list form into `agents` and does not touch `fleet`.
    return Decode(n, agents);
  }
};

struct Input {
  std::string path;
  std::string category;
  std::vector<uint16_t> ports;
  std::string attribution;
  static void YAMLFields(Fields<Input>& f) {
    f.Add("path", &Input::path);
    // The key differs from the member name, so the test shows that the declared key is the one
    // written.
    f.Add("log", &Input::category);
    // Flow puts the list on one line, as "[22, 2222]", while `prefixes` below has an item per
    // line.
    f.Add("ports", &Input::ports).Flow();
    f.Add("attribution", &Input::attribution).OmitEmpty();
  }
};

struct ListFile {
  std::string name;
  uint32_t asn = 0;
  std::vector<std::string> prefixes;
  std::optional<Input> input;
  Scope block;
  Scope exempt;
  std::map<std::string, int> counts;
  double share = 0;
  // Keys are written in the order they are added here. `name` and `exempt` lack OmitEmpty, so they
  // appear even when empty.
  static void YAMLFields(Fields<ListFile>& f) {
    f.Add("list", &ListFile::name);
    f.Add("asn", &ListFile::asn).OmitEmpty();
    f.Add("prefixes", &ListFile::prefixes).OmitEmpty();
    f.Add("input", &ListFile::input).OmitEmpty();
    f.Add("block", &ListFile::block).OmitEmpty();
    f.Add("exempt", &ListFile::exempt);
    f.Add("counts", &ListFile::counts).OmitEmpty();
    f.Add("share", &ListFile::share).OmitEmpty();
  }
};

TEST(Emit, RecordsLeaveOutEmptyFields) {
  ListFile l;
  // Text that would read as a number if plain, so the writer has to quote it to keep it a string.
  l.name = "500";
  l.prefixes = {"198.51.100.0/24", "2001:db8::/32"};
  // The attribution is empty and has OmitEmpty, so it must be missing from the output.
  l.input = Input{"/var/log/a.log", "ssh", {22, 2222}, ""};
  l.block.fleet = true;
  // Given out of order: std::map sorts its keys, so "a" is written before "b".
  l.counts = {{"b", 2}, {"a", 1}};
  l.share = 0.5;
  auto out = Marshal(l);
  ASSERT_TRUE(out.has_value());
  // asn is 0 and left out, and the empty `exempt` is kept as a bare key.
  EXPECT_EQ(*out,
            "list: \"500\"\nprefixes:\n  - 198.51.100.0/24\n  - 2001:db8::/32\ninput:\n  path: /var/log/a.log\n"
            "  log: ssh\n  ports: [22, 2222]\nblock: fleet\nexempt:\ncounts:\n  a: 1\n  b: 2\nshare: 0.5\n");

  auto four = Marshal(l, EmitOptions{.indent = 4});
  ASSERT_TRUE(four.has_value());
  // Looks at one place only, which is enough to see that sequence items follow the wider step.
  EXPECT_NE(four->find("prefixes:\n    - 198.51.100.0/24\n"), std::string::npos) << *four;

  // What is written reads back the same.
  auto doc = Parse(*out);
  ASSERT_TRUE(doc.has_value());
  ListFile back;
  // Strict decoding into a fresh record, so that values left from `l` cannot hide a field that was
  // not read.
  ASSERT_TRUE(DecodeStrict(**doc, back));
  EXPECT_EQ(back.name, "500");
  EXPECT_EQ(back.prefixes, l.prefixes);
  ASSERT_TRUE(back.input.has_value());
  EXPECT_EQ(back.input->ports, (std::vector<uint16_t>{22, 2222}));
  EXPECT_TRUE(back.block.fleet);
  // Written as a bare key, and read back through the scalar branch of UnmarshalYAML.
  EXPECT_TRUE(back.exempt.IsZero());
  EXPECT_EQ(back.counts, l.counts);
  EXPECT_EQ(back.share, 0.5);

  ListFile empty;
  auto bare = Marshal(empty);
  ASSERT_TRUE(bare.has_value());
  // The smallest record. An empty string needs its quotes, or it would read as null, while the
  // empty Scope is a null and has none.
  EXPECT_EQ(*bare, "list: \"\"\nexempt:\n");
}

// The two kinds of quotes have different causes. "500" is allowed plain but would change type, so
// it gets double quotes. "a: b" cannot stand plain at all and gets single quotes. "yes" stays
// plain because it resolves to a string here.
TEST(Emit, LoneScalars) {
  struct Case {
    const char* text;
    const char* written;
  } cases[] = {
      {"plain text", "plain text"},
      {"500", "\"500\""},
      {"yes", "yes"},
      {"a: b", "'a: b'"},
      {"it's #1", "'it''s #1'"},
      {" lead", "' lead'"},
      {"two\nlines", "|-\n  two\n  lines\n"},
  };
  // The multi-line case keeps its final line feed, whereas the single-line forms lose theirs.
  for (const auto& c : cases) EXPECT_EQ(QuoteScalar(c.text), c.written) << c.text;
}

TEST(Emit, RefusesWhatCannotBeWritten) {
  auto m = NewMapping();
  // The byte FF does not occur in UTF-8. The error arises deep in the mapping and must still come
  // out of Emit.
  AppendPair(*m, NewString("k"), NewString("bad \xff byte"));
  EXPECT_FALSE(Emit(*m).has_value());
  // A document without a top node gives an empty text, unlike one whose top is an empty null,
  // which is written as "null".
  EXPECT_EQ(Emit(*NewDocument(nullptr)).value(), "");
}

// The merge key must come back without quotes or a tag. That holds as long as ResolvePlain gives
// "<<" the tag the parser put on the key; otherwise TagToWrite would add one or the other.
TEST(Emit, MergeKeysAreWrittenPlain) {
  EXPECT_EQ(EmitAll("base: &b {x: 1}\nuse:\n  <<: *b\n  z: 3\n"), "base: &b {x: 1}\nuse:\n  <<: *b\n  z: 3\n");
}

}  // namespace
}  // namespace mw::yaml
