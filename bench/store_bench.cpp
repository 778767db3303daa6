// Cost of the SQL layer over plain SQLite: sanction-like rows, each with five
// evidence lines, inserted with prepared statements in WAL mode, one by one
// or in batches of 500 per transaction. The raw loops call the C API
// directly; the layer loops go through a pool, cached statements and Tx.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "store_fixture.h"
#include "sql/sql.h"
#include "store/store.h"
#include "timeutil/time.h"

namespace {

// Tables for the raw and layer loops; BM_StoreInsert uses the store's own schema instead. The
// indexes are part of the measured cost: one sanction with its five evidence lines makes 6 table
// inserts and 7 index entries (two for the sanction, one per line). As an INTEGER PRIMARY KEY, id
// is the rowid, so the last insert rowid can serve directly as sanction_id.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS sanctions (id INTEGER PRIMARY KEY, agent TEXT NOT NULL, "
    "agent_id INTEGER NOT NULL, value TEXT NOT NULL, rule TEXT NOT NULL, start_at INTEGER NOT "
    "NULL, end_at INTEGER NOT NULL, enforced INTEGER NOT NULL, received_at INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS s_value ON sanctions (value);"
    "CREATE INDEX IF NOT EXISTS s_end ON sanctions (end_at);"
    "CREATE TABLE IF NOT EXISTS evidence (sanction_id INTEGER NOT NULL, at INTEGER NOT NULL, "
    "raw TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS e_sanction ON evidence (sanction_id);";
// The id is left out so that SQLite assigns it. Raw::Row binds the eight values by number and
// LayerRow lists them by position, so a change of columns has to reach both.
constexpr const char* kSanction =
    "INSERT INTO sanctions (agent, agent_id, value, rule, start_at, end_at, enforced, "
    "received_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kEvidence = "INSERT INTO evidence (sanction_id, at, raw) VALUES (?, ?, ?)";
// Throughput counts sanctions only, so one reported item stands for six INSERTs; changing this
// number changes what an item costs.
constexpr int kEvidencePerRow = 5;

using bench::Address;
using bench::kLine;
using bench::TempFile;

// ---- Plain C API

struct Raw {
  sqlite3* db = nullptr;
  sqlite3_stmt* sanction = nullptr;
  sqlite3_stmt* evidence = nullptr;
  explicit Raw(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // The same journal and sync modes as BM_LayerInsert sets, since otherwise the two would differ
    // in disk work. With NORMAL in WAL mode, SQLite syncs at checkpoints rather than at every
    // commit.
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=30000;",
                 nullptr, nullptr, nullptr);
    // The tables have to exist before the statements below are prepared, because preparing
    // resolves their names.
    sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
    sqlite3_prepare_v3(db, kSanction, -1, SQLITE_PREPARE_PERSISTENT, &sanction, nullptr);
    sqlite3_prepare_v3(db, kEvidence, -1, SQLITE_PREPARE_PERSISTENT, &evidence, nullptr);
  }
  // Statements are finalized first: sqlite3_close refuses with SQLITE_BUSY while any are
  // outstanding, and the connection would stay open.
  ~Raw() {
    sqlite3_finalize(sanction);
    sqlite3_finalize(evidence);
    sqlite3_close(db);
  }
  void Row(int64_t i) {
    std::string value = Address(i);
    // SQLITE_STATIC makes SQLite keep the pointer without copying. That holds for value because
    // the statement is stepped before Row returns, and the next call rebinds every parameter
    // before stepping again.
    sqlite3_bind_text(sanction, 1, "web1", -1, SQLITE_STATIC);
    sqlite3_bind_int64(sanction, 2, i);
    sqlite3_bind_text(sanction, 3, value.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(sanction, 4, "sshd-bruteforce", -1, SQLITE_STATIC);
    sqlite3_bind_int64(sanction, 5, 1700000000 + i);
    sqlite3_bind_int64(sanction, 6, 1700003600 + i);
    sqlite3_bind_int64(sanction, 7, 1);
    sqlite3_bind_int64(sanction, 8, 1700000000 + i);
    if (sqlite3_step(sanction) != SQLITE_DONE) std::abort();
    // A stepped statement must be reset before it takes new bindings.
    sqlite3_reset(sanction);
    // Read before the evidence inserts, each of which moves the connection's last rowid to its own
    // row.
    int64_t id = sqlite3_last_insert_rowid(db);
    for (int e = 0; e < kEvidencePerRow; ++e) {
      sqlite3_bind_int64(evidence, 1, id);
      // Lines go back one second each: for i = 10 they run from 1700000010 down to 1700000006.
      sqlite3_bind_int64(evidence, 2, 1700000000 + i - e);
      sqlite3_bind_text(evidence, 3, kLine.data(), static_cast<int>(kLine.size()), SQLITE_STATIC);
      if (sqlite3_step(evidence) != SQLITE_DONE) std::abort();
      sqlite3_reset(evidence);
    }
  }
};

// With a batch of 1 there is no BEGIN, so each of the six INSERTs commits on its own; with 500,
// one commit covers 3,000. The counter i runs on across iterations, so rows get new addresses
// while the tables grow.
void BM_RawInsert(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  // Declared before raw, so the connection closes before the directory is removed.
  TempFile f;
  Raw raw(f.path);
  int64_t i = 0;
  for (auto _ : state) {
    if (batch > 1) sqlite3_exec(raw.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (int n = 0; n < batch; ++n) raw.Row(i++);
    if (batch > 1) sqlite3_exec(raw.db, "COMMIT", nullptr, nullptr, nullptr);
  }
  state.SetItemsProcessed(i);
}
// Wall time is used because waiting for the disk does not show up as CPU time.
BENCHMARK(BM_RawInsert)->Arg(1)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- The layer

mw::Status LayerRow(auto& target, int64_t i) {
  std::string value = Address(i);
  // Same SQL and values as Raw::Row. target is either a transaction or a leased connection.
  auto w = target.Exec(kSanction, {"web1", i, value, "sshd-bruteforce", 1700000000 + i,
                                   1700003600 + i, 1, 1700000000 + i});
  // Returns at the first failure without undoing rows already written; the callers abort.
  if (!w) return mw::Fail(std::move(w.error()));
  for (int e = 0; e < kEvidencePerRow; ++e) {
    auto ev = target.Exec(kEvidence, {w->last_id, 1700000000 + i - e, kLine});
    if (!ev) return mw::Fail(std::move(ev.error()));
  }
  return {};
}

void BM_LayerInsert(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  TempFile f;
  mw::sql::Options o;
  o.journal_mode = "WAL";
  o.synchronous = "NORMAL";
  auto pool = mw::sql::Pool::Open(f.path, o, 16);
  if (!pool || !(*pool)->ExecScript(kSchema)) std::abort();
  int64_t i = 0;
  for (auto _ : state) {
    if (batch > 1) {
      auto tx = (*pool)->Begin();
      if (!tx) std::abort();
      for (int n = 0; n < batch; ++n) {
        if (!LayerRow(*tx, i++)) std::abort();
      }
      if (!tx->Commit()) std::abort();
    } else {
      // One row and its evidence on one leased connection, no transaction.
      auto lease = (*pool)->Get();
      // The lease is taken anew for each row, so getting and returning a connection counts towards
      // the single-row cost.
      if (!lease || !LayerRow(**lease, i++)) std::abort();
    }
  }
  state.SetItemsProcessed(i);
}
BENCHMARK(BM_LayerInsert)->Arg(1)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same batches through the store's write lock, into the real schema
// with its nine sanction indexes and the counter triggers.
void BM_StoreInsert(benchmark::State& state) {
  TempFile f;
  auto store = mw::store::Store::Open(f.path);
  if (!store) std::abort();
  // Same columns and order as kSanction. kEvidence is reused below, so the store's evidence table
  // must have those three columns too.
  constexpr const char* kReal =
      "INSERT INTO sanctions (agent, agent_id, value, rule, start_at, end_at, enforced, "
      "received_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
  int64_t i = 0;
  for (auto _ : state) {
    auto tx = (*store)->beginWrite();
    if (!tx) std::abort();
    // Fixed at 500 to compare with the /500 runs of the other two benchmarks; i advances with n,
    // so values keep changing across batches.
    for (int n = 0; n < 500; ++n, ++i) {
      std::string value = Address(i);
      auto w = tx->Exec(kReal, {"web1", i, value, "sshd-bruteforce", 1700000000 + i, 1700003600 + i,
                                1, 1700000000 + i});
      if (!w) std::abort();
      for (int e = 0; e < kEvidencePerRow; ++e) {
        if (!tx->Exec(kEvidence, {w->last_id, 1700000000 + i - e, kLine})) std::abort();
      }
    }
    if (!tx->Commit()) std::abort();
  }
  state.SetItemsProcessed(i);
  (void)(*store)->Close();
}
BENCHMARK(BM_StoreInsert)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
