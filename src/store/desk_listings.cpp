// The desk's listings over owner reports and desk replies: their filters,
// pages, markings and the counters of the desk's pages and badges.
#include "base/format.h"
#include "json/writer.h"
#include "store/schema.h"
#include "store/store.h"
#include "text/text.h"

namespace mw::store {
namespace {

// The condition the reply counts' triggers keep their count of.
const std::string_view& kToRead = schema::kReplyToRead;
// Tells which owner reports count as answered: those with a reply that is neither a bounce nor the
// desk's own. It is matched against the id of owner_reports and is used both plain and behind NOT,
// so it has to stay one single IN term.
constexpr std::string_view kAnswered =
    "id IN (SELECT report_id FROM report_replies WHERE kind NOT IN ('bounce', 'ours'))";
// Past any Unix time stored: with no ChangedSince only the id side matches.
constexpr int64_t kNever = int64_t{1} << 40;

// Out-of-range limits fall back to 100 and are not clamped to the nearest bound: 0, -1 and 501 all
// give 100, while 500 stays 500.
int PageLimit(int limit) { return limit < 1 || limit > 500 ? 100 : limit; }

// Relies on c.sql already holding a condition, which is why the filters start from "1=1". The
// added text is not wrapped, so a caller whose condition holds an OR must bring its own
// parentheses. Arguments are pushed by the caller, in the order in which the "?" marks appear.
void Add(Condition& c, std::string_view cond) {
  c.sql += " AND ";
  c.sql += cond;
}

// The numbers in decimal joined by ",", for an inlined IN list.
template <class T>
std::string Joined(const std::vector<T>& numbers) {
  // Numbers need no quoting, so the result can go straight into SQL. An empty vector gives an
  // empty string, and so the callers here check for that before they build "IN (...)".
  std::string out;
  for (T n : numbers) {
    if (!out.empty()) out += ',';
    out += std::to_string(n);
  }
  return out;
}

// Runs a query whose first two columns are a kind and its count. The third column is read only
// when to_read is given, and it is added to what is already there, so the caller's counter must
// start at 0.
Result<std::map<std::string, int64_t>> KindCounts(sql::Pool& db, std::string_view q, sql::Args args,
                                                  int64_t* to_read) {
  auto rows = db.Query(q, args);
  if (!rows) return Fail(std::move(rows.error()));
  std::map<std::string, int64_t> out;
  auto s = rows->Each([&](sql::Rows& r) {
    out[r.Text(0)] = r.Int(1);
    if (to_read) *to_read += r.Int(2);
  });
  // A failure halfway through the rows discards the partly filled map, so a caller never sees
  // counts that are too low.
  if (!s) return Fail(std::move(s.error()));
  return out;
}

}  // namespace

// The non-template door to Joined for AS numbers; the order is kept, so {3, 10, 7} gives "3,10,7".
std::string asnList(const std::vector<uint32_t>& asns) { return Joined(asns); }

// Reads a search word as an AS number, or gives nothing so that the caller can treat it as text.
// Only a lower-case "as" is taken off, so callers lower the text first. "as 123" loses the prefix,
// then the space, and gives 123; "asn123" leaves "n123", which is no number.
std::optional<uint32_t> asnWord(std::string_view text) {
  if (text.size() > 1 && text.starts_with("as")) text.remove_prefix(2);
  text = text::TrimSpace(text);
  // Ten digits are enough for the largest 32-bit number, and the cap keeps v below 10^10, so the
  // 64-bit sum cannot overflow.
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  // Zero is refused because the filters use ASN 0 for "no network given"; 4294967295 still passes
  // and 4294967296 does not.
  if (v < 1 || v > 4'294'967'295ULL) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// Turns the set fields of the filter into one condition with its arguments in placeholder order.
// Limit is not looked at here: Replies adds it, and MarkRepliesHandledWhere has no use for it.
Condition repliesWhere(const ReplyFilter& f) {
  Condition c{"1=1", {}};
  if (f.Kind == "toread") {
    // The parentheses keep the shared condition whole when further terms are joined to it with
    // AND.
    Add(c, Sprintf("(%s)", kToRead));
  } else if (!f.Kind.empty()) {
    Add(c, "kind = ?");
    c.args.emplace_back(f.Kind);
  }
  if (f.ASN != 0) {
    Add(c, "asn = ?");
    c.args.emplace_back(int64_t{f.ASN});
  }
  if (f.Report != 0) {
    Add(c, "report_id = ?");
    c.args.emplace_back(static_cast<int64_t>(f.Report));
  }
  // A search of blanks alone is trimmed to nothing and adds no condition.
  if (std::string_view q = text::TrimSpace(f.Q); !q.empty()) {
    // The search text is matched as text: its "%" and "_" are no wildcards.
    std::string p = "%" + like(text::ToLower(q)) + "%";
    // Opens a parenthesis that is closed only after the optional network list, so all alternatives
    // stay one term among the ANDs.
    std::string cond =
        "(from_addr LIKE ? ESCAPE '\\' OR lower(subject) LIKE ? ESCAPE '\\' OR lower(text) LIKE ? "
        "ESCAPE '\\' OR lower(ticket) LIKE ? ESCAPE '\\' OR value LIKE ? ESCAPE '\\'";
    // Networks are an alternative to the text match: a reply from one of them is found even if
    // none of its text fits. The numbers are inlined and so need no arguments.
    if (!f.ASNs.empty()) cond += " OR asn IN (" + asnList(f.ASNs) + ")";
    cond += ")";
    Add(c, cond);
    // One argument for each of the five "?" in the text above; a column added to the search needs
    // this count raised with it.
    for (int i = 0; i < 5; ++i) c.args.emplace_back(p);
  }
  if (f.Open) Add(c, "handled_at = 0");
  // Rows are listed by falling id, so passing the last id of one page as Before gives the next.
  // Replies that arrive in between do not shift it.
  if (f.Before != 0) {
    Add(c, "id < ?");
    c.args.emplace_back(static_cast<int64_t>(f.Before));
  }
  return c;
}

// The counterpart of repliesWhere for owner_reports. Replies are tied to a report through its
// numeric id; the table's own report_id column is a different thing, searched as text below. Limit
// and Offset are left to OwnerReportsList.
Condition ownerReportsWhere(const OwnerReportFilter& f) {
  Condition c{"1=1", {}};
  // Serves both Response and Kind. When both name a kind, each gets its own subquery, so the
  // report needs a reply of either kind, not one reply that is both.
  auto with_kind = [&](const std::string& kind) {
    Add(c, "id IN (SELECT report_id FROM report_replies WHERE kind = ?)");
    c.args.emplace_back(kind);
  };
  if (!f.Outcome.empty()) {
    Add(c, "outcome = ?");
    c.args.emplace_back(f.Outcome);
  }
  if (f.Response == "silent") {
    // A bounce or a reply of the desk's own does not break the silence. Reports whose outcome is
    // failed or bounced are left out, as no answer is awaited for them under this filter.
    Add(c, Sprintf("outcome = 'sent' AND NOT %s", kAnswered));
  } else if (f.Response == "toread") {
    Add(c, Sprintf("id IN (SELECT report_id FROM report_replies WHERE %s)", kToRead));
  } else if (f.Response == "answered") {
    Add(c, kAnswered);
  } else if (!f.Response.empty()) {
    // Any other word is taken as a reply kind, so an unknown word matches nothing instead of being
    // ignored.
    with_kind(f.Response);
  }
  if (!f.Kind.empty()) with_kind(f.Kind);
  if (f.ASN != 0) {
    Add(c, "asn = ?");
    c.args.emplace_back(int64_t{f.ASN});
  }
  std::string q = text::ToLower(text::TrimSpace(f.Q));
  if (!q.empty()) {
    // A number wins over text: "123" finds the reports of network 123 and not an address that
    // merely contains 123. Words that asnWord refuses, such as "as0", go on to the text search.
    if (auto asn = asnWord(q)) {
      Add(c, "asn = ?");
      c.args.emplace_back(int64_t{*asn});
    } else {
      std::string p = "%" + like(q) + "%";
      // Six placeholders take the same pattern. The last one finds networks by their label in
      // daily, where the key is cast to a number to compare with asn.
      std::string cond =
          "(value LIKE ? ESCAPE '\\' OR recipient LIKE ? ESCAPE '\\' OR rule LIKE ? ESCAPE '\\' "
          "OR agent LIKE ? ESCAPE '\\' OR report_id LIKE ? ESCAPE '\\' OR asn IN (SELECT "
          "CAST(key AS INTEGER) FROM daily WHERE kind = 'asn' AND label LIKE ? ESCAPE '\\')";
      if (!f.ASNs.empty()) cond += " OR asn IN (" + asnList(f.ASNs) + ")";
      cond += ")";
      Add(c, cond);
      for (int i = 0; i < 6; ++i) c.args.emplace_back(p);
    }
  }
  if (!f.Since.IsZero()) {
    Add(c, "sent_at >= ?");
    c.args.emplace_back(f.Since.Unix());
  }
  if (f.Before != 0) {
    Add(c, "id < ?");
    c.args.emplace_back(static_cast<int64_t>(f.Before));
  }
  // For a listing that is kept up to date: reports newer than After, plus older ones that got a
  // reply since. With After 2 and a late reply to report 1, reports 1, 3 and 4 all match.
  if (f.After != 0 || !f.ChangedSince.IsZero()) {
    Add(c, "(id > ? OR id IN (SELECT report_id FROM report_replies WHERE received_at >= ?))");
    c.args.emplace_back(static_cast<int64_t>(f.After));
    c.args.emplace_back(f.ChangedSince.IsZero() ? kNever : f.ChangedSince.Unix());
  }
  return c;
}

// The ticket and to_read fields are left out when empty or zero, so a reader of the JSON has to
// take a missing one as such.
void NetworkResponse::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("kind", Kind);
  w.Field("at", At.UTC());
  if (!Ticket.empty()) w.Field("ticket", Ticket);
  w.Field("n", N);
  if (ToRead != 0) w.Field("to_read", ToRead);
  w.EndObject();
}

// Writes zeros too, unlike NetworkResponse, so the shape of the object is the same for an empty
// store.
void OwnerReportStats::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("total", Total);
  w.Field("sent", Sent);
  w.Field("failed", Failed);
  w.Field("bounced", Bounced);
  w.Field("answered", Answered);
  w.Field("to_read", ToRead);
  w.Field("today", Today);
  w.EndObject();
}

Result<std::vector<ReportReply>> Store::Replies(const ReplyFilter& f) {
  Condition c = repliesWhere(f);
  c.sql = "WHERE " + c.sql + " ORDER BY id DESC LIMIT ?";
  // The limit's "?" stands last in the SQL, so its argument is pushed after those of the filter.
  c.args.emplace_back(int64_t{PageLimit(f.Limit)});
  auto rows =
      reader().Query(Sprintf("SELECT %s FROM report_replies %s", kReplyColumns, c.sql), c.bind());
  if (!rows) return Fail(std::move(rows.error()));
  std::vector<ReportReply> out;
  if (auto s = rows->Each([&](sql::Rows& r) { out.push_back(scanReply(r)); }); !s) {
    return Fail(std::move(s.error()));
  }
  return out;
}

// Takes the filter by value because it rewrites it: Kind, Before and Limit are overruled, while
// network, report, search and Open still narrow what is marked. The result is the number of rows
// changed.
Result<int64_t> Store::MarkRepliesHandledWhere(ReplyFilter f, std::string_view who,
                                               const timeutil::Time& at) {
  // Only what is still to read is marked, whatever kind the page showed.
  f.Kind = "toread";
  // Without this, only the replies older than the page's starting point would be marked, not all
  // that the filter covers.
  f.Before = 0;
  f.Limit = 0;
  Condition c = repliesWhere(f);
  // The two values of SET come first since their "?" stand before those of the WHERE part.
  std::vector<sql::Arg> args{at.Unix(), who};
  for (const sql::Arg& a : c.bind()) args.push_back(a);
  auto w =
      db_->Exec("UPDATE report_replies SET handled_at = ?, handled_by = ? WHERE " + c.sql, args);
  if (!w) return Fail(std::move(w.error()));
  return w->changes;
}

Result<int64_t> Store::MarkAllRepliesHandled(std::string_view who, const timeutil::Time& at) {
  // An empty filter narrows nothing, so this marks whatever is still to read in the whole table.
  return MarkRepliesHandledWhere(ReplyFilter{}, who, at);
}

// Drops the paging and polling fields from its copy, so the total stays the same on each page of a
// listing. Since is kept, being a true filter.
Result<int64_t> Store::OwnerReportsCount(OwnerReportFilter f) {
  f.Before = 0;
  f.After = 0;
  f.ChangedSince = {};
  Condition c = ownerReportsWhere(f);
  int64_t n = 0;
  if (auto s = reader().QueryRow("SELECT count(*) FROM owner_reports WHERE " + c.sql, c.bind(), n);
      !s) {
    return Fail(std::move(s.error()));
  }
  return n;
}

Result<std::vector<OwnerReport>> Store::OwnerReportsList(const OwnerReportFilter& f) {
  Condition c = ownerReportsWhere(f);
  c.sql = "WHERE " + c.sql + " ORDER BY id DESC LIMIT ?";
  c.args.emplace_back(int64_t{PageLimit(f.Limit)});
  // Zero and negative offsets mean none. OFFSET follows LIMIT in the SQL, and its argument follows
  // in the same order.
  if (f.Offset >= 1) {
    c.sql += " OFFSET ?";
    c.args.emplace_back(int64_t{f.Offset});
  }
  return queryOwnerReports(c.sql, c.bind());
}

Result<store::OwnerReportStats> Store::OwnerReportStats(const timeutil::Time& day_start) {
  // The qualified name is needed: inside Store, the plain OwnerReportStats is this method.
  store::OwnerReportStats st;
  // One pass gives all five figures, each comparison adding 1 where it holds. On an empty table
  // sum gives NULL, which coalesce turns into 0. The output variables must keep the order of the
  // columns.
  auto s = reader().QueryRow(
      "SELECT count(*), coalesce(sum(outcome = 'sent'), 0), coalesce(sum(outcome = 'failed'), 0), "
      "coalesce(sum(outcome = 'bounced'), 0), coalesce(sum(sent_at >= ?), 0) FROM owner_reports",
      {day_start.Unix()}, st.Total, st.Sent, st.Failed, st.Bounced, st.Today);
  if (!s) return Fail(std::move(s.error()));
  // A failed reply count would show as "nothing answered": it is returned.
  s = reader().QueryRow(
      "SELECT count(DISTINCT report_id) FROM report_replies WHERE report_id != 0 AND kind NOT IN "
      "('bounce', 'ours')",
      {}, st.Answered);
  if (!s) return Fail(std::move(s.error()));
  // Counts reports, not replies: two unread replies to one report give 1, and replies tied to no
  // report (report_id 0) are left out. ReplyCounts counts the replies themselves, so its figure
  // can be higher.
  s = reader().QueryRow(Sprintf("SELECT count(DISTINCT report_id) FROM report_replies WHERE "
                                "report_id != 0 AND (%s)",
                                kToRead),
                        {}, st.ToRead);
  if (!s) return Fail(std::move(s.error()));
  return st;
}

Result<ReplyKindCounts> Store::ReplyCounts() {
  // Read from the counts the triggers keep: the badge asks every few seconds,
  // and counting the rows reads every reply.
  ReplyKindCounts out;
  // Kinds whose count has fallen to 0 are skipped, so they do not show up in the map.
  auto kinds =
      KindCounts(reader(), "SELECT kind, n, to_read FROM reply_kinds WHERE n > 0", {}, &out.ToRead);
  if (!kinds) return Fail(std::move(kinds.error()));
  out.Kinds = std::move(*kinds);
  return out;
}

// Counts the rows directly, for one network. Its query has two columns, so nullptr keeps
// KindCounts from reading a third.
Result<std::map<std::string, int64_t>> Store::ReplyKindsByASN(uint32_t asn) {
  return KindCounts(reader(),
                    "SELECT kind, count(*) FROM report_replies WHERE asn = ? GROUP BY kind", {asn},
                    nullptr);
}

// Works in two steps: the first query counts per network and notes the highest reply id, the
// second fetches kind, ticket and time of just those replies. "Latest" therefore goes by id, not
// by received_at. Replies without a network (asn 0) are left out.
Result<std::map<uint32_t, NetworkResponse>> Store::ResponsesByNetwork() {
  std::map<uint32_t, NetworkResponse> out;
  std::vector<uint64_t> latest;
  auto rows = reader().Query(
      Sprintf("SELECT asn, count(*), coalesce(sum(%s), 0), max(id) FROM report_replies WHERE asn "
              "!= 0 GROUP BY asn",
              kToRead));
  if (!rows) return Fail(std::move(rows.error()));
  auto s = rows->Each([&](sql::Rows& r) {
    NetworkResponse& n = out[static_cast<uint32_t>(r.Int(0))];
    n.N = r.Int(1);
    n.ToRead = r.Int(2);
    latest.push_back(static_cast<uint64_t>(r.Int(3)));
  });
  if (!s) return Fail(std::move(s.error()));
  // Stops before an empty "IN ()" would be built.
  if (latest.empty()) return out;
  rows = reader().Query("SELECT asn, kind, ticket, received_at FROM report_replies WHERE id IN (" +
                        Joined(latest) + ")");
  if (!rows) return Fail(std::move(rows.error()));
  s = rows->Each([&](sql::Rows& r) {
    auto it = out.find(static_cast<uint32_t>(r.Int(0)));
    // The two queries run one after the other; a row whose network the first did not see is passed
    // over rather than given an entry without counts.
    if (it == out.end()) return;
    it->second.Kind = r.Text(1);
    it->second.Ticket = r.Text(2);
    it->second.At = timeutil::Time::Unix(r.Int(3));
  });
  if (!s) return Fail(std::move(s.error()));
  return out;
}

// Sums up the replies of each given report in one pass. Reports without replies get no entry, so
// callers must look up ids and not expect each one to be there.
Result<std::map<uint64_t, ReplySummary>> Store::ReplySummaries(const std::vector<uint64_t>& ids) {
  std::map<uint64_t, ReplySummary> out;
  if (ids.empty()) return out;
  auto rows = reader().Query(
      Sprintf("SELECT %s, (%s) FROM report_replies WHERE report_id IN (%s) ORDER BY id",
              kReplyColumns, kToRead, Joined(ids)));
  if (!rows) return Fail(std::move(rows.error()));
  auto s = rows->Each([&](sql::Rows& r) {
    ReportReply x = scanReply(r);
    ReplySummary& sum = out[x.ReportID];
    ++sum.N;
    if (x.Kind == "ours") ++sum.Ours;
    // Column 19 is the to-read condition put behind kReplyColumns, so this index must move
    // whenever that list gets longer or shorter.
    if (r.Int(19) != 0) ++sum.ToRead;
    // Rows come by rising id, so each reply from outside replaces the one before, while one of the
    // desk's own is taken only if nothing is there yet. Ours, ack, ours leaves the ack; ours, ours
    // leaves the first. This stays the last step because it moves x away.
    if (x.Kind != "ours" || sum.Latest.ID == 0) sum.Latest = std::move(x);
  });
  if (!s) return Fail(std::move(s.error()));
  return out;
}

}  // namespace mw::store
