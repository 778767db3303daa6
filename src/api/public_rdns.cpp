// Reverse names of a visitor's address: PTR records through the C
// library's resolver (the system's configuration, a resolver state per
// lookup, one try of at most 2 s), cached, and looked up in a deferred
// step on slots of their own.
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "api/public.h"
#include "api/public_internal.h"
#include "api/server.h"
#include "base/format.h"
#include "net/addr.h"

namespace mw::api {

namespace {

using namespace std::chrono_literals;

constexpr auto kLookupLimit = 2s;

// The PTR name of an address: 7.2.0.192.in-addr.arpa, or the nibbles of an
// IPv6 address under ip6.arpa.
std::string ptrName(const net::Addr& a) {
  if (a.Is4()) {
    auto b = a.As4();
    return Sprintf("%d.%d.%d.%d.in-addr.arpa", b[3], b[2], b[1], b[0]);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  auto b = a.As16();
  std::string out;
  for (int i = 15; i >= 0; --i) {
    out += kHex[b[i] & 15];
    out += '.';
    out += kHex[b[i] >> 4];
    out += '.';
  }
  return out + "ip6.arpa";
}

// The PTR names of addr; none on any failure. One query to the first
// server (of server when given, "ipv4:port"), one try, within the context
// and kLookupLimit: a silent server costs no more than that.
std::vector<std::string> lookupPTR(const Context& ctx, const net::Addr& addr, const std::string& server) {
  if (ctx.Done()) return {};
  struct __res_state res;
  std::memset(&res, 0, sizeof res);
  if (res_ninit(&res) != 0) return {};
  struct closer {
    struct __res_state* r;
    ~closer() { res_nclose(r); }
  } close_res{&res};
  if (!server.empty()) {
    auto ap = net::ParseAddrPort(server);
    if (!ap || !ap->addr().Is4()) return {};
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(ap->Port());
    auto b = ap->addr().As4();
    std::memcpy(&sa.sin_addr, b.data(), 4);
    res.nsaddr_list[0] = sa;
  }
  // Further servers would each add their own wait.
  res.nscount = 1;
  auto left = std::chrono::duration_cast<std::chrono::seconds>(ctx.Remaining(kLookupLimit));
  res.retrans = static_cast<int>(std::clamp<int64_t>(left.count(), 1, 2));
  res.retry = 1;
  res.options &= ~static_cast<unsigned long>(RES_USEVC);
  std::vector<unsigned char> answer(NS_PACKETSZ * 4);
  const std::string name = ptrName(addr);
  int n = res_nquery(&res, name.c_str(), ns_c_in, ns_t_ptr, answer.data(), static_cast<int>(answer.size()));
  if (n < 0) return {};
  ns_msg msg;
  if (ns_initparse(answer.data(), n, &msg) < 0) return {};
  std::vector<std::string> out;
  for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
    ns_rr rr;
    if (ns_parserr(&msg, ns_s_an, i, &rr) < 0) return {};
    if (ns_rr_type(rr) != ns_t_ptr) continue;
    char host[NS_MAXDNAME];
    if (dn_expand(ns_msg_base(msg), ns_msg_end(msg), ns_rr_rdata(rr), host, sizeof host) < 0) continue;
    std::string h(host);
    if (h.ends_with('.')) h.pop_back();
    if (!h.empty()) out.push_back(std::move(h));
  }
  return out;
}

}  // namespace

std::vector<std::string> Server::lookupNames(const Context& ctx, std::string_view addr) {
  std::vector<std::string> names;
  if (auto a = net::ParseAddr(addr)) names = lookupPTR(ctx, a->Unmap().WithZone(""), rdnsServer);
  // A visitor who left says nothing of the address's names.
  if (!ctx.Stopped()) pub.keepNames(addr, names, now());
  return names;
}

std::vector<std::string> Server::reverseNames(const Context& ctx, std::string_view addr) {
  if (auto hit = pub.cachedNames(addr, now())) return *hit;
  return lookupNames(ctx, addr);
}

void Server::withNames(http::ResponseWriter& w, const http::Signal& done, const std::string& addr,
                       namesNext next) {
  if (auto hit = pub.cachedNames(addr, now())) return next(w, *hit);
  // No slot free at once: this answer goes without, and nothing is kept,
  // so a later one may still find the names.
  if (!pub.rdnsSlots.TryAcquire()) return next(w, {});
  auto hold = std::make_shared<heldSlot>(pub.rdnsSlots);
  w.Defer(pub.rdnsSteps, [this, hold, done, addr, next = std::move(next)](http::ResponseWriter& out) {
    requestStop stop(done);
    std::vector<std::string> names = lookupNames(stop.ctx(), addr);
    next(out, names);
    hold->release();
  });
}

}  // namespace mw::api
