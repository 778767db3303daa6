// The one writer of the sanctions that machines report: a batch stored
// atomically with its evidence, resends queued for bans whose end moved
// later, and the machine's sanctions cursor advanced. Batches of concurrent
// syncs share a transaction.
#include <algorithm>
#include <charconv>

#include <limits>
#include <map>

#include "base/format.h"
#include "store/schema.h"
#include "store/sequence.h"
#include "store/store.h"
#include "text/text.h"

namespace mw::store {
namespace {

constexpr size_t kMaxFieldName = 32;
constexpr size_t kMaxFieldValue = 128;
constexpr int kMaxFieldsPerLine = 12;
// A running ban whose end moves later by more than this is sent again to the
// machines holding a copy.
constexpr int64_t kResendSlack = 600;
// How long before an order a "manual" ban may start and still be its result.
constexpr int64_t kOrderLead = 120;
// The largest machine-side id a signed 64-bit column holds.
constexpr uint64_t kMaxAgentID = std::numeric_limits<int64_t>::max();

#define MW_INSERT                                                                             \
  "INSERT INTO sanctions (id, agent, agent_id, value, ports, rule, threshold, start_at, end_at, " \
  "enforced, hits, last_hit, state, report_state, report_at, received_at, country, asn, "       \
  "as_name, city, geo_at, report_score, lifted_by, lift_reason, need, prior, tallied) "          \
  "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "

constexpr std::string_view kInsertNew = MW_INSERT "ON CONFLICT (agent, agent_id, start_at) DO NOTHING";

// Copies are stored up to this many to a statement: each statement that
// inserts runs the insert trigger's program once, and setting that up cost a
// copy stored alone about a sixth of its write. Fewer go in statements of
// the powers of two below it, so that a machine's few copies share one too.
constexpr size_t kCopiesAtOnce = 32;
constexpr int kColumns = 27;

// The statement for n new copies, n a power of two from 2 to kCopiesAtOnce.
const std::string& InsertCopies(size_t n) {
  static const std::array<std::string, 6> q = [] {
    std::array<std::string, 6> out;
    std::string row = "(?";
    for (int i = 1; i < kColumns; ++i) row += ", ?";
    row += ")";
    for (size_t k = 1, rows = 2; rows <= kCopiesAtOnce; ++k, rows *= 2) {
      std::string text(kInsertNew.substr(0, kInsertNew.find("VALUES ") + 7));
      for (size_t i = 0; i < rows; ++i) {
        if (i) text += ", ";
        text += row;
      }
      out[k] = text + " ON CONFLICT (agent, agent_id, start_at) DO NOTHING";
    }
    return out;
  }();
  return q[static_cast<size_t>(std::countr_zero(n))];
}

constexpr std::string_view kUpsert =
    MW_INSERT
    "ON CONFLICT (agent, agent_id, start_at) DO UPDATE SET "
    "end_at = excluded.end_at, hits = excluded.hits, last_hit = excluded.last_hit, "
    // A lift is terminal: the machine syncs the row again after its end.
    "state = CASE WHEN sanctions.state = 'lifted' AND excluded.state = 'expired' "
    "THEN 'lifted' ELSE excluded.state END, "
    // A machine that sends no lifter must not erase a controller lift's.
    "lifted_by = CASE WHEN excluded.lifted_by <> '' THEN excluded.lifted_by "
    "ELSE sanctions.lifted_by END, "
    "lift_reason = CASE WHEN excluded.lifted_by <> '' THEN excluded.lift_reason "
    "ELSE sanctions.lift_reason END, "
    "ports = excluded.ports, rule = excluded.rule, threshold = excluded.threshold, "
    "need = excluded.need, prior = excluded.prior, "
    // The controller's own report stays unless the machine reports anew.
    "report_state = CASE WHEN sanctions.report_by = 'controller' AND excluded.report_state = '' "
    "THEN sanctions.report_state ELSE excluded.report_state END, "
    "report_at = CASE WHEN sanctions.report_by = 'controller' AND excluded.report_state = '' "
    "THEN sanctions.report_at ELSE excluded.report_at END, "
    "report_score = CASE WHEN sanctions.report_by = 'controller' AND excluded.report_state = '' "
    "THEN sanctions.report_score ELSE excluded.report_score END";
#undef MW_INSERT

int64_t UnixOrZero(const timeutil::Time& t) { return t.IsZero() ? 0 : t.Unix(); }

// The "src_port" field as a port; 0 when absent, not a number or out of range.
int64_t SourcePort(const std::map<std::string, std::string>& fields) {
  auto it = fields.find("src_port");
  if (it == fields.end()) return 0;
  std::string_view s = it->second;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return 0;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0 || v > 65535) return 0;
  return v;
}

}  // namespace

std::string portsString(const std::vector<uint16_t>& ports) {
  std::string out;
  for (size_t i = 0; i < ports.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(ports[i]);
  }
  return out;
}

// A sanction's state as stored: a machine that sends none means running.
std::string_view stateOf(const Sanction& s) { return s.State.empty() ? std::string_view("active") : s.State; }

std::vector<std::string> orderedFieldNames(const std::map<std::string, std::string>& fields) {
  std::vector<std::string> out;
  out.reserve(fields.size());
  for (std::string_view first : {"src_port", "host", "target"}) {
    if (fields.count(std::string(first))) out.emplace_back(first);
  }
  // The map is already in ascending byte order.
  for (const auto& [name, value] : fields) {
    if (name != "src_port" && name != "host" && name != "target") out.push_back(name);
  }
  return out;
}

// One caller's batch and, once its group is written, its answer.
struct Store::recordJob {
  std::string_view host;
  const std::vector<Sanction>* batch;  // null for a job of notes
  const timeutil::Time* now;
  const SyncNotes* notes = nullptr;
  Result<Recorded> out{Recorded{}};
  bool done = false;
  size_t size() const { return batch ? batch->size() : 0; }
};

// The counts of copies stored tallied and not yet added, as the insert
// trigger would have added them. One group's copies are tallied together,
// so that the copies of one ban reported by its machines add to its count
// once.
struct Store::untallied {
  struct addr {
    int64_t n = 0, max_end = 0;
  };
  std::map<std::string, addr, std::less<>> active;             // counting rows of a value
  std::map<std::pair<int64_t, std::string>, int64_t> daily;     // rows of a machine's day
  // A copy stored: it counts when it is running and enforced (its rule is
  // never "manual", which a list's block would leave out).
  void add(std::string_view host, const Sanction& s, std::string_view state) {
    if (state != "active" || !s.Enforced) return;
    auto it = active.find(s.Value);
    if (it == active.end()) it = active.emplace(s.Value, addr{0, s.End.Unix()}).first;
    ++it->second.n;
    it->second.max_end = std::max(it->second.max_end, s.End.Unix());
    ++daily[{s.Start.Unix() / 86400, std::string(host)}];
  }
};

// What a batch moves once its transaction has committed.
struct Store::recordSteps {
  uint64_t cursor = 0;
  int64_t issued = 0;      // the last sanction id issued when it was written
  bool moved = false;      // whether it issued any
  int64_t resendSeq = -1;  // the last resend position it issued
  bool hook = false;
  SanctionsCommit told;
};

namespace {
// A group stays within these, so that the first batch of it is not kept
// waiting long behind the others.
constexpr size_t kGroupBatches = 128;  // jobs: batches and notes
constexpr size_t kGroupSanctions = 10000;
}  // namespace

Result<Recorded> Store::Record(std::string_view host, const std::vector<Sanction>& batch,
                               const timeutil::Time& now, const SyncNotes* notes) {
  recordJob job{host, &batch, &now};
  if (notes && !notes->empty()) {
    recordJob noted{host, nullptr, &now, notes};
    recordWait({&noted, &job});
    if (job.out && !noted.out) job.out->Notes = Fail(std::move(noted.out.error()));
  } else {
    recordWait({&job});
  }
  return std::move(job.out);
}

Status Store::Note(std::string_view host, const SyncNotes& notes, const timeutil::Time& now) {
  if (notes.empty()) return {};
  recordJob job{host, nullptr, &now, &notes};
  recordWait({&job});
  if (!job.out) return Fail(std::move(job.out.error()));
  return {};
}

void Store::recordWait(std::initializer_list<recordJob*> jobs) {
  for (recordJob* j : jobs) {
    if (j->notes && j->notes->Sample) NoteAgentActive(j->host, j->notes->Sample->Active);
  }
  auto done = [&] {
    for (recordJob* j : jobs) {
      if (!j->done) return false;
    }
    return true;
  };
  std::unique_lock lock(recordMu_);
  recordQueue_.insert(recordQueue_.end(), jobs.begin(), jobs.end());
  while (!done()) {
    if (recordLeading_) {
      recordDone_.wait(lock);
      continue;
    }
    recordLeading_ = true;
    lock.unlock();
    recordGroup();
    lock.lock();
    recordLeading_ = false;
    recordDone_.notify_all();
  }
}

// Writes the batches queued by the time the write lock is taken and commits
// them together: copies of the same bans reported by many machines then
// dirty the same index pages once per group rather than once per machine.
// A batch that fails undoes the group, whose batches are then written one
// transaction each, so that none fails with another (savepoints would do
// it too, but they copy every page they touch).
void Store::recordGroup() {
  auto tx = beginWrite();
  std::vector<recordJob*> group;
  {
    std::lock_guard lock(recordMu_);
    size_t rows = 0, taken = 0;
    while (taken < recordQueue_.size() && taken < kGroupBatches &&
           (taken == 0 || rows + recordQueue_[taken]->size() <= kGroupSanctions)) {
      rows += recordQueue_[taken]->size();
      ++taken;
    }
    const auto end = recordQueue_.begin() + static_cast<std::ptrdiff_t>(taken);
    group.assign(recordQueue_.begin(), end);
    recordQueue_.erase(recordQueue_.begin(), end);
  }
  std::vector<recordSteps> steps(group.size());
  // Writes jobs [from, to) in tx and commits; the first failure otherwise.
  auto write = [&](WriteTx& w, size_t from, size_t to) -> Status {
    untallied pending;
    for (size_t i = from; i < to; ++i) {
      group[i]->out = Recorded{};
      steps[i] = recordSteps{};
      Status st = group[i]->batch ? recordIn(w, *group[i], steps[i], pending)
                                   : noteIn(w, group[i]->host, *group[i]->notes, *group[i]->now);
      if (!st) return st;
    }
    if (Status st = tallyCopies(w, pending); !st) return st;
    return w.Commit();
  };
  // After the commit, still under the write lock: memos, heads, the hook.
  auto written = [&](size_t i) {
    if (!group[i]->batch) {
      if (const auto& sh = group[i]->notes->Shared) {
        setSharedSyncMemo(group[i]->host, {sh->Signature, sh->Backlog});
      }
      return;
    }
    recordSteps& st = steps[i];
    setSanctionsCursorMemo(group[i]->host, st.cursor);
    if (st.moved) sanctionsHead_.moved(static_cast<uint64_t>(st.issued));
    if (st.hook) {
      st.told.Head = static_cast<uint64_t>(st.issued);
      committed(st.told);
    }
    if (st.resendSeq >= 0) resendHead_.moved(static_cast<uint64_t>(st.resendSeq));
    group[i]->out->Cursor = st.cursor;
  };
  if (!tx) {
    for (recordJob* j : group) j->out = Fail(tx.error());
  } else if (Status st = write(*tx, 0, group.size()); st) {
    for (size_t i = 0; i < group.size(); ++i) written(i);
    tx->Release();
  } else if (group.size() == 1) {
    group[0]->out = Fail(std::move(st.error()));
    tx->Release();
  } else {
    tx->Release();  // rolls the group back
    for (size_t i = 0; i < group.size(); ++i) {
      auto one = beginWrite();
      if (!one) {
        group[i]->out = Fail(std::move(one.error()));
        continue;
      }
      if (Status alone = write(*one, i, i + 1); !alone) {
        group[i]->out = Fail(std::move(alone.error()));
      } else {
        written(i);
      }
      one->Release();
    }
  }
  std::lock_guard lock(recordMu_);
  for (recordJob* j : group) j->done = true;
}

Status Store::tallyCopies(WriteTx& tx, untallied& pending) {
  for (const auto& [value, a] : pending.active) {
    if (auto w = tx.Exec(schema::kTallyActive, {value, a.n, a.max_end}); !w) return Fail(std::move(w.error()));
  }
  for (const auto& [key, n] : pending.daily) {
    if (auto w = tx.Exec(schema::kTallyDaily, {key.first, key.second, n}); !w) return Fail(std::move(w.error()));
  }
  pending.active.clear();
  pending.daily.clear();
  return {};
}

Status Store::recordIn(WriteTx& txr, recordJob& job, recordSteps& steps, untallied& pending) {
  WriteTx* tx = &txr;
  const std::string_view host = job.host;
  const std::vector<Sanction>& batch = *job.batch;
  const timeutil::Time& now = *job.now;
  const int64_t t = now.Unix();

  int64_t stored_cursor = 0;
  if (auto s = tx->QueryRow("SELECT sanctions_cursor FROM agents WHERE hostname = ?", {host},
                            stored_cursor);
      !s) {
    return Fail(std::move(s.error()));
  }
  if (stored_cursor < 0) {
    // A cursor stored as a negative number came from an id beyond the
    // column's range and would pin the machine for good: start again from
    // the highest id actually held for it.
    if (auto s = tx->QueryRow("SELECT coalesce(max(agent_id), 0) FROM sanctions "
                              "WHERE agent = ? AND agent_id >= 0",
                              {host}, stored_cursor);
        !s) {
      return Fail(std::move(s.error()));
    }
  }
  uint64_t cursor = static_cast<uint64_t>(stored_cursor);
  const uint64_t held = cursor;  // ids above it are the machine's new rows
  auto last = lastIssued(*tx, kSanctionIDs);
  if (!last) return Fail(std::move(last.error()));
  const int64_t first_free = *last + 1;
  int64_t next = first_free;   // the id a new row gets
  int64_t resend_seq = -1;     // last resend position, read on first use
  Recorded& out = *job.out;
  // The stored rows of the machine's own bans, for the commit hook.
  const bool hook = hasCommitHook();
  SanctionsCommit told;

  // The origin of a value, and when it was found (0: not found).
  auto resolve = [&](const std::string& value, Origin& origin) -> int64_t {
    if (Resolve) {
      if (std::optional<Origin> o = Resolve(value)) {
        origin = std::move(*o);
        return t;
      }
    }
    return 0;
  };

  // One sanction, looked up by its key when it is already held.
  auto one = [&](const Sanction& s) -> Status {
    const std::string state(stateOf(s));
    const int64_t start = s.Start.Unix(), end = s.End.Unix();

    std::string rule = s.Rule;
    if (rule == "manual") {
      std::string by;
      auto found = tx->QueryRow(
          "SELECT by FROM orders WHERE value = ? AND (agent = ? OR agent = '') "
          "AND created_at <= ? ORDER BY created_at DESC, id DESC LIMIT 1",
          {s.Value, host, start + kOrderLead}, by);
      if (found && by == "recidivism") rule = "fleet:recidivism";
    }

    Origin origin;
    const int64_t geo_at = resolve(s.Value, origin);

    // A row first stored by this very batch (the key sent twice) is updated
    // like any re-send, but no machine holds a copy of it yet: neither a
    // shortening nor a resend applies to it. An update keeps the stored
    // value, which is what a shortening must name.
    bool resend = false;
    int64_t stored_id = 0, stored_end = 0;
    std::string stored_value;
    const bool own = !rule.starts_with("fleet:");
    const std::string ports = portsString(s.Ports);
    const std::vector<sql::Arg> row{next, host, s.AgentID, s.Value, ports, rule, s.Threshold,
                                    start, end, s.Enforced, s.Hits, UnixOrZero(s.LastHit), state,
                                    s.ReportState, UnixOrZero(s.ReportAt), t, origin.Country, origin.ASN,
                                    origin.ASName, origin.City, geo_at, s.ReportScore, s.LiftedBy,
                                    s.LiftReason, s.Need, s.Prior, !own};
    // Most rows are new: tried as an insert first, the key is looked up
    // only when it is already held, and the upsert then updates that row.
    auto inserted = tx->Exec(kInsertNew, row);
    if (!inserted) return Fail(std::move(inserted.error()));
    const bool found = inserted->changes == 0;
    if (found) {
      if (auto got = tx->QueryRow("SELECT id, end_at, value FROM sanctions WHERE agent = ? "
                                  "AND agent_id = ? AND start_at = ?",
                                  {host, s.AgentID, start}, stored_id, stored_end, stored_value);
          !got) {
        return Fail(std::move(got.error()));
      }
      if (stored_id < first_free && stored_end > t) {
        if (end < stored_end) {
          Shortened sh{std::move(stored_value), rule};
          if (std::find(out.Shortened.begin(), out.Shortened.end(), sh) == out.Shortened.end()) {
            out.Shortened.push_back(std::move(sh));
          }
        } else if (end > stored_end + kResendSlack && s.Enforced && own && rule != "manual") {
          resend = true;
        }
      }
      // Copies not yet tallied are counted before a row is updated, whose
      // trigger would otherwise take back what was never added.
      if (auto c = tallyCopies(*tx, pending); !c) return c;
      if (auto w = tx->Exec(kUpsert, row); !w) return Fail(std::move(w.error()));
    }
    const int64_t id = found ? stored_id : next;
    if (!found) {  // inserted, not updated
      if (!own) pending.add(host, s, state);
      ++next;
      if (own && s.Enforced && state == "active") ++out.Offered;
    }
    if (hook && own) {
      // Read back rather than through RETURNING, which gathers its rows in
      // a table of their own: a cost every copy paid for nothing.
      auto got = firstSanction(tx->Query(sanctionByIDQuery(), {id}));
      if (!got) return Fail(std::move(got.error()));
      if (!*got) return Fail(Error("store: the recorded sanction is not there"));
      told.Rows.push_back(std::move(**got));
    }

    if (resend) {
      if (resend_seq < 0) {
        auto r = lastIssued(*tx, kResendSeqs);
        if (!r) return Fail(std::move(r.error()));
        resend_seq = *r;
      }
      auto w = tx->Exec("INSERT INTO fleet_resend (seq, sanction_id, queued_at) VALUES (?, ?, ?)",
                        {++resend_seq, id, t});
      if (!w) return Fail(std::move(w.error()));
    }

    if (!s.Evidence.empty()) {
      for (std::string_view q : {"DELETE FROM evidence WHERE sanction_id = ?",
                                 "DELETE FROM evidence_fields WHERE sanction_id = ?"}) {
        auto w = tx->Exec(q, {id});
        if (!w) return Fail(std::move(w.error()));
      }
      for (const EvidenceLine& line : s.Evidence) {
        auto w = tx->Exec(
            "INSERT INTO evidence (sanction_id, at, raw, src_port) VALUES (?, ?, ?, ?)",
            {id, line.At.Unix(), line.Raw, SourcePort(line.Fields)});
        if (!w) return Fail(std::move(w.error()));
        int kept = 0;
        for (const std::string& name : orderedFieldNames(line.Fields)) {
          if (kept == kMaxFieldsPerLine) break;
          const std::string& value = line.Fields.at(name);
          if (name.empty() || name.size() > kMaxFieldName || value.empty()) continue;
          std::string_view cut = text::CutBytes(value, kMaxFieldValue);
          auto f = tx->Exec(
              "INSERT INTO evidence_fields (sanction_id, name, value) VALUES (?, ?, ?)",
              {id, name, cut});
          if (!f) return Fail(std::move(f.error()));
          ++kept;
        }
      }
    }

    cursor = std::max(cursor, s.AgentID);
    return {};
  };

  // New copies, a statement's worth at a time. A copy is new when its id
  // lies above what the store held of the machine; should one of them be
  // held after all (the key sent twice), the statement's rows are taken
  // back and each goes the way of a held row, in its turn.
  struct copyRow {
    const Sanction* s;
    std::string ports;
    Origin origin;
    int64_t geo_at = 0;
  };
  std::vector<copyRow> copies;
  copies.reserve(kCopiesAtOnce);
  std::vector<sql::Arg> args;
  // Rows [at, at + n) of copies in one statement, n a power of two.
  auto storeChunk = [&](size_t at, size_t n) -> Status {
    const std::span<const copyRow> chunk(copies.data() + at, n);
    if (n == 1) return one(*chunk[0].s);
    args.clear();
    args.reserve(n * kColumns);
    int64_t id = next;
    for (const copyRow& c : chunk) {
      const Sanction& s = *c.s;
      const std::string_view state = stateOf(s);
      for (sql::Arg a : {sql::Arg(id++), sql::Arg(host), sql::Arg(s.AgentID), sql::Arg(s.Value), sql::Arg(c.ports),
                         sql::Arg(s.Rule), sql::Arg(s.Threshold), sql::Arg(s.Start.Unix()), sql::Arg(s.End.Unix()),
                         sql::Arg(s.Enforced), sql::Arg(s.Hits), sql::Arg(UnixOrZero(s.LastHit)), sql::Arg(state),
                         sql::Arg(s.ReportState), sql::Arg(UnixOrZero(s.ReportAt)), sql::Arg(t),
                         sql::Arg(c.origin.Country), sql::Arg(c.origin.ASN), sql::Arg(c.origin.ASName),
                         sql::Arg(c.origin.City), sql::Arg(c.geo_at), sql::Arg(s.ReportScore), sql::Arg(s.LiftedBy),
                         sql::Arg(s.LiftReason), sql::Arg(s.Need), sql::Arg(s.Prior), sql::Arg(true)}) {
        args.push_back(a);
      }
    }
    auto w = tx->Exec(InsertCopies(n), args);
    if (!w) return Fail(std::move(w.error()));
    if (static_cast<size_t>(w->changes) == n) {
      for (const copyRow& c : chunk) {
        pending.add(host, *c.s, stateOf(*c.s));
        ++next;
        cursor = std::max(cursor, c.s->AgentID);
      }
      return {};
    }
    // Not yet tallied, and no trigger counted them: taken back whole.
    if (auto d = tx->Exec("DELETE FROM sanctions WHERE id BETWEEN ? AND ?", {next, id - 1}); !d) {
      return Fail(std::move(d.error()));
    }
    for (const copyRow& c : chunk) {
      if (auto st = one(*c.s); !st) return st;
    }
    return {};
  };
  auto storeCopies = [&]() -> Status {
    for (size_t at = 0; at < copies.size();) {
      size_t n = kCopiesAtOnce;
      while (n > copies.size() - at) n /= 2;
      if (auto st = storeChunk(at, n); !st) return st;
      at += n;
    }
    copies.clear();
    return {};
  };

  for (const Sanction& s : batch) {
    if (s.AgentID > kMaxAgentID) {
      out.Refused.push_back(s.AgentID);
      continue;
    }
    if (s.AgentID > held && s.Evidence.empty() && s.Rule.starts_with("fleet:")) {
      copyRow& c = copies.emplace_back(copyRow{&s, portsString(s.Ports), Origin{}, 0});
      c.geo_at = resolve(s.Value, c.origin);
      if (copies.size() == kCopiesAtOnce) {
        if (auto st = storeCopies(); !st) return st;
      }
      continue;
    }
    // In the batch's order: the copies before it are stored first.
    if (auto st = storeCopies(); !st) return st;
    if (auto st = one(s); !st) return st;
  }
  if (auto st = storeCopies(); !st) return st;

  if (auto w = tx->Exec("UPDATE agents SET sanctions_cursor = ? WHERE hostname = ?",
                        {cursor, host});
      !w) {
    return Fail(std::move(w.error()));
  }
  if (next > first_free) {
    if (auto s = noteIssued(*tx, kSanctionIDs, next - 1); !s) return Fail(std::move(s.error()));
  }
  if (resend_seq >= 0) {
    if (auto s = noteIssued(*tx, kResendSeqs, resend_seq); !s) return Fail(std::move(s.error()));
  }
  steps.cursor = cursor;
  steps.issued = next - 1;
  steps.moved = next > first_free;
  steps.resendSeq = resend_seq;
  steps.hook = hook;
  steps.told = std::move(told);
  return {};
}

}  // namespace mw::store
