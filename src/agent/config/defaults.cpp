// Defaults of a loaded tree, the scaling of thresholds to a level and the
// list of accepted values in messages.
#include <algorithm>

#include "agent/config/validate.h"
#include "text/text.h"

namespace mw::agent::config {

namespace {

// What a rule's count key may be written as, and what it means.
std::string CountAlias(const std::string& v) {
  // The alternative spellings fold into one form, so "address", "ip" and an empty key all come out
  // as "ip". An unknown key passes through unchanged.
  if (v.empty() || v == "address" || v == "ip") return "ip";
  if (v == "network" || v == "range:/24") return "range:/24";
  return v;
}

}  // namespace

void Config::applyDefaults() {
  if (Agent.Mode.empty()) Agent.Mode = "local";
  if (Agent.State.empty()) Agent.State = "on";
  if (Agent.Level.empty()) Agent.Level = "standard";
  // "test" must become "detect-only" before the check below, or a machine set to "test" would
  // leave its rules on.
  if (Agent.State == "test") Agent.State = "detect-only";
  for (auto& r : Rules) {
    if (r->State == "test") r->State = "detect-only";
  }
  // A machine that only records makes every rule only record.
  if (Agent.State == "detect-only") {
    for (auto& r : Rules) {
      if (r->State.empty() || r->State == "on") r->State = "detect-only";
    }
  }
  for (auto& r : Rules) {
    r->GroupBy = CountAlias(r->GroupBy);
    if (r->State.empty()) r->State = "on";
    // Dir is the subfolder the rule was read from, so a rule in rules/web without a category gets
    // "web", and one directly in rules stays empty.
    if (r->Category.empty()) r->Category = r->Dir;
  }
  for (auto& p : Policies) {
    if (p->DurationStart.empty()) p->DurationStart = "application";
    if (p->Ports.Mode.empty()) p->Ports.Mode = "all";
  }
  for (auto& p : Reports) {
    if (p->To.empty()) p->To = "abuseipdb";
    if (p->When.empty()) p->When = "always";
  }
}

// Changes only the points of each threshold and keeps its window. An unknown level leaves positive
// points as they are.
std::vector<Threshold> Scale(std::string_view level, const std::vector<Threshold>& in) {
  if (level == "standard" || level.empty() || in.empty()) return in;
  std::vector<Threshold> out;
  out.reserve(in.size());
  for (const auto& t : in) {
    int64_t p = t.Points;
    if (level == "strict") {
      // Halving rounds up: 5 becomes (5 + 1) / 2 = 3, and 1 stays 1.
      p = (p + 1) / 2;
    } else if (level == "lenient") {
      p = p * 2;
    } else if (level == "instant") {
      p = 1;
    }
    out.push_back(Threshold{std::max<int64_t>(p, 1), t.Window});
  }
  if (level == "instant") {
    // The early return for an empty list makes front() valid here. With all points at 1 only the
    // shortest window is kept, so 5/10m and 20/1h become the single threshold 1/10m.
    Threshold shortest = out.front();
    for (const auto& t : out) {
      if (t.Window.count() < shortest.Window.count()) shortest = t;
    }
    return {Threshold{1, shortest.Window}};
  }
  return out;
}

void Config::resolveThresholds(Rule& rule, collector& errs) const {
  if (rule.Thresholds.Any.empty()) {
    // Effective stays untouched in this case, and the problem is recorded against the rule's file
    // and line.
    errs.add(rule.File, rule.Line, "rule %q has no threshold (write e.g. threshold: 5/10m — five hits in ten minutes)",
             rule.Name);
    return;
  }
  rule.Effective = Scale(Agent.Level, rule.Thresholds.Any);
}

std::string enumMsg(std::span<const std::string_view> values) {
  std::vector<std::string_view> sorted(values.begin(), values.end());
  std::sort(sorted.begin(), sorted.end());
  return text::Join(sorted, ", ");
}

}  // namespace mw::agent::config
