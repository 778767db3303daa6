// The hit flow: pending minutes, the per-second spread, the flush of ended
// minutes and the series read from memory.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "store/store_testing.h"

namespace mw::store {
namespace {

using timeutil::Time;

constexpr int64_t kT = 1'699'999'980;  // the start of a minute

ListFilter OfAgent(std::string agent) {
  ListFilter f;
  f.Agent = std::move(agent);
  return f;
}

class HitFlowTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    OpenStore();
  }
  Status Add(const std::string& host, int64_t since, int64_t now, std::vector<HitCell> cells) {
    return store_->AddHitFlow(host, Time::Unix(since), Time::Unix(now), cells);
  }
  std::vector<int64_t> Fine(int64_t since, int64_t step, int n, const ListFilter& f = {}) {
    return store_->fineSeries(f, Time::Unix(since), step * timeutil::kSecond, n).counts;
  }
  std::vector<int64_t> Pending(int64_t since, int64_t step, int n, const ListFilter& f = {}) {
    std::vector<int64_t> series(n, 0);
    store_->pendingSeries(f, Time::Unix(since), step * timeutil::kSecond, series);
    return series;
  }
  // "agent at country hits" per stored row, summed.
  std::map<std::string, int64_t> Stored() {
    std::map<std::string, int64_t> out;
    auto rows = store_->db().Query("SELECT agent, at, country, hits FROM hit_samples");
    EXPECT_TRUE(rows);
    while (*rows->Next()) {
      out[rows->Text(0) + " " + std::to_string(rows->Int(1) - kT) + " " + rows->Text(2)] +=
          rows->Int(3);
    }
    return out;
  }
};

TEST_F(HitFlowTest, SpreadOverTheSecondsSinceTheLastReport) {
  // 20 hits 10 s after the previous report: 2 in each of the 10 seconds.
  ASSERT_TRUE(Add("web1", kT + 10, kT + 20, {{"FR", 64500, false, false, 20}}));
  EXPECT_EQ(Fine(kT + 10, 1, 12), (std::vector<int64_t>{0, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 0}));
  EXPECT_EQ(Pending(kT, 60, 1), (std::vector<int64_t>{20}));
  EXPECT_EQ(store_->pendingSince("web1"), kT);
  EXPECT_EQ(store_->pendingSince("web2"), 0);

  // Five minutes since the last report: only the last 60 seconds; a previous
  // time at or after now: all on now's second.
  ASSERT_TRUE(Add("web2", kT - 300, kT + 50, {{"DE", 0, false, false, 60}}));
  EXPECT_EQ(Fine(kT - 10, 1, 1, OfAgent("web2")), (std::vector<int64_t>{0}));
  EXPECT_EQ(Fine(kT - 9, 60, 1, OfAgent("web2")), (std::vector<int64_t>{60}));
  ASSERT_TRUE(Add("web3", kT + 55, kT + 50, {{"DE", 0, false, false, 7}, {"DE", 0, false, false, 0}}));
  EXPECT_EQ(Fine(kT + 49, 1, 3, OfAgent("web3")), (std::vector<int64_t>{0, 7, 0}));
}

TEST_F(HitFlowTest, ReportsAcrossAMinuteAndOverlappingAddUpPerSecond) {
  // 20 hits over kT+51..kT+70 (a minute's end and the next one's start), then
  // 10 over kT+66..kT+75 from a report that overlaps it: 1 a second, 2 where
  // both lie, in every bucketing.
  ASSERT_TRUE(Add("a", kT + 50, kT + 70, {{"FR", 0, false, false, 20}}));
  ASSERT_TRUE(Add("a", kT + 65, kT + 75, {{"FR", 0, false, false, 10}, {"DE", 0, false, false, 10}}));
  ListFilter fr = OfAgent("a");
  fr.Country = "FR";
  std::vector<int64_t> want(27, 0);
  for (int s = 51; s <= 75; ++s) want[s - 50] = (s <= 70 ? 1 : 0) + (s >= 66 ? 1 : 0);
  EXPECT_EQ(Fine(kT + 50, 1, 27, fr), want);
  EXPECT_EQ(Fine(kT + 50, 5, 6, fr), (std::vector<int64_t>{4, 5, 5, 9, 6, 1}));
  EXPECT_EQ(Fine(kT, 60, 2, fr), (std::vector<int64_t>{9, 21}));
  EXPECT_EQ(Fine(kT, 60, 2, OfAgent("a")), (std::vector<int64_t>{9, 31}));
}

TEST_F(HitFlowTest, SharesRoundToTheNearestCount) {
  // One hit over three seconds: a third each, one hit in a bucket of three.
  ASSERT_TRUE(Add("a", kT + 7, kT + 10, {{"FR", 0, false, false, 1}}));
  EXPECT_EQ(Fine(kT + 8, 3, 1, OfAgent("a")), (std::vector<int64_t>{1}));
  EXPECT_EQ(Fine(kT + 8, 1, 3, OfAgent("a")), (std::vector<int64_t>{0, 0, 0}));
  // Two hits over five seconds: 0.4 a second.
  ASSERT_TRUE(Add("b", kT + 15, kT + 20, {{"FR", 0, false, false, 2}}));
  EXPECT_EQ(Fine(kT + 20, 1, 1, OfAgent("b")), (std::vector<int64_t>{0}));
  EXPECT_EQ(Fine(kT + 16, 5, 1, OfAgent("b")), (std::vector<int64_t>{2}));
}

TEST_F(HitFlowTest, FiltersOfTheSeries) {
  ASSERT_TRUE(Add("web1", kT, kT + 1,
                  {{"FR", 64500, false, false, 1},
                   {"DE", 64501, true, false, 10},
                   {"FR", 64502, false, true, 100}}));
  ASSERT_TRUE(Add("web2", kT, kT + 1, {{"NL", 64503, false, false, 1000}}));
  struct Case {
    const char* name;
    std::function<void(ListFilter&)> set;
    int64_t want;
  } cases[] = {
      {"all", [](ListFilter&) {}, 1111},
      {"agent", [](ListFilter& f) { f.Agent = "web2"; }, 1000},
      {"agents", [](ListFilter& f) { f.Agents = {"web1"}; }, 111},
      {"country exact", [](ListFilter& f) { f.Country = "FR"; }, 101},
      {"country case differs", [](ListFilter& f) { f.Country = "fr"; }, 0},
      {"exclude country without case", [](ListFilter& f) { f.ExcludeCountries = {"fr", ""}; }, 1010},
      {"asn", [](ListFilter& f) { f.ASN = 64501; }, 10},
      {"exclude asn", [](ListFilter& f) { f.ExcludeASNs = {0, 64503}; }, 111},
      {"prod", [](ListFilter& f) { f.Regime = "prod"; }, 1101},
      {"test", [](ListFilter& f) { f.Regime = "test"; }, 10},
      {"other regime", [](ListFilter& f) { f.Regime = "both"; }, 1111},
      {"exempt", [](ListFilter& f) { f.HitExempt = true; }, 100},
      {"not exempt", [](ListFilter& f) { f.HitExempt = false; }, 1011},
  };
  for (const Case& c : cases) {
    ListFilter f;
    c.set(f);
    EXPECT_EQ(Fine(kT, 60, 1, f), (std::vector<int64_t>{c.want})) << c.name;
    EXPECT_EQ(Pending(kT, 60, 1, f), (std::vector<int64_t>{c.want})) << c.name;
  }
}

TEST_F(HitFlowTest, EndedMinutesAreWrittenByTheNextSync) {
  ASSERT_TRUE(Add("web1", kT + 50, kT + 59, {{"FR", 0, false, false, 3}}));
  ASSERT_TRUE(Add("web2", kT + 50, kT + 58, {{"DE", 0, false, false, 4}}));
  EXPECT_TRUE(Stored().empty());
  // A sync in the next minute, with or without cells, writes every
  // machine's ended minute.
  ASSERT_TRUE(Add("web1", kT + 59, kT + 60, {{"FR", 0, false, false, 5}}));
  EXPECT_EQ(Stored(), (std::map<std::string, int64_t>{{"web1 0 FR", 3}, {"web2 0 DE", 4}}));
  EXPECT_EQ(Pending(kT, 60, 2), (std::vector<int64_t>{0, 5}));
  ASSERT_TRUE(Add("web2", kT + 60, kT + 125, {}));
  EXPECT_EQ(Stored()["web1 60 FR"], 5);
  EXPECT_EQ(store_->pendingSince("web1"), 0);
}

TEST_F(HitFlowTest, TheTimerWritesEveryMachinesEndedMinutesAndAStopTheRest) {
  constexpr int kMachines = 300;
  int64_t sent = 0;
  for (int i = 0; i < kMachines; ++i) {
    ASSERT_TRUE(Add("m" + std::to_string(i), kT + 20, kT + 30 + i % 20, {{"FR", 0, false, false, i + 1}}));
    sent += i + 1;
  }
  // Within the minute nothing has ended.
  ASSERT_TRUE(store_->FlushHitMinutes(Time::Unix(kT + 59)));
  EXPECT_EQ(Count("SELECT count(*) FROM hit_samples"), 0);
  // After it, the timer writes every machine's, no sync needed.
  ASSERT_TRUE(store_->FlushHitMinutes(Time::Unix(kT + 61)));
  EXPECT_EQ(Count("SELECT count(DISTINCT agent) FROM hit_samples WHERE at = " + std::to_string(kT)), kMachines);
  EXPECT_EQ(Count("SELECT sum(hits) FROM hit_samples"), sent);
  EXPECT_EQ(store_->pendingSince("m7"), 0);
  // The next syncs find nothing of it left to write; the stop writes theirs.
  ASSERT_TRUE(Add("m0", kT + 61, kT + 62, {{"FR", 0, false, false, 5}}));
  ASSERT_TRUE(Add("m1", kT + 61, kT + 63, {{"DE", 0, false, false, 6}}));
  EXPECT_EQ(Count("SELECT sum(hits) FROM hit_samples"), sent);
  ASSERT_TRUE(store_->Close());
  store_.reset();
  OpenStore();
  EXPECT_EQ(Count("SELECT sum(hits) FROM hit_samples"), sent + 11);
  EXPECT_EQ(Count("SELECT count(*) FROM hit_samples WHERE at = " + std::to_string(kT + 60)), 2);
}

TEST_F(HitFlowTest, AFailedFlushKeepsItsRows) {
  ASSERT_TRUE(Add("web1", kT, kT + 30, {{"FR", 0, false, false, 3}}));
  ASSERT_TRUE(store_->db().Exec("CREATE TRIGGER refuse BEFORE INSERT ON hit_samples "
                                "BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
  auto s = Add("web1", kT + 30, kT + 70, {{"FR", 0, false, false, 4}});
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("disk full"), std::string::npos);
  // Still held: counted by the pending series and by pendingSince.
  EXPECT_EQ(Pending(kT, 60, 2), (std::vector<int64_t>{3, 4}));
  EXPECT_EQ(store_->pendingSince("web1"), kT);
  EXPECT_EQ(store_->HitSamplesSince("web1"), kT);

  ASSERT_TRUE(store_->db().Exec("DROP TRIGGER refuse"));
  ASSERT_TRUE(Add("web1", kT + 70, kT + 121, {}));
  EXPECT_EQ(Stored(), (std::map<std::string, int64_t>{{"web1 0 FR", 3}, {"web1 60 FR", 4}}));
  EXPECT_EQ(Pending(kT, 60, 2), (std::vector<int64_t>{0, 0}));
}

TEST_F(HitFlowTest, CloseWritesTheCurrentMinute) {
  ASSERT_TRUE(Add("web1", kT, kT + 30, {{"FR", 0, true, true, 3}}));
  ASSERT_TRUE(store_->Close());
  store_.reset();
  OpenStore();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM hit_samples WHERE agent = 'web1' AND hits = 3 AND "
                  "test = 1 AND exempt = 1 AND at = " + std::to_string(kT)),
            1);
}

TEST_F(HitFlowTest, AnHourOfSecondsIsKept) {
  ASSERT_TRUE(Add("web1", kT, kT + 10, {{"FR", 0, false, false, 10}}));
  ASSERT_TRUE(Add("web1", kT + 3540, kT + 3550, {{"FR", 0, false, false, 10}}));
  EXPECT_EQ(Fine(kT, 3600, 1), (std::vector<int64_t>{20}));
  // Seconds more than an hour old go at the next pruning.
  ASSERT_TRUE(Add("web1", kT + 3620, kT + 3621, {{"FR", 0, false, false, 1}}));
  EXPECT_EQ(Fine(kT, 3600, 2), (std::vector<int64_t>{10, 1}));
}

TEST_F(HitFlowTest, ConcurrentSyncsAndReaders) {
  constexpr int kHosts = 6, kSyncs = 300;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> reads{0};
  std::thread reader([&] {
    while (!stop) {
      auto fine = store_->fineSeries({}, Time::Unix(kT), timeutil::kSecond, 3600);
      std::vector<int64_t> pending(60, 0);
      store_->pendingSeries({}, Time::Unix(kT), timeutil::kMinute, pending);
      ++reads;
    }
  });
  std::vector<std::thread> syncs;
  std::atomic<int> failures{0};
  for (int h = 0; h < kHosts; ++h) {
    syncs.emplace_back([&, h] {
      std::string host = "web" + std::to_string(h);
      for (int i = 0; i < kSyncs; ++i) {
        int64_t now = kT + i * 2 + h % 2;
        if (!Add(host, now - 2, now, {{"FR", 0, false, false, 1}, {"DE", 1, false, false, 2}})) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : syncs) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_GT(reads, 0);
  // Every hit is in the table or still pending, once.
  auto fine = Fine(kT - 10, 3600, 1);
  ASSERT_TRUE(store_->flushHitMinutesBefore(int64_t{1} << 62));
  EXPECT_EQ(Count("SELECT SUM(hits) FROM hit_samples"), kHosts * kSyncs * 3);
  EXPECT_EQ(fine, (std::vector<int64_t>{kHosts * kSyncs * 3}));
}

}  // namespace
}  // namespace mw::store
