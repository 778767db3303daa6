#include "sql/sql.h"
#include "sql/walvfs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace mw::sql {
namespace {

namespace fs = std::filesystem;

class SqlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sql_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/t.db";
  }
  void TearDown() override { fs::remove_all(dir_); }

  static Options Writer() {
    Options o;
    o.journal_mode = "WAL";
    o.synchronous = "NORMAL";
    o.cache_kib = 8192;
    o.mmap_bytes = 1 << 20;
    o.temp_store_memory = true;
    return o;
  }

  std::string dir_, path_;
};

int64_t PragmaInt(Conn& c, const std::string& name) {
  int64_t v = -99;
  auto s = c.QueryRow("PRAGMA " + name, {}, v);
  EXPECT_TRUE(s) << s.error().message();
  return v;
}

// Connections opened here keep SQLite's allocations off its global mutex:
// nothing counts the memory they use. (Each test runs in a process of its
// own, and this one uses SQLite first through Conn::Open.)
TEST_F(SqlTest, MemoryStatisticsAreOff) {
  auto c = Conn::Open(path_, Writer());
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE((*c)->ExecScript("CREATE TABLE t (x TEXT); INSERT INTO t VALUES ('a'), ('b')"));
  EXPECT_EQ(PragmaInt(**c, "page_count"), 2);
  EXPECT_EQ(sqlite3_memory_used(), 0);
}

TEST_F(SqlTest, OpenAppliesSettings) {
  auto c = Conn::Open(path_, Writer());
  ASSERT_TRUE(c) << c.error().message();
  std::string mode;
  ASSERT_TRUE((*c)->QueryRow("PRAGMA journal_mode", {}, mode));
  EXPECT_EQ(mode, "wal");
  EXPECT_EQ(PragmaInt(**c, "busy_timeout"), 30000);
  EXPECT_EQ(PragmaInt(**c, "synchronous"), 1);
  EXPECT_EQ(PragmaInt(**c, "cache_size"), -8192);
  EXPECT_EQ(PragmaInt(**c, "mmap_size"), 1 << 20);
  EXPECT_EQ(PragmaInt(**c, "temp_store"), 2);
}

TEST_F(SqlTest, OpenFailures) {
  Options ro;
  ro.read_only = true;
  auto missing = Conn::Open(dir_ + "/absent.db", ro);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("absent.db"), std::string::npos);
  EXPECT_EQ(ExtendedCode(missing.error()) & 0xff, SQLITE_CANTOPEN);

  auto nodir = Conn::Open(dir_ + "/no/such/dir.db", Options{});
  EXPECT_FALSE(nodir);
}

TEST_F(SqlTest, BindAndReadEveryType) {
  auto c = Conn::Open(path_, Writer());
  ASSERT_TRUE(c);
  Conn& db = **c;
  ASSERT_TRUE(db.ExecScript("CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB, n INTEGER)"));
  Bytes blob = {0, 1, 2, 255};
  std::string with_nul("a\0b", 3);
  auto w = db.Exec("INSERT INTO t VALUES (?, ?, ?, ?, ?)",
                   {int64_t{-9007199254740993}, 2.5, with_nul, blob, nullptr});
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(w->changes, 1);
  EXPECT_EQ(w->last_id, 1);

  int64_t i = 0;
  double r = 0;
  std::string s;
  Bytes b;
  std::optional<int64_t> n = 7;
  ASSERT_TRUE(db.QueryRow("SELECT i, r, s, b, n FROM t", {}, i, r, s, b, n));
  EXPECT_EQ(i, -9007199254740993);
  EXPECT_EQ(r, 2.5);
  EXPECT_EQ(s, with_nul);
  EXPECT_EQ(b, blob);
  EXPECT_FALSE(n.has_value());

  // Small integer types, bools, unsigned values and an empty blob.
  ASSERT_TRUE(db.Exec("DELETE FROM t"));
  uint64_t big = 1ull << 62;
  ASSERT_TRUE(db.Exec("INSERT INTO t VALUES (?, ?, ?, ?, ?)",
                      {true, 1.0f, std::string_view("x"), Bytes{}, big}));
  bool flag = false;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  std::string type;
  ASSERT_TRUE(db.QueryRow("SELECT i, i, n, typeof(b) FROM t", {}, flag, u32, u64, type));
  EXPECT_TRUE(flag);
  EXPECT_EQ(u32, 1u);
  EXPECT_EQ(u64, big);
  EXPECT_EQ(type, "blob");
}

// A query steps after the call that bound its arguments: texts made for the
// call are gone by then and must have been copied.
TEST_F(SqlTest, QueryArgumentsMayBeTemporaries) {
  auto c = Conn::Open(path_, Writer());
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->ExecScript("CREATE TABLE t (k TEXT, b BLOB)"));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE((*c)->Exec("INSERT INTO t VALUES (?, ?)",
                           {std::string(40, char('a' + i)), Bytes(40, uint8_t(i))}));
  }
  auto rows = (*c)->Query("SELECT count(*) FROM t WHERE k = ? OR b = ?",
                          {std::string(40, 'b'), Bytes(40, uint8_t(2))});
  ASSERT_TRUE(rows);
  std::string clobber(40, 'z');  // reuses the freed memory, if anything does
  ASSERT_TRUE(*rows->Next());
  EXPECT_EQ(rows->Int(0), 2) << clobber;
}

TEST_F(SqlTest, NoRowsIsItsOwnError) {
  auto c = Conn::Open(path_, Writer());
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->ExecScript("CREATE TABLE t (k TEXT PRIMARY KEY)"));
  std::string k;
  auto s = (*c)->QueryRow("SELECT k FROM t WHERE k = ?", {"x"}, k);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(kNoRows));
  EXPECT_EQ(s.error().message(), "sql: no rows in result set");

  auto bad = (*c)->QueryRow("SELECT nope FROM t", {}, k);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().Is(kNoRows));
  EXPECT_NE(bad.error().message().find("no such column"), std::string::npos);
}

TEST_F(SqlTest, ConstraintFailuresCarryExtendedCodes) {
  auto c = Conn::Open(path_, Writer());
  ASSERT_TRUE(c);
  Conn& db = **c;
  ASSERT_TRUE(db.ExecScript(
      "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, tag TEXT NOT NULL);"
      "CREATE TABLE p (a TEXT, b TEXT, PRIMARY KEY (a, b));"));
  ASSERT_TRUE(db.Exec("INSERT INTO t (name, tag) VALUES ('a', 'x')"));
  ASSERT_TRUE(db.Exec("INSERT INTO p VALUES ('a', 'b')"));

  struct Case {
    const char* sql;
    int code;
    bool unique;
  };
  const Case cases[] = {
      {"INSERT INTO t (name, tag) VALUES ('a', 'y')", SQLITE_CONSTRAINT_UNIQUE, true},
      {"INSERT INTO p VALUES ('a', 'b')", SQLITE_CONSTRAINT_PRIMARYKEY, true},
      {"INSERT INTO t (id, name, tag) VALUES (1, 'z', 'y')", SQLITE_CONSTRAINT_PRIMARYKEY, true},
      {"INSERT INTO t (name, tag) VALUES ('b', NULL)", SQLITE_CONSTRAINT_NOTNULL, false},
  };
  for (const Case& k : cases) {
    auto r = db.Exec(k.sql);
    ASSERT_FALSE(r) << k.sql;
    EXPECT_EQ(ExtendedCode(r.error()), k.code) << k.sql << ": " << r.error().message();
    EXPECT_EQ(IsUnique(r.error()), k.unique) << k.sql;
  }
  auto r = db.Exec("INSERT INTO t (name, tag) VALUES ('a', 'y')");
  EXPECT_NE(r.error().message().find("UNIQUE"), std::string::npos) << r.error().message();
  // A wrapped failure still tells.
  Error wrapped = Error::Wrap("store: " + r.error().message(), r.error());
  EXPECT_TRUE(IsUnique(wrapped));
  EXPECT_EQ(ExtendedCode(wrapped), SQLITE_CONSTRAINT_UNIQUE);
}

TEST_F(SqlTest, ScriptsRunInOrderAndStopAtTheFirstFailure) {
  auto c = Conn::Open(path_, Writer());
  ASSERT_TRUE(c);
  Conn& db = **c;
  auto s = db.ExecScript(
      "CREATE TABLE a (x);\n"
      "INSERT INTO a VALUES (1);\n"
      "INSERT INTO nowhere VALUES (1);\n"
      "CREATE TABLE b (x);");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("no such table: nowhere"), std::string::npos);
  int64_t n = 0;
  ASSERT_TRUE(db.QueryRow("SELECT count(*) FROM a", {}, n));
  EXPECT_EQ(n, 1);
  ASSERT_TRUE(db.QueryRow("SELECT count(*) FROM sqlite_master WHERE name = 'b'", {}, n));
  EXPECT_EQ(n, 0);
}

TEST_F(SqlTest, StatementMisuseIsRefused) {
  auto c = Conn::Open(path_, Writer());
  ASSERT_TRUE(c);
  Conn& db = **c;
  ASSERT_TRUE(db.ExecScript("CREATE TABLE a (x)"));
  auto two = db.Exec("INSERT INTO a VALUES (1); INSERT INTO a VALUES (2)");
  ASSERT_FALSE(two);
  EXPECT_NE(two.error().message().find("more than one statement"), std::string::npos);
  // A trailing semicolon, blanks and a comment are one statement.
  EXPECT_TRUE(db.Exec("INSERT INTO a VALUES (3);  -- done\n"));
  auto args = db.Exec("INSERT INTO a VALUES (?)", {1, 2});
  ASSERT_FALSE(args);
  EXPECT_EQ(args.error().message(), "sql: expected 1 arguments, got 2");
  // The refused statement went back to the cache in a usable state.
  EXPECT_TRUE(db.Exec("INSERT INTO a VALUES (?)", {4}));
  int64_t n = 0;
  ASSERT_TRUE(db.QueryRow("SELECT count(*) FROM a", {}, n));
  EXPECT_EQ(n, 2);
}

TEST_F(SqlTest, StatementsAreCachedAndNestedUseWorks) {
  auto c = Conn::Open(path_, Writer());
  ASSERT_TRUE(c);
  Conn& db = **c;
  ASSERT_TRUE(db.ExecScript("CREATE TABLE a (x); INSERT INTO a VALUES (1), (2), (3);"));
  size_t before = db.CachedStatements();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(db.Exec("INSERT INTO a VALUES (?)", {i}));
  EXPECT_EQ(db.CachedStatements(), before + 1);

  // The same query opened again while its first use is still stepping.
  const char* q = "SELECT x FROM a WHERE x <= ? ORDER BY x";
  auto outer = db.Query(q, {3});
  ASSERT_TRUE(outer);
  int64_t sum = 0;
  while (true) {
    auto more = outer->Next();
    ASSERT_TRUE(more);
    if (!*more) break;
    auto inner = db.Query(q, {outer->Int(0)});
    ASSERT_TRUE(inner);
    while (*inner->Next()) sum += inner->Int(0);
  }
  // Rows 1,2,3 and 0..4: for each x <= 3 (0,1,1,2,2,3,3) the sum of rows <= x.
  EXPECT_EQ(sum, 40);
  int64_t count = 0;
  ASSERT_TRUE(db.QueryRow("SELECT count(*) FROM a WHERE x <= ?", {3}, count));
  EXPECT_EQ(count, 7);
  // A Rows moved around keeps its statement.
  auto r1 = db.Query("SELECT x FROM a ORDER BY x DESC");
  ASSERT_TRUE(r1);
  Rows moved = std::move(*r1);
  ASSERT_TRUE(*moved.Next());
  EXPECT_EQ(moved.Int(0), 4);
  EXPECT_EQ(moved.ColumnName(0), "x");
}

TEST_F(SqlTest, TransactionsRollBackUnlessCommitted) {
  auto pool = Pool::Open(path_, Writer(), 4);
  ASSERT_TRUE(pool);
  Pool& p = **pool;
  ASSERT_TRUE(p.ExecScript("CREATE TABLE a (x)"));
  {
    auto tx = p.Begin();
    ASSERT_TRUE(tx);
    EXPECT_TRUE(tx->conn().InTransaction());
    ASSERT_TRUE(tx->Exec("INSERT INTO a VALUES (1)"));
  }  // dropped: rolled back
  {
    auto tx = p.Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO a VALUES (2)"));
    ASSERT_TRUE(tx->Commit());
    EXPECT_FALSE(tx->Commit());
    EXPECT_FALSE(tx->Rollback());
  }
  {
    auto tx = p.Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO a VALUES (3)"));
    EXPECT_FALSE(tx->Exec("INSERT INTO nowhere VALUES (3)"));
    ASSERT_TRUE(tx->Rollback());
  }
  // A connection handed back inside a transaction of its own is rolled back.
  {
    auto lease = p.Get();
    ASSERT_TRUE(lease);
    ASSERT_TRUE((*lease)->Begin());
    ASSERT_TRUE((*lease)->Exec("INSERT INTO a VALUES (4)"));
  }
  std::vector<int64_t> got;
  auto rows = p.Query("SELECT x FROM a ORDER BY x");
  ASSERT_TRUE(rows);
  while (*rows->Next()) got.push_back(rows->Int(0));
  EXPECT_EQ(got, std::vector<int64_t>{2});
}

TEST_F(SqlTest, BeginTakesTheWriteLockAtOnce) {
  auto pool = Pool::Open(path_, Writer(), 2);
  ASSERT_TRUE(pool);
  ASSERT_TRUE((*pool)->ExecScript("CREATE TABLE a (x)"));
  Options other = Writer();
  other.busy_timeout_ms = 0;
  auto second = Conn::Open(path_, other);
  ASSERT_TRUE(second);
  auto tx = (*pool)->Begin();
  ASSERT_TRUE(tx);
  // No statement has run in tx, yet another writer is already locked out.
  auto r = (*second)->Exec("INSERT INTO a VALUES (1)");
  ASSERT_FALSE(r);
  EXPECT_EQ(ExtendedCode(r.error()) & 0xff, SQLITE_BUSY);
  ASSERT_TRUE(tx->Commit());
  EXPECT_TRUE((*second)->Exec("INSERT INTO a VALUES (1)"));
}

// The owner's hook runs on each connection as the pool opens it, once.
TEST_F(SqlTest, PoolSetsEachConnectionAsItOpens) {
  std::atomic<int> opened{0};
  Options o = Writer();
  o.on_open = [&](sqlite3* h) {
    ++opened;
    (void)sqlite3_exec(h, "PRAGMA wal_autocheckpoint=0", nullptr, nullptr, nullptr);
  };
  auto pool = Pool::Open(path_, o, 3);
  ASSERT_TRUE(pool);
  Pool& p = **pool;
  EXPECT_EQ(opened.load(), p.open_count());
  std::vector<Lease> held;
  for (int i = 0; i < 3; ++i) {
    auto l = p.Get();
    ASSERT_TRUE(l) << i;
    EXPECT_EQ(PragmaInt(**l, "wal_autocheckpoint"), 0) << i;
    held.push_back(std::move(*l));
  }
  EXPECT_EQ(opened.load(), 3);
  held.clear();
  auto again = p.Get();
  ASSERT_TRUE(again);
  EXPECT_EQ(opened.load(), 3);
}

TEST_F(SqlTest, PoolLimitsAndClose) {
  auto pool = Pool::Open(path_, Writer(), 2);
  ASSERT_TRUE(pool);
  Pool& p = **pool;
  EXPECT_EQ(p.open_count(), 1);
  {
    auto a = p.Get();
    auto b = p.Get();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(p.open_count(), 2);
    auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    auto c = p.Get(soon);
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().message().find("deadline"), std::string::npos);

    // A waiter gets the connection handed back by another thread.
    std::atomic<bool> got{false};
    std::thread t([&] {
      auto d = p.Get();
      got = d.has_value();
    });
    { auto drop = std::move(*a); }
    t.join();
    EXPECT_TRUE(got);
  }
  EXPECT_EQ(p.idle_count(), 2);

  auto held = p.Get();
  ASSERT_TRUE(held);
  ASSERT_TRUE(p.Close());
  EXPECT_TRUE(p.closed());
  EXPECT_EQ(p.open_count(), 1);
  auto after = p.Get();
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(kClosed));
  EXPECT_FALSE(p.Exec("SELECT 1"));
  { auto drop = std::move(*held); }
  EXPECT_EQ(p.open_count(), 0);
  EXPECT_TRUE(p.Close());  // a second close is harmless
}

TEST_F(SqlTest, ReadOnlyPoolRefusesWrites) {
  auto w = Pool::Open(path_, Writer(), 1);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->ExecScript("CREATE TABLE a (x); INSERT INTO a VALUES (1);"));
  Options ro;
  ro.read_only = true;
  ro.cache_kib = 8192;
  auto r = Pool::Open(path_, ro, 2);
  ASSERT_TRUE(r) << r.error().message();
  int64_t n = 0;
  ASSERT_TRUE((*r)->QueryRow("SELECT count(*) FROM a", {}, n));
  EXPECT_EQ(n, 1);
  auto bad = (*r)->Exec("INSERT INTO a VALUES (2)");
  ASSERT_FALSE(bad);
  EXPECT_EQ(ExtendedCode(bad.error()) & 0xff, SQLITE_READONLY);
  // Readers see what the writer commits later.
  ASSERT_TRUE((*w)->Exec("INSERT INTO a VALUES (2)"));
  ASSERT_TRUE((*r)->QueryRow("SELECT count(*) FROM a", {}, n));
  EXPECT_EQ(n, 2);
}

// Writers on two pools over one file (as two processes would be) and readers
// beside them: the busy time-out and immediate transactions order them all,
// and no one sees "database is locked".
TEST_F(SqlTest, ConcurrentWritersAndReadersNeverSeeLocked) {
  auto a = Pool::Open(path_, Writer(), 4);
  auto b = Pool::Open(path_, Writer(), 4);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*a)->ExecScript("CREATE TABLE a (k INTEGER, v TEXT)"));
  Options ro;
  ro.read_only = true;
  auto r = Pool::Open(path_, ro, 4);
  ASSERT_TRUE(r);

  constexpr int kThreads = 8, kRounds = 40;
  std::atomic<int> failures{0};
  std::string first_failure;
  std::mutex mu;
  auto fail = [&](const Error& e) {
    std::lock_guard l(mu);
    if (failures++ == 0) first_failure = e.message();
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Pool& p = (t % 2 == 0) ? **a : **b;
      for (int i = 0; i < kRounds; ++i) {
        if (i % 3 == 0) {
          // A single statement outside any transaction.
          if (auto w = p.Exec("INSERT INTO a VALUES (?, 'single')", {t}); !w) fail(w.error());
          continue;
        }
        auto tx = p.Begin();
        if (!tx) {
          fail(tx.error());
          continue;
        }
        for (int j = 0; j < 5; ++j) {
          if (auto w = tx->Exec("INSERT INTO a VALUES (?, 'tx')", {t}); !w) fail(w.error());
        }
        if (auto s = tx->Commit(); !s) fail(s.error());
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        int64_t n = 0;
        if (auto s = (*r)->QueryRow("SELECT count(*) FROM a", {}, n); !s) fail(s.error());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0) << first_failure;
  int64_t n = 0;
  ASSERT_TRUE((*a)->QueryRow("SELECT count(*) FROM a", {}, n));
  int singles = (kRounds + 2) / 3, txs = kRounds - singles;
  EXPECT_EQ(n, kThreads * (singles + txs * 5));
}

// The write-turn queue kept beside a database.
// The log's frames are gathered and written at each commit: a process that
// dies right after its commits leaves them all on file, a transaction
// larger than the gathering bound or the page cache (frames written before
// its commit) commits or rolls back whole, and every write size the real
// layer splits (128 KiB and its multiples) goes through.
TEST_F(SqlTest, LogWritesGatheredPerCommitSurviveAKill) {
  {
    auto c = Conn::Open(path_, Writer());
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->Exec("CREATE TABLE t (i INTEGER PRIMARY KEY, v TEXT NOT NULL)"));
  }
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Options o = Writer();
    o.cache_kib = 64;  // spills pages into the log before the commit
    auto c = Conn::Open(path_, o);
    if (!c) _exit(2);
    // 8 MB in one transaction, then one rolled back after spilling, then
    // commits of 1 to 70 pages (32 pages of frames make exactly 128 KiB).
    if (!(*c)->Exec("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 20000) "
                    "INSERT INTO t SELECT i, printf('%0400d', i) FROM k")) {
      _exit(3);
    }
    if (!(*c)->Exec("BEGIN") ||
        !(*c)->Exec("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 5000) "
                    "INSERT INTO t SELECT 100000 + i, printf('%0400d', i) FROM k") ||
        !(*c)->Exec("ROLLBACK")) {
      _exit(4);
    }
    for (int pages = 1; pages <= 70; ++pages) {
      if (!(*c)->Exec("INSERT INTO t (i, v) VALUES (?, zeroblob(?))", {200000 + pages, pages * 4096})) _exit(5);
    }
    _exit(0);  // no close: nothing more is written
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  auto c = Conn::Open(path_, Writer());
  ASSERT_TRUE(c);
  int64_t n = 0, big = 0, rolled = 0;
  std::string ok;
  ASSERT_TRUE((*c)->QueryRow("SELECT count(*) FROM t WHERE i <= 20000", {}, n));
  ASSERT_TRUE((*c)->QueryRow("SELECT count(*) FROM t WHERE i > 200000", {}, big));
  ASSERT_TRUE((*c)->QueryRow("SELECT count(*) FROM t WHERE i > 100000 AND i <= 200000", {}, rolled));
  ASSERT_TRUE((*c)->QueryRow("PRAGMA integrity_check", {}, ok));
  EXPECT_EQ(n, 20000);
  EXPECT_EQ(big, 70);
  EXPECT_EQ(rolled, 0);
  EXPECT_EQ(ok, "ok");
}

// Without power-safe overwrite and with a sync at each commit, SQLite pads
// the log to a sector with copies of the commit frame and splits the write
// that crosses the sector at the sync. The padding frames are the newest
// copies of their page: a reader on another handle must find them whole
// on file as soon as the commit is visible.
TEST_F(SqlTest, PaddedCommitsAreOnFileWhenVisible) {
  const std::string uri = "file:" + path_ + "?psow=0";
  auto open = [&](const char* vfs) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, vfs);
    EXPECT_EQ(rc, SQLITE_OK) << (db ? sqlite3_errmsg(db) : "");
    return db;
  };
  ASSERT_NE(GatheredLogVfs(), nullptr);
  sqlite3* w = open(GatheredLogVfs());
  ASSERT_EQ(sqlite3_exec(w,
                         "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; "
                         "CREATE TABLE t (i INTEGER PRIMARY KEY, v BLOB NOT NULL); "
                         "INSERT INTO t VALUES (1, zeroblob(3000))",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(w);
  sqlite3* r = open(nullptr);
  sqlite3_stmt* put = nullptr;
  sqlite3_stmt* get = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(w, "UPDATE t SET v = ? WHERE i = 1", -1, &put, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_prepare_v2(r, "SELECT v FROM t WHERE i = 1", -1, &get, nullptr), SQLITE_OK);
  int wrong = 0;
  for (int k = 0; k < 100; ++k) {
    const std::string v(3000, static_cast<char>('a' + k % 26));
    sqlite3_bind_blob(put, 1, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    ASSERT_EQ(sqlite3_step(put), SQLITE_DONE) << sqlite3_errmsg(w);
    sqlite3_reset(put);
    int rc = sqlite3_step(get);
    if (rc != SQLITE_ROW ||
        std::string(static_cast<const char*>(sqlite3_column_blob(get, 0)), sqlite3_column_bytes(get, 0)) != v) {
      ++wrong;
    }
    sqlite3_reset(get);
  }
  sqlite3_finalize(put);
  sqlite3_finalize(get);
  sqlite3_close(r);
  sqlite3_close(w);
  EXPECT_EQ(wrong, 0);
}

class TurnsTest : public SqlTest {
 protected:
  std::shared_ptr<Turns> Open() {
    auto t = Turns::Open(path_ + "-turns");
    EXPECT_TRUE(t) << t.error().message();
    return t ? *t : nullptr;
  }
  // Waits (bounded) until at least n tickets have been drawn.
  bool TicketsDrawn(int64_t n) {
    const int fd = ::open((path_ + "-turns").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int64_t drawn = 0;
    for (int i = 0; i < 10000 && drawn < n; ++i) {
      if (::pread(fd, &drawn, sizeof drawn, 0) != sizeof drawn) drawn = 0;
      if (drawn < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::close(fd);
    return drawn >= n;
  }
};

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Writers sharing one handle queue in the process; writers on handles of
// their own (as other processes do) through the file's tickets.
TEST_F(TurnsTest, WaitersGoInTheOrderTheyAsked) {
  for (bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "one handle" : "a handle each");
    std::filesystem::remove(path_ + "-turns");
    auto turns = Open();
    ASSERT_TRUE(turns);
    Turn first = turns->Take(10s);
    ASSERT_TRUE(first);
    std::mutex mu;
    std::vector<int> order;
    std::vector<std::shared_ptr<Turns>> handles;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
      handles.push_back(shared ? turns : Open());
      waiters.emplace_back([&, h = handles.back(), i] {
        Turn t = h->Take(10s);
        EXPECT_TRUE(t);
        std::lock_guard lock(mu);
        order.push_back(i);
      });
      // Each has asked before the next does: in the process's queue, or by
      // the file's count of tickets drawn (its first 8 bytes).
      if (shared) {
        for (int k = 0; k < 10000 && turns->Asked() < static_cast<uint64_t>(i + 2); ++k) {
          std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(turns->Asked(), static_cast<uint64_t>(i + 2));
      } else {
        ASSERT_TRUE(TicketsDrawn(i + 2));
      }
    }
    first.Release();
    for (auto& w : waiters) w.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  }
}

TEST_F(TurnsTest, AKilledHolderPassesItsTurnOn) {
  ASSERT_TRUE(Open());  // the file exists before the fork
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto turns = Turns::Open(path_ + "-turns");
    if (!turns) _exit(2);
    Turn t = (*turns)->Take(10s);
    char c = t ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    for (;;) pause();
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');

  auto turns = Open();
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    Turn t = turns->Take(20s);
    got = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(got) << "the turn was taken while its holder lived";
  auto killed = Clock::now();
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  waiter.join();
  EXPECT_LT(Clock::now() - killed, 5s);
  close(ready[0]);
  close(ready[1]);
}

TEST_F(TurnsTest, PatienceBoundsTheWait) {
  auto a = Open();
  auto b = Open();  // another handle: its own queue place, like another process
  Turn held = a->Take(1s);
  ASSERT_TRUE(held);
  auto t0 = Clock::now();
  Turn late = b->Take(200ms);
  auto waited = Clock::now() - t0;
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 5s);
}

}  // namespace
}  // namespace mw::sql
