/*
 * Asks AbuseIPDB how it rates one address and turns the JSON answer into a store record. Check
 * reduces the given text to a single address, sends the request with the key in a header, takes
 * the allowance counters from the response headers, and only then judges the status and decodes
 * the body through checkAnswer and checkData. Remaining reads the counters back later, without a
 * request.
 */
#include "reputation/reputation.h"

#include <charconv>

#include "base/format.h"
#include "http/client.h"
#include "http/within.h"
#include "json/reader.h"
#include "net/addr.h"
#include "net/url.h"
#include "text/text.h"

namespace mw::reputation {

const ErrorKind ErrNoKey{"no AbuseIPDB key on the controller — put one in secrets.yaml (abuseipdb: {key: …})"};

namespace {

using namespace std::chrono_literals;

constexpr size_t kAnswerBytes = 1 << 20;

// The reference lasts as long as the caller's shared_ptr, or until the process ends for the
// fallback. The fallback is built once, on first use and under the lock of static initialisation,
// and is not destroyed, so a check running during shutdown still finds it.
const http::Client& clientOf(const std::shared_ptr<const http::Client>& c) {
  static const http::Client* fallback = [] {
    http::ClientOptions o;
    o.timeout = 15s;
    // The key rides in a header that libcurl would carry to wherever a
    // redirect leads; the provider's API answers where it is asked.
    o.max_redirects = 0;
    return new http::Client(o);
  }();
  return c ? *c : *fallback;
}

// The "data" object of a check answer; other keys are ignored.
struct checkData {
  std::string ipAddress;
  int abuseConfidenceScore = 0;
  int totalReports = 0;
  int numDistinctUsers = 0;
  std::string lastReportedAt;
  std::string isp, usageType, domain, countryCode;
  bool isTor = false;
  // Optional because the provider may send null here; Check reads an absent value as false.
  std::optional<bool> isWhitelisted;
  void DecodeJSON(json::Fields& f) {
    f.Field("ipAddress", ipAddress);
    f.Field("abuseConfidenceScore", abuseConfidenceScore);
    f.Field("totalReports", totalReports);
    f.Field("numDistinctUsers", numDistinctUsers);
    f.Field("lastReportedAt", lastReportedAt);
    f.Field("isp", isp);
    f.Field("usageType", usageType);
    f.Field("domain", domain);
    f.Field("countryCode", countryCode);
    f.Field("isTor", isTor);
    f.Field("isWhitelisted", isWhitelisted);
  }
};
struct checkAnswer {
  checkData data;
  void DecodeJSON(json::Fields& f) { f.Field("data", data); }
};

// The whole trimmed text must be a number: "998" gives 998, while "", "99x" and a value beyond
// int64 give nothing, which leaves the stored counter as it was.
std::optional<int64_t> decimal(std::string_view v) {
  v = text::TrimSpace(v);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return n;
}

}  // namespace

std::pair<int64_t, int64_t> Remaining(const Client* c) { return c ? c->Remaining() : std::pair<int64_t, int64_t>{-1, 0}; }

Result<store::Reputation> Client::Check(const Context& ctx, std::string_view value) const {
  if (Key.empty()) return Fail(Error(ErrNoKey));
  net::Addr addr;
  if (auto a = net::ParseAddr(value)) {
    addr = *a;
  } else if (auto p = net::ParsePrefix(value)) {
    addr = p->addr();
  } else {
    return Fail(Errorf("%q is not an address", value));
  }
  addr = addr.Unmap();
  net::Values q;
  q.Set("ipAddress", addr.String());
  q.Set("maxAgeInDays", std::to_string(Window < 1 ? 90 : Window));
  http::ClientRequest req;
  req.url = (Endpoint.empty() ? std::string(kCheckEndpoint) : Endpoint) + "?" + q.Encode();
  req.header.Set("Key", Key);
  req.header.Set("Accept", "application/json");
  req.header.Set("User-Agent", "moatwarden-controller");
  auto resp = http::DoWithinCut(ctx, clientOf(HTTP), req, kAnswerBytes);
  if (!resp) return Fail(resp.error());
  // Stored ahead of the status checks, so a 429 or another refusal that carries these headers
  // still updates the counters.
  if (auto n = decimal(resp->header.Get("X-RateLimit-Remaining"))) remaining_.store(*n);
  if (auto n = decimal(resp->header.Get("X-RateLimit-Limit"))) limit_.store(*n);
  if (resp->status == 429) return Fail("AbuseIPDB: the day's checks are spent (429)");
  if (resp->status == 401) return Fail("AbuseIPDB refused the key (401)");
  if (resp->status < 200 || resp->status > 299) return Fail(Errorf("AbuseIPDB answered %d", resp->status));
  checkAnswer a;
  auto v = json::Parse(resp->body);
  if (!v) return Fail(Errorf("AbuseIPDB: unreadable answer: %w", v.error()));
  json::Decoder d(false);
  d.Decode(*v, a);
  // Decode reports a field of the wrong type through status(), so this has to pass before anything
  // in a is used.
  if (auto st = d.status(); !st) return Fail(Errorf("AbuseIPDB: unreadable answer: %w", st.error()));

  const checkData& x = a.data;
  store::Reputation r;
  r.Value = std::string(value);
  r.Score = x.abuseConfidenceScore;
  r.Reports = x.totalReports;
  r.Users = x.numDistinctUsers;
  r.ISP = x.isp;
  r.Usage = x.usageType;
  r.Domain = x.domain;
  r.Country = x.countryCode;
  r.Tor = x.isTor;
  r.Whitelisted = x.isWhitelisted.value_or(false);
  // A missing or unreadable time leaves LastReported at its zero value and does not fail the
  // check.
  if (!x.lastReportedAt.empty()) {
    if (auto t = timeutil::ParseRFC3339(x.lastReportedAt)) r.LastReported = t->UTC();
  }
  r.CheckedAt = (Now ? Now() : timeutil::Time::Now()).UTC();
  return r;
}

}  // namespace mw::reputation
