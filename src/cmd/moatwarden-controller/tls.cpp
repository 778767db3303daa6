// The agent port's TLS material.
#include "cmd/moatwarden-controller/tls.h"

#include "base/format.h"
#include "config/fleet.h"
#include "http/server.h"
#include "log/log.h"
#include "net/addr.h"
#include "tlsutil/tlsutil.h"

namespace mw::cmd {

// Both ways of getting a certificate end in cert, so the TLS configuration and the fingerprint are
// always made from the same pair. A failing step returns its error at once, with no partly filled
// material.
Result<TlsMaterial> tlsMaterial(const config::Fleet& fleet) {
  const config::TLS& t = fleet.Controller.TLS;
  if (t.Off) return TlsMaterial{};
  tlsutil::Certificate cert;
  if (!t.Cert.empty()) {
    Result<tlsutil::Certificate> c = tlsutil::LoadPair(t.Cert, t.Key);
    if (!c) return Fail(Errorf("loading %s: %w", t.Cert, c.error()));
    cert = std::move(*c);
  } else {
    auto c = tlsutil::EnsureSelfSigned(fleet.Controller.State + "/tls");
    if (!c) return Fail(c.error());
    cert = std::move(c->first);
  }
  auto cfg = http::TlsConfig::FromPem(cert.CertPEM, cert.KeyPEM);
  if (!cfg) return Fail(cfg.error());
  return TlsMaterial{std::move(*cfg), tlsutil::Fingerprint(cert)};
}

void warnIfLoopback(const log::Logger& log, std::string_view addr) {
  Result<net::HostPort> hp = net::SplitHostPort(addr);
  // An address that does not split is passed over silently, so "garbage" logs nothing here.
  if (!hp || hp->host.empty()) return;
  Result<net::Addr> ip = net::ParseAddr(hp->host);
  if (!ip || !ip->IsLoopback()) return;
  log.Warn(
      "the agents' port is on a loopback address — no machine can enrol from anywhere else; set "
      "listen.agents to 0.0.0.0:17453 in controller.yaml",
      {{"addr", std::string(addr)}});
}

void warnIfPlainAPI(const log::Logger& log, std::string_view addr) {
  Result<net::HostPort> hp = net::SplitHostPort(addr);
  // "localhost" has to be matched as text because ParseAddr below takes literal addresses. Other
  // names fail that parse and fall through to the warning, as "example.org:80" does.
  if (!hp || hp->host.empty() || hp->host == "localhost") return;
  if (Result<net::Addr> ip = net::ParseAddr(hp->host); ip && ip->IsLoopback()) return;
  log.Warn("the API answers a non-local address over plain HTTP — put a proxy in front, or give listen.api_tls a "
           "certificate",
           {{"addr", std::string(addr)}});
}

}  // namespace mw::cmd
