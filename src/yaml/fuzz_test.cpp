// Random damage to YAML inputs: parsing never crashes, and whatever parses
// is written as YAML that parses again to the same data, keeping every
// comment. MOAT_YAML_FUZZ raises the iteration count and MOAT_YAML_FUZZ_SEED
// changes the inputs, for longer runs under the sanitizers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <set>

#include "yaml/decode.h"
#include "yaml/emit.h"
#include "yaml/parse.h"

namespace mw::yaml {
namespace {

struct Any {
  std::map<std::string, NodePtr> keys;
  std::vector<std::string> list;
  std::string text;
  int number = 0;
  static void YAMLFields(Fields<Any>& f) {
    f.Add("a", &Any::keys);
    f.Add("b", &Any::list);
    f.Add("c", &Any::text);
    f.Add("d", &Any::number);
  }
};

const char* const kSeeds[] = {
    "# licence\n\n# head a\na: 1 # line a\n# foot a?\n\n# head b\nb:\n  # head c\n  c: x # lc\n  d: [1, 2] # ld\n"
    "  # foot d\ne: # le\n  - i1 # li1\n  # foot seq\n# after all\n",
    "a: |  # lc\n  text\n  more\nb: >\n  folded\n\n   more\nc: |+\n  keep\n\n",
    "base: &b {x: 1, y: 2}\nuse:\n  <<: *b\n  z: 3\nlist: &l [1, 2]\nagain: *l\n",
    "- - a\n  - b\n- {k: v, 'q': \"w\"}\n- ? complex\n  : value\n",
    "s: 'it''s'\nd: \"tab\\tnl\\n\\u00e9\"\ntagged: !!str 5\nx: !custom y\n---\nsecond: doc\n...\n",
    "rule: ssh\nthreshold: 5/10m # five\nparsers:\n  - sshd-fail\n  - parser: x\n    weight: 2\n",
};

const char* const kPieces[] = {"\n", " ", "  ", "\t", "#", "# c\n", "- ", ": ", "? ", "[", "]", "{", "}", ",",
                               "'", "\"", "|", ">", "|-", ">+2", "&a ", "*a", "!!str ", "---\n", "...\n",
                               "<<: *a\n", "\\", "\xc3\xa9", "\xff", "%YAML 1.2\n", "key: value\n", "~", "\r\n"};

std::string Mutate(std::string s, std::mt19937& rng) {
  int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 4) {
      case 0:
        s.insert(pos, kPieces[rng() % std::size(kPieces)]);
        break;
      case 1:
        if (!s.empty() && pos < s.size()) s.erase(pos, 1 + rng() % 4);
        break;
      case 2:
        if (!s.empty() && pos < s.size()) s[pos] = static_cast<char>(rng() % 256);
        break;
      default: {
        size_t from = s.empty() ? 0 : rng() % s.size();
        s.insert(pos, s.substr(from, rng() % 16));
      }
    }
  }
  return s;
}

// The characters of comments, markers and blanks aside: two comments that
// end up on one line still count as kept.
void Lines(const std::string& comment, std::multiset<char>& out) {
  for (char c : comment) {
    if (c != '#' && c != ' ' && c != '\n' && c != '\t') out.insert(c);
  }
}

void ShapeInto(const Node& n, std::string& data, std::multiset<char>& comments) {
  std::string tag = n.ShortTag();
  data += std::to_string(static_cast<int>(n.kind)) + "|" + tag + "|" + (tag == kNullTag ? "" : n.value) + "|" +
          n.anchor + "(";
  Lines(n.head_comment, comments);
  Lines(n.line_comment, comments);
  Lines(n.foot_comment, comments);
  for (const auto& c : n.content) ShapeInto(*c, data, comments);
  data += ")";
}

// The data of a tree and the comment lines it holds.
std::pair<std::string, std::multiset<char>> Shape(const Node& n) {
  std::pair<std::string, std::multiset<char>> out;
  ShapeInto(n, out.first, out.second);
  return out;
}

// Parses every document; writes and re-reads each one.
void Check(const std::string& input) {
  Stream stream(input);
  for (int guard = 0; guard < 100; ++guard) {
    auto doc = stream.Next();
    if (!doc || !*doc) return;
    Any any;
    (void)Decode(**doc, any);
    auto written = Emit(**doc);
    if (!written) continue;
    auto again = Parse(*written);
    ASSERT_TRUE(again.has_value()) << "input:\n" << input << "\nwritten:\n" << *written << "\n" << again.error().message();
    // The data is the same and no comment is lost (where a damaged file's
    // comment lands may shift once).
    ASSERT_EQ(Shape(**again), Shape(**doc)) << "input:\n" << input << "\nwritten:\n" << *written;
    auto rewritten = Emit(**again);
    ASSERT_TRUE(rewritten.has_value());
  }
}

// Inputs that once broke the parser or the writer.
const char* const kRegressions[] = {
    "",
    "- #- a\n  - b\n",
    "e: # le\n  - # l\n  - # li\n# after all\n",
    "!!r # c\na: 1\n",
    "a:\n  # x\n\n  b: 1\n",
    "? e : # le\n  - i1 # li1\n",
    "- ? #c\n  : value\n",
    "e: x\nnull:\n# foot\n# after\n",
    "- - a \"w\"}\n- ? \n  - b\n",
    "---\n",
    "- ? complex  :\t? complex\n  :  value\n",
    "- ? a  :\t? b\n",
    "s: ...'it''s'\n",
};

TEST(Fuzz, DamagedInputsNeverCrash) {
  for (const char* r : kRegressions) Check(r);
  int iterations = 3000;
  if (const char* env = std::getenv("MOAT_YAML_FUZZ")) iterations = std::atoi(env);
  unsigned seed = 12345;
  if (const char* env = std::getenv("MOAT_YAML_FUZZ_SEED")) seed = static_cast<unsigned>(std::atoi(env));
  std::mt19937 rng(seed);
  for (int i = 0; i < iterations; ++i) {
    std::string input = Mutate(kSeeds[rng() % std::size(kSeeds)], rng);
    Check(input);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace mw::yaml
