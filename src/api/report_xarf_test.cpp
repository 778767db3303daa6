// The X-ARF download: the ZIP archive read back by Go's archive/zip (skipped
// without Go), entry names and order, the README, one bare document, and
// an address's sanctions oldest first.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/report.h"
#include "testing/go_oracle.h"
#include "xarf/xarf.h"

namespace mw::api {
namespace {

using timeutil::Time;

// start is in seconds after 1,800,000,000, which is 2027-01-15 08:00:00 UTC, so a ban with start 5
// begins at 08:00:05. Each ban lasts one hour.
store::Sanction Ban(uint64_t id, std::string value, int64_t start, std::string rule = "ssh") {
  store::Sanction s;
  s.ID = id;
  s.Agent = "web-1";
  s.Value = std::move(value);
  s.Rule = std::move(rule);
  s.Hits = 5;
  s.Start = Time::Unix(1'800'000'000 + start);
  s.End = s.Start.Add(std::chrono::hours(1));
  s.Enforced = true;
  return s;
}

// asked, when given, collects every rule the writer asks a category for, so a test can see which
// sanction a document was made from. The lambda keeps the bare pointer, so the vector must outlive
// the context.
xarf::Context Ctx(std::vector<std::string>* asked = nullptr) {
  xarf::Context c;
  c.Who = {"Example Org", "abuse@example.org", "example.org"};
  c.Category = [asked](std::string_view rule) {
    if (asked) asked->emplace_back(rule);
    return std::string("ssh");
  };
  c.Now = Time::Unix(1'800'001'000);
  return c;
}

// A window of 3,600 seconds, 08:00 to 09:00 UTC, made at its end. Count and Address are set by
// hand to suit the four bans of the archive test; the README prints them as they are and counts
// nothing.
reportMeta Meta() {
  reportMeta m;
  m.Title = "Moatwarden export";
  m.Selection = {"rule ssh"};
  m.Since = Time::Unix(1'800'000'000);
  m.Until = Time::Unix(1'800'003'600);
  m.Made = Time::Unix(1'800'003'600);
  m.Count = 4;
  m.Address = 3;
  return m;
}

// Runs a writer through its whole life and returns all its bytes. end() is required: it emits the
// last address's document, which row() still holds back, and closes the archive. The writer keeps
// a reference to ctx, which the caller owns.
std::string Write(const reportMeta& m, const xarf::Context& ctx, bool single,
                  const std::vector<store::Sanction>& rows) {
  std::string out;
  auto w = newReportXARF([&out](std::string_view b) { return out.append(b), true; }, m, ctx, single);
  for (const auto& s : rows) w->row(s);
  w->end();
  return out;
}

TEST(ReportXARFTest, ArchiveReadsBackInGo) {
  auto ctx = Ctx();
  std::string zip = Write(Meta(), ctx, false,
                          {Ban(1, "203.0.113.7/32", 0), Ban(2, "203.0.113.7/32", 5), Ban(3, "2001:db8::/48", 10),
                           Ban(4, "198.51.100.0/24", 20)});
  ASSERT_GE(zip.size(), 22u);
  EXPECT_EQ(zip.substr(0, 4), std::string("PK\x03\x04", 4));
  auto answers = mw::testing::AskGo("tools/gooracle/main.go", std::vector<mw::testing::GoQuestion>{{"zipread", {zip}}});
  // An empty answer counts as a missing toolchain only when no failure has been recorded;
  // otherwise the test goes on and fails at the size check below.
  if (answers.empty() && !::testing::Test::HasFailure()) GTEST_SKIP() << "no Go toolchain";
  ASSERT_EQ(answers.size(), 1u);
  auto entries = nlohmann::json::parse(answers[0], nullptr, false);
  ASSERT_TRUE(entries.is_array()) << answers[0];
  std::vector<std::string> names;
  for (const auto& e : entries) {
    names.push_back(e["Name"]);
    EXPECT_EQ(e["Method"], 8) << e["Name"] << " is deflated";
  }
  // Four bans give three documents, since the first two share a value. The order is README first,
  // then the addresses as they arrived, and the names show that slashes and colons become
  // underscores while a single host loses its /32.
  EXPECT_EQ(names, (std::vector<std::string>{"README.txt", "xarf-203.0.113.7.json", "xarf-2001_db8___48.json",
                                             "xarf-198.51.100.0_24.json"}));
  EXPECT_EQ(entries[0]["Body"],
            "Moatwarden export\nSelection: rule ssh\nWindow: 2027-01-15 08:00 to 2027-01-15 09:00 (UTC)\n"
            "Made: 2027-01-15T09:00:00Z by Moatwarden\n\n"
            "One X-ARF v4 document per address (https://github.com/abusix/xarf): attach a document to your report "
            "to the network's abuse desk, or feed them to tooling that reads X-ARF. Each carries the log lines that "
            "convicted the address, base64-encoded, with a SHA-256 of them.\n"
            "4 sanction(s), 3 address(es).\n");
  auto doc = nlohmann::json::parse(std::string(entries[1]["Body"]), nullptr, false);
  EXPECT_EQ(doc["source_identifier"], "203.0.113.7");
  EXPECT_EQ(std::string(entries[1]["Body"]).back(), '\n');
  // A network report's README names no selection.
  auto m = Meta();
  m.ASN = 64500;
  m.Name = "Example Net";
  m.Title.clear();
  zip = Write(m, ctx, false, {});
  answers = mw::testing::AskGo("tools/gooracle/main.go", std::vector<mw::testing::GoQuestion>{{"zipread", {zip}}});
  ASSERT_EQ(answers.size(), 1u);
  entries = nlohmann::json::parse(answers[0], nullptr, false);
  ASSERT_EQ(entries.size(), 1u) << answers[0];
  std::string readme = entries[0]["Body"];
  // The first 47 characters run from the heading to the year of the window. "Window" directly
  // after the heading line proves that no selection line was put between them.
  EXPECT_EQ(readme.substr(0, 47), "Abuse report - AS64500 Example Net\nWindow: 2027");
}

TEST(ReportXARFTest, SingleDocument) {
  std::vector<std::string> asked;
  auto ctx = Ctx(&asked);
  // Out of start order: the document is made from the oldest first.
  std::string doc = Write(Meta(), ctx, true, {Ban(1, "203.0.113.7/32", 50, "late"), Ban(2, "203.0.113.7/32", 5, "early")});
  // The category is asked for once, with the rule of the ban that started at second 5, although
  // the one from second 50 was passed first; first_seen below shows the same start.
  EXPECT_EQ(asked, std::vector<std::string>{"early"});
  auto j = nlohmann::json::parse(doc, nullptr, false);
  ASSERT_TRUE(j.is_object()) << doc;
  EXPECT_EQ(j["source_identifier"], "203.0.113.7");
  EXPECT_EQ(j["first_seen"], "2027-01-15T08:00:05Z");
  EXPECT_EQ(doc.substr(0, 4), "{\n  ");
  // With no rows there is no document to write, so single mode answers with an error object
  // instead of an empty body.
  EXPECT_EQ(Write(Meta(), ctx, true, {}), "{\"error\":\"no sanction in the window\"}\n");
}

}  // namespace
}  // namespace mw::api
