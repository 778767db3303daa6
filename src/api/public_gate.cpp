// The public page's gate: the page switch, the request rate of each caller,
// and the captchas (built-in pictures, or a Turnstile token checked with
// the operator's secret).
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <chrono>
#include <memory>

#include "api/public.h"
#include "api/public_internal.h"
#include "api/reply.h"
#include "api/server.h"
#include "api/throttle.h"
#include "base/format.h"
#include "config/fleet.h"
#include "http/client.h"
#include "http/within.h"
#include "json/reader.h"
#include "json/value.h"
#include "log/log.h"
#include "net/url.h"

namespace mw::api {

namespace {

using namespace std::chrono_literals;
using http::Request;
using http::ResponseWriter;

// The answer of a Turnstile check is one small object; more is not it.
constexpr int64_t kTurnstileAnswer = 64 << 10;
// Handed to the client as its timeout in verifyTurnstile; a check that brings no answer counts as
// failed, so the visitor is refused.
constexpr auto kTurnstileTimeout = 10s;

// A uniform draw from 0 to n - 1 off the cryptographic random source.
std::optional<int> draw(int n) {
  // Bytes from limit up are drawn again, as a plain remainder would favour the low results. For n
  // = 9, 256 % 9 is 4 and limit is 252: each of 0 to 8 then stands for exactly 28 byte values. n
  // must lie in 1 to 256.
  const int limit = 256 - 256 % n;
  for (;;) {
    unsigned char b;
    if (RAND_bytes(&b, 1) != 1) return std::nullopt;
    if (b < limit) return b % n;
  }
}

// High nibble first, the order idOf reads back: the byte 167 becomes "a7", and a 12-byte id
// becomes 24 characters.
std::string hexOf(const uint8_t* b, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

// The bytes of a captcha id as issued: 24 lowercase hexadecimal digits.
std::optional<std::array<uint8_t, 12>> idOf(std::string_view text) {
  std::array<uint8_t, 12> out;
  // The length is settled before the loop, which indexes up to text[23] without further checks.
  if (text.size() != 2 * out.size()) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    // Capitals are refused too, so an id has one accepted spelling, the one hexOf writes.
    return -1;
  };
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

// The segments lit per digit, a to g.
constexpr bool kSegments[10][7] = {
    {1, 1, 1, 1, 1, 1, 0}, {0, 1, 1, 0, 0, 0, 0}, {1, 1, 0, 1, 1, 0, 1}, {1, 1, 1, 1, 0, 0, 1},
    {0, 1, 1, 0, 0, 1, 1}, {1, 0, 1, 1, 0, 1, 1}, {1, 0, 1, 1, 1, 1, 1}, {1, 1, 1, 0, 0, 0, 0},
    {1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 0, 1, 1},
};
// x (from the digit's origin), y, width, height of segments a to g.
constexpr int kGeometry[7][4] = {
    {6, 2, 18, 8}, {24, 8, 8, 36}, {24, 48, 8, 36}, {6, 84, 18, 8}, {0, 48, 8, 36}, {0, 8, 8, 36}, {6, 43, 18, 8},
};

void rect(std::string& out, int x, int y, int w, int h) {
  out += Sprintf("<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" rx=\"2\"/>", x, y, w, h);
}

// o is the x of the digit's left edge. A 1 lights segments b and c only: at o = 2 that is two bars
// at x = 26, from y = 8 and y = 48. A d outside 0 to 9 draws nothing.
void digit(std::string& out, int d, int o) {
  if (d < 0 || d > 9) return;
  for (int s = 0; s < 7; ++s) {
    if (kSegments[d][s]) rect(out, o + kGeometry[s][0], kGeometry[s][1], kGeometry[s][2], kGeometry[s][3]);
  }
}

}  // namespace

void publicAddr::DecodeJSON(json::Fields& f) {
  f.Field("value", Value);
  f.Field("ts", TS);
  f.Field("token", Token);
}

void publicAddr::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("value", Value).FieldOmitEmpty("ts", TS).FieldOmitEmpty("token", Token).EndObject();
}

void publicIn::DecodeJSON(json::Fields& f) {
  f.Field("value", Value);
  f.Field("kind", Kind);
  f.Field("note", Note);
  f.Field("email", Email);
  f.Field("captcha_id", CaptchaID);
  f.Field("answer", Answer);
  f.Field("turnstile", Turnstile);
  f.Field("ts", TS);
  f.Field("token", Token);
  f.Field("addresses", Addresses);
}

// Each digit is 32 units wide: the first spans x 2 to 34, the plus sign 58 to 88, the second 102
// to 134, inside a view box of 150. The label names no digits, so the sum is not in the text.
std::string captchaSVG(int first, int second) {
  std::string out =
      "<svg class=\"capsvg\" viewBox=\"0 0 150 94\" width=\"120\" height=\"46\" fill=\"currentColor\" role=\"img\" "
      "aria-label=\"arithmetic challenge\" xmlns=\"http://www.w3.org/2000/svg\">";
  digit(out, first, 2);
  rect(out, 58, 41, 30, 8);
  rect(out, 69, 30, 8, 30);
  digit(out, second, 102);
  out += "</svg>";
  return out;
}

// ---- publicState ----

bool publicState::allowed(std::string_view addr, const timeutil::Time& now) {
  std::string k = Throttle::key(addr);
  const int64_t t = now.UnixNano();
  const int64_t window = kRateWindow.count();
  std::lock_guard lock(mu_);
  auto it = rate_.find(k);
  if (it != rate_.end()) {
    auto& times = it->second->times;
    // The window slides: a request exactly 60 s old no longer counts. With 20 counted at seconds 0
    // to 19, one at second 30 is refused, and one at second 60 passes because the first has
    // dropped out.
    std::erase_if(times, [&](int64_t at) { return t - at >= window; });
    if (static_cast<int>(times.size()) >= kRateLimit) return false;
    times.push_back(t);
    // Splicing moves the node without invalidating the iterator held in rate_, and keeps the front
    // of the list the least recently counted key.
    rateOrder_.splice(rateOrder_.end(), rateOrder_, it->second);
    return true;
  }
  // The stalest key makes room: an address never resets another's count,
  // nor its own, by bringing new ones.
  if (rate_.size() >= kRateKeys && !rateOrder_.empty()) {
    // The map entry goes first, since its key is read from the list node that the next line
    // destroys.
    rate_.erase(rateOrder_.front().key);
    rateOrder_.pop_front();
  }
  // k is copied here and moved only on the next line; the other order would store an empty key in
  // the list, and eviction would then miss the map entry.
  rateOrder_.push_back({k, {t}, 0});
  rate_.emplace(std::move(k), std::prev(rateOrder_.end()));
  return true;
}

bool publicState::mayLog(std::string_view addr, const timeutil::Time& now) {
  std::string k = Throttle::key(addr);
  const int64_t t = now.UnixNano();
  std::lock_guard lock(mu_);
  auto it = rate_.find(k);
  // Without a rate entry there is nowhere to note the time, so the refusal may be logged.
  // publicGate counts the request before it refuses, so an entry normally exists.
  if (it == rate_.end()) return true;
  // A reference, so the assignment below updates the entry. Rate and captcha refusals of one key
  // share this minute.
  int64_t& logged = it->second->logged;
  if (logged != 0 && t - logged < timeutil::kMinute.count()) return false;
  logged = t;
  return true;
}

size_t publicState::captchaHash::operator()(const captchaID& id) const {
  // The id is random: its first bytes are a hash already.
  size_t h;
  // A copy rather than a cast, as the byte array need not be aligned for size_t.
  std::memcpy(&h, id.data(), sizeof h);
  return h;
}

std::pair<std::string, std::string> publicState::issueCaptcha(int a, int b, const timeutil::Time& now) {
  std::string svg = captchaSVG(a + 1, b + 1);
  captchaID id;
  // With no random id nothing is stored and the id returned is empty, which checkCaptcha turns
  // down by its length.
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) return {"", svg};
  const int64_t t = now.UnixNano();
  std::lock_guard lock(mu_);
  // Issued in time order, so the expired ones are at the front.
  while (!captchaOrder_.empty()) {
    auto it = captchas_.find(captchaOrder_.front());
    if (it != captchas_.end() && it->second.until >= t) break;
    if (it != captchas_.end()) captchas_.erase(it);
    captchaOrder_.pop_front();
  }
  // The sweep above frees expired entries only; when live ones alone fill the table, the oldest is
  // given up although it could still be answered.
  if (captchas_.size() >= kCaptchas && !captchaOrder_.empty()) {
    captchas_.erase(captchaOrder_.front());
    captchaOrder_.pop_front();
  }
  captchaOrder_.push_back(id);
  // The sum of the digits shown: a = 3 and b = 5 draw 4 + 6, and the answer is 10. pos lets
  // checkCaptcha unlink the id from the list without searching.
  captchas_[id] = captcha{a + b + 2, t + kCaptchaLife.count(), std::prev(captchaOrder_.end())};
  return {hexOf(id.data(), id.size()), std::move(svg)};
}

bool publicState::checkCaptcha(std::string_view id, int64_t answer, const timeutil::Time& now) {
  auto key = idOf(id);
  if (!key) return false;
  std::lock_guard lock(mu_);
  auto it = captchas_.find(*key);
  if (it == captchas_.end()) return false;
  // Copied out, because the deadline and the answer are still needed after the entry is erased.
  captcha c = it->second;
  // Erased before the answer is compared, so a wrong or late answer uses up the captcha as well,
  // and the few possible sums cannot be tried in turn. List and map must lose the id together.
  captchaOrder_.erase(c.pos);
  captchas_.erase(it);
  return now.UnixNano() < c.until && answer == c.answer;
}

std::optional<std::vector<std::string>> publicState::cachedNames(std::string_view addr,
                                                                 const timeutil::Time& now) {
  std::lock_guard lock(mu_);
  auto it = names_.find(std::string(addr));
  // No value means nothing usable is cached; an empty vector means a lookup found no names. An
  // expired entry also gives no value, and stays until keepNames overwrites it or clears the map.
  if (it == names_.end()) return std::nullopt;
  const auto life = it->second.names.empty() ? 5 * timeutil::kMinute : timeutil::kHour;
  if (now.Sub(it->second.at) >= life) return std::nullopt;
  return it->second.names;
}

void publicState::keepNames(std::string_view addr, std::vector<std::string> names, const timeutil::Time& now) {
  std::lock_guard lock(mu_);
  // Tested before the insert, so the map can hold 5,001 entries until the next call empties it.
  if (names_.size() > kNames) names_.clear();
  names_[std::string(addr)] = {std::move(names), now};
}

bool publicState::allowMail(const timeutil::Time& now, int64_t cap) {
  std::lock_guard lock(mu_);
  // A fixed window, not a sliding one: opened at 10:00, it keeps its count until a call at 11:00
  // or later restarts it from zero.
  if (now.Sub(mailSince_) >= timeutil::kHour) {
    mailSince_ = now;
    mailSent_ = 0;
  }
  if (mailSent_ >= cap) return false;
  ++mailSent_;
  return true;
}

size_t publicState::rateKeys() const {
  std::lock_guard lock(mu_);
  return rate_.size();
}

size_t publicState::captchas() const {
  std::lock_guard lock(mu_);
  return captchas_.size();
}

size_t publicState::names() const {
  std::lock_guard lock(mu_);
  return names_.size();
}

// ---- the Server's side ----

bool Server::publicAllowed(std::string_view addr) { return pub.allowed(addr, now()); }

std::pair<std::string, std::string> Server::newCaptcha() {
  // Draws of 0 to 8 become the digits 1 to 9 in issueCaptcha, so a zero is never shown.
  auto a = draw(9), b = draw(9);
  if (!a || !b) return {};
  return pub.issueCaptcha(*a, *b, now());
}

bool Server::checkCaptcha(std::string_view id, int64_t answer) { return pub.checkCaptcha(id, answer, now()); }

// Blocks for the outside call, so publicGate runs it from a deferred step. Every failure, be it
// transport, oversized answer or malformed JSON, comes back as false.
bool Server::verifyTurnstile(const Context& ctx, const std::string& secret, const std::string& token,
                             const std::string& remoteip) {
  if (token.empty()) return false;
  net::Values form;
  form.Set("secret", secret);
  form.Set("response", token);
  form.Set("remoteip", remoteip);
  http::ClientOptions o;
  o.timeout = kTurnstileTimeout;
  // The form carries the operator's secret, so it is not sent on to wherever a redirect points.
  o.max_redirects = 0;
  o.ca_pem = turnstileCA;
  http::Client client(o);
  http::ClientRequest req;
  req.method = "POST";
  req.url = turnstileVerifyURL;
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  req.body = form.Encode();
  auto got = http::DoWithin(ctx, client, std::move(req), kTurnstileAnswer);
  if (!got) return false;
  auto v = json::Parse(got->body);
  if (!v || !v->IsObject()) return false;
  const json::Value* success = v->Find("success");
  // Only the JSON boolean true passes; a string "true" or a number does not.
  return success != nullptr && success->IsBool() && success->bool_value();
}

void Server::refusePublic(http::ResponseWriter& w, std::string_view why, const std::string& addr) {
  // The logger is tested first, so that mayLog does not use up the key's minute when nothing can
  // be written.
  if (log != nullptr && pub.mayLog(addr, now())) log->Warn("public page refused", {{"why", why}, {"ip", addr}});
  if (why == "rate") {
    fail(w, http::kStatusTooManyRequests, "too many requests — try again in a minute");
  } else {
    fail(w, http::kStatusBadRequest, "captcha");
  }
}

void Server::publicGate(ResponseWriter& w, Request& r, const publicIn* body, const config::Public& settings,
                        publicNext next) {
  // A page that is switched off answers as not found before anything is counted.
  if (!settings.Enabled()) return http::NotFound(w, r);
  std::string addr = remoteAddr(r);
  // Counted ahead of the captcha, so wrong answers use up the caller's rate too.
  if (!publicAllowed(addr)) return refusePublic(w, "rate", addr);
  // Callers with no body to check pass null and are held to the rate alone.
  if (body == nullptr) return next(w, addr);
  const std::string mode = settings.CaptchaMode();
  if (mode == "builtin") {
    if (!checkCaptcha(body->CaptchaID, body->Answer)) return refusePublic(w, "captcha", addr);
    return next(w, addr);
  }
  if (mode != "turnstile") return next(w, addr);
  // An empty token is refused here, before it takes one of the 16 slots.
  if (body->Turnstile.empty()) return refusePublic(w, "captcha", addr);
  // The check waits for a slot of its own without a thread, and ends with
  // the visitor's request.
  w.Defer(pub.turnstileSlots, [this, done = r.done, secret = settings.TurnstileSecret, token = body->Turnstile,
                               addr, next = std::move(next)](ResponseWriter& out) {
    // Runs after publicGate has returned, so the closure owns copies of the secret, token and
    // address instead of pointing into body or settings. stop must outlive the check that uses its
    // context.
    requestStop stop(done);
    if (!verifyTurnstile(stop.ctx(), secret, token, addr)) return refusePublic(out, "captcha", addr);
    next(out, addr);
  });
}

std::optional<http::BodyLimit> Server::PublicHead(http::ResponseWriter&, http::Request&) {
  return http::BodyLimit{.max_bytes = kPublicBody};
}

void Server::handlePublicEnabled(ResponseWriter& w, Request&) {
  auto f = liveFleet();
  config::Public settings;
  // Without a live fleet the defaults of config::Public are reported.
  if (f) settings = f->Controller.Public;
  struct out {
    bool enabled;
    // A reference into settings, which outlives the ok call below.
    const std::string& language;
    void WriteJSON(json::Writer& jw) const {
      jw.BeginObject().Field("enabled", enabled).Field("language", language).EndObject();
    }
  };
  ok(w, out{settings.Enabled(), settings.Language});
}

}  // namespace mw::api
