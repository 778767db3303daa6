// Test helpers of the agent link: a store in a temporary directory, a server
// over it with a settable clock, and requests built for its handlers.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "http/handler.h"
#include "http/server.h"
#include "log/log.h"
#include "moatwarden/v1/agent.pb.h"
#include "protocol/protocol.h"
#include "store/store.h"
#include "transport/server.h"

namespace mw::transport::testing {

// Collects log lines for assertions.
class LogLines : public log::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu);
    text += line;
  }
  std::string Text() {
    std::lock_guard lock(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
};

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/transport_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto s = store::Store::Open(dir_ + "/state/controller.db");
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    lines_ = std::make_shared<LogLines>();
    auto out = std::make_shared<log::Output>(lines_);
    out->SetLevel(log::Level::kDebug);
    auto v = version::Parse("0.1.0");
    auto min = version::Parse("0.0.4");
    srv_ = Server::New(*store_, std::make_shared<config::Fleet>(), *v, *min, log::Logger(out));
    srv_->setNow([this] { return now_; });
  }
  void TearDown() override {
    srv_.reset();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  // A join token admitting `uses` enrolments for a day.
  std::string Token(int uses = 10) {
    auto t = store_->CreateJoinToken(now_, now_.Add(24 * timeutil::kHour), uses, "test");
    EXPECT_TRUE(t) << t.error().message();
    return t ? t->token : "";
  }

  static std::string EnrolBody(std::string host, std::string token, std::string version = "0.1.0",
                               std::string min_controller = "") {
    moatwarden::v1::EnrolRequest r;
    r.set_hostname(host);
    r.set_join_token(token);
    r.set_agent_version(version);
    r.set_min_controller(min_controller);
    return r.SerializeAsString();
  }

  // Runs one request through the server's handler.
  http::ResponseWriter Do(std::string method, std::string target, std::string body = "",
                          std::string from = "192.0.2.7:40000",
                          std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto r = http::NewRequest(method, target, std::move(body));
    EXPECT_TRUE(r);
    r->remote_addr = from;
    for (auto& [k, v] : headers) r->header.Set(k, v);
    http::ResponseWriter w;
    Serve(w, *r);
    return w;
  }

  // As the server does: the route's head stage, its body cap, the handler,
  // and (unless the test runs it itself) what the handler deferred.
  void Serve(http::ResponseWriter& w, http::Request& r, bool run_deferred = true) {
    if (!mux_) mux_ = srv_->Routes();
    if (http::HeadStage head = mux_->HeadFor(r)) {
      std::optional<http::BodyLimit> limit = head(w, r);
      if (!limit) return;
      if (r.body.size() > limit->max_bytes) {
        http::Error(w, limit->too_large_text, http::kStatusRequestEntityTooLarge);
        return;
      }
    }
    mux_->ServeHTTP(w, r);
    if (run_deferred && w.deferred()) w.RunDeferred();
  }

  std::string dir_;
  std::unique_ptr<store::Store> store_;
  std::shared_ptr<LogLines> lines_;
  std::unique_ptr<Server> srv_;
  std::optional<http::Mux> mux_;
  timeutil::Time now_ = timeutil::Time::Unix(1'800'000'000);
};

// A link fixture (LinkTest or one built on it) whose server also answers on
// a real listener on 127.0.0.1.
template <class Base>
class Listening : public Base {
 protected:
  // Starts the listener; base_ is then "http://<address>".
  void Listen() {
    http::ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.max_body_bytes = protocol::kMaxBody;
    auto s = http::Server::Listen(rt_, o, this->srv_->Handler());
    ASSERT_TRUE(s) << s.error().message();
    http_ = std::move(*s);
    http_->Start();
    base_ = "http://" + http_->Addr();
  }
  void TearDown() override {
    if (http_) http_->Shutdown(std::chrono::seconds(1));
    http_.reset();
    Base::TearDown();
  }

  http::Runtime rt_;
  std::unique_ptr<http::Server> http_;
  std::string base_;
};

using ListeningLinkTest = Listening<LinkTest>;

}  // namespace mw::transport::testing
