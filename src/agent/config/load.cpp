// The tree loader: roots, the files of each folder, strict decoding of one
// entity per file, the library's entities replaced by the tree's, inline
// parsers, list files, the enrolled and state overrides, then defaults and
// validation.
#include "agent/config/load.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <unordered_map>

#include <re2/re2.h>

#include "base/format.h"
#include "files/files.h"
#include "text/match.h"
#include "yaml/parse.h"

namespace mw::agent::config {

namespace {

// Guards the string behind libraryDir(). LibraryDir and SetLibraryDir both hold it, and the getter
// returns a copy, so no reference is used outside the lock.
std::mutex library_mu;
// A function-local static is built on first use, so a caller running during static initialisation
// still finds the default.
std::string& libraryDir() {
  static std::string dir = "/usr/share/moatwarden-agent";
  return dir;
}

// Keys that mark a file written for the 0.0.x releases.
constexpr std::string_view kOldKeys[] = {"match",    "window",   "thresholds", "pattern", "category",
                                         "report_as", "group_by", "placement",  "decay",   "log_inputs"};

// The folders of one entity each per file, read with one subfolder level.
constexpr std::string_view kEntityFolders[] = {"parsers", "rules", "policies", "reports"};

// logs.yaml of an enrolled directory.
struct LogsFile {
  std::vector<LogInput> Logs;
  static void YAMLFields(yaml::Fields<LogsFile>& f) {
    f.Name("config.logsFile");
    f.Add("logs", &LogsFile::Logs);
  }
};

// An empty part is left out instead of joined, so join("", "rules") gives "rules" and not the
// absolute "/rules".
std::string join(std::string_view dir, std::string_view name) {
  if (dir.empty()) return text::CleanPath(name);
  if (name.empty()) return text::CleanPath(dir);
  return text::CleanPath(std::string(dir) + "/" + std::string(name));
}

// Entity files decoded without a problem, by their bytes. Every trial load
// of a bundle reads the shipped library and copies of its files again;
// decoding depends on nothing but the bytes, so the result is shared (each
// load takes its own copy of the record, which it then changes). Cleared
// when full, so edited files cannot make it grow without end.
template <class T>
class decodedFiles {
 public:
  // One cache exists per entity type. It is allocated once and not destroyed, so a thread still
  // loading while the process exits does not meet a dead map.
  static decodedFiles& get() {
    static auto* c = new decodedFiles;
    return *c;
  }

  // Fills e (keeping its File and Dir) and its Line from the entry for
  // `data`; false when there is none.
  bool Find(const std::string& data, T& e) {
    std::lock_guard lock(mu_);
    auto it = map_.find(data);
    if (it == map_.end()) return false;
    // The assignment below overwrites the whole record, so the caller's File is moved out first
    // and put back after it. Dir gets the same treatment, but only for types that have one, which
    // the requires test decides at compile time.
    std::string file = std::move(e.File);
    if constexpr (requires { e.Dir; }) {
      std::string dir = std::move(e.Dir);
      e = it->second;
      e.Dir = std::move(dir);
    } else {
      e = it->second;
    }
    e.File = std::move(file);
    return true;
  }

  void Add(const std::string& data, const T& e) {
    std::lock_guard lock(mu_);
    // The limit counts the file bytes used as keys, not the decoded records. The map is emptied as
    // a whole, so a dropped file is simply decoded again at its next load.
    if (bytes_ + data.size() > kMaxBytes) {
      map_.clear();
      bytes_ = 0;
    }
    T copy = e;
    // File and Dir belong to the place a file was read from, not to its bytes, so the shared entry
    // must not carry them to another path.
    copy.File.clear();
    if constexpr (requires { copy.Dir; }) copy.Dir.clear();
    // Two threads can both miss on the same bytes and both come here. emplace keeps the first
    // entry, and the size is added only when an entry really went in, so bytes_ matches the map's
    // keys.
    if (map_.emplace(data, std::move(copy)).second) bytes_ += data.size();
  }

 private:
  static constexpr size_t kMaxBytes = 16 << 20;
  std::mutex mu_;
  std::unordered_map<std::string, T> map_;
  size_t bytes_ = 0;
};

// One load's running state; nothing outlives the call.
class loader {
 public:
  Errors errs;
  Config cfg;

  void addError(std::string file, int line, std::string msg) { errs.push_back(Error{std::move(file), line, std::move(msg)}); }
  // Notes live in cfg, so they reach the caller only when the load succeeds. A load with errors
  // returns just the error list.
  void addNote(const char* level, std::string file, int line, std::string msg) {
    cfg.Notes.push_back(Note{level, std::move(file), line, std::move(msg)});
  }

  struct Optional {
    std::string data;
    std::string path;
    bool found = false;
  };

  // A missing file is normal and leaves found false without a word. Other read failures also leave
  // it false but are recorded, so callers need to test only found.
  Optional readOptional(const std::string& dir, std::string_view name) {
    Optional o;
    o.path = join(dir, name);
    Result<std::string> r = files::ReadFile(o.path);
    if (!r) {
      if (files::Errno(r.error()) != ENOENT) addError(o.path, 0, r.error().message());
      return o;
    }
    o.data = std::move(*r);
    o.found = true;
    return o;
  }

  std::vector<std::string> listYAML(const std::string& root, std::string_view folder) {
    std::string dir = join(root, folder);
    auto files = text::ListYAML(dir);
    if (!files) {
      addError(dir, 0, files.error().message());
      return {};
    }
    return std::move(*files);
  }

  // The folder's own files come first, then those of each subfolder in name order. This order
  // decides the order of the entities in the Config.
  std::vector<std::string> listYAMLDeep(const std::string& root, std::string_view folder) {
    std::vector<std::string> out = listYAML(root, folder);
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::directory_iterator it(join(root, folder), ec);
    // An unreadable folder is not reported a second time here, since listYAML has already tried to
    // list it.
    if (ec) return out;
    std::vector<std::string> subs;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code sec;
      // A symbolic link is not followed.
      if (!it->is_directory(sec) || it->is_symlink(sec)) continue;
      std::string name = it->path().filename().string();
      if (ValidName(name)) subs.push_back(std::move(name));
    }
    // Directory iteration has no defined order. Sorting makes two loads of the same tree give the
    // same sequence.
    std::sort(subs.begin(), subs.end());
    for (const auto& name : subs) {
      auto more = listYAML(root, join(folder, name));
      out.insert(out.end(), more.begin(), more.end());
    }
    return out;
  }

  // Gives the folder part of the path below root/folder. With root "/t" and folder "rules",
  // "/t/rules/web/a.yaml" leaves "web/a.yaml" and returns "web", while "/t/rules/a.yaml" returns
  // an empty string.
  static std::string subdir(const std::string& root, std::string_view folder, const std::string& path) {
    std::string base = join(root, folder);
    std::string_view rel = path;
    if (base == ".") {
      if (rel.starts_with("/")) return "";
    } else if (rel.starts_with(base + "/")) {
      rel.remove_prefix(base.size() + 1);
    } else {
      return "";
    }
    size_t slash = rel.rfind('/');
    if (slash == std::string_view::npos) return "";
    return std::string(rel.substr(0, slash));
  }

  // Appends the reader's problems, each as one error of the file.
  void appendYAMLError(const std::string& path, const std::optional<mw::Error>& err) {
    if (!err) return;
    // One decode can fail on several fields, and each becomes its own error. The line is passed as
    // 0 because it stands, if known, in the message text.
    if (const auto* te = err->As<yaml::TypeErrors>()) {
      for (const auto& m : te->errors) addError(path, 0, rewriteYAMLMsg(m));
      return;
    }
    addError(path, 0, rewriteYAMLMsg(err->message()));
  }

  // The line is that of the top node and is filled in as soon as the first document parses, so it
  // is usable even when err is set. It stays 0 for an empty or unparsable file.
  struct Decoded {
    int line = 0;
    std::optional<mw::Error> err;
  };

  template <class T>
  static Decoded decodeStrict(std::string_view data, T& out) {
    Decoded d;
    yaml::Stream stream(data);
    auto first = stream.Next();
    if (!first) {
      d.err = first.error();
      return d;
    }
    // An empty stream is no error: out keeps its values and the line stays 0.
    if (*first == nullptr) return d;
    // The first document of the stream is the one a single parse would give.
    if (const yaml::Node* top = (*first)->Top(); top != nullptr) d.line = top->line;
    if (Status s = yaml::DecodeStrict(**first, out); !s) {
      d.err = s.error();
      return d;
    }
    // A null document marks the end of the stream. Anything else after the first document is
    // refused, although out has been filled by then.
    auto second = stream.Next();
    if (second && *second == nullptr) return d;
    int at = second ? (*second)->line : 0;
    d.err = mw::Error(Sprintf("line %d: one entity per file — a second YAML document is not allowed", at));
    return d;
  }

  // Walks the top-level keys in file order and returns the first that is in kOldKeys. The result
  // points into that constant table and not into the parsed document, so it outlives this call.
  static std::optional<std::string_view> oldFormatKey(std::string_view data) {
    auto doc = yaml::Parse(data);
    if (!doc || !*doc) return std::nullopt;
    const yaml::Node* top = (*doc)->Top();
    if (top == nullptr || top->kind != yaml::Kind::kMapping) return std::nullopt;
    for (size_t i = 0; i < top->PairCount(); ++i) {
      for (auto k : kOldKeys) {
        if (top->KeyAt(i)->value == k) return k;
      }
    }
    return std::nullopt;
  }

  // False means the entity is to be dropped: the file was unreadable or in the old format. Other
  // decoding problems are recorded and still return true, so validation can look at the entity
  // too. The load fails anyway because errs is no longer empty.
  template <class T>
  bool loadEntity(const std::string& path, T& e) {
    e.File = path;
    Result<std::string> r = files::ReadFile(path);
    if (!r) {
      addError(path, 0, r.error().message());
      return false;
    }
    if (decodedFiles<T>::get().Find(*r, e)) return true;
    Decoded d = decodeStrict(*r, e);
    // Set before Add, so the stored entry hands the line on to later hits, which skip the
    // decoding.
    e.Line = d.line;
    // Only clean results are stored, so a faulty file is decoded and reported again by each load.
    if (!d.err) decodedFiles<T>::get().Add(*r, e);
    if (d.err) {
      // Asked only after the strict decoding failed, so an old key name alone does not turn a file
      // away. The single message then stands in for the list of decoding errors.
      if (auto key = oldFormatKey(*r)) {
        addError(path, d.line,
                 Sprintf("written in the format of the 0.0.x releases (key %q) — run `moatwarden-agent -convert` on "
                         "the tree",
                         *key));
        return false;
      }
      appendYAMLError(path, d.err);
    }
    return true;
  }

  // Appends to the list, so several files can add to one. A file that fails to decode adds none of
  // its entries.
  template <class T>
  void loadList(std::string_view data, const std::string& path, std::vector<std::shared_ptr<T>>& list) {
    auto doc = yaml::Parse(data);
    if (!doc) {
      appendYAMLError(path, doc.error());
      return;
    }
    std::vector<T> entries;
    if (Status s = yaml::DecodeStrict(**doc, entries); !s) {
      appendYAMLError(path, s.error());
      return;
    }
    const yaml::Node* top = (*doc)->Top();
    bool seq = top != nullptr && top->kind == yaml::Kind::kSequence;
    for (size_t i = 0; i < entries.size(); ++i) {
      // Entries and sequence nodes are paired by index, so the third entry gets the line of the
      // third node. This has to happen before the entry is moved into the list.
      if (seq && i < top->content.size()) entries[i].setPos(path, top->content[i]->line);
      list.push_back(std::make_shared<T>(std::move(entries[i])));
    }
  }

  // The root of a file: the longest root holding it, or none (-1).
  static int rootOf(const std::vector<std::string>& roots, const std::string& file) {
    int best = -1;
    size_t best_len = 0;
    for (size_t i = 0; i < roots.size(); ++i) {
      // Roots are compared cleaned and by whole path elements, so "/a/b"
      // holds "/a/b/x" but not "/a/bc/x", and "." holds every relative path.
      std::string r = text::CleanPath(roots[i]);
      bool holds;
      if (r == ".") {
        holds = !file.starts_with("/");
      } else if (r == "/") {
        holds = file.starts_with("/");
      } else {
        holds = file == r || file.starts_with(r + "/");
      }
      // The test for best < 0 admits the first root that holds the file. After that only a
      // strictly longer one wins, so of two equal roots the earlier is kept. With "/a" and "/a/b",
      // the file "/a/b/x" belongs to the second.
      if (holds && (best < 0 || r.size() > best_len)) {
        best = static_cast<int>(i);
        best_len = r.size();
      }
    }
    return best;
  }

  // The first pass notes the last index of each name, the second drops an entity whose winner lies
  // under a different root. Duplicates within the winner's root all stay, as do unnamed entities,
  // and the order of the kept ones does not change. It relies on the list being filled root by
  // root, library first.
  template <class T>
  void lastWins(std::vector<std::shared_ptr<T>>& list, const std::vector<std::string>& roots, std::string_view kind) {
    std::map<std::string, size_t> winner;
    for (size_t i = 0; i < list.size(); ++i) {
      if (!list[i]->Name.empty()) winner[list[i]->Name] = i;
    }
    std::vector<std::shared_ptr<T>> kept;
    kept.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      const auto& e = list[i];
      if (!e->Name.empty()) {
        const auto& w = list[winner[e->Name]];
        if (w != e && rootOf(roots, e->File) != rootOf(roots, w->File)) {
          addNote(kNotice, w->File, 0, Sprintf("%s %s: yours replaces the one this package ships", kind, e->Name));
          continue;
        }
      }
      kept.push_back(e);
    }
    list = std::move(kept);
  }


  // A folder that cannot be listed counts as zero, since the number only feeds a notice.
  static int languageFiles(const std::string& dir) {
    int n = 0;
    for (std::string_view folder : {"rules", "parsers", "policies", "reports", "packs"}) {
      auto files = text::Glob(join(dir, folder) + "/*.yaml");
      if (files) n += static_cast<int>(files->size());
    }
    return n;
  }

  template <class T>
  void loadFolder(const std::string& root, std::string_view folder, std::vector<std::shared_ptr<T>>& list) {
    for (const auto& path : listYAMLDeep(root, folder)) {
      auto e = std::make_shared<T>();
      // Dir is set before loading because a cache hit keeps the Dir already in the record.
      e->Dir = subdir(root, folder, path);
      if (loadEntity(path, *e)) list.push_back(std::move(e));
    }
  }

  // A file decoded strictly into `out`, its problems recorded unchanged.
  template <class T>
  bool loadFile(const std::string& dir, std::string_view name, T& out, std::string* file = nullptr,
                int* line = nullptr) {
    Optional o = readOptional(dir, name);
    if (!o.found) return false;
    Decoded d = decodeStrict(o.data, out);
    // File and line are set after the decoding because they may point into out itself, as they do
    // for agent.yaml. They are set on a failed decoding too, but stay untouched when the file is
    // missing.
    if (file != nullptr) *file = o.path;
    if (line != nullptr) *line = d.line;
    appendYAMLError(o.path, d.err);
    return !d.err;
  }

  // The steps depend on their order: agent.yaml first, then the entities root by root,
  // replacement, inline parsers, the state override, defaults, the enrolled adjustments and last
  // validation.
  void run(const std::string& dir, const std::string& enrolled, const std::string& state) {
    std::string library = LibraryDir();

    std::vector<std::string> roots;
    if (!enrolled.empty()) {
      if (int n = languageFiles(dir); n > 0) {
        addNote(kNotice, dir, 0,
                Sprintf("%d rule file(s) here are NOT read: enrolled, this machine runs only what its controller "
                        "assembles for it. To keep them, add them to the controller's library.",
                        n));
      }
      // The enrolled directory is the only root, so neither the library nor the local rule folders
      // are read. agent.yaml and secrets.yaml still come from dir.
      roots = {enrolled};
    } else {
      std::error_code ec;
      // The library goes first so that the tree's entities come later in each list and win. A
      // library directory that does not exist is passed over without a note.
      if (!library.empty() && std::filesystem::is_directory(library, ec)) roots.push_back(library);
      roots.push_back(dir);
    }

    loadFile(dir, "agent.yaml", cfg.Agent, &cfg.Agent.File, &cfg.Agent.Line);

    if (!enrolled.empty()) {
      LogsFile logs;
      std::string path;
      // A missing, faulty or empty logs.yaml leaves the inputs of agent.yaml in place.
      if (loadFile(enrolled, "logs.yaml", logs, &path) && !logs.Logs.empty()) {
        // The count is taken before the move below empties the vector.
        size_t n = logs.Logs.size();
        cfg.Agent.LogInputs = std::move(logs.Logs);
        addNote(kNotice, path, 0, Sprintf("log inputs come from the controller (%d), not agent.yaml", n));
      }
    }

    for (const auto& root : roots) {
      loadFolder(root, kEntityFolders[0], cfg.Parsers);
      loadFolder(root, kEntityFolders[1], cfg.Rules);
      loadFolder(root, kEntityFolders[2], cfg.Policies);
      loadFolder(root, kEntityFolders[3], cfg.Reports);
      for (const auto& path : listYAML(root, "packs")) {
        auto p = std::make_shared<Pack>();
        if (loadEntity(path, *p)) cfg.Packs.push_back(std::move(p));
      }
    }

    // Two roots occur only when a library lies under a local tree. With one root there is nothing
    // to replace.
    if (roots.size() == 2) {
      lastWins(cfg.Parsers, roots, "parser");
      lastWins(cfg.Rules, roots, "rule");
      lastWins(cfg.Policies, roots, "policy");
      lastWins(cfg.Reports, roots, "report preset");
      lastWins(cfg.Packs, roots, "pack");
    }

    // Runs after the replacement, so a library rule that was dropped leaves no parser behind, and
    // before validation, so the generated names can be resolved.
    for (auto& p : inlineParsers(cfg.Rules)) cfg.Parsers.push_back(std::move(p));

    loadFile(dir, "secrets.yaml", cfg.Secrets, &cfg.Secrets.File, &cfg.Secrets.Line);

    for (const auto& root : roots) {
      Optional o = readOptional(root, "trust.yaml");
      if (!o.found) continue;
      // Each root's trust.yaml replaces the list of the one before. The clearing happens only when
      // a file was found, so a tree without one keeps the library's.
      cfg.Trust.clear();
      loadList(o.data, o.path, cfg.Trust);
    }

    if (!enrolled.empty()) loadFile(enrolled, "fleet.yaml", cfg.Fleet);

    // Exemptions add up across the roots, unlike trust. Within a root the order is
    // exemptions.yaml, exemptions.d, then exemptions-cli.yaml, and loadInputs expects its files in
    // the same order.
    std::vector<std::string> exemption_roots;
    if (!enrolled.empty()) exemption_roots.push_back(enrolled);
    exemption_roots.push_back(dir);
    for (const auto& root : exemption_roots) {
      if (Optional o = readOptional(root, "exemptions.yaml"); o.found) loadList(o.data, o.path, cfg.Exemptions);
      for (const auto& path : listYAML(root, "exemptions.d")) {
        Result<std::string> r = files::ReadFile(path);
        if (!r) {
          addError(path, 0, r.error().message());
          continue;
        }
        loadList(*r, path, cfg.Exemptions);
      }
      if (Optional o = readOptional(root, "exemptions-cli.yaml"); o.found) loadList(o.data, o.path, cfg.Exemptions);
    }

    // This is the mode written in agent.yaml, which is separate from the enrolled directory passed
    // in. The warning has to come before the override below, because it quotes the file's own
    // state.
    const bool enrolled_mode = cfg.Agent.Mode == "enrolled";
    if (enrolled_mode && !cfg.Agent.State.empty()) {
      addNote(kWarning, cfg.Agent.File, cfg.Agent.Line,
              Sprintf("state: %s in agent.yaml does not apply — enrolled, the controller decides this machine's "
                      "state; moat status says what applies",
                      cfg.Agent.State));
    }
    bool unheard = false;
    if (!state.empty()) {
      cfg.Agent.State = state == "test" ? "detect-only" : state;
    } else if (enrolled_mode) {
      // Agent.State stays "on" so that applyDefaults does not turn the rules down. The unheard
      // flag does that afterwards.
      cfg.Agent.State = "on";
      unheard = true;
    }

    cfg.applyDefaults();

    if (unheard) {
      // Needs applyDefaults to have run, since only then does a rule without a state read "on".
      // Rules in other states keep them.
      for (auto& r : cfg.Rules) {
        if (r->State == "on") r->State = "detect-only";
      }
      addNote(kNotice, cfg.Agent.File, cfg.Agent.Line,
              "enrolled and nothing heard from the controller yet — every rule records until it speaks");
    }

    // Checked after the defaults, so an absent level already reads "standard" and gives no notice.
    if (!enrolled.empty() && cfg.Agent.Level != "standard") {
      addNote(kNotice, cfg.Agent.File, cfg.Agent.Line,
              Sprintf("level %s applies to the local files only — enrolled, the controller's declaration sets this "
                      "machine's level",
                      cfg.Agent.Level));
      cfg.Agent.Level = "standard";
    }

    // Validation runs even when files failed to load, so one load reports both kinds of problem.
    Errors found = cfg.validate();
    errs.insert(errs.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
};

}  // namespace

std::string LibraryDir() {
  std::lock_guard lock(library_mu);
  return libraryDir();
}

void SetLibraryDir(std::string dir) {
  std::lock_guard lock(library_mu);
  libraryDir() = std::move(dir);
}

std::string rewriteYAMLMsg(std::string_view msg) {
  // Compiled once and shared, as a const RE2 may be used from several threads.
  static const RE2 unknown(R"(field (\S+) not found in type \S+)");
  std::string out(msg.starts_with("yaml: ") ? msg.substr(6) : msg);
  RE2::GlobalReplace(&out, unknown, R"(unknown key "\1")");
  return out;
}

Result<Config> load(const std::string& dir, const std::string& enrolled, const std::string& state) {
  loader l;
  l.run(dir, enrolled, state);
  if (!l.errs.empty()) {
    // Errors were gathered in loading order with the validation's at the end, so they are sorted
    // before becoming one error.
    l.errs.sorted();
    return Fail(l.errs.ToError());
  }
  return std::move(l.cfg);
}

// Follows the order of run: decoding problems of the exemption files first, then what
// validateInputs finds. The list is not sorted here, and it is empty, not absent, when there are
// no problems.
std::optional<Errors> loadInputs(const TreeFile& agent_yaml, const std::vector<TreeFile>& exemption_files) {
  loader l;
  loader::Decoded d = loader::decodeStrict(agent_yaml.data, l.cfg.Agent);
  if (d.err) return std::nullopt;
  l.cfg.Agent.File = agent_yaml.path;
  l.cfg.Agent.Line = d.line;
  for (const auto& f : exemption_files) l.loadList(f.data, f.path, l.cfg.Exemptions);
  Errors found = l.cfg.validateInputs();
  l.errs.insert(l.errs.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  return std::move(l.errs);
}

std::vector<std::shared_ptr<Parser>> inlineParsers(const std::vector<std::shared_ptr<Rule>>& rules) {
  std::vector<std::shared_ptr<Parser>> out;
  for (const auto& r : rules) {
    int n = 0;
    for (auto& m : r->Match) {
      // Entries without a pattern or with a parser already named are skipped and do not advance n.
      // A rule "web" with two patterns gives "web#1" and "web#2" even if a named entry stands
      // between them. A second call on the same rules would add nothing.
      if (m.Pattern.empty() || !m.Parser.empty()) continue;
      m.Parser = Sprintf("%s#%d", r->Name, ++n);
      auto p = std::make_shared<Parser>();
      p->Name = m.Parser;
      p->Inline = true;
      p->File = r->File;
      p->Line = r->Line;
      p->Dir = r->Dir;
      // The parser's category is the rule's log, not the rule's own category.
      p->Category = r->Log;
      p->Prefilter = m.Prefilter;
      p->PrefilterAny = m.PrefilterAny;
      p->Pattern = m.Pattern;
      p->TimeField = r->TimeField;
      p->TimeFormat = r->TimeFormat;
      out.push_back(std::move(p));
    }
  }
  return out;
}

}  // namespace mw::agent::config
