// The pattern tester on 500 log lines: every shipped parser's example lines
// (the indented comment lines of its file) in turn, each parser's regex and
// prefilter tried on them. The tester's matching (compile, prefilter,
// leftmost match, the named groups taken out) against a plain loop of RE2
// matches taking the same groups, in one run; target: at most 1.3 times the
// loop. The whole request (the body decoded, the answer encoded) beside it.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "agent/config/config.h"
#include "agent/config/load.h"
#include "api/server.h"
#include "api/tester.h"
#include "config/fleet.h"
#include "config/library.h"
#include "config/load.h"
#include "http/handler.h"
#include "json/writer.h"
#include "shipped/shipped.h"

namespace {

namespace fs = std::filesystem;
using mw::api::regexTestIn;

// Builds the input that all three benchmarks share, so that their times can be compared. It writes
// the shipped library to a temporary directory, loads a minimal configuration over it, collects
// example lines from the parser files and pairs each parser that has a pattern with the same 500
// lines. The directory is gone once the constructor ends; what remains are strings in memory, so
// the timed loops read no files from it.
struct Fixture {
  std::vector<regexTestIn> requests;  // one per parser, 500 lines each
  // Index for index the same parsers as requests.
  std::vector<std::string> bodies;    // the same as JSON
  Fixture() {
    // The process id keeps concurrent runs apart; leftovers under a reused id are cleared first.
    fs::path root = fs::temp_directory_path() / ("tester-bench-" + std::to_string(::getpid()));
    fs::remove_all(root);
    (void)mw::shipped::Write((root / "lib").string());
    // Both settings name the library just written and are in place before Load runs.
    mw::config::SetLibraryDir((root / "lib").string());
    mw::agent::config::SetLibraryDir((root / "lib").string());
    fs::create_directories(root / "conf");
    // The stream is a temporary, so the file is flushed and closed by the end of this statement,
    // before Load reads it.
    std::ofstream(root / "conf/controller.yaml") << "agent_state: on\n";
    auto fleet = mw::config::Load((root / "conf").string());
    if (!fleet || !(*fleet)->Defaults) std::abort();
    std::vector<std::string> examples;
    for (const auto& p : (*fleet)->Defaults->Parsers) {
      std::ifstream in(p->File);
      std::string line;
      // Stops at the first line that does not start with "#", so comments further down a file are
      // not taken.
      while (std::getline(in, line) && line.starts_with("#")) {
        // Needs three spaces after the "#": "#   Failed password" yields "Failed password", while
        // "# A note" is skipped. Deeper indentation keeps its extra spaces.
        if (line.starts_with("#   ")) examples.push_back(line.substr(4));
      }
    }
    // An empty list would make the modulo below divide by zero.
    if (examples.empty()) std::abort();
    std::vector<std::string> lines;
    // Cycles through the examples: 120 of them would give four full passes and the first 20 again.
    // Beyond 500, the rest go unused.
    for (size_t i = 0; lines.size() < 500; ++i) lines.push_back(examples[i % examples.size()]);
    for (const auto& p : (*fleet)->Defaults->Parsers) {
      if (p->Pattern.empty()) continue;
      regexTestIn in;
      in.regex = p->Pattern;
      in.prefilter = p->Prefilter;
      in.prefilter_any = p->PrefilterAny;
      // Every parser gets all the lines, not just its own examples, so rejecting a line is
      // measured as well.
      in.lines = lines;
      requests.push_back(in);
      mw::json::Writer w;
      w.BeginObject().Field("regex", in.regex).Field("prefilter", in.prefilter);
      w.Field("prefilter_any", in.prefilter_any).Field("lines", in.lines).EndObject();
      bodies.push_back(w.text());
    }
    fs::remove_all(root);
  }
};

const Fixture& fixture() {
  // Built on the first call, which each benchmark makes before its timed loop.
  static const Fixture f;
  return f;
}

// What a careful hand-written loop does for the same answer's matching.
void BM_PlainLoop(benchmark::State& state) {
  const auto& f = fixture();
  int64_t matched = 0;
  for (auto _ : state) {
    for (const auto& in : f.requests) {
      RE2::Options opts;
      opts.set_log_errors(false);
      // Compiled anew for each request inside the timed loop, because testRegex is also handed the
      // pattern as text.
      RE2 re(in.regex, opts);
      // One more than the capturing groups, as slot 0 holds the whole match.
      const int n = re.NumberOfCapturingGroups() + 1;
      std::vector<re2::StringPiece> groups(static_cast<size_t>(n));
      std::vector<std::string> lower;
      for (const auto& a : in.prefilter_any) {
        std::string l = a;
        // The cast matters for bytes above 127: std::tolower is undefined for negative values
        // other than EOF.
        for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        lower.push_back(l);
      }
      for (const auto& line : in.lines) {
        bool pass = true;
        // prefilter_any wins over prefilter when both are set, and ignores case: "Failed" there
        // passes "FAILED password", but as the plain prefilter it does not. With neither set,
        // every line goes to the regex.
        if (!lower.empty()) {
          std::string l = line;
          for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          pass = false;
          for (const auto& a : lower) pass = pass || l.find(a) != std::string::npos;
        } else if (!in.prefilter.empty()) {
          pass = line.find(in.prefilter) != std::string::npos;
        }
        if (!pass) continue;
        if (!re.Match(line, 0, line.size(), RE2::UNANCHORED, groups.data(), n)) continue;
        ++matched;
        std::map<std::string, std::string> fields;
        for (const auto& [i, name] : re.CapturingGroupNames()) {
          // A null data pointer marks a group that took no part in the match, as (a) in (a)|(b) on
          // "b"; a group that matched empty text is kept. The groups point into line, so the text
          // is copied out.
          if (groups[static_cast<size_t>(i)].data()) fields.emplace(name, std::string(groups[static_cast<size_t>(i)]));
        }
        benchmark::DoNotOptimize(fields);
      }
    }
  }
  // Should equal the figure from BM_TesterMatching; if the two differ, the loops did different
  // work and their times do not compare.
  state.counters["matched/iter"] = benchmark::Counter(static_cast<double>(matched) / static_cast<double>(state.iterations()));
}

void BM_TesterMatching(benchmark::State& state) {
  const auto& f = fixture();
  int64_t matched = 0;
  for (auto _ : state) {
    for (const auto& in : f.requests) {
      auto out = mw::api::testRegex(in, {});
      if (!out) std::abort();
      matched += out->matched;
      benchmark::DoNotOptimize(out);
    }
  }
  state.counters["matched/iter"] = benchmark::Counter(static_cast<double>(matched) / static_cast<double>(state.iterations()));
}

// Calls the handler directly with a ready-made principal, so neither routing nor sign-in is in the
// time.
void BM_TesterRequest(benchmark::State& state) {
  const auto& f = fixture();
  mw::api::Server s;
  auto h = s.languageHandler("handleTestRegex");
  mw::api::principal admin{"root", "admin", false, std::nullopt};
  for (auto _ : state) {
    for (const auto& body : f.bodies) {
      auto r = mw::http::NewRequest("POST", "/v1/parsers/test", body);
      mw::http::ResponseWriter w;
      h(w, *r, admin);
      // Stops the run on a refused request, which would otherwise be timed as a quick answer.
      if (w.status() != 200) std::abort();
      benchmark::DoNotOptimize(w.body());
    }
  }
}

BENCHMARK(BM_PlainLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TesterMatching)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TesterRequest)->Unit(benchmark::kMillisecond);

}  // namespace
