// SQLite connections, statements, transactions and pools.
#include "sql/sql.h"
#include "sql/walvfs.h"

#include <sqlite3.h>

#include <cctype>
#include <utility>

#include "base/format.h"

namespace mw::sql {

// Wraps SQLite handles so that statements, transactions and connections are given back by
// destructors. A pool lends a connection through a lease; the connection prepares a statement or
// reuses a cached one, binds the arguments and either runs it to the end or hands it to a row
// cursor. Cleanup goes the other way: statement first, then the write turn, then the connection.
// Where turns are configured, a writing statement takes one before it runs, and inside a
// transaction the turn is held until commit or rollback. A connection carries no lock of its own
// and serves one thread at a time, while the pool's counters and idle list are guarded by its
// mutex.
const ErrorKind kNoRows{"sql: no rows in result set"};
const ErrorKind kUnique{"sql: unique constraint failed"};
const ErrorKind kClosed{"sql: database is closed"};

namespace {

// More distinct statements than this on one connection are prepared each
// time instead of cached, so that generated SQL cannot grow the cache without
// bound.
constexpr size_t kMaxCached = 256;

// The low byte of an extended code is the primary one: 2067 (SQLITE_CONSTRAINT_UNIQUE) & 0xff = 19
// (SQLITE_CONSTRAINT). Both are attached as a Code detail, which ExtendedCode reads back. A
// primary key conflict counts as kUnique too.
Error SqliteError(int rc, std::string message) {
  int primary = rc & 0xff;
  bool unique = rc == SQLITE_CONSTRAINT_UNIQUE || rc == SQLITE_CONSTRAINT_PRIMARYKEY;
  Error e = unique ? Error(kUnique, std::move(message)) : Error(std::move(message));
  e.WithDetail(Code{primary, rc});
  return e;
}

bool OnlySpace(const char* p) {
  while (*p) {
    // The cast matters: isspace is undefined for the negative values a plain char can have in
    // non-ASCII text.
    if (std::isspace(static_cast<unsigned char>(*p))) {
      ++p;
    } else if (p[0] == '-' && p[1] == '-') {
      while (*p && *p != '\n') ++p;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

// Answers 0 for an error that carries no Code, such as one raised by this wrapper itself.
int ExtendedCode(const Error& e) {
  const Code* c = e.As<Code>();
  return c ? c->extended : 0;
}

bool IsUnique(const Error& e) { return e.Is(kUnique); }

// ---- Rows

Rows::Rows(Conn* conn, sqlite3_stmt* stmt, CachedStmt* entry)
    : conn_(conn), stmt_(stmt), entry_(entry) {}

Rows::Rows(Rows&& o) noexcept
    : lease_(std::move(o.lease_)),
      conn_(o.conn_),
      stmt_(o.stmt_),
      entry_(o.entry_),
      done_(o.done_),
      turn_(o.turn_) {
  // The emptied source must not give back the statement or end the turn a second time when it is
  // destroyed.
  o.stmt_ = nullptr;
  o.conn_ = nullptr;
  o.turn_ = false;
}

Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    // Gives back what this cursor still holds before it is overwritten; otherwise a cached
    // statement would stay marked in use for good.
    Release();
    lease_ = std::move(o.lease_);
    conn_ = o.conn_;
    stmt_ = o.stmt_;
    entry_ = o.entry_;
    done_ = o.done_;
    turn_ = o.turn_;
    o.stmt_ = nullptr;
    o.conn_ = nullptr;
    o.turn_ = false;
  }
  return *this;
}

Rows::~Rows() { Release(); }

void Rows::Release() {
  // The statement goes back before the connection it belongs to.
  if (stmt_ != nullptr) conn_->Unprepare(stmt_, entry_);
  stmt_ = nullptr;
  // Comes after the reset in Unprepare, which finishes the statement's own write, so the next
  // writer does not start too early. Clearing stmt_ and turn_ makes a second Release harmless.
  if (turn_) conn_->EndTurn();
  turn_ = false;
  // Last, because the pool may lend the connection to another thread as soon as the lease is gone.
  lease_.reset();
}

// Answers false at the end and on each call after the end or a failure. done_ guards this:
// stepping a finished statement again would make SQLite run it from the start.
Result<bool> Rows::Next() {
  if (done_ || stmt_ == nullptr) return false;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  done_ = true;
  if (rc == SQLITE_DONE) return false;
  return Fail(conn_->Failure(rc));
}

int Rows::ColumnCount() const { return sqlite3_column_count(stmt_); }
std::string_view Rows::ColumnName(int col) const {
  const char* n = sqlite3_column_name(stmt_, col);
  return n ? n : "";
}
// Ask this before reading the column as another type, since SQLite leaves the type undefined after
// a conversion.
bool Rows::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
int64_t Rows::Int(int col) const { return sqlite3_column_int64(stmt_, col); }
double Rows::Real(int col) const { return sqlite3_column_double(stmt_, col); }
// The text is fetched before its length because fetching may convert the value and change the byte
// count. The view points into SQLite's memory and ends with the next step, a conversion of the
// column or the release of the cursor. NULL and empty text both give an empty view; IsNull tells
// them apart.
std::string_view Rows::TextView(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string_view(reinterpret_cast<const char*>(p), n) : std::string_view();
}
std::string Rows::Text(int col) const { return std::string(TextView(col)); }
Bytes Rows::Blob(int col) const {
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? Bytes(p, p + n) : Bytes();
}

// ---- Conn

namespace {

// Debian's SQLite is built without lookaside memory, so every statement
// allocates through sqlite3_malloc; with its memory statistics on (the
// default) each allocation takes one process-wide mutex, and two threads'
// statements wait on each other: ingest ran at half speed beside a reader.
// Nothing here reads those statistics. Takes effect only before SQLite's
// first use in the process.
void memoryStatisticsOff() {
  // The static initialiser runs once even when several threads open connections, which is needed
  // because sqlite3_config is not thread-safe. Its result is dropped: a late call changes nothing
  // and opening goes on.
  static const int once = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)once;
}

}  // namespace

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path, const Options& options) {
  memoryStatisticsOff();
  // NOMUTEX drops SQLite's lock on the handle, so two threads must never use one connection at the
  // same time.
  int flags = SQLITE_OPEN_NOMUTEX;
  flags |= options.read_only ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, GatheredLogVfs());
  if (rc != SQLITE_OK) {
    // A failed open usually still leaves a handle, which holds the message and has to be closed;
    // without one only the code's general text is available.
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int ext = db ? sqlite3_extended_errcode(db) : rc;
    sqlite3_close_v2(db);
    return Fail(SqliteError(ext, Sprintf("sql: opening %s: %s", path, msg)));
  }
  // Makes the calls return extended codes, which SqliteError needs to recognise a unique conflict.
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, options.busy_timeout_ms);
  // From here the Conn owns the handle, so the early return below closes it.
  std::unique_ptr<Conn> c(new Conn(db, options));

  std::string pragmas;
  if (!options.journal_mode.empty()) pragmas += "PRAGMA journal_mode=" + options.journal_mode + ";";
  if (!options.synchronous.empty()) pragmas += "PRAGMA synchronous=" + options.synchronous + ";";
  // SQLite reads a negative cache_size as KiB and a positive one as pages: 2000 becomes -2000, a
  // cache of 2000 KiB. Zero keeps SQLite's default, whereas mmap_bytes of 0 is sent and turns
  // mapping off.
  if (options.cache_kib > 0) pragmas += Sprintf("PRAGMA cache_size=-%d;", options.cache_kib);
  if (options.mmap_bytes >= 0) pragmas += Sprintf("PRAGMA mmap_size=%d;", options.mmap_bytes);
  if (options.temp_store_memory) pragmas += "PRAGMA temp_store=MEMORY;";
  if (!pragmas.empty()) {
    if (auto s = c->ExecScript(pragmas); !s) {
      return Fail(Errorf("sql: opening %s: %w", path, s.error()));
    }
  }
  if (options.on_open) options.on_open(db);
  return c;
}

Conn::~Conn() { (void)Close(); }

Status Conn::Close() {
  turn_.Release();
  for (auto& [sql, entry] : cache_) sqlite3_finalize(entry.stmt);
  cache_.clear();
  if (db_ == nullptr) return {};
  // Cached statements are finalized first because sqlite3_close refuses with SQLITE_BUSY while any
  // statement exists. One held outside the cache can still cause that.
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    Error e = SqliteError(rc, sqlite3_errmsg(db_));
    sqlite3_close_v2(db_);  // closes once the last statement is gone
    db_ = nullptr;
    return Fail(std::move(e));
  }
  db_ = nullptr;
  return {};
}

// Combines the step's result with the handle's last error. If rc is 21 (misuse) while the handle
// reports 0, they disagree, and rc is used with its general text. Call it before anything else
// touches the handle.
Error Conn::Failure(int rc) const {
  int ext = sqlite3_extended_errcode(db_);
  // The handle's message is about the latest call; trust it only when it
  // tells the same failure.
  std::string msg = (ext & 0xff) == (rc & 0xff) ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  return SqliteError((ext & 0xff) == (rc & 0xff) ? ext : rc, std::move(msg));
}

// Leaves entry null when the statement is not in the cache, which tells Unprepare to finalize it
// instead of resetting it. On failure nothing is left for the caller to give back.
Result<sqlite3_stmt*> Conn::Prepare(std::string_view sql, Args args, CachedStmt*& entry,
                                    bool copy) {
  if (db_ == nullptr) return Fail(Error(kClosed));
  sqlite3_stmt* stmt = nullptr;
  entry = nullptr;
  auto it = cache_.find(sql);
  // A cached statement still being read cannot be restarted under its reader, so a nested use of
  // the same SQL gets a statement of its own.
  if (it != cache_.end() && !it->second.in_use) {
    stmt = it->second.stmt;
    it->second.in_use = true;
    entry = &it->second;
  } else {
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return Fail(Failure(rc));
    }
    // SQLite reports success with no statement when the text is only blanks or comments.
    if (stmt == nullptr) return Fail("sql: empty statement");
    if (tail != nullptr && !OnlySpace(tail)) {
      sqlite3_finalize(stmt);
      return Fail("sql: more than one statement; run scripts with ExecScript");
    }
    // Skipped when the same text is cached but busy, or when the cache is full. The map must keep
    // its entries in place, as cursors hold pointers to them.
    if (it == cache_.end() && cache_.size() < kMaxCached) {
      entry = &cache_.emplace(std::string(sql), CachedStmt{stmt, true}).first->second;
    }
  }

  int want = sqlite3_bind_parameter_count(stmt);
  // Checked because SQLite would silently treat an unbound parameter as NULL.
  if (static_cast<int>(args.size()) != want) {
    Unprepare(stmt, entry);
    return Fail(Sprintf("sql: expected %d arguments, got %d", want, args.size()));
  }
  // Exec finishes before the caller's arguments can go away, so it binds them without copying.
  // Rows from Query may outlive them, so SQLite takes copies.
  sqlite3_destructor_type keep = copy ? SQLITE_TRANSIENT : SQLITE_STATIC;
  int i = 1;
  for (const Arg& a : args) {
    int rc = SQLITE_OK;
    switch (a.type()) {
      case Arg::Type::kNull:
        rc = sqlite3_bind_null(stmt, i);
        break;
      case Arg::Type::kInt:
        rc = sqlite3_bind_int64(stmt, i, a.i());
        break;
      case Arg::Type::kReal:
        rc = sqlite3_bind_double(stmt, i, a.f());
        break;
      case Arg::Type::kText:
        rc = sqlite3_bind_text64(stmt, i, a.s().data(), a.s().size(), keep, SQLITE_UTF8);
        break;
      case Arg::Type::kBlob:
        // A zero-length blob still binds as a blob, not as NULL.
        rc = a.s().empty() ? sqlite3_bind_zeroblob(stmt, i, 0)
                           : sqlite3_bind_blob64(stmt, i, a.s().data(), a.s().size(), keep);
        break;
    }
    if (rc != SQLITE_OK) {
      // Taken before Unprepare, whose calls can replace the handle's last error.
      Error e = Failure(rc);
      Unprepare(stmt, entry);
      return Fail(std::move(e));
    }
    ++i;
  }
  return stmt;
}

// Resetting keeps the bindings, so they are cleared separately; after Exec they would otherwise
// point at the caller's freed arguments.
void Conn::Unprepare(sqlite3_stmt* stmt, CachedStmt* entry) {
  if (entry == nullptr) {
    sqlite3_finalize(stmt);
    return;
  }
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  entry->in_use = false;
}

// Answers true only when this statement took the turn itself. None is taken for a read, within a
// transaction or when the connection already holds one.
bool Conn::TurnFor(sqlite3_stmt* stmt) {
  if (!options_.turns || turn_ || InTransaction() || sqlite3_stmt_readonly(stmt)) return false;
  turn_ = options_.turns->Take(std::chrono::milliseconds(options_.busy_timeout_ms));
  return true;
}

// Can be called after every statement: within an open transaction it does nothing, so the turn
// survives until the COMMIT or ROLLBACK has run.
void Conn::EndTurn() {
  if (turn_ && (db_ == nullptr || !InTransaction())) turn_.Release();
}

Result<Written> Conn::Exec(std::string_view sql, Args args) {
  CachedStmt* entry = nullptr;
  auto stmt = Prepare(sql, args, entry, false);
  if (!stmt) return Fail(std::move(stmt.error()));
  TurnFor(*stmt);
  int rc;
  // Rows are thrown away, but stepping goes on to the end so that a statement returning rows
  // completes its work.
  while ((rc = sqlite3_step(*stmt)) == SQLITE_ROW) {
  }
  Written w;
  if (rc != SQLITE_DONE) {
    Error e = Failure(rc);
    Unprepare(*stmt, entry);
    EndTurn();
    return Fail(std::move(e));
  }
  // SQLite keeps these numbers per connection and only inserts, updates and deletes change the
  // count, so after another statement they still describe an earlier write.
  w.changes = sqlite3_changes64(db_);
  w.last_id = sqlite3_last_insert_rowid(db_);
  Unprepare(*stmt, entry);
  // A commit or rollback ends the transaction's turn too.
  EndTurn();
  return w;
}

Status Conn::ExecScript(std::string_view script) {
  // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
  std::string text(script);
  char* err = nullptr;
  // A script may write anything: it runs in a turn of its own.
  if (options_.turns && !turn_ && !InTransaction()) {
    turn_ = options_.turns->Take(std::chrono::milliseconds(options_.busy_timeout_ms));
  }
  // Stops at the first failing statement; what earlier ones committed stays, unless the script
  // opened a transaction around them.
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  EndTurn();
  if (rc != SQLITE_OK) {
    int ext = sqlite3_extended_errcode(db_);
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return Fail(SqliteError((ext & 0xff) == (rc & 0xff) ? ext : rc, std::move(msg)));
  }
  return {};
}

// Nothing runs yet: the first Next does the work, and errors of execution appear there. The
// connection must outlive the Rows.
Result<Rows> Conn::Query(std::string_view sql, Args args) {
  CachedStmt* entry = nullptr;
  auto stmt = Prepare(sql, args, entry, true);
  if (!stmt) return Fail(std::move(stmt.error()));
  Rows rows(this, *stmt, entry);
  rows.turn_ = TurnFor(*stmt);
  return rows;
}

Status Conn::Begin() {
  // An immediate transaction writes: it waits for its turn, which ends with
  // the transaction.
  if (options_.turns && options_.immediate && !turn_ && !InTransaction()) {
    turn_ = options_.turns->Take(std::chrono::milliseconds(options_.busy_timeout_ms));
  }
  // Exec sees the turn as already held and takes no second one. Its EndTurn keeps it, because the
  // transaction is open by then.
  auto r = Exec(options_.immediate ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!r) {
    EndTurn();
    return Fail(std::move(r.error()));
  }
  return {};
}

bool Conn::InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }
int64_t Conn::LastInsertId() const { return sqlite3_last_insert_rowid(db_); }
int64_t Conn::Changes() const { return sqlite3_changes64(db_); }

// ---- Tx

Tx::~Tx() {
  if (lease_ && !done_) (void)Rollback();
}

Status Tx::Commit() {
  if (done_) return Fail("sql: transaction has already been committed or rolled back");
  auto r = (*lease_)->Exec("COMMIT");
  if (!r) return Fail(std::move(r.error()));
  // Set only on success, so after a failed COMMIT, for instance on a busy file, the caller can try
  // again and the destructor still rolls back.
  done_ = true;
  return {};
}

Status Tx::Rollback() {
  if (done_) return Fail("sql: transaction has already been committed or rolled back");
  // Set before the attempt, so there is only one. If ROLLBACK fails, Pool::Return tries again when
  // the lease ends.
  done_ = true;
  // A failed statement may have ended the transaction already.
  if (!(*lease_)->InTransaction()) return {};
  auto r = (*lease_)->Exec("ROLLBACK");
  if (!r) return Fail(std::move(r.error()));
  return {};
}

// ---- Lease and Pool

Lease::~Lease() {
  if (pool_ != nullptr && conn_) pool_->Return(std::move(conn_));
}

Result<std::unique_ptr<Pool>> Pool::Open(std::string path, Options options, int max_open) {
  if (max_open < 1) max_open = 1;
  std::unique_ptr<Pool> p(new Pool(std::move(path), std::move(options), max_open));
  auto c = Conn::Open(p->path_, p->options_);
  if (!c) return Fail(std::move(c.error()));
  p->idle_.push_back(std::move(*c));
  p->open_ = 1;
  return p;
}

Pool::~Pool() { (void)Close(); }

Result<Lease> Pool::Get() { return Get(std::chrono::steady_clock::time_point::max()); }

Result<Lease> Pool::Get(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // Checks everything again after each wake, as another thread may have taken the freed connection
  // first or the pool may have closed.
  for (;;) {
    if (closed_) return Fail(Error(kClosed));
    if (!idle_.empty()) {
      // Takes the connection returned last, whose page cache is the most likely to be still warm.
      auto c = std::move(idle_.back());
      idle_.pop_back();
      checkouts_.fetch_add(1, std::memory_order_relaxed);
      return Lease(this, std::move(c));
    }
    if (open_ < max_open_) break;
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      freed_.wait(lock);
    } else if (freed_.wait_until(lock, deadline) == std::cv_status::timeout && !closed_ &&
               idle_.empty() && open_ >= max_open_) {
      return Fail("sql: no connection free before the deadline");
    }
  }
  // Reserves the place before unlocking, so that concurrent callers cannot go over the limit: with
  // max_open_ 4 and open_ 3, only one of two callers gets to open.
  ++open_;
  lock.unlock();
  // Opening runs outside the lock: it may wait on the file's locks.
  auto c = Conn::Open(path_, options_);
  if (!c) {
    // Gives the reserved place back and wakes one waiter, which may now try to open a connection
    // itself.
    lock.lock();
    --open_;
    freed_.notify_one();
    return Fail(std::move(c.error()));
  }
  checkouts_.fetch_add(1, std::memory_order_relaxed);
  return Lease(this, std::move(*c));
}

void Pool::Return(std::unique_ptr<Conn> conn) {
  // A connection never goes back with a transaction left open.
  if (conn->InTransaction()) (void)conn->Exec("ROLLBACK");
  conn->EndTurn();
  std::unique_lock lock(mu_);
  // A connection returned after Close is destroyed rather than kept, outside the lock because
  // closing can touch the file.
  if (closed_) {
    --open_;
    lock.unlock();
    conn.reset();
    freed_.notify_all();
    return;
  }
  idle_.push_back(std::move(conn));
  lock.unlock();
  freed_.notify_one();
}

Result<Tx> Pool::Begin() {
  auto lease = Get();
  if (!lease) return Fail(std::move(lease.error()));
  // If BEGIN fails, the lease ends here and the connection goes back to the pool.
  if (auto s = (*lease)->Begin(); !s) return Fail(std::move(s.error()));
  return Tx(std::move(*lease));
}

Result<Written> Pool::Exec(std::string_view sql, Args args) {
  // Waits without a deadline, so a thread whose own Rows or Tx hold all the connections would wait
  // here for itself.
  auto lease = Get();
  if (!lease) return Fail(std::move(lease.error()));
  return (*lease)->Exec(sql, args);
}

Status Pool::ExecScript(std::string_view script) {
  auto lease = Get();
  if (!lease) return Fail(std::move(lease.error()));
  return (*lease)->ExecScript(script);
}

Result<Rows> Pool::Query(std::string_view sql, Args args) {
  auto lease = Get();
  if (!lease) return Fail(std::move(lease.error()));
  auto rows = (*lease)->Query(sql, args);
  if (!rows) return Fail(std::move(rows.error()));
  // The cursor now keeps the connection out of the pool until it is destroyed or assigned over,
  // even when Next has already answered false. Moving the lease leaves the Conn at its address, so
  // the pointer in Rows stays valid.
  rows->lease_ = std::make_unique<Lease>(std::move(*lease));
  return rows;
}

// Does not wait for leased connections; Return closes those as they come back. A second call does
// nothing and succeeds.
Status Pool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
  }
  // Wakes every waiter in Get, which then sees closed_ and fails with kClosed.
  freed_.notify_all();
  Status result;
  for (auto& c : idle) {
    auto s = c->Close();
    // Keeps the first error but goes on closing the rest.
    if (!s && result) result = std::move(s);
  }
  return result;
}

bool Pool::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}
int Pool::open_count() const {
  std::lock_guard lock(mu_);
  // Includes leased connections and those still being opened, so it can exceed the idle count.
  return open_;
}
int Pool::idle_count() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(idle_.size());
}

}  // namespace mw::sql
