// The owner-report log: counts, look-ups (wildcards and look-alike domains
// never match), the report feed, unsubscribed and failing desks.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "store/store_testing.h"

namespace mw::store {
namespace {

using timeutil::Time;
// Falls at 08:00 UTC, since kT % kDay is 28800. A DayStart of kT - 100 is therefore not a
// midnight, and the tests that need one subtract kT % kDay.
constexpr int64_t kT = 1'800'000'000;
constexpr int64_t kDay = 86400;

// Tests below expect literal ids such as 1 or 4, so they rely on starting with an empty log in
// which the first row gets id 1. Adding a row early in a test shifts the ids expected further
// down.
class OwnerReportsTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    OpenStore();
  }
  // Writes a row straight to the log without the limit checks of ReserveOwnerReports. Rows added
  // with the default time share the same second, so "latest" among them has to be settled by
  // something other than SentAt.
  uint64_t Add(std::string recipient, std::string outcome = "sent", int64_t at = kT,
               uint32_t asn = 1, std::string report_id = "", std::string value = "192.0.2.1") {
    OwnerReport r{.SanctionID = 1,
                  .ASN = asn,
                  .Value = std::move(value),
                  .Recipient = std::move(recipient),
                  .Format = "text",
                  .SentAt = Time::Unix(at),
                  .Outcome = std::move(outcome),
                  .ReportID = std::move(report_id)};
    auto id = store_->AddOwnerReport(r);
    EXPECT_TRUE(id) << id.error().message();
    return *id;
  }
  // Folds "no row" and "the look-up failed" into 0, which works as a "nothing found" value because
  // row ids start at 1. A failed look-up also marks the test as failed, so it can't pass as a
  // plain miss.
  uint64_t IdOf(const Result<std::optional<OwnerReport>>& r) {
    EXPECT_TRUE(r) << r.error().message();
    return r && *r ? (*r)->ID : 0;
  }
};

TEST_F(OwnerReportsTest, CountsAndRecipientCase) {
  Add("a@isp.example");
  uint64_t bounced = Add("a@isp.example");
  Add(" A@ISP.example ");
  Add("a@isp.example", "failed");
  Add("b@other.example", "sent", kT, 2);
  // Row 2 is bounced and row 4 was added as failed, so AS 1 keeps rows 1 and 3 as sent, and AS 2
  // has row 5. That gives the 2 and 3 expected next.
  ASSERT_TRUE(store_->MarkOwnerReportBounced(bounced, "no such user"));
  EXPECT_EQ(*store_->OwnerReportsSent(1, Time::Unix(kT)), 2);
  // Network 0 means no filter by network, not a network of that number.
  EXPECT_EQ(*store_->OwnerReportsSent(0, Time::Unix(kT)), 3);
  // The start time is inclusive: rows sent at kT count from kT, and none are left one second
  // later.
  EXPECT_EQ(*store_->OwnerReportsSent(1, Time::Unix(kT + 1)), 0);
  EXPECT_EQ(*store_->OwnerReportsBounced(), 1);
  EXPECT_EQ(*store_->OwnerReportsByNetwork(), (std::map<uint32_t, int64_t>{{1, 2}, {2, 1}}));
  EXPECT_TRUE(*store_->OwnerReportedTo("192.0.2.1", "A@Isp.Example"));
  EXPECT_FALSE(*store_->OwnerReportedTo("192.0.2.2", "a@isp.example"));
  EXPECT_TRUE(*store_->OwnerReportedSince("192.0.2.1", Time::Unix(kT)));
  // Four rows match this desk at the same second, and the highest id wins. Row 4 is the failed
  // one, so this look-up does not filter by outcome.
  EXPECT_EQ(IdOf(store_->LatestOwnerReportTo("A@ISP.EXAMPLE", Time::Unix(kT))), 4u);
  EXPECT_EQ(IdOf(store_->OwnerReportByID(bounced)), bounced);
  EXPECT_EQ((*store_->OwnerReportByID(bounced))->Outcome, "bounced");
}

// A tag is matched as a prefix of the report id, ignoring ASCII case, and the newest match wins.
TEST_F(OwnerReportsTest, TagsAreTextNotPatterns) {
  Add("a@x.example", "sent", kT, 1, "abcd1234-old");
  uint64_t newer = Add("a@x.example", "sent", kT, 1, "abcd1234-new");
  uint64_t odd = Add("a@x.example", "sent", kT, 1, "a%c_0000-x");
  struct Case {
    std::string tag;
    // As a LIKE pattern, "%" would match every row and "_bcd1234" would match the abcd1234 rows,
    // so both must find nothing. The empty tag is a prefix of everything and must find nothing
    // too. The last tag shows that the same characters still match when the report id really
    // contains them.
    uint64_t want;
  } cases[] = {{"ABCD1234", newer}, {"%", 0}, {"_bcd1234", 0}, {"", 0}, {"A%C_", odd}};
  for (const Case& c : cases) EXPECT_EQ(IdOf(store_->OwnerReportByTag(c.tag)), c.want) << c.tag;
  EXPECT_EQ(IdOf(store_->OwnerReportByReportID("abcd1234-old")), 1u);
  // Add gives its rows no message id, so an empty one must not be taken as matching them.
  EXPECT_EQ(IdOf(store_->OwnerReportByMessageID("")), 0u);
}

TEST_F(OwnerReportsTest, DomainLookupsAnchorTheDomain) {
  uint64_t parent = Add("abuse@isp.example");
  Add("abuse@badisp.example");
  Add("abuse@other.co.uk");
  Add("abuse@50%.example");
  Time since = Time::Unix(kT);
  struct Case {
    std::string domain;
    // "sp.example" is the tail of "isp.example" but does not start at a label, so a bare suffix
    // match would be wrong. "_0%.example" would match the desk at 50%.example if it were read as a
    // pattern.
    uint64_t want;
  } cases[] = {
      {"mail.isp.example", parent},                     // the parent domain
      {"ISP.example", parent},      {"sp.example", 0},  // no look-alike
      {"mail.isp.co.uk", 0},                            // another .co.uk desk is no parent
      {"other.co.uk", 3},           {"_0%.example", 0}, {"", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IdOf(store_->LatestOwnerReportToDomain(c.domain, since)), c.want) << c.domain;
  }
  uint64_t sub = Add("abuse@mail.isp.co.uk");  // the parent's other subdomain
  // The look-up falls back to isp.co.uk, the parent of smtp.isp.co.uk, and accepts a desk at
  // another subdomain of it.
  EXPECT_EQ(IdOf(store_->LatestOwnerReportToDomain("smtp.isp.co.uk", since)), sub);
  Add("abuse@isp.co.uk");
  // Once the parent domain has a desk of its own, that row is returned, not the one at the sibling
  // subdomain. It was added right after sub, hence sub + 1.
  EXPECT_EQ(IdOf(store_->LatestOwnerReportToDomain("smtp.isp.co.uk", since)), sub + 1);
  // The result is the registrable domain, not the name one label up, which would be b.example.org.
  // A name that is already registrable gives an empty string, and co.uk counts as a suffix, so
  // isp.co.uk has no parent.
  EXPECT_EQ(parentDomain("a.b.example.org"), "example.org");
  EXPECT_EQ(parentDomain("example.org"), "");
  EXPECT_EQ(parentDomain("isp.co.uk"), "");

  // This variant answers only while a single address of the domain has been written to. The second
  // desk added below makes the choice ambiguous, so the result turns to none although both rows
  // match.
  EXPECT_EQ(IdOf(store_->OnlyOwnerReportToDomain("isp.example", since)), parent);
  Add("desk@isp.example");
  EXPECT_EQ(IdOf(store_->OnlyOwnerReportToDomain("isp.example", since)), 0u);
}

TEST_F(OwnerReportsTest, ListingLimitsAndFeed) {
  // Inserts 1001 rows in one statement, one more than the largest limit accepted, so a limit of
  // 1000 is seen to cut the list.
  ASSERT_TRUE(store_->db().ExecScript(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1001) "
      "INSERT INTO owner_reports (sanction_id, asn, value, recipient, format, sent_at, outcome) "
      "SELECT i, 1, 'v', 'r', 'text', i, 'sent' FROM n;"));
  // A limit out of range falls back to the default of 50 and is not clamped: 1001 gives 50 rows,
  // while 1000 gives 1000.
  for (auto [limit, want] : {std::pair{0, 50u}, {1001, 50u}, {1000, 1000u}}) {
    EXPECT_EQ(store_->OwnerReports(0, limit)->size(), want) << limit;
  }
  // The first argument filters by network. The inserted rows are all of AS 1, so AS 2 has none,
  // even though a row with sanction id 2 exists.
  EXPECT_EQ(store_->OwnerReports(2, 10)->size(), 0u);

  // Rows 2 to 5 each miss the feed for one reason: a manual rule, a rule starting with "fleet:",
  // no network, and not enforced. Row 6 shows that "fleetx" is an ordinary rule, so the prefix
  // test must include the colon.
  ASSERT_TRUE(store_->db().ExecScript(
      "INSERT INTO sanctions (id, agent, agent_id, value, rule, start_at, end_at, enforced, "
      "received_at, asn) VALUES "
      "(1, 'A', 1, 'v', 'ssh', 0, 0, 1, 0, 5), (2, 'A', 2, 'v', 'manual', 0, 0, 1, 0, 5), "
      "(3, 'A', 3, 'v', 'fleet:ssh', 0, 0, 1, 0, 5), (4, 'A', 4, 'v', 'ssh', 0, 0, 1, 0, 0), "
      "(5, 'A', 5, 'v', 'ssh', 0, 0, 0, 0, 5), (6, 'A', 6, 'v', 'fleetx', 0, 0, 1, 0, 5);"));
  // A limit of 0 does not mean zero rows; both matching sanctions come back, in id order.
  auto feed = store_->EnforcedAfter(0, 0);
  ASSERT_TRUE(feed) << feed.error().message();
  ASSERT_EQ(feed->size(), 2u);
  EXPECT_EQ((*feed)[0].ID, 1u);
  EXPECT_EQ((*feed)[1].ID, 6u);
  // The first argument is an exclusive cursor: asking after id 1 skips row 1, and the next match
  // is row 6.
  EXPECT_EQ(store_->EnforcedAfter(1, 1)->front().ID, 6u);
}

TEST_F(OwnerReportsTest, Unsubscribes) {
  ASSERT_TRUE(store_->UnsubscribeDesk(" Desk@X.example ", "link", Time::Unix(kT)));
  // The same desk once spaces and case are folded. The first unsubscribe stands, so its source and
  // time must survive this second call.
  ASSERT_TRUE(store_->UnsubscribeDesk("desk@x.example", "console", Time::Unix(kT + 5)));
  auto list = store_->DeskUnsubscribes();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Via, "link");
  EXPECT_EQ((*list)[0].At.Unix(), kT);
  auto at = store_->DeskUnsubscribed("DESK@x.example");
  // Two things are tested here: that the look-up worked, and that it found a time. An empty
  // optional is the answer for a desk that still accepts mail.
  ASSERT_TRUE(at && *at);
  EXPECT_EQ((*at)->Unix(), kT);
  auto empty = store_->UnsubscribeDesk("  ", "link", Time::Unix(kT));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "no address");
  ASSERT_TRUE(store_->ResubscribeDesk("desk@X.example"));
  EXPECT_FALSE(*store_->DeskUnsubscribed("desk@x.example"));
  // A key of spaces is refused as empty, like the address above.
  auto meta = store_->SetMeta("  ", "x");
  ASSERT_FALSE(meta);
  EXPECT_EQ(meta.error().message(), "meta: empty key");
}

// The steps run in order against one desk and build on each other. Three delays make it failing,
// and a long gap before the next one starts a new streak at 1, as the last step shows with its
// eight days.
TEST_F(OwnerReportsTest, DelayStreaks) {
  const std::string desk = "Slow@ISP.example";
  struct Step {
    int64_t at;
    int64_t count;
    int64_t last_at;
    bool failing;  // at the notice's time
  } steps[] = {
      {kT, 1, kT, false},
      {kT + 3600, 2, kT + 3600, false},
      {kT + 7200, 3, kT + 7200, true},
      {kT + 60, 4, kT + 7200, true},  // older than the latest: counts, last_at stays
      {kT + 7200 + 8 * kDay, 1, kT + 7200 + 8 * kDay, false},
  };
  for (const Step& s : steps) {
    ASSERT_TRUE(store_->NoteDeskDelay(desk, "4.7.0 try later", Time::Unix(s.at)));
    // The address is given with other case and a leading space, so the write and the read must
    // normalise it the same way to meet in one record.
    auto st = store_->DeskIsFailing(" slow@isp.example", Time::Unix(s.at));
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(st->Desk.Count, s.count) << s.at;
    EXPECT_EQ(st->Desk.LastAt.Unix(), s.last_at) << s.at;
    EXPECT_EQ(st->Failing, s.failing) << s.at;
  }
  std::string reason(299, 'x');
  // The two bytes of the letter are the 300th and 301st. A cut at exactly 300 bytes would keep
  // half of it and leave invalid UTF-8, so the whole letter is dropped and 299 bytes remain.
  reason += "\xC3\xA9" + std::string(200, 'y');  // a two-byte letter across byte 300
  ASSERT_TRUE(store_->NoteDeskDelay(desk, reason, Time::Unix(kT + 9 * kDay)));
  auto st = store_->DeskIsFailing(desk, Time::Unix(kT + 9 * kDay));
  EXPECT_EQ(st->Desk.Reason, std::string(299, 'x'));
  EXPECT_FALSE(store_->NoteDeskDelay("", "x", Time::Unix(kT)));
  // An unknown desk is a successful answer with an empty record, not an error.
  auto none = store_->DeskIsFailing("nobody@x", Time::Unix(kT));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Failing);
  EXPECT_EQ(none->Desk.Email, "");
}

TEST_F(OwnerReportsTest, FailingDesksWithNetworksAndAcks) {
  // Three delays are enough to list this desk. The other one has a single delay and must stay out
  // of the list.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(store_->NoteDeskDelay("slow@isp.example", "later", Time::Unix(kT + i)));
  }
  ASSERT_TRUE(store_->NoteDeskDelay("once@isp.example", "later", Time::Unix(kT)));
  // The desk is tied to networks from three sources: a contact (30), a setting (10) and a recent
  // report (20). The list merges them in ascending order and leaves out network 0.
  ASSERT_TRUE(store_->SetNetworkContact(NetworkContact{.ASN = 30, .Email = "SLOW@isp.example"}));
  ASSERT_TRUE(store_->SetNetworkSetting(NetworkSetting{.ASN = 10, .Contact = "slow@isp.example"}));
  Add("slow@isp.example", "sent", kT - 10 * kDay, 20);
  Add("slow@isp.example", "sent", kT - 40 * kDay, 40);  // too old to name its network
  Add("slow@isp.example", "sent", kT, 0);
  Time now = Time::Unix(kT + 10);
  auto list = store_->FailingDesks(now);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ASNs, (std::vector<uint32_t>{10, 20, 30}));
  EXPECT_FALSE((*list)[0].Acked);
  // The acknowledgement covers delays up to its own time. The latest delay is at kT + 2, so kT + 5
  // covers it; the new one at kT + 6 does not, and the desk shows as unacknowledged again.
  ASSERT_TRUE(store_->AckDeskDelays("slow@isp.example", Time::Unix(kT + 5)));
  EXPECT_TRUE(store_->FailingDesks(now)->front().Acked);
  ASSERT_TRUE(store_->NoteDeskDelay("slow@isp.example", "later", Time::Unix(kT + 6)));
  EXPECT_FALSE(store_->FailingDesks(now)->front().Acked);
  // Eight days after the last delay the desk drops out of the list without being cleared, so the
  // result depends on the time passed in.
  EXPECT_TRUE(store_->FailingDesks(Time::Unix(kT + 8 * kDay))->empty());
  ASSERT_TRUE(store_->ClearDeskDelays("slow@isp.example"));
  EXPECT_TRUE(store_->FailingDesks(now)->empty());
}

// These checks test the Result itself, not the value inside it. A store that can't answer must
// report an error, because "not unsubscribed" or "not failing" would let a caller go on and send.
TEST_F(OwnerReportsTest, DeskChecksFailOnAClosedStore) {
  ASSERT_TRUE(store_->Close());
  EXPECT_FALSE(store_->DeskUnsubscribed("a@x"));
  EXPECT_FALSE(store_->DeskIsFailing("a@x", Time::Unix(kT)));
  EXPECT_FALSE(store_->FailingDesks(Time::Unix(kT)));
  EXPECT_FALSE(store_->OwnerReportByTag("abc"));
  store_.reset();
}

TEST_F(OwnerReportsTest, ReservationsRecheckInTheirTransaction) {
  auto row = [](std::string value, uint32_t asn = 1, std::string to = "desk@isp.example") {
    return OwnerReport{.ASN = asn,
                       .Value = std::move(value),
                       .Recipient = std::move(to),
                       .Format = "text",
                       .SentAt = Time::Unix(kT)};
  };
  // The starting point for most cases below. Fields left out of an OwnerReportChecks switch that
  // check off, which is how the forced case gets past a full day.
  OwnerReportChecks limits{.OnceADay = true,
                           .Daily = 3,
                           .PerNetwork = 2,
                           .DayStart = Time::Unix(kT - 100),
                           .Now = Time::Unix(kT)};
  // The cases share one store, so their order matters. The five accepted ones become rows 1 to 5,
  // and the third accepted row fills the daily limit of 3 that the "daily limit" case runs into.
  struct Case {
    const char* name;
    std::vector<OwnerReport> rows;
    OwnerReportChecks checks;
    ReportRefusal refused;
    // The values that caused the refusal. They are filled in when single values are at fault and
    // stay empty when a network or daily limit refuses.
    std::vector<std::string> values;
  } cases[] = {
      {"first", {row("192.0.2.1")}, limits, ReportRefusal::kNone, {}},
      {"same value within a day",
       {row("192.0.2.2"), row("192.0.2.1")},
       limits,
       ReportRefusal::kReportedToday,
       {"192.0.2.1"}},
      {"second of the network", {row("192.0.2.3")}, limits, ReportRefusal::kNone, {}},
      {"network limit", {row("192.0.2.4")}, limits, ReportRefusal::kNetworkLimit, {}},
      {"another network", {row("198.51.100.1", 2)}, limits, ReportRefusal::kNone, {}},
      {"daily limit", {row("198.51.100.2", 3)}, limits, ReportRefusal::kDailyLimit, {}},
      {"forced",
       {row("192.0.2.1")},
       OwnerReportChecks{.Now = Time::Unix(kT)},
       ReportRefusal::kNone,
       {}},
      {"retry to the same desk",
       {row("192.0.2.3", 1, " DESK@isp.example")},
       OwnerReportChecks{.NotTwiceTo = true, .Now = Time::Unix(kT)},
       ReportRefusal::kAlreadySentTo,
       {"192.0.2.3"}},
      {"retry to a new desk",
       {row("192.0.2.3", 1, "new@isp.example")},
       OwnerReportChecks{.NotTwiceTo = true, .Now = Time::Unix(kT)},
       ReportRefusal::kNone,
       {}},
  };
  for (auto& c : cases) {
    auto got = store_->ReserveOwnerReports(c.rows, c.checks);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->Refused, c.refused) << c.name;
    EXPECT_EQ(got->Values, c.values) << c.name;
    for (const OwnerReport& r : c.rows) {
      EXPECT_EQ(r.ID != 0, c.refused == ReportRefusal::kNone) << c.name;
    }
  }
  // Reserved rows count as sent while they are delivered.
  EXPECT_EQ(*store_->OwnerReportsSent(0, Time::Unix(kT - 100)), 5);
  auto first = *store_->OwnerReportByID(1);
  EXPECT_EQ(first->Outcome, "sent");
  EXPECT_EQ(first->Detail, kDelivering);
  // Settling as delivered clears the delivering mark in Detail and leaves the outcome as sent;
  // settling as failed changes the outcome and keeps the reason.
  ASSERT_TRUE(store_->SettleOwnerReports({1}, true, ""));
  ASSERT_TRUE(store_->SettleOwnerReports({2, 3}, false, "mail: 550 no"));
  EXPECT_EQ((*store_->OwnerReportByID(1))->Detail, "");
  EXPECT_EQ((*store_->OwnerReportByID(3))->Outcome, "failed");
  EXPECT_EQ((*store_->OwnerReportByID(3))->Detail, "mail: 550 no");
  auto settled = store_->SettleUndelivered("not confirmed");
  ASSERT_TRUE(settled);
  EXPECT_EQ(*settled, 2);  // rows 4 and 5 were still delivering
  EXPECT_EQ((*store_->OwnerReportByID(4))->Detail, "not confirmed");
  // An unconfirmed delivery stays sent, so it still counts against the limits; only its detail
  // changes. Row 1 was settled before and keeps its empty detail.
  EXPECT_EQ((*store_->OwnerReportByID(4))->Outcome, "sent");
  EXPECT_EQ((*store_->OwnerReportByID(1))->Detail, "");
}

// The threads make 32 attempts with the same four values. Four stays below the daily limit of 5,
// so the once-a-day check alone has to stop the other 28.
TEST_F(OwnerReportsTest, ConcurrentReservationsKeepTheLimit) {
  OwnerReportChecks limits{
      .OnceADay = true, .Daily = 5, .DayStart = Time::Unix(kT - 100), .Now = Time::Unix(kT)};
  std::atomic<int> reserved{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) {
        std::vector<OwnerReport> rows{OwnerReport{.ASN = 1,
                                                  .Value = "192.0.2." + std::to_string(i),
                                                  .Recipient = "desk@isp.example",
                                                  .SentAt = Time::Unix(kT)}};
        auto got = store_->ReserveOwnerReports(rows, limits);
        if (got && got->Refused == ReportRefusal::kNone) ++reserved;
        (void)t;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(reserved.load(), 4);  // four values, each once a day
  // Compares the stored rows with what the callers were told, so a row written for a refused
  // caller would show up here.
  EXPECT_EQ(*store_->OwnerReportsSent(0, Time::Unix(kT - 100)), 4);
}

// From a UTC midnight the limits read the per-day counts: every way a
// reserved row is settled leaves them equal to a count of the rows, and
// the limits refuse exactly as the rows say.
TEST_F(OwnerReportsTest, DayCountsFollowTheSettlements) {
  // The midnight at or before kT: 1,800,000,000 - 28,800 = 1,799,971,200.
  const Time day = Time::Unix(kT - kT % kDay);
  const Time now = Time::Unix(kT);
  // One second before midnight, so it must stay out of today's counts but appear when the start is
  // a day earlier.
  Add("old@isp.example", "sent", day.Unix() - 1);  // yesterday's
  OwnerReportChecks limits{.Daily = 3, .PerNetwork = 2, .DayStart = day, .Now = now};
  std::vector<uint64_t> ids;
  // Remembers the id of accepted rows only, so ids[n] is the n-th success, not the n-th step. A
  // refused call leaves ids.size() unchanged and the next one reuses its value, which is fine
  // because these limits don't set OnceADay.
  auto reserve = [&](uint32_t asn) {
    std::vector<OwnerReport> rows{OwnerReport{.ASN = asn,
                                              .Value = "192.0.2." + std::to_string(ids.size()),
                                              .Recipient = "desk@isp.example",
                                              .SentAt = now}};
    auto got = store_->ReserveOwnerReports(rows, limits);
    EXPECT_TRUE(got) << got.error().message();
    if (got && got->Refused == ReportRefusal::kNone) ids.push_back(rows.front().ID);
    return got ? got->Refused : ReportRefusal::kNone;
  };
  auto none = [] { return ReportRefusal::kNone; };
  struct Step {
    const char* name;
    // Steps are closures because they use ids that don't exist yet when the table is built; ids is
    // captured by reference and read when the step runs.
    std::function<ReportRefusal()> act;
    ReportRefusal want;
    int64_t all, first;  // sent today, of all and of AS 1
  } steps[] = {
      {"first", [&] { return reserve(1); }, ReportRefusal::kNone, 1, 1},
      {"second", [&] { return reserve(1); }, ReportRefusal::kNone, 2, 2},
      {"network full", [&] { return reserve(1); }, ReportRefusal::kNetworkLimit, 2, 2},
      {"failed frees a place",
       [&] {
         EXPECT_TRUE(store_->SettleOwnerReports({ids[0]}, false, "mail: 550 no"));
         return none();
       },
       ReportRefusal::kNone, 1, 1},
      {"taken again", [&] { return reserve(1); }, ReportRefusal::kNone, 2, 2},
      {"sent keeps it",
       [&] {
         EXPECT_TRUE(store_->SettleOwnerReports({ids[1]}, true, ""));
         return none();
       },
       ReportRefusal::kNone, 2, 2},
      {"another network", [&] { return reserve(2); }, ReportRefusal::kNone, 3, 2},
      {"day full", [&] { return reserve(3); }, ReportRefusal::kDailyLimit, 3, 2},
      {"unconfirmed keeps them",
       [&] {
         // The two rows still delivering are ids[2] and ids[3]: ids[0] failed and ids[1] was
         // confirmed as sent.
         EXPECT_EQ(*store_->SettleUndelivered("not confirmed"), 2);
         return none();
       },
       ReportRefusal::kNone, 3, 2},
      {"bounced frees a place",
       [&] {
         EXPECT_TRUE(store_->MarkOwnerReportBounced(ids[1], "no such user"));
         return none();
       },
       ReportRefusal::kNone, 2, 1},
      {"the day's last", [&] { return reserve(3); }, ReportRefusal::kNone, 3, 1},
      {"a sent row failed after all",
       [&] {
         // This row was already closed as unconfirmed but still had the outcome sent, so failing
         // it now has to give its place back.
         EXPECT_TRUE(store_->SettleOwnerReports({ids[2]}, false, "mail: timeout"));
         return none();
       },
       ReportRefusal::kNone, 2, 0},
  };
  for (const Step& st : steps) {
    EXPECT_EQ(st.act(), st.want) << st.name;
    EXPECT_EQ(*store_->OwnerReportsSent(0, day), st.all) << st.name;
    EXPECT_EQ(*store_->OwnerReportsSent(1, day), st.first) << st.name;
    for (uint32_t asn : {0u, 1u, 2u, 3u}) {
      // The three starts are today's midnight, the midnight before, which adds yesterday's row,
      // and a default Time.
      for (const Time& since : {day, Time::Unix(day.Unix() - kDay), Time()}) {
        int64_t rows = -1;
        // Counts the rows directly, without the per-day counts, so a count that drifts after a
        // step is caught at that step.
        ASSERT_TRUE(store_->db().QueryRow(
            "SELECT count(*) FROM owner_reports WHERE outcome = 'sent' AND sent_at >= ? AND "
            "(? = 0 OR asn = ?)",
            {since.Unix(), asn, asn}, rows));
        EXPECT_EQ(*store_->OwnerReportsSent(asn, since), rows)
            << st.name << ": AS" << asn << " since " << since.Unix();
      }
    }
  }
}

// Many senders at once against the day's count: exactly the limit goes.
TEST_F(OwnerReportsTest, ConcurrentReservationsKeepTheDayCount) {
  const Time day = Time::Unix(kT - kT % kDay);
  // The two networks could take 3 + 3 = 6 together, one more than the day allows, so the daily
  // limit is the one that ends the run.
  OwnerReportChecks limits{.Daily = 5, .PerNetwork = 3, .DayStart = day, .Now = Time::Unix(kT)};
  std::atomic<int> reserved{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) {
        // The 32 values are all different and even and odd threads use different networks, so no
        // attempt is refused for repeating a value.
        std::vector<OwnerReport> rows{
            OwnerReport{.ASN = static_cast<uint32_t>(1 + t % 2),
                        .Value = "192.0." + std::to_string(t) + "." + std::to_string(i),
                        .Recipient = "desk@isp.example",
                        .SentAt = Time::Unix(kT)}};
        auto got = store_->ReserveOwnerReports(rows, limits);
        if (got && got->Refused == ReportRefusal::kNone) ++reserved;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(reserved.load(), 5);
  EXPECT_EQ(*store_->OwnerReportsSent(0, day), 5);
  // Which network gets the third place depends on thread timing: the split is 3 and 2 or 2 and 3,
  // so only the upper bound is checked.
  EXPECT_LE(*store_->OwnerReportsSent(1, day), 3);
  EXPECT_LE(*store_->OwnerReportsSent(2, day), 3);
}

}  // namespace
}  // namespace mw::store
