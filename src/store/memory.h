// The memory budget the database plans its caches for: the machine's memory
// or the control group's limit, whichever is smaller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace mw::store {

// Where the figures are read; tests point these at files of their own.
struct MemorySources {
  std::string meminfo = "/proc/meminfo";
  std::string cgroup_root = "/sys/fs/cgroup";
  std::string self_cgroup = "/proc/self/cgroup";
};

// MemTotal of the meminfo file in bytes; 0 when unreadable or absent.
uint64_t memTotalBytes(const std::string& meminfo);

// The value of one control-group limit file; none for "max", an empty or
// unreadable file, 0, text that is no number, or 2^62 and more (how the
// older hierarchy writes "no limit").
std::optional<uint64_t> cgroupValue(const std::string& path);

// The smallest memory.max on the process's group path up to the root, else
// the root's own, else the older hierarchy's limit; none when none is set.
std::optional<uint64_t> cgroupLimit(const std::string& root, const std::string& group_file);

// The budget in bytes; 0 when no figure is found.
uint64_t memLimitBytes(const MemorySources& sources = {});

// Per-connection page cache in KiB and memory-map size in bytes.
struct CacheSizes {
  int64_t cache_kib;
  int64_t mmap_bytes;
};
CacheSizes cacheSizesFor(uint64_t budget);

}  // namespace mw::store
