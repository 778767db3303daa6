// Rebuild, sweep, memoised counts, per-machine counts, fleet samples and the
// per-day reads of the counter tables.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "json/writer.h"
#include "store/store_testing.h"

namespace mw::store {
namespace {

using timeutil::Time;

// Writes sanctions straight into the database, so the counters the tests see come from its
// triggers or from the Store calls under test. Expected values are read back with plain SQL.
class CounterOpsTest : public testing::TempDirTest {
 protected:
  // The defaults pass every daily condition and end far beyond the clocks used here, so a test
  // sets just the fields it is about.
  struct Ban {
    std::string agent = "web1";
    std::string value = "192.0.2.1";
    std::string rule = "ssh";
    int64_t start = 86400 * 10 + 5;
    int64_t end = 2'000'000'000;
    int enforced = 1;
    std::string state = "active";
    std::string country = "FR";
    std::string city = "Paris";
    int64_t asn = 64500;
    std::string as_name = "Example";
  };
  // Gives each row a fresh agent_id, so the same Ban can be inserted twice as two sanctions.
  // Returns the row id, or 0 after a failed insert.
  int64_t Insert(const Ban& b) {
    auto w = store_->db().Exec(
        "INSERT INTO sanctions (agent, agent_id, value, rule, start_at, end_at, enforced, state, "
        "received_at, country, city, asn, as_name) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1, ?, ?, ?, ?)",
        {b.agent, ++next_id_, b.value, b.rule, b.start, b.end, b.enforced, b.state, b.country,
         b.city, b.asn, b.as_name});
    EXPECT_TRUE(w) << w.error().message();
    return w ? w->last_id : 0;
  }
  // A failed assertion leaves this helper but not the calling test, which runs on with the failure
  // recorded.
  void Exec(const std::string& q, sql::Args args = {}) {
    auto w = store_->db().Exec(q, args);
    ASSERT_TRUE(w) << q << ": " << w.error().message();
  }
  // Keys the map by the first column and joins the others with a slash after each, so two results
  // compare regardless of row order. The first column must be unique, since a repeated key
  // overwrites the earlier row.
  std::map<std::string, std::string> Rows(const std::string& q) {
    std::map<std::string, std::string> out;
    auto rows = store_->db().Query(q);
    EXPECT_TRUE(rows) << rows.error().message();
    while (*rows->Next()) {
      std::string v;
      for (int i = 1; i < rows->ColumnCount(); ++i) v += rows->Text(i) + "/";
      out[rows->Text(0)] = v;
    }
    return out;
  }
  int64_t next_id_ = 0;
};

// Puts the tables through random inserts, updates and deletes, spoils the counters, and checks
// that a rebuild at several step sizes gives the same rows as a recount in separately written SQL.
TEST_F(CounterOpsTest, RebuildMatchesARecountAfterRandomWork) {
  OpenStore();
  // A fixed seed keeps the sequence, and so any failure, repeatable.
  std::mt19937 rng(7);
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  const char* values[] = {"192.0.2.1", "192.0.2.2", "192.0.2.3", "2001:db8::1", "198.51.100.7"};
  // The capitalised Fleet: rule checks that the prefix is matched without regard to case.
  const char* rules[] = {"ssh", "manual", "fleet:web2/ssh", "Fleet:web3/http", "http"};
  const char* states[] = {"active", "lifted", "expired"};
  // A fleet-wide order on one of the five addresses: manual sanctions on it must not count, while
  // those under other rules still do.
  Exec("INSERT INTO list_orders (list, agent, value, order_id) VALUES ('bad', '', '192.0.2.3', 1)");
  int64_t now = 86400 * 12;
  std::vector<int64_t> ids;
  for (int i = 0; i < 400; ++i) {
    // Half the operations insert, a quarter update and a quarter delete; with no sanctions left,
    // it has to be an insert.
    int op = ids.empty() ? 0 : pick(4);
    if (op <= 1) {
      Ban b;
      b.agent = pick(2) ? "web1" : "web2";
      b.value = values[pick(5)];
      b.rule = rules[pick(5)];
      b.start = 86400 * (8 + pick(4)) + pick(86400);
      // Ends an hour before now, exactly at now or an hour after. The middle case checks that an
      // end equal to now no longer counts.
      b.end = now + (pick(3) - 1) * 3600;
      b.enforced = pick(4) != 0;
      b.state = states[pick(3)];
      b.country = pick(3) ? "FR" : "";
      b.city = pick(2) ? "Lyon" : "";
      b.asn = pick(3) ? 64500 + pick(2) : 0;
      b.as_name = pick(2) ? "AS-" + std::to_string(pick(3)) : "";
      ids.push_back(Insert(b));
    } else if (op == 2) {
      int64_t id = ids[pick(ids.size())];
      switch (pick(4)) {
        case 0: Exec("UPDATE sanctions SET state = ? WHERE id = ?", {states[pick(3)], id}); break;
        case 1: Exec("UPDATE sanctions SET enforced = ? WHERE id = ?", {pick(2), id}); break;
        case 2: Exec("UPDATE sanctions SET end_at = ? WHERE id = ?", {now + pick(7200) - 3600, id}); break;
        // Moving a sanction to another address has to change the counters of both.
        default: Exec("UPDATE sanctions SET value = ? WHERE id = ?", {values[pick(5)], id}); break;
      }
    } else {
      size_t k = pick(ids.size());
      Exec("DELETE FROM sanctions WHERE id = ?", {ids[k]});
      ids.erase(ids.begin() + k);
    }
  }
  // In one step and in steps of a few sanctions, from counters gone wrong.
  for (int64_t step : {0, 1, 7}) {
    // Step 0 falls back to the default, which takes all these rows in one range; 1 and 7 force
    // many, with repeated addresses lying across the cuts.
    SCOPED_TRACE(step);
    // Without this the rebuild would find its version recorded and leave daily alone.
    Exec("DELETE FROM meta WHERE key = 'counters_v'");
    Exec("UPDATE active_addr SET n = n + 3");
    // No sanction has this address, and it sorts after the five in use, so it goes away only if
    // the last range has no upper bound.
    Exec("INSERT INTO active_addr (value, n, max_end) VALUES ('203.0.113.99', 1, 1)");
    Exec("UPDATE daily SET n = n + 2");
    ASSERT_TRUE(store_->RebuildCounters(Time::Unix(now), {}, step));

    // Worded with NOT IN where the store uses NOT EXISTS, so that the expected rows do not rest on
    // the same SQL.
    const std::string counting =
        "state = 'active' AND enforced = 1 AND (rule != 'manual' OR value NOT IN "
        "(SELECT value FROM list_orders))";
    EXPECT_EQ(Rows("SELECT value, n, max_end FROM active_addr"),
              Rows("SELECT value, COUNT(*), MAX(end_at) FROM sanctions WHERE " + counting +
                   " AND end_at > " + std::to_string(now) + " GROUP BY value"));
    // Daily recounted independently, kind by kind, as "day kind key".
    std::string own = "lower(substr(rule, 1, 6)) != 'fleet:'";
    // No test of state: lifted and expired sanctions stay in the daily counts.
    std::string base = "enforced = 1 AND (rule != 'manual' OR value NOT IN (SELECT value FROM list_orders))";
    // Each branch yields one row of 1 per sanction and kind, and the outer query adds them up.
    // Only asn and city carry a label, the network's name and the country.
    std::string recount =
        "SELECT k, SUM(n), MAX(label) FROM ("
        "SELECT (start_at/86400) || ' country ' || country AS k, 1 AS n, '' AS label FROM sanctions "
        "WHERE " + base + " AND country != '' AND " + own +
        " UNION ALL SELECT (start_at/86400) || ' asn ' || asn, 1, as_name FROM sanctions WHERE " +
        base + " AND asn != 0 AND " + own +
        " UNION ALL SELECT (start_at/86400) || ' rule ' || rule, 1, '' FROM sanctions WHERE " + base +
        " AND " + own +
        " UNION ALL SELECT (start_at/86400) || ' agent ' || agent, 1, '' FROM sanctions WHERE " +
        base +
        " UNION ALL SELECT (start_at/86400) || ' city ' || city, 1, country FROM sanctions WHERE " +
        base + " AND city != '' AND " + own + ") GROUP BY k";
    EXPECT_EQ(Rows("SELECT day || ' ' || kind || ' ' || key, n, label FROM daily"), Rows(recount));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM meta WHERE key = 'counters_v' AND value = '2'"), 1);
  }

  // With the present rule recorded, daily is kept as it stands.
  Exec("DELETE FROM daily WHERE kind = 'rule'");
  // The version is now in place, so the rows just deleted must stay missing: proof that this call
  // skipped the daily stage.
  ASSERT_TRUE(store_->RebuildCounters(Time::Unix(now)));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM daily WHERE kind = 'rule'"), 0);
}

// A stop between steps ends the rebuild: the counters are not trusted, so
// the next start rebuilds them; a rebuild that ends is marked at the close.
TEST_F(CounterOpsTest, StoppedRebuildLeavesTheCountersUntrusted) {
  OpenStore();
  for (int i = 0; i < 20; ++i) {
    // Twenty different addresses, so steps of 2 need more ranges than the stop below allows.
    Ban b;
    b.value = "192.0.2." + std::to_string(i);
    Insert(b);
  }
  EXPECT_FALSE(store_->CountersTrusted());
  int asked = 0;
  // stop is asked once before each range: three times it says no, and the fourth ends the rebuild
  // with three steps committed.
  Status s = store_->RebuildCounters(Time::Unix(86400 * 12), [&] { return ++asked > 3; }, 2);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(kCanceled)) << s.error().message();
  // Shows that the rebuild does not ask again once it has been told to stop.
  EXPECT_EQ(asked, 4);
  ASSERT_TRUE(store_->Close());
  OpenStore();
  EXPECT_FALSE(store_->CountersTrusted()) << "a stopped rebuild marks no clean stop";
  // Runs over what the stopped rebuild left behind. Each range is deleted before it is counted, so
  // the sum below is 20 and the steps done earlier do not count double.
  ASSERT_TRUE(store_->RebuildCounters(Time::Unix(86400 * 12), [] { return false; }, 2));
  EXPECT_EQ(Count("SELECT SUM(n) FROM active_addr"), 20);
  // Trust shows after a close and a new open, which is why the test goes through both before
  // asking.
  ASSERT_TRUE(store_->Close());
  OpenStore();
  EXPECT_TRUE(store_->CountersTrusted());
}

TEST_F(CounterOpsTest, SweepAndTheBannedMemo) {
  OpenStore();
  Ban a;
  a.end = 1000;
  Insert(a);
  Ban b;
  b.value = "192.0.2.9";
  b.end = 5000;
  Insert(b);
  // An ended ban not yet swept is not counted.
  auto n = store_->ActiveAddresses(Time::Unix(2000));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  // Within 15 s (or earlier) the memo answers; new rows do not show.
  Ban c;
  c.value = "192.0.2.10";
  Insert(c);
  // 14 s after the memo: the ban just inserted is not seen yet.
  EXPECT_EQ(*store_->ActiveAddresses(Time::Unix(2014)), 1);
  // A clock 10 s behind the memo gives a negative age, which is still under the limit.
  EXPECT_EQ(*store_->ActiveAddresses(Time::Unix(1990)), 1);
  // Exactly 15 s is too old, so the table is counted again and the new ban shows.
  EXPECT_EQ(*store_->ActiveAddresses(Time::Unix(2015)), 2);
  // A rebuild makes the next call count again.
  ASSERT_TRUE(store_->RebuildCounters(Time::Unix(2016)));
  EXPECT_EQ(*store_->ActiveAddresses(Time::Unix(2016)), 2);

  // The sweep falls on the very second the second ban ends. Its row goes, leaving the address with
  // the far end.
  ASSERT_TRUE(store_->SweepCounters(Time::Unix(5000)));
  EXPECT_EQ(Rows("SELECT value, n FROM active_addr").size(), 1u);
}

TEST_F(CounterOpsTest, ActiveCountLessListOrders) {
  OpenStore();
  Ban own;
  own.agent = "db1";
  // The same address twice: this count is of sanctions, so it gives 2 where ActiveAddresses would
  // give 1.
  Insert(own);
  Insert(own);
  // Before any report the sanctions table is counted.
  auto counts = store_->ActiveCount(Time::Unix(100));
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, (std::map<std::string, int64_t>{{"db1", 2}}));

  for (int i = 0; i < 8; ++i) {
    std::string v = "203.0.113." + std::to_string(i);
    // Orders 0 to 2 belong to web1, 3 and 4 to the whole fleet through the empty agent, and 5 to 7
    // to web2.
    Exec("INSERT INTO list_orders (list, agent, value, order_id) VALUES ('l', ?, ?, ?)",
         {i < 3 ? "web1" : i < 5 ? "" : "web2", v, i});
  }
  // From the first report on the memo is the source, so db1, which has sanctions but no report,
  // drops out of the result below.
  store_->NoteAgentActive("web1", 10);
  store_->NoteAgentActive("web2", 4);
  counts = store_->ActiveCount(Time::Unix(100));
  ASSERT_TRUE(counts);
  // web1: 10 - 3 own - 2 fleet-wide; web2: 4 - 3 - 2 is never negative.
  EXPECT_EQ(*counts, (std::map<std::string, int64_t>{{"web1", 5}, {"web2", 0}}));
}

TEST_F(CounterOpsTest, ActiveCountSeedsFromTheLatestSamples) {
  OpenStore();
  // The newest samples have different times, 20 for a and 15 for b. Seeding must take the latest
  // of each machine, not those of the latest time overall.
  Exec("INSERT INTO agent_samples (agent, at, hits, bans, active, uptime) VALUES "
       "('a', 10, 0, 0, 3, 1), ('a', 20, 0, 0, 7, 1), ('b', 15, 0, 0, 2, 1)");
  auto counts = store_->ActiveCount(Time::Unix(100));
  ASSERT_TRUE(counts);
  // With no list orders stored, the sampled figures come back unreduced.
  EXPECT_EQ(*counts, (std::map<std::string, int64_t>{{"a", 7}, {"b", 2}}));
}

TEST_F(CounterOpsTest, FleetSamplesPerMinuteAndPruned) {
  OpenStore();
  // Falls on a full hour, so the offsets below also tell whether a call lies in the hour's first
  // minute.
  const int64_t noon = 86400 * 500 + 12 * 3600;
  Insert(Ban{});
  store_->NoteAgentActive("web1", 4);
  // 5 s and 59 s past noon share a minute, so the second sample replaces this one and its 4 gives
  // way to 6.
  ASSERT_TRUE(store_->SampleFleet(Time::Unix(noon + 5)));
  store_->NoteAgentActive("web1", 6);
  // One day older than the 400 that are kept, so the next call must remove it.
  Exec("INSERT INTO fleet_samples (at, banned, sanctions) VALUES (?, 1, 1)",
       {noon - 401 * 86400});
  ASSERT_TRUE(store_->SampleFleet(Time::Unix(noon + 59)));
  EXPECT_EQ(Rows("SELECT at, banned, sanctions FROM fleet_samples"),
            (std::map<std::string, std::string>{{std::to_string(noon), "1/6/"}}));
  // Out of the hour's first minute nothing is pruned.
  Exec("INSERT INTO fleet_samples (at, banned, sanctions) VALUES (?, 1, 1)",
       {noon - 401 * 86400});
  // 60 s past the hour is just outside the pruning minute. The old row stays beside the samples of
  // noon and the minute after, which makes three.
  ASSERT_TRUE(store_->SampleFleet(Time::Unix(noon + 60)));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM fleet_samples"), 3);
}

TEST_F(CounterOpsTest, FleetSeriesBuckets) {
  OpenStore();
  // No sample at all: no series, asked again next time.
  auto empty = store_->FleetSeries(Time::Unix(0), timeutil::kMinute, Time::Unix(600));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Series.empty());
  EXPECT_FALSE(empty->Covered);

  const int64_t t0 = 1'000'000'020;  // the window starts 20 s into a minute
  // With buckets of 60 s these offsets fall into buckets 1, 2, 2 and 4.
  Exec("INSERT INTO fleet_samples (at, banned, sanctions) VALUES (?, 5, 0), (?, 9, 0), (?, 4, 0), "
       "(?, 7, 0)",
       {t0 + 100, t0 + 130, t0 + 160, t0 + 280});
  auto s = store_->FleetSeries(Time::Unix(t0), timeutil::kMinute, Time::Unix(t0 + 360));
  ASSERT_TRUE(s);
  // Two samples in one bucket: the larger; a bucket without one carries on.
  EXPECT_EQ(s->Series, (std::vector<int64_t>{-1, 5, 9, 9, 7, 7, 7}));
  EXPECT_TRUE(s->Covered);  // the first sample is within 2 minutes of the start
  // The first sample is at t0 + 100, so coverage reaches back to t0 - 20; a start at t0 - 30 lies
  // before that.
  s = store_->FleetSeries(Time::Unix(t0 - 30), timeutil::kMinute, Time::Unix(t0 + 30));
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->Covered);

  // The sample of the minute holding the start falls into the first bucket.
  Exec("INSERT INTO fleet_samples (at, banned, sanctions) VALUES (?, 3, 0)", {t0 - 20});
  // The window of 100 s has two buckets: the sample 20 s before the start goes into the first, the
  // one at t0 + 100 into the second.
  s = store_->FleetSeries(Time::Unix(t0), timeutil::kMinute, Time::Unix(t0 + 100));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Series, (std::vector<int64_t>{3, 5}));
  // Until before since gives nothing.
  s = store_->FleetSeries(Time::Unix(t0), timeutil::kMinute, Time::Unix(t0 - 1));
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Series.empty());
}

TEST_F(CounterOpsTest, DailyFacetsAndBrowse) {
  OpenStore();
  const int64_t today = 20000;
  // For a window of 7 days the rows lie on its last day, its first day, one day after it and one
  // day before it. The rule row checks that kinds are kept apart.
  Exec("INSERT INTO daily (day, kind, key, label, n) VALUES "
       "(?, 'asn', '64500', 'Example', 2), (?, 'asn', '64500', '', 3), "
       "(?, 'asn', '64501', 'Other', 4), (?, 'asn', '64500', 'Example', 10), "
       "(?, 'asn', '64502', 'Old', 50), (?, 'rule', 'ssh', '', 1)",
       {today, today - 6, today, today + 1, today - 7, today});
  // The window runs from day 19994 to 20000, so key 64502, on day 19993, stays out despite having
  // the largest count.
  auto rows = store_->Daily("asn", 7, 10, Time::Unix(today * 86400 + 100));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  // A count dated after today is in the total but not in the days.
  EXPECT_EQ((*rows)[0].Key, "64500");
  // 2 today, 3 six days ago and 10 dated tomorrow.
  EXPECT_EQ((*rows)[0].N, 15);
  EXPECT_EQ((*rows)[0].Days, (std::vector<int64_t>{3, 0, 0, 0, 0, 0, 2}));
  EXPECT_EQ(*json::Marshal((*rows)[1]), R"({"key":"64501","label":"Other","n":4,"days":[0,0,0,0,0,0,4]})");
  // The limit applies after sorting by total, so the key that remains is the largest.
  auto limited = store_->Daily("asn", 7, 1, Time::Unix(today * 86400));
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->size(), 1u);
  EXPECT_TRUE(store_->Daily("country", 7, 10, Time::Unix(today * 86400))->empty());

  // Since 6.5 days before until: 6 whole days, so 7 days of counts.
  auto facets = store_->DailyFacets("asn", Time::Unix(today * 86400 - 6 * 86400 - 43200), 10,
                                    Time::Unix(today * 86400));
  ASSERT_TRUE(facets);
  ASSERT_EQ(facets->size(), 2u);
  // The same 15 as from Daily, which shows that the window is 7 days long: one day less would lose
  // the 3 on its first day.
  EXPECT_EQ((*facets)[0].N, 15);
  EXPECT_EQ((*facets)[1].Label, "Other");

  // With 0 days there is no lower limit, so 64502 comes back and leads with 50.
  auto all = store_->Browse("asn", 0, Time::Unix(today * 86400));
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ(*json::Marshal((*all)[0]),
            R"({"key":"64502","label":"Old","n":50,"first":19993,"last":19993,"days":1})");
  EXPECT_EQ((*all)[1].First, today - 6);
  EXPECT_EQ((*all)[1].Last, today + 1);
  // Three days have a row, though first and last lie seven days apart.
  EXPECT_EQ((*all)[1].Days, 3);
  // Seven days again start at 19994, which drops 64502.
  auto recent = store_->Browse("asn", 7, Time::Unix(today * 86400));
  ASSERT_TRUE(recent);
  EXPECT_EQ(recent->size(), 2u);
}

}  // namespace
}  // namespace mw::store
