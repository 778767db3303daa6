// What the agent link keeps in the store between syncs: the sanctions
// cursor, the fleet feed and its resend queue, the sharing state and the
// sharing on record, and the watched snapshots.
#include <algorithm>
#include <deque>
#include <set>

#include "base/format.h"
#include "json/reader.h"
#include "json/writer.h"
#include "store/credentials.h"
#include "store/sequence.h"
#include "store/store.h"

namespace mw::store {
namespace {

bool Shares(const SharingMap& origins, const std::string& agent, const std::string& rule) {
  auto o = origins.find(agent);
  if (o == origins.end()) return false;
  auto r = o->second.find(rule);
  return r != o->second.end() && r->second;
}

// The sanction column list with every column taken from the table alias.
std::string qualified(std::string_view alias) {
  std::string out;
  std::string_view cols = kSanctionColumns;
  while (!cols.empty()) {
    size_t comma = cols.find(',');
    std::string_view col = cols.substr(0, comma);
    while (!col.empty() && col.front() == ' ') col.remove_prefix(1);
    if (!out.empty()) out += ", ";
    out += alias;
    out += '.';
    out += col;
    if (comma == std::string_view::npos) break;
    cols.remove_prefix(comma + 1);
  }
  return out;
}

Result<int64_t> MaxOf(sql::Pool& db, std::string_view q) {
  int64_t v = 0;
  if (auto s = db.QueryRow(q, {}, v); !s) return Fail(std::move(s.error()));
  return v;
}

}  // namespace

Result<uint64_t> Store::SanctionsCursor(std::string_view host) {
  if (auto memo = sanctionsCursorOf(host)) return *memo;
  int64_t c = 0;
  if (auto s = db_->QueryRow("SELECT sanctions_cursor FROM agents WHERE hostname = ?", {host}, c);
      !s) {
    return Fail(std::move(s.error()));
  }
  setSanctionsCursorMemo(host, static_cast<uint64_t>(c));
  return static_cast<uint64_t>(c);
}

Status Store::SetSanctionsCursor(std::string_view host, uint64_t cursor) {
  auto w =
      db_->Exec("UPDATE agents SET sanctions_cursor = ? WHERE hostname = ?", {cursor, host});
  if (!w) return Fail(std::move(w.error()));
  setSanctionsCursorMemo(host, cursor);
  return {};
}

Result<FleetPage> Store::FleetSince(std::string_view host, uint64_t cursor,
                                    const SharingMap& origins, const timeutil::Time& now,
                                    int limit) {
  // At the head nothing can follow the cursor: the answer is known.
  if (TableHead h = tableHead(sanctionsHead_, "sanctions"); h.known && cursor >= h.id) {
    return FleetPage{{}, cursor, true};
  }
  auto top = MaxOf(*db_, "SELECT coalesce(max(id), 0) FROM sanctions");
  if (!top) return Fail(std::move(top.error()));
  const uint64_t head = static_cast<uint64_t>(*top);
  if (origins.empty()) return FleetPage{{}, std::max(cursor, head), true};
  if (limit < 1) limit = 1000;

  // The feed index holds only running, enforced bans of the machines' own:
  // copies, which outnumber them, are never walked. The walk reads the index
  // alone; the page counts only the rows it keeps, so that rows it drops
  // cannot starve it, and the kept rows are read whole afterwards.
  static const std::string walk = Sprintf(
      "SELECT id, agent, rule FROM sanctions INDEXED BY sanctions_feed "
      "WHERE id > ? AND id <= ? AND %s AND end_at > ? AND agent <> ? ORDER BY id",
      kFeedCondition);
  const int64_t t = now.Unix();
  auto rows = db_->Query(walk, {cursor, head, t, host});
  if (!rows) return Fail(std::move(rows.error()));
  std::string ids = "[";
  int kept = 0;
  uint64_t last = cursor;
  for (;;) {
    auto more = rows->Next();
    if (!more) return Fail(std::move(more.error()));
    if (!*more) break;
    auto rule = rows->TextView(2);
    auto agent = rows->TextView(1);
    auto o = origins.find(agent);
    if (o == origins.end()) continue;
    auto r = o->second.find(rule);
    if (r == o->second.end() || !r->second) continue;
    last = static_cast<uint64_t>(rows->Int(0));
    if (kept++) ids += ',';
    ids += std::to_string(last);
    if (kept == limit) break;
  }
  rows = std::unexpected(Error("done"));  // gives the connection back
  FleetPage page;
  if (kept < limit) {
    page.Cursor = std::max(cursor, head);
    page.Done = true;
  } else {
    page.Cursor = last;
  }
  if (kept == 0) return page;
  ids += ']';
  static const std::string read = Sprintf(
      "SELECT %s FROM sanctions WHERE id IN (SELECT value FROM json_each(?)) ORDER BY id",
      kSanctionColumns);
  auto full = db_->Query(read, {ids});
  if (!full) return Fail(std::move(full.error()));
  page.Sanctions.reserve(static_cast<size_t>(kept));
  auto s = full->Each([&](sql::Rows& r) {
    Sanction x = scanSanction(r);
    // Changed since the walk: dropped like a row the walk did not meet.
    if (feedRow(x) && x.End.Unix() > t) page.Sanctions.push_back(std::move(x));
  });
  if (!s) return Fail(std::move(s.error()));
  return page;
}

Result<std::vector<std::string>> Store::FleetCopiesOf(std::string_view origin,
                                                      std::string_view rule,
                                                      std::string_view value,
                                                      const timeutil::Time& now) {
  auto rows = db_->Query(
      "SELECT DISTINCT agent FROM sanctions WHERE value = ? AND rule = ? AND state = 'active' "
      "AND end_at > ? AND agent <> ?",
      {value, Sprintf("fleet:%s/%s", origin, rule), now.Unix(), origin});
  if (!rows) return Fail(std::move(rows.error()));
  std::vector<std::string> out;
  if (auto s = rows->Each([&](sql::Rows& r) { out.push_back(r.Text(0)); }); !s) {
    return Fail(std::move(s.error()));
  }
  return out;
}

Result<SharedSyncState> Store::SharedSync(std::string_view host) {
  if (auto memo = sharedSyncOf(host)) return SharedSyncState{memo->sig, memo->backlog};
  SharedSyncState st;
  if (auto s = db_->QueryRow("SELECT shared_sig, shared_backlog FROM agents WHERE hostname = ?",
                             {host}, st.Signature, st.Backlog);
      !s) {
    return Fail(std::move(s.error()));
  }
  setSharedSyncMemo(host, {st.Signature, st.Backlog});
  return st;
}

Status Store::SetSharedSync(std::string_view host, std::string_view signature, uint64_t backlog) {
  SyncNotes n;
  n.Shared = SyncNotes::shared{std::string(signature), backlog};
  return Note(host, n, clock_());
}

Status Store::SaveWatched(std::string_view host, const timeutil::Time& at,
                          std::string_view json) {
  SyncNotes n;
  n.Watched = std::string(json);
  return Note(host, n, at);
}

Result<std::map<std::string, WatchedSnapshot>> Store::LoadWatched() {
  auto rows = db_->Query("SELECT agent, at, json FROM watched");
  if (!rows) return Fail(std::move(rows.error()));
  std::map<std::string, WatchedSnapshot> out;
  auto s = rows->Each([&](sql::Rows& r) {
    out[r.Text(0)] = {timeutil::Time::Unix(r.Int(1)), r.Text(2)};
  });
  if (!s) return Fail(std::move(s.error()));
  return out;
}

Status Store::QueueResend(const std::vector<uint64_t>& ids, const timeutil::Time& now) {
  if (ids.empty()) return {};
  auto tx = beginWrite();
  if (!tx) return Fail(std::move(tx.error()));
  auto last = lastIssued(*tx, kResendSeqs);
  if (!last) return Fail(std::move(last.error()));
  int64_t seq = *last;
  for (uint64_t id : ids) {
    auto w = tx->Exec("INSERT INTO fleet_resend (seq, sanction_id, queued_at) VALUES (?, ?, ?)",
                      {++seq, id, now.Unix()});
    if (!w) return Fail(std::move(w.error()));
  }
  if (auto s = noteIssued(*tx, kResendSeqs, seq); !s) return s;
  if (auto s = tx->Commit(); !s) return s;
  resendHead_.moved(static_cast<uint64_t>(seq));
  return {};
}

Result<uint64_t> Store::ResendCursor(std::string_view host) {
  if (auto memo = resendCursorOf(host)) return *memo;
  int64_t c = 0;
  if (auto s = db_->QueryRow("SELECT resend_cursor FROM agents WHERE hostname = ?", {host}, c);
      !s) {
    return Fail(std::move(s.error()));
  }
  setResendCursorMemo(host, static_cast<uint64_t>(c));
  return static_cast<uint64_t>(c);
}

Status Store::SetResendCursor(std::string_view host, uint64_t cursor) {
  auto w = db_->Exec("UPDATE agents SET resend_cursor = ? WHERE hostname = ?", {cursor, host});
  if (!w) return Fail(std::move(w.error()));
  // A machine without a row keeps answering the read's error.
  if (w->changes > 0) setResendCursorMemo(host, cursor);
  return {};
}

Result<ResendPage> Store::ResendsSince(std::string_view host, uint64_t cursor,
                                       const SharingMap& origins, const timeutil::Time& now,
                                       int limit) {
  if (TableHead h = tableHead(resendHead_, "fleet_resend", "seq"); h.known && cursor >= h.id) {
    return ResendPage{{}, cursor};
  }
  auto top = MaxOf(*db_, "SELECT coalesce(max(seq), 0) FROM fleet_resend");
  if (!top) return Fail(std::move(top.error()));
  const uint64_t head = static_cast<uint64_t>(*top);
  if (cursor >= head) return ResendPage{{}, cursor};
  if (origins.empty()) return ResendPage{{}, head};
  if (limit < 1) limit = 500;

  // The sanction's columns come first so that the shared reader reads them
  // unchanged; the queue position and the lifted flag follow.
  static const std::string q = Sprintf(
      "SELECT %s, r.seq, EXISTS (SELECT 1 FROM sanctions m WHERE m.agent = ? "
      "AND m.value = s.value AND m.state = 'lifted' AND m.lifted_by <> '%s' "
      "AND m.start_at >= s.start_at - 5) "
      "FROM fleet_resend r JOIN sanctions s ON s.id = r.sanction_id "
      "WHERE r.seq > ? AND r.seq <= ? ORDER BY r.seq LIMIT ?",
      qualified("s"), kSystemActor);
  auto rows = db_->Query(q, {host, cursor, head, limit});
  if (!rows) return Fail(std::move(rows.error()));
  ResendPage page;
  std::set<uint64_t> taken;
  uint64_t last = cursor;
  int scanned = 0;
  const int64_t t = now.Unix();
  auto s = rows->Each([&](sql::Rows& r) {
    Sanction x = scanSanction(r);
    last = static_cast<uint64_t>(r.Int(26));
    bool lifted_here = r.Int(27) != 0;
    ++scanned;
    if (taken.count(x.ID) || lifted_here || x.Agent == host || !x.Enforced ||
        x.State != "active" || x.End.Unix() <= t || !Shares(origins, x.Agent, x.Rule)) {
      return;
    }
    taken.insert(x.ID);
    page.Sanctions.push_back(std::move(x));
  });
  if (!s) return Fail(std::move(s.error()));
  page.Cursor = scanned < limit ? head : last;
  return page;
}

std::vector<uint64_t> MissedCopies::Of(std::string_view host) const {
  std::vector<uint64_t> out;
  const auto mine = held_.find(host);
  for (const auto& [origin, bans] : origins_) {
    if (origin == host) continue;
    for (const ban& b : bans) {
      if (mine != held_.end()) {
        if (auto h = mine->second.find(b.value); h != mine->second.end()) {
          // Widened: the stored times are the machines' own and may sit at
          // the ends of the range.
          const auto start = static_cast<__int128>(b.start), end = static_cast<__int128>(b.end);
          if ((h->second.lifted_start && *h->second.lifted_start >= start - 5) ||
              (h->second.enforced_end && *h->second.enforced_end >= end - 600)) {
            continue;
          }
        }
      }
      out.push_back(b.id);
    }
  }
  return out;
}

Result<std::vector<uint64_t>> Store::MissingCopies(std::string_view host,
                                                   const SharingMap& origins,
                                                   const timeutil::Time& now) {
  auto missed = MissingCopiesOf({std::string(host)}, origins, now);
  if (!missed) return Fail(std::move(missed.error()));
  return missed->Of(host);
}

Result<MissedCopies> Store::MissingCopiesOf(const std::vector<std::string>& hosts,
                                            const SharingMap& origins,
                                            const timeutil::Time& now) {
  MissedCopies out;
  if (hosts.empty()) return out;
  const std::set<std::string_view> takers(hosts.begin(), hosts.end());
  auto lease = db_->Get();
  if (!lease) return Fail(std::move(lease.error()));
  sql::Conn& c = **lease;
  // One snapshot for every origin: the holders read beside one origin's bans
  // are the same rows as beside the next one's. A failure below hands the
  // connection back, which rolls the read back.
  if (auto b = c.Exec("BEGIN"); !b) return Fail(std::move(b.error()));
  const int64_t t = now.Unix();
  for (const auto& [origin, rules] : origins) {
    if (takers.size() == 1 && *takers.begin() == origin) continue;
    std::vector<sql::Arg> args{origin};
    std::string in;
    for (const auto& [rule, on] : rules) {
      if (!on) continue;
      in += in.empty() ? "?" : ",?";
      args.emplace_back(rule);
    }
    if (in.empty()) continue;
    args.emplace_back(t);
    args.emplace_back(t);
    // Through the origin's bans in force: by its start the walk read the
    // machine's whole history. Beside each, every other machine's row of
    // its value, which the takers among them may hold it by: a person's
    // lift since the ban began, or an enforced copy running to its end.
    // The origin's conditions are the index's (kFeedCondition) on the alias.
    auto rows = c.Query(
        Sprintf("SELECT o.id, o.value, o.start_at, o.end_at, m.agent, "
                "m.state = 'lifted' AND m.lifted_by <> '%s', m.start_at, m.enforced = 1, m.end_at "
                "FROM sanctions o INDEXED BY sanctions_in_force "
                "LEFT JOIN sanctions m ON m.value = o.value AND m.agent <> o.agent "
                "WHERE o.agent = ? AND o.rule IN (%s) "
                "AND o.enforced = 1 AND o.state = 'active' AND substr(o.rule, 1, 6) <> 'fleet:' "
                "AND o.end_at > ? AND o.start_at <= ? "
                "ORDER BY o.start_at, o.id",
                kSystemActor, in),
        args);
    if (!rows) return Fail(std::move(rows.error()));
    auto& bans = out.origins_.emplace_back(origin, std::vector<MissedCopies::ban>{}).second;
    auto s = rows->Each([&](sql::Rows& r) {
      const auto id = static_cast<uint64_t>(r.Int(0));
      if (bans.empty() || bans.back().id != id) bans.push_back({id, r.Text(1), r.Int(2), r.Int(3)});
      if (r.IsNull(4)) return;
      const std::string_view agent = r.TextView(4);
      if (!takers.contains(agent)) return;
      auto& by_value = out.held_[std::string(agent)];
      auto h = by_value.find(bans.back().value);
      if (h == by_value.end()) h = by_value.emplace(bans.back().value, MissedCopies::held{}).first;
      if (r.Int(5) != 0) h->second.lifted_start = std::max(h->second.lifted_start.value_or(INT64_MIN), r.Int(6));
      if (r.Int(7) != 0) h->second.enforced_end = std::max(h->second.enforced_end.value_or(INT64_MIN), r.Int(8));
    });
    if (!s) return Fail(std::move(s.error()));
  }
  if (auto e = c.Exec("COMMIT"); !e) return Fail(std::move(e.error()));
  return out;
}

namespace {

constexpr size_t kBasesKept = 16;

// The stored form: sorted keys and sorted rule lists, so that equal maps
// store equal text.
Result<std::string> encodeMap(const SharingMap& map) {
  std::map<std::string, std::vector<std::string>> stored;
  for (const auto& [origin, rules] : map) {
    auto& list = stored[origin];
    for (const auto& [rule, on] : rules) {
      if (on) list.push_back(rule);
    }
  }
  return json::Marshal(stored);
}

// None when the text does not decode.
std::optional<SharingMap> decodeMap(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return std::nullopt;
  std::map<std::string, std::vector<std::string>> stored;
  json::Decoder d(false);
  d.Decode(*v, stored);
  if (d.error() != nullptr) return std::nullopt;
  SharingMap m;
  for (auto& [origin, rules] : stored) {
    auto& set = m[origin];
    for (auto& r : rules) set[r] = true;
  }
  return m;
}

SharingMap without(const SharingMap& base, std::string_view less) {
  SharingMap out = base;
  if (!less.empty()) {
    if (auto it = out.find(less); it != out.end()) out.erase(it);
  }
  return out;
}

}  // namespace

void Store::rememberBase(std::shared_ptr<const SharingMap> map, const std::string& sig) {
  std::lock_guard lock(basesMu_);
  std::erase_if(bases_, [&](const sharedBase& b) { return b.map == map || b.sig == sig; });
  bases_.push_back({std::move(map), sig});
  if (bases_.size() > kBasesKept) bases_.erase(bases_.begin());
}

Result<std::string> Store::keepBase(const std::shared_ptr<const SharingMap>& base) {
  {
    std::lock_guard lock(basesMu_);
    for (const auto& b : bases_) {
      if (b.map == base) return b.sig;
    }
  }
  auto text = encodeMap(*base);
  if (!text) return Fail(std::move(text.error()));
  std::string sig = hashOf(*text).substr(0, 32);
  auto tx = beginWrite();
  if (!tx) return Fail(std::move(tx.error()));
  if (auto w = tx->Exec("INSERT OR IGNORE INTO shared_maps (sig, map) VALUES (?, ?)", {sig, *text}); !w) {
    return Fail(std::move(w.error()));
  }
  // Maps no machine names any more go, except those this process may be
  // about to name.
  std::string keep = "[\"" + sig + "\"";
  {
    std::lock_guard lock(basesMu_);
    for (const auto& b : bases_) keep += ",\"" + b.sig + "\"";
  }
  keep += "]";
  if (auto w = tx->Exec("DELETE FROM shared_maps WHERE sig NOT IN (SELECT shared_base FROM agents) "
                        "AND sig NOT IN (SELECT value FROM json_each(?))",
                        {keep});
      !w) {
    return Fail(std::move(w.error()));
  }
  if (auto st = tx->Commit(); !st) return Fail(std::move(st.error()));
  tx->Release();
  rememberBase(base, sig);
  return sig;
}

Result<std::shared_ptr<const SharingMap>> Store::loadBase(const std::string& sig) {
  {
    std::lock_guard lock(basesMu_);
    for (const auto& b : bases_) {
      if (b.sig == sig) return b.map;
    }
  }
  auto rows = db_->Query("SELECT map FROM shared_maps WHERE sig = ?", {sig});
  if (!rows) return Fail(std::move(rows.error()));
  auto more = rows->Next();
  if (!more) return Fail(std::move(more.error()));
  if (!*more) return std::shared_ptr<const SharingMap>();
  auto map = decodeMap(rows->TextView(0));
  if (!map) return std::shared_ptr<const SharingMap>();
  auto out = std::make_shared<const SharingMap>(std::move(*map));
  rememberBase(out, sig);
  return std::shared_ptr<const SharingMap>(out);
}

Result<SharedRef> Store::SharedMapRef(std::string_view host) {
  std::string text, base;
  SharedRef ref;
  if (auto s = db_->QueryRow(
          "SELECT shared_map, shared_target, shared_base, shared_less FROM agents WHERE hostname = ?", {host},
          text, ref.Target, base, ref.Less);
      !s) {
    return Fail(std::move(s.error()));
  }
  if (!base.empty()) {
    auto map = loadBase(base);
    if (!map) return Fail(std::move(map.error()));
    // A map gone from the table reads as no record, like one that does not
    // decode: the next replay starts from the whole sharing.
    ref.Base = std::move(*map);
    if (!ref.Base) ref.Less.clear();
    return ref;
  }
  // A record of the earlier form, one map per machine.
  ref.Less.clear();
  if (text.empty()) return ref;
  if (auto m = decodeMap(text)) ref.Base = std::make_shared<const SharingMap>(std::move(*m));
  return ref;
}

// Written with the group of batches, not on a connection of its own: a
// commit elsewhere would drop the writer's page cache, and the write would
// wait behind the group for the lock all the same.
Status Store::noteShared(std::string_view host, std::optional<SyncNotes::shared> state, const SharedRef& ref) {
  SyncNotes n;
  n.Shared = std::move(state);
  SyncNotes::onRecord& rec = n.OnRecord.emplace();
  rec.Target = ref.Target;
  if (ref.Base) {
    auto kept = keepBase(ref.Base);
    if (!kept) return Fail(std::move(kept.error()));
    rec.Base = std::move(*kept);
    rec.Less = ref.Less;
  }
  return Note(host, n, clock_());
}

Status Store::SetSharedMapRef(std::string_view host, const SharedRef& ref) {
  return noteShared(host, std::nullopt, ref);
}

Status Store::SetShared(std::string_view host, const SharedSyncState& state, const SharedRef& ref) {
  return noteShared(host, SyncNotes::shared{state.Signature, state.Backlog}, ref);
}

Result<SharedRecord> Store::SharedMap(std::string_view host) {
  auto ref = SharedMapRef(host);
  if (!ref) return Fail(std::move(ref.error()));
  SharedRecord rec;
  rec.Target = std::move(ref->Target);
  if (ref->Base) rec.Map = without(*ref->Base, ref->Less);
  return rec;
}

Status Store::SetSharedMap(std::string_view host, const std::optional<SharingMap>& map,
                           std::string_view target) {
  SharedRef ref;
  ref.Target = std::string(target);
  if (map) {
    // Equal maps share one stored row whatever machine they came from.
    auto text = encodeMap(*map);
    if (!text) return Fail(std::move(text.error()));
    std::string sig = hashOf(*text).substr(0, 32);
    auto known = loadBase(sig);
    if (known && *known) {
      ref.Base = std::move(*known);
    } else {
      // As it reads back: rules marked false are not stored.
      SharingMap kept;
      for (const auto& [origin, rules] : *map) {
        auto& set = kept[origin];
        for (const auto& [rule, on] : rules) {
          if (on) set.emplace(rule, true);
        }
      }
      ref.Base = std::make_shared<const SharingMap>(std::move(kept));
    }
  }
  return SetSharedMapRef(host, ref);
}

Status migrateSharedRecords(sql::Conn& c) {
  struct record {
    std::string host;
    SharingMap map;
  };
  std::vector<record> old;
  {
    auto rows = c.Query("SELECT hostname, shared_map FROM agents WHERE shared_map <> ''");
    if (!rows) return Fail(std::move(rows.error()));
    auto s = rows->Each([&](sql::Rows& r) {
      // A text that does not decode was no record; it stays one.
      if (auto m = decodeMap(r.TextView(1))) old.push_back({r.Text(0), std::move(*m)});
    });
    if (!s) return s;
  }
  if (old.empty()) return {};
  // Machines on one pack set each hold that set's map less themselves: put
  // each machine's own entry back (as another record lists it) and keep one
  // map for all of them.
  std::map<std::string, const RuleSet*, std::less<>> entryOf;
  for (const auto& r : old) {
    for (const auto& [origin, rules] : r.map) entryOf.emplace(origin, &rules);
  }
  struct base {
    SharingMap map;
    std::string sig, text;
  };
  std::deque<base> bases;  // stable addresses
  auto matches = [](const SharingMap& b, const std::string& host, const SharingMap& m) {
    size_t n = b.size() - (b.count(host) ? 1 : 0);
    if (n != m.size()) return false;
    for (const auto& [origin, rules] : m) {
      auto it = b.find(origin);
      if (it == b.end() || origin == host || it->second != rules) return false;
    }
    return true;
  };
  for (const auto& r : old) {
    const base* found = nullptr;
    // The latest few: pack sets are few, and records that match none would
    // otherwise make this quadratic.
    for (size_t i = bases.size() > 64 ? bases.size() - 64 : 0; i < bases.size(); ++i) {
      const base& b = bases[i];
      if (matches(b.map, r.host, r.map)) {
        found = &b;
        break;
      }
    }
    if (!found) {
      base b;
      b.map = r.map;
      if (auto self = entryOf.find(r.host); self != entryOf.end()) b.map.emplace(r.host, *self->second);
      auto text = encodeMap(b.map);
      if (!text) return Fail(std::move(text.error()));
      b.text = std::move(*text);
      b.sig = hashOf(b.text).substr(0, 32);
      bases.push_back(std::move(b));
      found = &bases.back();
      if (auto w = c.Exec("INSERT OR IGNORE INTO shared_maps (sig, map) VALUES (?, ?)", {found->sig, found->text});
          !w) {
        return Fail(std::move(w.error()));
      }
    }
    const std::string less = found->map.count(r.host) ? r.host : "";
    if (auto w = c.Exec("UPDATE agents SET shared_map = '', shared_base = ?, shared_less = ? WHERE hostname = ?",
                        {found->sig, less, r.host});
        !w) {
      return Fail(std::move(w.error()));
    }
  }
  return {};
}

void Store::SetOnCommit(const void* owner, std::function<void(const SanctionsCommit&)> fn) {
  std::lock_guard lock(commitMu_);
  onCommit_ = std::move(fn);
  commitOwner_ = owner;
}

void Store::ClearOnCommit(const void* owner) {
  std::lock_guard lock(commitMu_);
  if (commitOwner_ != owner) return;
  onCommit_ = nullptr;
  commitOwner_ = nullptr;
}

bool Store::hasCommitHook() {
  std::lock_guard lock(commitMu_);
  return static_cast<bool>(onCommit_);
}

void Store::committed(const SanctionsCommit& c) {
  std::lock_guard lock(commitMu_);
  if (onCommit_) onCommit_(c);
}

bool feedRow(const Sanction& s) {
  return s.Enforced && s.State == "active" && !std::string_view(s.Rule).starts_with("fleet:");
}

}  // namespace mw::store
