// -convert through run: the notes, the count, and the three outcomes.
#include "cmd/moatwarden-controller/convert.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "cmd/moatwarden-controller/cmd_testing.h"
#include "cmd/moatwarden-controller/run.h"
#include "config/library.h"

namespace mw::cmd {
namespace {

using testing::Ran;
using testing::ReadFile;
using testing::RunWith;
using testing::TempTree;
using testing::WriteFile;

// The rule language's 0.0.x fixture tree and its conversion.
const std::string kOld =
    std::string(MOAT_TESTDATA) + "/../../../agent/config/testdata/convert/source";

// Splits on line feeds. A final line feed adds no empty element, so "a\nb" and "a\nb\n" both give
// two lines, while a blank line in the middle is kept.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(ConvertTest, AnOldTreeConvertsLoadsAndPassesCheck) {
  config::SetLibraryDir("");
  TempTree t;
  const std::string dst = t / "new";
  // -convert wins over -version and the command word; the -config tree is
  // never loaded (it is in the old format and would be refused).
  Ran r = RunWith({"-config", kOld, "-convert", dst, "-version", "status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  std::vector<std::string> want;
  // The notes are expected with the path in its normal form, so the "/../" steps in kOld have to
  // be folded before the comparison.
  const std::string src = std::filesystem::path(kOld).lexically_normal().string();
  for (const std::string& n : Lines(ReadFile(kOld + "/../notes.txt"))) {
    // Dropping three characters keeps the slash: "SRC/rules/a.yaml" becomes src + "/rules/a.yaml".
    std::string line = n.starts_with("SRC/") ? src + n.substr(3) : n;
    want.push_back("note: " + line);
  }
  want.push_back("22 files written under " + dst);
  want.push_back("converted tree loads: move it into place when ready, then -t");
  // Comparing whole vectors fixes the order too: notes first, then the count, then the outcome,
  // with no line besides.
  EXPECT_EQ(Lines(r.err), want);

  Ran check = RunWith({"-config", dst, "-t"});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_TRUE(check.out.starts_with("configuration OK")) << check.out;
}

TEST(ConvertTest, RefusalsFailuresAndTreesThatDoNotLoad) {
  config::SetLibraryDir("");
  TempTree t;
  const std::string old = t / "old";
  WriteFile(old + "/rules/r.yaml", "rule: r\nmatch: nowhere\nthreshold: 5\nwindow: 1m\n");
  const std::string bad = t / "bad";
  WriteFile(bad + "/reports/x.yaml", "report: [\n");
  WriteFile(bad + "/reports/y.yaml", "report: y\n");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> err_starts;  // each line of err starts so, in order
  };
  // The first case differs from its source by a trailing slash alone and must still count as the
  // same directory. In the third, y.yaml converts and x.yaml does not parse, so one file is
  // written and the status is still 1. The fourth converts, but its rule names a parser, nowhere,
  // that the tree does not define, so the result does not load.
  const Case cases[] = {
      {{"-config", old, "-convert", old + "/"},
       {"moatwarden-controller: convert: convert writes a new tree: give another destination"}},
      {{"-config", t / "missing", "-convert", t / "x"},
       {"moatwarden-controller: convert: stat " + (t / "missing") + ": no such file or directory"}},
      {{"-config", bad, "-convert", t / "bad-new"},
       {"1 files written under " + (t / "bad-new"),
        "moatwarden-controller: convert: " + bad + "/reports/x.yaml: yaml: line 2"}},
      {{"-config", old, "-convert", t / "new"},
       {"1 files written under " + (t / "new"),
        "moatwarden-controller: the converted tree does not load yet — read and fix:",
        t / "new/rules/r.yaml:"}},
  };
  for (const Case& c : cases) {
    Ran r = RunWith(c.args);
    // Each case gives -config and -convert with their values, in that order, so args[3] is the
    // destination and serves to name the case.
    EXPECT_EQ(r.status, 1) << c.args[3];
    EXPECT_EQ(r.out, "");
    std::vector<std::string> lines = Lines(r.err);
    // The loop below indexes lines by the expected count, so a short output has to stop the test
    // here. Further lines are allowed.
    ASSERT_GE(lines.size(), c.err_starts.size()) << r.err;
    for (size_t i = 0; i < c.err_starts.size(); ++i) {
      EXPECT_TRUE(lines[i].starts_with(c.err_starts[i])) << c.args[3] << ":\n" << r.err;
    }
  }
  // A source that cannot be read leaves no empty destination behind.
  EXPECT_FALSE(std::filesystem::exists(t / "x"));
  // The file stays in place although the tree does not load, so the operator can mend it.
  // Threshold 5 and window 1m have become the single value 5/1m.
  EXPECT_EQ(ReadFile(t / "new/rules/r.yaml"), "rule: r\nparsers: nowhere\nthreshold: 5/1m\n");
}

}  // namespace
}  // namespace mw::cmd
