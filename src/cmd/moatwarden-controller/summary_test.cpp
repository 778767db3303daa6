/*
 * Pins the exact text that human and summary produce. The summary tests load a fixture fleet from
 * the test data and pass it through a helper that masks the revisions, so expected text doesn't
 * depend on bundle contents. Two of them change a copy of the loaded fleet to reach cases the
 * fixture lacks, such as a failed assembly, notes with and without a line, and an empty agent
 * list.
 */
#include "cmd/moatwarden-controller/summary.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "config/assemble.h"
#include "config/library.h"
#include "config/load.h"

namespace mw::cmd {
namespace {

// The cases sit on both sides of each unit boundary. 1536 and 2560 are exactly 1.5 and 2.5 KB, and
// both give "2 KB" because a half goes to the even neighbour.
TEST(HumanTest, UnitsOf1024) {
  struct Case {
    int64_t n;
    const char* want;
  };
  const Case cases[] = {
      {0, "0 B"},
      {-5, "-5 B"},
      {1023, "1023 B"},
      {1024, "1 KB"},
      {1536, "2 KB"},  // halves round to even, as Go's %.0f does
      {2560, "2 KB"},
      {1048575, "1024 KB"},
      {1048576, "1 MB"},
      {1073741823, "1024 MB"},
      {1073741824, "1.0 GB"},
      {int64_t{5} << 40, "5120.0 GB"},
      {INT64_MIN, "-9223372036854775808 B"},
  };
  for (const Case& c : cases) EXPECT_EQ(human(c.n), c.want) << c.n;
}

// The fixture fleet, read without any shipped library.
std::shared_ptr<const config::Fleet> LoadFixture() {
  // Has to come before Load, which would otherwise run with whatever library directory was set
  // earlier.
  config::SetLibraryDir("");
  auto f = config::Load(std::string(MOAT_TESTDATA) + "/valid");
  // An ASSERT can't be used in a function that returns a value, so a failed load is recorded here
  // and null is returned; each caller stops on that with its own ASSERT_TRUE.
  EXPECT_TRUE(f) << (f ? "" : f.error().message());
  return f ? *f : nullptr;
}

std::string Summary(const config::Fleet& f) {
  std::ostringstream out;
  summary(out, f);
  // Revisions are the assembly's business; their form is checked here.
  return std::regex_replace(out.str(), std::regex("revision [0-9a-f]{16},"), "revision R,");
}

TEST(SummaryTest, AValidFleet) {
  auto f = LoadFixture();
  ASSERT_TRUE(f);
  EXPECT_EQ(Summary(*f),
            "configuration OK: 1 parsers, 1 rules, 1 policies, 1 report presets, 0 exemptions, 0 "
            "trust entries, 2 "
            "agents\n"
            "controller: agents :17453, api 127.0.0.1:17454, state /var/lib/moatwarden/fixture, "
            "level standard, "
            "reporting agent, lift owners\n"
            "agent db1: level standard, state detect-only, offer no, enforce yes, lift owners, "
            "reporting agent, "
            "revision R, 3 files\n"
            "agent web1: level standard, state detect-only, offer yes, enforce yes, lift owners, "
            "reporting agent, "
            "revision R, 3 files\n"
            "  differs from the defaults:\n"
            "    fixture-db-login: threshold 3/1m\n");
}

TEST(SummaryTest, OrderSwitchesFailuresAndNotes) {
  auto loaded = LoadFixture();
  ASSERT_TRUE(loaded);
  config::Fleet f = *loaded;
  // Makes a separate Agent from the fixture's first one, so edits don't reach the loaded fleet.
  // Its rule overrides are cleared, leaving only those a test adds.
  auto decl = [&](std::string name) {
    auto a = std::make_shared<config::Agent>(*loaded->Agents.front());
    a->Name = std::move(name);
    a->Rules.clear();
    return a;
  };
  auto web2 = decl("web2"), web1 = decl("Web1"), db1 = decl("db1"), bad = decl("bad");
  web2->Fleet.Offer = false;
  web1->Fleet.Offer = true;
  web1->Fleet.Enforce = false;
  // Resets both switches to their defaults; the db1 line below expects yes for each, so an unset
  // switch counts as on.
  db1->Fleet = {};
  bad->Rules["fixture-db-login"].Ban = "no-such-policy";
  // Declared out of order on purpose: by byte the names sort as Web1, bad, db1, web2. The failure
  // line expected for bad is written only when summary assembles bundles itself, so the trials
  // copied with the fleet must not number four.
  f.Agents = {web2, web1, db1, bad};
  f.Notes = {{"notice", "/c/rules/x.yaml", 0, "no line"},
             {"warning", "/c/secrets.yaml", 7, "readable by others"}};
  std::string text = Summary(f);
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Two heading lines, four agents and two notes. An agent with rewritten rules would add lines
  // and shift the indexes below, and the ASSERT keeps those indexes in range.
  ASSERT_EQ(lines.size(), 8u) << text;
  EXPECT_TRUE(lines[0].ends_with(", 4 agents")) << lines[0];
  EXPECT_TRUE(
      lines[2].starts_with("agent Web1: level standard, state detect-only, offer yes, enforce no,"))
      << lines[2];
  EXPECT_TRUE(lines[3].starts_with("agent bad: ")) << lines[3];
  EXPECT_EQ(lines[3].find(", revision "), std::string::npos) << lines[3];
  // Uses the same Dev version as summary, so the error message can be compared word for word.
  auto failed = f.Assemble(*bad, version::Version{.Dev = true});
  ASSERT_FALSE(failed);
  EXPECT_EQ(lines[3], "agent bad: " + failed.error().message());
  EXPECT_TRUE(
      lines[4].starts_with("agent db1: level standard, state detect-only, offer yes, enforce yes,"))
      << lines[4];
  EXPECT_TRUE(
      lines[5].starts_with("agent web2: level standard, state detect-only, offer no, enforce yes,"))
      << lines[5];
  EXPECT_EQ(lines[6], "notice: /c/rules/x.yaml: no line");
  EXPECT_EQ(lines[7], "warning: /c/secrets.yaml:7: readable by others");
  // The snapshot is not reordered.
  EXPECT_EQ(f.Agents.front()->Name, "web2");
}

TEST(SummaryTest, NoDeclarations) {
  auto loaded = LoadFixture();
  ASSERT_TRUE(loaded);
  config::Fleet f = *loaded;
  f.Agents.clear();
  f.Notes = {{"notice", "/c/x.yaml", 2, "m"}};
  std::string text = Summary(f);
  // Cuts out the first line with its newline. Without a newline, npos + 1 wraps to 0 and the empty
  // piece fails the check.
  EXPECT_EQ(text.substr(0, text.find('\n') + 1).ends_with(", 0 agents\n"), true) << text;
  // With no agents, the notes must follow directly after the controller line.
  EXPECT_TRUE(text.ends_with("lift owners\nnotice: /c/x.yaml:2: m\n")) << text;
}

}  // namespace
}  // namespace mw::cmd
