// The configuration summary and the byte-size text.
#include "cmd/moatwarden-controller/summary.h"

#include <algorithm>
#include <ostream>

#include "base/format.h"
#include "config/assemble.h"
#include "config/fleet.h"
#include "version/version.h"

namespace mw::cmd {

void summary(std::ostream& out, const config::Fleet& fleet) {
  // These stay zero when the fleet has no Defaults, so the first line is printed either way.
  size_t parsers = 0, rules = 0, policies = 0, presets = 0, exemptions = 0, trust = 0;
  if (const auto& d = fleet.Defaults) {
    parsers = d->Parsers.size();
    rules = d->Rules.size();
    policies = d->Policies.size();
    presets = d->Reports.size();
    exemptions = d->Exemptions.size();
    trust = d->Trust.size();
  }
  out << Sprintf(
      "configuration OK: %d parsers, %d rules, %d policies, %d report presets, %d exemptions, %d "
      "trust entries, "
      "%d agents\n",
      parsers, rules, policies, presets, exemptions, trust, fleet.Agents.size());
  const config::Controller& c = fleet.Controller;
  out << Sprintf("controller: agents %s, api %s, state %s, level %s, reporting %s, lift %s\n",
                 c.Listen.Agents, c.Listen.API, c.State, c.Level, c.Reporting, c.Lift);

  // Machines by name; the load's trial assemblies give their bundles'
  // revisions when it made them.
  std::vector<size_t> order;
  // Indexes are sorted instead of the agents because the fleet is const and Trials is matched to
  // Agents by position. Null entries are dropped here, which lets the comparison and the loop
  // below dereference without a check.
  for (size_t i = 0; i < fleet.Agents.size(); ++i) {
    if (fleet.Agents[i]) order.push_back(i);
  }
  // Names compare by byte, so capitals come before small letters; equal names keep their declared
  // order.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t x, size_t y) { return fleet.Agents[x]->Name < fleet.Agents[y]->Name; });
  // Trials are used only when there is one for each agent, since Trials[i] is read as the result
  // for Agents[i]. With any other count every bundle is assembled in the loop.
  const bool proven = fleet.Trials.size() == fleet.Agents.size();
  // The development placeholder knows every feature: the newest agent's bundle.
  version::Version newest;
  newest.Dev = true;
  auto yes = [](bool b) { return b ? "yes" : "no"; };
  for (size_t i : order) {
    const config::Agent* a = fleet.Agents[i].get();
    config::Fleet::Proven p;
    if (proven) {
      p = fleet.Trials[i];
    } else {
      Result<config::Bundle> b = fleet.Assemble(*a, newest);
      // A machine whose bundle can't be assembled gets its error as its whole entry, and the loop
      // goes on to the next one.
      if (!b) {
        out << Sprintf("agent %s: %v\n", a->Name, b.error());
        continue;
      }
      // Reduces the bundle to the same three facts a trial holds, so the entry below is built
      // alike on both routes.
      p = config::Fleet::Proven{b->Revision, b->Files.size(), b->Rewritten};
    }
    std::string entry = Sprintf(
        "agent %s: level %s, state %s, offer %s, enforce %s, lift %s, reporting %s, revision %s, "
        "%d files",
        a->Name, a->Level, a->State, yes(a->Fleet.Offers()), yes(a->Fleet.Enforces()), a->Lift,
        a->Reporting, p.Revision, p.Files);
    if (!p.Rewritten.empty()) {
      entry += "\n  differs from the defaults:";
      for (const std::string& r : p.Rewritten) entry += "\n    " + r;
    }
    out << entry << "\n";
  }
  for (const auto& n : fleet.Notes) {
    // A line number below 1 means the note has no line: 0 prints just the file, 7 prints the file
    // followed by ":7".
    std::string place = n.Line >= 1 ? Sprintf("%s:%d", n.File, n.Line) : n.File;
    out << Sprintf("%s: %s: %s\n", n.Level, place, n.Msg);
  }
}

// The unit is chosen before rounding, so 1,048,575 is still below a megabyte and prints as "1024
// KB". Negative counts fail the first two tests and fall into the byte branch unchanged; nothing
// is negated, so even INT64_MIN is handled.
std::string human(int64_t n) {
  constexpr int64_t kKB = 1024, kMB = kKB * 1024, kGB = kMB * 1024;
  if (n >= kGB) return Sprintf("%.1f GB", static_cast<double>(n) / static_cast<double>(kGB));
  if (n >= kMB) return Sprintf("%.0f MB", static_cast<double>(n) / static_cast<double>(kMB));
  if (n < kKB) return Sprintf("%d B", n);
  return Sprintf("%.0f KB", static_cast<double>(n) / static_cast<double>(kKB));
}

}  // namespace mw::cmd
