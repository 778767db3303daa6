#include "cmd/moatwarden-controller/public.h"

#include <gtest/gtest.h>

#include <thread>

#include "api/server.h"
#include "cmd/moatwarden-controller/cmd_testing.h"
#include "config/fleet.h"
#include "http/client.h"
#include "http/mux.h"
#include "http/server.h"
#include "log/log_testing.h"

namespace mw::cmd {
namespace {

using testing::FreePort;
using testing::HeldPort;

// Stands in for the console API handler: says what reached it.
void fakeAPI(http::ResponseWriter& w, http::Request& r) {
  // Echoes the path as the handler sees it, so a request for "/" on the public router shows up as
  // "/unblock".
  w.Write("api " + r.method + " " + r.path + (r.raw_query.empty() ? "" : "?" + r.raw_query));
}

// The "web " prefix tells a request that fell through to the console's catch-all from one that
// reached the API.
void fakeWebConsole(http::ResponseWriter& w, http::Request& r) { w.Write("web " + r.path); }

// Fills just the two settings that apply reads; the rest of the fleet stays at its defaults.
config::Fleet settings(const std::string& listen, const std::string& page) {
  config::Fleet f;
  f.Controller.Listen.Public = listen;
  f.Controller.Public.PageURL = page;
  return f;
}

// The handler is set before any test calls apply, which would otherwise bind nothing. Member order
// matters: face_ is built from lines_ and rt_, so both come before it, and it is destroyed before
// the runtime it refers to. The handlers in console_ point to face_, and console_ goes first.
class PublicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    face_.setHandler(publicMux(fakeAPI));
    ASSERT_TRUE(face_.mount(console_, fakeAPI));
    ASSERT_TRUE(console_.Handle("/v1/", fakeAPI));
    ASSERT_TRUE(console_.Handle("/", fakeWebConsole));
  }
  struct Answer {
    int status;
    std::string location, body;
  };
  // Calls the handler without a network and reads the answer back from the writer, so routing is
  // tested apart from binding.
  static Answer Call(const http::Handler& h, const std::string& method, const std::string& target) {
    auto r = http::NewRequest(method, target);
    EXPECT_TRUE(r) << target;
    http::ResponseWriter w;
    h(w, *r);
    return {w.status(), w.header().Get("Location"), w.body()};
  }
  // Over the network: the status and body, or status 0 when nothing answers.
  Answer Fetch(const std::string& addr, const std::string& path) {
    http::ClientRequest req;
    req.url = "http://" + addr + path;
    auto r = client_.Do(req, 1 << 20);
    // Status 0 cannot come from a server, so it marks a failed exchange, and the error text takes
    // the place of the body.
    if (!r) return {0, "", r.error().message()};
    return {r->status, "", r->body};
  }
  std::string Log() const { return lines_->Text(); }

  http::Runtime rt_;
  std::shared_ptr<log::testing::CaptureSink> lines_ = std::make_shared<log::testing::CaptureSink>();
  publicFace face_{log::Logger(std::make_shared<log::Output>(lines_)), rt_};
  http::Mux console_;
  http::Client client_;
};

TEST_F(PublicTest, RouteTable) {
  const std::string notFound = "404 page not found\n";
  // Selects the handler a case is sent to and, for the console ones, the state of the public
  // listener. The value is printed as a number in failure messages, 0 for kPublic up to 3 for
  // kConsoleBesideNoPage.
  enum Listener { kPublic, kConsoleAlone, kConsoleBeside, kConsoleBesideNoPage };
  struct Case {
    Listener on;
    std::string method, target;
    int status;
    std::string location, body;
  };
  // Cases are grouped by listener state, so repeated apply calls within a group find the address
  // unchanged and bind nothing. The step from kConsoleBeside to kConsoleBesideNoPage changes the
  // page address alone. An empty body column means the body is not compared.
  const Case cases[] = {
      // The public listener.
      {kPublic, "GET", "/", 200, "", "api GET /unblock"},
      {kPublic, "HEAD", "/?lang=de", 200, "", "api HEAD /unblock?lang=de"},
      {kPublic, "GET", "/unblock", 301, "/", "<a href=\"/\">Moved Permanently</a>.\n\n"},
      {kPublic, "GET", "/unblock?ip=192.0.2.7&lang=de", 301, "/?ip=192.0.2.7&lang=de", ""},
      {kPublic, "POST", "/unblock/", 301, "/", ""},
      {kPublic, "GET", "/unblock/deep/er", 301, "/", ""},
      {kPublic, "GET", "/unblock/x?q=1", 301, "/?q=1", ""},
      {kPublic, "GET", "/public/enabled", 200, "", "api GET /public/enabled"},
      {kPublic, "POST", "/public/request", 200, "", "api POST /public/request"},
      {kPublic, "OPTIONS", "/public/me", 200, "", "api OPTIONS /public/me"},
      {kPublic, "GET", "/unsubscribe?t=abc", 200, "", "api GET /unsubscribe?t=abc"},
      {kPublic, "POST", "/unsubscribe", 200, "", "api POST /unsubscribe"},
      {kPublic, "GET", "/v1/agents", 404, "", notFound},
      {kPublic, "POST", "/v1/", 404, "", notFound},
      {kPublic, "GET", "/ui/app.js", 404, "", notFound},
      {kPublic, "GET", "/ui/", 404, "", notFound},
      {kPublic, "GET", "/unsubscribe/x", 404, "", notFound},
      {kPublic, "GET", "/index.html", 404, "", notFound},
      // The console listener while no public listener runs.
      {kConsoleAlone, "GET", "/unblock", 200, "", "api GET /unblock"},
      {kConsoleAlone, "GET", "/unblock/", 200, "", "api GET /unblock/"},
      {kConsoleAlone, "GET", "/public/me", 200, "", "api GET /public/me"},
      {kConsoleAlone, "POST", "/unsubscribe", 200, "", "api POST /unsubscribe"},
      {kConsoleAlone, "GET", "/v1/sanctions", 200, "", "api GET /v1/sanctions"},
      {kConsoleAlone, "GET", "/", 200, "", "web /"},
      // Beside a public listener with a page address.
      {kConsoleBeside, "GET", "/unblock", 301, "https://unblock.example.org/page",
       "<a href=\"https://unblock.example.org/page\">Moved Permanently</a>.\n\n"},
      {kConsoleBeside, "GET", "/unblock/?ip=192.0.2.7", 301, "https://unblock.example.org/page", ""},
      {kConsoleBeside, "GET", "/unblock/x", 301, "https://unblock.example.org/page", ""},
      {kConsoleBeside, "GET", "/public/me", 404, "", notFound},
      {kConsoleBeside, "POST", "/public/unblock", 404, "", notFound},
      {kConsoleBeside, "POST", "/unsubscribe?t=abc", 200, "", "api POST /unsubscribe?t=abc"},
      {kConsoleBeside, "GET", "/v1/sanctions", 200, "", "api GET /v1/sanctions"},
      {kConsoleBeside, "GET", "/ui/", 200, "", "web /ui/"},
      // Beside a public listener without a page address.
      {kConsoleBesideNoPage, "GET", "/unblock", 404, "", notFound},
      {kConsoleBesideNoPage, "GET", "/unblock/", 404, "", notFound},
      {kConsoleBesideNoPage, "GET", "/public/enabled", 404, "", notFound},
      {kConsoleBesideNoPage, "GET", "/unsubscribe", 200, "", "api GET /unsubscribe"},
  };
  // The public router is called directly and needs no listener, so its cases do not touch face_.
  const http::Handler publicSide = publicMux(fakeAPI);
  const http::Handler consoleSide = console_.AsHandler();
  const std::string listen = "127.0.0.1:" + std::to_string(FreePort());
  for (const Case& c : cases) {
    switch (c.on) {
      case kPublic:
        break;
      case kConsoleAlone:
        // A page address is set but no listen address, which shows that the redirect depends on a
        // running listener and not on the page address.
        ASSERT_TRUE(face_.apply(settings("", "https://unblock.example.org/page")));
        break;
      case kConsoleBeside:
        // Both trailing slashes must be stripped, since the expected location ends in "/page".
        ASSERT_TRUE(face_.apply(settings(listen, "https://unblock.example.org/page//")));
        break;
      case kConsoleBesideNoPage:
        ASSERT_TRUE(face_.apply(settings(listen, "")));
        break;
    }
    Answer a = Call(c.on == kPublic ? publicSide : consoleSide, c.method, c.target);
    const std::string what = std::to_string(c.on) + " " + c.method + " " + c.target;
    EXPECT_EQ(a.status, c.status) << what;
    EXPECT_EQ(a.location, c.location) << what;
    // HEAD cases are judged by status and location; their body column is not compared.
    if (!c.body.empty() && c.method != "HEAD") {
      EXPECT_EQ(a.body, c.body) << what;
    }
  }
}

// One object is taken through a chain of states, each step starting from the last: bound on first,
// refused a taken port, moved to second, closed, bound on first again and shut down. Steps cannot
// be reordered without changing what they prove.
TEST_F(PublicTest, ListenerFollowsApply) {
  const std::string first = "127.0.0.1:" + std::to_string(FreePort());
  const std::string second = "127.0.0.1:" + std::to_string(FreePort());

  // Nothing is bound before the handler is set.
  publicFace bare(log::Logger(std::make_shared<log::Output>(lines_)), rt_);
  // With no handler, apply still succeeds and stores the page address without its slash. The port
  // stays free, so face_ can bind the same address next.
  ASSERT_TRUE(bare.apply(settings(first, "https://a.example/")));
  EXPECT_EQ(bare.addr(), "");
  EXPECT_EQ(bare.pageURL(), "https://a.example");

  ASSERT_TRUE(face_.apply(settings(first, "https://a.example/")));
  EXPECT_EQ(face_.addr(), first);
  EXPECT_EQ(Fetch(first, "/").body, "api GET /unblock");
  // The console's own paths must not be reachable through the public listener.
  EXPECT_EQ(Fetch(first, "/v1/agents").status, 404);
  EXPECT_NE(Log().find("msg=\"controller listening for the public page alone\" addr=" + first +
                       " page=https://a.example"),
            std::string::npos)
      << Log();

  // Only the page address changes: the listener stays as it is.
  const std::string bound = face_.boundAddr();
  // The listen address equals the current one, so apply returns before it makes a server. The
  // redirect below still shows the new page because the mounted handler reads it per request.
  ASSERT_TRUE(face_.apply(settings(first, "https://b.example")));
  EXPECT_EQ(face_.boundAddr(), bound);
  EXPECT_EQ(Call(console_.AsHandler(), "GET", "/unblock").location, "https://b.example");

  // A taken port refuses the move; the old listener keeps serving and the
  // page address is taken over all the same.
  HeldPort taken;
  auto refused = face_.apply(settings(taken.addr(), "https://c.example"));
  ASSERT_FALSE(refused);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // rest of the message is the system's reason and is not compared.
  EXPECT_EQ(refused.error().message().rfind("listening for the public page on " + taken.addr() + ": ", 0),
            0u)
      << refused.error().message();
  // The bind failed before the old server was touched, so address and service are unchanged, while
  // the page address was stored ahead of the attempt.
  EXPECT_EQ(face_.addr(), first);
  EXPECT_EQ(Fetch(first, "/").status, 200);
  EXPECT_EQ(face_.pageURL(), "https://c.example");

  // A move: the new address answers, the old one no longer does.
  ASSERT_TRUE(face_.apply(settings(second, "https://c.example")));
  EXPECT_EQ(face_.addr(), second);
  EXPECT_EQ(Fetch(second, "/public/enabled").body, "api GET /public/enabled");
  // Status 0 means that nothing answered: the old socket is closed by the time apply returns.
  EXPECT_EQ(Fetch(first, "/").status, 0);
  EXPECT_NE(Log().find("msg=\"public page listener closed\" addr=" + first), std::string::npos);

  // Emptied: closed, and the console listener serves the page again.
  ASSERT_TRUE(face_.apply(settings("", "https://c.example")));
  EXPECT_EQ(face_.addr(), "");
  EXPECT_EQ(Fetch(second, "/").status, 0);
  // The same mounted handler that redirected earlier now passes the request on, since no server is
  // held.
  EXPECT_EQ(Call(console_.AsHandler(), "GET", "/unblock").body, "api GET /unblock");
  EXPECT_NE(Log().find("msg=\"public page listener closed\" addr=" + second), std::string::npos);

  // Shut down at stop: the console serves the page; the address is kept.
  ASSERT_TRUE(face_.apply(settings(first, "")));
  face_.shutdown(std::chrono::seconds(5));
  // After a shutdown the listener is gone although addr() still reports it, so the network is
  // asked as well.
  EXPECT_EQ(Fetch(first, "/").status, 0);
  EXPECT_EQ(face_.addr(), first);
  EXPECT_EQ(Call(console_.AsHandler(), "GET", "/public/me").body, "api GET /public/me");
}

// Calls servingEnded directly with a made-up error, as the serving task would when Serve fails,
// because a real accept failure is hard to provoke.
TEST_F(PublicTest, DeadListenerIsBoundAgainByTheNextApply) {
  const std::string listen = "127.0.0.1:" + std::to_string(FreePort());
  ASSERT_TRUE(face_.apply(settings(listen, "")));
  // The address differs from the one being served, as with a late report from a server already
  // replaced. The error is logged, but the running listener stays.
  face_.servingEnded("127.0.0.1:1", Error("an older server"));
  EXPECT_EQ(face_.addr(), listen) << "a server it no longer holds changes nothing";

  // This time the address matches, so the server is dropped and addr_ cleared. Without the
  // clearing, the next apply would take the address as unchanged and bind nothing.
  face_.servingEnded(listen, Error("accept: too many open files"));
  EXPECT_NE(Log().find("level=ERROR msg=\"public page listener\" addr=" + listen +
                       " err=\"accept: too many open files\""),
            std::string::npos)
      << Log();
  EXPECT_EQ(face_.addr(), "");
  // With the dead server forgotten, the console takes over the page's paths at once.
  EXPECT_EQ(Call(console_.AsHandler(), "GET", "/public/me").body, "api GET /public/me");
  // The dead server's socket closes in the background.
  Status again = face_.apply(settings(listen, ""));
  // Up to 100 more tries, 20 ms apart, give the old socket about two seconds to close. A failed
  // apply leaves addr_ empty, so each try really attempts to bind.
  for (int i = 0; i < 100 && !again; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    again = face_.apply(settings(listen, ""));
  }
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(face_.addr(), listen);
  EXPECT_EQ(Fetch(listen, "/").body, "api GET /unblock");
}


// The public routes read at most 64 KiB of body on both listeners, and the
// public listener at most 16 KiB of request head.
TEST_F(PublicTest, PublicBodiesAndHeadsAreCapped) {
  // A separate face and console are needed because the fixture's were mounted without a head
  // stage, and the body limit is tested through that stage.
  publicFace face(log::Logger(), rt_);
  face.setHandler(publicMux(fakeAPI, &api::Server::PublicHead));
  http::Mux console;
  ASSERT_TRUE(face.mount(console, fakeAPI, &api::Server::PublicHead));
  http::ServerOptions o;
  // Port 0 lets the system choose a free port; the real address is read from the server once it
  // listens.
  o.addr = "127.0.0.1:0";
  o.max_body_bytes = api::kConsoleBody;
  auto srv = http::Server::Listen(rt_, o, console.AsHandler());
  ASSERT_TRUE(srv);
  (*srv)->Start();
  const std::string listen = "127.0.0.1:" + std::to_string(FreePort());
  // Sends a body of the given size and, with pad above 0, one long header that swells the request
  // head. Returns the status, or 0 when the exchange failed.
  auto post = [&](const std::string& addr, const std::string& path, size_t body, size_t pad) {
    http::ClientRequest req;
    req.method = "POST";
    req.url = "http://" + addr + path;
    req.body.assign(body, 'x');
    if (pad > 0) req.header.Set("X-Pad", std::string(pad, 'p'));
    auto r = client_.Do(req, 1 << 20);
    return r ? r->status : 0;
  };
  const std::string consoleAddr = (*srv)->Addr();
  // Each limit is tried on both sides. A body of 64 << 10, or 65536 bytes, passes, and one byte
  // more gives 413. Against the public head limit of 16384 bytes, a pad of 15 KiB leaves 1 KiB for
  // the other header lines and passes, while 17 KiB exceeds it alone and gives 431. The console
  // takes a 20 KiB pad, so that limit belongs to the public listener.
  struct Case {
    bool publicListener;
    std::string path;
    size_t body, pad;
    int status;
  } cases[] = {
      {false, "/public/check", 64 << 10, 0, 200},
      {false, "/public/check", (64 << 10) + 1, 0, 413},
      {false, "/public/unblock", (64 << 10) + 1, 0, 413},
      {false, "/public/check", 10, 20 << 10, 200},
      {false, "/unsubscribe", (64 << 10) + 1, 0, 413},
      {true, "/public/check", 64 << 10, 0, 200},
      {true, "/public/request", (64 << 10) + 1, 0, 413},
      {true, "/unsubscribe", (64 << 10) + 1, 0, 413},
      {true, "/public/check", 10, 15 << 10, 200},
      {true, "/public/check", 10, 17 << 10, 431},
      {true, "/", 10, 17 << 10, 431},
  };
  // The console cases must run first: once the public listener is up, the console answers
  // "/public/" with 404 and its limits could not be seen.
  for (bool onPublic : {false, true}) {
    if (onPublic) {
      ASSERT_TRUE(face.apply(settings(listen, "")));
    }
    for (const auto& c : cases) {
      if (c.publicListener != onPublic) continue;
      EXPECT_EQ(post(onPublic ? listen : consoleAddr, c.path, c.body, c.pad), c.status)
          << (onPublic ? "public " : "console ") << c.path << " " << c.body << " " << c.pad;
    }
  }
  // Both servers are stopped while face still exists, since the console's handlers hold a pointer
  // to it.
  face.shutdown(std::chrono::seconds(1));
  (*srv)->Shutdown(std::chrono::seconds(1));
}

}  // namespace
}  // namespace mw::cmd
