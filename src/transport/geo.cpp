// Geo file serving: the country and AS databases for authenticated agents,
// and their content hashes for the sync reply.
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>

#include "http/content.h"
#include "text/match.h"
#include "transport/server.h"

namespace mw::transport {

namespace {

// The two values that stand for one edition of a file. geoHash compares both with those it cached,
// and a difference in either makes it hash the file again.
struct FileInfo {
  std::chrono::system_clock::time_point mod_time;
  int64_t size = 0;
};

std::optional<FileInfo> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Seconds and nanoseconds are added before the cast, so the fraction survives as far as the
  // system clock's resolution allows, and two writes within one second can still differ.
  auto mt = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return FileInfo{mt, static_cast<int64_t>(st.st_size)};
}

// The SHA-256 of the whole file in lower-case hex; empty on any failure.
std::string HashFile(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return "";
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return "";
  std::vector<char> buf(1 << 16);
  while (true) {
    size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
    if (n > 0 && EVP_DigestUpdate(ctx.get(), buf.data(), n) != 1) return "";
    // A short read means either the end or an error, and only ferror tells them apart. A file of
    // exactly 65,536 bytes takes a second read that returns 0. An empty file is no failure: it
    // yields the digest of zero bytes.
    if (n < buf.size()) {
      if (std::ferror(f.get())) return "";
      break;
    }
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xF];
  }
  return out;
}

}  // namespace

// The file's time and size are taken before it is hashed. If it is replaced in between, the new
// hash is stored under the old time and size, so a later call finds them different and hashes
// again.
std::string Server::geoHash(std::string_view kind, const std::string& path) {
  if (path.empty()) return "";
  auto info = Stat(path);
  if (!info) return "";
  // Held across the hash, so that a changed file is hashed once however
  // many syncs ask together.
  std::lock_guard lock(geoMu_);
  auto it = geoCache_.find(kind);
  if (it != geoCache_.end() && it->second.path == path && it->second.modTime == info->mod_time &&
      it->second.size == info->size) {
    return it->second.hash;
  }
  std::string hash = HashFile(path);
  // A failure is not cached, so the next call tries again.
  if (hash.empty()) return "";
  geoCache_.insert_or_assign(std::string(kind), geoEdition{path, info->mod_time, info->size, hash});
  return hash;
}

// Country comes first, AS second. Either half is empty on its own when its file is missing or
// unreadable.
std::pair<std::string, std::string> Server::geoHashes() {
  if (!GeoFiles) return {};
  auto [country, asn] = GeoFiles();
  std::string ch = geoHash("country", country);
  return {ch, geoHash("asn", asn)};
}

void Server::handleGeoIP(http::ResponseWriter& w, http::Request& r) {
  if (!GeoFiles) {
    http::Error(w, "this controller holds no geo database", http::kStatusNotFound);
    return;
  }
  auto [country, asn] = GeoFiles();
  std::string kind = r.PathValue("kind");
  std::string path;
  if (kind == "country") {
    path = country;
  } else if (kind == "asn") {
    path = asn;
  }
  // An unknown kind and a known kind without a configured path both arrive here with an empty path
  // and get the same answer.
  if (path.empty()) {
    http::Error(w, "no such geo database here", http::kStatusNotFound);
    return;
  }
  auto file = http::OpenFile(path);
  if (!file) {
    http::Error(w, "the geo database is not readable", http::kStatusNotFound);
    return;
  }
  w.header().Set("Content-Type", "application/octet-stream");
  // Set before ServeContent, which sends the headers along with the answer.
  w.header().Set("X-Moatwarden-Hash", geoHash(kind, path));
  http::ServeContent(w, r, text::BaseName(path), file->mod_time, file->content);
}

}  // namespace mw::transport
