// The monthly DB-IP download: due checks by month marker, streamed gzip
// download into a temporary file, validation with the reader, atomic
// replacement, and loading into the resolver.
#include "geoip/dbip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <optional>

#include "agent/geoip/reader.h"
#include "base/format.h"
#include "files/files.h"
#include "files/gunzip.h"

namespace mw::geoip {

namespace {

// A month's turn is noticed by the first pass after it, so up to a day late. A kind whose download
// failed keeps its old marker and is tried again by the next pass.
constexpr auto kPassEvery = std::chrono::hours(24);
constexpr auto kDownloadTimeout = std::chrono::seconds(180);

struct EditionText {
  std::string_view key, name, gives;
};
// The order here is the order of the rows Editions returns. Each key also goes into the file name
// and the download URL, so changing one orphans the files already held.
constexpr std::array<EditionText, 3> kEditions = {{
    {"country", "DB-IP Country Lite", "the country an address is in — flags, the map, country lists"},
    {"asn", "DB-IP ASN Lite", "the network (AS) an address belongs to — its operator, AS lists"},
    {"city", "DB-IP City Lite",
     "the city and its point — the map's arcs start there instead of the country's centre"},
}};

// The error number is an argument so that a caller can save errno before a clean-up call such as
// unlink overwrites it.
Error SysError(std::string_view op, const std::string& path, int err) {
  return Errorf("%s %s: %s", op, path, std::strerror(err));
}

// Any stat failure counts as absent, a denied permission as well as a missing file. Symbolic links
// are followed.
bool Exists(const std::string& path, struct stat* st = nullptr) {
  struct stat tmp {};
  return ::stat(path.c_str(), st != nullptr ? st : &tmp) == 0;
}

// The content of a small file, or nullopt when it cannot be read. A
// marker is 7 bytes: a big file is never read whole.
std::optional<std::string> ReadSmall(const std::string& path) {
  auto r = files::ReadFile(path, 4096);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Creates dir and its parents with mode 0755 (before the umask).
Status MkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Errorf("mkdir %s: not a directory", dir));
  }
  // Makes one directory per separator and then the whole path: "/a/b" gives mkdir "/a" at i = 2
  // and "/a/b" at i = 4. Starting at 1 steps over the leading slash, which would otherwise give an
  // empty name.
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    const std::string part = dir.substr(0, i);
    // EEXIST is normal for parents, but mkdir also returns it when a plain file has the name. The
    // stat after the loop catches that case for the last component.
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      return Fail(SysError("mkdir", part, errno));
    }
  }
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail(Errorf("mkdir %s: not a directory", dir));
  }
  return {};
}

}  // namespace


Fetch FetchWith(std::shared_ptr<const http::Client> client) {
  return [client](const std::string& url, std::stop_token stop) -> Result<FetchResponse> {
    http::ClientRequest req;
    req.url = url;
    // The signal outlives the request: the body is read after Open returns.
    struct Cancel {
      http::Signal signal;
      std::optional<std::stop_callback<std::function<void()>>> on_stop;
    };
    auto cancel = std::make_shared<Cancel>();
    // The callback captures a copy of the signal, not the Cancel itself: a Cancel that owned a
    // callback owning it would never be freed. With stop already requested, the callback runs
    // right here, before Open.
    cancel->on_stop.emplace(stop, std::function<void()>([s = cancel->signal] { s.Close(); }));
    req.cancel = cancel->signal;
    auto opened = client->Open(req);
    if (!opened) return std::unexpected(opened.error());
    std::shared_ptr<http::ClientStream> stream = std::move(*opened);
    FetchResponse r;
    r.status = stream->status();
    // The reader shares ownership of the stream and of the stop callback, so both live as long as
    // any copy of it. Dropping the last copy ends the transfer and unregisters the callback.
    r.read = [stream, cancel](char* buf, size_t n) { return stream->Read(buf, n); };
    return r;
  };
}

Fetch DefaultFetch(std::chrono::seconds timeout) {
  http::ClientOptions o;
  o.timeout = timeout;
  return FetchWith(std::make_shared<const http::Client>(o));
}

void Edition::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("key", Key).Field("name", Name).Field("gives", Gives).Field("url", URL);
  w.Field("held", Held).FieldOmitEmpty("bytes", Bytes).FieldOmitEmpty("month", Month);
  w.EndObject();
}

std::string DBIP::path(std::string_view kind) const {
  return Dir + "/dbip-" + std::string(kind) + "-lite.mmdb";
}

std::pair<std::string, std::string> DBIP::Paths() const { return {path("country"), path("asn")}; }

// The month is taken in UTC: 31 December 23:30 at UTC-5 already gives the January of the next
// year. The same string goes into the URL and the marker, so the two agree within a pass.
std::string DBIP::month() const {
  const timeutil::Time now = Now ? Now() : timeutil::Time::Now();
  return now.UTC().Format("2006-01");
}

std::string DBIP::url(std::string_view kind, std::string_view month) const {
  return Sprintf("%s/free/dbip-%s-lite-%s.mmdb.gz", kDBIPBase, kind, month);
}

// A missing file is passed to Load as an empty path, so one of the two is enough. With both
// missing it returns before touching the resolver, which leaves a loaded city in place too.
Status DBIP::LoadExisting() {
  auto [country, asn] = Paths();
  if (!Exists(country)) country.clear();
  if (!Exists(asn)) asn.clear();
  if (country.empty() && asn.empty()) return {};
  if (auto st = Resolver->Load(country, asn); !st) return st;
  const std::string city = cityPath();
  if (City && City() && Exists(city)) return Resolver->LoadCity(city);
  return Resolver->LoadCity("");
}

void DBIP::Run(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    if (!On || On()) (void)Refresh(stop);  // failures are logged by the pass
    std::unique_lock lock(mu);
    // Nothing notifies cv and the predicate is always false, so only the stop request or the full
    // interval ends the wait. Switching On to true therefore takes effect at the next wake-up, not
    // at once.
    cv.wait_for(lock, stop, kPassEvery, [] { return false; });
  }
}

// The lock is held through the downloads and through OnChange, so OnChange must not call Refresh
// on the same object.
Status DBIP::Refresh(std::stop_token stop) {
  std::lock_guard lock(passMu_);
  return pass(stop);
}

Status DBIP::pass(std::stop_token stop) {
  if (auto st = MkdirAll(Dir); !st) return st;
  const std::string m = month();
  std::vector<std::string_view> kinds = {"country", "asn"};
  // An unwanted city is deleted and unloaded before the downloads start, so it goes even when they
  // fail.
  if (City && City()) {
    kinds.push_back("city");
  } else if (Exists(cityPath())) {
    ::unlink(cityPath().c_str());
    ::unlink((cityPath() + ".month").c_str());
    (void)Resolver->LoadCity("");
  }

  std::optional<Error> first;
  int fetched = 0;
  for (std::string_view kind : kinds) {
    const std::string p = path(kind);
    // The bytes must match exactly; a missing or unreadable marker makes the kind due. The
    // database file itself is not looked for, so one deleted by hand comes back only with the next
    // month.
    if (ReadSmall(p + ".month") == m) continue;
    if (auto st = download(kind, m, p, stop); !st) {
      Log.Warn("geoip: fetching the month's database failed — the last one held stays in use",
               {{"kind", kind}, {"month", m}, {"err", st.error()}});
      if (!first) first = st.error();
      continue;
    }
    (void)files::WriteFile(p + ".month", m, O_TRUNC, 0644);
    ++fetched;
    Log.Info("geoip: database fetched", {{"kind", kind}, {"month", m}});
  }

  // After a restart the markers may be current while the resolver is still empty, so held files
  // are loaded then even with nothing fetched.
  if (fetched > 0 || !Resolver->Ready()) {
    if (auto st = LoadExisting(); !st) {
      Log.Error("geoip: loading the databases", {{"err", st.error()}});
      return st;
    }
    if (fetched > 0 && OnChange) OnChange();
  }
  // The download error is returned only after loading, so the kinds that did arrive are already in
  // use.
  if (first) return Fail(*first);
  return {};
}

Status DBIP::download(std::string_view kind, std::string_view m, const std::string& p,
                      std::stop_token stop) {
  const Fetch fetch = Client ? Client : DefaultFetch(kDownloadTimeout);
  auto resp = fetch(url(kind, m), stop);
  if (!resp) return std::unexpected(resp.error());
  // The response, and with it the body, is released when it leaves scope.
  if (resp->status != 200) return Fail(Errorf("HTTP %d", resp->status));

  const std::string tmp = p + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(SysError("open", tmp, errno));
  auto copied = files::Gunzip(
      resp->read,
      [&](const char* b, size_t n) {
        return files::LibcWords(files::WriteAll(fd, {b, n}, tmp));
      },
      kMaxCompressed, kMaxDecompressed);
  if (!copied) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return copied;
  }
  // Close can report a delayed write error, so a file is not accepted before it succeeds. errno is
  // saved because unlink may change it.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(SysError("close", tmp, err));
  }
  if (auto db = agent::geoip::Open(tmp); !db) {
    ::unlink(tmp.c_str());
    return Fail(Errorf("not a database: %w", db.error()));
  }
  // The temporary file lies beside its target, so this is a rename within one directory: whoever
  // opens the path gets the old file or the new one, never a part.
  if (::rename(tmp.c_str(), p.c_str()) != 0) {
    const int err = errno;
    return Fail(Errorf("rename %s %s: %s", tmp, p, std::strerror(err)));
  }
  return {};
}

// The disk is read on each call, without the pass lock. Month comes from the marker alone, so a
// row can have Held false and still name a month.
std::vector<Edition> DBIP::Editions() const {
  const std::string m = month();
  std::vector<Edition> out;
  for (const EditionText& e : kEditions) {
    Edition row;
    row.Key = e.key;
    row.Name = e.name;
    row.Gives = e.gives;
    row.URL = url(e.key, m);
    const std::string p = path(e.key);
    struct stat st {};
    if (Exists(p, &st)) {
      row.Held = true;
      row.Bytes = st.st_size;
    }
    row.Month = ReadSmall(p + ".month").value_or("");
    out.push_back(std::move(row));
  }
  return out;
}

HeldStatus DBIP::Status() const {
  HeldStatus s;
  const std::string p = path("asn");
  s.month = ReadSmall(p + ".month").value_or("");
  struct stat st {};
  // The rename keeps the temporary file's modification time, so this is when the download was
  // written.
  if (Exists(p, &st)) s.modified = timeutil::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return s;
}

std::pair<bool, int64_t> DBIP::CityHeld() const {
  struct stat st {};
  if (!Exists(cityPath(), &st)) return {false, 0};
  return {true, st.st_size};
}

}  // namespace mw::geoip
