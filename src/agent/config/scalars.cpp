// Reading hooks, parsers and text forms of the rule language's scalars.
#include "agent/config/scalars.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/format.h"
#include "net/addr.h"
#include "text/text.h"
#include "timeutil/time.h"
#include "yaml/decode.h"

namespace mw::agent::config {

namespace {

using yaml::Kind;
using yaml::Node;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool AllDigits(std::string_view s) {
  // Empty text is not a number; this is what makes a bare "d", "KB" or "%" fail in the parsers
  // below.
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// Go's strconv.Atoi: an optional sign, then decimal digits, within 64 bits.
bool Atoi(std::string_view s, int64_t& out) {
  // std::from_chars refuses a leading plus sign, so it is dropped first.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  std::string_view digits = s[0] == '-' ? s.substr(1) : s;
  if (!AllDigits(digits)) return false;
  // Reads s with its minus sign, so the lowest 64-bit value still fits. A number beyond 64 bits
  // comes back as an error code and returns false.
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// ASCII digits with an optional fraction of at least one digit:
// ^\d+(?:\.\d+)?$
bool IsDecimal(std::string_view s) {
  size_t dot = s.find('.');
  if (dot == std::string_view::npos) return AllDigits(s);
  // Both sides of the dot need digits, so "1.5" passes while ".5", "5." and "1.2.3" fail.
  return AllDigits(s.substr(0, dot)) && AllDigits(s.substr(dot + 1));
}

double ToDouble(std::string_view s) {
  // strtod needs a terminated string, which a view doesn't promise. Callers check the text with
  // IsDecimal first, so no parse error is looked for here.
  std::string t(s);
  return std::strtod(t.c_str(), nullptr);
}

// The node behind aliases (the layer hands hooks the value itself, but
// items of a sequence may still be aliases).
const Node& Behind(const Node& n) {
  const Node* p = &n;
  // The cap of 64 hops ends the walk even if aliases form a loop. The node returned is then still
  // an alias, which the hooks refuse as not being a scalar.
  for (int i = 0; i < 64 && p->kind == Kind::kAlias && p->alias != nullptr; ++i) p = p->alias;
  return *p;
}

bool AsText(const Node& n, std::string& out) {
  // Any scalar will do, quoted or not. Other kinds return false and leave out untouched.
  if (n.kind != Kind::kScalar) return false;
  out = n.value;
  return true;
}

std::unexpected<mw::Error> LineError(const Node& n, const mw::Error& e) {
  return Fail(Sprintf("line %d: %v", n.line, e));
}

yaml::NodePtr FlowSequence() { return yaml::NewSequence(yaml::kFlowStyle); }

}  // namespace

// ---- durations ----

Result<Duration> ParseDuration(std::string_view s) {
  // Days and weeks are read here because Go's duration syntax has neither. Only whole counts
  // qualify; "1.5d" goes on to timeutil::ParseDuration.
  if (s.size() >= 2 && (s.back() == 'd' || s.back() == 'w') && AllDigits(s.substr(0, s.size() - 1))) {
    int64_t n = 0;
    // Refuses "0d" as well as counts too long for 64 bits.
    if (!Atoi(s.substr(0, s.size() - 1), n) || n < 1) return Fail(Sprintf("invalid duration %q", s));
    int64_t unit = (s.back() == 'd' ? kDay : kWeek).count();
    // Divides before multiplying, so the product can't overflow. With nanosecond counts and
    // 24-hour days, 106751d is the largest that fits and 106752d is refused.
    if (n > std::numeric_limits<int64_t>::max() / unit) return Fail(Sprintf("invalid duration %q", s));
    return Duration(timeutil::Duration(n * unit));
  }
  auto d = timeutil::ParseDuration(s);
  // Zero and negative spans are refused, which leaves zero free to mean "not set" in MarshalYAML.
  if (!d || d->count() <= 0) return Fail(Sprintf("invalid duration %q (write 30s, 10m, 2h, 30d or 4w)", s));
  return Duration(*d);
}

std::string FormatDuration(timeutil::Duration d) {
  int64_t ns = d.count();
  int64_t sec = timeutil::kSecond.count();
  // Zero, negative and fractional-second values have no place in the d/h/m/s form below.
  if (ns <= 0 || ns % sec != 0) return timeutil::DurationString(d);
  // Only whole days use "d", and weeks are never written: 4w becomes "28d", while 36h stays "36h".
  if (ns % kDay.count() == 0) return std::to_string(ns / kDay.count()) + "d";
  int64_t total = ns / sec;
  std::string out;
  if (int64_t h = total / 3600; h > 0) out += std::to_string(h) + "h";
  // Minutes left after the hours. For 5430 seconds: 5430/3600 = 1h, 90 % 60 = 30m and 5430 % 60 =
  // 30s, giving "1h30m30s".
  if (int64_t m = total / 60 % 60; m > 0) out += std::to_string(m) + "m";
  if (int64_t s = total % 60; s > 0) out += std::to_string(s) + "s";
  return out;
}

Status Duration::UnmarshalYAML(const Node& n) {
  std::string text;
  if (!AsText(n, text)) return Fail(Sprintf("line %d: a duration is a string like \"10m\" or \"30d\"", n.line));
  auto d = ParseDuration(text);
  if (!d) return LineError(n, d.error());
  *this = *d;
  return {};
}

yaml::NodePtr Duration::MarshalYAML() const {
  // Zero is "not set": written as null it reads back as zero, where "0s"
  // would be refused.
  if (count() == 0) return yaml::NewNull();
  return yaml::NewString(FormatDuration(*this));
}

Status Durations::UnmarshalYAML(const Node& n) {
  if (n.kind == Kind::kSequence) {
    // Filled aside and moved in at the end, so a bad item leaves the current value unchanged. An
    // empty sequence is accepted and gives an empty list.
    Durations list;
    for (const auto& item : n.content) {
      Duration d;
      if (Status s = d.UnmarshalYAML(Behind(*item)); !s) return s;
      list.push_back(d);
    }
    *this = std::move(list);
    return {};
  }
  if (n.kind == Kind::kScalar) {
    Duration d;
    if (Status s = d.UnmarshalYAML(n); !s) return s;
    *this = Durations{d};
    return {};
  }
  return Fail(Sprintf("line %d: durations is one duration (24h) or a list (the ladder: [10m, 1h, 24h])", n.line));
}

yaml::NodePtr Durations::MarshalYAML() const {
  // A single duration goes back to the plain form, which reads as a list of one. An empty list is
  // written as an empty sequence.
  if (size() == 1) return front().MarshalYAML();
  yaml::NodePtr seq = FlowSequence();
  for (const auto& d : *this) seq->content.push_back(yaml::NewString(FormatDuration(d)));
  return seq;
}

Status RenewSpan::UnmarshalYAML(const Node& n) {
  // Must come before the duration parser, which would refuse both words. "off" is written back as
  // "never".
  if (n.kind == Kind::kScalar && (n.value == "never" || n.value == "off")) {
    Never = true;
    return {};
  }
  return Every.UnmarshalYAML(n);
}

yaml::NodePtr RenewSpan::MarshalYAML() const {
  if (Never) return yaml::NewString("never");
  return Every.MarshalYAML();
}

// ---- thresholds ----

Result<Threshold> ParseThreshold(std::string_view s) {
  // Splits at the first slash: "5/10m" gives "5" and "10m". Both parts are trimmed, so "5 / 10m"
  // reads the same.
  auto cut = text::Cut(s, "/");
  if (!cut.found) return Fail(Sprintf("invalid threshold %q (write e.g. 5/10m: five points within ten minutes)", s));
  int64_t points = 0;
  if (!Atoi(text::TrimSpace(cut.before), points) || points < 1) {
    return Fail(Sprintf("invalid threshold %q: the count before the slash is a whole number of at least 1", s));
  }
  // Uses the duration parser above, so windows in days and weeks work too, and the window is
  // always above zero.
  auto window = ParseDuration(text::TrimSpace(cut.after));
  if (!window) return Fail(Sprintf("invalid threshold %q: %v", s, window.error()));
  return Threshold{points, *window};
}

// The window is normalised, so "3/24h" is written as "3/1d", which reads back as the same
// threshold.
std::string Threshold::String() const { return std::to_string(Points) + "/" + FormatDuration(Window); }

Status Threshold::UnmarshalYAML(const Node& n) {
  std::string text;
  if (!AsText(n, text)) return Fail(Sprintf("line %d: a threshold is written \"5/10m\"", n.line));
  auto t = ParseThreshold(text);
  if (!t) return LineError(n, t.error());
  *this = *t;
  return {};
}

yaml::NodePtr Threshold::MarshalYAML() const {
  // A zero threshold can't be written as text, since ParseThreshold refuses a count below 1.
  if (IsZero()) return yaml::NewNull();
  return yaml::NewString(String());
}

Status Thresholds::UnmarshalYAML(const Node& n) {
  switch (n.kind) {
    case Kind::kSequence: {
      if (n.content.empty()) return Fail(Sprintf("line %d: an empty list of thresholds", n.line));
      std::vector<Threshold> list;
      for (const auto& item : n.content) {
        Threshold t;
        if (Status s = t.UnmarshalYAML(Behind(*item)); !s) return s;
        list.push_back(t);
      }
      // Replaced only once every item has parsed; an error returns earlier and keeps the old list.
      Any = std::move(list);
      return {};
    }
    // A mapping gets a message of its own, pointing to the machine's level instead of a set per
    // level.
    case Kind::kMapping:
      return Fail(Sprintf(
          "line %d: threshold is written \"5/10m\", or a list — a set per level is no more: the machine's level "
          "scales the numbers (instant, strict, standard, lenient)",
          n.line));
    case Kind::kScalar: {
      Threshold t;
      if (Status s = t.UnmarshalYAML(n); !s) return s;
      Any = {t};
      return {};
    }
    default:
      return Fail(Sprintf("line %d: threshold is written \"5/10m\", or a list of them", n.line));
  }
}

yaml::NodePtr Thresholds::MarshalYAML() const {
  // An empty list is refused on reading; null leaves the field empty.
  if (Any.empty()) return yaml::NewNull();
  // One threshold is written in the short form, which the scalar case reads back into a list of
  // one.
  if (Any.size() == 1) return Any.front().MarshalYAML();
  yaml::NodePtr seq = FlowSequence();
  for (const auto& t : Any) seq->content.push_back(yaml::NewString(t.String()));
  return seq;
}

// ---- sizes and multipliers ----

Result<Size> ParseSize(std::string_view s) {
  // Text that ends in % but isn't a plain decimal, such as "-5%", matches no unit either and gets
  // the general error at the end.
  if (!s.empty() && s.back() == '%' && IsDecimal(s.substr(0, s.size() - 1))) {
    double p = ToDouble(s.substr(0, s.size() - 1));
    // "0%" is refused because a zero Percent marks a size given in bytes. 100% is allowed.
    if (!(p > 0) || p > 100) {
      return Fail(Sprintf("invalid share %q (write a percentage between 0 and 100, e.g. \"50%%\")", s));
    }
    return Size{0, p};
  }
  // Units are powers of 1024. "B" must stay last, because the others end in B too: tried first, it
  // would cut "64MB" to "64M" and fail.
  static constexpr std::pair<std::string_view, int64_t> kUnits[] = {
      {"KB", int64_t{1} << 10}, {"MB", int64_t{1} << 20}, {"GB", int64_t{1} << 30},
      {"TB", int64_t{1} << 40}, {"B", 1},
  };
  for (const auto& [unit, bytes] : kUnits) {
    if (!s.ends_with(unit)) continue;
    std::string_view digits = s.substr(0, s.size() - unit.size());
    // Fractions such as "1.5GB" stop here and fall through to the general message.
    if (!AllDigits(digits)) break;
    int64_t n = 0;
    if (!Atoi(digits, n) || n == 0) return Fail(Sprintf("invalid size %q", s));
    // Caps the result at 2^62 bytes, checked by division so that the product can't overflow. For
    // TB the limit is 2^62 / 2^40 = 4194304.
    if (n > (int64_t{1} << 62) / bytes) return Fail(Sprintf("size %q is out of range", s));
    return Size{n * bytes, 0};
  }
  return Fail(Sprintf("invalid size %q (write 512KB, 64MB, 2GB, or a share like \"50%%\")", s));
}

std::string Size::String() const {
  // Percent decides the form. Bytes are written without a larger unit, so 64MB becomes
  // "67108864B", which ParseSize reads back exactly.
  if (Percent > 0) return FormatFloat(Percent, 'f', -1) + "%";
  return std::to_string(Bytes) + "B";
}

Status Size::UnmarshalYAML(const Node& n) {
  std::string text;
  if (!AsText(n, text)) return Fail(Sprintf("line %d: a size is a string like \"64MB\" or \"50%%\"", n.line));
  auto v = ParseSize(text);
  if (!v) return LineError(n, v.error());
  *this = *v;
  return {};
}

yaml::NodePtr Size::MarshalYAML() const {
  if (IsZero()) return yaml::NewNull();
  return yaml::NewString(String());
}

Status Multiplier::UnmarshalYAML(const Node& n) {
  std::string text;
  if (!AsText(n, text)) return Fail(Sprintf("line %d: a multiplier is a string like \"3x\"", n.line));
  // The length test refuses a bare "x"; IsDecimal refuses signs and exponents.
  if (text.size() < 2 || text.back() != 'x' || !IsDecimal(std::string_view(text).substr(0, text.size() - 1))) {
    return Fail(Sprintf("line %d: invalid multiplier %q (write \"3x\" or \"0.5x\")", n.line, text));
  }
  double v = ToDouble(std::string_view(text).substr(0, text.size() - 1));
  // "0x" passes the decimal check but is refused here, as a zero Value stands for "not set" when
  // written.
  if (!(v > 0)) return Fail(Sprintf("line %d: invalid multiplier %q", n.line, text));
  Value = v;
  return {};
}

yaml::NodePtr Multiplier::MarshalYAML() const {
  if (Value == 0) return yaml::NewNull();
  return yaml::NewString(FormatFloat(Value, 'f', -1) + "x");
}

// ---- origins, ports, limits ----

Result<ParsedOrigin> ParseOrigin(std::string_view s) {
  // Only two capitals make a country code, so "AS" by itself is a country, and "fr" is refused.
  if (s.size() == 2 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'A' && s[1] <= 'Z') {
    return ParsedOrigin{std::string(kOriginCountry), std::string(s)};
  }
  if (s.size() > 2 && (s[0] == 'A' || s[0] == 'a') && (s[1] == 'S' || s[1] == 's') && AllDigits(s.substr(2))) {
    // The prefix is put in capitals, so "as3215" and "AS3215" give the same Value.
    return ParsedOrigin{std::string(kOriginASN), "AS" + std::string(s.substr(2))};
  }
  if (auto p = net::ParsePrefix(s)) return ParsedOrigin{std::string(kOriginRange), p->Masked().String()};
  if (auto a = net::ParseAddr(s)) {
    net::Addr addr = a->WithZone("");
    return ParsedOrigin{std::string(kOriginRange), net::Prefix(addr, addr.BitLen()).String()};
  }
  return Fail(Sprintf(
      "invalid origin %q (write a country code \"FR\", an ASN \"AS3215\", or a range \"198.51.100.0/24\")", s));
}

Status Origin::UnmarshalYAML(const Node& n) {
  std::string text;
  if (!AsText(n, text)) {
    return Fail(Sprintf("line %d: an origin is a string: a country code, an ASN or a range", n.line));
  }
  auto o = ParseOrigin(text);
  if (!o) return LineError(n, o.error());
  // Inside this class Kind is the member, not the YAML node kind, which is why the node is checked
  // through AsText.
  Kind = std::move(o->Kind);
  Value = std::move(o->Value);
  return {};
}

yaml::NodePtr Origin::MarshalYAML() const {
  if (IsZero()) return yaml::NewNull();
  // The kind needn't be written, since ParseOrigin derives it again from the form of Value.
  return yaml::NewString(Value);
}

std::string PortScope::String() const {
  if (Mode == "list") {
    std::string out = "[";
    for (size_t i = 0; i < List.size(); ++i) {
      if (i > 0) out += ", ";
      out += std::to_string(List[i]);
    }
    return out + "]";
  }
  if (Mode == "service") return "service";
  return "all";
}

Status PortScope::UnmarshalYAML(const Node& n) {
  if (n.kind == Kind::kSequence) {
    std::vector<uint16_t> ports;
    if (Status s = yaml::Decode(n, ports); !s) {
      return Fail(Sprintf("line %d: ports is all, service, or a list of ports ([80, 443]): %v", n.line, s.error()));
    }
    if (ports.empty()) return Fail(Sprintf("line %d: an empty list of ports — write all", n.line));
    for (uint16_t p : ports) {
      // Zero fits in uint16_t, so decoding lets it through and it has to be refused by hand.
      if (p == 0) return Fail(Sprintf("line %d: port 0 is not a port", n.line));
    }
    Mode = "list";
    List = std::move(ports);
    return {};
  }
  if (n.kind == Kind::kScalar) {
    const std::string& text = n.value;
    // Empty text means all ports. List is cleared here and for "service", so that ports from an
    // earlier value don't linger.
    if (text.empty() || text == "all") {
      Mode = "all";
      List.clear();
      return {};
    }
    if (text == "service") {
      Mode = "service";
      List.clear();
      return {};
    }
    int64_t port = 0;
    // A single port is stored as a list of one. The range is checked before the cast, which would
    // otherwise wrap 65536 to 0.
    if (Atoi(text, port) && port >= 1 && port <= 65535) {
      Mode = "list";
      List = {static_cast<uint16_t>(port)};
      return {};
    }
    return Fail(Sprintf("line %d: ports is all, service, or a list of ports ([80, 443]) — not %q", n.line, text));
  }
  return Fail(Sprintf("line %d: ports is all, service, or a list of ports ([80, 443])", n.line));
}

yaml::NodePtr PortScope::MarshalYAML() const {
  if (Mode == "list") {
    yaml::NodePtr seq = FlowSequence();
    for (uint16_t p : List) seq->content.push_back(yaml::NewInt(p));
    return seq;
  }
  // An unset mode is written as null, though String() would call it "all".
  if (Mode.empty()) return yaml::NewNull();
  return yaml::NewString(String());
}

std::string ReportLimit::String() const { return Auto ? "auto" : std::to_string(N); }

Status ReportLimit::UnmarshalYAML(const Node& n) {
  const std::string& text = n.value;
  // Both words work in any letter case and mean the same; "max" is written back as "auto".
  if (text::EqualFold(text, "auto") || text::EqualFold(text, "max")) {
    Auto = true;
    N = 0;
    return {};
  }
  int64_t v = 0;
  // Zero is accepted on reading; validateReporting warns about it when reporting is on.
  if (!Atoi(text, v) || v < 0) {
    return Fail(Sprintf("line %d: daily_limit must be a whole number of reports a day, or \"auto\"", n.line));
  }
  Auto = false;
  N = v;
  return {};
}

yaml::NodePtr ReportLimit::MarshalYAML() const {
  if (Auto) return yaml::NewString("auto");
  return yaml::NewInt(N);
}

// ---- word and sentence lists ----

Status Notes::UnmarshalYAML(const Node& n) {
  if (n.kind == Kind::kSequence) {
    std::vector<std::string> items;
    // The reader's own collected errors (an item that is not text) pass on
    // unchanged, so decoding goes on.
    if (Status s = yaml::Decode(n, items); !s) return s;
    Notes out;
    for (auto& item : items) {
      // Blank items are dropped, while the others keep their text untrimmed.
      if (!text::TrimSpace(item).empty()) out.push_back(std::move(item));
    }
    *this = std::move(out);
    return {};
  }
  if (n.kind == Kind::kScalar) {
    clear();
    // The whole scalar is one sentence and isn't split at commas, unlike in Words. Blank text
    // gives an empty list.
    if (!text::TrimSpace(n.value).empty()) push_back(n.value);
    return {};
  }
  return Fail(Sprintf("line %d: expected a sentence, or a list of sentences", n.line));
}

yaml::NodePtr Notes::MarshalYAML() const {
  yaml::NodePtr seq = yaml::NewSequence();
  for (const auto& s : *this) seq->content.push_back(yaml::NewString(s));
  return seq;
}

Status Words::UnmarshalYAML(const Node& n) {
  if (n.kind == Kind::kSequence) {
    std::vector<std::string> items;
    // Items of a sequence are taken whole, so one that contains a space or comma stays a single
    // word.
    if (Status s = yaml::Decode(n, items); !s) return s;
    assign(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    return {};
  }
  if (n.kind == Kind::kScalar) {
    Words out;
    std::string_view rest = n.value;
    // Splits at commas, spaces and tabs. "FR, MA" gives "FR", then an empty piece between comma
    // and space that is skipped, then "MA".
    while (!rest.empty()) {
      size_t cut = rest.find_first_of(", \t");
      std::string_view word = rest.substr(0, cut);
      if (!word.empty()) out.emplace_back(word);
      // Needed to stop after the last word: npos + 1 wraps to 0, so nothing would be removed and
      // the loop would never end.
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
    *this = std::move(out);
    return {};
  }
  return Fail(Sprintf("line %d: a list of words — [FR, MA] or \"FR, MA\"", n.line));
}

yaml::NodePtr Words::MarshalYAML() const {
  yaml::NodePtr seq = FlowSequence();
  for (const auto& w : *this) seq->content.push_back(yaml::NewString(w));
  return seq;
}

// ---- time formats ----

Result<std::string> TimeLayout(std::string_view format) {
  // No format gives an empty layout, not an error.
  if (format.empty()) return std::string();
  // Lower-cased for comparing names only; a custom layout is used as written, since letter case
  // matters in elements such as "Jan".
  std::string name = text::ToLower(format);
  if (name == "nginx" || name == "apache") return std::string("02/Jan/2006:15:04:05 -0700");
  // "_2" is a day padded with a space. This layout has no year, so a parsed time doesn't carry
  // one.
  if (name == "syslog") return std::string("Jan _2 15:04:05");
  if (name == "rfc3339") return std::string(timeutil::kRFC3339);
  if (name == "unix") return std::string("unix");
  // Formats the current time with the layout. Text without any time element comes out unchanged,
  // which is how a misspelled name such as "ngnix" is caught.
  std::string sample = timeutil::Time::Now().Format(format);
  if (sample == format) {
    return Fail(Sprintf("time_format %q contains no date or time element (known formats: %s)", format,
                        kTimeFormatNames));
  }
  // Reads the sample back, so a layout that can write a time but not parse it is refused at load.
  if (auto t = timeutil::Parse(format, sample); !t) {
    return Fail(Sprintf("time_format %q is neither a known format (%s) nor a valid reference-time layout: %v", format,
                        kTimeFormatNames, t.error()));
  }
  return std::string(format);
}

}  // namespace mw::agent::config
