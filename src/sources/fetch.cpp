// The bounded fetch and the public-address guard.
#include "sources/fetch.h"

#include <array>
#include <optional>

#include "base/format.h"

namespace mw::sources {

namespace {

using namespace std::chrono_literals;

// Downloads a document within a size limit and connects only to public addresses. FetchOptions
// installs publicOnly as the dial guard, which parses the address about to be dialled and puts it
// to Public. FetchClient keeps one client with these options, and DefaultFetcher reaches it
// through the two FetchBounded overloads. PublicPrefix makes the same judgement for a whole range,
// with the table of refused ranges.
struct Ranges {
  std::vector<net::Prefix> v4, v6;
};

// Every range Public refuses, for PublicPrefix.
const Ranges& refused() {
  static const Ranges r = [] {
    Ranges out;
    // Public does not read this table, so a range added to one has to be added to the other by
    // hand.
    for (const char* s : {"0.0.0.0/32", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
                          "192.168.0.0/16", "224.0.0.0/4", "255.255.255.255/32"}) {
      out.v4.push_back(*net::ParsePrefix(s));
    }
    for (const char* s : {"::/128", "::1/128", "::ffff:0:0/96", "fc00::/7", "fe80::/10", "ff00::/8"}) {
      out.v6.push_back(*net::ParsePrefix(s));
    }
    return out;
  }();
  return r;
}

const net::Prefix& sharedSpace() {
  static const net::Prefix p = *net::ParsePrefix("100.64.0.0/10");
  return p;
}

}  // namespace

bool Public(const net::Addr& in) {
  const net::Addr a = in.Unmap();
  if (!a.IsGlobalUnicast() || a.IsPrivate()) return false;
  return !(a.Is4() && sharedSpace().Contains(a));
}

bool PublicPrefix(const net::Prefix& p) {
  if (!p.IsValid() || !Public(p.First())) return false;
  for (const net::Prefix& r : p.addr().Is4() ? refused().v4 : refused().v6) {
    if (p.Overlaps(r)) return false;
  }
  return true;
}

Status publicOnly(std::string_view address) {
  auto ap = net::ParseAddrPort(address);
  if (!ap) return Fail(ap.error());
  if (!Public(ap->addr())) return Fail(Errorf("refusing to fetch from %s: not a public address", address));
  return {};
}

http::ClientOptions FetchOptions() {
  http::ClientOptions o;
  o.timeout = 30s;
  o.connect_timeout = 10s;
  o.max_redirects = 10;
  o.refuse_downgrade = true;
  o.user_agent = "moatwarden-controller (exemption sources)";
  o.dial_guard = publicOnly;
  return o;
}

const http::Client& FetchClient() {
  static const http::Client client(FetchOptions());
  return client;
}

Result<std::string> FetchBounded(const http::Client& client, std::stop_token stop, const std::string& url,
                                 int64_t max) {
  http::ClientRequest req;
  req.url = url;
  req.header.Set("User-Agent", "moatwarden-controller (exemption sources)");
  http::Signal cancel;
  req.cancel = cancel;
  // Runs at once if the stop was already requested. Declared after cancel, it is destroyed first,
  // so the reference it captures stays valid.
  std::stop_callback on_stop(stop, [&] { cancel.Close(); });
  auto opened = client.Open(req);
  if (!opened) return Fail(opened.error());
  http::ClientStream& body = **opened;
  if (body.status() != 200) return Fail(Errorf("%s answered %d", url, body.status()));
  std::string out;
  std::array<char, 64 << 10> buf;
  for (;;) {
    // Never more than max + 1 bytes: one byte over is enough to refuse.
    const int64_t room = max + 1 - static_cast<int64_t>(out.size());
    // With max 10, an eleventh byte brings room to 0 and the check below refuses the body.
    if (room <= 0) break;
    auto n = body.Read(buf.data(), static_cast<size_t>(std::min<int64_t>(room, buf.size())));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    out.append(buf.data(), *n);
  }
  if (static_cast<int64_t>(out.size()) > max) return Fail(Errorf("%s: more than %d bytes", url, max));
  return out;
}

Result<std::string> FetchBounded(std::stop_token stop, const std::string& url, int64_t max) {
  return FetchBounded(FetchClient(), std::move(stop), url, max);
}

Result<std::string> DefaultFetcher(std::stop_token stop, const std::string& url) {
  return FetchBounded(std::move(stop), url, kDefaultCap);
}

}  // namespace mw::sources
