// The report options every download reads from its query.
#include <algorithm>
#include <charconv>
#include <climits>

#include "api/report.h"
#include "net/url.h"
#include "text/text.h"

namespace mw::api {

namespace {

// A decimal integer as strconv.Atoi reads it (a sign allowed).
bool atoi(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    // from_chars takes no sign for an unsigned value, so the sign is dropped first; a second one,
    // as in +-5, then fails the parse.
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The parse must use up the whole text, so 5x is refused, and a magnitude past INT64_MAX is
  // refused before the cast and the negation below.
  if (ec != std::errc() || end != s.data() + s.size() || v > uint64_t{INT64_MAX}) return false;
  out = neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  return true;
}

}  // namespace

// Checks format, fields, lines and max in that order and returns at the first bad one, so error
// has to be read before the options, which are then only partly filled.
reportOptions reportOptionsOf(std::string_view raw_query, std::string& error) {
  static const std::set<std::string> kColumns = {"time", "server", "rule", "decision", "until", "origin", "target"};
  auto q = net::QueryValues(raw_query);
  reportOptions o;
  error.clear();
  o.format = q.Get("format");
  if (o.format.empty()) o.format = "csv";
  if (o.format != "csv" && o.format != "txt" && o.format != "json" && o.format != "list" && o.format != "xarf") {
    error = "format: csv, txt, json, list or xarf";
    return o;
  }
  o.fields = {"time", "server", "rule", "decision", "until"};
  if (std::string fields = q.Get("fields"); !fields.empty()) {
    // A given list replaces the default set instead of adding to it; fields=address or fields=,,
    // leaves it empty.
    o.fields.clear();
    for (std::string_view item : text::Split(fields, ",")) {
      item = text::TrimSpace(item);
      if (item.empty() || item == "address") continue;
      if (!kColumns.contains(std::string(item))) {
        error = "fields: time, server, rule, decision, until, origin, target (the address always)";
        return o;
      }
      o.fields.emplace(item);
    }
  }
  if (std::string lines = q.Get("lines"); !lines.empty()) {
    int64_t n = 0;
    if (!atoi(lines, n) || n < 0 || n > 20) {
      error = "lines: 0 to 20 per address";
      return o;
    }
    o.lines = static_cast<int>(n);
  }
  if (std::string max = q.Get("max"); !max.empty()) {
    int64_t n = 0;
    if (!atoi(max, n) || n < 1) {
      error = "max: a number of sanctions";
      return o;
    }
    // Clamped before the cast: 3000000000 becomes 2147483647 instead of wrapping to a negative
    // number.
    o.max = static_cast<int>(std::min<int64_t>(n, INT32_MAX));  // past that, no cap in effect
  }
  return o;
}

}  // namespace mw::api
