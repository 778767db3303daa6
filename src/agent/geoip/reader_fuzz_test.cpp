// Fuzzing of Parse plus lookups and enumeration: every file kept under
// testdata/fuzz (inputs that once broke the reader) and a short run of
// mutations of sound files. GEOIP_FUZZ_ITERATIONS=N runs N mutations, for a
// longer campaign under the asan preset; GEOIP_FUZZ_SAVE=dir keeps inputs
// whose checks failed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "agent/geoip/reader.h"
#include "agent/geoip/testwriter.h"

namespace mw::agent::geoip {
namespace {

namespace enc = testwriter::enc;
namespace fs = std::filesystem;

const char* kAddrs[] = {"1.2.3.4", "0.0.0.0", "255.255.255.255", "::", "::ffff:1.2.3.4",
                        "2001:db8::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "10.0.0.1"};

// Runs everything the reader offers on one input; returns what went wrong
// ("" when the checks held). Crashes and out-of-bounds reads are for the
// sanitizers to report.
std::string FuzzOne(const std::string& input) {
  auto db = Parse(input);
  if (!db) return "";
  for (const char* a : kAddrs) {
    const net::Addr ip = net::ParseAddr(a).value();
    auto v = db->Lookup(ip);
    auto n = db->LookupNetwork(ip);
    DataValue f1, f2;
    auto k = db->LookupFields(ip, {{{"country", "iso_code"}, &f1}, {{"name"}, &f2}});
    if (v.has_value() != k.has_value() || v.has_value() != n.has_value()) {
      return std::string("lookups disagree for ") + a;
    }
    if (v) {
      const DataValue* want = v->Path({"country", "iso_code"});
      if (f1 != (want == nullptr ? DataValue() : *want)) return std::string("field differs ") + a;
      if (v->kind() != *k) return std::string("kind differs ") + a;
      if (!v->IsNull() && !n->prefix.IsValid()) return std::string("no prefix for ") + a;
    } else if (v.error().message() != k.error().message()) {
      return std::string("errors differ for ") + a;
    }
  }
  size_t walked = 0;
  (void)db->Walk([&](const net::Prefix& p, const DataValue&) {
    if (p.IsValid()) ++walked;
  });
  (void)db->Prefixes([](const DataValue& v) { return v.AsMap() != nullptr; }, 100);
  return "";
}

std::vector<std::string> Seeds() {
  std::vector<std::string> seeds;
  for (const char* f : {"ref-v4-24.mmdb", "ref-v6-28.mmdb", "ref-v6-32.mmdb"}) {
    std::ifstream in(std::string(MOAT_TESTDATA) + "/" + f, std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  testwriter::Writer w(6, 24);
  w.data_prefix = enc::Str("shared") + enc::Map({{"k", enc::Ptr(0)}});
  w.Insert("1.2.3.0/24", enc::Map({{"country", enc::Map({{"iso_code", enc::Str("DE")}})},
                                   {"p", enc::Ptr(7)},
                                   {"l", enc::Arr({enc::Flt(1), enc::Dbl(2), enc::U128(1, 2)})}}));
  w.Insert("2001:db8::/32", enc::Map({{"name", enc::Ptr(0)}}));
  w.AliasIPv4();
  seeds.push_back(w.Build());
  return seeds;
}

std::string Mutate(std::string s, std::mt19937& rng, const std::vector<std::string>& seeds) {
  const int rounds = 1 + static_cast<int>(rng() % 4);
  for (int r = 0; r < rounds && !s.empty(); ++r) {
    const size_t at = rng() % s.size();
    switch (rng() % 7) {
      case 0: s[at] = static_cast<char>(s[at] ^ (1 << (rng() % 8))); break;
      case 1: s[at] = static_cast<char>(rng()); break;
      case 2: s.erase(at, 1 + rng() % 16); break;
      case 3: s.insert(at, std::string(1 + rng() % 8, static_cast<char>(rng()))); break;
      case 4: s.resize(at); break;
      case 5: {  // a piece of another seed
        const std::string& o = seeds[rng() % seeds.size()];
        const size_t from = rng() % o.size();
        s.insert(at, o.substr(from, 1 + rng() % 64));
        break;
      }
      default:  // interesting bytes: sizes, pointers, extended types
        static const char kBytes[] = {'\x00', '\x1d', '\x1e', '\x1f', '\x20', '\x38', '\x5f',
                                      '\x7f', '\x80', '\xe0', '\xff'};
        s[at] = kBytes[rng() % sizeof kBytes];
        break;
    }
  }
  return s;
}

TEST(ReaderFuzzTest, KeptInputs) {
  const fs::path dir = fs::path(MOAT_TESTDATA) / "fuzz";
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(FuzzOne(input), "") << e.path();
    ++n;
  }
  EXPECT_GT(n, 0);
}

TEST(ReaderFuzzTest, Mutations) {
  const char* env = std::getenv("GEOIP_FUZZ_ITERATIONS");
  const long iterations = env != nullptr ? std::atol(env) : 3000;
  const char* save = std::getenv("GEOIP_FUZZ_SAVE");
  const std::vector<std::string> seeds = Seeds();
  std::mt19937 rng(env != nullptr ? std::random_device()() : 99);
  for (long i = 0; i < iterations; ++i) {
    const std::string input = Mutate(seeds[rng() % seeds.size()], rng, seeds);
    if (save != nullptr) {
      // Written before the run, so an input that crashes is kept too.
      std::ofstream(std::string(save) + "/current", std::ios::binary) << input;
    }
    const std::string problem = FuzzOne(input);
    if (!problem.empty() && save != nullptr) {
      std::ofstream(std::string(save) + "/failed-" + std::to_string(i), std::ios::binary) << input;
    }
    ASSERT_EQ(problem, "") << "iteration " << i;
  }
}

}  // namespace
}  // namespace mw::agent::geoip
