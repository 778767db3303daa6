// The public page's listener and the console listener's guards of the
// page's paths.
#include "cmd/moatwarden-controller/public.h"

#include "base/format.h"
#include "config/fleet.h"
#include "http/mux.h"
#include "http/server.h"

namespace mw::cmd {

namespace {

using namespace std::chrono_literals;

// Grace for the requests of an old listener when apply moves or closes it. It is spent with mu_
// held.
constexpr auto kMoveGrace = 5s;
// 16 << 10 is 16384 bytes.
constexpr size_t kPublicHeader = 16 << 10;

// Keeps the query but drops the rest of the path: "/unblock/x?q=1" goes to "/?q=1".
void toPage(http::ResponseWriter& w, http::Request& r) {
  std::string to = "/";
  if (!r.raw_query.empty()) to += "?" + r.raw_query;
  http::Redirect(w, r, to, http::kStatusMovedPermanently);
}

}  // namespace

http::Handler publicMux(http::Handler api, http::HeadStage head) {
  http::Mux mux;
  (void)mux.Handle("/unblock", toPage);
  (void)mux.Handle("/unblock/", toPage);
  (void)mux.Handle("/public/", api, head);
  (void)mux.Handle("/unsubscribe", api, head);
  (void)mux.Handle("/", [api](http::ResponseWriter& w, http::Request& r) {
    // The "/" pattern also receives the paths no other pattern takes, so this test is what turns
    // them into 404.
    if (r.path != "/") {
      http::NotFound(w, r);
      return;
    }
    // The rewrite is done on a copy, leaving the caller's request as it came. Path, raw path and
    // target change together so that they agree: "/?lang=de" reaches api as "/unblock?lang=de".
    http::Request page = r;
    page.path = "/unblock";
    page.raw_path = "/unblock";
    page.target = r.raw_query.empty() ? "/unblock" : "/unblock?" + r.raw_query;
    api(w, page);
  });
  return mux.AsHandler();
}

publicFace::publicFace(log::Logger log, http::Runtime& runtime)
    : log_(std::move(log)), runtime_(runtime) {}

publicFace::~publicFace() { shutdown(0ms); }

void publicFace::setHandler(http::Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

Status publicFace::apply(const config::Fleet& fleet) {
  std::jthread ended;  // the old serving task, joined once mu_ is released
  // Locked after ended is declared, so the lock is released before ended joins. The old task may
  // be waiting for mu_ in servingEnded, and a join under the lock would never finish.
  std::lock_guard lock(mu_);
  std::string page = fleet.Controller.Public.PageURL;
  while (!page.empty() && page.back() == '/') page.pop_back();
  pageURL_ = std::move(page);
  const std::string& want = fleet.Controller.Listen.Public;
  // The page address is already stored here, so a reload that changes nothing else still takes
  // effect.
  if (!handler_ || want == addr_) return {};

  std::shared_ptr<http::Server> fresh;
  if (!want.empty()) {
    http::ServerOptions o;
    o.addr = want;
    o.read_header_timeout = 10s;
    o.idle_timeout = 120s;
    // Visitors send small requests: a flood of large heads holds no memory.
    o.max_header_bytes = kPublicHeader;
    o.log = &log_;
    auto srv = http::Server::Listen(runtime_, o, handler_);
    // Returns before srv_, addr_ or task_ is touched, which is what keeps the old listener in
    // place.
    if (!srv) return Fail(Errorf("listening for the public page on %s: %w", want, srv.error()));
    fresh = std::move(*srv);
  }
  if (srv_) {
    srv_->Shutdown(kMoveGrace);
    log_.Info("public page listener closed", {{"addr", addr_}});
  }
  srv_.reset();
  addr_.clear();
  // Moved out before task_ is assigned again: assigning over a running jthread would join it under
  // mu_.
  ended = std::move(task_);
  if (fresh) {
    srv_ = fresh;
    addr_ = want;
    // The task holds its own reference to the server, so resetting srv_ cannot destroy it while
    // Serve runs.
    task_ = std::jthread([this, fresh, want] {
      Status s = fresh->Serve();
      if (!s && !s.error().Is(http::kErrServerClosed)) servingEnded(want, s.error());
    });
    log_.Info("controller listening for the public page alone", {{"addr", addr_}, {"page", pageURL_}});
  }
  return {};
}

// Runs on the serving task itself, so it leaves task_ alone, as a thread cannot join itself. The
// next apply that changes the listener, or shutdown, collects it.
void publicFace::servingEnded(const std::string& addr, const Error& err) {
  log_.Error("public page listener", {{"addr", addr}, {"err", err}});
  std::shared_ptr<http::Server> dead;
  {
    std::lock_guard lock(mu_);
    if (!srv_ || addr_ != addr) return;
    // Forgotten, so that a reload with the same address binds it again.
    dead = std::move(srv_);
    addr_.clear();
  }
  dead->Shutdown(0ms);
}

// Leaves addr_ as it was, so addr() still names the last address while boundAddr() gives "". The
// task is joined after the lock is released, as in apply.
void publicFace::shutdown(std::chrono::milliseconds grace) {
  std::jthread ended;
  std::lock_guard lock(mu_);
  if (srv_) srv_->Shutdown(grace);
  srv_.reset();
  ended = std::move(task_);
}

// The state is read anew for each request, so a handler mounted once follows later reloads. The
// lock is dropped before api runs. The handler keeps a pointer to this object, which must outlive
// it.
http::Handler publicFace::onAPI(http::Handler api, bool redirect) {
  return [this, api = std::move(api), redirect](http::ResponseWriter& w, http::Request& r) {
    bool running;
    std::string page;
    {
      std::lock_guard lock(mu_);
      running = srv_ != nullptr;
      page = pageURL_;
    }
    if (!running) {
      api(w, r);
    } else if (redirect && !page.empty()) {
      http::Redirect(w, r, page, http::kStatusMovedPermanently);
    } else {
      http::NotFound(w, r);
    }
  };
}

// Stops at the first pattern the multiplexer refuses and returns its error; patterns added before
// it stay.
Status publicFace::mount(http::Mux& console, const http::Handler& api, http::HeadStage head) {
  const std::pair<const char*, http::Handler> routes[] = {
      {"/unblock", onAPI(api, true)},
      {"/unblock/", onAPI(api, true)},
  };
  for (const auto& [pattern, h] : routes) {
    if (Status s = console.Handle(pattern, h); !s) return s;
  }
  if (Status s = console.Handle("/unsubscribe", api, head); !s) return s;
  return console.Handle("/public/", onAPI(api, false), std::move(head));
}

std::string publicFace::addr() const {
  std::lock_guard lock(mu_);
  return addr_;
}

std::string publicFace::pageURL() const {
  std::lock_guard lock(mu_);
  return pageURL_;
}

std::string publicFace::boundAddr() const {
  std::lock_guard lock(mu_);
  return srv_ ? srv_->Addr() : "";
}

}  // namespace mw::cmd
