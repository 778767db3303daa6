// The public page's requests: the visitors' own unblocks as a log, the rest
// as the operator's queue; and the public addresses of evidence lines.
#include "base/format.h"
#include "json/writer.h"
#include "net/addr.h"
#include "store/store.h"
#include "text/text.h"

namespace mw::store {
namespace {

// Writes requests to one table and reads them back as lists, pages and counts, and separately
// picks public addresses out of evidence lines. Reads of whole rows go through queryRequests,
// which puts this column list before the caller's WHERE text, so the order here has to match its
// Scan call. The conditions below are shared by the lists and the counts, which keeps the two in
// agreement. A request stored as pending can be decided once, through DecideRequest.
constexpr std::string_view kRequestColumns =
    "SELECT id, at, ip, value, kind, note, ua, outcome, by, decided_at, email FROM requests ";

constexpr std::string_view kPending = "outcome = 'pending'";
// Self-service rows have their own view, so they don't count as decided. The kind is compared
// whole: an unblock-other row does belong here once it has an outcome.
constexpr std::string_view kDecided = "kind <> 'unblock' AND outcome <> 'pending'";
constexpr std::string_view kSelf = "kind = 'unblock'";

bool IsPrivate(const net::Addr& a) { return a.IsPrivate(); }

}  // namespace

// Looks at the first word of each line and keeps the order of first appearance, up to eight
// distinct addresses.
std::vector<std::string> AddressesIn(const std::vector<EvidenceLine>& lines) {
  std::vector<std::string> out;
  for (const EvidenceLine& l : lines) {
    if (out.size() >= 8) break;
    std::vector<std::string_view> words = text::Fields(l.Raw);
    if (words.empty()) continue;
    std::string_view w = words.front();
    while (!w.empty() && (w.front() == '[' || w.front() == ']')) w.remove_prefix(1);
    while (!w.empty() && (w.back() == '[' || w.back() == ']')) w.remove_suffix(1);
    auto a = net::ParseAddr(w);
    if (!a) continue;
    net::Addr addr = a->Unmap();
    if (!addr.IsGlobalUnicast() || IsPrivate(addr)) continue;
    if (addr.Is4() && addr.String() == "255.255.255.255") continue;
    std::string s = addr.String();
    if (std::find(out.begin(), out.end(), s) != out.end()) continue;
    out.push_back(std::move(s));
  }
  return out;
}

// An empty view becomes a condition that is true for each row; an unlisted word gives nullopt,
// which RequestPage turns into an error.
std::optional<std::string_view> requestView(std::string_view view) {
  if (view.empty()) return "1";
  if (view == "pending") return kPending;
  if (view == "decided") return kDecided;
  if (view == "self") return kSelf;
  return std::nullopt;
}

void Request::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("id", ID);
  w.Field("at", At);
  w.Field("ip", IP);
  w.Field("value", Value);
  w.Field("kind", Kind);
  w.FieldOmitEmpty("note", Note);
  w.FieldOmitEmpty("email", Email);
  w.FieldOmitEmpty("ua", UA);
  w.Field("outcome", Outcome);
  w.FieldOmitEmpty("by", By);
  w.Field("decided_at", DecidedAt);
  w.EndObject();
}

// The text in rest becomes part of the statement as it stands, so values from callers belong in
// args, in the order of their placeholders.
Result<std::vector<store::Request>> Store::queryRequests(std::string_view rest, sql::Args args) {
  auto rows = db_->Query(std::string(kRequestColumns) + std::string(rest), args);
  if (!rows) return Fail(std::move(rows.error()));
  std::vector<store::Request> out;
  auto s = rows->Each([&](sql::Rows& r) {
    store::Request q;
    int64_t at = 0, decided = 0;
    r.Scan(q.ID, at, q.IP, q.Value, q.Kind, q.Note, q.UA, q.Outcome, q.By, decided, q.Email);
    q.At = timeutil::Time::Unix(at);
    // Zero in the column means undecided and leaves DecidedAt unset, so that IsZero holds for it.
    if (decided > 0) q.DecidedAt = timeutil::Time::Unix(decided);
    out.push_back(std::move(q));
  });
  if (!s) return Fail(std::move(s.error()));
  return out;
}

// Stores decided_at as 0 whatever r.DecidedAt holds, and returns the row id the database gave;
// r.ID is not used.
Result<uint64_t> Store::AddRequest(const store::Request& r) {
  auto w = db_->Exec(
      "INSERT INTO requests (at, ip, value, kind, note, ua, outcome, by, decided_at, email) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, ?)",
      {r.At.Unix(), r.IP, r.Value, r.Kind, r.Note, r.UA, r.Outcome, r.By, r.Email});
  if (!w) return Fail(std::move(w.error()));
  return static_cast<uint64_t>(w->last_id);
}

// The pending test sits inside the UPDATE, so of two decisions on one request the second changes
// no row. An unknown id ends in the same error.
Status Store::DecideRequest(uint64_t id, std::string_view outcome, std::string_view by,
                            const timeutil::Time& at) {
  auto w = db_->Exec(
      "UPDATE requests SET outcome = ?, by = ?, decided_at = ? WHERE id = ? AND outcome = "
      "'pending'",
      {outcome, by, at.Unix(), id});
  if (!w) return Fail(std::move(w.error()));
  if (w->changes == 0) return Fail("no pending request with that id");
  return {};
}

// A missing id is a success holding an empty optional; an error means the query failed.
Result<std::optional<Request>> Store::Request(uint64_t id) {
  auto list = queryRequests("WHERE id = ?", {id});
  if (!list) return Fail(std::move(list.error()));
  if (list->empty()) return std::optional<store::Request>();
  return std::optional<store::Request>(std::move(list->front()));
}

Result<std::vector<Request>> Store::Requests(bool pending_only, int limit) {
  // An out-of-range limit falls back to the default rather than to the nearest bound: 5000 gives
  // 200, not 1000.
  if (limit < 1 || limit > 1000) limit = 200;
  return queryRequests(Sprintf("WHERE %s ORDER BY at DESC LIMIT ?", pending_only ? kPending : "1"),
                       {limit});
}

Result<RequestPageResult> Store::RequestPage(std::string_view view, const timeutil::Time& since,
                                             std::string_view search, int limit, int offset) {
  auto cond = requestView(view);
  if (!cond) return Fail("view: one of all, pending, decided, self");
  if (limit < 1 || limit > 1000) limit = 40;
  if (offset < 0) offset = 0;
  std::string where = "1";
  std::vector<sql::Arg> args;
  int64_t since_s = since.Unix();
  // Pending rows pass whatever their age, so old open requests don't drop out of the queue.
  if (!since.IsZero()) {
    where += " AND (at >= ? OR outcome = 'pending')";
    args.emplace_back(since_s);
  }
  std::string pattern;
  if (std::string_view q = text::TrimSpace(search); !q.empty()) {
    pattern = "%" + like(text::ToLower(q)) + "%";
    where +=
        " AND (lower(value) LIKE ? ESCAPE '\\' OR lower(ip) LIKE ? ESCAPE '\\' OR lower(email) "
        "LIKE ? ESCAPE '\\' OR lower(note) LIKE ? ESCAPE '\\')";
    // One pattern for each of the four LIKE placeholders above.
    for (int i = 0; i < 4; ++i) args.emplace_back(pattern);
  }
  RequestPageResult out;
  {
    int64_t all = 0, pending = 0, decided = 0, self = 0;
    // Counts use the time and search filters but not the view, so each tab's number is known
    // whichever one is open. The sum over no rows is NULL, hence coalesce.
    auto s = db_->QueryRow(Sprintf("SELECT count(*), coalesce(sum(%s), 0), coalesce(sum(%s), 0), "
                                   "coalesce(sum(%s), 0) FROM requests WHERE %s",
                                   kPending, kDecided, kSelf, where),
                           args, all, pending, decided, self);
    if (!s) return Fail(std::move(s.error()));
    out.Counts = {{"all", all}, {"pending", pending}, {"decided", decided}, {"self", self}};
    // requestView has already refused other words, so the lookup finds one of the keys set above.
    out.Total = view.empty() ? all : out.Counts[std::string(view)];
  }
  // Appended only now, because the count query takes the filter's arguments alone; LIMIT and
  // OFFSET come last in the list query.
  args.emplace_back(limit);
  args.emplace_back(offset);
  // The id breaks ties between equal times, which keeps rows from swapping places between pages.
  auto list = queryRequests(
      Sprintf("WHERE %s AND (%s) ORDER BY at DESC, id DESC LIMIT ? OFFSET ?", where, *cond), args);
  if (!list) return Fail(std::move(list.error()));
  out.Requests = std::move(*list);
  return out;
}

Result<int64_t> Store::PendingRequests() {
  int64_t n = 0;
  if (auto s = db_->QueryRow(Sprintf("SELECT count(*) FROM requests WHERE %s", kPending), {}, n);
      !s) {
    return Fail(std::move(s.error()));
  }
  return n;
}

Result<int64_t> Store::RequestsBy(std::string_view ip, std::string_view kind,
                                  const timeutil::Time& since) {
  int64_t n = 0;
  if (auto s = db_->QueryRow("SELECT count(*) FROM requests WHERE ip = ? AND kind = ? AND at >= ?",
                             {ip, kind, since.Unix()}, n);
      !s) {
    return Fail(std::move(s.error()));
  }
  return n;
}

}  // namespace mw::store
