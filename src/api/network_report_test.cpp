// The network report over the fleet operations' fixture: the path's forms,
// the window (on, since, until), the regime, the cap, X-ARF by address,
// the audit entry and tenants.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "api/fleetops_testing.h"
#include "api/report.h"
#include "http/download.h"

namespace mw::api {
namespace {

using namespace std::chrono_literals;
using timeutil::Time;

class NetworkReportTest : public testing::FleetOpsTest {
 protected:
  struct Answer {
    int status = 0;
    std::string body;
    http::Header header;
  };
  Answer Report(const std::string& asn, const std::string& query, const principal& p = Admin()) {
    auto r = http::NewRequest("GET", "/v1/networks/" + asn + "/report" + query);
    EXPECT_TRUE(r) << query;
    r->SetPathValue("asn", asn);
    http::ResponseWriter w;
    s_.viewsHandler("handleNetworkReport")(w, *r, p);
    Answer a{w.status(), w.body(), w.header()};
    if (w.streaming()) a.body = http::RunStream(w);
    s_.downloads.Wait();
    return a;
  }
  std::string File(const Answer& a) {
    std::string d = a.header.Get("Content-Disposition");
    const std::string lead = "attachment; filename=\"";
    return d.starts_with(lead) ? d.substr(lead.size(), d.size() - lead.size() - 1) : d;
  }
  std::string LastAudit() {
    store::AuditFilter f;
    f.Action = "report-export";
    auto got = store_->AuditQuery(f);
    return got && !got->empty() ? (*got)[0].Target + " " + (*got)[0].Detail : "";
  }
  void Reporter() {
    config::testing::WriteText(std::filesystem::path(conf_) / "controller.yaml",
                               "agent_state: on\nreporter:\n  org: Example Org\n  contact: abuse@example.org\n"
                               "  domain: example.org\n");
    ASSERT_TRUE(s_.reload());
  }
  static size_t Rows(const std::string& body) { return std::count(body.begin(), body.end(), '\n'); }
};

TEST_F(NetworkReportTest, PathForms) {
  Ban("web1", "192.0.2.1/32", "ssh", -60, 3600, 1, "active", "DE", 3215);
  for (std::string form : {"AS3215", "as3215", "3215"}) {
    auto a = Report(form, "?fields=rule&lines=0");
    EXPECT_EQ(a.status, 200) << form;
    EXPECT_EQ(a.body, "network,address,rule\nAS3215,192.0.2.1,ssh\n") << form;
  }
  for (std::string bad : {"AS0", "AS", "AS-1", "4294967296", "0"}) {
    auto a = Report(bad, "");
    EXPECT_EQ(a.status, 400) << bad;
    EXPECT_EQ(a.body, "{\"error\":\"an AS is a number: AS3215 or 3215\"}\n") << bad;
  }
  struct Case {
    std::string query, body;
  };
  const Case refusals[] = {
      {"?on=13.09.2026", "{\"error\":\"on is a day: 2026-09-13\"}\n"},
      {"?since=yesterday", "{\"error\":\"since: a duration (48h, 7d), an RFC 3339 time, or all\"}\n"},
      {"?until=now", "{\"error\":\"until is an RFC 3339 time\"}\n"},
      {"?format=pdf", "{\"error\":\"format: csv, txt, json, list or xarf\"}\n"},
      {"?address=nonsense", "{\"error\":\"address: "},
      {"?format=xarf", "{\"error\":\"an X-ARF report names who sends it"},
  };
  for (const auto& c : refusals) {
    auto a = Report("AS3215", c.query);
    EXPECT_EQ(a.status, 400) << c.query;
    EXPECT_EQ(a.body.substr(0, c.body.size()), c.body) << c.query;
  }
  EXPECT_EQ(LastAudit(), "AS3215 csv, 1 sanction(s), 1 address(es), 2026-12-16T08:00:00Z → 2027-01-15T08:00:00Z");
}

TEST_F(NetworkReportTest, WindowsAndNames) {
  const int64_t day = 86400;
  // 2027-01-13 10:00 and 2027-01-14 00:00, both ends of the day included.
  Ban("web1", "192.0.2.1/32", "ssh", -2 * day + 2 * 3600, 3600, 1, "active", "DE", 3215);
  Ban("web1", "192.0.2.2/32", "ssh", -day - 8 * 3600, 3600, 1, "active", "DE", 3215);
  Ban("web1", "192.0.2.3/32", "ssh", -40 * day, 3600, 1, "active", "DE", 3215);
  auto a = Report("AS3215", "?on=2027-01-13&since=all&until=2027-01-13T11:00:00Z&fields=,&lines=0");
  EXPECT_EQ(File(a), "moatwarden-AS3215-20270113T0000-20270114T0000.csv");
  EXPECT_EQ(a.body, "network,address\nAS3215,192.0.2.1\nAS3215,192.0.2.2\n");
  a = Report("AS3215", "?fields=,&lines=0");
  EXPECT_EQ(Rows(a.body), 3u) << "the last 30 days";
  a = Report("AS3215", "?since=all&fields=,&lines=0&format=list");
  EXPECT_EQ(File(a), "moatwarden-AS3215-00010101T0000-20270115T0800.list");
  EXPECT_EQ(Rows(a.body), 3u);
  EXPECT_EQ(LastAudit(), "AS3215 list, 3 sanction(s), 3 address(es), 0001-01-01T00:00:00Z → 2027-01-15T08:00:00Z");
}

TEST_F(NetworkReportTest, RegimeCopiesAndCap) {
  for (int i = 0; i < 25; ++i) {
    Ban("web1", "192.0.2." + std::to_string(i + 1) + "/32", "ssh", -3600 + i, 3600, 1, "active", "DE", 3215);
  }
  Ban("web1", "192.0.2.100/32", "ssh", -100, 3600, 0, "active", "DE", 3215);
  Ban("web1", "192.0.2.101/32", "fleet:ssh", -100, 3600, 1, "active", "DE", 3215);
  auto a = Report("AS3215", "?format=txt&fields=,&lines=0");
  EXPECT_NE(a.body.find("25 bans (enforced) from 25 distinct addresses of this network against 1 server(s).\n"
                        "Left out: 1 decided in test (never enforced); 1 copies the fleet pushed"),
            std::string::npos)
      << a.body;
  a = Report("AS3215", "?format=txt&fields=,&lines=0&regime=test&copies=1&max=10");
  EXPECT_NE(a.body.find("10 sanctions from 27 distinct addresses of this network against 1 server(s).\n"
                        "CUT at 10: "),
            std::string::npos)
      << a.body;
  EXPECT_EQ(a.body.find("Left out"), std::string::npos) << a.body;
  EXPECT_EQ(std::count(a.body.begin(), a.body.end(), '='), 20) << "ten addresses";
  EXPECT_EQ(LastAudit().substr(0, 30), "AS3215 txt, 10 sanction(s), 27");
}

TEST_F(NetworkReportTest, XARFByAddress) {
  Reporter();
  Ban("web1", "203.0.113.7/32", "ssh", -60, 3600, 1, "active", "NL", 64501);
  auto a = Report("AS64501", "?format=xarf&address=203.0.113.8");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "{\"error\":\"no sanction of that address in the window\"}\n");
  a = Report("AS64501", "?format=csv&address=203.0.113.8&fields=,&lines=0");
  EXPECT_EQ(a.body, "network,address\n");
  a = Report("AS64501", "?format=xarf&address=%20203.0.113.7%20");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(File(a), "xarf-203.0.113.7.json");
  EXPECT_EQ(a.header.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_NE(a.body.find("\"source_identifier\": \"203.0.113.7\""), std::string::npos) << a.body;
  // Rows name the machine by its display name; its address is still found.
  config::testing::WriteText(std::filesystem::path(conf_) / "agents/web1.yaml", "agent: web1\nname: Shop front\n");
  ASSERT_TRUE(s_.reload());
  a = Report("AS64501", "?format=xarf&address=203.0.113.7");
  EXPECT_NE(a.body.find("\"Shop front\""), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("\"destination_ip\": \"203.0.113.1\""), std::string::npos) << a.body;
  a = Report("AS64501", "?format=xarf");
  EXPECT_EQ(a.header.Get("Content-Type"), "application/zip");
  EXPECT_TRUE(File(a).ends_with("-xarf.zip")) << File(a);
  EXPECT_EQ(a.body.substr(0, 2), "PK");
}

TEST_F(NetworkReportTest, TenantsAndLines) {
  uint64_t id = Ban("web1", "192.0.2.1/32", "ssh", -60, 3600, 1, "active", "DE", 3215);
  Ban("db1", "192.0.2.2/32", "ssh", -60, 3600, 1, "active", "DE", 3215);
  ASSERT_TRUE(store_->db().Exec("INSERT INTO evidence (sanction_id, at, raw) VALUES (?, ?, 'the line')",
                                {static_cast<int64_t>(id), now_.Unix() - 30}));
  auto a = Report("AS3215", "?format=list&fields=server", Owner({"web1"}));
  EXPECT_EQ(a.body, "192.0.2.1\tweb1\n");
  a = Report("AS3215", "?format=list&fields=,", Owner({}));
  EXPECT_EQ(a.body, "");
  // Lines only for those who may read them.
  a = Report("AS3215", "?fields=,&lines=5", Owner({"web1"}));
  EXPECT_EQ(a.body, "network,address\nAS3215,192.0.2.1\n");
  a = Report("AS3215", "?fields=,&lines=5");
  EXPECT_NE(a.body.find("the line"), std::string::npos) << a.body;
}

}  // namespace
}  // namespace mw::api
