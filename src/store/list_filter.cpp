// The one translation of a list filter into SQL over the sanctions table,
// shared by the list, its count, the facets, the series and the exports.
#include "store/list_filter.h"

#include <charconv>

#include "store/store.h"
#include "text/text.h"

namespace mw::store {
namespace {

// Only ASCII letters change; other bytes, UTF-8 included, pass through untouched whatever the
// locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Keeps empty pieces, so "a,,b" gives three and an empty text gives one empty piece; callers drop
// what they cannot use. The result holds views, not copies, so the text behind s has to outlive
// it.
std::vector<std::string_view> SplitCommas(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t i = s.find(',');
    out.push_back(text::TrimSpace(s.substr(0, i)));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

// Collects SQL text and bound values side by side. Placeholders are positional, so Arg calls must
// come in the order their "?" marks appear in the finished text.
class Builder {
 public:
  Condition c;
  void And(std::string_view cond) {
    c.sql += " AND ";
    c.sql += cond;
  }
  template <class T>
  void Arg(T v) {
    // Integers of each width are widened to int64_t and the rest becomes an owned string, so a
    // Condition does not depend on the filter or on temporaries staying alive.
    if constexpr (std::is_integral_v<T>) {
      c.args.emplace_back(static_cast<int64_t>(v));
    } else {
      c.args.emplace_back(std::string(v));
    }
  }
  // "col IN (?, ?, ...)" for n placeholders, or "col = ?" for one.
  static std::string In(std::string_view col, size_t n) {
    // The list must not be empty: n == 0 would give "IN ()", so callers check first and then add
    // exactly n values.
    if (n == 1) return std::string(col) + " = ?";
    return std::string(col) + " IN (" + placeholders(n) + ")";
  }
};

// The range of texts beginning with prefix, for a text made only of
// characters that have no case (digits, dots, colons, slashes): with it the
// value index serves a prefix search that LIKE alone would scan for.
bool CaselessPrefix(std::string_view prefix) {
  for (char c : prefix) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return false;
  }
  // The last byte must be below 0x7f because where() adds one to it to form the upper bound, and
  // the result has to stay within ASCII.
  return !prefix.empty() && static_cast<unsigned char>(prefix.back()) < 0x7f;
}

// Reads "AS64500", "as64500" or "64500" as 64500. Zero, a sign, trailing characters as in "12x"
// and numbers beyond 32 bits all give nullopt.
std::optional<uint32_t> ASNumber(std::string_view q) {
  if (q.starts_with("AS")) q.remove_prefix(2);
  if (q.starts_with("as")) q.remove_prefix(2);
  if (q.empty()) return std::nullopt;
  uint32_t n = 0;
  auto [end, ec] = std::from_chars(q.data(), q.data() + q.size(), n);
  if (ec != std::errc() || end != q.data() + q.size() || n == 0) return std::nullopt;
  return n;
}

}  // namespace

std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Gives "?, ?, ?" for 3 and an empty string for 0.
std::string placeholders(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
  return s;
}

// Blank pieces are dropped, so "de, ,fr" gives DE and FR, and a text of commas alone gives an
// empty list.
std::vector<std::string> countryCodes(std::string_view text) {
  std::vector<std::string> codes;
  for (std::string_view piece : SplitCommas(text)) {
    if (!piece.empty()) codes.push_back(upperASCII(piece));
  }
  return codes;
}

std::vector<sql::Arg> Condition::bind() const {
  std::vector<sql::Arg> out;
  out.reserve(args.size());
  for (const auto& a : args) {
    if (const int64_t* i = std::get_if<int64_t>(&a)) {
      out.emplace_back(*i);
    } else {
      out.emplace_back(std::get<std::string>(a));
    }
  }
  return out;
}

// Two conditions share a key when both SQL and values agree. The zero byte before each value keeps
// neighbours apart: "ab","c" and "a","bc" would otherwise run together as the same text.
std::string Condition::key() const {
  std::string k = sql;
  for (const auto& a : args) {
    k += '\0';
    if (const int64_t* i = std::get_if<int64_t>(&a)) {
      k += std::to_string(*i);
    } else {
      k += std::get<std::string>(a);
    }
  }
  return k;
}

// Tells whether a search text could be the start of an IP address or network, so a partial "10.0."
// counts. A text with a colon needs only hex digits, colons, dots and slashes. Without a colon it
// needs a dot, so a bare "10" is not addressish and can still match as an AS number.
bool addressish(std::string_view t) {
  auto all = [&](auto ok) {
    for (char c : t) {
      if (!ok(c)) return false;
    }
    return true;
  };
  if (t.find(':') != std::string_view::npos) {
    return all([](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
             c == ':' || c == '.' || c == '/';
    });
  }
  if (t.find('.') == std::string_view::npos) return false;
  if (!all([](char c) { return (c >= '0' && c <= '9') || c == '.' || c == '/'; })) return false;
  // Digit groups are checked before the slash only, and by length rather than value: "1234.5"
  // fails, while "999.1" passes.
  std::string_view head = t.substr(0, t.find('/'));
  size_t group = 0;
  for (char c : head) {
    if (c == '.') {
      group = 0;
    } else if (++group > 3) {
      return false;
    }
  }
  return true;
}

// Each filter that is set adds one or more AND terms, with its values pushed in the same order as
// its placeholders. Unset filters add nothing, apart from Copies and ListBlocks, which narrow the
// list by default.
Condition ListFilter::where(const timeutil::Time& now) const {
  Builder b;
  // An always-true start lets each later term begin with " AND " without asking whether it is the
  // first.
  b.c.sql = "1=1";
  if (Copies == "only") {
    b.And("sanctions.rule LIKE 'fleet:%'");
  } else if (Copies != "include") {
    // Any value other than "only" or "include", the empty default among them, hides the fleet
    // rows.
    b.And("sanctions.rule NOT LIKE 'fleet:%'");
  }
  if (ListBlocks != "include") {
    b.And("(sanctions.rule != 'manual' OR NOT EXISTS (SELECT 1 FROM list_orders lo "
          "WHERE lo.value = sanctions.value))");
  }
  if (!Agent.empty()) {
    b.And("sanctions.agent = ?");
    b.Arg(Agent);
  }
  if (!Agents.empty()) {
    b.And(Builder::In("sanctions.agent", Agents.size()));
    for (const std::string& a : Agents) b.Arg(a);
  }
  for (const std::string& r : ExcludeRules) {
    if (r.empty()) continue;
    b.And("sanctions.rule != ?");
    b.Arg(r);
  }
  for (const std::string& c : ExcludeCountries) {
    if (c.empty()) continue;
    b.And("sanctions.country != ?");
    b.Arg(upperASCII(c));
  }
  for (uint32_t a : ExcludeASNs) {
    if (a == 0) continue;
    b.And("sanctions.asn != ?");
    b.Arg(a);
  }
  // Each name and value pair gets its own NOT EXISTS, so a row is dropped as soon as one of the
  // pairs is in its evidence.
  for (const auto& [name, values] : ExcludeFields) {
    if (name.empty()) continue;
    for (const std::string& v : values) {
      if (v.empty()) continue;
      b.And("NOT EXISTS (SELECT 1 FROM evidence_fields xf WHERE xf.sanction_id = sanctions.id "
            "AND xf.name = ? AND xf.value = ?)");
      b.Arg(name);
      b.Arg(v);
    }
  }
  if (!Rule.empty()) {
    b.And("sanctions.rule LIKE ? ESCAPE '\\'");
    b.Arg("%" + like(Rule) + "%");
  }
  if (!Rules.empty()) {
    b.And(Builder::In("sanctions.rule", Rules.size()));
    for (const std::string& r : Rules) b.Arg(r);
  }
  if (!Country.empty()) {
    std::vector<std::string> codes = countryCodes(Country);
    // A Country such as "," yields no codes and then sets no condition, instead of an empty IN
    // list.
    if (!codes.empty()) {
      b.And(Builder::In("sanctions.country", codes.size()));
      for (const std::string& c : codes) b.Arg(c);
    }
  }
  if (ASN != 0) {
    b.And("sanctions.asn = ?");
    b.Arg(ASN);
  }
  if (!ASNs.empty()) {
    b.And(Builder::In("sanctions.asn", ASNs.size()));
    for (uint32_t a : ASNs) b.Arg(a);
  }
  {
    // Works on a copy because the single Field and FieldValue pair is merged in. If Fields already
    // has that name, the value joins its alternatives: path=a plus path=b becomes one test for a
    // or b. Different names must all match.
    std::map<std::string, std::vector<std::string>> fields = Fields;
    if (!Field.empty() && !FieldValue.empty()) fields[Field].push_back(FieldValue);
    for (const auto& [name, values] : fields) {  // ascending byte order
      std::vector<std::string_view> vs;
      for (const std::string& v : values) {
        // Empty values go before the placeholders are counted, so count and bound values agree.
        if (!v.empty()) vs.push_back(v);
      }
      if (name.empty() || vs.empty()) continue;
      b.And("EXISTS (SELECT 1 FROM evidence_fields ff WHERE ff.sanction_id = sanctions.id AND "
            "ff.name = ? AND " +
            Builder::In("ff.value", vs.size()) + ")");
      b.Arg(name);
      for (std::string_view v : vs) b.Arg(v);
    }
  }
  if (std::string_view q = text::TrimSpace(Query); !q.empty()) {
    std::string escaped = like(q);
    if (addressish(q)) {
      if (CaselessPrefix(q)) {
        // Same rows as the LIKE alone, read through the value index.
        std::string high(q);
        high.back() = static_cast<char>(high.back() + 1);
        b.And("sanctions.value >= ? AND sanctions.value < ?");
        b.Arg(q);
        b.Arg(high);
      }
      b.And("sanctions.value LIKE ? ESCAPE '\\'");
      b.Arg(escaped + "%");
    } else {
      // Values are bound while the OR group is still being built. That works because no other term
      // is added to the builder until the group is closed.
      std::string g = "(sanctions.value LIKE ? ESCAPE '\\'";
      b.Arg(escaped + "%");
      std::string contains = "%" + escaped + "%";
      for (std::string_view col : {"sanctions.rule", "sanctions.agent", "sanctions.as_name", "sanctions.city"}) {
        g += " OR " + std::string(col) + " LIKE ? ESCAPE '\\'";
        b.Arg(contains);
      }
      g += " OR EXISTS (SELECT 1 FROM evidence_fields tf WHERE tf.sanction_id = sanctions.id AND "
           "tf.name = 'target' AND tf.value LIKE ? ESCAPE '\\')";
      b.Arg(contains);
      g += " OR EXISTS (SELECT 1 FROM evidence ev WHERE ev.sanction_id = sanctions.id AND "
           "ev.raw LIKE ? ESCAPE '\\')";
      b.Arg(contains);
      // Two characters in a single case, "de" or "DE", are also tried as a country code; mixed
      // "De" is not.
      if (q.size() == 2 && (upperASCII(q) == q || Lower(q) == q)) {
        g += " OR sanctions.country = ?";
        b.Arg(upperASCII(q));
      }
      if (auto asn = ASNumber(q)) {
        g += " OR sanctions.asn = ?";
        b.Arg(*asn);
      }
      b.And(g + ")");
    }
  }
  // The listed words are alternatives joined by OR. Unknown words are skipped, and if none is
  // known State does not restrict the list.
  if (!State.empty()) {
    std::vector<std::string> terms;
    int64_t t = now.Unix();
    for (std::string_view w : SplitCommas(State)) {
      std::string cond;
      // True while the term has one "?" for the current time; terms without it must clear the
      // flag, or the later values would shift by one.
      bool timed = true;
      if (w == "bans") {
        cond = "sanctions.enforced = 1", timed = false;
      } else if (w == "none") {
        // Matches no row, so "none" alone gives an empty list and beside other words adds nothing.
        cond = "0", timed = false;
      } else if (w == "past") {
        // An end time equal to now counts as over: with end_at 100 and now 100 the row is past and
        // not active.
        cond = "(sanctions.enforced = 1 AND (sanctions.state = 'lifted' OR sanctions.end_at <= ?))";
      } else if (w == "active") {
        cond = "(sanctions.state = 'active' AND sanctions.enforced = 1 AND sanctions.end_at > ?)";
      } else if (w == "lifted") {
        cond = "sanctions.state = 'lifted'", timed = false;
      } else if (w == "expired") {
        cond = "(sanctions.state = 'active' AND sanctions.enforced = 1 AND sanctions.end_at <= ?)";
      } else if (w == "recorded") {
        cond = "sanctions.enforced = 0", timed = false;
      } else if (w == "recorded_past") {
        cond = "(sanctions.enforced = 0 AND sanctions.end_at <= ?)";
      } else if (w == "recorded_active") {
        cond = "(sanctions.enforced = 0 AND sanctions.end_at > ?)";
      } else {
        continue;
      }
      if (timed) b.Arg(t);
      terms.push_back(std::move(cond));
    }
    if (!terms.empty()) {
      std::string g = "(";
      for (size_t i = 0; i < terms.size(); ++i) g += (i ? " OR " : "") + terms[i];
      b.And(g + ")");
    }
  }
  if (Regime == "prod") {
    b.And("sanctions.enforced = 1");
  } else if (Regime == "test") {
    b.And("sanctions.enforced = 0");
  }
  if (!Since.IsZero()) {
    b.And("sanctions.start_at >= ?");
    b.Arg(Since.Unix());
  }
  if (!Until.IsZero()) {
    b.And("sanctions.start_at <= ?");
    b.Arg(Until.Unix());
  }
  // A member of a local object is not moved implicitly, so without std::move the text and values
  // would be copied.
  return std::move(b.c);
}

// Forces the start-time index when Since lies at most 48 hours back or in the future. SQLite
// refuses to prepare a statement whose INDEXED BY index cannot be used, so pair this with where()
// of the same filter, which then includes the start_at bound.
std::string ListFilter::from(const timeutil::Time& now) const {
  if (!Since.IsZero() && now.Unix() - Since.Unix() <= 48 * 3600) {
    return "sanctions INDEXED BY sanctions_start";
  }
  return "sanctions";
}

bool ListFilter::plain() const {
  return Agent.empty() && Agents.empty() && Rule.empty() && Query.empty() && Country.empty() &&
         ASN == 0 && ASNs.empty() && Field.empty() && ExcludeRules.empty() &&
         ExcludeCountries.empty() && ExcludeASNs.empty() && ExcludeFields.empty() &&
         Copies.empty() && ListBlocks.empty();
}

// Applies the country and ASN exclusions of where() to a single origin in memory. Case is ignored,
// as where() upper-cases the codes, and empty or zero entries are skipped in both, so an unknown
// ASN of 0 is never excluded by number.
bool ListFilter::excludesOrigin(std::string_view country, uint32_t asn) const {
  for (const std::string& c : ExcludeCountries) {
    if (!c.empty() && text::EqualFold(c, country)) return true;
  }
  for (uint32_t a : ExcludeASNs) {
    if (a != 0 && a == asn) return true;
  }
  return false;
}

}  // namespace mw::store
