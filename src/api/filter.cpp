// The sanction filter every sanction view reads from its query string.
#include <charconv>
#include <climits>

#include "api/reply.h"
#include "api/server.h"
#include "api/views.h"
#include "net/url.h"
#include "store/list_filter.h"
#include "text/text.h"

namespace mw::api {

// Turns the query string into the store::ListFilter that the sanction views work from. listFilter
// copies the plain parameters, splits lists with csv, and checks states, network numbers and
// times, sending a 400 itself at the first bad one. csv trims pieces, drops empty ones and stops
// once it holds 64. The number helpers differ on bad input: intWithin returns the caller's
// fallback, parseASN reports failure and atoiOrZero gives 0.
std::vector<std::string> csv(std::string_view text) {
  std::vector<std::string> out;
  while (out.size() < 64) {
    size_t comma = text.find(',');
    std::string_view piece = text::TrimSpace(text.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// The whole text must be a number in range. "12x", "+5", an empty text and a value outside lo to
// hi all return fallback rather than the nearest bound.
int intWithin(std::string_view text, int lo, int hi, int fallback) {
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < lo || n > hi) return fallback;
  return n;
}

// Takes 3215, AS3215 and as3215. A number above 4294967295 fails in from_chars, while 0 is
// accepted and left to the caller to judge.
bool parseASN(std::string_view text, uint32_t& out) {
  std::string up = store::upperASCII(text);
  std::string_view s = up;
  if (s.starts_with("AS")) s.remove_prefix(2);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

namespace {

constexpr std::string_view kStateWords[] = {"active",          "expired", "past",     "lifted",
                                            "bans",            "recorded", "recorded_active",
                                            "recorded_past",   "none",     "all"};

// A decimal integer as Go's strconv.Atoi reads it, 0 when it is none, the
// nearest bound of int when it is too large.
int atoiOrZero(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    // Stops growing v once it is well past int, so the 64-bit value cannot overflow however many
    // digits follow. Twelve nines stop at 99999999999, which the bounds below turn into INT_MAX;
    // the loop still runs on to reject a later non-digit.
    if (v <= (int64_t{INT_MAX} + 1) * 10) v = v * 10 + (c - '0');
  }
  if (neg) v = -v;
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

}  // namespace

// On false the reply has been sent and f is only partly filled, so the caller must return without
// using it.
bool Server::listFilter(http::ResponseWriter& w, const http::Request& r, store::ListFilter& f) {
  net::Values q = net::QueryValues(r.raw_query);
  f = store::ListFilter{};
  f.Agent = q.Get("agent");
  f.Rule = q.Get("rule");
  f.Query = q.Get("q");
  f.State = q.Get("state");
  f.Country = q.Get("country");
  f.Regime = q.Get("regime");
  f.ExcludeRules = csv(q.Get("exclude"));
  f.Copies = q.Get("copies");
  f.ListBlocks = q.Get("list_blocks");
  f.ExcludeCountries = csv(q.Get("exclude_country"));
  for (const std::string& piece : csv(q.Get("exclude_asn"))) {
    uint32_t n = 0;
    // Unreadable pieces and 0 are skipped silently here, whereas a bad piece in asn ends the
    // request with a 400.
    if (parseASN(piece, n) && n != 0) f.ExcludeASNs.push_back(n);
  }
  for (const char* name : {"user", "target"}) {
    auto list = csv(q.Get(std::string("exclude_") + name));
    if (!list.empty()) f.ExcludeFields[name] = std::move(list);
  }
  // Splits at the first colon, so user:a:b means field user with value a:b. Without a colon the
  // parameter is ignored.
  if (std::string field = q.Get("field"); field.find(':') != std::string::npos) {
    size_t colon = field.find(':');
    f.Field = field.substr(0, colon);
    f.FieldValue = field.substr(colon + 1);
  }
  for (const char* name : {"user", "target"}) {
    auto list = csv(q.Get(name));
    if (!list.empty()) f.Fields[name] = std::move(list);
  }
  f.Rules = csv(q.Get("rules"));
  // Comes before the check below, so active=1 replaces whatever state said, even an unknown word.
  if (q.Get("active") == "1") f.State = "active";
  // Only checks the words; f.State keeps the text as sent, spaces included. An empty state passes.
  for (std::string_view piece = f.State;;) {
    size_t comma = piece.find(',');
    std::string_view word = text::TrimSpace(piece.substr(0, comma));
    if (!word.empty() && std::find(std::begin(kStateWords), std::end(kStateWords), word) == std::end(kStateWords)) {
      fail(w, http::kStatusBadRequest,
           "state is one or more of active, past, recorded, recorded_active, recorded_past, bans, expired, "
           "lifted, all — comma-separated (none: no sanction)");
      return false;
    }
    if (comma == std::string_view::npos) break;
    piece.remove_prefix(comma + 1);
  }
  if (std::string asn = q.Get("asn"); !asn.empty()) {
    std::vector<uint32_t> numbers;
    for (std::string_view piece = asn;;) {
      size_t comma = piece.find(',');
      std::string_view item = text::TrimSpace(piece.substr(0, comma));
      if (!item.empty()) {
        uint32_t n = 0;
        if (!parseASN(item, n)) {
          fail(w, http::kStatusBadRequest, "asn is a number (AS3215 or 3215), or several comma-separated");
          return false;
        }
        numbers.push_back(n);
      }
      if (comma == std::string_view::npos) break;
      piece.remove_prefix(comma + 1);
    }
    // One number goes to ASN and several to ASNs, never both; asn=, holds no number and sets
    // neither.
    if (numbers.size() == 1) {
      f.ASN = numbers[0];
    } else if (numbers.size() > 1) {
      f.ASNs = std::move(numbers);
    }
  }
  for (const char* name : {"since", "until"}) {
    std::string v = q.Get(name);
    // A missing bound stays the zero time, which the facet code tests with IsZero.
    if (v.empty()) continue;
    auto t = timeutil::ParseRFC3339(v);
    if (!t) {
      fail(w, http::kStatusBadRequest, std::string(name) + " is an RFC 3339 time");
      return false;
    }
    (std::string_view(name) == "since" ? f.Since : f.Until) = *t;
  }
  f.Limit = atoiOrZero(q.Get("limit"));
  f.Offset = atoiOrZero(q.Get("offset"));
  return true;
}

}  // namespace mw::api
