// Agent samples with their hourly prune, and hit samples written directly.
#include <gtest/gtest.h>

#include "store/store_testing.h"

namespace mw::store {
namespace {

using timeutil::Time;

constexpr int64_t kHour = 1'800'000'000 - 1'800'000'000 % 3600;  // the start of an hour
constexpr int64_t kDays60 = 60 * 86400;

class SamplesTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    OpenStore();
  }
  void Old(int64_t at) {
    ASSERT_TRUE(store_->db().Exec(
        "INSERT INTO agent_samples (agent, at, hits, bans, active, uptime) VALUES ('old', ?, 0, 0, 0, 0)",
        {at}));
  }
};

TEST_F(SamplesTest, FirstMinuteOfTheHourPrunes) {
  Old(kHour + 59 - kDays60 - 1);
  Old(kHour + 59 - kDays60);
  // Out of the first minute nothing goes.
  ASSERT_TRUE(store_->AddSample("web1", Time::Unix(kHour + 60), 10, 2, 1, 300));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_samples WHERE agent = 'old'"), 2);
  ASSERT_TRUE(store_->AddSample("web1", Time::Unix(kHour + 59), 12, 3, 7, 360));
  // Only rows older than exactly 60 days before the sample go, of any machine.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_samples WHERE agent = 'old'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_samples WHERE agent = 'web1' AND hits = 12 AND "
                  "bans = 3 AND active = 7 AND uptime = 360"),
            1);
  // The in-force memo took the latest count.
  EXPECT_EQ(store_->ActiveCount(Time::Unix(kHour))->at("web1"), 7);
}

TEST_F(SamplesTest, HitSamplesAllOrNothing) {
  ASSERT_TRUE(store_->AddHitSamples("web1", [](const Store::HitEmit& emit) {
    emit(Time::Unix(kHour + 34 * 60 + 56), {"FR", 64500, true, false, 3});
    emit(Time::Unix(kHour + 34 * 60 + 1), {"FR", 64500, true, false, 4});
    emit(Time::Unix(kHour + 35 * 60), {"", 0, false, true, 5});
  }));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM hit_samples WHERE at = " + std::to_string(kHour + 34 * 60) +
                  " AND country = 'FR' AND asn = 64500 AND test = 1 AND exempt = 0"),
            2);  // two rows, not merged
  EXPECT_EQ(Count("SELECT SUM(hits) FROM hit_samples"), 12);

  ASSERT_TRUE(store_->db().Exec("CREATE TRIGGER refuse BEFORE INSERT ON hit_samples "
                                "WHEN NEW.hits = 99 BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  int emitted = 0;
  auto s = store_->AddHitSamples("web2", [&](const Store::HitEmit& emit) {
    for (int64_t n : {1, 99, 2}) {
      emit(Time::Unix(kHour), {"DE", 0, false, false, n});
      ++emitted;
    }
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(emitted, 3);  // the caller is never stopped early
  EXPECT_EQ(Count("SELECT COUNT(*) FROM hit_samples WHERE agent = 'web2'"), 0);
}

TEST_F(SamplesTest, HitHistoryReachesBack) {
  EXPECT_EQ(store_->HitSamplesSince("web1"), 0);
  ASSERT_TRUE(store_->AddHitSamples("web1", [](const Store::HitEmit& emit) {
    emit(Time::Unix(kHour + 10 * 60), {"FR", 0, false, false, 1});
  }));
  EXPECT_EQ(store_->HitSamplesSince("web1"), kHour + 10 * 60);
  // A pending minute earlier than the stored ones answers; a later one not.
  ASSERT_TRUE(store_->AddHitFlow("web1", Time::Unix(kHour + 8 * 60), Time::Unix(kHour + 8 * 60 + 5),
                                 {{"FR", 0, false, false, 1}}));
  EXPECT_EQ(store_->HitSamplesSince("web1"), kHour + 8 * 60);
  ASSERT_TRUE(store_->AddHitFlow("web2", Time::Unix(kHour + 15 * 60), Time::Unix(kHour + 15 * 60 + 5),
                                 {{"FR", 0, false, false, 1}}));
  // web1's minute 8 was flushed by web2's later sync; web2 has only pending.
  EXPECT_EQ(store_->HitSamplesSince("web1"), kHour + 8 * 60);
  EXPECT_EQ(store_->HitSamplesSince("web2"), kHour + 15 * 60);
}

}  // namespace
}  // namespace mw::store
