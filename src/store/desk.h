// Records of the abuse desk's side of the store: the desks of networks and
// address blocks, the operator's per-network settings.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/addr.h"
#include "store/list_filter.h"
#include "timeutil/time.h"

namespace mw::json {
class Writer;
}

namespace mw::store {

// A desk counts as bouncing this long after its last bounce.
inline constexpr int64_t kBounceSeconds = 30 * 86400;

// The abuse desk of an autonomous system.
struct NetworkContact {
  uint32_t ASN = 0;
  std::string Email{};
  std::string Source{};  // "abusix", "rdap", "manual" or empty
  std::string Sample{};  // the address the lookup was made for
  timeutil::Time CheckedAt{};
  std::string Error{};         // the lookup's failure; empty when a desk was found
  timeutil::Time BouncedAt{};  // zero when it never bounced
  std::string Bounce{};
  std::vector<std::string> Tried{};  // addresses given up on, oldest first
  std::string Block{};               // set by the lookup when a block's desk answered; never stored
  // Whether the last bounce lies less than 30 days before now (or after it).
  bool Bouncing(const timeutil::Time& now) const;
};

// The desk of one address range inside a network: a looked-up cell or a
// range the operator set by hand (Source "manual").
struct BlockContact {
  std::string Block{};  // the key (BlockKey)
  net::Addr Lo{};
  net::Addr Hi{};
  std::string Net{};  // the registry's block, or the operator's prefix
  uint32_t ASN = 0;
  std::string Email{};
  std::string Source{};
  std::string Sample{};
  timeutil::Time CheckedAt{};
  std::string Error{};
  timeutil::Time BouncedAt{};
  std::string Bounce{};
  std::vector<std::string> Tried{};
  bool Bouncing(const timeutil::Time& now) const;
  // The range as a prefix when it is one, else "lo - hi"; the key when an
  // end is unset.
  std::string Prefix() const;
};

// The operator's report settings for a network.
struct NetworkSetting {
  uint32_t ASN = 0;
  std::string Reporting{};  // "", "on" or "off"
  std::string Format{};     // "", "xarf" or "text"
  std::string Contact{};    // the operator's own desk for it
  std::string Note{};
  timeutil::Time UpdatedAt{};
  std::string UpdatedBy{};
};

// The latest bounce of a desk address.
struct DeskBounce {
  timeutil::Time At;  // zero when none
  std::string Reason;
  bool Bouncing = false;
};

// A switch of many desks: how many moved and the first failure.
struct SwitchResult {
  int64_t Switched = 0;
  Status Err;
};

// The key and column values of a range.
struct BlockKeyParts {
  std::string key;  // "lo-hi"
  int family = 0;   // 4 or 6
  std::string lo;   // 4 or 16 bytes
  std::string hi;
};

// The /24 (IPv4) or /48 (IPv6) around addr, first and last address;
// 4-in-6 addresses count as IPv4. Unset addresses for an unset addr.
std::pair<net::Addr, net::Addr> CellOf(const net::Addr& addr);
BlockKeyParts BlockKey(const net::Addr& lo, const net::Addr& hi);
// The last address of the prefix.
net::Addr lastOf(const net::Prefix& p);
// A desk address as stored and compared: trimmed and in lower case.
std::string deskAddress(std::string_view email);
// The entries of a stored comma-separated list, trimmed, empty ones dropped.
std::vector<std::string> splitList(std::string_view s);

// One mail to a network's abuse desk, sent or tried.
struct OwnerReport {
  uint64_t ID = 0;
  uint64_t SanctionID = 0;
  uint32_t ASN = 0;
  std::string Value{};
  std::string Agent{};
  std::string Rule{};
  std::string Recipient{};  // stored trimmed and in lower case
  std::string Format{};     // "xarf" or "text"
  timeutil::Time SentAt{};
  std::string MessageID{};
  std::string Outcome{};  // "sent", "failed" or "bounced"
  std::string Detail{};
  std::string By{};        // empty for an automatic report
  std::string ReportID{};  // its first 8 characters are the subject's ticket tag
  std::string Kind{};
  std::string Subject{};
  std::string Body{};
};

// The rechecks of a reservation (ReserveOwnerReports), made in the same
// write transaction that inserts the rows, so that concurrent senders and
// overlapping hooks count each other's mail.
struct OwnerReportChecks {
  bool OnceADay = false;    // refuse a value with a report sent since Now - 24 h
  int64_t Daily = 0;        // refuse when this many were sent since DayStart (0: no limit)
  int64_t PerNetwork = 0;   // the same for the rows' AS (0: no limit)
  bool NotTwiceTo = false;  // refuse a value already reported to the row's recipient
  timeutil::Time DayStart{};
  timeutil::Time Now{};
};

// Why a reservation was refused.
enum class ReportRefusal { kNone, kReportedToday, kDailyLimit, kNetworkLimit, kAlreadySentTo };

struct OwnerReservation {
  ReportRefusal Refused = ReportRefusal::kNone;
  // With kReportedToday or kAlreadySentTo: the rows' values that caused it.
  std::vector<std::string> Values{};
};

// The detail of a reserved row while its mail is being delivered.
inline constexpr std::string_view kDelivering = "delivering";

// A desk that asked for no more reports.
struct DeskUnsubscribe {
  std::string Email;
  timeutil::Time At;
  std::string Via;  // "link", "one-click" or "console"
  // Keys email, at, via.
  void WriteJSON(json::Writer& w) const;
};

// A desk's streak of delay notices.
struct DeskFailing {
  std::string Email;
  timeutil::Time Since;
  timeutil::Time LastAt;
  int64_t Count = 0;
  std::string Reason;
  std::vector<uint32_t> ASNs;  // networks using the desk, ascending
  bool Acked = false;          // acknowledged after the latest notice
  // Keys email, since, last_at, count, reason, asns (null when none), acked.
  void WriteJSON(json::Writer& w) const;
};

// A desk's streak and whether it counts as failing now.
struct DeskFailingState {
  DeskFailing Desk;
  bool Failing = false;
};

// A desk fails after this many delay notices, each within this span of the
// one before.
inline constexpr int64_t FailingAfter = 3;
inline constexpr int64_t FailingFor = 7 * 86400;

// A mail from an abuse desk, or a copy of one of ours (Kind "ours", whose
// text begins with the line "To: <recipient>").
struct ReportReply {
  uint64_t ID = 0;
  timeutil::Time ReceivedAt{};
  uint32_t UID = 0;  // 0 when it did not come from the mailbox
  uint32_t Validity = 0;
  std::string MessageID{};
  std::string From{};  // stored in lower case
  std::string Subject{};
  std::string Kind{};
  std::string Pattern{};  // "manual" once the operator set the kind
  std::string Ticket{};
  uint64_t ReportID = 0;  // 0 when not tied to a report
  uint32_t ASN = 0;
  std::string Value{};
  std::string Text{};
  std::string HTML{};
  bool Auto = false;         // machine-written
  timeutil::Time HandledAt{};  // zero while open
  std::string HandledBy{};
  std::string Tie{};  // "timing", "moved" or empty
};

// The 19 columns of a reply, in the order scanReply reads them.
inline constexpr std::string_view kReplyColumns =
    "id, received_at, uid, validity, message_id, from_addr, subject, kind, pattern, ticket, "
    "report_id, asn, value, text, auto, handled_at, handled_by, tie, html";
// The current row of a query over kReplyColumns (further columns ignored).
ReportReply scanReply(const sql::Rows& row);

// An attachment of a reply.
struct ReplyFile {
  int64_t N = 0;  // position within its reply, from 0
  std::string Name;
  std::string Type;
  int64_t Size = 0;
  std::vector<uint8_t> Data;  // never in JSON
  // Keys n, name, type, size.
  void WriteJSON(json::Writer& w) const;
};

// Whether a text is a canned answer, and how many stored replies were
// marked machine-written for it.
struct CannedResult {
  bool Canned = false;
  int64_t Marked = 0;
};

// A stored reply's id and whether this call stored it.
struct AddedReply {
  uint64_t ID = 0;
  bool Added = false;
};

// The canned key of a text: lowered, numbers, tags and addresses as "#",
// white space folded; empty below 80 bytes, else at most 400 bytes.
std::string cannedKey(std::string_view text);

// The domain whose addresses and subdomains a search widened from a mail
// domain also matches: the last two labels of a domain of three or more, or
// its registrable domain where those two are a public suffix (mail.isp.co.uk
// gives isp.co.uk). Empty when there is nothing wider.
std::string parentDomain(std::string_view domain);
// A condition on column (with its LIKE arguments appended to args) that
// holds when the address in it is at domain (after "@") or at one of its
// subdomains (after "."): never at a look-alike such as badexample.com.
std::string atDomain(std::string_view column, std::string_view domain,
                     std::vector<std::string>& args);

// The console's filter of desk replies. Empty texts, zero numbers and an
// empty list add no condition.
struct ReplyFilter {
  std::string Kind{};  // "toread" for the replies still to read, else one kind
  uint32_t ASN = 0;
  uint64_t Report = 0;  // one owner report's id
  std::string Q{};      // free text
  std::vector<uint32_t> ASNs{};  // networks whose names match Q (the caller finds them)
  bool Open = false;             // only replies not handled yet
  int Limit = 0;                 // outside 1..500: 100
  uint64_t Before = 0;           // only lower ids (paging)
};

// The console's filter of owner reports.
struct OwnerReportFilter {
  std::string Outcome{};   // "sent", "failed", "bounced" or any
  std::string Response{};  // "silent", "toread", "answered", a reply kind, or any
  std::string Kind{};      // only reports with a reply of this kind
  uint32_t ASN = 0;
  std::string Q{};  // free text, or an AS number
  std::vector<uint32_t> ASNs{};
  timeutil::Time Since{};  // only reports sent at or after it
  int Limit = 0;           // outside 1..500: 100
  uint64_t Before = 0;     // only lower ids (paging)
  int Offset = 0;          // below 1: none
  // With ChangedSince: reports above this id, or with a reply received at
  // or after ChangedSince.
  uint64_t After = 0;
  timeutil::Time ChangedSince{};
};

// One report's replies in short.
struct ReplySummary {
  ReportReply Latest{};  // the newest not our own copy, else the oldest copy
  int64_t N = 0;
  int64_t Ours = 0;
  int64_t ToRead = 0;
};

// One network's replies in short.
struct NetworkResponse {
  std::string Kind{};  // the latest reply's
  timeutil::Time At{};
  std::string Ticket{};
  int64_t N = 0;
  int64_t ToRead = 0;
  // Keys kind, at, ticket (left out when empty), n, to_read (left out when 0).
  void WriteJSON(json::Writer& w) const;
};

// Totals of the owner-report log.
struct OwnerReportStats {
  int64_t Total = 0;
  int64_t Sent = 0;
  int64_t Failed = 0;
  int64_t Bounced = 0;
  int64_t Answered = 0;  // reports with a reply other than a bounce or our copy
  int64_t ToRead = 0;    // reports with a reply still to read
  int64_t Today = 0;     // rows sent since the given start of the day
  // Keys total, sent, failed, bounced, answered, to_read, today.
  void WriteJSON(json::Writer& w) const;
};

// Replies per kind, and how many of all are still to read.
struct ReplyKindCounts {
  std::map<std::string, int64_t> Kinds{};
  int64_t ToRead = 0;
};

// The conditions of a reply filter over report_replies, joined with AND
// after "1=1".
Condition repliesWhere(const ReplyFilter& f);
// The clause of an owner-report filter over owner_reports, likewise.
Condition ownerReportsWhere(const OwnerReportFilter& f);
// The AS number a lowered search text names ("as123", "as 123", "123"),
// when it names one from 1 to 4294967295.
std::optional<uint32_t> asnWord(std::string_view text);
// The numbers in decimal joined by ",", for an inlined IN list.
std::string asnList(const std::vector<uint32_t>& asns);

}  // namespace mw::store
