// The CPU profiler over HTTP, through gperftools' profiler (google-pprof
// reads what it writes).
#include "cmd/moatwarden-controller/profiler.h"

#include <gperftools/profiler.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>

#include "base/format.h"
#include "files/files.h"
#include "http/forms.h"
#include "http/mux.h"
#include "http/server.h"
#include "log/log.h"
#include "net/addr.h"

namespace mw::cmd {

namespace {

using namespace std::chrono_literals;

constexpr int64_t kDefaultSeconds = 30;

// gperftools keeps one profile per process.
std::atomic<bool> profiling{false};

// The header has to be set first, because http::Error sends the response.
void serveError(http::ResponseWriter& w, int status, std::string_view text) {
  w.header().Set("X-Content-Type-Options", "nosniff");
  http::Error(w, text, status);
}

void index(http::ResponseWriter& w, http::Request& r) {
  // The route ends in a slash and so also receives paths below it that have no handler of their
  // own; "/debug/pprof/heap" lands here and gets the 404.
  if (r.path != "/debug/pprof/") {
    serveError(w, http::kStatusNotFound, "Unknown profile");
    return;
  }
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.Write(
      "<html>\n<head>\n<title>/debug/pprof/</title>\n</head>\n<body>\n/debug/pprof/<br>\n<br>\n"
      "<a href=\"profile?seconds=30\">profile</a>: CPU profile of the process; "
      "?seconds=N sets its length (30 by default). Read it with google-pprof and this "
      "program's executable.<br>\n"
      "<a href=\"trace\">trace</a>: not available in this build.<br>\n</body>\n</html>\n");
}

int64_t secondsOf(const http::Request& r) {
  const std::string text = http::Query(r).Get("seconds");
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be a positive number that fits: "5" gives 5, while "", "5s", "0", "-1" and
  // an overflowing value all fall back to 30 instead of failing the request.
  if (ec != std::errc() || end != text.data() + text.size() || n <= 0) return kDefaultSeconds;
  return n;
}

void profile(http::ResponseWriter& w, http::Request& r) {
  const int64_t seconds = secondsOf(r);
  // The exchange sets the flag and reads its old value in one step, so of two requests arriving
  // together only one sees false and goes on.
  if (profiling.exchange(true)) {
    serveError(w, http::kStatusInternalServerError,
               "Could not enable CPU profiling: cpu profiling already in use");
    return;
  }
  // Frees the flag on every return below. It is declared after the busy check on purpose: a
  // refused request must not clear the flag of the profile still running.
  struct Release {
    ~Release() { profiling = false; }
  } release;
  std::string base = "/tmp";
  if (const char* t = std::getenv("TMPDIR"); t && *t) base = t;
  std::string path = base + "/moatwarden-cpu-XXXXXX";
  // mkstemp writes the chosen name over the X characters in place, so path holds the real file
  // name from here on. Only the name is needed, since the profiler opens the file itself.
  int fd = ::mkstemp(path.data());
  if (fd < 0) {
    serveError(w, http::kStatusInternalServerError,
               "Could not enable CPU profiling: no temporary file");
    return;
  }
  ::close(fd);
  if (!ProfilerStart(path.c_str())) {
    ::unlink(path.c_str());
    serveError(w, http::kStatusInternalServerError, "Could not enable CPU profiling");
    return;
  }
  // Ends early when the client goes away or the server stops.
  r.done.WaitFor(std::chrono::seconds(seconds));
  // Stopping writes out what is still buffered, so the file is complete only after this call and
  // must not be read before it.
  ProfilerStop();
  // The profile is read into memory so that the temporary file can be removed before the answer is
  // sent, whether or not the read worked.
  auto data = files::ReadFile(path);
  ::unlink(path.c_str());
  if (!data) {
    serveError(w, http::kStatusInternalServerError,
               Sprintf("Could not read the CPU profile: %v", data.error()));
    return;
  }
  w.header().Set("Content-Type", "application/octet-stream");
  w.header().Set("Content-Disposition", "attachment; filename=\"profile\"");
  w.Write(*data);
}

void trace(http::ResponseWriter& w, http::Request&) {
  serveError(w, http::kStatusNotImplemented, "execution traces are not available in this build");
}

// The address to bind, or why it is refused.
Result<std::string> loopbackOnly(const std::string& addr) {
  auto hp = net::SplitHostPort(addr);
  if (!hp) return Fail(hp.error());
  // The name is replaced by the fixed address and not looked up, so a changed hosts file cannot
  // move the profiler to another interface.
  if (hp->host == "localhost") return net::JoinHostPort("127.0.0.1", hp->port);
  auto ip = net::ParseAddr(hp->host);
  // Other host names do not parse as an address and are refused with the rest, as is the empty
  // host of ":6060", which would mean all interfaces.
  if (!ip || !ip->IsLoopback()) {
    return Fail(Errorf("%s is not a loopback address — the profiler shows the process's "
                       "internals, so it answers on loopback only",
                       addr));
  }
  return addr;
}

}  // namespace

http::Handler profilerMux() {
  http::Mux mux;
  (void)mux.Handle("/debug/pprof/", index);
  (void)mux.Handle("/debug/pprof/profile", profile);
  (void)mux.Handle("/debug/pprof/trace", trace);
  return mux.AsHandler();
}

Result<std::unique_ptr<http::Server>> listenProfiler(http::Runtime& runtime, const std::string& addr,
                                                     log::Logger* log) {
  // The address is checked before any socket is opened, so a refused one is never bound, not even
  // briefly.
  auto bind = loopbackOnly(addr);
  if (!bind) return Fail(std::move(bind.error()));
  http::ServerOptions o;
  o.addr = *bind;
  o.read_header_timeout = 10s;
  o.idle_timeout = 120s;
  o.log = log;
  auto srv = http::Server::Listen(runtime, o, profilerMux());
  if (!srv) return Fail(std::move(srv.error()));
  (*srv)->Start();
  return srv;
}

// Failure is only logged, so callers must expect null. The logged address is the one asked for:
// with port 0 the line shows 0 and not the port that was chosen.
std::unique_ptr<http::Server> startProfiler(http::Runtime& runtime, const std::string& addr,
                                            log::Logger& log) {
  auto srv = listenProfiler(runtime, addr, &log);
  if (!srv) {
    log.Warn("profiler could not listen", {{"addr", addr}, {"err", srv.error()}});
    return nullptr;
  }
  log.Info("profiler listening", {{"addr", addr}});
  return std::move(*srv);
}

}  // namespace mw::cmd
