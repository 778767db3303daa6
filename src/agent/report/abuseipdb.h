// The wire side of reporting to AbuseIPDB: filing a report about an
// address, withdrawing every report the account filed about one, and
// reading the provider's answers and rate-limit headers into a few
// outcomes. Shared with the agents' own code base: nothing here knows the
// controller.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/report/categories.h"
#include "base/context.h"
#include "base/error.h"
#include "net/addr.h"
#include "timeutil/time.h"

namespace mw::http {
class Client;
class Header;
}  // namespace mw::http

namespace mw::agent::report {

// How the provider took a call: one of the words below.
using Outcome = std::string;
inline constexpr std::string_view kAccepted = "accepted";
inline constexpr std::string_view kDuplicate = "duplicate";        // a repeat within its window
inline constexpr std::string_view kExhausted = "exhausted";        // the day's quota is spent
inline constexpr std::string_view kMalformed = "malformed";        // refused as invalid
inline constexpr std::string_view kUnauthorized = "unauthorized";  // no key, or the key refused
inline constexpr std::string_view kUnavailable = "unavailable";    // no usable answer

// The provider's public report endpoint.
inline constexpr std::string_view kReportEndpoint = "https://api.abuseipdb.com/api/v2/report";

// What one report says.
struct Submission {
  net::Addr IP;  // a mapped IPv4 address is sent as IPv4
  std::vector<Category> Categories;  // at least one; the first 30 are sent
  std::string Comment;               // trimmed and cut to 1024 bytes
  timeutil::Time At;                 // the offence; not sent when zero
};

// What the provider answered. (Within this namespace it hides mw::Result.)
struct Result {
  report::Outcome Outcome;
  int Score = 0;       // the address's confidence score, on "accepted" only
  std::string Detail;  // the provider's error texts, the transport error, or "HTTP <code>"
  int Remaining = -1;  // reports left today as the provider says; -1 when unsaid
  int Limit = 0;       // the daily limit as the provider says; 0 when unsaid
  timeutil::Time ResetAt;  // when the quota resets; zero when unsaid
};

// A withdrawal's answer.
struct Withdrawal {
  report::Outcome Outcome;
  int Removed = 0;  // reports deleted
  std::string Detail;
};

// The report client; stateless, so any number of calls may run at once.
struct AbuseIPDB {
  std::string Key;       // the account's API key; empty means none
  std::string Endpoint;  // empty: kReportEndpoint
  // The client of every call; none: a fresh one with a 5-second limit.
  std::shared_ptr<const http::Client> Client;
  std::function<timeutil::Time()> Now;  // none: the system clock

  // Files a report. Only a request that cannot be built is an error; every
  // other failure is a Result with its outcome.
  mw::Result<Result> Report(const Context& ctx, const Submission& s) const;
  // Deletes every report this account filed about addr (the report
  // endpoint's "/report" becomes "/clear-address"). Only an endpoint that
  // does not parse or a request that cannot be built is an error.
  mw::Result<Withdrawal> Withdraw(const Context& ctx, const net::Addr& addr) const;
};

// The following midnight UTC of t's calendar day.
timeutil::Time NextReset(const timeutil::Time& t);

// The provider's "errors" list as one text: each entry's detail, else its
// title, joined by "; "; empty for a body that does not decode.
std::string detailOf(std::string_view body);
// The named header as a decimal integer; dflt when missing or no number.
int64_t headerInt(const http::Header& h, std::string_view name, int64_t dflt);
// text trimmed and cut to at most 1024 bytes, never inside a character.
std::string comment(std::string_view text);

}  // namespace mw::agent::report
