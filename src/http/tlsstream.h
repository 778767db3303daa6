// A server-side TLS connection that drives OpenSSL directly over its TCP
// socket: records are read from and written to the socket through a small
// BIO of our own, so the connection holds no buffers besides OpenSSL's
// (released while it is idle, SSL_MODE_RELEASE_BUFFERS) and a small inline
// stash. A connection that has sent nothing yet holds no SSL object at all.
//
// Reads are tried on the socket before any wait: when OpenSSL holds nothing,
// Asio reads the socket into the stash at once and, finding it empty, waits
// for its edge-triggered readiness, which costs no epoll_ctl (a readiness
// wait of its own would change the registration every time). The BIO serves
// the stash first, then reads the socket itself.
//
// While a worker answers a request (the server's exchange), the loop only
// watches the socket for the client's next bytes, reading them raw into the
// stash, and the worker seals and sends the answer itself: the two touch
// disjoint parts of the stream, and OpenSSL only from the worker.
//
// It is a Beast AsyncStream and its own lowest layer, with the time limits of
// beast::tcp_stream (expires_after/at/never; an expired limit closes the
// socket and the operations fail with beast::error::timeout). One read and
// one write may be pending at once, on the connection's own loop.
// Include only where the stream is used: it pulls in Asio and OpenSSL.
#pragma once

#include <utility>  // before Asio: awaitable.hpp needs std::exchange

#include <algorithm>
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
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(HandshakeOp(*this),
                                                                              token, sock_);
  }

  // Reads into the first non-empty buffer.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    boost::asio::mutable_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() > 0) {
        first = b;
        break;
      }
    }
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        IoOp(*this, false, first.data(), first.size()), token, sock_);
  }

  // Whether bytes the client sent are held already, raw or decrypted: the
  // next read needs no socket.
  bool Buffered() const { return !StashEmpty() || (ssl_ && SSL_has_pending(ssl_)); }

  // The exchange's watch: reads what the client sends next, raw, into the
  // stash (Asio tries the socket at once, then waits for its edge-triggered
  // readiness), touching nothing of OpenSSL. Only while no read is pending
  // and nothing is Buffered. The handler gets the read's error (eof: the
  // client's end, which later reads see) and its size.
  template <class Handler>
  void async_watch(Handler&& handler) {
    sock_.async_read_some(boost::asio::buffer(stash_, kStash),
                          [this, h = std::forward<Handler>(handler)](boost::system::error_code ec,
                                                                      std::size_t got) mutable {
                            stash_begin_ = 0;
                            stash_end_ = got;
                            if (ec == boost::asio::error::eof) eof_ = true;
                            h(ec, got);
                          });
  }

  // Seals and sends up to `size` bytes without blocking, from a worker
  // while the loop at most watches (see async_watch); the caller keeps the
  // socket from being closed meanwhile. Returns the bytes taken, 0 when the
  // socket is full or OpenSSL would first read (the rest is for the loop's
  // write, which must offer the same bytes again), or -1 with ec. With
  // `more`, the record is held back for what follows (MSG_MORE): the last
  // one before a close leaves with the FIN.
  long SealSome(const void* data, std::size_t size, boost::system::error_code& ec, bool more = false);

  // Writes at most one record's worth. Small buffers in a sequence (a head
  // and its body) are gathered into one record.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    IoOp op(*this, true, nullptr, 0);
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      if (!op.data && op.gathered.empty()) {
        op.data = const_cast<void*>(b.data());
        op.size = b.size();
        if (op.size >= kRecord) break;
        continue;
      }
      if (op.gathered.empty())
        op.gathered.assign(static_cast<const char*>(op.data),
                           static_cast<const char*>(op.data) + op.size);
      size_t take = std::min(b.size(), kRecord - op.gathered.size());
      op.gathered.insert(op.gathered.end(), static_cast<const char*>(b.data()),
                         static_cast<const char*>(b.data()) + take);
      if (op.gathered.size() >= kRecord) break;
    }
    if (!op.gathered.empty()) {
      op.data = nullptr;
      op.size = op.gathered.size();
    }
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        std::move(op), token, sock_);
  }

  // What one record holds.
  static constexpr std::size_t kRecord = 16 * 1024;

 private:
  // What a read through Asio takes at a time: a request head and its record
  // header whole, most of the time.
  static constexpr std::size_t kStash = 1024;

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
  // Whether the client's first TLS record is all in the socket's queue (or
  // the bytes are no TLS record, or the client has gone: OpenSSL answers
  // those). When not, the socket reads as ready only once it is.
  bool HelloRecordIn();
  boost::system::error_code Final(boost::system::error_code ec) const;

  // What both operations share: an OpenSSL call's outcome becomes a wait on
  // the socket or the completion, which goes through the loop when nothing
  // was waited for (never inside the initiating call).
  template <bool kWithSize>
  struct OpBase {
    explicit OpBase(TlsStream& stream) : s(stream) {}
    TlsStream& s;
    bool waited = false;
    bool posted = false;
    boost::system::error_code ec;
    std::size_t n = 0;

    template <class Self>
    void Deliver(Self& self, boost::system::error_code e, std::size_t count) {
      if constexpr (kWithSize) {
        self.complete(s.Final(e), count);
      } else {
        self.complete(s.Final(e));
      }
    }
    // Completes a posted result or a failed wait; false when the call is to
    // go on.
    template <class Self>
    bool Resumed(Self& self, boost::system::error_code wait_ec) {
      if (posted) {
        Deliver(self, ec, n);
        return true;
      }
      if (wait_ec) {
        Deliver(self, wait_ec, 0);
        return true;
      }
      return false;
    }
    // Takes what a stash read brought, or the socket's end, for the BIO.
    boost::system::error_code Stashed(boost::system::error_code ec, std::size_t got) {
      s.stash_begin_ = 0;
      s.stash_end_ = got;
      if (ec == boost::asio::error::eof) {
        // Never read again after the end: Asio would wait for an event that
        // does not come.
        s.eof_ = true;
        return {};
      }
      return ec;
    }
    // A read or the handshake (never a write, which may run beside a read)
    // waits for data through the stash.
    template <class Self>
    void Next(Self& self, Step step, boost::system::error_code err, std::size_t count, bool may_stash) {
      if (step == Step::kWantRead && may_stash && s.ssl_ && s.StashEmpty() && !s.eof_) {
        // Asio reads the socket at once and waits only when it is empty.
        waited = true;
        s.sock_.async_read_some(boost::asio::buffer(s.stash_, kStash), std::move(self));
        return;
      }
      if (step == Step::kWantRead || step == Step::kWantWrite) {
        waited = true;
        s.sock_.async_wait(step == Step::kWantRead ? socket_type::wait_read : socket_type::wait_write,
                           std::move(self));
        return;
      }
      if (waited) {
        Deliver(self, err, count);
        return;
      }
      posted = true;
      ec = err;
      n = count;
      boost::asio::post(s.sock_.get_executor(), std::move(self));
    }
  };

  struct IoOp : OpBase<true> {
    IoOp(TlsStream& stream, bool w, void* d, std::size_t len) : OpBase(stream), write(w), data(d), size(len) {}
    bool write;
    void* data;
    std::size_t size;
    std::vector<char> gathered;  // the small buffers of a write, joined

    template <class Self>
    void operator()(Self& self, boost::system::error_code read_ec, std::size_t got) {
      (*this)(self, Stashed(read_ec, got));
    }

    template <class Self>
    void operator()(Self& self, boost::system::error_code wait_ec = {}) {
      if (Resumed(self, wait_ec)) return;
      boost::system::error_code err;
      std::size_t done = 0;
      Step step = Step::kDone;
      if (size == 0) {
        step = Step::kDone;
      } else if (!s.sock_.is_open() || !s.ssl_) {
        err = boost::asio::error::bad_descriptor;
        step = Step::kFailed;
      } else if (!write && !waited && s.StashEmpty() && !s.eof_ && !SSL_has_pending(s.ssl_)) {
        // Nothing read yet: the first try at the socket is Asio's, so an
        // empty socket costs one read, not two.
        step = Step::kWantRead;
      } else {
        ERR_clear_error();
        int r = write ? SSL_write_ex(s.ssl_, gathered.empty() ? data : gathered.data(), size, &done)
                      : SSL_read_ex(s.ssl_, data, size, &done);
        step = s.Classify(r, err);
      }
      Next(self, step, err, done, !write);
    }
  };

  struct HandshakeOp : OpBase<false> {
    explicit HandshakeOp(TlsStream& stream) : OpBase(stream) {}

    template <class Self>
    void operator()(Self& self, boost::system::error_code read_ec, std::size_t got) {
      (*this)(self, Stashed(read_ec, got));
    }

    template <class Self>
    void operator()(Self& self, boost::system::error_code wait_ec = {}) {
      if (Resumed(self, wait_ec)) return;
      if (!s.ssl_ && (!waited || !s.HelloRecordIn())) {
        // Nothing is kept for a client that says nothing, or that has not
        // sent its first record whole: those bytes wait in the kernel.
        Next(self, Step::kWantRead, {}, 0, true);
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
      Next(self, step, err, 0, true);
    }
  };

  // One send or recv for the BIO, without blocking: a full or empty socket
  // asks OpenSSL to retry, other failures are kept for Classify. Reads take
  // the stash first.
  int SocketCall(BIO* bio, bool reading, char* buf, int len);
  bool StashEmpty() const { return stash_begin_ == stash_end_; }
  friend int TlsStreamBioRead(BIO*, char*, int);
  friend int TlsStreamBioWrite(BIO*, const char*, int);

  socket_type sock_;
  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
  int sys_errno_ = 0;       // of the last failed socket call
  bool low_water_ = false;  // SO_RCVLOWAT raised for the first record
  bool eof_ = false;        // a read through Asio found the socket's end
  bool sealing_ = false;    // a worker's SealSome runs: the BIO reads nothing
  bool more_ = false;       // the BIO's sends say MSG_MORE
  std::size_t stash_begin_ = 0, stash_end_ = 0;  // what the BIO has yet to take
  char stash_[kStash];
  std::shared_ptr<Deadline> deadline_;
};

}  // namespace mw::http::internal
