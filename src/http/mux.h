// The request router, with the semantics of Go 1.22's http.ServeMux:
// patterns "[METHOD ]/path/{name}/{rest...}", trailing-slash subtrees, "{$}",
// the most specific pattern wins, conflicting patterns are refused when
// registered, GET also answers HEAD, plain-text 404 and 405 with Allow.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "http/handler.h"

namespace mw::http {

class Mux {
 public:
  Mux();

  // Registers h for pattern. Fails (and registers nothing) for a malformed
  // pattern, a host part (not supported), or a pattern that conflicts with
  // one already registered: both match some request and neither is more
  // specific than the other.
  Status Handle(std::string_view pattern, Handler h);
  // Registers h for pattern with a head stage that runs before the body is read.
  Status Handle(std::string_view pattern, Handler h, HeadStage head);

  // The head stage of the route r matches (setting r.pattern and its path
  // values, also for a route without one), or an empty one when that route
  // has none or nothing matches. A route whose handler is another mux's
  // AsHandler() and has no head stage of its own is looked up in that mux.
  HeadStage HeadFor(Request& r) const;
  // Whether any route has a head stage.
  bool HasHeadStages() const;

  // Routes r: sets r.pattern and its path values and calls the handler.
  // Unclean paths and a subtree's root without its slash get 301; a path
  // matched only under other methods gets 405 with Allow; anything else 404.
  void ServeHTTP(ResponseWriter& w, Request& r) const;

  // A handler that routes through this mux; it shares the routes, so it
  // stays valid after the Mux object is gone.
  Handler AsHandler() const;
  // The same, with `before` run ahead of every routed request (fields every
  // answer carries). Unlike a handler wrapped around AsHandler(), it leaves
  // the routes visible to an outer mux and to the server, which tell
  // requests apart by route (a head stage's own refusal goes without them).
  Handler AsHandler(std::function<void(ResponseWriter&, const Request&)> before) const;
  // Finds the head stage of a request through this mux (see HeadFor); a
  // server whose handler is AsHandler() uses it by itself.
  std::function<HeadStage(Request&)> AsHeadLookup() const;

 private:
  struct Impl;
  struct Route;
  Route Find(const Request& r) const;
  static void Bind(const Route& route, Request& r);
  std::shared_ptr<Impl> impl_;
};

namespace internal {
// What AsHandler returns, so a server can tell a mux among its handlers.
struct MuxHandler {
  Mux mux;
  std::function<void(ResponseWriter&, const Request&)> before;  // may be empty
  void operator()(ResponseWriter& w, Request& r) const {
    if (before) before(w, r);
    mux.ServeHTTP(w, r);
  }
};
}  // namespace internal

}  // namespace mw::http
