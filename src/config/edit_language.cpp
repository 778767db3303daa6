// Changes to the rule library: every check first, then one Change.
#include "config/edit_language.h"

#include <sys/stat.h>

#include <algorithm>

#include "agent/config/regex.h"
#include "agent/config/scalars.h"
#include "base/format.h"
#include "config/edit.h"
#include "config/library.h"
#include "config/rules.h"
#include "files/files.h"
#include "shipped/shipped.h"
#include "text/match.h"
#include "text/text.h"

namespace mw::config {

namespace ac = agent::config;

namespace {

using yaml::Node;
using yaml::NodePtr;

// The value a report preset's File holds when no file stands behind it. CreateReport, EditReport
// and DeleteReport compare against it before they treat File as a path, so it must stay equal to
// what the loaded presets carry.
constexpr std::string_view kBuiltIn = "(built in)";

// Puts a path together by text and then cleans it. The parts are not judged here: the create
// functions pass an entity name only after named() has accepted it, and entityDir does the same
// for a subfolder.
std::string join(std::string_view dir, std::string_view name) {
  return text::CleanPath(std::string(dir) + "/" + std::string(name));
}

// One lookup for every kind of entity: the pointer to member picks the list, so &ac::Config::Rules
// searches rules and &ac::Config::Packs searches packs. The result is a bare pointer into the
// snapshot's shared objects, not a share in them, so it is good only while the snapshot keeps
// them.
template <class T>
const T* findNamed(const Fleet& f, std::vector<std::shared_ptr<T>> ac::Config::*list,
                   std::string_view name) {
  // Without a loaded configuration every lookup finds nothing: edits and deletes then answer that
  // there is no such entity, and creates are left with standing() to tell whether the path is
  // taken.
  if (!f.Defaults) return nullptr;
  for (const auto& x : (*f.Defaults).*list) {
    if (x->Name == name) return x.get();
  }
  return nullptr;
}

// Anything at all at the path, a link to nothing included.
bool standing(const std::string& path) {
  // lstat looks at the name itself, where stat would follow a symbolic link and report a dangling
  // one as missing. Only the return code counts; the filled structure is not read.
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The last step of created, edited and deleted. The two optionals tell which one it is: no
// `before` is a new file, no `after` is a removal, both are a replacement.
Result<Change> carried(std::string_view path, std::optional<std::string> before,
                       std::optional<std::string> after, bool write) {
  auto [change, s] = writeChange(path, std::move(before), std::move(after), write);
  if (!s) return Fail(s.error());
  // The names of a structured binding are not moved implicitly on return, so without std::move the
  // file contents held in the Change would be copied.
  return std::move(change);
}

// Sets a key to a ready-made node, which setOrRemove cannot do since it takes text. As replaceKeys
// takes the place of every pair of the key, a key written twice in the file comes out once, where
// the first stood.
void put(Node& m, std::string_view key, NodePtr value) {
  std::vector<std::pair<NodePtr, NodePtr>> pair;
  pair.emplace_back(yaml::NewString(std::string(key)), std::move(value));
  replaceKeys(m, {key}, std::move(pair));
}

// A new entity file at path: `fill` sets its keys after `kind: name`.
Result<Change> created(std::string_view kind, std::string_view name, const std::string& path,
                       const std::function<Status(Node&)>& fill, bool write) {
  // The document starts with its `kind: name` pair, so what `fill` appends comes after it. A
  // refusal by `fill` returns before anything is encoded, and the half-filled tree goes with
  // `doc`.
  NodePtr doc = newDoc(kind, name);
  if (Status s = fill(*doc->Top()); !s) return Fail(s.error());
  auto bytes = encodeNew(*doc);
  if (!bytes) return Fail(bytes.error());
  return carried(path, std::nullopt, std::move(*bytes), write);
}

// An entity's own file with `edit` applied to its tree.
Result<Change> edited(const Fleet& f, const std::string& file,
                      const std::function<Status(Node&)>& edit, bool write) {
  // The bytes read here become the Change's `before`, so they belong to the same read as the tree
  // that is edited. They are moved out only at the end, once the edit and the encoding have both
  // succeeded.
  auto doc = readDoc(file);
  if (!doc) return Fail(doc.error());
  if (Status s = edit(doc->Root()); !s) return Fail(s.error());
  auto bytes = encode(*doc->Doc);
  if (!bytes) return Fail(bytes.error());
  return carried(ownPath(f, file), std::move(doc->Bytes), std::move(*bytes), write);
}

// An entity's file removed; the package's are refused with `shipped`.
Result<Change> deleted(const std::string& file, const std::string& shipped, bool write) {
  // The content is read even though the file is to go, because the Change carries it as `before`.
  // As the read comes first, a package file that cannot be read gives the read's error and not the
  // `shipped` refusal.
  auto bytes = files::ReadFile(file);
  if (!bytes) return Fail(bytes.error());
  if (FromPackage(file)) return Fail(shipped);
  return carried(file, std::move(*bytes), std::nullopt, write);
}

bool named(std::string_view name) { return EntityNamePattern().MatchString(name); }

// A decimal number from lo to hi.
std::optional<int> number(std::string_view s, int lo, int hi) {
  // Digits only, so "+80", "-1", " 80" and the empty text are refused and callers trim first. The
  // limit of six characters keeps std::stoi far from overflow, which it would report by throwing;
  // "000080" still passes as 80, while a seventh digit is refused whatever the value.
  if (s.empty() || s.size() > 6 ||
      !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int n = std::stoi(std::string(s));
  if (n < lo || n > hi) return std::nullopt;
  return n;
}

// An absent field and one of nothing but white space count alike. The create functions need this
// for required text, since the apply functions take absent to mean untouched.
bool blank(const std::optional<std::string>& s) { return !s || text::TrimSpace(*s).empty(); }

}  // namespace

// ---- shared ----

Result<std::string> entityDir(std::string_view root, std::string_view kind, std::string_view dir) {
  // With kind "rules", an empty `dir` gives <root>/rules and "web" gives <root>/rules/web. The
  // subfolder's name is held to the same pattern as an entity's name; the folder is not looked for
  // here.
  if (dir.empty()) return join(root, kind);
  if (!named(dir))
    return Fail(Sprintf("%q is not a directory name (lower-case letters, digits, dashes)", dir));
  return join(join(root, kind), dir);
}

bool FromPackage(std::string_view path) {
  // The test for an empty directory is needed because every path starts with the empty string:
  // without it, an unset library directory would make all files count as the package's and block
  // every edit and delete.
  std::string lib = LibraryDir();
  return !lib.empty() && path.starts_with(lib);
}

std::string ownPath(const Fleet&, std::string_view file) { return std::string(file); }

std::string shownPath(const Fleet& f, std::string_view path) {
  // The "/" is part of the comparison so that a sibling is not cut: with the root /a/conf,
  // /a/conf/rules/x.yaml is shown as rules/x.yaml, but /a/conf2/x.yaml stays whole.
  if (!f.Root.empty() && path.starts_with(f.Root + "/"))
    return std::string(path.substr(f.Root.size() + 1));
  return std::string(path);
}

NodePtr newDoc(std::string_view kind, std::string_view name) {
  NodePtr m = yaml::NewMapping();
  yaml::AppendPair(*m, yaml::NewString(std::string(kind)), yaml::NewString(std::string(name)));
  return yaml::NewDocument(std::move(m));
}

Result<std::string> encodeNew(const Node& doc) {
  auto body = encode(doc);
  if (!body) return Fail(body.error());
  // The licence line goes in only here. edited() calls encode directly, so a file that already has
  // the line does not get a second one with each edit.
  return std::string(shipped::kLicenceLine) + "\n" + *body;
}

// ---- rules ----

Result<std::pair<NodePtr, NodePtr>> parsersNode(const std::vector<ParserEntry>& entries) {
  if (entries.empty()) return Fail("parsers is empty");
  // A weight of 0 means none was given and 1 is what a missing weight means, so neither is written
  // out.
  auto plainWeight = [](int w) { return w == 0 || w == 1; };
  // The short form, for one named parser without a weight of its own: {sshd, 0} becomes `parsers:
  // sshd`. The same parser with weight 5 goes on to the list below and becomes one {parser: sshd,
  // weight: 5} item.
  if (entries.size() == 1 && entries[0].Regex.empty() && plainWeight(entries[0].Weight)) {
    if (entries[0].Parser.empty()) return Fail("an entry names a parser or writes a regex");
    return std::pair{yaml::NewString("parsers"), yaml::NewString(entries[0].Parser)};
  }
  NodePtr seq = yaml::NewSequence();
  for (size_t i = 0; i < entries.size(); ++i) {
    const ParserEntry& e = entries[i];
    // Entries are counted from one in the messages, so a refusal of entries[0] speaks of entry 1.
    int n = static_cast<int>(i) + 1;
    if (!e.Parser.empty() && !e.Regex.empty()) {
      return Fail(Sprintf("entry %d names a parser and writes a regex — one or the other", n));
    }
    if (e.Parser.empty() && e.Regex.empty())
      return Fail(Sprintf("entry %d names no parser and writes no regex", n));
    if (!e.Parser.empty()) {
      if (plainWeight(e.Weight)) {
        seq->content.push_back(yaml::NewString(e.Parser));
        continue;
      }
      NodePtr m = yaml::NewMapping(yaml::kFlowStyle);
      yaml::AppendPair(*m, yaml::NewString("parser"), yaml::NewString(e.Parser));
      yaml::AppendPair(*m, yaml::NewString("weight"), yaml::NewInt(e.Weight));
      seq->content.push_back(std::move(m));
      continue;
    }
    // Either form of prefilter will do. Should both be filled, the single one is written further
    // down and the list is left out.
    if (e.Prefilter.empty() && e.PrefilterAny.empty()) {
      return Fail(
          Sprintf("entry %d: a regex needs a prefilter — the literal "
                  "every matching line contains",
                  n));
    }
    // Compiled only to find out whether it can be; the result is dropped and the text itself is
    // written. A bad pattern is so refused before the file changes and not at the next load.
    if (auto re = ac::Regexp::Compile(e.Regex); !re) {
      return Fail(Sprintf("entry %d: regex does not compile: %v", n, re.error()));
    }
    // A regex entry is a block mapping with its texts quoted, since characters common in patterns,
    // such as #, : and {, have a meaning of their own in YAML when they stand bare.
    NodePtr m = yaml::NewMapping();
    yaml::AppendPair(*m, yaml::NewString("regex"), yaml::NewQuoted(e.Regex));
    if (!e.Prefilter.empty()) {
      yaml::AppendPair(*m, yaml::NewString("prefilter"), yaml::NewQuoted(e.Prefilter));
    } else {
      yaml::AppendPair(*m, yaml::NewString("prefilter_any"), flowStrings(e.PrefilterAny));
    }
    if (!plainWeight(e.Weight))
      yaml::AppendPair(*m, yaml::NewString("weight"), yaml::NewInt(e.Weight));
    seq->content.push_back(std::move(m));
  }
  return std::pair{yaml::NewString("parsers"), std::move(seq)};
}

Status applyRuleEdit(Node& m, const RuleEdit& e) {
  // A value equal to the language's default removes the key.
  auto unlessDefault = [&](std::string_view key, const std::optional<std::string>& v,
                           std::initializer_list<std::string_view> defaults) {
    // An absent value fails this test and reaches setOrRemove, which leaves the key alone. For
    // `state`, "on" takes the key out and "off" writes it, so a file shows only what differs from
    // the default.
    if (v && std::find(defaults.begin(), defaults.end(), *v) != defaults.end()) {
      yaml::RemoveKey(m, key);
    } else {
      setOrRemove(m, key, v);
    }
  };
  setOrRemove(m, "description", e.Description);
  setOrRemove(m, "category", e.Category);
  setOrRemove(m, "log", e.Log);
  setOrRemove(m, "time_field", e.TimeField);
  setOrRemove(m, "time_format", e.TimeFormat);
  // The new list replaces the old one whole; entries are not merged, so a caller who changes one
  // weight must send every entry.
  if (e.Parsers) {
    auto node = parsersNode(*e.Parsers);
    if (!node) return Fail(node.error());
    std::vector<std::pair<NodePtr, NodePtr>> pair;
    pair.push_back(std::move(*node));
    replaceKeys(m, {"parsers"}, std::move(pair));
  }
  if (e.Threshold) {
    // Checked ahead of parseThresholdList so that a blank text gets this reason and not the
    // parser's "no threshold given". A text of commas alone is not blank and does get the latter.
    if (text::TrimSpace(*e.Threshold).empty()) {
      return Fail("threshold cannot be removed — a rule always crosses on something");
    }
    auto t = parseThresholdList(*e.Threshold);
    if (!t) return Fail(t.error());
    std::vector<std::pair<NodePtr, NodePtr>> pair;
    // The text is parsed and written anew from the values, so "5/10m, 20/1h" goes in as two
    // thresholds and not as the string that was sent. thresholdsNode gives the key along with the
    // value, which is why put() is not used.
    pair.push_back(thresholdsNode(*t));
    replaceKeys(m, {"threshold"}, std::move(pair));
  }
  setOrRemove(m, "ban", e.Ban);
  setOrRemove(m, "notify", e.Notify);
  unlessDefault("report", e.Report, {"default"});
  unlessDefault("count", e.Count, {"address", "ip"});
  setOrRemove(m, "distinct", e.Distinct);
  setOrRemove(m, "countries", e.Countries);
  setOrRemove(m, "except_countries", e.ExceptCountries);
  setOrRemove(m, "asns", e.ASNs);
  setOrRemove(m, "except_asns", e.ExceptASNs);
  setOrRemove(m, "targets", e.Targets);
  setOrRemove(m, "except_targets", e.ExceptTargets);
  unlessDefault("state", e.State, {"on"});
  unlessDefault("share", e.Share, {"yes"});
  return {};
}

Result<Change> CreateRule(const Fleet& f, std::string_view dir, std::string_view name,
                          const RuleEdit& edit, bool write) {
  if (!named(name))
    return Fail(Sprintf("%q is not a rule name (lower-case letters, digits, dashes)", name));
  // The name is looked for across the whole library and the path apart from it: a rule of this
  // name may stand in another subfolder, and a file may stand at the path without being in the
  // snapshot.
  if (const ac::Rule* r = findNamed(f, &ac::Config::Rules, name)) {
    return Fail(Sprintf("a rule named %q already exists (%s)", name, shownPath(f, r->File)));
  }
  auto folder = entityDir(f.Root, "rules", dir);
  if (!folder) return Fail(folder.error());
  std::string path = join(*folder, std::string(name) + ".yaml");
  if (standing(path)) return Fail(Sprintf("%s already exists", path));
  // Parsers and threshold are required here and not in applyRuleEdit, which takes an absent field
  // to mean no change and would let a new rule through without them.
  if (!edit.Parsers || edit.Parsers->empty())
    return Fail("a rule scores at least one parser, or a regex written in it");
  if (blank(edit.Threshold))
    return Fail("a rule needs a threshold (5/10m: five hits in ten minutes)");
  // The lambda holds `edit` by reference, which is sound because created() calls it before
  // returning and keeps nothing of it.
  return created(
      "rule", name, path, [&](Node& m) { return applyRuleEdit(m, edit); }, write);
}

Result<Change> EditRule(const Fleet& f, std::string_view name, const RuleEdit& edit, bool write) {
  const ac::Rule* r = findNamed(f, &ac::Config::Rules, name);
  if (r == nullptr) return Fail(Sprintf("no rule named %q", name));
  // Refused before the file is read, so for a package rule the contents of the edit are not looked
  // at and this is the only answer.
  if (FromPackage(r->File)) {
    return Fail(
        Sprintf("rule %s comes with Moatwarden and is not edited here "
                "— duplicate it under a name of your "
                "own: the copy keeps naming our parsers, so their "
                "regexes go on being corrected under it",
                name));
  }
  return edited(
      f, r->File, [&](Node& m) { return applyRuleEdit(m, edit); }, write);
}

Result<Change> DeleteRule(const Fleet& f, std::string_view name, bool write) {
  const ac::Rule* r = findNamed(f, &ac::Config::Rules, name);
  if (r == nullptr) return Fail(Sprintf("no rule named %q", name));
  // The refusal is worded on every call, but deleted() uses it only when the rule's file turns out
  // to be the package's.
  return deleted(r->File,
                 Sprintf("rule %s comes with the package and cannot be deleted "
                         "— switch it off instead, or give this "
                         "machine a rule of your own by that name",
                         name),
                 write);
}

// ---- parsers ----

Status applyParserEdit(Node& m, const ParserEdit& e) {
  setOrRemove(m, "log", e.Log);
  // An empty list counts as no list, so it neither clears prefilter_any nor excuses an emptied
  // prefilter.
  bool any = e.PrefilterAny && !e.PrefilterAny->empty();
  if (e.Prefilter) {
    if (!e.Prefilter->empty()) {
      // A parser keeps one of the two keys, so writing one removes the other. When a request fills
      // both, this block writes `prefilter` and the next one takes it out again: the list wins,
      // the other way round from parsersNode.
      yaml::RemoveKey(m, "prefilter_any");
      // An emptied prefilter passes only together with a filled list, which is the way to change a
      // parser from one literal to several; the next block then removes the old key.
      put(m, "prefilter", yaml::NewQuoted(*e.Prefilter));
    } else if (!any) {
      return Fail(
          "a parser's prefilter cannot be removed — a regex is gated "
          "by a literal");
    }
  }
  if (any) {
    yaml::RemoveKey(m, "prefilter");
    put(m, "prefilter_any", flowStrings(*e.PrefilterAny));
  }
  if (e.Regex) {
    if (e.Regex->empty()) return Fail("a parser's regex cannot be removed");
    // The same trial compile as in parsersNode: the pattern is checked, then written as text, and
    // an existing regex stays in the tree when the new one fails.
    if (auto re = ac::Regexp::Compile(*e.Regex); !re)
      return Fail(Sprintf("regex does not compile: %v", re.error()));
    put(m, "regex", yaml::NewQuoted(*e.Regex));
  }
  setOrRemove(m, "time_field", e.TimeField);
  setOrRemove(m, "time_format", e.TimeFormat);
  return {};
}

Result<Change> CreateParser(const Fleet& f, std::string_view dir, std::string_view name,
                            const ParserEdit& edit, bool write) {
  if (!named(name))
    return Fail(Sprintf("%q is not a parser name (lower-case letters, digits, dashes)", name));
  if (findNamed(f, &ac::Config::Parsers, name) != nullptr)
    return Fail(Sprintf("a parser named %q already exists", name));
  auto folder = entityDir(f.Root, "parsers", dir);
  if (!folder) return Fail(folder.error());
  std::string path = join(*folder, std::string(name) + ".yaml");
  if (standing(path)) return Fail(Sprintf("%s already exists", path));
  // A new parser needs all three of regex, log and a prefilter in either form. applyParserEdit
  // refuses some emptied fields but lets absent ones pass, so these checks cannot be left to it.
  if (!edit.Regex || edit.Regex->empty()) return Fail("a parser has a regex");
  if (!edit.Log || edit.Log->empty())
    return Fail("a parser says which log it reads (log: http, ssh, mail…)");
  if ((!edit.Prefilter || edit.Prefilter->empty()) &&
      (!edit.PrefilterAny || edit.PrefilterAny->empty())) {
    return Fail(
        "a parser has a prefilter — the literal every matching line "
        "contains (or prefilter_any: several)");
  }
  return created(
      "parser", name, path, [&](Node& m) { return applyParserEdit(m, edit); }, write);
}

Result<Change> EditParser(const Fleet& f, std::string_view name, const ParserEdit& edit,
                          bool write) {
  const ac::Parser* p = findNamed(f, &ac::Config::Parsers, name);
  if (p == nullptr) return Fail(Sprintf("no parser named %q", name));
  // A regex written in a rule is listed among the parsers under a name that begins with the rule's
  // and a "#". For "sshd#1" the message points to rule sshd, where the text can be changed.
  if (p->Inline) {
    return Fail(Sprintf("%q is a regex written inside rule %s — edit the rule", name,
                        text::Cut(name, "#").before));
  }
  if (FromPackage(p->File)) {
    return Fail(
        Sprintf("parser %s comes with Moatwarden and cannot be changed "
                "— write a rule of your own that uses "
                "it, or a parser of your own under another name",
                name));
  }
  return edited(
      f, p->File, [&](Node& m) { return applyParserEdit(m, edit); }, write);
}

Result<Change> DeleteParser(const Fleet& f, std::string_view name, bool write) {
  const ac::Parser* p = findNamed(f, &ac::Config::Parsers, name);
  if (p == nullptr) return Fail(Sprintf("no parser named %q", name));
  // Must come before deleted(), which removes a whole file, while such a regex is only one entry
  // of a rule.
  if (p->Inline)
    return Fail(Sprintf("%q is a regex written inside a rule — edit the rule's parsers", name));
  return deleted(p->File,
                 Sprintf("parser %s comes with the package and cannot be "
                         "deleted — switch it off instead, or give "
                         "this machine a parser of your own by that name",
                         name),
                 write);
}

// ---- policies ----

Status applyPolicyEdit(Node& m, const PolicyEdit& e) {
  // Fields are handled in turn and a refusal can leave earlier ones already changed in `m`. That
  // does no harm to the file, as created() and edited() return before encoding when this fails.
  if (e.Durations) {
    if (e.Durations->empty()) return Fail("a policy's durations cannot be removed");
    // Every step of the ladder has to parse before the key is touched. One duration is then
    // written bare, as `durations: 1h`, and several as a flow list, [1h, 1d].
    for (const auto& d : *e.Durations) {
      if (auto ok = ac::ParseDuration(d); !ok) return Fail(Errorf("durations: %w", ok.error()));
    }
    put(m, "durations",
        e.Durations->size() == 1 ? yaml::NewString(e.Durations->front()) : flowTexts(*e.Durations));
  }
  if (e.Ports) {
    std::string_view ports = text::TrimSpace(*e.Ports);
    // "all" is what a policy without the key means, so it removes the key just as a blank does;
    // `service` is the one other word allowed.
    if (ports.empty() || ports == "all") {
      yaml::RemoveKey(m, "ports");
    } else if (ports == "service") {
      put(m, "ports", yaml::NewString("service"));
    } else {
      std::vector<uint16_t> list;
      // Brackets at the ends are dropped, so a list may be sent as it looks in the file: "[80,
      // 443]" gives the pieces "80" and " 443", and after trimming the ports 80 and 443. One bad
      // piece refuses the whole list.
      for (std::string_view piece : text::Split(text::Trim(ports, "[]"), ",")) {
        auto n = number(text::TrimSpace(piece), 1, 65535);
        if (!n)
          return Fail(
              Sprintf("ports: %q is not a port — write all, service, "
                      "or a list like 80, 443",
                      piece));
        // The cast loses nothing, because number() has kept the value between 1 and 65535.
        list.push_back(static_cast<uint16_t>(*n));
      }
      put(m, "ports", flowInts(list));
    }
  }
  if (e.Memory) {
    if (e.Memory->empty()) {
      yaml::RemoveKey(m, "memory");
    } else if (auto ok = ac::ParseDuration(*e.Memory); !ok) {
      return Fail(Errorf("memory: %w", ok.error()));
    } else {
      put(m, "memory", yaml::NewString(*e.Memory));
    }
  }
  if (e.Tighten) {
    if (e.Tighten->empty()) {
      yaml::RemoveKey(m, "tighten");
    } else {
      put(m, "tighten", yaml::NewString(*e.Tighten));
    }
  }
  if (e.DurationStart) {
    // "application" is the default here, so choosing it removes the key. Other words are written
    // as they come, with no check at this point.
    if (e.DurationStart->empty() || *e.DurationStart == "application") {
      yaml::RemoveKey(m, "duration_start");
    } else {
      put(m, "duration_start", yaml::NewString(*e.DurationStart));
    }
  }
  if (e.Reputation) {
    std::string_view r = text::TrimSpace(*e.Reputation);
    if (r.empty()) {
      yaml::RemoveKey(m, "reputation");
    } else {
      // "90/30d" is cut at the slash into 90 and 30d and written as {above: 90, duration: 30d}.
      // Scores of 0 and 101 are refused, as is a text without a slash, even when the number alone
      // is good.
      auto cut = text::Cut(r, "/");
      auto above = number(text::TrimSpace(cut.before), 1, 100);
      if (!cut.found || !above) {
        return Fail(
            "reputation is written above/duration — 90/30d: a "
            "confidence score of 90 or more earns 30 days");
      }
      std::string duration(text::TrimSpace(cut.after));
      if (auto ok = ac::ParseDuration(duration); !ok)
        return Fail(Errorf("reputation: %w", ok.error()));
      NodePtr map = yaml::NewMapping(yaml::kFlowStyle);
      yaml::AppendPair(*map, yaml::NewString("above"), yaml::NewInt(*above));
      yaml::AppendPair(*map, yaml::NewString("duration"), yaml::NewString(duration));
      put(m, "reputation", std::move(map));
    }
  }
  return {};
}

Result<Change> CreatePolicy(const Fleet& f, std::string_view name, const PolicyEdit& edit,
                            bool write) {
  if (!named(name))
    return Fail(Sprintf("%q is not a policy name (lower-case letters, digits, dashes)", name));
  if (findNamed(f, &ac::Config::Policies, name) != nullptr)
    return Fail(Sprintf("a policy named %q already exists", name));
  std::string path = join(f.Root, "policies/" + std::string(name) + ".yaml");
  if (standing(path)) return Fail(Sprintf("%s already exists", path));
  // Durations are the only field a new policy must have; the others may be absent and then leave
  // no key in the file.
  if (!edit.Durations || edit.Durations->empty()) {
    return Fail("a policy has durations — how long the ban is, or the ladder");
  }
  return created(
      "policy", name, path, [&](Node& m) { return applyPolicyEdit(m, edit); }, write);
}

Result<Change> EditPolicy(const Fleet& f, std::string_view name, const PolicyEdit& edit,
                          bool write) {
  const ac::Policy* p = findNamed(f, &ac::Config::Policies, name);
  if (p == nullptr) return Fail(Sprintf("no policy named %q", name));
  if (FromPackage(p->File)) {
    return Fail(
        Sprintf("policy %s comes with Moatwarden and is not edited "
                "here — duplicate it under a name of your "
                "own and point your rules at the copy",
                name));
  }
  return edited(
      f, p->File, [&](Node& m) { return applyPolicyEdit(m, edit); }, write);
}

Result<Change> DeletePolicy(const Fleet& f, std::string_view name, bool write) {
  const ac::Policy* p = findNamed(f, &ac::Config::Policies, name);
  if (p == nullptr) return Fail(Sprintf("no policy named %q", name));
  return deleted(p->File,
                 Sprintf("policy %s comes with the package and cannot be "
                         "deleted — switch it off instead, or give "
                         "this machine a policy of your own by that name",
                         name),
                 write);
}

// ---- report presets ----

Status applyReportEdit(Node& m, const ReportEdit& e) {
  auto unlessDefault = [&](std::string_view key, const std::optional<std::string>& v,
                           std::string_view def) {
    // An empty text is caught here along with the default, so both remove the key. An absent value
    // goes on to setOrRemove and changes nothing.
    if (v && (v->empty() || *v == def)) {
      yaml::RemoveKey(m, key);
    } else {
      setOrRemove(m, key, v);
    }
  };
  unlessDefault("to", e.To, "abuseipdb");
  unlessDefault("when", e.When, "always");
  if (e.Categories) {
    if (e.Categories->empty()) return Fail("a report names at least one category");
    put(m, "categories", flowTexts(*e.Categories));
  }
  if (e.Says) {
    std::string_view says = text::TrimSpace(*e.Says);
    if (says.empty()) return Fail("a report says something");
    put(m, "says", yaml::NewQuoted(std::string(says)));
  }
  if (e.Brief) {
    std::string_view brief = text::TrimSpace(*e.Brief);
    if (brief.empty()) {
      yaml::RemoveKey(m, "brief");
    } else if (brief.find_first_of("\r\n") != std::string_view::npos ||
               text::RuneCount(brief) > 100) {
      return Fail(
          "the brief is the few words the provider's comment opens "
          "with — one line, at most 100 characters; the "
          "explanation goes in says");
    } else {
      put(m, "brief", yaml::NewQuoted(std::string(brief)));
    }
  }
  if (e.Include) {
    // Unlike categories, this list may be emptied: the key then goes, where an empty categories
    // list is refused.
    if (e.Include->empty()) {
      yaml::RemoveKey(m, "include");
    } else {
      put(m, "include", flowTexts(*e.Include));
    }
  }
  return {};
}

Result<Change> CreateReport(const Fleet& f, std::string_view name, const ReportEdit& edit,
                            bool write) {
  if (!named(name))
    return Fail(Sprintf("%q is not a report name (lower-case letters, digits, dashes)", name));
  // The built-in preset does not hold its name against a new file. EditReport relies on this
  // exception when it passes an edit of that preset on to CreateReport under the same name.
  if (const ac::ReportPreset* r = findNamed(f, &ac::Config::Reports, name);
      r != nullptr && r->File != kBuiltIn) {
    return Fail(Sprintf("a report named %q already exists", name));
  }
  std::string path = join(f.Root, "reports/" + std::string(name) + ".yaml");
  if (standing(path)) return Fail(Sprintf("%s already exists", path));
  if (!edit.Categories || edit.Categories->empty()) {
    return Fail(
        "a report names at least one category — what the provider "
        "files it under");
  }
  if (blank(edit.Says))
    return Fail("a report says something — one sentence about what the address did");
  return created(
      "report", name, path, [&](Node& m) { return applyReportEdit(m, edit); }, write);
}

Result<Change> EditReport(const Fleet& f, std::string_view name, const ReportEdit& edit,
                          bool write) {
  const ac::ReportPreset* r = findNamed(f, &ac::Config::Reports, name);
  if (r == nullptr) return Fail(Sprintf("no report named %q", name));
  if (FromPackage(r->File)) {
    return Fail(
        Sprintf("report preset %s comes with Moatwarden and is not "
                "edited here — duplicate it under a name "
                "of your own and point your rules at the copy",
                name));
  }
  if (r->File == kBuiltIn) {
    // Written as a file of its own, which replaces the built-in one.
    ReportEdit whole = edit;
    // CreateReport refuses a report without categories or text, so the built-in preset's own stand
    // in when the request leaves them out. A request that only sets `when`, for instance, then
    // still gives a complete file.
    if (!whole.Categories) whole.Categories = r->Categories;
    if (!whole.Says) whole.Says = r->Says;
    return CreateReport(f, name, whole, write);
  }
  return edited(
      f, r->File, [&](Node& m) { return applyReportEdit(m, edit); }, write);
}

Result<Change> DeleteReport(const Fleet& f, std::string_view name, bool write) {
  const ac::ReportPreset* r = findNamed(f, &ac::Config::Reports, name);
  if (r == nullptr) return Fail(Sprintf("no report named %q", name));
  // Has to come before deleted(), which would try to read a file by the name kBuiltIn.
  if (r->File == kBuiltIn) return Fail("the default report is built in — edit it, it cannot go");
  return deleted(r->File,
                 Sprintf("report preset %s comes with the package and cannot be deleted — "
                         "switch it off instead, or "
                         "give this machine a report preset of your own by that name",
                         name),
                 write);
}

// ---- packs ----

NodePtr rulesListNode(const std::vector<std::string>& names) {
  // Sorting a copy leaves the caller's list as it was and lets the names be moved into the nodes.
  // Duplicates are kept: b, a, b becomes a, b, b.
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  // A block list with no items has no written form of its own, so the empty one is given flow
  // style and comes out as [].
  NodePtr seq = yaml::NewSequence(sorted.empty() ? yaml::kFlowStyle : 0);
  for (auto& n : sorted) seq->content.push_back(yaml::NewString(std::move(n)));
  return seq;
}

Result<Change> CreatePack(const Fleet& f, std::string_view name, std::string_view description,
                          const std::vector<std::string>& rules, bool write) {
  if (!named(name))
    return Fail(Sprintf("%q is not a pack name (lower-case letters, digits, dashes)", name));
  if (findNamed(f, &ac::Config::Packs, name) != nullptr)
    return Fail(Sprintf("a pack named %q already exists", name));
  std::string path = join(f.Root, "packs/" + std::string(name) + ".yaml");
  if (standing(path)) return Fail(Sprintf("%s already exists", path));
  return created(
      "pack", name, path,
      [&](Node& m) -> Status {
        std::string_view d = text::TrimSpace(description);
        // The mapping is fresh and holds only the `pack` pair, so a plain SetKey is enough here,
        // where EditPack uses put() on a file that may hold the key already.
        if (!d.empty()) yaml::SetKey(m, "description", yaml::NewString(std::string(d)));
        yaml::SetKey(m, "rules", rulesListNode(rules));
        return {};
      },
      write);
}

Result<Change> EditPack(const Fleet& f, std::string_view name,
                        const std::optional<std::string>& description,
                        const std::optional<std::vector<std::string>>& rules, bool write) {
  const ac::Pack* p = findNamed(f, &ac::Config::Packs, name);
  if (p == nullptr) return Fail(Sprintf("no pack named %q", name));
  if (FromPackage(p->File)) {
    return Fail(
        Sprintf("pack %s comes with Moatwarden and is not edited here "
                "— duplicate it under a name of your "
                "own, then give that one to your machines",
                name));
  }
  return edited(
      f, p->File,
      [&](Node& m) -> Status {
        setOrRemove(m, "description", description);
        // A list that is given replaces the old one whole, and an empty one is written as [] and
        // does not remove the key. An absent list leaves the rules as they are.
        if (rules) put(m, "rules", rulesListNode(*rules));
        return {};
      },
      write);
}

Result<Change> DeletePack(const Fleet& f, std::string_view name, bool write) {
  const ac::Pack* p = findNamed(f, &ac::Config::Packs, name);
  if (p == nullptr) return Fail(Sprintf("no pack named %q", name));
  return deleted(p->File,
                 Sprintf("pack %s comes with the package and cannot be deleted "
                         "— take it off the machines that use "
                         "it instead",
                         name),
                 write);
}

}  // namespace mw::config
