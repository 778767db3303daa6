// Covering bans, the lift core, rule lifts and report withdrawal, over the
// real loader, store and agent link (and the AbuseIPDB fixture).
#include <gtest/gtest.h>

#include <thread>

#include "agent/config/config.h"
#include "agent/report/abuseipdb_testing.h"
#include "api/fleetops_testing.h"
#include "config/fleet.h"
#include "reporting/reporter.h"

namespace mw::api {
namespace {

using testing::FleetOpsTest;

// Pins the widening steps: IPv4 goes to /24 and /16, IPv6 to /64, /56 and /48, each starting from
// the prefix given. An IPv4-mapped address widens to plain IPv4 ranges. A bare address without a
// prefix comes back alone, so callers need the canonical form to get the ranges.
TEST(CoveringValues, Table) {
  struct Case {
    std::string in;
    std::vector<std::string> out;
  } cases[] = {
      {"10.1.2.3/32", {"10.1.2.3/32", "10.1.2.0/24", "10.1.0.0/16"}},
      {"10.1.2.0/24", {"10.1.2.0/24", "10.1.0.0/16"}},
      {"10.1.0.0/16", {"10.1.0.0/16"}},
      {"10.1.2.3", {"10.1.2.3"}},
      {"2001:db8:1:2::5/128", {"2001:db8:1:2::5/128", "2001:db8:1:2::/64", "2001:db8:1::/56", "2001:db8:1::/48"}},
      {"2001:db8:1::/56", {"2001:db8:1::/56", "2001:db8:1::/48"}},
      {"::ffff:10.1.2.3/128", {"::ffff:10.1.2.3/128", "10.1.2.0/24", "10.1.0.0/16"}},
      {"nonsense", {"nonsense"}},
  };
  for (const auto& c : cases) EXPECT_EQ(coveringValues(c.in), c.out) << c.in;
}

// Only bans that are enforced, running and not lifted may show up as covering, and only on
// machines the caller may see. The rows below add one ban for each way to fall out of that set.
TEST_F(FleetOpsTest, CoveringBans) {
  Ban("web1", "10.1.2.3/32");
  Ban("db1", "10.1.2.0/24", "http");
  Ban("eu1", "10.1.0.0/16", "scan");
  Ban("mail1", "10.1.2.3/32", "ssh", -60, 3600, 0);                // recorded, not enforced
  Ban("mail1", "10.1.2.0/24", "ssh", -7200, -60);                  // run out
  Ban("loose", "10.1.2.3/32", "ssh", -60, 3600, 1, "lifted");      // lifted
  Ban("loose", "10.1.2.77/32", "ssh", -40 * 86400, 3600);          // banned before the window
  Ban("loose", "10.1.2.78/32", "ssh", -86400, -60);                // run out, counted
  Ban("loose", "2001:db8:1::/56", "ssh");
  // The first two cases ask about the same address. The administrator sees eu1's /16 as the
  // widest; the owner of web1 and db1 doesn't see eu1, so the widest is db1's /24. When the only
  // ban found is the queried range itself, widest is empty.
  struct Case {
    std::string value;
    principal p;
    std::string bans;  // agent:value, in order
    std::string widest;
    int64_t siblings;
  } cases[] = {
      {"10.1.2.3", Admin(), "web1:10.1.2.3/32 db1:10.1.2.0/24 eu1:10.1.0.0/16", "10.1.0.0/16", 4},
      {"10.1.2.3", Owner({"web1", "db1"}), "web1:10.1.2.3/32 db1:10.1.2.0/24", "10.1.2.0/24", 3},
      {"10.1.2.0/24", Owner({"db1"}), "db1:10.1.2.0/24", "", 0},
      {"10.9.9.9", Admin(), "", "", 0},
      {"2001:db8:1::9", Admin(), "loose:2001:db8:1::/56", "2001:db8:1::/56", 0},
  };
  for (const auto& c : cases) {
    auto w = Call("handleCovering", "GET", "/v1/covering?value=" + c.value + "&value=1.1.1.1", "", c.p);
    ASSERT_EQ(w.status(), 200) << c.value << ": " << w.body();
    auto v = json::Parse(w.body());
    ASSERT_TRUE(v);
    std::string got;
    for (const auto& b : v->Find("bans")->array()) {
      if (!got.empty()) got += " ";
      got += b.Find("agent")->text() + ":" + b.Find("value")->text();
    }
    EXPECT_EQ(got, c.bans) << c.value;
    // A missing widest is read as empty, so the table can write "" for it.
    EXPECT_EQ(v->Find("widest") ? v->Find("widest")->text() : "", c.widest) << c.value;
    EXPECT_EQ(v->Find("siblings")->text(), std::to_string(c.siblings)) << c.value;
  }
  auto w = Call("handleCovering", "GET", "/v1/covering", "", Admin());
  EXPECT_EQ(w.status(), 400);
  // A missing parameter is treated as an empty value and gets the ordinary error for a bad
  // address.
  EXPECT_EQ(w.body(), "{\"error\":\"\\\"\\\" is not an address or a range\"}\n");
}

// The lift core and POST /v1/lifts over the edge cases, each on a fresh
// fleet of bans.
TEST_F(FleetOpsTest, Lifts) {
  // db1 is the machine whose declaration keeps lifts for the administrator, so it is refused to an
  // owner and lifted for an admin. Requests stopped before the core, such as a bad value or an
  // unknown machine, expect no lifts and no audit entry. The refused owner leaves a lift-refused
  // entry but no lift entry.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> bans;  // agent, value
    std::string body;
    principal p;
    int status;
    std::string reply;  // compact
    std::string lifts;  // agent:value of the lifts written, in id order
    std::string audit;  // the lift entry's detail
    int refusals = 0;   // lift-refused entries
  } cases[] = {
      {"covering ranges", {{"web1", "10.0.0.5/32"}, {"eu1", "10.0.0.0/24"}}, R"({"value":"10.0.0.5"})", Admin(), 200,
       R"({"value":"10.0.0.5/32","agents":["web1","eu1"],"covering":["10.0.0.0/24"]})",
       "web1:10.0.0.5/32 eu1:10.0.0.0/24", "on 2 servers"},
      {"named machine without a ban", {}, R"({"value":"10.0.0.5","agent":"web1","reason":"r"})", Admin(), 200,
       R"({"value":"10.0.0.5/32","agents":["web1"]})", "web1:10.0.0.5/32", "on web1 — r"},
      {"banned nowhere", {}, R"({"value":"10.0.0.5"})", Admin(), 200,
       R"({"value":"10.0.0.5/32","agents":[],"note":"not active on any machine on record — name one with agent to lift it there regardless"})",
       "", "on the fleet"},
      {"owner on a machine keeping lifts", {{"db1", "10.0.0.5/32"}}, R"({"value":"10.0.0.5","agent":"db1"})",
       Owner({"db1"}), 403, R"({"error":"lifting on these machines is reserved to the administrator"})", "", "", 1},
      {"admin there", {{"db1", "10.0.0.5/32"}, {"web1", "10.0.0.5/32"}}, R"({"value":"10.0.0.5","withdraw_report":true})",
       Admin(), 200, R"({"value":"10.0.0.5/32","agents":["web1","db1"]})", "web1:10.0.0.5/32 db1:10.0.0.5/32",
       "on 2 servers (report withdrawn)"},
      {"owner with another machine's range", {{"web1", "10.0.0.0/24"}, {"eu1", "10.0.0.5/32"}},
       R"({"value":"10.0.0.5","agent":"web1","withdraw_report":true})", Owner({"web1"}), 200,
       R"({"value":"10.0.0.5/32","agents":["web1"],"covering":["10.0.0.0/24"]})", "web1:10.0.0.5/32 web1:10.0.0.0/24",
       "on web1"},
      {"bad value", {}, R"({"value":"nope"})", Admin(), 400, R"({"error":"\"nope\" is not an address or a range"})", "",
       ""},
      {"owner naming no machine", {}, R"({"value":"10.0.0.5"})", Owner({"web1"}), 403,
       R"~({"error":"name one of your servers (agent)"})~", "", ""},
      {"not enrolled", {}, R"({"value":"10.0.0.5","agent":"ghost"})", Admin(), 404,
       R"({"error":"no such agent enrolled: ghost"})", "", ""},
      {"unknown field", {}, R"({"value":"10.0.0.5","x":1})", Admin(), 400,
       R"({"error":"malformed request: json: unknown field \"x\""})", "", ""},
  };
  for (const auto& c : cases) {
    // Bans, lifts and audit entries are cleared for each case, because the counts below are taken
    // over whole tables.
    ASSERT_TRUE(store_->db().ExecScript("DELETE FROM sanctions; DELETE FROM lifts; DELETE FROM audit;"));
    for (const auto& [a, v] : c.bans) Ban(a, v);
    auto w = Call("handleLift", "POST", "/v1/lifts", c.body, c.p);
    EXPECT_EQ(w.status(), c.status) << c.name << ": " << w.body();
    auto compact = json::Parse(w.body());
    ASSERT_TRUE(compact) << c.name;
    // Parsed and marshalled again so the comparison doesn't depend on the whitespace of the reply.
    EXPECT_EQ(json::Marshal(*compact).value(), c.reply) << c.name;
    std::string lifts;
    auto rows = store_->db().Query("SELECT agent, value FROM lifts ORDER BY id");
    ASSERT_TRUE(rows);
    ASSERT_TRUE(rows->Each([&](sql::Rows& r) { lifts += (lifts.empty() ? "" : " ") + r.Text(0) + ":" + r.Text(1); }));
    EXPECT_EQ(lifts, c.lifts) << c.name;
    // Each lift's machine has its running ban of exactly that value lifted.
    EXPECT_EQ(Count("SELECT count(*) FROM sanctions s JOIN lifts l ON l.agent = s.agent AND l.value = s.value "
                    "WHERE s.state = 'active'"),
              0)
        << c.name;
    // Each lift written has its own unban entry, besides the single lift entry for the request.
    EXPECT_EQ(Count("SELECT count(*) FROM audit WHERE action = 'unban'"), Count("SELECT count(*) FROM lifts"));
    // Stays empty when the query finds no row, which is what the refused and malformed cases
    // expect.
    std::string detail;
    (void)store_->db().QueryRow("SELECT detail FROM audit WHERE action = 'lift'", {}, detail);
    EXPECT_EQ(detail, c.audit) << c.name;
    EXPECT_EQ(Count("SELECT count(*) FROM audit WHERE action = 'lift-refused'"), c.refusals) << c.name;
  }
}

// Calls lift directly, past the handler that makes an owner name a machine. The core then has to
// sort the machines itself: db1 is refused while web1 is lifted in the same call.
TEST_F(FleetOpsTest, CoreRefusesPerMachineAndCancelsFleetOrders) {
  Ban("db1", "10.0.0.5/32");
  Ban("web1", "10.0.0.0/24");
  for (const char* v : {"10.0.0.5/32", "10.0.0.0/24", "10.0.0.0/16", "10.0.0.6/32"}) {
    ASSERT_TRUE(store_->AddOrderWithLines("", v, 0, "ops", "", "", {}, {}, now_));
  }
  // An order for one machine, with the same value as a fleet order, to show that only fleet orders
  // are cancelled.
  ASSERT_TRUE(store_->AddOrderWithLines("web1", "10.0.0.5/32", 0, "ops", "", "", {}, {}, now_));
  // The core as the public page calls it, with a caller that is no admin.
  auto out = s_.lift("10.0.0.5/32", "", "visitor", false, Owner({}));
  ASSERT_TRUE(out) << out.error().message();
  // web1 holds only the /24, so it is reached through the covering range and not through the value
  // asked for.
  EXPECT_EQ(out->agents, std::vector<std::string>{"web1"});
  EXPECT_EQ(out->note, "not lifted on db1: lifting there is the administrator's");
  EXPECT_EQ(Count("SELECT count(*) FROM orders WHERE cancelled_at <> 0"), 3);  // the machine order stands
  EXPECT_NE(sink_->Text().find("fleet orders cancelled by the lift"), std::string::npos);
  std::string detail;
  ASSERT_TRUE(store_->db().QueryRow("SELECT detail FROM audit WHERE action = 'lift-refused'", {}, detail));
  EXPECT_EQ(detail, "reserved to the administrator on db1");
  // The second call finds web1 already lifted, so db1's ban is the only target left. With all
  // targets refused, the result is the error instead of a note.
  auto none = s_.lift("10.0.0.5/32", "", "visitor", false, Owner({}));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(errLiftReserved));
}

// A rule lift picks its bans by rule but lifts by value. The same address is therefore banned on
// db1 under another rule, to show where that difference matters.
TEST_F(FleetOpsTest, RuleLifts) {
  Ban("web1", "10.0.0.1/32", "ssh", -60);
  Ban("db1", "10.0.0.1/32", "http", -60);  // the same value by another rule elsewhere
  // Began two hours ago, so a since of 1h leaves it out.
  Ban("eu1", "10.0.0.2/32", "ssh", -7200);
  Ban("db1", "10.0.0.3/32", "ssh", -30);
  ASSERT_TRUE(store_->AddOrderWithLines("", "10.0.0.1/32", 0, "ops", "", "", {}, {}, now_));
  struct Case {
    std::string body;
    principal p;
    int status;
    std::string reply;
    std::string lifts;
    int64_t cancelled;
    std::string reason;
  } cases[] = {
      {R"({"since":" 1h"})", Admin(), 400,
       R"~({"error":"since: invalid duration \" 1h\" (write 30s, 10m, 2h, 30d or 4w)"})~", "", 0, ""},
      {R"({"x":1})", Admin(), 400, R"({"error":"malformed request: json: unknown field \"x\""})", "", 0, ""},
      {R"({"since":"1h"})", Owner({"web1", "db1"}), 200, R"({"lifted":1,"more":false,"refused":1,"rule":"ssh"})",
       "web1:10.0.0.1/32", 0, "every ban held by rule ssh in the last 1h"},
      {R"({"since":"   ","reason":" spring "})", Admin(), 200, R"({"lifted":3,"more":false,"refused":0,"rule":"ssh"})",
       "db1:10.0.0.3/32 db1:10.0.0.1/32 web1:10.0.0.1/32 eu1:10.0.0.2/32", 1, "spring"},
  };
  for (const auto& c : cases) {
    // Puts the bans and orders back as they were before the last case. Audit entries are kept,
    // which is why the check after the loop takes the newest one.
    ASSERT_TRUE(store_->db().ExecScript(
        "DELETE FROM lifts; UPDATE sanctions SET state = 'active'; UPDATE orders SET cancelled_at = 0;"));
    auto w = Call("handleLiftByRule", "POST", "/v1/rules/ssh/lift", c.body, c.p, {{"rule", "ssh"}});
    EXPECT_EQ(w.status(), c.status) << c.body << w.body();
    EXPECT_EQ(json::Marshal(json::Parse(w.body()).value()).value(), c.reply) << c.body;
    std::string lifts;
    auto rows = store_->db().Query("SELECT agent, value, reason FROM lifts ORDER BY id");
    // Ends up with the reason of the last lift, and stays empty when none was written. The default
    // reason names the rule and the window; a given one is trimmed, so " spring " is stored as
    // "spring".
    std::string reason;
    ASSERT_TRUE(rows->Each([&](sql::Rows& r) {
      lifts += (lifts.empty() ? "" : " ") + r.Text(0) + ":" + r.Text(1);
      reason = r.Text(2);
    }));
    EXPECT_EQ(lifts, c.lifts) << c.body;
    EXPECT_EQ(reason, c.reason) << c.body;
    EXPECT_EQ(Count("SELECT count(*) FROM orders WHERE cancelled_at <> 0"), c.cancelled) << c.body;
  }
  std::string detail;
  ASSERT_TRUE(store_->db().QueryRow("SELECT detail FROM audit WHERE action = 'lift-rule' ORDER BY id DESC LIMIT 1", {},
                                    detail));
  // Without a full read, the "(more remain)" suffix is absent.
  EXPECT_EQ(detail, "3 lifted, 0 refused");
}

TEST_F(FleetOpsTest, RuleLiftOfManyBansSaysMore) {
  // Makes 5003 bans, i from 0 to 5002, three over the limit of one call. The address is built from
  // i / 256 and i % 256, so each is distinct: i = 5002 gives 10.2.19.138.
  ASSERT_TRUE(store_->db().Exec(
      "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < 5002) "
      "INSERT INTO sanctions (agent, agent_id, value, rule, start_at, end_at, enforced, state, hits, received_at) "
      "SELECT 'web1', 1000 + i, '10.2.' || (i / 256) || '.' || (i % 256) || '/32', 'ssh', ? - i, ?, 1, 'active', 1, ? "
      "FROM k",
      {now_.Unix() - 60, now_.Unix() + 3600, now_.Unix()}));
  // The first call reads five full pages of 1000 and stops at the cap, so more is true.
  auto w = Call("handleLiftByRule", "POST", "/v1/rules/ssh/lift", "{}", Admin(), {{"rule", "ssh"}});
  EXPECT_EQ(json::Marshal(json::Parse(w.body()).value()).value(), R"({"lifted":5000,"more":true,"refused":0,"rule":"ssh"})");
  // The lifted bans are no longer active, so the same request finds the remaining three. Repeating
  // it is how a caller gets through a large rule.
  w = Call("handleLiftByRule", "POST", "/v1/rules/ssh/lift", "{}", Admin(), {{"rule", "ssh"}});
  EXPECT_EQ(json::Marshal(json::Parse(w.body()).value()).value(), R"({"lifted":3,"more":false,"refused":0,"rule":"ssh"})");
}

// One lift reaches every machine holding the value, however many.
TEST_F(FleetOpsTest, AValueHeldOnManyMachines) {
  // 1200 machines with one ban each, more than a store page of 1000, so a lookup that read a
  // single page would miss some. Odd ones hold the address and even ones the /24 around it, 600 of
  // each. Every third ban carries a fleet rule, which must make no difference.
  ASSERT_TRUE(store_->db().Exec(
      "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < 1199) "
      "INSERT INTO sanctions (agent, agent_id, value, rule, start_at, end_at, enforced, state, hits, received_at) "
      "SELECT 'm' || i, 1, CASE WHEN i % 2 THEN '198.51.100.7/32' ELSE '198.51.100.0/24' END, "
      "CASE WHEN i % 3 THEN 'ssh' ELSE 'fleet:m0/ssh' END, ?, ?, 1, 'active', 1, ? FROM k",
      {now_.Unix() - 60, now_.Unix() + 3600, now_.Unix()}));
  auto out = s_.lift("198.51.100.7/32", "", "all of them", false, Admin());
  ASSERT_TRUE(out) << out.error().message();
  // One entry for each machine, whether it was reached by the address or by the range.
  EXPECT_EQ(out->agents.size(), 1200u);
  EXPECT_EQ(Count("SELECT count(*) FROM sanctions WHERE state = 'active'"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM lifts"), 1200);
  EXPECT_EQ(Count("SELECT count(*) FROM audit WHERE action = 'unban'"), 1200);
}

agent::report::testing::Fixture& AbuseIPDB() {
  // Created on first use and deliberately not deleted, so it lasts until the process ends. Tests
  // sharing it have to call Reset first.
  static auto* f = new agent::report::testing::Fixture();
  return *f;
}

// Covers input errors without a reporter, then a withdrawal with nothing reported, a successful
// one, and a provider failure seen through both the handler and the lift core. The steps share one
// store and build on each other, so their order matters.
TEST_F(FleetOpsTest, WithdrawingReports) {
  auto post = [&](std::string body) { return Call("handleWithdrawReport", "POST", "/v1/reports/withdraw", body, Admin()); };
  // These run while no reporter is set. Bad values still get 400, so the input is checked before
  // the configuration. The last body has an unknown field and a good value; getting as far as 409
  // shows that the field was ignored.
  struct Case {
    std::string body;
    int status;
    std::string reply;
  } before[] = {
      {"", 400, R"({"error":"value is required"})"},
      {"[1]", 400, R"({"error":"value is required"})"},
      {R"({"value":"  "})", 400, R"({"error":"value is required"})"},
      {R"({"value":"x"})", 400, R"({"error":"\"x\" is not an address or a range"})"},
      {R"({"value":"10.0.0.1","extra":1})", 409, R"({"error":"reporting is not configured"})"},
  };
  for (const auto& c : before) {
    auto w = post(c.body);
    EXPECT_EQ(w.status(), c.status) << c.body;
    EXPECT_EQ(w.body(), c.reply + "\n") << c.body;
  }

  auto& fx = AbuseIPDB();
  fx.Reset();
  auto rep = reporting::Reporter::New(store_.get(), &logger_);
  rep->HTTP = fx.Client();
  // Uses the fixture's clock, so the reporter and the bans agree on the time.
  rep->Now = [this] { return now_; };
  // The fleet's defaults are shared, so the key and endpoint are set on a copy, which is then put
  // into a copy of the fleet.
  auto lib = std::make_shared<agent::config::Config>(*link_->Fleet()->Defaults);
  lib->Secrets.AbuseIPDB.Key = "k";
  lib->Agent.Reporting.Endpoint = fx.ReportURL();
  auto f = std::make_shared<config::Fleet>(*link_->Fleet());
  f->Defaults = lib;
  rep->Reload(f);
  // The server gets a plain pointer while rep keeps ownership, so it is cleared again at the end,
  // before rep is destroyed.
  s_.reporter = rep.get();

  // The provider would report two deletions, yet the first request must say there is nothing to
  // withdraw, because no ban is marked as reported by the controller.
  fx.Always({200, {}, R"({"data":{"numReportsDeleted":2}})"});
  auto w = post(R"({"value":"10.0.0.1"})");
  EXPECT_EQ(json::Marshal(json::Parse(w.body()).value()).value(),
            R"({"detail":"nothing to withdraw — the controller reported nothing about it","value":"10.0.0.1/32"})");
  EXPECT_EQ(sink_->Text().find("report withdrawn"), std::string::npos);
  const uint64_t id = Ban("web1", "10.0.0.1/32");
  // Marks the ban as reported by the controller, which is what makes the same request go through
  // to the provider this time.
  ASSERT_TRUE(store_->db().Exec("UPDATE sanctions SET report_state = 'sent', report_by = 'controller' WHERE id = ?", {id}));
  w = post(R"({"value":"10.0.0.1"})");
  EXPECT_EQ(json::Marshal(json::Parse(w.body()).value()).value(),
            R"~({"detail":"withdrawn (2 report(s) removed)","value":"10.0.0.1/32"})~");
  EXPECT_NE(sink_->Text().find("report withdrawn"), std::string::npos);
  // Withdrawing a report leaves the ban itself in place.
  EXPECT_EQ(Count("SELECT count(*) FROM sanctions WHERE state = 'active'"), 1);  // nothing lifted

  // Only db1's ban counts as reported. web1 holds the same value, so the lift further down has one
  // machine to refuse and one to lift.
  const uint64_t again = Ban("db1", "10.0.0.2/32");
  Ban("web1", "10.0.0.2/32");
  ASSERT_TRUE(store_->db().Exec("UPDATE sanctions SET report_state = 'sent', report_by = 'controller' WHERE id = ?", {again}));
  fx.Always({401, {}, R"({"errors":[{"detail":"Authentication failed."}]})"});
  w = post(R"({"value":"10.0.0.2"})");
  EXPECT_EQ(w.status(), 502);
  // The provider's own message is passed on in the 502 reply.
  EXPECT_EQ(w.body(), "{\"error\":\"provider: Authentication failed.\"}\n");
  // The core's withdrawal only adds to the note.
  auto out = s_.lift("10.0.0.2/32", "", "r", true, Owner({}));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->agents, std::vector<std::string>{"web1"});
  EXPECT_EQ(out->note,
            "not lifted on db1: lifting there is the administrator's; the controller's own report could not be "
            "withdrawn: provider: Authentication failed.");
  EXPECT_NE(sink_->Text().find("withdrawing the controller's report failed"), std::string::npos);
  s_.reporter = nullptr;
}

}  // namespace
}  // namespace mw::api
