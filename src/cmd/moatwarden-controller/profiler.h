// The on-demand CPU profiler over HTTP: an index, a CPU profile that
// google-pprof reads, and no execution trace (this build has none). It shows
// the process's internals, so it listens on loopback addresses only.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "http/handler.h"

namespace mw::http {
class Runtime;
class Server;
}  // namespace mw::http
namespace mw::log {
class Logger;
}

namespace mw::cmd {

// The profiler's routes: "/debug/pprof/" (index), "/debug/pprof/profile"
// (?seconds=N, 30 by default; one profile at a time) and
// "/debug/pprof/trace" (501).
http::Handler profilerMux();

// Binds the profiler on addr and serves it on runtime until the returned
// server is gone. An address whose host is not loopback ("127.0.0.1:6060",
// "[::1]:6060", "localhost:6060") is refused, as is one that cannot be bound.
Result<std::unique_ptr<http::Server>> listenProfiler(http::Runtime& runtime, const std::string& addr,
                                                     log::Logger* log);

// What serve does with MOATWARDEN_PPROF: listens, logs "profiler listening",
// or warns "profiler could not listen" and goes on without it (null).
std::unique_ptr<http::Server> startProfiler(http::Runtime& runtime, const std::string& addr,
                                            log::Logger& log);

}  // namespace mw::cmd
