// TXT records through the C library's resolver: a resolver state of its own
// per lookup (so lookups run in parallel), one try bounded by the context.
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <netdb.h>
#include <resolv.h>

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "contacts/contacts.h"
#include "net/addr.h"

namespace mw::contacts {

namespace {

using namespace std::chrono_literals;

// Gives one string per TXT record. An empty list is a success and means that the name has no such
// records; trouble in asking is an error.
Result<std::vector<std::string>> lookupTXT(const Context& ctx, const std::string& name,
                                           const std::string& server) {
  if (auto err = ctx.Err(); !err) return Fail(err.error());
  struct __res_state res;
  std::memset(&res, 0, sizeof res);
  if (res_ninit(&res) != 0) return Fail(Errorf("lookup %s: the resolver could not be set up", name));
  // Declared only once res_ninit has succeeded, so each return below frees the resolver state.
  struct closer {
    struct __res_state* r;
    ~closer() { res_nclose(r); }
  } close_res{&res};
  if (!server.empty()) {
    auto ap = net::ParseAddrPort(server);
    // nsaddr_list holds sockaddr_in entries, hence IPv4 only.
    if (!ap || !ap->addr().Is4()) return Fail(Errorf("lookup %s: DNS server %q is not ipv4:port", name, server));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(ap->Port());
    auto b = ap->addr().As4();
    std::memcpy(&sa.sin_addr, b.data(), 4);
    res.nsaddr_list[0] = sa;
    // A count of one leaves the given server as the only one asked, whatever the system's
    // configuration listed.
    res.nscount = 1;
  }
  // One try of at most 5 s, or what the context leaves, in whole seconds.
  auto left = std::chrono::ceil<std::chrono::seconds>(std::min<Context::Clock::duration>(ctx.Remaining(5s), 5s));
  // Rounded up, so 2.3 s left becomes 3; with nothing left it is still 1, never a zero timeout.
  res.retrans = static_cast<int>(std::max<int64_t>(left.count(), 1));
  res.retry = 1;
  // A DNS message over TCP has a 16-bit length, at most 65535 bytes, so an answer fits whole.
  std::vector<unsigned char> answer(65536);
  // res_nquery asks for the name as given, without trying the search domains.
  int n = res_nquery(&res, name.c_str(), ns_c_in, ns_t_txt, answer.data(), static_cast<int>(answer.size()));
  if (n < 0) {
    switch (res.res_h_errno) {
      case HOST_NOT_FOUND:
      case NO_DATA:
        return std::vector<std::string>{};
      case TRY_AGAIN:
        return Fail(Errorf("lookup %s: no answer from the DNS server", name));
      default:
        return Fail(Errorf("lookup %s: the DNS server refused the query", name));
    }
  }
  ns_msg msg;
  if (ns_initparse(answer.data(), n, &msg) < 0) return Fail(Errorf("lookup %s: a malformed DNS answer", name));
  std::vector<std::string> out;
  for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
    ns_rr rr;
    if (ns_parserr(&msg, ns_s_an, i, &rr) < 0) return Fail(Errorf("lookup %s: a malformed DNS answer", name));
    // The answer section can also hold the CNAME records that led to the text.
    if (ns_rr_type(rr) != ns_t_txt) continue;
    const unsigned char* p = ns_rr_rdata(rr);
    const unsigned char* end = p + ns_rr_rdlen(rr);
    std::string text;
    while (p < end) {
      // A TXT record is a row of pieces, each after a length byte: 3 "abc" 2 "de" gives "abcde",
      // joined with nothing between. A length beyond the record's end is malformed.
      size_t len = *p++;
      if (len > static_cast<size_t>(end - p)) return Fail(Errorf("lookup %s: a malformed DNS answer", name));
      text.append(reinterpret_cast<const char*>(p), len);
      p += len;
    }
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace

// The returned function owns its copy of server; when that is empty, the system's configured
// servers are asked.
TXTLookup ResolverTXT(std::string server) {
  return [server = std::move(server)](const Context& ctx, const std::string& name) {
    return lookupTXT(ctx, name, server);
  };
}

}  // namespace mw::contacts
