// Reading the memory budget from /proc and the control-group files.
#include "store/memory.h"

#include <algorithm>
#include <charconv>
#include <sstream>
#include <string_view>
#include <vector>

#include "files/files.h"

namespace mw::store {
namespace {

// The file's text; empty when it cannot be read (no such control group).
std::string ReadFile(const std::string& path) { return files::ReadFile(path).value_or(""); }

// The result is a view into s, so the text behind s has to outlive it.
std::string_view Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// The whole text must be digits: from_chars skips no blanks and takes no sign here, and a value
// beyond 64 bits is an error. "12kB" stops at the k and is refused.
std::optional<uint64_t> ParseU64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A slash-rooted path with "." and ".." resolved and no repeated or trailing
// slashes.
std::string CleanPath(std::string_view p) {
  // "/a/../b/./" pushes a, drops it at "..", pushes b and skips the rest, giving "/b". A ".." with
  // nothing before it is ignored, so the path cannot climb above its root.
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

// A path of "/" adds nothing, which avoids a double slash.
std::string Join(const std::string& root, const std::string& path, std::string_view file) {
  std::string out = root;
  if (path != "/") out += path;
  out += '/';
  out += file;
  return out;
}

}  // namespace

uint64_t memTotalBytes(const std::string& meminfo) {
  std::istringstream in(ReadFile(meminfo));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("MemTotal:")) continue;
    std::istringstream fields(line);
    std::string name, value;
    fields >> name >> value;
    // The file counts in units of 1024 bytes. A line whose value does not parse is passed over,
    // and the search goes on.
    if (auto v = ParseU64(value)) return *v * 1024;
  }
  return 0;
}

std::optional<uint64_t> cgroupValue(const std::string& path) {
  std::string text = ReadFile(path);
  std::string_view s = Trim(text);
  if (s.empty() || s == "max") return std::nullopt;
  auto v = ParseU64(s);
  if (!v || *v == 0 || *v >= (uint64_t{1} << 62)) return std::nullopt;
  return v;
}

std::optional<uint64_t> cgroupLimit(const std::string& root, const std::string& group_file) {
  std::string groups = ReadFile(group_file);
  std::optional<uint64_t> best;
  std::istringstream in(groups);
  std::string line;
  while (std::getline(in, line)) {
    // Only the unified hierarchy's line starts with "0::"; lines of the older controllers are
    // skipped.
    if (!line.starts_with("0::")) continue;
    std::string path = CleanPath("/" + std::string(Trim(std::string_view(line).substr(3))));
    // A parent's limit binds its children too, so each level up to the root is read and the
    // smallest kept: "/kube/pod", then "/kube", then "/".
    for (;;) {
      if (auto v = cgroupValue(Join(root, path, "memory.max"))) {
        if (!best || *v < *best) best = v;
      }
      if (path == "/") break;
      size_t slash = path.rfind('/');
      path = slash == 0 ? "/" : path.substr(0, slash);
    }
  }
  // Without a "0::" line the loop has read no limit at all, so the root's own file is tried here.
  if (best) return best;
  if (auto v = cgroupValue(root + "/memory.max")) return v;
  return cgroupValue(root + "/memory/memory.limit_in_bytes");
}

uint64_t memLimitBytes(const MemorySources& sources) {
  uint64_t total = memTotalBytes(sources.meminfo);
  auto limit = cgroupLimit(sources.cgroup_root, sources.self_cgroup);
  // A limit above the machine's memory is no real bound; with the total unknown, it is the only
  // figure.
  if (limit && (total == 0 || *limit < total)) return *limit;
  return total;
}

// With 8 GiB, a sixteenth is 512 MiB and a sixteenth of that 32 MiB, or 32768 KiB. With 1 GiB the
// result is 4096 KiB, raised to the floor of 8192. From 64 GiB on the cache stays at 262144 KiB.
// The map is a quarter of the budget, up to its own cap.
CacheSizes cacheSizesFor(uint64_t budget) {
  // An unknown budget gets fixed sizes, 32 MiB of cache and a 256 MiB map, not the floor that 0
  // would lead to.
  if (budget == 0) return {32768, 268435456};
  constexpr uint64_t kFourGiB = uint64_t{4} << 30;
  uint64_t kib = std::min(budget / 16, kFourGiB) / 16 / 1024;
  kib = std::max<uint64_t>(kib, 8192);
  uint64_t mmap = std::min<uint64_t>(budget / 4, 2147418112);
  return {static_cast<int64_t>(kib), static_cast<int64_t>(mmap)};
}

}  // namespace mw::store
