// The sanctions export over the fleet operations' fixture: the selection
// in words, file names and windows, the cap, log lines by permission,
// display names, the audit entry, and tenants.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "api/fleetops_testing.h"
#include "api/report.h"
#include "http/download.h"
#include "store/console.h"

namespace mw::api {
namespace {

using namespace std::chrono_literals;
using timeutil::Time;

// Each case compares the whole list, so a phrase that is missing, extra or out of order fails it.
// Several cases expect nothing: a field name without a value, a country list of blanks, a state of
// " all ".
TEST(DescribeSelectionTest, PhrasesInOrder) {
  struct Case {
    std::function<void(store::ListFilter&)> set;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {[](auto&) {}, {}},
      {[](auto& f) { f.Agent = "web1"; }, {"server web1"}},
      {[](auto& f) { f.Rules = {"ssh"}; }, {"rule ssh"}},
      {[](auto& f) { f.Rules = {"ssh", "web"}; }, {"rules ssh, web"}},
      {[](auto& f) { f.Rule = "ss"; }, {"rules containing “ss”"}},
      {[](auto& f) { f.Fields = {{"user", {"root"}}, {"target", {"a", "b"}}, {"path", {}}}; },
       {"targets a, b", "username root"}},
      {[](auto& f) { f.Fields = {{"user", {"root", "admin"}}, {"vhost", {"x"}}}; },
       {"usernames root, admin", "vhost x"}},
      {[](auto& f) { f.Field = "user", f.FieldValue = "bob"; }, {"user bob"}},
      {[](auto& f) { f.Field = "user"; }, {}},
      {[](auto& f) { f.Country = "de, ,fr"; }, {"countries DE, FR"}},
      {[](auto& f) { f.Country = " , "; }, {}},
      {[](auto& f) { f.ASN = 3215, f.ASNs = {64500}; }, {"networks AS3215, AS64500"}},
      {[](auto& f) { f.ASNs = {64500}; }, {"network AS64500"}},
      {[](auto& f) { f.Query = "  203.0 "; }, {"search “203.0”"}},
      {[](auto& f) { f.Regime = "prod"; }, {"enforced bans only"}},
      {[](auto& f) { f.Regime = "test"; }, {"decided in test only"}},
      {[](auto& f) { f.Regime = "both"; }, {}},
      {[](auto& f) { f.State = " all "; }, {}},
      {[](auto& f) { f.State = "active"; }, {"state active"}},
      {[](auto& f) {
         // The setters run in a different order from the expected text: fields are set first, yet
         // the phrase lists rule, country, network, username and then target, with usernames ahead
         // of targets.
         f.ExcludeFields = {{"user", {"root"}}, {"target", {"t"}}};
         f.ExcludeRules = {"ssh"};
         f.ExcludeCountries = {"nl"};
         f.ExcludeASNs = {3215};
       },
       {"set aside: rule ssh, country nl, AS3215, username root, target t"}},
      {[](auto& f) { f.Copies = "include"; }, {"the fleet's copies included"}},
      {[](auto& f) { f.Copies = "only", f.ListBlocks = "include", f.Since = Time::Unix(1); }, {}},
      {[](auto& f) {
         // Copies is set first and still comes last, after the server and the regime.
         f.Copies = "include";
         f.Agent = "a";
         f.Regime = "prod";
       },
       {"server a", "enforced bans only", "the fleet's copies included"}},
  };
  // The filter is rebuilt for each case, so nothing set by one leaks into the next.
  for (size_t i = 0; i < cases.size(); ++i) {
    store::ListFilter f;
    cases[i].set(f);
    EXPECT_EQ(describeSelection(f), cases[i].want) << "case " << i;
  }
}

// Walks the fallbacks from the weakest up: no bounds and no sanctions give (now, now), a first
// sanction moves only the start, and explicit bounds win even though second 5 lies long before
// that first sanction.
TEST(WindowOfTest, BoundsThenFirstThenNow) {
  const Time now = Time::Unix(2'000'000'000), first = Time::Unix(1'900'000'000);
  store::ListFilter f;
  store::ExportCounts c;
  EXPECT_EQ(windowOf(f, c, now), std::pair(now, now));
  c.First = first;
  EXPECT_EQ(windowOf(f, c, now), std::pair(first, now));
  f.Since = Time::Unix(5), f.Until = Time::Unix(6);
  EXPECT_EQ(windowOf(f, c, now), std::pair(Time::Unix(5), Time::Unix(6)));
}

// Drives the handler as a request would, then reads back what it sent and what it audited.
// Sanctions come from the base fixture's Ban, whose last argument is a start in seconds relative
// to the fixture's clock.
class ExportTest : public testing::FleetOpsTest {
 protected:
  struct Answer {
    int status = 0;
    std::string body;
    http::Header header;
  };
  // The query is appended to the path as is, so it needs its own question mark; an empty one asks
  // for the default CSV. Callers are administrators unless a test passes a tenant.
  Answer Export(const std::string& query, const principal& p = Admin()) {
    auto r = http::NewRequest("GET", "/v1/sanctions/export" + query);
    EXPECT_TRUE(r) << query;
    http::ResponseWriter w;
    s_.viewsHandler("handleSanctionsExport")(w, *r, p);
    // A refusal leaves its body in the writer. A report is only produced when the stream is run,
    // which happens here after the handler has returned, so the handler's callbacks are exercised
    // past its lifetime.
    Answer a{w.status(), w.body(), w.header()};
    if (w.streaming()) a.body = http::RunStream(w);
    s_.downloads.Wait();  // the audit entry is written once the file ended
    return a;
  }
  // Entries come newest first, so index 0 is the latest export. A failed query marks the test as
  // failed and yields an empty list.
  std::vector<store::AuditEntry> Audits() {
    store::AuditFilter f;
    f.Action = "export";
    auto got = store_->AuditQuery(f);
    EXPECT_TRUE(got);
    return got ? *got : std::vector<store::AuditEntry>{};
  }
  // The offset is in seconds from the fixture's clock, so -50 lands at 07:59:10 when that clock
  // reads 08:00:00. The assertion leaves only this helper on failure; the calling test carries on.
  void Line(uint64_t id, int64_t at, const std::string& raw) {
    ASSERT_TRUE(store_->db().Exec("INSERT INTO evidence (sanction_id, at, raw) VALUES (?, ?, ?)",
                                  {static_cast<int64_t>(id), now_.Unix() + at, raw}));
  }
  // Counts line ends, so a CSV's header adds one to its rows.
  static size_t Lines(const std::string& body) { return std::count(body.begin(), body.end(), '\n'); }
};

// The fixture's clock stands at 2027-01-15 08:00 UTC. A CSV without a lower bound is named "all",
// while the text report always carries a start time.
TEST_F(ExportTest, FileNamesAndWindows) {
  auto a = Export("");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header.Get("Content-Disposition"), "attachment; filename=\"moatwarden-export-all-20270115T0800.csv\"");
  EXPECT_EQ(a.body, "banned_at_utc,address,enforced,server,rule,threshold,hits,ban_until_utc,line_at_utc,log_line,"
                    "src_port\n");
  // Nothing matches: the text's window starts now; then at the first start.
  a = Export("?format=txt");
  EXPECT_EQ(a.header.Get("Content-Disposition"),
            "attachment; filename=\"moatwarden-export-20270115T0800-20270115T0800.txt\"");
  // 7200 seconds before 08:00 is 06:00, which becomes the start in the next file name although the
  // request gives no bound.
  Ban("web1", "192.0.2.1/32", "ssh", -7200);
  a = Export("?format=txt");
  EXPECT_EQ(a.header.Get("Content-Disposition"),
            "attachment; filename=\"moatwarden-export-20270115T0600-20270115T0800.txt\"");
  EXPECT_EQ(a.header.Get("Content-Type"), "text/plain; charset=utf-8");
  // Explicit bounds are used as given, even an end that lies after the clock. A lone comma selects
  // no extra columns, leaving bare addresses.
  a = Export("?format=list&fields=,&since=2027-01-14T00:00:00Z&until=2027-01-16T00:00:00Z");
  EXPECT_EQ(a.header.Get("Content-Disposition"),
            "attachment; filename=\"moatwarden-export-20270114T0000-20270116T0000.list\"");
  EXPECT_EQ(a.body, "192.0.2.1\n");
}

// Without a configured reporter the request is refused before any file starts; once one is set,
// the name ends in "-xarf.zip", not ".xarf".
TEST_F(ExportTest, XARFIsAlwaysAnArchive) {
  auto a = Export("?format=xarf");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body.substr(0, 44), "{\"error\":\"an X-ARF report names who sends it");
  // The reporter settings take effect only through the reload that follows.
  config::testing::WriteText(std::filesystem::path(conf_) / "controller.yaml",
                             "agent_state: on\nreporter:\n  org: Example Org\n  contact: abuse@example.org\n"
                             "  domain: example.org\n");
  ASSERT_TRUE(s_.reload());
  Ban("web1", "192.0.2.1/32", "ssh", -7200);
  a = Export("?format=xarf&agent=web1");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header.Get("Content-Disposition"),
            "attachment; filename=\"moatwarden-export-20270115T0600-20270115T0800-xarf.zip\"");
  EXPECT_EQ(a.header.Get("Content-Type"), "application/zip");
  // These four bytes open a ZIP archive's first entry; an archive without entries starts
  // differently, so this also shows that the file holds something.
  EXPECT_EQ(a.body.substr(0, 4), std::string("PK\x03\x04", 4));
}

// Formats are case-sensitive, 21 lines is one over the limit, and a max of 0 is an error, not a
// way to ask for no cap.
TEST_F(ExportTest, RefusalsWriteNoFile) {
  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"?format=CSV", 400, "{\"error\":\"format: csv, txt, json, list or xarf\"}\n"},
      {"?lines=21", 400, "{\"error\":\"lines: 0 to 20 per address\"}\n"},
      {"?max=0", 400, "{\"error\":\"max: a number of sanctions\"}\n"},
  };
  for (const auto& c : cases) {
    auto a = Export(c.query);
    EXPECT_EQ(a.status, c.status) << c.query;
    EXPECT_EQ(a.body, c.body) << c.query;
  }
  // The audit entry is written by the callback that ends a stream, and a refusal never gets as far
  // as one.
  EXPECT_TRUE(Audits().empty());
}

TEST_F(ExportTest, MaxCapsTheStream) {
  // Each of the 25 bans has its own address, so capped and uncapped figures can be told apart in
  // the text.
  for (int i = 0; i < 25; ++i) Ban("web1", "192.0.2." + std::to_string(i + 1) + "/32", "ssh", -3600 + i);
  auto txt = Export("?format=txt&max=10&fields=,");
  EXPECT_NE(txt.body.find("10 sanctions from 25 distinct addresses against 1 server(s).\n"
                          "CUT at 10: the window holds more - ask without a max, or with a shorter window.\n"),
            std::string::npos)
      << txt.body;
  EXPECT_EQ(std::count(txt.body.begin(), txt.body.end(), '='), 20) << "ten address groups";
  // With log lines off, every sanction is one row: ten rows and the header make 11 line ends. CSV
  // carries no notice of the cut.
  auto csv = Export("?max=10&fields=rule&lines=0");
  EXPECT_EQ(Lines(csv.body), 11u) << csv.body;
  EXPECT_EQ(csv.body.find("CUT"), std::string::npos);
  auto audits = Audits();
  ASSERT_EQ(audits.size(), 2u);
  // The CSV was exported last, so it comes first here, and its count is of rows sent, not of the
  // 25 that matched.
  EXPECT_EQ(audits[0].Detail.substr(0, 26), "csv, 10 sanction(s) sent, ");
}

TEST_F(ExportTest, LinesOnlyForLogReaders) {
  uint64_t id = Ban("web1", "192.0.2.1/32");
  // Five lines one second apart, from 07:59:10 to 07:59:14; the CSV repeats the sanction's columns
  // for each of them.
  for (int i = 0; i < 5; ++i) Line(id, -50 + i, "line " + std::to_string(i));
  auto admin = Export("?lines=5&fields=rule");
  EXPECT_EQ(admin.body, "address,enforced,rule,line_at_utc,log_line,src_port\n"
                        "192.0.2.1,yes,ssh,2027-01-15T07:59:10Z,line 0,\n"
                        "192.0.2.1,yes,ssh,2027-01-15T07:59:11Z,line 1,\n"
                        "192.0.2.1,yes,ssh,2027-01-15T07:59:12Z,line 2,\n"
                        "192.0.2.1,yes,ssh,2027-01-15T07:59:13Z,line 3,\n"
                        "192.0.2.1,yes,ssh,2027-01-15T07:59:14Z,line 4,\n");
  auto tenant = Owner({"web1"});
  // The tenant owns the machine but may not read logs. Asking for five lines is not refused: the
  // request is served without them, and the CSV header loses its three line columns too.
  tenant.Owner->Permissions = {{"activity", "read"}};
  auto a = Export("?lines=5&fields=rule", tenant);
  EXPECT_EQ(a.body, "address,enforced,rule\n192.0.2.1,yes,ssh\n");
  a = Export("?format=json&lines=5&fields=,", tenant);
  EXPECT_EQ(a.body.find("line 0"), std::string::npos) << a.body;
}

TEST_F(ExportTest, RowsCarryDisplayNames) {
  // Only web1 gets a display name, so its row reads "Shop front" while db1 falls back to its
  // identifier.
  config::testing::WriteText(std::filesystem::path(conf_) / "agents/web1.yaml", "agent: web1\nname: Shop front\ngroup: web\n");
  ASSERT_TRUE(s_.reload());
  Ban("web1", "192.0.2.1/32");
  Ban("db1", "192.0.2.2/32");
  auto a = Export("?format=list&fields=server");
  EXPECT_EQ(a.body, "192.0.2.1\tyes\tShop front\n192.0.2.2\tyes\tdb1\n");
}

// An export that sends no rows is audited as well. In the detail, the start is written as in the
// file name and the end as a full timestamp.
TEST_F(ExportTest, AuditEntry) {
  Export("?regime=prod");
  auto audits = Audits();
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].Who, "root");
  EXPECT_EQ(audits[0].Action, "export");
  EXPECT_EQ(audits[0].Target, "sanctions");
  EXPECT_EQ(audits[0].Detail, "csv, 0 sanction(s) sent, all → 2027-01-15T08:00:00Z; enforced bans only");
  Ban("web1", "192.0.2.1/32", "ssh", -7200);
  // JSON counts before it streams, so the start is the ban's own time, 06:00, where CSV and list
  // say "all".
  Export("?format=json&rule=ss");
  audits = Audits();
  ASSERT_EQ(audits.size(), 2u);
  EXPECT_EQ(audits[0].Detail,
            "json, 1 sanction(s) sent, 20270115T0600 → 2027-01-15T08:00:00Z; rules containing “ss”");
  Export("?format=list&fields=,");
  EXPECT_EQ(Audits()[0].Detail, "list, 1 sanction(s) sent, all → 2027-01-15T08:00:00Z; everything on record");
}

TEST_F(ExportTest, TenantsGetTheirMachinesOnly) {
  Ban("web1", "192.0.2.1/32");
  Ban("db1", "192.0.2.2/32");
  // Naming a machine outside the scope is answered as not found, so the reply doesn't confirm that
  // it exists.
  auto a = Export("?agent=db1", Owner({"web1", "eu1"}));
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "{\"error\":\"no such server in your scope\"}\n");
  // Without a named machine the scope narrows the export silently: db1's address is left out.
  a = Export("?format=list&fields=,", Owner({"web1", "eu1"}));
  EXPECT_EQ(a.body, "192.0.2.1\n");
  // A tenant with no machines gets a valid empty report; an empty scope must never be read as no
  // restriction.
  a = Export("?format=json&fields=,", Owner({}));
  EXPECT_NE(a.body.find("\"sanctions\":0"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("\"rows\":[]}"), std::string::npos) << a.body;
}

}  // namespace
}  // namespace mw::api
