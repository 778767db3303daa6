// Differential test against Go's flag package (tools/flagoracle): the same
// command lines parsed by the same flag sets give the same outcome, the same
// printed text, the same words left over and the same values.
#include "testing/go_oracle.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "flag/flag.h"
#include "flag/flag_testing.h"

namespace mw::flag {
namespace {

// One command line to compare: the name of a set known to testing::Build and the words to parse
// with it.
struct Line {
  std::string set;
  std::vector<std::string> words;
};

// Runs one line through this module and packs the outcome into a single string: status, printed
// text, words left over and values, separated by zero bytes, with \x01 between the items of a
// list. The test compares it whole with Go's answer, so a change of layout here needs the same
// change in tools/flagoracle.
std::string Ours(const Line& l) {
  auto fs = testing::Build(l.set);
  std::ostringstream out;
  fs->SetOutput(out);
  Status st = fs->Parse(l.words);
  std::string status = "ok";
  if (!st) status = st.error().Is(kErrHelp) ? "help" : "err " + st.error().message();
  std::string left, values;
  for (const std::string& w : fs->Args()) left += (left.empty() ? "" : "\x01") + w;
  std::ostringstream vs;
  // Go's VisitAll order: sorted by name.
  std::vector<std::string> names;
  // Holds the names from all the sets Build makes. A flag added there must be added here too, in
  // sorted place, or its value goes uncompared.
  for (const char* n : {"a", "b", "config", "convert", "count", "d", "multi", "n", "name", "on",
                        "path", "q", "s", "t", "tick", "version", "wait", "x"}) {
    // Names the current set does not define give null and are skipped.
    if (const Flag* f = fs->Lookup(n)) {
      values += (values.empty() ? "" : "\x01") + std::string(n) + "=" + f->value->String();
    }
  }
  // The zero bytes are built with std::string(1, '\0') because a "\0" literal would be read as an
  // empty C string and add nothing.
  return status + std::string(1, '\0') + out.str() + std::string(1, '\0') + left +
         std::string(1, '\0') + values;
}

// Gives the fixed lines first, then the random ones. The fixed ones probe the edges:
// 9223372036854775807 fits while 9223372036854775808 does not, and -9223372036854775808 still
// fits. In "-config= -convert -t" the first value is empty and the second is "-t", so the switch
// is never set.
std::vector<Line> Lines() {
  std::vector<Line> lines = {
      {"moatwarden-controller", {}},
      {"moatwarden-controller", {"-h"}},
      {"moatwarden-controller", {"--help"}},
      {"moatwarden-controller", {"-help=yes"}},
      {"moatwarden-controller", {"-nope"}},
      {"moatwarden-controller", {"--nope=1", "x"}},
      {"moatwarden-controller", {"-config"}},
      {"moatwarden-controller", {"-config", "/tmp/x", "-t", "status", "-q"}},
      {"moatwarden-controller", {"--config=/tmp/y", "--t", "init", "-q"}},
      {"moatwarden-controller", {"-t=false", "-version=true"}},
      {"moatwarden-controller", {"-t=maybe"}},
      {"moatwarden-controller", {"-t=", "x"}},
      {"moatwarden-controller", {"---t"}},
      {"moatwarden-controller", {"-=t"}},
      {"moatwarden-controller", {"--=x"}},
      {"moatwarden-controller", {"-", "-t"}},
      {"moatwarden-controller", {"--", "-t"}},
      {"moatwarden-controller", {"-t", "--", "--", "x"}},
      {"moatwarden-controller", {"-config=", "-convert", "-t"}},
      {"moatwarden-controller", {"-config=a=b"}},
      {"moatwarden-controller", {"-T"}},
      {"moatwarden-controller", {"-version", "-version=0"}},
      {"moatwarden-controller", {"-\xc3\xa9"}},
      {"init", {"-h"}},
      {"init", {"-q", "extra", "-x"}},
      {"init", {"-x"}},
      {"init", {"-q=F"}},
      {"init", {"-q=2"}},
      {"kitchen", {"-h"}},
      {"kitchen", {"-n", "0x1F", "-count=-0b101", "-d", "1.5h", "-wait=0"}},
      {"kitchen", {"-n", "1_000"}},
      {"kitchen", {"-n", "_1"}},
      {"kitchen", {"-n", "0_1"}},
      {"kitchen", {"-n", "0x_1"}},
      {"kitchen", {"-n", "1__0"}},
      {"kitchen", {"-n", "0x"}},
      {"kitchen", {"-n", "0"}},
      {"kitchen", {"-n", "08"}},
      {"kitchen", {"-n", "0o17"}},
      {"kitchen", {"-n", "+"}},
      {"kitchen", {"-n", ""}},
      {"kitchen", {"-n", "9223372036854775807"}},
      {"kitchen", {"-n", "9223372036854775808"}},
      {"kitchen", {"-n", "-9223372036854775808"}},
      {"kitchen", {"-n", "-9223372036854775809"}},
      {"kitchen", {"-n", "99999999999999999999x"}},
      {"kitchen", {"-n", "0xFFFFFFFFFFFFFFFFF"}},
      {"kitchen", {"-n", "12a"}},
      {"kitchen", {"-d", "1d"}},
      {"kitchen", {"-d", "-3m2s", "-on=false", "-a"}},
      {"kitchen", {"-wait"}},
      {"kitchen", {"-s", "-a"}},
      {"kitchen", {"-name", "", "-path=p", "rest", "-a"}},
      {"kitchen", {"-b=t", "-on=0", "--", "-n"}},
      {"", {"-h"}},
      {"", {"-y"}},
  };
  // Random lines over the kitchen set's words.
  const std::vector<std::string> pool = {
      "-a",   "-on",      "-on=false", "-n",     "7",      "-count", "x",      "-d",
      "2s",   "-wait=1m", "-s",        "--s=v",  "-",      "--",     "word",   "-bad",
      "-b=1", "-h",       "-=",        "--n=-1", "-multi", "a\nb",   "-tick=`"};
  // The fixed seed makes every run ask the same lines, so a failure can be repeated. The
  // generator's output is set by the C++ standard, and taking remainders avoids the
  // library-dependent distributions.
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    Line l{"kitchen", {}};
    // From 0 to 5 words. Flags and plain words are drawn alike, so "-n" may be followed by a
    // number, by a word that fails to parse, by another flag that it takes as its value, or by
    // nothing.
    int n = static_cast<int>(rng() % 6);
    for (int j = 0; j < n; ++j) l.words.push_back(pool[rng() % pool.size()]);
    lines.push_back(l);
  }
  return lines;
}

// Puts all lines to the Go program in one call and compares answers by position, so the questions
// must stay in the order of lines.
TEST(GoOracleTest, ParsesAndPrintsAsGoFlagDoes) {
  std::vector<Line> lines = Lines();
  std::vector<mw::testing::GoQuestion> qs;
  for (const Line& l : lines) {
    // The set's name goes first and the words to parse follow it.
    mw::testing::GoQuestion q{"parse", {l.set}};
    q.args.insert(q.args.end(), l.words.begin(), l.words.end());
    qs.push_back(q);
  }
  std::vector<std::string> theirs = mw::testing::AskGo("tools/flagoracle/main.go", qs);
  // Lines is never empty, so an empty answer cannot be a normal result and the test is skipped.
  if (theirs.empty()) GTEST_SKIP() << "no Go toolchain";
  // Must stop the test on a mismatch, since the loop indexes theirs by the positions of lines.
  ASSERT_EQ(theirs.size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string words;
    // The brackets make empty words and words with spaces visible in a failure message.
    for (const auto& w : lines[i].words) words += " [" + w + "]";
    EXPECT_EQ(Ours(lines[i]), theirs[i]) << lines[i].set << ":" << words;
  }
}

}  // namespace
}  // namespace mw::flag
