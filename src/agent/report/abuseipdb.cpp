/*
 * Turns reports and withdrawals into HTTP calls to AbuseIPDB and folds the answers into a few
 * outcome words. Report and Withdraw follow the same path: refuse incomplete input before any
 * request, build the request, send it through the configured or the shared fallback client, then
 * map the HTTP status to an outcome. The body is read for error texts and, on status 200, for one
 * number under "data". Report also reads the rate-limit headers, and it needs them before it looks
 * at the status, since the meaning of a 429 depends on the remaining count.
 */
#include "agent/report/abuseipdb.h"

#include <algorithm>
#include <charconv>

#include "base/format.h"
#include "http/client.h"
#include "http/within.h"
#include "json/reader.h"
#include "json/value.h"
#include "net/url.h"
#include "text/text.h"

namespace mw::agent::report {

namespace {

using namespace std::chrono_literals;

constexpr size_t kCommentBytes = 1024;
constexpr size_t kAnswerBytes = 64 << 10;
constexpr size_t kMaxCategories = 30;

const http::Client& clientOf(const std::shared_ptr<const http::Client>& c) {
  // One fallback serves all calls that bring no client. A function-local static is initialised
  // once even when several threads arrive together, and the object is not deleted, so no call
  // during process exit can find it destroyed.
  static const http::Client* fallback = [] {
    http::ClientOptions o;
    o.timeout = 5s;
    // The key rides in a header that libcurl would carry to wherever a
    // redirect leads; the provider's API answers where it is asked.
    o.max_redirects = 0;
    return new http::Client(o);
  }();
  return c ? *c : *fallback;
}

// Looks only inside the "data" object. Every way of not finding a number gives nullopt, which lets
// the callers keep their default of 0 without failing an accepted call.
std::optional<int64_t> numberAt(std::string_view body, std::string_view key) {
  auto v = json::Parse(body);
  if (!v) return std::nullopt;
  const json::Value* data = v->Find("data");
  if (data == nullptr) return std::nullopt;
  const json::Value* n = data->Find(key);
  if (n == nullptr || !n->IsNumber()) return std::nullopt;
  double d = 0;
  if (!json::internal::ParseFloat(n->text(), d)) return std::nullopt;
  return static_cast<int64_t>(d);
}

}  // namespace

timeutil::Time NextReset(const timeutil::Time& t) {
  timeutil::Time u = t.UTC();
  // The day is taken from the UTC form, and one past the month's end rolls over: 31 December plus
  // one becomes 1 January of the next year.
  return timeutil::Time::Date(u.Year(), static_cast<int>(u.Month()), u.Day() + 1, 0, 0, 0, 0, 0, "UTC");
}

std::string detailOf(std::string_view body) {
  auto v = json::Parse(body);
  if (!v) return "";
  const json::Value* errs = v->Find("errors");
  if (errs == nullptr) return "";
  std::string out;
  for (const json::Value& e : errs->array()) {
    const json::Value* d = e.Find("detail");
    const json::Value* t = e.Find("title");
    std::string text = d && d->IsString() ? d->text() : "";
    if (text.empty() && t && t->IsString()) text = t->text();
    // Entries with neither text are skipped before the separator is added, so a detail "x", a
    // title "y" and an empty entry give "x; y".
    if (text.empty()) continue;
    if (!out.empty()) out += "; ";
    out += text;
  }
  return out;
}

int64_t headerInt(const http::Header& h, std::string_view name, int64_t dflt) {
  std::string v(text::TrimSpace(h.Get(name)));
  if (v.empty()) return dflt;
  int64_t n = 0;
  // from_chars accepts a minus sign but no plus, so a leading plus is stepped over. Reading
  // front() needs the check for an empty value above.
  const char* b = v.data() + (v.front() == '+' ? 1 : 0);
  auto [ptr, ec] = std::from_chars(b, v.data() + v.size(), n);
  // The whole value has to be a number: "12abc" stops early and an overflowing value sets ec, and
  // both give dflt.
  if (ec != std::errc() || ptr != v.data() + v.size()) return dflt;
  return n;
}

std::string comment(std::string_view text) {
  std::string_view t = text::TrimSpace(text);
  if (t.size() <= kCommentBytes) return std::string(t);
  std::string s(t.substr(0, kCommentBytes));
  // Drop a character the cut left incomplete, byte by byte.
  for (;;) {
    // Steps back over at most three continuation bytes to the byte that should start the last
    // character.
    size_t i = s.size();
    size_t back = 0;
    while (i > 0 && back < 3 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) --i, ++back;
    if (i == 0) break;
    const unsigned char lead = static_cast<unsigned char>(s[i - 1]);
    // The length the lead byte announces, compared with the back + 1 bytes present. With 1022
    // letters and a "€" cut after two bytes, want is 3 against 2, then 3 against 1, so both bytes
    // go and the letter before them ends the loop.
    size_t want = lead >= 0xF0 && lead < 0xF8 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (lead >= 0xF8 || want <= back + 1) break;
    s.pop_back();
  }
  // Trimmed again because the cut can expose spaces that used to stand inside the text.
  return std::string(text::TrimSpace(s));
}

mw::Result<Result> AbuseIPDB::Report(const Context& ctx, const Submission& sub) const {
  // These early refusals set Remaining to 0, unlike the -1 that stands for a count the provider
  // did not give.
  if (Key.empty()) return Result{std::string(kUnauthorized), 0, "no API key configured", 0, 0, {}};
  if (!sub.IP.IsValid()) return Result{std::string(kMalformed), 0, "no address to report", 0, 0, {}};
  if (sub.Categories.empty()) {
    return Result{std::string(kMalformed), 0, "a report needs at least one category", 0, 0, {}};
  }
  // The cut counts entries as they come, repeated ones included.
  std::vector<Category> cats(sub.Categories.begin(),
                             sub.Categories.begin() + std::min(sub.Categories.size(), kMaxCategories));
  net::Values form;
  form.Set("ip", sub.IP.Unmap().String());
  form.Set("categories", IDs(cats));
  if (std::string c = comment(sub.Comment); !c.empty()) form.Set("comment", c);
  if (!sub.At.IsZero()) form.Set("timestamp", sub.At.UTC().Format("2006-01-02T15:04:05Z07:00"));

  http::ClientRequest req;
  req.method = "POST";
  req.url = Endpoint.empty() ? std::string(kReportEndpoint) : Endpoint;
  req.body = form.Encode();
  req.header.Set("Key", Key);
  req.header.Set("Accept", "application/json");
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  // Checked before sending so that a bad endpoint comes back as an error; a failure of the call
  // itself becomes an "unavailable" result below.
  if (auto u = net::ParseURL(req.url); !u) return Fail(Errorf("report: building the request: %w", u.error()));

  Result out;
  auto a = http::DoWithinCut(ctx, clientOf(Client), req, kAnswerBytes);
  if (!a) {
    out.Outcome = std::string(kUnavailable);
    out.Detail = a.error().message();
    out.Remaining = -1;
    return out;
  }
  // Read after the answer has arrived, so a Retry-After delay counts from then.
  const timeutil::Time now = Now ? Now() : timeutil::Time::Now();
  out.Remaining = static_cast<int>(headerInt(a->header, "X-RateLimit-Remaining", -1));
  out.Limit = static_cast<int>(headerInt(a->header, "X-RateLimit-Limit", 0));
  // Only a positive value counts; a reset header of 0 leaves ResetAt zero and lets Retry-After
  // decide.
  if (int64_t reset = headerInt(a->header, "X-RateLimit-Reset", 0); reset > 0) {
    out.ResetAt = timeutil::Time::Unix(reset).UTC();
  }
  if (out.ResetAt.IsZero()) {
    // Retry-After may also be an HTTP date, which is no integer, reads as 0 here and is ignored.
    if (int64_t after = headerInt(a->header, "Retry-After", 0); after > 0) {
      out.ResetAt = now.Add(std::chrono::seconds(after)).UTC();
    }
  }
  out.Detail = detailOf(a->body);
  switch (a->status) {
    case 200:
      out.Outcome = std::string(kAccepted);
      if (auto score = numberAt(a->body, "abuseConfidenceScore")) out.Score = static_cast<int>(*score);
      break;
    case 400:
    case 422:
      out.Outcome = std::string(kMalformed);
      break;
    case 401:
    case 403:
      out.Outcome = std::string(kUnauthorized);
      break;
    case 429:
      // A 429 means either a spent quota or a repeated report. An unsaid count is -1 and so falls
      // on the spent side; with 5 left it is a repeat.
      if (out.Remaining < 1) {
        out.Outcome = std::string(kExhausted);
        // Next midnight UTC is the last resort, when neither header gave a time.
        if (out.ResetAt.IsZero()) out.ResetAt = NextReset(now);
      } else {
        out.Outcome = std::string(kDuplicate);
      }
      break;
    default:
      out.Outcome = std::string(kUnavailable);
      if (out.Detail.empty()) out.Detail = "HTTP " + std::to_string(a->status);
  }
  return out;
}

mw::Result<Withdrawal> AbuseIPDB::Withdraw(const Context& ctx, const net::Addr& addr) const {
  if (Key.empty()) return Withdrawal{std::string(kUnauthorized), 0, "no API key configured"};
  if (!addr.IsValid()) return Withdrawal{std::string(kMalformed), 0, "no address to withdraw"};
  auto u = net::ParseURL(Endpoint.empty() ? std::string(kReportEndpoint) : Endpoint);
  if (!u) return Fail(Errorf("withdraw: endpoint: %w", u.error()));
  // "/api/v2/report" becomes "/api/v2/clear-address"; a path with another ending keeps it and gets
  // the new segment appended.
  if (u->path.ends_with("/report")) u->path.resize(u->path.size() - std::string_view("/report").size());
  u->path += "/clear-address";
  // The raw path belongs to the path before the rewrite, so it is dropped before String() builds
  // the URL.
  u->raw_path.clear();
  net::Values q;
  q.Set("ipAddress", addr.Unmap().String());
  // Replaces any query the configured endpoint had.
  u->raw_query = q.Encode();

  http::ClientRequest req;
  req.method = "DELETE";
  req.url = u->String();
  req.header.Set("Key", Key);
  req.header.Set("Accept", "application/json");
  auto a = http::DoWithinCut(ctx, clientOf(Client), req, kAnswerBytes);
  if (!a) return Withdrawal{std::string(kUnavailable), 0, a.error().message()};
  Withdrawal w;
  w.Detail = detailOf(a->body);
  switch (a->status) {
    case 200:
      w.Outcome = std::string(kAccepted);
      if (auto n = numberAt(a->body, "numReportsDeleted")) w.Removed = static_cast<int>(*n);
      break;
    case 400:
    case 422:
      w.Outcome = std::string(kMalformed);
      break;
    case 401:
    case 403:
      w.Outcome = std::string(kUnauthorized);
      break;
    // A 429 has no case of its own here and ends as "unavailable" with "HTTP 429" when the body
    // gives no detail.
    default:
      w.Outcome = std::string(kUnavailable);
      if (w.Detail.empty()) w.Detail = "HTTP " + std::to_string(a->status);
  }
  return w;
}

}  // namespace mw::agent::report
