/*
 * Streams a gzip-compressed registry dump and hands its objects to a callback one at a time,
 * without holding the text in memory. Gunzip pulls compressed bytes through read and pushes text
 * into write, which cuts it into lines, joins those split between chunks in carry, and passes each
 * to objectReader. That class gathers attributes until an empty line or the end of the file, then
 * calls fn. Objects already handed over stay delivered when a later error stops the reading. The
 * remaining functions look up attributes and turn address text into byte bounds.
 */
#include "rirdb/dump.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "files/files.h"
#include "files/gunzip.h"
#include "net/addr.h"
#include "text/text.h"

namespace mw::rirdb {

namespace {

constexpr int64_t kCheckEvery = 200'000;

// TrimSpace with a fast path: dumps are ASCII but for the odd name, and a
// value that starts or ends with another byte goes the full way.
std::string_view trim(std::string_view s) {
  auto ascii_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  if (!s.empty() && (static_cast<unsigned char>(s.front()) >= 0x80 || static_cast<unsigned char>(s.back()) >= 0x80)) {
    return text::TrimSpace(s);
  }
  return s;
}

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The object under construction and the rules of its lines. Attribute
// strings are reused from object to object, so a dump of millions of
// objects allocates little.
class objectReader {
 public:
  // The three callables are held by reference and must outlive the reader.
  objectReader(const std::function<bool(std::string_view)>& want,
               const std::function<bool(std::string_view)>& keep,
               const std::function<void(std::string_view, std::span<const attr>)>& fn)
      : want_(want), keep_(keep), fn_(fn) {}

  void line(std::string_view l) {
    // Dropped first, so that a line holding only a carriage return also counts as empty and ends
    // the object.
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.empty()) {
      end();
      return;
    }
    const char c = l.front();
    if (c == ' ' || c == '\t' || c == '+') {
      // The text belongs to the attribute read last. If that one was dropped, attrs_[n_ - 1] is an
      // earlier, kept attribute and must not receive it.
      if (skipping_ || dropped_ || n_ == 0) return;
      std::string& v = attrs_[n_ - 1].value;
      v.push_back(' ');
      v.append(trim(l.substr(1)));
      return;
    }
    if (c == '#' || c == '%') return;
    size_t colon = l.find(':');
    if (colon == std::string_view::npos || colon == 0) return;
    // A refused object leaves n_ at 0, so without this its second attribute would be taken for a
    // type and put to want.
    if (skipping_) return;
    std::string_view key = trim(l.substr(0, colon));
    if (n_ == 0 && want_ && !want_(key)) {
      skipping_ = true;
      return;
    }
    // An attribute the reader does not keep takes its continuations along.
    dropped_ = n_ > 0 && keep_ && !keep_(key);
    if (dropped_) return;
    // Grows only when an object has more attributes than any before it. Slots from n_ on still
    // hold text of earlier objects, so n_ and not attrs_.size() tells what is valid.
    if (n_ == attrs_.size()) attrs_.emplace_back();
    attrs_[n_].key.assign(key);
    attrs_[n_].value.assign(trim(l.substr(colon + 1)));
    ++n_;
  }

  // An empty line, or the end of the file.
  void end() {
    // Nothing is reported for repeated empty lines or for a refused object, as n_ is 0 in both
    // cases.
    if (n_ > 0) fn_(attrs_[0].key, std::span<const attr>(attrs_.data(), n_));
    n_ = 0;
    skipping_ = false;
    dropped_ = false;
  }

 private:
  const std::function<bool(std::string_view)>& want_;
  const std::function<bool(std::string_view)>& keep_;
  const std::function<void(std::string_view, std::span<const attr>)>& fn_;
  std::vector<attr> attrs_;
  size_t n_ = 0;
  bool skipping_ = false;  // want refused this object
  bool dropped_ = false;   // keep refused the attribute being read
};

}  // namespace

Status readObjects(const Context& ctx, const std::string& path, int64_t max_text,
                   const std::function<bool(std::string_view type)>& want,
                   const std::function<void(std::string_view type, std::span<const attr> attrs)>& fn,
                   const std::function<bool(std::string_view key)>& keep) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errorf("open %s: %s", path, files::ErrnoText(errno)));
  // Closes the descriptor on every way out of the function.
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } close_fd{fd};
  const std::string name = baseName(path);

  objectReader objects(want, keep, fn);
  std::string carry;  // a line cut by the end of a chunk
  int64_t lines = 0;
  int64_t total = 0;
  // Errors of the line rules, kept apart from the gzip stream's own.
  std::optional<Error> stopped;
  auto one = [&](std::string_view l) -> bool {
    ++lines;
    if (lines % kCheckEvery == 0) {
      if (auto err = ctx.Err(); !err) {
        stopped = err.error();
        return false;
      }
    }
    objects.line(l);
    return true;
  };
  auto write = [&](const char* data, size_t n) -> Status {
    total += static_cast<int64_t>(n);
    // Counts decompressed bytes, and before the chunk is parsed: with max_text 99999, a text of
    // 100000 bytes fails and no line of the chunk that passes the limit is read.
    if (total > max_text) {
      stopped = Errorf("%s: larger than %d bytes", name, max_text);
      return Fail(*stopped);
    }
    std::string_view chunk(data, n);
    auto tooLong = [&] {
      // lines counts finished lines, so the one being read is the next.
      stopped = Errorf("%s: line %d is longer than %d bytes", name, lines + 1, kMaxLine);
      return Fail(*stopped);
    };
    while (!chunk.empty()) {
      const void* nl = std::memchr(chunk.data(), '\n', chunk.size());
      if (nl == nullptr) {
        // Checked before appending, so carry stays within kMaxLine even when the text has no
        // newline at all.
        if (carry.size() + chunk.size() > kMaxLine) return tooLong();
        carry.append(chunk);
        break;
      }
      const size_t at = static_cast<const char*>(nl) - chunk.data();
      std::string_view l = chunk.substr(0, at);
      if (!carry.empty()) {
        carry.append(l);
        // l now views carry, so carry may be cleared only after one(l) has returned. A line that
        // lies whole within the chunk is read in place without a copy.
        l = carry;
      }
      if (l.size() > kMaxLine) return tooLong();
      if (!one(l)) return Fail(*stopped);
      carry.clear();
      chunk.remove_prefix(at + 1);
    }
    return {};
  };
  auto read = [&](char* buf, size_t n) -> Result<size_t> {
    for (;;) {
      ssize_t got = ::read(fd, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return Fail(Errorf("read %s: %s", path, files::ErrnoText(errno)));
    }
  };
  Status st = files::Gunzip(read, write, UINT64_MAX, UINT64_MAX);
  // Looked at before st, because these messages already carry the file name where they need it and
  // the context's error must pass unchanged.
  if (stopped) return Fail(*stopped);
  if (!st) return Fail(Errorf("%s: %w", name, st.error()));
  // A last line without a newline is still waiting in carry, and the last object needs no empty
  // line after it.
  if (!carry.empty()) objects.line(carry);
  objects.end();
  return {};
}

// The key must match exactly, case included. The result points into attrs, so inside a readObjects
// callback it has to be copied to outlast the call.
std::string_view first(std::span<const attr> attrs, std::string_view key) {
  for (const attr& a : attrs) {
    if (a.key == key) return a.value;
  }
  return {};
}

std::optional<Bounds> parseRange4(std::string_view text) {
  size_t dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto lo = net::ParseAddr(trim(text.substr(0, dash)));
  auto hi = net::ParseAddr(trim(text.substr(dash + 1)));
  // Equal ends are accepted as a block of one address.
  if (!lo || !hi || !lo->Is4() || !hi->Is4() || *hi < *lo) return std::nullopt;
  return Bounds{lo->AsBytes(), hi->AsBytes()};
}

std::optional<Bounds> prefixBounds(std::string_view text) {
  auto p = net::ParsePrefix(text);
  if (!p) return std::nullopt;
  net::Prefix m = p->Masked();
  return Bounds{m.addr().AsBytes(), m.Last().AsBytes()};
}

}  // namespace mw::rirdb
