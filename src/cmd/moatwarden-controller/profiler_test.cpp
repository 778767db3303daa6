/*
 * Runs the profiler's routes over a real HTTP server on loopback and checks which addresses it
 * agrees to listen on. The fixture starts a server for each test and sends requests to the address
 * it actually got. The profile test keeps a thread busy, overlaps two requests to see the second
 * refused, and lets google-pprof read the result when it is installed. The listening test goes
 * through startProfiler and judges by the returned pointer and the captured log.
 */
#include "cmd/moatwarden-controller/profiler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <future>
#include <thread>

#include "cmd/moatwarden-controller/cmd_testing.h"
#include "http/client.h"
#include "http/server.h"
#include "log/log.h"
#include "log/log_testing.h"

namespace mw::cmd {
namespace {

using testing::ReadFile;
using testing::TempTree;
using testing::WriteFile;

// The shell's "command -v" exits with 0 only when it finds the name.
bool HaveTool(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

class ProfilerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, so the base URL has to come from the server's own
    // Addr.
    auto srv = listenProfiler(rt_, "127.0.0.1:0", nullptr);
    ASSERT_TRUE(srv) << srv.error().message();
    srv_ = std::move(*srv);
    base_ = "http://" + srv_->Addr();
  }
  Result<http::ClientResponse> Get(const std::string& path) const {
    http::ClientRequest req;
    req.url = base_ + path;
    return client_.Do(req, 64 << 20);
  }

  // Members are destroyed in reverse order, so the runtime stands first to outlive the server that
  // runs on it.
  http::Runtime rt_;
  std::unique_ptr<http::Server> srv_;
  std::string base_;
  http::Client client_;
};

TEST_F(ProfilerTest, Routes) {
  struct Case {
    std::string path;
    int status;
    std::string body;  // a part of it
  };
  // The two 404 answers come from different places: "heap" lies under the profiler's prefix and
  // reaches its index handler, while "/debug/vars" matches no route and gets the mux's own text.
  const Case cases[] = {
      {"/debug/pprof/", 200, "<a href=\"profile?seconds=30\">profile</a>"},
      {"/debug/pprof/trace", 501, "execution traces are not available in this build\n"},
      {"/debug/pprof/trace?seconds=1", 501, "not available"},
      {"/debug/pprof/heap", 404, "Unknown profile\n"},
      {"/debug/vars", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    auto r = Get(c.path);
    ASSERT_TRUE(r) << c.path << r.error().message();
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_NE(r->body.find(c.body), std::string::npos) << c.path << r->body;
  }
}

TEST_F(ProfilerTest, OneCPUProfileAtATimeThatPprofReads) {
  std::atomic<bool> stop{false};
  // The profiler samples by CPU time used, so an idle process would give it next to nothing. The
  // volatile variable keeps the compiler from dropping the loop.
  std::jthread burn([&] {
    volatile double x = 0;
    while (!stop) {
      for (int i = 0; i < 100000; i++) x = x + std::sqrt(double(i));
    }
  });
  auto first = std::async(std::launch::async, [&] { return Get("/debug/pprof/profile?seconds=2"); });
  // The first request profiles for 2 seconds; after 700 ms it should hold the flag and still have
  // over a second to go, so the second one falls inside it.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  auto second = Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->status, 500);
  EXPECT_EQ(second->body, "Could not enable CPU profiling: cpu profiling already in use\n");
  auto got = first.get();
  // The loop watches this flag and no stop token, so it must be set before the thread is joined at
  // the end of the scope.
  stop = true;
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->status, 200) << got->body;
  EXPECT_EQ(got->header.Get("Content-Type"), "application/octet-stream");
  ASSERT_FALSE(got->body.empty());

  // Free again once the first one ended.
  auto third = Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 200);

  // The HTTP behaviour has been checked by now; only the reading of the file depends on the tool.
  if (!HaveTool("google-pprof")) GTEST_SKIP() << "google-pprof is not installed (google-perftools)";
  TempTree t;
  WriteFile(t / "cpu.prof", got->body);
  char exe[4096] = {};
  // readlink adds no terminating zero, so one byte of the zeroed buffer is held back for it.
  ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  // google-pprof needs the executable that was profiled to turn addresses into names, and here
  // that is the test program itself.
  std::string cmd = "google-pprof --text '" + std::string(exe) + "' '" + t / "cpu.prof" + "' >'" +
                    t / "out" + "' 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << ReadFile(t / "out");
  EXPECT_NE(ReadFile(t / "out").find("Total: "), std::string::npos) << ReadFile(t / "out");
}

TEST(ProfilerListenTest, LoopbackOnly) {
  http::Runtime rt;
  struct Case {
    std::string addr;
    std::string err;  // "" : it listens
  };
  // ":0" and "[::]:0" would listen on all interfaces, "example.com" is a name and not an address,
  // and "6060" already fails when host and port are split, hence its different message.
  const Case cases[] = {
      {"127.0.0.1:0", ""},
      {"localhost:0", ""},
      {"0.0.0.0:0", "0.0.0.0:0 is not a loopback address — the profiler shows the process's internals"},
      {":0", ":0 is not a loopback address"},
      {"[::]:0", "[::]:0 is not a loopback address"},
      {"192.0.2.1:6060", "192.0.2.1:6060 is not a loopback address"},
      {"example.com:6060", "example.com:6060 is not a loopback address"},
      {"6060", "missing port in address"},
  };
  for (const Case& c : cases) {
    auto out = std::make_shared<log::testing::CaptureSink>();
    log::Logger log(std::make_shared<log::Output>(out));
    auto srv = startProfiler(rt, c.addr, log);
    if (c.err.empty()) {
      EXPECT_TRUE(srv) << c.addr << out->Text();
      EXPECT_NE(out->Text().find("msg=\"profiler listening\" addr=" + c.addr), std::string::npos)
          << out->Text();
      continue;
    }
    EXPECT_FALSE(srv) << c.addr;
    EXPECT_NE(out->Text().find("level=WARN msg=\"profiler could not listen\""), std::string::npos)
        << out->Text();
    // The reason must appear in the warning, because the null pointer alone does not tell why the
    // profiler is absent.
    EXPECT_NE(out->Text().find(c.err), std::string::npos) << c.addr << out->Text();
  }
}

}  // namespace
}  // namespace mw::cmd
