// Bounces and delay notices: what a mail system's notice says about a
// report that did not reach its desk. Parse and ParseDelay read one raw
// message (a delivery-status report or a prose notice); the mailbox poller
// (poller.h) settles what they find against the store.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "replies/replies.h"
#include "store/desk.h"
#include "timeutil/time.h"

namespace mw::bounces {

// What a delivery-status message says.
struct Bounce {
  std::string Recipient;     // the address that failed, lower case
  std::string Status;        // the enhanced status code, such as 5.1.1
  std::string Reason;        // the diagnostic text
  std::string MessageID;     // of the returned mail, with its angle brackets
  std::string Report;        // the report UUID of the returned mail's header
  std::string Tag;           // the 8 hex digits of a "[MW-xxxxxxxx]" tag, lower case
  std::string ReportingMTA;  // lower case
};

// A delivery failure: a notice whose action is "failed" or absent.
std::optional<Bounce> Parse(std::string_view raw);
// A delay notice: a notice whose action is "delayed".
std::optional<Bounce> ParseDelay(std::string_view raw);

// The notice and its action word; none when it names nothing of ours.
std::optional<Bounce> parse(std::string_view raw, std::string& action);
// Whether a subject and sender look like a mail system's failure notice.
bool looksLikeBounce(std::string_view subject, std::string_view sender);
// The reply a bounce is stored as.
replies::Reply replyOfBounce(std::string_view raw, const Bounce& b,
                             const store::OwnerReport* tied, const timeutil::Time& now);
// The forms a reported value is stored under: itself when it is a prefix,
// else itself and its host prefix (/32, or /128 for IPv6).
std::vector<std::string> valueShapes(std::string_view value);

}  // namespace mw::bounces
