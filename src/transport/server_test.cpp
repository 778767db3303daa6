/*
 * Exercises the controller's side of the agent link, partly by direct method calls and partly by
 * whole requests sent through Do. The first tests need no running server: they feed tables to the
 * hostname check and to the attempt windows, passing the time in by hand. The rest use a fixture
 * that supplies a server, its store, a settable clock and the captured log lines. Several tables
 * share one object across their rows, so the order of those rows is part of the test. Reload is
 * where a new fleet enters, and lookups, cached bundles and waiters are checked against it.
 */
#include "transport/server.h"

#include <gtest/gtest.h>

#include "moatwarden/v1/agent.pb.h"
#include "transport/transport_testing.h"

namespace mw::transport {
namespace {

namespace pb = moatwarden::v1;
using testing::LinkTest;

// The limit is on the whole name: 253 characters pass and 254 fail, while a single label of 253
// letters is still accepted. Hyphens are judged per label, so "a.-b" fails although the name as a
// whole starts and ends with a letter. Empty labels fail too, which rules out a trailing dot.
TEST(ValidHostname, Table) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"a-b.example", true}, {"A1", true}, {"x", true}, {"web-1.dc2.example.org", true},
      {std::string(253, 'a'), true}, {"-a", false}, {"a-", false}, {"a..b", false},
      {"a.", false}, {"", false}, {".a", false}, {"a_b", false}, {"a b", false},
      {"h\xC3\xA9", false}, {std::string(254, 'a'), false}, {"a.-b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Server::validHostname(c.name), c.ok) << c.name;
}

// An IPv6 address is cut to its first four groups, so the full form and "2001:db8:1:2::99" share
// one key. An IPv4-mapped address folds into the plain IPv4 key. Text that is no address is its
// own key, so it can still be counted.
TEST(AttemptWindows, Keys) {
  struct Case {
    std::string host, key;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::99", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"not-an-address", "not-an-address"},
  };
  for (const Case& c : cases) EXPECT_EQ(AttemptWindows::Key(c.host), c.key) << c.host;
}

TEST(AttemptWindows, FixedWindowOfFive) {
  AttemptWindows w;
  timeutil::Time t0 = timeutil::Time::Unix(1000);
  struct Step {
    // Times need not rise from row to row: 30 and -10 come after 60.
    int64_t at;  // seconds after t0
    std::string host;
    bool allowed;
  } steps[] = {
      {0, "192.0.2.1", true},   {1, "192.0.2.1", true},  {2, "192.0.2.1", true},
      {3, "192.0.2.1", true},   {4, "::ffff:192.0.2.1", true},  // the same IPv4 address
      {5, "192.0.2.1", false},  {59, "192.0.2.1", false}, {60, "192.0.2.1", false},
      {30, "192.0.2.2", true},  // another address has its own window
      {-10, "192.0.2.1", false},  // a clock stepped back stays inside
      {61, "192.0.2.1", true},  // a new window 61 s after the first opened
      {62, "192.0.2.1", true},
  };
  // All steps run against the same windows, so a row's answer depends on the rows before it. The
  // fifth attempt at 4 s spends the allowance; the refusals at 5, 59 and 60 s do not push the end
  // back, since 61 s is allowed again. Exactly 60 s after opening still counts as inside.
  for (const Step& s : steps) {
    EXPECT_EQ(w.Allow(s.host, t0.Add(s.at * timeutil::kSecond)), s.allowed) << s.host << " at " << s.at;
  }
}

TEST(AttemptWindows, RotatingWithinOne64DoesNotHelp) {
  AttemptWindows w;
  timeutil::Time t = timeutil::Time::Unix(1000);
  // Addresses ::1 to ::5 under 2001:db8 differ only in the last group, so together they use up the
  // five attempts of one /64.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(w.Allow("2001:db8::" + std::to_string(i + 1), t));
  EXPECT_FALSE(w.Allow("2001:db8::ffff:1", t));
  // The fourth group is 1 here instead of 0, which makes it another /64 with a count of its own.
  EXPECT_TRUE(w.Allow("2001:db8:0:1::1", t));
}

TEST(AttemptWindows, EvictsExpiredThenOldest) {
  // The argument caps how many addresses are tracked at once; three makes the fourth address force
  // an eviction.
  AttemptWindows w(3);
  timeutil::Time t = timeutil::Time::Unix(1000);
  auto at = [&](int s) { return t.Add(s * timeutil::kSecond); };
  // Spend the window of 192.0.2.1, then fill the map.
  for (int i = 0; i < 5; ++i) w.Allow("192.0.2.1", at(0));
  w.Allow("192.0.2.2", at(10));
  w.Allow("192.0.2.3", at(20));
  // Full: the oldest (192.0.2.1, still inside its window) goes, not all.
  EXPECT_TRUE(w.Allow("192.0.2.4", at(30)));
  EXPECT_EQ(w.Size(), 3u);
  // One attempt at 20 s plus these four make five, so the next is refused. Had the eviction
  // emptied the map, the count would have restarted at 31 s and the attempt at 32 s would be only
  // the fifth, and allowed.
  for (int i = 0; i < 4; ++i) w.Allow("192.0.2.3", at(31));
  EXPECT_FALSE(w.Allow("192.0.2.3", at(32)));  // its window survived the eviction
  // At 81 s the windows of .2 (10 s) and .3 (20 s) have expired: both go,
  // .4 (30 s) stays and keeps its count.
  EXPECT_TRUE(w.Allow("192.0.2.5", at(81)));
  // What remains is .4, opened 51 s earlier, and the newcomer .5.
  EXPECT_EQ(w.Size(), 2u);
}

class ServerTest : public LinkTest {};

// The fixture's server is controller 0.1.0 with 0.0.4 as its oldest served agent. Both bounds are
// inclusive, and a build suffix does not count against the agent: 0.0.4~dev.3 passes. Unreadable
// text is treated differently on each side: "banana" as agent version is refused, while "soon" as
// the required controller is ignored.
TEST_F(ServerTest, Verdicts) {
  struct Case {
    std::string agent, min_controller;
    VerdictStatus status;
    std::string message;
  } cases[] = {
      {"0.0.3", "", VerdictStatus::kAgentTooOld,
       "agent 0.0.3 is too old for controller 0.1.0, which serves agents 0.0.4 and newer — upgrade the agent"},
      {"0.0.4", "", VerdictStatus::kOK, ""},
      {"0.0.4~dev.3", "", VerdictStatus::kOK, ""},
      {"", "", VerdictStatus::kOK, ""},
      {"dev", "", VerdictStatus::kOK, ""},
      {"unknown", "", VerdictStatus::kOK, ""},
      {"banana", "", VerdictStatus::kAgentTooOld,
       "agent version \"banana\" is not readable; this controller is 0.1.0"},
      {"0.0.9", "0.2.0", VerdictStatus::kControllerTooOld,
       "controller 0.1.0 is too old for agent 0.0.9, which needs controller 0.2.0 or newer — upgrade the "
       "controller"},
      {"0.0.9", "soon", VerdictStatus::kOK, ""},
      {"0.0.9", "0.1.0", VerdictStatus::kOK, ""},
  };
  for (const Case& c : cases) {
    Verdict v = srv_->verdict(c.agent, c.min_controller);
    EXPECT_EQ(v.status, c.status) << c.agent << " " << c.min_controller;
    EXPECT_EQ(v.message, c.message);
  }
}

TEST_F(ServerTest, VerdictOfADevelopmentController) {
  auto dev = version::Parse("dev");
  auto srv = Server::New(*store_, std::make_shared<config::Fleet>(), *dev, *version::Parse("0.0.4"),
                         log::Logger(std::make_shared<log::Output>(lines_)));
  // A development controller has no number to hold against the agent's demand, so even a required
  // 9.0.0 is met.
  EXPECT_EQ(srv->verdict("0.0.9", "9.0.0").status, VerdictStatus::kOK);
  EXPECT_EQ(srv->versionText(), "dev");
  // With the minimum itself a development version, a numbered agent is refused however high its
  // number, and a development agent is accepted.
  auto srv2 = Server::New(*store_, std::make_shared<config::Fleet>(), *dev, *dev,
                          log::Logger(std::make_shared<log::Output>(lines_)));
  EXPECT_EQ(srv2->verdict("9.9.9", "").status, VerdictStatus::kAgentTooOld);
  EXPECT_EQ(srv2->verdict("dev", "").status, VerdictStatus::kOK);
}

TEST_F(ServerTest, DefaultDeclaration) {
  auto f = std::make_shared<config::Fleet>();
  f->Controller.Level = "strict";
  f->Controller.Lift = "admin";
  f->Controller.Reporting = "controller";
  f->Controller.Packs.Items = {{"ssh", "", ""}};
  auto web = std::make_shared<config::Agent>();
  web->Name = "web1";
  web->State = "on";
  f->Agents.push_back(web);
  srv_->Reload(f);
  // db1 is not in the fleet, so its declaration is put together from the Controller settings under
  // the name asked for. With AgentState unset the state falls back to "test".
  auto d = srv_->Declaration("db1");
  EXPECT_EQ(d->Name, "db1");
  EXPECT_EQ(d->State, "test");
  EXPECT_EQ(d->Level, "strict");
  EXPECT_EQ(d->Lift, "admin");
  EXPECT_EQ(d->Reporting, "controller");
  EXPECT_EQ(d->Packs.Names(), std::vector<std::string>{"ssh"});
  EXPECT_TRUE(d->Fleet.Offers() && d->Fleet.Enforces());
  // Comparing the pointers checks identity: a declared machine gets the fleet's own object, not an
  // equal copy.
  EXPECT_EQ(srv_->Declaration("web1"), web);
  EXPECT_NE(srv_->Declaration("WEB1"), web);  // case counts
  // The fleet is changed in place without another Reload, and the next call already shows it. The
  // default declaration is therefore built from the shared fleet on each call and must not be
  // remembered from the earlier one.
  f->Controller.AgentState = "detect-only";
  EXPECT_EQ(srv_->Declaration("db1")->State, "detect-only");
}

// A loaded fleet is indexed by name; the lookups answer as the scan does,
// and a list grown after indexing is still searched whole.
TEST_F(ServerTest, DeclarationThroughTheIndex) {
  auto f = std::make_shared<config::Fleet>();
  // Appends to the list and hands back the same pointer, so a lookup can be compared by identity.
  auto declared = [&](const std::string& name) {
    auto a = std::make_shared<config::Agent>();
    a->Name = name;
    a->State = "on";
    f->Agents.push_back(a);
    return a;
  };
  auto web = declared("web1");
  auto db = declared("db1");
  f->IndexAgents();
  srv_->Reload(f);
  struct Case {
    std::string name;
    std::shared_ptr<config::Agent> want;  // null: the default declaration
  };
  auto check = [&](const std::vector<Case>& cases) {
    // Names without a declaration must still yield an object, never null, and it carries the
    // requested name.
    for (const Case& c : cases) {
      auto d = srv_->Declaration(c.name);
      ASSERT_TRUE(d) << c.name;
      if (c.want) {
        EXPECT_EQ(d, c.want) << c.name;
      } else {
        EXPECT_EQ(d->Name, c.name);
        EXPECT_EQ(d->State, "test") << c.name;
      }
    }
  };
  check({{"web1", web}, {"db1", db}, {"WEB1", nullptr}, {"x", nullptr}, {"late1", nullptr}});
  auto late = declared("late1");  // the index no longer covers the list
  check({{"web1", web}, {"late1", late}, {"x", nullptr}});
}

TEST_F(ServerTest, BundleCache) {
  int assembled = 0;
  bool fail = false;
  // Stands in for the real assembly and counts its calls. The count rises before the failure
  // check, so failed attempts show up as well. The lambda refers to locals of this test, so the
  // server may call it only while the body runs.
  srv_->setAssembler([&](const config::Fleet&, const config::Agent& a, const version::Version& v) -> Result<config::Bundle> {
    ++assembled;
    if (fail) return Fail("cannot assemble");
    config::Bundle b;
    b.Agent = a.Name;
    b.Version = v;
    b.Revision = std::to_string(assembled);
    return b;
  });
  auto v1 = *version::Parse("0.1.0");
  auto v1dev = *version::Parse("0.1.0~dev.2");
  struct Step {
    std::string host;
    version::Version v;
    int assembled;  // after the call
  } steps[] = {
      {"web1", v1, 1},
      {"web1", v1, 1},     // cached
      {"db1", v1, 2},      // one entry per machine
      {"web1", v1dev, 3},  // another version (build numbers count here)
      {"web1", v1, 4},     // one bundle per machine: the version changed back
      {"web1", v1, 4},
  };
  // A hit needs both the same host and the same version as that host's last bundle. Going from
  // 0.1.0 to 0.1.0~dev.2 and back costs two assemblies, 3 and 4, because the newer bundle replaced
  // the older one.
  for (const Step& s : steps) {
    auto b = srv_->Bundle(s.host, s.v);
    ASSERT_TRUE(b);
    EXPECT_EQ((*b)->Agent, s.host);
    EXPECT_EQ(assembled, s.assembled) << s.host;
  }
  // A reload drops the cached bundles even though host and version are unchanged, since a bundle
  // depends on the fleet: the count goes from 4 to 5.
  srv_->Reload(std::make_shared<config::Fleet>());
  ASSERT_TRUE(srv_->Bundle("web1", v1));
  EXPECT_EQ(assembled, 5);
  // A failing assembly is tried again on every call and leaves the cache alone.
  srv_->Reload(std::make_shared<config::Fleet>());
  fail = true;
  EXPECT_FALSE(srv_->Bundle("web1", v1));
  EXPECT_FALSE(srv_->Bundle("web1", v1));
  EXPECT_EQ(assembled, 7);
  fail = false;
  // The first success after the failures is stored, so the second call adds nothing: 5, then 7
  // after two failures, then 8.
  ASSERT_TRUE(srv_->Bundle("web1", v1));
  ASSERT_TRUE(srv_->Bundle("web1", v1));
  EXPECT_EQ(assembled, 8);
}

TEST_F(ServerTest, ReloadStampsAndWakes) {
  EXPECT_TRUE(srv_->ReloadedAt().IsZero());
  // Taken before the reload on purpose: Reload closes the signal already handed out, which wakes
  // its holders, and later callers get a fresh open one.
  http::Signal before = srv_->wakeChan();
  auto f = std::make_shared<config::Fleet>();
  srv_->Reload(f);
  EXPECT_TRUE(before.Closed());
  EXPECT_FALSE(srv_->wakeChan().Closed());
  EXPECT_EQ(srv_->Fleet(), f);
  EXPECT_EQ(srv_->ReloadedAt().Unix(), now_.Unix());
  srv_->SetFingerprint("ab:cd");
  EXPECT_EQ(srv_->Fingerprint(), "ab:cd");
}

// Refusals of the authenticated routes, answered by authenticate.
TEST_F(ServerTest, AuthenticationRefusals) {
  ASSERT_TRUE(store_->Enrol("web1", Token(), now_, "192.0.2.1", "0.1.0", ""));
  // This credential belongs to db1; presenting it under the name web1 below must fail although
  // both machines are enrolled.
  std::string cred = *store_->Enrol("db1", Token(), now_, "192.0.2.1", "0.1.0", "");
  const std::string target = "/v1/agent/geoip/country";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;  // plain-text refusals; empty for a protobuf verdict
  } cases[] = {
      {"no agent header", {{"Authorization", "Bearer " + cred}}, 401, "an agent credential is required\n"},
      {"lower-case scheme", {{"X-Moatwarden-Agent", "db1"}, {"Authorization", "bearer " + cred}}, 401,
       "an agent credential is required\n"},
      {"empty credential", {{"X-Moatwarden-Agent", "db1"}, {"Authorization", "Bearer "}}, 401,
       "an agent credential is required\n"},
      {"another machine's credential", {{"X-Moatwarden-Agent", "web1"}, {"Authorization", "Bearer " + cred}},
       401, ""},
      {"accepted, no geo files", {{"X-Moatwarden-Agent", "db1"}, {"Authorization", "Bearer " + cred}}, 404,
       "this controller holds no geo database\n"},
  };
  for (const Case& c : cases) {
    http::ResponseWriter w = Do("GET", target, "", "192.0.2.50:1", c.headers);
    EXPECT_EQ(w.status(), c.status) << c.name;
    if (!c.body.empty()) {
      EXPECT_EQ(w.body(), c.body) << c.name;
      EXPECT_EQ(w.header().Get("Content-Type"), "text/plain; charset=utf-8");
      if (c.status == 401) {
        EXPECT_EQ(w.header().Get("WWW-Authenticate"), "Bearer");
      }
    } else {
      // A credential that was presented but does not match is answered with a protobuf verdict the
      // agent can parse, unlike the plain text for a missing one.
      EXPECT_EQ(w.header().Get("Content-Type"), "application/x-protobuf");
      pb::SyncResponse resp;
      ASSERT_TRUE(resp.ParseFromString(w.body()));
      EXPECT_EQ(resp.controller_version(), "0.1.0");
      EXPECT_EQ(resp.verdict().status(), pb::Verdict::STATUS_UNKNOWN_AGENT);
      EXPECT_EQ(resp.verdict().message(),
                "agent web1 is not enrolled here, or its credential was revoked — enrol it again with a join "
                "token");
    }
  }
  // Only the refused credential counted: four more are answered 401, the
  // sixth in the window 429; 61 s later 401 again.
  std::vector<std::pair<std::string, std::string>> wrong = {{"X-Moatwarden-Agent", "web1"},
                                                            {"Authorization", "Bearer nope"}};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Do("GET", target, "", "192.0.2.50:2", wrong).status(), 401);
  // The source port changes between these requests, yet they share one count, so the port is not
  // part of the key.
  http::ResponseWriter w = Do("GET", target, "", "192.0.2.50:3", wrong);
  EXPECT_EQ(w.status(), 429);
  EXPECT_EQ(w.body(), "too many attempts\n");
  // Moving the fixture's clock is enough to open a new window, because the server takes its time
  // from there.
  now_ = now_.Add(61 * timeutil::kSecond);
  EXPECT_EQ(Do("GET", target, "", "192.0.2.50:4", wrong).status(), 401);
  EXPECT_NE(lines_->Text().find("msg=\"credential refused\" agent=web1 from=192.0.2.50"), std::string::npos);
  // The log names the agent and the address, but neither the valid credential nor the wrong one
  // may appear in it.
  EXPECT_EQ(lines_->Text().find(cred), std::string::npos);
  EXPECT_EQ(lines_->Text().find("nope"), std::string::npos);
}

TEST_F(ServerTest, HeadStageLimits) {
  auto enrol = http::NewRequest("POST", "/v1/agent/enrol");
  enrol->remote_addr = "192.0.2.1:1";
  http::ResponseWriter w;
  // The head stage runs before a body is read and returns the limits for reading it; for enrolment
  // that is 65536 bytes within 10 seconds.
  auto limit = srv_->enrolHead(w, *enrol);
  ASSERT_TRUE(limit);
  EXPECT_EQ(limit->max_bytes, 64u << 10);
  EXPECT_EQ(limit->too_large_text, "body too large");
  EXPECT_EQ(limit->read_timeout, std::chrono::seconds(10));

  std::string cred = *store_->Enrol("web1", Token(), now_, "192.0.2.1", "0.1.0", "");
  auto geo = http::NewRequest("GET", "/v1/agent/geoip/asn");
  geo->remote_addr = "192.0.2.1:1";
  geo->header.Set("X-Moatwarden-Agent", "web1");
  geo->header.Set("Authorization", "Bearer " + cred);
  limit = srv_->agentHead(w, *geo);
  ASSERT_TRUE(limit);
  // 32 MiB, far above the enrolment limit.
  EXPECT_EQ(limit->max_bytes, size_t{33554432});
  EXPECT_EQ(limit->too_large_text, "body too large");
  EXPECT_EQ(Server::authenticatedAgent(*geo), "web1");
  // Both head calls shared this writer, so an accepted head must leave the response unstarted.
  EXPECT_FALSE(w.wrote_header());
}

TEST_F(ServerTest, UnknownRoutes) {
  // A known path with the wrong method gives 405, since enrolment is a POST; an unknown path gives
  // 404.
  EXPECT_EQ(Do("GET", "/v1/agent/enrol").status(), 405);
  EXPECT_EQ(Do("GET", "/v1/agent/other").status(), 404);
}

}  // namespace
}  // namespace mw::transport
