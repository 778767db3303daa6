// TCP and TLS for the mail clients, on a non-blocking socket so that every
// step keeps to the caller's deadline.
#include "mail/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "base/format.h"

namespace mw::mail {

// Separate kinds let a caller tell an expired deadline from a requested stop without comparing
// message texts.
const ErrorKind errTimeout{"i/o timeout"};
const ErrorKind errStopped{"stopped"};

namespace {

std::string joinHostPort(std::string_view host, std::string_view port) {
  // An IPv6 address has colons of its own, so brackets mark where the port begins: "::1" and "25"
  // give "[::1]:25".
  if (host.find(':') != std::string_view::npos) return Sprintf("[%s]:%s", host, port);
  return Sprintf("%s:%s", host, port);
}

// How long one poll waits at most while a stop is watched.
constexpr int kStopSlice = 100;

int remainingMillis(Conn::Clock::time_point deadline) {
  // A deadline of max means none, and poll takes -1 as a wait without end.
  if (deadline == Conn::Clock::time_point::max()) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Conn::Clock::now());
  if (left.count() <= 0) return 0;
  if (left.count() > INT32_MAX) return INT32_MAX;
  // The conversion drops fractions, so one is added: 5.7 ms left becomes 5 and then 6, and poll
  // does not wake just before the deadline.
  return static_cast<int>(left.count()) + 1;
}

// One poll of p until the deadline, in slices while stop can come; 0 at the
// deadline, -1 with errno on a failure, -2 when stopped.
int pollUntil(pollfd& p, Conn::Clock::time_point deadline, const std::stop_token& stop) {
  while (true) {
    // Checked before each poll, so a stop wins even over a socket that is already ready.
    if (stop.stop_requested()) return -2;
    int left = remainingMillis(deadline);
    // Slices are used only when the token can ever be stopped and more than one slice is left.
    // With 250 ms to go, the polls last about 100, 100 and 50 ms.
    const bool sliced = stop.stop_possible() && (left < 0 || left > kStopSlice);
    int n = poll(&p, 1, sliced ? kStopSlice : left);
    if (n < 0 && errno == EINTR) continue;
    // An empty slice is not the deadline, so the loop measures the time again instead of returning
    // 0.
    if (n == 0 && sliced) continue;
    return n;
  }
}

std::string opensslError() {
  // Takes the earliest queued error and clears the rest, so that they are not reported for a later
  // call on this thread.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "handshake failed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  // "error:0A000086:SSL routines::certificate verify failed" reads better
  // without the code and the library.
  std::string_view s(buf);
  size_t cut = s.rfind(':');
  if (cut != std::string_view::npos && cut + 1 < s.size()) return std::string(s.substr(cut + 1));
  return std::string(s);
}

// One client context per trust store, made once: loading the system's
// certificates for every message would cost more than the message.
SSL_CTX* clientContext(const std::string& ca_file, std::string& err) {
  static std::mutex mu;
  // Never destroyed, so that the contexts stay reachable at exit too.
  static auto& contexts = *new std::map<std::string, SSL_CTX*>();
  // Held while the certificates load too, so two threads asking for the same store load it once.
  std::lock_guard lock(mu);
  // Contexts are never replaced, so a CA file changed on disk has no effect on a store already
  // loaded in this process.
  if (auto it = contexts.find(ca_file); it != contexts.end()) return it->second;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    err = "tls: " + opensslError();
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Partial writes let SSL_write return once some of the data is out, which Write relies on to
  // advance. The moving buffer mode allows a retry from another address.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  int ok = ca_file.empty() ? SSL_CTX_set_default_verify_paths(ctx)
                           : SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr);
  // A failed load is not put in the map, so the next call tries again.
  if (ok != 1) {
    err = Sprintf("tls: the trusted certificates cannot be read (%s)",
                  ca_file.empty() ? "system store" : ca_file);
    ERR_clear_error();
    SSL_CTX_free(ctx);
    return nullptr;
  }
  contexts.emplace(ca_file, ctx);
  return ctx;
}

bool isAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  // The buffer has the size of an IPv6 address, which also holds the four bytes of an IPv4 one.
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

void splitHostPort(std::string_view hp, std::string_view fallback, std::string& host,
                   std::string& port) {
  // Set first, so that each early return below leaves the whole text as the host and the fallback
  // as the port.
  host = std::string(hp);
  port = std::string(fallback);
  if (hp.empty()) return;
  if (hp.front() == '[') {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return;
    std::string_view rest = hp.substr(close + 1);
    // "[::1]" gives "::1" with the fallback port and "[::1]:25" gives port 25. Anything else after
    // the bracket leaves the text whole.
    if (rest.empty()) {
      host = std::string(hp.substr(1, close - 1));
    } else if (rest.front() == ':' && rest.size() > 1) {
      host = std::string(hp.substr(1, close - 1));
      port = std::string(rest.substr(1));
    }
    return;
  }
  size_t colon = hp.rfind(':');
  // Two colons without brackets: an IPv6 literal standing alone.
  if (colon == std::string_view::npos || hp.find(':') != colon) return;
  // A colon at either end, as in "host:" or ":25", does not split the text.
  if (colon + 1 == hp.size() || colon == 0) return;
  host = std::string(hp.substr(0, colon));
  port = std::string(hp.substr(colon + 1));
}

Result<std::unique_ptr<Conn>> Conn::Dial(std::string_view host_in, std::string_view port_in,
                                         Clock::time_point deadline, std::stop_token stop) {
  std::string host(host_in), port(port_in);
  std::string where = joinHostPort(host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Asks only for address families that this machine has configured, which avoids tries that
  // cannot succeed.
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Fail(Sprintf("dial tcp: lookup %s: %s", host, gai_strerror(rc)));
  }
  std::string last = "no address";
  // Addresses are tried in the order of the resolver. A refused one leads to the next, and if all
  // fail the error of the last is returned.
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = Sprintf("dial tcp %s: socket: %s", where, std::strerror(errno));
      continue;
    }
    int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
    // On a non-blocking socket this means that the connection is under way, not that it failed.
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int n = pollUntil(p, deadline, stop);
      // One deadline covers all addresses, so a timeout or stop ends the whole attempt rather than
      // moving on.
      if (n == 0 || n == -2) {
        close(fd);
        freeaddrinfo(found);
        if (n == -2) return Fail(Error(errStopped, Sprintf("dial tcp %s: stopped", where)));
        return Fail(Error(errTimeout, Sprintf("dial tcp %s: i/o timeout", where)));
      }
      int soerr = 0;
      socklen_t len = sizeof soerr;
      // The socket becomes writable on success and on failure alike; SO_ERROR tells which. The
      // result is put in rc and errno so that the check below serves both ways of connecting.
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      rc = soerr == 0 ? 0 : -1;
      errno = soerr;
    }
    if (rc != 0) {
      last = Sprintf("dial tcp %s: connect: %s", where, std::strerror(errno));
      close(fd);
      continue;
    }
    int one = 1;
    // Sends short writes at once instead of holding them back until earlier data is acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    freeaddrinfo(found);
    auto c = std::unique_ptr<Conn>(new Conn(fd));
    // Later waits for reading, writing and the handshake use this same deadline and stop token.
    c->deadline_ = deadline;
    c->stop_ = std::move(stop);
    return c;
  }
  freeaddrinfo(found);
  return Fail(last);
}

Conn::~Conn() { Close(); }

void Conn::Close() {
  // The TLS object goes first, while its socket is still open. SSL_set_fd does not hand over the
  // descriptor, so it is closed separately. Resetting both members makes a second call, such as
  // the destructor's, harmless.
  if (ssl_ != nullptr) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

Status Conn::wait(bool for_write) {
  if (fd_ < 0) return Fail("use of closed connection");
  pollfd p{fd_, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
  int n = pollUntil(p, deadline_, stop_);
  // Also true for a hang-up or socket error, which the next read or write then reports.
  if (n > 0) return {};
  if (n == 0) return Fail(Error(errTimeout));
  if (n == -2) return Fail(Error(errStopped));
  return Fail(Sprintf("poll: %s", std::strerror(errno)));
}

// Success means that the socket is ready and the caller should repeat the same call. Any failure
// is final for that call.
Status Conn::sslError(int ret, std::string_view what, bool& retry_write) {
  int e = SSL_get_error(ssl_, ret);
  // TLS may need to read in the middle of a write and the reverse, so the direction comes from
  // OpenSSL and not from the caller's operation.
  if (e == SSL_ERROR_WANT_READ) {
    retry_write = false;
    return wait(false);
  }
  if (e == SSL_ERROR_WANT_WRITE) {
    retry_write = true;
    return wait(true);
  }
  // fill compares these EOF texts to set eof_, so they have to change together.
  if (e == SSL_ERROR_ZERO_RETURN) return Fail("EOF");
  if (e == SSL_ERROR_SYSCALL) {
    ERR_clear_error();
    if (ret == 0 || errno == 0) return Fail("unexpected EOF");
    return Fail(Sprintf("%s: %s", what, std::strerror(errno)));
  }
  return Fail(Sprintf("tls: %s", opensslError()));
}

Status Conn::StartTLS(std::string_view server_name, const std::string& ca_file) {
  if (fd_ < 0) return Fail("use of closed connection");
  if (ssl_ != nullptr) return Fail("tls: already secured");
  // Bytes buffered in clear would later be returned by the readers as if they had come through
  // TLS.
  if (Buffered() > 0) return Fail("tls: the server sent data ahead of the handshake");
  std::string err;
  SSL_CTX* ctx = clientContext(ca_file, err);
  if (ctx == nullptr) return Fail(err);
  ssl_ = SSL_new(ctx);
  if (ssl_ == nullptr) return Fail("tls: " + opensslError());
  std::string name(server_name);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // An address is matched against the addresses in the certificate and sent without a server name,
  // since SNI carries only DNS names. A DNS name is both sent and checked.
  if (isAddress(name)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_, name.c_str());
    X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  }
  SSL_set_fd(ssl_, fd_);
  while (true) {
    // SSL_get_error also looks at the thread's error queue, so an old entry could be taken for a
    // failure of this call.
    ERR_clear_error();
    int rc = SSL_connect(ssl_);
    if (rc == 1) break;
    // Read before SSL_free, because the reason for a refused certificate is kept in the TLS
    // object. It is reported only once the handshake has failed for good, not while it waits for
    // the socket.
    long verify = SSL_get_verify_result(ssl_);
    int e = SSL_get_error(ssl_, rc);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE && verify != X509_V_OK) {
      ERR_clear_error();
      SSL_free(ssl_);
      ssl_ = nullptr;
      return Fail(Sprintf("tls: certificate: %s", X509_verify_cert_error_string(verify)));
    }
    bool w = false;
    // A successful wait goes round to SSL_connect again, which continues the handshake where it
    // paused.
    if (auto s = sslError(rc, "tls handshake", w); !s) {
      SSL_free(ssl_);
      ssl_ = nullptr;
      return Fail(Error::Wrap("tls handshake: " + s.error().message(), s.error()));
    }
  }
  return {};
}

Status Conn::fill() {
  // Once the end has been seen, later calls fail at once without touching the socket.
  if (eof_) return Fail("EOF");
  // Drops bytes already handed out, when all are used or more than 65536 are. This moves in_at_,
  // so callers must not keep positions in in_ across a call.
  if (in_at_ > 0 && in_at_ == in_.size()) {
    in_.clear();
    in_at_ = 0;
  } else if (in_at_ > 65536) {
    in_.erase(0, in_at_);
    in_at_ = 0;
  }
  char buf[16384];
  while (true) {
    if (fd_ < 0) return Fail("use of closed connection");
    if (ssl_ != nullptr) {
      ERR_clear_error();
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) {
        in_.append(buf, static_cast<size_t>(n));
        return {};
      }
      bool w = false;
      if (auto s = sslError(n, "read", w); !s) {
        if (s.error().message() == "EOF" || s.error().message() == "unexpected EOF") eof_ = true;
        return s;
      }
      continue;
    }
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      in_.append(buf, static_cast<size_t>(n));
      return {};
    }
    if (n == 0) {
      eof_ = true;
      return Fail("EOF");
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return Fail(Sprintf("read: %s", std::strerror(errno)));
    // Nothing has arrived yet, so it waits for the socket and then tries recv again.
    if (auto s = wait(false); !s) return s;
  }
}

Result<std::string> Conn::ReadLine(size_t max) {
  size_t searched = in_at_;
  while (true) {
    size_t nl = in_.find('\n', searched);
    if (nl != std::string::npos) {
      // The CR before the LF is removed and does not count towards max; a line ended by LF alone
      // is accepted too.
      size_t end = nl;
      if (end > in_at_ && in_[end - 1] == '\r') --end;
      if (end - in_at_ > max) return Fail("line too long");
      std::string line = in_.substr(in_at_, end - in_at_);
      in_at_ = nl + 1;
      return line;
    }
    // One byte beyond max is allowed for a CR whose LF has not arrived. With max 3, "abc\r" may
    // wait for more, but five bytes without LF fail.
    if (in_.size() - in_at_ > max + 1) return Fail("line too long");
    // Counted from the first unread byte, so the search resumes behind the bytes already looked at
    // even if fill moves them.
    size_t offset = in_.size() - in_at_;
    if (auto s = fill(); !s) return Fail(std::move(s.error()));
    searched = in_at_ + offset;  // fill may have moved the unread bytes
  }
}

Result<std::string> Conn::ReadFull(size_t n) {
  // On a failure the bytes read so far stay in the buffer; on success, those beyond n are left for
  // the next read.
  while (Buffered() < n) {
    if (auto s = fill(); !s) return Fail(std::move(s.error()));
  }
  std::string out = in_.substr(in_at_, n);
  in_at_ += n;
  return out;
}

// Returns success only when all data has been handed over. After a failure part of it may already
// be sent.
Status Conn::Write(std::string_view data) {
  while (!data.empty()) {
    if (fd_ < 0) return Fail("use of closed connection");
    if (ssl_ != nullptr) {
      ERR_clear_error();
      // SSL_write takes its length as an int, so larger data goes in pieces of at most 1 MiB.
      int chunk = static_cast<int>(std::min<size_t>(data.size(), 1 << 20));
      int n = SSL_write(ssl_, data.data(), chunk);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      bool w = false;
      if (auto s = sslError(n, "write", w); !s) return s;
      continue;
    }
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // ends the process by default, instead of returning an error.
    ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return Fail(Sprintf("write: %s", std::strerror(errno)));
    }
    if (auto s = wait(true); !s) return s;
  }
  return {};
}

}  // namespace mw::mail
