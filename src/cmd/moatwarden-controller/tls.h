// What the agent port presents: the operator's certificate, the controller's
// own self-signed one, or nothing when TLS is off.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace mw::config {
struct Fleet;
}
namespace mw::http {
class TlsConfig;
}
namespace mw::log {
class Logger;
}

namespace mw::cmd {

struct TlsMaterial {
  std::shared_ptr<const http::TlsConfig> Config;  // null: plain HTTP
  std::string Fingerprint;                        // of the leaf, "" without TLS
};

// The agent port's TLS settings: none when tls.off is set (nothing is read
// or written), the operator's pair when tls.cert is set ("loading CERT:
// ..."), else the self-signed pair under <state>/tls, made when missing.
Result<TlsMaterial> tlsMaterial(const config::Fleet& fleet);

// Logs one warning when addr's host is a literal loopback address; names are
// not resolved and an empty host (every interface) is fine.
void warnIfLoopback(const log::Logger& log, std::string_view addr);

// Logs one warning when the console, answering over plain HTTP, listens on
// addr whose host is not empty, "localhost" or a loopback address (an
// address that does not split counts as an empty host).
void warnIfPlainAPI(const log::Logger& log, std::string_view addr);

}  // namespace mw::cmd
