#include "http/tlsstream.h"

#include <sys/socket.h>

#include <cerrno>

namespace mw::http::internal {

namespace asio = boost::asio;
using boost::system::error_code;

// The socket BIO: records go straight to and from the stream's socket,
// without blocking and without SIGPIPE. A closed socket reads and writes
// nothing, so a descriptor number reused after close is never touched.
int TlsStreamBioRead(BIO* b, char* buf, int len) {
  auto* s = static_cast<TlsStream*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (!s->sock_.is_open()) {
    s->sys_errno_ = EBADF;
    return -1;
  }
  for (;;) {
    ssize_t n = ::recv(s->sock_.native_handle(), buf, static_cast<size_t>(len), MSG_DONTWAIT);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BIO_set_retry_read(b);
    } else {
      s->sys_errno_ = errno;
    }
    return -1;
  }
}

int TlsStreamBioWrite(BIO* b, const char* buf, int len) {
  auto* s = static_cast<TlsStream*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (!s->sock_.is_open()) {
    s->sys_errno_ = EBADF;
    return -1;
  }
  for (;;) {
    ssize_t n = ::send(s->sock_.native_handle(), buf, static_cast<size_t>(len), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BIO_set_retry_write(b);
    } else {
      s->sys_errno_ = errno;
    }
    return -1;
  }
}

namespace {

long BioCtrl(BIO*, int cmd, long, void*) {
  // Writes go out as they are made: there is nothing to flush.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int BioCreate(BIO* b) {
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
    : sock_(std::move(sock)), ctx_(ctx), deadline_(std::make_shared<Deadline>(sock_.get_executor())) {
  deadline_->sock = &sock_;
}

TlsStream::~TlsStream() {
  if (ssl_) SSL_free(ssl_);  // frees the BIO too
}

void TlsStream::expires_at(clock::time_point t) {
  auto& d = *deadline_;
  unsigned long gen = ++d.gen;
  d.timer.expires_at(t);
  d.timer.async_wait([w = std::weak_ptr<Deadline>(deadline_), gen](error_code ec) {
    auto dl = w.lock();
    if (ec || !dl || dl->gen != gen) return;
    dl->expired = true;
    error_code ignored;
    dl->sock->close(ignored);
  });
}

void TlsStream::expires_never() {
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
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_accept_state(ssl_);
  return true;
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
      if (sys_errno_ != 0) {
        ec = error_code(sys_errno_, boost::system::system_category());
        sys_errno_ = 0;
      } else {
        ec = asio::error::eof;
      }
      break;
    default: {
      unsigned long err = ERR_get_error();
      ec = err ? error_code(static_cast<int>(err), asio::error::get_ssl_category()) : error_code(asio::error::eof);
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
