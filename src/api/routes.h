// The console's route table: every route with its access wrapper, scope,
// the subsystem that owns its handler, and the handler's name.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "api/access.h"
#include "base/error.h"
#include "http/handler.h"
#include "http/mux.h"

namespace mw::api {

enum class Wrap {
  kNone,     // public, no credential
  kCors,     // public, cross-origin
  kAuth,     // admin roles
  kOwned,    // admin roles and owners
  kScoped,   // owned, then the area and level
  kAnyRole,  // every authenticated caller
};

struct Route {
  std::string_view pattern;  // "METHOD /path" or "/path" for every method
  Wrap wrap;
  std::string_view area;   // kScoped only
  std::string_view level;  //
  int subsystem;
  std::string_view handler;
};

// Every route but the tenants' (mountOwners registers those).
std::span<const Route> routeTable();
// The tenants' routes, all behind auth.
std::span<const Route> ownerRoutes();

// Where a route's handler comes from: a guarded route takes `guarded`, a
// public one `plain`. The server's own handlers are the default; tests put
// probes in their place.
struct HandlerSource {
  std::function<Guarded(const Route&)> guarded;
  std::function<http::Handler(const Route&)> plain;
};

}  // namespace mw::api
