// Desk replies and their attachments, stored once per mail; the ties of a
// reply to the owner report it answers (ticket, timing, canned text); the
// console's changes to a reply.
#include <re2/re2.h>

#include "base/format.h"
#include "json/writer.h"
#include "store/store.h"
#include "text/text.h"

namespace mw::store {
namespace {

const RE2& CannedPattern() {
  static const RE2 re(R"([0-9a-f]*[0-9][0-9a-f.:/-]*|\[mw-[0-9a-f]+\]|[\w.+-]+@[\w.-]+)");
  return re;
}

// The domain a desk's mail is matched on: the sender's domain, widened to
// its parent when it has one.
std::string DeskDomain(std::string_view domain) {
  // An empty result tells ReportByTiming and ReportOfTicket to return no match without running a
  // query.
  std::string d = deskAddress(domain);
  if (d.empty()) return d;
  std::string parent = parentDomain(d);
  return parent.empty() ? d : parent;
}

// Drops the row count, so an update that hits no row still counts as success. MoveReply needs to
// tell that case apart and checks the count itself.
Status Done(Result<sql::Written> w) {
  if (!w) return Fail(std::move(w.error()));
  return {};
}

}  // namespace

// Scan fills by position, so these arguments must stay in the order of kReplyColumns; a column
// added to one has to be added to the other at the same place.
ReportReply scanReply(const sql::Rows& r) {
  ReportReply x;
  int64_t received = 0, handled = 0;
  r.Scan(x.ID, received, x.UID, x.Validity, x.MessageID, x.From, x.Subject, x.Kind, x.Pattern,
         x.Ticket, x.ReportID, x.ASN, x.Value, x.Text, x.Auto, handled, x.HandledBy, x.Tie, x.HTML);
  x.ReceivedAt = timeutil::Time::Unix(received);
  // Zero in handled_at means not handled yet; HandledAt then keeps its default instead of becoming
  // the epoch.
  if (handled != 0) x.HandledAt = timeutil::Time::Unix(handled);
  return x;
}

// Reduces a text to what a desk's template leaves unchanged, so two answers from one template
// compare equal. Case, white space and the parts CannedPattern matches are levelled: "Ticket
// 12345" and "ticket 98" both become "ticket #".
std::string cannedKey(std::string_view text) {
  std::string s = text::ToLower(text);
  RE2::GlobalReplace(&s, CannedPattern(), "#");
  std::string out;
  for (std::string_view w : text::Fields(s)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  // Lengths are bytes of the reduced text, not of the mail. Short texts are too likely to agree by
  // chance, so below 80 there is no key, and callers must read "" as "cannot compare", not as a
  // match. Past 400 bytes differences are ignored.
  if (out.size() < 80) return "";
  if (out.size() > 400) out.resize(400);
  return out;
}

// Writes the description only; the attachment's bytes in Data are left out.
void ReplyFile::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("n", N);
  w.Field("name", Name);
  w.Field("type", Type);
  w.Field("size", Size);
  w.EndObject();
}

// The clause is pasted into the statement as it stands, so it must be fixed SQL text, with each
// value passed through args and a question mark.
Result<std::vector<ReportReply>> Store::queryReplies(std::string_view clause, sql::Args args) {
  auto rows = reader().Query(Sprintf("SELECT %s FROM report_replies %s", kReplyColumns, clause), args);
  if (!rows) return Fail(std::move(rows.error()));
  std::vector<ReportReply> out;
  if (auto s = rows->Each([&](sql::Rows& r) { out.push_back(scanReply(r)); }); !s) {
    return Fail(std::move(s.error()));
  }
  return out;
}

// Looks for the mail by message id first, then by validity and uid together, and inserts only if
// neither finds a row. For a known mail it returns the stored row's id with Added false and
// changes nothing in that row.
Result<AddedReply> Store::AddReply(const ReportReply& r) {
  // Keeps three outcomes apart: a failed query is an error, no row is an empty optional, and a row
  // gives its id. Without the kNoRows case each new mail would fail here.
  auto existing = [&](std::string_view q, sql::Args args) -> Result<std::optional<uint64_t>> {
    int64_t id = 0;
    auto s = db_->QueryRow(q, args, id);
    if (!s) {
      if (s.error().Is(sql::kNoRows)) return std::optional<uint64_t>();
      return Fail(std::move(s.error()));
    }
    return std::optional<uint64_t>(static_cast<uint64_t>(id));
  };
  // An empty message id must not be looked up: it would match some other mail stored without one,
  // and the new mail would be dropped as a duplicate. The same holds for a zero uid below.
  if (!r.MessageID.empty()) {
    auto id = existing("SELECT id FROM report_replies WHERE message_id = ? LIMIT 1", {r.MessageID});
    if (!id) return Fail(std::move(id.error()));
    if (*id) return AddedReply{**id, false};
  }
  if (r.UID != 0) {
    auto id = existing("SELECT id FROM report_replies WHERE validity = ? AND uid = ? LIMIT 1",
                       {r.Validity, r.UID});
    if (!id) return Fail(std::move(id.error()));
    if (*id) return AddedReply{**id, false};
  }
  // The sender is stored in deskAddress form because RepliesWith and CannedFrom compare it by
  // plain equality with an address put through the same function. The handled columns are not set
  // here.
  auto w = db_->Exec(
      "INSERT INTO report_replies (received_at, uid, validity, message_id, from_addr, subject, "
      "kind, pattern, ticket, report_id, asn, value, text, auto, tie, html) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {r.ReceivedAt.Unix(), r.UID, r.Validity, r.MessageID, deskAddress(r.From), r.Subject, r.Kind,
       r.Pattern, r.Ticket, r.ReportID, r.ASN, r.Value, r.Text, r.Auto, r.Tie, r.HTML});
  if (!w) return Fail(std::move(w.error()));
  return AddedReply{static_cast<uint64_t>(w->last_id), true};
}

// The position in the list becomes n and the length of Data becomes size; the N and Size the
// caller filled in are ignored. The first failed insert ends the loop and is returned.
Status Store::AddReplyFiles(uint64_t reply_id, const std::vector<store::ReplyFile>& files) {
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    if (auto s = Done(db_->Exec(
            "INSERT INTO reply_files (reply_id, n, name, type, size, data) VALUES (?, ?, ?, ?, ?, "
            "?)",
            {reply_id, static_cast<int64_t>(i), f.Name, f.Type, static_cast<int64_t>(f.Data.size()),
             sql::BlobView{f.Data.data(), f.Data.size()}}));
        !s) {
      return s;
    }
  }
  return {};
}

// Lists attachments for many replies with one query and without their data, which ReplyFile
// fetches singly. A reply with no attachments has no entry in the map, so look ids up with find.
Result<std::map<uint64_t, std::vector<ReplyFile>>> Store::ReplyFilesFor(
    const std::vector<uint64_t>& ids) {
  // The store:: prefix is needed inside these methods, where plain ReplyFile names the member
  // function and not the type.
  std::map<uint64_t, std::vector<store::ReplyFile>> out;
  if (ids.empty()) return out;
  std::string q = "SELECT reply_id, n, name, type, size FROM reply_files WHERE reply_id IN (";
  std::vector<sql::Arg> args;
  for (size_t i = 0; i < ids.size(); ++i) {
    // One placeholder per id: three ids give "IN (?,?,?)", with the args in the same order.
    q += i ? ",?" : "?";
    args.emplace_back(ids[i]);
  }
  q += ") ORDER BY reply_id, n";
  auto rows = reader().Query(q, args);
  if (!rows) return Fail(std::move(rows.error()));
  auto s = rows->Each([&](sql::Rows& r) {
    store::ReplyFile f;
    f.N = r.Int(1);
    f.Name = r.Text(2);
    f.Type = r.Text(3);
    f.Size = r.Int(4);
    out[static_cast<uint64_t>(r.Int(0))].push_back(std::move(f));
  });
  if (!s) return Fail(std::move(s.error()));
  return out;
}

Result<std::optional<ReplyFile>> Store::ReplyFile(uint64_t reply_id, int64_t n) {
  auto rows = reader().Query(
      "SELECT n, name, type, size, data FROM reply_files WHERE reply_id = ? AND n = ? LIMIT 1",
      {reply_id, n});
  if (!rows) return Fail(std::move(rows.error()));
  // An error, the end of the rows and a row are three separate answers; a missing attachment is an
  // empty optional, not a failure.
  auto more = rows->Next();
  if (!more) return Fail(std::move(more.error()));
  if (!*more) return std::optional<store::ReplyFile>();
  store::ReplyFile f;
  rows->Scan(f.N, f.Name, f.Type, f.Size, f.Data);
  return std::optional<store::ReplyFile>(std::move(f));
}

Result<std::optional<ReportReply>> Store::Reply(uint64_t id) {
  auto list = queryReplies("WHERE id = ?", {id});
  if (!list) return Fail(std::move(list.error()));
  if (list->empty()) return std::optional<ReportReply>();
  return std::optional<ReportReply>(std::move(list->front()));
}

// Times are whole seconds, so the id settles the order of replies received in the same second.
Result<std::vector<ReportReply>> Store::RepliesOfReport(uint64_t report_id) {
  return queryReplies("WHERE report_id = ? ORDER BY received_at, id", {report_id});
}

// Gathers both sides of a conversation: mail from the address, and our own mails, known by kind
// 'ours' and a text whose first line is "To: " and the address. Rows come oldest first, so the
// limit keeps the earliest ones since the given time. A limit of zero or less means 100.
Result<std::vector<ReportReply>> Store::RepliesWith(std::string_view address,
                                                    const timeutil::Time& since, int limit) {
  std::string a = deskAddress(address);
  if (a.empty()) return std::vector<ReportReply>();
  if (limit <= 0) limit = 100;
  std::string ours = "To: " + like(a) + "\n%";
  return queryReplies(
      "WHERE received_at >= ? AND (from_addr = ? OR (kind = 'ours' AND text LIKE ? ESCAPE '\\')) "
      "ORDER BY received_at, id LIMIT ?",
      {since.Unix(), a, ours, limit});
}

Status Store::SetReplyHandled(uint64_t id, std::string_view who, const timeutil::Time& at,
                              bool handled) {
  // Undoing ignores who and at and writes back the zero that scanReply and MarkRepliesHandled read
  // as unhandled.
  if (!handled) {
    return Done(
        db_->Exec("UPDATE report_replies SET handled_at = 0, handled_by = '' WHERE id = ?", {id}));
  }
  return Done(db_->Exec("UPDATE report_replies SET handled_at = ?, handled_by = ? WHERE id = ?",
                        {at.Unix(), who, id}));
}

// The new kind and machine flag also decide whether RetieByTiming will pick the reply up, and the
// kind whether CannedFrom compares against it. The previous pattern is overwritten.
Status Store::SetReplyKind(uint64_t id, std::string_view kind, bool machine) {
  return Done(
      db_->Exec("UPDATE report_replies SET kind = ?, auto = ?, pattern = 'manual' WHERE id = ?",
                {kind, machine, id}));
}

// The report's asn and value are copied along with its id, so all three must come from the same
// report.
Status Store::MoveReply(uint64_t id, const OwnerReport& report) {
  auto w = db_->Exec(
      "UPDATE report_replies SET report_id = ?, asn = ?, value = ?, tie = 'moved' WHERE id = ?",
      {report.ID, report.ASN, report.Value, id});
  if (!w) return Fail(std::move(w.error()));
  // The update succeeds even when no row has this id, so the count is what reveals an unknown
  // reply.
  if (w->changes == 0) return Fail("no such answer");
  return {};
}

// Replies already handled keep their first name and time. The result counts the rows changed now,
// so a repeated call gives 0.
Result<int64_t> Store::MarkRepliesHandled(uint64_t report_id, std::string_view who,
                                          const timeutil::Time& at) {
  auto w = db_->Exec(
      "UPDATE report_replies SET handled_at = ?, handled_by = ? WHERE report_id = ? AND "
      "handled_at = 0",
      {at.Unix(), who, report_id});
  if (!w) return Fail(std::move(w.error()));
  return w->changes;
}

// Finds the newest report sent to the desk's domain within the window before the mail and still
// without an answer. Both ends count: with a window of 180 seconds, a report sent exactly 180
// seconds earlier fits and one sent 181 seconds earlier does not.
Result<std::optional<OwnerReport>> Store::ReportByTiming(std::string_view domain,
                                                         const timeutil::Time& at,
                                                         timeutil::Duration window) {
  std::string d = DeskDomain(domain);
  if (d.empty()) return std::optional<OwnerReport>();
  std::vector<std::string> texts;
  std::string cond = atDomain("recipient", d, texts);
  int64_t t = at.Unix();
  int64_t w = std::chrono::duration_cast<std::chrono::seconds>(window).count();
  // The values bind by position: those atDomain put in texts come first because its condition
  // opens the WHERE, then the two ends of the window.
  std::vector<sql::Arg> args(texts.begin(), texts.end());
  args.emplace_back(t - w);
  args.emplace_back(t);
  // A bounce or a mail of our own does not count as the desk's answer, so a report with only those
  // can still be tied.
  auto list = queryOwnerReports(
      Sprintf("WHERE %s AND sent_at BETWEEN ? AND ? AND outcome = 'sent' AND NOT EXISTS ("
              "SELECT 1 FROM report_replies rr WHERE rr.report_id = owner_reports.id AND "
              "rr.kind NOT IN ('bounce', 'ours')) ORDER BY sent_at DESC, id DESC LIMIT 1",
              cond),
      args);
  if (!list) return Fail(std::move(list.error()));
  if (list->empty()) return std::optional<OwnerReport>();
  return std::optional<OwnerReport>(std::move(list->front()));
}

// Goes through untied machine answers from oldest to newest and gives each the report
// ReportByTiming finds. Replies of other kinds, such as 'human' or 'bounce', are not touched.
Result<int64_t> Store::RetieByTiming(timeutil::Duration window) {
  struct Untied {
    uint64_t id;
    int64_t at;
    std::string from;
  };
  // The list is read in full and the result set closed before the loop starts updating the same
  // table.
  std::vector<Untied> todo;
  {
    auto rows = reader().Query(
        "SELECT id, received_at, from_addr FROM report_replies WHERE report_id = 0 AND auto = 1 "
        "AND kind IN ('ticket', 'refusal', 'ack', 'resolved', 'info') ORDER BY received_at, id");
    if (!rows) return Fail(std::move(rows.error()));
    auto s = rows->Each([&](sql::Rows& r) {
      todo.push_back({static_cast<uint64_t>(r.Int(0)), r.Int(1), r.Text(2)});
    });
    if (!s) return Fail(std::move(s.error()));
  }
  int64_t tied = 0;
  for (const Untied& u : todo) {
    size_t at = u.from.rfind('@');
    if (at == std::string::npos) continue;
    // Each tie is committed before the next search, which then skips its report.
    auto report = ReportByTiming(u.from.substr(at + 1), timeutil::Time::Unix(u.at), window);
    if (!report) return Fail(std::move(report.error()));
    if (!*report) continue;
    // The report_id = 0 condition keeps a tie made since the list was read from being overwritten.
    auto w = db_->Exec(
        "UPDATE report_replies SET report_id = ?, asn = ?, tie = 'timing' WHERE id = ? AND "
        "report_id = 0",
        {(*report)->ID, (*report)->ASN, u.id});
    if (w) ++tied;
  }
  return tied;
}

// Finds the report by an earlier reply that carried the same ticket and is already tied. The
// domain is part of the search because two desks may use the same ticket number. With several such
// replies the latest stored one decides; 0 means no report.
Result<uint64_t> Store::ReportOfTicket(std::string_view domain, std::string_view ticket) {
  std::string_view t = text::TrimSpace(ticket);
  std::string d = DeskDomain(domain);
  if (t.empty() || d.empty()) return uint64_t{0};
  std::vector<std::string> texts;
  std::string cond = atDomain("from_addr", d, texts);
  // The ticket is the first placeholder in the query, so it must go in ahead of the domain's
  // values.
  std::vector<sql::Arg> args{t};
  for (const auto& s : texts) args.emplace_back(s);
  int64_t id = 0;
  auto s = reader().QueryRow(
      Sprintf("SELECT report_id FROM report_replies WHERE ticket = ? AND report_id <> 0 AND %s "
              "ORDER BY id DESC LIMIT 1",
              cond),
      args, id);
  if (!s) {
    if (s.error().Is(sql::kNoRows)) return uint64_t{0};
    return Fail(std::move(s.error()));
  }
  return static_cast<uint64_t>(id);
}

// Calls a text canned when one of the sender's 50 latest stored replies reduces to the same
// cannedKey. leave_out is the id of a reply not to compare with, so that a mail already stored
// does not match itself.
Result<CannedResult> Store::CannedFrom(std::string_view sender, std::string_view text,
                                       uint64_t leave_out, bool authenticated) {
  CannedResult out;
  std::string key = cannedKey(text);
  if (key.empty()) return out;
  std::vector<uint64_t> same;
  {
    auto rows = reader().Query(
        "SELECT id, text FROM report_replies WHERE from_addr = ? AND id <> ? AND "
        "kind NOT IN ('bounce', 'ours') ORDER BY id DESC LIMIT 50",
        {deskAddress(sender), leave_out});
    if (!rows) return Fail(std::move(rows.error()));
    auto s = rows->Each([&](sql::Rows& r) {
      // Keys are not stored, so each candidate's key is worked out here from its text.
      if (cannedKey(r.TextView(1)) == key) same.push_back(static_cast<uint64_t>(r.Int(0)));
    });
    if (!s) return Fail(std::move(s.error()));
  }
  if (same.empty()) return out;
  out.Canned = true;
  // A From header anyone can forge must not turn a person's stored replies
  // into machine-written ones, hiding them from the to-read list.
  if (!authenticated) return out;
  for (uint64_t id : same) {
    // The auto = 0 condition makes Marked count only replies that change now, not those marked
    // before.
    auto w = db_->Exec("UPDATE report_replies SET auto = 1 WHERE id = ? AND auto = 0", {id});
    if (w) out.Marked += w->changes;
  }
  return out;
}

}  // namespace mw::store
