// The sanction queries of abuse reporting, the offending-subnet lists and the
// console's network views, with the controller's report outcome on a
// sanction. The scans over a window are bounded and say when they were.
#include <chrono>

#include "base/format.h"
#include "store/schema.h"
#include "store/store.h"

namespace mw::store {
namespace {

// Fleet copies repeat a ban counted at its origin; manual ranges are the
// lists' blocks of whole ranges (a manual ban of one address stays). Written
// as comparisons rather than LIKE patterns: they run on every row of a
// window. A query read through an index that leaves copies out states
// schema::kOwnOnly instead, or the index cannot be used.
constexpr std::string_view kNoCopies = "NOT (rule >= 'fleet:' AND rule < 'fleet;')";
constexpr std::string_view kNoManualRanges =
    "(rule != 'manual' OR substr(value, -3) = '/32' OR substr(value, -4) = '/128')";

// The most rows SanctionsInPrefix reads for one network before it gives up looking for matches.
constexpr int64_t kPrefixScan = 50'000;
// The most rows SanctionsOfASN returns. Its query asks for one more, which shows that something
// was left out.
constexpr int64_t kPerASN = 200'000;
// How many of the newest sanctions ConvictedSince means to sum up; its query also lets one more in
// to detect the cut.
constexpr int64_t kWindow = 1'000'000;

// Drops the count of written rows, so an UPDATE that matched nothing is a success.
Status Done(Result<sql::Written> w) {
  if (!w) return Fail(std::move(w.error()));
  return {};
}

// The first text after every text that begins with head, for a range on an
// index; empty when there is none.
std::string After(std::string head) {
  // Raises the last byte: "192.0.2." gives "192.0.2/". A byte of 0xff cannot be raised, so it is
  // dropped and the one before it is raised instead.
  while (!head.empty()) {
    unsigned char last = static_cast<unsigned char>(head.back());
    if (last < 0xff) {
      head.back() = static_cast<char>(last + 1);
      return head;
    }
    head.pop_back();
  }
  return head;
}

// ASCII only, which is the range where SQLite's LIKE ignores case by default.
constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

}  // namespace

// Errors come back in Err beside the map, so a caller has to check Err before reading a missing
// value as not banned.
BannedMachines Store::BannedAmong(const std::vector<std::string>& values, const timeutil::Time& now,
                                  const std::optional<std::vector<std::string>>& agents) {
  BannedMachines out;
  // No agents argument means every machine; an empty list means no machine, and the answer is
  // empty without a query.
  if (values.empty() || (agents && agents->empty())) return out;
  // Arguments are bound by position: the values, then the time, then the agents, in the order
  // their question marks appear in the text.
  std::vector<sql::Arg> args;
  for (const auto& v : values) args.emplace_back(v);
  args.emplace_back(now.Unix());
  // DISTINCT names a machine once even if it holds several sanctions on the value. The end is
  // compared as well because a row can still be marked active after its end has passed.
  std::string q = Sprintf(
      "SELECT DISTINCT value, agent FROM sanctions WHERE value IN (%s) AND state = 'active' AND "
      "enforced = 1 AND end_at > ?",
      placeholders(values.size()));
  if (agents) {
    q += Sprintf(" AND agent IN (%s)", placeholders(agents->size()));
    for (const auto& a : *agents) args.emplace_back(a);
  }
  auto rows = db_->Query(q, args);
  if (!rows) {
    out.Err = Fail(std::move(rows.error()));
    return out;
  }
  out.Err = rows->Each([&](sql::Rows& r) { out.Banned[r.Text(0)].push_back(r.Text(1)); });
  return out;
}

// Counts values, not rows: an address banned on three machines counts once.
Result<int64_t> Store::SanctionsUnder(std::string_view head, const timeutil::Time& since) {
  // The head is text, not a pattern. The range lets the value index narrow
  // the scan; it stops before the first letter, which LIKE matches in
  // either case.
  std::string pattern = like(head) + "%";
  // Without a letter find_first_of gives npos and the whole head is used. "2001:db8:" is cut to
  // "2001:", so the range runs up to "2001;" and LIKE sorts out the rest.
  std::string lo(head.substr(0, std::min(head.size(), head.find_first_of(kLetters))));
  std::string hi = After(lo);
  std::vector<sql::Arg> args{pattern, since.Unix(), lo};
  std::string q =
      "SELECT count(DISTINCT value) FROM sanctions WHERE value LIKE ? ESCAPE '\\' AND start_at >= "
      "? AND value >= ?";
  // An empty head, or one that starts with a letter, leaves lo empty and has no upper bound. The
  // lower bound then admits every text and LIKE alone decides.
  if (!hi.empty()) {
    q += " AND value < ?";
    args.emplace_back(hi);
  }
  int64_t n = 0;
  if (auto s = db_->QueryRow(q, args, n); !s) return Fail(std::move(s.error()));
  return n;
}

// Pages by id: passing the last id received as after continues behind it, since the comparison is
// strict and the order ascending. A limit below 1 means 200.
Result<std::vector<Sanction>> Store::UnreportedAfter(uint64_t after,
                                                     const std::vector<std::string>& agents,
                                                     int limit) {
  if (agents.empty()) return std::vector<Sanction>();
  if (limit < 1) limit = 200;
  // The unary pluses keep the agent and report-state conditions from
  // choosing an index: the scan follows the ids, the rest only filters.
  std::vector<sql::Arg> args{after};
  for (const auto& a : agents) args.emplace_back(a);
  args.emplace_back(limit);
  auto rows = db_->Query(
      Sprintf("SELECT %s FROM sanctions WHERE id > ? AND enforced = 1 AND +report_state = '' AND "
              "report_by = '' AND %s AND +agent IN (%s) ORDER BY id LIMIT ?",
              kSanctionColumns, kNoCopies, placeholders(agents.size())),
      args);
  if (!rows) return Fail(std::move(rows.error()));
  auto out = scanSanctions(*rows);
  if (!out) return out;
  // Runs one more query per sanction, so the limit also bounds the number of these.
  if (auto s = withFields(*out); !s) return Fail(std::move(s.error()));
  return out;
}

// Finds addresses that were hit again more than delay after the controller reported them. The
// oldest hit comes first, and since is compared with the last hit, not with the start of the ban.
Result<std::vector<Sanction>> Store::RenewedReports(const timeutil::Time& since,
                                                    const std::vector<std::string>& agents,
                                                    int limit, timeutil::Duration delay) {
  // A part of a second is cut off, as report_at and last_hit are compared in whole seconds.
  int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(delay).count();
  // A delay of zero or less switches renewal off instead of matching every later hit.
  if (agents.empty() || delay <= timeutil::Duration::zero()) return std::vector<Sanction>();
  if (limit < 1) limit = 50;
  std::vector<sql::Arg> args;
  for (const auto& a : agents) args.emplace_back(a);
  args.emplace_back(since.Unix());
  args.emplace_back(seconds);
  args.emplace_back(limit);
  auto rows = db_->Query(
      Sprintf("SELECT %s FROM sanctions WHERE report_state = 'sent' AND report_by = 'controller' "
              "AND enforced = 1 AND %s AND +agent IN (%s) AND last_hit > ? AND last_hit > "
              "report_at + ? ORDER BY last_hit LIMIT ?",
              kSanctionColumns, schema::kOwnOnly, placeholders(agents.size())),
      args);
  if (!rows) return Fail(std::move(rows.error()));
  auto out = scanSanctions(*rows);
  if (!out) return out;
  if (auto s = withFields(*out); !s) return Fail(std::move(s.error()));
  return out;
}

// Marks the report as the controller's own, which is what ControllerReported, RenewedReports and
// WithdrawControllerReports select by. An unknown id changes nothing and is no error.
Status Store::SettleReport(uint64_t id, std::string_view state, std::string_view detail,
                           int64_t score, const timeutil::Time& at) {
  auto st = Done(db_->Exec(
      "UPDATE sanctions SET report_state = ?, report_at = ?, report_detail = ?, report_score = ?, "
      "report_by = 'controller' WHERE id = ?",
      {state, at.Unix(), detail, score, id}));
  // The report state travels with fleet copies: what a hook holds is stale.
  if (st) committed(resetCommit());
  return st;
}

Result<bool> Store::ControllerReported(std::string_view value) {
  int64_t n = 0;
  // EXISTS yields exactly one row, 0 or 1, so a value that was never reported is not mistaken for
  // a failed read.
  if (auto s = db_->QueryRow(
          "SELECT EXISTS (SELECT 1 FROM sanctions WHERE value = ? AND report_by = 'controller' "
          "AND report_state = 'sent')",
          {value}, n);
      !s) {
    return Fail(std::move(s.error()));
  }
  return n != 0;
}

// Covers every row of the value, on all machines, but leaves reports made by the machines
// themselves alone. report_by stays 'controller', so ReportCounts goes on counting these rows, now
// as withdrawn. A second call finds nothing in 'sent'.
Status Store::WithdrawControllerReports(std::string_view value, std::string_view detail,
                                        const timeutil::Time& at) {
  auto st = Done(db_->Exec(
      "UPDATE sanctions SET report_state = 'withdrawn', report_at = ?, report_detail = ? WHERE "
      "value = ? AND report_by = 'controller' AND report_state = 'sent'",
      {at.Unix(), detail, value}));
  if (st) committed(resetCommit());
  return st;
}

// A state no row is in has no entry, rather than an entry of 0.
Result<std::map<std::string, int64_t>> Store::ReportCounts() {
  auto rows = db_->Query(
      "SELECT report_state, count(*) FROM sanctions WHERE report_by = 'controller' GROUP BY "
      "report_state");
  if (!rows) return Fail(std::move(rows.error()));
  std::map<std::string, int64_t> out;
  if (auto s = rows->Each([&](sql::Rows& r) { out[r.Text(0)] = r.Int(1); }); !s) {
    return Fail(std::move(s.error()));
  }
  return out;
}

// SQL narrows by network and time; whether a value lies in the prefix is decided here, since
// values are stored as text.
Result<PrefixSanctions> Store::SanctionsInPrefix(uint32_t asn, const net::Prefix& prefix,
                                                 const timeutil::Time& since, int limit) {
  if (limit <= 0) limit = 200;
  // This LIMIT bounds the rows read, while the limit argument bounds the matches kept by the loop
  // below.
  auto rows = db_->Query(
      Sprintf("SELECT %s FROM sanctions WHERE asn = ? AND start_at >= ? ORDER BY start_at DESC, "
              "id DESC LIMIT ?",
              kSanctionColumns),
      {asn, since.Unix(), kPrefixScan});
  if (!rows) return Fail(std::move(rows.error()));
  PrefixSanctions out;
  int64_t read = 0;
  while (static_cast<int64_t>(out.Sanctions.size()) < limit) {
    auto more = rows->Next();
    if (!more) return Fail(std::move(more.error()));
    if (!*more) break;
    ++read;
    // The value's position in kSanctionColumns; a change to that column list has to keep this
    // number in step.
    std::string_view v = rows->TextView(3);
    net::Prefix p;
    if (auto pp = net::ParsePrefix(v)) {
      p = *pp;
    } else if (auto a = net::ParseAddr(v)) {
      // A single address becomes a prefix of full length, /32 for IPv4, so one test serves both
      // forms.
      p = net::Prefix(*a, a->BitLen());
    } else {
      continue;
    }
    if (p.Bits() >= prefix.Bits() && prefix.Contains(p.addr())) {
      out.Sanctions.push_back(scanSanction(*rows));
    }
  }
  // Also set when exactly 50,000 rows exist, since the loop cannot tell whether more would follow.
  // It stays false if the match limit ended the loop earlier.
  out.Capped = read >= kPrefixScan;
  return out;
}

// Gives one row per sanction, newest first, so a value banned by three machines appears three
// times.
Result<NetworkRows> Store::SanctionsOfASN(uint32_t asn, const timeutil::Time& since,
                                          const timeutil::Time& now) {
  // Built once for all calls: just constants go into the text, and what varies is bound.
  static const std::string q = Sprintf(
      "SELECT value, hits, end_at, state = 'active', enforced FROM sanctions INDEXED BY "
      "sanctions_asn_start WHERE asn = ? AND start_at >= ? AND %s AND %s ORDER BY "
      "start_at DESC LIMIT ?",
      kNoCopies, kNoManualRanges);
  auto rows = db_->Query(q, {asn, since.Unix(), kPerASN + 1});
  if (!rows) return Fail(std::move(rows.error()));
  NetworkRows out;
  const int64_t t = now.Unix();
  auto s = rows->Each([&](sql::Rows& r) {
    // Row 200,001 is never stored; its arrival alone sets Capped.
    if (static_cast<int64_t>(out.Rows.size()) >= kPerASN) {
      out.Capped = true;
      return;
    }
    NetworkRow& x = out.Rows.emplace_back();
    x.Value = r.Text(0);
    x.Hits = r.Int(1);
    x.Enforced = r.Int(4) == 1;
    // Takes all three: a ban in force on the machine, still marked active, and with its end after
    // now.
    x.Active = x.Enforced && r.Int(3) != 0 && r.Int(2) > t;
  });
  if (!s) return Fail(std::move(s.error()));
  return out;
}

// Folds the sanctions of a value into one row. Where they disagree the larger ASN and the country
// later in text order win, so FR is taken over DE; hits are added up.
Result<NetworkRows> Store::ConvictedSince(const timeutil::Time& since) {
  // The LIMIT sits in the inner query, before grouping, so it keeps the newest sanctions and not
  // an arbitrary set of values.
  auto rows = db_->Query(
      Sprintf("SELECT value, max(asn), max(country), sum(hits), count(*) FROM (SELECT value, "
              "asn, country, hits FROM sanctions INDEXED BY sanctions_start WHERE start_at >= ? "
              "AND enforced = 1 AND asn != 0 AND %s AND %s ORDER BY start_at DESC LIMIT ?) GROUP "
              "BY value",
              kNoCopies, kNoManualRanges),
      {since.Unix(), kWindow + 1});
  if (!rows) return Fail(std::move(rows.error()));
  NetworkRows out;
  int64_t total = 0;
  auto s = rows->Each([&](sql::Rows& r) {
    NetworkRow x;
    x.Value = r.Text(0);
    x.ASN = static_cast<uint32_t>(r.Int(1));
    x.Country = r.Text(2);
    x.Hits = r.Int(3);
    x.Enforced = true;
    // The group counts add up to the number of sanctions the inner query let through; 1,000,001
    // means the window was cut.
    total += r.Int(4);
    out.Rows.push_back(std::move(x));
  });
  if (!s) return Fail(std::move(s.error()));
  out.Capped = total > kWindow;
  return out;
}

}  // namespace mw::store
