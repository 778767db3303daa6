// Opening and closing the store, the write lock, the clean-stop marker and
// the meta accessors.
#include "store/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"
#include "store/stats.h"

namespace mw::store {
namespace {

constexpr int kWriters = 16;
constexpr int kReaders = 8;
// How often the write-ahead log is copied back; between two, it grows by
// what the writers commit in that time. A page written many times between
// two copies is copied once: ingest rewrites the same index pages at every
// commit, so copying seldom saves most of the write-back.
constexpr auto kCheckpointEvery = std::chrono::seconds(2);
// How long a checkpoint that starts the log over waits for the readers of
// older snapshots, the writers held off meanwhile. Readers are short
// transactions; one that reads longer is waited for no more.
constexpr int kReadersPatienceMs = 200;

std::string_view TrimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Makes the parent directory (mode 0700) and the file (mode 0600) when they
// are missing, so that the database is never readable by others, not even
// between its creation and a later chmod.
Status PrepareFile(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    if (!fs::exists(parent, ec)) {
      fs::create_directories(parent, ec);
      if (ec) return Fail(Sprintf("store: creating %s: %s", parent.string(), ec.message()));
      fs::permissions(parent, fs::perms::owner_all, fs::perm_options::replace, ec);
    }
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
  } else if (errno != EEXIST) {
    return Fail(Sprintf("store: creating %s: %s", path, std::strerror(errno)));
  }
  return {};
}

}  // namespace

std::string like(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

void WriteTx::Release() {
  tx_.reset();  // rolls back unless committed
  if (lock_.owns_lock()) lock_.unlock();
}

Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  return Open(path, Options{});
}

Result<std::unique_ptr<Store>> Store::Open(const std::string& path, const Options& options) {
  if (auto s = PrepareFile(path); !s) return Fail(std::move(s.error()));
  CacheSizes sizes = cacheSizesFor(memLimitBytes(options.memory));

  sql::Options w;
  w.journal_mode = "WAL";
  w.busy_timeout_ms = 30000;
  w.synchronous = "NORMAL";
  w.cache_kib = sizes.cache_kib;
  w.mmap_bytes = sizes.mmap_bytes;
  w.temp_store_memory = true;
  w.immediate = true;
  // Writers of every process on the file take turns in order (the file
  // beside it); without it, SQLite's own locking orders them as before.
  if (auto turns = sql::Turns::Open(path + "-turns")) w.turns = std::move(*turns);

  std::unique_ptr<Store> s(new Store());
  s->turns_ = w.turns;
  s->logPages_ = std::max(options.log_pages, 1);
  // No writer checkpoints at its commits: that would hold the writers' turn
  // through the checkpoint's sync. The optimiser's thread checkpoints
  // instead; a commit past the log's bound only wakes it. The first commit
  // after the log starts over cuts its file back. Each writer is set so as
  // it opens, when first needed: opening all of them costs a start-up a
  // schema read each.
  {
    Store* store = s.get();
    const std::string limit =
        Sprintf("PRAGMA journal_size_limit=%d", static_cast<int64_t>(s->logPages_) * 4096);
    w.on_open = [store, limit](sqlite3* h) {
      sqlite3_wal_autocheckpoint(h, 0);
      sqlite3_wal_hook(h, &Store::logCommitted, store);
      (void)sqlite3_exec(h, limit.c_str(), nullptr, nullptr, nullptr);
    };
  }
  auto db = sql::Pool::Open(path, w, kWriters);
  if (!db) return Fail(Errorf("store: %w", db.error()));
  s->db_ = std::move(*db);
  // Every write transaction runs here, and ingest dirties index pages all
  // over the file: this one connection gets a larger cache (filled only as
  // pages are read).
  sql::Options w1 = w;
  w1.cache_kib = w.cache_kib * 4;
  auto one = sql::Pool::Open(path, w1, 1);
  if (!one) {
    (void)s->db_->Close();
    return Fail(Errorf("store: %w", one.error()));
  }
  s->w1_ = std::move(*one);
  s->flow_ = std::make_unique<hitFlow>();
  s->flow_->started = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();

  sql::Options r;
  r.read_only = true;
  r.busy_timeout_ms = 30000;
  r.cache_kib = sizes.cache_kib;
  if (auto reader = sql::Pool::Open(path, r, kReaders)) s->r_ = std::move(*reader);

  if (auto m = s->migrate(); !m) {
    if (s->r_) (void)s->r_->Close();
    (void)s->w1_->Close();
    (void)s->db_->Close();
    return Fail(std::move(m.error()));
  }
  if (auto sealed = s->sealTOTPSecrets(); !sealed) {
    if (s->r_) (void)s->r_->Close();
    (void)s->w1_->Close();
    (void)s->db_->Close();
    return Fail(std::move(sealed.error()));
  }
  OptimizeAtOpen(*s->db_);
  s->warmReaders(r);
  // A database without planner statistics (never analysed, or restored
  // without them) gets them at once, in the background; the writes that
  // depend on them wait for that first pass, not for the schedule below.
  if (auto missing = s->tablesWithoutStatistics(); missing && !missing->empty()) {
    s->unanalysed_ = std::move(*missing);
    s->first_statistics_done_ = false;
  }
  s->StartOptimizer(options);
  return s;
}

Store::~Store() {
  StopOptimizer();
  if (db_ && !db_->closed()) (void)Close();
}

void Store::warmReaders(const sql::Options& r) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Each opening reads the schema and the planner's statistics: two threads
  // open side by side, both stopping at the first reader that cannot be had.
  std::mutex mu;
  std::vector<sql::Lease> taken;
  int asked = 0;
  bool failed = !r_;
  auto take = [&] {
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (failed || asked == kReaders) return;
        ++asked;
      }
      auto lease = r_->Get(deadline);
      std::lock_guard lock(mu);
      if (!lease) {
        failed = true;
        return;
      }
      taken.push_back(std::move(*lease));
    }
  };
  std::thread helper([&] {
    // The console's slow views read on connections of their own (file temp
    // storage), never on the writers that ingest needs.
    if (auto pool = sql::Pool::Open(db_->path(), r, kReaders)) console_ = std::move(*pool);
    take();
  });
  take();
  helper.join();
}

void Store::StartOptimizer(const Options& options) {
  using clock = std::chrono::steady_clock;
  optimizer_ = std::thread([this, optimize_every = options.optimize_every,
                            stats_every = options.statistics_every,
                            stats_at = clock::now() + options.statistics_after]() mutable {
    auto optimize_at = clock::now() + optimize_every;
    auto checkpoint_at = clock::now() + kCheckpointEvery;
    logCheckpoint checkpoint;
    auto checkpointIfDue = [&](bool full) {
      if (full || clock::now() >= checkpoint_at) {
        checkpointLog(checkpoint);
        checkpoint_at = clock::now() + kCheckpointEvery;
      }
    };
    // Asked between the tables of a statistics pass, which can take seconds
    // on a large store: the log is looked after meanwhile too.
    auto stopping = [&] {
      bool full = false;
      {
        std::lock_guard lock(optimizer_mu_);
        if (optimizer_stop_) return true;
        full = std::exchange(logFull_, false);
      }
      checkpointIfDue(full);
      return false;
    };
    std::unique_lock lock(optimizer_mu_);
    if (!first_statistics_done_) {
      std::vector<std::string> tables = std::move(unanalysed_);
      lock.unlock();
      for (const std::string& table : tables) {
        if (stopping()) break;
        (void)analyse(table);
      }
      lock.lock();
      first_statistics_done_ = true;
      optimizer_cv_.notify_all();
    }
    for (;;) {
      optimizer_cv_.wait_until(lock, std::min({optimize_at, stats_at, checkpoint_at}),
                               [this] { return optimizer_stop_ || logFull_; });
      if (optimizer_stop_) return;
      const bool full = std::exchange(logFull_, false);
      lock.unlock();
      auto now = clock::now();
      checkpointIfDue(full);
      if (now >= stats_at) {
        (void)refreshStatistics(stopping);
        stats_at = clock::now() + stats_every;
      }
      if (now >= optimize_at) {
        (void)db_->Exec("PRAGMA optimize");
        optimize_at = now + optimize_every;
      }
      lock.lock();
    }
  });
}

int Store::logCommitted(void* store, sqlite3*, const char*, int pages) {
  auto* s = static_cast<Store*>(store);
  s->logFrames_.store(pages, std::memory_order_relaxed);
  if (pages > s->logPages_ && s->logWatched_.exchange(false)) {
    {
      std::lock_guard lock(s->optimizer_mu_);
      s->logFull_ = true;
    }
    s->optimizer_cv_.notify_all();
  }
  return SQLITE_OK;
}

void Store::checkpointLog(logCheckpoint& cp) {
  using clock = std::chrono::steady_clock;
  // On a connection of its own, outside the pool.
  if (!cp.conn) {
    // A connection takes up the log only at its first read.
    int64_t tables = 0;
    auto c = sql::Conn::Open(db_->path(), sql::Options{});
    if (!c || !(*c)->QueryRow("SELECT count(*) FROM sqlite_schema", {}, tables)) return;
    // No busy wait: the checkpoint that starts the log over tries again
    // itself (below).
    sqlite3_busy_timeout((*c)->handle(), 0);
    cp.conn = std::move(*c);
  }
  sqlite3* h = cp.conn->handle();
  // Passive: copies what no reader needs and never blocks a writer.
  int frames = 0, copied = 0;
  if (sqlite3_wal_checkpoint_v2(h, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &copied) != SQLITE_OK) {
    return;
  }
  if (frames <= logPages_) {
    cp.held_at = -1;
    cp.refusals = 0;
    logWatched_ = true;
    return;
  }
  // The log starts over only when a writer begins with all of it copied and
  // no reader on it, which never happens by itself while writers and
  // readers never pause. Past the bound, the writers are held off while the
  // checkpoint waits briefly for the readers to move to the latest
  // snapshot, copies the rest and waits for them to leave the log; the next
  // writer then starts it over.
  // A reader that kept it from starting over last time and has not moved
  // on since (the copy got no further) is a long read, an export: waiting
  // for it would hold the writers, so the log grows until it is done.
  if (copied == cp.held_at || clock::now() < cp.retry_at) return;
  // What the writers add during a passive copy is copied with them held
  // off: copy that passively too, while each pass leaves less. A pass counts
  // the log as it was when the pass began; what is left is measured against
  // the log the writers last reported, or a slow pass that let them write
  // more than it copied would look like progress.
  auto left = [&] { return std::max(frames, logFrames_.load(std::memory_order_relaxed)) - copied; };
  for (int pass = 0; pass < 3; ++pass) {
    const int before = left();
    if (before <= logPages_ / 16 ||
        sqlite3_wal_checkpoint_v2(h, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &copied) != SQLITE_OK ||
        left() >= before) {
      break;
    }
  }
  int rc;
  {
    // A turn in the writers' queue holds off every writer of every process
    // and leaves SQLite's write lock to the checkpoint; the store's write
    // lock only when there is no queue (writers that commit and begin again
    // at once would keep winning it).
    sql::Turn turn;
    std::unique_lock<std::mutex> lock;
    if (turns_) {
      turn = turns_->Take(std::chrono::milliseconds(30000));
    } else {
      lock = std::unique_lock(writeMu_);
    }
    // SQLite's own busy wait watches one reader's slot, which readers of
    // the latest snapshot keep taking up once they share it: call again
    // instead, each call finding afresh who is still behind. The patience
    // runs from the last call that copied anything.
    const auto patience = std::chrono::milliseconds(kReadersPatienceMs);
    const auto give_up = clock::now() + 10 * patience;
    auto until = clock::now() + patience;
    for (int before = -1;; before = copied) {
      rc = sqlite3_wal_checkpoint_v2(h, nullptr, SQLITE_CHECKPOINT_RESTART, &frames, &copied);
      if (rc != SQLITE_BUSY) break;
      auto now = clock::now();
      if (copied > before) until = now + patience;
      if (now >= until || now >= give_up) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (rc == SQLITE_OK) {
    cp.held_at = -1;
    cp.refusals = 0;
    logWatched_ = true;
  } else {
    // Readers slower than the patience, one after another, cost the
    // writers a share of their time that halves with each refusal.
    cp.held_at = copied;
    cp.retry_at = clock::now() + kCheckpointEvery * (1 << std::min(cp.refusals++, 4));
  }
}

void Store::StopOptimizer() {
  {
    std::lock_guard lock(optimizer_mu_);
    optimizer_stop_ = true;
  }
  optimizer_cv_.notify_all();
  if (optimizer_.joinable()) optimizer_.join();
}

Status Store::Close() {
  if (db_->closed()) return {};
  (void)flushHitMinutesBefore(int64_t{1} << 62);
  if (counters_ok_) {
    (void)db_->Exec(
        "INSERT INTO meta (key, value) VALUES ('counters_clean', '1') "
        "ON CONFLICT (key) DO UPDATE SET value = excluded.value");
  }
  // The optimiser has nothing to do on a closed store.
  StopOptimizer();
  if (r_) (void)r_->Close();
  if (console_) (void)console_->Close();
  Status one = w1_->Close();
  Status all = db_->Close();
  if (!one) return one;
  return all;
}

Result<WriteTx> Store::beginWrite() {
  std::unique_lock lock(writeMu_);
  auto tx = w1_->Begin();
  if (!tx) return Fail(std::move(tx.error()));  // the lock goes with `lock`
  return WriteTx(std::move(lock), std::move(*tx));
}

bool Store::CountersTrusted() {
  auto read = [this](std::string_view key) {
    std::string v;
    if (!db_->QueryRow("SELECT value FROM meta WHERE key = ?", {key}, v)) return std::string();
    return v;
  };
  std::string clean = read("counters_clean");
  std::string version = read("counters_v");
  (void)db_->Exec("DELETE FROM meta WHERE key = 'counters_clean'");
  bool trusted = clean == "1" && version == "2";
  if (trusted) counters_ok_ = true;
  return trusted;
}

Result<std::string> Store::Meta(std::string_view key) {
  std::string v;
  auto s = reader().QueryRow("SELECT value FROM meta WHERE key = ?", {key}, v);
  if (!s) {
    if (s.error().Is(sql::kNoRows)) return std::string();
    return Fail(std::move(s.error()));
  }
  return v;
}

Status Store::SetMeta(std::string_view key, std::string_view value) {
  if (TrimSpace(key).empty()) return Fail("meta: empty key");
  auto r = db_->Exec(
      "INSERT INTO meta (key, value) VALUES (?, ?) "
      "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
      {key, value});
  if (!r) return Fail(std::move(r.error()));
  return {};
}

}  // namespace mw::store
