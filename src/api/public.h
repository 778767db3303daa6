// The public unblock page's records and the console's memory of it: the
// request rate of each caller, the built-in captchas, the reverse-name
// cache, and the slots its slow outside calls wait for.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/signal.h"
#include "timeutil/duration.h"
#include "timeutil/time.h"

namespace mw::json {
class Fields;
class Writer;
}  // namespace mw::json
namespace mw::config {
struct Public;
}
namespace mw::http {
struct Request;
class ResponseWriter;
}

namespace mw::api {

// One address of a self-unblock, with its detection proof.
struct publicAddr {
  static constexpr std::string_view kJSONName = "api.publicAddr";
  std::string Value;
  int64_t TS = 0;
  std::string Token;
  void DecodeJSON(json::Fields& f);
  // Keys value (always), ts and token (left out when empty).
  void WriteJSON(json::Writer& w) const;
};

// The JSON body of the public POST routes; every key optional.
struct publicIn {
  static constexpr std::string_view kJSONName = "api.publicIn";
  std::string Value, Kind, Note, Email;
  std::string CaptchaID;
  int64_t Answer = 0;
  std::string Turnstile;
  int64_t TS = 0;
  std::string Token;
  std::vector<publicAddr> Addresses;
  void DecodeJSON(json::Fields& f);
};

// A log line shown to the visitor.
struct publicLine {
  timeutil::Time At;
  std::string Raw;  // cut to 300 bytes at a character boundary, then "…"
  void WriteJSON(json::Writer& w) const;
};

// A rule behind the bans in force, as the visitor sees it.
struct publicReason {
  std::string Rule;
  std::string Description;
  timeutil::Time At;  // start of the newest ban in force under the rule
  std::vector<std::string> Sites;
  void WriteJSON(json::Writer& w) const;
};

// Whether and why an address is banned by the fleet.
struct publicStatus {
  std::string Value;
  bool Banned = false;
  int64_t Machines = 0;
  std::optional<timeutil::Time> Since, Until;
  int64_t Recent = 0;  // covering bans begun in the last 30 days
  std::optional<timeutil::Time> Last;
  std::vector<publicLine> Lines;
  std::vector<publicReason> Reasons;
  bool Own = false;
  // The members, in their order, into an object already begun.
  void WriteMembers(json::Writer& w) const;
  void WriteJSON(json::Writer& w) const;
};

// The console's in-memory state of the public page: one per console, empty
// at start, never stored. Thread-safe; every map is bounded.
class publicState {
 public:
  static constexpr int kRateLimit = 20;  // counted requests per key and window
  static constexpr timeutil::Duration kRateWindow = std::chrono::seconds(60);
  static constexpr size_t kRateKeys = 10000;
  static constexpr timeutil::Duration kCaptchaLife = std::chrono::minutes(10);
  static constexpr size_t kCaptchas = 50000;
  static constexpr size_t kNames = 5000;

  publicState() = default;
  publicState(const publicState&) = delete;
  publicState& operator=(const publicState&) = delete;

  // Counts one request of addr at now and says whether it is within the
  // rate: false once its key (the IPv4 address, the IPv6 /64) counted 20 in
  // the last 60 s; a refused request is not counted. At 10,000 keys a new
  // one takes the place of the least recently counted.
  bool allowed(std::string_view addr, const timeutil::Time& now);
  // Whether a refusal of addr may be logged at now: once per key and minute.
  bool mayLog(std::string_view addr, const timeutil::Time& now);

  // Issues a captcha of the digits a + 1 and b + 1 (a, b in 0..8) at now:
  // its id (24 hex characters) and picture. Expired ones are dropped first,
  // and past 50,000 the oldest.
  std::pair<std::string, std::string> issueCaptcha(int a, int b, const timeutil::Time& now);
  // Checks and consumes captcha id: true only for a known id, before its
  // deadline, with the right sum.
  bool checkCaptcha(std::string_view id, int64_t answer, const timeutil::Time& now);

  // The cached reverse names of addr at now: kept an hour when there are
  // some, 5 minutes when there are none.
  std::optional<std::vector<std::string>> cachedNames(std::string_view addr, const timeutil::Time& now);
  // Keeps names of addr as found at now; past 5,000 entries the cache
  // starts afresh.
  void keepNames(std::string_view addr, std::vector<std::string> names, const timeutil::Time& now);

  // Sizes of the maps (tests, the service's debug line).
  size_t rateKeys() const;
  size_t captchas() const;
  size_t names() const;

  // Counts one visitor mail at now: false once cap were started in the
  // hour window, which opens at the first mail an hour or more after the
  // last window opened.
  bool allowMail(const timeutil::Time& now, int64_t cap);

  // Turnstile checks in flight wait for one of these without a thread.
  http::Semaphore turnstileSlots{16};
  // Reverse lookups in flight; one that finds none free is skipped.
  http::Semaphore rdnsSlots{8};
  // The deferred step of a lookup holding an rdnsSlots slot: never waits,
  // as there are as many.
  http::Semaphore rdnsSteps{8};

 private:
  struct rateEntry {
    std::string key;
    std::vector<int64_t> times;  // Unix nanoseconds, oldest first
    int64_t logged = 0;          // last refusal logged; 0 none
  };
  // A captcha's id as its 12 bytes: 50,000 of them stay a few MiB.
  using captchaID = std::array<uint8_t, 12>;
  struct captchaHash {
    size_t operator()(const captchaID& id) const;
  };
  struct captcha {
    int answer = 0;
    int64_t until = 0;  // Unix nanoseconds
    std::list<captchaID>::iterator pos;
  };
  struct namesEntry {
    std::vector<std::string> names;
    timeutil::Time at;
  };

  mutable std::mutex mu_;
  std::list<rateEntry> rateOrder_;  // least recently counted first
  std::unordered_map<std::string, std::list<rateEntry>::iterator> rate_;
  std::list<captchaID> captchaOrder_;  // oldest first
  std::unordered_map<captchaID, captcha, captchaHash> captchas_;
  std::unordered_map<std::string, namesEntry> names_;
  timeutil::Time mailSince_;  // the visitor-mail window; zero before the first
  int64_t mailSent_ = 0;
};

// The picture of first + second (digits 0 to 9): an SVG of rectangles.
std::string captchaSVG(int first, int second);

// The detection token of address at ts: 64 lowercase hex digits of
// HMAC-SHA256 keyed by secret over "address|ts".
std::string detectToken(std::string_view secret, std::string_view address, int64_t ts);
// Whether an outside detection endpoint sharing secret vouches for a's
// value at now (its ts within 10 minutes).
bool provenByDetector(std::string_view secret, const publicAddr& a, const timeutil::Time& now);

// The visitor-facing name of a rule: "fleet:web1/ssh-brute" is "ssh-brute".
std::string publicRule(std::string_view rule);

// The visitor's language: the configured one, else the query's lang, else
// the first Accept-Language entry the phrase table has, else "en".
std::string pageLang(const config::Public& pub, const http::Request& r);
// 16 random bytes in standard base64 without padding (22 characters).
std::string newNonce();
// scheme "://" host (with port) of an absolute URL; "" otherwise.
std::string originOf(std::string_view url);

// An address without the suffix of a single address: one trailing "/32",
// then one trailing "/128".
std::string_view bareAddress(std::string_view value);
// A User-Agent as stored and mailed: its first 512 bytes, not ending inside
// a character.
std::string cutUserAgent(std::string_view ua);

// A console account a notice goes to.
struct recipient {
  std::string Account;  // the name as stored
  std::string Email;
};

// What an unsubscribe link names.
struct unsubscribeFor {
  std::string kind;
  std::string who;  // an account name, or a desk's address for "abuse"
};

// Writes an unsubscribe page: status, title (escaped) as title and heading,
// body (HTML, as given) in one card.
void unsubPage(http::ResponseWriter& w, int status, std::string_view title, std::string_view body);

// A visitor's e-mail address as one plain mailbox of at most 254 bytes
// with a dot, lower-cased; none for anything else (a display name, a
// control character anywhere, quotes that would not stand in a header).
std::optional<std::string> visitorAddress(std::string_view typed);
// The visitor mail's phrases of one language; null for one it lacks.
const std::map<std::string_view, std::string_view>* visitorMailPhrases(std::string_view lang);

// The page's phrases of one language (phrase key to text); null for a
// language the table lacks ("en" and "fr" it has).
using phraseMap = std::map<std::string_view, std::string_view>;
const phraseMap* phrases(std::string_view lang);

}  // namespace mw::api
