// Escalation by reputation over the real loader, store and agent link, the
// reputation client asking the AbuseIPDB fixture on 127.0.0.1: which new
// bans are looked at, the threshold, the stored answers' age, the order
// written, and a provider that never answers holding up no sync.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "agent/report/abuseipdb_testing.h"
#include "api/recidivism_testing.h"
#include "moatwarden/v1/agent.pb.h"
#include "reputation/reputation.h"
#include "transport/answer.h"

namespace mw::api {
namespace {

namespace pb = moatwarden::v1;
using agent::report::testing::Reply;
namespace fs = std::filesystem;
using testing::kDaySeconds;
using testing::RecidivismFleet;
using timeutil::Time;

// One fixture serves all tests and is never deleted, so no destructor runs at exit. Its answers
// and recorded requests outlive a test, which is why SetUp resets it.
agent::report::testing::Fixture& F() {
  static auto* f = new agent::report::testing::Fixture();
  return *f;
}

// Returns the text of a file in the shipped library, so that tests can alter it before writing it
// to their own directory. A file that cannot be opened gives an empty string.
std::string Shipped(const std::string& rel) {
  std::ifstream in(config::testing::ShippedCopy() + "/" + rel);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Builds a successful provider answer in which only the confidence score varies; the report count
// is fixed at 3.
Reply Score(int score) {
  return {200,
          {},
          R"({"data":{"abuseConfidenceScore":)" + std::to_string(score) + R"(,"totalReports":3}})"};
}

// Connects a real link, store and server to one adjustable clock, now_. Tests either hand bans
// straight to the hook through Escalate or send them as syncs through link_, whose OnSanctions
// calls the same hook.
class Escalation : public RecidivismFleet {
 protected:
  void SetUp() override {
    RecidivismFleet::SetUp();
    F().Reset();
    F().Always(Score(90));
    client_.Key = "k";
    client_.Endpoint = F().CheckURL();
    client_.HTTP = F().Client();
    client_.Now = [this] { return now_; };
    // The ssh policy escalates at 75 to 30 days; ssh-root reports under no
    // preset of its own.
    std::string root = Shipped("rules/ssh-root.yaml");
    // Cuts the whole "report:" line, the + 1 taking its newline too. With Report empty, the hook
    // falls back to "default", which the order test expects for this rule.
    root.erase(root.find("report:"),
               root.find('\n', root.find("report:")) - root.find("report:") + 1);
    config::testing::WriteText(fs::path(conf_) / "rules/ssh-root.yaml", root);
    config::testing::WriteText(
        fs::path(conf_) / "policies/ssh.yaml",
        Shipped("policies/ssh.yaml") + "reputation: {above: 75, duration: 30d}\n");
    // Loading comes after the two writes above, since the fleet is read from those files.
    Load();
    Enrol({"web1"});
    s_.reputation = &client_;
  }
  // The worker is joined first, because it uses the server and the store that the base class is
  // about to tear down.
  void TearDown() override {
    StopWorker();
    F().Hold(false);
    RecidivismFleet::TearDown();
  }
  // Tree() starts the directory afresh: keep the library files written above.
  void Load() {
    auto fleet = config::Load(WriteController());
    ASSERT_TRUE(fleet) << fleet.error().message();
    auto v = version::Parse("0.1.0");
    link_ = transport::Server::New(*store_, *fleet, *v, *v, logger_);
    // Link and server read the same now_, so a test that moves it moves both.
    link_->setNow([this] { return now_; });
    link_->OnSanctions = [this](const std::string& agent, const std::vector<store::Sanction>& got) {
      s_.EscalateByReputation(agent, got);
    };
    s_.store = store_.get();
    s_.agents = link_.get();
    s_.log = &logger_;
    s_.now = [this] { return now_; };
  }
  std::string WriteController() {
    config::testing::WriteText(fs::path(conf_) / "controller.yaml", "agent_state: on\n");
    config::testing::WriteText(fs::path(conf_) / "agents/web1.yaml", "agent: web1\n");
    return conf_;
  }
  void StartWorker() {
    // std::jthread passes its own stop token to the lambda, and request_stop in StopWorker is what
    // ends RunEscalations.
    worker_ = std::jthread([this](std::stop_token stop) { s_.RunEscalations(stop); });
  }
  void StopWorker() {
    // After a join the thread is no longer joinable, so the second call, from TearDown, does
    // nothing.
    if (worker_.joinable()) {
      worker_.request_stop();
      worker_.join();
    }
  }
  static store::Sanction Sanction(std::string value, std::string rule, int64_t start, int64_t end,
                                  bool enforced = true) {
    store::Sanction s;
    s.Value = std::move(value);
    s.Rule = std::move(rule);
    s.Start = Time::Unix(start);
    s.End = Time::Unix(end);
    s.Enforced = enforced;
    return s;
  }
  // Hands the sanctions to the hook and lets the worker check them all.
  void Escalate(const std::vector<store::Sanction>& list) {
    // The hook queues everything before the worker starts, so the bans are taken in order and
    // WaitIdle cannot return before they are done. With nothing queued it returns at once.
    s_.EscalateByReputation("web1", list);
    StartWorker();
    s_.escalations.WaitIdle();
    StopWorker();
  }
  std::vector<std::string> Asked() {
    std::vector<std::string> out;
    for (const auto& r : F().Requests()) {
      auto at = r.query.find("ipAddress=");
      out.push_back(r.query.substr(at + 10, r.query.find('&', at) - at - 10));
    }
    return out;
  }
  // Gives each order as one line, oldest first: machine, value, seconds, author, report preset,
  // creation time, reason. Tests compare these lines whole or by their start.
  std::vector<std::string> Orders() {
    std::vector<std::string> out;
    auto r = store_->db().Query(
        "SELECT agent || ' ' || value || ' ' || seconds || ' ' || by || ' ' || report_as || ' ' || "
        "created_at || "
        "' ' || reason FROM orders ORDER BY id");
    EXPECT_TRUE(r);
    (void)r->Each([&](sql::Rows& x) { out.push_back(x.Text(0)); });
    return out;
  }

  // The server holds a pointer to this client. Declared before worker_, it is destroyed after it,
  // and the thread's destructor joins first.
  reputation::Client client_;
  std::jthread worker_;
};

TEST_F(Escalation, NoKeyAsksNothing) {
  // Without a client the hook returns before queueing, so there is no request, order, audit entry
  // or log line to find.
  s_.reputation = nullptr;
  const int64_t t = now_.Unix();
  Escalate({Sanction("203.0.113.5/32", "ssh", t, t + kDaySeconds)});
  EXPECT_TRUE(F().Requests().empty());
  EXPECT_TRUE(Orders().empty());
  EXPECT_EQ(Count("SELECT count(*) FROM audit WHERE action = 'escalate'"), 0);
  EXPECT_EQ(sink_->Text().find("reputation escalation"), std::string::npos);
}

// Each case passes through hook and worker alone. "ended" has its end exactly at now, which no
// longer counts as open. "runs 60 days already" began at t - 60 days, so a 30-day ban would have
// ended at t - 30 days, before its present end of t + 1 day, and the step would not lengthen it.
TEST_F(Escalation, WhichBansAreLookedAt) {
  const int64_t t = now_.Unix();
  struct Case {
    std::string name;
    store::Sanction s;
    std::string asked;  // "" for none
    std::string value;  // the order's
  } cases[] = {
      {"in test state", Sanction("203.0.113.1/32", "ssh", t, t + kDaySeconds, false), "", ""},
      {"manual", Sanction("203.0.113.2/32", "manual", t, t + kDaySeconds), "", ""},
      {"no rule", Sanction("203.0.113.2/32", "", t, t + kDaySeconds), "", ""},
      {"unknown rule", Sanction("203.0.113.2/32", "nope", t, t + kDaySeconds), "", ""},
      {"ended", Sanction("203.0.113.3/32", "ssh", t - 7200, t), "", ""},
      {"policy without a step", Sanction("203.0.113.4/32", "wp-login", t, t + kDaySeconds), "", ""},
      {"runs 60 days already",
       Sanction("203.0.113.5/32", "ssh", t - 60 * kDaySeconds, t + kDaySeconds), "", ""},
      {"a /24", Sanction("203.0.113.0/24", "ssh", t, t + kDaySeconds), "", ""},
      {"a /64", Sanction("2001:db8::/64", "ssh", t, t + kDaySeconds), "", ""},
      {"a /32", Sanction("203.0.113.6/32", "ssh", t, t + kDaySeconds), "203.0.113.6",
       "203.0.113.6/32"},
      {"a /128", Sanction("2001:db8::6/128", "ssh", t, t + kDaySeconds), "2001%3Adb8%3A%3A6",
       "2001:db8::6/128"},
      {"a bare address", Sanction("198.51.100.7", "ssh", t, t + kDaySeconds), "198.51.100.7",
       "198.51.100.7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset drops the previous case's requests, and the answer is then set anew. Stored scores
    // are not cleared here, so the accepted cases use different addresses: a repeated one would be
    // answered from the store and Asked would stay empty.
    F().Reset();
    F().Always(Score(90));
    ASSERT_TRUE(store_->db().Exec("DELETE FROM orders"));
    Escalate({c.s});
    EXPECT_EQ(Asked(),
              c.asked.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.asked});
    auto orders = Orders();
    if (c.value.empty()) {
      EXPECT_TRUE(orders.empty());
    } else {
      ASSERT_EQ(orders.size(), 1u);
      // 30 days are 30 * 86400 = 2592000 seconds. Only the start is compared, since the creation
      // time and the reason are the next test's subject.
      EXPECT_TRUE(orders[0].starts_with("web1 " + c.value + " 2592000 reputation ssh-brute-force "))
          << orders[0];
    }
  }
}

TEST_F(Escalation, TheThresholdTheOrderAndItsTrail) {
  const int64_t t = now_.Unix();
  // One address scores just below the policy's 75 and the others exactly on it, so both sides of
  // the comparison are tried.
  F().Answer([](const agent::report::testing::Seen& r) {
    return Score(r.query.find("203.0.113.74") != std::string::npos ? 74 : 75);
  });
  // The signal is taken before the bans are handed over, so that a wake sent during Escalate is
  // not missed.
  auto stream = link_->joinWakes("web1");
  auto signal = stream->Current();
  now_ = now_.Add(timeutil::kMinute);  // the worker's time, not the hook's
  Escalate({Sanction("203.0.113.74/32", "ssh", t, t + kDaySeconds),
            Sanction("203.0.113.75/32", "ssh", t, t + kDaySeconds),
            Sanction("203.0.113.76/32", "ssh-root", t, t + kDaySeconds)});
  const std::string at = std::to_string(now_.Unix());
  // Both orders share this reason because the rules ssh and ssh-root lead to the same policy; they
  // differ only in value and report preset.
  const std::string reason = "AbuseIPDB confidence 75% (policy ssh: 75% or more earns 30d)";
  EXPECT_EQ(Orders(),
            (std::vector<std::string>{
                "web1 203.0.113.75/32 2592000 reputation ssh-brute-force " + at + " " + reason,
                "web1 203.0.113.76/32 2592000 reputation default " + at + " " + reason}));
  EXPECT_EQ(AuditAt(now_, "reputation", "escalate"),
            (std::vector<std::string>{"203.0.113.75/32: " + reason + " on web1",
                                      "203.0.113.76/32: " + reason + " on web1"}));
  const std::string log = sink_->Text();
  EXPECT_NE(log.find("msg=\"reputation escalation\" agent=web1 value=203.0.113.75/32 score=75 "
                     "duration=30d rule=ssh"),
            std::string::npos)
      << log;
  // Each order wakes the machine (the link merges wakes that come close).
  EXPECT_TRUE(signal.WaitFor(std::chrono::seconds(10)));
  link_->leaveWakes("web1");
}

TEST_F(Escalation, StoredAnswersAndFailures) {
  const int64_t t = now_.Unix();
  auto stored = [&](const std::string& address, int score, timeutil::Duration age) {
    store::Reputation r;
    r.Value = address;
    r.Score = score;
    r.CheckedAt = now_.Add(-age);
    ASSERT_TRUE(store_->SaveReputation(r));
  };
  // The 23-hour score of 80 is used as stored and earns an order without a request. The 25-hour
  // score of 10 is too old, so the provider is asked and its 80 replaces it: one request, two
  // orders.
  stored("203.0.113.23", 80, 23 * timeutil::kHour);
  stored("203.0.113.25", 10, 25 * timeutil::kHour);
  F().Always(Score(80));
  Escalate({Sanction("203.0.113.23/32", "ssh", t, t + kDaySeconds),
            Sanction("203.0.113.25/32", "ssh", t, t + kDaySeconds)});
  EXPECT_EQ(Asked(), std::vector<std::string>{"203.0.113.25"});
  EXPECT_EQ(Orders().size(), 2u);

  // A failed check is logged and passes that ban over only.
  F().Reset();
  // Only the first address gets the 500. The order for the second shows that the worker went on
  // after the failure.
  F().Answer([](const agent::report::testing::Seen& r) {
    return r.query.find("203.0.113.8") != std::string::npos ? Reply{500, {}, ""} : Score(90);
  });
  ASSERT_TRUE(store_->db().Exec("DELETE FROM orders"));
  Escalate({Sanction("203.0.113.8/32", "ssh", t, t + kDaySeconds),
            Sanction("203.0.113.9/32", "ssh", t, t + kDaySeconds)});
  EXPECT_EQ(Orders().size(), 1u);
  EXPECT_NE(sink_->Text().find("msg=\"reputation escalation: check failed\" value=203.0.113.8 "
                               "err=\"AbuseIPDB answered 500\""),
            std::string::npos)
      << sink_->Text();
}

// A provider that never answers: the syncs and the hooks go on, the bans
// wait for the one worker, and the worker stops when told.
TEST_F(Escalation, AProviderThatNeverAnswers) {
  F().Hold(true);
  StartWorker();
  int answered = 0;
  // Sends 50 * 20 = 1000 bans, each with its own address. The ids rise without a gap across syncs:
  // the third sync (sync = 2) carries 41 to 60, so a full acknowledgement has its cursor at 60.
  for (int sync = 0; sync < 50; ++sync) {
    pb::SyncRequest req;
    req.set_agent_version("0.4.1");
    for (int i = 0; i < 20; ++i) {
      pb::Sanction* s = req.add_sanctions();
      s->set_id(static_cast<uint64_t>(sync * 20 + i + 1));
      s->set_value("198.18." + std::to_string(sync) + "." + std::to_string(i) + "/32");
      s->set_rule("ssh");
      s->set_threshold("5/10m");
      s->set_start_unix(now_.Unix());
      s->set_end_unix(now_.Unix() + kDaySeconds);
      s->set_enforced(true);
      s->set_hits(5);
      s->set_state("active");
    }
    pb::SyncResponse resp = link_->sync("web1", "127.0.0.1", req, false).msg;
    if (resp.verdict().status() == pb::Verdict::STATUS_OK &&
        resp.acked_cursor() == static_cast<uint64_t>(sync * 20 + 20)) {
      ++answered;
    }
  }
  EXPECT_EQ(answered, 50);
  // Were a hook to wait on a check, this would wait as long as the provider.
  link_->drainSanctionHooks();
  // One check in flight, the rest waiting for it.
  EXPECT_EQ(F().Peak(), 1);
  // The worker removes at most one batch of 100 and is held at its first check, so at least 900 of
  // the 1000 remain queued.
  EXPECT_GE(s_.escalations.Waiting(), 1000u - escalationQueue::kBatch);
  // The provider is still holding its answer here. The worker can be joined because its stop token
  // is part of the check's context, and without a score no order is written.
  StopWorker();
  EXPECT_TRUE(Orders().empty());
}

// The queue is tested without a server or worker. Times are passed to WarnDue by hand, so a minute
// goes by without sleeping.
TEST(EscalationQueue, BoundedAndWarnedOnceAMinute) {
  escalationQueue q;
  for (size_t i = 0; i < escalationQueue::kWaiting; ++i) ASSERT_TRUE(q.Push({}));
  EXPECT_FALSE(q.Push({}));
  EXPECT_FALSE(q.Push({}));
  const auto t0 = std::chrono::steady_clock::now();
  int64_t dropped = 0;
  // The first warning needs no waiting time and reports both refused entries.
  ASSERT_TRUE(q.WarnDue(t0, dropped));
  EXPECT_EQ(dropped, 2);
  EXPECT_FALSE(q.Push({}));
  // At 59 seconds the one new refusal is kept back. At exactly 60 it is reported as 1, not 3,
  // because the first warning had reset the count.
  EXPECT_FALSE(q.WarnDue(t0 + std::chrono::seconds(59), dropped));
  ASSERT_TRUE(q.WarnDue(t0 + std::chrono::seconds(60), dropped));
  EXPECT_EQ(dropped, 1);
  EXPECT_FALSE(q.WarnDue(t0 + std::chrono::seconds(200), dropped));  // none passed over since
  std::vector<escalation> got;
  std::stop_source stop;
  ASSERT_TRUE(q.Take(stop.get_token(), got));
  EXPECT_EQ(got.size(), escalationQueue::kBatch);
  q.Done();
  stop.request_stop();
  // 9900 entries still wait, yet Take returns false: a requested stop goes before remaining work.
  EXPECT_FALSE(q.Take(stop.get_token(), got));
}

}  // namespace
}  // namespace mw::api
