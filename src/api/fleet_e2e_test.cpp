// A fleet-wide ban and its lift end to end: placed through the console's
// listener with an API token, carried by the agent link to test agents over
// loopback, and lifted once the agent reports the ban.
#include <gtest/gtest.h>

#include <algorithm>

#include "api/fleetops_testing.h"
#include "http/client.h"
#include "http/server.h"
#include "moatwarden/v1/agent.pb.h"
#include "protocol/protocol.h"
#include "testagent/testagent.h"

namespace mw::api {
namespace {

namespace pb = moatwarden::v1;
using testing::FleetOpsTest;

// Runs the console and the agent link as two real HTTP servers on loopback and drives one
// fleet-wide ban through both. The fixture starts the servers and creates an admin token; Console
// plays the operator and Enrolled makes test agents that sync over the link. Orders and Lifts look
// for a value in a sync response. The steps depend on each other: the ban is ordered, then
// reported as active, then lifted.
bool Orders(const pb::SyncResponse& r, const std::string& value) {
  return std::any_of(r.orders().begin(), r.orders().end(), [&](const pb::Order& o) { return o.value() == value; });
}
bool Lifts(const pb::SyncResponse& r, const std::string& value) {
  return std::any_of(r.lifts().begin(), r.lifts().end(), [&](const pb::Lift& l) { return l.value() == value; });
}

class FleetEndToEnd : public FleetOpsTest {
 protected:
  void SetUp() override {
    FleetOpsTest::SetUp();
    // Link and console both move to the real clock, because the join tokens and revocations below
    // are stamped with the current time.
    link_->setNow([] { return timeutil::Time::Now(); });
    s_.now = [] { return timeutil::Time::Now(); };
    http::ServerOptions lo;
    // Port 0 lets the system choose a free port; Addr() gives the one in use when URLs are built.
    lo.addr = "127.0.0.1:0";
    lo.max_body_bytes = protocol::kMaxBody;
    auto l = http::Server::Listen(rt_, lo, link_->Handler());
    ASSERT_TRUE(l) << l.error().message();
    linkHTTP_ = std::move(*l);
    linkHTTP_->Start();
    http::ServerOptions co;
    co.addr = "127.0.0.1:0";
    co.max_body_bytes = kConsoleBody;
    auto c = http::Server::Listen(rt_, co, s_.Handler());
    ASSERT_TRUE(c) << c.error().message();
    consoleHTTP_ = std::move(*c);
    consoleHTTP_->Start();
    auto token = store_->CreateAPIToken("ops", "admin", "", "t", testing::kNow, timeutil::Time());
    ASSERT_TRUE(token);
    token_ = *token;
  }
  void TearDown() override {
    // Both servers stop before the base fixture is torn down, since their handlers work on its
    // link and server objects.
    consoleHTTP_->Shutdown(std::chrono::seconds(1));
    linkHTTP_->Shutdown(std::chrono::seconds(1));
    FleetOpsTest::TearDown();
  }
  // One console request with the admin token.
  std::pair<int, std::string> Console(const std::string& method, const std::string& path, const std::string& body) {
    http::ClientRequest req;
    req.method = method;
    req.url = "http://" + consoleHTTP_->Addr() + path;
    req.header.Set("Authorization", "Bearer " + token_);
    req.header.Set("Content-Type", "application/json");
    req.body = body;
    auto res = http::Client().Do(req, 1 << 20);
    EXPECT_TRUE(res) << res.error().message();
    // A failed request comes back as status 0, so the caller's check for 200 fails too.
    return res ? std::make_pair(res->status, res->body) : std::make_pair(0, std::string());
  }
  // The machine enrolled again through the link, as a test agent.
  std::unique_ptr<testagent::Agent> Enrolled(const std::string& host) {
    // The fixture's own enrolment of the host is revoked first, so the test agent can enrol under
    // the same name.
    EXPECT_TRUE(store_->Revoke(host, "t", timeutil::Time::Now()));
    auto t = store_->CreateJoinToken(timeutil::Time::Now(), timeutil::Time::Now().Add(timeutil::kHour), 1, "t");
    EXPECT_TRUE(t);
    auto a = std::make_unique<testagent::Agent>(
        testagent::Options{.url = "http://" + linkHTTP_->Addr(), .hostname = host});
    auto st = a->Enrol(t->token);
    EXPECT_TRUE(st) << st.error().message();
    return a;
  }

  // Declared before the servers so that it is destroyed after them, as they were given it at
  // Listen.
  http::Runtime rt_;
  std::unique_ptr<http::Server> linkHTTP_, consoleHTTP_;
  std::string token_;
};

TEST_F(FleetEndToEnd, FleetBanExceptingAGroupThenItsLift) {
  auto db = Enrolled("db1");
  auto eu = Enrolled("eu1");
  ASSERT_TRUE(db->Sync() && eu->Sync());

  auto [status, body] = Console("POST", "/v1/bans", R"({"value":"192.0.2.50","except":["group:web"]})");
  ASSERT_EQ(status, 200) << body;
  auto dbSync = db->Sync();
  ASSERT_TRUE(dbSync) << dbSync.error().message();
  // The ban was placed as a bare address, but the order carries it as a /32 prefix.
  EXPECT_TRUE(Orders(*dbSync, "192.0.2.50/32"));
  auto euSync = eu->Sync();
  ASSERT_TRUE(euSync);
  // eu1 is the machine the group:web exception leaves out.
  EXPECT_FALSE(Orders(*euSync, "192.0.2.50/32"));

  // The agent enforces the order and reports the ban; a lift then reaches it.
  pb::SyncRequest report;
  pb::Sanction ban = db->Ban("192.0.2.50/32", "manual");
  ban.set_state("active");
  *report.add_sanctions() = ban;
  // This report has to precede the lift: the lift's reply is expected to name db1 as a holder of
  // the ban.
  ASSERT_TRUE(db->Sync(report));
  std::tie(status, body) = Console("POST", "/v1/lifts", R"({"value":"192.0.2.50","reason":"done"})");
  ASSERT_EQ(status, 200) << body;
  EXPECT_NE(body.find("\"db1\""), std::string::npos) << body;
  dbSync = db->Sync();
  ASSERT_TRUE(dbSync);
  EXPECT_TRUE(Lifts(*dbSync, "192.0.2.50/32"));
  // The fleet-wide order went with the lift.
  std::tie(status, body) = Console("GET", "/v1/bans", "");
  // Compares the whole body, so any order left behind would fail the test.
  EXPECT_EQ(body, "[]\n");
}

}  // namespace
}  // namespace mw::api
