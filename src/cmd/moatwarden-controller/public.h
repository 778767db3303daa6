// The public unblock page's own listener: bound, moved or closed to follow
// listen.public at start and on every reload, and the guards that keep the
// console listener from serving the page while that listener runs.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "http/handler.h"
#include "log/log.h"

namespace mw::config {
struct Fleet;
}
namespace mw::http {
class Mux;
class Runtime;
class Server;
}  // namespace mw::http

namespace mw::cmd {

// The router of the public listener over the console API handler: the page
// at "/", "/unblock" and everything under "/unblock/" redirected there (the
// query kept), "/public/" (behind head, when given) and "/unsubscribe"
// passed on; every other path 404.
http::Handler publicMux(http::Handler api, http::HeadStage head = {});

// One per process. Thread-safe.
class publicFace {
 public:
  // Servers are made on runtime, which must outlive this object.
  publicFace(log::Logger log, http::Runtime& runtime);
  publicFace(const publicFace&) = delete;
  publicFace& operator=(const publicFace&) = delete;
  // Stops the listener at once.
  ~publicFace();

  // The public listener's handler; apply binds nothing until it is set.
  void setHandler(http::Handler handler);

  // Takes over public.page_url (trailing "/" removed) in any case, then
  // binds, moves or closes the listener to match listen.public. The new
  // address is bound before the old listener closes: when it cannot be, the
  // error "listening for the public page on ADDR: ..." is returned and the
  // old listener keeps serving.
  Status apply(const config::Fleet& fleet);

  // Stops the running listener, letting requests finish within grace.
  void shutdown(std::chrono::milliseconds grace);

  // The console listener's handler for the page's paths: the API handler
  // while no public listener runs; once one runs, a 301 to the page address
  // (with redirect and a page address) or 404.
  http::Handler onAPI(http::Handler api, bool redirect);

  // Mounts the page's paths on the console multiplexer: "/unblock" and
  // "/unblock/" through onAPI with redirection, "/public/" through onAPI
  // without (behind head, when given), "/unsubscribe" straight to api.
  Status mount(http::Mux& console, const http::Handler& api, http::HeadStage head = {});

  // The address the listener is bound to ("" when none runs) and the page
  // address in force.
  std::string addr() const;
  std::string pageURL() const;
  // The running listener's bound address ("127.0.0.1:43121"), "" when none.
  std::string boundAddr() const;

  // What the serving task of the listener on addr does when serving ends
  // with an error other than a shutdown: logs it and, when that listener is
  // still the running one, forgets it, so the next apply binds again.
  void servingEnded(const std::string& addr, const Error& err);

 private:
  log::Logger log_;
  http::Runtime& runtime_;
  http::Handler handler_;
  mutable std::mutex mu_;  // guards the fields below
  std::string addr_;
  std::string pageURL_;
  std::shared_ptr<http::Server> srv_;
  std::jthread task_;  // serves srv_, or has just ended
};

}  // namespace mw::cmd
