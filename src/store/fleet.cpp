// What the agent link keeps in the store between syncs: the sanctions
// cursor, the fleet feed and its resend queue, the sharing state and the
// sharing on record, and the watched snapshots.
#include <algorithm>
#include <set>

#include "base/format.h"
#include "json/reader.h"
#include "json/writer.h"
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

  // The unary plus keeps the agent tests out of the plan: the scan walks the
  // primary key over (cursor, head] and filters the rows it meets.
  std::string q = Sprintf("SELECT %s FROM sanctions WHERE id > ? AND id <= ? AND +agent IN (",
                          kSanctionColumns);
  std::vector<sql::Arg> args{cursor, head};
  bool first = true;
  for (const auto& [origin, rules] : origins) {
    q += first ? "?" : ",?";
    first = false;
    args.emplace_back(origin);
  }
  q += ") AND +agent <> ? ORDER BY id LIMIT ?";
  args.emplace_back(host);
  args.emplace_back(limit);

  auto rows = db_->Query(q, args);
  if (!rows) return Fail(std::move(rows.error()));
  FleetPage page;
  uint64_t last = cursor;
  int scanned = 0;
  const int64_t t = now.Unix();
  auto s = rows->Each([&](sql::Rows& r) {
    Sanction x = scanSanction(r);
    last = x.ID;
    ++scanned;
    if (x.State == "active" && x.Enforced && x.End.Unix() > t &&
        Shares(origins, x.Agent, x.Rule)) {
      page.Sanctions.push_back(std::move(x));
    }
  });
  if (!s) return Fail(std::move(s.error()));
  if (scanned < limit) {
    page.Cursor = std::max(last, head);
    page.Done = true;
  } else {
    page.Cursor = last;
  }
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
  auto w = db_->Exec("UPDATE agents SET shared_sig = ?, shared_backlog = ? WHERE hostname = ?",
                     {signature, backlog, host});
  if (!w) return Fail(std::move(w.error()));
  setSharedSyncMemo(host, {std::string(signature), backlog});
  return {};
}

Status Store::SaveWatched(std::string_view host, const timeutil::Time& at,
                          std::string_view json) {
  auto w = db_->Exec(
      "INSERT INTO watched (agent, at, json) VALUES (?, ?, ?) "
      "ON CONFLICT (agent) DO UPDATE SET at = excluded.at, json = excluded.json",
      {host, at.Unix(), json});
  if (!w) return Fail(std::move(w.error()));
  return {};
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

Result<std::vector<uint64_t>> Store::MissingCopies(std::string_view host,
                                                   const SharingMap& origins,
                                                   const timeutil::Time& now) {
  std::vector<uint64_t> out;
  const int64_t t = now.Unix();
  for (const auto& [origin, rules] : origins) {
    if (origin == host) continue;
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
    args.emplace_back(host);
    auto rows = db_->Query(
        Sprintf("SELECT o.id FROM sanctions o WHERE o.agent = ? AND o.rule IN (%s) "
                "AND o.enforced = 1 AND o.state = 'active' AND o.end_at > ? AND o.start_at <= ? "
                "AND NOT EXISTS (SELECT 1 FROM sanctions m WHERE m.agent = ? "
                "AND m.value = o.value AND ((m.state = 'lifted' AND m.lifted_by <> '%s' "
                "AND m.start_at >= o.start_at - 5) "
                "OR (m.enforced = 1 AND m.end_at >= o.end_at - 600)))",
                in, kSystemActor),
        args);
    if (!rows) return Fail(std::move(rows.error()));
    auto s = rows->Each([&](sql::Rows& r) { out.push_back(static_cast<uint64_t>(r.Int(0))); });
    if (!s) return Fail(std::move(s.error()));
  }
  return out;
}

Result<SharedRecord> Store::SharedMap(std::string_view host) {
  std::string text;
  SharedRecord rec;
  if (auto s = db_->QueryRow("SELECT shared_map, shared_target FROM agents WHERE hostname = ?",
                             {host}, text, rec.Target);
      !s) {
    return Fail(std::move(s.error()));
  }
  if (text.empty()) return rec;
  auto v = json::Parse(text);
  if (!v) return rec;
  std::map<std::string, std::vector<std::string>> stored;
  json::Decoder d(false);
  d.Decode(*v, stored);
  if (d.error() != nullptr) return rec;
  SharingMap m;
  for (auto& [origin, rules] : stored) {
    auto& set = m[origin];
    for (auto& r : rules) set[r] = true;
  }
  rec.Map = std::move(m);
  return rec;
}

Status Store::SetSharedMap(std::string_view host, const std::optional<SharingMap>& map,
                           std::string_view target) {
  std::string text;
  if (map) {
    // Sorted keys and sorted rule lists, so that equal maps store equal text.
    std::map<std::string, std::vector<std::string>> stored;
    for (const auto& [origin, rules] : *map) {
      auto& list = stored[origin];
      for (const auto& [rule, on] : rules) {
        if (on) list.push_back(rule);
      }
    }
    auto j = json::Marshal(stored);
    if (!j) return Fail(std::move(j.error()));
    text = std::move(*j);
  }
  auto w = db_->Exec("UPDATE agents SET shared_map = ?, shared_target = ? WHERE hostname = ?",
                     {text, target, host});
  if (!w) return Fail(std::move(w.error()));
  return {};
}

}  // namespace mw::store
