/*
 * Checks process readings at several levels: the parser of a /proc stat line and the duration text
 * against fixed tables, then whole snapshots taken at times the test passes in. The fixture points
 * a Vitals object at a stat file in a temporary directory, so a test writes CPU ticks with Stat,
 * adds to the counters in C and calls Take to see what the interval yields. Order matters there,
 * because a reading is measured against the one before it. The remaining tests cover the JSON
 * file, the periodic writer and the atomic maximum.
 */
#include "vitals/vitals.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace mw::vitals {
namespace {

using timeutil::Time;
using namespace std::chrono_literals;

// Fields after the command name: state, then 3..: ppid ... utime is the 12th.
std::string StatLine(std::string_view comm, int utime, int stime, int threads, int rss) {
  // The filler numbers keep utime, stime, the thread count and the resident pages at the positions
  // the parser counts to; adding or dropping one shifts the figures behind it.
  std::string s = "4242 (" + std::string(comm) + ") S 1 4242 4242 0 -1 4194560 100 0 0 0 ";
  s += std::to_string(utime) + " " + std::to_string(stime) + " 0 0 20 0 " +
       std::to_string(threads) + " 0 12345 1000000 " + std::to_string(rss) + " 18446744073709551615\n";
  return s;
}

TEST(ProcStatTest, Fixtures) {
  struct Case {
    std::string name, text;
    ProcFigures want;
  };
  // With 100 ticks a second and pages of 4096 bytes, 250 ticks are 2.5 s and 1000 pages are
  // 4096000 bytes. The second name holds a parenthesis of its own, so the fields must be counted
  // from the last one. In the last row " zz " replaces one field without changing their number, so
  // that figure alone becomes 0.
  const Case cases[] = {
      {"plain", StatLine("moatwarden", 250, 50, 12, 1000), {2.5, 0.5, 12, 4096000}},
      {"name holding \") \"", StatLine("evil) S 1 2 3 (x", 100, 200, 3, 10), {1, 2, 3, 40960}},
      {"no parenthesis", "4242 moatwarden S 1", {}},
      {"too few fields", "4242 (x) S 1 2 3", {}},
      {"unparsable field", StatLine("x", 777, 0, 5, 7).replace(StatLine("x", 777, 0, 5, 7).find(" 777 "), 5, " zz "),
       {0, 0, 5, 28672}},
  };
  for (const Case& c : cases) {
    ProcFigures got = ParseProcStat(c.text, 100, 4096);
    EXPECT_EQ(got.UserSeconds, c.want.UserSeconds) << c.name;
    EXPECT_EQ(got.SystemSeconds, c.want.SystemSeconds) << c.name;
    EXPECT_EQ(got.Threads, c.want.Threads) << c.name;
    EXPECT_EQ(got.RSSBytes, c.want.RSSBytes) << c.name;
  }
}

TEST(CompactDurationTest, Texts) {
  struct Case {
    timeutil::Duration d;
    std::string want;
  };
  // Rounding to the second comes first: 59600 ms becomes 60 s and reads 1m0s, while 499 ms reads
  // 0s. Then the two largest units stay and the rest is cut, so 86399 s is 23h59m and not 1d0h.
  const Case cases[] = {
      {0s, "0s"},       {42s, "42s"},          {59600ms, "1m0s"},     {303s, "5m3s"},
      {3599s, "59m59s"}, {7500s, "2h5m"},      {86399s, "23h59m"},    {90000s, "1d1h"},
      {1036800s, "12d0h"}, {499ms, "0s"},
  };
  for (const Case& c : cases) EXPECT_EQ(CompactDuration(c.d), c.want) << c.d.count();
}

class VitalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "/vitals-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable buffer; the assignment
    // copies the result before tmpl goes away.
    dir_ = ::mkdtemp(tmpl.data());
    v_.statPath_ = dir_ + "/stat";
    v_.Version = "0.1.0~dev.1.gabc";
    v_.Restart(t0_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void Stat(int utime, int stime) { std::ofstream(v_.statPath_) << StatLine("m", utime, stime, 7, 100); }
  std::string dir_;
  Vitals v_;
  Time t0_ = Time::Unix(1'800'000'000);
};

TEST_F(VitalsTest, ReadingsOverInjectedTimes) {
  Stat(100, 100);
  v_.Streams = [] { return 3; };
  v_.Tasks = [] { return 11; };
  Snapshot first = v_.Take(t0_.Add(5s));
  // There is no earlier CPU reading to compare with, so the percentage is 0 although the file
  // already shows 2 s; the interval does count, from Restart.
  EXPECT_EQ(first.CPUPercent, 0);
  EXPECT_EQ(first.IntervalSeconds, 5);
  EXPECT_EQ(first.Uptime, "5s");
  EXPECT_EQ(first.Version, "0.1.0~dev.1.gabc");
  EXPECT_EQ(first.Threads, 7);
  EXPECT_EQ(first.AgentsStreaming, 3);
  EXPECT_EQ(first.Goroutines, 11);
  EXPECT_GT(first.HeapBytes, 0u);

  // Two syncs of 10 and 30 ms, one API call; 1 s of CPU over 10 s.
  v_.C.Syncs += 2;
  v_.C.SyncNS += 40'000'000;
  Max(v_.C.SyncSlowest, 10'000'000);
  Max(v_.C.SyncSlowest, 30'000'000);
  v_.C.APIRequests += 1;
  v_.C.APINS += 5'000'000;
  Max(v_.C.APISlowest, 5'000'000);
  v_.C.Sanctions += 20;
  // The ticks go from 200 to 300 in total, which is 1 s of CPU in the 10 s since the first
  // reading, hence 10 percent.
  Stat(150, 150);
  Snapshot second = v_.Take(t0_.Add(15s));
  EXPECT_EQ(second.IntervalSeconds, 10);
  EXPECT_DOUBLE_EQ(second.CPUPercent, 10);
  EXPECT_DOUBLE_EQ(second.Rates.Syncs, 0.2);
  EXPECT_DOUBLE_EQ(second.Rates.Sanctions, 2);
  EXPECT_DOUBLE_EQ(second.SyncAvgMS, 20);
  EXPECT_DOUBLE_EQ(second.SyncSlowestMS, 30);
  EXPECT_DOUBLE_EQ(second.APIAvgMS, 5);
  EXPECT_EQ(second.Totals.Syncs, 2);

  // A quiet interval: no rate, no average, the slowest kept. A clock that
  // went back counts as an interval of 1 s.
  Snapshot quiet = v_.Take(t0_.Add(12s));
  EXPECT_EQ(quiet.IntervalSeconds, 1);
  EXPECT_EQ(quiet.Rates.Syncs, 0);
  EXPECT_EQ(quiet.SyncAvgMS, 0);
  EXPECT_DOUBLE_EQ(quiet.SyncSlowestMS, 30);
  EXPECT_EQ(v_.Last().At, quiet.At);
  EXPECT_EQ(Encode(v_.Last()), Encode(quiet));
}

TEST_F(VitalsTest, FileRoundTripKeepsEveryKey) {
  Stat(10, 20);
  v_.C.MemoHits += 4;
  Snapshot s = v_.Take(t0_.Add(90000s).In(3600, "CET"));
  std::string text = Encode(s);
  const char* keys[] = {"at", "uptime", "version", "cpu_percent", "cpu_user_seconds",
                        "cpu_system_seconds", "rss_bytes", "heap_bytes", "goroutines",
                        "gc_pause_ms_total", "gc_count", "threads", "interval_seconds", "rates",
                        "totals", "sync_avg_ms", "sync_slowest_ms", "api_avg_ms", "api_slowest_ms",
                        "report_pass_avg_ms", "agents_streaming", "stream_turns", "evidence_lines",
                        "hit_cells", "api_requests", "reports_sent", "report_passes", "memo_hits",
                        "memo_misses", "syncs_refused", "syncs_dropped"};
  size_t at = 0;
  for (const char* k : keys) {
    // This finds the first occurrence, so the keys shared by both nested objects are checked
    // inside "rates".
    size_t pos = text.find(std::string("\"") + k + "\":");
    EXPECT_NE(pos, std::string::npos) << k;
    if (std::string_view(k) == "stream_turns") at = 0;  // the nested objects start again
    EXPECT_GT(pos, at) << k;
    at = pos;
  }
  // A search backwards from position 0 can match only at the start. The time is t0_ plus 25 hours,
  // 09:00 UTC, shown at an offset of one hour.
  EXPECT_EQ(text.rfind("{\n  \"at\": \"2027-01-16T10:00:00+01:00\",\n  \"uptime\": \"1d1h\",", 0), 0u)
      << text;
  EXPECT_FALSE(text.ends_with("\n"));
  // The temporary stream closes at the end of the statement, so the text is on disk before Read
  // opens the file.
  std::ofstream(dir_ + "/v.json") << text;
  auto back = Read(dir_ + "/v.json");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(Encode(*back), text);
  EXPECT_EQ(back->Totals.MemoHits, 4);

  std::ofstream(dir_ + "/bad.json") << "{\"at\": ";
  EXPECT_FALSE(Read(dir_ + "/bad.json"));
  EXPECT_FALSE(Read(dir_ + "/missing.json"));
  // An unknown key must not make the read fail, nor must the absence of the other keys.
  std::ofstream(dir_ + "/extra.json") << R"({"uptime": "3s", "unknown": [1]})";
  auto extra = Read(dir_ + "/extra.json");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->Uptime, "3s");
}

TEST_F(VitalsTest, RunWritesThroughATemporaryFile) {
  const std::string path = dir_ + "/controller.vitals";
  {
    // Leaving the block requests the stop and joins the thread, so the checks below see no write
    // in progress.
    std::jthread runner([&](std::stop_token st) { v_.Run(st, 20ms, path); });
    for (int i = 0; i < 200 && !std::filesystem::exists(path); i++) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  struct stat st {};
  ::stat(path.c_str(), &st);
  // umask can only be read by setting it, so the lambda sets 0 and puts the old mask back at once.
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
  auto s = Read(path);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Version, v_.Version);

  // Without a path nothing is written, but readings go on.
  Vitals quiet;
  {
    std::jthread runner([&](std::stop_token st) { quiet.Run(st, 10ms, ""); });
    for (int i = 0; i < 200 && quiet.Last().At.IsZero(); i++) std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(quiet.Last().At.IsZero());
}

TEST(MaxTest, KeepsTheLargestAcrossThreads) {
  std::atomic<int64_t> c{50};
  Max(c, 10);
  Max(c, 50);
  EXPECT_EQ(c.load(), 50);
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++) {
    ts.emplace_back([&, t] {
      // Thread t offers the numbers that leave remainder t when divided by 8, so no two threads
      // offer the same one. An update lost between reading and storing could leave a smaller
      // number behind; the largest, 159999, comes from thread 7.
      for (int64_t i = 0; i < 20000; i++) Max(c, i * 8 + t);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(c.load(), 19999 * 8 + 7);
}

}  // namespace
}  // namespace mw::vitals
