/*
 * Keeps the newest rows of the sanctions feed in memory and answers cursor reads from them. Enter
 * takes commits in order, adds or replaces rows and lets trim drop the oldest over budget; Since
 * reads pages under the shared lock. Two marks steer it: start_, below which a reader is sent away
 * empty-handed, and head_, up to which the feed is known. Sharing verdicts are cached in the
 * entries by readers, tagged with numbers that keep hands out.
 */
#include "transport/feed.h"

#include <algorithm>
#include <mutex>

#include "transport/convert.h"

namespace mw::transport {

namespace {
// What an entry costs beyond its texts and wire form.
constexpr size_t kEntryOverhead = 192;
}  // namespace

std::shared_ptr<const WireSanction> toWire(const store::Sanction& s) {
  auto w = std::make_shared<WireSanction>();
  w->id = s.ID;
  encodeSanction(s, w->bytes);
  return w;
}

// Written by hand because atomics cannot be moved.
FeedTail::entry& FeedTail::entry::operator=(entry&& o) noexcept {
  id = o.id;
  agent = std::move(o.agent);
  rule = std::move(o.rule);
  end = o.end;
  live = o.live;
  bytes = o.bytes;
  wire = std::move(o.wire);
  for (size_t i = 0; i < kKeptMaps; ++i) verdict[i].store(o.verdict[i].load(std::memory_order_relaxed), std::memory_order_relaxed);
  return *this;
}

FeedTail::FeedTail(uint64_t head, size_t budget) : start_(head), head_(head), budget_(budget) {}

FeedTail::entry FeedTail::make(const store::Sanction& s) {
  entry e;
  e.id = s.ID;
  e.agent = s.Agent;
  e.rule = s.Rule;
  e.end = s.End.Unix();
  e.live = store::feedRow(s);
  if (e.live) {
    e.wire = toWire(s);
    e.bytes = e.wire->bytes.size();
  }
  // A row that is not live has no wire form but still counts: agent "web2" with rule "ssh" costs
  // 192 + 4 + 3 = 199 bytes.
  e.bytes += kEntryOverhead + e.agent.size() + e.rule.size();
  return e;
}

void FeedTail::Enter(const store::SanctionsCommit& c) {
  // Converted before the lock: readers wait only for the splice.
  std::vector<entry> made;
  made.reserve(c.Rows.size());
  for (const auto& s : c.Rows) made.push_back(make(s));

  std::unique_lock lock(mu_);
  if (c.Reset) {
    entries_.clear();
    first_ = 0;
    bytes_ = 0;
    head_ = std::max(head_, c.Head);
    start_ = head_;
    return;
  }
  for (auto& e : made) {
    if (e.id > head_) {
      // head_ moves only after the loop, so a row repeated within one commit still looks new and
      // is caught by the last id held.
      if (first_ < entries_.size() && e.id <= entries_.back().id) continue;  // told twice
      bytes_ += e.bytes;
      entries_.push_back(std::move(e));
      continue;
    }
    if (e.id <= start_) continue;  // below what is held
    auto it = std::lower_bound(entries_.begin() + static_cast<ptrdiff_t>(first_), entries_.end(), e.id,
                               [](const entry& a, uint64_t id) { return a.id < id; });
    if (it == entries_.end() || it->id != e.id) continue;  // a copy, never held
    // The new entry arrives with zero verdicts, so a changed rule is looked up afresh.
    bytes_ = bytes_ - it->bytes + e.bytes;
    *it = std::move(e);
  }
  head_ = std::max(head_, c.Head);
  if (first_ < entries_.size()) head_ = std::max(head_, entries_.back().id);
  trim();
}

void FeedTail::trim() {
  while (bytes_ > budget_ && first_ < entries_.size()) {
    bytes_ -= entries_[first_].bytes;
    start_ = entries_[first_].id;
    // Emptied at once to free its memory; the slot itself goes later. Pages already handed out
    // keep their wire forms.
    entries_[first_] = entry{};
    ++first_;
  }
  // Erasing waits until at least half the slots are empty, so no more entries are moved than were
  // dropped.
  if (first_ > 0 && first_ * 2 >= entries_.size()) {
    entries_.erase(entries_.begin(), entries_.begin() + static_cast<ptrdiff_t>(first_));
    first_ = 0;
  }
}

std::pair<size_t, uint64_t> FeedTail::keep(const std::shared_ptr<const store::SharingMap>& kept) const {
  std::lock_guard lock(keptMu_);
  const uint64_t now = ++uses_;
  size_t slot = 0;
  for (size_t i = 0; i < kKeptMaps; ++i) {
    if (kept_[i] == kept) {
      keptLast_[i] = now;
      return {i, keptUse_[i]};
    }
    // Unused slots stand at 0 and are therefore filled first.
    if (keptLast_[i] < keptLast_[slot]) slot = i;
  }
  // Held here, the map cannot be freed and another made at its address
  // while entries still carry verdicts for this use.
  kept_[slot] = kept;
  keptUse_[slot] = now;
  keptLast_[slot] = now;
  return {slot, now};
}

std::optional<TailPage> FeedTail::Since(std::string_view host, uint64_t cursor, const store::SharingMap& origins,
                                        const timeutil::Time& now, int limit,
                                        const std::shared_ptr<const store::SharingMap>& kept) const {
  std::shared_lock lock(mu_);
  // The order of these checks matters: a reader at the head, or one with nothing shared, misses
  // nothing and is answered even below start_.
  if (cursor >= head_) return TailPage{{}, cursor, true};
  if (origins.empty()) return TailPage{{}, head_, true};
  if (cursor < start_) return std::nullopt;
  if (limit < 1) limit = 1000;
  const int64_t t = now.Unix();
  const bool memo = kept && kept.get() == &origins;
  auto [slot, use] = memo ? keep(kept) : std::pair<size_t, uint64_t>{0, 0};
  auto shares = [&](const entry& e) {
    auto o = origins.find(e.agent);
    if (o == origins.end()) return false;
    auto r = o->second.find(e.rule);
    return r != o->second.end() && r->second;
  };
  TailPage page;
  auto it = std::upper_bound(entries_.begin() + static_cast<ptrdiff_t>(first_), entries_.end(), cursor,
                             [](uint64_t id, const entry& a) { return id < a.id; });
  for (; it != entries_.end(); ++it) {
    if (!it->live || it->end <= t || it->agent == host) continue;
    bool ok;
    if (memo) {
      std::atomic<uint64_t>& v = it->verdict[slot];
      const uint64_t was = v.load(std::memory_order_relaxed);
      // With use 7, a shared ban is stored as 15, and 15 >> 1 gives 7 again. Uses start at 1, so 0
      // never matches. If another reader's map takes the slot meanwhile, the numbers differ and
      // the ban is merely looked up again.
      if (was >> 1 == use) {
        ok = (was & 1) != 0;
      } else {
        ok = shares(*it);
        v.store(use << 1 | (ok ? 1 : 0), std::memory_order_relaxed);
      }
    } else {
      ok = shares(*it);
    }
    if (!ok) continue;
    page.Sanctions.push_back(it->wire);
    // A full page stops at its last id and is not marked done, even if nothing follows.
    if (static_cast<int>(page.Sanctions.size()) == limit) {
      page.Cursor = it->id;
      return page;
    }
  }
  // The head, not the last id sent, so skipped rows are not scanned again.
  page.Cursor = head_;
  page.Done = true;
  return page;
}

size_t FeedTail::Bytes() const {
  std::shared_lock lock(mu_);
  return bytes_;
}

uint64_t FeedTail::Start() const {
  std::shared_lock lock(mu_);
  return start_;
}

uint64_t FeedTail::Head() const {
  std::shared_lock lock(mu_);
  return head_;
}

}  // namespace mw::transport
