// One request through a console handler as the listener would run it,
// deferred steps included: for the tests of the routes. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "http/handler.h"

namespace mw::api::testing {

struct RouteAnswer {
  int status = 0;
  std::string body;
  http::Header header;
};

inline RouteAnswer ServeRoute(const http::Handler& h, const std::string& method, const std::string& target,
                              const std::string& body, const std::string& from,
                              const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  auto r = http::NewRequest(method, target, body);
  EXPECT_TRUE(r) << target;
  if (!r) return {};
  r->remote_addr = from;
  for (const auto& [k, v] : headers) r->header.Set(k, v);
  http::ResponseWriter w;
  h(w, *r);
  w.RunDeferred();
  return {w.status(), w.body(), w.header()};
}

}  // namespace mw::api::testing
