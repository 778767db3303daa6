// The rule-library editor and the raw file editor: lists of packs, rules,
// parsers, policies and report presets built from the snapshot in force,
// their edits as Changes written under the configuration lock, reloaded and
// reverted when the loader refuses, one machine's effective rules, the
// pattern tester, and raw files read masked and written back.
#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "agent/config/config.h"
#include "agent/config/regex.h"
#include "agent/config/scalars.h"
#include "api/change.h"
#include "api/machines.h"
#include "api/reply.h"
#include "api/server.h"
#include "api/tester.h"
#include "base/format.h"
#include "config/edit_language.h"
#include "config/fleet.h"
#include "config/load.h"
#include "config/raw.h"
#include "config/rules.h"
#include "net/url.h"
#include "shipped/shipped.h"
#include "store/agents.h"
#include "store/store.h"
#include "text/text.h"
#include "transport/server.h"

namespace mw::api {

namespace {

using http::Request;
using http::ResponseWriter;
namespace ac = agent::config;
using Texts = std::vector<std::string>;

// ---- shared ----

// The names the embedded library ships per folder, read once: they never
// change while the process runs.
const std::set<std::string>& shippedNames(std::string_view folder) {
  // A local static is initialised once even when several requests arrive together. The map is
  // never deleted, so the references handed out stay valid until the process ends.
  static const auto* names = [] {
    auto* m = new std::map<std::string, std::set<std::string>, std::less<>>();
    for (const char* f : {"rules", "packs", "parsers", "policies", "reports"}) (*m)[f] = shipped::Names(f);
    return m;
  }();
  // The folder must be one of the five listed above, because the result of find is dereferenced
  // without a check.
  return names->find(folder)->second;
}

// The order decides the word. A file that FromPackage accepts is "package" whatever its name;
// another file is "replaced" when its name is also a shipped one, and "yours" when it is not.
std::string whoseIs(std::string_view file, const std::string& name, std::string_view folder) {
  if (config::FromPackage(file)) return "package";
  if (shippedNames(folder).contains(name)) return "replaced";
  return "yours";
}

// Two thresholds that print as "5/10m" and "20/1h" become "5/10m, 20/1h"; an empty list gives an
// empty string.
std::string joinThresholds(const std::vector<ac::Threshold>& t) {
  Texts parts;
  parts.reserve(t.size());
  for (const auto& one : t) parts.push_back(one.String());
  return text::Join(parts, ", ");
}

// An unset count and "ip" both read "address". A value with no word of its own, such as another
// range, passes through unchanged.
std::string countWord(const std::string& count) {
  if (count.empty() || count == "ip") return "address";
  if (count == "range:/24") return "network";
  return count;
}

// A machine that only detects: its declaration folded to "detect-only", or
// the default declaration of an undeclared one, which keeps agent_state's
// own word "test".
bool detectsOnly(const config::Agent& a) { return a.State == "detect-only" || a.State == "test"; }

// An empty list gives an empty string, which FieldOmitEmpty then leaves out of the answer.
std::string words(const std::vector<std::string>& w) { return text::Join(w, ", "); }

// Ports 22 and 80 in "list" mode give "22, 80". A mode other than "list" and "service", the empty
// one included, reads "all".
std::string portsWord(const ac::PortScope& p) {
  if (p.Mode == "list") {
    Texts parts;
    for (uint16_t port : p.List) parts.push_back(std::to_string(port));
    return text::Join(parts, ", ");
  }
  if (p.Mode == "service") return "service";
  return "all";
}

// The multiplier in the shortest form that reads back, then "x".
std::string tightenWord(double m) { return Sprintf("%v", m) + "x"; }

// A status answer: keys in alphabetical order.
using statusOut = std::map<std::string, std::string>;

// On false the 503 has already been written, so the caller must return without writing to w again.
bool needFleet(ResponseWriter& w, const std::shared_ptr<const config::Fleet>& f) {
  if (f) return true;
  fail(w, http::kStatusServiceUnavailable, "no configuration is loaded");
  return false;
}

// ---- bodies ----

struct packIn {
  static constexpr std::string_view kJSONName = "api.packIn";
  std::string name;
  // The optionals keep "not sent" apart from "sent empty". handlePatchPack passes them on as they
  // are, while handleCreatePack replaces a missing one with an empty value.
  std::optional<std::string> description;
  std::optional<Texts> rules;
  void DecodeJSON(json::Fields& f) {
    f.Field("name", name);
    f.Field("description", description);
    f.Field("rules", rules);
  }
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().FieldOmitEmpty("name", name).Field("description", description).Field("rules", rules).EndObject();
  }
};

struct parserEntryIn {
  static constexpr std::string_view kJSONName = "config.ParserEntry";
  std::string parser;
  int weight = 0;
  std::string regex, prefilter;
  Texts prefilter_any;
  void DecodeJSON(json::Fields& f) {
    f.Field("parser", parser);
    f.Field("weight", weight);
    f.Field("regex", regex);
    f.Field("prefilter", prefilter);
    f.Field("prefilter_any", prefilter_any);
  }
  void WriteJSON(json::Writer& w) const {
    w.BeginObject()
        .FieldOmitEmpty("parser", parser)
        .FieldOmitEmpty("weight", weight)
        .FieldOmitEmpty("regex", regex)
        .FieldOmitEmpty("prefilter", prefilter)
        .FieldOmitEmpty("prefilter_any", prefilter_any)
        .EndObject();
  }
};

// Serves both creating and patching. Only handleCreateRule uses name and dir; handlePatchRule
// takes the name from the request path, and edit() carries neither of the two.
struct ruleIn {
  static constexpr std::string_view kJSONName = "api.ruleIn";
  std::string name;
  std::optional<std::string> dir, description, category, log, time_field, time_format;
  std::optional<std::vector<parserEntryIn>> parsers;
  std::optional<std::string> threshold, ban, notify, report, count, distinct, countries, except_countries, asns,
      except_asns, targets, except_targets, state, share;
  void DecodeJSON(json::Fields& f) {
    f.Field("name", name);
    f.Field("dir", dir);
    f.Field("description", description);
    f.Field("category", category);
    f.Field("log", log);
    f.Field("time_field", time_field);
    f.Field("time_format", time_format);
    f.Field("parsers", parsers);
    f.Field("threshold", threshold);
    f.Field("ban", ban);
    f.Field("notify", notify);
    f.Field("report", report);
    f.Field("count", count);
    f.Field("distinct", distinct);
    f.Field("countries", countries);
    f.Field("except_countries", except_countries);
    f.Field("asns", asns);
    f.Field("except_asns", except_asns);
    f.Field("targets", targets);
    f.Field("except_targets", except_targets);
    f.Field("state", state);
    f.Field("share", share);
  }
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().FieldOmitEmpty("name", name).FieldOmitEmpty("dir", dir);
    w.Field("description", description).Field("category", category).Field("log", log);
    w.Field("time_field", time_field).Field("time_format", time_format).Field("parsers", parsers);
    w.Field("threshold", threshold).Field("ban", ban).Field("notify", notify).Field("report", report);
    w.Field("count", count).Field("distinct", distinct).Field("countries", countries);
    w.Field("except_countries", except_countries).Field("asns", asns).Field("except_asns", except_asns);
    w.Field("targets", targets).Field("except_targets", except_targets).Field("state", state);
    w.Field("share", share).EndObject();
  }
  // Copies the optionals one by one, so a field that was not sent stays unset in the edit. A new
  // rule field has to be added here as well as to DecodeJSON and WriteJSON, or it is read from the
  // body and then dropped.
  config::RuleEdit edit() const {
    config::RuleEdit e;
    e.Description = description;
    e.Category = category;
    e.Log = log;
    e.TimeField = time_field;
    e.TimeFormat = time_format;
    // An empty list that was sent becomes a set but empty Parsers, which differs from one that was
    // not sent and stays unset.
    if (parsers) {
      std::vector<config::ParserEntry> entries;
      // The entry is filled by position, so the values must keep the member order of
      // config::ParserEntry.
      for (const auto& p : *parsers) entries.push_back({p.parser, p.weight, p.regex, p.prefilter, p.prefilter_any});
      e.Parsers = std::move(entries);
    }
    e.Threshold = threshold;
    e.Ban = ban;
    e.Notify = notify;
    e.Report = report;
    e.Count = count;
    e.Distinct = distinct;
    e.Countries = countries;
    e.ExceptCountries = except_countries;
    e.ASNs = asns;
    e.ExceptASNs = except_asns;
    e.Targets = targets;
    e.ExceptTargets = except_targets;
    e.State = state;
    e.Share = share;
    return e;
  }
};

struct parserIn {
  static constexpr std::string_view kJSONName = "api.parserIn";
  std::optional<std::string> name, dir, log, prefilter;
  std::optional<Texts> prefilter_any;
  std::optional<std::string> regex, time_field, time_format;
  void DecodeJSON(json::Fields& f) {
    f.Field("name", name);
    f.Field("dir", dir);
    f.Field("log", log);
    f.Field("prefilter", prefilter);
    f.Field("prefilter_any", prefilter_any);
    f.Field("regex", regex);
    f.Field("time_field", time_field);
    f.Field("time_format", time_format);
  }
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("name", name).Field("dir", dir).Field("log", log).Field("prefilter", prefilter);
    w.Field("prefilter_any", prefilter_any).Field("regex", regex).Field("time_field", time_field);
    w.Field("time_format", time_format).EndObject();
  }
  // Filled by position as well. Several neighbours have the same type, so swapping two of them
  // would still compile and put the text into the wrong setting. name and dir stay out because
  // handleCreateParser passes them separately.
  config::ParserEdit edit() const { return {log, prefilter, prefilter_any, regex, time_field, time_format}; }
};

struct policyIn {
  static constexpr std::string_view kJSONName = "api.policyIn";
  std::optional<std::string> name;
  std::optional<Texts> durations;
  std::optional<std::string> ports, memory, tighten, duration_start, reputation;
  void DecodeJSON(json::Fields& f) {
    f.Field("name", name);
    f.Field("durations", durations);
    f.Field("ports", ports);
    f.Field("memory", memory);
    f.Field("tighten", tighten);
    f.Field("duration_start", duration_start);
    f.Field("reputation", reputation);
  }
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("name", name).Field("durations", durations).Field("ports", ports);
    w.Field("memory", memory).Field("tighten", tighten).Field("duration_start", duration_start);
    w.Field("reputation", reputation).EndObject();
  }
  // By position, like ParserEdit. The name is left out: it comes from the body when a policy is
  // created and from the path when one is patched.
  config::PolicyEdit edit() const { return {durations, ports, memory, tighten, duration_start, reputation}; }
};

struct reportIn {
  static constexpr std::string_view kJSONName = "api.reportIn";
  std::optional<std::string> name, to, when;
  std::optional<Texts> categories;
  std::optional<std::string> says, brief;
  std::optional<Texts> include;
  void DecodeJSON(json::Fields& f) {
    f.Field("name", name);
    f.Field("to", to);
    f.Field("when", when);
    f.Field("categories", categories);
    f.Field("says", says);
    f.Field("brief", brief);
    f.Field("include", include);
  }
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("name", name).Field("to", to).Field("when", when).Field("categories", categories);
    w.Field("says", says).Field("brief", brief).Field("include", include).EndObject();
  }
  // The order is that of config::ReportEdit, not that of the JSON keys in some other form; to,
  // when, says and brief share one type, so a swap would go unnoticed by the compiler.
  config::ReportEdit edit() const { return {to, when, categories, says, brief, include}; }
};

// Used in both directions: as the answer of handleGetFile and as the body of handlePutFile. When
// writing, only content is used, since the path comes from the request path.
struct fileOut {
  static constexpr std::string_view kJSONName = "api.fileOut";
  std::string path, content;
  void DecodeJSON(json::Fields& f) {
    f.Field("path", path);
    f.Field("content", content);
  }
  void WriteJSON(json::Writer& w) const { w.BeginObject().Field("path", path).Field("content", content).EndObject(); }
};

// ---- answers ----

struct packOut {
  std::string name, description, file;
  Texts rules;
  std::vector<packUseOut> agents;
  std::string origin;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("name", name).FieldOmitEmpty("description", description).Field("file", file);
    w.Field("rules", rules).Field("agents", agents).Field("origin", origin).EndObject();
  }
};

// Points into a rule without owning it. ruleOut2 creates it inside WriteJSON, where its own shared
// pointer keeps the rule alive.
struct aboutOut {
  const ac::About* a;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().FieldOmitEmpty("purpose", a->Purpose).FieldOmitEmpty("blocks", a->Blocks);
    w.FieldOmitEmpty("applies_to", a->AppliesTo);
    // The cast hands the writer a plain list of strings, whatever type the library gives this
    // member.
    w.FieldOmitEmpty("requires", static_cast<const Texts&>(a->Requires));
    w.FieldOmitEmpty("beware", static_cast<const Texts&>(a->Beware)).EndObject();
  }
};

// regex, prefilter and prefilter_any are filled only for inline entries. An entry that refers to a
// parser by name keeps them empty, and they are left out of the answer.
struct parserEntryOut {
  std::string parser;
  int weight = 0;
  bool isInline = false;
  std::string regex{}, prefilter{};
  Texts prefilter_any{};
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("parser", parser).Field("weight", weight).FieldOmitEmpty("inline", isInline);
    w.FieldOmitEmpty("regex", regex).FieldOmitEmpty("prefilter", prefilter);
    w.FieldOmitEmpty("prefilter_any", prefilter_any).EndObject();
  }
};

// One machine's use of a rule: name is the machine's name, not the rule's, and state is the one
// that machine ends up with.
struct ruleRunOut {
  std::string name;
  Texts packs;
  bool added = false;
  std::string state;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("name", name).Field("packs", packs).Field("added", added).Field("state", state).EndObject();
  }
};

// Holds the values rulesOut had to work out, and reads the others straight from the rule when the
// answer is written. The shared pointer keeps that rule alive even if the snapshot it came from is
// replaced meanwhile.
struct ruleOut2 {
  std::shared_ptr<const ac::Rule> rule;
  std::string file, log, threshold, report, count, state;
  bool share = true;
  std::vector<parserEntryOut> parsers;
  Texts packs, agents;
  std::vector<ruleRunOut> runs;
  void WriteJSON(json::Writer& w) const {
    const ac::Rule& r = *rule;
    w.BeginObject().Field("name", r.Name).Field("file", file).FieldOmitEmpty("dir", r.Dir);
    w.FieldOmitEmpty("category", r.Category).FieldOmitEmpty("description", r.Description);
    if (!r.About.Empty()) w.Field("about", aboutOut{&r.About});
    w.Field("origin", whoseIs(r.File, r.Name, "rules"));
    w.Field("bans_active", int64_t{0}).Field("bans_24h", int64_t{0});
    w.FieldOmitEmpty("log", log).FieldOmitEmpty("time_field", r.TimeField).FieldOmitEmpty("time_format", r.TimeFormat);
    w.Field("parsers", parsers).Field("threshold", threshold).FieldOmitEmpty("ban", r.Ban);
    w.FieldOmitEmpty("notify", r.Alert).Field("report", report).Field("count", count);
    // From here on the lists are written as one comma-separated string, so countries DE and FR
    // give "DE, FR", and a rule without such a condition leaves the key out.
    w.FieldOmitEmpty("distinct", r.Distinct).FieldOmitEmpty("countries", words(r.Countries));
    w.FieldOmitEmpty("except_countries", words(r.ExceptCountries)).FieldOmitEmpty("asns", words(r.ASNs));
    w.FieldOmitEmpty("except_asns", words(r.ExceptASNs)).FieldOmitEmpty("targets", words(r.Targets));
    w.FieldOmitEmpty("except_targets", words(r.ExceptTargets)).Field("state", state).Field("share", share);
    w.Field("packs", packs).Field("agents", agents).Field("runs", runs).EndObject();
  }
};

// One rule as it applies to one machine, after the fleet's settings and the machine's overrides
// have been resolved by handleAgentRules.
struct effectiveRuleOut {
  std::string name, category;
  Texts packs;
  bool added = false;
  std::string threshold;
  Texts why;
  std::string state, ban, notify;
  bool override_ = false;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("name", name).FieldOmitEmpty("category", category).Field("packs", packs);
    w.Field("added", added).Field("threshold", threshold).Field("why", why).Field("state", state);
    w.FieldOmitEmpty("ban", ban).FieldOmitEmpty("notify", notify).Field("override", override_).EndObject();
  }
};

// p points into the snapshot, so handleParsers must hold the fleet until the list has been
// written.
struct parserOut {
  const ac::Parser* p;
  std::string file{}, rule{};
  Texts groups{}, used_by{};
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("name", p->Name).FieldOmitEmpty("dir", p->Dir).FieldOmitEmpty("file", file);
    w.FieldOmitEmpty("inline", p->Inline).FieldOmitEmpty("rule", rule).Field("log", p->Category);
    w.FieldOmitEmpty("prefilter", p->Prefilter).FieldOmitEmpty("prefilter_any", p->PrefilterAny);
    w.Field("regex", p->Pattern).FieldOmitEmpty("time_field", p->TimeField);
    w.FieldOmitEmpty("time_format", p->TimeFormat).Field("groups", groups).Field("used_by", used_by);
    w.Field("origin", whoseIs(p->File, p->Name, "parsers")).EndObject();
  }
};

struct policyOut {
  std::string name, file;
  Texts durations;
  std::string ports, memory, tighten, duration_start, reputation;
  Texts used_by;
  std::string origin;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("name", name).Field("file", file).Field("durations", durations).Field("ports", ports);
    w.FieldOmitEmpty("memory", memory).FieldOmitEmpty("tighten", tighten).Field("duration_start", duration_start);
    w.FieldOmitEmpty("reputation", reputation).Field("used_by", used_by).Field("origin", origin).EndObject();
  }
};

// Points into the snapshot like parserOut, and handleReports holds the fleet for as long as the
// rows are in use.
struct reportOut {
  const ac::ReportPreset* r;
  std::string file;
  Texts used_by{};
  void WriteJSON(json::Writer& w) const {
    // "(built in)" stands where a file path would be. handleReports tests for the same text, so
    // the two must change together.
    w.BeginObject().Field("name", r->Name).Field("file", file).Field("builtin", r->File == "(built in)");
    w.Field("to", r->To).Field("when", r->When).Field("categories", r->Categories).Field("says", r->Says);
    w.Field("brief", r->Brief).Field("include", r->Include).Field("used_by", used_by);
    w.Field("origin", whoseIs(r->File, r->Name, "reports")).EndObject();
  }
};

// The named groups of a compiled expression, in the order they open.
Texts groupNames(const ac::Regexp& re) {
  Texts out;
  for (auto& n : re.SubexpNames()) {
    // Groups without a name come back as empty strings and are skipped: an expression with the
    // groups ip, an unnamed one and user gives ip and user.
    if (!n.empty()) out.push_back(std::move(n));
  }
  return out;
}

// ---- lists ----

std::vector<packOut> packsOut(const config::Fleet& f, const std::vector<std::shared_ptr<const config::Agent>>& known) {
  std::vector<packOut> out;
  if (!f.Defaults) return out;
  for (const auto& pk : f.Defaults->Packs) {
    // Filled by position; the empty braces hold the place of agents, which the loop below fills.
    packOut o{pk->Name, pk->Description, config::shownPath(f, pk->File), pk->Rules, {}, whoseIs(pk->File, pk->Name, "packs")};
    for (const auto& a : known) {
      for (const auto& use : a->Packs.Items) {
        if (use.Name != pk->Name) continue;
        o.agents.push_back({a->Name, std::string(config::Word(use.State)), use.Level});
        // Lists a machine at most once per pack, with the state and level of its first matching
        // use. Going on would repeat the machine if its list named the pack twice.
        break;
      }
    }
    out.push_back(std::move(o));
  }
  return out;
}

// Builds three indexes first, from rule to packs, from rule to machines and from parser to log,
// then walks the library once and looks each rule up in them. A rule that no pack or machine uses
// is still listed, with empty lists.
std::vector<ruleOut2> rulesOut(const config::Fleet& f, const std::vector<std::shared_ptr<const config::Agent>>& known) {
  std::vector<ruleOut2> out;
  if (!f.Defaults) return out;
  const ac::Config& lib = *f.Defaults;
  std::map<std::string, Texts> packsOf;
  for (const auto& pk : lib.Packs) {
    for (const auto& r : pk->Rules) packsOf[r].push_back(pk->Name);
  }
  std::map<std::string, std::pair<Texts, std::vector<ruleRunOut>>> runsOf;
  for (const auto& a : known) {
    for (const auto& on : f.RulesOf(*a)) {
      std::string state(config::Word(on.Rule->State));
      // A state set in the machine's own override replaces the one the rule declares; an override
      // without a state leaves the rule's in place.
      if (auto it = a->Rules.find(on.Rule->Name); it != a->Rules.end() && !it->second.State.empty()) {
        state = config::Word(it->second.State);
      }
      // This has to come after the override. A rule that a machine sets to "on" still shows "test"
      // if that machine only detects, while a state other than "on" is kept.
      if (detectsOnly(*a) && state == "on") state = "test";
      auto& slot = runsOf[on.Rule->Name];
      // Names and runs are pushed together, so the agents and runs of a rule have the same length
      // and order.
      slot.first.push_back(a->Name);
      slot.second.push_back({a->Name, on.Packs, on.Added, state});
    }
  }
  std::map<std::string, std::string> logs;
  for (const auto& p : lib.Parsers) logs[p->Name] = p->Category;
  for (const auto& r : lib.Rules) {
    ruleOut2 o;
    o.rule = r;
    o.file = config::shownPath(f, r->File);
    o.log = r->Log;
    for (const auto& e : r->Match) {
      parserEntryOut pe{e.Parser, e.Weight};
      // Only an inline entry carries an expression of its own to show; the others are known by
      // their parser's name and weight.
      if (e.Inline()) {
        pe.isInline = true;
        pe.regex = e.Pattern;
        pe.prefilter = e.Prefilter;
        pe.prefilter_any = e.PrefilterAny;
      }
      // A rule that names its own log keeps it. Otherwise the first entry whose parser is known
      // and has a category supplies it: if the first entry's parser is not in the library and the
      // second one's has category "ssh", the rule shows "ssh".
      if (o.log.empty()) {
        if (auto it = logs.find(e.Parser); it != logs.end()) o.log = it->second;
      }
      o.parsers.push_back(std::move(pe));
    }
    o.threshold = joinThresholds(r->Crossings());
    o.report = r->ReportName();
    o.count = countWord(r->GroupBy);
    o.state = config::Word(r->State);
    o.share = r->Shared();
    // Looked up with find rather than with operator[], so a rule without packs does not add an
    // empty entry to the index.
    if (auto it = packsOf.find(r->Name); it != packsOf.end()) o.packs = it->second;
    if (auto it = runsOf.find(r->Name); it != runsOf.end()) {
      o.agents = it->second.first;
      o.runs = it->second.second;
    }
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace

// Joins the declared machines with those that are enrolled but not declared, sorted by name.
// packsOut and rulesOut go through this list in order, so their machine lists come out sorted too.
std::vector<std::shared_ptr<const config::Agent>> Server::knownAgents(const config::Fleet& f) {
  std::vector<std::shared_ptr<const config::Agent>> out;
  std::set<std::string, std::less<>> noted;
  for (const auto& a : f.Agents) {
    noted.insert(a->Name);
    out.push_back(a);
  }
  // Without a store, or when reading the enrolled machines fails, the result holds the declared
  // machines alone, and no error is reported.
  if (store) {
    if (auto enrolled = store->Agents()) {
      for (const auto& e : *enrolled) {
        // The insert is both the test and the record: it fails for a machine that is declared or
        // was already added, so a declaration is not doubled by a default one.
        if (!noted.insert(e.Hostname).second) continue;
        // The link's default for an undeclared machine, under this snapshot.
        out.push_back(transport::Server::defaultDeclaration(f, e.Hostname));
      }
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->Name < b->Name; });
  return out;
}

// The common path of the edits. A dry run calls op with write false on the live fleet and answers
// with the change it would make. A real one calls op with write true through reloadOrRevertChange,
// and only if the change stands do detail, the audit entry and answer follow, in that order. The
// callbacks run before this returns, so the handlers can capture their locals by reference.
void Server::languageWrite(ResponseWriter& w, bool dry, const principal& p, const LanguageOp& op,
                           std::string_view action, const std::string& target,
                           const std::function<std::string(const std::string& shown)>& detail,
                           const std::function<void()>& answer) {
  if (dry) {
    // A preview leaves no audit entry and calls neither detail nor answer. The shared pointer
    // keeps one snapshot for both op and changeOutOf, even if a reload happens in between.
    auto live = liveFleet();
    if (!needFleet(w, live)) return;
    auto c = op(*live, false);
    if (!c) return fail(w, http::kStatusBadRequest, c.error().message());
    return ok(w, changeOutOf(*c, *live));
  }
  // Set inside the callback, where both the change and the fleet it was made against are at hand;
  // it is read only after the change stands.
  std::string shown;
  bool stands = reloadOrRevertChange(w, [&](const config::Fleet& f) -> Result<config::Change> {
    auto c = op(f, true);
    if (c) shown = config::shownPath(f, c->Path);
    return c;
  });
  // w was handed to reloadOrRevertChange, so nothing more is written here when the change does not
  // stand.
  if (!stands) return;
  // Called whether or not there is a store, because handleCreateParser relies on it to pick up the
  // file path for its answer.
  std::string said = detail(shown);
  if (store) (void)store->Audit(now(), p.Name, action, target, said);
  answer();
}

// ---- packs ----

void Server::handlePacks(ResponseWriter& w, Request&, const principal&) {
  auto f = liveFleet();
  // Without a configuration the lists answer with an empty array, whereas a preview of an edit
  // gets a 503.
  if (!f) return ok(w, std::vector<packOut>{});
  ok(w, packsOut(*f, knownAgents(*f)));
}

void Server::handleCreatePack(ResponseWriter& w, Request& r, const principal& p) {
  packIn in;
  if (!readJSON(w, r, in)) return;
  languageWrite(
      w, preview(r), p,
      [&](const config::Fleet& f, bool write) {
        // On creation a missing description or rule list is the same as an empty one, unlike in
        // handlePatchPack, where the difference reaches EditPack.
        return config::CreatePack(f, in.name, in.description.value_or(""), in.rules.value_or(Texts{}), write);
      },
      "pack", in.name, [](const std::string&) { return std::string("created"); },
      [&] { handlePacks(w, r, p); });
}

void Server::handlePatchPack(ResponseWriter& w, Request& r, const principal& p) {
  packIn in;
  if (!readJSON(w, r, in)) return;
  // The pack to edit comes from the path; a name in the body does not change the target.
  std::string name = r.PathValue("name");
  languageWrite(
      w, preview(r), p,
      [&](const config::Fleet& f, bool write) { return config::EditPack(f, name, in.description, in.rules, write); },
      "pack", name, [&](const std::string&) { return summarise(in); }, [&] { handlePacks(w, r, p); });
}

void Server::handleDeletePack(ResponseWriter& w, Request& r, const principal& p) {
  std::string name = r.PathValue("name");
  // Deletions have no preview: dry is false whatever the query says, so op ignores its flag and
  // passes true to write.
  languageWrite(
      w, false, p, [&](const config::Fleet& f, bool) { return config::DeletePack(f, name, true); }, "pack", name,
      [](const std::string&) { return std::string("deleted"); }, [&] { handlePacks(w, r, p); });
}

// ---- rules ----

void Server::handleRules(ResponseWriter& w, Request&, const principal&) {
  auto f = liveFleet();
  if (!f) return ok(w, std::vector<ruleOut2>{});
  ok(w, rulesOut(*f, knownAgents(*f)));
}

namespace {
// The view of one rule from a fresh list of f, or {"rule": name}.
void answerRule(Server& s, ResponseWriter& w, const std::string& name) {
  // Called after an edit stands, so the fleet is fetched anew and the view is built from the
  // configuration now in force, not from the snapshot the edit started with.
  auto f = s.liveFleet();
  if (f) {
    for (auto& o : rulesOut(*f, s.knownAgents(*f))) {
      if (o.rule->Name == name) return ok(w, o);
    }
  }
  // Reached when no fleet is loaded or the list does not hold the name, so the caller still gets
  // an answer.
  ok(w, statusOut{{"rule", name}});
}
}  // namespace

void Server::handleCreateRule(ResponseWriter& w, Request& r, const principal& p) {
  ruleIn in;
  if (!readJSON(w, r, in)) return;
  languageWrite(
      w, preview(r), p,
      [&](const config::Fleet& f, bool write) {
        return config::CreateRule(f, in.dir.value_or(""), in.name, in.edit(), write);
      },
      "rule", in.name, [](const std::string& shown) { return "created in " + shown; },
      [&] { answerRule(*this, w, in.name); });
}

void Server::handlePatchRule(ResponseWriter& w, Request& r, const principal& p) {
  ruleIn in;
  if (!readJSON(w, r, in)) return;
  // Only the path names the rule. The body's name and dir are not used by the edit, so this
  // handler neither renames nor moves a rule.
  std::string name = r.PathValue("name");
  languageWrite(
      w, preview(r), p, [&](const config::Fleet& f, bool write) { return config::EditRule(f, name, in.edit(), write); },
      "rule", name, [&](const std::string&) { return summarise(in); }, [&] { answerRule(*this, w, name); });
}

void Server::handleDeleteRule(ResponseWriter& w, Request& r, const principal& p) {
  std::string name = r.PathValue("name");
  languageWrite(
      w, false, p, [&](const config::Fleet& f, bool) { return config::DeleteRule(f, name, true); }, "rule", name,
      [](const std::string&) { return std::string("deleted"); },
      [&] { ok(w, statusOut{{"status", "removed and pushed"}, {"rule", name}}); });
}

void Server::handleAgentRules(ResponseWriter& w, Request& r, const principal& p) {
  std::string host = r.PathValue("host");
  // Checked before anything else is looked up, and worded like an unknown machine, so the answer
  // does not tell a caller that a host outside its scope exists. A host that passes but has no
  // declaration gets the default one below, not a 404.
  if (!p.allowedAgent(host)) return fail(w, http::kStatusNotFound, "no such agent enrolled");
  auto f = liveFleet();
  std::vector<effectiveRuleOut> out;
  if (!f) return ok(w, out);
  std::shared_ptr<const config::Agent> decl;
  // declaration returns a plain pointer, so the loop looks for the shared pointer that owns the
  // same object. That lets decl hold either a declared machine or the newly made default.
  if (const config::Agent* d = f->declaration(host)) {
    for (const auto& a : f->Agents) {
      if (a.get() == d) decl = a;
    }
  }
  if (!decl) decl = transport::Server::defaultDeclaration(*f, host);
  for (const auto& on : f->RulesOf(*decl)) {
    const ac::Rule& rule = *on.Rule;
    // Resolve works out the thresholds with their reasons, the ban and the state for this machine;
    // name, category and notify are taken from the rule itself.
    config::Resolution res = f->Resolve(*decl, rule, on.Packs, on.Added);
    effectiveRuleOut o;
    o.name = rule.Name;
    o.category = rule.Category;
    o.packs = on.Packs;
    o.added = on.Added;
    o.threshold = joinThresholds(res.Thresholds);
    o.why = res.Reasons;
    o.ban = res.Ban;
    o.notify = rule.Alert;
    if (auto it = decl->Rules.find(rule.Name); it != decl->Rules.end()) {
      const config::RuleOverride& ov = it->second;
      // An entry in the machine's rules counts as an override only if it sets a level, thresholds,
      // a state or a ban; one that leaves all four empty does not.
      o.override_ = !ov.Level.empty() || !ov.Thresholds.Any.empty() || !ov.State.empty() || !ov.Ban.empty();
    }
    o.state = config::Word(res.State);
    // The same change of "on" to "test" as in rulesOut, applied after Resolve, so an override to
    // "on" does not hide that the machine only detects.
    if (detectsOnly(*decl) && o.state == "on") o.state = "test";
    out.push_back(std::move(o));
  }
  ok(w, out);
}

// ---- parsers ----

void Server::handleParsers(ResponseWriter& w, Request&, const principal&) {
  auto f = liveFleet();
  std::vector<parserOut> out;
  if (!f || !f->Defaults) return ok(w, out);
  const ac::Config& lib = *f->Defaults;
  // Collected in one pass over the rules before the parsers are listed, so used_by follows the
  // order of the rules in the library.
  std::map<std::string, Texts> users;
  for (const auto& rule : lib.Rules) {
    for (const auto& e : rule->Match) users[e.Parser].push_back(rule->Name);
  }
  for (const auto& p : lib.Parsers) {
    parserOut o{p.get()};
    if (p->Inline) {
      // An inline parser has no file of its own to show; the part of its name before '#' is the
      // rule it belongs to, so "sshd#1" gives "sshd". A name without '#' is kept whole.
      o.rule = p->Name.substr(0, p->Name.find('#'));
    } else {
      o.file = config::shownPath(*f, p->File);
    }
    // For this request only: the list is no reason to fill the cache.
    if (auto re = ac::Regexp::CompileCapped(p->Pattern, testerMemory)) o.groups = groupNames(*re);
    // A parser whose expression does not compile within the limit is still listed, with an empty
    // groups list.
    if (auto it = users.find(p->Name); it != users.end()) o.used_by = it->second;
    out.push_back(std::move(o));
  }
  ok(w, out);
}

void Server::handleCreateParser(ResponseWriter& w, Request& r, const principal& p) {
  parserIn in;
  if (!readJSON(w, r, in)) return;
  std::string name = in.name.value_or("");
  // Carries the path from detail to answer. detail stores it first and answer then reads it, so
  // this depends on the order in which languageWrite calls them.
  auto file = std::make_shared<std::string>();
  languageWrite(
      w, preview(r), p,
      [&](const config::Fleet& f, bool write) {
        return config::CreateParser(f, in.dir.value_or(""), name, in.edit(), write);
      },
      "parser", name,
      [file](const std::string& shown) {
        *file = shown;
        return "created in " + shown;
      },
      [&] { ok(w, statusOut{{"status", "loaded and pushed"}, {"parser", name}, {"file", *file}}); });
}

void Server::handlePatchParser(ResponseWriter& w, Request& r, const principal& p) {
  parserIn in;
  if (!readJSON(w, r, in)) return;
  std::string name = r.PathValue("name");
  languageWrite(
      w, preview(r), p,
      [&](const config::Fleet& f, bool write) { return config::EditParser(f, name, in.edit(), write); }, "parser",
      name, [&](const std::string&) { return summarise(in); },
      [&] { ok(w, statusOut{{"status", "loaded and pushed"}, {"parser", name}}); });
}

void Server::handleDeleteParser(ResponseWriter& w, Request& r, const principal& p) {
  std::string name = r.PathValue("name");
  languageWrite(
      w, false, p, [&](const config::Fleet& f, bool) { return config::DeleteParser(f, name, true); }, "parser",
      name, [](const std::string&) { return std::string("deleted"); },
      [&] { ok(w, statusOut{{"status", "removed and pushed"}, {"parser", name}}); });
}

void Server::handleTestRegex(ResponseWriter& w, Request& r, const principal&) {
  regexTestIn in;
  if (!readJSON(w, r, in)) return;
  // Runs on the request's own input under limits for memory, work and time budget, and changes
  // neither the configuration nor the store. An error from the tester becomes a 400.
  auto out = testRegex(in, {testerMemory, testerWork, testerBudget});
  if (!out) return fail(w, http::kStatusBadRequest, out.error().message());
  ok(w, *out);
}

// ---- policies and report presets ----

void Server::handlePolicies(ResponseWriter& w, Request&, const principal&) {
  auto f = liveFleet();
  std::vector<policyOut> out;
  if (!f || !f->Defaults) return ok(w, out);
  const ac::Config& lib = *f->Defaults;
  // Gathers the users of a policy from two places: rules that name it as their ban, and machines
  // whose override for a rule names it.
  std::map<std::string, Texts> users;
  for (const auto& rule : lib.Rules) {
    if (!rule->Ban.empty()) users[rule->Ban].push_back(rule->Name);
  }
  for (const auto& a : f->Agents) {
    for (const auto& [rule, ov] : a->Rules) {
      // Written as rule@machine to tell it from a rule's own choice: an override on web1 for ssh
      // shows as "ssh@web1".
      if (!ov.Ban.empty()) users[ov.Ban].push_back(rule + "@" + a->Name);
    }
  }
  for (const auto& pol : lib.Policies) {
    policyOut o;
    o.name = pol->Name;
    o.file = config::shownPath(*f, pol->File);
    for (const auto& d : pol->Durations) o.durations.push_back(ac::FormatDuration(d));
    o.ports = portsWord(pol->Ports);
    // A decay of zero means there is no memory to show, so the string stays empty and the key is
    // left out. The tighten value below is treated the same way.
    if (pol->Decay.count() > 0) o.memory = ac::FormatDuration(pol->Decay);
    if (pol->Tighten.Value != 0) o.tighten = tightenWord(pol->Tighten.Value);
    o.duration_start = pol->DurationStart;
    if (pol->Reputation) {
      // Above 50 with a duration that prints as "24h" gives "50/24h"; a policy without a
      // reputation setting leaves the key out.
      o.reputation = std::to_string(pol->Reputation->Above) + "/" + ac::FormatDuration(pol->Reputation->Duration);
    }
    if (auto it = users.find(pol->Name); it != users.end()) o.used_by = it->second;
    o.origin = whoseIs(pol->File, pol->Name, "policies");
    out.push_back(std::move(o));
  }
  ok(w, out);
}

void Server::handleReports(ResponseWriter& w, Request&, const principal&) {
  auto f = liveFleet();
  std::vector<reportOut> out;
  if (!f || !f->Defaults) return ok(w, out);
  const ac::Config& lib = *f->Defaults;
  std::map<std::string, Texts> users;
  // Uses ReportName() rather than the rule's raw field, as rulesOut does, so both lists name the
  // same preset for a rule.
  for (const auto& rule : lib.Rules) users[rule->ReportName()].push_back(rule->Name);
  for (const auto& rp : lib.Reports) {
    // The text "(built in)" is a marker, not a path, so it is shown as it is and kept away from
    // shownPath.
    reportOut o{rp.get(), rp->File == "(built in)" ? rp->File : config::shownPath(*f, rp->File)};
    if (auto it = users.find(rp->Name); it != users.end()) o.used_by = it->second;
    out.push_back(std::move(o));
  }
  ok(w, out);
}

void Server::handleCreatePolicy(ResponseWriter& w, Request& r, const principal& p) {
  policyIn in;
  if (!readJSON(w, r, in)) return;
  // A missing name becomes an empty one and goes on to CreatePolicy; it is not refused here.
  std::string name = in.name.value_or("");
  languageWrite(
      w, preview(r), p,
      [&](const config::Fleet& f, bool write) { return config::CreatePolicy(f, name, in.edit(), write); }, "policy",
      name, [](const std::string&) { return std::string("created"); },
      [&] { ok(w, statusOut{{"status", "loaded and pushed"}, {"policy", name}}); });
}

void Server::handlePatchPolicy(ResponseWriter& w, Request& r, const principal& p) {
  policyIn in;
  if (!readJSON(w, r, in)) return;
  std::string name = r.PathValue("name");
  languageWrite(
      w, preview(r), p,
      [&](const config::Fleet& f, bool write) { return config::EditPolicy(f, name, in.edit(), write); }, "policy",
      name, [&](const std::string&) { return summarise(in); },
      [&] { ok(w, statusOut{{"status", "loaded and pushed"}, {"policy", name}}); });
}

void Server::handleDeletePolicy(ResponseWriter& w, Request& r, const principal& p) {
  std::string name = r.PathValue("name");
  languageWrite(
      w, false, p, [&](const config::Fleet& f, bool) { return config::DeletePolicy(f, name, true); }, "policy",
      name, [](const std::string&) { return std::string("deleted"); },
      [&] { ok(w, statusOut{{"status", "removed and pushed"}, {"policy", name}}); });
}

void Server::handleCreateReport(ResponseWriter& w, Request& r, const principal& p) {
  reportIn in;
  if (!readJSON(w, r, in)) return;
  std::string name = in.name.value_or("");
  languageWrite(
      w, preview(r), p,
      [&](const config::Fleet& f, bool write) { return config::CreateReport(f, name, in.edit(), write); }, "report",
      name, [](const std::string&) { return std::string("created"); },
      [&] { ok(w, statusOut{{"status", "loaded and pushed"}, {"report", name}}); });
}

void Server::handlePatchReport(ResponseWriter& w, Request& r, const principal& p) {
  reportIn in;
  if (!readJSON(w, r, in)) return;
  std::string name = r.PathValue("name");
  languageWrite(
      w, preview(r), p,
      [&](const config::Fleet& f, bool write) { return config::EditReport(f, name, in.edit(), write); }, "report",
      name, [&](const std::string&) { return summarise(in); },
      [&] { ok(w, statusOut{{"status", "loaded and pushed"}, {"report", name}}); });
}

void Server::handleDeleteReport(ResponseWriter& w, Request& r, const principal& p) {
  std::string name = r.PathValue("name");
  languageWrite(
      w, false, p, [&](const config::Fleet& f, bool) { return config::DeleteReport(f, name, true); }, "report",
      name, [](const std::string&) { return std::string("deleted"); },
      [&] { ok(w, statusOut{{"status", "removed and pushed"}, {"report", name}}); });
}

// ---- raw files ----

void Server::handleGetFile(ResponseWriter& w, Request& r, const principal&) {
  std::string path = r.PathValue("path");
  auto f = liveFleet();
  if (!needFleet(w, f)) return;
  // Reads below the root of the loaded configuration, hence the need for a fleet. A failure to
  // read answers 404 with the reader's message, whatever its cause.
  auto bytes = config::ReadFile(f->Root, path);
  if (!bytes) return fail(w, http::kStatusNotFound, bytes.error().message());
  ok(w, fileOut{path, std::move(*bytes)});
}

void Server::handlePutFile(ResponseWriter& w, Request& r, const principal& p) {
  std::string path = r.PathValue("path");
  fileOut in;
  if (!readJSON(w, r, in)) return;
  // Only the exact value "1" asks for a trial. With another value, or none, the text is written
  // for good, reloaded and audited through languageWrite.
  if (net::QueryValues(r.raw_query).Get("validate") != "1") {
    return languageWrite(
        w, false, p, [&](const config::Fleet& f, bool) { return config::WriteFile(f.Root, path, in.content, true); },
        "file", path, [](const std::string&) { return std::string("written"); },
        [&] { ok(w, statusOut{{"status", "loaded and pushed"}, {"path", path}}); });
  }
  // The trial text stands in the tree from its write to its revert: the
  // configuration lock keeps every other loader and writer out meanwhile,
  // so no reload can read it and push it to agents.
  std::string refused;
  {
    // The block limits the lock to the write, the load and the revert; refused carries the
    // loader's message out, so the verdict is written after the lock is released.
    std::lock_guard lock(configMu);
    auto f = liveFleet();
    if (!needFleet(w, f)) return;
    // Written for real even though this is a trial, because Load reads the tree from disk and
    // would otherwise judge the old text.
    auto c = config::WriteFile(f->Root, path, in.content, true);
    if (!c) return fail(w, http::kStatusBadRequest, c.error().message());
    // The loaded configuration is used only to see whether it loads; it is not put in force. The
    // revert follows before the result is examined, so the previous text returns whether the trial
    // passed or not.
    auto loaded = config::Load(f->Root);
    (void)c->Revert();
    if (!loaded) refused = loaded.error().message();
  }
  // The status tells the two refusals apart: 400 when WriteFile did not take the path or the text,
  // 422 when the text was written but the tree did not load with it.
  if (!refused.empty()) return fail(w, http::kStatusUnprocessableEntity, refused);
  ok(w, statusOut{{"status", "valid"}, {"path", path}});
}

// Turns a handler's name into something callable. A new handler must be added to the table to be
// found here, under the exact text that callers look up.
Guarded Server::languageHandler(std::string_view name) {
  using Method = void (Server::*)(ResponseWriter&, Request&, const principal&);
  static const std::pair<std::string_view, Method> kHandlers[] = {
      {"handlePacks", &Server::handlePacks},
      {"handleCreatePack", &Server::handleCreatePack},
      {"handlePatchPack", &Server::handlePatchPack},
      {"handleDeletePack", &Server::handleDeletePack},
      {"handleRules", &Server::handleRules},
      {"handleCreateRule", &Server::handleCreateRule},
      {"handlePatchRule", &Server::handlePatchRule},
      {"handleDeleteRule", &Server::handleDeleteRule},
      {"handleAgentRules", &Server::handleAgentRules},
      {"handleParsers", &Server::handleParsers},
      {"handleCreateParser", &Server::handleCreateParser},
      {"handlePatchParser", &Server::handlePatchParser},
      {"handleDeleteParser", &Server::handleDeleteParser},
      {"handleTestRegex", &Server::handleTestRegex},
      {"handlePolicies", &Server::handlePolicies},
      {"handleCreatePolicy", &Server::handleCreatePolicy},
      {"handlePatchPolicy", &Server::handlePatchPolicy},
      {"handleDeletePolicy", &Server::handleDeletePolicy},
      {"handleReports", &Server::handleReports},
      {"handleCreateReport", &Server::handleCreateReport},
      {"handlePatchReport", &Server::handlePatchReport},
      {"handleDeleteReport", &Server::handleDeleteReport},
      {"handleGetFile", &Server::handleGetFile},
      {"handlePutFile", &Server::handlePutFile},
  };
  for (const auto& [n, m] : kHandlers) {
    if (n == name) {
      // The closure holds a plain pointer to this server, so the server must outlive each handler
      // returned from here.
      return [this, m](ResponseWriter& w, Request& r, const principal& p) { (this->*m)(w, r, p); };
    }
  }
  // An unknown name gives an empty handler, which the caller has to test for before calling it.
  return nullptr;
}

}  // namespace mw::api
