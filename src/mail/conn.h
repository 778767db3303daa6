// The mail clients' connection: TCP with deadlines, and TLS through OpenSSL
// with the certificate chain and the server's name (or address) checked.
// Line-oriented protocols (SMTP, IMAP) read bounded lines and exact byte
// counts from it; a plain connection can be upgraded in place (STARTTLS).
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"

struct ssl_st;

namespace mw::mail {

// A read or write passed the connection's deadline ("i/o timeout").
extern const ErrorKind errTimeout;
// The caller's stop came before the exchange ended ("stopped").
extern const ErrorKind errStopped;

// Splits "host:port", "[v6]:port", a bare host or a bare IPv6 literal;
// without a port the port is fallback.
void splitHostPort(std::string_view hostport, std::string_view fallback, std::string& host,
                   std::string& port);

class Conn {
 public:
  using Clock = std::chrono::steady_clock;

  // TCP to host:port, every resolved address in turn, until the deadline
  // or stop (which the connection then keeps watching: every wait ends
  // within a tenth of a second of it). The name lookup does not watch it.
  static Result<std::unique_ptr<Conn>> Dial(std::string_view host, std::string_view port,
                                            Clock::time_point deadline, std::stop_token stop = {});
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The TLS handshake as a client of server_name (a host name for SNI and
  // the name check, or an address checked against the certificate's
  // addresses), trusting ca_file or, when empty, the system's store; TLS 1.2
  // or newer. Refused while unread bytes wait in the buffer: they came
  // before the handshake and must not pass for protected ones.
  Status StartTLS(std::string_view server_name, const std::string& ca_file);
  bool Secure() const { return ssl_ != nullptr; }

  // The deadline of every read and write from now on.
  void SetDeadline(Clock::time_point at) { deadline_ = at; }

  // One line without its CR LF (or bare LF); a line over max bytes fails.
  Result<std::string> ReadLine(size_t max);
  // Exactly n bytes.
  Result<std::string> ReadFull(size_t n);
  // Bytes received but not read yet.
  size_t Buffered() const { return in_.size() - in_at_; }
  Status Write(std::string_view data);

  // Closes at once; later calls fail.
  void Close();

 private:
  explicit Conn(int fd) : fd_(fd) {}
  // Waits until the socket can be read (or written); errTimeout at the
  // deadline.
  Status wait(bool for_write);
  // Reads what is there into the buffer; fails at the end of the stream.
  Status fill();
  Status sslError(int ret, std::string_view what, bool& retry_write);

  int fd_ = -1;
  ::ssl_st* ssl_ = nullptr;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::stop_token stop_;
  std::string in_;
  size_t in_at_ = 0;
  bool eof_ = false;
};

}  // namespace mw::mail
