// For tests: an HTTPS fixture of AbuseIPDB's API v2 after its public
// documentation — the report, clear-address and check calls, rate-limit
// headers, an "errors" list — that answers as told, can hold its answers
// back, and counts the requests in flight.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/client.h"
#include "http/mux.h"
#include "http/server.h"
#include "http/testutil.h"

namespace mw::agent::report::testing {

// One answer: status, headers, body.
struct Reply {
  int status = 200;
  std::map<std::string, std::string> headers;
  std::string body;
};

// A request as the fixture saw it.
struct Seen {
  std::string method, path, query, body, key, accept, content_type, user_agent;
};

class Fixture {
 public:
  Fixture() {
    pem_ = http::testutil::SelfSigned();
    http::Mux mux;
    auto handle = [this](http::ResponseWriter& w, http::Request& r) {
      int now = ++inFlight_;
      int peak = peak_.load();
      while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
      }
      Reply reply;
      {
        std::unique_lock l(mu_);
        seen_.push_back({r.method, r.path, r.raw_query, r.body, r.header.Get("Key"), r.header.Get("Accept"),
                         r.header.Get("Content-Type"), r.header.Get("User-Agent")});
        held_.wait(l, [&] { return !hold_; });
        if (answer_) {
          reply = answer_(seen_.back());
        } else if (!queue_.empty()) {
          reply = queue_.front();
          queue_.pop_front();
        } else {
          reply = fallback_;
        }
      }
      if (auto d = delay_.load(); d.count() > 0) std::this_thread::sleep_for(d);
      for (const auto& [k, v] : reply.headers) w.header().Set(k, v);
      w.WriteHeader(reply.status);
      w.Write(reply.body);
      --inFlight_;
    };
    (void)mux.Handle("POST /api/v2/report", handle);
    (void)mux.Handle("DELETE /api/v2/clear-address", handle);
    (void)mux.Handle("GET /api/v2/check", handle);
    http::ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.tls = *http::TlsConfig::FromPem(pem_.cert, pem_.key);
    server_ = std::move(*http::Server::Listen(rt_, o, mux.AsHandler()));
    server_->Start();
  }
  ~Fixture() { server_->Shutdown(std::chrono::seconds(1)); }

  std::string Base() const { return "https://" + server_->Addr(); }
  std::string ReportURL() const { return Base() + "/api/v2/report"; }
  std::string CheckURL() const { return Base() + "/api/v2/check"; }
  std::shared_ptr<const http::Client> Client(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    http::ClientOptions o;
    o.ca_pem = pem_.cert;
    o.timeout = timeout;
    return std::make_shared<const http::Client>(o);
  }

  // The next answers, in order; then `fallback`.
  void Queue(std::vector<Reply> replies) {
    std::lock_guard l(mu_);
    for (auto& r : replies) queue_.push_back(std::move(r));
  }
  void Always(Reply r) {
    std::lock_guard l(mu_);
    fallback_ = std::move(r);
  }
  // Answers computed from the request, in place of the queue.
  void Answer(std::function<Reply(const Seen&)> f) {
    std::lock_guard l(mu_);
    answer_ = std::move(f);
  }
  // Every answer waits this long before it is written.
  void Delay(std::chrono::milliseconds d) { delay_ = d; }
  void Hold(bool on) {
    {
      std::lock_guard l(mu_);
      hold_ = on;
    }
    held_.notify_all();
  }
  std::vector<Seen> Requests() {
    std::lock_guard l(mu_);
    return seen_;
  }
  void Reset() {
    std::lock_guard l(mu_);
    seen_.clear();
    queue_.clear();
    answer_ = nullptr;
    fallback_ = Reply{};
    peak_ = 0;
    delay_ = std::chrono::milliseconds(0);
  }
  int Peak() const { return peak_.load(); }

 private:
  http::testutil::Pem pem_;
  http::Runtime rt_{http::Runtime::Options{1, 16}};
  std::unique_ptr<http::Server> server_;
  std::mutex mu_;
  std::condition_variable held_;
  bool hold_ = false;
  std::vector<Seen> seen_;
  std::deque<Reply> queue_;
  Reply fallback_;
  std::function<Reply(const Seen&)> answer_;
  std::atomic<int> inFlight_{0}, peak_{0};
  std::atomic<std::chrono::milliseconds> delay_{std::chrono::milliseconds(0)};
};

// Plain loopback endpoints that answer every request with a redirect to a
// second server, which counts what reaches it: a client carrying the key
// through redirects shows there.
class Redirector {
 public:
  Redirector() {
    http::ServerOptions o;
    o.addr = "127.0.0.1:0";
    other_ = std::move(*http::Server::Listen(rt_, o, [this](http::ResponseWriter& w, http::Request&) {
      ++elsewhere_;
      w.WriteHeader(200);
    }));
    other_->Start();
    const std::string to = "http://" + other_->Addr() + "/api/v2/report";
    api_ = std::move(*http::Server::Listen(rt_, o, [to](http::ResponseWriter& w, http::Request& r) {
      w.header().Set("Location", to);
      w.WriteHeader(r.method == "GET" ? 302 : 307);
    }));
    api_->Start();
  }
  ~Redirector() {
    api_->Shutdown(std::chrono::seconds(1));
    other_->Shutdown(std::chrono::seconds(1));
  }
  std::string URL(std::string_view path) const { return "http://" + api_->Addr() + std::string(path); }
  int Elsewhere() const { return elsewhere_.load(); }

 private:
  http::Runtime rt_;
  std::unique_ptr<http::Server> api_, other_;
  std::atomic<int> elsewhere_{0};
};

}  // namespace mw::agent::report::testing
