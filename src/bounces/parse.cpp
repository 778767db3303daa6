// Delivery-status reports and prose bounces read with a few expressions;
// the message structure through the replies reader.
#include <re2/re2.h>

#include "bounces/bounces.h"
#include "replies/mime.h"
#include "text/text.h"

namespace mw::bounces {
namespace {

using replies::Entity;

// Turns a raw bounce message into a Bounce. parse splits the MIME structure to find the status
// fields and the returned mail, runs the expressions over them and drops what shows no tie to mail
// sent from here. Parse and ParseDelay then divide its results by the Action field, so that a
// failure and a mere delay take different paths in the poller. replyOfBounce reshapes a Bounce
// into the reply record that the poller stores.
constexpr size_t kBody = 2 << 20;
constexpr size_t kPart = 1 << 20;

// Latin-1 makes RE2 match byte by byte. Under its default UTF-8, mail in another charset could
// fail to match because of stray bytes.
RE2::Options latin1() {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

struct expressions {
  RE2 action{R"((?im)^Action:\s*(\w+))", latin1()};
  // The recipient fields first: postfix names the sender in the same form
  // ("X-Postfix-Sender: rfc822; ...") before them.
  RE2 rcptField{R"((?im)^(?:Final|Original)-Recipient:\s*(?:rfc822|utf-8);\s*<?([^\s<>;]+@[^\s<>;]+)>?)",
                latin1()};
  // The same address form with no field name before it. It takes the first one anywhere in the
  // text, which is why parse tries it after rcptField.
  RE2 rcptStatus{R"((?i)(?:rfc822|utf-8);\s*<?([^\s<>;]+@[^\s<>;]+)>?)", latin1()};
  // A line break followed by blanks continues a header field. Replaced by one space, a
  // Diagnostic-Code spread over two lines becomes one, and reason, which stops at the line's end,
  // gets all of it.
  RE2 folded{R"(\r?\n[ \t]+)", latin1()};
  RE2 rcptProse{
      R"((?i)\b(?:sent to|delivery to|delivered to)\s+<?([A-Za-z0-9._%+'-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})>?\s+(?:couldn'?t|could not|wasn'?t|was not|has not been|cannot|can'?t)\b)",
      latin1()};
  RE2 rcptLine{R"((?im)^\s*<([^>\s]+@[^>\s]+)>.*$)", latin1()};
  RE2 status{R"((?im)^Status:\s*([245]\.\d+\.\d+))", latin1()};
  RE2 mta{R"((?im)^Reporting-MTA:\s*(?:dns;)?\s*([A-Za-z0-9._-]+))", latin1()};
  RE2 reason{R"((?im)^Diagnostic-Code:\s*(?:smtp;)?\s*(.+)$)", latin1()};
  // "5.1.1 User unknown" at the start of a line gives "5.1.1" and "User unknown".
  RE2 prose{R"((?m)^\s*([45]\.\d{1,3}\.\d{1,3})\s+(.{4,200})$)", latin1()};
  RE2 messageID{R"((?im)^Message-ID:\s*(<[^>]+>))", latin1()};
  RE2 report{R"((?im)^X-Moatwarden-Report:\s*(\S+))", latin1()};
  RE2 tag{R"(\[MW-([0-9a-fA-F]{8})\])", latin1()};
};

// Compiled once, at the first call, and deliberately not freed, so no destructor runs at exit
// while another thread may still be matching.
const expressions& X() {
  static const expressions* x = new expressions();
  return *x;
}

// The first group of the first match, copied out so that it outlives s. No match gives an empty
// string, which parse treats as an absent field.
std::string find1(const RE2& re, std::string_view s) {
  re2::StringPiece g;
  if (!RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), re, &g)) return "";
  return std::string(g.data(), g.size());
}

bool find2(const RE2& re, std::string_view s, std::string& a, std::string& b) {
  re2::StringPiece g1, g2;
  if (!RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), re, &g1, &g2)) return false;
  a.assign(g1.data(), g1.size());
  b.assign(g2.data(), g2.size());
  return true;
}

}  // namespace

// The subject is lowercased before the search, so new phrases in the list must be written in lower
// case.
bool looksLikeBounce(std::string_view subject, std::string_view sender) {
  std::string s = text::ToLower(subject);
  for (std::string_view w : {"undeliver", "delivery status", "delivery failure", "failure notice",
                             "mail delivery failed", "returned mail", "delivery has failed",
                             "non remis", "échec", "couldn't be delivered", "could not be delivered",
                             "wasn't delivered", "was not delivered"}) {
    if (s.find(w) != std::string::npos) return true;
  }
  std::string from = text::ToLower(sender);
  return from.starts_with("mailer-daemon") || from.find("postmaster@") != std::string::npos;
}

// Leaves the Action value to the caller unjudged. Nothing comes back when the message cannot be
// read, when it neither is a report nor looks like a bounce, or when no clue ties it to mail sent
// from here.
std::optional<Bounce> parse(std::string_view raw, std::string& action) {
  action.clear();
  auto m = replies::ReadEntity(raw);
  if (!m) return std::nullopt;
  std::string_view body = m->Body.substr(0, kBody);
  auto type = replies::ParseMediaType(m->Get("Content-Type"));
  bool report = type && type->Value == "multipart/report" &&
                text::EqualFold(type->Get("report-type"), "delivery-status");
  std::optional<std::string_view> status, returned;
  if (type && type->Value.starts_with("multipart/") && !type->Get("boundary").empty()) {
    replies::Budget budget;
    replies::EachPart(body, type->Get("boundary"), kPart, budget, [&](const Entity& part) {
      auto t = replies::ParseMediaType(part.Get("Content-Type"));
      std::string pt = t ? t->Value : "";
      // With several parts of one kind, the last one wins, as each assignment replaces the one
      // before.
      if (pt == "message/delivery-status") status = part.Body;
      if (pt == "message/rfc822" || pt == "text/rfc822-headers" || pt == "message/global") {
        returned = part.Body;
      }
      return true;
    });
  }
  // Declared outside the branch because status becomes a view into it and is read until the end.
  std::string unfolded;
  if (status) {
    // The status fields are folded like header fields: read them whole.
    unfolded = std::string(*status);
    RE2::GlobalReplace(&unfolded, X().folded, " ");
    status = unfolded;
  } else {
    status = body;
    if (!report &&
        !looksLikeBounce(replies::DecodeHeader(m->Get("Subject")), replies::DecodeHeader(m->Get("From")))) {
      return std::nullopt;
    }
  }
  // Without an attached original, its headers are looked for in the body, where prose bounces tend
  // to quote them.
  if (!returned) returned = body;
  const expressions& x = X();
  Bounce b;
  action = find1(x.action, *status);
  bool prose = false;
  // From the strictest form to the loosest: each later expression runs when those before found
  // nothing.
  b.Recipient = find1(x.rcptField, *status);
  if (b.Recipient.empty()) b.Recipient = find1(x.rcptStatus, *status);
  if (b.Recipient.empty()) {
    b.Recipient = find1(x.rcptProse, *status);
    prose = !b.Recipient.empty();
  }
  if (b.Recipient.empty()) b.Recipient = find1(x.rcptLine, *status);
  b.Recipient = text::ToLower(b.Recipient);
  b.Status = find1(x.status, *status);
  b.ReportingMTA = text::ToLower(find1(x.mta, *status));
  b.Reason = std::string(text::TrimSpace(find1(x.reason, *status)));
  // Without a Status field, a line of prose supplies both the code and the reason, replacing any
  // reason found above.
  if (b.Status.empty() && !report) {
    std::string st, why;
    if (find2(x.prose, *status, st, why)) {
      b.Status = st;
      b.Reason = std::string(text::TrimSpace(why));
    }
  }
  b.MessageID = find1(x.messageID, *returned);
  b.Report = find1(x.report, *returned);
  // Searched in the whole raw message, since the tag may stand in the subject as well as in a
  // quoted part.
  b.Tag = text::ToLower(find1(x.tag, raw));
  if (!b.Report.empty()) return b;
  bool clue = !b.MessageID.empty() || !b.Recipient.empty() || !b.Tag.empty();
  if (!clue) return std::nullopt;
  std::string_view r = *returned;
  // A recipient alone is weak proof. An address found by rcptLine in an ordinary message, with no
  // Message-ID or tag, passes only if the returned text carries one of the two names below.
  if (!b.MessageID.empty() || !b.Tag.empty() || report || prose ||
      r.find("X-Moatwarden") != std::string_view::npos ||
      r.find("moatwarden") != std::string_view::npos) {
    return b;
  }
  return std::nullopt;
}

// An absent Action counts as a failure, because prose bounces have none. Other values, such as
// "delayed" or "relayed", are refused.
std::optional<Bounce> Parse(std::string_view raw) {
  std::string action;
  auto b = parse(raw, action);
  if (!b || (!action.empty() && !text::EqualFold(action, "failed"))) return std::nullopt;
  return b;
}

// Needs the word "delayed" itself, so no message satisfies both this and Parse.
std::optional<Bounce> ParseDelay(std::string_view raw) {
  std::string action;
  auto b = parse(raw, action);
  if (!b || !text::EqualFold(action, "delayed")) return std::nullopt;
  return b;
}

replies::Reply replyOfBounce(std::string_view raw, const Bounce& b,
                             const store::OwnerReport* tied, const timeutil::Time& now) {
  replies::Reply r;
  r.Kind = "bounce";
  r.Auto = true;
  // Stands in until the message's own Date header, if it parses, replaces it below.
  r.Date = now.UTC();
  r.Tag = b.Tag;
  r.ReportID = b.Report;
  if (auto m = replies::ReadEntity(raw)) {
    r.MessageID = std::string(text::TrimSpace(m->Get("Message-ID")));
    std::string subject = m->Get("Subject");
    std::vector<std::string_view> words = text::Fields(subject);
    r.Subject = text::Join(words, " ");
    if (auto a = replies::ParseAddress(m->Get("From"))) r.From = text::ToLower(*a);
    if (auto d = replies::ParseDate(m->Get("Date"))) r.Date = *d;
  }
  std::string said(text::TrimSpace(b.Status + " " + b.Reason));
  r.Text = b.Recipient.empty() ? said : b.Recipient + ": " + said;
  if (tied != nullptr) r.Value = tied->Value;
  return r;
}

std::vector<std::string> valueShapes(std::string_view value) {
  std::string v(value);
  if (v.find('/') != std::string::npos) return {v};
  return {v, v + (v.find(':') != std::string::npos ? "/128" : "/32")};
}

}  // namespace mw::bounces
