// The checks of the machine declarations.
#include <map>
#include <set>

#include "base/format.h"
#include "config/fleet.h"
#include "text/match.h"

namespace mw::config {

namespace ac = agent::config;

// Appends every problem found instead of stopping at the first, in the order of Agents. Names of
// packs, rules and policies can be checked only against Defaults; without it those checks are
// skipped and the rest still run.
void Fleet::validateAgents(ac::Errors& errs) {
  std::set<std::string, std::less<>> rules, policies, packs;
  if (Defaults) {
    for (const auto& r : Defaults->Rules) rules.insert(r->Name);
    for (const auto& p : Defaults->Policies) policies.insert(p->Name);
    for (const auto& p : Defaults->Packs) packs.insert(p->Name);
  }
  const std::string levels = SetList(kLevelSet);
  // Maps each agent name to the file that declared it last.
  std::map<std::string, std::string, std::less<>> declared;
  for (const auto& ap : Agents) {
    Agent& a = *ap;
    auto add = [&](int line, std::string msg) { errs.push_back(ac::Error{a.File, line, std::move(msg)}); };
    auto at = [&](std::string msg) { add(a.Line, std::move(msg)); };
    const std::string& name = a.Name;

    std::string base(text::BaseName(a.File));
    std::string stem = base;
    // The suffix is cut by length: "web3.yml" has 8 characters and keeps the first 4, "web3".
    if (stem.ends_with(".yaml")) stem.resize(stem.size() - 5);
    if (stem.ends_with(".yml")) stem.resize(stem.size() - 4);
    // One chain, so a declaration gets at most one of these three messages. A malformed name is
    // not also compared with its file: "web-" in x.yaml is reported just as no hostname.
    if (name.empty()) {
      at("an agent declaration starts with `agent: <hostname>`");
    } else if (!HostnamePattern().MatchString(name)) {
      at(Sprintf("agent %q is not a hostname (lower-case labels of letters, digits and dashes)", name));
    } else if (name != stem) {
      at(Sprintf("agent %q is declared in %s — the file is named after the agent (%s.yaml)", name, base, name));
    }
    // Runs whatever the chain above found, so a misnamed file can also be a duplicate. Empty names
    // are kept out, or two nameless declarations would count as the same agent.
    if (!name.empty()) {
      if (auto it = declared.find(name); it != declared.end()) {
        at(Sprintf("agent %q is already declared in %s", name, it->second));
      }
      declared[name] = a.File;
    }

    if (!InSet(a.Level, kLevelSet)) at(Sprintf("agent %s: level %q is not one of: %s", name, a.Level, levels));
    if (!InSet(a.State, kMachineStateSet)) {
      at(Sprintf("agent %s: state %q is not one of: %s", name, a.State, SetList(kMachineStateSet)));
    }
    if (!InSet(a.Reporting, kReportingSet)) {
      at(Sprintf("agent %s: reporting %q is not one of: %s", name, a.Reporting, SetList(kReportingSet)));
    }
    // "operator" is accepted besides the members of kLiftSet, which are all that the message
    // lists.
    if (!InSet(a.Lift, kLiftSet) && a.Lift != "operator") {
      at(Sprintf("agent %s: lift %q is not one of: %s", name, a.Lift, SetList(kLiftSet)));
    }

    std::set<std::string, std::less<>> seen;
    for (const auto& use : a.Packs.Items) {
      // Unknown comes before repeated, so an unknown pack given twice yields the unknown message
      // both times and never "named twice".
      if (Defaults && !packs.contains(use.Name)) {
        at(Sprintf("agent %s: packs names %q, which is not a pack of this tree (packs/<name>.yaml)", name, use.Name));
      } else if (seen.contains(use.Name)) {
        at(Sprintf("agent %s: pack %q is named twice", name, use.Name));
      }
      seen.insert(use.Name);
      if (!use.State.empty() && use.State != "on" && use.State != "detect-only") {
        at(Sprintf("agent %s: pack %s: state %q — on or test (off: do not give the pack)", name, use.Name, use.State));
      }
      // An empty level is no error here; it is simply not checked.
      if (!use.Level.empty() && !InSet(use.Level, kLevelSet)) {
        at(Sprintf("agent %s: pack %s: level %q is not one of: %s", name, use.Name, use.Level, levels));
      }
    }

    // std::map keeps the overrides in byte order of their rule names.
    for (auto& [rule, o] : a.Rules) {
      // An override without a line of its own is reported at the agent's line.
      int line = o.Line != 0 ? o.Line : a.Line;
      if (Defaults && !rules.contains(rule)) {
        add(line, Sprintf("agent %s: rule %q is not a rule of this tree", name, rule));
        // Settings of an unknown rule are not looked at, so it yields a single message even if its
        // level is wrong too.
        continue;
      }
      // This does not end the checks: a level given beside a threshold is still compared with the
      // known levels below.
      if (!o.Level.empty() && !o.Thresholds.Any.empty()) {
        add(line, Sprintf("agent %s: rule %s: level and threshold together — one or the other", name, rule));
      }
      if (!o.Level.empty() && !InSet(o.Level, kLevelSet)) {
        add(line, Sprintf("agent %s: rule %s: level %q is not one of: %s", name, rule, o.Level, levels));
      }
      if (!o.State.empty() && !InSet(o.State, kRuleStateSet)) {
        add(line, Sprintf("agent %s: rule %s: state %q is not one of: %s", name, rule, o.State, SetList(kRuleStateSet)));
      }
      if (!o.Ban.empty() && Defaults && !policies.contains(o.Ban)) {
        add(line, Sprintf("agent %s: rule %s: ban names unknown policy %q", name, rule, o.Ban));
      }
    }
  }
}

}  // namespace mw::config
