// Bundle assembly: the files a machine receives, its content revision, and
// the trial load that proves an agent can read them.
#include "config/assemble.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <list>
#include <mutex>
#include <set>
#include <unordered_map>

#include "agent/config/load.h"
#include "base/format.h"
#include "config/rules.h"
#include "files/files.h"
#include "net/addr.h"
#include "shipped/shipped.h"
#include "text/match.h"
#include "text/text.h"
#include "yaml/emit.h"
#include "yaml/parse.h"

namespace mw::config {

namespace ac = agent::config;
namespace fs = std::filesystem;

namespace {

// Feature gates: the first development builds that knew each feature.
constexpr int64_t kAttributionBuild = 317;
constexpr int64_t kBriefBuild = 321;
constexpr int64_t kOptOutBuild = 335;

std::string joinPath(const std::string& dir, std::string_view rel) {
  return dir.empty() ? std::string(rel) : dir + "/" + std::string(rel);
}

// `path` relative to `dir` when it lies inside it (the result is then a
// local path: not empty, not absolute, no ".."); both are cleaned first.
std::optional<std::string> relativeInside(const std::string& dir, const std::string& path) {
  std::string d = text::CleanPath(dir), p = text::CleanPath(path);
  if (d.starts_with('/') != p.starts_with('/')) return std::nullopt;
  std::string rest;
  if (d == p) {
    return std::nullopt;  // the directory itself names no file
  } else if (d == ".") {
    rest = p;
  } else if (d == "/") {
    rest = p.substr(1);
  } else if (p.starts_with(d + "/")) {
    rest = p.substr(d.size() + 1);
  } else {
    return std::nullopt;
  }
  if (rest.empty() || rest.starts_with('/') || rest == ".." || rest.starts_with("../")) return std::nullopt;
  return rest;
}

// A bundle name that stays inside the directory it is written under.
bool localName(std::string_view name) {
  if (name.empty() || name.starts_with('/')) return false;
  for (auto part : text::Split(name, "/")) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

// Creates each directory of `rel` (a local path) under `base` that is not
// in `made` yet.
Status makeParents(const std::string& base, std::string_view rel, std::set<std::string>& made) {
  std::string dir = base;
  auto parts = text::Split(rel, "/");
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    dir += "/";
    dir += parts[i];
    if (!made.insert(dir).second) continue;
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      return Fail(Sprintf("mkdir %s: %s", dir, files::ErrnoText(errno)));
    }
  }
  return {};
}

// The scratch directory of one trial load, removed with everything in it
// when the guard goes.
class scratchDir {
 public:
  scratchDir() = default;
  scratchDir(const scratchDir&) = delete;
  scratchDir& operator=(const scratchDir&) = delete;
  ~scratchDir() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }

  Status Create() {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    std::string pattern = (tmp / "moatwarden-assemble-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      return Fail(Sprintf("mkdtemp %s: %s", pattern, files::ErrnoText(errno)));
    }
    path_ = text::CleanPath(pattern);  // as the loader writes the paths it reports
    return {};
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A declaration's logs as their own file: the mapping `logs: [...]`.
struct LogsFile {
  std::vector<ac::LogInput> Logs{};
  static void YAMLFields(yaml::Fields<LogsFile>& f) {
    f.Name("config.logsFile");
    f.Add("logs", &LogsFile::Logs);
  }
};

// A double-quoted text scalar, written with the emitter's escapes.
yaml::NodePtr quoted(std::string text) {
  return yaml::NewScalar(std::move(text), yaml::kStrTag, yaml::kDoubleQuotedStyle);
}
// A text scalar that the emitter writes plain when that reads back as the
// same text, quoted otherwise.
yaml::NodePtr plain(std::string text) { return yaml::NewString(std::move(text)); }

// A sequence of entries written by the emitter, below a fixed header: an
// empty sequence gives the header alone.
Result<std::string> entriesFile(std::string header, const yaml::Node& seq) {
  if (seq.content.empty()) return header;
  auto body = yaml::Emit(seq, yaml::EmitOptions{.indent = 2});
  if (!body) return Fail(body.error());
  return header + *body;
}

// exemptions.d/lists.yaml: one entry per AS, country or prefix of the lists
// that exempt the machine. Values of the wrong form go to `bad` instead.
Result<std::string> listsFile(const std::vector<std::shared_ptr<List>>& allows, ac::Errors& bad) {
  yaml::NodePtr seq = yaml::NewSequence();
  for (const auto& l : allows) {
    auto entry = [&](std::string_view key, yaml::NodePtr value) {
      yaml::NodePtr m = yaml::NewMapping(yaml::kFlowStyle);
      yaml::AppendPair(*m, plain(std::string(key)), std::move(value));
      yaml::AppendPair(*m, plain("note"), quoted("list " + l->Name));
      seq->content.push_back(std::move(m));
    };
    auto fault = [&](std::string msg) { bad.push_back(ac::Error{l->File, 0, std::move(msg)}); };
    std::string kind = l->Kind();
    if (kind == "asn") {
      entry("asn", quoted(Sprintf("AS%d", l->ASN)));
    } else if (kind == "country") {
      std::string code = text::ToUpper(l->Country);
      if (!ac::ValidCountry(code)) {
        fault(Sprintf("list %s: country %q is not an ISO code", l->Name, l->Country));
        continue;
      }
      entry("country", plain(std::move(code)));
    } else {
      for (const auto& item : l->Prefixes) {
        bool range = item.find('/') != std::string::npos;
        if (range ? !net::ParsePrefix(item) : !net::ParseAddrNoZone(item)) {
          fault(Sprintf("list %s: %q is not an address or a prefix", l->Name, item));
          continue;
        }
        entry(range ? "range" : "ip", plain(item));
      }
    }
  }
  return entriesFile("# Lists that exempt this machine (lists/<name>.yaml on the controller).\n", *seq);
}

// exemptions.d/machine.yaml: the declaration's own exemptions, each by the
// first of ip, range, country and asn it sets, with its until and note.
// Values of the wrong form go to `bad` (at the declaration) instead.
Result<std::string> machineFile(const Agent& a, ac::Errors& bad) {
  yaml::NodePtr seq = yaml::NewSequence();
  for (const auto& e : a.Exemptions) {
    auto fault = [&](std::string msg) {
      bad.push_back(ac::Error{a.File, e.Line != 0 ? e.Line : a.Line, "agent " + a.Name + ": " + msg});
    };
    yaml::NodePtr m = yaml::NewMapping();
    if (!e.IP.empty()) {
      if (!net::ParseAddrNoZone(e.IP)) {
        fault(Sprintf("invalid ip %q", e.IP));
        continue;
      }
      yaml::AppendPair(*m, plain("ip"), plain(e.IP));
    } else if (!e.Range.empty()) {
      if (!net::ParsePrefix(e.Range)) {
        fault(Sprintf("invalid range %q (write CIDR, e.g. 198.51.100.0/24)", e.Range));
        continue;
      }
      yaml::AppendPair(*m, plain("range"), plain(e.Range));
    } else if (!e.Country.empty()) {
      if (!ac::ValidCountry(e.Country)) {
        fault(Sprintf("invalid country %q (write a two-letter code, e.g. FR)", e.Country));
        continue;
      }
      yaml::AppendPair(*m, plain("country"), plain(e.Country));
    } else if (!e.ASN.empty()) {
      if (!ac::ValidASWithPrefix(e.ASN)) {
        fault(Sprintf("invalid asn %q (write e.g. AS3215)", e.ASN));
        continue;
      }
      yaml::AppendPair(*m, plain("asn"), quoted(e.ASN));
    } else {
      continue;
    }
    if (!e.Until.empty()) yaml::AppendPair(*m, plain("until"), plain(e.Until));
    if (!e.Note.empty()) yaml::AppendPair(*m, plain("note"), quoted(e.Note));
    seq->content.push_back(std::move(m));
  }
  return entriesFile("# This machine's own exemptions, from agents/" + a.Name + ".yaml on the controller.\n", *seq);
}

}  // namespace

Result<std::string> bundleName(const std::string& root, const std::string& path) {
  std::string shipped = LibraryDir();
  for (const std::string* dir : {&root, static_cast<const std::string*>(&shipped)}) {
    if (dir->empty()) continue;
    if (auto rel = relativeInside(*dir, path)) return *rel;
  }
  return Fail(Sprintf("%s is under neither %s nor %s: it has no name inside a bundle", path, root, shipped));
}

namespace {

// Finishes (and frees) ctx; the first `bytes` bytes of the digest in
// lower-case hex.
std::string digestHex(EVP_MD_CTX* ctx, unsigned int bytes = EVP_MAX_MD_SIZE) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < bytes && i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace

std::string revisionOf(const std::map<std::string, std::string>& files) {
  // std::map keeps the paths in byte order.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (const auto& [path, data] : files) {
    std::string head = Sprintf("%s\n%d\n", path, data.size());
    EVP_DigestUpdate(ctx, head.data(), head.size());
    EVP_DigestUpdate(ctx, data.data(), data.size());
  }
  return digestHex(ctx, 8);
}

Result<std::string> FileReads::Read(const std::string& path) {
  std::unique_lock lock(mu_);
  if (auto it = files_.find(path); it != files_.end()) {
    auto r = it->second;
    lock.unlock();
    return *r;
  }
  lock.unlock();
  auto r = std::make_shared<const Result<std::string>>(files::ReadFile(path));
  lock.lock();
  // Two threads may read one file at once; the first result stays.
  auto [it, added] = files_.emplace(path, std::move(r));
  auto kept = it->second;
  lock.unlock();
  return *kept;
}

Result<std::vector<std::string>> FileReads::List(const std::string& dir,
                                                 const std::function<Result<std::vector<std::string>>()>& list) {
  std::unique_lock lock(mu_);
  if (auto it = lists_.find(dir); it != lists_.end()) return it->second;
  lock.unlock();
  auto r = list();
  lock.lock();
  return lists_.emplace(dir, std::move(r)).first->second;
}

namespace {

Result<std::string> readThrough(FileReads* reads, const std::string& path) {
  return reads != nullptr ? reads->Read(path) : files::ReadFile(path);
}

}  // namespace

Status Bundle::copy(const std::string& root, const std::string& path, FileReads* reads) {
  auto name = bundleName(root, path);
  if (!name) return Fail(name.error());
  Result<std::string> r = readThrough(reads, path);
  if (!r) return Fail(std::move(r.error()));
  Files[*name] = std::move(*r);
  return {};
}

Status Bundle::copyWithout(const std::string& root, const std::string& path, std::string_view key,
                           FileReads* reads) {
  auto name = bundleName(root, path);
  if (!name) return Fail(name.error());
  Result<std::string> r = readThrough(reads, path);
  if (!r) return Fail(std::move(r.error()));
  auto doc = yaml::Parse(*r);
  if (!doc) return Fail(Errorf("%s: %w", path, doc.error()));
  if (yaml::Node* top = (*doc)->Top(); top != nullptr && top->kind == yaml::Kind::kMapping) {
    yaml::RemoveKey(*top, key);
  }
  auto out = yaml::Emit(**doc, yaml::EmitOptions{.indent = 2});
  if (!out) return Fail(out.error());
  Files[*name] = std::move(*out);
  return {};
}

Status Bundle::copyOptional(const std::string& root, std::string_view rel, const std::string& name,
                            FileReads* reads) {
  Result<std::string> r = readThrough(reads, joinPath(root, rel));
  if (!r) {
    if (files::Errno(r.error()) == ENOENT) return {};
    return Fail(std::move(r.error()));
  }
  Files[name] = std::move(*r);
  return {};
}

namespace {

// The agent.yaml of a trial: the declaration's state and, with logs, its
// log inputs.
Result<std::string> trialAgentYAML(const config::Agent& a, bool with_logs) {
  yaml::NodePtr top = yaml::NewMapping();
  yaml::AppendPair(*top, plain("state"), plain(a.State));
  if (with_logs && !a.LogInputs.empty()) {
    yaml::NodePtr logs = yaml::Encode(LogsFile{a.LogInputs});
    yaml::AppendPair(*top, plain("logs"), std::move(logs->content[1]));
  }
  auto out = yaml::Emit(*top, yaml::EmitOptions{.indent = 2});
  if (!out) return Fail(out.error());
  return std::move(*out);
}

// What the rule-language loader said of one trial directory: its problems
// as it reports them (paths under `base`), none when the tree loads.
struct TrialResult {
  std::string base;
  ac::Errors errs;
  std::optional<Error> failure;  // the directory could not be written or read
};

// Writes the files for which `keep` holds and agent.yaml into a fresh
// scratch directory, loads it, and removes it.
TrialResult trialLoad(const std::string& agent, const std::map<std::string, std::string>& files,
                      const std::function<bool(const std::string&)>& keep, const std::string& agent_yaml) {
  TrialResult out;
  scratchDir dir;
  if (Status s = dir.Create(); !s) {
    out.failure = s.error();
    return out;
  }
  out.base = dir.path();
  std::set<std::string> made;
  for (const auto& [name, data] : files) {
    if (!keep(name)) continue;
    // Names come from the tree and the lists; none may leave the directory.
    if (!localName(name)) {
      out.failure = Error(Sprintf("agent %s: %q is not a path inside a bundle", agent, name));
      return out;
    }
    Status s = makeParents(out.base, name, made);
    if (s) s = files::WriteFile(out.base + "/" + name, data, O_TRUNC | O_NOFOLLOW, 0644);
    if (!s) {
      out.failure = s.error();
      return out;
    }
  }
  if (Status s = files::WriteFile(out.base + "/agent.yaml", agent_yaml, O_TRUNC | O_NOFOLLOW, 0644); !s) {
    out.failure = s.error();
    return out;
  }
  auto cfg = ac::load(out.base);
  if (cfg) return out;
  if (const auto* list = cfg.error().As<ac::Errors>()) {
    out.errs = *list;
  } else {
    out.failure = Errorf("agent %s: assembled configuration: %w", agent, cfg.error());
  }
  return out;
}

// The loader's problems as the machine's: each file inside `base` is named
// "<machine>:<bundle name>".
Error forMachine(const std::string& agent, const std::string& base, ac::Errors errs) {
  for (auto& e : errs) {
    std::string_view f = e.File;
    if (f.starts_with(base)) f.remove_prefix(base.size());
    if (f.starts_with('/')) f.remove_prefix(1);
    e.File = agent + ":" + std::string(f);
  }
  return errs.ToError();
}

// Bundle files that a trial load reads only as the machine's own inputs
// (exemptions), and those it never reads (logs.yaml and fleet.yaml belong
// to enrolled agents, lists/ to the firewall).
bool exemptionFile(const std::string& name) {
  return name == "exemptions.yaml" || name.starts_with("exemptions.d/");
}
bool sharedFile(const std::string& name) {
  return !exemptionFile(name) && name != "logs.yaml" && name != "fleet.yaml" && !name.starts_with("lists/");
}

// Proven trial loads of the shared part of bundles, by a digest of all that
// the loader reads. Bounded; the least recently used go first. Asked for
// one key by several threads at once, it proves it once.
class trialMemo {
 public:
  using Value = std::shared_ptr<const TrialResult>;
  static trialMemo& get() {
    static auto* m = new trialMemo;
    return *m;
  }

  Value Get(const std::string& key, const std::function<TrialResult()>& prove) {
    std::unique_lock lock(mu_);
    if (auto it = map_.find(key); it != map_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second.lru);
      std::shared_future<Value> f = it->second.value;
      lock.unlock();
      return f.get();
    }
    std::promise<Value> promise;
    lru_.push_front(key);
    map_.emplace(key, Entry{promise.get_future().share(), key.size(), lru_.begin()});
    bytes_ += key.size();
    lock.unlock();

    Value v = std::make_shared<const TrialResult>(prove());
    promise.set_value(v);

    lock.lock();
    auto it = map_.find(key);
    if (it == map_.end()) return v;
    if (!cacheable(*v)) {
      erase(it);
      return v;
    }
    size_t size = key.size() + v->base.size() + sizeof(TrialResult);
    for (const auto& e : v->errs) size += e.File.size() + e.Msg.size() + sizeof(e);
    bytes_ += size - it->second.bytes;
    it->second.bytes = size;
    while (bytes_ > kMaxBytes && lru_.size() > 1) erase(map_.find(lru_.back()));
    return v;
  }

 private:
  static constexpr size_t kMaxBytes = 64 << 20;
  struct Entry {
    std::shared_future<Value> value;
    size_t bytes;
    std::list<std::string>::iterator lru;
  };

  // A failure to write is not a verdict, and a message naming the scratch
  // directory would name one that is gone.
  static bool cacheable(const TrialResult& r) {
    if (r.failure) return false;
    for (const auto& e : r.errs) {
      if (e.Msg.find(r.base) != std::string::npos) return false;
    }
    return true;
  }

  void erase(std::unordered_map<std::string, Entry>::iterator it) {
    bytes_ -= it->second.bytes;
    lru_.erase(it->second.lru);
    map_.erase(it);
  }

  std::mutex mu_;
  std::unordered_map<std::string, Entry> map_;
  std::list<std::string> lru_;
  size_t bytes_ = 0;
};

void digestAdd(EVP_MD_CTX* ctx, std::string_view s) {
  std::string head = Sprintf("%d\n", s.size());
  EVP_DigestUpdate(ctx, head.data(), head.size());
  EVP_DigestUpdate(ctx, s.data(), s.size());
}

}  // namespace

std::string DigestLibrary(const std::string& dir) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  digestAdd(ctx, dir);
  std::vector<std::string> paths;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (it->is_regular_file(sec)) paths.push_back(it->path().string());
  }
  if (ec && ec != std::errc::no_such_file_or_directory) return "";
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) {
    Result<std::string> data = files::ReadFile(p);
    if (!data) return "";  // an unreadable library is proven afresh every time
    digestAdd(ctx, p);
    digestAdd(ctx, *data);
  }
  return digestHex(ctx);
}

Status Bundle::check(const config::Agent& a) const {
  auto agent_yaml = trialAgentYAML(a, true);
  if (!agent_yaml) return Fail(agent_yaml.error());
  TrialResult r = trialLoad(Agent, Files, [](const std::string&) { return true; }, *agent_yaml);
  if (r.failure) return Fail(std::move(*r.failure));
  if (r.errs.empty()) return {};
  return Fail(forMachine(Agent, r.base, std::move(r.errs)));
}

Status Bundle::check(const config::Agent& a, const std::string& library_digest) const {
  if (library_digest.empty()) return check(a);
  auto shared_yaml = trialAgentYAML(a, false);
  auto own_yaml = trialAgentYAML(a, true);
  if (!shared_yaml) return Fail(shared_yaml.error());
  if (!own_yaml) return Fail(own_yaml.error());

  // The exemption files as the loader lists them: exemptions.yaml, then
  // exemptions.d's files in path order (std::map order). Anything else
  // there is left to the whole load.
  std::vector<std::string> own_names;
  for (const auto& [name, data] : Files) {
    if (!exemptionFile(name)) continue;
    std::string_view rest = std::string_view(name).substr(std::min(name.size(), sizeof("exemptions.d/") - 1));
    bool listed = name == "exemptions.yaml" ||
                  (rest.find('/') == std::string_view::npos && (rest.ends_with(".yaml") || rest.ends_with(".yml")));
    if (!listed) return check(a);
    if (name == "exemptions.yaml") {
      own_names.insert(own_names.begin(), name);
    } else {
      own_names.push_back(name);
    }
  }

  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  digestAdd(ctx, ac::LibraryDir());
  digestAdd(ctx, library_digest);
  digestAdd(ctx, Version.String());
  digestAdd(ctx, *shared_yaml);
  for (const auto& [name, data] : Files) {
    if (!sharedFile(name)) continue;
    digestAdd(ctx, name);
    digestAdd(ctx, data);
  }
  const std::string key = digestHex(ctx);

  auto shared = trialMemo::get().Get(key, [&] { return trialLoad(Agent, Files, sharedFile, *shared_yaml); });
  if (shared->failure) return Fail(*shared->failure);

  // The machine's own inputs, named as the whole load would name them.
  const std::string& base = shared->base;
  std::vector<ac::TreeFile> own;
  for (const auto& name : own_names) own.push_back({base + "/" + name, Files.at(name)});
  auto own_errs = ac::loadInputs({base + "/agent.yaml", *own_yaml}, own);
  if (!own_errs) return check(a);

  // Shared problems first: at one file and line (agent.yaml's), the
  // settings come before the log inputs, as in one validation pass.
  ac::Errors all = shared->errs;
  all.insert(all.end(), own_errs->begin(), own_errs->end());
  if (all.empty()) return {};
  all.sorted();
  return Fail(forMachine(Agent, base, std::move(all)));
}

Result<Bundle> Fleet::Assemble(const Agent& a, const version::Version& v) const {
  if (!Defaults) return Fail("no defaults loaded");
  const AgentVersions& gates = MinAgentVersions();
  if (v.OlderThan(gates.ConfigFormat)) {
    return Fail(Sprintf(
        "agent %s runs %s, which reads the configuration format of the 0.0.x releases — this controller writes the "
        "%s format; upgrade the agent (it keeps running what it last received meanwhile)",
        a.Name, v.String(), gates.ConfigFormat.String()));
  }
  const ac::Config& lib = *Defaults;
  Bundle b;
  b.Agent = a.Name;
  b.Version = v;

  std::vector<RuleOn> rules = RulesOf(a);
  std::set<std::string, std::less<>> parsers, policies, presets;
  for (const auto& on : rules) {
    const ac::Rule& r = *on.Rule;
    for (const auto& m : r.Match) parsers.insert(m.Parser);
    auto o = a.Rules.find(r.Name);
    std::string ban = o != a.Rules.end() && !o->second.Ban.empty() ? o->second.Ban : r.Ban;
    if (!ban.empty()) policies.insert(ban);
    presets.insert(r.ReportName());
  }

  for (const auto& p : lib.Parsers) {
    if (p->Inline || !parsers.contains(p->Name)) continue;
    if (Status s = b.copy(Root, p->File, Reads.get()); !s) return Fail(s.error());
  }
  for (const auto& p : lib.Policies) {
    if (!policies.contains(p->Name)) continue;
    if (Status s = b.copy(Root, p->File, Reads.get()); !s) return Fail(s.error());
  }
  const bool knows_briefs = v.Knows(gates.Briefs, kBriefBuild);
  for (const auto& p : lib.Reports) {
    if (!presets.contains(p->Name) || p->File == "(built in)") continue;
    Status s;
    if (!p->Brief.empty() && !knows_briefs) {
      b.Notes.push_back(Sprintf(
          "report preset %s has a brief, which agent %s (%s) does not read yet — its comments open with the full "
          "text until it is upgraded",
          p->Name, a.Name, v.String()));
      s = b.copyWithout(Root, p->File, "brief", Reads.get());
    } else {
      s = b.copy(Root, p->File, Reads.get());
    }
    if (!s) return Fail(s.error());
  }

  for (const char* name : {"trust.yaml", "exemptions.yaml"}) {
    if (Status s = b.copyOptional(Root, name, name, Reads.get()); !s) return Fail(s.error());
  }

  {
    std::string dir = joinPath(Root, "exemptions.d");
    auto list = [&dir]() -> Result<std::vector<std::string>> {
      std::vector<std::string> names;
      std::error_code ec;
      fs::directory_iterator it(dir, ec);
      if (ec && ec != std::errc::no_such_file_or_directory) {
        return Fail(Sprintf("open %s: %s", dir, files::ErrnoText(ec.value())));
      }
      for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code sec;
        std::string name = it->path().filename().string();
        if (name.ends_with(".yaml") && !it->is_directory(sec)) names.push_back(std::move(name));
      }
      std::sort(names.begin(), names.end());
      return names;
    };
    auto names = Reads ? Reads->List(dir, list) : list();
    if (!names) return Fail(names.error());
    for (const auto& name : *names) {
      if (name.starts_with("source-")) {
        std::string source = name.substr(7, name.size() - 7 - 5);
        const auto& listed = Controller.Sources;
        if (std::find(listed.begin(), listed.end(), source) == listed.end()) continue;
        if (!SourceCovers(source, a.Name)) continue;
      }
      if (Status s = b.copy(Root, dir + "/" + name, Reads.get()); !s) return Fail(s.error());
    }
  }

  if (Status s = b.copyOptional(Root, "exemptions-cli.yaml", "exemptions.d/controller-cli.yaml", Reads.get()); !s) {
    return Fail(s.error());
  }

  if (FeedFile) {
    const std::vector<std::string> packs = a.Packs.Names();
    for (const auto& l : Lists) {
      if (l->Block.Empty() || !l->Block.Covers(a.Name, packs, a.Group)) continue;
      if (auto data = FeedFile(l->Name)) b.Files["lists/" + l->Name + ".set"] = std::move(*data);
    }
  }

  // Exemption values go into generated YAML: each is checked for its form
  // first, and every scalar is written by the emitter, so that no value can
  // add entries of its own (a line break followed by "- range: 0.0.0.0/0").
  ac::Errors bad;
  if (auto allows = AllowsOn(a.Name); !allows.empty()) {
    auto data = listsFile(allows, bad);
    if (!data) return Fail(data.error());
    b.Files["exemptions.d/lists.yaml"] = std::move(*data);
  }
  if (!a.Exemptions.empty()) {
    auto data = machineFile(a, bad);
    if (!data) return Fail(data.error());
    b.Files["exemptions.d/machine.yaml"] = std::move(*data);
  }
  if (!bad.empty()) return Fail(bad.ToError());

  if (!a.LogInputs.empty()) {
    LogsFile logs;
    const bool knows_attribution = v.Knows(gates.Attribution, kAttributionBuild);
    for (const auto& in : a.LogInputs) {
      if (!in.Attribution.empty() && !knows_attribution) {
        b.Notes.push_back(Sprintf(
            "log input %s is an attribution log, which agent %s (%s) does not read yet — left out until it is "
            "upgraded",
            in.Name(), a.Name, v.String()));
        continue;
      }
      logs.Logs.push_back(in);
    }
    auto body = yaml::Marshal(logs, yaml::EmitOptions{.indent = 2});
    if (!body) return Fail(body.error());
    b.Files["logs.yaml"] = std::string(shipped::kLicenceLine) +
                           "\n# The log inputs this machine's declaration names on the controller — they replace "
                           "agent.yaml's logs: on this machine (a restart opens new files).\n" +
                           *body;
  }

  const IPv6& six = Controller.IPv6;
  if ((six.WidenTo == "48" || six.WidenTo == "56") && six.WidenAfter.Points >= 2 && six.WidenAfter.Window.count() > 0) {
    yaml::NodePtr m = yaml::NewMapping();
    yaml::AppendPair(*m, plain("ipv6_widen_after"), plain(six.WidenAfter.String()));
    yaml::AppendPair(*m, plain("ipv6_widen_to"), yaml::NewInt(six.WidenTo == "48" ? 48 : 56));
    auto data = yaml::Emit(*m, yaml::EmitOptions{.indent = 2});
    if (!data) return Fail(data.error());
    b.Files["fleet.yaml"] = std::move(*data);
  }

  ac::Errors failed;
  const bool knows_opt_out = v.Knows(gates.AbuseIPDBOptOut, kOptOutBuild);
  for (const auto& on : rules) {
    const ac::Rule& r = *on.Rule;
    Result<std::string> read = readThrough(Reads.get(), r.File);
    if (!read) return Fail(std::move(read.error()));
    auto name = bundleName(Root, r.File);
    if (!name) return Fail(name.error());
    bool unticked = a.Reporting == "agent" && r.Report != "none" && !Controller.AbuseIPDB.Rules.Includes(r.Name);
    if (unticked && !knows_opt_out) {
      b.Notes.push_back(Sprintf(
          "rule %s is unticked for AbuseIPDB, which agent %s (%s) cannot be told yet — it keeps reporting it until "
          "it is upgraded",
          r.Name, a.Name, v.String()));
      unticked = false;
    }
    auto out = renderRule(a, on, *read, unticked);
    if (!out) {
      failed.push_back(ac::Error{a.File, a.Line, Sprintf("agent %s: rule %s: %v", a.Name, r.Name, out.error())});
      continue;
    }
    b.Files[*name] = std::move(out->Bytes);
    if (!out->Reasons.empty()) b.Rewritten.push_back(r.Name + ": " + out->Reasons);
  }
  if (!failed.empty()) return Fail(failed.ToError());

  std::sort(b.Rewritten.begin(), b.Rewritten.end());
  b.Revision = revisionOf(b.Files);
  if (Status s = b.check(a, LibraryDigest); !s) return Fail(s.error());
  return b;
}

}  // namespace mw::config
