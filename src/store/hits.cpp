// The hits history: episodes of addresses on the agents' watched lists,
// stored as they open, grow and close, with the lines of closed ones; the
// console's filtered reads, counts and facets; pruning by age.
#include <set>

#include "base/format.h"
#include "json/reader.h"
#include "json/writer.h"
#include "store/store.h"
#include "text/text.h"

namespace mw::store {
namespace {

// Turns reports about watched addresses into rows of hits and hit_lines, and turns filters into
// SQL over them. Writes go through hitsIn, which works inside a transaction that its caller opens
// and commits: a live record starts or updates the open row for its agent, value and rule, and a
// gone record closes that row or adds a closed one. The list, the counts and the facets take their
// conditions from hitWhere, whose placeholders and values must stay in step, and Bind hands those
// values to the database layer. Counts are also kept in a memo guarded by hitCountMu_.
std::vector<sql::Arg> Bind(const HitWhere& w) {
  std::vector<sql::Arg> out;
  out.reserve(w.args.size());
  for (const auto& a : w.args) {
    if (const auto* i = std::get_if<int64_t>(&a)) {
      out.emplace_back(*i);
    } else {
      out.emplace_back(std::get<std::string>(a));
    }
  }
  return out;
}

// Appends one "column op (?, ?)" condition and its values in the same order. An empty list adds
// nothing, so an empty IN list means no restriction rather than no match.
template <class T>
void AddIn(HitWhere& w, std::string_view column, std::string_view op, const std::vector<T>& list) {
  if (list.empty()) return;
  std::string clause = std::string(column) + " " + std::string(op) + " (";
  for (size_t i = 0; i < list.size(); ++i) {
    clause += i ? ", ?" : "?";
    // Numbers in a list are bound as decimal text, unlike the single ASN in hitWhere, so the
    // comparison relies on SQLite applying the column's numeric affinity to them.
    if constexpr (std::is_same_v<T, uint32_t>) {
      w.args.emplace_back(std::to_string(list[i]));
    } else {
      w.args.emplace_back(list[i]);
    }
  }
  w.where += " AND " + clause + ")";
}

void Add(HitWhere& w, std::string_view clause) { w.where += " AND " + std::string(clause); }

// Rounds down to a multiple of ten for negative seconds too. Division truncates toward zero, so -3
// gives q = 0 with a remainder and needs the extra step to reach -10; 27 gives 20 directly.
int64_t Down10(int64_t s) {
  int64_t q = s / 10;
  if (s % 10 != 0 && s < 0) --q;
  return q * 10;
}

// An empty map is stored as '' rather than as an empty JSON object, and a map that cannot be
// encoded also gives '', so the line itself is still stored. HitsInWindow skips decoding for ''.
std::string LineFields(const std::map<std::string, std::string>& fields) {
  if (fields.empty()) return "";
  auto text = json::Marshal(fields);
  return text ? *text : "";
}

}  // namespace

// Conditions are joined with AND, so a single value and a list for the same column narrow each
// other. Each step must add its values in the order of its placeholders, because they are matched
// by position only.
HitWhere hitWhere(const HitFilter& f) {
  HitWhere w;
  // The constant condition lets every later clause start with " AND " and keeps the text valid
  // after WHERE when the filter is empty.
  w.where = "1 = 1";
  if (!f.Since.IsZero()) {
    Add(w, "first_at >= ?");
    w.args.emplace_back(f.Since.Unix());
  }
  if (!f.Until.IsZero()) {
    Add(w, "first_at <= ?");
    w.args.emplace_back(f.Until.Unix());
  }
  if (!f.Agent.empty()) {
    Add(w, "agent = ?");
    w.args.emplace_back(f.Agent);
  }
  AddIn(w, "agent", "IN", f.Agents);
  if (!f.Value.empty()) {
    Add(w, "value = ?");
    w.args.emplace_back(f.Value);
  }
  // The query is trimmed first, so one made of blanks adds no condition.
  if (std::string_view q = text::TrimSpace(f.Query); !q.empty()) {
    std::string escaped = like(q);
    Add(w,
        "(value LIKE ? ESCAPE '\\' OR rule LIKE ? ESCAPE '\\' OR agent LIKE ? ESCAPE '\\' OR "
        "target LIKE ? ESCAPE '\\' OR EXISTS (SELECT 1 FROM hit_lines hl WHERE hl.hit_id = "
        "hits.id AND hl.raw LIKE ? ESCAPE '\\'))");
    w.args.emplace_back(escaped + "%");
    for (int i = 0; i < 4; ++i) w.args.emplace_back("%" + escaped + "%");
  }
  if (!f.Rule.empty()) {
    Add(w, "rule = ?");
    w.args.emplace_back(f.Rule);
  }
  if (!f.Target.empty()) {
    Add(w, "target = ?");
    w.args.emplace_back(f.Target);
  }
  if (!f.Country.empty()) {
    Add(w, "country = ?");
    w.args.emplace_back(f.Country);
  }
  // Zero means no condition here, so episodes with an unknown ASN can be selected or left out only
  // through the lists, where 0 is an ordinary value. The same holds for '' in the text lists.
  if (f.ASN != 0) {
    Add(w, "asn = ?");
    w.args.emplace_back(static_cast<int64_t>(f.ASN));
  }
  AddIn(w, "rule", "IN", f.Rules);
  AddIn(w, "target", "IN", f.Targets);
  AddIn(w, "country", "IN", f.Countries);
  AddIn(w, "asn", "IN", f.ASNs);
  AddIn(w, "rule", "NOT IN", f.ExcludeRules);
  AddIn(w, "target", "NOT IN", f.ExcludeTargets);
  AddIn(w, "country", "NOT IN", f.ExcludeCountries);
  AddIn(w, "asn", "NOT IN", f.ExcludeASNs);
  if (f.Gone) Add(w, *f.Gone ? "closed = 1" : "closed = 0");
  if (f.Test) {
    Add(w, "test = ?");
    w.args.emplace_back(int64_t{*f.Test ? 1 : 0});
  }
  if (f.Exempt) Add(w, *f.Exempt ? "exempt != ''" : "exempt = ''");
  return w;
}

// Stores one agent's report as a whole: an error in any record returns before Commit, so the
// records written before it are not kept. Two empty lists return without opening a transaction.
Status Store::RecordHits(std::string_view agent, const std::vector<HitRecord>& live,
                         const std::vector<HitRecord>& gone, const timeutil::Time& now) {
  if (live.empty() && gone.empty()) return {};
  auto tx = beginWrite();
  if (!tx) return Fail(std::move(tx.error()));
  if (Status st = hitsIn(*tx, agent, live, gone, now); !st) return st;
  return tx->Commit();
}

// Tries all machines in one transaction and, if that fails, writes each in its own, so one bad
// report does not cost the others theirs. The result has one status per machine, in input order.
std::vector<Status> Store::RecordHitsOf(const std::vector<MachineHits>& machines, const timeutil::Time& now) {
  std::vector<Status> out(machines.size());
  if (machines.empty()) return out;
  {
    // The enclosing block ends this transaction before the fallback loop runs, since RecordHits
    // begins a write transaction of its own.
    auto tx = beginWrite();
    if (!tx) {
      for (Status& st : out) st = Fail(tx.error());
      return out;
    }
    Status all;
    for (const MachineHits& m : machines) {
      if (all = hitsIn(*tx, m.Agent, m.Live, m.Gone, now); !all) break;
    }
    if (all) all = tx->Commit();
    // A shared commit gives every machine the same success. With a single machine the failure is
    // final, because a retry would only repeat the same write.
    if (all || machines.size() == 1) {
      for (Status& st : out) st = all;
      return out;
    }
  }
  for (size_t i = 0; i < machines.size(); ++i) {
    out[i] = RecordHits(machines[i].Agent, machines[i].Live, machines[i].Gone, now);
  }
  return out;
}

// Neither begins nor commits; the caller does both. Live records are handled before gone ones, so
// an address present in both lists is opened or updated first and then closed.
Status Store::hitsIn(WriteTx& txr, std::string_view agent, const std::vector<HitRecord>& live,
                     const std::vector<HitRecord>& gone, const timeutil::Time& now) {
  WriteTx* tx = &txr;
  // The layer keeps each statement prepared, so every record reuses it.
  for (const HitRecord& r : live) {
    // A missing start becomes the last hit, and a last hit before the start is raised to it, so
    // 200 to 150 is stored as 200 to 200.
    timeutil::Time first = r.First.IsZero() ? r.Last : r.First;
    timeutil::Time last = r.Last < first ? first : r.Last;
    // The conflict target covers open rows only, so a closed episode is never reopened and a new
    // row starts instead. It needs a partial unique index over the same columns and condition.
    // Times only widen and the peak only rises: a stored 100 to 100 that meets 50 to 90 becomes 50
    // to 100. Unqualified names on the right side mean the stored row.
    auto w = tx->Exec(
        "INSERT INTO hits (agent, value, rule, threshold, target, country, asn, exempt, "
        "first_at, last_at, peak_count, need, test, closed) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0) "
        "ON CONFLICT (agent, value, rule) WHERE closed = 0 DO UPDATE SET "
        "last_at = max(last_at, excluded.last_at), first_at = min(first_at, excluded.first_at), "
        "peak_count = max(peak_count, excluded.peak_count), need = excluded.need, "
        "threshold = excluded.threshold, test = excluded.test, "
        "target = CASE WHEN excluded.target != '' THEN excluded.target ELSE target END, "
        "country = CASE WHEN excluded.country != '' THEN excluded.country ELSE country END, "
        "exempt = CASE WHEN excluded.exempt != '' THEN excluded.exempt ELSE exempt END, "
        "asn = CASE WHEN excluded.asn != 0 THEN excluded.asn ELSE asn END",
        {agent, r.Value, r.Rule, r.Threshold, r.Target, r.Country, r.ASN, r.Exempt, first.Unix(),
         last.Unix(), r.Count, r.Need, r.Test});
    if (!w) return Fail(std::move(w.error()));
  }
  for (const HitRecord& r : gone) {
    timeutil::Time last = r.Last.IsZero() ? now : r.Last;
    int64_t id = 0;
    bool closed = false;
    {
      // Closing takes only the last time and the reason from the record; the open row keeps its
      // start and its other values. RETURNING tells whether a row was open and gives the id its
      // lines need. The block releases the rows before the next statement runs.
      auto rows = tx->Query(
          "UPDATE hits SET closed = 1, last_at = max(last_at, ?), gone_reason = ? "
          "WHERE agent = ? AND value = ? AND rule = ? AND closed = 0 RETURNING id",
          {last.Unix(), r.Reason, agent, r.Value, r.Rule});
      if (!rows) return Fail(std::move(rows.error()));
      for (;;) {
        auto more = rows->Next();
        if (!more) return Fail(std::move(more.error()));
        if (!*more) break;
        id = rows->Int(0);
        closed = true;
      }
    }
    // No open row matched, for example because the episode was already closed or never reported
    // live, so the record is stored as an episode that is closed from the start.
    if (!closed) {
      timeutil::Time first = r.First.IsZero() ? last : r.First;
      // Here the last time wins and the start is lowered to it, the reverse of live records: 900
      // to 600 becomes 600 to 600.
      if (first > last) first = last;
      auto w = tx->Exec(
          "INSERT INTO hits (agent, value, rule, threshold, target, country, asn, exempt, "
          "first_at, last_at, peak_count, need, test, closed, gone_reason) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?)",
          {agent, r.Value, r.Rule, r.Threshold, r.Target, r.Country, r.ASN, r.Exempt,
           first.Unix(), last.Unix(), r.Count, r.Need, r.Test, r.Reason});
      if (!w) return Fail(std::move(w.error()));
      id = w->last_id;
    }
    // A gone record without lines leaves the lines already stored for that episode alone; one with
    // lines replaces them as a set.
    if (r.Lines.empty()) continue;
    if (auto w = tx->Exec("DELETE FROM hit_lines WHERE hit_id = ?", {id}); !w) {
      return Fail(std::move(w.error()));
    }
    for (const EvidenceLine& l : r.Lines) {
      std::string fields = LineFields(l.Fields);
      auto w = tx->Exec("INSERT INTO hit_lines (hit_id, at, raw, fields) VALUES (?, ?, ?, ?)",
                        {id, l.At.Unix(), l.Raw, fields});
      if (!w) return Fail(std::move(w.error()));
    }
  }
  return {};
}

// Returns the newest episodes first, by last hit and then by start. Lines are read by a second
// query only when asked for, so plain lists don't pay for them.
Result<std::vector<HitEpisode>> Store::HitsInWindow(const HitFilter& f, int limit, bool lines) {
  // A limit out of range falls back to 500 and is not cut to the maximum: 5001 gives 500, while
  // 5000 stays.
  if (limit < 1 || limit > 5000) limit = 500;
  HitWhere w = hitWhere(f);
  // With both a text query and a start time, the read is tied to the index hits_first. INDEXED BY
  // makes SQLite reject the statement if that index is missing or can't be used, so dropping or
  // renaming it breaks this read and HitFacets.
  bool forced = !text::TrimSpace(f.Query).empty() && !f.Since.IsZero();
  std::vector<sql::Arg> args = Bind(w);
  // LIMIT is the last placeholder of the statement, so its value must follow those of the filter.
  args.emplace_back(limit);
  auto rows = db_->Query(
      std::string("SELECT id, agent, value, rule, threshold, target, country, asn, exempt, "
                  "gone_reason, first_at, last_at, peak_count, need, test, closed FROM ") +
          (forced ? "hits INDEXED BY hits_first" : "hits") + " WHERE " + w.where +
          " ORDER BY last_at DESC, first_at DESC LIMIT ?",
      args);
  if (!rows) return Fail(std::move(rows.error()));
  std::vector<HitEpisode> out;
  for (;;) {
    auto more = rows->Next();
    if (!more) return Fail(std::move(more.error()));
    if (!*more) break;
    HitEpisode e;
    int64_t first = 0, last = 0, closed = 0;
    rows->Scan(e.ID, e.Agent, e.Value, e.Rule, e.Threshold, e.Target, e.Country, e.ASN, e.Exempt,
               e.Reason, first, last, e.PeakCount, e.Need, e.Test, closed);
    e.First = timeutil::Time::Unix(first);
    e.Last = timeutil::Time::Unix(last);
    e.Open = closed == 0;
    out.push_back(std::move(e));
  }
  if (!lines || out.empty()) return out;

  // Maps an episode's id to its place in out, so lines read in time order across all episodes land
  // with their owner while the episode order stays as it was.
  std::map<int64_t, size_t> index;
  std::string q = "SELECT hit_id, at, raw, fields FROM hit_lines WHERE hit_id IN (";
  std::vector<sql::Arg> ids;
  for (size_t i = 0; i < out.size(); ++i) {
    q += i ? ", ?" : "?";
    ids.emplace_back(out[i].ID);
    index[out[i].ID] = i;
  }
  q += ") ORDER BY at";
  auto line_rows = db_->Query(q, ids);
  if (!line_rows) return Fail(std::move(line_rows.error()));
  for (;;) {
    auto more = line_rows->Next();
    if (!more) return Fail(std::move(more.error()));
    if (!*more) break;
    auto it = index.find(line_rows->Int(0));
    if (it == index.end()) continue;
    EvidenceLine l;
    l.At = timeutil::Time::Unix(line_rows->Int(1));
    l.Raw = line_rows->Text(2);
    if (std::string fields = line_rows->Text(3); !fields.empty()) {
      // A decoder may have filled some fields before it failed, so they are cleared and the line
      // is returned with its raw text alone.
      if (!json::ReadJSON(fields, l.Fields)) l.Fields.clear();
    }
    out[it->second].Lines.push_back(std::move(l));
  }
  return out;
}

// Rounds the window's ends down to ten seconds and remembers each answer for less than ten
// seconds. Counts can therefore miss recent writes and cover a slightly different window from the
// list for the same filter.
Result<HitCounts> Store::HitsInWindowCounts(const HitFilter& filter) {
  HitFilter f = filter;
  // Requests within the same 10 s share an entry.
  if (!f.Since.IsZero()) f.Since = timeutil::Time::Unix(Down10(f.Since.Unix()));
  if (!f.Until.IsZero()) f.Until = timeutil::Time::Unix(Down10(f.Until.Unix()));
  HitWhere w = hitWhere(f);
  // The key is the condition text plus its values. Texts are quoted, so a "|" inside one cannot be
  // taken for the border between two values.
  std::string key = w.where;
  for (const auto& a : w.args) {
    if (const auto* i = std::get_if<int64_t>(&a)) {
      key += Sprintf("|%d", *i);
    } else {
      key += Sprintf("|%q", std::get<std::string>(a));
    }
  }
  {
    std::lock_guard lock(hitCountMu_);
    auto it = hitCounts_.find(key);
    if (it != hitCounts_.end() && clock_().Sub(it->second.at) < 10 * timeutil::kSecond) {
      return HitCounts{it->second.counting, it->second.ended, it->second.exempt};
    }
  }
  // The time is taken before the query, so an entry's age includes the time spent reading. The
  // lock isn't held meanwhile, so two callers that miss at once may both query.
  timeutil::Time taken = clock_();
  auto rows = db_->Query("SELECT closed, exempt != '', COUNT(*) FROM hits WHERE " + w.where +
                             " GROUP BY 1, 2",
                         Bind(w));
  if (!rows) return Fail(std::move(rows.error()));
  HitCounts out;
  for (;;) {
    auto more = rows->Next();
    if (!more) return Fail(std::move(more.error()));
    if (!*more) break;
    int64_t n = rows->Int(2);
    // Exemption is tested first, so an exempt episode counts as exempt whether it is open or
    // closed, and the three numbers never overlap.
    if (rows->Int(1) != 0) {
      out.exempt += n;
    } else if (rows->Int(0) != 0) {
      out.ended += n;
    } else {
      out.counting += n;
    }
  }
  std::lock_guard lock(hitCountMu_);
  // Bounds the memo without tracking age: once it holds 501 entries, the next store empties it and
  // starts again with one.
  if (hitCounts_.size() > 500) hitCounts_.clear();
  hitCounts_[key] = hitCountEntry{taken, out.counting, out.ended, out.exempt};
  return out;
}

// Counts distinct addresses rather than episodes, so one address with three episodes from the same
// country adds one to that country.
Result<HitFacetCounts> Store::HitFacets(const HitFilter& filter) {
  HitFilter f = filter;
  std::optional<bool> exempt = f.Exempt;
  // The exemption condition is taken out of the SQL and applied row by row below; otherwise a
  // filter for non-exempt episodes would leave the exempt family empty.
  f.Exempt.reset();
  HitWhere w = hitWhere(f);
  auto rows = db_->Query(
      "SELECT value, country, asn, rule, target, closed, exempt != '' FROM hits "
      "INDEXED BY hits_first WHERE " +
          w.where,
      Bind(w));
  if (!rows) return Fail(std::move(rows.error()));

  // Keeps a set of addresses per key. Unknown countries, ASNs and targets get no key, so those
  // families can add up to less than the number of addresses.
  struct Family {
    std::map<std::string, std::set<std::string>> country, rule, target;
    std::map<uint32_t, std::set<std::string>> asn;
    void Add(const std::string& value, const std::string& c, uint32_t a, const std::string& r,
             const std::string& t) {
      if (!c.empty()) country[c].insert(value);
      if (a != 0) asn[a].insert(value);
      if (!t.empty()) target[t].insert(value);
      rule[r].insert(value);
    }
  } all, open, exempted;
  std::set<std::string> addresses;
  for (;;) {
    auto more = rows->Next();
    if (!more) return Fail(std::move(more.error()));
    if (!*more) break;
    std::string value = rows->Text(0), country = rows->Text(1), rule = rows->Text(3),
                target = rows->Text(4);
    auto asn = static_cast<uint32_t>(rows->Int(2));
    bool is_open = rows->Int(5) == 0;
    bool is_exempt = rows->Int(6) != 0;
    // Must come before the exemption check, which skips rows that the exempt family still needs.
    if (is_exempt) exempted.Add(value, country, asn, rule, target);
    if (exempt && *exempt != is_exempt) continue;
    addresses.insert(value);
    all.Add(value, country, asn, rule, target);
    if (is_open) open.Add(value, country, asn, rule, target);
  }
  auto sizes = [](const auto& m) {
    std::map<typename std::decay_t<decltype(m)>::key_type, int64_t> out;
    for (const auto& [k, set] : m) out[k] = static_cast<int64_t>(set.size());
    return out;
  };
  HitFacetCounts out;
  out.ByCountry = sizes(all.country);
  out.ByASN = sizes(all.asn);
  out.ByRule = sizes(all.rule);
  out.ByTarget = sizes(all.target);
  out.Addresses = static_cast<int64_t>(addresses.size());
  out.CountingByCountry = sizes(open.country);
  out.CountingByASN = sizes(open.asn);
  out.CountingByRule = sizes(open.rule);
  out.CountingByTarget = sizes(open.target);
  out.ExemptByCountry = sizes(exempted.country);
  out.ExemptByASN = sizes(exempted.asn);
  out.ExemptByRule = sizes(exempted.rule);
  out.ExemptByTarget = sizes(exempted.target);
  return out;
}

// Deletes episodes whose last hit is strictly before the given time, open or closed, and returns
// the number of episodes without counting their lines.
Result<int64_t> Store::PruneHits(const timeutil::Time& before) {
  auto tx = beginWrite();
  if (!tx) return Fail(std::move(tx.error()));
  // Lines go first because they are found through their episodes; once those rows were deleted,
  // the subquery would no longer find their ids.
  if (auto w = tx->Exec(
          "DELETE FROM hit_lines WHERE hit_id IN (SELECT id FROM hits WHERE last_at < ?)",
          {before.Unix()});
      !w) {
    return Fail(std::move(w.error()));
  }
  auto w = tx->Exec("DELETE FROM hits WHERE last_at < ?", {before.Unix()});
  if (!w) return Fail(std::move(w.error()));
  if (auto c = tx->Commit(); !c) return Fail(std::move(c.error()));
  return w->changes;
}

// Drops only the lines and keeps the episodes. Age is that of the episode's last hit, so an old
// line of an episode that is still recent stays. The result is the number of lines.
Result<int64_t> Store::PruneHitLines(const timeutil::Time& before) {
  auto tx = beginWrite();
  if (!tx) return Fail(std::move(tx.error()));
  auto w = tx->Exec(
      "DELETE FROM hit_lines WHERE hit_id IN (SELECT id FROM hits WHERE last_at < ?)",
      {before.Unix()});
  if (!w) return Fail(std::move(w.error()));
  if (auto c = tx->Commit(); !c) return Fail(std::move(c.error()));
  return w->changes;
}

}  // namespace mw::store
