// Test helpers (built into the test program only).
#include "yaml/testutil.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/utf8.h"
#include "yaml/parse.h"

namespace mw::yaml::testing {
namespace {

void DumpInto(const Node& n, const std::string& indent, std::string& out) {
  // Indexed by the numeric value of Kind, so the order must follow that enum.
  static const char* kNames[] = {"doc", "seq", "map", "scalar", "alias"};
  out += indent + kNames[static_cast<int>(n.kind)] + " " + std::to_string(n.line) + ":" +
         std::to_string(n.column) + " style=" + std::to_string(n.style) + " tag=" + n.tag +
         " v=" + Quote(n.value);
  // The fields from here on are printed only when set. The text must agree with the oracle's
  // character for character, since the tests compare the two as strings.
  if (!n.anchor.empty()) out += " anchor=" + n.anchor;
  if (!n.head_comment.empty()) out += " H=" + Quote(n.head_comment);
  if (!n.line_comment.empty()) out += " L=" + Quote(n.line_comment);
  if (!n.foot_comment.empty()) out += " F=" + Quote(n.foot_comment);
  out += "\n";
  for (const auto& c : n.content) DumpInto(*c, indent + "  ", out);
}

// Returns the command's standard output. A failing exit status is added to the text, so that a
// comparison fails on it instead of accepting partial output; if the command cannot be started,
// the result is empty.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (pclose(p) != 0) out += "\n(exit status not 0)";
  return out;
}

}  // namespace

std::string Dump(const Node& n) {
  std::string out;
  DumpInto(n, "", out);
  return out;
}

std::string DumpAll(const std::string& input) {
  Stream s(input);
  std::string out;
  for (;;) {
    auto doc = s.Next();
    if (!doc) return out + "ERR: " + doc.error().message() + "\n";
    if (!*doc) return out;
    // Content is empty when the document holds comments only, or nothing at all.
    if ((*doc)->content.empty()) continue;
    out += Dump(**doc);
  }
}

namespace {

// The oracle's directory, removed when the test program exits; the build
// cache beside it is kept for the next run.
struct OracleDir {
  std::string path;
  ~OracleDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor. The path
    // stays empty until a directory has been made.
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

const std::optional<std::string>& OracleBinary() {
  static OracleDir dir;
  // Built once on first use and kept, including a failure: later calls get the same nullopt
  // without trying again.
  static const std::optional<std::string> binary = []() -> std::optional<std::string> {
    if (std::system("command -v go >/dev/null 2>&1") != 0) return std::nullopt;
    if (std::system("test -d /usr/share/gocode/src/gopkg.in/yaml.v3") != 0) return std::nullopt;
    // mkdtemp overwrites the X's in place, so this must be a writable array.
    char tmpl[] = "/tmp/yamloracle.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return std::nullopt;
    dir.path = tmpl;
    std::string bin = dir.path + "/yamlv3dump";
    // A cache kept between runs makes the build take a fraction of a second.
    const char* tmp = std::getenv("TMPDIR");
    std::string cache = std::string(tmp != nullptr ? tmp : "/tmp") + "/mw-yaml-oracle-gocache";
    // With modules off, Go resolves the import through GOPATH, which is the source directory
    // tested for above.
    std::string cmd = std::string("cd ") + MOAT_TESTDATA + " && GOPATH=/usr/share/gocode GO111MODULE=off GOCACHE=" +
                      cache + " go build -o " + bin + " yamlv3dump.go >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return std::nullopt;
    return bin;
  }();
  return binary;
}

}  // namespace

std::optional<std::vector<std::string>> RunOracleBatch(const std::string& mode,
                                                       const std::vector<std::string>& inputs) {
  const auto& binary = OracleBinary();
  if (!binary) return std::nullopt;
  char path[] = "/tmp/yamlbatch.XXXXXX";
  // mkstemp creates the file under a unique name; only the name is needed from here on.
  int fd = mkstemp(path);
  if (fd < 0) return std::nullopt;
  ::close(fd);  // written through a stream below
  {
    // The enclosing block ends the stream's life, which flushes and closes the file before the
    // command reads it.
    std::ofstream f(path, std::ios::binary);
    // Each input is preceded by its length in bytes, so it may contain line breaks itself: "a:
    // 1\n" is sent as "5\na: 1\n".
    for (const std::string& in : inputs) f << in.size() << "\n" << in;
  }
  std::string out = Shell(*binary + " batch " + mode + " < " + path);
  std::remove(path);
  std::vector<std::string> answers;
  for (size_t i = 0; i < out.size();) {
    // The answers come back framed the same way: a length, a line break, then that many bytes,
    // after which the next length starts.
    size_t nl = out.find('\n', i);
    if (nl == std::string::npos) break;
    size_t n = std::stoul(out.substr(i, nl - i));
    answers.push_back(out.substr(nl + 1, n));
    i = nl + 1 + n;
  }
  return answers;
}

// Starts one process for each call, where RunOracleBatch serves all its inputs with one.
std::optional<std::string> RunOracle(const std::string& mode, const std::string& input) {
  const auto& binary = OracleBinary();
  if (!binary) return std::nullopt;
  char path[] = "/tmp/yamlin.XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return std::nullopt;
  ::close(fd);  // written through a stream below
  {
    std::ofstream f(path, std::ios::binary);
    f << input;
  }
  std::string out = Shell(*binary + " " + mode + " < " + path);
  std::remove(path);
  return out;
}

}  // namespace mw::yaml::testing
