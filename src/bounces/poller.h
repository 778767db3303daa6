// The mailbox poller: one IMAP connection to the reporting mailbox, every
// new message read once in UID order and handed to the bounce and delay
// handling or to reply classification and the store; IDLE between passes,
// a growing pause after failures, purges of old mail, and the sent copies
// of the owner-report sender (Keep).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "bounces/bounces.h"
#include "replies/replies.h"
#include "store/desk.h"
#include "timeutil/duration.h"
#include "timeutil/time.h"

namespace mw::config {
struct Controller;
}
namespace mw::log {
class Logger;
}
namespace mw::store {
class Store;
}

namespace mw::bounces {

// The mailbox settings, made afresh from the configuration.
struct Mailbox {
  std::string IMAP;  // "host" or "host:port"
  std::string User;
  std::string Password;  // never logged
  std::string Security;  // "tls", "starttls" or empty (by the port)
  std::string Folder;      // read; "INBOX" when empty
  std::string SentFolder;  // "Sent" when empty
  bool Read = false;       // the background loop reads the mailbox
  bool Keep = false;       // sent reports are copied to the sent folder
  timeutil::Duration Every{};
  timeutil::Duration PurgeAfter{};  // zero: no purging
  std::vector<std::string> Self;    // the system's own addresses; empty ones skipped

  // IMAP and User are both set.
  bool Account() const { return !IMAP.empty() && !User.empty(); }
};

Mailbox FromConfig(const config::Controller& c);

// One message of the mailbox: its UID and (the first 16 MiB of) its bytes.
struct Message {
  uint32_t UID = 0;
  std::string Raw;
};

// The mailbox as the poller sees it: one folder of one connection.
class Source {
 public:
  virtual ~Source() = default;
  // The UIDVALIDITY of the folder as it was selected.
  virtual uint32_t Validity() const = 0;
  // The messages above last, at most 200, in UID order, each handed to each
  // as it comes; at most 32 MiB of them are held at once.
  virtual Status After(const Context& ctx, uint32_t last,
                       const std::function<void(Message)>& each) = 0;
  virtual Status Append(const Context& ctx, std::string_view folder, std::string_view raw) = 0;
  virtual Status Close() = 0;
  virtual Status Create(const Context& ctx, std::string_view folder) = 0;
  // Waits for a new message count, d (at most 20 minutes) or the end of
  // ctx; true when the count came.
  virtual Result<bool> Idle(const Context& ctx, timeutil::Duration d) = 0;
  // Deletes the mail received before the day of before (seen mail only
  // when seen_only) from folder; the count.
  virtual Result<int64_t> Purge(const Context& ctx, std::string_view folder,
                                const timeutil::Time& before, bool seen_only) = 0;
  virtual Status Seen(const Context& ctx, uint32_t uid) = 0;
};

// How OpenIMAP connects and whom it trusts.
struct Dialer {
  std::chrono::milliseconds Connect{20'000};
  std::chrono::milliseconds Quiet{60'000};
  std::string CAFile;  // empty: the system's trust store
};

// One connection with the mailbox's folder selected: STARTTLS for
// "starttls", or no security and port 143; TLS from the first byte
// otherwise (port 993 when none is given). Never unencrypted.
Result<std::unique_ptr<Source>> OpenIMAP(const Context& ctx, const Mailbox& m,
                                         const Dialer& d = {});
// Whether OpenIMAP upgrades a plain connection for this setting and port.
bool startTLS(std::string_view security, std::string_view port);

// What one pass did.
struct Counts {
  int64_t Bounces = 0;  // bounces tied to a report
  int64_t Replies = 0;  // replies stored
  int64_t ToRead = 0;   // of these, the ones waiting to be read
};

class Poller {
 public:
  store::Store* Store = nullptr;
  const log::Logger* Log = nullptr;  // none: nothing is logged
  std::function<Mailbox()> Settings;
  // None: OpenIMAP.
  std::function<Result<std::unique_ptr<Source>>(const Context&, const Mailbox&)> Open;
  std::function<timeutil::Time()> Now;  // none: the system clock
  timeutil::Duration Every{};           // used when the mailbox's is not positive; else 10 min
  std::function<std::optional<replies::Set>()> Patterns;
  // Other desk addresses for the network of an address.
  std::function<Result<std::vector<std::string>>(const Context&, std::string_view address)>
      Alternates;
  // Sends a bounced report again.
  std::function<Status(const Context&, const store::OwnerReport&)> Resend;

  std::atomic<int64_t> LastCheck{0};  // Unix seconds of the last pass attempt
  std::atomic<int64_t> Found{0};      // bounces tied since start
  std::atomic<int64_t> Read{0};       // replies stored since start
  std::atomic<int64_t> Purged{0};
  std::atomic<int64_t> LastPurge{0};
  // The last failure's text; empty after a good pass.
  std::string LastError() const;
  // Records a check made from outside the loop (the console's): its time
  // and its failure's text, empty for a good one.
  void Checked(const timeutil::Time& at, std::string error);

  // The background loop, until stop.
  void Run(std::stop_token stop);
  // One pass now on a connection of its own, whether or not reading is on.
  Result<Counts> Poll(const Context& ctx);
  Result<int64_t> PurgeNow(const Context& ctx);
  // Files a sent copy in the sent folder.
  Status Keep(const Context& ctx, std::string_view raw);
  // Ends the loop's wait or idle; never blocks; nothing before Run.
  void Wake();

  // The steps of a pass, for the tests.
  Result<Counts> pollWith(const Context& ctx, Source& src, const Mailbox& m);
  std::optional<store::OwnerReport> settle(const Context& ctx, const Mailbox& m, const Bounce& b);
  void delayed(const Mailbox& m, const Bounce& b);
  std::optional<store::OwnerReport> attach(replies::Reply& r, const timeutil::Time& now);
  bool record(uint32_t uid, uint32_t validity, const replies::Reply& r,
              const store::OwnerReport* tied);

 private:
  timeutil::Time now() const;
  timeutil::Duration interval(const Mailbox& m) const;
  replies::Set patterns() const;
  void purgeIfDue(const Context& ctx, const Mailbox& m);
  Result<std::unique_ptr<Source>> open(const Context& ctx, const Mailbox& m);
  void resend(const Context& ctx, const store::OwnerReport& r, std::string_view to);
  std::string alternate(const Context& ctx, const store::OwnerReport& r, std::string_view bounced,
                        const std::vector<std::string>& tried, const Mailbox& m);
  bool isSelf(const Mailbox& m, std::string_view address) const;
  void setError(std::string text);
  std::string keepName() const;
  void setKeepName(std::string name);
  // Waits d, a wake or the stop; false when stopped.
  bool pause(std::stop_token& stop, timeutil::Duration d);

  std::mutex passMu_;  // one pass at a time
  mutable std::mutex mu_;  // over the fields below
  std::condition_variable_any cv_;
  bool running_ = false;
  bool woken_ = false;
  std::stop_source* idling_ = nullptr;  // the idle a wake ends
  std::string lastError_;
  std::string keepName_;
};

}  // namespace mw::bounces
