// The reputation provider's last answer per address, and the alerts raised
// for the fleet's own addresses.
#include "store/store.h"

namespace mw::store {

// Keeps one row per address: a second save for the same value replaces every other column, so
// nothing of the earlier answer remains.
Status Store::SaveReputation(const store::Reputation& r) {
  // An address never reported is stored as 0, which the reading side turns back into an unset
  // time.
  int64_t last = r.LastReported.IsZero() ? 0 : r.LastReported.Unix();
  auto w = db_->Exec(
      "INSERT INTO reputation (value, score, reports, users, last_reported, isp, usage, domain, "
      "country, tor, whitelisted, checked_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (value) DO UPDATE SET score = excluded.score, reports = excluded.reports, "
      "users = excluded.users, last_reported = excluded.last_reported, isp = excluded.isp, "
      "usage = excluded.usage, domain = excluded.domain, country = excluded.country, "
      "tor = excluded.tor, whitelisted = excluded.whitelisted, checked_at = excluded.checked_at",
      {r.Value, r.Score, r.Reports, r.Users, last, r.ISP, r.Usage, r.Domain, r.Country, r.Tor,
       r.Whitelisted, r.CheckedAt.Unix()});
  if (!w) return Fail(std::move(w.error()));
  return {};
}

// Scan fills by position, so its arguments must follow the order of the SELECT. An address not yet
// looked up is an empty optional, not an error.
Result<std::optional<Reputation>> Store::Reputation(std::string_view value) {
  auto rows = db_->Query(
      "SELECT value, score, reports, users, last_reported, isp, usage, domain, country, tor, "
      "whitelisted, checked_at FROM reputation WHERE value = ?",
      {value});
  if (!rows) return Fail(std::move(rows.error()));
  auto more = rows->Next();
  if (!more) return Fail(std::move(more.error()));
  if (!*more) return std::optional<store::Reputation>();
  store::Reputation r;
  // The times and flags are read as integers first and converted below.
  int64_t last = 0, checked = 0, tor = 0, white = 0;
  rows->Scan(r.Value, r.Score, r.Reports, r.Users, last, r.ISP, r.Usage, r.Domain, r.Country, tor,
             white, checked);
  if (last > 0) r.LastReported = timeutil::Time::Unix(last);
  r.CheckedAt = timeutil::Time::Unix(checked);
  r.Tor = tor != 0;
  r.Whitelisted = white != 0;
  return std::optional<store::Reputation>(std::move(r));
}

// Having no alert is a normal answer, returned as a default state; Found is set only when a row
// was read.
Result<ReputationAlertState> Store::ReputationAlert(std::string_view value) {
  ReputationAlertState out;
  int64_t at = 0;
  auto s = db_->QueryRow("SELECT score, at FROM reputation_alerts WHERE value = ?", {value},
                         out.Score, at);
  if (!s) {
    if (s.error().Is(sql::kNoRows)) return ReputationAlertState{};
    return Fail(std::move(s.error()));
  }
  out.At = timeutil::Time::Unix(at);
  out.Found = true;
  return out;
}

// An address has at most one alert, so a new one overwrites the score and time of the last.
Status Store::SetReputationAlert(std::string_view value, int score, const timeutil::Time& at) {
  auto w = db_->Exec(
      "INSERT INTO reputation_alerts (value, score, at) VALUES (?, ?, ?) "
      "ON CONFLICT (value) DO UPDATE SET score = excluded.score, at = excluded.at",
      {value, score, at.Unix()});
  if (!w) return Fail(std::move(w.error()));
  return {};
}

// Clearing an address that has no alert succeeds too, as the number of deleted rows is not
// checked.
Status Store::ClearReputationAlert(std::string_view value) {
  auto w = db_->Exec("DELETE FROM reputation_alerts WHERE value = ?", {value});
  if (!w) return Fail(std::move(w.error()));
  return {};
}

}  // namespace mw::store
