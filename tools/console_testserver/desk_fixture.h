// The owner-report desk's side of the test console: reports of the
// fixture's bans with a thread (a desk's acknowledgement, a person's reply
// with an attachment, a hostile HTML reply), an owner-report sender whose
// mail goes to the aiosmtpd fixture (started at the first delivery, on a
// free loopback port), "GET /test/desk-mail", the messages it received, and
// "/test/beacon", which counts every request a mail's markup could make,
// and "POST /test/desk-reply", a person's reply to the second report
// arriving now; a failing desk (abuse@orange.example, three delays).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "http/handler.h"

namespace mw::api {
struct Server;
}
namespace mw::store {
class Store;
}
namespace mw::mail::testing {
class SMTPFixture;
}
namespace mw::ownerreport {
class Sender;
}
namespace mw::transport {
class Server;
}

namespace mw::testserver {

class DeskFixture {
 public:
  // Stores the reports and replies about the fixture's bans and points
  // srv's owner-report sender at the sink.
  static Result<std::unique_ptr<DeskFixture>> Start(api::Server& srv, store::Store& st,
                                                    transport::Server& agents);
  ~DeskFixture();

  // "GET /test/desk-mail": [{"to": [...], "raw": "..."}] in arrival order.
  void Mail(http::ResponseWriter& w, http::Request& r);
  // "/test/beacon": counts the request; "GET /test/beacon?count" answers
  // {"hits": n} without counting.
  void Beacon(http::ResponseWriter& w, http::Request& r);
  // "POST /test/desk-reply": stores a reply to read on the second report.
  void Reply(http::ResponseWriter& w, http::Request& r);

 private:
  explicit DeskFixture(store::Store& st);
  store::Store& st_;
  std::vector<uint64_t> reports_;  // the fixture's reports, as stored
  std::unique_ptr<ownerreport::Sender> sender_;
  std::mutex mu_;
  std::unique_ptr<mail::testing::SMTPFixture> smtp_;  // started at the first delivery
  std::string why_;
  std::atomic<int> hits_{0};
};

}  // namespace mw::testserver
