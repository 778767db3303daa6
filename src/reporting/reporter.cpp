/*
 * Reports the fleet's bans to AbuseIPDB for the machines whose reporting is set to "controller",
 * and takes such reports back. Reload turns the fleet's settings into templates, a provider client
 * and a daily allowance. The reporter is both source and provider of its own sender: Owed and
 * Renewed make entries from stored bans, Report sends one, and Settle writes the outcome to the
 * store. Settings are guarded by mu_, the allowance by the sender's own lock, and the client is
 * swapped atomically. While reporting is off, or has no key or no such machine, Owed and Renewed
 * return empty lists.
 */
#include "reporting/reporter.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>

#include "agent/config/config.h"
#include "base/format.h"
#include "config/fleet.h"
#include "log/log.h"
#include "net/addr.h"
#include "net/url.h"
#include "store/store.h"
#include "text/text.h"
#include "vitals/vitals.h"

namespace mw::reporting {

namespace {

using namespace std::chrono_literals;
namespace rep = agent::report;

constexpr int kConcurrency = 8;
// Holds for comments sent by the sender; Compose passes 0 in its place.
constexpr size_t kCommentLimit = 1024;
// Half a second, in the steady clock's nanoseconds; see Wake.
constexpr int64_t kWakeEveryNS = 500'000'000;

// A single public address of a ban's value, or nothing.
std::optional<net::Addr> publicAddress(const net::Prefix& p) {
  net::Addr a = p.addr().Unmap();
  if (!a.IsGlobalUnicast() || a.IsPrivate()) return std::nullopt;
  return a;
}

bool singleAddress(const net::Prefix& p) { return p.IsSingleIP(); }

std::string lower(std::string_view s) { return text::ToLower(s); }

// The endpoint as a log shows it: a password in it is not written out.
std::string shownEndpoint(std::string_view endpoint) {
  auto u = net::ParseURL(endpoint);
  if (!u || !u->user || !u->user->password_set) return std::string(endpoint);
  u->user->password = "xxxxx";
  return u->String();
}

}  // namespace

// Returns the endpoint exactly as configured once it passes. Empty is a valid answer too and means
// that none is configured, so callers must tell it apart from a failure.
Result<std::string> ReportEndpoint(std::string_view configured) {
  if (configured.empty()) return std::string();
  auto u = net::ParseURL(configured);
  if (!u) return Fail(std::move(u.error()));
  if (u->scheme != "https" && u->scheme != "http") return Fail("neither https nor http");
  if (u->Hostname().empty()) return Fail("no host");
  if (u->scheme == "http") {
    auto a = net::ParseAddr(u->Hostname());
    if (!a || !a->Unmap().IsLoopback()) {
      return Fail("plain http to a host other than a loopback address would carry the API key in "
                  "the clear");
    }
  }
  return std::string(configured);
}

std::shared_ptr<Reporter> Reporter::New(store::Store* store, const log::Logger* log) {
  return std::make_shared<Reporter>(store, log);
}

Reporter::Reporter(store::Store* store, const log::Logger* log) : store_(store), log_(log) {
  // A client without a key, so that client() has something to return before the first Reload.
  provider_.store(std::make_shared<const rep::AbuseIPDB>());
  // The sender keeps bare pointers to this object and to allow_, and the clock below captures
  // this. The reporter must therefore stay where it is for as long as the sender can run.
  sender_.Provider = this;
  sender_.Source = this;
  sender_.Allowance = &allow_;
  sender_.Log = log;
  sender_.Concurrency = kConcurrency;
  sender_.Now = [this] { return now(); };
  // The day's count lives in the store, so neither a restart nor a kill in
  // the middle of a pass lets a day pass its limit.
  if (store_) {
    // Kept as "reset count", the reset in Unix seconds: "1000 42" restores 42 reports counted
    // until second 1000. A value without a space, or with something other than a number on either
    // side, is passed over.
    if (auto kept = store_->Meta(kAllowanceMeta); kept && !kept->empty()) {
      int64_t reset = 0, count = 0;
      std::string_view v = *kept;
      size_t sp = v.find(' ');
      if (sp != std::string_view::npos &&
          std::from_chars(v.data(), v.data() + sp, reset).ec == std::errc() &&
          std::from_chars(v.data() + sp + 1, v.data() + v.size(), count).ec == std::errc()) {
        allow_.Restore(now(), timeutil::Time::Unix(reset).UTC(), count);
      }
    }
    // Writes the form that is read back above, so the two must change together. A failed write is
    // logged and does not stop the reporting.
    allow_.Persist = [this](const timeutil::Time& reset, int64_t count) {
      if (auto st = store_->SetMeta(kAllowanceMeta, Sprintf("%d %d", reset.Unix(), count)); !st && log_) {
        log_->Warn("reporting: the day's report count was not kept", {{"err", st.error()}});
      }
    };
  }
}

timeutil::Time Reporter::now() const { return (Now ? Now() : timeutil::Time::Now()).UTC(); }

// The caller gets its own reference, so a Reload in the middle of a request cannot take the client
// away from it.
std::shared_ptr<const rep::AbuseIPDB> Reporter::client() const { return provider_.load(); }

// Everything is built in locals first, so the locks are held only for the swap and readers see the
// old settings until then. Without a fleet, the settings in force stay.
void Reporter::Reload(const std::shared_ptr<const config::Fleet>& fleet) {
  if (!fleet) return;
  std::vector<std::string> machines;
  for (const auto& a : fleet->Agents) {
    if (a && a->Reporting == "controller") machines.push_back(a->Name);
  }
  std::map<std::string, rep::Template> presets, byRule;
  // Holds preset names at first; the loop over the rules adds the names of rules that use such a
  // preset, and those are what composeFor looks up.
  std::set<std::string> repeat;
  std::string key, endpoint;
  bool enabled = true;
  agent::config::ReportLimit limit;
  timeutil::Duration renew = 24h;
  if (const auto& lib = fleet->Defaults) {
    for (const auto& p : lib->Reports) {
      if (!p) continue;
      rep::Template t;
      t.Name = p->Name;
      for (const std::string& c : p->Categories) {
        // A category that does not parse is left out. If none remains, the template has no
        // categories and Owed makes no report from it.
        if (auto cat = rep::ParseCategory(c)) t.Categories.push_back(*cat);
      }
      t.Says = p->Says;
      t.Brief = p->Brief;
      t.Include = p->Include;
      if (p->When == "repeat-only") repeat.insert(p->Name);
      presets[p->Name] = std::move(t);
    }
    for (const auto& r : lib->Rules) {
      if (!r) continue;
      const std::string preset = r->ReportName();
      auto it = presets.find(preset);
      // A rule whose preset is not there gets no template, and composeFor then has nothing to
      // report for it.
      if (it == presets.end()) continue;
      // A copy, because several rules can share a preset and the name put in front below belongs
      // to one of them.
      rep::Template t = it->second;
      // The default preset does not know what it is used for, so the rule's name goes in front:
      // rule "sshd" with the text "brute force" gives "sshd: brute force". An empty Brief stays
      // empty, or it would become a brief of nothing but the name.
      if (preset == "default") {
        t.Says = r->Name + ": " + t.Says;
        if (!t.Brief.empty()) t.Brief = r->Name + ": " + t.Brief;
      }
      if (repeat.contains(preset)) repeat.insert(r->Name);
      byRule[r->Name] = std::move(t);
    }
    const auto& secret = lib->Secrets.AbuseIPDB;
    key = secret.Key;
    enabled = secret.On();
    limit = secret.DailyLimit;
    endpoint = lib->Agent.Reporting.Endpoint;
    const auto& span = lib->Agent.Reporting.Renew;
    // Never is passed on to the store as zero. With no positive span given, the 24 hours set above
    // stand.
    if (span.Never) {
      renew = timeutil::Duration::zero();
    } else if (span.Every.count() > 0) {
      renew = static_cast<const timeutil::Duration&>(span.Every);
    }
  }
  // A refused endpoint does not stop reporting: it is cleared, and the client works as if none
  // were configured.
  if (auto usable = ReportEndpoint(endpoint); !usable) {
    if (log_) {
      log_->Warn("reporting: agent.yaml's endpoint not used, reporting to the provider's own",
                 {{"endpoint", shownEndpoint(endpoint)}, {"why", usable.error().message()}});
    }
    endpoint.clear();
  }
  // A new client and not a change to the old one, which another thread may be using. HTTP and Now
  // are copied here, so setting them later reaches the client only with the next Reload.
  auto client = std::make_shared<rep::AbuseIPDB>();
  client->Key = key;
  client->Endpoint = endpoint;
  client->Client = HTTP;
  client->Now = Now;
  provider_.store(client);

  const config::RuleSelect select = fleet->Controller.AbuseIPDB.Rules;
  {
    // Swapped under one lock, so that no reader pairs new templates with the old list of machines.
    std::unique_lock l(mu_);
    presets_ = std::move(presets);
    byRule_ = std::move(byRule);
    repeat_ = std::move(repeat);
    agents_ = std::move(machines);
    renew_ = renew;
    // Captures the selection by value, since the fleet may be gone by the time a rule is asked
    // about.
    unticked_ = [select](std::string_view rule) { return !select.Includes(rule); };
    enabled_ = enabled;
    configured_ = enabled && !key.empty() && !agents_.empty();
  }
  // The allowance is shared with the sender and has the sender's lock. It is taken after mu_ is
  // released, so this method does not hold both at once.
  std::lock_guard l(sender_.allowLock());
  // Clamped before narrowing to int: 5,000,000,000 becomes 2,147,483,647 and a negative limit 0.
  // With reporting off the limit is 0.
  allow_.Limit = enabled ? static_cast<int>(std::clamp<int64_t>(limit.N, 0, INT32_MAX)) : 0;
  allow_.Auto = enabled && limit.Auto;
}

void Reporter::Run(std::stop_token stop) { sender_.Run(std::move(stop)); }

void Reporter::Wake() {
  // The steady clock, so that setting the system's time cannot hold back wakes. After a wake at 0
  // ms, a call at 300 ms is dropped and one at 600 ms goes through; a dropped call is not made up
  // for later.
  const int64_t t = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
  int64_t last = lastWake_.load();
  if (t - last < kWakeEveryNS) return;
  // Threads that arrive together read the same last, and the exchange lets one of them through;
  // the others return without waking the sender.
  if (lastWake_.compare_exchange_strong(last, t)) sender_.Wake();
}

bool Reporter::Configured() const {
  std::shared_lock l(mu_);
  return configured_;
}

std::vector<std::string> Reporter::Agents() const {
  std::shared_lock l(mu_);
  return agents_;
}

bool Reporter::ReportsFor(std::string_view machine) const {
  std::shared_lock l(mu_);
  return configured_ && std::find(agents_.begin(), agents_.end(), machine) != agents_.end();
}

reporting::Today Reporter::Today(const timeutil::Time& at) {
  // The sender's lock makes the three numbers belong to one moment, though reports may be going
  // out meanwhile.
  std::lock_guard l(sender_.allowLock());
  (void)allow_.ResetAt(at);
  return {allow_.sent, allow_.remaining, allow_.told};
}

Budget Reporter::Allowance(const timeutil::Time& at) {
  std::lock_guard l(sender_.allowLock());
  Budget b;
  b.Limit = allow_.Limit;
  b.Auto = allow_.Auto;
  b.Remaining = allow_.Remaining(at);
  b.ResetAt = allow_.ResetAt(at);
  return b;
}

Result<rep::Result> Reporter::Report(const Context& ctx, const rep::Submission& s) {
  return client()->Report(ctx, s);
}

Result<uint64_t> Reporter::LastID() { return store_->MaxSanctionID(); }

std::vector<std::string> Reporter::addressesIn(const store::Sanction& s) const {
  // Works on a copy, emptied of the evidence it came with, so that the addresses are taken from
  // what the store fills in and the caller's ban is left alone.
  std::vector<store::Sanction> one{s};
  one.front().Evidence.clear();
  if (auto st = store_->WithEvidence(one); !st) return {};
  return store::AddressesIn(one.front().Evidence);
}

bool Reporter::reportedBefore(const store::Sanction& s) const {
  auto same = store_->SanctionsForValue(s.Value, 50);
  if (!same) return false;
  // The ban itself is left out of the search, else one already sent would count as its own
  // predecessor. The answer rests on the 50 bans asked for, and a failed query counts as no.
  return std::any_of(same->begin(), same->end(),
                     [&](const store::Sanction& o) { return o.ID != s.ID && o.ReportState == "sent"; });
}

std::optional<Composed> Reporter::composeFor(const store::Sanction& s, bool full) const {
  // Held to the end, because t points into presets_ or byRule_, which Reload replaces.
  std::shared_lock l(mu_);
  const rep::Template* t = nullptr;
  const std::vector<store::EvidenceLine>* lines = &s.Evidence;
  // Declared out here because lines may point into one of these orders until the facts are
  // gathered.
  std::vector<store::Order> orders;
  if (s.Rule == "manual") {
    auto got = store_->OrdersFor(s.Value, 20);
    if (!got) return std::nullopt;
    orders = std::move(*got);
    // A ban by hand has no rule to look up, so its preset comes from the operator's order: the
    // first in the store's order that is for this machine, or names no machine, and asks for a
    // report.
    auto o = std::find_if(orders.begin(), orders.end(), [&](const store::Order& o) {
      return (o.Agent == s.Agent || o.Agent.empty()) && !o.ReportAs.empty();
    });
    if (o == orders.end()) return std::nullopt;
    auto p = presets_.find(o->ReportAs);
    if (p == presets_.end()) return std::nullopt;
    t = &p->second;
    lines = &o->Lines;
  } else {
    auto r = byRule_.find(s.Rule);
    if (r == byRule_.end()) return std::nullopt;
    t = &r->second;
    // Repeat-only: an earlier ban of the same value on the same machine is needed. The first ban
    // gives nothing, a second one that starts later does; bans on other machines do not count.
    if (repeat_.contains(s.Rule)) {
      auto same = store_->SanctionsForValue(s.Value, 50);
      if (!same) return std::nullopt;
      bool before = std::any_of(same->begin(), same->end(), [&](const store::Sanction& o) {
        return o.ID != s.ID && o.Agent == s.Agent && o.Start < s.Start;
      });
      if (!before) return std::nullopt;
    }
  }
  std::vector<rep::Fact> facts;
  // Facts follow the order of Include, then that of the lines: with user and path included and two
  // lines, both users come before both paths. Empty fields are left out.
  for (const std::string& name : t->Include) {
    for (const store::EvidenceLine& line : *lines) {
      auto f = line.Fields.find(name);
      if (f != line.Fields.end() && !f->second.empty()) facts.push_back({name, f->second});
    }
  }
  Composed out;
  if (full) {
    // Brief is cleared on a copy, so the full text is composed from Says and the shared template
    // stays as it is.
    rep::Template says = *t;
    says.Brief.clear();
    out.Comment = says.compose(facts, 0);
  } else {
    out.Comment = t->compose(facts, kCommentLimit);
  }
  out.Categories = t->Categories;
  return out;
}

std::optional<Composed> Reporter::compose(const store::Sanction& s) const {
  {
    // The scope releases mu_ before composeFor locks it again, as a thread may not lock a shared
    // mutex it already holds.
    std::shared_lock l(mu_);
    if (unticked_ && unticked_(s.Rule)) return std::nullopt;
  }
  return composeFor(s, false);
}

// Leaves out the test of the controller's selection, so a text can be had for an unticked rule
// too, and at full length.
std::optional<Composed> Reporter::Compose(const store::Sanction& s) const { return composeFor(s, true); }

// Turns the bans after an ID into entries for the sender. A ban ends in one of three ways: as an
// entry to send, as a Skip entry that carries just its ID, or settled here as malformed and left
// out of the list.
Result<std::vector<rep::Owed>> Reporter::Owed(uint64_t after, int n) {
  const auto began = std::chrono::steady_clock::now();
  // Counts the pass and its time in the destructor, so the early returns are counted as well.
  // Relaxed order is enough for plain counters that guard no other data.
  struct counted {
    vitals::Counters* v;
    std::chrono::steady_clock::time_point began;
    ~counted() {
      if (!v) return;
      v->ReportPasses.fetch_add(1, std::memory_order_relaxed);
      v->ReportNS.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now() - began)
                                .count(),
                            std::memory_order_relaxed);
    }
  } count{Vitals, began};
  std::vector<std::string> machines;
  {
    std::shared_lock l(mu_);
    if (!configured_) return std::vector<rep::Owed>{};
    // Copied so that the lock is not held during the store's queries.
    machines = agents_;
  }
  auto bans = store_->UnreportedAfter(after, machines, n);
  if (!bans) return Fail(bans.error());
  // Marks how far bans have been looked at: the batch's last ID or, when nothing was owed, the
  // newest ban there is, so the mark also moves past bans that need no report.
  if (!bans->empty()) {
    considered_.store(bans->back().ID);
  } else if (auto top = store_->MaxSanctionID(); top && *top > considered_.load()) {
    considered_.store(*top);
  }
  const timeutil::Time at = now();
  auto record = [&](const store::Sanction& s, std::string_view why) {
    (void)store_->SettleReport(s.ID, "malformed", why, 0, at);
  };
  std::vector<rep::Owed> out;
  for (const store::Sanction& s : *bans) {
    auto p = net::ParsePrefix(s.Value);
    if (!p) {
      record(s, "value is not an address");
      continue;
    }
    if (singleAddress(*p)) {
      auto ip = publicAddress(*p);
      if (!ip) {
        record(s, "address is not publicly routable — nothing to report");
        continue;
      }
      rep::Owed e;
      e.ID = s.ID;
      // A ban by hand may cover an address the controller has already reported; it is skipped so
      // that the address is not reported a second time for it.
      if (s.Rule == "manual") {
        if (auto done = store_->ControllerReported(s.Value); done && *done) {
          e.Skip = true;
          out.push_back(e);
          continue;
        }
      }
      auto c = compose(s);
      if (!c || c->Comment.empty() || c->Categories.empty()) {
        e.Skip = true;
        out.push_back(e);
        continue;
      }
      e.IP = *ip;
      e.Rule = s.Rule;
      e.Categories = std::move(c->Categories);
      e.Comment = std::move(c->Comment);
      e.At = s.Start;
      e.Again = reportedBefore(s);
      out.push_back(std::move(e));
      continue;
    }
    // One text serves the whole range, so it is composed before the evidence is read. A range
    // without a text is settled here, where a single address gets a Skip entry.
    auto c = compose(s);
    if (!c || c->Comment.empty() || c->Categories.empty()) {
      record(s, "no report preset for this rule");
      continue;
    }
    std::vector<std::string> addrs = addressesIn(s);
    if (addrs.empty()) {
      record(s, "a range with no address in its evidence — nothing to report");
      continue;
    }
    // A range cannot be reported as such, so each address in its evidence gets an entry under the
    // same ban ID. A /24 with three addresses gives three entries, and the list can grow longer
    // than n. The text is copied, not moved, because the next address needs it too.
    for (const std::string& a : addrs) {
      rep::Owed e;
      e.ID = s.ID;
      e.IP = *net::ParseAddr(a);
      e.Rule = s.Rule;
      e.Categories = c->Categories;
      e.Comment = c->Comment;
      // A range counts from its last hit, while a single address above counts from the start of
      // its ban.
      e.At = e.RenewedAt = s.LastHit;
      out.push_back(std::move(e));
    }
  }
  return out;
}

Result<std::vector<rep::Owed>> Reporter::Renewed(const timeutil::Time& after, int n) {
  std::vector<std::string> machines;
  timeutil::Duration renew;
  {
    std::shared_lock l(mu_);
    // Same condition as in Owed, with the renewal span read under the same lock as the machines it
    // applies to.
    if (!configured_) return std::vector<rep::Owed>{};
    machines = agents_;
    renew = renew_;
  }
  auto bans = store_->RenewedReports(after, machines, n, renew);
  if (!bans) return Fail(bans.error());
  std::vector<rep::Owed> out;
  for (const store::Sanction& s : *bans) {
    auto p = net::ParsePrefix(s.Value);
    // Ranges and addresses that are not public are passed over without a change in the store:
    // these bans have been reported before, and their settled state stays.
    if (!p || !singleAddress(*p)) continue;
    auto ip = publicAddress(*p);
    if (!ip) continue;
    auto c = compose(s);
    if (!c || c->Comment.empty() || c->Categories.empty()) continue;
    rep::Owed e;
    e.ID = s.ID;
    e.IP = *ip;
    e.Rule = s.Rule;
    e.Categories = std::move(c->Categories);
    e.Comment = std::move(c->Comment);
    // Carries the time of the last hit, not the start of the ban, which the first report gave.
    e.At = e.RenewedAt = s.LastHit;
    out.push_back(std::move(e));
  }
  return out;
}

Status Reporter::Settle(uint64_t id, const rep::Outcome& outcome, std::string_view detail, int score,
                        const timeutil::Time& at) {
  if (outcome == rep::kAccepted && Vitals) Vitals->ReportsSent.fetch_add(1, std::memory_order_relaxed);
  std::string state;
  // Accepted is stored as "sent", the word that reportedBefore and Withdraw look for. Duplicate
  // and malformed are kept as they are, and other outcomes are stored in lower case.
  if (outcome == rep::kAccepted) {
    state = "sent";
  } else if (outcome == rep::kDuplicate || outcome == rep::kMalformed) {
    state = outcome;
  } else {
    state = lower(outcome);
  }
  return store_->SettleReport(id, state, detail, score, at);
}

// Takes back the controller's reports of a value and returns what was done. An empty string is no
// failure: it means there was nothing to withdraw.
Result<std::string> Reporter::Withdraw(const Context& ctx, std::string_view value) {
  auto reported = store_->ControllerReported(value);
  if (!reported) return Fail(reported.error());
  if (!*reported) return std::string();
  auto p = net::ParsePrefix(value);
  if (!p) return std::string();
  std::vector<std::string> addrs;
  if (singleAddress(*p)) {
    addrs.push_back(p->addr().Unmap().String());
  } else {
    // A range was reported address by address, so the addresses are gathered again from the
    // evidence of its bans, counting only those the controller itself sent. Two bans can share an
    // address, which is then asked for once.
    auto bans = store_->SanctionsForValue(value, 100);
    if (!bans) return Fail(bans.error());
    for (const store::Sanction& s : *bans) {
      if (s.ReportBy != "controller" || s.ReportState != "sent") continue;
      for (std::string& a : addressesIn(s)) {
        if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(std::move(a));
      }
    }
  }
  if (addrs.empty()) return std::string();
  auto c = client();
  int64_t removed = 0;
  for (const std::string& a : addrs) {
    auto w = c->Withdraw(ctx, *net::ParseAddr(a));
    // A failure leaves before the store is written, so the value still counts as reported and the
    // withdrawal can be tried again.
    if (!w) return Fail(w.error());
    if (w->Outcome != rep::kAccepted) return Fail(Errorf("provider: %s", w->Detail));
    removed += w->Removed;
  }
  // Five reports removed for three addresses read "withdrawn (5 report(s) removed over 3
  // addresses)"; for one address the second part is left out. The same text goes into the store
  // and back to the caller.
  std::string msg = addrs.size() > 1
                        ? Sprintf("withdrawn (%d report(s) removed over %d addresses)", removed, addrs.size())
                        : Sprintf("withdrawn (%d report(s) removed)", removed);
  if (auto st = store_->WithdrawControllerReports(value, msg, now()); !st) return Fail(st.error());
  return msg;
}

}  // namespace mw::reporting
