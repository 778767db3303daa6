// The SQL layer over SQLite: connections opened with their settings, pools of
// them with checkout by value, a prepared-statement cache per connection,
// transactions that roll back unless committed, typed binding and reading.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/hash.h"
#include "sql/turns.h"

struct sqlite3;
struct sqlite3_stmt;

namespace mw::sql {

// QueryRow found no row ("sql: no rows in result set").
extern const ErrorKind kNoRows;
// A UNIQUE or PRIMARY KEY constraint refused the statement.
extern const ErrorKind kUnique;
// The pool or connection was closed ("sql: database is closed").
extern const ErrorKind kClosed;

// The codes of a failure that came from SQLite, attached to its Error.
struct Code {
  int primary = 0;   // SQLITE_BUSY, SQLITE_CONSTRAINT, ...
  int extended = 0;  // SQLITE_CONSTRAINT_UNIQUE, ...
};

// The extended result code of the first SQLite failure along the chain, or 0.
int ExtendedCode(const Error& e);
// Whether the failure is a UNIQUE or PRIMARY KEY violation.
bool IsUnique(const Error& e);

// Bytes bound or read as a BLOB.
using Bytes = std::vector<uint8_t>;
struct BlobView {
  const void* data = nullptr;
  size_t size = 0;
};

// One bound parameter. Texts and blobs are held by reference: an Arg lives
// only for the call it is made for.
class Arg {
 public:
  enum class Type { kNull, kInt, kReal, kText, kBlob };
  Arg(std::nullptr_t) : type_(Type::kNull) {}
  Arg(bool b) : type_(Type::kInt), i_(b ? 1 : 0) {}
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>) Arg(T v)
      : type_(Type::kInt), i_(static_cast<int64_t>(v)) {}
  Arg(double v) : type_(Type::kReal), f_(v) {}
  Arg(const char* s) : type_(Type::kText), s_(s ? s : "") {}
  Arg(std::string_view s) : type_(Type::kText), s_(s) {}
  Arg(const std::string& s) : type_(Type::kText), s_(s) {}
  Arg(BlobView b) : type_(Type::kBlob), s_(static_cast<const char*>(b.data), b.size) {}
  Arg(const Bytes& b) : type_(Type::kBlob), s_(reinterpret_cast<const char*>(b.data()), b.size()) {}

  Type type() const { return type_; }
  int64_t i() const { return i_; }
  double f() const { return f_; }
  std::string_view s() const { return s_; }

 private:
  Type type_;
  int64_t i_ = 0;
  double f_ = 0;
  std::string_view s_;
};
// The arguments of one statement: a braced list at the call, or a vector
// built at run time. Refers to them; lives only for the call.
class Args {
 public:
  Args() = default;
  Args(std::initializer_list<Arg> l) : list_(l) {}
  Args(const std::vector<Arg>& v) : vec_(&v) {}
  const Arg* begin() const { return vec_ ? vec_->data() : list_.begin(); }
  const Arg* end() const { return begin() + size(); }
  size_t size() const { return vec_ ? vec_->size() : list_.size(); }

 private:
  std::initializer_list<Arg> list_;
  const std::vector<Arg>* vec_ = nullptr;
};

// What a write did.
struct Written {
  int64_t changes = 0;  // rows inserted, updated or deleted by the statement
  int64_t last_id = 0;  // the connection's last inserted row id
};

// How a connection is opened. Unset sizes leave SQLite's defaults.
struct Options {
  bool read_only = false;
  int busy_timeout_ms = 30000;
  std::string journal_mode;  // "WAL", or empty to keep the file's
  std::string synchronous;   // "NORMAL", or empty
  int64_t cache_kib = 0;     // page cache per connection in KiB; 0: default
  int64_t mmap_bytes = -1;   // memory-map size; -1: default
  bool temp_store_memory = false;
  bool immediate = true;  // Begin takes the write lock at once
  // When set, every immediate transaction and every writing statement run
  // outside a transaction first waits for its turn in this queue, shared
  // with the other processes on the file; busy_timeout_ms bounds the wait.
  std::shared_ptr<Turns> turns;
  // Runs on every new connection once its settings are applied, before its
  // first use (hooks of the connection's owner).
  std::function<void(sqlite3*)> on_open;
};

class Conn;
class Pool;
class Lease;

// A statement kept prepared by its connection, lent to one user at a time.
struct CachedStmt {
  sqlite3_stmt* stmt = nullptr;
  bool in_use = false;
};

// The rows of one query. Holds its statement (and, for a query made on a pool,
// the connection) until it is destroyed; a Rows must not outlive its Conn.
class Rows {
 public:
  Rows(Rows&& o) noexcept;
  Rows& operator=(Rows&& o) noexcept;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  ~Rows();

  // Steps to the next row: true when there is one, false after the last.
  Result<bool> Next();

  int ColumnCount() const;
  std::string_view ColumnName(int col) const;
  bool IsNull(int col) const;
  int64_t Int(int col) const;
  double Real(int col) const;
  std::string Text(int col) const;
  // Valid until the next call of Next.
  std::string_view TextView(int col) const;
  Bytes Blob(int col) const;

  // Calls f(*this) for each remaining row; stops at the first step error.
  template <class F>
  Status Each(F&& f) {
    for (;;) {
      auto more = Next();
      if (!more) return Fail(std::move(more.error()));
      if (!*more) return {};
      f(*this);
    }
  }

  // Reads column 0, 1, ... into the given variables (integers, bool, double,
  // std::string, Bytes, or std::optional of one of them for a nullable column).
  template <class... T>
  void Scan(T&... out) const {
    int col = 0;
    (Read(col++, out), ...);
  }

  void Read(int col, int64_t& v) const { v = Int(col); }
  void Read(int col, bool& v) const { v = Int(col) != 0; }
  void Read(int col, double& v) const { v = Real(col); }
  void Read(int col, std::string& v) const { v = Text(col); }
  void Read(int col, Bytes& v) const { v = Blob(col); }
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> &&
           !std::is_same_v<T, int64_t>) void Read(int col, T& v) const {
    v = static_cast<T>(Int(col));
  }
  template <class T>
  void Read(int col, std::optional<T>& v) const {
    if (IsNull(col)) {
      v.reset();
    } else {
      T t{};
      Read(col, t);
      v = std::move(t);
    }
  }

 private:
  friend class Conn;
  friend class Pool;
  Rows(Conn* conn, sqlite3_stmt* stmt, CachedStmt* entry);
  void Release();

  std::unique_ptr<Lease> lease_;  // set for queries made on a pool
  Conn* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  CachedStmt* entry_ = nullptr;  // null: the statement is finalized after use
  bool done_ = false;
  bool turn_ = false;  // a writing statement holding its connection's turn
};

// One SQLite connection. Not safe for use by two threads at once; a pool
// hands each connection to one user at a time.
class Conn {
 public:
  // Opens the file at path (created unless read-only) and applies the
  // options' settings. The path is a plain file name, never a URI.
  static Result<std::unique_ptr<Conn>> Open(const std::string& path, const Options& options);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs one statement with its arguments to completion.
  Result<Written> Exec(std::string_view sql, Args args = {});
  // Runs a script of several statements without arguments, in order,
  // stopping at the first failure.
  Status ExecScript(std::string_view script);
  // Starts a query; read its rows with Next.
  Result<Rows> Query(std::string_view sql, Args args = {});
  // Reads the first row of a query into out; kNoRows when there is none.
  template <class... T>
  Status QueryRow(std::string_view sql, Args args, T&... out) {
    auto rows = Query(sql, args);
    if (!rows) return Fail(std::move(rows.error()));
    return ScanFirst(*rows, out...);
  }

  // BEGIN IMMEDIATE (or a deferred BEGIN when the options say so).
  Status Begin();
  // Whether a transaction is open on the connection.
  bool InTransaction() const;

  int64_t LastInsertId() const;
  int64_t Changes() const;
  const Options& options() const { return options_; }
  // The SQLite handle, for what this layer does not wrap.
  sqlite3* handle() const { return db_; }
  // Finalizes the cached statements and closes the handle; the Conn is
  // unusable afterwards. Every Rows of it must be gone.
  Status Close();
  // Number of statements kept prepared.
  size_t CachedStatements() const { return cache_.size(); }

  template <class... T>
  static Status ScanFirst(Rows& rows, T&... out) {
    auto more = rows.Next();
    if (!more) return Fail(std::move(more.error()));
    if (!*more) return Fail(Error(kNoRows));
    rows.Scan(out...);
    return {};
  }

 private:
  friend class Rows;
  friend class Pool;
  Conn(sqlite3* db, Options options) : db_(db), options_(std::move(options)) {}
  // A prepared statement for sql with args bound; entry is its cache entry,
  // or null when it is to be finalized after use. Texts and blobs are copied
  // when copy is set: a query steps after the arguments are gone.
  Result<sqlite3_stmt*> Prepare(std::string_view sql, Args args, CachedStmt*& entry, bool copy);
  void Unprepare(sqlite3_stmt* stmt, CachedStmt* entry);
  Error Failure(int rc) const;
  // Takes a turn for a writing statement outside a transaction; true when
  // one was taken here (the caller ends it with EndTurn).
  bool TurnFor(sqlite3_stmt* stmt);
  // Ends the held turn once no transaction is open.
  void EndTurn();

  sqlite3* db_;
  Options options_;
  Turn turn_;
  // Entries are never erased while the connection is open: Rows point at them.
  std::unordered_map<std::string, CachedStmt, TextHash, std::equal_to<>> cache_;
};

// A connection checked out of a pool; handed back when destroyed.
class Lease {
 public:
  Lease(Lease&& o) noexcept : pool_(o.pool_), conn_(std::move(o.conn_)) { o.pool_ = nullptr; }
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  ~Lease();
  Conn* operator->() const { return conn_.get(); }
  Conn& operator*() const { return *conn_; }

 private:
  friend class Pool;
  Lease(Pool* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
  Pool* pool_;
  std::unique_ptr<Conn> conn_;
};

// A transaction on one leased connection. Rolled back when destroyed unless
// Commit succeeded.
class Tx {
 public:
  Tx(Tx&&) noexcept = default;
  Tx& operator=(Tx&&) = delete;
  ~Tx();

  Result<Written> Exec(std::string_view sql, Args args = {}) { return (*lease_)->Exec(sql, args); }
  Status ExecScript(std::string_view script) { return (*lease_)->ExecScript(script); }
  Result<Rows> Query(std::string_view sql, Args args = {}) { return (*lease_)->Query(sql, args); }
  template <class... T>
  Status QueryRow(std::string_view sql, Args args, T&... out) {
    return (*lease_)->QueryRow(sql, args, out...);
  }
  // Ends the transaction; after a failed commit the destructor rolls back.
  Status Commit();
  Status Rollback();
  Conn& conn() { return **lease_; }

 private:
  friend class Pool;
  explicit Tx(Lease lease) : lease_(std::make_unique<Lease>(std::move(lease))) {}
  std::unique_ptr<Lease> lease_;
  bool done_ = false;
};

// A pool of connections to one file, opened on demand up to a limit; idle
// connections stay open. Safe for use from any number of threads.
class Pool {
 public:
  // A pool over path; opens one connection at once so that a file that cannot
  // be opened fails here.
  static Result<std::unique_ptr<Pool>> Open(std::string path, Options options, int max_open);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection, waiting while max_open are in use; kClosed after Close.
  Result<Lease> Get();
  // The same, giving up at the deadline.
  Result<Lease> Get(std::chrono::steady_clock::time_point deadline);
  // Begins a transaction on a connection of its own.
  Result<Tx> Begin();

  Result<Written> Exec(std::string_view sql, Args args = {});
  Status ExecScript(std::string_view script);
  // The rows keep the connection until they are destroyed.
  Result<Rows> Query(std::string_view sql, Args args = {});
  template <class... T>
  Status QueryRow(std::string_view sql, Args args, T&... out) {
    auto lease = Get();
    if (!lease) return Fail(std::move(lease.error()));
    return (*lease)->QueryRow(sql, args, out...);
  }

  // Closes the idle connections and refuses new checkouts; connections still
  // out are closed when handed back. Returns the first close failure.
  Status Close();
  bool closed() const;
  int open_count() const;
  int idle_count() const;
  // Connections handed out since the pool opened: one per statement run on
  // the pool, one per transaction.
  uint64_t checkouts() const { return checkouts_.load(std::memory_order_relaxed); }
  const std::string& path() const { return path_; }

 private:
  friend class Lease;
  Pool(std::string path, Options options, int max_open)
      : path_(std::move(path)), options_(std::move(options)), max_open_(max_open) {}
  void Return(std::unique_ptr<Conn> conn);

  std::string path_;
  Options options_;
  int max_open_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;
  bool closed_ = false;
  std::atomic<uint64_t> checkouts_{0};
};

}  // namespace mw::sql
