// Keys of the rule-language records, match lists, name patterns and the
// target pattern of a log path.
#include "agent/config/config.h"

#include "base/format.h"
#include "json/reader.h"
#include "json/writer.h"

namespace mw::agent::config {

namespace {

// Ties the rule-language records to their YAML keys, reads and writes the short and long forms of
// a rule's parsers, and checks the spelling of names, units, countries, AS numbers and counting
// keys. The YAMLFields functions only describe a record: each pairs a key with the member it
// fills, and the yaml code does the reading and writing. MatchEntry and Matches add their own
// decoding because one key accepts several shapes. The pattern functions keep no state, and
// targetRegexp turns a log path into an expression that picks out the target.
bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool IsAlnum(char c) { return IsLowerAlnum(c) || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// ---- agent.yaml ----

std::string LogInput::Name() const { return Path.empty() ? "journald:" + Unit : Path; }

// The key need not resemble the member: "log" fills Category. Log files on disk depend on the key
// strings, so a member can be renamed freely but a key cannot.
void LogInput::YAMLFields(yaml::Fields<LogInput>& f) {
  f.Name("config.LogInput");
  f.Add("path", &LogInput::Path);
  f.Add("unit", &LogInput::Unit);
  f.Add("log", &LogInput::Category);
  f.Add("ports", &LogInput::Ports).Flow();
  f.Add("target", &LogInput::Target);
  f.Add("attribution", &LogInput::Attribution).OmitEmpty();
}

// Uses the same six keys as DecodeJSON, so a new member needs a line in both or it is lost on a
// round trip. "log" is written even when empty.
void LogInput::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.FieldOmitEmpty("path", Path);
  w.FieldOmitEmpty("unit", Unit);
  w.Field("log", Category);
  w.FieldOmitEmpty("ports", Ports);
  w.FieldOmitEmpty("target", Target);
  w.FieldOmitEmpty("attribution", Attribution);
  w.EndObject();
}

void LogInput::DecodeJSON(json::Fields& f) {
  f.Field("path", Path);
  f.Field("unit", Unit);
  f.Field("log", Category);
  f.Field("ports", Ports);
  f.Field("target", Target);
  f.Field("attribution", Attribution);
}

void Limits::YAMLFields(yaml::Fields<Limits>& f) {
  f.Name("config.Limits");
  f.Add("memory", &Limits::Memory).OmitEmpty();
}

void GeoIPFiles::YAMLFields(yaml::Fields<GeoIPFiles>& f) {
  f.Name("config.GeoIPFiles");
  f.Add("country", &GeoIPFiles::Country).OmitEmpty();
  f.Add("asn", &GeoIPFiles::ASN).OmitEmpty();
}

void Hook::YAMLFields(yaml::Fields<Hook>& f) {
  f.Name("config.Hook");
  f.Add("url", &Hook::URL);
  f.Add("timeout", &Hook::Timeout).OmitEmpty();
}

void Reporting::YAMLFields(yaml::Fields<Reporting>& f) {
  f.Name("config.Reporting");
  f.Add("provider", &Reporting::Provider).OmitEmpty();
  f.Add("endpoint", &Reporting::Endpoint).OmitEmpty();
  f.Add("interval", &Reporting::Interval).OmitEmpty();
  f.Add("renew", &Reporting::Renew).OmitEmpty();
}

// File and Line have no key here, so they cannot be set from the YAML text; the same holds for the
// other records that carry a position.
void Agent::YAMLFields(yaml::Fields<Agent>& f) {
  f.Name("config.Agent");
  f.Add("mode", &Agent::Mode).OmitEmpty();
  f.Add("controller", &Agent::Controller).OmitEmpty();
  f.Add("logs", &Agent::LogInputs).OmitEmpty();
  f.Add("limits", &Agent::Limits).OmitEmpty();
  f.Add("state", &Agent::State).OmitEmpty();
  f.Add("level", &Agent::Level).OmitEmpty();
  f.Add("log_file", &Agent::LogFile).OmitEmpty();
  f.Add("reporting", &Agent::Reporting).OmitEmpty();
  f.Add("geoip", &Agent::GeoIP).OmitEmpty();
  f.Add("hooks", &Agent::Hooks).OmitEmpty();
  f.Add("replay_on_start", &Agent::ReplayOnStart).OmitEmpty();
}

// ---- parsers and rules ----

void Parser::YAMLFields(yaml::Fields<Parser>& f) {
  f.Name("config.Parser");
  f.Add("parser", &Parser::Name);
  f.Add("log", &Parser::Category).OmitEmpty();
  f.Add("prefilter", &Parser::Prefilter).OmitEmpty();
  f.Add("prefilter_any", &Parser::PrefilterAny).OmitEmpty();
  f.Add("regex", &Parser::Pattern).OmitEmpty();
  f.Add("time_field", &Parser::TimeField).OmitEmpty();
  f.Add("time_format", &Parser::TimeFormat).OmitEmpty();
}

// Has to name every text member of About: one added to the struct but not here would let a block
// that holds only that text count as empty.
bool About::Empty() const {
  return Purpose.empty() && Blocks.empty() && AppliesTo.empty() && Requires.empty() && Beware.empty();
}

void About::YAMLFields(yaml::Fields<About>& f) {
  f.Name("config.About");
  f.Add("purpose", &About::Purpose).OmitEmpty();
  f.Add("blocks", &About::Blocks).OmitEmpty();
  f.Add("applies_to", &About::AppliesTo).OmitEmpty();
  f.Add("requires", &About::Requires).OmitEmpty();
  f.Add("beware", &About::Beware).OmitEmpty();
}

// A "regex" key fills Pattern, and a non-empty Pattern is what makes Inline() true.
void MatchEntry::YAMLFields(yaml::Fields<MatchEntry>& f) {
  f.Name("config.MatchEntry");
  f.Add("parser", &MatchEntry::Parser).OmitEmpty();
  f.Add("weight", &MatchEntry::Weight).OmitEmpty();
  f.Add("weight_field", &MatchEntry::WeightField).OmitEmpty();
  f.Add("regex", &MatchEntry::Pattern).OmitEmpty();
  f.Add("prefilter", &MatchEntry::Prefilter).OmitEmpty();
  f.Add("prefilter_any", &MatchEntry::PrefilterAny).OmitEmpty();
}

Status MatchEntry::UnmarshalYAML(const yaml::Node& n) {
  // The short form: a plain name such as sshd becomes an entry with that parser and weight 1. The
  // entry is reset first, so nothing from an earlier value remains.
  if (n.kind == yaml::Kind::kScalar) {
    if (n.value.empty()) return Fail(Sprintf("line %d: a match entry names a parser", n.line));
    *this = MatchEntry{};
    Parser = n.value;
    Weight = 1;
    return {};
  }
  // Unknown keys of an entry are ignored: a mapping is read leniently.
  return yaml::DecodeFields(n, *this);
}

Status Matches::UnmarshalYAML(const yaml::Node& n) {
  if (n.kind == yaml::Kind::kSequence) {
    // Entries are gathered in a local list and moved into place at the end, so a failing entry
    // leaves the current value untouched.
    Matches list;
    for (const auto& item : n.content) {
      MatchEntry e;
      if (Status s = yaml::Decode(*item, e); !s) {
        // The line given is that of the list, not of the entry; the entry's own error follows it.
        return Fail(Sprintf("line %d: match entries are {parser: <name>, weight: <n>}: %v", n.line, s.error()));
      }
      list.push_back(std::move(e));
    }
    // So a weight cannot be written as 0.
    for (auto& e : list) {
      // A mapping without a weight also arrives here as 0, because the entry decoder sets 1 only
      // for a plain name.
      if (e.Weight == 0) e.Weight = 1;
    }
    *this = std::move(list);
    return {};
  }
  // A single name is the same as a list of one entry with weight 1. A mapping directly under the
  // key matches neither branch and is refused below.
  if (n.kind == yaml::Kind::kScalar) {
    if (n.value.empty()) return Fail(Sprintf("line %d: match names a parser", n.line));
    MatchEntry e;
    e.Parser = n.value;
    e.Weight = 1;
    *this = Matches{e};
    return {};
  }
  return Fail(Sprintf("line %d: match is a parser name or a list of weighted entries", n.line));
}

// Writes a sequence even for a single entry, so a rule read from the one-name form comes back as a
// list of one.
yaml::NodePtr Matches::MarshalYAML() const {
  yaml::NodePtr seq = yaml::NewSequence();
  for (const auto& e : *this) {
    // The short form is used only when reading it back gives the same entry: a parser, weight 1
    // and nothing else. A new member of MatchEntry must be added to this test, or its value would
    // be dropped on writing.
    bool name_only = e.Weight == 1 && !e.Parser.empty() && e.WeightField.empty() && e.Pattern.empty() &&
                     e.Prefilter.empty() && e.PrefilterAny.empty();
    seq->content.push_back(name_only ? yaml::NewString(e.Parser) : yaml::Encode(e));
  }
  return seq;
}

// Several keys differ from their members: "parsers" fills Match, "notify" fills Alert and "count"
// fills GroupBy. Effective has no key because resolveThresholds computes it from Thresholds and
// the agent's level.
void Rule::YAMLFields(yaml::Fields<Rule>& f) {
  f.Name("config.Rule");
  f.Add("rule", &Rule::Name);
  f.Add("description", &Rule::Description).OmitEmpty();
  f.Add("about", &Rule::About).OmitEmpty();
  f.Add("category", &Rule::Category).OmitEmpty();
  f.Add("log", &Rule::Log).OmitEmpty();
  f.Add("time_field", &Rule::TimeField).OmitEmpty();
  f.Add("time_format", &Rule::TimeFormat).OmitEmpty();
  f.Add("parsers", &Rule::Match).OmitEmpty();
  f.Add("threshold", &Rule::Thresholds).OmitEmpty();
  f.Add("ban", &Rule::Ban).OmitEmpty();
  f.Add("notify", &Rule::Alert).OmitEmpty();
  f.Add("report", &Rule::Report).OmitEmpty();
  f.Add("count", &Rule::GroupBy).OmitEmpty();
  f.Add("distinct", &Rule::Distinct).OmitEmpty();
  f.Add("when", &Rule::When).OmitEmpty();
  f.Add("countries", &Rule::Countries).OmitEmpty();
  f.Add("except_countries", &Rule::ExceptCountries).OmitEmpty();
  f.Add("asns", &Rule::ASNs).OmitEmpty();
  f.Add("except_asns", &Rule::ExceptASNs).OmitEmpty();
  f.Add("targets", &Rule::Targets).OmitEmpty();
  f.Add("except_targets", &Rule::ExceptTargets).OmitEmpty();
  f.Add("except_paths", &Rule::ExceptPaths).OmitEmpty();
  f.Add("state", &Rule::State).OmitEmpty();
  f.Add("share", &Rule::Share).OmitEmpty();
}

// ---- policies and report presets ----

void ReputationEscalation::YAMLFields(yaml::Fields<ReputationEscalation>& f) {
  f.Name("config.ReputationEscalation");
  f.Add("above", &ReputationEscalation::Above);
  f.Add("duration", &ReputationEscalation::Duration).OmitEmpty();
}

// "memory" fills Decay here, while the same key under the agent's limits is a Size. Reputation is
// optional, so a policy without that block differs from one whose score is 0.
void Policy::YAMLFields(yaml::Fields<Policy>& f) {
  f.Name("config.Policy");
  f.Add("policy", &Policy::Name);
  f.Add("durations", &Policy::Durations).OmitEmpty();
  f.Add("ports", &Policy::Ports).OmitEmpty();
  f.Add("memory", &Policy::Decay).OmitEmpty();
  f.Add("duration_start", &Policy::DurationStart).OmitEmpty();
  f.Add("reputation", &Policy::Reputation).OmitEmpty();
  f.Add("tighten", &Policy::Tighten).OmitEmpty();
}

void ReportPreset::YAMLFields(yaml::Fields<ReportPreset>& f) {
  f.Name("config.ReportPreset");
  f.Add("report", &ReportPreset::Name);
  f.Add("to", &ReportPreset::To).OmitEmpty();
  f.Add("when", &ReportPreset::When).OmitEmpty();
  f.Add("categories", &ReportPreset::Categories).OmitEmpty();
  f.Add("says", &ReportPreset::Says).OmitEmpty();
  f.Add("brief", &ReportPreset::Brief).OmitEmpty();
  f.Add("include", &ReportPreset::Include).OmitEmpty();
}

// The first key is the word for the record itself, as in rules, parsers, policies and presets.
// checkName counts on this when it quotes its kind as the missing key.
void Pack::YAMLFields(yaml::Fields<Pack>& f) {
  f.Name("config.Pack");
  f.Add("pack", &Pack::Name);
  f.Add("description", &Pack::Description).OmitEmpty();
  f.Add("rules", &Pack::Rules).OmitEmpty();
}

// ---- trust, exemptions, secrets, fleet.yaml ----

void TrustEntry::YAMLFields(yaml::Fields<TrustEntry>& f) {
  f.Name("config.TrustEntry");
  f.Add("origin", &TrustEntry::Origin);
  f.Add("require", &TrustEntry::Require).OmitEmpty();
  f.Add("range_ban", &TrustEntry::RangeBan).OmitEmpty();
  f.Add("max_ban", &TrustEntry::MaxBan).OmitEmpty();
}

// The keys by themselves allow several selectors or none; checkExemption is what demands exactly
// one.
void Exemption::YAMLFields(yaml::Fields<Exemption>& f) {
  f.Name("config.Exemption");
  f.Add("ip", &Exemption::IP).OmitEmpty();
  f.Add("range", &Exemption::Range).OmitEmpty();
  f.Add("until", &Exemption::Until).OmitEmpty();
  f.Add("asn", &Exemption::ASN).OmitEmpty();
  f.Add("country", &Exemption::Country).OmitEmpty();
  f.Add("only_paths", &Exemption::OnlyPaths).OmitEmpty();
  f.Add("note", &Exemption::Note).OmitEmpty();
}

// Enabled is optional so that a missing key can be told from false; On() treats a missing one as
// true.
void ProviderSecret::YAMLFields(yaml::Fields<ProviderSecret>& f) {
  f.Name("config.ProviderSecret");
  f.Add("key", &ProviderSecret::Key).OmitEmpty();
  f.Add("enabled", &ProviderSecret::Enabled).OmitEmpty();
  f.Add("daily_limit", &ProviderSecret::DailyLimit).OmitEmpty();
}

void Secrets::YAMLFields(yaml::Fields<Secrets>& f) {
  f.Name("config.Secrets");
  f.Add("abuseipdb", &Secrets::AbuseIPDB).OmitEmpty();
}

void Fleet::YAMLFields(yaml::Fields<Fleet>& f) {
  f.Name("config.Fleet");
  f.Add("ipv6_widen_to", &Fleet::IPv6WidenTo).OmitEmpty();
  f.Add("ipv6_widen_after", &Fleet::IPv6WidenAfter).OmitEmpty();
}

// ---- patterns ----

bool ValidName(std::string_view s) {
  // The first character is tested on its own because the loop below accepts a dash anywhere:
  // "ssh-" is valid, "-ssh" is not.
  if (s.empty() || !IsLowerAlnum(s[0])) return false;
  for (char c : s) {
    if (!IsLowerAlnum(c) && c != '-') return false;
  }
  return true;
}

bool ValidUnit(std::string_view s) {
  if (s.empty() || !IsAlnum(s[0])) return false;
  for (char c : s) {
    if (!IsAlnum(c) && c != '.' && c != '_' && c != '@' && c != ':' && c != '-') return false;
  }
  return true;
}

// Does not fold case, so a caller that accepts "fr" has to convert it first, as checkOrigin does.
bool ValidCountry(std::string_view s) {
  return s.size() == 2 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'A' && s[1] <= 'Z';
}

bool ValidASWithPrefix(std::string_view s) {
  // Three characters is the shortest valid form, a prefix and one digit. This also ensures that
  // the substr below has something to check.
  if (s.size() < 3 || (s[0] != 'A' && s[0] != 'a') || (s[1] != 'S' && s[1] != 's')) return false;
  for (char c : s.substr(2)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// Checks form only; the limits on the prefix number belong to the caller. range_digits is written
// only when the range form matches, so a caller that starts with an empty string can use it to
// recognise that form: "range:/24" gives "24", "ip" leaves it alone.
bool ValidGroupBy(std::string_view s, std::string* range_digits) {
  if (s == "ip" || s == "asn" || s == "country" || s == "session") return true;
  if (s.starts_with("range:/")) {
    std::string_view d = s.substr(7);
    // The limit of three digits also keeps the number small enough for checkGroupBy to add up in
    // an int.
    if (d.empty() || d.size() > 3) return false;
    for (char c : d) {
      if (!IsDigit(c)) return false;
    }
    if (range_digits != nullptr) *range_digits = std::string(d);
    return true;
  }
  if (s.starts_with("list:")) return ValidName(s.substr(5));
  return false;
}

// Builds the expression in one pass over the path. /var/log/{target}/access_*.log matches
// /var/log/shop.example/access_1.log and captures shop.example. No wildcard crosses a slash, so
// the path must have the same number of directories as the pattern, unless a bracket class holds a
// slash.
Result<Regexp> targetRegexp(std::string_view path) {
  static constexpr std::string_view kMarker = "{target}";
  std::string re = "^";
  for (size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (path.substr(i).starts_with(kMarker)) {
      re += "([^/]+)";
      // The loop adds one more, so this moves 7 places over the 8 characters of the marker and the
      // next turn starts right behind it.
      i += kMarker.size() - 1;
    } else if (c == '*') {
      re += "[^/]*";
    } else if (c == '?') {
      re += "[^/]";
    } else if (c == '[') {
      // The class ends at the first "]" after the bracket and is copied with both brackets. In
      // "[ab].log" the end is 3, four characters are copied, and the scan goes on at the dot.
      size_t end = path.find(']', i + 1);
      if (end == std::string_view::npos) return Fail(Sprintf("unclosed [ in %s", path));
      re += path.substr(i, end - i + 1);
      i = end;
    } else {
      // Quoting keeps a dot in a file name from matching any character.
      re += QuoteMeta(std::string_view(&c, 1));
    }
  }
  // Without the end anchor, a pattern ending in .log would also match a rotated file such as
  // access.log.1.
  re += "$";
  return Regexp::Compile(re);
}

}  // namespace mw::agent::config
