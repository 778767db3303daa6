/*
 * Drives Checker against HTTP servers on loopback, so that requests, bodies and time-outs pass
 * through the real client. The Forge fixture answers for each repository what the test last set,
 * records what was asked and captures the log; the tests then read back Latest, Error and the
 * number of warnings. Answers and recorded requests are shared between the server's handler and
 * the test under one mutex. The checker, the log and the answers carry over from one Check to the
 * next, so the steps of the long test depend on their order.
 */
#include "updates/updates.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "http/client.h"
#include "http/server.h"
#include "log/log.h"
#include "log/log_testing.h"

namespace mw::updates {
namespace {

// A list with one release, as the check expects a JSON array. Tag and url are pasted in unescaped,
// so neither may hold a quote or a backslash.
std::string Listing(std::string_view tag, std::string_view url = "https://forge.example/r/1") {
  return std::string(R"([{"tag_name":")") + std::string(tag) + R"(","html_url":")" +
         std::string(url) +
         R"(","prerelease":false,"published_at":"2026-11-02T10:00:00Z","assets":[]}])";
}

// A forge on loopback whose answers per repository the test sets.
class Forge : public ::testing::Test {
 protected:
  struct Answer {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
  };
  void SetUp() override {
    http::ServerOptions o;
    // Port 0 lets the system pick a free port; Addr() supplies the real one for Base below.
    o.addr = "127.0.0.1:0";
    o.max_body_bytes = 4 << 20;
    auto s = http::Server::Listen(rt_, o, [this](http::ResponseWriter& w, http::Request& r) {
      // A repository the test has not set gets this default: status 200 with an empty body.
      Answer a{};
      {
        std::lock_guard l(mu_);
        seen_.push_back(r.path + "?" + r.raw_query + " " + r.header.Get("Accept"));
        for (auto& [repo, ans] : answers_) {
          // The owner in the path is the default one, because the fixture leaves Org empty.
          if (r.path == "/repos/Moatwarden/" + repo + "/releases") a = ans;
        }
      }
      // Slept after the lock is released, so that a slow answer holds up neither Set nor another
      // request.
      std::this_thread::sleep_for(a.delay);
      w.WriteHeader(a.status);
      w.Write(a.body);
    });
    ASSERT_TRUE(s);
    srv_ = std::move(*s);
    srv_->Start();
    c_.Base = "http://" + srv_->Addr();
    logger_ = std::make_unique<log::Logger>(std::make_shared<log::Output>(lines_));
    c_.Log = logger_.get();
  }
  void TearDown() override { srv_->Shutdown(std::chrono::seconds(1)); }
  void Set(const std::string& repo, int status, std::string body,
              std::chrono::milliseconds delay = {}) {
    std::lock_guard l(mu_);
    answers_[repo] = Answer{status, std::move(body), delay};
  }
  size_t Warnings() {
    const std::string text = lines_->Text();
    size_t n = 0;
    // Stepping one character past each hit keeps find from returning the same one again. The
    // captured text is not cleared between checks, so the count is a running total.
    for (size_t p = 0; (p = text.find("update check: the forge did not answer", p)) != std::string::npos; p++) n++;
    return n;
  }

  http::Runtime rt_;
  std::unique_ptr<http::Server> srv_;
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> seen_;
  std::shared_ptr<log::testing::CaptureSink> lines_ = std::make_shared<log::testing::CaptureSink>();
  // Declared before c_, which holds a bare pointer to it, so the checker is destroyed first.
  std::unique_ptr<log::Logger> logger_;
  Checker c_;
};

TEST_F(Forge, TwoReleasesThenFailures) {
  Set(kControllerRepo, 200, Listing("v0.2.0"));
  Set(kAgentRepo, 200, Listing("v0.0.9", "javascript:alert(1)"));
  c_.Check();
  EXPECT_EQ(c_.Error(), "");
  EXPECT_EQ(Warnings(), 0u);
  auto ctl = c_.Latest(kControllerRepo, "0.1.0");
  ASSERT_TRUE(ctl.known);
  EXPECT_TRUE(ctl.newer);
  EXPECT_EQ(ctl.release.Tag, "v0.2.0");
  EXPECT_EQ(ctl.release.URL, "https://forge.example/r/1");
  EXPECT_EQ(timeutil::FormatRFC3339(ctl.release.At), "2026-11-02T10:00:00Z");
  EXPECT_FALSE(ctl.release.Checked.IsZero());
  auto agent = c_.Latest(kAgentRepo, "");
  ASSERT_TRUE(agent.known);
  // An empty running version reads as the placeholder, which is never older than a release, so a
  // known release is still not newer.
  EXPECT_FALSE(agent.newer);
  EXPECT_EQ(agent.release.URL, "");  // not a web address: never linked
  {
    std::lock_guard l(mu_);
    // One request per repository, the controller's first.
    ASSERT_EQ(seen_.size(), 2u);
    EXPECT_EQ(seen_[0], "/repos/Moatwarden/moatwarden-controller/releases?limit=1&draft=false application/json");
    EXPECT_EQ(seen_[1], "/repos/Moatwarden/moatwarden-agent/releases?limit=1&draft=false application/json");
  }

  // The agent repository is gone: the controller's release is renewed.
  Set(kControllerRepo, 200, Listing("v0.3.0"));
  Set(kAgentRepo, 404, "{}");
  c_.Check();
  EXPECT_EQ(c_.Error(), "moatwarden-agent: HTTP 404 Not Found");
  EXPECT_EQ(Warnings(), 1u);
  EXPECT_EQ(c_.Latest(kControllerRepo, "0.1.0").release.Tag, "v0.3.0");
  EXPECT_EQ(c_.Latest(kAgentRepo, "").release.Tag, "v0.0.9");  // kept from before

  // Bodies that are no listing: no result, no error text, earlier ones kept.
  Set(kControllerRepo, 200, "[" + std::string(1 << 20, ' ') + R"({"tag_name":"v9.0.0"}])");
  Set(kAgentRepo, 200, "{not json");
  c_.Check();
  EXPECT_EQ(c_.Error(), "");
  EXPECT_EQ(c_.Latest(kControllerRepo, "0.1.0").release.Tag, "v0.3.0");
  EXPECT_EQ(c_.Latest(kAgentRepo, "").release.Tag, "v0.0.9");
  // The agent's answer is still the bad JSON set above.
  Set(kControllerRepo, 200, "[]");
  c_.Check();
  EXPECT_EQ(c_.Error(), "");
  EXPECT_EQ(c_.Latest(kControllerRepo, "0.1.0").release.Tag, "v0.3.0");

  // A forge too slow for the client's time-out.
  http::ClientOptions o;
  o.timeout = std::chrono::milliseconds(200);
  c_.Client = std::make_shared<http::Client>(o);
  // 1500 ms against a time-out of 200 ms leaves a wide margin on a slow machine.
  Set(kControllerRepo, 200, Listing("v1.0.0"), std::chrono::milliseconds(1500));
  Set(kAgentRepo, 200, Listing("v1.0.0"), std::chrono::milliseconds(1500));
  c_.Check();
  EXPECT_NE(c_.Error(), "");
  // Both repositories are too slow, yet this check adds only one warning to the earlier one.
  EXPECT_EQ(Warnings(), 2u);
  EXPECT_EQ(c_.Latest(kControllerRepo, "0.1.0").release.Tag, "v0.3.0");
}

TEST_F(Forge, NothingListensAndRunStops) {
  c_.Base = "http://127.0.0.1:9";
  std::stop_source stop;
  std::thread t([&] { c_.Run(stop.get_token()); });
  // Waits at most 500 times 10 ms, about 5 s, for the check that Run makes at once.
  for (int i = 0; i < 500 && c_.Error().empty(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop.request_stop();
  // Returns only if the stop request ends Run's 24-hour wait; otherwise the test hangs here.
  t.join();
  EXPECT_NE(c_.Error(), "");
  EXPECT_FALSE(c_.Latest(kControllerRepo, "0.1.0").known);
}

TEST(LatestTest, NewerTable) {
  struct Case {
    std::string tag, running;
    bool newer;
  };
  // The first row is equal because the build number is ignored, and the rc1 suffix is dropped
  // before comparing. Placeholders and texts that do not parse, on either side, never give newer.
  const Case cases[] = {
      {"v0.1.0", "0.1.0~dev.893.g11d347c", false},
      {"v0.1.1", "0.1.0~dev.893.g11d347c", true},
      {"0.2.0-rc1", "0.1.0~dev.893.g11d347c", true},
      {"v9.9.9", "dev", false},
      {"v9.9.9", "", false},
      {"nightly", "0.1.0", false},
      {"v0.1.0", "garbage", false},
      {"v0.0.9", "0.1.0", false},
  };
  for (const Case& c : cases) {
    // A checker fed through a forge would do; the table only needs the order.
    http::Runtime rt;
    http::ServerOptions o;
    o.addr = "127.0.0.1:0";
    // Declared before the server, whose handler refers to it, so it outlives the server.
    std::string tag = c.tag;
    auto s = http::Server::Listen(rt, o, [&](http::ResponseWriter& w, http::Request&) {
      w.Write(Listing(tag));
    });
    ASSERT_TRUE(s);
    (*s)->Start();
    Checker ch;
    ch.Base = "http://" + (*s)->Addr();
    ch.Check();
    auto got = ch.Latest(kControllerRepo, c.running);
    EXPECT_TRUE(got.known) << c.tag;
    EXPECT_EQ(got.newer, c.newer) << c.tag << " vs " << c.running;
    (*s)->Shutdown(std::chrono::seconds(1));
  }
}

}  // namespace
}  // namespace mw::updates
