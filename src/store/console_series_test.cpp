// Sanction series, values in force, hit series and the agents' counters.
#include "store/store_testing.h"

namespace mw::store {
namespace {

using timeutil::kMinute;
using timeutil::kSecond;
using timeutil::Time;

constexpr int64_t kT = 1'700'000'000 - 1'700'000'000 % 3600;  // an hour's start

class SeriesTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    OpenStore();
  }
  Store& s() { return *store_; }
  void Ban(std::string_view agent, std::string_view value, int64_t start, int64_t end,
           int enforced = 1, std::string_view state = "active") {
    ++id_;
    ASSERT_TRUE(s().db().Exec(
        "INSERT INTO sanctions (agent, agent_id, value, rule, start_at, end_at, enforced, state, "
        "received_at) VALUES (?, ?, ?, 'ssh', ?, ?, ?, ?, ?)",
        {agent, id_, value, kT + start, kT + end, enforced, state, kT}));
  }
  int64_t id_ = 0;
};

TEST_F(SeriesTest, SeriesBuckets) {
  Ban("web", "1.1.1.1", 0, 200000);              // bucket 0, active at the end
  Ban("web", "1.1.1.2", 59, 100);                // bucket 0, past
  Ban("web", "1.1.1.3", 60, 10000, 0);           // bucket 1, recorded
  Ban("web", "1.1.1.4", 60, 10000, 1, "lifted"); // bucket 1, past
  Ban("web", "1.1.1.5", -1, 10000);              // before the window
  Ban("web", "1.1.1.6", 2000 * 60, 10000);       // the 2001st bucket
  auto b = s().Series(ListFilter{}, Time::Unix(kT), kMinute, Time::Unix(kT + 2000 * 60));
  ASSERT_TRUE(b) << b.error().message();
  ASSERT_EQ(b->size(), 2000u);
  EXPECT_EQ((*b)[0].At, Time::Unix(kT));
  EXPECT_EQ((*b)[1].At, Time::Unix(kT + 60));
  EXPECT_EQ(std::make_tuple((*b)[0].Enforced, (*b)[0].Recorded, (*b)[0].Active, (*b)[0].Past),
            std::make_tuple(2, 0, 1, 1));
  EXPECT_EQ(std::make_tuple((*b)[1].Enforced, (*b)[1].Recorded, (*b)[1].Active, (*b)[1].Past),
            std::make_tuple(1, 1, 0, 1));
  int64_t total = 0;
  for (const Bucket& x : *b) total += x.Enforced + x.Recorded;
  EXPECT_EQ(total, 4);
  // Half a second works as one.
  b = s().Series(ListFilter{}, Time::Unix(kT), 500 * timeutil::kMillisecond, Time::Unix(kT + 59));
  ASSERT_TRUE(b);
  ASSERT_EQ(b->size(), 60u);
  EXPECT_EQ((*b)[0].Enforced, 1);
  EXPECT_EQ((*b)[59].Enforced, 1);
}

TEST_F(SeriesTest, InForceSpansAndEdges) {
  // 10:00-10:20 and 11:00-11:10: one span, in force at 10:30 as well.
  Ban("web", "a", 0, 20 * 60);
  Ban("web", "a", 60 * 60, 70 * 60);
  Ban("web", "b", 30 * 60, 40 * 60);             // starts on a bucket, ends on one
  Ban("web", "c", 0, 90 * 60, 1, "lifted");      // lifted only: never
  Ban("web", "d", 0, 90 * 60, 0);                // not enforced: never
  ListFilter f;
  f.Agent = "web";
  Time start = Time::Unix(kT);
  auto v = s().InForceSeries(f, start, 10 * kMinute, Time::Unix(kT + 80 * 60));
  ASSERT_TRUE(v) << v.error().message();
  //                               0  10 20 30 40 50 60 70 80
  EXPECT_EQ(*v, (std::vector<int64_t>{1, 1, 1, 2, 1, 1, 1, 0, 0}));

  // A refresh 20 s later gets the remembered list, new bans or not.
  Ban("web", "e", 0, 90 * 60);
  auto again = s().InForceSeries(f, start, 10 * kMinute, Time::Unix(kT + 80 * 60 + 20));
  EXPECT_EQ(*again, *v);
  auto later = s().InForceSeries(f, start, 10 * kMinute, Time::Unix(kT + 80 * 60 + 30));
  EXPECT_EQ((*later)[0], 2);

  EXPECT_TRUE(s().InForceSeries(f, start, 10 * kMinute, Time::Unix(kT - 20 * 60))->empty());
}

TEST_F(SeriesTest, InForceMemoStaysBounded) {
  Ban("web", "a", 0, 3600);
  Time start = Time::Unix(kT);
  ListFilter f;
  f.Agent = "web";
  auto first = s().InForceSeries(f, start, kMinute, Time::Unix(kT + 600));
  ASSERT_TRUE(first);
  Ban("web", "b", 0, 3600);
  for (int i = 0; i < 201; ++i) {
    ListFilter g;
    g.Agent = "m" + std::to_string(i);
    ASSERT_TRUE(s().InForceSeries(g, start, kMinute, Time::Unix(kT + 600)));
  }
  // The memo was emptied on the way, so this is counted again.
  EXPECT_EQ((*s().InForceSeries(f, start, kMinute, Time::Unix(kT + 601)))[0], 2);
}

TEST_F(SeriesTest, InForceFleetSamples) {
  Ban("web", "a", 0, 3600);
  Time start = Time::Unix(kT);
  // Samples from the 5th minute on: a plain filter gets the database for the
  // early buckets and the samples wherever one reached.
  for (int m = 5; m <= 10; ++m) {
    ASSERT_TRUE(s().db().Exec("INSERT INTO fleet_samples (at, banned, sanctions) VALUES (?, 7, 7)",
                              {kT + m * 60}));
  }
  auto v = s().InForceSeries(ListFilter{}, start, kMinute, Time::Unix(kT + 600));
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, (std::vector<int64_t>{1, 1, 1, 1, 1, 7, 7, 7, 7, 7, 7}));
  // A window inside the samples is answered by them alone.
  v = s().InForceSeries(ListFilter{}, Time::Unix(kT + 6 * 60), kMinute, Time::Unix(kT + 600));
  EXPECT_EQ(*v, (std::vector<int64_t>{7, 7, 7, 7, 7}));
  // A tenant's filter never reads them.
  ListFilter tenant;
  tenant.Agents = {"web"};
  v = s().InForceSeries(tenant, start, kMinute, Time::Unix(kT + 600));
  EXPECT_EQ((*v)[7], 1);
}

TEST_F(SeriesTest, HitSeriesSpreadsStoredMinutes) {
  auto add = [&](std::string_view agent, int64_t at, std::string_view country, int64_t hits,
                 int test, int exempt) {
    ASSERT_TRUE(s().db().Exec(
        "INSERT INTO hit_samples (agent, at, country, asn, hits, test, exempt) VALUES (?, ?, ?, 0, ?, ?, ?)",
        {agent, kT + at, country, hits, test, exempt}));
  };
  add("web", 0, "FR", 60, 0, 0);
  add("web", 60, "DE", 5, 0, 0);
  add("web", 120, "US", 30, 1, 0);
  add("db", 120, "FR", 12, 0, 1);
  Time start = Time::Unix(kT);
  auto v = s().HitSeries(ListFilter{}, start, 10 * kSecond, Time::Unix(kT + 119));
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, (std::vector<int64_t>{10, 10, 10, 10, 10, 10, 1, 1, 1, 1, 1, 1}));

  struct Case {
    const char* name;
    ListFilter f;
    std::vector<int64_t> want;  // per minute
  };
  auto with = [](auto set) {
    ListFilter f;
    set(f);
    return f;
  };
  Case cases[] = {
      {"all", {}, {60, 5, 42}},
      {"countries", with([](ListFilter& f) { f.Country = " fr, ,de ,"; }), {60, 5, 12}},
      {"prod", with([](ListFilter& f) { f.Regime = "prod"; }), {60, 5, 12}},
      {"test", with([](ListFilter& f) { f.Regime = "test"; }), {0, 0, 30}},
      {"any regime word", with([](ListFilter& f) { f.Regime = "Prod"; }), {60, 5, 42}},
      {"exempt", with([](ListFilter& f) { f.HitExempt = true; }), {0, 0, 12}},
      {"tenant", with([](ListFilter& f) { f.Agents = {"db"}; }), {0, 0, 12}},
      {"no machine", with([](ListFilter& f) { f.Agents = {""}; }), {0, 0, 0}},
      {"exclude", with([](ListFilter& f) { f.ExcludeCountries = {"fr"}; }), {0, 5, 30}},
  };
  for (const Case& c : cases) {
    auto got = s().HitSeries(c.f, start, kMinute, Time::Unix(kT + 120));
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST_F(SeriesTest, SamplesOverRestarts) {
  auto add = [&](std::string_view agent, int64_t at, int64_t hits, int64_t active, int64_t uptime) {
    ASSERT_TRUE(s().db().Exec(
        "INSERT INTO agent_samples (agent, at, hits, bans, active, uptime) VALUES (?, ?, ?, 0, ?, ?)",
        {agent, kT + at, hits, active, uptime}));
  };
  add("a", -3 * 3600, 1, 0, 1);  // beyond the baseline span: not read
  add("a", -30, 100, 3, 1000);   // baseline, also the first bucket (toward zero)
  add("a", 30, 130, 3, 1060);    // +30
  add("a", 70, 10, 4, 5);        // restarted: +10
  add("b", 10, 100, 5, 100);     // first row of b: nothing
  add("b", 75, 90, 5, 160);      // fell with a growing uptime: +90
  auto v = s().Samples("", Time::Unix(kT), kMinute, Time::Unix(kT + 180));
  ASSERT_TRUE(v) << v.error().message();
  ASSERT_EQ(v->size(), 4u);
  std::vector<int64_t> hits, active;
  for (const Sample& x : *v) hits.push_back(x.Hits), active.push_back(x.Active);
  EXPECT_EQ(hits, (std::vector<int64_t>{30, 100, 0, 0}));
  EXPECT_EQ(active, (std::vector<int64_t>{8, 9, 9, 9}));
  v = s().Samples("a", Time::Unix(kT), kMinute, Time::Unix(kT + 180));
  EXPECT_EQ((*v)[1].Hits, 10);
  v = s().Samples("", Time::Unix(kT), kMinute, Time::Unix(kT + 180), {"b"});
  EXPECT_EQ((*v)[1].Hits, 90);
  EXPECT_EQ((*v)[0].Active, 5);
  v = s().Samples("ghost", Time::Unix(kT), kMinute, Time::Unix(kT + 180));
  ASSERT_EQ(v->size(), 4u);
  EXPECT_EQ((*v)[0].Hits + (*v)[0].Active, 0);
}

}  // namespace
}  // namespace mw::store
