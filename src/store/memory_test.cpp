/*
 * Checks how the memory budget is found and turned into cache sizes, using imitation meminfo and
 * control-group files in a temporary directory. The fixture points the sources at paths there, and
 * each test writes just the files it needs, since a missing file is itself a case. The main test
 * runs a table of layouts through memLimitBytes and passes the result on to cacheSizesFor. The
 * others try the parsing of a single limit file and of the MemTotal line.
 */
#include "store/memory.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace mw::store {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

class MemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/memory_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    src_.meminfo = dir_ + "/meminfo";
    src_.cgroup_root = dir_ + "/cgroup";
    src_.self_cgroup = dir_ + "/self_cgroup";
    fs::create_directories(src_.cgroup_root);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // An ofstream makes no directories, so the parents are created first.
  void Write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
  }
  // The line wanted stands between two others, so it must be found by name. bytes is written in
  // units of 1024, and a remainder would be lost.
  void MemTotal(uint64_t bytes) {
    Write(src_.meminfo, "MemFree:  100 kB\nMemTotal:       " + std::to_string(bytes / 1024) +
                            " kB\nMemAvailable: 5 kB\n");
  }

  std::string dir_;
  MemorySources src_;
};

// Each row gives the files to lay out and the budget and sizes expected. In the "parent tighter"
// row the group allows 512 MiB and its parent 256, so the budget is 256 MiB, the cache sits at its
// floor of 8192 KiB and the map is a quarter, 64 MiB. In the dot-dot row, a/memory.max holds 1 and
// would win if the path were climbed without resolving it first.
TEST_F(MemoryTest, BudgetAndSizes) {
  struct Case {
    const char* name;
    uint64_t mem_total;                        // 0: no meminfo file
    std::string group;                         // the "0::" path, empty: no group file
    std::map<std::string, std::string> files;  // under the cgroup root
    uint64_t budget;
    int64_t cache_kib, mmap_bytes;
  } cases[] = {
      {"8 GiB, no limit", 8 * kGiB, "", {}, 8 * kGiB, 32768, 2147418112},
      {"1 GiB", kGiB, "", {}, kGiB, 8192, 268435456},
      {"64 GiB: cache capped", 64 * kGiB, "", {}, 64 * kGiB, 262144, 2147418112},
      {"max at every level",
       8 * kGiB,
       "/a/b",
       {{"a/b/memory.max", "max\n"}, {"a/memory.max", "max"}, {"memory.max", "max"}},
       8 * kGiB,
       32768,
       2147418112},
      {"parent tighter than own group",
       8 * kGiB,
       "/kube/pod",
       {{"kube/pod/memory.max", std::to_string(512 * kMiB)},
        {"kube/memory.max", std::to_string(256 * kMiB) + "\n"}},
       256 * kMiB,
       8192,
       64 * kMiB},
      {"limit above the machine's memory",
       1 * kGiB,
       "/x",
       {{"x/memory.max", "17179869184"}},
       kGiB,
       8192,
       268435456},
      {"root file when the group has none",
       8 * kGiB,
       "/x",
       {{"memory.max", "1073741824"}},
       kGiB,
       8192,
       268435456},
      {"older hierarchy",
       8 * kGiB,
       "",
       {{"memory/memory.limit_in_bytes", "2147483648"}},
       2 * kGiB,
       8192,
       512 * kMiB},
      {"older hierarchy's no-limit value",
       8 * kGiB,
       "",
       {{"memory/memory.limit_in_bytes", "9223372036854771712"}},
       8 * kGiB,
       32768,
       2147418112},
      {"no meminfo, no limit", 0, "", {}, 0, 32768, 268435456},
      {"no meminfo, a limit",
       0,
       "/x",
       {{"x/memory.max", "4294967296"}},
       4 * kGiB,
       16384,
       1073741824},
      {"dot-dot in the group path",
       8 * kGiB,
       "/a/../b/./",
       {{"b/memory.max", "2147483648"}, {"a/memory.max", "1"}},
       2 * kGiB,
       8192,
       512 * kMiB},
  };
  for (const Case& c : cases) {
    // Files of the previous case would otherwise still count, such as a limit left at the root.
    fs::remove_all(dir_);
    fs::create_directories(src_.cgroup_root);
    if (c.mem_total) MemTotal(c.mem_total);
    // The first line belongs to the older hierarchy and must be skipped; its path "/x" would lead
    // to the wrong group.
    if (!c.group.empty()) Write(src_.self_cgroup, "1:name=systemd:/x\n0::" + c.group + "\n");
    for (auto& [path, text] : c.files) Write(src_.cgroup_root + "/" + path, text);
    uint64_t budget = memLimitBytes(src_);
    // The case's name is printed on failure, as all rows share these lines.
    EXPECT_EQ(budget, c.budget) << c.name;
    CacheSizes s = cacheSizesFor(budget);
    EXPECT_EQ(s.cache_kib, c.cache_kib) << c.name;
    EXPECT_EQ(s.mmap_bytes, c.mmap_bytes) << c.name;
  }
}

// The two long values lie on either side of the bound: 2^62 - 1 is still a limit, 2^62 means none.
// The last one does not fit 64 bits and fails to parse.
TEST_F(MemoryTest, LimitFileValues) {
  struct Case {
    const char* text;
    std::optional<uint64_t> want;
  } cases[] = {
      {"max\n", std::nullopt},
      {"", std::nullopt},
      {"0", std::nullopt},
      {"abc", std::nullopt},
      {"-5", std::nullopt},
      {"  123 \n", 123},
      {"4611686018427387903", 4611686018427387903ull},
      {"4611686018427387904", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    Write(dir_ + "/v", c.text);
    EXPECT_EQ(cgroupValue(dir_ + "/v"), c.want) << c.text;
  }
  // A missing file reads like an empty one.
  EXPECT_EQ(cgroupValue(dir_ + "/absent"), std::nullopt);
}

TEST_F(MemoryTest, MemTotalTakesTheFirstReadableLine) {
  // "lots" is no number, so the search moves on; the 2048 line then ends it before 4096 is seen.
  Write(src_.meminfo, "MemTotal: lots kB\nMemTotal: 2048 kB\nMemTotal: 4096 kB\n");
  EXPECT_EQ(memTotalBytes(src_.meminfo), 2048u * 1024);
  Write(src_.meminfo, "MemFree: 2048 kB\n");
  EXPECT_EQ(memTotalBytes(src_.meminfo), 0u);
  EXPECT_EQ(memTotalBytes(dir_ + "/absent"), 0u);
}

}  // namespace
}  // namespace mw::store
