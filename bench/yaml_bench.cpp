// Reading a rule library: parsing and strictly decoding about 80 small
// rule-like files, as every configuration load does, and writing one back.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "yaml/decode.h"
#include "yaml/emit.h"
#include "yaml/parse.h"

namespace {

namespace yaml = mw::yaml;

// Times the YAML code on text built in memory, so no file reading is counted for it. The
// YAMLFields functions bind keys to members, through which DecodeStrict fills a Rule with its
// nested About and Entry list. Library() feeds the decoding benchmark, the Go baseline and the
// single-file edit, while the large-file benchmark builds its own list. The Go baseline is
// measured in a child process, and its one figure is then replayed as manual time.
struct Entry {
  std::string parser;
  int weight = 0;
  static void YAMLFields(yaml::Fields<Entry>& f) {
    f.Add("parser", &Entry::parser);
    f.Add("weight", &Entry::weight);
  }
};

struct About {
  std::string purpose;
  std::vector<std::string> beware;
  static void YAMLFields(yaml::Fields<About>& f) {
    f.Add("purpose", &About::purpose);
    f.Add("beware", &About::beware);
  }
};

// Library() writes each key bound here, so a key added to its text needs a binding too, or the
// strict decode meets a key it does not know. The key "rule" fills the member `name`.
struct Rule {
  std::string name, description, category, ban, notify, count, state, share, regex;
  About about;
  std::vector<Entry> parsers;
  std::vector<std::string> threshold, except_paths;
  static void YAMLFields(yaml::Fields<Rule>& f) {
    f.Add("rule", &Rule::name);
    f.Add("description", &Rule::description);
    f.Add("about", &Rule::about);
    f.Add("category", &Rule::category);
    f.Add("parsers", &Rule::parsers);
    f.Add("threshold", &Rule::threshold);
    f.Add("ban", &Rule::ban);
    f.Add("notify", &Rule::notify);
    f.Add("count", &Rule::count);
    f.Add("except_paths", &Rule::except_paths);
    f.Add("state", &Rule::state);
    f.Add("share", &Rule::share);
    f.Add("regex", &Rule::regex);
  }
};

// The index goes into the rule name, the description and the first parser, so the files differ
// while their shape stays the same. The text mixes comments, block and flow lists, and plain,
// single-quoted and double-quoted scalars.
std::vector<std::string> Library() {
  std::vector<std::string> files;
  for (int i = 0; i < 80; ++i) {
    std::string n = std::to_string(i);
    files.push_back(
        "# SPDX-License-Identifier: CC0-1.0\n"
        "# Repeated failed logins from one address within a short time.\n"
        "# Example line:\n"
        "#   sshd[123]: Failed password for root from 203.0.113.7 port 4242 ssh2\n"
        "rule: rule-" + n + "\n"
        "description: Brute force against service " + n + "\n"
        "about:\n"
        "  purpose: Stops password guessing before it succeeds.\n"
        "  beware:\n"
        "    - Shared NAT addresses may reach the threshold together.\n"
        "    - \"Monitoring probes: exempt them.\"\n"
        "category: ssh\n"
        "parsers:\n"
        "  - parser: sshd-fail-" + n + "\n"
        "    weight: 1\n"
        "  - parser: sshd-invalid-user\n"
        "    weight: 2 # invalid users count double\n"
        "threshold: [5/10m, 20/24h]\n"
        "ban: ladder\n"
        "notify: warning\n"
        "count: ip\n"
        "except_paths: [/health, /metrics]\n"
        "state: on\n"
        "share: \"yes\"\n"
        "regex: '^(?P<ip>\\S+) - - \\[[^]]+\\] \"(?P<method>GET|POST) (?P<path>\\S+)'\n");
  }
  return files;
}

void BM_ParseAndDecodeLibrary(benchmark::State& state) {
  const std::vector<std::string> files = Library();
  for (auto _ : state) {
    for (const auto& f : files) {
      yaml::Stream s(f);
      auto doc = s.Next();
      // Two checks: the first is for a failed parse, the second for a result that holds no
      // document.
      if (!doc || !*doc) state.SkipWithError("parse failed");
      Rule r;
      if (!yaml::DecodeStrict(**doc, r)) state.SkipWithError("decode failed");
      // Asks for whatever follows the first document, so reading to the end of the stream is part
      // of the measured time.
      auto next = s.Next();
      benchmark::DoNotOptimize(next);
      benchmark::DoNotOptimize(r);
    }
  }
  // One item is one file, 80 per iteration, which gives the rate in files per second.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(files.size()));
}
BENCHMARK(BM_ParseAndDecodeLibrary)->Unit(benchmark::kMillisecond);

// The baseline: yaml.v3 parsing and strictly decoding the same files into
// the same record (src/yaml/testdata/yamlv3dump.go, mode "bench", which
// times itself); skipped without Go. Read the two times side by side.
double YAMLv3NanosPerPass() {
  // Every failure in this function returns -1, which the caller's test for ns <= 0 turns into a
  // skip.
  if (std::system("command -v go >/dev/null 2>&1") != 0) return -1;
  std::string dir = std::filesystem::temp_directory_path() / "mw-yaml-bench";
  std::filesystem::create_directories(dir);
  std::string bin = dir + "/yamlv3dump";
  // MOAT_YAML_TESTDATA must be a string literal macro, since it is joined to its neighbours at
  // compile time. With modules off, Go finds imports under GOPATH and needs no go.mod.
  std::string build = "cd " MOAT_YAML_TESTDATA " && GOPATH=/usr/share/gocode GO111MODULE=off GOCACHE=" + dir +
                      "/gocache go build -o " + bin + " yamlv3dump.go >/dev/null 2>&1";
  if (std::system(build.c_str()) != 0) return -1;
  std::string in = dir + "/library.txt";
  {
    // The enclosing block closes the stream, which flushes the file before the child process reads
    // it.
    std::ofstream f(in, std::ios::binary);
    // Each file is preceded by its length in bytes, so a 700-byte file is "700", a newline, then
    // 700 bytes, and its own newlines cannot be taken for a boundary.
    for (const std::string& file : Library()) f << file.size() << "\n" << file;
  }
  FILE* p = popen((bin + " bench < " + in).c_str(), "r");
  if (p == nullptr) return -1;
  char buf[64] = {};
  // Reading at most 63 bytes leaves the last zero of the buffer in place as the terminator atof
  // needs.
  size_t n = fread(buf, 1, sizeof buf - 1, p);
  if (pclose(p) != 0 || n == 0) return -1;
  // Text that is not a number gives 0, which the caller also skips.
  return std::atof(buf);
}

void BM_YAMLv3ParseAndDecodeLibrary(benchmark::State& state) {
  // Static, so the build and the timed run happen once even if the benchmark is repeated.
  static const double ns = YAMLv3NanosPerPass();
  if (ns <= 0) {
    state.SkipWithError("Go with yaml.v3 is not installed");
    return;
  }
  // Nanoseconds become seconds: 4,000,000 is passed as 0.004 and shown as 4 ms.
  for (auto _ : state) state.SetIterationTime(ns / 1e9);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Library().size()));
}
BENCHMARK(BM_YAMLv3ParseAndDecodeLibrary)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_ParseEditEmitOneFile(benchmark::State& state) {
  const std::string file = Library()[0];
  for (auto _ : state) {
    auto doc = yaml::Parse(file);
    // SetKey changes the tree, which is why each iteration parses afresh. The flow list under
    // "threshold" gives way to one scalar.
    yaml::SetKey(*(*doc)->Top(), "threshold", yaml::NewString("3/10m"));
    auto out = yaml::Emit(**doc);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ParseEditEmitOneFile)->Unit(benchmark::kMicrosecond);

// A large exemptions-like file with a comment on every entry: parsing and
// comment attachment must stay linear in the file's size.
void BM_ParseLargeCommentedFile(benchmark::State& state) {
  std::string file;
  for (int i = 0; i < state.range(0); ++i) {
    // Each entry has a comment above it and one at a line's end. The remainder keeps the last
    // octet in range: entry 300 gets 192.0.2.44.
    file += "# entry " + std::to_string(i) + "\n- ip: 192.0.2." + std::to_string(i % 256) + " # note\n  note: n\n";
  }
  for (auto _ : state) {
    auto doc = yaml::Parse(file);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(file.size()));
}
// With linear cost, bytes per second stay about level between the two sizes.
BENCHMARK(BM_ParseLargeCommentedFile)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
