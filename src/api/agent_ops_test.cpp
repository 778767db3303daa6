// Resync, revoke, join tokens and fleet repair, the first three against the
// test agent speaking to the real agent link over loopback (TLS with the
// self-signed certificate where the token pins it).
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "api/machines_testing.h"
#include "http/server.h"
#include "moatwarden/v1/agent.pb.h"
#include "protocol/protocol.h"
#include "testagent/testagent.h"
#include "tlsutil/tlsutil.h"

namespace mw::api {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::MachinesTest;
using namespace std::chrono_literals;
namespace pb = moatwarden::v1;

// Pairs the console's handlers, called directly through Run, with a real link server that the test
// agent dials. Both work on store_, so what an agent does over the wire shows in the next handler
// call, and a handler's change shows in the agent's next sync. Call Listen first: an agent needs
// its URL, and a token minted afterwards carries the fingerprint that Listen set.
class AgentOpsTest : public MachinesTest {
 protected:
  void SetUp() override {
    MachinesTest::SetUp();
    // The agent side runs on the system clock; the console reads the same,
    // to the second. The fixture's own tokens are spent.
    now_ = timeutil::Time::Unix(timeutil::Time::Now().Unix());
    // The link gets a running clock, while now_ stands still until a test moves it; that lets the
    // tests compute exact expiry times.
    link_->setNow([] { return timeutil::Time::Now(); });
    ASSERT_TRUE(store_->db().ExecScript("UPDATE join_tokens SET uses_left = 0"));
  }
  void TearDown() override {
    // Null when a test never called Listen or already dropped the server. The server has to stop
    // before the base fixture goes, since it serves the handler of the base's link_.
    if (linkHTTP_) linkHTTP_->Shutdown(1s);
    MachinesTest::TearDown();
  }
  // Serves the agent link on loopback, over TLS with a self-signed pair
  // (whose fingerprint the link then holds) or plain.
  std::string Listen(bool tls) {
    http::ServerOptions o;
    // Port 0 lets the system choose a free port; the one it chose is read back through Addr() for
    // the URL.
    o.addr = "127.0.0.1:0";
    o.max_body_bytes = protocol::kMaxBody;
    if (tls) {
      auto pair = tlsutil::EnsureSelfSigned(dir_ + "/tls");
      // Checks in the helpers that return a value are EXPECT, because gtest's ASSERT macros only
      // compile in functions returning void.
      EXPECT_TRUE(pair) << pair.error().message();
      auto conf = http::TlsConfig::FromPem(pair->first.CertPEM, pair->first.KeyPEM);
      EXPECT_TRUE(conf);
      o.tls = *conf;
      // Must happen before a token is minted: the part after '@' in a pinned token comes from
      // here. The plain branch leaves the link's fingerprint as it was.
      link_->SetFingerprint(tlsutil::Fingerprint(pair->first));
    }
    auto l = http::Server::Listen(rt_, o, link_->Handler());
    EXPECT_TRUE(l) << l.error().message();
    linkHTTP_ = std::move(*l);
    linkHTTP_->Start();
    return (tls ? "https://" : "http://") + linkHTTP_->Addr();
  }
  // A token minted through the console.
  json Mint(const std::string& body) {
    // The body goes to the handler unchanged, so an empty string exercises the defaults: one use
    // and one hour.
    auto w = Run("handleJoinToken", "POST", "/v1/join-tokens", body, Admin());
    EXPECT_EQ(w.status(), 200) << w.body();
    return Parsed(w);
  }
  // The list comes newest first, so right after Mint the new token is element 0.
  json Tokens() {
    auto w = Run("handleJoinTokens", "GET", "/v1/join-tokens", "", Admin());
    EXPECT_EQ(w.status(), 200) << w.body();
    return Parsed(w);
  }
  std::string LastAudit(const std::string& action) {
    std::string detail;
    auto s = store_->db().QueryRow("SELECT detail FROM audit WHERE action = ? ORDER BY rowid DESC LIMIT 1", {action},
                                   detail);
    return s ? detail : "<none>";
  }

  // Declared before linkHTTP_ so that it is destroyed after it: members go in reverse order, and
  // the server was started on this runtime.
  http::Runtime rt_;
  std::unique_ptr<http::Server> linkHTTP_;
};

TEST_F(AgentOpsTest, AMintedTokenEnrolsTheTestAgent) {
  // The TLS round runs first and cleans up after itself, so the plain round starts with no server
  // and no fingerprint.
  for (bool tls : {true, false}) {
    const std::string url = Listen(tls);
    // Two uses, so that one enrolment leaves a countable rest: 2 - 1 = 1 in uses_left below.
    json minted = Mint(R"({"uses":2})");
    const std::string token = minted["token"];
    if (tls) {
      // Over TLS the token is the secret, an '@' and 64 lower-case hex digits of fingerprint; over
      // plain HTTP the secret stands alone.
      EXPECT_TRUE(std::regex_match(token, std::regex("[A-Za-z0-9_-]{43}@[0-9a-f]{64}"))) << token;
    } else {
      EXPECT_TRUE(std::regex_match(token, std::regex("[A-Za-z0-9_-]{43}"))) << token;
    }
    const std::string host = tls ? "pinned" : "bare";
    testagent::Agent a({.url = url, .hostname = host});
    auto st = a.Enrol(token);
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_TRUE(a.Sync());
    json list = Tokens();
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0]["id"], minted["id"]);
    EXPECT_EQ(list[0]["uses_left"], 1);
    // Enrolling records the agent's host name on the token, and the name differs per round, so a
    // stale entry from the first round would not pass in the second.
    EXPECT_EQ(list[0]["last_used"], host);
    linkHTTP_->Shutdown(1s);
    linkHTTP_.reset();
    // Listen(false) does not touch the fingerprint, so the TLS round's value is cleared here
    // before the plain round mints its token.
    link_->SetFingerprint("");
  }
  // Pinned to another certificate, an agent refuses the port.
  const std::string url = Listen(true);
  json minted = Mint("");
  std::string wrong = minted["token"].get<std::string>();
  // Keeps the secret and the '@' and replaces only the 64 digits after it. The secret is still
  // good, so the pin is the one thing that can make the enrolment fail.
  wrong = wrong.substr(0, wrong.find('@') + 1) + std::string(64, '0');
  testagent::Agent a({.url = url, .hostname = "wary"});
  EXPECT_FALSE(a.Enrol(wrong));
}

TEST_F(AgentOpsTest, ResyncAsksTheAgentForItsHistoryFromTheStart) {
  const std::string url = Listen(false);
  testagent::Agent a({.url = url, .hostname = "syncer"});
  ASSERT_TRUE(a.Enrol(Mint("")["token"].get<std::string>()));
  // One reported sanction moves the acknowledged cursor above 0. Without it the check for 0 after
  // the resync would prove nothing.
  pb::SyncRequest report;
  *report.add_sanctions() = a.Ban("192.0.2.77", "ssh");
  auto first = a.Sync(report);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_GT(first->acked_cursor(), 0u);

  // The second round asks again when the cursor is already back at 0: it gets the same answer and
  // writes its own audit row, hence the count of 2 below.
  for (int i = 0; i < 2; ++i) {
    auto w = Run("handleResync", "POST", "/", "", Admin(), {{"host", "syncer"}});
    ASSERT_EQ(w.status(), 200) << w.body();
    // Compared as raw text, so key order, the two-space indent and the closing newline are checked
    // along with the values.
    EXPECT_EQ(w.body(),
              "{\n  \"agent\": \"syncer\",\n  \"status\": \"the machine sends its history again from its next sync, a "
              "thousand sanctions a time\"\n}\n");
  }
  auto cursor = store_->SanctionsCursor("syncer");
  ASSERT_TRUE(cursor);
  EXPECT_EQ(*cursor, 0u);
  EXPECT_EQ(Count("SELECT count(*) FROM audit WHERE action = 'resync' AND target = 'syncer'"), 2);
  EXPECT_EQ(LastAudit("resync"), "history asked for again");
  // The agent learns of the resync only on its next sync: the reply sets resend_from_acked with
  // cursor 0, which means from the start.
  auto next = a.Sync();
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_TRUE(next->resend_from_acked());
  EXPECT_EQ(next->acked_cursor(), 0u);
}

TEST_F(AgentOpsTest, RevokeEndsTheOpenStreamAtOnce) {
  const std::string url = Listen(false);
  // Waiting for the stream's own 30-s turn would run out the agent's time.
  testagent::Agent a({.url = url, .hostname = "leaver", .timeout = std::chrono::seconds(10)});
  ASSERT_TRUE(a.Enrol(Mint("")["token"].get<std::string>()));
  pb::SyncRequest req;
  // The same address is reported as enforced here and given a reputation below. The machine's page
  // then shows both "addresses" and "reputation", and their absence after the revoke means
  // something.
  req.mutable_enforcement()->add_addresses("198.51.100.40");
  ASSERT_TRUE(a.Sync(req));
  store::Reputation r;
  r.Value = "198.51.100.40";
  r.Score = 50;
  r.CheckedAt = now_;
  ASSERT_TRUE(store_->SaveReputation(r));
  auto before = Parsed(Run("handleAgent", "GET", "/", "", Admin(), {{"host", "leaver"}}));
  ASSERT_TRUE(before.contains("reputation")) << before;
  ASSERT_TRUE(before.contains("addresses")) << before;
  // The link has the machine in its host list from now on.
  auto hosts = link_->enrolledHosts();
  ASSERT_TRUE(hosts);
  ASSERT_NE(std::find((*hosts)->begin(), (*hosts)->end(), "leaver"), (*hosts)->end());

  auto stream = a.OpenStream();
  ASSERT_TRUE(stream) << stream.error().message();
  // Reading the first frame proves that the stream is up with a good verdict before the revoke;
  // otherwise the later verdict could come from a stream opened too late.
  auto frame = stream->Next();
  ASSERT_TRUE(frame) << frame.error().message();
  EXPECT_EQ(frame->verdict().status(), pb::Verdict::STATUS_OK);

  auto w = Run("handleRevokeAgent", "POST", "/", "", Admin(), {{"host", "leaver"}});
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(Parsed(w), json::parse(R"({"agent":"leaver","status":"revoked — the machine must enrol again with a new join token"})"));
  // The revoke pushes one last frame with the unknown-agent verdict, and after it the stream ends,
  // so the following Next fails.
  auto last = stream->Next();
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_EQ(last->verdict().status(), pb::Verdict::STATUS_UNKNOWN_AGENT);
  EXPECT_FALSE(stream->Next());
  // The host list is fetched anew, and it has to lack the machine straight away. A list kept from
  // before the revoke would still let "leaver" through this check's opposite above.
  hosts = link_->enrolledHosts();
  ASSERT_TRUE(hosts);
  EXPECT_EQ(std::find((*hosts)->begin(), (*hosts)->end(), "leaver"), (*hosts)->end());

  // The machine keeps its page after a revoke, flagged as revoked, but loses its addresses and the
  // reputation tied to them.
  auto after = Parsed(Run("handleAgent", "GET", "/", "", Admin(), {{"host", "leaver"}}));
  EXPECT_EQ(after["revoked"], true);
  EXPECT_FALSE(after.contains("addresses")) << after;
  EXPECT_FALSE(after.contains("reputation")) << after;
  // A second revoke succeeds and is audited again.
  EXPECT_EQ(Run("handleRevokeAgent", "POST", "/", "", Admin(), {{"host", "leaver"}}).status(), 200);
  EXPECT_EQ(Count("SELECT count(*) FROM audit WHERE action = 'revoke' AND target = 'leaver'"), 2);
}

TEST_F(AgentOpsTest, JoinTokenUsesAndSpans) {
  // Each row gives a request body and what it must turn into: the uses, the lifetime counted from
  // now_, and the audit detail. A count of 0 or below becomes 1, and an empty "expires" counts as
  // not given.
  struct Case {
    std::string body;
    int uses;
    timeutil::Duration span;
    std::string detail;
  } cases[] = {
      {"", 1, timeutil::kHour, "uses 1, expires 1h0m0s"},
      {"{}", 1, timeutil::kHour, "uses 1, expires 1h0m0s"},
      {R"({"uses":100})", 100, timeutil::kHour, "uses 100, expires 1h0m0s"},
      {R"({"uses":0})", 1, timeutil::kHour, "uses 1, expires 1h0m0s"},
      {R"({"uses":-5,"expires":""})", 1, timeutil::kHour, "uses 1, expires 1h0m0s"},
      {R"({"expires":"30d"})", 1, 30 * 24 * timeutil::kHour, "uses 1, expires 720h0m0s"},
      {R"({"uses":3,"expires":"90m"})", 3, 90 * timeutil::kMinute, "uses 3, expires 1h30m0s"},
  };
  for (const auto& c : cases) {
    json out = Mint(c.body);
    EXPECT_EQ(out["uses"], c.uses) << c.body;
    // now_ stands still, so the expiry can be compared to the second. For "30d" it is now_ plus 30
    // * 24 = 720 hours, which the audit detail writes as 720h0m0s.
    EXPECT_EQ(out["expires_at"], json(json::parse(json::string_t("\"") +
                                                  now_.Add(c.span).Format("2006-01-02T15:04:05Z07:00") + "\"")))
        << c.body;
    EXPECT_EQ(out["controller"], "https://example.com:17453") << c.body;  // the request's host
    // Holds because each Mint writes its own audit row, so the newest one belongs to this case.
    EXPECT_EQ(LastAudit("join-token"), c.detail) << c.body;
    json list = Tokens();
    EXPECT_EQ(list[0]["uses_left"], c.uses) << c.body;
    EXPECT_EQ(list[0]["created_by"], "root") << c.body;
  }
  // The reply shows the secret once: no cache keeps it. Without a host,
  // no address for agents.
  auto r = http::NewRequest("POST", "/v1/join-tokens");
  r->host.clear();
  http::ResponseWriter w;
  // Goes through machinesHandler rather than Run because the request's host had to be emptied
  // first and the response headers are read afterwards.
  s_.machinesHandler("handleJoinToken")(w, *r, Admin());
  EXPECT_EQ(w.header().Get("Cache-Control"), "no-store");
  EXPECT_EQ(Parsed(w)["controller"], "");
}

TEST_F(AgentOpsTest, RevokedAndExpiredTokensLeaveTheList) {
  // Counted before minting, as the fixture's spent tokens may still be listed; later sizes are
  // measured against it.
  const size_t held = Tokens().size();
  // The order of minting matters: keep, soon, gone. With gone revoked, a list that is newest first
  // must begin with soon and then keep.
  json keep = Mint(R"({"expires":"2h"})");
  json soon = Mint(R"({"expires":"30m"})");
  json gone = Mint("");
  auto w = Run("handleRevokeJoinToken", "DELETE", "/", "", Admin(), {{"id", std::to_string(gone["id"].get<int64_t>())}});
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(Parsed(w), json::parse("{\"revoked\":" + std::to_string(gone["id"].get<int64_t>()) + "}"));
  EXPECT_EQ(LastAudit("join-token-revoked"), "");
  std::vector<int64_t> ids;
  for (const auto& t : Tokens()) ids.push_back(t["id"]);
  // Three tokens minted less the one revoked leaves two more than before.
  EXPECT_EQ(ids.size(), held + 2);
  EXPECT_EQ(ids[0], soon["id"]);  // newest first
  EXPECT_EQ(ids[1], keep["id"]);
  // An hour on, the 30-minute token is gone too (the fixture's own ran out).
  now_ = now_.Add(timeutil::kHour);
  // One hour has passed: the 30-minute token is over, while the 2-hour one has an hour left and is
  // the only one still listed.
  json later = Tokens();
  ASSERT_EQ(later.size(), 1u) << later;
  EXPECT_EQ(later[0]["id"], keep["id"]);
  // An id no token has is revoked all the same, and audited.
  w = Run("handleRevokeJoinToken", "DELETE", "/", "", Admin(), {{"id", "999999"}});
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(Count("SELECT count(*) FROM audit WHERE action = 'join-token-revoked' AND target = '999999'"), 1);
}

TEST(AgentAddressTest, FromTheRequestHostAndTheAgentListener) {
  struct Case {
    std::string host, listen, want;
  } cases[] = {
      {"192.0.2.5:17454", ":17453", "https://192.0.2.5:17453"},
      {"192.0.2.5", ":17453", "https://192.0.2.5:17453"},
      {"[2001:db8::5]:17454", ":17453", "https://[2001:db8::5]:17453"},
      {"[2001:db8::5]", ":17453", "https://[2001:db8::5]:17453"},
      {"2001:db8::5", ":17453", "https://[2001:db8::5]:17453"},
      {"console.example:8443", "0.0.0.0:9000", "https://console.example:9000"},
      {"console.example", "[::]:9000", "https://console.example:9000"},
      {"console.example", "nonsense", "https://console.example:17453"},
      {"console.example", "", "https://console.example:17453"},
      {"console.example", "host:", "https://console.example:17453"},
      {"", ":17453", ""},
      {"[]:80", ":17453", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(agentAddressFrom(c.host, c.listen), c.want) << c.host << " " << c.listen;
}

TEST_F(AgentOpsTest, TheMintAnswerNamesTheAgentPort) {
  config::testing::WriteText(fs::path(conf_) / "controller.yaml",
                             "agent_state: on\npacks: [openssh]\nlisten:\n  agents: 127.0.0.1:9000\n");
  // The listener setting takes effect through the reload, so it has to succeed before the token is
  // minted.
  ASSERT_TRUE(s_.reload());
  auto r = http::NewRequest("POST", "/v1/join-tokens");
  r->host = "[2001:db8::5]:17454";
  http::ResponseWriter w;
  s_.machinesHandler("handleJoinToken")(w, *r, Admin());
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(Parsed(w)["controller"], "https://[2001:db8::5]:9000");
}

// Refused requests answer their status and text and change nothing: no
// token, cursor, audit row or configuration file.
TEST_F(AgentOpsTest, BadInputChangesNothing) {
  // Gives the cursor sum a value other than 0. With 42 stored, a refused resync that still reset a
  // cursor would show in the state.
  Enrol("cursor");
  ASSERT_TRUE(store_->SetSanctionsCursor("cursor", 42));
  // An expected error that ends in ": " or a line break is only the start of the real one, whose
  // rest comes from a parser or the loader; the others must match in full.
  struct Case {
    std::string handler, body;
    std::map<std::string, std::string> path;
    principal p;
    int status;
    std::string error;
  } cases[] = {
      {"handlePatchDeclaration", R"({"group":"web"})", {{"host", "Web1"}}, Admin(), 400,
       R"("Web1" is not a hostname)"},
      {"handlePatchDeclaration", R"({"group":"web"})", {{"host", "../etc"}}, Admin(), 400,
       R"("../etc" is not a hostname)"},
      {"handlePatchDeclaration", R"({"colour":"blue"})", {{"host", "web1"}}, Admin(), 400,
       R"(malformed request: json: unknown field "colour")"},
      {"handlePatchDeclaration", R"({"offer":"no"})", {{"host", "web1"}}, Admin(), 400,
       "malformed request: json: cannot unmarshal string into Go struct field declarationIn.offer of type bool"},
      {"handlePatchDeclaration", R"({"rules":{"ssh":{"threshold":"often"}}})", {{"host", "web1"}}, Admin(), 400,
       "rule ssh: "},
      {"handlePatchDeclaration", R"({"level":"extreme"})", {{"host", "web1"}}, Admin(), 422,
       "refused by the loader and reverted:\n"},
      {"handlePatchDeclaration", R"({"level":"strict"})", {{"host", "web1"}}, Owner({"web1"}), 403,
       "only rule settings (rules) and fleet sharing (offer, enforce) are an owner's to change"},
      {"handlePatchDeclaration", R"({"rules":{"ssh":{"state":"on"}}})", {{"host", "db1"}}, Owner({"web1"}), 404,
       "no such agent enrolled"},
      {"handleJoinToken", R"({"uses":101})", {}, Admin(), 400, "uses: at most 100 per token — mint another for more"},
      {"handleJoinToken", R"({"expires":"0s"})", {}, Admin(), 400,
       R"(invalid duration "0s" (write 30s, 10m, 2h, 30d or 4w))"},
      {"handleJoinToken", R"({"expires":"soon"})", {}, Admin(), 400,
       R"(invalid duration "soon" (write 30s, 10m, 2h, 30d or 4w))"},
      {"handleJoinToken", R"({"expires":"0d"})", {}, Admin(), 400, R"(invalid duration "0d")"},
      {"handleJoinToken", R"({"uses":"two"})", {}, Admin(), 400,
       "malformed request: json: cannot unmarshal string into Go struct field joinTokenIn.uses of type int"},
      {"handleJoinToken", R"({"name":"x"})", {}, Admin(), 400, R"(malformed request: json: unknown field "name")"},
      {"handleJoinToken", "not json", {}, Admin(), 400,
       "malformed request: invalid character 'o' in literal null (expecting 'u')"},
      {"handleRevokeJoinToken", "", {{"id", "abc"}}, Admin(), 400, "id"},
      {"handleRevokeJoinToken", "", {{"id", "1.5"}}, Admin(), 400, "id"},
      {"handleRevokeJoinToken", "", {{"id", ""}}, Admin(), 400, "id"},
      {"handleResync", "", {{"host", "ghost"}}, Admin(), 404, "no such agent enrolled: ghost"},
      {"handleRevokeAgent", "", {{"host", "ghost"}}, Admin(), 404, R"(agent "ghost" is not enrolled)"},
  };
  // Boils everything a handler might touch down to comparable text: the fixture's snapshot, the
  // tokens as row count and sum of uses left, the sum of cursors, and the number of revoked
  // machines.
  auto state = [&] {
    auto snap = Snapshot();
    snap["tokens"] = std::to_string(Count("SELECT count(*) FROM join_tokens")) + "/" +
                     std::to_string(Count("SELECT coalesce(sum(uses_left), 0) FROM join_tokens"));
    snap["cursors"] = std::to_string(Count("SELECT coalesce(sum(sanctions_cursor), 0) FROM agents"));
    snap["revoked"] = std::to_string(Count("SELECT count(*) FROM agents WHERE revoked = 1"));
    return snap;
  };
  // One baseline serves for all cases. It is compared after every single case, so a change is
  // reported with the request that caused it.
  const auto before = state();
  for (const auto& c : cases) {
    // Handlers are chosen by name and take their path values from the map, so the method and the
    // path "/" can be the same for all.
    auto w = Run(c.handler, "POST", "/", c.body, c.p, c.path);
    std::string what = c.handler + " " + c.body;
    EXPECT_EQ(w.status(), c.status) << what << ": " << w.body();
    std::string error = Parsed(w).value("error", "");
    // rfind with position 0 tests for a prefix: it can match only at the very start.
    if (c.error.ends_with(": ") || c.error.ends_with("\n")) {
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << what << ": " << error;
    } else {
      EXPECT_EQ(error, c.error) << what;
    }
    EXPECT_EQ(state(), before) << what;
  }
}

TEST_F(AgentOpsTest, RevokeAndResyncOfAStoreThatFails) {
  // With the table gone, the lookup of the host fails in the store. That must come out as 500 with
  // the store's message, not as the 404 an unknown host gets.
  ASSERT_TRUE(store_->db().ExecScript("DROP TABLE agents"));
  for (const char* h : {"handleResync", "handleRevokeAgent"}) {
    auto w = Run(h, "POST", "/", "", Admin(), {{"host", "web1"}});
    EXPECT_EQ(w.status(), 500) << h << ": " << w.body();
    EXPECT_NE(w.body().find("no such table: agents"), std::string::npos) << h << ": " << w.body();
  }
}

// Drives the fleet repair, whose handler replies at once and hands the work to s_.spawn. Each test
// decides how that runs: HoldTasks parks the work until RunHeld, RunTasksOnThreads with JoinTasks
// runs it for real, and with neither the repair is not available.
class FleetRepairTest : public MachinesTest {
 protected:
  // Tasks wait here until the test runs them.
  void HoldTasks() {
    // The hook stands in for the task runner: it only stores the task, so the repair counts as
    // running for as long as the test likes.
    s_.spawn = [this](std::string name, std::function<void(std::stop_token)> task) {
      EXPECT_EQ(name, "fleet repair");
      held_.push_back(std::move(task));
    };
  }
  void RunHeld() {
    // A default stop_token has no stop source behind it, so the task is never told to stop and
    // runs to its end on this thread.
    for (auto& t : held_) t(std::stop_token());
    // Emptied so that a later RunHeld does not run finished tasks a second time.
    held_.clear();
  }
  http::ResponseWriter Repair() { return Run("handleFleetRepair", "POST", "/v1/fleet/repair", "", Admin()); }
  // Returns the audit entries of all repairs, oldest first, each as "who target detail", for
  // example "root fleet 0 sanction(s) sent again; ...".
  std::vector<std::string> Details() {
    std::vector<std::string> out;
    auto rows = store_->db().Query("SELECT who || ' ' || target || ' ' || detail FROM audit WHERE action = 'fleet-repair' "
                                   "ORDER BY rowid");
    EXPECT_TRUE(rows);
    // A failed step counts as the end of the rows, so the loop stops instead of spinning on the
    // error.
    while (rows && rows->Next().value_or(false)) {
      std::string d;
      rows->Scan(d);
      out.push_back(d);
    }
    return out;
  }
  std::vector<std::function<void(std::stop_token)>> held_;
};

TEST_F(FleetRepairTest, OneAtATime) {
  HoldTasks();
  auto w = Repair();
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(Parsed(w), json::parse(R"j({"status":"started — the result goes to the log and the audit trail (action fleet-repair)"})j"));
  // The first task is still parked, so this request is turned away with 409, and held_ keeps a
  // single task.
  w = Repair();
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(Parsed(w)["error"], "a repair is already running — its result goes to the log and the audit trail");
  EXPECT_EQ(held_.size(), 1u);
  RunHeld();
  // Accepted again because the finished task has freed the flag.
  EXPECT_EQ(Repair().status(), 200);
  RunHeld();
  // A repair that finds nothing still writes its entry, naming each machine with a 0, so two runs
  // leave two equal rows.
  EXPECT_EQ(Details(), (std::vector<std::string>{
                           "root fleet 0 sanction(s) sent again; missing or short per machine: db1 0, eu1 0, loose 0, "
                           "mail1 0, web1 0",
                           "root fleet 0 sanction(s) sent again; missing or short per machine: db1 0, eu1 0, loose 0, "
                           "mail1 0, web1 0"}));
}

TEST_F(FleetRepairTest, MissingCopiesAreCountedAndLogged) {
  RunTasksOnThreads();
  // With enforce off, mail1 drops out of the repair, which is why it is missing from the list
  // expected below while the other four stay.
  config::testing::WriteText(fs::path(conf_) / "agents/mail1.yaml", "agent: mail1\nfleet: {enforce: false}\n");
  ASSERT_TRUE(s_.reload());
  Ban("web1", "198.51.100.60/32", "ssh");
  ASSERT_EQ(Repair().status(), 200);
  JoinTasks();
  // The ban was made on web1, so web1 lacks nothing, and db1, eu1 and loose lack one copy each.
  // The leading number counts sanctions, not copies: 1, not 3.
  EXPECT_EQ(Details(), (std::vector<std::string>{"root fleet 1 sanction(s) sent again; missing or short per machine: "
                                                 "db1 1, eu1 1, loose 1, web1 0"}));
  // The time taken differs from run to run, so the log line is matched in two pieces, before and
  // after it.
  EXPECT_NE(sink_->Text().find("msg=\"fleet repair: copies missing or short, sent again\" queued=1 took="),
            std::string::npos)
      << sink_->Text();
  EXPECT_NE(sink_->Text().find(" db1=1 eu1=1 loose=1 web1=0"), std::string::npos) << sink_->Text();
  // One row for the sanction, although three machines lack it.
  EXPECT_EQ(Count("SELECT count(*) FROM fleet_resend"), 1);
}

TEST_F(FleetRepairTest, AStoreFailureIsAuditedAndFreesTheFlag) {
  HoldTasks();
  // Only the tables the repair works on are dropped; the audit table stays, so the failure can
  // still be recorded.
  ASSERT_TRUE(store_->db().ExecScript("DROP TABLE shared_maps; DROP TABLE fleet_resend"));
  Ban("web1", "198.51.100.61/32", "ssh");
  ASSERT_EQ(Repair().status(), 200);
  RunHeld();
  auto details = Details();
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(details[0].rfind("root fleet failed: ", 0), 0u) << details[0];
  EXPECT_NE(sink_->Text().find("level=ERROR msg=\"fleet repair\" err="), std::string::npos) << sink_->Text();
  // A 200 instead of 409 shows that the flag is released on the failing path as well.
  EXPECT_EQ(Repair().status(), 200);
}

// Joining the console's tasks waits for a repair under way: its audit
// entry is there once the join returns, and the flag is free again.
TEST_F(FleetRepairTest, AJoinWaitsForTheRepair) {
  RunTasksOnThreads();
  for (int i = 0; i < 50; ++i) Ban("web1", "198.51.100." + std::to_string(i) + "/32", "ssh");
  ASSERT_EQ(Repair().status(), 200);
  JoinTasks();
  EXPECT_EQ(s_.repairing.load(), 0);
  auto details = Details();
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(details[0].rfind("root fleet 50 sanction(s) sent again", 0), 0u) << details[0];
}

TEST_F(FleetRepairTest, NotWiredWithoutATaskRunner) {
  // No task runner was set up, so the request is refused, and it must not leave the flag set:
  // nothing would ever run to clear it.
  auto w = Repair();
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(s_.repairing.load(), 0);
}

}  // namespace
}  // namespace mw::api
