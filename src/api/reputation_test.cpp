// The fleet's own addresses and their reputation: which addresses count,
// the cached look-up and its freshness, the alert run and its switches,
// the alert mail, and the four console routes, admins and tenants alike.
#include "api/reputation.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "agent/config/config.h"
#include "agent/report/abuseipdb_testing.h"
#include "api/server.h"
#include "config/fleet.h"
#include "files/files.h"
#include "log/log.h"
#include "log/log_testing.h"
#include "reputation/reputation.h"
#include "store/store.h"
#include "store/store_testing.h"

namespace mw::api {
namespace {

using namespace std::chrono_literals;
using timeutil::Time;
using agent::report::testing::Reply;

// Reads as 2027-01-15 08:00:00 UTC, a Friday, the moment the mail and JSON texts below spell out.
// Changing it changes those expected strings too.
const Time kNow = Time::Unix(1'800'000'000).UTC();

// One HTTP fixture shared by the whole test program, created on first use and never deleted, so no
// static destructor runs at exit. Its state outlives a test; OwnTest::SetUp therefore calls Reset,
// otherwise request counts and prepared answers would leak from one test into the next.
agent::report::testing::Fixture& F() {
  static auto* f = new agent::report::testing::Fixture();
  return *f;
}

// Builds an agent row by hand, with no store behind it. The enforcement text is the raw JSON a
// machine reports and goes in unparsed, so a case can pass broken JSON as well.
store::Agent Machine(std::string host, std::string last, std::string enforcement = "", bool revoked = false) {
  store::Agent a;
  a.Hostname = std::move(host);
  a.LastAddr = std::move(last);
  a.Enforcement = std::move(enforcement);
  a.Revoked = revoked;
  return a;
}

TEST(CollectOwnTest, WhichAddressesCount) {
  auto got = collectOwn({
      Machine("web2", "203.0.113.5"),
      Machine("web1", "203.0.113.5", R"({"addresses":[" 198.51.100.7 ","10.0.0.1","fe80::1","::ffff:192.0.2.9"]})"),
      Machine("db1", "192.168.1.5"),
      Machine("db2", "203.0.113.9:5000", R"({"addresses":"203.0.113.10"})"),
      Machine("old", "203.0.113.77", "", true),
      Machine("lo", "127.0.0.1", "not json"),
      Machine("v6", "2001:db8::1", R"({"addresses":["2001:db8::1", 7]})"),
  });
  std::vector<std::pair<std::string, std::vector<std::string>>> want = {
      {"2001:db8::1", {"v6"}},
      {"192.0.2.9", {"web1"}},
      {"198.51.100.7", {"web1"}},
      {"203.0.113.5", {"web1", "web2"}},
  };
  // Must be an assertion that stops the test, since the loop below indexes got by the length of
  // want.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].Value, want[i].first) << i;
    EXPECT_EQ(got[i].Agents, want[i].second) << i;
  }
}

// The text is compared whole because a reader acts on it; each optional part is then dropped in
// turn.
TEST(OwnReputationMailTest, Text) {
  ownAddress a;
  a.Value = "203.0.113.5";
  a.Agents = {"web1", "web2"};
  a.Score = 45;
  a.Reports = 12;
  // 23:30 UTC on the 14th, chosen so that the mail has to convert it: in the zone of the mail's
  // own time, one hour ahead, it becomes 00:30 on Friday the 15th. Without the conversion both the
  // day and the hour would differ.
  a.LastReported = Time::Date(2027, 1, 14, 23, 30, 0, 0);
  const Time at = Time::Date(2027, 1, 15, 9, 0, 0, 0).In(3600, "CET");
  // The console address carries spaces around it and a closing slash; both must go before the path
  // is joined, or the link would hold a double slash.
  EXPECT_EQ(ownReputationMail(a, 25, at, " https://console.example/ "),
            "203.0.113.5 — one of our own addresses, on web1, web2 — scores 45% confidence of abuse on AbuseIPDB, "
            "12 report(s), the last one Fri, 15 Jan 2027 00:30:00 CET.\n"
            "The alert threshold is 25%.\n\n"
            "What it means: something on that machine is sending what others report — a compromised site, an open "
            "relay, a scanner — or somebody reports it wrongly. Look at the machine's outgoing traffic first.\n\n"
            "The provider's page: https://www.abuseipdb.com/check/203.0.113.5\n"
            "The console: https://console.example/settings#reporting/abuseipdb\n"
            "\nYou are mailed once per rise of the score; it stops when the score falls back under the threshold.\n");
  // A zero time means no last report is known: the sentence ends after the count, with no date
  // from the zero time. The empty console address likewise drops the whole console line, and a
  // threshold of 0 is still printed as a number.
  a.LastReported = Time();
  std::string bare = ownReputationMail(a, 0, kNow, "");
  EXPECT_NE(bare.find("12 report(s).\nThe alert threshold is 0%."), std::string::npos) << bare;
  EXPECT_EQ(bare.find("The console"), std::string::npos);
  EXPECT_EQ(ownReputationSubject(a), "[Moatwarden] 203.0.113.5 (web1, web2) is reported on AbuseIPDB: 45%");
}

class OwnTest : public store::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    auto& st = OpenStore();
    F().Reset();
    client_.Key = "k";
    client_.Endpoint = F().CheckURL();
    client_.HTTP = F().Client();
    // The client and the server read the same now_ through this, so a test that moves now_ moves
    // both clocks at once.
    client_.Now = [this] { return now_; };
    s_.store = &st;
    s_.log = &log_;
    s_.now = [this] { return now_; };
    s_.reputation = &client_;
    // Keeps the kind and the subject; the body is dropped here because the mail test above already
    // compares it.
    s_.reputationNotice = [this](std::string_view kind, std::string_view subject, std::string_view) {
      notices_.push_back(std::string(kind) + ": " + std::string(subject));
    };
    watch_.AlertAbove = 25;
    watch_.Notify = {"alice"};
    // Builds a new fleet on each call from the current watch_. A test can therefore change
    // AlertAbove, Notify, Alert or Check between two runs and the next run sees it, without a
    // reload.
    s_.fleet = [this] {
      auto f = std::make_shared<config::Fleet>();
      f->Controller.Reputation = watch_;
      auto lib = std::make_shared<agent::config::Config>();
      lib->Secrets.AbuseIPDB.Key = "k";
      f->Defaults = lib;
      return std::shared_ptr<const config::Fleet>(f);
    };
    auto join = st.CreateJoinToken(kNow, kNow.Add(1h), 10, "t");
    ASSERT_TRUE(join);
    // The address given at enrolment is what makes it one of the fleet's own; the one join token
    // serves both machines.
    for (auto [host, addr] : {std::pair{"web1", "203.0.113.5"}, std::pair{"web2", "203.0.113.6"}}) {
      ASSERT_TRUE(st.Enrol(host, join->token, kNow, addr, "0.4.1", "0.3.0"));
    }
  }
  // Sets the provider's answer for both addresses alike until the next call. The report count
  // stays at 3, which is where the "3 report(s)" in the audit text comes from.
  void Score(int score) {
    F().Always({200, {}, R"({"data":{"abuseConfidenceScore":)" + std::to_string(score) + R"(,"totalReports":3}})"});
  }
  // Newest entry first, so front() is the latest one. A failed query is reported as a test failure
  // and gives an empty list, which is why callers assert that the list is not empty before
  // front().
  std::vector<store::AuditEntry> AuditOf(std::string action) {
    store::AuditFilter f;
    f.Action = std::move(action);
    auto got = s_.store->AuditQuery(f);
    EXPECT_TRUE(got);
    return got ? *got : std::vector<store::AuditEntry>{};
  }
  // The action is pasted into the SQL between quotes, so it must be a plain word without a quote
  // of its own.
  int64_t Audits(std::string_view action) {
    return Count("SELECT count(*) FROM audit WHERE action = '" + std::string(action) + "'");
  }

  Time now_ = kNow;
  std::shared_ptr<log::testing::CaptureSink> sink_ = std::make_shared<log::testing::CaptureSink>();
  // Built from sink_, so sink_ has to stay declared above it: members are initialised in the order
  // of their declaration.
  log::Logger log_{std::make_shared<log::Output>(sink_)};
  reputation::Client client_;
  config::ReputationWatch watch_;
  std::vector<std::string> notices_;
  // Declared last and so destroyed first, while the client, the log and the notice list it points
  // to still exist.
  Server s_;
};

// The span passed to CheckReputation is the greatest age at which a stored result may serve. The
// number of requests the fixture saw tells a stored answer from a new one, since the score alone
// cannot in each step.
TEST_F(OwnTest, Freshness) {
  Score(40);
  auto first = s_.CheckReputation({}, "203.0.113.5", 24h);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Score, 40);
  EXPECT_EQ(F().Requests().size(), 1u);
  // The provider now says 50 while 40 is stored, so the next answer shows which of the two was
  // used.
  Score(50);
  now_ = kNow.Add(23h);
  EXPECT_EQ(s_.CheckReputation({}, "203.0.113.5", 24h)->Score, 40) << "younger than the span: the stored one";
  EXPECT_EQ(F().Requests().size(), 1u);
  EXPECT_EQ(s_.CheckReputation({}, "203.0.113.5", 0s)->Score, 50) << "0 asks again";
  // The last check was the forced one at 23h, so the stored result is 25 hours old here, just past
  // the span. The score is 50 either way; the third request and the new CheckedAt prove that the
  // provider was asked.
  now_ = kNow.Add(48h);
  EXPECT_EQ(s_.CheckReputation({}, "203.0.113.5", 24h)->Score, 50);
  EXPECT_EQ(F().Requests().size(), 3u);
  auto stored = s_.store->Reputation("203.0.113.5");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->CheckedAt, kNow.Add(48h));

  // A failed check keeps what is stored.
  F().Always({429, {}, ""});
  // The span of 0 matters: with 24h the result stored a moment ago would serve and the 429 would
  // never be met.
  auto spent = s_.CheckReputation({}, "203.0.113.5", 0s);
  ASSERT_FALSE(spent);
  EXPECT_EQ(s_.store->Reputation("203.0.113.5").value()->Score, 50);
  s_.reputation = nullptr;
  auto none = s_.CheckReputation({}, "203.0.113.5", 0s);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(reputation::ErrNoKey));
}

// An alert is raised when the score is above the threshold and above the score already alerted;
// falling back clears the standing alert, so a later rise counts as new. Clearing writes no alert
// entry, hence 2 and not 3 at the score of 20.
TEST_F(OwnTest, TheAlertRun) {
  // Threshold 25: raised at 30, quiet at 30, raised again at 45, cleared at
  // 20, raised at 30 once more.
  struct Step {
    int score;
    int64_t alerts;  // audit entries so far
    int alerted;     // the standing alert's score, 0 for none
  } steps[] = {{25, 0, 0}, {30, 1, 30}, {30, 1, 30}, {45, 2, 45}, {20, 2, 0}, {30, 3, 30}};
  // The steps build on each other through the alert kept in the store, so their order is part of
  // the test. The first one sits exactly on the threshold of 25 and must stay quiet.
  for (const Step& st : steps) {
    Score(st.score);
    OwnCheck got = s_.CheckOwnAddresses({}, 0s);
    // Err holds a status, not an error: it is true when the run succeeded.
    ASSERT_TRUE(got.Err) << got.Err.error().message();
    ASSERT_EQ(got.List.size(), 2u);
    EXPECT_EQ(got.List[0].Score, st.score);
    // The step counts alerts for one address; both addresses get the same score, so the audit
    // trail holds twice as many.
    EXPECT_EQ(Audits("reputation-alert"), st.alerts * 2) << st.score;
    auto alert = s_.store->ReputationAlert("203.0.113.5");
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->Found ? alert->Score : 0, st.alerted) << st.score;
    EXPECT_EQ(got.List[0].AlertedScore, st.alerted) << st.score;
  }
  // Three rises for each of two addresses. The first notice is for web1, which follows the order
  // of the list.
  ASSERT_EQ(notices_.size(), 6u);
  EXPECT_EQ(notices_[0], "reputation: [Moatwarden] 203.0.113.5 (web1) is reported on AbuseIPDB: 30%");
  EXPECT_NE(sink_->Text().find("reputation: one of our addresses is listed on AbuseIPDB"), std::string::npos);
  auto audits = AuditOf("reputation-alert");
  ASSERT_FALSE(audits.empty());
  // The run was called with an empty principal, and such a run is signed as the controller. The
  // front entry is web2's because it is the second address of the last rise.
  EXPECT_EQ(audits.front().Who, "controller");
  EXPECT_EQ(audits.front().Detail, "30% on web2, 3 report(s)");

  // Nobody to notify: the log and the audit trail only.
  watch_.Notify.clear();
  // 80 is above the standing 30, so both addresses rise again: the audit count goes from 6 to 8
  // while the notices stay at 6.
  Score(80);
  ASSERT_TRUE(s_.CheckOwnAddresses({}, 0s).Err);
  EXPECT_EQ(notices_.size(), 6u);
  EXPECT_EQ(Audits("reputation-alert"), 8);
}

// One test walks through the switches in turn and relies on what earlier steps stored, such as the
// score of 10 that is shown again once checking is off.
TEST_F(OwnTest, Switches) {
  Score(90);
  watch_.Alert = "off";
  ASSERT_TRUE(s_.CheckOwnAddresses({}, 0s).Err);
  EXPECT_EQ(Audits("reputation-alert"), 0);
  // A standing alert is planted, then the score drops to 10, below the threshold. With alerts on,
  // that run would clear it.
  ASSERT_TRUE(s_.store->SetReputationAlert("203.0.113.6", 95, kNow));
  Score(10);
  ASSERT_TRUE(s_.CheckOwnAddresses({}, 0s).Err);
  EXPECT_TRUE(s_.store->ReputationAlert("203.0.113.6")->Found) << "alert off removes nothing either";

  // An empty switch means on, so this turns alerts back on and only checking off.
  watch_.Alert = "";
  watch_.Check = "off";
  const size_t asked = F().Requests().size();
  OwnCheck got = s_.CheckOwnAddresses({}, 0s);
  ASSERT_TRUE(got.Err);
  EXPECT_EQ(F().Requests().size(), asked) << "check off: nothing is asked";
  EXPECT_EQ(got.List[0].Score, 10) << "the stored results are shown";

  watch_.Check = "";
  s_.reputation = nullptr;
  // Without a client the run fails, yet the list still comes back with both addresses, so a caller
  // can show what is stored next to the error.
  got = s_.CheckOwnAddresses({}, 0s);
  ASSERT_FALSE(got.Err);
  EXPECT_TRUE(got.Err.error().Is(reputation::ErrNoKey));
  EXPECT_EQ(got.List.size(), 2u);

  // One failing address is marked; the others are still checked.
  s_.reputation = &client_;
  F().Answer([](const agent::report::testing::Seen& q) {
    if (q.query.find("203.0.113.5") != std::string::npos) return Reply{500, {}, ""};
    return Reply{200, {}, R"({"data":{"abuseConfidenceScore":5}})"};
  });
  got = s_.CheckOwnAddresses({}, 0s);
  ASSERT_FALSE(got.Err);
  EXPECT_EQ(got.Err.error().message(), "AbuseIPDB answered 500");
  EXPECT_EQ(got.List[0].Error, "AbuseIPDB answered 500");
  EXPECT_EQ(got.List[1].Error, "");
  EXPECT_EQ(got.List[1].Score, 5);
}

// Adds the two callers of the routes: an admin, and a tenant who may read reputation and holds
// web2 but not web1.
class OwnRoutesTest : public OwnTest {
 protected:
  void SetUp() override {
    OwnTest::SetUp();
    ASSERT_TRUE(s_.store->CreateOwner("tenant", "", std::map<std::string, std::string>{{"reputation", "read"}}, "t",
                                      kNow));
    ASSERT_TRUE(s_.store->AddOwnerResource("tenant", "machine", "web2", "t", kNow));
    admin_.Name = "root";
    admin_.Role = "admin";
    owner_.Name = "tok";
    owner_.Role = "owner";
    // Taken from the store after the owner and its machine are written, so the principal carries
    // the stored record and not a hand-made one.
    owner_.Owner = *s_.store->Owner("tenant").value();
  }
  // Calls a handler directly, without the router or the guard in front of it. What a test sees
  // here is therefore the handler's own answer for that principal.
  http::ResponseWriter Call(void (Server::*h)(http::ResponseWriter&, http::Request&, const principal&),
                            const principal& p, std::string method, std::string target, std::string body = "") {
    auto r = http::NewRequest(method, target, body);
    EXPECT_TRUE(r);
    // Stands in for the router's path value. "/v1/agents/" is 11 characters long, so the host is
    // what follows up to the next slash: web1 for "/v1/agents/web1/reputation/check". The other
    // routes get a meaningless remainder such as "ion".
    r->SetPathValue("host", r->path.size() > 11 ? r->path.substr(11, r->path.find('/', 11) - 11) : "");
    http::ResponseWriter w;
    (s_.*h)(w, *r, p);
    return w;
  }
  principal admin_, owner_;
};

TEST_F(OwnRoutesTest, TheView) {
  // Only web2's address has a stored result. The other one shows zeros and has no checked_at key,
  // which is how the view tells unchecked from a clean score.
  ASSERT_TRUE(s_.store->SaveReputation({.Value = "203.0.113.6", .Score = 12, .Reports = 2, .CheckedAt = kNow}));
  auto w = Call(&Server::handleOwnReputation, admin_, "GET", "/v1/reputation/own");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), R"({
  "addresses": [
    {
      "value": "203.0.113.5",
      "agents": [
        "web1"
      ],
      "score": 0,
      "reports": 0
    },
    {
      "value": "203.0.113.6",
      "agents": [
        "web2"
      ],
      "score": 12,
      "reports": 2,
      "checked_at": "2027-01-15T08:00:00Z"
    }
  ],
  "alert_above": 25,
  "notify": [
    "alice"
  ],
  "key_set": true,
  "check": true,
  "alert": true
}
)");
  // The same route for the tenant leaves out web1 and its address, and reports key_set as false
  // although a key is configured.
  w = Call(&Server::handleOwnReputation, owner_, "GET", "/v1/reputation/own");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body().find("web1"), std::string::npos) << w.body();
  EXPECT_EQ(w.body().find("203.0.113.5"), std::string::npos);
  EXPECT_NE(w.body().find("203.0.113.6"), std::string::npos);
  EXPECT_NE(w.body().find("\"key_set\": false"), std::string::npos);
}

// One address failing is part of a normal answer with status 200; having no client at all refuses
// the request.
TEST_F(OwnRoutesTest, ChecksAndRefusals) {
  Score(30);
  auto w = Call(&Server::handleOwnReputationCheck, admin_, "POST", "/v1/reputation/own/check");
  EXPECT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.body().find("\"error\""), std::string::npos);
  EXPECT_EQ(F().Requests().size(), 2u);
  auto audits = AuditOf("reputation-check");
  ASSERT_FALSE(audits.empty());
  EXPECT_EQ(audits.front().Detail, "2 address(es)");

  w = Call(&Server::handleAgentReputationCheck, admin_, "POST", "/v1/agents/web1/reputation/check");
  EXPECT_EQ(w.status(), 200) << w.body();
  EXPECT_NE(w.body().find("203.0.113.5"), std::string::npos);
  EXPECT_EQ(w.body().find("203.0.113.6"), std::string::npos);
  // The audit entry of a check on one machine names that machine as its target; it is the newest,
  // so it stands in front of the fleet-wide one.
  EXPECT_EQ(AuditOf("reputation-check").front().Target, "web1");
  EXPECT_EQ(Call(&Server::handleAgentReputationCheck, admin_, "POST", "/v1/agents/nope/reputation/check").body(),
            "{\"error\":\"no such agent enrolled\"}\n");
  // web1 is not among the tenant's machines; the answer is a 404, the same as for something that
  // is not there.
  EXPECT_EQ(Call(&Server::handleAgentReputationCheck, owner_, "POST", "/v1/agents/web1/reputation/check").status(),
            404);

  F().Always({500, {}, ""});
  w = Call(&Server::handleOwnReputationCheck, admin_, "POST", "/v1/reputation/own/check");
  EXPECT_EQ(w.status(), 200);
  EXPECT_NE(w.body().find("\"error\": \"AbuseIPDB answered 500\""), std::string::npos) << w.body();

  s_.reputation = nullptr;
  w = Call(&Server::handleOwnReputationCheck, admin_, "POST", "/v1/reputation/own/check");
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "{\"error\":\"" + std::string(reputation::ErrNoKey.name) + "\"}\n");

  // An empty err means that the body is not compared, as for the unknown key. The limits are tried
  // one step outside the range, at 101 and -1.
  struct Case {
    std::string body;
    int status;
    std::string err;
  } patches[] = {
      {R"({"alert_above": 101})", 400, "alert_above: a percentage, 0 to 100"},
      {R"({"alert_above": -1})", 400, "alert_above: a percentage, 0 to 100"},
      {"{}", 400, "nothing to set"},
      {R"({"colour": "red"})", 400, ""},
  };
  for (const Case& c : patches) {
    w = Call(&Server::handleOwnReputation, admin_, "PATCH", "/v1/reputation/own", c.body);
    EXPECT_EQ(w.status(), c.status) << c.body;
    if (!c.err.empty()) {
      EXPECT_EQ(w.body(), "{\"error\":\"" + c.err + "\"}\n") << c.body;
    }
  }
}

// The watch settings go to controller.yaml through its patch, reloaded
// under the configuration lock and put back when the loader refuses them.
TEST_F(OwnRoutesTest, SettingsAreWrittenReloadedAndRevertedOnRefusal) {
  s_.configDir = dir_;
  const std::string path = dir_ + "/controller.yaml";
  // Comments, a foreign key and an odd layout are there on purpose: the patch has to change single
  // values and leave the rest of the text as it was.
  const std::string stored =
      "# Ours.\npacks: [openssh]\n\nreputation:\n  # the bar\n  alert_above: 25\n  notify: [alice]\n";
  ASSERT_TRUE(files::ReplaceFile(path, stored));
  std::string refuse;  // the loader's refusal, when set
  int reloads = 0;
  // Captures refuse and reloads by reference, so the test can turn the refusal on later and count
  // how often a patch reached the loader.
  s_.reload = [&]() -> Status {
    ++reloads;
    if (!refuse.empty()) return Fail(refuse);
    return {};
  };
  // The JSON types differ from the file's: check false is written as off, and the comma-separated
  // notify string becomes a trimmed list. alert_above and notify are replaced where they stand,
  // while check, absent before, is added after them.
  auto w = Call(&Server::handleOwnReputation, admin_, "PATCH", "/v1/reputation/own",
                R"({"alert_above": 40, "check": false, "notify": " alice, bob "})");
  EXPECT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.body(), "{\n  \"status\": \"loaded\",\n  \"written\": \"" + path + "\"\n}\n");
  EXPECT_EQ(*files::ReadFile(path),
            "# Ours.\npacks: [openssh]\n\nreputation:\n  # the bar\n  alert_above: 40\n"
            "  notify: [alice, bob]\n  check: off\n");
  auto audits = AuditOf("reputation-settings");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].Who, "root");
  EXPECT_EQ(audits[0].Detail, "alert_above=40 check=off notify=alice, bob");

  // check on is the default: the key goes.
  w = Call(&Server::handleOwnReputation, admin_, "PATCH", "/v1/reputation/own", R"({"check": true})");
  EXPECT_EQ(w.status(), 200) << w.body();
  // The last text the loader accepted; the refused patch below must bring the file back to exactly
  // this.
  const std::string accepted = *files::ReadFile(path);
  EXPECT_EQ(accepted.find("check"), std::string::npos) << accepted;

  refuse = "controller.yaml: reputation.notify names \"nobody\", who has no console account";
  w = Call(&Server::handleOwnReputation, admin_, "PATCH", "/v1/reputation/own", R"({"notify": "nobody"})");
  EXPECT_EQ(w.status(), 422);
  EXPECT_EQ(w.body(), "{\"error\":\"refused by the loader and reverted:\\ncontroller.yaml: "
                      "reputation.notify names \\\"nobody\\\", who has no console account\"}\n");
  EXPECT_EQ(*files::ReadFile(path), accepted);
  EXPECT_EQ(AuditOf("reputation-settings").size(), 2u) << "a refused write is not audited";
  // One reload for each of the three patches. Putting the old text back after the refusal adds no
  // further one.
  EXPECT_EQ(reloads, 3);

  // Without a controller.yaml nothing is created.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // The file cannot be opened, so the patch ends before it writes or reloads, and the count stays
  // at 3.
  w = Call(&Server::handleOwnReputation, admin_, "PATCH", "/v1/reputation/own", R"({"alert": false})");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "{\"error\":\"open " + path + ": no such file or directory\"}\n");
  EXPECT_FALSE(files::ReadFile(path));
  EXPECT_EQ(reloads, 3);
}

}  // namespace
}  // namespace mw::api
