// Watched lists: conversion from the agents' messages, the whole-list and
// delta merges, the bounds of what one machine may hold, saving and
// restoring, and the console's views.
#include "transport/watched.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "json/reader.h"
#include "json/writer.h"
#include "moatwarden/v1/agent.pb.h"
#include "protocol/protocol.h"
#include "transport/convert.h"
#include "transport/server.h"

namespace mw::transport {

namespace {

using protocol::Utf8Cut;
// How long a departed entry is shown. applyWatched may keep one longer when the hits history has
// not taken it yet, but SeqWatched still hides it after this time.
constexpr timeutil::Duration kGoneFor = timeutil::kHour;
constexpr timeutil::Duration kSaveEvery = 120 * timeutil::kSecond;
constexpr size_t kMaxAgentText = 256;

void WriteLine(json::Writer& w, const store::EvidenceLine& l) {
  w.BeginObject();
  w.Field("At", l.At);
  w.Field("Raw", l.Raw);
  if (l.Fields.empty()) {
    w.Key("Fields").Null();
  } else {
    w.Field("Fields", l.Fields);
  }
  w.EndObject();
}

// The reading side of WriteLine, with the same three keys.
struct LineJSON {
  timeutil::Time At;
  std::string Raw;
  std::map<std::string, std::string> Fields;
  void DecodeJSON(json::Fields& f) {
    f.Field("At", At);
    f.Field("Raw", Raw);
    f.Field("Fields", Fields);
  }
};

// The saved form of an entry, decoded here first and then moved into a Watched by parseWatched. It
// has no GoneSeq or Test, so those keep their defaults after a restore. The list is called Prog
// because a member named Progress would clash with the type used to declare it.
struct WatchedJSON {
  std::string Agent, Rule, Threshold, Value;
  int64_t Count = 0, Need = 0;
  timeutil::Time First, Last, Seen;
  std::vector<LineJSON> Lines;
  std::vector<Progress> Prog;
  std::string Country;
  uint32_t ASN = 0;
  std::string ASName, Exempt;
  timeutil::Time GoneAt;
  std::string GoneReason;
  void DecodeJSON(json::Fields& f) {
    f.Field("Agent", Agent);
    f.Field("Rule", Rule);
    f.Field("Threshold", Threshold);
    f.Field("Value", Value);
    f.Field("Count", Count);
    f.Field("Need", Need);
    f.Field("First", First);
    f.Field("Last", Last);
    f.Field("Seen", Seen);
    f.Field("Lines", Lines);
    f.Field("Progress", Prog);
    f.Field("Country", Country);
    f.Field("ASN", ASN);
    f.Field("ASName", ASName);
    f.Field("Exempt", Exempt);
    f.Field("GoneAt", GoneAt);
    f.Field("GoneReason", GoneReason);
  }
};

// Identity of an entry within one machine's list. The NUL between the parts keeps pairs apart that
// would otherwise join to the same text: rule "ab" with value "c" and rule "a" with value "bc"
// would both give "abc".
std::string KeyOf(std::string_view rule, std::string_view value) {
  std::string k(rule);
  k += '\0';
  k += value;
  return k;
}
std::string KeyOf(const Watched& w) { return KeyOf(w.Rule, w.Value); }

// Counts the text an entry carries, not its numbers or container overhead. boundWatched holds the
// sum of this against kWatchedTextBytes.
size_t TextBytes(const Watched& w) {
  size_t n = w.Agent.size() + w.Rule.size() + w.Threshold.size() + w.Value.size() + w.Country.size() +
             w.ASName.size() + w.Exempt.size() + w.GoneReason.size();
  for (const auto& l : w.Lines) {
    n += l.Raw.size();
    for (const auto& [k, v] : l.Fields) n += k.size() + v.size();
  }
  for (const auto& p : w.Progress) n += p.Threshold.size();
  return n;
}

}  // namespace

void Progress::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("Threshold", Threshold);
  w.Field("Count", Count);
  w.Field("Need", Need);
  w.EndObject();
}

void Progress::DecodeJSON(json::Fields& f) {
  f.Field("Threshold", Threshold);
  f.Field("Count", Count);
  f.Field("Need", Need);
}

void Watched::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("Agent", Agent);
  w.Field("Rule", Rule);
  w.Field("Threshold", Threshold);
  w.Field("Value", Value);
  w.Field("Count", Count);
  w.Field("Need", Need);
  w.Field("First", First);
  w.Field("Last", Last);
  w.Field("Seen", Seen);
  w.Key("Lines");
  if (Lines.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& l : Lines) WriteLine(w, l);
    w.EndArray();
  }
  w.Key("Progress");
  if (Progress.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& p : Progress) p.WriteJSON(w);
    w.EndArray();
  }
  w.Field("Country", Country);
  w.Field("ASN", ASN);
  w.Field("ASName", ASName);
  if (!Exempt.empty()) w.Field("Exempt", Exempt);
  w.Field("GoneAt", GoneAt);
  if (!GoneReason.empty()) w.Field("GoneReason", GoneReason);
  w.EndObject();
}

std::string watchedJSON(const std::vector<Watched>& list) {
  json::Writer w;
  if (list.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& e : list) e.WriteJSON(w);
    w.EndArray();
  }
  // A time out of range leaves null in its place and the text as written.
  if (w.error()) return w.text();
  return *std::move(w).Finish();
}

// All or nothing: a syntax error or a field that fails to decode rejects the whole text, and no
// partial list is returned.
Result<std::vector<Watched>> parseWatched(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  std::vector<WatchedJSON> in;
  json::Decoder d(false);
  d.Decode(*v, in);
  if (d.error()) return Fail(*d.error());
  std::vector<Watched> out;
  out.reserve(in.size());
  for (auto& j : in) {
    Watched w;
    w.Agent = std::move(j.Agent);
    w.Rule = std::move(j.Rule);
    w.Threshold = std::move(j.Threshold);
    w.Value = std::move(j.Value);
    w.Count = j.Count;
    w.Need = j.Need;
    w.First = j.First;
    w.Last = j.Last;
    w.Seen = j.Seen;
    for (auto& l : j.Lines) w.Lines.push_back({l.At, std::move(l.Raw), std::move(l.Fields)});
    w.Progress = std::move(j.Prog);
    w.Country = std::move(j.Country);
    w.ASN = j.ASN;
    w.ASName = std::move(j.ASName);
    w.Exempt = std::move(j.Exempt);
    w.GoneAt = j.GoneAt;
    w.GoneReason = std::move(j.GoneReason);
    out.push_back(std::move(w));
  }
  return out;
}

std::vector<store::EvidenceLine> mergeLines(const std::vector<store::EvidenceLine>& prev,
                                            const std::vector<store::EvidenceLine>& add) {
  // With nothing stored, the new lines come back untouched: not sorted and not cut. The limit
  // still holds for applyWatched, which takes at most kWatchedLines lines from a message.
  if (prev.empty()) return add;
  std::vector<store::EvidenceLine> out = prev;
  for (const auto& l : add) {
    bool known = std::any_of(prev.begin(), prev.end(),
                             [&](const store::EvidenceLine& p) { return p.At == l.At && p.Raw == l.Raw; });
    if (!known) out.push_back(l);
  }
  // The sort must be stable so that stored lines stay ahead of new ones with the same time.
  std::stable_sort(out.begin(), out.end(),
                   [](const store::EvidenceLine& a, const store::EvidenceLine& b) { return a.At < b.At; });
  // The oldest lines are at the front after the sort, so the cut is made there: of 22 lines, the
  // first 2 go.
  if (out.size() > kWatchedLines) out.erase(out.begin(), out.end() - static_cast<ptrdiff_t>(kWatchedLines));
  return out;
}

bool mergeByLast(const std::vector<const std::vector<Watched>*>& lists,
                 const std::function<bool(const Watched&)>& visit) {
  // A heap of the lists' next entries: latest last hit on top, the earlier
  // list first among equals. A scan of every list per entry would cost the
  // number of machines for each entry walked.
  std::vector<size_t> pos(lists.size(), 0);
  // The comparator reads the entry at each list's current position, so a list may be in the heap
  // only while it has an entry left. Ties go to the lower index: lists with Last 9, 4 and 7, 4 are
  // visited as 9, 7, then the first list's 4, then the second's.
  auto later = [&](size_t a, size_t b) {  // whether b's next entry goes before a's
    const timeutil::Time& la = (*lists[a])[pos[a]].Last;
    const timeutil::Time& lb = (*lists[b])[pos[b]].Last;
    return lb > la || (lb == la && b < a);
  };
  std::vector<size_t> heap;
  heap.reserve(lists.size());
  for (size_t i = 0; i < lists.size(); ++i) {
    if (!lists[i]->empty()) heap.push_back(i);
  }
  std::make_heap(heap.begin(), heap.end(), later);
  while (!heap.empty()) {
    // pop_heap only moves the top index to the back of the vector, outside the heap proper.
    std::pop_heap(heap.begin(), heap.end(), later);
    size_t b = heap.back();
    // The position may change here because index b is outside the heap at this moment. Advancing
    // it while b was still inside would change its sort key and break the heap order. push_heap
    // then places b by its new entry.
    if (!visit((*lists[b])[pos[b]++])) return false;
    if (pos[b] < lists[b]->size()) {
      std::push_heap(heap.begin(), heap.end(), later);
    } else {
      heap.pop_back();
    }
  }
  return true;
}

// Merges one sync into the machine's state and returns true when the delta was refused, so that a
// whole list is needed. The previous snapshot is only read. The result is a new snapshot, stored
// at the end, so a reader holding the old one keeps a consistent view.
bool Server::applyWatched(const std::string& host, const pb::SyncRequest& req, const timeutil::Time& now) {
  auto prev_ptr = watched_.Load(host);
  // Stands in for a machine without a snapshot. Its live is false, so a first delta is refused,
  // while a first whole list merges with nothing.
  static const watchedSnapshot kEmpty;
  const watchedSnapshot& prev = prev_ptr ? *prev_ptr : kEmpty;
  // A delta cannot be applied to a list this process never received.
  if (req.watched_delta() && !prev.live) return true;

  std::map<std::string, std::string, std::less<>> departures;
  for (const pb::Departure& d : req.departures()) {
    // The rule is cut to 128 just as the entries' rules are below. Without that, a longer rule
    // would never match its own departure. When a departure is repeated, the last reason wins.
    departures.insert_or_assign(KeyOf(Utf8Cut(d.rule(), 128), d.value()),
                                std::string(Utf8Cut(d.reason(), kMaxAgentText)));
  }
  // A departure without a reason, or an entry that vanished from a whole list unannounced, counts
  // as "expired".
  auto reasonFor = [&](std::string_view key) {
    auto it = departures.find(key);
    return it == departures.end() || it->second.empty() ? std::string("expired") : it->second;
  };

  std::vector<Watched> entries;
  entries.reserve(static_cast<size_t>(req.watched_size()));
  for (const pb::Watched& m : req.watched()) {
    // An overlong value is skipped rather than cut, because the value is part of the key and a
    // shortened one would name a different entry.
    if (m.value().size() > kMaxValueBytes) continue;
    Watched w;
    w.Agent = host;
    w.Rule = Utf8Cut(m.rule(), 128);
    w.Threshold = Utf8Cut(m.threshold(), 128);
    w.Value = m.value();
    w.Count = m.count();
    w.Need = m.need();
    w.Exempt = Utf8Cut(m.exempt(), kMaxAgentText);
    w.First = timeutil::Time::Unix(m.first_unix());
    w.Last = timeutil::Time::Unix(m.last_unix());
    // Seen is this controller's time, while First and Last are the agent's.
    w.Seen = now;
    int lines = std::min(m.lines_size(), static_cast<int>(kWatchedLines));
    for (int i = 0; i < lines; ++i) {
      const pb::EvidenceLine& l = m.lines(i);
      w.Lines.push_back({timeutil::Time::Unix(l.at_unix()), std::string(Utf8Cut(l.raw(), 2048)), clipFields(l.fields())});
    }
    int steps = std::min(m.progress_size(), static_cast<int>(kWatchedProgress));
    for (int i = 0; i < steps; ++i) {
      const pb::Progress& p = m.progress(i);
      w.Progress.push_back({std::string(Utf8Cut(p.threshold(), 128)), p.count(), p.need()});
    }
    // Resolve may be unset, and it may find nothing. Country, ASN and ASName then stay at their
    // defaults.
    if (store_->Resolve) {
      if (auto o = store_->Resolve(w.Value)) {
        w.Country = o->Country;
        w.ASN = o->ASN;
        w.ASName = o->ASName;
      }
    }
    entries.push_back(std::move(w));
  }

  // Each entry's key built once, old and new: lists run to thousands.
  std::vector<std::string> keys, prev_keys;
  keys.reserve(entries.size());
  for (const auto& e : entries) keys.push_back(KeyOf(e));
  prev_keys.reserve(prev.list.size());
  for (const auto& e : prev.list) prev_keys.push_back(KeyOf(e));
  // The set holds views into the strings of keys, and the maps below do the same with keys and
  // prev_keys. Neither vector may change from here on.
  std::unordered_set<std::string_view> incoming(keys.begin(), keys.end());
  auto next = std::make_shared<watchedSnapshot>();
  // Read once, so that the fade below and capGone judge by the same number.
  const uint64_t written = hitsWritten(host);
  for (const auto& g : prev.gone) {
    // Departures the hits history has not taken yet stay past the hour.
    bool fresh = now.Sub(g.GoneAt) < kGoneFor || g.GoneSeq > written;
    // An entry that is back on the list is no longer departed, so its old departure is dropped
    // even within the hour.
    if (fresh && !incoming.count(std::string_view(KeyOf(g)))) next->gone.push_back(g);
  }
  // A whole list is the complete truth: an old entry it does not name has departed. The new entry
  // replaces the old one but inherits its evidence lines.
  if (!req.watched_delta()) {
    std::unordered_map<std::string_view, const Watched*> before;
    for (size_t i = 0; i < prev.list.size(); ++i) before.emplace(prev_keys[i], &prev.list[i]);
    for (size_t i = 0; i < entries.size(); ++i) {
      auto it = before.find(keys[i]);
      if (it != before.end()) entries[i].Lines = mergeLines(it->second->Lines, entries[i].Lines);
    }
    for (size_t i = 0; i < prev.list.size(); ++i) {
      const Watched& e = prev.list[i];
      std::string_view key = prev_keys[i];
      if (incoming.count(key)) continue;
      Watched g = e;
      g.GoneAt = now;
      g.GoneReason = reasonFor(key);
      // Numbers are handed out in the order of leaving. One above hitsWritten marks a departure
      // still to be written.
      g.GoneSeq = nextGoneSeq();
      next->gone.push_back(std::move(g));
    }
    next->list = std::move(entries);
  } else {
    // The map points into entries, so all use of it must be over before the sort below moves them.
    std::unordered_map<std::string_view, Watched*> changed;
    for (size_t i = 0; i < entries.size(); ++i) changed.emplace(keys[i], &entries[i]);
    std::vector<Watched> stayed;
    for (size_t i = 0; i < prev.list.size(); ++i) {
      const Watched& e = prev.list[i];
      std::string_view key = prev_keys[i];
      // Checked before the departures, so an entry that a delta both updates and reports as
      // departed stays on the list.
      if (auto it = changed.find(key); it != changed.end()) {
        it->second->Lines = mergeLines(e.Lines, it->second->Lines);
      } else if (departures.count(key)) {
        Watched g = e;
        g.GoneAt = now;
        g.GoneReason = reasonFor(key);
        g.GoneSeq = nextGoneSeq();
        next->gone.push_back(std::move(g));
      } else {
        // Not mentioned in the delta means unchanged. This is the opposite of the whole-list case,
        // and the reason a delta needs a live list to start from.
        stayed.push_back(e);
      }
    }
    // mergeByLast takes lists ordered latest first, and the agent's entries may come in another
    // order. stayed keeps the order it had in prev.list.
    std::stable_sort(entries.begin(), entries.end(), [](const Watched& a, const Watched& b) { return a.Last > b.Last; });
    next->list.reserve(entries.size() + stayed.size());
    mergeByLast({&entries, &stayed}, [&](const Watched& w) {
      next->list.push_back(w);
      return true;
    });
  }
  // Carried-over departures come before the new ones, so gone is still in leaving order here.
  capGone(host, next->gone, written);
  // The limits are applied before the Store, since a published snapshot is shared and const.
  boundWatched(host, next->list, now);
  next->at = now;
  next->live = true;
  watched_.Store(host, std::move(next));
  return false;
}

// Cuts a list to both limits, by entry count and by text size, choosing by latest hit but leaving
// the survivors in their original order. A list within both limits is not touched.
void Server::boundWatched(const std::string& host, std::vector<Watched>& list, const timeutil::Time& now) {
  size_t total = 0;
  for (const auto& e : list) total += TextBytes(e);
  if (list.size() <= kWatchedEntries && total <= kWatchedTextBytes) return;
  // Deltas could grow a list without end: keep the entries hit last.
  std::vector<size_t> order(list.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return list[a].Last > list[b].Last; });
  std::vector<bool> keep(list.size(), false);
  size_t kept = 0, bytes = 0;
  for (size_t i : order) {
    size_t n = TextBytes(list[i]);
    // Stops at the first entry that does not fit instead of trying smaller, older ones, so every
    // kept entry was hit no earlier than any dropped one.
    if (kept >= kWatchedEntries || bytes + n > kWatchedTextBytes) break;
    keep[i] = true;
    ++kept;
    bytes += n;
  }
  size_t dropped = list.size() - kept;
  std::vector<Watched> out;
  out.reserve(kept);
  for (size_t i = 0; i < list.size(); ++i) {
    if (keep[i]) out.push_back(std::move(list[i]));
  }
  list = std::move(out);
  bool warn = false;
  {
    // The lock covers only the hourly record per machine; the log call comes after its release.
    std::lock_guard lock(persistMu_);
    auto it = watchedWarned_.find(host);
    if (it == watchedWarned_.end() || now.Sub(it->second) >= timeutil::kHour) {
      watchedWarned_.insert_or_assign(host, now);
      warn = true;
    }
  }
  if (warn) {
    log_.Warn("watched list cut to its latest entries", {{"agent", host}, {"kept", kept}, {"dropped", dropped}});
  }
}

// Returns the text to store, or nothing when the machine has no snapshot or a save was granted
// less than kSaveEvery ago. After one at 0 s, a call at 60 s gets nothing and one at 120 s gets
// the text.
std::optional<std::string> Server::watchedToSave(const std::string& host, const timeutil::Time& now) {
  // Only a sync that has a list to save starts the spacing, so that a
  // refused first delta does not hold back the whole list that follows.
  auto snap = watched_.Load(host);
  if (!snap) return std::nullopt;
  {
    std::lock_guard lock(persistMu_);
    auto it = lastWatched_.find(host);
    if (it != lastWatched_.end() && now.Sub(it->second) < kSaveEvery) return std::nullopt;
    // Checked and set under one lock, so of two calls at the same time only one gets the text.
    lastWatched_.insert_or_assign(host, now);
  }
  // Only the current entries are saved. Departed ones do not survive a restart.
  return watchedJSON(snap->list);
}

// Fills the map from the store. A text that does not parse costs only its own machine's list.
void Server::RestoreWatched() {
  auto saved = store_->LoadWatched();
  if (!saved) return;
  for (auto& [host, s] : *saved) {
    auto list = parseWatched(s.JSON);
    if (!list) continue;
    auto snap = std::make_shared<watchedSnapshot>();
    // The saved time is kept, so the age limit of the views counts from then and not from the
    // restart. live stays false: the agent's next delta is refused until it sends a whole list.
    snap->at = s.At;
    snap->list = std::move(*list);
    watched_.Store(host, std::move(snap));
  }
}

// Visits the current entries of the chosen machines, latest hit first, then the departed ones,
// latest departure first. An empty host selects every machine.
void Server::SeqWatched(std::string_view host, timeutil::Duration max_age, const timeutil::Time& now,
                        bool with_gone, const std::function<bool(const Watched&)>& visit) const {
  // These pointers keep the snapshots alive while lists and gone point into them, even if a sync
  // replaces them meanwhile. visit runs after Range has returned.
  std::vector<std::shared_ptr<const watchedSnapshot>> snaps;
  watched_.Range([&](const std::string& name, const std::shared_ptr<const watchedSnapshot>& s) {
    if (host.empty() || host == name) snaps.push_back(s);
    return true;
  });
  std::vector<const std::vector<Watched>*> lists;
  std::vector<const Watched*> gone;
  for (const auto& s : snaps) {
    // max_age limits only the current entries. A machine that has been silent too long still shows
    // its recent departures.
    if (now.Sub(s->at) <= max_age && !s->list.empty()) lists.push_back(&s->list);
    if (with_gone) {
      for (const auto& g : s->gone) {
        if (g.GoneAt > now.Add(-kGoneFor)) gone.push_back(&g);
      }
    }
  }
  // A visitor that stopped the walk among the current entries must not be called again for
  // departed ones.
  if (!mergeByLast(lists, visit)) return;
  std::stable_sort(gone.begin(), gone.end(), [](const Watched* a, const Watched* b) { return a->GoneAt > b->GoneAt; });
  for (const Watched* g : gone) {
    if (!visit(*g)) return;
  }
}

std::vector<Watched> Server::WatchedAll(std::string_view host, timeutil::Duration max_age, const timeutil::Time& now,
                                        bool with_gone) const {
  std::vector<Watched> out;
  SeqWatched(host, max_age, now, with_gone, [&](const Watched& w) {
    out.push_back(w);
    return true;
  });
  return out;
}

// The result holds the current entries too; a nonzero GoneAt marks the departed.
std::vector<Watched> Server::WatchedGone(std::string_view host, timeutil::Duration max_age,
                                         const timeutil::Time& now) const {
  return WatchedAll(host, max_age, now, true);
}

// Evidence lines of the current entries, whatever their age, restored lists included. The key is
// host, value and rule, joined by NULs, with value before rule, unlike KeyOf. Entries without
// lines are left out.
std::map<std::string, std::vector<store::EvidenceLine>> Server::OpenHitLines() const {
  std::map<std::string, std::vector<store::EvidenceLine>> out;
  watched_.Range([&](const std::string& host, const std::shared_ptr<const watchedSnapshot>& s) {
    for (const auto& e : s->list) {
      if (e.Lines.empty()) continue;
      std::string key = host;
      key += '\0';
      key += e.Value;
      key += '\0';
      key += e.Rule;
      out.insert_or_assign(std::move(key), e.Lines);
    }
    return true;
  });
  return out;
}

}  // namespace mw::transport
