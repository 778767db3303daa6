// The owner-report desk's shapes and the helpers its routes share: a report
// of the log, a desk reply, a network's contact and its blocks, and the
// small readers of route values and names. The helpers read the store, the
// geo resolver and the live configuration; none of them writes.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "http/signal.h"
#include "store/desk.h"
#include "timeutil/time.h"

namespace mw::http {
class ResponseWriter;
struct Request;
}  // namespace mw::http
namespace mw::json {
class Writer;
}

namespace mw::api {

struct Server;

// A context that stops when the request's client goes away, for as long as
// it lives: the engines' calls made for one request run under it.
class deskContext {
 public:
  explicit deskContext(const http::Signal& done) : done_(done) {
    id_ = done_.OnClose([this] { stop_.request_stop(); });
  }
  ~deskContext() { done_.Forget(id_); }
  deskContext(const deskContext&) = delete;
  deskContext& operator=(const deskContext&) = delete;
  Context ctx() const { return Context(stop_.get_token()); }

 private:
  http::Signal done_;
  std::stop_source stop_;
  uint64_t id_ = 0;
};

// The kinds of a desk reply, in the order messages list them.
inline constexpr std::array<std::string_view, 9> replyKinds = {
    "ack", "ticket", "resolved", "refusal", "info", "human", "unknown", "bounce", "ours"};
bool isReplyKind(std::string_view kind);
// The kinds joined by ", ".
std::string replyKindsText();

// "MW-" and the first 8 characters of a report's UUID; "" when it is
// shorter.
std::string ticketTag(std::string_view uuid);

// Not handled, not one of ours, and written by a person or of kind
// "unknown".
bool stillToRead(const store::ReportReply& r);

// One desk reply as the console shows it.
struct replyOut {
  uint64_t ID = 0;
  timeutil::Time ReceivedAt;
  std::string From, Subject, Kind, Pattern, Ticket;
  uint64_t ReportID = 0;
  uint32_t ASN = 0;
  std::string Value, Text, HTML;
  bool Auto = false;
  bool ToRead = false;
  timeutil::Time HandledAt;
  std::string HandledBy;
  std::vector<store::ReplyFile> Files;
  std::string Tie;
  void WriteJSON(json::Writer& w) const;
};

// One report of the log, with the summary of its replies when it has any.
struct ownerReportOut {
  uint64_t ID = 0;
  std::string Tag;
  uint64_t Sanction = 0;
  uint32_t ASN = 0;
  std::string Value, Agent, Rule, Recipient, Format;
  timeutil::Time SentAt;
  std::string MessageID, Outcome, Detail, By;
  std::optional<replyOut> Reply;  // the leading reply, without texts
  int64_t Replies = 0, Ours = 0, ToRead = 0;
  std::string Kind;
  void WriteJSON(json::Writer& w) const;
};

// A network's stored desk, with whether it bounces and fails at now.
struct contactObject {
  store::NetworkContact c;
  timeutil::Time now;
  std::optional<store::DeskFailing> failing;
  void WriteJSON(json::Writer& w) const;
};

// One block's desk; its bounce shows only while it is under 30 days old.
struct blockObject {
  store::BlockContact b;
  timeutil::Time now;
  void WriteJSON(json::Writer& w) const;
};

// The reports in the same order, with their reply summaries read in one
// query (left out when that query fails).
std::vector<ownerReportOut> ownerReportsOut(Server& s, const std::vector<store::OwnerReport>& list);
replyOut replyOutOf(const store::ReportReply& r, bool texts);
std::vector<replyOut> repliesOut(const std::vector<store::ReportReply>& list, bool texts);
// Fills each reply's attachment list in one query (none when it fails).
void withFiles(Server& s, std::vector<replyOut>& list);
// The contact object of a stored desk; none without one.
std::optional<contactObject> contactOut(Server& s, const std::optional<store::NetworkContact>& c);
std::vector<blockObject> blocksOut(Server& s, const std::vector<store::BlockContact>& list);
// The {asn} path value ("AS3215", "as3215", "3215"); none after answering
// 400 "an AS is a number: AS3215 or 3215".
std::optional<uint32_t> asnParam(http::ResponseWriter& w, const http::Request& r);
// The store's latest AS name, else the geo database's; "" when unknown.
std::string networkName(Server& s, uint32_t asn);
// Each report's AS in decimal to its name, one look-up per AS.
std::map<std::string, std::string> asNames(Server& s, const std::vector<store::OwnerReport>& list);
// The ASes whose names match a free text (at most 200); none for an empty
// text, an address, a prefix, an AS number, or without an AS index.
std::vector<uint32_t> asnsNamed(Server& s, std::string_view text);
// The address desk mail is sent from.
std::string reportFrom(Server& s);

// Readers of the desk's route values, as Go's strconv reads them.
std::optional<uint64_t> parseU64(std::string_view s);    // decimal, 64 bits
std::optional<uint32_t> parseU32(std::string_view s);    // decimal, 32 bits
std::optional<int64_t> parseI64(std::string_view s);     // optional sign (Atoi)
// An id of a path: decimal, 64 bits, not 0.
std::optional<uint64_t> deskID(std::string_view s);

// A report reference as an operator types it: "[MW-1A2B3C4D]", "1a2b3c4d"
// (a ticket tag when exactly 8 characters remain) or a report number.
std::optional<store::OwnerReport> reportByReference(Server& s, std::string_view typed);

// The media type an attachment is sent with: the stored one unless a
// browser could run it or it is not a plain type.
std::string attachmentType(std::string_view stored);
// The file name of a Content-Disposition header: quotes, backslashes and
// line feeds dropped, other control characters written as spaces.
std::string attachmentName(std::string_view stored);

// Whether a typed desk address is one: an at sign, and none of the
// characters in refused (those that would make it two, or a display form).
bool oneAddress(std::string_view typed, std::string_view refused);

// The correspondent of a thread: the reply's sender, or for one of our own
// mails its recipient.
std::string correspondentOf(const store::ReportReply& r);

// The audit detail of an answer or forward about a report: "to " and the
// stored text without its "To: ", cut to 80 bytes on a character boundary.
std::string mailDetail(std::string_view stored_text);

}  // namespace mw::api
