// The validation pass over a loaded tree: agent settings, log inputs,
// parsers, policies, rules, trust entries, exemptions, reporting, packs and
// hooks, in that order, collecting every problem.
#include <map>
#include <set>

#include "agent/config/attrib.h"
#include "agent/config/validate.h"
#include "net/url.h"
#include "text/match.h"
#include "text/text.h"

namespace mw::agent::config {

namespace {

// Stands in a log input's path for the part that names the target. As it is not glob syntax, it is
// swapped for "*" before the path is checked as a pattern.
constexpr std::string_view kMarker = "{target}";

// Counts occurrences that do not overlap, going on behind each match. sub must not be empty: the
// search would then find the same place again and never end.
size_t Count(std::string_view s, std::string_view sub) {
  size_t n = 0;
  for (size_t at = s.find(sub); at != std::string_view::npos; at = s.find(sub, at + sub.size())) ++n;
  return n;
}

// Compares exactly, letter case included, so a field name must be spelled like its capture group.
bool Contains(const std::vector<std::string>& list, std::string_view v) {
  for (const auto& x : list) {
    if (x == v) return true;
  }
  return false;
}

// The lookup tables one section fills for a later one.
struct Tables {
  // The pointers borrow from the configuration's shared_ptrs and serve only during one validate()
  // call. The first definition of a name keeps its place, so a duplicate can report the file of
  // the earlier one.
  std::map<std::string, const Parser*> parsers;
  // Parser name to the names of its capture groups. A parser whose regex is missing or does not
  // compile has no entry, which differs from an empty list: later checks stay silent about the
  // first and complain about the second.
  std::map<std::string, std::vector<std::string>> captures;
  std::map<std::string, const Policy*> policies;
  std::map<std::string, const Rule*> rules;
};

// Every message points to the file and line of the agent section as a whole, not to the single
// key.
void CheckAgentSettings(const Agent& a, collector& errs) {
  const std::string& f = a.File;
  int l = a.Line;
  if (!OneOf(a.Mode, kModes)) errs.add(f, l, "mode %q is not one of: %s", a.Mode, enumMsg(kModes));
  // Enrolled needs a controller and local forbids one. An unknown mode triggers neither check, so
  // it is reported once, above.
  if (a.Mode == "enrolled" && a.Controller.empty()) errs.add(f, l, "mode is enrolled but no controller is set");
  if (a.Mode == "local" && !a.Controller.empty()) {
    errs.add(f, l, "a controller is set but mode is local — set mode: enrolled or drop the controller");
  }
  if (!a.Controller.empty()) {
    auto u = net::ParseURL(a.Controller);
    // The failed parse is tested first because u may be read only if it holds a URL. Plain http is
    // refused here, unlike for the hooks at the end of the pass.
    if (!u || u->scheme != "https" || u->host.empty()) {
      errs.add(f, l, "controller %q must be an https:// URL", a.Controller);
    }
  }
  if (!OneOf(a.State, kAgentStates)) errs.add(f, l, "state %q is not one of: %s", a.State, enumMsg(kAgentStates));
  if (!OneOf(a.Level, kLevels)) {
    errs.add(f, l, "level %q is not one of: %s (instant: the first hit; strict: half the hits; lenient: twice)",
             a.Level, enumMsg(kLevels));
  }
  if (!a.LogFile.empty() && !a.LogFile.starts_with("/")) errs.add(f, l, "log_file %q must be absolute", a.LogFile);
}

// Reads nothing but the agent settings, which lets validateInputs run it alone. The loop judges
// each input by itself and collects sources, which are compared once all inputs are known.
void CheckLogInputs(const Agent& a, collector& errs) {
  const std::string& f = a.File;
  int l = a.Line;
  std::set<std::string> seen;
  std::map<std::string, std::set<std::string>> sources;  // category -> kinds
  for (const auto& in : a.LogInputs) {
    std::string name = in.Name();
    // Stays empty when an input sets both path and unit, or neither. Such an input is left out of
    // the duplicate check and of sources, so the one mistake does not set off further messages.
    std::string kind;
    if (!in.Path.empty() && !in.Unit.empty()) {
      errs.add(f, l, "log input %s sets both path and unit — exactly one", name);
    } else if (!in.Path.empty()) {
      kind = "file";
      if (!in.Path.starts_with("/")) errs.add(f, l, "log input path %q must be absolute", in.Path);
      std::string pattern = text::ReplaceAll(in.Path, kMarker, "*");
      // Only the syntax of the pattern matters, so it is matched against an empty text and the
      // answer is ignored. A failed result means a malformed pattern, not a pattern that did not
      // match.
      if (auto m = text::Match(pattern, ""); !m) {
        errs.add(f, l, "log input path %q is not a valid pattern: %v", in.Path, m.error());
      }
      // A path without the marker is an ordinary pattern and needs no more. With exactly one, the
      // regular expression that picks the target out of a file name must also build.
      size_t markers = Count(in.Path, kMarker);
      if (markers > 1) {
        errs.add(f, l, "log input path %q names {target} twice — once says what the file is about", in.Path);
      } else if (markers == 1) {
        if (auto re = targetRegexp(in.Path); !re) errs.add(f, l, "log input path %q: %v", in.Path, re.error());
      }
    } else if (!in.Unit.empty()) {
      kind = "journald";
      if (!ValidUnit(in.Unit)) errs.add(f, l, "log input unit %q does not look like a systemd unit", in.Unit);
    } else {
      errs.add(f, l, "a log input needs a path or a unit");
    }
    // Inputs are duplicates when Name() gives the same text. The name is recorded after the test,
    // so an input cannot clash with itself.
    if (!kind.empty()) {
      if (seen.contains(name)) errs.add(f, l, "log input %s is declared twice — every line would count twice", name);
      seen.insert(name);
    }
    for (uint16_t p : in.Ports) {
      if (p == 0) errs.add(f, l, "log input %s: port 0 is not a port", name);
    }
    if (!in.Target.empty()) {
      // Path is empty for a journald input, so this applies only to files.
      if (in.Path.find(kMarker) != std::string::npos) {
        errs.add(f, l, "log input %s sets target: %q but its path already names {target} — one or the other", name,
                 in.Target);
      }
      // Refuses blanks, slashes and the characters of patterns and markers: "example.org" passes,
      // "*.example.org" does not.
      if (in.Target.find_first_of(" \t/{}*?") != std::string::npos) {
        errs.add(f, l, "log input %s: target %q is not a name (a domain, a site — no spaces, no slashes, no patterns)",
                 name, in.Target);
      }
    }
    // An attribution log takes this branch whatever else it sets. It needs no category and never
    // enters sources, so it cannot count as a second source of a category. The other branches
    // require a valid category.
    if (!in.Attribution.empty()) {
      if (!in.Category.empty()) {
        errs.add(f, l, "log input %s is an attribution log (attribution:) and sets log: %q — no parser reads it, leave log: out",
                 name, in.Category);
      }
      if (!in.Unit.empty()) {
        errs.add(f, l, "log input %s: an attribution log is a file the web server writes, not a journald unit", name);
      }
      if (auto fmt = ParseFormat(in.Attribution); !fmt) errs.add(f, l, "log input %s: attribution: %v", name, fmt.error());
    } else if (!in.Category.empty() && !ValidName(in.Category)) {
      errs.add(f, l, "log input log %q must be lower-case letters, digits and dashes", in.Category);
    } else if (!in.Category.empty()) {
      // Reached only with a valid category. Storing the kind in a set means that several files of
      // one category count as one kind.
      if (!kind.empty()) sources[in.Category].insert(kind);
    } else {
      errs.add(f, l, "log input %s says not which log it is (log: http, ssh, mail…)", name);
    }
  }
  for (const auto& [category, kinds] : sources) {
    // The only kinds are "file" and "journald", so a size of 2 means both. Two files under http
    // leave {"file"} and pass; a file and a unit under ssh are reported, once for the category.
    if (kinds.size() == 2) {
      errs.add(f, l,
               "category %q is read from both a file and a journald unit — the same lines would count twice; pick "
               "one source",
               category);
    }
  }
}

// Fills t.parsers and t.captures, which the rule checks and validateReporting look things up in,
// so it must run before them.
void CheckParsers(const std::vector<std::shared_ptr<Parser>>& parsers, Tables& t, collector& errs) {
  for (const auto& sp : parsers) {
    const Parser& p = *sp;
    const std::string& f = p.File;
    int l = p.Line;
    // A parser written inside a rule has a name with "#" and a number, not one the user chose, so
    // the naming rules do not apply to it.
    if (!p.Inline) checkName(errs.errs, f, l, "parser", p.Name);
    // The first parser of a name stays in the table. One without a name is not stored, or the next
    // nameless one would be called a duplicate.
    if (auto it = t.parsers.find(p.Name); it != t.parsers.end()) {
      errs.add(f, l, "parser %q is already defined in %s", p.Name, it->second->File);
    } else if (!p.Name.empty()) {
      t.parsers[p.Name] = &p;
    }
    if (!p.Category.empty()) {
      if (!ValidName(p.Category)) errs.add(f, l, "category %q must be lower-case letters, digits and dashes", p.Category);
    } else if (p.Inline) {
      // A rule that writes several expressions hears this once.
      if (p.Name.ends_with("#1")) {
        errs.add(f, l,
                 "rule %q writes patterns in its match but has no category — say which log lines they read (category: "
                 "ssh, http…)",
                 p.Name.substr(0, p.Name.size() - 2));
      }
    } else {
      errs.add(f, l, "parser %q has no category", p.Name);
    }
    if (p.Prefilter.empty() && p.PrefilterAny.empty()) {
      errs.add(f, l,
               "parser %q has no prefilter — a literal prefilter (or prefilter_any for a list) is mandatory (SPEC §5.2)",
               p.Name);
    } else if (!p.Prefilter.empty() && !p.PrefilterAny.empty()) {
      errs.add(f, l, "parser %q sets both prefilter and prefilter_any — exactly one", p.Name);
    } else if (!p.PrefilterAny.empty()) {
      // A token of nothing but white space counts as empty. The loop stops at the first, so a list
      // with several gives one message.
      for (const auto& token : p.PrefilterAny) {
        if (text::TrimSpace(token).empty()) {
          errs.add(f, l, "parser %q: prefilter_any holds an empty token", p.Name);
          break;
        }
      }
    }
    // Unset means that there is no usable regex, which has been reported already; set but empty
    // means a regex without groups. Only in the second case can time_field be called unknown.
    std::optional<std::vector<std::string>> groups;
    if (p.Pattern.empty()) {
      errs.add(f, l, "parser %q has no regex", p.Name);
    } else if (auto re = Regexp::Compile(p.Pattern); !re) {
      errs.add(f, l, "parser %q: regex does not compile: %v", p.Name, re.error());
    } else {
      std::vector<std::string> names = re->SubexpNames();
      // Entry 0 of the list stands for the whole match and not for a group, so it is left out.
      groups.emplace(names.begin() + 1, names.end());
      if (!p.Name.empty()) t.captures[p.Name] = *groups;
    }
    // time_field and time_format are useful only together. With both set, the field is checked
    // against the groups and the format by TimeLayout, independently, so one parser can get both
    // messages.
    if (!p.TimeField.empty() && p.TimeFormat.empty()) {
      errs.add(f, l, "parser %q sets time_field but no time_format", p.Name);
    } else if (p.TimeField.empty() && !p.TimeFormat.empty()) {
      errs.add(f, l, "parser %q sets time_format but no time_field", p.Name);
    } else if (!p.TimeField.empty()) {
      if (groups && !Contains(*groups, p.TimeField)) {
        errs.add(f, l, "parser %q: time_field %q is not a capture group of its regex", p.Name, p.TimeField);
      }
      if (auto layout = TimeLayout(p.TimeFormat); !layout) errs.add(f, l, "parser %q: %v", p.Name, layout.error());
    }
  }
}

// Fills t.policies, by which the rules' ban names are looked up later. As with parsers, the first
// definition of a name keeps its place.
void CheckPolicies(const std::vector<std::shared_ptr<Policy>>& policies, Tables& t, collector& errs) {
  for (const auto& sp : policies) {
    const Policy& p = *sp;
    const std::string& f = p.File;
    int l = p.Line;
    checkName(errs.errs, f, l, "policy", p.Name);
    if (auto it = t.policies.find(p.Name); it != t.policies.end()) {
      errs.add(f, l, "policy %q is already defined in %s", p.Name, it->second->File);
    } else if (!p.Name.empty()) {
      t.policies[p.Name] = &p;
    }
    if (p.Durations.empty()) errs.add(f, l, "policy %q has no durations", p.Name);
    // 0 means that tighten was not written and is fine. A written factor divides the threshold
    // count, so 1x would change nothing and 0.5x would double it; 2x passes.
    if (p.Tighten.Value != 0 && p.Tighten.Value <= 1) {
      errs.add(f, l, "policy %q: tighten must be above 1x (each past episode divides the threshold count by it)",
               p.Name);
    }
    // The reputation block is optional, and its two fields are checked only if it is there. Each
    // gets its own message, so a block with neither filled in properly gives two.
    if (p.Reputation) {
      if (p.Reputation->Above < 1 || p.Reputation->Above > 100) {
        errs.add(f, l, "policy %q: reputation.above is a confidence score, 1 to 100", p.Name);
      }
      if (p.Reputation->Duration.count() <= 0) {
        errs.add(f, l, "policy %q: reputation needs a duration (the longer ban)", p.Name);
      }
    }
    if (!OneOf(p.DurationStart, kDurationStarts)) {
      errs.add(f, l, "duration_start %q is not one of: %s", p.DurationStart, enumMsg(kDurationStarts));
    }
  }
}

void CheckTrust(const std::vector<std::shared_ptr<TrustEntry>>& trust, collector& errs) {
  for (const auto& sp : trust) {
    const TrustEntry& e = *sp;
    if (e.Origin.Kind.empty()) errs.add(e.File, e.Line, "trust entry has no origin");
    // An entry has an effect only through one of these three, and zero or empty means not written.
    // An entry with just an origin is therefore reported.
    if (e.Require.Value == 0 && e.RangeBan.empty() && e.MaxBan.count() == 0) {
      errs.add(e.File, e.Line, "trust entry for %s does nothing — set require, range_ban and/or max_ban",
               e.Origin.Value);
    }
    // Only negative values are refused: zero means that no max_ban was written.
    if (e.MaxBan.count() < 0) errs.add(e.File, e.Line, "max_ban for %s must be a positive duration", e.Origin.Value);
    if (!e.RangeBan.empty() && e.RangeBan != "never") {
      errs.add(e.File, e.Line, "range_ban %q is not valid — the only value is \"never\"", e.RangeBan);
    }
  }
}

}  // namespace

// Runs all sections and collects their problems instead of stopping at the first; an empty result
// means that none was found. The order matters: rules look up parsers and policies, reporting gets
// the capture groups, and packs look up rules. Moving a section ahead of the one that fills its
// table would report every name as unknown.
Errors Config::validate() {
  collector errs;
  Tables t;

  CheckAgentSettings(Agent, errs);
  // Log inputs and exemptions are checked on their own alone: validateInputs
  // must report them exactly as this pass does.
  CheckLogInputs(Agent, errs);
  CheckParsers(Parsers, t, errs);
  CheckPolicies(Policies, t, errs);

  for (const auto& sp : Rules) {
    Rule& r = *sp;
    const std::string& f = r.File;
    int l = r.Line;
    checkName(errs.errs, f, l, "rule", r.Name);
    if (auto it = t.rules.find(r.Name); it != t.rules.end()) {
      errs.add(f, l, "rule %q is already defined in %s", r.Name, it->second->File);
    } else if (!r.Name.empty()) {
      t.rules[r.Name] = &r;
    }
    if (r.Match.empty()) errs.add(f, l, "rule %q has no match — name the parsers it scores", r.Name);
    bool writes_regex = false;
    bool positive = false;
    for (const auto& m : r.Match) {
      // A "#" in the parser name marks a regex written in the rule itself. A regex beside a name
      // without one means that the user also named a parser. Entries with a regex must therefore
      // have their "#" name before this pass runs, since an empty name would be reported too.
      if (!m.Pattern.empty() && m.Parser.find('#') == std::string::npos) {
        errs.add(f, l, "rule %q: an entry of parsers names %q and writes a regex — one or the other", r.Name, m.Parser);
        continue;
      }
      if (!m.Pattern.empty()) writes_regex = true;
      // A prefilter goes with a regex. Without one there is nothing for it to guard, as a named
      // parser brings its own.
      if (m.Pattern.empty() && (!m.Prefilter.empty() || !m.PrefilterAny.empty())) {
        errs.add(f, l,
                 "rule %q: an entry of parsers sets a prefilter without a regex — a prefilter belongs to a regex "
                 "written here, or to the parser's own file",
                 r.Name);
      }
      if (!m.Parser.empty()) {
        if (!t.parsers.contains(m.Parser)) errs.add(f, l, "rule %q: match names unknown parser %q", r.Name, m.Parser);
        // Counts even if the parser is unknown, so a misspelt name does not also bring the message
        // that the rule could never fire.
        if (m.Weight > 0) positive = true;
      } else {
        errs.add(f, l, "rule %q has an entry of parsers that names none", r.Name);
      }
    }
    // An empty match was reported above and is left out here, so that the rule does not hear the
    // same thing twice.
    if (!r.Match.empty() && !positive) errs.add(f, l, "rule %q has no positive weight — it could never fire", r.Name);
    // log, time_field and time_format describe regexes written in the rule. If it only names
    // parsers, these keys would have nothing to act on.
    if (!writes_regex && (!r.Log.empty() || !r.TimeField.empty() || !r.TimeFormat.empty())) {
      errs.add(f, l,
               "rule %q sets log or time fields but writes no regex in its parsers — those describe regexes written "
               "here; a named parser carries its own",
               r.Name);
    }
    if (!r.Category.empty() && !ValidName(r.Category)) {
      errs.add(f, l, "rule %q: category %q must be lower-case letters, digits and dashes", r.Name, r.Category);
    }
    if (!r.Share.empty() && !OneOf(r.Share, kShareValues)) errs.add(f, l, "rule %q: share is yes or no", r.Name);
    resolveThresholds(r, errs);
    // An empty ban is allowed and means that no policy is named; any other value must be in the
    // table CheckPolicies filled.
    if (!r.Ban.empty() && !t.policies.contains(r.Ban)) {
      errs.add(f, l, "rule %q: ban names unknown policy %q", r.Name, r.Ban);
    }
    if (!r.Alert.empty() && !OneOf(r.Alert, kNotifyLevels)) {
      errs.add(f, l, "notify %q is not one of: %s", r.Alert, enumMsg(kNotifyLevels));
    }
    if (!OneOf(r.State, kRuleStates)) errs.add(f, l, "state %q is not one of: %s", r.State, enumMsg(kRuleStates));
    checkGroupBy(errs.errs, r);
    checkOrigin(errs.errs, r);

    // Gives the capture groups of an entry's parser, or null when the parser is unknown or its
    // regex unusable. Callers skip null, because that problem has already been reported where it
    // arose.
    auto captures_of = [&](const MatchEntry& m) -> const std::vector<std::string>* {
      auto it = t.captures.find(m.Parser);
      return it == t.captures.end() ? nullptr : &it->second;
    };
    // Grouping by address or by a range such as range:/24 takes the address from the ip group.
    // Each parser is checked, since a rule may mix some that have the group with some that lack
    // it.
    if (r.GroupBy == "ip" || r.GroupBy.starts_with("range:/")) {
      for (const auto& m : r.Match) {
        const auto* c = captures_of(m);
        if (c != nullptr && !Contains(*c, "ip")) {
          errs.add(f, l, "rule %q: parser %q has no (?P<ip>…) capture group — its hits can never be grouped by address",
                   r.Name, m.Parser);
        }
      }
    }
    for (const auto& m : r.Match) {
      if (m.WeightField.empty()) continue;
      // Handled before the group lookup, as the target is not part of the line and the message
      // about a missing group would mislead.
      if (m.WeightField == "target") {
        errs.add(f, l,
                 "rule %q: weight_field cannot be \"target\" — it is stamped by the log input, not read from the line",
                 r.Name);
        continue;
      }
      const auto* c = captures_of(m);
      if (c != nullptr && !Contains(*c, m.WeightField)) {
        errs.add(f, l,
                 "rule %q: parser %q has no (?P<%s>…) capture group — weight_field would always fall back to weight",
                 r.Name, m.Parser, m.WeightField);
      }
    }
    // A distinct count is the number of different values seen, so an entry that subtracts makes no
    // sense beside it. One message is enough, hence the break.
    if (!r.Distinct.empty()) {
      for (const auto& m : r.Match) {
        if (m.Weight < 0) {
          errs.add(f, l,
                   "rule %q combines distinct with a negative weight — a distinct count has nothing to subtract from",
                   r.Name);
          break;
        }
      }
      // "target" comes from the log input, so no parser has to capture it. Any other field must be
      // a group in each parser, and every one that lacks it is named.
      if (r.Distinct != "target") {
        for (const auto& m : r.Match) {
          const auto* c = captures_of(m);
          if (c != nullptr && !Contains(*c, r.Distinct)) {
            errs.add(f, l, "rule %q: parser %q has no (?P<%s>…) capture group — distinct can never count its hits",
                     r.Name, m.Parser, r.Distinct);
          }
        }
      }
    }
  }

  CheckTrust(Trust, errs);
  // The same function that validateInputs calls, so both passes word a bad exemption alike.
  for (const auto& e : Exemptions) checkExemption(errs.errs, *e);
  validateReporting(errs, t.captures);

  // Local, unlike the other tables, because nothing after this loop looks up a pack.
  std::map<std::string, const Pack*> packs;
  for (const auto& sp : Packs) {
    const Pack& p = *sp;
    const std::string& f = p.File;
    int l = p.Line;
    checkName(errs.errs, f, l, "pack", p.Name);
    if (auto it = packs.find(p.Name); it != packs.end()) {
      errs.add(f, l, "pack %q is already defined in %s", p.Name, it->second->File);
    } else if (!p.Name.empty()) {
      packs[p.Name] = &p;
    }
    std::string_view base = text::BaseName(p.File);
    // Takes off either ending, so ssh.yaml and ssh.yml both fit the pack "ssh"; the message
    // suggests only the first. A pack without a name skips the comparison.
    std::string_view stem = text::TrimSuffix(text::TrimSuffix(base, ".yaml"), ".yml");
    if (!p.Name.empty() && stem != p.Name) {
      errs.add(f, l, "pack %q is in %s — the file is named after the pack (%s.yaml)", p.Name, base, p.Name);
    }
    std::set<std::string> listed;
    for (const auto& name : p.Rules) {
      // Needs the finished rule table, which is why packs come after the rule loop. Both checks
      // run, so an unknown rule that is listed twice is reported for each reason.
      if (!t.rules.contains(name)) errs.add(f, l, "pack %q names rule %q, which does not exist", p.Name, name);
      if (listed.contains(name)) errs.add(f, l, "pack %q names rule %q twice", p.Name, name);
      listed.insert(name);
    }
  }

  for (const auto& h : Agent.Hooks) {
    auto u = net::ParseURL(h.URL);
    // A hook may use plain http, for instance to reach a local service, whereas the controller
    // must be https.
    if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) {
      errs.add(Agent.File, Agent.Line, "hook url %q is not an http(s) URL", h.URL);
    }
  }
  // The move is needed because errs.errs is a member of a local and not a local itself, so a plain
  // return would copy the list.
  return std::move(errs.errs);
}

// Checks just the sections that depend on no other, so it needs no tables and can run without
// parsers, policies or rules being valid. It calls the same two functions as validate(); a new
// check on inputs or exemptions belongs inside those, or the two passes would differ.
Errors Config::validateInputs() const {
  collector errs;
  CheckLogInputs(Agent, errs);
  for (const auto& e : Exemptions) checkExemption(errs.errs, *e);
  return std::move(errs.errs);
}

}  // namespace mw::agent::config
