// A server-side TLS connection that drives OpenSSL directly over its TCP
// socket: records are read from and written to the socket through a small
// BIO of our own, so the connection holds no buffers besides OpenSSL's, and
// those are released while it is idle (SSL_MODE_RELEASE_BUFFERS). A
// connection that has sent nothing yet holds no SSL object at all.
//
// It is a Beast AsyncStream and its own lowest layer, with the time limits of
// beast::tcp_stream (expires_after/at/never; an expired limit closes the
// socket and the operations fail with beast::error::timeout). One read and
// one write may be pending at once, on the connection's own loop.
// Include only where the stream is used: it pulls in Asio and OpenSSL.
#pragma once

#include <utility>  // before Asio: awaitable.hpp needs std::exchange

#include <boost/asio.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace mw::http::internal {

class TlsStream {
 public:
  using socket_type = boost::asio::ip::tcp::socket;
  using executor_type = socket_type::executor_type;
  using clock = std::chrono::steady_clock;

  TlsStream(socket_type sock, SSL_CTX* ctx);
  ~TlsStream();
  // The BIO points at the stream: it never moves.
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor() noexcept { return sock_.get_executor(); }
  socket_type& socket() noexcept { return sock_; }
  // The connection's SSL object; null until the client's first bytes came.
  SSL* native_handle() noexcept { return ssl_; }

  // The limit for the operations from now on, as beast::tcp_stream's.
  void expires_after(clock::duration d) { expires_at(clock::now() + d); }
  void expires_at(clock::time_point t);
  void expires_never();

  // The server's side of the handshake. It waits for the client's first
  // bytes before it makes the SSL object.
  template <class Token>
  auto async_handshake(Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(HandshakeOp(*this), token, sock_);
  }

  // Reads into the first non-empty buffer.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    boost::asio::mutable_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() > 0) {
        first = b;
        break;
      }
    }
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        IoOp(*this, false, first.data(), first.size()), token, sock_);
  }

  // Writes at most one record's worth. Small buffers in a sequence (a head
  // and its body) are gathered into one record.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    IoOp op(*this, true, nullptr, 0);
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      if (!op.data && op.gathered.empty()) {
        op.data = const_cast<void*>(b.data());
        op.size = b.size();
        if (op.size >= kRecord) break;
        continue;
      }
      if (op.gathered.empty()) op.gathered.assign(static_cast<const char*>(op.data), static_cast<const char*>(op.data) + op.size);
      size_t take = std::min(b.size(), kRecord - op.gathered.size());
      op.gathered.insert(op.gathered.end(), static_cast<const char*>(b.data()), static_cast<const char*>(b.data()) + take);
      if (op.gathered.size() >= kRecord) break;
    }
    if (!op.gathered.empty()) {
      op.data = nullptr;
      op.size = op.gathered.size();
    }
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(std::move(op), token,
                                                                                              sock_);
  }

 private:
  static constexpr std::size_t kRecord = 16 * 1024;

  struct Deadline {
    explicit Deadline(const executor_type& ex) : timer(ex) {}
    boost::asio::steady_timer timer;
    socket_type* sock = nullptr;
    unsigned long gen = 0;
    bool expired = false;
  };

  // The outcome of one OpenSSL call: done, wait for the socket, or failed.
  enum class Step { kDone, kWantRead, kWantWrite, kFailed };
  Step Classify(int ret, boost::system::error_code& ec);
  bool MakeSsl(boost::system::error_code& ec);
  boost::system::error_code Final(boost::system::error_code ec) const;

  // Completes at once through the loop, never inside the initiating call.
  template <class Self, class Op>
  static void Finish(Self& self, Op& op, bool waited, boost::system::error_code ec, std::size_t n) {
    if (waited) {
      self.complete(op.s.Final(ec), n);
      return;
    }
    op.posted = true;
    op.ec = ec;
    op.n = n;
    boost::asio::post(op.s.sock_.get_executor(), std::move(self));
  }

  struct IoOp {
    IoOp(TlsStream& stream, bool w, void* d, std::size_t len) : s(stream), write(w), data(d), size(len) {}
    TlsStream& s;
    bool write;
    void* data;
    std::size_t size;
    std::vector<char> gathered;  // the small buffers of a write, joined
    bool waited = false;
    bool posted = false;
    boost::system::error_code ec;
    std::size_t n = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code wait_ec = {}) {
      if (posted) {
        self.complete(s.Final(ec), n);
        return;
      }
      if (wait_ec) {
        self.complete(s.Final(wait_ec), 0);
        return;
      }
      boost::system::error_code err;
      std::size_t done = 0;
      Step step = Step::kDone;
      if (size == 0) {
        step = Step::kDone;
      } else if (!s.sock_.is_open() || !s.ssl_) {
        err = boost::asio::error::bad_descriptor;
        step = Step::kFailed;
      } else {
        ERR_clear_error();
        int r = write ? SSL_write_ex(s.ssl_, gathered.empty() ? data : gathered.data(), size, &done)
                      : SSL_read_ex(s.ssl_, data, size, &done);
        step = s.Classify(r, err);
      }
      switch (step) {
        case Step::kDone:
          return Finish(self, *this, waited, {}, done);
        case Step::kFailed:
          return Finish(self, *this, waited, err, 0);
        case Step::kWantRead:
        case Step::kWantWrite:
          waited = true;
          s.sock_.async_wait(step == Step::kWantRead ? socket_type::wait_read : socket_type::wait_write,
                             std::move(self));
          return;
      }
    }
  };

  struct HandshakeOp {
    explicit HandshakeOp(TlsStream& stream) : s(stream) {}
    TlsStream& s;
    bool waited = false;
    bool posted = false;
    boost::system::error_code ec;

    template <class Self>
    void operator()(Self& self, boost::system::error_code wait_ec = {}) {
      if (posted) {
        self.complete(s.Final(ec));
        return;
      }
      if (wait_ec) {
        self.complete(s.Final(wait_ec));
        return;
      }
      if (!s.ssl_ && !waited) {
        // Nothing is kept for a client that connects and says nothing.
        waited = true;
        s.sock_.async_wait(socket_type::wait_read, std::move(self));
        return;
      }
      boost::system::error_code err;
      Step step;
      if (!s.sock_.is_open()) {
        err = boost::asio::error::bad_descriptor;
        step = Step::kFailed;
      } else if (!s.ssl_ && !s.MakeSsl(err)) {
        step = Step::kFailed;
      } else {
        ERR_clear_error();
        step = s.Classify(SSL_do_handshake(s.ssl_), err);
      }
      switch (step) {
        case Step::kDone:
          return Done(self, {});
        case Step::kFailed:
          return Done(self, err);
        case Step::kWantRead:
        case Step::kWantWrite:
          waited = true;
          s.sock_.async_wait(step == Step::kWantRead ? socket_type::wait_read : socket_type::wait_write,
                             std::move(self));
          return;
      }
    }

    template <class Self>
    void Done(Self& self, boost::system::error_code err) {
      if (waited) {
        self.complete(s.Final(err));
        return;
      }
      posted = true;
      ec = err;
      boost::asio::post(s.sock_.get_executor(), std::move(self));
    }
  };

  friend int TlsStreamBioRead(BIO*, char*, int);
  friend int TlsStreamBioWrite(BIO*, const char*, int);

  socket_type sock_;
  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
  int sys_errno_ = 0;  // of the last failed socket call
  std::shared_ptr<Deadline> deadline_;
};

}  // namespace mw::http::internal
