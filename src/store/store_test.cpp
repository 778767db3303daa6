#include "store/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "store/store_testing.h"

namespace mw::store {
namespace {

using StoreTest = testing::TempDirTest;

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(StoreTest, OpenCreatesPrivateFiles) {
  Store& s = OpenStore();
  EXPECT_EQ(Mode(dir_ + "/state"), 0700u);
  EXPECT_EQ(Mode(path_), 0600u);
  ASSERT_TRUE(s.SetMeta("x", "1"));
  EXPECT_EQ(Mode(path_ + "-wal"), 0600u);
}

TEST_F(StoreTest, ConnectionsCarryTheirSettings) {
  Store& s = OpenStore();
  CacheSizes sizes = cacheSizesFor(memLimitBytes());
  auto w = s.db().Get();
  ASSERT_TRUE(w);
  struct Pragma {
    const char* name;
    int64_t want;
  } pragmas[] = {{"busy_timeout", 30000},
                 {"synchronous", 1},
                 {"temp_store", 2},
                 {"cache_size", -sizes.cache_kib},
                 {"mmap_size", sizes.mmap_bytes},
                 {"journal_size_limit", int64_t{16384} * 4096}};
  for (const Pragma& p : pragmas) {
    int64_t v = 0;
    ASSERT_TRUE((*w)->QueryRow(std::string("PRAGMA ") + p.name, {}, v));
    EXPECT_EQ(v, p.want) << p.name;
  }
  std::string mode;
  ASSERT_TRUE((*w)->QueryRow("PRAGMA journal_mode", {}, mode));
  EXPECT_EQ(mode, "wal");
  EXPECT_TRUE((*w)->options().immediate);

  // Eight readers were opened at start and wait idle; they cannot write.
  ASSERT_TRUE(s.hasReader());
  EXPECT_EQ(s.reader().idle_count(), 8);
  auto r = s.reader().Get();
  ASSERT_TRUE(r);
  int64_t v = 0;
  ASSERT_TRUE((*r)->QueryRow("PRAGMA busy_timeout", {}, v));
  EXPECT_EQ(v, 30000);
  ASSERT_TRUE((*r)->QueryRow("PRAGMA cache_size", {}, v));
  EXPECT_EQ(v, -sizes.cache_kib);
  auto write = (*r)->Exec("INSERT INTO meta (key, value) VALUES ('a', 'b')");
  ASSERT_FALSE(write);
  EXPECT_EQ(sql::ExtendedCode(write.error()) & 0xff, SQLITE_READONLY);
}

// No commit checkpoints the log (that would hold the writers' turn through
// its sync); the store's own thread copies it back soon after.
TEST_F(StoreTest, WritersLeaveTheCheckpointToTheStore) {
  Store& s = OpenStore();
  // Writers open when first needed, each set up as it opens.
  EXPECT_LT(s.db().open_count(), 16);
  std::vector<sql::Lease> writers;
  for (int i = 0; i < 16; ++i) {
    auto w = s.db().Get(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    ASSERT_TRUE(w) << i;
    int64_t pages = -1, limit = -1;
    ASSERT_TRUE((*w)->QueryRow("PRAGMA wal_autocheckpoint", {}, pages));
    EXPECT_EQ(pages, 0) << i;
    ASSERT_TRUE((*w)->QueryRow("PRAGMA journal_size_limit", {}, limit));
    EXPECT_EQ(limit, int64_t{16384} * 4096) << i;
    writers.push_back(std::move(*w));
  }
  writers.clear();
  // The write lock's own connection likewise, with its larger cache.
  {
    auto tx = s.beginWrite();
    ASSERT_TRUE(tx);
    int64_t pages = -1, limit = -1, cache = 0;
    ASSERT_TRUE(tx->QueryRow("PRAGMA wal_autocheckpoint", {}, pages));
    ASSERT_TRUE(tx->QueryRow("PRAGMA journal_size_limit", {}, limit));
    ASSERT_TRUE(tx->QueryRow("PRAGMA cache_size", {}, cache));
    EXPECT_EQ(pages, 0);
    EXPECT_EQ(limit, int64_t{16384} * 4096);
    EXPECT_EQ(cache, -4 * cacheSizesFor(memLimitBytes()).cache_kib);
  }
  // 8 MiB in one commit: the database file holds it once the thread has run.
  ASSERT_TRUE(s.db().Exec("CREATE TABLE bulk (b BLOB)"));
  ASSERT_TRUE(s.db().Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 32) "
      "INSERT INTO bulk SELECT zeroblob(262144) FROM n"));
  bool copied = false;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !copied && std::chrono::steady_clock::now() < end;) {
    copied = std::filesystem::file_size(path_) > (8u << 20);
    if (!copied) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(copied);
}

// The log tests open the store with a small bound on the log.
constexpr int kLogPages = 1024;
constexpr int64_t kLogBytes = int64_t{kLogPages} * 4096;

// Rows rewritten in place: the database stays small, the log takes every write.
// Each row counts its rewrites and `commits` counts the commits, so that
// sum(c) is always 32 times commits.n in a whole snapshot.
void MakeBulk(Store& s) {
  ASSERT_TRUE(s.db().Exec("CREATE TABLE bulk (id INTEGER PRIMARY KEY, c INTEGER NOT NULL, b BLOB)"));
  ASSERT_TRUE(s.db().Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 256) "
      "INSERT INTO bulk SELECT i, 0, zeroblob(2000) FROM n"));
  ASSERT_TRUE(s.db().Exec("CREATE TABLE commits (n INTEGER NOT NULL)"));
  ASSERT_TRUE(s.db().Exec("INSERT INTO commits VALUES (0)"));
}

// One commit rewriting 32 rows spread over the table (about 130 KiB of log).
bool Rewrite(Store& s, int64_t n) {
  auto tx = s.beginWrite();
  return tx && tx->Exec("UPDATE bulk SET b = randomblob(2000), c = c + 1 WHERE id % 8 = ?", {n % 8}) &&
         tx->Exec("UPDATE commits SET n = n + 1") && tx->Commit();
}

// The commits seen by conn, read in two statements of one transaction: a
// snapshot torn or moved by a checkpoint between them shows as a count of
// rewrites that is not 32 per commit.
int64_t WholeSnapshot(sql::Conn& conn) {
  int64_t commits = -1, rewrites = -2;
  EXPECT_TRUE(conn.Exec("BEGIN"));
  EXPECT_TRUE(conn.QueryRow("SELECT n FROM commits", {}, commits));
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(conn.QueryRow("SELECT sum(c) FROM bulk", {}, rewrites));
  EXPECT_TRUE(conn.Exec("COMMIT"));
  EXPECT_EQ(rewrites, 32 * commits);
  return commits;
}

int64_t FileSize(const std::string& path) {
  std::error_code ec;
  auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<int64_t>(n);
}

// Writers that never pause beside readers that are never all done: the log
// still starts over, again and again, and its file is cut back each time,
// rather than holding all that was written (about 270 MiB here). Past the
// bound it grows by what the writers add while a checkpoint copies and
// syncs, which a loaded disk makes slow: hence a third of what is written,
// not a few bounds. Readers see whole commits throughout, and every commit
// is there at the end.
TEST_F(StoreTest, TheLogStartsOverBesideWritersAndReadersThatNeverPause) {
  Store::Options options;
  options.log_pages = kLogPages;
  Store& s = OpenStore(options);
  MakeBulk(s);
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      for (int64_t seen = 0; !done;) {
        auto r = s.reader().Get();
        if (!r) return;
        int64_t now = WholeSnapshot(**r);
        EXPECT_GE(now, seen);  // never an older snapshot than before
        seen = now;
      }
    });
  }
  constexpr int64_t kCommits = 2000;
  std::atomic<int64_t> next{0}, largest{0}, last{0}, cuts{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < 2; ++i) {
    writers.emplace_back([&] {
      for (int64_t n; (n = next.fetch_add(1)) < kCommits;) {
        if (!Rewrite(s, n)) {
          ADD_FAILURE() << "commit " << n;
          return;
        }
        int64_t size = FileSize(path_ + "-wal");
        for (int64_t seen = largest; size > seen && !largest.compare_exchange_weak(seen, size);) {
        }
        if (last.exchange(size) > kLogBytes && size <= kLogBytes) ++cuts;
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_LT(largest.load(), 24 * kLogBytes);
  EXPECT_GE(cuts.load(), 5);
  // Every commit is there, before and after the store is opened again.
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      store_.reset();
      OpenStore(options);
    }
    auto r = store_->reader().Get();
    ASSERT_TRUE(r);
    EXPECT_EQ(WholeSnapshot(**r), kCommits) << round;
  }
}

// A read that keeps its snapshot (an export of millions of rows) keeps the
// log from starting over, so the log holds what is written meanwhile. The
// writers carry on beside it, and once it is done the log starts over and
// its file is cut back to the bound.
TEST_F(StoreTest, ALongReadHoldsTheLogButNotTheWriters) {
  Store::Options options;
  options.log_pages = kLogPages;
  Store& s = OpenStore(options);
  MakeBulk(s);
  const std::string wal = path_ + "-wal";
  int64_t n = 0;
  {
    auto r = s.reader().Get();
    ASSERT_TRUE(r);
    ASSERT_TRUE((*r)->Exec("BEGIN"));
    int64_t zeroes = 0;
    ASSERT_TRUE((*r)->QueryRow("SELECT count(*) FROM bulk WHERE b = zeroblob(2000)", {}, zeroes));
    ASSERT_EQ(zeroes, 256);
    for (; FileSize(wal) <= 8 * kLogBytes && n < 4000; ++n) ASSERT_TRUE(Rewrite(s, n)) << n;
    EXPECT_GT(FileSize(wal), 8 * kLogBytes);
    ASSERT_TRUE((*r)->QueryRow("SELECT count(*) FROM bulk WHERE b = zeroblob(2000)", {}, zeroes));
    EXPECT_EQ(zeroes, 256);  // still its own snapshot
    int64_t commits = -1;
    ASSERT_TRUE((*r)->QueryRow("SELECT n FROM commits", {}, commits));
    EXPECT_EQ(commits, 0);
    ASSERT_TRUE((*r)->Exec("COMMIT"));
  }
  bool cut = false;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !cut && std::chrono::steady_clock::now() < end; ++n) {
    ASSERT_TRUE(Rewrite(s, n)) << n;
    cut = FileSize(wal) <= kLogBytes;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(cut) << FileSize(wal);
  auto r = s.reader().Get();
  ASSERT_TRUE(r);
  EXPECT_EQ(WholeSnapshot(**r), n);
}

TEST_F(StoreTest, OpenFailsWithStorePrefix) {
  std::filesystem::create_directories(dir_ + "/file");
  auto s = Store::Open(dir_ + "/file");  // a directory, not a file
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("store: ")) << s.error().message();
}

TEST_F(StoreTest, CleanStopMarker) {
  auto trusted_after_reopen = [&] {
    store_.reset();  // closes
    OpenStore();
    return store_->CountersTrusted();
  };
  Store& s = OpenStore();
  EXPECT_FALSE(s.CountersTrusted());  // a new file
  // Counters neither trusted nor rebuilt in this run: no marker at the stop.
  EXPECT_FALSE(trusted_after_reopen());
  ASSERT_TRUE(store_->SetMeta("counters_v", "2"));
  store_->noteCountersRebuilt();
  EXPECT_TRUE(trusted_after_reopen());
  // Asked again in the same run: the marker is gone already.
  EXPECT_FALSE(store_->CountersTrusted());
  EXPECT_EQ(Count("SELECT count(*) FROM meta WHERE key = 'counters_clean'"), 0);
  // Trusted at start, so this stop is clean again.
  EXPECT_TRUE(trusted_after_reopen());
  // A stop that follows no Close (a crash) leaves no marker.
  ASSERT_TRUE(store_->db().Exec("DELETE FROM meta WHERE key = 'counters_clean'"));
  EXPECT_EQ(Count("SELECT count(*) FROM meta WHERE key = 'counters_clean'"), 0);
  // Counters of an older form are never trusted.
  ASSERT_TRUE(store_->SetMeta("counters_v", "1"));
  EXPECT_FALSE(trusted_after_reopen());
  EXPECT_FALSE(trusted_after_reopen());
}

TEST_F(StoreTest, WriteLockSerialisesAndRollsBack) {
  Store& s = OpenStore();
  ASSERT_TRUE(s.SetMeta("n", "0"));
  constexpr int kThreads = 6, kRounds = 50;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto tx = s.beginWrite();
        if (!tx) {
          ++failures;
          continue;
        }
        int64_t n = 0;
        if (!tx->QueryRow("SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'n'", {}, n) ||
            !tx->Exec("UPDATE meta SET value = ? WHERE key = 'n'", {std::to_string(n + 1)}) ||
            !tx->Commit()) {
          ++failures;
        }
        tx->Release();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(*s.Meta("n"), std::to_string(kThreads * kRounds));

  {
    auto tx = s.beginWrite();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("UPDATE meta SET value = 'lost' WHERE key = 'n'"));
  }  // neither committed nor released by hand
  EXPECT_EQ(*s.Meta("n"), std::to_string(kThreads * kRounds));
  auto next = s.beginWrite();  // the lock was released
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->Rollback());
}

TEST_F(StoreTest, MetaAccessors) {
  Store& s = OpenStore();
  EXPECT_EQ(*s.Meta("absent"), "");
  ASSERT_TRUE(s.SetMeta("mailbox.uid", "17"));
  ASSERT_TRUE(s.SetMeta("mailbox.uid", "18"));
  EXPECT_EQ(*s.Meta("mailbox.uid"), "18");
  for (const char* blank : {"", " ", "\t\n"}) {
    auto r = s.SetMeta(blank, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "meta: empty key");
  }
}

TEST_F(StoreTest, CloseWritesPendingHitsAndRefusesLaterCalls) {
  Store& s = OpenStore();
  {
    std::lock_guard lock(s.flow().mu);
    s.flow().pending["web1"][120][cellKey{"FR", 64500, false, false}] = 5;
    s.flow().pending["web1"][60][cellKey{"", 0, true, true}] = 2;
    s.flow().pending["web2"][180][cellKey{"DE", 3320, false, true}] = 1;
    s.flow().oldest = 60;
  }
  ASSERT_TRUE(s.Close());
  EXPECT_FALSE(s.CountersTrusted());
  EXPECT_FALSE(s.Meta("x"));
  auto set = s.SetMeta("x", "y");
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().Is(sql::kClosed));
  EXPECT_FALSE(s.beginWrite());
  EXPECT_FALSE(s.beginWrite());  // a failed begin left the lock free
  EXPECT_FALSE(s.SigningKey("k"));
  EXPECT_FALSE(s.Audit(timeutil::Time::Now(), "a", "b", "c", ""));
  EXPECT_FALSE(s.AuditQuery({}));
  EXPECT_TRUE(s.Close());

  OpenStore();
  auto rows = store_->db().Query(
      "SELECT agent || ' ' || at || ' ' || country || ' ' || asn || ' ' || hits || ' ' || test "
      "|| ' ' || exempt FROM hit_samples ORDER BY rowid");
  ASSERT_TRUE(rows);
  std::vector<std::string> got;
  while (*rows->Next()) got.push_back(rows->Text(0));
  EXPECT_EQ(got, (std::vector<std::string>{"web1 60  0 2 1 1", "web1 120 FR 64500 5 0 0",
                                           "web2 180 DE 3320 1 0 1"}));
}

// The service's store and an administration command's store on one file,
// each with writers under the write lock, single statements and readers:
// the busy time-out orders them all and no call sees "database is locked".
TEST_F(StoreTest, ConcurrentUseOfOneFileNeverSeesLocked) {
  Store& service = OpenStore();
  auto admin = Store::Open(path_);
  ASSERT_TRUE(admin) << admin.error().message();
  std::atomic<int> failures{0};
  std::mutex mu;
  std::string first;
  auto fail = [&](const Error& e) {
    std::lock_guard l(mu);
    if (failures++ == 0) first = e.message();
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    Store& s = t % 4 == 3 ? **admin : service;
    threads.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        switch ((t + i) % 3) {
          case 0: {
            auto tx = s.beginWrite();
            if (!tx) {
              fail(tx.error());
              break;
            }
            for (int j = 0; j < 5; ++j) {
              auto w = tx->Exec(
                  "INSERT INTO sanctions (agent, agent_id, value, rule, start_at, end_at, "
                  "enforced, received_at) VALUES (?, ?, '192.0.2.1', 'ssh', 1, 4000000000, 1, 1)",
                  {"web" + std::to_string(t), i * 10 + j});
              if (!w) fail(w.error());
            }
            if (auto c = tx->Commit(); !c) fail(c.error());
            break;
          }
          case 1:
            if (auto a = s.Audit(timeutil::Time::Now(), "t", "x", std::to_string(i), ""); !a) {
              fail(a.error());
            }
            break;
          case 2:
            if (auto m = s.Meta("schema"); !m || *m != "2") {
              fail(m ? Error("wrong schema " + *m) : m.error());
            }
            if (auto q = s.AuditQuery({}); !q) fail(q.error());
            break;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0) << first;
  ASSERT_TRUE((*admin)->Close());
  EXPECT_EQ(Count("SELECT count(*) FROM sanctions"), Count("SELECT sum(n) FROM active_addr"));
}

TEST(LikeTest, EscapesThePatternCharacters) {
  EXPECT_EQ(like(""), "");
  EXPECT_EQ(like("plain"), "plain");
  EXPECT_EQ(like("50%_off\\now"), "50\\%\\_off\\\\now");
}

}  // namespace
}  // namespace mw::store
