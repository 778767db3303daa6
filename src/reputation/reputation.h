// Reputation checks against AbuseIPDB: how the provider rates an address
// (confidence score of abuse, reports, reporters), read into the store's
// record. The console keeps the answers and watches the fleet's own
// addresses with them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "store/upkeep.h"
#include "timeutil/time.h"

namespace mw::http {
class Client;
}

namespace mw::reputation {

// No client, or no key: "no AbuseIPDB key on the controller — put one in
// secrets.yaml (abuseipdb: {key: …})". Recognise it with Error::Is.
extern const ErrorKind ErrNoKey;

// The provider's public check endpoint and its web page of an address
// (the address follows).
inline constexpr std::string_view kCheckEndpoint = "https://api.abuseipdb.com/api/v2/check";
inline constexpr std::string_view kCheckPage = "https://www.abuseipdb.com/check/";

// The check client. Checks may run concurrently; they share only the
// counters of the provider's allowance.
class Client {
 public:
  std::string Key;       // the account's API key
  std::string Endpoint;  // empty: kCheckEndpoint
  // none: a client with a 15-second limit
  std::shared_ptr<const http::Client> HTTP;
  int Window = 0;  // days of reports considered; 90 when below 1
  std::function<timeutil::Time()> Now;  // none: the system clock

  // The provider's rating of value: an address, or a range whose written
  // address is asked (a mapped IPv4 address as IPv4). Errors: ErrNoKey,
  // "%q is not an address", "AbuseIPDB: the day's checks are spent (429)",
  // "AbuseIPDB refused the key (401)", "AbuseIPDB: unreadable answer: %w",
  // "AbuseIPDB answered %d", or the request's own failure.
  Result<store::Reputation> Check(const Context& ctx, std::string_view value) const;
  // The checks left and the daily limit the provider last announced;
  // (-1, 0) before it said anything.
  std::pair<int64_t, int64_t> Remaining() const { return {remaining_.load(), limit_.load()}; }

 private:
  mutable std::atomic<int64_t> remaining_{-1};
  mutable std::atomic<int64_t> limit_{0};
};

// Client::Remaining for a client that may be absent.
std::pair<int64_t, int64_t> Remaining(const Client* c);

}  // namespace mw::reputation
