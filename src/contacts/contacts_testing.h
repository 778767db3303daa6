// The RDAP service of the abuse-contact tests: an HTTPS fixture after RFC
// 9083/7095 answering per address, with a bootstrap that redirects and a
// count of requests. Tests only.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/client.h"
#include "http/mux.h"
#include "http/server.h"
#include "http/testutil.h"

namespace mw::contacts::testing {

using namespace std::chrono_literals;

// An RDAP IP network object with one entity per (roles, mailboxes).
inline std::string rdapJSON(std::string_view start, std::string_view end,
                     const std::vector<std::pair<std::string, std::vector<std::string>>>& entities,
                     std::string_view nested = "") {
  // Nothing is escaped here: start and end go between quotes as they stand, so a quote in either
  // would break the JSON.
  std::string s = "{\"objectClassName\":\"ip network\",\"startAddress\":\"" + std::string(start) +
                  "\",\"endAddress\":\"" + std::string(end) + "\",\"entities\":[";
  for (size_t i = 0; i < entities.size(); ++i) {
    if (i) s += ",";
    // The roles string is pasted between the brackets, so the caller passes finished JSON: "abuse"
    // with its quotes, or several such strings with commas between.
    s += "{\"roles\":[" + entities[i].first + "],\"vcardArray\":[\"vcard\",[[\"version\",{},\"text\",\"4.0\"]";
    // A mailbox is pasted as a JSON value too and brings its own quotes. An entity without
    // mailboxes still gets a vCard, holding just the version line.
    for (const std::string& m : entities[i].second) s += ",[\"email\",{},\"text\"," + m + "]";
    s += "]]";
    // Nested entities hang under the first entity alone; with an empty entities list they are
    // dropped.
    if (i == 0 && !nested.empty()) s += ",\"entities\":[" + std::string(nested) + "]";
    s += "}";
  }
  return s + "]}";
}

struct Reply {
  int status = 200;
  std::string body{};
  // Sent as the Retry-After header when not empty.
  std::string retry_after{};
};

// The RDAP service: answers per address, a bootstrap that redirects, and
// a count of requests.
class RDAPFixture {
 public:
  RDAPFixture() {
    pem_ = http::testutil::SelfSigned();
    http::Mux mux;
    (void)mux.Handle("GET /ip/{addr...}", [this](http::ResponseWriter& w, http::Request& r) {
      // The lock is held until the reply is written, because the iterator points into replies_,
      // which Set and Clear change from the test's side.
      std::lock_guard l(mu_);
      // Counted before the look-up, so a request answered with 404 counts too. A bootstrap
      // redirect adds nothing by itself; the request to /ip/ that follows it does.
      ++asked_;
      accept_ = r.header.Get("Accept");
      agent_ = r.header.Get("User-Agent");
      auto it = replies_.find(r.PathValue("addr"));
      if (it == replies_.end()) return http::NotFound(w, r);
      if (!it->second.retry_after.empty()) w.header().Set("Retry-After", it->second.retry_after);
      w.header().Set("Content-Type", "application/rdap+json");
      w.WriteHeader(it->second.status);
      w.Write(it->second.body);
    });
    (void)mux.Handle("GET /bootstrap/ip/{addr...}", [this](http::ResponseWriter& w, http::Request& r) {
      // Base() is read per request, since the port is not known yet while the routes are being set
      // up.
      http::Redirect(w, r, Base() + "/ip/" + r.PathValue("addr"), http::kStatusFound);
    });
    (void)mux.Handle("GET /plain/ip/{addr...}", [](http::ResponseWriter& w, http::Request& r) {
      // Leads from HTTPS to plain HTTP, for clients that must decide whether to follow such a
      // step.
      http::Redirect(w, r, "http://127.0.0.1:9/ip/" + r.PathValue("addr"), http::kStatusFound);
    });
    http::ServerOptions o;
    // Port 0 lets the kernel pick a free one; Base() reads the real address from the server
    // afterwards.
    o.addr = "127.0.0.1:0";
    o.tls = *http::TlsConfig::FromPem(pem_.cert, pem_.key);
    server_ = std::move(*http::Server::Listen(rt_, o, mux.AsHandler()));
    server_->Start();
  }
  // Shutdown comes before the members are destroyed: mu_ and replies_, which the handlers use, are
  // declared after server_ and so go before it.
  ~RDAPFixture() { server_->Shutdown(1s); }

  std::string Base() const { return "https://" + server_->Addr(); }
  std::shared_ptr<const http::Client> Client() const {
    http::ClientOptions o;
    // The certificate is self-signed, so the client is given it as its own CA.
    o.ca_pem = pem_.cert;
    o.timeout = 10s;
    return std::make_shared<const http::Client>(o);
  }
  void Set(const std::string& addr, Reply r) {
    std::lock_guard l(mu_);
    replies_[addr] = std::move(r);
  }
  // The headers noted from the last request stay; only the replies and the count are reset.
  void Clear() {
    std::lock_guard l(mu_);
    replies_.clear();
    asked_ = 0;
  }
  int Asked() {
    std::lock_guard l(mu_);
    return asked_;
  }
  std::pair<std::string, std::string> Headers() {
    std::lock_guard l(mu_);
    return {accept_, agent_};
  }

 private:
  http::testutil::Pem pem_;
  // Declared before server_, which is set up on it, so that it is destroyed after it.
  http::Runtime rt_{http::Runtime::Options{1, 4}};
  std::unique_ptr<http::Server> server_;
  std::mutex mu_;
  std::map<std::string, Reply> replies_;
  int asked_ = 0;
  std::string accept_, agent_;
};

}  // namespace mw::contacts::testing
