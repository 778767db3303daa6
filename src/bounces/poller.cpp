// The mailbox poller's loop, passes, purges and sent copies, and the IMAP
// source it reads through.
#include "bounces/poller.h"

#include <algorithm>
#include <charconv>

#include "base/format.h"
#include "bounces/imap.h"
#include "config/fleet.h"
#include "log/log.h"
#include "mail/mail.h"
#include "store/store.h"
#include "text/text.h"

namespace mw::bounces {
namespace {

using namespace std::chrono_literals;

// Reads a mailbox over IMAP and turns its mail into settled bounces, delays and recorded replies.
// Run keeps one connection, makes a pass with pollWith, purges if due, then idles until new mail,
// a Wake or the interval starts the next pass. The UID and UIDVALIDITY kept in the store mark how
// far reading got, and passMu_ keeps passes from overlapping. PurgeNow and Keep open connections
// of their own, so the folder selected on Run's connection does not change, and they share the
// name of the sent folder that worked.
constexpr size_t kPassMessages = 200;
// What one batch of fetched mail may hold.
constexpr uint64_t kHeld = 32 << 20;
// Servers may log out a client after about thirty minutes of silence, so an IDLE is ended and
// renewed before that.
constexpr timeutil::Duration kIdleMost = 20min;
constexpr timeutil::Duration kTenMinutes = 10min;

// After, Idle and Seen act on whatever folder is selected, while Purge may select another. Once it
// has, the UIDs and validity_ of the opening folder no longer apply on this connection.
class imapSource : public Source {
 public:
  imapSource(std::unique_ptr<imapClient> c, std::string folder, uint32_t validity)
      : c_(std::move(c)), selected_(std::move(folder)), validity_(validity) {}
  // Logs out if Close was not called. Close empties c_, so there is no second LOGOUT.
  ~imapSource() override {
    if (c_) (void)c_->Logout();
  }

  uint32_t Validity() const override { return validity_; }

  Status After(const Context&, uint32_t last, const std::function<void(Message)>& each) override {
    // last + 1 would wrap around to 0 here, and no higher UID can exist.
    if (last == UINT32_MAX) return {};
    auto found = c_->Search("UID " + std::to_string(last + 1) + ":*");
    if (!found) return Fail(Errorf("imap: search: %w", found.error()));
    std::vector<uint32_t> uids;
    for (uint32_t u : *found) {
      // In IMAP, "*" is the highest UID present and a range may run backwards: with last 50 and
      // nothing newer, "51:*" still answers 50. Without this test the last message would come back
      // on each pass.
      if (u > last) uids.push_back(u);
    }
    // The order matters twice: the cut below keeps the lowest UIDs, leaving the rest for a later
    // pass, and the binary search over a batch needs sorted input.
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    if (uids.size() > kPassMessages) uids.resize(kPassMessages);
    if (uids.empty()) return {};
    std::map<uint32_t, uint64_t> sizes;
    for (const std::string& set : uidSets(uids)) {
      auto s = c_->Sizes(set);
      if (!s) return Fail(Errorf("imap: fetch: %w", s.error()));
      sizes.merge(*s);
    }
    // Batches of at most kHeld bytes as fetched (one message at least),
    // each handled before the next is asked for.
    size_t i = 0;
    while (i < uids.size()) {
      std::vector<uint32_t> batch;
      uint64_t held = 0;
      for (; i < uids.size(); ++i) {
        // A message counts for no more than Fetch would bring, and one of unknown size counts as
        // 0. Three messages of 20 MiB count as 16 each, so two fill a batch of 32 and the third
        // starts the next.
        uint64_t size = std::min<uint64_t>(sizes.count(uids[i]) ? sizes[uids[i]] : 0, kFetchBytes);
        if (!batch.empty() && held + size > kHeld) break;
        batch.push_back(uids[i]);
        held += size;
      }
      std::vector<Message> got;
      for (const std::string& set : uidSets(batch)) {
        auto s = c_->Fetch(set, [&](uint32_t uid, std::string body) {
          // A server may send FETCH data nobody asked for, so UIDs outside the batch are dropped.
          if (std::binary_search(batch.begin(), batch.end(), uid)) got.push_back({uid, std::move(body)});
        });
        if (!s) return Fail(Errorf("imap: fetch: %w", s.error()));
      }
      // Answers may arrive in any order. pollWith moves its stored mark to the highest UID
      // handled, so a higher one handled first would make a pass cut short skip the lower ones for
      // good.
      std::sort(got.begin(), got.end(), [](const Message& a, const Message& b) { return a.UID < b.UID; });
      for (Message& m : got) each(std::move(m));
    }
    return {};
  }

  Status Append(const Context&, std::string_view folder, std::string_view raw) override {
    if (auto s = c_->Append(folder, "\\Seen", raw); !s) return Fail(Errorf("imap: append: %w", s.error()));
    return {};
  }

  // A second call succeeds and does nothing. The other methods use c_ unchecked, so none may
  // follow Close.
  Status Close() override {
    if (!c_) return {};
    auto s = c_->Logout();
    c_.reset();
    return s;
  }

  Status Create(const Context&, std::string_view folder) override {
    if (auto s = c_->Create(folder); !s) return Fail(Errorf("imap: create %s: %w", folder, s.error()));
    return {};
  }

  Result<bool> Idle(const Context& ctx, timeutil::Duration d) override {
    // Zero, a negative or too long a wait all become the longest one allowed.
    if (d <= timeutil::Duration(0) || d > kIdleMost) d = kIdleMost;
    // A count announced during an earlier command will not be repeated in IDLE. Without this check
    // that mail would wait for the next announcement or the timeout.
    if (c_->TakeChanged()) return true;
    auto r = c_->Idle(ctx, std::chrono::duration_cast<std::chrono::milliseconds>(d));
    if (!r) return Fail(Errorf("imap: idle: %w", r.error()));
    return *r;
  }

  Result<int64_t> Purge(const Context&, std::string_view folder, const timeutil::Time& before,
                        bool seen_only) override {
    if (folder != selected_) {
      auto v = c_->Select(folder);
      if (!v) return Fail(Errorf("imap: folder %s: %w", folder, v.error()));
      selected_ = std::string(folder);
    }
    // BEFORE compares whole days and ignores the time: a cutoff at 15:00 on the 5th leaves all
    // mail of the 5th in place.
    std::string criteria = "BEFORE " + before.UTC().Format("2-Jan-2006");
    if (seen_only) criteria += " SEEN";
    auto found = c_->Search(criteria);
    if (!found) return Fail(Errorf("imap: search: %w", found.error()));
    if (found->empty()) return 0;
    // Deletion takes two steps, flags first and then one EXPUNGE. If a Store fails, the call ends
    // before the expunge, and sets already flagged stay flagged.
    for (const std::string& set : uidSets(*found)) {
      if (auto s = c_->Store(set, "\\Deleted"); !s) {
        return Fail(Errorf("imap: flag deleted: %w", s.error()));
      }
    }
    if (auto s = c_->Expunge(); !s) return Fail(Errorf("imap: expunge: %w", s.error()));
    return static_cast<int64_t>(found->size());
  }

  Status Seen(const Context&, uint32_t uid) override {
    return c_->Store(std::to_string(uid), "\\Seen");
  }

 private:
  std::unique_ptr<imapClient> c_;
  std::string selected_;
  uint32_t validity_;
};

// Empty text, trailing characters and numbers beyond 32 bits all give 0, which pollWith takes as
// reading from the start.
uint32_t parseUID(std::string_view s) {
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

}  // namespace

Mailbox FromConfig(const config::Controller& c) {
  const config::OwnerReports& o = c.OwnerReports;
  // The account for owner reports is used when it has both a server and a user. Otherwise all the
  // login fields come from the general mail account, so the two are not mixed.
  const config::Mail& a = !o.Account.IMAP.empty() && !o.Account.IMAPUser.empty() ? o.Account : c.Mail;
  Mailbox m;
  m.IMAP = a.IMAP;
  m.User = a.IMAPUser;
  m.Password = a.IMAPPassword;
  m.Security = a.IMAPSecurity;
  m.Folder = o.BouncesFolder;
  m.SentFolder = o.SentFolder;
  m.Read = o.Bounces == "on";
  m.Keep = o.KeepSent == "on";
  auto every = config::ParseSpan(o.Every);
  // A span under five seconds is not raised to five but replaced: "3s" gives ten minutes, as does
  // text that does not parse.
  m.Every = every && *every >= timeutil::Duration(5s) ? *every : kTenMinutes;
  if (auto p = config::ParseSpan(o.Purge); p && *p > timeutil::Duration(0)) m.PurgeAfter = *p;
  // A From with a display name compares by its address.
  for (const std::string& s : {c.Mail.From, c.ReporterIdentity().Contact, o.Account.From,
                               o.Account.User, a.IMAPUser}) {
    m.Self.push_back(s.empty() ? "" : mail::fromAddress(s));
  }
  return m;
}

// An explicit setting decides. The port matters only when none is given: 143 then means STARTTLS,
// and any other port TLS from the first byte.
bool startTLS(std::string_view security, std::string_view port) {
  return security == "starttls" || (security.empty() && port == "143");
}

Result<std::unique_ptr<Source>> OpenIMAP(const Context&, const Mailbox& m, const Dialer& d) {
  std::string host, port;
  mail::splitHostPort(m.IMAP, "993", host, port);
  bool starttls = startTLS(m.Security, port);
  imapClient::Options o{d.Connect, d.Quiet, d.CAFile};
  auto c = imapClient::Dial(host, port, starttls, o);
  if (!c) return Fail(Errorf("imap: %w", c.error()));
  if (auto s = (*c)->Login(m.User, m.Password); !s) return Fail(Errorf("imap: login: %w", s.error()));
  // The same name goes to Select and to the source, whose selected_ must match what the server has
  // selected.
  std::string folder = m.Folder.empty() ? "INBOX" : m.Folder;
  auto v = (*c)->Select(folder);
  if (!v) return Fail(Errorf("imap: folder %s: %w", folder, v.error()));
  return std::unique_ptr<Source>(new imapSource(std::move(*c), folder, *v));
}

timeutil::Time Poller::now() const { return Now ? Now() : timeutil::Time::Now(); }

timeutil::Duration Poller::interval(const Mailbox& m) const {
  if (m.Every > timeutil::Duration(0)) return m.Every;
  if (Every > timeutil::Duration(0)) return Every;
  return kTenMinutes;
}

std::string Poller::LastError() const {
  std::lock_guard l(mu_);
  return lastError_;
}

void Poller::Checked(const timeutil::Time& at, std::string error) {
  LastCheck = at.Unix();
  setError(std::move(error));
}

void Poller::setError(std::string text) {
  std::lock_guard l(mu_);
  lastError_ = std::move(text);
}

// The sent folder that last accepted a copy or a purge, or empty if none is known. Keep and
// PurgeNow both use it, hence the lock and the copy.
std::string Poller::keepName() const {
  std::lock_guard l(mu_);
  return keepName_;
}

void Poller::setKeepName(std::string name) {
  std::lock_guard l(mu_);
  keepName_ = std::move(name);
}

Result<std::unique_ptr<Source>> Poller::open(const Context& ctx, const Mailbox& m) {
  if (Open) return Open(ctx, m);
  return OpenIMAP(ctx, m);
}

// Asked for anew on each pass. If the hook gives nothing, the shipped patterns serve, and if those
// fail to load, an empty set.
replies::Set Poller::patterns() const {
  if (Patterns) {
    if (auto s = Patterns()) return std::move(*s);
  }
  auto s = replies::Load(replies::ShippedYAML());
  return s ? std::move(*s) : replies::Set{};
}

// Reaches Run in whichever state it is: an IDLE is stopped through idling_, a pause ends through
// cv_, and during a pass woken_ stays set until Run looks at it before idling. When Run is not
// active, the call leaves no trace.
void Poller::Wake() {
  std::lock_guard l(mu_);
  if (!running_) return;
  woken_ = true;
  if (idling_ != nullptr) idling_->request_stop();
  cv_.notify_all();
}

// Waits for d, a Wake or a stop, and returns false only for the stop. A Wake that came before the
// wait ends it at once, since woken_ is already set, and is used up here.
bool Poller::pause(std::stop_token& stop, timeutil::Duration d) {
  std::unique_lock l(mu_);
  cv_.wait_for(l, stop, d, [&] { return woken_; });
  woken_ = false;
  return !stop.stop_requested();
}

void Poller::Run(std::stop_token stop) {
  {
    std::lock_guard l(mu_);
    running_ = true;
    woken_ = false;
  }
  // The delay after a failure doubles up to five minutes: 5, 10, 20, 40, 80, 160, then 300
  // seconds. A successful open sets it back to 5.
  timeutil::Duration wait = 5s;
  std::unique_ptr<Source> conn;
  auto drop = [&] {
    if (conn) (void)conn->Close();
    conn.reset();
  };
  while (true) {
    if (stop.stop_requested()) break;
    Mailbox m = Settings ? Settings() : Mailbox{};
    // With reading switched off the connection is given up, but the loop goes on, so that a change
    // of settings is noticed after the interval or a Wake.
    if (!m.Account() || !m.Read) {
      drop();
      if (!pause(stop, interval(m))) break;
      continue;
    }
    Context ctx(stop);
    std::optional<Error> failed;
    if (!conn) {
      auto o = open(ctx, m);
      if (o) {
        conn = std::move(*o);
        wait = 5s;
      } else {
        failed = o.error();
      }
    }
    if (!failed) {
      auto r = pollWith(ctx, *conn, m);
      LastCheck = now().Unix();
      if (!r) {
        failed = r.error();
      } else {
        setError("");
        if ((r->Bounces > 0 || r->Replies > 0) && Log) {
          Log->Info("mailbox: read",
                    {{"bounces", r->Bounces}, {"replies", r->Replies}, {"to_read", r->ToRead}});
        }
        purgeIfDue(ctx, m);
        // A stop source of its own lets Wake end the IDLE without ending Run, and the callback
        // passes a real stop on to it. The callback is declared second so that it is destroyed
        // before the source it refers to.
        std::stop_source idle;
        std::stop_callback ended(stop, [&] { idle.request_stop(); });
        {
          std::lock_guard l(mu_);
          // Testing woken_ and publishing idling_ under one lock leaves no gap: a Wake either was
          // seen here, and a new pass starts at once, or finds the source to stop.
          if (woken_) {
            woken_ = false;
            continue;
          }
          idling_ = &idle;
        }
        Mailbox again = Settings ? Settings() : m;
        auto ir = conn->Idle(Context(idle.get_token()), interval(again));
        {
          std::lock_guard l(mu_);
          // Cleared under the lock before idle goes out of scope, otherwise Wake could reach a
          // destroyed object.
          idling_ = nullptr;
          woken_ = false;
        }
        // New mail, a timeout and a Wake all lead to another pass on the same connection. Only a
        // real failure goes on to the reconnect below.
        if (ir || stop.stop_requested()) continue;
        failed = ir.error();
      }
    }
    drop();
    setError(failed->message());
    if (Log) Log->Warn("mailbox", {{"err", *failed}, {"retry_in", wait}});
    if (!pause(stop, wait)) break;
    wait = std::min<timeutil::Duration>(wait * 2, 5min);
  }
  drop();
  std::lock_guard l(mu_);
  running_ = false;
}

// One pass on demand, over a connection of its own. If Run is in the middle of a pass, this one
// waits for it on passMu_.
Result<Counts> Poller::Poll(const Context& ctx) {
  Mailbox m = Settings ? Settings() : Mailbox{};
  if (!m.Account()) return Fail("no IMAP account set (Settings → General → Mail)");
  auto src = open(ctx, m);
  if (!src) return Fail(src.error());
  auto r = pollWith(ctx, **src, m);
  (void)(*src)->Close();
  return r;
}

Result<Counts> Poller::pollWith(const Context& ctx, Source& src, const Mailbox& m) {
  std::lock_guard pass(passMu_);
  uint32_t last = parseUID(Store->Meta("mailbox.uid").value_or(""));
  std::string stored = Store->Meta("mailbox.validity").value_or("");
  uint32_t validity = src.Validity();
  std::string fresh = std::to_string(validity);
  uint32_t from = last;
  // A changed UIDVALIDITY numbers the folder anew: read it from the start.
  // The new value is stored with the first message handled (or at the end),
  // so that a pass that fails before it reads the folder again.
  bool renumbered = stored != fresh;
  if (renumbered) {
    // With "7" stored and 9 announced, reading starts again from 0. With nothing stored there was
    // no earlier numbering to distrust, so the stored UID still counts.
    if (!stored.empty()) from = 0;
    // The mark starts low so that small new UIDs can move it: with an old mark of 500, handling
    // UID 3 would not be stored.
    last = 0;
  }
  auto commit = [&] {
    if (!renumbered) return;
    (void)Store->SetMeta("mailbox.validity", fresh);
    if (!stored.empty()) (void)Store->SetMeta("mailbox.uid", "0");
    renumbered = false;
  };
  replies::Set set = patterns();
  Counts c;
  Status s = src.After(ctx, from, [&](Message msg) {
    commit();
    // A message recorded already (a pass cut short after its work) is not
    // settled, resent or stored again.
    bool done = false;
    // UIDs are reused once the folder is numbered anew, so a message is known by UID and validity
    // together.
    if (auto seen = Store->queryReplies("WHERE uid = ? AND validity = ? LIMIT 1",
                                        {int64_t(msg.UID), int64_t(validity)});
        seen && !seen->empty()) {
      done = true;
    }
    // The order of the tests decides: a delay is taken out before Parse, and what is neither delay
    // nor bounce goes to Classify. A message already done skips all three and just moves the mark.
    if (done) {
    } else if (auto d = ParseDelay(msg.Raw)) {
      delayed(m, *d);
      (void)src.Seen(ctx, msg.UID);
    } else if (auto b = Parse(msg.Raw)) {
      auto tied = settle(ctx, m, *b);
      if (tied) {
        ++Found;
        (void)src.Seen(ctx, msg.UID);
        ++c.Bounces;
      }
      // A bounce tied to no report is recorded too, but it is not counted and this pass does not
      // mark it seen.
      replies::Reply rep = replyOfBounce(msg.Raw, *b, tied ? &*tied : nullptr, now());
      record(msg.UID, validity, rep, tied ? &*tied : nullptr);
    } else if (auto r = replies::Classify(set, msg.Raw, m.Self)) {
      auto tied = attach(*r, now());
      if (!r->Auto && r->Kind != "unknown") {
        // No sender of mail can be trusted to be who it says: a canned
        // text makes this reply machine-written, never others.
        if (auto canned = Store->CannedFrom(r->From, r->Text, 0, false); canned && canned->Canned) {
          r->Auto = true;
        }
      }
      if (record(msg.UID, validity, *r, tied ? &*tied : nullptr)) {
        ++Read;
        ++c.Replies;
        // Replies that wait for a person stay unseen in the mailbox, and the others are marked
        // seen.
        if (replies::WaitsToBeRead(r->Kind, r->Auto)) {
          ++c.ToRead;
        } else {
          (void)src.Seen(ctx, msg.UID);
        }
      }
    }
    // Stored after each message, once its work is done. A pass cut short resumes behind the last
    // one handled, and a break just before this write is caught by the lookup above.
    if (msg.UID > last) {
      last = msg.UID;
      (void)Store->SetMeta("mailbox.uid", std::to_string(last));
    }
  });
  // Returns without commit. If no message was handled, the old validity stays stored and the next
  // pass sees the change again.
  if (!s) return Fail(s.error());
  commit();
  return c;
}

void Poller::purgeIfDue(const Context& ctx, const Mailbox& m) {
  if (m.PurgeAfter <= timeutil::Duration(0)) return;
  int64_t at = LastPurge.load();
  // At most one automatic purge an hour. LastPurge at 0 means none has run yet, so the first is
  // due at once.
  if (at != 0 && now().Unix() < at + 3600) return;
  auto n = PurgeNow(ctx);
  if (!n) {
    if (Log) Log->Warn("mailbox: purge", {{"err", n.error()}});
  } else if (*n > 0 && Log) {
    Log->Info("mailbox: purged", {{"n", *n}, {"older_than", m.PurgeAfter}});
  }
}

Result<int64_t> Poller::PurgeNow(const Context& ctx) {
  Mailbox m = Settings ? Settings() : Mailbox{};
  if (!m.Account() || m.PurgeAfter <= timeutil::Duration(0)) return 0;
  timeutil::Time t = now();
  // Set before the work, so a purge that fails also waits the hour instead of being retried after
  // each pass.
  LastPurge = t.Unix();
  timeutil::Time cutoff = t.Add(-m.PurgeAfter);
  std::vector<std::string> sent;
  if (m.Keep) {
    if (std::string k = keepName(); !k.empty()) {
      sent.push_back(k);
    } else {
      std::string name = m.SentFolder.empty() ? "Sent" : m.SentFolder;
      sent.push_back(name);
      // Some servers keep all folders below INBOX, with "." or "/" as separator, so "Sent" is also
      // tried as "INBOX.Sent" and "INBOX/Sent".
      if (!text::ToUpper(name).starts_with("INBOX")) {
        sent.push_back("INBOX." + name);
        sent.push_back("INBOX/" + name);
      }
    }
  }
  auto src = open(ctx, m);
  if (!src) return Fail(src.error());
  // In the incoming folder only seen mail goes, so replies still waiting for a person survive the
  // cutoff. Sent copies below go whether seen or not.
  auto n = (*src)->Purge(ctx, m.Folder.empty() ? "INBOX" : m.Folder, cutoff, true);
  (void)(*src)->Close();
  if (!n) return Fail(n.error());
  int64_t count = *n;
  Status last;
  for (const std::string& folder : sent) {
    auto s = open(ctx, m);
    if (!s) {
      Purged += count;
      return Fail(s.error());
    }
    auto p = (*s)->Purge(ctx, folder, cutoff, false);
    (void)(*s)->Close();
    // The first folder that can be purged ends the search, is remembered, and clears the errors of
    // the names tried before it. An error remains only when all of them failed.
    if (p) {
      setKeepName(folder);
      count += *p;
      last = {};
      break;
    }
    last = Fail(p.error());
  }
  // Added before the error check, since the incoming mail is gone even when no sent folder could
  // be purged.
  Purged += count;
  if (!last) return Fail(last.error());
  return count;
}

Status Poller::Keep(const Context& ctx, std::string_view raw) {
  Mailbox m = Settings ? Settings() : Mailbox{};
  if (!m.Account() || !m.Keep) return {};
  std::string name = m.SentFolder.empty() ? "Sent" : m.SentFolder;
  // Each try has a connection of its own, closed on every path, so a failed one leaves nothing
  // behind for the next.
  auto attempt = [&](const std::string& folder, bool create) -> Status {
    auto s = open(ctx, m);
    if (!s) return Fail(s.error());
    if (create) {
      if (auto c = (*s)->Create(ctx, folder); !c) {
        (void)(*s)->Close();
        return c;
      }
    }
    Status a = (*s)->Append(ctx, folder, raw);
    (void)(*s)->Close();
    return a;
  };
  if (std::string k = keepName(); !k.empty()) {
    if (attempt(k, false)) return {};
    // The remembered folder no longer takes mail, perhaps renamed or removed, so it is forgotten
    // and the search starts over.
    setKeepName("");
  }
  std::vector<std::string> candidates{name};
  if (!text::ToUpper(name).starts_with("INBOX")) {
    candidates.push_back("INBOX." + name);
    candidates.push_back("INBOX/" + name);
  }
  Status plain;
  // All names are tried as they are before any folder is created. Otherwise a server that has
  // "INBOX.Sent" might get a second folder named "Sent".
  for (const std::string& c : candidates) {
    plain = attempt(c, false);
    if (plain) {
      setKeepName(c);
      return {};
    }
  }
  // Creates at most the plain name and its "INBOX." form. The one with "/" is tried above but not
  // created.
  for (size_t i = 0; i < std::min<size_t>(2, candidates.size()); ++i) {
    if (attempt(candidates[i], true)) {
      setKeepName(candidates[i]);
      return {};
    }
  }
  // Carries the error of the last plain append. Errors from the attempts to create a folder are
  // not reported.
  return Fail(Errorf("imap: append to %s: %w", name, plain.error()));
}

}  // namespace mw::bounces
