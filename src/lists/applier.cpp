// The lists pass: every list resolved and published, the offenders' parts
// kept in the store, the list orders withdrawn, the hooks told.
#include <algorithm>
#include <map>
#include <set>

#include "base/format.h"
#include "config/fleet.h"
#include "lists/internal.h"
#include "store/store.h"
#include "text/text.h"

namespace mw::lists {

namespace {

// Canonical, sorted, exact duplicates dropped.
std::vector<Net> canonical(const std::vector<net::Prefix>& in) {
  std::vector<Net> out;
  out.reserve(in.size());
  for (const net::Prefix& p : in) out.push_back(Net::Of(p));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<net::Prefix> expand(const std::vector<Net>& nets) {
  std::vector<net::Prefix> out;
  out.reserve(nets.size());
  for (const Net& n : nets) out.push_back(n.Prefix());
  return out;
}

// Parts that entered for one list in a pass.
struct enteredParts {
  // Shared ownership keeps the list alive for a hook that may run after the pass, when a reload
  // could have replaced the fleet.
  std::shared_ptr<const config::List> list;
  std::vector<store::ListPart> parts;
};

}  // namespace

// Kinds without a branch of their own, "url" among them, fall through to "prefixes". An offenders
// list with ASN 0 gets no number: 64500 gives "as64500-offenders", 0 gives "offenders".
std::string SuggestName(std::string_view kind, uint32_t asn, std::string_view country) {
  if (kind == "asn") return "as" + std::to_string(asn);
  if (kind == "country") return text::ToLower(country);
  if (kind == "offenders") return asn != 0 ? "as" + std::to_string(asn) + "-offenders" : "offenders";
  return "prefixes";
}

// Without a Spawn hook the task runs on the caller's thread before this returns, so callers must
// not hold a lock the task takes. The default stop token has no source and can't be stopped.
void Applier::spawn(std::string name, std::function<void(std::stop_token)> task) {
  if (Spawn) {
    Spawn(std::move(name), std::move(task));
  } else {
    task(std::stop_token{});
  }
}

// A url list answers from its held set; the other kinds are resolved anew. Block is not looked at,
// so a list that blocks nowhere still shows its entries.
Result<std::vector<net::Prefix>> Applier::Entries(const config::List& l) {
  if (l.Kind() == "url") return feedEntries(l.Name);
  auto nets = resolve(l);
  if (!nets) return Fail(nets.error());
  return expand(*nets);
}

Result<std::vector<Net>> Applier::resolve(const config::List& l) {
  const std::string kind = l.Kind();
  std::vector<net::Prefix> got;
  if (kind == "asn") {
    if (!Geo || !Geo->Ready()) return Fail("no ASN database loaded yet");
    // One more than the limit is asked for, so a network that is too large can be told from one
    // that just fits. Too many prefixes fail the whole list instead of cutting it short.
    auto n = Geo->Network(l.ASN, kMaxListPrefixes + 1);
    if (!n) return Fail(n.error());
    if (n->Count > kMaxListPrefixes) {
      return Fail(Errorf("AS%d has %d prefixes, more than the %d a list may hold", l.ASN, n->Count, kMaxListPrefixes));
    }
    got = std::move(n->Prefixes);
  } else if (kind == "country") {
    if (!Geo || !Geo->Ready()) return Fail("no country database loaded yet");
    auto c = Geo->Country(l.Country, kMaxListPrefixes + 1);
    if (!c) return Fail(c.error());
    if (c->count > kMaxListPrefixes) {
      return Fail(Errorf("%s has %d prefixes, more than the %d a list may hold", text::ToUpper(l.Country), c->count,
                         kMaxListPrefixes));
    }
    got = std::move(c->prefixes);
  } else if (kind == "offenders") {
    auto off = heldOffenders(l, now());
    if (!off) return Fail(off.error());
    for (const OffenderSubnet& s : off->Subnets) got.push_back(s.Prefix);
  } else {
    for (const std::string& item : l.Prefixes) {
      // The prefix form is tried first; a bare address then becomes a prefix of its full length,
      // /32 or /128. One item that is neither fails the whole list.
      if (auto p = net::ParsePrefix(item)) {
        got.push_back(*p);
      } else if (auto a = net::ParseAddr(item)) {
        got.emplace_back(*a, a->BitLen());
      } else {
        return Fail(Errorf("%q is not an address or a prefix", item));
      }
    }
  }
  // Sorting here gives the same entries the same text in any input order, which publish() relies
  // on to recognise an unchanged set by its hash.
  return canonical(got);
}

ListStatus Applier::StatusOf(std::string_view list) {
  // Apply holds mu_ for the whole pass, so a caller on another thread waits for the pass to end
  // and then sees its complete statuses. An unknown name gets a default status.
  std::lock_guard lock(mu_);
  auto it = status_.find(list);
  return it == status_.end() ? ListStatus{} : it->second;
}

void Applier::Repair() {
  if (!Store) return;
  auto n = Store->RepairFleetLifts(now());
  if (!n) {
    Log.Error("lists: repairing fleet lifts", {{"err", n.error()}});
  } else if (*n > 0) {
    Log.Info("lists: fleet lifts redistributed per machine", {{"lifts", *n}});
  }
}

// Requests fold together: while a task is queued or running, a new one just replaces the waiting
// reason. Three requests before the task starts make one pass, with the last reason; one made
// during a pass makes one more.
void Applier::ApplyLater(std::string reason) {
  {
    std::lock_guard lock(later_);
    laterReason_ = std::move(reason);
    if (passQueued_) return;
    passQueued_ = true;
  }
  // later_ is released by now, which matters when spawn() runs the task inline, since the task
  // locks it too.
  spawn("lists pass", [this](std::stop_token stop) {
    for (;;) {
      std::string why;
      {
        std::lock_guard lock(later_);
        // The check for more work and the clearing of passQueued_ share one lock. Apart, a request
        // could arrive between them, see a task still queued and be lost.
        if (laterReason_.empty() || stop.stop_requested()) {
          passQueued_ = false;
          return;
        }
        why = std::move(laterReason_);
        laterReason_.clear();
      }
      Apply(stop, why);
    }
  });
}

// Runs under mu_ from the first line until tell(): publish each list, withdraw orders, close
// parts, swap the statuses, call the hooks. Without a fleet, or when the orders can't be read, it
// ends before changing anything.
void Applier::Apply(std::stop_token stop, std::string_view reason) {
  std::unique_lock pass(mu_);
  auto fleet = Fleet ? Fleet() : nullptr;
  if (!fleet) return;
  const timeutil::Time at = now();

  std::vector<store::ListOrder> orders;
  if (Store) {
    auto got = Store->ListOrders("");
    if (!got) {
      Log.Error("lists: reading the orders placed", {{"err", got.error()}});
      return;
    }
    orders = std::move(*got);
  }
  std::map<std::string, int64_t, std::less<>> standing;
  for (const auto& o : orders) standing[o.List]++;

  std::map<std::string, ListStatus, std::less<>> statuses;
  std::set<std::string, std::less<>> computed;
  std::vector<enteredParts> entered;
  bool setChanged = false;

  for (const auto& l : fleet->Lists) {
    ListStatus st;
    st.At = at;
    if (auto it = standing.find(l->Name); it != standing.end()) st.Orders = it->second;
    const std::string kind = l->Kind();
    // Feeds are not published here; the pass copies the state of the feed record, and its error
    // decides below whether the orders stay.
    if (kind == "url") {
      auto [fs, held] = FeedStatus(l->Name);
      st.Entries = fs.Entries;
      st.Error = held ? fs.Error : "not fetched yet";
      statuses[l->Name] = st;
      continue;
    }
    // A list that blocks nowhere gets a status without an error, so its orders are withdrawn below
    // and its standing parts closed.
    if (l->Block.Empty()) {
      statuses[l->Name] = st;
      continue;
    }
    Result<std::vector<Net>> nets = std::vector<Net>{};
    if (kind == "offenders") {
      auto off = heldOffenders(*l, at);
      if (!off) {
        nets = Fail(off.error());
      } else {
        std::vector<store::ListPart> parts;
        for (const OffenderSubnet& s : off->Subnets) {
          store::ListPart part;
          part.Prefix = s.Prefix.String();
          part.ASN = s.ASN;
          part.ASName = s.ASName;
          part.Attackers = s.Attackers;
          part.Share = s.Share;
          parts.push_back(std::move(part));
          nets->push_back(Net::Of(s.Prefix));
        }
        if (Store) {
          // A failed write is logged and no parts are announced, but the set is still published
          // from the computed subnets.
          auto changes = Store->SetListParts(l->Name, at, parts);
          if (!changes) {
            Log.Error("lists: writing the parts down", {{"list", l->Name}, {"err", changes.error()}});
          } else if (!changes->Entered.empty() || !changes->Left.empty()) {
            Log.Info("offending prefixes changed", {{"list", l->Name},
                                                    {"entered", changes->Entered.size()},
                                                    {"left", changes->Left.size()},
                                                    {"standing", parts.size()}});
            if (!changes->Entered.empty()) entered.push_back({l, std::move(changes->Entered)});
          }
        }
        // Marked even if the store write failed: the computation succeeded, so the closing step
        // below must leave these parts alone.
        computed.insert(l->Name);
      }
    } else {
      nets = resolve(*l);
    }
    // A list that fails is not published, so the set held from an earlier pass stays in force.
    if (!nets) {
      st.Error = nets.error().message();
      statuses[l->Name] = st;
      continue;
    }
    st.Entries = static_cast<int64_t>(nets->size());
    PrefixList compact(*nets);
    // The record's write lock covers the publication of this one list and is released before the
    // next.
    auto [rec, write] = writable(l->Name);
    auto published = publish(l->Name, *rec, std::move(compact), at);
    write.unlock();
    if (!published) {
      st.Error = "publishing the set: " + published.error().message();
    } else if (*published) {
      setChanged = true;
    }
    statuses[l->Name] = st;
  }

  // Hooks for what was done, even when the pass ends early.
  auto tell = [&] {
    // mu_ is released before the hooks, because spawn() may run them inline and a hook that calls
    // StatusOf would then wait on its own thread.
    pass.unlock();
    if (setChanged && OnFeedChange) {
      spawn("lists: feed change", [hook = OnFeedChange](std::stop_token) { hook(); });
    }
    if (!entered.empty() && OnPartsEntered) {
      spawn("lists: parts entered", [hook = OnPartsEntered, entered = std::move(entered)](std::stop_token) {
        for (const auto& e : entered) hook(*e.list, e.parts);
      });
    }
  };

  // Orders stay only with a configured list that failed this pass.
  std::vector<std::pair<std::string, std::vector<store::ListOrder>>> groups;
  // Maps a list name to its index in groups. Indices stay valid when the vector grows, and the
  // groups keep the order in which their lists first appear.
  std::map<std::string, size_t, std::less<>> groupOf;
  for (const auto& o : orders) {
    if (auto it = statuses.find(o.List); it != statuses.end() && !it->second.Error.empty()) continue;
    auto [g, fresh] = groupOf.try_emplace(o.List, groups.size());
    if (fresh) groups.emplace_back(o.List, std::vector<store::ListOrder>{});
    groups[g->second].second.push_back(o);
  }
  int64_t withdrawn = 0;
  for (auto& [name, group] : groups) {
    // A stop is checked between groups, never inside one. Groups already withdrawn stay withdrawn,
    // and status_ keeps the previous pass's values.
    if (stop.stop_requested()) return tell();
    const int64_t n = static_cast<int64_t>(group.size());
    if (Status s = Store->WithdrawListOrders(group, "lists", "list " + name + " no longer blocks it", at); !s) {
      Log.Error("lists: withdrawing orders", {{"list", name}, {"n", n}, {"err", s.error()}});
      continue;
    }
    withdrawn += n;
    // Names missing from statuses are lists no longer configured. For the others the count drops
    // only after a successful withdrawal, so a failed one still shows its orders.
    if (auto it = statuses.find(name); it != statuses.end()) it->second.Orders -= n;
  }
  if (withdrawn > 0) Log.Info("list orders withdrawn", {{"n", withdrawn}, {"why", reason}});

  // Parts close when their list left, changed kind or stopped blocking,
  // and stay while its computation fails.
  if (Store) {
    if (auto names = Store->StandingListNames()) {
      for (const std::string& name : *names) {
        if (computed.contains(name)) continue;
        const config::List* l = nullptr;
        for (const auto& c : fleet->Lists) {
          if (c->Name == name) {
            l = c.get();
            break;
          }
        }
        auto it = statuses.find(name);
        // Reached by names not computed in this pass. Parts survive only if the list is still an
        // offenders list that blocks and has an error; otherwise they are closed.
        if (l && l->Kind() == "offenders" && !l->Block.Empty() && it != statuses.end() && !it->second.Error.empty()) {
          continue;
        }
        if (Status s = Store->CloseListParts(name, at); !s) {
          Log.Error("lists: closing the parts", {{"list", name}, {"err", s.error()}});
        }
      }
    }
  }
  // The swap must come before tell(), which gives up mu_.
  status_ = std::move(statuses);
  tell();
}

}  // namespace mw::lists
