// The registries index on a generated RIPE-shaped registry of 1,000,000
// inetnum and 200,000 inet6num objects (with their roles and
// organisations), beside plain loops doing the least the same work needs.
// BM_BuildVsRaw: DB::Build (forced, every dump held) against a loop that
// reads the same files as often through zlib and inserts the same rows
// through the SQLite C API with the same pragmas, one transaction and the
// index made after; the two run in turns, "ratio" is build over raw.
// BM_LookupVsRaw: DB::LookupBlock against the same query prepared once on
// a raw read-only connection, in turns of 10,000 addresses.
// BM_BuildPeak: the resident memory a build adds, in a child process.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "memory_probe.h"
#include "net/addr.h"
#include "rirdb/rirdb.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kInetnums = 1'000'000;
constexpr int kInet6nums = 200'000;
constexpr int kRoles = 50'000;
constexpr int kOrgs = 20'000;

// These names must match the ones Fixture writes. A name with no file makes gzopen return null and
// gzread fail at once, so the raw side would skip that work without a word.
constexpr const char* kFiles[] = {"ripe.db.role.gz", "ripe.db.organisation.gz", "ripe.db.inetnum.gz",
                                  "ripe.db.inet6num.gz"};

// Writes one gzip file for as long as it is in scope. The destructor's gzclose flushes the last
// data and the gzip trailer, so each dump in Fixture is complete only when its block ends. Level 1
// keeps the compression quick.
struct Writer {
  explicit Writer(const std::string& path) : f(gzopen(path.c_str(), "wb1")) {}
  ~Writer() { gzclose(f); }
  void put(const std::string& s) { gzwrite(f, s.data(), static_cast<unsigned>(s.size())); }
  gzFile f;
};

// Dotted form of an address in host order, the highest byte first: 0x02000100 gives 2.0.1.0. The
// shifts bind tighter than the masks.
std::string ip4(uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string(v >> 16 & 255) + "." + std::to_string(v >> 8 & 255) + "." +
         std::to_string(v & 255);
}

// The registry, written once per process.
const std::string& Fixture() {
  // The function-local static runs the generator on the first call only. The pid in the name keeps
  // concurrent runs apart, and Cleanup derives the same path from it.
  static const std::string dir = [] {
    std::string d = (fs::temp_directory_path() / ("registries_bench." + std::to_string(getpid()))).string();
    fs::create_directories(d);
    // A fixed seed gives the same sequence of draws in each run, so timings from different runs
    // stay comparable.
    std::mt19937 rng(7);
    {
      Writer w(d + "/ripe.db.role.gz");
      for (int i = 0; i < kRoles; ++i) {
        w.put("role:           Abuse desk " + std::to_string(i) + "\naddress:        Somewhere " +
              std::to_string(i) + "\nabuse-mailbox:  Abuse" + std::to_string(i) + "@Net" + std::to_string(i % 997) +
              ".example\nnic-hdl:        AB" + std::to_string(i) +
              "-RIPE\nmnt-by:         EXAMPLE-MNT\ncreated:        2020-01-01T00:00:00Z\nsource:         RIPE\n\n");
      }
    }
    {
      Writer w(d + "/ripe.db.organisation.gz");
      for (int i = 0; i < kOrgs; ++i) {
        // Organisation i points at role i, which exists because kOrgs is not above kRoles. Keep it
        // so if the counts change, or some abuse-c would name a missing role.
        w.put("organisation:   ORG-EX" + std::to_string(i) + "-RIPE\norg-name:       Example " + std::to_string(i) +
              "\norg-type:       LIR\nabuse-c:        AB" + std::to_string(i) + "-RIPE\nsource:         RIPE\n\n");
      }
    }
    {
      Writer w(d + "/ripe.db.inetnum.gz");
      uint32_t at = 0x02000000;
      for (int i = 0; i < kInetnums; ++i) {
        // The block sizes are 256, 512, 1024 or 2048 addresses: a draw of 1 gives 256 << 1 = 512.
        uint32_t size = 256u << (rng() % 4);
        // One block in three names only an organisation, so its abuse contact is found through
        // that organisation's abuse-c; the others name a role directly.
        std::string who = i % 3 == 0 ? "org:            ORG-EX" + std::to_string(rng() % kOrgs) + "-RIPE\n"
                                     : "abuse-c:        AB" + std::to_string(rng() % kRoles) + "-RIPE\n";
        w.put("inetnum:        " + ip4(at) + " - " + ip4(at + size - 1) + "\nnetname:        NET-" +
              std::to_string(i) + "\ndescr:          Customer network\n               second line\ncountry:        "
              "NL\n" +
              who + "admin-c:        AB" + std::to_string(rng() % kRoles) + "-RIPE\ntech-c:         AB" +
              std::to_string(rng() % kRoles) +
              "-RIPE\nstatus:         ASSIGNED PA\nmnt-by:         EXAMPLE-MNT\ncreated:        "
              "2020-01-01T00:00:00Z\nlast-modified:  2024-06-01T00:00:00Z\nsource:         RIPE\n\n");
        // The next block starts right after this one, so the blocks neither overlap nor leave
        // gaps, and BM_LookupVsRaw can draw addresses that fall inside them.
        at += size;
      }
    }
    {
      Writer w(d + "/ripe.db.inet6num.gz");
      for (int i = 0; i < kInet6nums; ++i) {
        char buf[64];
        // The third group carries into the second after 65,536 networks: i = 70000 gives
        // 2001:601:1170::/48. The prefixes are therefore all different.
        std::snprintf(buf, sizeof buf, "2001:%x:%x::/48", 0x600 + i / 65536, i % 65536);
        w.put(std::string("inet6num:       ") + buf + "\nnetname:        NET6-" + std::to_string(i) +
              "\ncountry:        NL\nabuse-c:        AB" + std::to_string(rng() % kRoles) +
              "-RIPE\nadmin-c:        AB1-RIPE\nstatus:         ASSIGNED\nmnt-by:         EXAMPLE-MNT\nsource:       "
              "  RIPE\n\n");
      }
    }
    return d;
  }();
  return dir;
}

// Every dump answers "not modified": the build reads the held files.
mw::rirdb::FetchFunc Held() {
  return [](const mw::Context&, const std::string&, const std::string& etag) -> mw::Result<mw::rirdb::Fetched> {
    // The caller's own etag goes back with no body, so no build here touches the network and
    // download time stays out of the figures.
    return mw::rirdb::Fetched{nullptr, etag, true};
  };
}

// Each call makes a separate DB over the same fixture directory, so an index built by one
// benchmark is there for the next. A failed open aborts, since there would be nothing to measure.
std::unique_ptr<mw::rirdb::DB> Opened() {
  auto db = std::make_unique<mw::rirdb::DB>();
  db->Dir = Fixture();
  db->Fetch = Held();
  if (!db->Open()) std::abort();
  return db;
}

// lo and hi hold raw address bytes, which may contain zeros, so their length comes from the
// string's size and not from a terminator.
struct Row {
  int family;
  std::string lo, hi, email;
};

// The rows of the built index, read into memory for the raw loop.
std::vector<Row> Rows(const std::string& path) {
  std::vector<Row> out;
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT family, lo, hi, email FROM blocks", -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) {
    // SQLite's column pointers hold only until the next step, so the values are copied into the
    // row here.
    out.push_back({sqlite3_column_int(st, 0),
                   std::string(static_cast<const char*>(sqlite3_column_blob(st, 1)), sqlite3_column_bytes(st, 1)),
                   std::string(static_cast<const char*>(sqlite3_column_blob(st, 2)), sqlite3_column_bytes(st, 2)),
                   reinterpret_cast<const char*>(sqlite3_column_text(st, 3))});
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// Reads every file twice through zlib, then inserts the rows as the build
// writes them.
void RawBuild(const std::string& dir, const std::vector<Row>& rows) {
  std::vector<char> buf(1 << 16);
  for (int pass = 0; pass < 2; ++pass) {
    for (const char* f : kFiles) {
      gzFile g = gzopen((dir + "/" + f).c_str(), "rb");
      // The unpacked bytes are dropped, as only the cost of reading and inflating counts. The loop
      // ends on 0 at the end of the file and on a negative result on error.
      while (gzread(g, buf.data(), static_cast<unsigned>(buf.size())) > 0) {
      }
      gzclose(g);
    }
  }
  const std::string path = dir + "/raw.db";
  // The file of the previous turn has to go: with the table still there CREATE TABLE would fail,
  // sqlite3_exec would stop before BEGIN, and each insert would commit by itself into the old
  // table.
  fs::remove(path);
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db,
               "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; CREATE TABLE blocks (family INTEGER NOT NULL, lo "
               "BLOB NOT NULL, hi BLOB NOT NULL, email TEXT NOT NULL, source TEXT NOT NULL); BEGIN",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO blocks (family, lo, hi, email, source) VALUES (?, ?, ?, ?, ?)", -1, &st,
                     nullptr);
  for (const Row& r : rows) {
    sqlite3_bind_int(st, 1, r.family);
    // SQLITE_STATIC makes SQLite use the bytes in place without a copy. That holds because rows is
    // not changed and outlives the statement.
    sqlite3_bind_blob(st, 2, r.lo.data(), static_cast<int>(r.lo.size()), SQLITE_STATIC);
    sqlite3_bind_blob(st, 3, r.hi.data(), static_cast<int>(r.hi.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 4, r.email.data(), static_cast<int>(r.email.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 5, "ripe", 4, SQLITE_STATIC);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  // Making the index over the finished table sorts the keys once, where an index present from the
  // start would be updated for each insert.
  sqlite3_exec(db, "COMMIT; CREATE INDEX blocks_lo ON blocks (family, lo);", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs both sides once, the one that goes first alternating from call to
// call, so neither always meets a warmer cache.
template <class A, class B>
void InTurns(int& turn, const A& one, const B& two) {
  // The counter also ends up as the number of rounds, which the callers use as the divisor for
  // their averages.
  if (turn++ % 2 == 0) {
    one();
    two();
  } else {
    two();
    one();
  }
}

void BM_BuildVsRaw(benchmark::State& state) {
  auto db = Opened();
  // This untimed build creates the registries.db that Rows reads, so the raw side inserts the very
  // rows the build produced, and reading them back is not charged to it.
  if (!db->Build({}, {"ripe"}, true)) std::abort();
  const std::vector<Row> rows = Rows(Fixture() + "/registries.db");
  double build = 0, raw = 0;
  int turn = 0;
  for (auto _ : state) {
    auto one = [&] {
      auto t = Clock::now();
      if (!db->Build({}, {"ripe"}, true)) std::abort();
      build += Seconds(Clock::now() - t);
    };
    auto two = [&] {
      auto t = Clock::now();
      RawBuild(Fixture(), rows);
      raw += Seconds(Clock::now() - t);
    };
    InTurns(turn, one, two);
  }
  state.counters["blocks"] = static_cast<double>(rows.size());
  state.counters["build_s"] = build / turn;
  state.counters["raw_s"] = raw / turn;
  state.counters["ratio"] = build / raw;
}
// An even number of iterations lets each side go first equally often, here twice. The time the
// library reports covers both sides together; the counters separate them.
BENCHMARK(BM_BuildVsRaw)->Iterations(4)->Unit(benchmark::kSecond)->UseRealTime();

void BM_LookupVsRaw(benchmark::State& state) {
  auto db = Opened();
  // An index already in the directory is reused when Status's second value is true, so this
  // benchmark also works when run alone.
  if (!db->Status().second && !db->Build({}, {"ripe"}, true)) std::abort();
  std::mt19937 rng(11);
  std::vector<mw::net::Addr> addrs;
  for (int i = 0; i < 10'000; ++i) {
    // The draws cover 512,000,000 addresses from 2.0.0.0. The blocks average 960 addresses and
    // reach about 960,000,000, so the draws land well within them.
    uint32_t v = 0x02000000 + static_cast<uint32_t>(rng() % (kInetnums * 512u));
    addrs.push_back(mw::net::Addr::From4({static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                                          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}));
  }
  sqlite3* raw = nullptr;
  sqlite3_open_v2((Fixture() + "/registries.db").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  // Blobs compare byte by byte, so for keys with the highest byte first lo <= ? is a numeric test.
  // The nearest start comes first and, for equal starts, the smallest end. The limit bounds the
  // walk back through blocks that end before the address.
  sqlite3_prepare_v2(raw,
                     "SELECT lo, hi, email, source FROM blocks WHERE family = ? AND lo <= ? ORDER BY lo DESC, hi "
                     "LIMIT ?",
                     -1, &st, nullptr);
  double ours = 0, theirs = 0;
  int64_t found = 0, found_raw = 0;
  int turn = 0;
  for (auto _ : state) {
    auto one = [&] {
      auto t = Clock::now();
      for (const auto& a : addrs) found += db->LookupBlock(a).has_value();
      ours += Seconds(Clock::now() - t);
    };
    auto two = [&] {
      auto t = Clock::now();
      for (const auto& a : addrs) {
        std::string key = a.AsBytes();
        sqlite3_bind_int(st, 1, 4);
        sqlite3_bind_blob(st, 2, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
        sqlite3_bind_int(st, 3, 64);
        while (sqlite3_step(st) == SQLITE_ROW) {
          const void* hi = sqlite3_column_blob(st, 1);
          int n = sqlite3_column_bytes(st, 1);
          if (n == 4 && std::memcmp(hi, key.data(), 4) >= 0) {
            std::string email(reinterpret_cast<const char*>(sqlite3_column_text(st, 2)));
            std::string source(reinterpret_cast<const char*>(sqlite3_column_text(st, 3)));
            benchmark::DoNotOptimize(email);
            ++found_raw;
            break;
          }
        }
        // Needed after a hit too, where the loop leaves the statement in mid-result: SQLite
        // refuses new bindings until it is reset. The key bound in place is still alive here.
        sqlite3_reset(st);
      }
      theirs += Seconds(Clock::now() - t);
    };
    InTurns(turn, one, two);
  }
  sqlite3_finalize(st);
  sqlite3_close(raw);
  // Both sides looked up the same addresses equally often, so differing totals mean they did not
  // do the same work and the ratio would say nothing.
  if (found != found_raw) state.SkipWithError("the two sides found different blocks");
  // Seconds over single lookups, in microseconds: 20 rounds of 10,000 addresses are 200,000
  // lookups, so 0.4 s in total gives 2 us.
  state.counters["lookup_us"] = ours / (static_cast<double>(turn) * addrs.size()) * 1e6;
  state.counters["raw_us"] = theirs / (static_cast<double>(turn) * addrs.size()) * 1e6;
  state.counters["ratio"] = ours / theirs;
}
BENCHMARK(BM_LookupVsRaw)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// The resident memory a build adds, in KiB, measured in a child so that
// nothing of this process counts.
long BuildGrowthKiB() {
  // The outer function opens the database and the one it returns does the build, which keeps the
  // cost of opening apart from the growth measured. The pointer is shared because std::function
  // needs a callable that can be copied.
  return bench::ChildGrowthKiB([]() -> std::function<bool()> {
    std::shared_ptr<mw::rirdb::DB> db = Opened();
    return [db] { return bool(db->Build({}, {"ripe"}, true)); };
  });
}

// The registry is generated here before any child starts, so the child inherits the finished path.
// Otherwise it would generate a registry of its own, under its own pid.
void BM_BuildPeak(benchmark::State& state) {
  (void)Fixture();
  long peak = 0;
  for (auto _ : state) peak = std::max(peak, BuildGrowthKiB());
  state.counters["growth_MiB"] = static_cast<double>(peak) / 1024;
}
BENCHMARK(BM_BuildPeak)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The generated registry goes with the process.
struct Cleanup {
  // The path is worked out again because Fixture() would generate the registry if no benchmark had
  // used it, and its static string is already destroyed by now. A child that gets here has another
  // pid and leaves the parent's directory alone. The error code keeps remove_all from throwing out
  // of a destructor.
  ~Cleanup() {
    std::error_code ec;
    fs::remove_all(fs::temp_directory_path() / ("registries_bench." + std::to_string(getpid())), ec);
  }
} cleanup;

}  // namespace
