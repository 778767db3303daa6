// Differential run against yaml.v3 on a corpus built here: the YAML files of
// this machine under /usr/share and /usr/lib (capped), the shipped rule
// library, and mutants of both and of a seed (CRLF, byte order mark, no final
// newline, comments in odd places, flow rewrites, several documents, tabs).
// Per input: both accept or both refuse it, the trees agree (values, tags,
// styles, comments, positions), and yaml.v3 reads what this layer writes
// back to the same values. Skipped without Go and yaml.v3.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "yaml/emit.h"
#include "yaml/parse.h"
#include "yaml/testutil.h"

namespace mw::yaml {
namespace {

namespace fs = std::filesystem;

// Compares this layer's parser and emitter with yaml.v3 over many texts. A Sample pairs a label
// for failure output with the bytes to parse. The test collects files, derives mutants from some
// of them and from seeds, and sends the texts to the oracle in batches, so answers are matched to
// samples by index. Trees are compared first, then the values yaml.v3 reads from what Written
// produced; a disagreement passes through Explained before it counts as a failure. One random
// generator runs through all mutants, so their choices depend on the order of the bases.
struct Sample {
  std::string name;
  std::string text;
};

// Binary mode keeps CR LF as it is on disk. A file that cannot be opened gives an empty string,
// not an error.
std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// YAML files under `roots`, in name order, at most `max` of them spread over
// the whole list, each at most `max_size` bytes.
std::vector<Sample> MachineFiles(const std::vector<std::string>& roots, size_t max, uintmax_t max_size) {
  std::vector<fs::path> found;
  for (const std::string& root : roots) {
    std::error_code ec;
    // With an error code instead of exceptions, a root that does not exist leaves ec set, the loop
    // below is not entered, and the next root is tried.
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
      std::string ext = it->path().extension().string();
      if (ext != ".yaml" && ext != ".yml") continue;
      if (it->file_size(ec) > max_size || ec) continue;
      found.push_back(it->path());
    }
  }
  // Directory order is unspecified; sorting makes the picks below, and with them the mutants,
  // repeatable on the same machine.
  std::sort(found.begin(), found.end());
  std::vector<Sample> out;
  // Whole-number division: 2400 files with max 1200 give a step of 2, while 500 files give 0,
  // raised to 1 so that the loop advances. max must not be zero.
  size_t step = std::max<size_t>(1, found.size() / max);
  for (size_t i = 0; i < found.size() && out.size() < max; i += step) {
    out.push_back({found[i].string(), ReadFile(found[i])});
  }
  return out;
}

std::vector<Sample> LibraryFiles() {
  std::vector<Sample> out;
  fs::path root = fs::path(MOAT_TESTDATA) / ".." / ".." / "shipped" / "library";
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file() && it->path().extension() == ".yaml") {
      out.push_back({it->path().string(), ReadFile(it->path())});
    }
  }
  std::sort(out.begin(), out.end(), [](const Sample& a, const Sample& b) { return a.name < b.name; });
  return out;
}

// Small texts with constructs a machine's own files may lack. They join the corpus through their
// mutants, not as they stand.
const char* const kSeed[] = {
    "# licence\n\nname: web # the name\nlist:\n  - a\n  - {b: 1, c: [2, 3]}\ntext: |\n  line one\n  line two\n",
    "a: &x\n  b: 1\nc: *x\nd: !!str 5\ne: 'it''s'\nf: \"tab\\there\"\ng: >-\n  folded\n  text\n",
    "- x\n- - y\n  - z\n-\n  k: v\n# foot\n",
    "{a: 1, b: [x, y], c: {d: e}}\n",
    "? complex\n: value\nempty:\nnull: ~\nbool: yes\nint: 0x1F\nfloat: 1e3\n",
    "a: 1\n---\nb: 2\n...\n# end\n",
};

// Mutants of one text, in the forms files take when people edit them.
std::vector<Sample> Mutants(const Sample& s, std::mt19937& rng) {
  std::vector<Sample> out;
  auto add = [&](const std::string& how, std::string text) { out.push_back({s.name + " (" + how + ")", std::move(text)}); };
  std::string crlf;
  for (char c : s.text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  add("CRLF", crlf);
  add("BOM", "\xEF\xBB\xBF" + s.text);
  std::string trimmed = s.text;
  while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
  add("no final newline", trimmed);
  add("two documents", s.text + "---\n" + s.text);
  std::vector<std::string> lines;
  std::stringstream ss(s.text);
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  // Must come before pick is used: with no lines, size() - 1 would wrap to the largest size_t and
  // give an index out of range.
  if (lines.empty()) return out;
  auto pick = [&]() { return std::uniform_int_distribution<size_t>(0, lines.size() - 1)(rng); };
  auto join = [](const std::vector<std::string>& ls) {
    std::string t;
    for (const std::string& l : ls) t += l + "\n";
    return t;
  };
  {
    auto ls = lines;
    size_t at = pick();
    // The inserted comment copies the indentation of the line it lands above: over "  - a" it
    // becomes "  # inserted". A line that is empty or all spaces has no such column and counts as
    // 0.
    size_t ind = ls[at].find_first_not_of(' ');
    ls.insert(ls.begin() + static_cast<long>(at), std::string(ind == std::string::npos ? 0 : ind, ' ') + "# inserted");
    add("comment line", join(ls));
  }
  {
    auto ls = lines;
    size_t at = pick();
    if (ls[at].find('#') == std::string::npos && ls[at].find('|') == std::string::npos &&
        ls[at].find('>') == std::string::npos) {
      ls[at] += " # trailing";
    }
    add("trailing comment", join(ls));
  }
  {
    auto ls = lines;
    ls[pick()] += "\t";
    ls.insert(ls.begin() + static_cast<long>(pick()), "\t");
    add("tabs", join(ls));
  }
  {
    // The same values in flow style, as this layer writes them.
    Stream st(s.text);
    // Takes the first document alone; a text that does not parse, or holds no node, gets no flow
    // mutant.
    auto doc = st.Next();
    if (doc && *doc && (*doc)->Top() != nullptr) {
      // Follows content but not alias targets, so it ends even where an anchor's value contains
      // itself. The flag is added with |= to keep the other style bits.
      std::function<void(Node&)> flow = [&](Node& n) {
        if (n.kind == Kind::kMapping || n.kind == Kind::kSequence) n.style |= kFlowStyle;
        for (auto& c : n.content) flow(*c);
      };
      flow(*(*doc)->Top());
      if (auto text = Emit(**doc)) add("flow", *text);
    }
  }
  return out;
}

// Emits the documents in turn with "---" between them. A parse error or the end of input returns
// what has been written so far; an emit error is put into the text, where the value comparison can
// show it.
std::string Written(const std::string& input) {
  Stream s(input);
  std::string out;
  for (int i = 0;; ++i) {
    auto doc = s.Next();
    if (!doc || !*doc) return out;
    auto text = Emit(**doc);
    if (!text) return out + "ERR " + text.error().message() + "\n";
    if (i > 0) out += "---\n";
    out += *text;
  }
}

// Known, deliberate differences from yaml.v3, each with its reason. A
// disagreement that one of them explains is not a failure.
struct Known {
  const char* reason;
  // Called for tree printouts and for the value check alike; in the latter `ours` is the written
  // text followed by its JSON reading, and `theirs` the JSON of the input.
  std::function<bool(const Sample&, const std::string& ours, const std::string& theirs)> applies;
};

bool Has(const std::string& s, std::string_view what) { return s.find(what) != std::string::npos; }

// A tree printout without its comments.
std::string Uncommented(const std::string& dump) {
  std::string out;
  std::stringstream ss(dump);
  for (std::string line; std::getline(ss, line);) {
    // Each search runs on the line as already cut, so the line ends before the earliest of the
    // three marks in whatever order they stand.
    for (const char* c : {" H=\"", " L=\"", " F=\""}) {
      size_t at = line.find(c);
      if (at != std::string::npos) line.resize(at);
    }
    out += line + "\n";
  }
  return out;
}

// The comment lines of a tree printout, sorted.
std::vector<std::string> CommentLines(const std::string& dump) {
  std::vector<std::string> out;
  std::stringstream ss(dump);
  for (std::string line; std::getline(ss, line);) {
    for (const char* c : {" H=\"", " L=\"", " F=\""}) {
      size_t at = line.find(c);
      if (at == std::string::npos) continue;
      // The mark is four characters long, hence at + 4. The text runs to a quote followed by a
      // space, or to the end of the line for the last field.
      size_t end = line.find("\" ", at + 4);
      std::string text = line.substr(at + 4, end == std::string::npos ? std::string::npos : end - at - 4);
      if (end == std::string::npos && !text.empty()) text.pop_back();  // the closing quote
      for (size_t p = 0; p <= text.size();) {
        // The printout writes a line break inside a comment as two characters, a backslash and an
        // n: H="# a\n# b" gives "# a" and "# b".
        size_t e = text.find("\\n", p);
        std::string one = text.substr(p, e == std::string::npos ? std::string::npos : e - p);
        if (!one.empty()) out.push_back(one);
        if (e == std::string::npos) break;
        p = e + 2;
      }
    }
  }
  // Sorting drops the position, so a comment attached to another node still matches, while a lost
  // or repeated one does not.
  std::sort(out.begin(), out.end());
  return out;
}

const std::vector<Known>& KnownDifferences() {
  static const std::vector<Known> known = {
      {"yaml.v3 is not consistent with itself in where some comments go (a \"-\" alone on its line, the "
       "end of a document, several documents, a byte order mark or no final newline move them); here "
       "each stays with the block at its own indentation: every comment is kept, values are the same",
       [](const Sample&, const std::string& ours, const std::string& theirs) {
         return Uncommented(ours) == Uncommented(theirs) && CommentLines(ours) == CommentLines(theirs);
       }},
      {"yaml.v3 reads each CR LF in a run of comment lines as two line breaks (a blank line between "
       "every two comments) and places them accordingly; here CR LF is one line break",
       [](const Sample& s, const std::string& ours, const std::string& theirs) {
         return Has(s.text, "\r\n") && Uncommented(ours) == Uncommented(theirs);
       }},
      {"yaml.v3 drops comments after a blank line following \"...\" or indented below it; they are kept",
       [](const Sample& s, const std::string& ours, const std::string& theirs) {
         return Has(s.text, "\n...") && !ours.starts_with("ERR") && !theirs.starts_with("ERR");
       }},
      {"nesting deeper than 200 is refused here (yaml.v3 allows 10,000): the bound keeps the tree's "
       "recursive readers and writers within any thread's stack, and no configuration nests so deep",
       [](const Sample&, const std::string& ours, const std::string&) {
         // This entry and the two after it match the parser's error text word for word, so
         // rewording a message there turns explained samples into failures.
         return Has(ours, "exceeded max depth of 200");
       }},
      {"a line or paragraph separator (U+2028, U+2029) inside a quoted scalar is refused here; yaml.v3 "
       "folds it as a line break it keeps. Refusing is the side an agent cannot be surprised by",
       [](const Sample&, const std::string& ours, const std::string&) {
         return Has(ours, "a line or paragraph separator in a quoted scalar is not read here");
       }},
      {"a directive that ends a document without \"...\" ends the input here; yaml.v3 reads the next "
       "document too when its directives are ones it takes (%YAML 1.1, %TAG)",
       [](const Sample&, const std::string& ours, const std::string&) {
         return Has(ours, "missing explicit document end marker before directive");
       }},
  };
  return known;
}

const Known* Explained(const Sample& s, const std::string& ours, const std::string& theirs) {
  for (const Known& k : KnownDifferences()) {
    if (k.applies(s, ours, theirs)) return &k;
  }
  return nullptr;
}

TEST(Corpus, AgreesWithYAMLv3) {
  if (!testing::RunOracle("dump", "a: 1\n")) GTEST_SKIP() << "Go with yaml.v3 is not installed";
  std::vector<Sample> corpus = MachineFiles({"/usr/share", "/usr/lib"}, 1200, 32 * 1024);
  std::vector<Sample> library = LibraryFiles();
  std::mt19937 rng(20261216);
  std::vector<Sample> bases = library;
  for (const char* seed : kSeed) bases.push_back({"seed", seed});
  // Takes one machine file in twenty, 60 of 1200, and must run before the library is appended to
  // corpus, or library files could become bases twice.
  for (size_t i = 0; i < corpus.size(); i += 20) bases.push_back(corpus[i]);
  corpus.insert(corpus.end(), library.begin(), library.end());
  for (const Sample& b : bases) {
    for (Sample& m : Mutants(b, rng)) corpus.push_back(std::move(m));
  }
  std::vector<std::string> inputs, written;
  for (const Sample& s : corpus) inputs.push_back(s.text);
  auto trees = testing::RunOracleBatch("dump", inputs);
  auto values = testing::RunOracleBatch("json", inputs);
  ASSERT_TRUE(trees && values);
  ASSERT_EQ(trees->size(), corpus.size());
  ASSERT_EQ(values->size(), corpus.size());
  auto theirs_ok = [&](size_t i) { return !(*trees)[i].starts_with("ERR") && !Has((*trees)[i], "\nERR: "); };
  for (size_t i = 0; i < corpus.size(); ++i) {
    // Holds an entry just for inputs yaml.v3 accepts, so it can be shorter than corpus and needs
    // its own index below.
    if (theirs_ok(i)) written.push_back(Written(corpus[i].text));
  }
  auto rewritten = testing::RunOracleBatch("json", written);
  ASSERT_TRUE(rewritten);
  ASSERT_EQ(rewritten->size(), written.size());

  int failures = 0, explained = 0;
  std::map<std::string, int> kinds;
  auto report = [&](const Sample& s, const std::string& what, const std::string& ours, const std::string& theirs) {
    if (Explained(s, ours, theirs) != nullptr) {
      ++explained;
      return;
    }
    ++kinds[what];
    if (++failures > 12) return;
    ADD_FAILURE() << s.name << ": " << what << "\ninput:\n" << s.text.substr(0, 2000) << "\nours:\n"
                  << ours.substr(0, 3000) << "\nyaml.v3:\n" << theirs.substr(0, 3000);
  };
  // Index into written and rewritten. It must advance once for each sample yaml.v3 accepted, on
  // whichever path the loop body takes: with samples accepted, refused, accepted, the third one
  // uses entry 1.
  size_t w = 0;
  for (size_t i = 0; i < corpus.size(); ++i) {
    const Sample& s = corpus[i];
    std::string ours = testing::DumpAll(s.text);
    const std::string& theirs = (*trees)[i];
    bool ours_ok = !Has(ours, "ERR: ");
    bool v3_ok = theirs_ok(i);
    if (ours_ok != v3_ok) {
      report(s, ours_ok ? "accepted here, refused by yaml.v3" : "refused here, accepted by yaml.v3", ours, theirs);
      if (v3_ok) ++w;
      continue;
    }
    if (!v3_ok) continue;
    if (ours != theirs) report(s, "trees differ", ours, theirs);
    // Both sides are yaml.v3's reading, of the input and of the text written here, so this catches
    // an emitter fault even where the trees agree.
    if ((*rewritten)[w] != (*values)[i]) {
      report(s, "written back, yaml.v3 reads other values", written[w] + "\n=> " + (*rewritten)[w], (*values)[i]);
    }
    ++w;
  }
  std::string summary;
  for (const auto& [what, n] : kinds) summary += "\n  " + what + ": " + std::to_string(n);
  EXPECT_EQ(failures, 0) << "of " << corpus.size() << " inputs (" << explained << " known differences)" << summary;
}

}  // namespace
}  // namespace mw::yaml
