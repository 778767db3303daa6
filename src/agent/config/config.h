// The records of the rule language: agent.yaml, log inputs, parsers, rules,
// policies, report presets, packs, trust entries, exemptions, secrets and
// fleet.yaml, each with its YAML keys, and the loaded tree `Config`.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config/problems.h"
#include "agent/config/regex.h"
#include "agent/config/scalars.h"
#include "base/error.h"
#include "yaml/decode.h"

namespace mw::json {
class Writer;
class Fields;
}  // namespace mw::json

namespace mw::agent::config {

// ---- agent.yaml ----

// One log a machine reads.
struct LogInput {
  std::string Path;         // absolute; may hold wildcards and "{target}"
  std::string Unit;         // a journald unit, instead of a path
  std::string Category;     // which log it is (ssh, mail, http, ...)
  std::vector<uint16_t> Ports;
  std::string Target;       // the name the whole file is about
  std::string Attribution;  // a web server's log_format line

  // Path, or "journald:" and the unit when there is no path.
  std::string Name() const;

  static constexpr std::string_view kJSONName = "config.LogInput";
  static void YAMLFields(yaml::Fields<LogInput>& f);
  // JSON: path, unit, ports, target and attribution left out when empty;
  // log always written.
  void WriteJSON(json::Writer& w) const;
  void DecodeJSON(json::Fields& f);
};

struct Limits {
  Size Memory;
  static void YAMLFields(yaml::Fields<Limits>& f);
};

struct GeoIPFiles {
  std::string Country;
  std::string ASN;
  static void YAMLFields(yaml::Fields<GeoIPFiles>& f);
};

struct Hook {
  std::string URL;
  Duration Timeout;
  static void YAMLFields(yaml::Fields<Hook>& f);
};

// The agent's own reporting to a provider; an empty provider is off.
struct Reporting {
  std::string Provider;
  std::string Endpoint;
  Duration Interval;
  RenewSpan Renew;
  static void YAMLFields(yaml::Fields<Reporting>& f);
};

// agent.yaml.
struct Agent {
  std::string File;
  int Line = 0;
  std::string Mode;        // "local" or "enrolled"
  std::string Controller;  // https:// URL of an enrolled agent's controller
  std::vector<LogInput> LogInputs;
  config::Limits Limits;
  std::string State;
  std::string Level;
  std::string LogFile;
  config::Reporting Reporting;
  GeoIPFiles GeoIP;
  std::vector<Hook> Hooks;
  Duration ReplayOnStart;

  static void YAMLFields(yaml::Fields<Agent>& f);
};

// ---- parsers and rules ----

// How a log line is read: a parser file, or a regex written inside a rule.
struct Parser {
  std::string File;
  int Line = 0;
  std::string Dir;
  bool Inline = false;
  std::string Name;
  std::string Category;
  std::string Prefilter;
  std::vector<std::string> PrefilterAny;
  std::string Pattern;
  std::string TimeField;
  std::string TimeFormat;

  static void YAMLFields(yaml::Fields<Parser>& f);
};

struct About {
  std::string Purpose;
  std::string Blocks;
  std::string AppliesTo;
  Notes Requires;
  Notes Beware;

  // All five are empty.
  bool Empty() const;
  static void YAMLFields(yaml::Fields<About>& f);
};

// One entry of a rule's parsers: a parser named with a weight, or a regex
// written in place.
struct MatchEntry {
  std::string Parser;
  int Weight = 0;  // 0 when absent; a rule's list turns 0 into 1
  std::string WeightField;
  std::string Pattern;
  std::string Prefilter;
  std::vector<std::string> PrefilterAny;

  // A regex is written here.
  bool Inline() const { return !Pattern.empty(); }

  // A parser name (weight 1), or a mapping of the keys above; keys it does
  // not have are ignored.
  Status UnmarshalYAML(const yaml::Node& n);
  static void YAMLFields(yaml::Fields<MatchEntry>& f);
};

// A rule's parsers: one name, or a list of entries; a weight of 0 reads
// as 1.
struct Matches : std::vector<MatchEntry> {
  using std::vector<MatchEntry>::vector;
  Status UnmarshalYAML(const yaml::Node& n);
  yaml::NodePtr MarshalYAML() const;
  bool IsZero() const { return empty(); }
};

// What is counted, against which thresholds, and which ban follows.
struct Rule {
  std::string File;
  int Line = 0;
  std::string Dir;
  std::string Name;
  std::string Description;
  config::About About;
  std::string Category;
  std::string Log;
  std::string TimeField;
  std::string TimeFormat;
  Matches Match;
  config::Thresholds Thresholds;
  std::vector<Threshold> Effective;  // scaled to the machine's level; not read from YAML
  std::string Ban;
  std::string Alert;
  std::string Report;
  std::string GroupBy;
  std::string Distinct;
  std::string When;
  Words Countries;
  Words ExceptCountries;
  Words ASNs;
  Words ExceptASNs;
  Words Targets;
  Words ExceptTargets;
  Words ExceptPaths;
  std::string State;
  std::string Share;

  // False only when Share is exactly "no".
  bool Shared() const { return Share != "no"; }
  // Report, or "default" when empty.
  std::string ReportName() const { return Report.empty() ? "default" : Report; }
  // Effective, or Thresholds when Effective is empty.
  const std::vector<Threshold>& Crossings() const { return Effective.empty() ? Thresholds.Any : Effective; }

  static void YAMLFields(yaml::Fields<Rule>& f);
};

// ---- policies and report presets ----

struct ReputationEscalation {
  int Above = 0;  // a confidence score, 1 to 100
  config::Duration Duration;
  static void YAMLFields(yaml::Fields<ReputationEscalation>& f);
};

// How long a ban lasts and which ports it closes.
struct Policy {
  std::string File;
  int Line = 0;
  std::string Dir;
  std::string Name;
  config::Durations Durations;
  PortScope Ports;
  Duration Decay;
  std::string DurationStart;
  std::optional<ReputationEscalation> Reputation;
  Multiplier Tighten;

  static void YAMLFields(yaml::Fields<Policy>& f);
};

// What a report about an address says.
struct ReportPreset {
  std::string File;
  int Line = 0;
  std::string Dir;
  std::string Name;
  std::string To;
  std::string When;
  std::vector<std::string> Categories;
  std::string Says;
  std::string Brief;
  std::vector<std::string> Include;

  static void YAMLFields(yaml::Fields<ReportPreset>& f);
};

// A named set of rules.
struct Pack {
  std::string File;
  int Line = 0;
  std::string Name;
  std::string Description;
  std::vector<std::string> Rules;

  static void YAMLFields(yaml::Fields<Pack>& f);
};

// ---- trust, exemptions, secrets, fleet.yaml ----

struct TrustEntry {
  std::string File;
  int Line = 0;
  config::Origin Origin;
  Multiplier Require;
  std::string RangeBan;  // "never" is the only value
  Duration MaxBan;

  // Sets File and Line (an entry of a list file).
  void setPos(std::string file, int line) {
    File = std::move(file);
    Line = line;
  }
  static void YAMLFields(yaml::Fields<TrustEntry>& f);
};

// Exactly one of IP, Range, ASN and Country is set.
struct Exemption {
  std::string File;
  int Line = 0;
  std::string IP;
  std::string Range;
  std::string Until;  // RFC 3339
  std::string ASN;
  std::string Country;
  std::vector<std::string> OnlyPaths;
  std::string Note;

  void setPos(std::string file, int line) {
    File = std::move(file);
    Line = line;
  }
  static void YAMLFields(yaml::Fields<Exemption>& f);
};

struct ProviderSecret {
  std::string Key;
  std::optional<bool> Enabled;
  ReportLimit DailyLimit;

  // Enabled is absent or true.
  bool On() const { return !Enabled.has_value() || *Enabled; }
  static void YAMLFields(yaml::Fields<ProviderSecret>& f);
};

// secrets.yaml.
struct Secrets {
  std::string File;
  int Line = 0;
  ProviderSecret AbuseIPDB;
  static void YAMLFields(yaml::Fields<Secrets>& f);
};

// fleet.yaml of an enrolled agent.
struct Fleet {
  int IPv6WidenTo = 0;
  Threshold IPv6WidenAfter;
  static void YAMLFields(yaml::Fields<Fleet>& f);
};

// ---- the loaded tree ----

class collector;

// A loaded rule-language tree. Entities are shared: after a load nothing
// changes them.
struct Config {
  config::Agent Agent;
  std::vector<std::shared_ptr<Parser>> Parsers;
  std::vector<std::shared_ptr<Rule>> Rules;
  std::vector<std::shared_ptr<Policy>> Policies;
  std::vector<std::shared_ptr<ReportPreset>> Reports;
  std::vector<std::shared_ptr<Pack>> Packs;
  std::vector<std::shared_ptr<TrustEntry>> Trust;
  config::Fleet Fleet;
  std::vector<std::shared_ptr<Exemption>> Exemptions;
  config::Secrets Secrets;
  std::vector<Note> Notes;

  // Fills what the files may leave out and folds the state "test" into
  // "detect-only". Called once, after every file is read and before
  // validate.
  void applyDefaults();
  // Checks the whole tree and returns every problem found (empty when it is
  // sound). Also sets each rule's Effective thresholds, brings its origin and
  // target filters into canonical form, adds the built-in report preset when
  // none is named "default", and appends notes. Call after applyDefaults.
  Errors validate();
  // The checks of validate() that read the agent's log inputs and the
  // exemptions and nothing else, in validate's order.
  Errors validateInputs() const;
  // Sets rule.Effective for agent.yaml's level, or reports that the rule
  // has no threshold.
  void resolveThresholds(Rule& rule, collector& errs) const;
  // The reporting checks: presets, the presets rules report as and the
  // fields they include, the provider and secrets.yaml. `captures` gives,
  // per parser name whose regex compiled, its capture-group names.
  void validateReporting(collector& errs, const std::map<std::string, std::vector<std::string>>& captures);
};

// ---- accepted values and patterns ----

inline constexpr std::string_view kModes[] = {"local", "enrolled"};
inline constexpr std::string_view kAgentStates[] = {"on", "test", "detect-only"};
inline constexpr std::string_view kLevels[] = {"instant", "strict", "standard", "lenient"};
inline constexpr std::string_view kRuleStates[] = {"on", "test", "detect-only", "off"};
inline constexpr std::string_view kNotifyLevels[] = {"info", "warning", "critical"};
inline constexpr std::string_view kShareValues[] = {"yes", "no"};
inline constexpr std::string_view kDurationStarts[] = {"evidence", "application"};
inline constexpr std::string_view kReportWhens[] = {"always", "repeat-only"};
inline constexpr std::string_view kReportDestinations[] = {"abuseipdb"};
inline constexpr std::string_view kProviders[] = {"abuseipdb"};

// Whether v is one of the values.
template <size_t N>
bool OneOf(std::string_view v, const std::string_view (&values)[N]) {
  for (auto x : values) {
    if (x == v) return true;
  }
  return false;
}

// ^[a-z0-9][a-z0-9-]*$: names of entities, categories and subfolders.
bool ValidName(std::string_view s);
// ^[A-Za-z0-9][A-Za-z0-9._@:-]*$: a journald unit.
bool ValidUnit(std::string_view s);
// ^[A-Z]{2}$: a country code.
bool ValidCountry(std::string_view s);
// ^[Aa][Ss](\d+)$: an AS number with its prefix.
bool ValidASWithPrefix(std::string_view s);
// The counting-key pattern ^(ip|asn|country|session|range:/(\d{1,3})|list:<name>)$.
// When it matches in the range form, *range_digits receives the digits.
bool ValidGroupBy(std::string_view s, std::string* range_digits = nullptr);

// The expression that takes the target from a log path holding "{target}":
// "{target}" is the one group ([^/]+), "*" is [^/]*, "?" is [^/], a bracket
// class is copied up to its "]", anything else is literal; anchored at both
// ends. An unclosed "[" is "unclosed [ in <path>"; a compile failure is the
// compiler's error.
Result<Regexp> targetRegexp(std::string_view path);

}  // namespace mw::agent::config
