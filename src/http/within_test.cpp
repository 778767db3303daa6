// The client under a context: its deadline shortens the time-out, its stop
// abandons a transfer under way, and a cut answer keeps its head.
#include "http/within.h"

#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "http/mux.h"
#include "http/server.h"

namespace mw::http {
namespace {

using namespace std::chrono_literals;

// Runs a real server on the loopback interface for each test. The server is declared after the
// runtime it was given, so it is destroyed first.
class WithinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Mux mux;
    (void)mux.Handle("GET /slow", [](ResponseWriter& w, Request& r) {
      // Longer than the test's 3 s bound, so an answer that waited this out would fail the timing
      // check.
      r.done.WaitFor(5s);
      w.Write("late");
    });
    (void)mux.Handle("GET /big", [](ResponseWriter& w, Request&) { w.Write(std::string(10000, 'b')); });
    ServerOptions o;
    // Port 0 lets the system pick a free port; Get takes the address from the server.
    o.addr = "127.0.0.1:0";
    server_ = std::move(*Server::Listen(rt_, o, mux.AsHandler()));
    server_->Start();
  }
  ClientRequest Get(const std::string& path) {
    ClientRequest r;
    r.url = "http://" + server_->Addr() + path;
    return r;
  }
  Runtime rt_{Runtime::Options{1, 4}};
  std::unique_ptr<Server> server_;
  Client client_;  // 30 s of its own
};

TEST_F(WithinTest, DeadlineStopAndCut) {
  auto began = std::chrono::steady_clock::now();
  auto late = DoWithin(Context().WithTimeout(200ms), client_, Get("/slow"), 100);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(kErrTimeout)) << late.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);

  std::stop_source stop;
  // DoWithin blocks this thread, so the stop must come from another one, late enough to find the
  // request normally under way.
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto stopped = DoWithin(Context(stop.get_token()), client_, Get("/slow"), 100);
  // Join before the assertion: a failing ASSERT returns from the test, and destroying a joinable
  // thread would terminate the program.
  stopper.join();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(kErrCanceled)) << stopped.error().message();
  // Already done: no request at all.
  auto done = DoWithin(Context(stop.get_token()), client_, Get("/big"), 100);
  ASSERT_FALSE(done);
  // This error comes from the context's own check, unlike the kErrCanceled of an abandoned
  // transfer above.
  EXPECT_TRUE(done.error().Is(kErrContextCanceled));

  // The same 10000-byte answer is cut to 64 bytes here and refused by DoWithin below.
  auto cut = DoWithinCut({}, client_, Get("/big"), 64);
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_EQ(cut->status, 200);
  EXPECT_EQ(cut->body, std::string(64, 'b'));
  EXPECT_FALSE(DoWithin({}, client_, Get("/big"), 64)) << "the plain form refuses a longer answer";
}

}  // namespace
}  // namespace mw::http
