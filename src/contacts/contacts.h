// The abuse-contact lookup: the desk that answers for an address, found in
// a fixed order — what the operator set by hand, what the store remembers
// per /24 or /48 cell, then the registries index, the Abusix DNS zone of
// abuse contacts and RDAP. Every fresh answer is stored per cell and per
// network, so outside services are asked once per cell and time-to-live.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/addr.h"
#include "rirdb/rirdb.h"
#include "store/desk.h"
#include "timeutil/duration.h"
#include "timeutil/time.h"

namespace mw::http {
class Client;
}
namespace mw::log {
class Logger;
}
namespace mw::store {
class Store;
}

namespace mw::contacts {

// RDAP is paused after a 429, or has just answered one. Recognise it with
// Error::Is.
extern const ErrorKind errRateLimited;

// The Abusix abuse-contact zone and the RDAP redirection service asked
// when the resolver names none.
inline constexpr std::string_view kAbusixZone = "abuse-contacts.abusix.zone";
inline constexpr std::string_view kRDAPBootstrap = "https://rdap.org";

// The TXT texts of a DNS name, each record's strings joined; a name that
// does not exist (or has no TXT record) gives none and no error.
using TXTLookup =
    std::function<Result<std::vector<std::string>>(const Context& ctx, const std::string& name)>;

// TXT lookups through the C library's resolver, bounded by the context's
// deadline (at least a second). server "ip:port" (IPv4) asks that one
// server; empty uses the system's configuration.
TXTLookup ResolverTXT(std::string server = "");

// The registries index's one operation the resolver needs.
using RegistryLookup = std::function<std::optional<rirdb::Block>(const net::Addr& addr)>;

// ForAddress's answer: the contact, and why it may not be used now. The
// contact is filled even beside an error (its Error, the cell, the time).
struct Answer {
  store::NetworkContact Contact;
  Status Err;
};

// One per process; set the fields before the first call. Every call may
// run concurrently with the others.
class Resolver {
 public:
  store::Store* Store = nullptr;  // none: nothing read or kept, every call fresh
  const log::Logger* Log = nullptr;
  TXTLookup LookupTXT;                      // none: ResolverTXT()
  // none: a client of 10 s per RDAP request; either way at most 5
  // redirects are followed, never from https down to http
  std::shared_ptr<const http::Client> HTTP;
  std::string RDAPBase;                     // trailing "/" dropped; empty: kRDAPBootstrap
  timeutil::Duration TTL{};                 // 0 or less: 30 days
  RegistryLookup Registry;                  // none: the index is not asked
  // Other addresses of the network, tried when the address itself yields
  // nothing (the start-up gives the 8 newest sanctions of the AS).
  std::function<std::vector<net::Addr>(uint32_t asn)> MoreSamples;
  std::string Zone{kAbusixZone};
  std::function<timeutil::Time()> Now;  // none: the system clock

  // The desk for addr in the network asn. Without fresh a cached cell is
  // answered while valid (the TTL; a seventh of it for a cell that found
  // no desk). An answer without error has an Email, except such a cached
  // empty cell. Errors: "no address to look up", "lookup in progress" (a
  // fresh lookup of the same cell runs), "no abuse contact published for
  // this address", "the desk bounced on %s: %s", Resolve's error, or a
  // failed read of the desk's bounces (the caller must not send now).
  Answer ForAddress(const Context& ctx, uint32_t asn, const net::Addr& addr, bool fresh);
  // One lookup from the outside sources within 15 s, nothing stored: the
  // block found (bounds may be unset) with Email and Source ("ripe",
  // "afrinic", "abusix", "rdap"), an empty Email when none is published.
  Result<rirdb::Block> Resolve(const Context& ctx, const net::Addr& addr);
  // Every usable mailbox RDAP lists for addr, abuse roles first, then
  // technical, then registrant and administrative, then the rest.
  Result<std::vector<std::string>> Alternates(const Context& ctx, const net::Addr& addr);
  // Until when RDAP is paused; zero when it never was.
  timeutil::Time RDAPPaused() const;

 private:
  struct rdapAnswer {
    net::Addr Lo, Hi;
    std::string Email;
  };
  Result<rdapAnswer> rdap(const Context& ctx, const net::Addr& addr);
  // The answer's body, or nothing for a 404; errRateLimited for a 429.
  Result<std::optional<std::string>> rdapGet(const Context& ctx, const net::Addr& addr);
  Result<std::vector<std::string>> abusix(const Context& ctx, const net::Addr& addr);
  void pauseRDAP(std::string_view retry_after);
  bool paused() const;
  timeutil::Duration ttl() const;
  timeutil::Time now() const;

  mutable std::mutex mu_;  // over the two below; never held during a lookup
  std::set<std::string> inFlight_;
  timeutil::Time pausedUntil_;
};

// Whether a mailbox cannot serve as an abuse desk: no plain address (one
// "@"; no white space, control, quote, comma, semicolon or angle bracket;
// at most 254 bytes), or an address at one of the registries' own mail
// domains (their subdomains are desks like any other).
bool Placeholder(std::string_view mailbox);

// The name asked in the zone for addr: IPv4 (a mapped one unmapped) as
// its four octets reversed, IPv6 as its 32 hexadecimal digits reversed,
// each followed by a dot, then the zone.
std::string AbusixName(const net::Addr& addr, std::string_view zone = kAbusixZone);

// The pause a 429's Retry-After asks for, at now: whole seconds (at least
// 1), or the time until an HTTP date in any of its three forms; 10 minutes
// otherwise; always within 60 s and 6 h.
timeutil::Duration retryPause(std::string_view retry_after, const timeutil::Time& now);

// The mailboxes of an RDAP answer, parsed from its JSON: the abuse-role
// mailbox (empty when none), and every usable one ranked by role.
std::string abuseEmail(std::string_view rdap_json);
std::vector<std::string> allEmails(std::string_view rdap_json);

}  // namespace mw::contacts
