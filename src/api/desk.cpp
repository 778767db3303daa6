// The owner-report desk's shapes and shared helpers.
#include "api/desk.h"
#include "api/desk_routes.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "agent/geoip/resolver.h"
#include "api/reply.h"
#include "api/server.h"
#include "config/fleet.h"
#include "http/handler.h"
#include "json/writer.h"
#include "store/store.h"
#include "text/text.h"

namespace mw::api {

bool isReplyKind(std::string_view kind) {
  return std::find(replyKinds.begin(), replyKinds.end(), kind) != replyKinds.end();
}

std::string replyKindsText() {
  std::string out;
  for (auto k : replyKinds) {
    if (!out.empty()) out += ", ";
    out += k;
  }
  return out;
}

// Takes the first eight characters with their case kept: an id starting 3f2a9c1e gives
// MW-3f2a9c1e, a form reportByReference takes back. A shorter id gives an empty tag.
std::string ticketTag(std::string_view uuid) {
  if (uuid.size() < 8) return "";
  return "MW-" + std::string(uuid.substr(0, 8));
}

// An automatic reply needs reading only when its kind is unknown; one that is handled or of kind
// ours is out in any case.
bool stillToRead(const store::ReportReply& r) {
  return r.HandledAt.IsZero() && r.Kind != "ours" && (!r.Auto || r.Kind == "unknown");
}

// Optional fields such as pattern, asn and handled_at are left out when empty, 0 or unset, so a
// reader must take a missing key as none; auto and to_read are written even when false.
void replyOut::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("id", ID).Field("received_at", ReceivedAt).Field("from", From).Field("subject", Subject);
  w.Field("kind", Kind);
  if (!Pattern.empty()) w.Field("pattern", Pattern);
  if (!Ticket.empty()) w.Field("ticket", Ticket);
  if (ReportID != 0) w.Field("report_id", ReportID);
  if (ASN != 0) w.Field("asn", ASN);
  if (!Value.empty()) w.Field("value", Value);
  if (!Text.empty()) w.Field("text", Text);
  if (!HTML.empty()) w.Field("html", HTML);
  w.Field("auto", Auto).Field("to_read", ToRead);
  if (!HandledAt.IsZero()) w.Field("handled_at", HandledAt);
  if (!HandledBy.empty()) w.Field("handled_by", HandledBy);
  if (!Files.empty()) w.Field("files", Files);
  if (!Tie.empty()) w.Field("tie", Tie);
  w.EndObject();
}

void ownerReportOut::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("id", ID).Field("tag", Tag).Field("sanction_id", Sanction).Field("asn", ASN);
  w.Field("value", Value).Field("agent", Agent).Field("rule", Rule).Field("recipient", Recipient);
  w.Field("format", Format).Field("sent_at", SentAt);
  if (!MessageID.empty()) w.Field("message_id", MessageID);
  w.Field("outcome", Outcome);
  if (!Detail.empty()) w.Field("detail", Detail);
  if (!By.empty()) w.Field("by", By);
  // Unset when the report has no reply or the summaries could not be read; the counts below are
  // then 0 and left out too.
  if (Reply) w.Field("reply", *Reply);
  if (Replies != 0) w.Field("replies", Replies);
  if (Ours != 0) w.Field("ours", Ours);
  if (ToRead != 0) w.Field("to_read", ToRead);
  if (!Kind.empty()) w.Field("kind", Kind);
  w.EndObject();
}

void contactObject::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("email", c.Email).Field("source", c.Source).Field("checked_at", c.CheckedAt);
  w.Field("sample", c.Sample);
  if (!c.Error.empty()) w.Field("error", c.Error);
  // A past bounce stays visible here, with bouncing telling whether it still counts at now;
  // blockObject shows a bounce only while it counts.
  if (!c.BouncedAt.IsZero()) {
    w.Field("bounced_at", c.BouncedAt).Field("bounce", c.Bounce).Field("bouncing", c.Bouncing(now));
  }
  if (!c.Tried.empty()) w.Field("tried", c.Tried);
  if (failing) {
    w.Key("failing").BeginObject().Field("since", failing->Since).Field("count", failing->Count);
    w.Field("reason", failing->Reason).Field("last_at", failing->LastAt).EndObject();
  }
  w.EndObject();
}

void blockObject::WriteJSON(json::Writer& w) const {
  const std::string cell = b.Prefix();
  w.BeginObject().Field("block", b.Net.empty() ? cell : b.Net).Field("cell", cell).Field("email", b.Email);
  w.Field("source", b.Source).Field("checked_at", b.CheckedAt).Field("sample", b.Sample);
  if (!b.Error.empty()) w.Field("error", b.Error);
  if (!b.BouncedAt.IsZero() && b.Bouncing(now)) w.Field("bouncing", true).Field("bounced_at", b.BouncedAt);
  w.EndObject();
}

replyOut replyOutOf(const store::ReportReply& r, bool texts) {
  replyOut o;
  o.ID = r.ID;
  o.ReceivedAt = r.ReceivedAt;
  o.From = r.From;
  o.Subject = r.Subject;
  o.Kind = r.Kind;
  o.Pattern = r.Pattern;
  o.Ticket = r.Ticket;
  o.ReportID = r.ReportID;
  o.ASN = r.ASN;
  o.Value = r.Value;
  // Without texts both stay empty, which makes WriteJSON drop their keys. Files is filled
  // separately by withFiles.
  if (texts) {
    o.Text = r.Text;
    o.HTML = r.HTML;
  }
  o.Auto = r.Auto;
  o.ToRead = stillToRead(r);
  o.HandledAt = r.HandledAt;
  o.HandledBy = r.HandledBy;
  o.Tie = r.Tie;
  return o;
}

std::vector<replyOut> repliesOut(const std::vector<store::ReportReply>& list, bool texts) {
  std::vector<replyOut> out;
  out.reserve(list.size());
  for (const auto& r : list) out.push_back(replyOutOf(r, texts));
  return out;
}

std::vector<ownerReportOut> ownerReportsOut(Server& s, const std::vector<store::OwnerReport>& list) {
  std::vector<uint64_t> ids;
  ids.reserve(list.size());
  for (const auto& r : list) ids.push_back(r.ID);
  // One call for all the ids instead of one per report. If it fails, the reports still go out,
  // without their reply fields.
  auto sums = s.store->ReplySummaries(ids);
  std::vector<ownerReportOut> out;
  out.reserve(list.size());
  for (const auto& r : list) {
    ownerReportOut o;
    o.ID = r.ID;
    o.Tag = ticketTag(r.ReportID);
    o.Sanction = r.SanctionID;
    o.ASN = r.ASN;
    o.Value = r.Value;
    o.Agent = r.Agent;
    o.Rule = r.Rule;
    o.Recipient = r.Recipient;
    o.Format = r.Format;
    o.SentAt = r.SentAt;
    o.MessageID = r.MessageID;
    o.Outcome = r.Outcome;
    o.Detail = r.Detail;
    o.By = r.By;
    o.Kind = r.Kind;
    if (sums) {
      auto it = sums->find(r.ID);
      if (it != sums->end() && it->second.Latest.ID != 0) {
        o.Reply = replyOutOf(it->second.Latest, false);
        o.Replies = it->second.N;
        o.Ours = it->second.Ours;
        o.ToRead = it->second.ToRead;
      }
    }
    out.push_back(std::move(o));
  }
  return out;
}

void withFiles(Server& s, std::vector<replyOut>& list) {
  std::vector<uint64_t> ids;
  ids.reserve(list.size());
  for (const auto& r : list) ids.push_back(r.ID);
  auto files = s.store->ReplyFilesFor(ids);
  // When the files cannot be read, the replies stay as they are and the caller is not told.
  if (!files) return;
  for (auto& r : list) {
    auto it = files->find(r.ID);
    if (it != files->end()) r.Files = it->second;
  }
}

std::optional<contactObject> contactOut(Server& s, const std::optional<store::NetworkContact>& c) {
  if (!c) return std::nullopt;
  contactObject o{*c, s.now(), std::nullopt};
  if (!c->Email.empty()) {
    // Asked with the same now that WriteJSON uses for bouncing, so both answers fit one moment. A
    // failed lookup leaves failing unset.
    auto f = s.store->DeskIsFailing(c->Email, o.now);
    if (f && f->Failing) o.failing = f->Desk;
  }
  return o;
}

std::vector<blockObject> blocksOut(Server& s, const std::vector<store::BlockContact>& list) {
  const timeutil::Time t = s.now();
  std::vector<blockObject> out;
  out.reserve(list.size());
  for (const auto& b : list) out.push_back(blockObject{b, t});
  return out;
}

// Digits only: a sign, a space or an empty text gives none. Leading zeros pass, so 007 is 7. From
// 18446744073709551616 on, from_chars reports an error and the result is none instead of a wrapped
// number.
std::optional<uint64_t> parseU64(std::string_view s) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

std::optional<uint32_t> parseU32(std::string_view s) {
  auto n = parseU64(s);
  if (!n || *n > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*n);
}

// Only one sign is taken off before parseU64 asks for digits, so +5 is 5 but +-5 is refused.
std::optional<int64_t> parseI64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  auto n = parseU64(s);
  if (!n) return std::nullopt;
  if (neg) {
    // The negative side reaches one further: for -9223372036854775808, n is INT64_MAX + 1.
    // Subtracting it from 0 while unsigned wraps by definition and casts to the minimum; negating
    // a signed value there would overflow.
    if (*n > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return static_cast<int64_t>(0 - *n);
  }
  if (*n > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(*n);
}

// Zero is refused, in line with the views, where a report id of 0 stands for none.
std::optional<uint64_t> deskID(std::string_view s) {
  auto n = parseU64(s);
  if (!n || *n == 0) return std::nullopt;
  return n;
}

// On none the 400 is already written, so the caller must just return. as3215, AS3215 and 3215 give
// 3215; 0 and a bare AS are refused.
std::optional<uint32_t> asnParam(http::ResponseWriter& w, const http::Request& r) {
  std::string v = text::ToUpper(r.PathValue("asn"));
  if (v.starts_with("AS")) v.erase(0, 2);
  auto n = parseU32(v);
  if (!n || *n == 0) {
    fail(w, http::kStatusBadRequest, "an AS is a number: AS3215 or 3215");
    return std::nullopt;
  }
  return n;
}

// The stored name wins over the geo data, which is asked only when it is ready. Empty when neither
// has a name.
std::string networkName(Server& s, uint32_t asn) {
  std::string name = s.store->NetworkName(asn);
  if (!name.empty()) return name;
  if (s.geo != nullptr && s.geo->Ready()) {
    auto n = s.geo->Network(asn, 0);
    if (n) return n->Name;
  }
  return "";
}

std::map<std::string, std::string> asNames(Server& s, const std::vector<store::OwnerReport>& list) {
  std::map<std::string, std::string> out;
  for (const auto& r : list) {
    std::string key = std::to_string(r.ASN);
    // The key is set even when the name comes back empty, so an AS is looked up once however many
    // reports it has.
    if (!out.contains(key)) out[key] = networkName(s, r.ASN);
  }
  return out;
}

// Only names are searched for. Text with a dot, colon or slash is taken for an address, prefix or
// host, and 3215 or AS3215 for a number; both give an empty list.
std::vector<uint32_t> asnsNamed(Server& s, std::string_view typed) {
  const std::string_view t = text::TrimSpace(typed);
  if (t.empty() || s.geo == nullptr || !s.geo->Indexed()) return {};
  if (t.find_first_of(".:/") != std::string_view::npos) return {};
  std::string lowered = text::ToLower(t);
  if (lowered.starts_with("as")) lowered.erase(0, 2);
  if (parseU32(lowered)) return {};
  std::vector<uint32_t> out;
  // Searches the text as typed, not lowered, which may have lost its first two letters: asia net
  // became ia net for the number test.
  for (const auto& as : s.geo->Search(t, 200)) out.push_back(as.ASN);
  return out;
}

std::string reportFrom(Server& s) {
  auto f = s.liveFleet();
  if (!f) return "";
  const auto& c = f->Controller;
  const auto& acct = c.OwnerReports.Account;
  // With an SMTP account set, the sender is its From, or its User when From is blank. Without one,
  // the reporter identity's contact is used.
  if (!acct.SMTP.empty()) return acct.From.empty() ? acct.User : acct.From;
  return c.ReporterIdentity().Contact;
}

// [MW-3F2A9C1E] becomes 3f2a9c1e and is looked up as a tag; 42 and mw-42 are looked up as id 42.
// Eight characters are read as a tag only, so 12345678 is not tried as an id. A failed lookup and
// an unknown reference both give none.
std::optional<store::OwnerReport> reportByReference(Server& s, std::string_view typed) {
  std::string_view t = text::TrimSpace(typed);
  while (!t.empty() && (t.front() == '[' || t.front() == ']')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '[' || t.back() == ']')) t.remove_suffix(1);
  std::string ref = text::ToLower(t);
  if (ref.size() >= 3 && ref.starts_with("mw-")) ref.erase(0, 3);
  Result<std::optional<store::OwnerReport>> found = std::optional<store::OwnerReport>{};
  if (ref.size() == 8) {
    if (ref.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
    found = s.store->OwnerReportByTag(ref);
  } else {
    auto id = parseU64(ref);
    if (!id) return std::nullopt;
    found = s.store->OwnerReportByID(*id);
  }
  if (!found || !*found) return std::nullopt;
  return **found;
}

// Types a browser may render or run become plain bytes: text/html, and those naming javascript,
// svg or xml, such as image/svg+xml. An empty type or one with control characters goes the same
// way. The tests use the lowercased copy, but the stored spelling is returned.
std::string attachmentType(std::string_view stored) {
  const std::string t = text::ToLower(stored);
  const bool control = std::any_of(t.begin(), t.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
  if (t.empty() || control || t.starts_with("text/html") || t.find("javascript") != std::string::npos ||
      t.find("svg") != std::string::npos || t.find("xml") != std::string::npos) {
    return "application/octet-stream";
  }
  return std::string(stored);
}

// Quotes, backslashes and newlines are dropped, since they could end or alter a quoted header
// value; other control characters become spaces. Bytes from 0x80 up pass, so UTF-8 names survive.
std::string attachmentName(std::string_view stored) {
  std::string out;
  out.reserve(stored.size());
  for (unsigned char c : stored) {
    if (c == '"' || c == '\n' || c == '\\') continue;
    out.push_back(c < 0x20 || c == 0x7f ? ' ' : static_cast<char>(c));
  }
  return out;
}

bool oneAddress(std::string_view typed, std::string_view refused) {
  return typed.find('@') != std::string_view::npos && typed.find_first_of(refused) == std::string_view::npos;
}

// For kind ours the recipient is read from the text: a first block of To: and the address, then a
// blank line. Without that shape From is returned, as for other kinds.
std::string correspondentOf(const store::ReportReply& r) {
  if (r.Kind == "ours") {
    const size_t blank = r.Text.find("\n\n");
    if (blank != std::string::npos) {
      std::string_view head = std::string_view(r.Text).substr(0, blank);
      if (head.starts_with("To: ")) return std::string(head.substr(4));
    }
  }
  return r.From;
}

std::string mailDetail(std::string_view stored_text) {
  if (stored_text.starts_with("To: ")) stored_text.remove_prefix(4);
  // The 80 bytes are counted after To: is taken off and may run past the recipient into the
  // message.
  return "to " + std::string(text::CutBytes(stored_text, 80));
}

// The table of methods is searched first, then deskRouteNamed, so a name found in both gets the
// method. An unknown name gives nullptr, which the caller must check for.
Guarded Server::deskHandler(std::string_view name) {
  using Method = void (Server::*)(http::ResponseWriter&, http::Request&, const principal&);
  static const std::pair<std::string_view, Method> kHandlers[] = {
      {"handleOwnerReportsList", &Server::handleOwnerReportsList},
      {"handleOwnerReportsCount", &Server::handleOwnerReportsCount},
      {"handleOwnerReportGet", &Server::handleOwnerReportGet},
      {"handleReplies", &Server::handleReplies},
      {"handleReplySet", &Server::handleReplySet},
      {"handleRepliesAcknowledge", &Server::handleRepliesAcknowledge},
      {"handleRepliesRetie", &Server::handleRepliesRetie},
      {"handleReplyFile", &Server::handleReplyFile},
      {"handleReplyThread", &Server::handleReplyThread},
      {"handleOwnerReportReply", &Server::handleOwnerReportReply},
      {"handleOwnerReportForward", &Server::handleOwnerReportForward},
      {"handleReplyAnswer", &Server::handleReplyAnswer},
      {"handleReplyForward", &Server::handleReplyForward},
      {"handleOwnerReportHandled", &Server::handleOwnerReportHandled},
      {"handleNetworksBrowse", &Server::handleNetworksBrowse},
  };
  for (const auto& [n, m] : kHandlers) {
    if (n == name) {
      // Captures this, so the server must outlive the returned handler.
      return [this, m](http::ResponseWriter& w, http::Request& r, const principal& p) { (this->*m)(w, r, p); };
    }
  }
  if (deskRoute h = deskRouteNamed(name)) {
    return [this, h](http::ResponseWriter& w, http::Request& r, const principal& p) { h(*this, w, r, p); };
  }
  return nullptr;
}

}  // namespace mw::api
