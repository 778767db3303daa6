// For tests, tools and benchmarks: a sync request handed to the agent link
// through its own route, head stage and body cap included, as an agent with
// that credential would send it.
#pragma once

#include <string>

#include "base/error.h"
#include "http/handler.h"
#include "moatwarden/v1/agent.pb.h"
#include "transport/server.h"

namespace mw::transport::testing {

inline Status PostSync(Server& link, const std::string& host, const std::string& cred,
                       const moatwarden::v1::SyncRequest& req) {
  auto r = http::NewRequest("POST", "/v1/agent/sync", req.SerializeAsString());
  if (!r) return Fail(r.error());
  r->remote_addr = "192.0.2.7:40000";
  r->header.Set("X-Moatwarden-Agent", host);
  r->header.Set("Authorization", "Bearer " + cred);
  r->header.Set("Content-Type", "application/x-protobuf");
  http::Mux routes = link.Routes();
  http::ResponseWriter w;
  if (http::HeadStage head = routes.HeadFor(*r); head && !head(w, *r)) return Fail("sync refused: " + w.body());
  routes.ServeHTTP(w, *r);
  if (w.deferred()) w.RunDeferred();
  if (w.status() != 200) return Fail("sync answered " + std::to_string(w.status()) + ": " + w.body());
  return {};
}

}  // namespace mw::transport::testing
