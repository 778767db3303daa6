// The scalar syntaxes of the rule language: durations with days and weeks,
// sizes, thresholds ("5/10m"), multipliers ("3x"), origins, port scopes,
// daily limits, renewal spans, word and sentence lists and time formats.
// Each type reads its own YAML node (UnmarshalYAML; every message begins
// "line N: ") and writes its canonical text back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "timeutil/duration.h"
#include "yaml/node.h"

namespace mw::agent::config {

// ---- durations ----

// A span of time in nanoseconds, read and written in the configuration's
// syntax (30s, 10m, 2h, 30d, 4w).
struct Duration : timeutil::Duration {
  using timeutil::Duration::Duration;
  constexpr Duration() : timeutil::Duration(0) {}
  constexpr Duration(timeutil::Duration d) : timeutil::Duration(d) {}  // NOLINT: a Duration is a duration

  Status UnmarshalYAML(const yaml::Node& n);
  yaml::NodePtr MarshalYAML() const;
  bool IsZero() const { return count() == 0; }
};

inline constexpr timeutil::Duration kDay = 24 * timeutil::kHour;
inline constexpr timeutil::Duration kWeek = 7 * kDay;

// Reads "Nd" or "Nw" (N at least 1) as N days or weeks, anything else in
// Go's notation ("1h30m", "300ms"), which must be above zero. Errors:
// "invalid duration %q" for days and weeks, "invalid duration %q (write
// 30s, 10m, 2h, 30d or 4w)" otherwise. Nothing is trimmed. A count of days
// or weeks beyond 64 bits of nanoseconds is refused like a bad count.
Result<Duration> ParseDuration(std::string_view s);

// Whole days as "7d"; other whole seconds above zero as their non-zero
// hours, minutes and seconds ("36h", "1h30m", "45s"); zero, negative or
// fractional values in Go's notation ("0s", "-5m0s", "1.5s"). Every value
// above zero reads back to itself.
std::string FormatDuration(timeutil::Duration d);

// One duration or a ladder of them ([10m, 1h, 24h]).
struct Durations : std::vector<Duration> {
  using std::vector<Duration>::vector;
  Status UnmarshalYAML(const yaml::Node& n);
  yaml::NodePtr MarshalYAML() const;
  bool IsZero() const { return empty(); }
};

// "never" or "off", else a span.
struct RenewSpan {
  bool Never = false;
  Duration Every;

  Status UnmarshalYAML(const yaml::Node& n);
  yaml::NodePtr MarshalYAML() const;
  bool IsZero() const { return !Never && Every.count() == 0; }
};

// ---- thresholds ----

// Points within a window: "5/10m".
struct Threshold {
  int64_t Points = 0;
  Duration Window;

  // The points, "/" and the window ("5/10m"; the zero threshold is "0/0s").
  std::string String() const;
  Status UnmarshalYAML(const yaml::Node& n);
  yaml::NodePtr MarshalYAML() const;
  bool IsZero() const { return Points == 0 && Window.count() == 0; }
  friend bool operator==(const Threshold&, const Threshold&) = default;
};

// Cuts s at its first "/": the trimmed count must be a whole number of at
// least 1, the trimmed rest a duration (ParseDuration). Errors quote the
// whole text.
Result<Threshold> ParseThreshold(std::string_view s);

// One threshold or a list of them.
struct Thresholds {
  std::vector<Threshold> Any;

  Status UnmarshalYAML(const yaml::Node& n);
  yaml::NodePtr MarshalYAML() const;
  // The list is empty.
  bool IsZero() const { return Any.empty(); }
  friend bool operator==(const Thresholds&, const Thresholds&) = default;
};

// ---- sizes and multipliers ----

// A byte count ("64MB", powers of 1024) or a share ("50%"); one is set.
struct Size {
  int64_t Bytes = 0;
  double Percent = 0;

  // "50%", "12.5%", or the bytes with "B" ("67108864B").
  std::string String() const;
  Status UnmarshalYAML(const yaml::Node& n);
  yaml::NodePtr MarshalYAML() const;
  bool IsZero() const { return Bytes == 0 && Percent == 0; }
};

Result<Size> ParseSize(std::string_view s);

// A factor written "3x" or "0.5x"; 0 when not written.
struct Multiplier {
  double Value = 0;

  Status UnmarshalYAML(const yaml::Node& n);
  yaml::NodePtr MarshalYAML() const;
  bool IsZero() const { return Value == 0; }
};

// ---- origins, ports, limits ----

using OriginKind = std::string;
inline constexpr std::string_view kOriginCountry = "country";
inline constexpr std::string_view kOriginASN = "asn";
inline constexpr std::string_view kOriginRange = "range";

// A country ("FR"), an AS ("AS3215") or an address range in canonical CIDR
// form ("198.51.100.0/24").
struct Origin {
  OriginKind Kind;  // empty when none was written
  std::string Value;

  Status UnmarshalYAML(const yaml::Node& n);
  yaml::NodePtr MarshalYAML() const;
  bool IsZero() const { return Kind.empty() && Value.empty(); }
};

struct ParsedOrigin {
  OriginKind Kind;
  std::string Value;
};

// Two upper-case letters, "AS" (any case) and digits, a CIDR prefix (host
// bits cleared) or one address (as a /32 or /128, zone dropped), in that
// order of trial.
Result<ParsedOrigin> ParseOrigin(std::string_view s);

// Which ports a ban closes: "all", "service" or "list" with List.
struct PortScope {
  std::string Mode;  // empty when not written
  std::vector<uint16_t> List;

  // "[80, 443]" for a list, "service", else "all".
  std::string String() const;
  Status UnmarshalYAML(const yaml::Node& n);
  yaml::NodePtr MarshalYAML() const;
  bool IsZero() const { return Mode.empty() && List.empty(); }
};

// A daily allowance of reports: a number, or automatic.
struct ReportLimit {
  int64_t N = 0;
  bool Auto = false;

  // "auto" or N in decimal.
  std::string String() const;
  Status UnmarshalYAML(const yaml::Node& n);
  yaml::NodePtr MarshalYAML() const;
  bool IsZero() const { return N == 0 && !Auto; }
};

// ---- word and sentence lists ----

// Sentences: blank items are dropped, the others kept as written.
struct Notes : std::vector<std::string> {
  using std::vector<std::string>::vector;
  Status UnmarshalYAML(const yaml::Node& n);
  yaml::NodePtr MarshalYAML() const;
  bool IsZero() const { return empty(); }
};

// Words: a list as written, or one text split at commas, spaces and tabs.
struct Words : std::vector<std::string> {
  using std::vector<std::string>::vector;
  Status UnmarshalYAML(const yaml::Node& n);
  yaml::NodePtr MarshalYAML() const;
  bool IsZero() const { return empty(); }
};

// ---- time formats ----

// The layout a parser's time_format stands for: "" for "", the named
// formats nginx, apache, syslog, rfc3339 and unix (any letter case), else
// the text itself when it is a valid reference-time layout.
Result<std::string> TimeLayout(std::string_view format);

// The named formats in the order messages list them.
inline constexpr std::string_view kTimeFormatNames = "nginx, apache, syslog, rfc3339, unix";

}  // namespace mw::agent::config
