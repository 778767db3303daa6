// Fetching published address lists: one bounded GET over https that refuses
// to connect anywhere but to public addresses, and the test of what counts
// as public, which the lists engine's checks share.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/client.h"
#include "net/addr.h"

namespace mw::sources {

// Fetches one document: the body bytes, or why not. The stop token ends a
// fetch in progress.
using Fetcher = std::function<Result<std::string>(std::stop_token stop, const std::string& url)>;

// The cap of DefaultFetcher: 4 MiB.
inline constexpr int64_t kDefaultCap = 4 << 20;

// A global unicast address that is neither private (RFC 1918, fc00::/7) nor
// in the shared carrier space 100.64.0.0/10. An IPv4-mapped address is
// judged as the IPv4 address it carries.
bool Public(const net::Addr& a);
// Whether every address of p is public, so that a wide prefix cannot hide a
// private or link-local range behind a public first address.
bool PublicPrefix(const net::Prefix& p);

// The dial guard: address is "ip:port" as the client dials it. Fails with
// "refusing to fetch from %s: not a public address", or with the parser's
// error for an unreadable address.
Status publicOnly(std::string_view address);

// The options of the fetch client: 30 s for the whole exchange, 10 s to
// connect (TLS handshake included), at most 10 redirects and none from https
// down to http, the publicOnly guard on every address dialled, no proxy.
http::ClientOptions FetchOptions();
// The process-wide client built from FetchOptions.
const http::Client& FetchClient();

// GETs url with the User-Agent of exemption sources and answers at most max
// bytes of body (gzip undone). Errors: the client's (the guard's refusal
// wrapped), "%s answered %d" for any status but 200 (the body unread),
// "%s: more than %d bytes".
Result<std::string> FetchBounded(const http::Client& client, std::stop_token stop, const std::string& url,
                                 int64_t max);
// The same over FetchClient.
Result<std::string> FetchBounded(std::stop_token stop, const std::string& url, int64_t max);
// FetchBounded with kDefaultCap: the Fetcher of exemption sources.
Result<std::string> DefaultFetcher(std::stop_token stop, const std::string& url);

}  // namespace mw::sources
