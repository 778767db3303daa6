// Exports, network reports and summaries: streams of sanctions in bounded
// batches, and the counts and tallies shown beside them.
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/format.h"
#include "base/hash.h"
#include "store/store.h"

namespace mw::store {
namespace {

constexpr size_t kBatch = 500;
constexpr size_t kMaxDistinct = 2'000'000;

std::vector<sql::Arg> IDArgs(const std::vector<Sanction>& batch) {
  std::vector<sql::Arg> args;
  args.reserve(batch.size());
  for (const Sanction& x : batch) args.emplace_back(x.ID);
  return args;
}

std::unordered_map<uint64_t, size_t> Positions(std::vector<Sanction>& batch) {
  std::unordered_map<uint64_t, size_t> at;
  at.reserve(batch.size());
  for (size_t i = 0; i < batch.size(); ++i) at[batch[i].ID] = i;
  return at;
}

Status EvidenceFor(sql::Conn& c, std::vector<Sanction>& batch) {
  if (batch.empty()) return {};
  for (Sanction& x : batch) x.Evidence.clear();
  auto at = Positions(batch);
  auto rows = c.Query("SELECT sanction_id, at, raw, src_port FROM evidence WHERE sanction_id IN (" +
                          placeholders(batch.size()) + ") ORDER BY sanction_id, at, rowid",
                      IDArgs(batch));
  if (!rows) return Fail(std::move(rows.error()));
  return rows->Each([&](sql::Rows& r) {
    auto it = at.find(static_cast<uint64_t>(r.Int(0)));
    if (it == at.end()) return;
    EvidenceLine line;
    line.At = timeutil::Time::Unix(r.Int(1)).UTC();
    line.Raw = r.Text(2);
    if (int64_t port = r.Int(3); port > 0) line.Fields["src_port"] = std::to_string(port);
    batch[it->second].Evidence.push_back(std::move(line));
  });
}

Status TargetsFor(sql::Conn& c, std::vector<Sanction>& batch) {
  if (batch.empty()) return {};
  for (Sanction& x : batch) x.Targets.clear();
  auto at = Positions(batch);
  auto rows = c.Query(
      "SELECT DISTINCT sanction_id, value FROM evidence_fields WHERE name = 'target' AND "
      "sanction_id IN (" +
          placeholders(batch.size()) + ") ORDER BY sanction_id, value",
      IDArgs(batch));
  if (!rows) return Fail(std::move(rows.error()));
  return rows->Each([&](sql::Rows& r) {
    auto it = at.find(static_cast<uint64_t>(r.Int(0)));
    if (it != at.end()) batch[it->second].Targets.push_back(r.Text(1));
  });
}

uint64_t FNV1a(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Counts by a text column, looked up by the row's view of it: the key is
// copied once, when first seen.
using textCounts = std::unordered_map<std::string, int64_t, TextHash, std::equal_to<>>;

void countText(textCounts& counts, std::string_view key) {
  if (auto it = counts.find(key); it != counts.end()) {
    ++it->second;
  } else {
    counts.emplace(std::string(key), 1);
  }
}

std::map<std::string, int64_t> inKeyOrder(const textCounts& counts) {
  return std::map<std::string, int64_t>(counts.begin(), counts.end());
}

// A set of 64-bit hashes in one flat table (linear probing), for counting
// distinct values without a node per value.
class hashSet {
 public:
  // Adds h; the number of hashes held.
  size_t insert(uint64_t h) {
    if (h == 0) {
      size_ += !zero_;
      zero_ = true;
      return size_;
    }
    if ((size_ + 1) * 2 > slots_.size()) grow();
    size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      if (slots_[i] == h) return size_;
      if (slots_[i] == 0) {
        slots_[i] = h;
        return ++size_;
      }
    }
  }
  size_t size() const { return size_; }
  void clear() {
    std::vector<uint64_t>().swap(slots_);
    size_ = 0;
    zero_ = false;
  }

 private:
  void grow() {
    std::vector<uint64_t> old = std::exchange(slots_, std::vector<uint64_t>(std::max<size_t>(1024, slots_.size() * 2)));
    size_t mask = slots_.size() - 1;
    for (uint64_t h : old) {
      if (h == 0) continue;
      size_t i = h & mask;
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = h;
    }
  }
  std::vector<uint64_t> slots_;  // 0: empty
  size_t size_ = 0;
  bool zero_ = false;  // the hash 0, which marks an empty slot, is held
};

timeutil::Time StartTime(int64_t sec) {
  return sec > 0 ? timeutil::Time::Unix(sec).UTC() : timeutil::Time();
}

// Appends the rows of ids to batch, in the order of ids, and empties ids.
Status LoadByID(sql::Conn& db, std::vector<uint64_t>& ids, std::vector<Sanction>& batch) {
  if (ids.empty()) return {};
  std::vector<sql::Arg> args(ids.begin(), ids.end());
  auto got = db.Query(Sprintf("SELECT %s FROM sanctions WHERE id IN (%s)", kSanctionColumns, placeholders(ids.size())),
                      args);
  if (!got) return Fail(std::move(got.error()));
  std::unordered_map<uint64_t, Sanction> by_id;
  by_id.reserve(ids.size());
  auto s = got->Each([&](sql::Rows& r) {
    Sanction x = scanSanction(r);
    uint64_t id = x.ID;
    by_id.emplace(id, std::move(x));
  });
  if (!s) return s;
  for (uint64_t id : ids) {
    if (auto it = by_id.find(id); it != by_id.end()) batch.push_back(std::move(it->second));
  }
  ids.clear();
  return {};
}

// The later rows of addresses already sent that a walk keeps by id, at most.
constexpr size_t kMaxPending = size_t{1} << 15;

// A Bloom filter of 64-bit hashes in a fixed number of bits: a hash added is
// always found; one never added is found now and then, the more often the
// fuller the filter.
class bloomFilter {
 public:
  explicit bloomFilter(size_t bits) : words_(bits / 64), mask_(bits - 1) {}  // bits: a power of two
  // Adds h; whether it may have been there already.
  bool add(uint64_t h) {
    bool had = true;
    for (int i = 0; i < kProbes; ++i) {
      uint64_t bit = at(h, i);
      uint64_t& w = words_[bit / 64];
      uint64_t m = uint64_t{1} << (bit % 64);
      had = had && (w & m) != 0;
      w |= m;
    }
    return had;
  }
  bool mayHold(uint64_t h) const {
    for (int i = 0; i < kProbes; ++i) {
      uint64_t bit = at(h, i);
      if ((words_[bit / 64] & (uint64_t{1} << (bit % 64))) == 0) return false;
    }
    return true;
  }

 private:
  static constexpr int kProbes = 4;
  uint64_t at(uint64_t h, int i) const { return (h + static_cast<uint64_t>(i) * ((h >> 32) | 1)) & mask_; }
  std::vector<uint64_t> words_;
  uint64_t mask_;
};

// The bits of each of a grouped stream's two filters (1 MiB each).
constexpr size_t kFilterBits = size_t{1} << 23;

// The selection grouped by address: addresses in the order of their first
// start, ties by value; each address's sanctions by start, then id. Rows go
// to batch, which flush empties once it holds kBatch.
//
// The selection is walked in start order, and an address met for the first
// time has its sanctions in the selection read through the value index.
// Sorting the selection by address instead holds it in memory up to a page
// cache's worth before the sort spills, which an archive's selection fills.
// A first pass marks the addresses that may have more than one sanction in
// the selection (two filters of fixed size): the others are sent as the walk
// meets them, without a lookup. The later rows of a sent address are known
// by their ids, kept until the walk reaches them; past kMaxPending, a row
// not kept is looked up to tell whether an earlier row of its address is in
// the selection.
Status StreamByAddress(sql::Conn& db, const Condition& c, int limit, std::vector<Sanction>& batch,
                       const std::function<Status()>& flush) {
  const std::vector<sql::Arg> cond = c.bind();
  auto walk = db.Query(Sprintf("SELECT id, value, start_at FROM sanctions WHERE %s ORDER BY start_at, value, id", c.sql),
                       cond);
  if (!walk) return Fail(std::move(walk.error()));
  auto first = walk->Next();
  if (!first) return Fail(std::move(first.error()));
  if (!*first) return {};
  // The walk's open statement keeps one snapshot for the first pass and
  // every lookup. Every row of the selection lies between its least and
  // greatest id: the lookups by value skip an address's history outside.
  int64_t lo = 0, hi = 0;
  bloomFilter seen(kFilterBits), again(kFilterBits);
  {
    auto rows = db.Query(Sprintf("SELECT id, value FROM sanctions WHERE %s", c.sql), cond);
    if (!rows) return Fail(std::move(rows.error()));
    bool any = false;
    auto s = rows->Each([&](sql::Rows& r) {
      int64_t id = r.Int(0);
      lo = any ? std::min(lo, id) : id;
      hi = any ? std::max(hi, id) : id;
      any = true;
      uint64_t h = FNV1a(r.TextView(1));
      if (seen.add(h)) again.add(h);
    });
    if (!s) return s;
  }
  const std::string of_value = Sprintf(
      "FROM sanctions INDEXED BY sanctions_value WHERE sanctions.value = ? AND sanctions.id BETWEEN ? AND ? AND (%s)",
      c.sql);
  const std::string rows_q = "SELECT sanctions.id " + of_value + " ORDER BY sanctions.start_at, sanctions.id";
  const std::string earlier_q = "SELECT 1 " + of_value +
                                " AND (sanctions.start_at < ? OR (sanctions.start_at = ? AND sanctions.id < ?)) LIMIT 1";
  std::unordered_set<uint64_t> pending;
  size_t unkept = 0;  // later rows of sent addresses left out of pending
  std::vector<uint64_t> ids;
  ids.reserve(kBatch);
  int64_t sent = 0;
  std::string value;
  auto take = [&](uint64_t id) -> Status {
    ids.push_back(id);
    ++sent;
    if (ids.size() < kBatch) return {};
    if (auto s = LoadByID(db, ids, batch); !s) return s;
    return flush();
  };
  auto full = [&] { return limit > 0 && sent >= limit; };
  for (bool more = true; more && !full();) {
    const auto id = static_cast<uint64_t>(walk->Int(0));
    bool later = pending.erase(id) > 0;
    if (!later && !again.mayHold(FNV1a(walk->TextView(1)))) {
      // The address's only row.
      if (auto s = take(id); !s) return s;
    } else if (!later) {
      value = walk->TextView(1);
      const int64_t start = walk->Int(2);
      if (unkept > 0) {
        std::vector<sql::Arg> args{sql::Arg(value), sql::Arg(lo), sql::Arg(hi)};
        args.insert(args.end(), cond.begin(), cond.end());
        args.insert(args.end(), {sql::Arg(start), sql::Arg(start), sql::Arg(id)});
        auto rows = db.Query(earlier_q, args);
        if (!rows) return Fail(std::move(rows.error()));
        auto found = rows->Next();
        if (!found) return Fail(std::move(found.error()));
        if (*found) {
          later = true;
          --unkept;
        }
      }
      if (!later) {
        std::vector<sql::Arg> args{sql::Arg(value), sql::Arg(lo), sql::Arg(hi)};
        args.insert(args.end(), cond.begin(), cond.end());
        auto rows = db.Query(rows_q, args);
        if (!rows) return Fail(std::move(rows.error()));
        for (;;) {
          auto next = rows->Next();
          if (!next) return Fail(std::move(next.error()));
          if (!*next || full()) break;
          const auto got = static_cast<uint64_t>(rows->Int(0));
          if (got != id) {
            if (pending.size() < kMaxPending) {
              pending.insert(got);
            } else {
              ++unkept;
            }
          }
          if (auto s = take(got); !s) return s;
        }
      }
    }
    auto next = walk->Next();
    if (!next) return Fail(std::move(next.error()));
    more = *next;
  }
  if (auto s = LoadByID(db, ids, batch); !s) return s;
  return flush();
}

}  // namespace

std::vector<Facet> topOf(const std::map<std::string, int64_t>& counts, int top) {
  std::vector<Facet> out;
  out.reserve(counts.size());
  for (const auto& [k, n] : counts) out.push_back({k, "", n});
  // The map is in key order already: a stable sort by count keeps it for ties.
  std::stable_sort(out.begin(), out.end(), [](const Facet& a, const Facet& b) { return a.N > b.N; });
  if (top > 0 && static_cast<size_t>(top) < out.size()) out.resize(top);
  return out;
}

Condition ReportFilter::where() const {
  Condition c;
  c.sql = "sanctions.asn = ?";
  c.args.emplace_back(static_cast<int64_t>(ASN));
  if (!Since.IsZero()) {
    c.sql += " AND sanctions.start_at >= ?";
    c.args.emplace_back(Since.Unix());
  }
  if (!Until.IsZero()) {
    c.sql += " AND sanctions.start_at <= ?";
    c.args.emplace_back(Until.Unix());
  }
  if (Enforced) c.sql += " AND sanctions.enforced = 1";
  if (!Copies) {
    c.sql += " AND sanctions.rule NOT LIKE 'fleet:%' AND (sanctions.rule != 'manual' OR "
             "sanctions.value LIKE '%/32' OR sanctions.value LIKE '%/128')";
  }
  if (!Value.empty()) {
    c.sql += " AND sanctions.value = ?";
    c.args.emplace_back(Value);
  }
  if (!Agents.empty()) {
    c.sql += " AND sanctions.agent IN (" + placeholders(Agents.size()) + ")";
    for (const std::string& a : Agents) c.args.emplace_back(a);
  }
  return c;
}

Status Store::evidenceFor(std::vector<Sanction>& batch) {
  auto lease = db_->Get();
  if (!lease) return Fail(std::move(lease.error()));
  return EvidenceFor(**lease, batch);
}

Status Store::targetsFor(std::vector<Sanction>& batch) {
  auto lease = db_->Get();
  if (!lease) return Fail(std::move(lease.error()));
  return TargetsFor(**lease, batch);
}

Status Store::streamSanctions(const Condition& c, int limit, bool by_address, bool evidence,
                              bool targets, const SanctionFn& fn) {
  auto conn = consoleConn();
  if (!conn) return Fail(std::move(conn.error()));
  sql::Conn& db = **conn;
  std::vector<Sanction> batch;
  batch.reserve(kBatch);
  auto flush = [&]() -> Status {
    if (evidence) {
      if (auto s = EvidenceFor(db, batch); !s) return s;
    }
    if (targets) {
      if (auto s = TargetsFor(db, batch); !s) return s;
    }
    for (Sanction& x : batch) {
      if (auto s = fn(std::move(x)); !s) return s;
    }
    batch.clear();
    return {};
  };
  if (by_address) return StreamByAddress(db, c, limit, batch, flush);
  std::string q = Sprintf("SELECT %s FROM sanctions WHERE %s ORDER BY start_at, id", kSanctionColumns, c.sql);
  if (limit > 0) q += Sprintf(" LIMIT %d", limit);
  auto rows = db.Query(q, c.bind());
  if (!rows) return Fail(std::move(rows.error()));
  for (;;) {
    auto more = rows->Next();
    if (!more) return Fail(std::move(more.error()));
    if (!*more) break;
    batch.push_back(scanSanction(*rows));
    if (batch.size() == kBatch) {
      if (auto s = flush(); !s) return s;
    }
  }
  return flush();
}

Result<store::ReportCounts> Store::AbuseReportCounts(const ReportFilter& f) {
  store::ReportCounts out;
  auto count = [&](const ReportFilter& g, int64_t* sanctions, int64_t* addresses,
                   int64_t* agents) -> Status {
    Condition c = g.where();
    auto conn = consoleConn();
    if (!conn) return Fail(std::move(conn.error()));
    int64_t n = 0, a = 0, m = 0;
    auto s = (*conn)->QueryRow(
        "SELECT count(*), count(DISTINCT sanctions.value), count(DISTINCT sanctions.agent) FROM "
        "sanctions WHERE " + c.sql,
        c.bind(), n, a, m);
    if (!s) return s;
    *sanctions = n;
    if (addresses) *addresses = a;
    if (agents) *agents = m;
    return {};
  };
  if (auto s = count(f, &out.Sanctions, &out.Addresses, &out.Agents); !s) return Fail(std::move(s.error()));
  if (f.Enforced) {
    ReportFilter g = f;
    g.Enforced = false;
    int64_t n = 0;
    if (auto s = count(g, &n, nullptr, nullptr); !s) return Fail(std::move(s.error()));
    out.LeftTest = n - out.Sanctions;
  }
  if (!f.Copies) {
    ReportFilter g = f;
    g.Copies = true;
    int64_t n = 0;
    if (auto s = count(g, &n, nullptr, nullptr); !s) return Fail(std::move(s.error()));
    out.LeftCopies = n - out.Sanctions;
  }
  return out;
}

Status Store::AbuseReportSanctions(const ReportFilter& f, bool by_address, bool evidence,
                                   bool targets, const SanctionFn& fn) {
  return streamSanctions(f.where(), f.Limit, by_address, evidence, targets, fn);
}

Result<store::ExportCounts> Store::ExportCounts(const ListFilter& f, const timeutil::Time& now) {
  Condition c = f.where(now);
  store::ExportCounts out;
  std::optional<int64_t> first, last;
  auto conn = consoleConn();
  if (!conn) return Fail(std::move(conn.error()));
  auto s = (*conn)->QueryRow(
      Sprintf("SELECT count(*), count(DISTINCT sanctions.value), count(DISTINCT sanctions.agent), "
              "min(sanctions.start_at), max(sanctions.start_at) FROM %s WHERE %s",
              f.from(now), c.sql),
      c.bind(), out.Sanctions, out.Addresses, out.Agents, first, last);
  if (!s) return Fail(std::move(s.error()));
  if (first) out.First = StartTime(*first);
  if (last) out.Last = StartTime(*last);
  return out;
}

Status Store::ExportSanctions(const ListFilter& f, const timeutil::Time& now, int limit,
                              bool grouped, bool evidence, const SanctionFn& fn) {
  return streamSanctions(f.where(now), limit, grouped, evidence, true, fn);
}

Result<Tallies> Store::Tally(const ListFilter& f, int top, const timeutil::Time& now) {
  Condition c = f.where(now);
  Tallies out;
  hashSet seen;
  bool counting = true;
  int64_t lo = 0, hi = 0;
  textCounts countries, rules, agents;
  struct network {
    int64_t n = 0;
    std::string name;  // the first non-empty holder name, by id
    int64_t named = 0;  // the id it came from
  };
  std::unordered_map<uint32_t, network> networks;
  int64_t hour = 0;
  Bucket* bucket = nullptr;  // that hour's: rows mostly come in start order
  {
    auto conn = consoleConn();
    if (!conn) return Fail(std::move(conn.error()));
    auto rows = (*conn)->Query(
        Sprintf("SELECT sanctions.start_at, sanctions.enforced, sanctions.country, sanctions.asn, "
                "sanctions.as_name, sanctions.rule, sanctions.agent, sanctions.value, "
                "sanctions.id FROM %s "
                "WHERE %s",
                f.from(now), c.sql),
        c.bind());
    if (!rows) return Fail(std::move(rows.error()));
    auto s = rows->Each([&](sql::Rows& r) {
      ++out.Sanctions;
      if (counting && seen.insert(FNV1a(r.TextView(7))) > kMaxDistinct) {
        counting = false;
        seen.clear();
      }
      int64_t start = r.Int(0);
      if (out.Sanctions == 1 || start < lo) lo = start;
      if (out.Sanctions == 1 || start > hi) hi = start;
      if (bucket == nullptr || start / 3600 != hour) {
        hour = start / 3600;
        bucket = &out.Hours[hour];
      }
      if (r.Int(1) != 0) {
        ++bucket->Enforced;
      } else {
        ++bucket->Recorded;
      }
      if (std::string_view country = r.TextView(2); !country.empty()) countText(countries, country);
      if (int64_t asn = r.Int(3); asn != 0) {
        network& n = networks[static_cast<uint32_t>(asn)];
        ++n.n;
        // The plan decides the order rows come in, not the ids.
        if (std::string_view name = r.TextView(4); !name.empty()) {
          const int64_t id = r.Int(8);
          if (n.name.empty() || id < n.named) {
            n.name = name;
            n.named = id;
          }
        }
      }
      countText(rules, r.TextView(5));
      countText(agents, r.TextView(6));
    });
    if (!s) return Fail(std::move(s.error()));
  }
  if (lo > 0) {
    out.First = StartTime(lo);
    out.Last = StartTime(hi);
  }
  out.Servers = static_cast<int64_t>(agents.size());
  out.Addresses = counting ? static_cast<int64_t>(seen.size()) : -1;
  out.Countries = topOf(inKeyOrder(countries), top);
  out.Rules = topOf(inKeyOrder(rules), top);
  out.Agents = topOf(inKeyOrder(agents), top);
  std::map<std::string, int64_t> by_network;
  std::map<std::string, std::string> as_names;
  for (const auto& [asn, n] : networks) {
    std::string key = std::to_string(asn);
    by_network[key] = n.n;
    as_names[key] = n.name;
  }
  out.Networks = topOf(by_network, top);
  for (Facet& n : out.Networks) n.Label = as_names[n.Key];
  return out;
}

Result<std::map<std::string, std::vector<Facet>>> Store::FieldTallies(
    const ListFilter& f, const std::vector<std::string>& names, int top, const timeutil::Time& now) {
  std::map<std::string, std::vector<Facet>> out;
  if (names.empty()) return out;
  Condition c = f.where(now);
  std::vector<sql::Arg> args;
  for (const std::string& n : names) args.emplace_back(n);
  for (const sql::Arg& a : c.bind()) args.push_back(a);
  std::map<std::string, std::map<std::string, int64_t>> counts;
  {
    auto conn = consoleConn();
    if (!conn) return Fail(std::move(conn.error()));
    auto rows = (*conn)->Query(
        Sprintf("SELECT ef.name, ef.value, COUNT(DISTINCT sanctions.id) c FROM %s CROSS JOIN "
                "evidence_fields ef ON ef.sanction_id = sanctions.id AND ef.name IN (%s) WHERE %s "
                "GROUP BY ef.name, ef.value",
                f.from(now), placeholders(names.size()), c.sql),
        args);
    if (!rows) return Fail(std::move(rows.error()));
    auto s = rows->Each([&](sql::Rows& r) { counts[r.Text(0)][r.Text(1)] = r.Int(2); });
    if (!s) return Fail(std::move(s.error()));
  }
  for (const std::string& n : names) out[n] = topOf(counts[n], top);
  return out;
}

Result<int64_t> Store::DistinctValues(const ListFilter& f, const timeutil::Time& now) {
  Condition c = f.where(now);
  int64_t n = 0;
  auto conn = consoleConn();
  if (!conn) return Fail(std::move(conn.error()));
  auto s = (*conn)->QueryRow(
      Sprintf("SELECT count(DISTINCT sanctions.value) FROM %s WHERE %s", f.from(now), c.sql),
      c.bind(), n);
  if (!s) return Fail(std::move(s.error()));
  return n;
}

Result<int64_t> Store::SampleLines(const ListFilter& f, const timeutil::Time& now, int64_t total,
                                   int64_t wanted, const LinesFn& fn) {
  if (wanted < 1 || total < 1) return int64_t{0};
  int64_t step = wanted >= total ? 1 : (total + wanted - 1) / wanted;
  Condition c = f.where(now);
  std::vector<sql::Arg> args = c.bind();
  args.emplace_back(step);
  args.emplace_back(wanted);
  auto conn = consoleConn();
  if (!conn) return Fail(std::move(conn.error()));
  std::vector<uint64_t> ids;
  {
    // Ordered by +id: ordered by the bare id, the planner walks the table
    // from its first row, past every sanction before the selection.
    auto rows = (*conn)->Query(Sprintf("SELECT sanctions.id FROM %s WHERE %s AND (sanctions.id %% ?) "
                                       "= 0 ORDER BY +sanctions.id LIMIT ?",
                                       f.from(now), c.sql),
                               args);
    if (!rows) return Fail(std::move(rows.error()));
    auto s = rows->Each([&](sql::Rows& r) { ids.push_back(static_cast<uint64_t>(r.Int(0))); });
    if (!s) return Fail(std::move(s.error()));
  }
  for (size_t from = 0; from < ids.size(); from += kBatch) {
    size_t n = std::min(kBatch, ids.size() - from);
    std::vector<sql::Arg> chunk;
    for (size_t i = 0; i < n; ++i) chunk.emplace_back(ids[from + i]);
    auto rows = (*conn)->Query("SELECT sanction_id, raw FROM evidence WHERE sanction_id IN (" +
                                   placeholders(n) + ") ORDER BY sanction_id, at, rowid",
                               chunk);
    if (!rows) return Fail(std::move(rows.error()));
    uint64_t current = 0;
    std::vector<std::string> lines;
    auto s = rows->Each([&](sql::Rows& r) {
      auto id = static_cast<uint64_t>(r.Int(0));
      if (id != current && !lines.empty()) {
        fn(current, lines);
        lines.clear();
      }
      current = id;
      lines.push_back(r.Text(1));
    });
    if (!s) return Fail(std::move(s.error()));
    if (!lines.empty()) fn(current, lines);
  }
  return static_cast<int64_t>(ids.size());
}

}  // namespace mw::store
