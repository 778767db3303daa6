// Every fleet operation's refusal of bad input, one table: the answer's
// text, and orders, lifts, audit rows, sanctions and every file of the
// configuration tree as they were.
#include <gtest/gtest.h>

#include "api/fleetops_testing.h"

namespace mw::api {
namespace {

using testing::FleetOpsTest;

TEST_F(FleetOpsTest, BadInputChangesNothing) {
  Ban("web1", "10.0.0.5/32");
  Ban("db1", "10.0.0.5/32");
  ASSERT_TRUE(store_->AddOrderWithLines("", "10.0.0.5/32", 0, "ops", "", "", {}, {}, now_));
  config::testing::WriteText(conf_ + "/exemptions-cli.yaml", "- ip: 10.0.0.9\n");
  ASSERT_TRUE(s_.reload());
  const principal admin = Admin(), owner = Owner({"web1"});
  struct Case {
    std::string handler, method, target, body;
    const principal* p;
    int status;
    std::string error;
  } cases[] = {
      {"handleBan", "POST", "/v1/bans", "{", &admin, 400, "malformed request: unexpected EOF"},
      {"handleBan", "POST", "/v1/bans", R"({"value":"10.0.0.1","agent":"db1"})", &owner, 403,
       "name one of your servers (agent)"},
      {"handleBan", "POST", "/v1/bans", R"({"value":"0.0.0.0/0"})", &admin, 400,
       "0.0.0.0/0 is wider than a ban ever is — ban narrower ranges"},
      {"handleBan", "POST", "/v1/bans", R"({"value":"10.0.0.1","agent":"ghost"})", &admin, 404,
       "no such agent enrolled: ghost"},
      {"handleBan", "POST", "/v1/bans", R"({"value":"10.0.0.1","except":["nobody"]})", &admin, 400,
       "except: no server named \"nobody\" is enrolled (a group is written group:<name>)"},
      {"handleLift", "POST", "/v1/lifts", R"({"value":"10.0.0.5","y":2})", &admin, 400,
       "malformed request: json: unknown field \"y\""},
      {"handleLift", "POST", "/v1/lifts", R"({"value":"10.0.0.5/40"})", &admin, 400, "\"10.0.0.5/40\" is not a range"},
      {"handleLift", "POST", "/v1/lifts", R"({"value":"10.0.0.5","agent":"db1"})", &owner, 403,
       "name one of your servers (agent)"},
      {"handleLift", "POST", "/v1/lifts", R"({"value":"10.0.0.5","agent":"ghost"})", &admin, 404,
       "no such agent enrolled: ghost"},
      {"handleLiftByRule", "POST", "/v1/rules/ssh/lift", R"({"since":"soon"})", &admin, 400,
       "since: invalid duration \"soon\" (write 30s, 10m, 2h, 30d or 4w)"},
      {"handleLiftByRule", "POST", "/v1/rules/ssh/lift", R"({"until":"1h"})", &admin, 400,
       "malformed request: json: unknown field \"until\""},
      {"handleWithdrawReport", "POST", "/v1/reports/withdraw", R"({"value":""})", &admin, 400, "value is required"},
      {"handleWithdrawReport", "POST", "/v1/reports/withdraw", R"({"value":"10.0.0.5"})", &admin, 409,
       "reporting is not configured"},
      {"handleExempt", "POST", "/v1/exemptions", R"({"ip":"10.0.0.1"})", &owner, 403,
       "name one of your servers (agent)"},
      {"handleExempt", "POST", "/v1/exemptions", R"({"asn":"AS0","lift":true})", &admin, 400,
       "AS0 is not an AS number"},
      {"handleExempt", "POST", "/v1/exemptions", R"({"country":"FR","for":"ever"})", &admin, 400,
       "invalid duration \"ever\" (write 30s, 10m, 2h, 30d or 4w)"},
      {"handleExempt", "POST", "/v1/exemptions", R"({"ip":"10.0.0.1","agent":"ghost"})", &admin, 404,
       "no such agent enrolled: ghost"},
      {"handleUnexempt", "DELETE", "/v1/exemptions", R"({"value":""})", &admin, 400,
       "value (an ip or a range) is required"},
      {"handleUnexempt", "DELETE", "/v1/exemptions", R"({"value":"10.0.0.9","agent":"db1"})", &owner, 403,
       "name one of your servers (agent)"},
      {"handleUnexempt", "DELETE", "/v1/exemptions", R"({"value":"10.0.0.9","agent":"Web_1"})", &admin, 400,
       "\"Web_1\" is not a hostname"},
      {"handleUnexempt", "DELETE", "/v1/exemptions", R"({"value":"10.0.0.8"})", &admin, 404,
       "10.0.0.8 is not in exemptions-cli.yaml — the console removes only what was added here; other files are "
       "yours to edit"},
  };
  const auto before = Snapshot();
  const int reloads = reloads_;
  for (const auto& c : cases) {
    auto w = Call(c.handler, c.method, c.target, c.body, *c.p, {{"rule", "ssh"}});
    EXPECT_EQ(w.status(), c.status) << c.handler << " " << c.body << ": " << w.body();
    std::string want = "{\"error\":";
    json::AppendQuoted(want, c.error);
    EXPECT_EQ(w.body(), want + "}\n") << c.handler << " " << c.body;
    EXPECT_EQ(Snapshot(), before) << c.handler << " " << c.body;
  }
  EXPECT_EQ(reloads_, reloads);
  EXPECT_EQ(Count("SELECT count(*) FROM sanctions WHERE state = 'active'"), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM orders WHERE cancelled_at = 0"), 1);
}

}  // namespace
}  // namespace mw::api
