// Reporting checks: presets, the presets rules report as and the fields
// they include, the provider of agent.yaml and secrets.yaml.
#include <sys/stat.h>

#include <set>

#include "agent/config/validate.h"
#include "text/text.h"

namespace mw::agent::config {

namespace {

// Counted in characters (runes), not bytes, so accented text isn't penalised.
constexpr size_t kBriefMax = 100;

// The preset validateReporting adds when the configuration defines none called "default". Its File
// is a label for messages, not a path.
std::shared_ptr<ReportPreset> BuiltInPreset() {
  auto p = std::make_shared<ReportPreset>();
  p->Name = "default";
  p->To = "abuseipdb";
  p->When = "always";
  p->Categories = {"hacking"};
  p->Says = "Repeated abusive requests, blocked automatically";
  p->File = "(built in)";
  return p;
}

}  // namespace

// Runs in a fixed order: index the presets by name, add the built-in one, check destinations, then
// resolve each rule against the index. Problems that refuse the load go to errs; the rest are
// appended to Notes. The captures map gives the group names of each parser.
void Config::validateReporting(collector& errs, const std::map<std::string, std::vector<std::string>>& captures) {
  std::map<std::string, std::shared_ptr<ReportPreset>> index;
  for (const auto& p : Reports) {
    if (p->Name.empty()) {
      errs.add(p->File, p->Line, "a report preset has no name");
    } else if (p->Name == "none") {
      errs.add(p->File, p->Line, "report preset %q: the name is taken — report: none on a rule means it is never reported",
               p->Name);
    } else if (!ValidName(p->Name)) {
      errs.add(p->File, p->Line, "report preset %q must be lower-case letters, digits and dashes", p->Name);
    }
    // The first preset of a name keeps it, and rules resolve to that one. Later ones are reported
    // but still get the remaining checks. Unnamed presets are never indexed, so two of them don't
    // count as duplicates.
    if (auto it = index.find(p->Name); it != index.end()) {
      errs.add(p->File, p->Line, "report preset %q is already defined in %s", p->Name, it->second->File);
    } else if (!p->Name.empty()) {
      index[p->Name] = p;
    }
    if (p->Categories.empty()) {
      errs.add(p->File, p->Line, "report preset %q names no categories — a provider refuses a report without one",
               p->Name);
    }
    if (text::TrimSpace(p->Says).empty()) {
      errs.add(p->File, p->Line,
               "report preset %q says nothing — a report with no description is noise to whoever reads it", p->Name);
    }
    std::string_view brief = text::TrimSpace(p->Brief);
    // Looks at the trimmed text, so a newline at the end is accepted and only an inner one is
    // refused. An empty brief passes.
    if (brief.find_first_of("\n\r") != std::string_view::npos || text::RuneCount(brief) > kBriefMax) {
      errs.add(p->File, p->Line,
               "report preset %q: brief is the few words a provider's comment opens with, one line of at most %d "
               "characters — the explanation goes in says",
               p->Name, kBriefMax);
    }
  }
  // Has to wait until the loop above ends: pushing to Reports while iterating would invalidate the
  // iterators, and only the full index shows whether a "default" exists. The loop below then
  // checks the built-in preset like the others.
  if (!index.contains("default")) {
    auto p = BuiltInPreset();
    Reports.push_back(p);
    index["default"] = p;
  }
  for (const auto& p : Reports) {
    if (!OneOf(p->To, kReportDestinations)) {
      errs.add(p->File, p->Line, "report preset %q: to %q — the destinations are: %s", p->Name, p->To,
               enumMsg(kReportDestinations));
    }
    if (!OneOf(p->When, kReportWhens)) {
      errs.add(p->File, p->Line, "report preset %q: when %q — always or repeat-only", p->Name, p->When);
    }
  }

  for (const auto& r : Rules) {
    // "none" is never a usable preset name, so it must be skipped before the lookup.
    if (r->Report == "none") continue;
    auto it = index.find(r->ReportName());
    if (it == index.end()) {
      errs.add(r->File, r->Line, "rule %q reports as %q, which is not a report preset", r->Name, r->Report);
      continue;
    }
    const ReportPreset& p = *it->second;
    // These two fields count as captured for every rule, whatever its parsers name.
    std::set<std::string> captured = {"host", "src_port"};
    // Gathers the names of all the rule's matches, so a field is accepted when at least one of its
    // parsers captures it.
    for (const auto& m : r->Match) {
      auto c = captures.find(m.Parser);
      if (c == captures.end()) continue;
      for (const auto& name : c->second) {
        if (!name.empty()) captured.insert(name);
      }
    }
    for (const auto& field : p.Include) {
      if (!captured.contains(field)) {
        // Placed at the preset but raised per rule: one stray field in a preset used by three
        // rules gives three errors.
        errs.add(p.File, p.Line,
                 "report preset %q includes field %q, which rule %q never captures — nothing would be emitted for it",
                 p.Name, field, r->Name);
      }
    }
  }

  if (!Secrets.File.empty()) {
    struct stat st {};
    // The mask 077 keeps the group and other bits: mode 0640 leaves 040 and is noted, 0600 leaves
    // 0 and isn't. A file that can't be examined is passed over silently.
    if (::stat(Secrets.File.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
      Notes.push_back(Note{kNotice, Secrets.File, 0,
                           Sprintf("readable by other users (mode %04o) — chmod 600 it", st.st_mode & 0777)});
    }
  }

  const std::string& provider = Agent.Reporting.Provider;
  const ProviderSecret& secret = Secrets.AbuseIPDB;
  // Three outcomes: a known provider gets warnings about what would stop submissions, an unknown
  // one is an error, and a key without any provider is only a notice.
  if (!provider.empty() && OneOf(provider, kProviders)) {
    if (secret.Key.empty()) {
      Notes.push_back(Note{kWarning, Agent.File, Agent.Line,
                           Sprintf("REPORTING IS ON BUT THERE IS NO %s KEY in secrets.yaml — not one offender will be "
                                   "submitted",
                                   text::ToUpper(provider))});
    }
    // Auto is tested first because an automatic limit carries N = 0. A written limit of 0 reads
    // without error and ends up here.
    if (!secret.DailyLimit.Auto && secret.DailyLimit.N < 1) {
      Notes.push_back(Note{kWarning, Agent.File, Agent.Line,
                           Sprintf("REPORTING IS ON BUT NO daily_limit IS SET for %s — nothing will be submitted, "
                                   "because an agent that does not know the allowance cannot stop at it, and guessing "
                                   "means hammering somebody else's API",
                                   provider)});
    }
    bool bans = false;
    for (const auto& r : Rules) {
      // One rule that bans and isn't off is enough to silence the warning.
      if (!r->Ban.empty() && r->State != "off") bans = true;
    }
    if (!bans) {
      Notes.push_back(
          Note{kWarning, Agent.File, Agent.Line, "reporting is on but no rule bans — nothing would ever be submitted"});
    }
  } else if (!provider.empty()) {
    errs.add(Agent.File, Agent.Line, "reporting provider %q is not one of: %s", provider, enumMsg(kProviders));
  } else if (!secret.Key.empty()) {
    Notes.push_back(Note{kNotice, Secrets.File, Secrets.Line,
                         "a provider key is here but reporting is off — set reporting.provider in agent.yaml when you "
                         "want it"});
  }
}

}  // namespace mw::agent::config
