// The public page's side of the test console: Turnstile stand-ins written
// from Cloudflare's published description (the widget script with its
// challenge frame, and siteverify over HTTPS with a certificate of its own),
// the public listener through the service's own router, and "POST
// /test/public", which sets the public block of the live configuration
// (and, the first time, records the bans the page's tests look at; bans
// of further addresses when asked; with smtp, the mail block pointing at
// the aiosmtpd fixture of the mail tests, started then), "POST /test/smtp",
// which starts that fixture alone, and "GET /test/mail", the messages it
// received.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "http/handler.h"
#include "timeutil/time.h"

namespace mw::api {
struct Server;
}
namespace mw::http {
class Runtime;
class Server;
}  // namespace mw::http
namespace mw::store {
class Store;
struct Sanction;
}
namespace mw::mail::testing {
class SMTPFixture;
}
namespace mw::transport {
class Server;
}

namespace mw::testserver {

// A ban of host's from start, in force for six hours (only web1 enforces),
// its origin country and AS when given.
store::Sanction FixtureBan(const std::string& host, const std::string& value, const std::string& rule,
                           const timeutil::Time& start, const std::string& country = "", uint32_t asn = 0);

// Answers the messages smtp received (none without it) as [{"to": [...],
// "raw": "..."}] in arrival order.
void WriteDelivered(http::ResponseWriter& w, const mail::testing::SMTPFixture* smtp);

// The token the widget hands out and siteverify accepts with kSecret.
inline constexpr const char* kTurnstileToken = "fixture-pass";
inline constexpr const char* kTurnstileSecret = "fixture-secret";

class PublicFixture {
 public:
  // Starts the fixtures and the public listener (api is the console API
  // handler) on 127.0.0.1, and points srv's Turnstile and reverse lookups
  // at them.
  static Result<std::unique_ptr<PublicFixture>> Start(http::Runtime& rt, api::Server& srv, store::Store& st,
                                                      transport::Server& agents, http::Handler api);
  ~PublicFixture();

  // "POST /test/public": the body's public settings replace the live ones.
  void Handle(http::ResponseWriter& w, http::Request& r);
  // "GET /test/mail": [{"to": [...], "raw": "..."}] in arrival order.
  void Mail(http::ResponseWriter& w, http::Request& r);
  // "POST /test/smtp": starts the aiosmtpd fixture when it is not running
  // and answers {"plain": "127.0.0.1:port"}, its listener without TLS.
  void SMTP(http::ResponseWriter& w, http::Request& r);

  std::string publicURL;  // the public listener, "http://127.0.0.1:port"
  std::string widgetURL;  // the widget script

 private:
  PublicFixture(store::Store& st, transport::Server& agents);
  store::Store& st_;
  transport::Server& agents_;
  std::unique_ptr<http::Server> public_, widget_, verify_;
  std::mutex mu_;
  bool banned_ = false;
  bool notices_ = false;  // the notices account is there
  uint64_t bans_ = 3000;  // agent ids of the bans asked for
  std::unique_ptr<mail::testing::SMTPFixture> smtp_;
  // Starts smtp_ unless it runs; false with why set when it cannot. mu_ held.
  bool startSMTP(std::string& why);
};

}  // namespace mw::testserver
