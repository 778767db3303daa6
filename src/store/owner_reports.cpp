// The owner-report log: every mail to a network's abuse desk, its counts and
// look-ups; the feed the report pass walks; desks that unsubscribed and
// desks whose mail servers keep delaying our mail.
#include <libpsl.h>

#include "base/format.h"
#include "json/writer.h"
#include "store/store.h"
#include "text/text.h"

namespace mw::store {
namespace {

// The column order is a contract with the Scan call in queryOwnerReports: a column added here
// needs its variable at the same place there. The trailing space lets a clause be appended
// directly.
constexpr std::string_view kReportColumns =
    "SELECT id, sanction_id, asn, value, agent, rule, recipient, format, sent_at, message_id, "
    "outcome, detail, by, report_id, kind, subject, body FROM owner_reports ";

// Reads a single value. The query has to yield a row, as no row comes back as an error; the
// callers use count and EXISTS, which give one even over an empty table.
template <class T>
Result<T> One(std::string_view q, sql::Pool& db, sql::Args args) {
  T v{};
  if (auto s = db.QueryRow(q, args, v); !s) return Fail(std::move(s.error()));
  return v;
}

// Turns bound texts into query arguments in the same order, so that arguments of other types can
// be added after them.
std::vector<sql::Arg> Bind(const std::vector<std::string>& texts) {
  return std::vector<sql::Arg>(texts.begin(), texts.end());
}

// Narrows a list to its first row. An error stays an error and an empty list becomes an empty
// optional, so callers can tell "not found" from "could not look".
Result<std::optional<OwnerReport>> First(Result<std::vector<OwnerReport>> list) {
  if (!list) return Fail(std::move(list.error()));
  if (list->empty()) return std::optional<OwnerReport>();
  return std::optional<OwnerReport>(std::move(list->front()));
}

// Drops the write's result and keeps only success or failure. An UPDATE or DELETE that matched no
// row therefore counts as success in the methods that use it.
Status Done(Result<sql::Written> w) {
  if (!w) return Fail(std::move(w.error()));
  return {};
}

// Reports with outcome "sent" since then, of the AS (0: of all), read on db
// (a pool or the open write transaction). From a UTC midnight the per-day
// counts that the triggers keep answer in a few steps; any other time
// counts the rows.
template <class DB>
Result<int64_t> sentSince(DB& db, uint32_t asn, const timeutil::Time& since) {
  const int64_t at = since.Unix();
  int64_t n = 0;
  Status s;
  // Unix time has no leap seconds, so a multiple of 86400 is a UTC midnight: 172800 takes the
  // per-day tables, 172801 counts rows. The day column is compared with the same seconds, so it
  // holds the day's first second.
  if (at % 86400 == 0) {
    // A sum over no rows is NULL in SQL, and coalesce turns that into 0 for a period without
    // reports.
    s = asn == 0 ? db.QueryRow("SELECT coalesce(sum(n), 0) FROM owner_reports_day WHERE day >= ?",
                               {at}, n)
                 : db.QueryRow(
                       "SELECT coalesce(sum(n), 0) FROM owner_reports_asn_day "
                       "WHERE asn = ? AND day >= ?",
                       {asn, at}, n);
  } else {
    // A day's total can't be split at an hour, so any other start time has to look at the rows
    // themselves.
    s = asn == 0 ? db.QueryRow(
                       "SELECT count(*) FROM owner_reports WHERE outcome = 'sent' AND sent_at >= ?",
                       {at}, n)
                 : db.QueryRow(
                       "SELECT count(*) FROM owner_reports WHERE outcome = 'sent' AND asn = ? AND "
                       "sent_at >= ?",
                       {asn, at}, n);
  }
  if (!s) return Fail(std::move(s.error()));
  return n;
}

}  // namespace

// Gives the wider domain an organisation registered, or "" when there is none.
// "mail.abuse.example.com" gives "example.com". For "abuse.example.co.uk" the last two labels are
// "co.uk", a public suffix, so the registrable domain "example.co.uk" is returned instead.
// "example.co.uk" itself gives "", as nothing wider belongs to the same owner.
std::string parentDomain(std::string_view domain) {
  std::string d = text::ToLower(text::TrimSpace(domain));
  size_t last = d.rfind('.');
  // Without a dot there is no parent. A dot at position 0 is turned away here too, since last - 1
  // would wrap round in the search below.
  if (last == std::string::npos || last == 0) return "";
  size_t second = d.rfind('.', last - 1);
  if (second == std::string::npos) return "";  // two labels: nothing wider
  std::string two = d.substr(second + 1);
  const psl_ctx_t* psl = psl_builtin();
  // Where the library has no built-in suffix list, the last two labels have to do.
  if (psl == nullptr || !psl_is_public_suffix(psl, two.c_str())) return two;
  const char* reg = psl_registrable_domain(psl, d.c_str());
  // A null result means that the name is itself a public suffix. An equal one means that it's
  // already the registrable domain. Neither has a parent to widen to.
  if (reg == nullptr || d == reg) return "";
  return reg;
}

std::string atDomain(std::string_view column, std::string_view domain,
                     std::vector<std::string>& args) {
  std::string d = like(text::ToLower(text::TrimSpace(domain)));
  args.push_back("%@" + d);
  args.push_back("%." + d);
  return Sprintf("(%s LIKE ? ESCAPE '\\' OR %s LIKE ? ESCAPE '\\')", column, column);
}

void DeskUnsubscribe::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("email", Email);
  w.Field("at", At.UTC());
  w.Field("via", Via);
  w.EndObject();
}

void DeskFailing::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("email", Email);
  w.Field("since", Since.UTC());
  w.Field("last_at", LastAt.UTC());
  w.Field("count", Count);
  w.Field("reason", Reason);
  // No networks is written as null and not as an empty list, so a reader of this JSON has to
  // accept both null and an array.
  if (ASNs.empty()) {
    w.Field("asns", nullptr);
  } else {
    w.Field("asns", ASNs);
  }
  w.Field("acked", Acked);
  w.EndObject();
}

// Logs a report as it stands, with the outcome the caller gives and none of the limits that
// ReserveOwnerReports applies. The recipient is stored in its deskAddress form because the
// look-ups compare against that form; a row written without it could be missed by them.
Result<uint64_t> Store::AddOwnerReport(const OwnerReport& r) {
  auto w = db_->Exec(
      "INSERT INTO owner_reports (sanction_id, asn, value, agent, rule, recipient, format, "
      "sent_at, message_id, outcome, detail, by, report_id, kind, subject, body) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {r.SanctionID, r.ASN, r.Value, r.Agent, r.Rule, deskAddress(r.Recipient), r.Format,
       r.SentAt.Unix(), r.MessageID, r.Outcome, r.Detail, r.By, r.ReportID, r.Kind, r.Subject,
       r.Body});
  if (!w) return Fail(std::move(w.error()));
  return static_cast<uint64_t>(w->last_id);
}

// Checks the limits and logs the reports in one write transaction, before the mail goes out, so
// that another reservation can't use the same room between the count and the insert. A refusal is
// not an error: the call succeeds with Refused set, and it returns without a commit. The IDs put
// in rows count only if the call succeeds and nothing was refused. SettleOwnerReports later
// records how the delivery went.
Result<OwnerReservation> Store::ReserveOwnerReports(std::vector<OwnerReport>& rows,
                                                    const OwnerReportChecks& c) {
  OwnerReservation out;
  // Besides saving a transaction, this makes rows.front() valid in the network check below.
  if (rows.empty()) return out;
  auto tx = beginWrite();
  if (!tx) return Fail(std::move(tx.error()));
  // The window is the 24 hours before c.Now, not the calendar day: with Now at 200000 it begins at
  // 113600. Only the outcome "sent" blocks, so a value whose report failed or bounced may be
  // reported again.
  if (c.OnceADay) {
    for (const OwnerReport& r : rows) {
      bool sent = false;
      if (auto s = tx->QueryRow("SELECT EXISTS (SELECT 1 FROM owner_reports WHERE value = ? AND "
                                "outcome = 'sent' AND sent_at >= ?)",
                                {r.Value, c.Now.Add(-24 * timeutil::kHour).Unix()}, sent);
          !s) {
        return Fail(std::move(s.error()));
      }
      // Goes on through all rows before refusing, so the caller can name each value concerned and
      // not just the first.
      if (sent) out.Values.push_back(r.Value);
    }
    if (!out.Values.empty()) {
      out.Refused = ReportRefusal::kReportedToday;
      return out;
    }
  }
  auto count = [&](std::string_view q, sql::Args args) -> Result<int64_t> {
    int64_t n = 0;
    if (auto s = tx->QueryRow(q, args, n); !s) return Fail(std::move(s.error()));
    return n;
  };
  // A limit of 0 or less is off. Otherwise, reaching the limit is enough to refuse: with Daily at
  // 10, ten sent reports stop the next one.
  if (c.Daily > 0) {
    // Reads through the open transaction, so the count and the inserts below see the same state. A
    // DayStart at UTC midnight lets it use the per-day totals.
    auto n = sentSince(*tx, 0, c.DayStart);
    if (!n) return Fail(std::move(n.error()));
    if (*n >= c.Daily) {
      out.Refused = ReportRefusal::kDailyLimit;
      return out;
    }
  }
  if (c.PerNetwork > 0) {
    // The first row speaks for the whole batch, so the rows should be of one network. An ASN of 0
    // would count the reports of all networks, as sentSince reads 0 that way.
    auto n = sentSince(*tx, rows.front().ASN, c.DayStart);
    if (!n) return Fail(std::move(n.error()));
    if (*n >= c.PerNetwork) {
      out.Refused = ReportRefusal::kNetworkLimit;
      return out;
    }
  }
  // Stricter than the once-a-day check: it has no time window and no test of the outcome, so an
  // earlier report that failed or bounced also blocks the same value to the same desk.
  if (c.NotTwiceTo) {
    for (const OwnerReport& r : rows) {
      auto n = count("SELECT count(*) FROM owner_reports WHERE value = ? AND recipient = ?",
                     {r.Value, deskAddress(r.Recipient)});
      if (!n) return Fail(std::move(n.error()));
      if (*n > 0) out.Values.push_back(r.Value);
    }
    if (!out.Values.empty()) {
      out.Refused = ReportRefusal::kAlreadySentTo;
      return out;
    }
  }
  // The rows go in as "sent" with kDelivering as the detail. The outcome makes them count towards
  // the limits from the commit on, and the detail marks them as not yet settled. The same two
  // values are copied back to the caller's rows, while the recipient there keeps the form the
  // caller gave it.
  for (OwnerReport& r : rows) {
    auto w = tx->Exec(
        "INSERT INTO owner_reports (sanction_id, asn, value, agent, rule, recipient, format, "
        "sent_at, message_id, outcome, detail, by, report_id, kind, subject, body) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'sent', ?, ?, ?, ?, ?, ?)",
        {r.SanctionID, r.ASN, r.Value, r.Agent, r.Rule, deskAddress(r.Recipient), r.Format,
         r.SentAt.Unix(), r.MessageID, kDelivering, r.By, r.ReportID, r.Kind, r.Subject, r.Body});
    if (!w) return Fail(std::move(w.error()));
    r.ID = static_cast<uint64_t>(w->last_id);
    r.Outcome = "sent";
    r.Detail = std::string(kDelivering);
  }
  if (auto s = tx->Commit(); !s) return Fail(std::move(s.error()));
  return out;
}

// Records the result of a delivery for all its reports in one transaction, so they change together
// or not at all. Writing the detail also takes away the kDelivering mark. With "failed" the rows
// no longer stop a new report under the once-a-day check, though they still do under the check for
// the same desk. An id without a row is passed over.
Status Store::SettleOwnerReports(const std::vector<uint64_t>& ids, bool sent,
                                 std::string_view detail) {
  if (ids.empty()) return {};
  auto tx = beginWrite();
  if (!tx) return Fail(std::move(tx.error()));
  for (uint64_t id : ids) {
    auto w = tx->Exec("UPDATE owner_reports SET outcome = ?, detail = ? WHERE id = ?",
                      {std::string_view(sent ? "sent" : "failed"), detail, id});
    if (!w) return Fail(std::move(w.error()));
  }
  return tx->Commit();
}

// Replaces the detail of reports that were reserved but never settled and returns how many there
// were. The outcome stays "sent", so they go on counting towards the limits. It can't tell an
// interrupted delivery from one still under way, so it belongs at a time when none is running.
Result<int64_t> Store::SettleUndelivered(std::string_view detail) {
  auto w = db_->Exec("UPDATE owner_reports SET detail = ? WHERE outcome = 'sent' AND detail = ?",
                     {detail, kDelivering});
  if (!w) return Fail(std::move(w.error()));
  return w->changes;
}

// Changes the outcome whatever it was before. From then on the report is no longer "sent" for
// OwnerReportedSince, so it doesn't hold back a new report on the value.
Status Store::MarkOwnerReportBounced(uint64_t id, std::string_view detail) {
  return Done(db_->Exec("UPDATE owner_reports SET outcome = 'bounced', detail = ? WHERE id = ?",
                        {detail, id}));
}

// An asn of 0 means all networks. A since at UTC midnight is the cheap case, as sentSince can then
// add up daily totals.
Result<int64_t> Store::OwnerReportsSent(uint32_t asn, const timeutil::Time& since) {
  return sentSince(reader(), asn, since);
}

// Counts only reports whose outcome is "sent", the same rule as the once-a-day check in
// ReserveOwnerReports but with the caller's own start time.
Result<bool> Store::OwnerReportedSince(std::string_view value, const timeutil::Time& since) {
  return One<bool>(
      "SELECT EXISTS (SELECT 1 FROM owner_reports WHERE value = ? AND outcome = 'sent' AND "
      "sent_at >= ?)",
      reader(), {value, since.Unix()});
}

// Any report to that desk counts, whatever its outcome or age, which matches the NotTwiceTo check.
// As this reads outside a write transaction, the answer can be out of date by the time mail is
// sent; the check in ReserveOwnerReports is the binding one.
Result<bool> Store::OwnerReportedTo(std::string_view value, std::string_view recipient) {
  return One<bool>("SELECT EXISTS (SELECT 1 FROM owner_reports WHERE value = ? AND recipient = ?)",
                   reader(), {value, deskAddress(recipient)});
}

Result<int64_t> Store::OwnerReportsBounced() {
  return One<int64_t>("SELECT count(*) FROM owner_reports WHERE outcome = 'bounced'", reader(), {});
}

// A network without a sent report has no entry in the map, so a caller should read a missing key
// as 0.
Result<std::map<uint32_t, int64_t>> Store::OwnerReportsByNetwork() {
  auto rows =
      reader().Query("SELECT asn, count(*) FROM owner_reports WHERE outcome = 'sent' GROUP BY asn");
  if (!rows) return Fail(std::move(rows.error()));
  std::map<uint32_t, int64_t> out;
  auto s = rows->Each([&](sql::Rows& r) { out[static_cast<uint32_t>(r.Int(0))] = r.Int(1); });
  if (!s) return Fail(std::move(s.error()));
  return out;
}

// The shared read behind the look-ups. The clause is appended to the SELECT as text, so it should
// come from code, with outside values passed through args.
Result<std::vector<OwnerReport>> Store::queryOwnerReports(std::string_view clause, sql::Args args) {
  auto rows = reader().Query(std::string(kReportColumns) + std::string(clause), args);
  if (!rows) return Fail(std::move(rows.error()));
  std::vector<OwnerReport> out;
  auto s = rows->Each([&](sql::Rows& r) {
    OwnerReport o;
    // The time is stored as Unix seconds, so it's read into a plain integer first and converted
    // after the scan.
    int64_t sent = 0;
    r.Scan(o.ID, o.SanctionID, o.ASN, o.Value, o.Agent, o.Rule, o.Recipient, o.Format, sent,
           o.MessageID, o.Outcome, o.Detail, o.By, o.ReportID, o.Kind, o.Subject, o.Body);
    o.SentAt = timeutil::Time::Unix(sent);
    out.push_back(std::move(o));
  });
  if (!s) return Fail(std::move(s.error()));
  return out;
}

Result<std::optional<OwnerReport>> Store::OwnerReportByID(uint64_t id) {
  return First(queryOwnerReports("WHERE id = ?", {id}));
}

Result<std::optional<OwnerReport>> Store::OwnerReportByMessageID(std::string_view message_id) {
  // An empty id would match any row stored without a message id, and an unrelated report would be
  // returned.
  if (message_id.empty()) return std::optional<OwnerReport>();
  // Should several rows share the id, the highest row id, which is the latest logged, wins.
  return First(queryOwnerReports("WHERE message_id = ? ORDER BY id DESC LIMIT 1", {message_id}));
}

Result<std::optional<OwnerReport>> Store::OwnerReportByReportID(std::string_view report_id) {
  if (report_id.empty()) return std::optional<OwnerReport>();
  return First(queryOwnerReports("WHERE report_id = ? ORDER BY id DESC LIMIT 1", {report_id}));
}

Result<std::optional<OwnerReport>> Store::OwnerReportByTag(std::string_view tag) {
  // An empty tag would begin every report id.
  if (text::TrimSpace(tag).empty()) return std::optional<OwnerReport>();
  // The tag is the beginning of a report id: "AB12" becomes "ab12%". It passes through like() and
  // the query names an escape character, so that a % or _ in the tag is taken literally.
  std::string pattern = like(text::ToLower(tag)) + "%";
  return First(
      queryOwnerReports("WHERE report_id LIKE ? ESCAPE '\\' ORDER BY id DESC LIMIT 1", {pattern}));
}

// Doesn't look at the outcome, so the latest report may be one that failed or bounced; the caller
// has to check it if that matters.
Result<std::optional<OwnerReport>> Store::LatestOwnerReportTo(std::string_view recipient,
                                                              const timeutil::Time& since) {
  return First(queryOwnerReports("WHERE recipient = ? AND sent_at >= ? ORDER BY id DESC LIMIT 1",
                                 {deskAddress(recipient), since.Unix()}));
}

Result<std::optional<OwnerReport>> Store::LatestOwnerReportOfValue(std::string_view value,
                                                                   const timeutil::Time& since) {
  return First(queryOwnerReports("WHERE value = ? AND sent_at >= ? ORDER BY id DESC LIMIT 1",
                                 {value, since.Unix()}));
}

Result<std::optional<OwnerReport>> Store::LatestOwnerReportToDomain(std::string_view domain,
                                                                    const timeutil::Time& since) {
  std::string d = text::ToLower(text::TrimSpace(domain));
  if (d.empty()) return std::optional<OwnerReport>();
  std::vector<std::string> texts{"%@" + like(d)};
  auto found = First(queryOwnerReports(
      "WHERE recipient LIKE ? ESCAPE '\\' AND sent_at >= ? ORDER BY id DESC LIMIT 1",
      {texts[0], since.Unix()}));
  // Ends here both on an error and on a hit; only a clean "nothing found" goes on to the wider
  // search.
  if (!found || *found) return found;
  std::string parent = parentDomain(d);
  if (parent.empty()) return found;
  texts.clear();
  // The placeholders come as two patterns and then the time, so the patterns are bound first and
  // the time is added last.
  std::string cond = atDomain("recipient", parent, texts);
  std::vector<sql::Arg> args = Bind(texts);
  args.emplace_back(since.Unix());
  return First(
      queryOwnerReports(Sprintf("WHERE %s AND sent_at >= ? ORDER BY id DESC LIMIT 1", cond), args));
}

// Returns a report only if it's the one report to that domain in the period. With two or more
// there is no telling which is meant, so the answer is empty, as it is with none. Unlike
// LatestOwnerReportToDomain it doesn't widen to the parent domain.
Result<std::optional<OwnerReport>> Store::OnlyOwnerReportToDomain(std::string_view domain,
                                                                  const timeutil::Time& since) {
  std::string d = text::ToLower(text::TrimSpace(domain));
  if (d.empty()) return std::optional<OwnerReport>();
  std::string pattern = "%@" + like(d);
  // Two rows are enough to tell a single report from several, so the query stops there.
  auto list = queryOwnerReports(
      "WHERE recipient LIKE ? ESCAPE '\\' AND sent_at >= ? ORDER BY id DESC LIMIT 2",
      {pattern, since.Unix()});
  if (!list) return Fail(std::move(list.error()));
  if (list->size() != 1) return std::optional<OwnerReport>();
  return std::optional<OwnerReport>(std::move(list->front()));
}

Result<std::vector<OwnerReport>> Store::OwnerReports(uint32_t asn, int limit) {
  // A limit out of range becomes 50 and is not cut to the bound: 5000 gives 50 rows, not 1000.
  if (limit < 1 || limit > 1000) limit = 50;
  if (asn == 0) return queryOwnerReports("ORDER BY id DESC LIMIT ?", {limit});
  return queryOwnerReports("WHERE asn = ? ORDER BY id DESC LIMIT ?", {asn, limit});
}

// Feeds enforced bans in ascending id order, so the caller can pass the last id it got as the next
// starting point. Bans without a network are skipped, and so are manual ones and copies from
// another machine, whose rule begins with the six characters "fleet:", as in "fleet:web1/ssh".
// Only a limit below 1 is replaced; there is no upper cap.
Result<std::vector<Sanction>> Store::EnforcedAfter(uint64_t id, int limit) {
  if (limit < 1) limit = 200;
  auto rows = reader().Query(
      Sprintf("SELECT %s FROM sanctions WHERE id > ? AND enforced = 1 AND asn <> 0 AND "
              "rule <> 'manual' AND substr(rule, 1, 6) <> 'fleet:' ORDER BY id LIMIT ?",
              kSanctionColumns),
      {id, limit});
  if (!rows) return Fail(std::move(rows.error()));
  return scanSanctions(*rows);
}

// A repeated request changes nothing: the first time and the first way of unsubscribing stay on
// record. An address that comes out empty is an error, since a row for it would stand for no desk.
Status Store::UnsubscribeDesk(std::string_view email, std::string_view via,
                              const timeutil::Time& at) {
  std::string desk = deskAddress(email);
  if (desk.empty()) return Fail("no address");
  return Done(
      db_->Exec("INSERT INTO desk_unsubscribes (email, at, via) VALUES (?, ?, ?) "
                "ON CONFLICT (email) DO NOTHING",
                {desk, at.Unix(), via}));
}

Result<std::optional<timeutil::Time>> Store::DeskUnsubscribed(std::string_view email) {
  int64_t at = 0;
  auto s = reader().QueryRow("SELECT at FROM desk_unsubscribes WHERE email = ?",
                             {deskAddress(email)}, at);
  if (!s) {
    // No row is the normal answer for a desk that still takes mail, so it must not come out as a
    // failure. Any other error is passed on, and the caller can't take it for "not unsubscribed".
    if (s.error().Is(sql::kNoRows)) return std::optional<timeutil::Time>();
    return Fail(std::move(s.error()));
  }
  return std::optional<timeutil::Time>(timeutil::Time::Unix(at));
}

// Removes the row altogether, so a later unsubscribe is stored with a new time. It succeeds for a
// desk that wasn't on the list.
Status Store::ResubscribeDesk(std::string_view email) {
  return Done(db_->Exec("DELETE FROM desk_unsubscribes WHERE email = ?", {deskAddress(email)}));
}

Result<std::vector<DeskUnsubscribe>> Store::DeskUnsubscribes() {
  auto rows =
      reader().Query("SELECT email, at, via FROM desk_unsubscribes ORDER BY at DESC, email");
  if (!rows) return Fail(std::move(rows.error()));
  std::vector<DeskUnsubscribe> out;
  auto s = rows->Each([&](sql::Rows& r) {
    out.push_back({r.Text(0), timeutil::Time::Unix(r.Int(1)), r.Text(2)});
  });
  if (!s) return Fail(std::move(s.error()));
  return out;
}

// Keeps one row per desk. A delay that comes more than FailingFor seconds after the last one
// starts a new run, with count 1 and a new since; any other adds 1 to the count. The
// acknowledgement isn't touched, so a later delay outdates it by itself.
Status Store::NoteDeskDelay(std::string_view email, std::string_view reason,
                            const timeutil::Time& at) {
  std::string desk = deskAddress(email);
  if (desk.empty()) return Fail("no address");
  // The reason is cut to 300 bytes, which bounds the size of a row whatever text the caller passes
  // on.
  std::string_view cut = text::CutBytes(reason, 300);
  // The right-hand sides in an upsert see the row as it was before, so both CASE tests use the old
  // last_at although it's set in the same statement. The max keeps a late note from moving time
  // back: with last_at 1000, a delay noted for 900 raises the count and leaves last_at at 1000.
  return Done(db_->Exec(
      Sprintf("INSERT INTO desk_delays (email, since, last_at, count, reason) "
              "VALUES (?, ?, ?, 1, ?) ON CONFLICT (email) DO UPDATE SET "
              "since = CASE WHEN excluded.last_at - last_at > %d THEN excluded.since ELSE since "
              "END, count = CASE WHEN excluded.last_at - last_at > %d THEN 1 ELSE count + 1 END, "
              "last_at = max(last_at, excluded.last_at), reason = excluded.reason",
              FailingFor, FailingFor),
      {desk, at.Unix(), at.Unix(), cut}));
}

// Tells whether one desk is failing now. A desk without recorded delays gets the default state.
// Otherwise Desk is filled in even when Failing is false, but without its networks and its
// acknowledgement, which only FailingDesks works out.
Result<DeskFailingState> Store::DeskIsFailing(std::string_view email, const timeutil::Time& now) {
  auto rows =
      reader().Query("SELECT email, since, last_at, count, reason FROM desk_delays WHERE email = ?",
                     {deskAddress(email)});
  if (!rows) return Fail(std::move(rows.error()));
  auto more = rows->Next();
  if (!more) return Fail(std::move(more.error()));
  DeskFailingState out;
  if (!*more) return out;
  DeskFailing& d = out.Desk;
  d.Email = rows->Text(0);
  d.Since = timeutil::Time::Unix(rows->Int(1));
  d.LastAt = timeutil::Time::Unix(rows->Int(2));
  d.Count = rows->Int(3);
  d.Reason = rows->Text(4);
  // Both parts are needed: enough delays in the run, and the last of them recent. At exactly
  // FailingFor seconds after the last delay the desk no longer counts as failing, which is the
  // same edge as in the query of FailingDesks.
  out.Failing = d.Count >= FailingAfter && now.Unix() - d.LastAt.Unix() < FailingFor;
  return out;
}

// Lists the failing desks, those with the most delays first, and then looks up the networks each
// one serves. The inner block ends the first result before the look-ups start, so it isn't held
// open while they run.
Result<std::vector<DeskFailing>> Store::FailingDesks(const timeutil::Time& now) {
  std::vector<DeskFailing> out;
  {
    auto rows = reader().Query(
        "SELECT email, since, last_at, count, reason, acked_at FROM desk_delays "
        "WHERE count >= ? AND last_at > ? ORDER BY count DESC, email",
        {FailingAfter, now.Unix() - FailingFor});
    if (!rows) return Fail(std::move(rows.error()));
    auto s = rows->Each([&](sql::Rows& r) {
      DeskFailing d;
      d.Email = r.Text(0);
      d.Since = timeutil::Time::Unix(r.Int(1));
      d.LastAt = timeutil::Time::Unix(r.Int(2));
      d.Count = r.Int(3);
      d.Reason = r.Text(4);
      // An acknowledgement covers the delays up to its time. Acknowledged at 500 with the last
      // delay at 600, the desk shows as not acknowledged again.
      d.Acked = r.Int(5) >= r.Int(2);
      out.push_back(std::move(d));
    });
    if (!s) return Fail(std::move(s.error()));
  }
  for (DeskFailing& d : out) {
    // The networks come from four places: the contacts of networks and of address blocks, the
    // contact in the settings, and reports sent in the last 30 days. UNION drops a network found
    // in more than one of them, and the numbered ?1 lets the address be bound once for all four.
    auto rows = reader().Query(
        "SELECT asn FROM network_contacts WHERE lower(email) = ?1 "
        "UNION SELECT asn FROM block_contacts WHERE email = ?1 "
        "UNION SELECT asn FROM network_settings WHERE lower(contact) = ?1 "
        "UNION SELECT asn FROM owner_reports WHERE recipient = ?1 AND sent_at > ?2 "
        "ORDER BY 1",
        {d.Email, now.Unix() - 30 * 86400});
    if (!rows) return Fail(std::move(rows.error()));
    auto s = rows->Each([&](sql::Rows& r) {
      if (r.IsNull(0)) return;
      int64_t asn = r.Int(0);
      // The range check comes before the cast, so a number too large for 32 bits is dropped and
      // not turned into another network's. 0 names no network and is left out.
      if (asn > 0 && asn <= UINT32_MAX) d.ASNs.push_back(static_cast<uint32_t>(asn));
    });
    if (!s) return Fail(std::move(s.error()));
  }
  return out;
}

// Stores the time of the acknowledgement and not a flag, so it lapses at the next later delay
// without any reset. For a desk without delays nothing is stored, and the call still succeeds.
Status Store::AckDeskDelays(std::string_view email, const timeutil::Time& at) {
  return Done(db_->Exec("UPDATE desk_delays SET acked_at = ? WHERE email = ?",
                        {at.Unix(), deskAddress(email)}));
}

// Deletes the count, the start of the run and the acknowledgement together, so the next delay
// begins again at 1.
Status Store::ClearDeskDelays(std::string_view email) {
  return Done(db_->Exec("DELETE FROM desk_delays WHERE email = ?", {deskAddress(email)}));
}

}  // namespace mw::store
