#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <thread>

#include "store/store_testing.h"

namespace mw::store {
namespace {

using namespace std::chrono_literals;
using timeutil::Time;
using Clock = std::chrono::steady_clock;

constexpr int64_t kNow = 1700000000;

class TurnsTest : public testing::TempDirTest {};

// One process ingests while another writes orders, lifts and audit rows,
// short statements and transactions one after another, as an
// administration command or a second handle would. Without turns the short writes kept winning SQLite's lock
// and single batches waited for seconds.
TEST_F(TurnsTest, IngestBesideAProcessWritingShortTransactions) {
  {
    Store& s = OpenStore();
    ASSERT_TRUE(s.db().Exec(
        "INSERT INTO agents (hostname, credential_hash, enrolled_at) VALUES ('web1', 'h', 1)"));
    ASSERT_TRUE(s.Close());
    store_.reset();  // no thread of the store is left across the fork
  }
  struct stat st;
  ASSERT_EQ(::stat((path_ + "-turns").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);


  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto s = Store::Open(path_);
    if (!s) ::_exit(2);
    const auto until = Clock::now() + 4s;
    for (int i = 0; Clock::now() < until; ++i) {
      std::string value = "198.51.100." + std::to_string(i % 250);
      if (!(*s)->AddOrderWithLines("", value, 3600, "ann", "busy", "", {}, {},
                                   Time::Unix(kNow + i))) {
        ::_exit(3);
      }
      if (!(*s)->Audit(Time::Unix(kNow + i), "ann", "ban", value, "")) ::_exit(4);
      // A transaction that holds the lock for a while, and the next one
      // asks again at once.
      std::vector<Lift> lifts(1000);
      for (Lift& l : lifts) {
        l.Agent = "web2";
        l.Value = value;
      }
      if (!(*s)->AddLifts(lifts, "ann", "busy", Time::Unix(kNow + i))) ::_exit(5);
    }
    (void)(*s)->Close();
    ::_exit(0);
  }

  Store& s = OpenStore();
  // The other side is writing before the ingest starts.
  for (auto give_up = Clock::now() + 10s; Clock::now() < give_up;) {
    if (Count("SELECT count(*) FROM audit") > 0) break;
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GT(Count("SELECT count(*) FROM audit"), 0);

  // How many of the other side's audit rows were committed while a batch
  // waited: read before asking, and from inside the batch's transaction
  // (the geolocation hook runs there), when nobody else can commit. In
  // turns, a batch lets in at most what was already waiting ahead of it.
  int64_t before = 0, at_turn = 0, overtaken = 0;
  bool first = false;
  s.Resolve = [&](std::string_view) -> std::optional<Origin> {
    if (first) {
      first = false;
      EXPECT_TRUE(s.reader().QueryRow("SELECT coalesce(max(id), 0) FROM audit", {}, at_turn));
    }
    return std::nullopt;
  };
  const auto until = Clock::now() + 2s;
  Clock::duration longest{};
  int batches = 0;
  uint64_t id = 0;
  while (Clock::now() < until) {
    std::vector<Sanction> batch;
    for (int n = 0; n < 200; ++n) {
      Sanction x;
      x.AgentID = ++id;
      x.Value = "10.1." + std::to_string(id / 250 % 250) + "." + std::to_string(id % 250);
      x.Rule = "sshd";
      x.Start = Time::Unix(kNow + static_cast<int64_t>(id));
      x.End = Time::Unix(kNow + 3600 + static_cast<int64_t>(id));
      x.Enforced = true;
      x.Evidence = {{x.Start, "Failed password", {{"src_port", "22"}, {"user", "root"}}}};
      batch.push_back(std::move(x));
    }
    ASSERT_TRUE(s.reader().QueryRow("SELECT coalesce(max(id), 0) FROM audit", {}, before));
    first = true;
    auto t0 = Clock::now();
    auto r = s.Record("web1", batch, Time::Unix(kNow));
    longest = std::max(longest, Clock::now() - t0);
    ASSERT_TRUE(r) << r.error().message();
    ++batches;
    overtaken = std::max(overtaken, at_turn - before);
  }
  int64_t others = Count("SELECT count(*) FROM audit");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(longest).count();
  std::cout << "ingest beside short writes: " << batches * 200 / 2 << " sanctions/s, longest "
            << ms << " ms, at most " << overtaken << " audit rows let in ahead; the other side "
            << "wrote " << others << "\n";
  RecordProperty("longest_record_ms", static_cast<int>(ms));
  RecordProperty("sanctions_per_second", batches * 100);
  EXPECT_LT(longest, 1s);
  // Ahead of a batch there is at most the other side's one turn, and what
  // it commits while this process is off the processor before asking; a
  // queue-less lock let in a hundred and more.
  EXPECT_LE(overtaken, 20);
  EXPECT_GE(batches, 5);
  EXPECT_EQ(Count("SELECT count(*) FROM sanctions"), batches * 200);
}

}  // namespace
}  // namespace mw::store
