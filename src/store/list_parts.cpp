// The prefixes offenders lists block, kept with when each entered and left
// the list and when it was reported to its network.
#include <set>

#include "store/store.h"

namespace mw::store {
namespace {

// queryParts reads these columns by position, 0 to 8, so a column added or moved here has to
// change there as well. The text ends in a space because callers append their WHERE clause
// directly.
constexpr std::string_view kPartColumns =
    "SELECT list, prefix, asn, as_name, since, until, attackers, share, reported_at "
    "FROM list_parts ";

// The table writes 0 for "still standing" in until and for "not reported" in reported_at. Turning
// that into an empty Time lets callers test IsZero() instead of meeting a date in 1970.
timeutil::Time TimeOrZero(int64_t sec) {
  return sec > 0 ? timeutil::Time::Unix(sec) : timeutil::Time{};
}

Status Done(Result<sql::Written> w) {
  if (!w) return Fail(std::move(w.error()));
  return {};
}

}  // namespace

// q has to select exactly kPartColumns. Rows come out in the order the query gives them, and an
// error while stepping discards those already read.
Result<std::vector<ListPart>> Store::queryParts(std::string_view q, sql::Args args) {
  auto rows = db_->Query(q, args);
  if (!rows) return Fail(std::move(rows.error()));
  std::vector<ListPart> out;
  auto s = rows->Each([&](sql::Rows& r) {
    ListPart p;
    p.List = r.Text(0);
    p.Prefix = r.Text(1);
    p.ASN = static_cast<uint32_t>(r.Int(2));
    p.ASName = r.Text(3);
    p.Since = timeutil::Time::Unix(r.Int(4));
    p.Until = TimeOrZero(r.Int(5));
    p.Attackers = r.Int(6);
    p.Share = r.Real(7);
    p.ReportedAt = TimeOrZero(r.Int(8));
    out.push_back(std::move(p));
  });
  if (!s) return Fail(std::move(s.error()));
  return out;
}

// Brings the list's standing rows in line with parts in one transaction: prefixes in both are
// refreshed, new ones inserted, missing ones closed. An empty parts therefore closes the whole
// list. A return before Commit keeps none of the pass.
Result<ListPartChanges> Store::SetListParts(std::string_view list, const timeutil::Time& now,
                                            const std::vector<ListPart>& parts) {
  auto tx = db_->Begin();
  if (!tx) return Fail(std::move(tx.error()));
  struct Standing {
    int64_t id = 0;
    ListPart part;
  };
  // Standing rows by prefix, read in full before the first write, so rows inserted below are never
  // taken for earlier ones. The id ties each later update to this very row.
  std::map<std::string, Standing> standing;
  {
    auto rows = tx->Query(
        "SELECT id, prefix, asn, as_name, since, attackers, share, reported_at FROM list_parts "
        "WHERE list = ? AND until = 0",
        {list});
    if (!rows) return Fail(std::move(rows.error()));
    auto s = rows->Each([&](sql::Rows& r) {
      Standing x;
      x.id = r.Int(0);
      x.part.List = std::string(list);
      x.part.Prefix = r.Text(1);
      x.part.ASN = static_cast<uint32_t>(r.Int(2));
      x.part.ASName = r.Text(3);
      x.part.Since = timeutil::Time::Unix(r.Int(4));
      x.part.Attackers = r.Int(5);
      x.part.Share = r.Real(6);
      x.part.ReportedAt = TimeOrZero(r.Int(7));
      standing.emplace(x.part.Prefix, std::move(x));
    });
    if (!s) return Fail(std::move(s.error()));
  }
  // One time for the whole pass, so its entries and departures share the same second.
  const int64_t t = now.Unix();
  ListPartChanges out;
  std::set<std::string> present;
  for (const ListPart& p : parts) {
    present.insert(p.Prefix);
    // A prefix that stays keeps its since and reported_at; only the network and the figures
    // change. One that entered at 100 and is seen again at 110 still has since = 100, and appears
    // in neither Entered nor Left.
    if (auto it = standing.find(p.Prefix); it != standing.end()) {
      if (auto s = Done(tx->Exec(
              "UPDATE list_parts SET asn = ?, as_name = ?, attackers = ?, share = ? WHERE id = ?",
              {p.ASN, p.ASName, p.Attackers, p.Share, it->second.id}));
          !s) {
        return Fail(std::move(s.error()));
      }
      continue;
    }
    if (auto s = Done(tx->Exec(
            "INSERT INTO list_parts (list, prefix, asn, as_name, since, until, attackers, share, "
            "reported_at) VALUES (?, ?, ?, ?, ?, 0, ?, ?, 0)",
            {list, p.Prefix, p.ASN, p.ASName, t, p.Attackers, p.Share}));
        !s) {
      return Fail(std::move(s.error()));
    }
    // The caller's List and times are overwritten to match the inserted row, so stale values in p
    // do not reach the result.
    ListPart entered = p;
    entered.List = std::string(list);
    entered.Since = now;
    entered.Until = {};
    entered.ReportedAt = {};
    out.Entered.push_back(std::move(entered));
  }
  // What is left over has gone from the list. Left comes out in prefix order, with the figures of
  // the last pass that saw each prefix.
  for (auto& [prefix, x] : standing) {
    if (present.contains(prefix)) continue;
    if (auto s = Done(tx->Exec("UPDATE list_parts SET until = ? WHERE id = ?", {t, x.id})); !s) {
      return Fail(std::move(s.error()));
    }
    x.part.Until = now;
    out.Left.push_back(std::move(x.part));
  }
  if (auto s = tx->Commit(); !s) return Fail(std::move(s.error()));
  return out;
}

// The condition on until leaves earlier ends untouched; a list with no standing rows counts as
// success.
Status Store::CloseListParts(std::string_view list, const timeutil::Time& now) {
  return Done(db_->Exec("UPDATE list_parts SET until = ? WHERE list = ? AND until = 0",
                        {now.Unix(), list}));
}

Result<std::vector<std::string>> Store::StandingListNames() {
  auto rows = db_->Query("SELECT DISTINCT list FROM list_parts WHERE until = 0");
  if (!rows) return Fail(std::move(rows.error()));
  std::vector<std::string> out;
  if (auto s = rows->Each([&](sql::Rows& r) { out.push_back(r.Text(0)); }); !s) {
    return Fail(std::move(s.error()));
  }
  return out;
}

// Marks in one transaction, all or none. A prefix without a standing row matches nothing and is no
// error, so a past stay is never marked.
Status Store::MarkPartsReported(std::string_view list, const std::vector<std::string>& prefixes,
                                const timeutil::Time& at) {
  if (prefixes.empty()) return {};
  auto tx = db_->Begin();
  if (!tx) return Fail(std::move(tx.error()));
  for (const std::string& p : prefixes) {
    if (auto s = Done(tx->Exec(
            "UPDATE list_parts SET reported_at = ? WHERE list = ? AND prefix = ? AND until = 0",
            {at.Unix(), list, p}));
        !s) {
      return s;
    }
  }
  return tx->Commit();
}

// Past parts come latest end first, with id separating those closed by the same pass; standing
// ones come by most attackers, then prefix.
Result<std::vector<ListPart>> Store::ListParts(std::string_view list, bool past, int limit) {
  if (past) {
    return queryParts(std::string(kPartColumns) +
                          "WHERE list = ? AND until > 0 ORDER BY until DESC, id DESC LIMIT ?",
                      {list, limit});
  }
  return queryParts(std::string(kPartColumns) +
                        "WHERE list = ? AND until = 0 ORDER BY attackers DESC, prefix LIMIT ?",
                    {list, limit});
}

Result<std::map<std::string, std::map<std::string, ListPart>>> Store::StandingParts() {
  auto parts = queryParts(std::string(kPartColumns) + "WHERE until = 0", {});
  if (!parts) return Fail(std::move(parts.error()));
  std::map<std::string, std::map<std::string, ListPart>> out;
  for (ListPart& p : *parts) {
    // The keys are copies, so that the part moved into the map keeps its own List and Prefix.
    std::string list = p.List, prefix = p.Prefix;
    out[std::move(list)][std::move(prefix)] = std::move(p);
  }
  return out;
}

// Looks across all lists, at standing parts only, and keeps each list's parts together.
Result<std::vector<ListPart>> Store::PartsOfNetwork(uint32_t asn) {
  return queryParts(std::string(kPartColumns) +
                        "WHERE asn = ? AND until = 0 ORDER BY list, attackers DESC, prefix",
                    {asn});
}

}  // namespace mw::store
