// Set files: rendering and reading them, the held sets, publication, the
// start-up load and the union counts. Disk writes and copies happen outside
// the feed lock; under it only pointers are swapped.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <limits>

#include "base/format.h"
#include "config/fleet.h"
#include "files/files.h"
#include "json/reader.h"
#include "json/writer.h"
#include "lists/internal.h"
#include "sources/sources.h"
#include "text/text.h"

namespace mw::lists {

namespace {

// Written by renderSetFile and required by parseSetFile. After a change here, set files already on
// disk fail to parse at start-up.
constexpr std::string_view kHeader = "# moatwarden list ";

void writeTime(json::Writer& w, std::string_view key, const timeutil::Time& t) { w.Field(key, shown(t)); }

}  // namespace

void ListStatus::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("entries", Entries);
  w.Field("orders", Orders);
  w.FieldOmitEmpty("error", Error);
  writeTime(w, "at", At);
  w.EndObject();
}

void FeedState::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("entries", Entries);
  w.FieldOmitEmpty("hash", Hash);
  writeTime(w, "fetched_at", FetchedAt);
  writeTime(w, "changed_at", ChangedAt);
  w.FieldOmitEmpty("error", Error);
  writeTime(w, "failed_at", FailedAt);
  w.EndObject();
}

// The keys must match those WriteJSON writes, as LoadFeeds reads back the state files writeMeta
// leaves.
void FeedState::DecodeJSON(json::Fields& f) {
  f.Field("entries", Entries);
  f.Field("hash", Hash);
  f.Field("fetched_at", FetchedAt);
  f.Field("changed_at", ChangedAt);
  f.Field("error", Error);
  f.Field("failed_at", FailedAt);
}

// The sha256 covers the lines below the header, not the header itself. The body is therefore built
// first and the header, with its count and hash, put in front.
std::string renderSetFile(std::string_view list, const PrefixList& prefixes) {
  std::string body;
  body.reserve(prefixes.size() * 16);
  prefixes.forEach([&](const Net& n) {
    n.AppendText(body);
    body += '\n';
  });
  return Sprintf("%s%s entries=%d sha256=%s\n", kHeader, list, prefixes.size(), sources::sha256Hex(body)) + body;
}

Result<PrefixList> parseSetFile(std::string_view data) {
  while (!data.empty() && data.back() == '\n') data.remove_suffix(1);
  // The first line must be the header. One bad line after it fails the whole file, while blank
  // lines and comments are skipped; a header alone gives an empty list.
  if (!data.starts_with(kHeader)) return Fail("no header");
  PrefixList out;
  size_t at = data.find('\n');
  while (at != std::string_view::npos) {
    const size_t from = at + 1;
    at = data.find('\n', from);
    // The last line has no newline left after the trimming above, so at is npos there and the line
    // runs to the end of the data.
    std::string_view line = text::TrimSpace(data.substr(from, at == std::string_view::npos ? at : at - from));
    if (line.empty() || line[0] == '#') continue;
    auto p = net::ParsePrefix(line);
    if (!p) return Fail(p.error());
    out.push_back(Net::Of(*p));
  }
  out.shrink();
  return out;
}

// Returns the list's record with its write lock held, creating the record if needed. The lock
// order is write, then fmu_. fmu_ is let go before waiting for write, because a publisher holding
// write needs fmu_ to finish.
std::pair<std::shared_ptr<Applier::feed>, std::unique_lock<std::mutex>> Applier::writable(std::string_view list) {
  for (;;) {
    std::shared_ptr<feed> rec;
    {
      std::lock_guard lock(fmu_);
      auto& slot = feeds_[std::string(list)];
      if (!slot) slot = std::make_shared<feed>();
      rec = slot;
    }
    std::unique_lock write(rec->write);
    std::lock_guard lock(fmu_);
    // Dropped while this caller waited: start from the record in place now.
    if (auto it = feeds_.find(list); it != feeds_.end() && it->second == rec) return {rec, std::move(write)};
  }
}

void Applier::writeMeta(std::string_view list, const FeedState& st) {
  json::Writer w;
  w.Write(st);
  auto text = std::move(w).Finish();
  // Failures are ignored: the set file is what counts, and LoadFeeds takes the entry count and
  // hash from it.
  if (!text || !files::MkdirAll(listsDir(), 0755)) return;
  (void)files::WriteFile(listsDir() + "/" + std::string(list) + ".set.json", *text, O_TRUNC, 0644);
}

// The caller must hold rec.write, as from writable(), so that two publications of one list can't
// mix their files. Gives true if the set changed and false if the same bytes were already held.
Result<bool> Applier::publish(std::string_view list, feed& rec, PrefixList prefixes, const timeutil::Time& at) {
  const int64_t entries = static_cast<int64_t>(prefixes.size());
  auto made = std::make_shared<heldSet>();
  made->file = renderSetFile(list, prefixes);
  const std::string hash = sources::shortHash(made->file);
  FeedState st;
  bool same = false;
  {
    std::lock_guard lock(fmu_);
    // The hash covers the whole file text. An equal one means no new set file: the fetch time
    // moves on and the error is cleared, but ChangedAt stays.
    if (rec.held && rec.state.Hash == hash) {
      same = true;
      rec.state.Error.clear();
      rec.state.FailedAt = {};
      rec.state.FetchedAt = at;
      rec.state.Entries = entries;
      st = rec.state;
    }
  }
  if (same) {
    writeMeta(list, st);
    return false;
  }
  const std::string path = listsDir() + "/" + std::string(list) + ".set";
  if (Status s = files::MkdirAll(listsDir(), 0755); !s) return Fail(s.error());
  // The file goes to disk before the pointers are swapped. If writing fails, the old set stays in
  // memory and the record's state is untouched.
  if (Status s = files::ReplaceFile(path, path + ".next", made->file, 0644); !s) return Fail(s.error());
  made->prefixes = std::move(prefixes);
  // Read now, because made is moved into the record below.
  const size_t bytes = made->file.size();
  std::shared_ptr<const heldSet> old;
  {
    std::lock_guard lock(fmu_);
    old = std::move(rec.held);
    rec.held = std::move(made);
    rec.state.Error.clear();
    rec.state.FailedAt = {};
    rec.state.FetchedAt = at;
    rec.state.ChangedAt = at;
    rec.state.Entries = entries;
    rec.state.Hash = hash;
    st = rec.state;
  }
  old.reset();  // a large set is freed here, not under the lock
  writeMeta(list, st);
  Log.Info("list published as a set", {{"list", list}, {"entries", entries}, {"bytes", bytes}});
  return true;
}

Result<bool> Applier::PublishResolved(std::string_view list, const std::vector<net::Prefix>& prefixes) {
  // Packed before the write lock is taken, to hold that lock for less time.
  PrefixList compact(prefixes);
  auto [rec, write] = writable(list);
  return publish(list, *rec, std::move(compact), now());
}

void Applier::LoadFeeds() {
  std::error_code ec;
  std::vector<std::string> paths;
  for (const auto& e : std::filesystem::directory_iterator(listsDir(), ec)) {
    const std::string name = e.path().filename().string();
    // The suffix leaves out the ".set.json" state files and any ".set.next" left behind by an
    // interrupted replacement.
    if (name.size() >= 4 && name.ends_with(".set")) paths.push_back(e.path().string());
  }
  std::sort(paths.begin(), paths.end());
  for (const std::string& path : paths) {
    const std::string base = path.substr(path.rfind('/') + 1);
    // Cuts the four characters of ".set": "office.set" is the list "office".
    const std::string list = base.substr(0, base.size() - 4);
    auto data = files::ReadFile(path);
    if (!data) continue;
    auto parsed = parseSetFile(*data);
    if (!parsed) {
      Log.Warn("a held published list is unreadable — refetched", {{"list", list}, {"err", parsed.error()}});
      // An unreadable set gets no record, so the list counts as not fetched, and the other files
      // still load.
      continue;
    }
    auto rec = std::make_shared<feed>();
    // A missing or malformed state file is no obstacle: the record then keeps default times and no
    // error.
    if (auto meta = files::ReadFile(path + ".json")) {
      if (auto v = json::Parse(*meta)) {
        json::Decoder d(false);
        d.Decode(*v, rec->state);
      }
    }
    rec->state.Entries = static_cast<int64_t>(parsed->size());
    // The state file is written after the rename, so it may describe the
    // set before this one: the hash is taken from the bytes held.
    rec->state.Hash = sources::shortHash(*data);
    auto held = std::make_shared<heldSet>();
    held->prefixes = std::move(*parsed);
    // The text can be moved now that it is parsed and hashed; the parsed list has its own bytes
    // and doesn't point into it.
    held->file = std::move(*data);
    rec->held = std::move(held);
    std::lock_guard lock(fmu_);
    feeds_[list] = std::move(rec);
  }
}

std::optional<std::string> Applier::FeedFile(std::string_view list) {
  std::shared_ptr<const heldSet> held;
  {
    std::lock_guard lock(fmu_);
    auto it = feeds_.find(list);
    if (it == feeds_.end() || !it->second->held) return std::nullopt;
    held = it->second->held;
  }
  // The copy is made after the lock is released. The shared pointer keeps this set alive even if a
  // publication swaps in another meanwhile.
  return held->file;
}

// The flag says that a record exists, not that a set is held.
std::pair<FeedState, bool> Applier::FeedStatus(std::string_view list) {
  std::lock_guard lock(fmu_);
  auto it = feeds_.find(list);
  if (it == feeds_.end()) return {FeedState{}, false};
  return {it->second->state, true};
}

Result<std::vector<net::Prefix>> Applier::feedEntries(std::string_view list) {
  std::shared_ptr<const heldSet> held;
  {
    std::lock_guard lock(fmu_);
    if (auto it = feeds_.find(list); it != feeds_.end()) held = it->second->held;
  }
  if (!held) return Fail("not fetched yet");
  return held->prefixes.prefixes();
}

// Waits for a publication in progress, then removes the record and both files. A writer that was
// waiting on the old record finds it gone in writable() and starts with a new one.
void Applier::DropFeed(std::string_view list) {
  std::shared_ptr<feed> rec;
  {
    std::lock_guard lock(fmu_);
    if (auto it = feeds_.find(list); it != feeds_.end()) rec = it->second;
  }
  // Declared outside the block so that the lock, when there is a record, lasts until the files are
  // removed.
  std::unique_lock<std::mutex> write;
  if (rec) {
    write = std::unique_lock(rec->write);
    std::lock_guard lock(fmu_);
    // Another drop may have replaced or removed the record during the wait, so it is erased only
    // if it is still the one locked.
    if (auto it = feeds_.find(list); it != feeds_.end() && it->second == rec) feeds_.erase(it);
  }
  const std::string path = listsDir() + "/" + std::string(list) + ".set";
  (void)::unlink(path.c_str());
  (void)::unlink((path + ".json").c_str());
}

// Counts the distinct prefixes in the held sets of blocking lists. The result is kept under a
// signature of names and hashes, such as "a=h1;b=h2;", and counted again only when that changes.
int64_t Applier::BlockedByFeeds() {
  auto fleet = Fleet ? Fleet() : nullptr;
  if (!fleet) return 0;
  std::string sig;
  std::vector<std::shared_ptr<const heldSet>> sets;
  {
    std::lock_guard lock(fmu_);
    for (const auto& l : fleet->Lists) {
      if (l->Block.Empty()) continue;
      auto it = feeds_.find(l->Name);
      if (it == feeds_.end() || !it->second->held) continue;
      sig += l->Name + "=" + it->second->state.Hash + ";";
      sets.push_back(it->second->held);
    }
    if (sig == unionSig_) return unionCount_;
  }
  // The sorting runs without the lock; the shared pointers collected above keep the sets alive and
  // they are const.
  size_t total = 0;
  for (const auto& s : sets) total += s->prefixes.size();
  std::vector<Net> all;
  all.reserve(total);
  for (const auto& s : sets) s->prefixes.forEach([&](const Net& n) { all.push_back(n); });
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  uint64_t v4 = 0, v6 = 0;
  for (const Net& n : all) {
    uint64_t& t = n.v6 ? v6 : v4;
    t = AddSaturating(t, span(n, 1));
  }
  std::lock_guard lock(fmu_);
  // Signature, count and address totals are stored under one lock, so a reader never sees a
  // signature with another union's numbers.
  unionSig_ = std::move(sig);
  unionCount_ = static_cast<int64_t>(all.size());
  unionV4_ = v4;
  unionV6_ = v6;
  return unionCount_;
}

std::pair<uint64_t, uint64_t> Applier::BlockedAddresses() {
  (void)BlockedByFeeds();
  std::lock_guard lock(fmu_);
  return {unionV4_, unionV6_};
}

}  // namespace mw::lists
