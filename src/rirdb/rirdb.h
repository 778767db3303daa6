// The registries index: a local copy of the abuse mailboxes that the RIPE
// NCC and AFRINIC publish in their database dumps. Dumps are downloaded
// when they changed (by entity tag) into a directory of the state
// directory, read twice (contacts, then address blocks) and written into
// one SQLite file, registries.db, that maps every inetnum and inet6num
// block to its abuse mailbox. The abuse-contact lookup asks it first.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/client.h"
#include "net/addr.h"
#include "timeutil/time.h"

namespace mw::json {
class Writer;
}
namespace mw::log {
class Logger;
}
namespace mw::sql {
class Pool;
}

namespace mw::rirdb {

// One indexed block and its desk. Lo and Hi are unset when the stored
// bounds were of no address length.
struct Block {
  net::Addr Lo;
  net::Addr Hi;
  std::string Email;   // lower case
  std::string Source;  // the registry's name, "ripe" or "afrinic"
};

// The build state of one registry as the index file records it.
struct SourceStatus {
  std::string Name;
  int64_t Blocks = 0;
  timeutil::Time BuiltAt;  // zero when never built
  std::string Error;       // why its last build failed, or empty
  // Keys name, blocks, built_at (left out when zero), error (left out when
  // empty).
  void WriteJSON(json::Writer& w) const;
  friend bool operator==(const SourceStatus&, const SourceStatus&) = default;
};

// One registry of the built-in table.
struct registry {
  std::string_view Name;
  std::vector<std::string_view> Paths;  // the dumps on its download server, fetched in this order
  std::string_view Acknowledgement;    // the sentence owner reports quote for its contacts
};

// The built-in table: ripe, then afrinic.
const std::vector<registry>& knownRegistries();
// The table's names, sorted: "afrinic", "ripe".
std::vector<std::string> Names();
// The acknowledgement of the registry named source; empty for any other
// source (a desk found by DNS or RDAP, or set by hand).
std::string_view Acknowledgement(std::string_view source);

// Whether text is one plain mail address fit for a To header and an SMTP
// recipient: one "@" with text on both sides, no white space, control
// character, quote, comma, semicolon or angle bracket, at most 254 bytes.
bool PlainMailbox(std::string_view text);

// The body of a download: reads up to n bytes, 0 at its end. Dropping it
// closes the transfer.
using BodyReader = std::function<Result<size_t>(char* buf, size_t n)>;

// One conditional download's answer.
struct Fetched {
  BodyReader Body;  // empty when not modified
  std::string Tag;  // to send back next time
  bool NotModified = false;
};

// Downloads url unless its copy tagged etag (empty: none held) is current.
// A transport failure or a status other than 200 and 304 is an error.
using FetchFunc = std::function<Result<Fetched>(const Context& ctx, const std::string& url,
                                                const std::string& etag)>;

// The built-in download: a GET with If-None-Match when a tag is held, a
// 30-minute limit on the whole exchange, "HTTP %d" for a status other than
// 200 and 304; the tag kept is the answer's ETag, else its Last-Modified.
// options holds what else the client needs (a test's authority).
FetchFunc httpFetch(http::ClientOptions options = {});

// The index, one per process. Set the fields, then call Open; any number
// of lookups may run beside one build.
class DB {
 public:
  DB();
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  std::string Dir;                 // the dumps and registries.db
  const log::Logger* Log = nullptr;  // none: nothing is logged
  FetchFunc Fetch;                 // none: httpFetch()
  // The registries' download servers (scheme and host); the dumps' paths
  // come from the table.
  std::string RIPEServer = "https://ftp.ripe.net";
  std::string AFRINICServer = "https://ftp.afrinic.net";
  // A downloaded dump larger than this, or a dump whose text is larger
  // than MaxText, fails its registry: a hostile server cannot fill the
  // disk or keep a build reading for ever.
  int64_t MaxDownload = int64_t{2} << 30;
  int64_t MaxText = int64_t{32} << 30;
  // The clock of build times; the system's when unset.
  std::function<timeutil::Time()> Now;

  // Set while a build runs.
  std::atomic<bool> Building{false};
  // Unix seconds of the start of the last Build of this process; 0 before.
  std::atomic<int64_t> LastRun{0};
  // The error text of the last Build; empty after a good one.
  std::string LastErr() const;

  // Opens registries.db read-only (at most 4 connections) when it exists
  // and loads each registry's state from it; a missing file leaves the
  // index closed and is no error. Only a failure to open it is returned.
  mw::Status Open();
  // Each registry's state and whether the index is open.
  std::pair<std::map<std::string, SourceStatus>, bool> Status() const;
  // The block that holds addr (a mapped IPv4 address as IPv4): of the 64
  // blocks starting nearest at or below it, the first that reaches it —
  // the latest start, then the narrowest. Nothing when no index is open,
  // addr is invalid, or any read fails.
  std::optional<Block> LookupBlock(const net::Addr& addr) const;
  // Rebuilds the index from the named registries' dumps, one build at a
  // time ("a build is already running"). Without force, when no dump
  // changed the index stays as it was. A registry that fails is in the new
  // index with its error and no blocks; its name, ": " and the error go
  // into the returned error (all joined by "; ") and LastErr.
  mw::Status Build(const Context& ctx, const std::vector<std::string>& names, bool force);

  // The URL of one dump of the named registry.
  std::string urlOf(const registry& r, std::string_view path) const;

 private:
  mw::Status openLocked();
  mw::Status build(const Context& ctx, const std::vector<std::string>& names, bool force);
  std::map<std::string, std::string> etags() const;
  timeutil::Time now() const;

  mutable std::shared_mutex mu_;  // over db_ and status_
  std::shared_ptr<sql::Pool> db_;
  std::map<std::string, SourceStatus> status_;
  mutable std::mutex errMu_;
  std::string lastErr_;
};

}  // namespace mw::rirdb
