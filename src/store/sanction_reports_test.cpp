// Sanction queries of abuse reporting, lists and the network views.
#include <gtest/gtest.h>

#include <algorithm>

#include "store/store_testing.h"

namespace mw::store {
namespace {

using timeutil::Time;
constexpr int64_t kT = 1'800'000'000;

// The defaults make an enforced ban in force at kT, so each test names just what differs.
// Designated initializers must follow the order of the fields here.
struct Row {
  std::string agent = "a";
  std::string value = "192.0.2.1";
  std::string rule = "ssh";
  int64_t start = 0;  // seconds after kT
  // A length from start, not a time: start 4 with end -1 ends at kT + 3.
  int64_t end = 3600;
  int enforced = 1;
  std::string state = "active";
  uint32_t asn = 64500;
  int64_t hits = 1;
  std::string country = "FR";
  std::string report_state = "";
  std::string report_by = "";
  // Zero is stored as 0, meaning never; any other number is an offset from kT. The same holds for
  // last_hit.
  int64_t report_at = 0;
  int64_t last_hit = 0;
};

class SanctionReportsTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    OpenStore();
  }
  // Inserts straight into the table, so a test can set states and times freely. Returns the new
  // row id, or 0 after a failed insert, which also fails the test.
  uint64_t Ban(const Row& r) {
    auto w = store_->db().Exec(
        "INSERT INTO sanctions (agent, agent_id, value, rule, start_at, end_at, enforced, state, "
        "asn, hits, country, report_state, report_by, report_at, last_hit, received_at) VALUES "
        "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {r.agent, ++n_, r.value, r.rule, kT + r.start, kT + r.start + r.end, r.enforced, r.state,
         r.asn, r.hits, r.country, r.report_state, r.report_by, r.report_at ? kT + r.report_at : 0,
         r.last_hit ? kT + r.last_hit : 0, kT});
    EXPECT_TRUE(w) << w.error().message();
    return w ? static_cast<uint64_t>(w->last_id) : 0;
  }
  // Keeps the order of the list, so comparing ids checks the sorting too.
  static std::vector<uint64_t> IdsOf(const std::vector<Sanction>& list) {
    std::vector<uint64_t> out;
    for (const auto& s : list) out.push_back(s.ID);
    return out;
  }
  int64_t n_ = 0;
};

using IDs = std::vector<uint64_t>;
using Agents = std::vector<std::string>;

TEST_F(SanctionReportsTest, BannedAmong) {
  Ban({.agent = "a"});
  Ban({.agent = "b"});
  Ban({.agent = "c", .end = -10});  // ended, still marked active
  Ban({.agent = "d", .enforced = 0});
  Ban({.agent = "e", .state = "lifted"});
  Ban({.agent = "a", .value = "192.0.2.9"});
  // The last address has no ban and must not show up as a key.
  const std::vector<std::string> values{"192.0.2.1", "192.0.2.9", "198.51.100.1"};
  auto all = store_->BannedAmong(values, Time::Unix(kT), std::nullopt);
  ASSERT_TRUE(all.Err) << all.Err.error().message();
  ASSERT_EQ(all.Banned.size(), 2u);
  auto one = all.Banned.at("192.0.2.1");
  // The query promises no order of machines, so the names are sorted before comparing.
  std::sort(one.begin(), one.end());
  EXPECT_EQ(one, (Agents{"a", "b"}));
  auto some = store_->BannedAmong(values, Time::Unix(kT), Agents{"b"});
  EXPECT_EQ(some.Banned, (std::map<std::string, Agents>{{"192.0.2.1", {"b"}}}));
  // From here on a query fails, so a call that still succeeds cannot have made one.
  ASSERT_TRUE(store_->Close());
  // Neither an empty list of machines nor of values asks the database.
  EXPECT_TRUE(store_->BannedAmong(values, Time::Unix(kT), Agents{}).Err);
  EXPECT_TRUE(store_->BannedAmong({}, Time::Unix(kT), std::nullopt).Err);
  // The counterpart: with values and no limit on machines the closed database is asked, and the
  // error arrives in Err.
  EXPECT_FALSE(store_->BannedAmong(values, Time::Unix(kT), std::nullopt).Err);
  store_.reset();
}

TEST_F(SanctionReportsTest, SanctionsUnderMatchesTheHeadAsText) {
  Ban({.value = "192.0.2.1"});
  // The same value on a second machine, which must not raise the count.
  Ban({.agent = "b", .value = "192.0.2.1"});
  Ban({.value = "192.0.2.77"});
  Ban({.value = "192.0.20.5"});
  Ban({.value = "192.0.2.8", .start = -100});  // before since
  // Starts with the digits 192 but lacks the dot, so no head that spells out "192.0" may count it.
  Ban({.value = "19200.2.1"});
  Ban({.value = "2001:db8:a::1"});
  Ban({.value = "2001:DB8:b::1"});
  // Holds a real underscore, which the head "10_" has to find while "_" alone finds nothing.
  Ban({.value = "10_1.2.3"});
  struct Case {
    std::string head;
    int64_t want;
  } cases[] = {
      {"192.0.2.", 2}, {"192.0.2", 3}, {"192%", 0},      {"192_0", 0},      {"%", 0},
      {"_", 0},        {"10_", 1},     {"2001:db8:", 2}, {"2001:DB8:A", 1}, {"", 7},
  };
  for (const Case& c : cases) {
    auto n = store_->SanctionsUnder(c.head, Time::Unix(kT));
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, c.want) << c.head;
  }
}

TEST_F(SanctionReportsTest, UnreportedAndRenewed) {
  // The plain ban that is still owed a report; the next five rows each break one condition of the
  // query.
  uint64_t owed = Ban({});
  Ban({.rule = "fleet:ssh"});
  Ban({.report_state = "sent"});  // the machine reported it
  Ban({.report_state = "sent", .report_by = "controller"});
  Ban({.enforced = 0});
  Ban({.agent = "other"});
  // Listed here although the network views leave manual ranges out: this query filters copies
  // only.
  uint64_t manual_range = Ban({.value = "192.0.2.0/24", .rule = "manual"});
  ASSERT_TRUE(store_->db().Exec(
      "INSERT INTO evidence_fields (sanction_id, name, value) VALUES (?, 'user', 'root')", {owed}));
  // The limit of 0 falls back to the default, and after 0 starts at the first id.
  auto got = store_->UnreportedAfter(0, {"a"}, 0);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(IdsOf(*got), (IDs{owed, manual_range}));
  // withFields makes one evidence line per stored field, so one field gives one line.
  ASSERT_EQ((*got)[0].Evidence.size(), 1u);
  EXPECT_EQ((*got)[0].Evidence[0].Fields.at("user"), "root");
  EXPECT_EQ(IdsOf(*store_->UnreportedAfter(owed, {"a"}, 0)), (IDs{manual_range}));
  EXPECT_EQ(IdsOf(*store_->UnreportedAfter(0, {"a"}, 1)), (IDs{owed}));
  EXPECT_TRUE(store_->UnreportedAfter(0, {}, 0)->empty());

  // Reported at 10:00; a delay of an hour renews a hit at 11:30, not 10:45.
  const Row sent{.report_state = "sent", .report_by = "controller", .report_at = 36000};
  Row late = sent, early = sent, copy = sent;
  // The delay puts the threshold at 36000 + 3600 = 39600. This hit at 41400 is past it, the early
  // one at 38700 is not.
  late.last_hit = 36000 + 5400;
  early.last_hit = 36000 + 2700;
  // Same hit time as the renewed one, so its fleet rule is the sole reason it is left out.
  copy.last_hit = late.last_hit;
  copy.rule = "fleet:ssh";
  uint64_t renew = Ban(late);
  Ban(early);
  Ban(copy);
  auto hour = std::chrono::hours(1);
  auto again = store_->RenewedReports(Time::Unix(kT), {"a"}, 0, hour);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(IdsOf(*again), (IDs{renew}));
  EXPECT_TRUE(store_->RenewedReports(Time::Unix(kT), {"a"}, 0, std::chrono::seconds(0))->empty());
  EXPECT_TRUE(store_->RenewedReports(Time::Unix(kT), {}, 0, hour)->empty());
  // since equals the last hit, and the comparison is strict, so nothing is returned.
  EXPECT_TRUE(store_->RenewedReports(Time::Unix(kT + 36000 + 5400), {"a"}, 0, hour)->empty());
}

TEST_F(SanctionReportsTest, SettleWithdrawAndCount) {
  uint64_t a = Ban({.value = "192.0.2.1"});
  // Shares its value with the first, so that one withdrawal has to change both.
  uint64_t b = Ban({.value = "192.0.2.1"});
  // Reported by the machine itself: neither the counts nor the withdrawal of the controller may
  // touch it.
  uint64_t own = Ban({.value = "192.0.2.1", .report_state = "sent", .report_by = "agent"});
  uint64_t other = Ban({.value = "192.0.2.2"});
  ASSERT_TRUE(store_->SettleReport(a, "sent", "ok", 80, Time::Unix(kT + 1)));
  ASSERT_TRUE(store_->SettleReport(b, "sent", "ok", 70, Time::Unix(kT + 1)));
  ASSERT_TRUE(store_->SettleReport(other, "duplicate", "", 0, Time::Unix(kT + 1)));
  // No sanction has this id, and settling it still succeeds.
  ASSERT_TRUE(store_->SettleReport(9999, "sent", "", 0, Time::Unix(kT + 1)));
  auto x = *store_->SanctionByID(a);
  EXPECT_EQ(x->ReportBy, "controller");
  EXPECT_EQ(x->ReportScore, 80);
  EXPECT_EQ(x->ReportAt.Unix(), kT + 1);
  EXPECT_TRUE(*store_->ControllerReported("192.0.2.1"));
  // Its state is 'duplicate', and only 'sent' counts as reported.
  EXPECT_FALSE(*store_->ControllerReported("192.0.2.2"));
  // The value is compared for equality, so the percent sign is no wildcard.
  EXPECT_FALSE(*store_->ControllerReported("192.0.2.%"));
  // Three rows are in 'sent', but the machine's own is not counted.
  EXPECT_EQ(*store_->ReportCounts(),
            (std::map<std::string, int64_t>{{"sent", 2}, {"duplicate", 1}}));

  ASSERT_TRUE(store_->WithdrawControllerReports("192.0.2.1", "lifted", Time::Unix(kT + 9)));
  EXPECT_FALSE(*store_->ControllerReported("192.0.2.1"));
  EXPECT_EQ(*store_->ReportCounts(),
            (std::map<std::string, int64_t>{{"withdrawn", 2}, {"duplicate", 1}}));
  EXPECT_EQ((*store_->SanctionByID(own))->ReportState, "sent");
  EXPECT_EQ(Count("SELECT count(*) FROM sanctions WHERE report_detail = 'lifted'"), 2);
}

TEST_F(SanctionReportsTest, SanctionsInPrefix) {
  // The starts differ so that the expected order, newest first, is fixed.
  uint64_t inside = Ban({.value = "192.0.2.7", .start = 3});
  uint64_t longer = Ban({.value = "192.0.2.128/25", .start = 2});
  Ban({.value = "192.0.0.0/16", .start = 1});  // holds the asked prefix: shorter
  Ban({.value = "not an address", .start = 4});
  Ban({.value = "2001:db8:1::1", .start = 5});
  // Lies in the prefix but belongs to another network, and the next one begins before since.
  Ban({.value = "192.0.2.9", .asn = 1});
  Ban({.value = "192.0.2.10", .start = -50});
  uint64_t inside6 = Ban({.value = "2001:db8::7", .start = 6});
  auto p = *net::ParsePrefix("192.0.2.0/24");
  auto got = store_->SanctionsInPrefix(64500, p, Time::Unix(kT), 0);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(IdsOf(got->Sanctions), (IDs{inside, longer}));
  EXPECT_FALSE(got->Capped);
  // With room for one match the newest is kept.
  EXPECT_EQ(IdsOf(store_->SanctionsInPrefix(64500, p, Time::Unix(kT), 1)->Sanctions),
            (IDs{inside}));
  auto six =
      store_->SanctionsInPrefix(64500, *net::ParsePrefix("2001:db8::/120"), Time::Unix(kT), 0);
  EXPECT_EQ(IdsOf(six->Sanctions), (IDs{inside6}));
}

TEST_F(SanctionReportsTest, NetworkRowsLeaveOutCopiesAndRanges) {
  Ban({.value = "192.0.2.1", .start = 1, .hits = 4});
  // A country of its own, to show which one wins when the rows of a value are merged.
  Ban({.agent = "b", .value = "192.0.2.1", .start = 2, .hits = 5, .country = "DE"});
  Ban({.agent = "c", .value = "192.0.2.1", .start = 3, .hits = 6});
  Ban({.value = "192.0.2.2", .start = 4, .end = -1});  // ended
  Ban({.value = "192.0.2.3/32", .rule = "manual", .start = 5});
  Ban({.value = "192.0.2.0/24", .rule = "manual", .start = 6});
  Ban({.value = "192.0.2.4", .rule = "fleet:ssh", .start = 7});
  Ban({.value = "192.0.2.5", .start = 8, .enforced = 0});
  Ban({.value = "192.0.2.6", .start = 9, .asn = 0});
  Ban({.value = "192.0.2.7", .start = -9});

  auto asn = store_->SanctionsOfASN(64500, Time::Unix(kT), Time::Unix(kT + 10));
  ASSERT_TRUE(asn) << asn.error().message();
  std::vector<std::string> values;
  for (const auto& r : asn->Rows) values.push_back(r.Value);
  // Starts 8, 5, 4, 3, 2, 1 in that order. The range, the copy, the row of network 0 and the one
  // before kT are missing; the unenforced ban stays.
  EXPECT_EQ(values, (std::vector<std::string>{"192.0.2.5", "192.0.2.3/32", "192.0.2.2", "192.0.2.1",
                                              "192.0.2.1", "192.0.2.1"}));
  EXPECT_FALSE(asn->Capped);
  EXPECT_FALSE(asn->Rows[0].Enforced);
  // Marked active and not yet ended, but a ban that is not enforced never counts as active.
  EXPECT_FALSE(asn->Rows[0].Active);
  EXPECT_TRUE(asn->Rows[1].Active);
  EXPECT_FALSE(asn->Rows[2].Active);
  EXPECT_EQ(asn->Rows[3].Hits, 6);

  auto convicted = store_->ConvictedSince(Time::Unix(kT));
  ASSERT_TRUE(convicted) << convicted.error().message();
  // Keyed by value because the grouped query states no order.
  std::map<std::string, NetworkRow> by_value;
  for (const auto& r : convicted->Rows) by_value[r.Value] = r;
  ASSERT_EQ(by_value.size(), 3u);  // .1, .2 and the /32
  const NetworkRow& one = by_value.at("192.0.2.1");
  // The hits of all three machines, 4 + 5 + 6.
  EXPECT_EQ(one.Hits, 15);
  // Two rows say FR and one DE; FR wins as the greater text, not as the more frequent.
  EXPECT_EQ(one.Country, "FR");
  EXPECT_EQ(one.ASN, 64500u);
  EXPECT_TRUE(one.Enforced);
  EXPECT_FALSE(convicted->Capped);

  // With the database closed each of these has to return its error instead of an empty result.
  ASSERT_TRUE(store_->Close());
  EXPECT_FALSE(store_->SanctionsOfASN(64500, Time::Unix(kT), Time::Unix(kT)));
  EXPECT_FALSE(store_->ConvictedSince(Time::Unix(kT)));
  EXPECT_FALSE(store_->SanctionsUnder("192.", Time::Unix(kT)));
  EXPECT_FALSE(store_->UnreportedAfter(0, {"a"}, 0));
  store_.reset();
}

}  // namespace
}  // namespace mw::store
