/*
 * Writes the JSON answers and settles outside text into checked addresses: remoteAddr falls back
 * to the peer's host when the forwarded text does not parse, while canonical hands its caller an
 * error.
 */
#include "api/reply.h"

#include "base/format.h"
#include "net/addr.h"
#include "text/text.h"

namespace mw::api {

void okRaw(http::ResponseWriter& w, std::string body) {
  w.header().Set("Content-Type", "application/json");
  w.Write(std::move(body));
}

void fail(http::ResponseWriter& w, int status, std::string_view message) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string body = "{\"error\":";
  json::AppendQuoted(body, message);
  body += "}\n";
  w.Write(std::move(body));
}

std::string remoteAddr(const http::Request& r) {
  auto hp = net::SplitHostPort(r.remote_addr);
  std::string host = hp ? hp->host : r.remote_addr;
  auto peer = net::ParseAddr(host);
  // A remote client can put anything in X-Forwarded-For, so it is read only behind a loopback
  // peer; a host that does not parse is returned as it stands.
  if (!peer || !peer->IsLoopback()) return host;
  std::string xff = r.header.Get("X-Forwarded-For");
  if (xff.empty()) return host;
  // Only a plain address counts: a zone, a port or any other text would
  // reach the audit trail, /v1/me and the throttle's keys as written.
  auto last = text::TrimSpace(std::string_view(xff).substr(xff.rfind(',') + 1));
  if (net::ParseAddrNoZone(last)) return std::string(last);
  return host;
}

Result<std::string> canonical(std::string_view typed) {
  auto s = text::TrimSpace(typed);
  if (s.find('/') == std::string_view::npos) {
    auto a = net::ParseAddrNoZone(s);
    if (!a) return Fail(Errorf("%q is not an address or a range", s));
    auto u = a->Unmap();
    return u.String() + (u.Is4() ? "/32" : "/128");
  }
  return netipParsePrefix(s);
}

std::string_view cutSummary(std::string_view s) { return text::CutBytes(s, kSummaryBytes); }

}  // namespace mw::api
