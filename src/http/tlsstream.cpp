/*
 * Runs the server side of TLS on a non-blocking socket, with OpenSSL doing its I/O through a
 * custom BIO. Reads and writes by the SSL object arrive in SocketCall, which serves stashed bytes
 * first, then the socket, and marks a call that would block as retryable. Classify turns the
 * outcome into a step to wait for or an error, using the errno SocketCall saved. A deadline works
 * by closing the socket, and Final then reports the resulting error as a timeout.
 */
#include "http/tlsstream.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace mw::http::internal {

namespace asio = boost::asio;
using boost::system::error_code;

// The socket BIO: records go straight to and from the stream's socket,
// without blocking and without SIGPIPE. A closed socket reads and writes
// nothing, so a descriptor number reused after close is never touched.
int TlsStream::SocketCall(BIO* bio, bool reading, char* buf, int len) {
  // A retry flag left from an earlier call would make OpenSSL take a hard error for a wait.
  BIO_clear_retry_flags(bio);
  if (reading && sealing_) {
    // The stash and the socket's reads are the loop's while a worker seals.
    BIO_set_retry_read(bio);
    return -1;
  }
  if (reading && !StashEmpty()) {
    size_t n = std::min(stash_end_ - stash_begin_, static_cast<size_t>(len));
    std::memcpy(buf, stash_ + stash_begin_, n);
    stash_begin_ += n;
    return static_cast<int>(n);
  }
  // Checked after the stash, so bytes that arrived before the end are still delivered.
  if (reading && eof_) return 0;
  if (!sock_.is_open()) {
    // No retry flag is set, so OpenSSL reports a system error and Classify picks up this value.
    sys_errno_ = EBADF;
    return -1;
  }
  for (;;) {
    int fd = sock_.native_handle();
    auto size = static_cast<size_t>(len);
    ssize_t n = reading ? ::recv(fd, buf, size, MSG_DONTWAIT)
                        : ::send(fd, buf, size, MSG_DONTWAIT | MSG_NOSIGNAL | (more_ ? MSG_MORE : 0));
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      // Saved now because errno may change before Classify runs.
      sys_errno_ = errno;
    } else if (reading) {
      BIO_set_retry_read(bio);
    } else {
      BIO_set_retry_write(bio);
    }
    return -1;
  }
}

int TlsStreamBioRead(BIO* b, char* buf, int len) {
  return static_cast<TlsStream*>(BIO_get_data(b))->SocketCall(b, true, buf, len);
}

int TlsStreamBioWrite(BIO* b, const char* buf, int len) {
  return static_cast<TlsStream*>(BIO_get_data(b))->SocketCall(b, false, const_cast<char*>(buf), len);
}

namespace {

// OpenSSL flushes during the handshake and treats a result of 0 as failure, so flush must answer
// 1.
long BioCtrl(BIO*, int cmd, long, void*) {
  // Writes go out as they are made: there is nothing to flush.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int BioCreate(BIO* b) {
  // OpenSSL refuses reads and writes on a BIO that is not marked as initialised.
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* SocketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "mw tls socket");
    BIO_meth_set_read(m, TlsStreamBioRead);
    BIO_meth_set_write(m, TlsStreamBioWrite);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

}  // namespace

TlsStream::TlsStream(socket_type sock, SSL_CTX* ctx)
    : sock_(std::move(sock)),
      ctx_(ctx),
      deadline_(std::make_shared<Deadline>(sock_.get_executor())) {
  deadline_->sock = &sock_;
}

TlsStream::~TlsStream() {
  if (ssl_) SSL_free(ssl_);  // frees the BIO too
}

// Each call starts a new generation. A handler that was already queued when the deadline moved,
// say with gen 5 while the counter is at 6, sees the difference and does nothing. The weak pointer
// covers a stream destroyed in the meantime.
void TlsStream::expires_at(clock::time_point t) {
  auto& d = *deadline_;
  unsigned long gen = ++d.gen;
  d.timer.expires_at(t);
  d.timer.async_wait([w = std::weak_ptr<Deadline>(deadline_), gen](error_code ec) {
    auto dl = w.lock();
    if (ec || !dl || dl->gen != gen) return;
    // Set before the close, so operations that fail because of it are already seen as expired by
    // Final.
    dl->expired = true;
    error_code ignored;
    dl->sock->close(ignored);
  });
}

void TlsStream::expires_never() {
  // cancel cannot recall a handler that is already queued; the new generation disarms it.
  ++deadline_->gen;
  deadline_->timer.cancel();
}

bool TlsStream::MakeSsl(error_code& ec) {
  ssl_ = SSL_new(ctx_);
  BIO* bio = ssl_ ? BIO_new(SocketMethod()) : nullptr;
  if (!bio) {
    if (ssl_) SSL_free(ssl_);
    ssl_ = nullptr;
    ec = asio::error::no_memory;
    return false;
  }
  BIO_set_data(bio, this);
  // Passing the same BIO for both directions hands over one reference, which SSL_free later
  // releases.
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_accept_state(ssl_);
  return true;
}

// Returns true when the handshake should go ahead: the first record is complete, or something is
// off that the handshake will run into itself. False means keep waiting for readability. The peek
// leaves the bytes in the socket.
bool TlsStream::HelloRecordIn() {
  if (!sock_.is_open()) return true;
  int fd = sock_.native_handle();
  unsigned char head[5];
  ssize_t n = ::recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
  size_t need = sizeof head;
  if (n == static_cast<ssize_t>(sizeof head)) {
    // A handshake record: type 22, version, 16-bit length (at most 2^14
    // plus what a cipher may add).
    size_t len = (size_t{head[3]} << 8) | head[4];
    if (head[0] != 22 || len > (1 << 14) + 2048) return true;
    // Length bytes 0x02 0x00 give 512, so 517 bytes must be queued, header included.
    need += len;
  } else if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    return true;
  }
  int queued = 0;
  if (n > 0 && ::ioctl(fd, FIONREAD, &queued) == 0 && static_cast<size_t>(queued) >= need) {
    // Back to one byte, or later records shorter than the mark would not make the socket readable.
    if (low_water_) {
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
      low_water_ = false;
    }
    return true;
  }
  // A client that sent part of a record and left reads as ready for good.
  pollfd p{fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) != 0) return true;
  int want = static_cast<int>(need);
  // The socket now turns readable only once the whole record is in, not for each fragment.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &want, sizeof want) != 0) return true;
  low_water_ = true;
  return false;
}

// Returns the bytes taken, 0 when the write has to wait, with ec untouched, or -1 with ec set.
long TlsStream::SealSome(const void* data, std::size_t size, error_code& ec, bool more) {
  if (!ssl_ || !sock_.is_open()) {
    ec = asio::error::bad_descriptor;
    return -1;
  }
  sealing_ = true;
  more_ = more;
  // SSL_get_error also looks at this thread's error queue, where an old entry would distort the
  // result.
  ERR_clear_error();
  std::size_t done = 0;
  int r = SSL_write_ex(ssl_, data, size, &done);
  sealing_ = false;
  more_ = false;
  if (r == 1) return static_cast<long>(done);
  Step step = Classify(r, ec);
  return step == Step::kWantRead || step == Step::kWantWrite ? 0 : -1;
}

TlsStream::Step TlsStream::Classify(int ret, error_code& ec) {
  if (ret > 0) return Step::kDone;
  int e = SSL_get_error(ssl_, ret);
  switch (e) {
    case SSL_ERROR_WANT_READ:
      return Step::kWantRead;
    case SSL_ERROR_WANT_WRITE:
      return Step::kWantWrite;
    case SSL_ERROR_ZERO_RETURN:
      // A close_notify, or (SSL_OP_IGNORE_UNEXPECTED_EOF) the peer's end.
      ec = asio::error::eof;
      break;
    case SSL_ERROR_SYSCALL:
      // Consumed once, so that a later failure does not report this errno again.
      if (sys_errno_ != 0) {
        ec = error_code(sys_errno_, boost::system::system_category());
        sys_errno_ = 0;
      } else {
        ec = asio::error::eof;
      }
      break;
    default: {
      unsigned long err = ERR_get_error();
      ec = err ? error_code(static_cast<int>(err), asio::error::get_ssl_category())
               : error_code(asio::error::eof);
      break;
    }
  }
  ERR_clear_error();
  return Step::kFailed;
}

error_code TlsStream::Final(error_code ec) const {
  if (ec && deadline_->expired) return boost::beast::error::timeout;
  return ec;
}

}  // namespace mw::http::internal
