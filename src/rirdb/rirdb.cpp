/*
 * Builds a SQLite index of address blocks from registry dumps and answers lookups from it. A build
 * fetches the dumps, gathers contacts in memory, writes blocks to a temporary file, renames that
 * file over the old index and reopens it read-only. Lookups copy the shared pool pointer under a
 * shared lock and query outside it, so a build blocks them only during the swap. Entity tags live
 * inside the index, so they are replaced together with the blocks. The failure of one registry is
 * collected and reported at the end, while the others still go into the new index.
 */
#include "rirdb/rirdb.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "base/format.h"
#include "files/files.h"
#include "http/within.h"
#include "json/writer.h"
#include "log/log.h"
#include "rirdb/dump.h"
#include "sql/sql.h"
#include "text/text.h"

namespace mw::rirdb {

namespace {

constexpr std::string_view kIndex = "registries.db";
constexpr auto kDownloadTimeout = std::chrono::minutes(30);
// Caps the rows one lookup reads, so an address that follows a crowd of narrow blocks still costs
// a bounded scan; a wider block beyond the cap is not found.
constexpr int kLookupRows = 64;

// lo and hi are raw address bytes, most significant first, so SQLite's byte-wise blob order is
// also numeric address order. family keeps 4-byte and 16-byte keys apart. The index that lookups
// need is not made here but after the rows are in.
constexpr std::string_view kSchema =
    "PRAGMA journal_mode=OFF;"
    "PRAGMA synchronous=OFF;"
    "CREATE TABLE blocks (family INTEGER NOT NULL, lo BLOB NOT NULL, hi BLOB NOT NULL, "
    "email TEXT NOT NULL, source TEXT NOT NULL);"
    "CREATE TABLE sources (name TEXT PRIMARY KEY, blocks INTEGER NOT NULL, built_at INTEGER NOT "
    "NULL, error TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE etags (url TEXT PRIMARY KEY, etag TEXT NOT NULL);";

// The names act as keys: they choose the server in urlOf, fill blocks.source and are what callers
// pass to Build. Each dump is saved under the last part of its path, so those parts must differ
// across the whole table.
const std::vector<registry> kRegistries = {
    {"ripe",
     {"/ripe/dbase/split/ripe.db.role.gz", "/ripe/dbase/split/ripe.db.organisation.gz",
      "/ripe/dbase/split/ripe.db.inetnum.gz", "/ripe/dbase/split/ripe.db.inet6num.gz"},
     "The recipient address is the abuse contact the RIPE Database publishes for this block (data "
     "of the RIPE NCC, used under the RIPE Database Terms and Conditions). If you are not the right "
     "contact, please ask your LIR to update the abuse-c."},
    {"afrinic",
     {"/pub/dbase/afrinic.db.gz"},
     "The recipient address is the abuse contact the AFRINIC database publishes for this block "
     "(data of AFRINIC, used under its Database Terms and Conditions). If you are not the right "
     "contact, please ask your registry to update the record."},
};

// "/ripe/dbase/split/ripe.db.role.gz" gives "ripe.db.role.gz"; text without a slash is returned
// whole.
std::string fileOf(std::string_view url_or_path) {
  size_t slash = url_or_path.rfind('/');
  return std::string(slash == std::string_view::npos ? url_or_path : url_or_path.substr(slash + 1));
}

// Any stat failure counts as absent, a permission error included.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Upper case of an ASCII handle, into out (reused between calls).
void upperInto(std::string_view s, std::string& out) {
  out.assign(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
}

std::string lower(std::string_view s) { return text::ToLower(s); }

// Only 4 and 16 bytes make an address; any other length gives the unset one instead of reaching
// FromBytes.
net::Addr addrOf(std::string_view bytes) {
  if (bytes.size() != 4 && bytes.size() != 16) return {};
  return net::Addr::FromBytes(bytes);
}

// Writes body to target through target.part, at most max bytes; the part
// file is removed on any failure. The body is dropped (closed) on return.
Status saveTo(const std::string& target, BodyReader body, int64_t max) {
  // The part file sits beside target, on the same file system, so the final rename replaces the
  // old dump in one step and a failed download leaves that dump untouched.
  const std::string part = target + ".part";
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(Errorf("open %s: %s", part, files::ErrnoText(errno)));
  auto fail = [&](Error e) {
    ::close(fd);
    ::unlink(part.c_str());
    return Fail(std::move(e));
  };
  std::vector<char> buf(1 << 16);
  int64_t total = 0;
  for (;;) {
    auto n = body(buf.data(), buf.size());
    if (!n) return fail(n.error());
    if (*n == 0) break;
    total += static_cast<int64_t>(*n);
    // Checked before the write, so the part file never grows past max; a body of exactly max bytes
    // is accepted.
    if (total > max) return fail(Errorf("larger than %d bytes", max));
    if (auto st = files::WriteAll(fd, {buf.data(), *n}, part); !st) return fail(st.error());
  }
  // Ends the transfer before the file is closed and renamed, which need nothing more from the
  // server.
  body = nullptr;
  // close can report a write error that came late, so its result decides whether the file may
  // replace target. The fail helper is not used from here on because it would close fd a second
  // time.
  if (::close(fd) != 0) {
    Error e = Errorf("close %s: %s", part, files::ErrnoText(errno));
    ::unlink(part.c_str());
    return Fail(std::move(e));
  }
  if (::rename(part.c_str(), target.c_str()) != 0) {
    Error e = Errorf("rename %s: %s", part, files::ErrnoText(errno));
    ::unlink(part.c_str());
    return Fail(std::move(e));
  }
  return {};
}

// The temporary index while a build writes it: closed and removed on every
// way out unless it was moved into place.
struct tempIndex {
  std::string path;
  std::unique_ptr<sql::Conn> conn;
  // The connection is closed before its file is removed. An emptied path means the file now
  // belongs to the index and must stay.
  ~tempIndex() {
    if (conn) (void)conn->Close();
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

void SourceStatus::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("name", Name).Field("blocks", Blocks);
  if (!BuiltAt.IsZero()) w.Field("built_at", BuiltAt);
  w.FieldOmitEmpty("error", Error);
  w.EndObject();
}

const std::vector<registry>& knownRegistries() { return kRegistries; }

std::vector<std::string> Names() {
  std::vector<std::string> out;
  for (const registry& r : kRegistries) out.emplace_back(r.Name);
  std::sort(out.begin(), out.end());
  return out;
}

std::string_view Acknowledgement(std::string_view source) {
  for (const registry& r : kRegistries) {
    if (r.Name == source) return r.Acknowledgement;
  }
  return {};
}

bool PlainMailbox(std::string_view s) {
  if (s.empty() || s.size() > 254) return false;
  size_t at = s.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == s.size() ||
      s.find('@', at + 1) != std::string_view::npos) {
    return false;
  }
  // The bytes are read as unsigned so that those from 0x80 up pass; as negative signed chars they
  // would fall under the 0x20 test. CR and LF are below 0x20 and are refused there.
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f || c == '"' || c == '\'' || c == ',' || c == ';' || c == '<' ||
        c == '>') {
      return false;
    }
  }
  return true;
}

FetchFunc httpFetch(http::ClientOptions options) {
  options.timeout = kDownloadTimeout;
  // A dump asked for over TLS never comes from a server in the clear.
  options.refuse_downgrade = true;
  // Shared by every copy of the returned function, so the client lives as long as the last of
  // them.
  auto client = std::make_shared<const http::Client>(options);
  return [client](const Context& ctx, const std::string& url,
                  const std::string& etag) -> Result<Fetched> {
    http::ClientRequest req;
    req.url = url;
    req.header.Set("User-Agent", "moatwarden-controller (registry dump for abuse contacts)");
    if (!etag.empty()) req.header.Set("If-None-Match", etag);
    auto opened = http::OpenWithin(ctx, *client, req);
    if (!opened) return Fail(opened.error());
    // std::function needs a copyable callable, so the stream is held by a shared pointer; the
    // transfer ends when the last copy of the reader goes.
    std::shared_ptr<http::ClientStream> stream = std::move(*opened);
    const int status = stream->status();
    // The held tag is handed back so that the caller can store it again; without that, the next
    // build would have no tag to send.
    if (status == 304) return Fetched{nullptr, etag, true};
    if (status != 200) return Fail(Errorf("HTTP %d", status));
    // With neither header the tag stays empty, so the next request is unconditional and counts as
    // a change.
    std::string tag = stream->header().Get("ETag");
    if (tag.empty()) tag = stream->header().Get("Last-Modified");
    return Fetched{[stream](char* buf, size_t n) { return stream->Read(buf, n); }, tag, false};
  };
}

DB::DB() = default;

DB::~DB() {
  if (db_) (void)db_->Close();
}

std::string DB::LastErr() const {
  std::lock_guard l(errMu_);
  return lastErr_;
}

timeutil::Time DB::now() const { return Now ? Now() : timeutil::Time::Now(); }

std::string DB::urlOf(const registry& r, std::string_view path) const {
  // Every name but "ripe" goes to the AFRINIC server, so a third registry in the table needs its
  // own branch here.
  const std::string& server = r.Name == "ripe" ? RIPEServer : AFRINICServer;
  return server + std::string(path);
}

mw::Status DB::Open() {
  std::unique_lock l(mu_);
  return openLocked();
}

// The caller must hold mu_ exclusively, as db_ and status_ are both replaced. Used by Open and,
// after the swap, by build.
mw::Status DB::openLocked() {
  if (db_) {
    (void)db_->Close();
    db_.reset();
  }
  const std::string path = Dir + "/" + std::string(kIndex);
  if (!exists(path)) return {};
  sql::Options o;
  o.read_only = true;
  auto pool = sql::Pool::Open(path, o, 4);
  if (!pool) return Fail(pool.error());
  db_ = std::move(*pool);
  status_.clear();
  auto rows = db_->Query("SELECT name, blocks, built_at, error FROM sources");
  // The states are extra information: when they can't be read, the index stays open for lookups
  // and status_ stays empty.
  if (!rows) return {};
  std::map<std::string, SourceStatus> got;
  auto st = rows->Each([&](sql::Rows& r) {
    SourceStatus s;
    s.Name = r.Text(0);
    s.Blocks = r.Int(1);
    if (int64_t at = r.Int(2); at > 0) s.BuiltAt = timeutil::Time::Unix(at).UTC();
    s.Error = r.Text(3);
    got[s.Name] = std::move(s);
  });
  // Filled in a local map and moved only after a complete read, so status_ never shows half of the
  // registries.
  if (st) status_ = std::move(got);
  return {};
}

std::pair<std::map<std::string, SourceStatus>, bool> DB::Status() const {
  std::shared_lock l(mu_);
  return {status_, db_ != nullptr};
}

std::optional<Block> DB::LookupBlock(const net::Addr& addr) const {
  std::shared_ptr<sql::Pool> db;
  {
    std::shared_lock l(mu_);
    // The copy keeps the pool object alive after the lock is gone, even if a build resets db_
    // meanwhile.
    db = db_;
  }
  if (!db || !addr.IsValid()) return std::nullopt;
  // IPv4 blocks are stored with 4-byte bounds under family 4, so a mapped address must lose its
  // IPv6 form before the key is made.
  const net::Addr a = addr.Unmap();
  const int family = a.Is4() ? 4 : 6;
  const std::string key = a.AsBytes();
  auto rows = db->Query(
      "SELECT lo, hi, email, source FROM blocks WHERE family = ? AND lo <= ? ORDER BY lo DESC, hi "
      "LIMIT ?",
      {family, sql::BlobView{key.data(), key.size()}, kLookupRows});
  if (!rows) return std::nullopt;
  for (;;) {
    auto more = rows->Next();
    if (!more || !*more) return std::nullopt;
    std::string_view hi = rows->TextView(1);
    // Byte order, then the shorter first, as SQLite compares blobs.
    int c = std::memcmp(hi.data(), key.data(), std::min(hi.size(), key.size()));
    if (c < 0 || (c == 0 && hi.size() < key.size())) continue;
    Block b;
    b.Lo = addrOf(rows->TextView(0));
    b.Hi = addrOf(hi);
    b.Email = rows->Text(2);
    b.Source = rows->Text(3);
    return b;
  }
}

// Any failure gives an empty or partial map; a missing tag only makes the next download of that
// dump unconditional.
std::map<std::string, std::string> DB::etags() const {
  std::shared_ptr<sql::Pool> db;
  {
    std::shared_lock l(mu_);
    db = db_;
  }
  std::map<std::string, std::string> out;
  if (!db) return out;
  auto rows = db->Query("SELECT url, etag FROM etags");
  if (!rows) return out;
  (void)rows->Each([&](sql::Rows& r) { out[r.Text(0)] = r.Text(1); });
  return out;
}

mw::Status DB::Build(const Context& ctx, const std::vector<std::string>& names, bool force) {
  bool idle = false;
  // The flag goes from false to true in one atomic step, so of two callers at once just one
  // proceeds. The refused caller returns before LastRun and LastErr are touched.
  if (!Building.compare_exchange_strong(idle, true)) return Fail("a build is already running");
  struct clear {
    std::atomic<bool>& flag;
    ~clear() { flag.store(false); }
  } clear_on_return{Building};
  LastRun.store(now().Unix());
  mw::Status st = build(ctx, names, force);
  {
    // Stored while Building is still set, since the guard clears the flag on return; whoever sees
    // the flag drop can already read this build's result.
    std::lock_guard l(errMu_);
    lastErr_ = st ? "" : st.error().message();
  }
  return st;
}

namespace {

// What one registry's build shares with the whole build.
struct buildState {
  const Context& ctx;
  const std::map<std::string, std::string>& tags;
  std::map<std::string, std::string> newTags;
  bool changed = false;
  sql::Conn* out = nullptr;
};

}  // namespace

// One registry: its dumps fetched when changed, its contacts read, its
// blocks written in one transaction. Returns the number of blocks.
static Result<int64_t> buildSource(const DB& db, const registry& reg, const FetchFunc& fetch,
                                   buildState& b, const log::Logger* log) {
  std::vector<std::string> paths;
  // All dumps of the registry are brought up to date before any is read, and the first failure
  // ends this registry.
  for (std::string_view p : reg.Paths) {
    const std::string url = db.urlOf(reg, p);
    const std::string file = fileOf(p);
    const std::string path = db.Dir + "/" + file;
    auto held = b.tags.find(url);
    auto got = fetch(b.ctx, url, held == b.tags.end() ? "" : held->second);
    if (!got) return Fail(Errorf("%s: %w", file, got.error()));
    // Only raised, never lowered: one changed dump in any registry makes the whole index be
    // written anew.
    if (!got->NotModified) b.changed = true;
    if (got->Body) {
      if (auto st = saveTo(path, std::move(got->Body), db.MaxDownload); !st) {
        return Fail(Errorf("%s: %w", file, st.error()));
      }
    } else if (!exists(path)) {
      // The server says the copy is current, but there is no copy in Dir to read, so the registry
      // fails instead of being built from fewer dumps.
      return Fail(Errorf("%s: not downloaded", file));
    }
    // Recorded only once the file is in place. After a failed download the new index holds no tag
    // for this URL, so the next build asks without one.
    b.newTags[url] = got->Tag;
    paths.push_back(path);
  }

  // Pass 1: the desks by handle, and each organisation's abuse-c.
  std::unordered_map<std::string, std::string> contacts;
  // Maps an organisation's handle to the handle of its abuse-c, not to a mailbox, because the
  // contact it names may come later in the dumps.
  std::unordered_map<std::string, std::string> orgs;
  std::string handle;
  auto contactTypes = [](std::string_view t) {
    return t == "organisation" || t == "role" || t == "person" || t == "irt";
  };
  // A separate pass over all files, since a block may name a contact that stands after it or in
  // another file.
  for (const std::string& path : paths) {
    auto contactKeys = [](std::string_view k) {
      return k == "abuse-c" || k == "abuse-mailbox" || k == "nic-hdl" || k == "irt" || k == "organisation";
    };
    auto st = readObjects(b.ctx, path, db.MaxText, contactTypes, [&](std::string_view type, std::span<const attr> a) {
      if (type == "organisation") {
        std::string_view abuse = first(a, "abuse-c");
        if (abuse.empty()) return;
        upperInto(abuse, handle);
        // Needs its own string: handle already holds the abuse-c that is stored as the value.
        std::string org;
        upperInto(first(a, "organisation"), org);
        orgs[std::move(org)] = handle;
        return;
      }
      std::string mailbox = lower(first(a, "abuse-mailbox"));
      // A mailbox that is not one plain address would end up in To
      // headers and recipients as it is written.
      if (!PlainMailbox(mailbox)) return;
      if (std::string_view nic = first(a, "nic-hdl"); !nic.empty()) {
        upperInto(nic, handle);
        // A handle seen twice keeps the later mailbox.
        contacts[handle] = mailbox;
      }
      // An irt object is referred to by its own name through mnt-irt, so that name becomes a key
      // as well.
      if (type == "irt") {
        upperInto(first(a, "irt"), handle);
        contacts[handle] = mailbox;
      }
    }, contactKeys);
    // The error already carries the file name, so no prefix is added as for downloads.
    if (!st) return Fail(st.error());
  }

  // Pass 2: the blocks.
  auto tx = b.out->Exec("BEGIN");
  if (!tx) return Fail(tx.error());
  struct rollback {
    sql::Conn* c;
    bool done = false;
    ~rollback() {
      if (!done) (void)c->Exec("ROLLBACK");
    }
  } undo{b.out};
  // One statement prepared for the whole registry, bound and stepped per
  // block: the table gets millions of rows.
  struct statement {
    sqlite3_stmt* st = nullptr;
    ~statement() { sqlite3_finalize(st); }
  } insert;
  if (sqlite3_prepare_v2(b.out->handle(), "INSERT INTO blocks (family, lo, hi, email, source) VALUES (?, ?, ?, ?, ?)",
                         -1, &insert.st, nullptr) != SQLITE_OK) {
    return Fail(Errorf("preparing the insert: %s", sqlite3_errmsg(b.out->handle())));
  }
  // Tries abuse-c, mnt-irt, the organisation's abuse-c, admin-c and tech-c in turn, and moves on
  // when a handle has no usable mailbox. With abuse-c NOMAIL-RIPE, which has none, and org
  // ORG-EX1-RIPE, the answer is the mailbox of ORGABUSE-RIPE. The pointer returned leads into
  // contacts, which must not change during this pass.
  auto mailboxOf = [&](std::span<const attr> a) -> const std::string* {
    auto look = [&](std::string_view h) -> const std::string* {
      if (h.empty()) return nullptr;
      // Dumps write the same handle in differing case; both maps are keyed in upper case, so every
      // lookup folds first. handle is scratch space and is overwritten by each call.
      upperInto(h, handle);
      auto it = contacts.find(handle);
      return it == contacts.end() || it->second.empty() ? nullptr : &it->second;
    };
    if (auto* m = look(first(a, "abuse-c"))) return m;
    if (auto* m = look(first(a, "mnt-irt"))) return m;
    if (std::string_view org = first(a, "org"); !org.empty()) {
      upperInto(org, handle);
      if (auto it = orgs.find(handle); it != orgs.end()) {
        if (auto c = contacts.find(it->second); c != contacts.end() && !c->second.empty()) return &c->second;
      }
    }
    if (auto* m = look(first(a, "admin-c"))) return m;
    return look(first(a, "tech-c"));
  };
  int64_t count = 0;
  const std::string source(reg.Name);
  auto blockTypes = [](std::string_view t) { return t == "inetnum" || t == "inet6num"; };
  auto blockKeys = [](std::string_view k) {
    return k == "abuse-c" || k == "mnt-irt" || k == "org" || k == "admin-c" || k == "tech-c";
  };
  for (const std::string& path : paths) {
    auto st = readObjects(b.ctx, path, db.MaxText, blockTypes, [&](std::string_view type, std::span<const attr> a) {
      std::optional<Bounds> bounds;
      int family = 4;
      if (type == "inetnum") {
        bounds = parseRange4(first(a, "inetnum"));
      } else {
        // Host bits are cleared: 2001:db8:1234::1/48 gives 2001:db8:1234:: as the lower bound.
        bounds = prefixBounds(text::TrimSpace(first(a, "inet6num")));
        family = 6;
      }
      if (!bounds) return;
      const std::string* mailbox = mailboxOf(a);
      // A block without a mailbox gets no row, so an address in it can still be answered by a
      // wider block around it.
      if (mailbox == nullptr) return;
      sqlite3_bind_int(insert.st, 1, family);
      // SQLITE_STATIC makes SQLite keep the pointers without copying. The bounds, the mailbox and
      // source all outlive the step below, and each parameter is bound again for the next block.
      sqlite3_bind_blob(insert.st, 2, bounds->lo.data(), static_cast<int>(bounds->lo.size()), SQLITE_STATIC);
      sqlite3_bind_blob(insert.st, 3, bounds->hi.data(), static_cast<int>(bounds->hi.size()), SQLITE_STATIC);
      sqlite3_bind_text(insert.st, 4, mailbox->data(), static_cast<int>(mailbox->size()), SQLITE_STATIC);
      sqlite3_bind_text(insert.st, 5, source.data(), static_cast<int>(source.size()), SQLITE_STATIC);
      // Counts stored rows only, so skipped blocks don't show in the registry's number.
      if (sqlite3_step(insert.st) == SQLITE_DONE) ++count;
      sqlite3_reset(insert.st);
    }, blockKeys);
    if (!st) return Fail(st.error());
  }
  if (auto c = b.out->Exec("COMMIT"); !c) return Fail(c.error());
  undo.done = true;
  if (log) {
    log->Info("registries: built", {{"source", source},
                                    {"blocks", count},
                                    {"contacts", static_cast<int64_t>(contacts.size())}});
  }
  return count;
}

// Starts from an empty file, so the new index holds just the registries in names. The old index
// serves lookups until the swap, and every return before that leaves it in place while tmp removes
// the unfinished file.
mw::Status DB::build(const Context& ctx, const std::vector<std::string>& names, bool force) {
  if (auto st = files::MkdirAll(Dir, 0750); !st) return st;
  // Tags come from the open index; when none is open the map is empty and every dump is downloaded
  // again.
  const std::map<std::string, std::string> held = etags();

  tempIndex tmp;
  // A file of this name left by an interrupted run would already hold the tables and make the
  // schema script fail, so it is removed first.
  tmp.path = Dir + "/" + std::string(kIndex) + ".tmp";
  ::unlink(tmp.path.c_str());
  {
    sql::Options o;
    auto c = sql::Conn::Open(tmp.path, o);
    if (!c) return Fail(c.error());
    tmp.conn = std::move(*c);
  }
  if (auto st = tmp.conn->ExecScript(kSchema); !st) return st;

  const FetchFunc fetch = Fetch ? Fetch : httpFetch();
  // force is the starting value of changed. Fetches stay conditional even then, so a forced build
  // rereads unchanged dumps from disk instead of downloading them. held and the connection outlive
  // b, which only refers to them.
  buildState b{ctx, held, {}, force, tmp.conn.get()};
  std::vector<std::string> errs;
  for (const std::string& name : names) {
    auto reg = std::find_if(kRegistries.begin(), kRegistries.end(),
                            [&](const registry& r) { return r.Name == name; });
    if (reg == kRegistries.end()) {
      // An unknown name gets no row in sources, just an entry in the returned error.
      errs.push_back(name + ": no such registry");
      continue;
    }
    auto n = buildSource(*this, *reg, fetch, b, Log);
    std::string why = n ? "" : n.error().message();
    (void)tmp.conn->Exec("INSERT INTO sources (name, blocks, built_at, error) VALUES (?, ?, ?, ?)",
                         {name, n ? *n : int64_t{0}, now().Unix(), why});
    if (!n) errs.push_back(name + ": " + why);
  }
  // A build stopped from outside failed for that alone: the index in place
  // stays, rather than one whose registries all failed.
  if (ctx.Stopped()) return ctx.Err();

  // An error rules this shortcut out even if nothing changed, because the new state of the failing
  // registry has to be recorded.
  if (!b.changed && errs.empty()) {
    if (Log) Log->Info("registries: dumps unchanged, kept");
    return {};
  }
  for (const auto& [url, tag] : b.newTags) {
    (void)tmp.conn->Exec("INSERT INTO etags (url, etag) VALUES (?, ?)", {url, tag});
  }
  // Made once over the finished table, which is cheaper than updating it on each insert. It serves
  // the lookup's filter on family and lo and its descending order.
  if (auto st = tmp.conn->ExecScript("CREATE INDEX blocks_lo ON blocks (family, lo);"); !st) return st;
  // Must succeed before the rename, so that a file whose last writes failed doesn't replace the
  // index.
  if (auto st = tmp.conn->Close(); !st) return st;
  tmp.conn.reset();

  const std::string path = Dir + "/" + std::string(kIndex);
  {
    // Exclusive from closing the old pool until the new one is open, so no lookup can take a
    // pointer to either in between.
    std::unique_lock l(mu_);
    if (db_) {
      (void)db_->Close();
      db_.reset();
    }
    if (::rename(tmp.path.c_str(), path.c_str()) != 0) {
      return Fail(Errorf("rename %s: %s", tmp.path, files::ErrnoText(errno)));
    }
    // The file is now the index itself; tmp has nothing left to remove.
    tmp.path.clear();
    if (auto st = openLocked(); !st) return st;
  }
  // The new index is already in use at this point: an error returned from here on means that some
  // registries failed, not that the swap did.
  if (errs.empty()) return {};
  std::string joined;
  for (const std::string& e : errs) {
    if (!joined.empty()) joined += "; ";
    joined += e;
  }
  return Fail(joined);
}

}  // namespace mw::rirdb
