// The bounded fetch against an HTTPS fixture on loopback: caps, statuses,
// redirects and the guard, time-outs. The client trusts the fixture's
// self-signed certificate and its guard admits the fixture's own port; every
// other address is judged by publicOnly as in service.
#include "sources/fetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>

#include "http/mux.h"
#include "http/server.h"
#include "files/gzip_testing.h"
#include "sources/fetch_testing.h"

namespace mw::sources {
namespace {

using namespace std::chrono_literals;

// Runs FetchBounded against an https server on loopback whose routes produce a body of a given
// size, a status, a redirect or a stall on demand. SetUpTestSuite registers the routes, starts the
// server and builds two clients that differ only in their time-out. The tests share all of these
// through static members, and Get sends a path through the patient client. stopOnArrival_ works
// the other way: a test leaves a stop source there for the stall route to trigger.
class FetchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    http::Mux mux;
    (void)mux.Handle("GET /bytes/{n}", [](http::ResponseWriter& w, http::Request& r) {
      // The number in the path is the body length, so /bytes/3 answers "xxx".
      w.Write(std::string(std::stoul(r.PathValue("n")), 'x'));
    });
    (void)mux.Handle("GET /gzip/{n}", [](http::ResponseWriter& w, http::Request& r) {
      w.header().Set("Content-Encoding", "gzip");
      w.Write(files::testing::Gzip(std::string(std::stoul(r.PathValue("n")), 'g')));
    });
    (void)mux.Handle("GET /status/{n}", [](http::ResponseWriter& w, http::Request& r) {
      w.WriteHeader(std::stoi(r.PathValue("n")));
      w.Write("ignored");
    });
    (void)mux.Handle("GET /redirect/{to}", [](http::ResponseWriter& w, http::Request& r) {
      // Built per request because addr_ is still null when the routes are registered; it is set
      // once the server is up.
      const std::map<std::string, std::string> to = {
          {"path", "/bytes/3"},
          {"private", "https://10.0.0.1/list"},
          {"metadata", "https://169.254.169.254/latest"},
          {"shared", "https://100.64.0.1/list"},
          {"mapped", "https://[::ffff:192.168.1.1]/list"},
          {"loopback", "https://127.0.0.1:1/list"},
          {"clear", "http://" + *addr_ + "/bytes/3"},
          {"loop", "/redirect/loop"},
      };
      http::Redirect(w, r, to.at(r.PathValue("to")), http::kStatusFound);
    });
    (void)mux.Handle("GET /stall", [](http::ResponseWriter& w, http::Request& r) {
      // The fetch is under way: its caller may stop it now.
      if (std::stop_source* s = stopOnArrival_.exchange(nullptr)) s->request_stop();
      // Waits until the request is done or 10 s have passed, longer than the limits the stall test
      // sets.
      r.done.WaitFor(10s);
      w.Write("late");
    });
    // The process id in the name keeps test processes running side by side out of each other's
    // folder.
    https_ = new testing::LoopbackHTTPS(
        std::filesystem::temp_directory_path() / ("moat-sources-fetch-" + std::to_string(::getpid())), mux.AsHandler());
    ASSERT_TRUE(https_->ok());
    addr_ = new std::string(https_->addr());
    http::ClientOptions co = https_->clientOptions();
    client_ = new http::Client(co);
    // Changed after client_ was built, so only quick_ gets the short limit; the pin and the guard
    // are the same.
    co.timeout = 300ms;
    quick_ = new http::Client(co);
  }
  static void TearDownTestSuite() {
    delete quick_;
    delete client_;
    delete https_;
    // Deleted after the server, whose redirect route reads it.
    delete addr_;
  }

  static std::string URL(const std::string& path) { return "https://" + *addr_ + path; }
  static Result<std::string> Get(const std::string& path, int64_t max = kDefaultCap) {
    return FetchBounded(*client_, {}, URL(path), max);
  }

  static inline testing::LoopbackHTTPS* https_ = nullptr;
  static inline std::string* addr_ = nullptr;
  static inline http::Client* client_ = nullptr;
  static inline http::Client* quick_ = nullptr;
  // The stall route takes the pointer out with exchange(nullptr), so one request uses it and no
  // later one reaches a stop source whose test has ended.
  static inline std::atomic<std::stop_source*> stopOnArrival_{nullptr};
};

TEST_F(FetchTest, CapIsExactAndCountsUnzippedBytes) {
  auto at = Get("/bytes/" + std::to_string(kDefaultCap));
  ASSERT_TRUE(at) << at.error().message();
  EXPECT_EQ(at->size(), static_cast<size_t>(kDefaultCap));
  // So many equal letters shrink far below the cap, so the gzip refusal shows that the unpacked
  // bytes are counted.
  for (const std::string& path : {"/bytes/" + std::to_string(kDefaultCap + 1), "/gzip/" + std::to_string(kDefaultCap + 1)}) {
    auto over = Get(path);
    ASSERT_FALSE(over) << path;
    EXPECT_EQ(over.error().message(), URL(path) + ": more than 4194304 bytes");
  }
  // The reverse case: gzip's header and trailer alone take 18 bytes, more than the cap of 10, yet
  // the ten unpacked bytes pass.
  auto small = Get("/gzip/10", 10);
  ASSERT_TRUE(small) << small.error().message();
  EXPECT_EQ(*small, std::string(10, 'g'));
}

TEST_F(FetchTest, OnlyTwoHundredIsAnAnswer) {
  for (int status : {204, 304, 404, 500, 503}) {
    const std::string path = "/status/" + std::to_string(status);
    auto r = Get(path);
    ASSERT_FALSE(r) << status;
    EXPECT_EQ(r.error().message(), URL(path) + " answered " + std::to_string(status));
  }
}

TEST_F(FetchTest, RedirectsAreJudgedWhereTheyLead) {
  auto same = Get("/redirect/path");
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(*same, "xxx");
  struct Case {
    std::string to, want;
  } cases[] = {
      {"private", "refusing to fetch from 10.0.0.1:443: not a public address"},
      {"metadata", "refusing to fetch from 169.254.169.254:443: not a public address"},
      {"shared", "refusing to fetch from 100.64.0.1:443: not a public address"},
      {"mapped", "refusing to fetch from [::ffff:192.168.1.1]:443: not a public address"},
      {"loopback", "refusing to fetch from 127.0.0.1:1: not a public address"},
      {"clear", "refusing a redirect from https to http"},
      {"loop", "stopped after 10 redirects"},
  };
  // The loopback case uses port 1, which is not the fixture's address, so its guard passes it on
  // to publicOnly. The clear case names the fixture's own address, which the guard admits, so that
  // refusal comes from the ban on going from https to http.
  for (const auto& c : cases) {
    auto r = Get("/redirect/" + c.to);
    ASSERT_FALSE(r) << c.to;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << c.to << ": " << r.error().message();
  }
}

TEST_F(FetchTest, TheRealGuardRefusesThisMachine) {
  const std::string port = addr_->substr(addr_->rfind(':') + 1);
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    // This overload uses FetchClient, whose guard makes no exception for the fixture. The name
    // localhost is refused as well, because the guard sees the address it resolves to.
    auto r = FetchBounded({}, "https://" + host + ":" + port + "/bytes/3", 10);
    ASSERT_FALSE(r) << host;
    EXPECT_NE(r.error().message().find(": not a public address"), std::string::npos) << r.error().message();
  }
}

TEST_F(FetchTest, StallsEndWithTheTimeOutAndTheStop) {
  auto began = std::chrono::steady_clock::now();
  auto r = FetchBounded(*quick_, {}, URL("/stall"), 10);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(http::kErrTimeout)) << r.error().message();

  std::stop_source stop;
  // Set before the fetch starts but triggered by the route, so the stop arrives while the request
  // is in progress and not before it.
  stopOnArrival_ = &stop;
  r = FetchBounded(*client_, stop.get_token(), URL("/stall"), 10);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(http::kErrCanceled)) << r.error().message();
  // Covers both stalls together and lies below the route's 10 s, so neither fetch ended by waiting
  // for the late answer.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
}

}  // namespace
}  // namespace mw::sources
