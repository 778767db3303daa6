// ServeContent and its helpers, following Go's net/http fs.go and sniff.go.
#include "http/content.h"
#include "text/match.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include "base/format.h"
#include "http/util.h"

namespace mw::http {

namespace {

// Owns its bytes, so the content lives as long as the shared_ptr that StringContent hands out,
// whatever happens to the string it was built from.
class MemoryContent : public Content {
 public:
  explicit MemoryContent(std::string data) : data_(std::move(data)) {}
  int64_t Size() const override { return static_cast<int64_t>(data_.size()); }
  Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override {
    // An offset equal to the size is allowed and reads 0 bytes; only beyond it is an error. The
    // check also keeps the subtraction below from wrapping. With 10 bytes held, off 8 and n 4 give
    // a short read of 2.
    if (off < 0 || off > Size()) return Fail("read beyond the end");
    size_t take = std::min(n, data_.size() - static_cast<size_t>(off));
    std::memcpy(buf, data_.data() + off, take);
    return take;
  }

 private:
  std::string data_;
};

// Bytes that outlive the content (embedded files).
class ViewContent : public Content {
 public:
  explicit ViewContent(std::string_view data) : data_(data) {}
  int64_t Size() const override { return static_cast<int64_t>(data_.size()); }
  Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override {
    if (off < 0 || off > Size()) return Fail("read beyond the end");
    size_t take = std::min(n, data_.size() - static_cast<size_t>(off));
    std::memcpy(buf, data_.data() + off, take);
    return take;
  }

 private:
  // Borrowed, not copied: whoever builds a ViewContent must keep the bytes alive until the last
  // read of the body, which comes after the handler has returned.
  std::string_view data_;
};

// Takes ownership of an open descriptor and closes it in the destructor. The size is the one
// measured when the file was opened; a file that shrinks later shows up as a read of 0 bytes,
// which PiecesReader turns into an error.
class FileContent : public Content {
 public:
  FileContent(int fd, int64_t size, std::string path) : fd_(fd), size_(size), path_(std::move(path)) {}
  ~FileContent() override { ::close(fd_); }
  int64_t Size() const override { return size_; }
  Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override {
    size_t done = 0;
    while (done < n) {
      // pread takes its offset explicitly and leaves the descriptor's own position alone, so reads
      // of different ranges do not disturb each other. It may return less than asked, hence the
      // loop; an interrupted call is simply repeated, and 0 means the end of the file.
      ssize_t got = ::pread(fd_, buf + done, n - done, off + static_cast<int64_t>(done));
      if (got < 0) {
        if (errno == EINTR) continue;
        return Fail(Errorf("read %s: %s", path_, std::strerror(errno)));
      }
      if (got == 0) break;
      done += static_cast<size_t>(got);
    }
    return done;
  }

 private:
  int fd_;
  int64_t size_;
  std::string path_;
};

// The outcome of one conditional header. kNone means the header is absent or does not apply, which
// is not the same as kTrue: CheckPreconditions falls back to the matching date header only on
// kNone.
enum class Cond { kNone, kTrue, kFalse };

using TimePoint = std::chrono::system_clock::time_point;

// The epoch itself stands for "modification time not known". FileServer passes it for embedded
// files, which turns off Last-Modified and the date conditions.
bool IsZeroTime(TimePoint t) { return t.time_since_epoch().count() == 0; }

int64_t UnixSeconds(TimePoint t) {
  // HTTP dates carry whole seconds, so the fraction is dropped before comparing. A file changed at
  // second 10.7 counts as 10 and equals the date the client was given; otherwise it would look
  // newer on each revalidation. floor rounds down before the epoch too: -0.5 becomes -1.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// An entity tag at the start of s (W/"x" or "x") and what follows it.
std::pair<std::string_view, std::string_view> ScanETag(std::string_view s) {
  // Both results are views into s, and the tag keeps its quotes and any W/ so the match functions
  // can tell weak from strong. For W/"x1", "y" the tag is W/"x1" and the rest is , "y". A missing
  // quote or a character not allowed in a tag gives two empty views.
  s = internal::TrimOWS(s);
  size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {"", ""};
  for (size_t i = start + 1; i < s.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up pass the test below instead of turning negative.
    unsigned char c = s[i];
    if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) continue;
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    return {"", ""};
  }
  return {"", ""};
}

// A weak tag never matches strongly, even against itself: equal strings must also begin with the
// quote, and a weak one begins with W. Empty tags do not match either.
bool StrongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a[0] == '"'; }
bool WeakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// Whether an If-Match or If-None-Match list holds "*" or a tag equal to
// etag (strongly, or weakly when weak is set).
bool ListMatches(std::string_view list, std::string_view etag, bool weak) {
  std::string_view buf = list;
  for (;;) {
    buf = internal::TrimOWS(buf);
    if (buf.empty()) return false;
    // Separators are skipped one at a time, so empty list items such as those in "a",,"b" do no
    // harm.
    if (buf[0] == ',') {
      buf.remove_prefix(1);
      continue;
    }
    if (buf[0] == '*') return true;
    auto [tag, rest] = ScanETag(buf);
    // A malformed item ends the search without a match, as there is no sure place to resume; tags
    // before it have already been compared.
    if (tag.empty()) return false;
    if (weak ? WeakMatch(tag, etag) : StrongMatch(tag, etag)) return true;
    buf = rest;
  }
}

// The tag compared is the one already set on the response, so a handler that wants If-Match,
// If-None-Match or If-Range to work must set Etag before it calls ServeContent.
Cond CheckIfMatch(const ResponseWriter& w, const Request& r) {
  std::string im = r.header.Get("If-Match");
  if (im.empty()) return Cond::kNone;
  return ListMatches(im, w.header().Get("Etag"), false) ? Cond::kTrue : Cond::kFalse;
}

Cond CheckIfNoneMatch(const ResponseWriter& w, const Request& r) {
  std::string inm = r.header.Get("If-None-Match");
  if (inm.empty()) return Cond::kNone;
  // The sense is reversed here: a match makes the condition false, since the client already holds
  // this version. The comparison is weak, unlike that of If-Match.
  return ListMatches(inm, w.header().Get("Etag"), true) ? Cond::kFalse : Cond::kTrue;
}

Cond CheckIfUnmodifiedSince(const Request& r, TimePoint mod) {
  std::string ius = r.header.Get("If-Unmodified-Since");
  if (ius.empty() || IsZeroTime(mod)) return Cond::kNone;
  auto t = internal::ParseHTTPDate(ius);
  // A date that cannot be parsed is ignored, as if the header were absent. CheckIfRange treats the
  // same case as a failed condition.
  if (!t) return Cond::kNone;
  return UnixSeconds(mod) <= *t ? Cond::kTrue : Cond::kFalse;
}

Cond CheckIfModifiedSince(const Request& r, TimePoint mod) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::kNone;
  std::string ims = r.header.Get("If-Modified-Since");
  if (ims.empty() || IsZeroTime(mod)) return Cond::kNone;
  auto t = internal::ParseHTTPDate(ims);
  if (!t) return Cond::kNone;
  return UnixSeconds(mod) <= *t ? Cond::kFalse : Cond::kTrue;
}

Cond CheckIfRange(const ResponseWriter& w, const Request& r, TimePoint mod) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::kNone;
  std::string ir = r.header.Get("If-Range");
  if (ir.empty()) return Cond::kNone;
  auto [tag, rest] = ScanETag(ir);
  // ScanETag tells the two forms apart: a header that starts with a tag is compared as a tag,
  // anything else is taken as a date. A weak tag fails here, because parts of two merely
  // equivalent versions cannot be joined.
  if (!tag.empty()) return StrongMatch(tag, w.header().Get("Etag")) ? Cond::kTrue : Cond::kFalse;
  if (IsZeroTime(mod)) return Cond::kFalse;
  auto t = internal::ParseHTTPDate(ir);
  if (!t) return Cond::kFalse;
  // The date must be equal, not just later. Each doubt above gives kFalse, which costs only a full
  // answer instead of a part.
  return *t == UnixSeconds(mod) ? Cond::kTrue : Cond::kFalse;
}

void WriteNotModified(ResponseWriter& w) {
  // These describe a body, and a 304 has none. They go before WriteHeader, and Last-Modified goes
  // as well when an Etag already identifies the version.
  w.header().Del("Content-Type");
  w.header().Del("Content-Length");
  w.header().Del("Content-Encoding");
  if (!w.header().Get("Etag").empty()) w.header().Del("Last-Modified");
  w.WriteHeader(kStatusNotModified);
}

// Whether the answer is already done, and the Range header still to honour.
std::pair<bool, std::string> CheckPreconditions(ResponseWriter& w, const Request& r, TimePoint mod) {
  // The order decides which header wins. If-Unmodified-Since counts only without If-Match, and
  // If-Modified-Since only without If-None-Match, so a tag overrules a date. Failing the first
  // pair gives 412 before the second is looked at.
  Cond ch = CheckIfMatch(w, r);
  if (ch == Cond::kNone) ch = CheckIfUnmodifiedSince(r, mod);
  if (ch == Cond::kFalse) {
    w.WriteHeader(kStatusPreconditionFailed);
    return {true, ""};
  }
  switch (CheckIfNoneMatch(w, r)) {
    case Cond::kFalse:
      // For a read, a matching tag means the client's copy is still good, so 304; for other
      // methods it means the request must not go ahead, so 412.
      if (r.method == "GET" || r.method == "HEAD") {
        WriteNotModified(w);
      } else {
        w.WriteHeader(kStatusPreconditionFailed);
      }
      return {true, ""};
    case Cond::kNone:
      if (CheckIfModifiedSince(r, mod) == Cond::kFalse) {
        WriteNotModified(w);
        return {true, ""};
      }
      break;
    case Cond::kTrue:
      break;
  }
  std::string range = r.header.Get("Range");
  // A failed If-Range does not refuse the request. It drops the Range, and ServeContent then sends
  // the whole content with 200.
  if (!range.empty() && CheckIfRange(w, r, mod) == Cond::kFalse) range.clear();
  return {false, range};
}

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
  std::string ContentRange(int64_t size) const {
    // The last position is inclusive, hence the -1: start 900 and length 100 of 1000 give "bytes
    // 900-999/1000".
    return Sprintf("bytes %d-%d/%d", start, start + length - 1, size);
  }
};

// Digits only: an empty string, a sign or an inner space gives nullopt, which ParseRange reports
// as a malformed header.
std::optional<int64_t> ParseNonNegative(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

struct RangeError {
  // True when the header was well formed but each range began past the end; false when it was
  // malformed. Only the first case gets a Content-Range with the size in the 416 answer.
  bool no_overlap;
};

// Go's parseRange: the ranges of a Range header within size bytes.
std::expected<std::vector<ByteRange>, RangeError> ParseRange(std::string_view s, int64_t size) {
  std::vector<ByteRange> out;
  if (s.empty()) return out;
  constexpr std::string_view kPrefix = "bytes=";
  if (!s.starts_with(kPrefix)) return std::unexpected(RangeError{false});
  s.remove_prefix(kPrefix.size());
  // A range past the end is remembered and left out, not refused at once. For 1000 bytes,
  // "bytes=0-9,5000-" yields just the first range, while "bytes=5000-" alone fails with
  // no_overlap.
  bool no_overlap = false;
  while (true) {
    size_t comma = s.find(',');
    std::string_view ra = internal::TrimOWS(s.substr(0, comma));
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return std::unexpected(RangeError{false});
      std::string_view start = internal::TrimOWS(ra.substr(0, dash)), end = internal::TrimOWS(ra.substr(dash + 1));
      ByteRange r;
      bool skip = false;
      if (start.empty()) {
        auto i = ParseNonNegative(end);
        if (!i) return std::unexpected(RangeError{false});
        // The suffix form counts from the end: "bytes=-200" of 1000 bytes gives start 800 and
        // length 200. Capping at size keeps start from going negative, so "bytes=-5000" gives the
        // whole.
        int64_t n = std::min(*i, size);
        r.start = size - n;
        r.length = size - r.start;
      } else {
        auto i = ParseNonNegative(start);
        if (!i) return std::unexpected(RangeError{false});
        if (*i >= size) {
          no_overlap = true;
          skip = true;
        } else {
          r.start = *i;
          if (end.empty()) {
            r.length = size - r.start;
          } else {
            auto e = ParseNonNegative(end);
            if (!e || r.start > *e) return std::unexpected(RangeError{false});
            // An end beyond the content is cut to the last byte: "900-5000" of 1000 bytes becomes
            // 900 to 999, length 100.
            int64_t last = std::min(*e, size - 1);
            r.length = last - r.start + 1;
          }
        }
      }
      if (!skip) out.push_back(r);
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (no_overlap && out.empty()) return std::unexpected(RangeError{true});
  return out;
}

std::string RandomBoundary() {
  // One generator per thread, seeded once, so concurrent answers need no lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* kHex = "0123456789abcdef";
  std::string b;
  for (int i = 0; i < 60; ++i) b += kHex[rng() % 16];
  return b;
}

// A body made of literal pieces and ranges of the content, read in order.
struct Piece {
  std::string text;
  int64_t start = 0, length = 0;  // a content range when text is empty
  // The reader goes by this flag, not by whether text is empty.
  bool literal = true;
};

BodyReader PiecesReader(std::vector<Piece> pieces, std::shared_ptr<Content> content) {
  struct State {
    std::vector<Piece> pieces;
    size_t index = 0;
    int64_t offset = 0;  // within the current piece
  };
  // The position lives behind a shared_ptr, so copies of the returned function continue one
  // another instead of starting over. The function also holds the content, which keeps a file's
  // descriptor open until the body is done.
  auto st = std::make_shared<State>();
  st->pieces = std::move(pieces);
  return [st, content](char* buf, size_t n) -> Result<size_t> {
    while (st->index < st->pieces.size()) {
      Piece& p = st->pieces[st->index];
      int64_t len = p.literal ? static_cast<int64_t>(p.text.size()) : p.length;
      // Also passes over pieces of length 0, such as the single piece of an empty file; returning
      // 0 for one would read as the end of the body.
      if (st->offset >= len) {
        ++st->index;
        st->offset = 0;
        continue;
      }
      // One call serves from one piece only, so a short read is normal: a literal of 90 bytes
      // answers a request for 4096 with 90, and the next call moves on.
      size_t take = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), len - st->offset));
      if (p.literal) {
        std::memcpy(buf, p.text.data() + st->offset, take);
      } else {
        auto got = content->ReadAt(buf, take, p.start + st->offset);
        if (!got) return Fail(got.error());
        // Returning 0 would signal a regular end although the announced length has not been
        // reached, for example when a file was truncated while being sent.
        if (*got == 0) return Fail("content shorter than its size");
        take = *got;
      }
      st->offset += static_cast<int64_t>(take);
      return take;
    }
    return size_t{0};
  };
}

// Only data is folded, so sig must be given in upper case, as the table in DetectContentType does.
bool HasPrefixFold(std::string_view data, std::string_view sig) {
  if (data.size() < sig.size()) return false;
  for (size_t i = 0; i < sig.size(); ++i) {
    char c = data[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != sig[i]) return false;
  }
  return true;
}

bool IsWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }
bool IsTT(unsigned char c) { return c == ' ' || c == '>'; }

}  // namespace

std::shared_ptr<Content> StringContent(std::string data) { return std::make_shared<MemoryContent>(std::move(data)); }

Result<OpenedFile> OpenFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errorf("open %s: %s", path, std::strerror(errno)));
  struct stat st {};
  // Asks the descriptor, not the path, so size, type and time belong to the very file that will be
  // read even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so it is saved for the message.
    int e = errno;
    ::close(fd);
    return Fail(Errorf("stat %s: %s", path, std::strerror(e)));
  }
  // A directory can be opened read-only without error, so it has to be turned away here.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(Errorf("open %s: not a regular file", path));
  }
  OpenedFile f;
  // From here FileContent owns the descriptor; the failure paths above had to close it themselves.
  f.content = std::make_shared<FileContent>(fd, static_cast<int64_t>(st.st_size), path);
  f.mod_time = TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return f;
}

// Guesses from at most the first 512 bytes, first match wins: HTML, XML, fixed signatures, RIFF
// and FORM containers, then text against binary. It always gives a type; empty data comes out as
// plain text.
std::string DetectContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  size_t ws = 0;
  while (ws < data.size() && IsWS(data[ws])) ++ws;
  // Only the markup tests skip leading white space. The binary signatures below are matched at the
  // very first byte.
  std::string_view trimmed = data.substr(ws);
  static const char* const kHtml[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                      "<DIV",           "<FONT", "<TABLE", "<A",     "<STYLE",  "<TITLE",
                                      "<B",             "<BODY", "<BR",    "<P",     "<!--"};
  for (const char* sig : kHtml) {
    std::string_view s(sig);
    // The name must be followed by a space or '>', so "<a href" is HTML but "<abbr>" does not
    // match as "<A". The size test comes first and guards the index.
    if (HasPrefixFold(trimmed, s) && trimmed.size() > s.size() && IsTT(trimmed[s.size()])) {
      return "text/html; charset=utf-8";
    }
  }
  if (trimmed.starts_with("<?xml")) return "text/xml; charset=utf-8";
  struct Exact {
    std::string_view sig;
    const char* type;
  };
  // Signatures with a zero byte need their length spelled out. Built from a plain C string, the
  // icon entry would be empty, and an empty signature matches any data.
  static const Exact kExact[] = {
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {std::string_view("\xFE\xFF", 2), "text/plain; charset=utf-16be"},
      {std::string_view("\xFF\xFE", 2), "text/plain; charset=utf-16le"},
      {std::string_view("\xEF\xBB\xBF", 3), "text/plain; charset=utf-8"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {std::string_view("\x00\x00\x02\x00", 4), "image/x-icon"},
      {"BM", "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {std::string_view("\x89PNG\x0D\x0A\x1A\x0A", 8), "image/png"},
      {std::string_view("\xFF\xD8\xFF", 3), "image/jpeg"},
      {"ID3", "audio/mpeg"},
      {std::string_view("OggS\x00", 5), "application/ogg"},
      {std::string_view("MThd\x00\x00\x00\x06", 8), "audio/midi"},
      {std::string_view("\x1A\x45\xDF\xA3", 4), "video/webm"},
      {std::string_view("\x00\x01\x00\x00", 4), "font/ttf"},
      {"OTTO", "font/otf"},
      {"ttcf", "font/collection"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {std::string_view("\x1F\x8B\x08", 3), "application/x-gzip"},
      {std::string_view("PK\x03\x04", 4), "application/zip"},
      {std::string_view("Rar!\x1A\x07\x00", 7), "application/x-rar-compressed"},
      {std::string_view("Rar!\x1A\x07\x01\x00", 8), "application/x-rar-compressed"},
      {std::string_view("\x00\x61\x73\x6D", 4), "application/wasm"},
  };
  for (const auto& e : kExact) {
    if (data.starts_with(e.sig)) return e.type;
  }
  // Bytes 4 to 7 are skipped and the kind is read at 8. The 16-byte minimum keeps the substr at 12
  // in range.
  if (data.size() >= 16 && data.substr(0, 4) == "RIFF") {
    std::string_view kind = data.substr(8, 4);
    if (kind == "WEBP" && data.substr(12, 2) == "VP") return "image/webp";
    if (kind == "AVI ") return "video/avi";
    if (kind == "WAVE") return "audio/wave";
  }
  if (data.size() >= 12 && data.substr(0, 4) == "FORM" && data.substr(8, 4) == "AIFF") return "audio/aiff";
  for (unsigned char c : data) {
    // Control bytes that plain text does not use mark the data as binary. Tab, line feed, form
    // feed, carriage return and escape (0x1B) are let through, and so are bytes from 0x80 up,
    // which occur in UTF-8.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

// Expects the dot with the extension and ignores ASCII case. The empty result for an unknown one
// tells ServeContent to look at the bytes instead.
std::string TypeByExtension(std::string_view ext) {
  std::string e(ext);
  for (char& c : e) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  struct Entry {
    const char* ext;
    const char* type;
  };
  static const Entry kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".gif", "image/gif"},
      {".gz", "application/gzip"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
  };
  for (const auto& t : kTypes) {
    if (e == t.ext) return t.type;
  }
  return "";
}

// Answers from any Content: validators first, then the type, then the ranges, and last the body as
// a list of pieces. Headers the caller set beforehand take part: Etag feeds the conditions, and an
// existing Content-Type is kept.
void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, TimePoint mod_time,
                  std::shared_ptr<Content> content) {
  if (!IsZeroTime(mod_time)) w.header().Set("Last-Modified", internal::FormatHTTPDate(UnixSeconds(mod_time)));
  // Settled before the content is touched, so a 304 or 412 costs no read.
  auto [done, range_header] = CheckPreconditions(w, r, mod_time);
  if (done) return;

  int code = kStatusOK;
  std::string ctype;
  if (!w.header().Has("Content-Type")) {
    size_t dot = name.rfind('.');
    size_t slash = name.rfind('/');
    // The dot must be in the last path element: "a.b/readme" has its dot at 1 and its slash at 3,
    // so it has no extension.
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
      ctype = TypeByExtension(name.substr(dot));
    }
    if (ctype.empty()) {
      char buf[512];
      auto n = content->ReadAt(buf, sizeof buf, 0);
      // A failed read counts as empty data and yields plain text here; the error itself surfaces
      // when the body is read.
      ctype = DetectContentType(std::string_view(buf, n ? *n : 0));
    }
    w.header().Set("Content-Type", ctype);
  } else {
    ctype = w.header().Get("Content-Type");
  }

  int64_t size = content->Size();
  if (size < 0) {
    Error(w, "negative content size computed", kStatusInternalServerError);
    return;
  }
  auto ranges = ParseRange(range_header, size);
  if (!ranges) {
    // With size 0 even "bytes=0-" starts at the end, so it cannot overlap. The emptied list leads
    // to a plain 200.
    if (ranges.error().no_overlap && size == 0) {
      // Clients that add a Range to every request still get an empty file.
      ranges = std::vector<ByteRange>{};
    } else {
      if (ranges.error().no_overlap) w.header().Set("Content-Range", Sprintf("bytes */%d", size));
      Error(w, ranges.error().no_overlap ? "invalid range: failed to overlap" : "invalid range",
            kStatusRequestedRangeNotSatisfiable);
      return;
    }
  }
  int64_t total = 0;
  for (const auto& ra : *ranges) total += ra.length;
  // For 100 bytes, "bytes=0-99,0-99" adds up to 200, so the list is cleared and the answer is a
  // single 200 with the whole content.
  if (total > size) ranges->clear();  // more than the whole: likely an attack, send it all

  std::vector<Piece> pieces;
  int64_t send_size = size;
  if (ranges->size() == 1) {
    const ByteRange& ra = (*ranges)[0];
    send_size = ra.length;
    code = kStatusPartialContent;
    w.header().Set("Content-Range", ra.ContentRange(size));
    pieces.push_back({"", ra.start, ra.length, false});
  } else if (ranges->size() > 1) {
    // Several ranges become a multipart body: each gets a literal head with its own Content-Range
    // and type, followed by its bytes, and a tail closes the last part.
    std::string boundary = RandomBoundary();
    code = kStatusPartialContent;
    send_size = 0;
    bool first = true;
    for (const auto& ra : *ranges) {
      // The line break before a boundary belongs to the delimiter, so the first part has none.
      std::string head = first ? "" : "\r\n";
      first = false;
      head += "--" + boundary + "\r\nContent-Range: " + ra.ContentRange(size) + "\r\n";
      if (!ctype.empty()) head += "Content-Type: " + ctype + "\r\n";
      head += "\r\n";
      // The length must be exact, since it is announced before the body is produced; it is taken
      // here because head is moved away on the next line. The tail adds 68 bytes: a boundary of 60
      // and 8 around it.
      send_size += static_cast<int64_t>(head.size()) + ra.length;
      pieces.push_back({std::move(head), 0, 0, true});
      pieces.push_back({"", ra.start, ra.length, false});
    }
    std::string tail = "\r\n--" + boundary + "--\r\n";
    send_size += static_cast<int64_t>(tail.size());
    pieces.push_back({std::move(tail), 0, 0, true});
    // Replaces the content's own type, which by now stands in each part's head.
    w.header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  } else {
    pieces.push_back({"", 0, size, false});
  }
  w.header().Set("Accept-Ranges", "bytes");
  w.WriteHeader(code);
  if (r.method == "HEAD") {
    // The server sends the length without a body.
    w.header().Set("Content-Length", std::to_string(send_size));
    return;
  }
  w.SetBodyReader(send_size, PiecesReader(std::move(pieces), std::move(content)));
}

}  // namespace mw::http

namespace mw::http {

namespace {

// The target stays relative, so it also holds behind StripPrefix, where this code does not see the
// full path. The query is carried over: /docs/index.html?x=1 is sent to "./?x=1", that is
// /docs/?x=1.
void LocalRedirect(ResponseWriter& w, const Request& r, std::string to) {
  if (!r.raw_query.empty()) to += "?" + r.raw_query;
  w.header().Set("Location", to);
  w.WriteHeader(kStatusMovedPermanently);
}

std::string PathBase(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // Follows the usual base-name rules: "/docs/" gives "docs", an empty path gives "." and "/"
  // stays "/".
  if (p.empty()) return ".";
  size_t slash = p.rfind('/');
  std::string_view b = slash == std::string_view::npos ? p : p.substr(slash + 1);
  return b.empty() ? "/" : std::string(b);
}

void DirList(ResponseWriter& w, const embed::Tree& tree, std::string_view dir) {
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  std::string out = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& e : tree.List(dir)) {
    std::string name = e.name + (e.is_dir ? "/" : "");
    // The link is escaped twice, first as a path and then for the attribute; the visible name only
    // needs the HTML step. The slash added to directories spares the client a redirect.
    out += "<a href=\"" + internal::HtmlEscape(internal::EscapePath(name)) + "\">" + internal::HtmlEscape(name) +
           "</a>\n";
  }
  out += "</pre>\n";
  w.Write(out);
}

}  // namespace

Handler FileServer(const embed::Tree& tree) {
  // Only the address is kept, so the tree must outlive the handler and the bodies it started,
  // which are views of the tree's bytes.
  const embed::Tree* t = &tree;
  return [t](ResponseWriter& w, Request& r) {
    // StripPrefix may leave a path without its leading slash, so one is put back before the tests
    // below.
    std::string upath = r.path.starts_with('/') ? r.path : "/" + r.path;
    if (upath.ends_with("/index.html")) {
      LocalRedirect(w, r, "./");
      return;
    }
    std::string name = text::CleanPath(upath);  // rooted, so never above the tree
    std::string rel = name == "/" ? "" : name.substr(1);
    bool is_dir = t->IsDir(rel);
    std::optional<std::string_view> data;
    if (!is_dir) data = t->Read(rel);
    if (!is_dir && !data) {
      Error(w, "404 page not found", kStatusNotFound);
      return;
    }
    // Without the final slash, relative links in the index or listing would resolve one level too
    // high. /docs is sent to "docs/", which the client resolves to /docs/. The test uses upath,
    // the path as requested, not the cleaned name.
    if (is_dir && !upath.ends_with('/')) {
      LocalRedirect(w, r, PathBase(upath) + "/");
      return;
    }
    if (!is_dir && upath.ends_with('/')) {
      // The opposite case: /a.txt/ is a file, and "../a.txt" leads from there back to /a.txt.
      LocalRedirect(w, r, "../" + PathBase(upath));
      return;
    }
    std::string file_name = rel;
    if (is_dir) {
      std::string index = rel.empty() ? "index.html" : rel + "/index.html";
      data = t->Read(index);
      if (!data) {
        DirList(w, *t, rel);
        return;
      }
      file_name = index;
    }
    // The default time point is the zero time, so no Last-Modified is sent and date conditions are
    // ignored. The name serves only to find the type by its extension.
    ServeContent(w, r, PathBase(file_name), std::chrono::system_clock::time_point(),
                 std::make_shared<ViewContent>(*data));
  };
}

Handler StripPrefix(std::string prefix, Handler h) {
  return [prefix = std::move(prefix), h = std::move(h)](ResponseWriter& w, Request& r) {
    if (!r.path.starts_with(prefix)) {
      NotFound(w, r);
      return;
    }
    std::string raw = r.raw_path;
    if (!raw.empty()) {
      // The escaped path must carry the prefix too, else it is not the same
      // request any more.
      if (!raw.starts_with(prefix)) {
        // The two forms can differ: with prefix "/a/", the raw path /a%2Fb decodes to /a/b and
        // passes the first test, but has no such prefix itself.
        NotFound(w, r);
        return;
      }
      raw = raw.substr(prefix.size());
    }
    // The handler gets a changed copy, so the caller's request keeps its full path.
    Request inner = r;
    inner.path = r.path.substr(prefix.size());
    inner.raw_path = raw;
    h(w, inner);
  };
}

}  // namespace mw::http
