// Published blocklists: fetched when due, checked as a whole, published as
// the list's set file; a failure keeps the last good file.
#include <algorithm>

#include "base/format.h"
#include "config/fleet.h"
#include "lists/internal.h"
#include "sources/parse.h"
#include "text/text.h"

namespace mw::lists {

namespace {

using namespace std::chrono_literals;

// Counted from the last failure. Without it a failing list, which stays due, would be fetched
// again at every poll.
constexpr timeutil::Duration kRetryHold = 15min;

// One text per URL list, for comparing what was last fetched with what is configured. Order
// matters: the same URLs rearranged count as a change.
std::string joined(const std::vector<std::string>& urls) {
  std::vector<std::string_view> v(urls.begin(), urls.end());
  return text::Join(v, " ");
}

// ::ffff:0:0/96, where IPv6 writes IPv4 addresses.
constexpr Net kMapped{0, 0xffff00000000, 96, true};

// saneFeed on prefixes already compact, checked, sorted and thinned in
// place: the list is held once.
Result<std::vector<Net>> saneNets(std::vector<Net> nets) {
  if (nets.empty()) return Fail("no entries — refusing an empty list");
  if (nets.size() > kMaxFeedEntries) {
    return Fail(Errorf("%d entries — more than %d, refusing", nets.size(), kMaxFeedEntries));
  }
  for (Net& n : nets) {
    // A prefix wider than /96 around the mapped range, such as ::/64, mixes IPv4 and IPv6 space
    // and has no single IPv4 form.
    if (n.v6 && n.Holds(kMapped) && n.bits < 96) {
      return Fail(Errorf("%s crosses the IPv4-mapped space", n.Prefix().String()));
    }
    if (n.v6 && kMapped.Holds(n)) n = Net{0, n.lo & 0xffffffffu, static_cast<uint8_t>(n.bits - 96), false};
    const net::Prefix p = n.Prefix();
    if (!sources::PublicPrefix(p)) {
      return Fail(Errorf("%s is not a public address — refusing the whole list", p.String()));
    }
    // The widest accepted are an IPv4 /8 and an IPv6 /20.
    if (n.bits < (n.v6 ? 20 : 8)) {
      return Fail(Errorf("%s is wider than a blocklist ever is — refusing the whole list", p.String()));
    }
  }
  std::sort(nets.begin(), nets.end());
  size_t kept = 0;
  uint64_t v4 = 0, v6 = 0;
  for (size_t i = 0; i < nets.size(); ++i) {
    const Net n = nets[i];
    // Sorted by address, shorter first: anything the last kept prefix
    // holds comes right after it.
    if (kept > 0 && nets[kept - 1].Holds(n)) continue;
    // kept never passes i, so this write cannot overwrite an entry not yet read.
    nets[kept++] = n;
    uint64_t& t = n.v6 ? v6 : v4;
    // Summed after thinning, so duplicates and nested prefixes count once; the sum saturates, as a
    // wrapped one could pass the limit.
    t = AddSaturating(t, span(n, 0));
  }
  nets.resize(kept);
  // For IPv4 the limit is sixteen /8s: 16 * 2^24 = 2^28 still passes, one address more does not.
  if (v4 > (uint64_t{1} << 28) || v6 > (uint64_t{1} << 48)) {
    return Fail("the list covers more of the internet than a blocklist ever does — refusing the whole list");
  }
  return nets;
}

}  // namespace

Result<std::vector<Net>> saneFeed(const std::vector<net::Prefix>& prefixes) {
  // Counted before conversion, so an oversize list costs no second copy.
  if (prefixes.size() > kMaxFeedEntries) {
    return Fail(Errorf("%d entries — more than %d, refusing", prefixes.size(), kMaxFeedEntries));
  }
  std::vector<Net> nets;
  nets.reserve(prefixes.size());
  for (const net::Prefix& p : prefixes) nets.push_back(Net::Of(p));
  return saneNets(std::move(nets));
}

// Each prefix is made compact as it is read, so the full form is never held
// in bulk; each URL's body is let go before the next URL is fetched.
Result<std::vector<Net>> FetchNets(std::stop_token stop, const std::vector<std::string>& urls,
                                   std::string_view format, const sources::Fetcher& fetch) {
  const std::string fmt = format.empty() ? "lines" : std::string(format);
  std::vector<Net> all;
  size_t total = 0;
  for (const std::string& url : urls) {
    auto body = fetch ? fetch(stop, url) : sources::FetchBounded(stop, url, kFeedCap);
    // The first URL that fails ends the whole fetch. A partial list would silently unblock what
    // the missing URL held.
    if (!body) return Fail(Errorf("fetching %s: %w", url, body.error()));
    // An oversize list is counted, not held: one entry past the cap is
    // enough to refuse it.
    const size_t room = all.size() > kMaxFeedEntries ? 0 : kMaxFeedEntries + 1 - all.size();
    all.reserve(all.size() + std::min(room, sources::MostPrefixes(fmt, *body)));
    size_t kept = 0;
    auto found = sources::ParseEach(fmt, *body, [&](const net::Prefix& p) {
      if (kept < room) {
        all.push_back(Net::Of(p));
        ++kept;
      }
    });
    if (!found) return Fail(Errorf("%s: %w", url, found.error()));
    // Adds what the parser found, including entries not kept, so the refusal names the real count.
    total += *found;
  }
  if (total > kMaxFeedEntries) return Fail(Errorf("%d entries — more than %d, refusing", total, kMaxFeedEntries));
  return saneNets(std::move(all));
}

Result<std::vector<net::Prefix>> Fetch(std::stop_token stop, const std::vector<std::string>& urls,
                                       std::string_view format, const sources::Fetcher& fetch) {
  auto nets = FetchNets(std::move(stop), urls, format, fetch);
  if (!nets) return Fail(nets.error());
  std::vector<net::Prefix> out;
  out.reserve(nets->size());
  for (const Net& n : *nets) out.push_back(n.Prefix());
  return out;
}

Result<bool> Applier::RefreshFeed(std::stop_token stop, const config::List& l) {
  const timeutil::Time at = now();
  const std::vector<std::string> urls = l.Sources();
  // Fetch here is the Applier's own member, not the free function above.
  auto nets = FetchNets(std::move(stop), urls, l.Format, Fetch);
  PrefixList compact;
  if (nets) {
    compact = PrefixList(*nets);
    // Frees the vector before publishing, so the list is not held in two forms.
    nets->clear();
    nets->shrink_to_fit();
  }
  auto [rec, write] = writable(l.Name);
  {
    std::lock_guard lock(fmu_);
    // Recorded on failure too, so the next poll does not take the same URLs for changed ones.
    rec->urls = joined(urls);
  }
  if (!nets) {
    FeedState st;
    {
      std::lock_guard lock(fmu_);
      rec->state.Error = nets.error().message();
      rec->state.FailedAt = at;
      // Copied under the lock so that the state is written out after it is released.
      st = rec->state;
    }
    writeMeta(l.Name, st);
    return Fail(Errorf("list %s: %w", l.Name, nets.error()));
  }
  return publish(l.Name, *rec, std::move(compact), at);
}

bool Applier::refreshDue(std::stop_token stop) {
  auto fleet = Fleet ? Fleet() : nullptr;
  if (!fleet) return false;
  const timeutil::Time t = now();
  bool changed = false;
  for (const auto& l : fleet->Lists) {
    if (l->Kind() != "url") continue;
    auto [st, held] = FeedStatus(l->Name);
    bool same = false, hasURLs = false;
    {
      std::lock_guard lock(fmu_);
      if (auto it = feeds_.find(l->Name); it != feeds_.end()) {
        same = it->second->urls == joined(l->Sources());
        hasURLs = !it->second->urls.empty();
      }
    }
    // Due when no set is held, it was never fetched, its interval has passed, or its URLs changed.
    // A record without URLs does not count as changed.
    bool due = !held || st.FetchedAt.IsZero() || t.Sub(st.FetchedAt) >= l->RefreshEvery() || (!same && hasURLs);
    const bool heldBack = !st.Error.empty() && t.Sub(st.FailedAt) < kRetryHold;
    if (!due || heldBack) continue;
    auto r = RefreshFeed(stop, *l);
    if (!r) {
      Log.Warn("published list not refreshed — the last good file stays", {{"list", l->Name}, {"err", r.error()}});
    } else if (*r) {
      changed = true;
    }
    // Stops before the clean-up below, which waits for a later poll.
    if (stop.stop_requested()) return changed;
  }
  // The snapshot again: a list added while the fetches ran keeps its set.
  if (auto now_fleet = Fleet ? Fleet() : nullptr) fleet = std::move(now_fleet);
  // Names of every kind of list, not just url ones, since feeds_ also holds sets published for
  // others.
  std::set<std::string, std::less<>> configured;
  for (const auto& l : fleet->Lists) configured.insert(l->Name);
  std::vector<std::string> gone;
  {
    std::lock_guard lock(fmu_);
    for (const auto& [name, rec] : feeds_) {
      if (!configured.contains(name)) gone.push_back(name);
    }
  }
  // Dropped after the walk, so feeds_ loses no entry while it is being iterated.
  for (const std::string& name : gone) DropFeed(name);
  return changed;
}

void Applier::PollFeeds(std::stop_token stop) {
  // refreshDue must come first in the condition: it does the work even when no callback is set.
  // The callback runs once per poll, however many lists changed.
  if (refreshDue(stop) && OnFeedChange) OnFeedChange();
}

}  // namespace mw::lists
