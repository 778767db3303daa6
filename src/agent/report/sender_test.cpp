// The comment composer, and the sender's passes over a fake source and
// provider: where passes stop, what is settled, renewals, wakes, and how
// many reports are in flight at once.
#include "agent/report/sender.h"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "log/log.h"
#include "log/log_testing.h"

namespace mw::agent::report {
namespace {

using namespace std::chrono_literals;
using timeutil::Time;

// The sender's clock in these tests, fixed so that stamps and reset times come out exact.
const Time kNow = Time::Date(2026, 12, 15, 9, 0, 0, 0);

TEST(ComposeTest, Layout) {
  Template t{"p", {}, "The full sentence.", "B", {}};
  std::vector<Fact> facts = {{"user", "root"}, {"user", "admin"}, {"user", "test"}, {"user", "oracle"},
                             {"port", "22"}};
  // Brief is not empty, so it wins over Says. Three of the four user values show and the fourth is
  // only counted. The text is far under 1024 - 48 = 976 bytes, so the limit holds nothing back.
  EXPECT_EQ(t.compose(facts, 1024), "B | user: root, admin, test (+1 more) | port: 22");
  Template says{"p", {}, "  Says only.  ", "  ", {}};
  // A Brief of blanks counts as missing, and Says is used, trimmed. The repeated root shows once,
  // and a fact with an empty name or a blank value is dropped.
  EXPECT_EQ(says.compose({{"user", "root"}, {"user", "root"}, {"", "x"}, {"host", "  "}}, 0),
            "Says only. | user: root");
  // A long first part leaves room only for first values.
  Template longer{"p", {}, "", std::string(60, 'x'), {}};
  // Values after the first fit only under 100 - 48 = 52 bytes, and the 60 x's are past that
  // already. Each name still shows its first value and counts the other.
  EXPECT_EQ(longer.compose({{"user", "root"}, {"user", "admin"}, {"port", "22"}, {"port", "23"}}, 100),
            std::string(60, 'x') + " | user: root (+1 more) | port: 22 (+1 more)");
  // Without a limit, three values show.
  EXPECT_EQ(longer.compose({{"u", "a"}, {"u", "b"}, {"u", "c"}, {"u", "d"}, {"u", "e"}}, 0),
            std::string(60, 'x') + " | u: a, b, c (+2 more)");
  std::string value(210, 'v');
  EXPECT_EQ(says.compose({{"path", value}}, 0), "Says only. | path: " + std::string(200, 'v') + "…");
  EXPECT_LE(longer.compose({{"path", std::string(5000, 'p')}}, 1024).size(), 1024u);
}

// A source of n bans, each one entry, remembering what was settled.
class FakeSource : public Source {
 public:
  explicit FakeSource(int n) {
    for (int i = 1; i <= n; ++i) {
      report::Owed o;
      o.ID = static_cast<uint64_t>(i);
      // The last octet equals the ban's id, so a test can pick a ban's answer by its address. n
      // has to stay within 255 for the address to parse.
      o.IP = *net::ParseAddr("203.0.113." + std::to_string(i));
      o.Rule = "ssh";
      o.Categories = {*ParseCategory("ssh")};
      o.Comment = "c";
      o.At = kNow;
      bans.push_back(o);
    }
  }
  mw::Result<uint64_t> LastID() override { return last; }
  mw::Result<std::vector<report::Owed>> Owed(uint64_t after, int n) override {
    std::lock_guard l(mu);
    ++owedCalls;
    std::vector<report::Owed> out;
    for (const auto& b : bans) {
      if (b.ID > after && static_cast<int>(out.size()) < n) out.push_back(b);
    }
    return out;
  }
  mw::Result<std::vector<report::Owed>> Renewed(const Time& after, int) override {
    std::lock_guard l(mu);
    // Keeps the cursor it was asked with for the test to check. The list itself is returned whole
    // on each call, whatever the arguments say.
    renewAfter = after;
    return renewals;
  }
  mw::Status Settle(uint64_t id, const Outcome& o, std::string_view, int, const Time&) override {
    std::lock_guard l(mu);
    settled[id] = o;
    return {};
  }
  std::mutex mu;
  std::vector<report::Owed> bans, renewals;
  std::map<uint64_t, Outcome> settled;
  uint64_t last = 0;
  int owedCalls = 0;
  Time renewAfter;
};

// A provider answering per address, counting calls and calls at once.
class FakeProvider : public Provider {
 public:
  mw::Result<Result> Report(const Context&, const Submission& s) override {
    int now = ++inFlight;
    int p = peak.load();
    // Raises peak to now. A failed exchange reloads p, so the loop ends once this or another
    // thread has stored a value at least as high.
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    // Sleeps before mu is taken, so that calls can overlap and peak shows how many did.
    std::this_thread::sleep_for(delay);
    --inFlight;
    std::lock_guard l(mu);
    ++calls;
    comments.push_back(s.Comment);
    Result r;
    r.Outcome = std::string(kAccepted);
    if (auto it = by.find(s.IP.String()); it != by.end()) r.Outcome = it->second;
    if (r.Outcome == kExhausted) r.ResetAt = kNow.Add(15h);
    return r;
  }
  std::mutex mu;
  std::map<std::string, Outcome> by;
  std::vector<std::string> comments;
  int calls = 0;
  std::atomic<int> inFlight{0}, peak{0};
  std::chrono::milliseconds delay{0};
};

class SenderTest : public ::testing::Test {
 protected:
  void Make(int n, int limit = 1000) {
    src_ = std::make_unique<FakeSource>(n);
    allow_.Limit = limit;
    s_.Provider = &prov_;
    s_.Allowance = &allow_;
    s_.Source = src_.get();
    s_.Log = &log_;
    s_.Now = [] { return kNow; };
    s_.Batch = 200;
    // One report at a time keeps the order of answers fixed, which the tests of where a pass stops
    // depend on.
    s_.Concurrency = 1;
  }
  std::shared_ptr<log::testing::CaptureSink> sink_ = std::make_shared<log::testing::CaptureSink>();
  // Built from sink_, so it has to be declared after it; s_ comes last because it points at
  // members above it.
  log::Logger log_{std::make_shared<log::Output>(sink_)};
  FakeProvider prov_;
  Allowance allow_;
  std::unique_ptr<FakeSource> src_;
  Sender s_;
};

TEST_F(SenderTest, ThreeUnavailableInARowEndThePass) {
  Make(6);
  // Ban 4 would fail too, so a call count of 3 shows that the pass ended before trying it.
  for (int i = 1; i <= 4; ++i) prov_.by["203.0.113." + std::to_string(i)] = std::string(kUnavailable);
  s_.pass({});
  EXPECT_EQ(prov_.calls, 3);
  // The cursor passes bans 1 to 3 though nothing was settled for them, so the next pass starts at
  // 4 and they are not tried again.
  EXPECT_EQ(s_.cursor, 3u);
  EXPECT_TRUE(src_->settled.empty());
  // The rest come in the next pass.
  prov_.by.clear();
  s_.pass({});
  EXPECT_EQ(prov_.calls, 6);
  EXPECT_EQ(src_->settled.size(), 3u);
  EXPECT_EQ(s_.cursor, 6u);
  EXPECT_EQ(allow_.sent, 3);
  EXPECT_EQ(allow_.inFlight, 0) << "unavailable answers gave their places back";
}

TEST_F(SenderTest, UnauthorizedStopsForGood) {
  Make(3);
  prov_.by["203.0.113.1"] = std::string(kUnauthorized);
  s_.pass({});
  EXPECT_TRUE(s_.stopped());
  EXPECT_TRUE(src_->settled.empty());
  EXPECT_NE(sink_->Text().find("the provider refused our credentials"), std::string::npos);
  // The provider would accept now, so the count staying at 1 shows that the sender itself holds
  // back.
  prov_.by.clear();
  s_.pass({});
  EXPECT_EQ(prov_.calls, 1);
}

TEST_F(SenderTest, OutcomesSettledOrPassedOver) {
  Make(4);
  prov_.by["203.0.113.1"] = std::string(kDuplicate);
  prov_.by["203.0.113.2"] = std::string(kMalformed);
  prov_.by["203.0.113.4"] = std::string(kExhausted);
  s_.pass({});
  EXPECT_EQ(src_->settled, (std::map<uint64_t, Outcome>{{1, "duplicate"}, {2, "malformed"}, {3, "accepted"}}));
  EXPECT_EQ(s_.cursor, 4u) << "the exhausted ban is passed over";
  EXPECT_EQ(allow_.sent, 1);
  EXPECT_TRUE(allow_.told);
}

TEST_F(SenderTest, SkipsAndTheAllowance) {
  Make(5, 2);
  src_->bans[0].Skip = true;
  s_.pass({});
  // Ban 1 is skipped without a call, 2 and 3 use up the allowance of 2, and 4 and 5 are the
  // count=2 in the log line.
  EXPECT_EQ(prov_.calls, 2);
  EXPECT_EQ(s_.cursor, 5u) << "entries refused for lack of allowance are passed too";
  EXPECT_NE(sink_->Text().find("msg=\"reports not sent — allowance spent\" action=not-reported count=2"), std::string::npos)
      << sink_->Text();
}

TEST_F(SenderTest, RenewalsGoFirstWithTheirTime) {
  Make(0);
  report::Owed r;
  r.ID = 9;
  r.IP = *net::ParseAddr("198.51.100.9");
  r.Categories = {*ParseCategory("ssh")};
  r.Comment = "again";
  r.At = r.RenewedAt = kNow.Add(7min);
  src_->renewals = {r};
  s_.pass({});
  ASSERT_EQ(prov_.comments.size(), 1u);
  // RenewedAt is 09:00 plus 7 minutes, and it is appended to the comment.
  EXPECT_EQ(prov_.comments[0], "again | 2026-12-15 09:07 UTC");
  EXPECT_EQ(s_.renewCursor, r.RenewedAt);
  EXPECT_EQ(src_->settled[9], "accepted");
  s_.pass({});
  EXPECT_EQ(src_->renewAfter, r.RenewedAt);
}

TEST_F(SenderTest, AtMostConcurrencyInFlight) {
  Make(40);
  s_.Concurrency = 8;
  prov_.delay = 20ms;
  s_.pass({});
  EXPECT_EQ(prov_.calls, 40);
  EXPECT_LE(prov_.peak.load(), 8);
  // Calls of 20 ms with 8 allowed at once should overlap, but the exact peak depends on thread
  // scheduling, so only 2 is asked for.
  EXPECT_GE(prov_.peak.load(), 2);
  EXPECT_EQ(src_->settled.size(), 40u);
}

TEST_F(SenderTest, WakesAndTheStart) {
  Make(3);
  src_->last = 1;  // bans before the start are never reported
  // No tick falls within the test, so passes come from wakes alone.
  s_.Every = 1h;
  s_.Wake();
  s_.Wake();
  std::stop_source stop;
  std::thread run([&] { s_.Run(stop.get_token()); });
  for (int i = 0; i < 200 && prov_.calls < 2; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);
  stop.request_stop();
  run.join();
  EXPECT_EQ(prov_.calls, 2);
  std::lock_guard l(src_->mu);
  EXPECT_EQ(src_->owedCalls, 1) << "two wakes before a pass give one pass";
}

}  // namespace
}  // namespace mw::agent::report
