// The day's budget with times injected: the own limit, the provider's word
// and the probe, day rollover, places held by reports in flight, and a day
// kept across a restart.
#include "agent/report/allowance.h"

#include <gtest/gtest.h>

namespace mw::agent::report {
namespace {

using namespace std::chrono_literals;
using timeutil::Time;

const Time kMorning = Time::Date(2026, 12, 15, 9, 0, 0, 0);
const Time kMidnight = Time::Date(2026, 12, 16, 0, 0, 0, 0);

TEST(AllowanceTest, OwnLimitOfTen) {
  Allowance a;
  a.Limit = 10;
  EXPECT_EQ(a.Remaining(kMorning), 10);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(a.Allow(kMorning)) << i;
    a.Sent(kMorning);
    EXPECT_EQ(a.Remaining(kMorning), 9 - i);
  }
  EXPECT_FALSE(a.Allow(kMorning));
  EXPECT_FALSE(a.Allow(kMidnight.Add(-1s)));
  EXPECT_EQ(a.ResetAt(kMorning), kMidnight);
  EXPECT_TRUE(a.Allow(kMidnight));
  EXPECT_EQ(a.sent, 0);
  EXPECT_EQ(a.ResetAt(kMidnight), kMidnight.Add(24h));
}

TEST(AllowanceTest, NothingWithoutALimit) {
  Allowance a;
  EXPECT_FALSE(a.Configured());
  EXPECT_FALSE(a.Allow(kMorning));
  EXPECT_EQ(a.Remaining(kMorning), 0);
}

TEST(AllowanceTest, PlacesInFlightCount) {
  // Eight reports started at once never pass a limit of ten; a place not
  // accepted is given back.
  Allowance a;
  a.Limit = 10;
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(a.Allow(kMorning));
  EXPECT_EQ(a.Remaining(kMorning), 2);
  for (int i = 0; i < 8; ++i) a.Sent(kMorning);
  EXPECT_TRUE(a.Allow(kMorning));
  EXPECT_TRUE(a.Allow(kMorning));
  EXPECT_FALSE(a.Allow(kMorning));
  a.Release(kMorning);  // say, a duplicate
  EXPECT_TRUE(a.Allow(kMorning));
  EXPECT_FALSE(a.Allow(kMorning));
  EXPECT_EQ(a.sent, 8);
  EXPECT_EQ(a.inFlight, 2);

  // The provider's own count is shared by the places in flight too.
  Allowance b;
  b.Auto = true;
  b.Observe(kMorning, 2, 1000, Time());
  EXPECT_TRUE(b.Allow(kMorning));
  EXPECT_TRUE(b.Allow(kMorning));
  EXPECT_FALSE(b.Allow(kMorning));
}

TEST(AllowanceTest, AutoProbesAfterTheQuotaIsSpent) {
  Allowance a;
  a.Auto = true;
  EXPECT_TRUE(a.Allow(kMorning));
  a.Sent(kMorning);
  a.Observe(kMorning, 0, 1000, Time());
  EXPECT_EQ(a.Limit, 1000);
  EXPECT_FALSE(a.Allow(kMorning.Add(4min)));
  EXPECT_TRUE(a.Allow(kMorning.Add(5min)));
  // No answer yet: the probe keeps allowing.
  EXPECT_TRUE(a.Allow(kMorning.Add(6min)));
  a.Release(kMorning.Add(6min));
  a.Observe(kMorning.Add(6min), 0, 1000, Time());
  a.Release(kMorning.Add(6min));
  EXPECT_FALSE(a.Allow(kMorning.Add(10min)));
  EXPECT_TRUE(a.Allow(kMorning.Add(11min)));

  // Exhausted closes the day the same way.
  Allowance b;
  b.Limit = 100;
  b.Exhausted(kMorning, Time());
  EXPECT_EQ(b.Remaining(kMorning), 0);
  EXPECT_FALSE(b.Allow(kMorning.Add(1min)));
  b.ProbeInterval = 1min;
  EXPECT_TRUE(b.Allow(kMorning.Add(1min)));
}

TEST(AllowanceTest, ResetTimes) {
  Allowance a;
  a.Limit = 1;
  EXPECT_EQ(a.ResetAt(kMorning), kMidnight);
  a.Observe(kMorning, 5, 0, kMorning.Add(1h));  // earlier than the day's: no change
  EXPECT_EQ(a.ResetAt(kMorning), kMidnight);
  a.Observe(kMorning, 5, 0, kMidnight.Add(2h));
  EXPECT_EQ(a.ResetAt(kMorning), kMidnight.Add(2h));
  ASSERT_TRUE(a.Allow(kMorning));
  a.Sent(kMorning);
  EXPECT_FALSE(a.Allow(kMidnight.Add(1h)));
  EXPECT_TRUE(a.Allow(kMidnight.Add(2h)));
  // The one let through holds the new day's only place.
  EXPECT_FALSE(a.Allow(kMidnight.Add(2h)));
}

TEST(AllowanceTest, ADayKeptAcrossARestart) {
  std::vector<std::pair<Time, int64_t>> kept;
  Allowance a;
  a.Limit = 10;
  a.Persist = [&](const Time& reset, int64_t n) { kept.emplace_back(reset, n); };
  ASSERT_TRUE(a.Allow(kMorning));
  ASSERT_TRUE(a.Allow(kMorning));
  a.Sent(kMorning);
  // The process dies with one report in flight: both places count.
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.back(), std::make_pair(kMidnight, int64_t{2}));

  Allowance b;
  b.Limit = 10;
  b.Restore(kMorning.Add(1h), kept.back().first, kept.back().second);
  int allowed = 0;
  while (b.Allow(kMorning.Add(1h))) ++allowed;
  EXPECT_EQ(allowed, 8);
  // A kept day that has ended counts for nothing.
  Allowance c;
  c.Limit = 10;
  c.Restore(kMidnight, kMidnight, 10);
  EXPECT_EQ(c.Remaining(kMidnight), 10);
}

}  // namespace
}  // namespace mw::agent::report
