// A small IMAP4rev1 client over the mail connection layer: the commands the
// mailbox poller speaks (LOGIN, SELECT, UID SEARCH, UID FETCH, UID STORE,
// APPEND, CREATE, EXPUNGE, IDLE, LOGOUT), STARTTLS or TLS from the first
// byte. Every read keeps to a deadline; literals and lines are bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "mail/conn.h"

namespace mw::bounces {

// The largest part of a message fetched: more than any reader uses.
inline constexpr size_t kFetchBytes = 16 << 20;

class imapClient {
 public:
  struct Options {
    std::chrono::milliseconds Connect{20'000};  // TCP, and the TLS handshake
    std::chrono::milliseconds Quiet{60'000};    // the longest silence within a command
    std::string CAFile;                         // empty: the system's trust store
  };

  // Connects to host:port; starttls upgrades the plain connection, else TLS
  // runs from the first byte. The server name checked is host.
  static Result<std::unique_ptr<imapClient>> Dial(const std::string& host, const std::string& port,
                                                  bool starttls, const Options& o);
  ~imapClient();

  Status Login(std::string_view user, std::string_view password);
  // The folder's UIDVALIDITY.
  Result<uint32_t> Select(std::string_view folder);
  // The UIDs that UID SEARCH answers for criteria (written as they go).
  Result<std::vector<uint32_t>> Search(std::string_view criteria);
  // RFC822.SIZE of each UID of the set that the server knows.
  Result<std::map<uint32_t, uint64_t>> Sizes(std::string_view set);
  // The first kFetchBytes of each message of the set, without setting
  // \Seen, as they arrive.
  Status Fetch(std::string_view set, const std::function<void(uint32_t uid, std::string body)>& each);
  // UID STORE set +FLAGS.SILENT (flags).
  Status Store(std::string_view set, std::string_view flags);
  Status Append(std::string_view folder, std::string_view flags, std::string_view message);
  Status Create(std::string_view folder);
  Status Expunge();
  // IDLE until the server announces a message count, d passes or ctx ends;
  // true when the count came.
  Result<bool> Idle(const Context& ctx, std::chrono::milliseconds d);
  // Takes a message count announced outside IDLE.
  bool TakeChanged();
  // LOGOUT, then the connection closes; the closing error.
  Status Logout();

 private:
  explicit imapClient(std::unique_ptr<mail::Conn> c, Options o) : conn_(std::move(c)), o_(o) {}

  // One response line with its literals: text pieces and the literals
  // between them.
  struct response {
    std::string text;                   // the pieces joined, literals left out
    std::vector<std::string> literals;  // in order
    std::vector<size_t> at;             // where each literal stood in text
  };
  Result<response> read(size_t literal_cap);
  // Sends a command with its tag and arguments (one beginning with "\x01"
  // is a literal: its bytes follow after the server's go-ahead). Untagged responses go to untagged (may be empty) and the
  // server's completion is the result: NO and BAD are errors.
  Status run(std::string_view command, const std::vector<std::string>& args,
             const std::function<Status(response&)>& untagged, size_t literal_cap = 1 << 16);
  Status waitContinuation();
  void quiet();
  // The common untagged responses: counts.
  void note(const response& r);

  std::unique_ptr<mail::Conn> conn_;
  Options o_;
  int tag_ = 0;
  bool changed_ = false;
  uint32_t validity_ = 0;
};

// "1:5,7,9" for the UIDs, at most max ranges per set.
std::vector<std::string> uidSets(std::vector<uint32_t> uids, size_t max = 500);

// A string argument: an atom-safe quoted string, or a literal marker for
// bytes that cannot be quoted.
std::string quoted(std::string_view s);

}  // namespace mw::bounces
