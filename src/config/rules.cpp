// Rule resolution for one machine and the rendering of its rule files
// through the YAML node tree, so that only the changed keys move.
#include "config/rules.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "agent/config/validate.h"
#include "base/format.h"
#include "text/text.h"
#include "yaml/emit.h"
#include "yaml/parse.h"

namespace mw::config {

namespace ac = agent::config;

namespace {

// The declaration's entry of the pack `name`, or null.
const PackUse* packUse(const Agent& a, std::string_view name) {
  // Should a name be declared twice, the first entry counts.
  for (const auto& u : a.Packs.Items) {
    if (u.Name == name) return &u;
  }
  return nullptr;
}

// Compares position by position, so the same thresholds in another order count as different.
bool sameThresholds(const std::vector<ac::Threshold>& a, const std::vector<ac::Threshold>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].Points != b[i].Points || a[i].Window != b[i].Window) return false;
  }
  return true;
}

// A new plain scalar tagged as a string; the emitter quotes it only when
// plain text would read back as something else.
yaml::NodePtr plain(std::string text) { return yaml::NewScalar(std::move(text), yaml::kStrTag); }

}  // namespace

// Joins the thresholds with a comma and a space for the reasons shown; no thresholds give an empty
// string.
std::string formatThresholds(const std::vector<ac::Threshold>& t) {
  std::vector<std::string> parts;
  parts.reserve(t.size());
  for (const auto& x : t) parts.push_back(x.String());
  return text::Join(parts, ", ");
}

// Builds the key and value that replaceKeys puts into a rule file: one threshold becomes a plain
// scalar, and any other number, zero included, a list in flow style.
std::pair<yaml::NodePtr, yaml::NodePtr> thresholdsNode(const std::vector<ac::Threshold>& t) {
  if (t.size() == 1) return {plain("threshold"), plain(t[0].String())};
  yaml::NodePtr seq = yaml::NewSequence(yaml::kFlowStyle);
  for (const auto& x : t) seq->content.push_back(plain(x.String()));
  return {plain("threshold"), std::move(seq)};
}

void replaceKeys(yaml::Node& m, const std::vector<std::string_view>& drop,
                 std::vector<std::pair<yaml::NodePtr, yaml::NodePtr>> pairs) {
  yaml::ReplaceKeys(m, drop, std::move(pairs));
}

// Turns the declared packs into a map from rule to packs, then walks the library's rules, so the
// result has the library's order. Each rule's packs keep the order of the declaration, which
// Resolve depends on.
std::vector<RuleOn> Fleet::RulesOf(const Agent& a) const {
  std::vector<RuleOn> out;
  if (!Defaults) return out;
  std::map<std::string, std::vector<std::string>, std::less<>> packs_of;
  for (const auto& use : a.Packs.Items) {
    auto it = std::find_if(Defaults->Packs.begin(), Defaults->Packs.end(),
                           [&](const auto& p) { return p->Name == use.Name; });
    // A declared pack that the library does not have adds no rules and raises no error.
    if (it == Defaults->Packs.end()) continue;
    for (const auto& rule : (*it)->Rules) packs_of[rule].push_back((*it)->Name);
  }
  for (const auto& r : Defaults->Rules) {
    auto listed = packs_of.find(r->Name);
    bool overridden = a.Rules.contains(r->Name);
    if (listed == packs_of.end() && !overridden) continue;
    RuleOn on;
    on.Rule = r;
    if (listed != packs_of.end()) on.Packs = listed->second;
    // True when the machine's own override is the sole reason the rule is here, with no declared
    // pack listing it.
    on.Added = listed == packs_of.end();
    out.push_back(std::move(on));
  }
  return out;
}

// Starts from the library's rule and lays the machine's settings over it, the most specific last:
// server level, pack, then the override of this rule. Reasons collects what decided, in the order
// applied.
Resolution Fleet::Resolve(const Agent& a, const ac::Rule& rule, const std::vector<std::string>& packs,
                          bool added) const {
  Resolution res;
  std::vector<ac::Threshold> base = rule.Crossings();
  res.State = rule.State;
  res.Ban = rule.Ban;
  auto it = a.Rules.find(rule.Name);
  const RuleOverride* o = it == a.Rules.end() ? nullptr : &it->second;

  std::string level = a.Level;
  std::string level_reason;
  if (!level.empty() && level != "standard") level_reason = "level " + level + " (the server's)";
  for (const auto& name : packs) {
    const PackUse* use = packUse(a, name);
    if (use != nullptr && !use->Level.empty()) {
      level = use->Level;
      level_reason = "pack " + name + ": level " + level;
      // The first pack with a level decides. With packs A (no level), B (strict) and C (low), B's
      // level is used and C's is not looked at.
      break;
    }
  }
  if (o != nullptr && !o->Level.empty()) {
    level = o->Level;
    // Replaces the earlier reason instead of adding to it, so just the level that took effect is
    // reported.
    level_reason = "level " + level;
  }

  if (o != nullptr && !o->Thresholds.Any.empty()) {
    // Thresholds given outright are used as written. No level scales them, so the level's reason
    // is left out as well.
    res.Thresholds = o->Thresholds.Any;
    res.Reasons.push_back("threshold " + formatThresholds(res.Thresholds));
  } else {
    res.Thresholds = ac::Scale(level, base);
    if (!level_reason.empty()) res.Reasons.push_back(level_reason);
  }

  for (const auto& name : packs) {
    const PackUse* use = packUse(a, name);
    if (use == nullptr || use->State != "detect-only") continue;
    // A pack can lower a rule that is on, but leaves any other state as it is.
    if (res.State == "on") {
      res.State = "detect-only";
      res.Reasons.push_back("pack " + name + ": detect-only");
    }
    break;
  }
  // Applied after the packs, so an override of "on" wins over a detect-only pack; both reasons are
  // then listed.
  if (o != nullptr && !o->State.empty()) {
    res.State = o->State;
    res.Reasons.push_back("state " + res.State);
  }
  if (o != nullptr && !o->Ban.empty()) {
    res.Ban = o->Ban;
    res.Reasons.push_back("ban " + res.Ban);
  }
  if (added) res.Reasons.push_back("added here");
  return res;
}

namespace {

// Rewritten rule files by their source and the values written into them.
// Cleared when full, so edited files cannot make it grow without end.
class renderCache {
 public:
  // Returns a copy, because another thread's Add may clear the map as soon as the lock is
  // released.
  std::optional<std::string> Find(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  void Add(std::string key, const std::string& bytes) {
    std::lock_guard lock(mu_);
    // The key contains the whole source file, so it counts towards the limit along with the
    // result.
    size_t size = key.size() + bytes.size();
    if (bytes_ + size > kMaxBytes) {
      map_.clear();
      bytes_ = 0;
    }
    // Two threads may miss on the same key and both add it; the second insert does nothing and
    // must not be counted again.
    if (map_.emplace(std::move(key), bytes).second) bytes_ += size;
  }

 private:
  static constexpr size_t kMaxBytes = 16 << 20;
  std::mutex mu_;
  std::unordered_map<std::string, std::string> map_;
  size_t bytes_ = 0;
};

// Allocated once and not destroyed, so it stays usable while other static objects are torn down at
// exit.
renderCache& renderedRules() {
  static auto* c = new renderCache;
  return *c;
}

}  // namespace

// Resolves the rule for this machine and rewrites just the values that differ from the library's.
// When nothing differs, the source bytes go out untouched, without being parsed.
Result<RenderedRule> Fleet::renderRule(const Agent& a, const RuleOn& on, std::string_view data,
                                       bool unticked) const {
  const ac::Rule& rule = *on.Rule;
  Resolution res = Resolve(a, rule, on.Packs, on.Added);
  const bool thresholds_changed = !sameThresholds(res.Thresholds, rule.Crossings());
  const bool state_changed = res.State != rule.State;
  const bool ban_changed = res.Ban != rule.Ban;
  // A file that still says `state: test` goes out as written too: the
  // agents read test as detect-only, as the library did.
  if (!thresholds_changed && !state_changed && !ban_changed && !unticked) {
    return RenderedRule{std::string(data), ""};
  }

  std::vector<std::string> reasons;
  for (auto& r : res.Reasons) {
    // That reason tells why the machine has the rule, not why its file's values changed.
    if (r != "added here") reasons.push_back(std::move(r));
  }

  // The rewritten bytes depend on nothing but the file and the values
  // written into it, which many machines share.
  std::string key(data);
  key += '\0';
  // "\x01" marks an unchanged field. It keeps "unchanged" apart from "changed to nothing", which
  // leaves the field empty; "\x02" ends each threshold so that neighbours can't run together.
  if (thresholds_changed) {
    for (const auto& t : res.Thresholds) key += t.String() + "\x02";
  } else {
    key += "\x01";
  }
  key += '\0';
  key += state_changed ? res.State : std::string("\x01");
  key += '\0';
  key += ban_changed ? res.Ban : std::string("\x01");
  key += '\0';
  key += unticked ? 'u' : '-';
  // The cache holds bytes alone. The reasons are joined anew, since two machines can reach the
  // same values for different reasons.
  if (auto hit = renderedRules().Find(key)) return RenderedRule{std::move(*hit), text::Join(reasons, ", ")};

  auto doc = yaml::Parse(data);
  if (!doc) return Fail(doc.error());
  yaml::Node* top = (*doc)->Top();
  if (top == nullptr || top->kind != yaml::Kind::kMapping) return Fail("not a mapping");
  if (thresholds_changed) {
    std::vector<std::pair<yaml::NodePtr, yaml::NodePtr>> pairs;
    pairs.push_back(thresholdsNode(res.Thresholds));
    replaceKeys(*top, {"threshold"}, std::move(pairs));
  }
  auto set = [&](std::string_view key, std::string value) {
    std::vector<std::pair<yaml::NodePtr, yaml::NodePtr>> pairs;
    pairs.emplace_back(plain(std::string(key)), plain(std::move(value)));
    replaceKeys(*top, {key}, std::move(pairs));
  };
  if (state_changed) set("state", res.State);
  if (ban_changed) set("ban", res.Ban);
  if (unticked) set("report", "none");

  auto out = yaml::Emit(**doc, yaml::EmitOptions{.indent = 2});
  if (!out) return Fail(out.error());
  // Reached only after a successful emit, so a file that fails to parse is tried again on the next
  // call.
  renderedRules().Add(std::move(key), *out);
  return RenderedRule{std::move(*out), text::Join(reasons, ", ")};
}

}  // namespace mw::config
