/*
 * Finds the mailbox that takes abuse reports for an address and remembers it per cell of
 * addresses. ForAddress goes through the operator's own entries, then the remembered answer, then
 * a fresh lookup, whose outcome it writes to the store. That lookup is Resolve, which asks the
 * optional Registry hook, then Abusix over DNS, then RDAP over HTTP, and drops unusable mailboxes
 * with Placeholder. mu_ guards two things the calls share: the RDAP pause, which a 429 starts and
 * later RDAP requests respect until it ends, and the set of cells being looked up.
 */
#include "contacts/contacts.h"

#include <algorithm>

#include "base/format.h"
#include "http/client.h"
#include "http/util.h"
#include "http/within.h"
#include "json/reader.h"
#include "json/value.h"
#include "log/log.h"
#include "store/store.h"
#include "text/text.h"

namespace mw::contacts {

// A kind of its own, so that callers can tell a pause from other failures with Is(). ForAddress
// then backdates the entry and stops trying further samples.
const ErrorKind errRateLimited{"the registry's RDAP rate-limits us; asked again later"};

namespace {

using namespace std::chrono_literals;

// Time for one Resolve, shared by its Abusix and RDAP requests.
constexpr auto kResolveWithin = 15s;
// Time for one fresh lookup in ForAddress, further samples included. If the first Resolve takes
// its whole 15s, at most 5s are left for them.
constexpr auto kFreshWithin = 20s;
// Used only when no HTTP client is set; a given client keeps its own timeout.
constexpr auto kRDAPTimeout = 10s;
constexpr int64_t kRDAPBytes = 1 << 20;
// An upper limit: a given client that allows fewer redirects keeps its own number.
constexpr int kMaxRedirects = 5;

// The mail domains of the address registries themselves: ARIN, IANA, the
// RIPE NCC, APNIC, LACNIC, AFRINIC, and Brazil's NIC.br and Registro.br.
constexpr std::string_view kRegistryDomains[] = {"arin.net",   "iana.org",   "ripe.net",
                                                 "apnic.net",  "lacnic.net", "afrinic.net",
                                                 "nic.br",     "registro.br"};

std::string trimLower(std::string_view s) { return text::ToLower(text::TrimSpace(s)); }

// The string is a layout in Go's manner, not a date; it selects year, month and day.
std::string day(const timeutil::Time& t) { return t.UTC().Format("2006-01-02"); }

Error bounced(const timeutil::Time& at, std::string_view reason) {
  return Errorf("the desk bounced on %s: %s", day(at), reason);
}

// The cell's range as a block text: a prefix, or "lo - hi".
std::string rangeText(const net::Addr& lo, const net::Addr& hi) {
  store::BlockContact b;
  b.Lo = lo;
  b.Hi = hi;
  return b.Prefix();
}

// ---- RDAP answers ----

bool hasRole(const json::Value& entity, std::string_view role) {
  const json::Value* roles = entity.Find("roles");
  if (roles == nullptr) return false;
  for (const json::Value& r : roles->array()) {
    if (r.IsString() && r.text() == role) return true;
  }
  return false;
}

// The mailboxes of a jCard: properties ["email", params, type, "a@b"].
std::vector<std::string> vcardEmails(const json::Value* card) {
  std::vector<std::string> out;
  // A jCard is ["vcard", [properties]], so the properties are at index 1. A missing or shorter
  // card gives no mailboxes rather than an error.
  if (card == nullptr || !card->IsArray() || card->array().size() < 2) return out;
  const json::Value& props = card->array()[1];
  for (const json::Value& p : props.array()) {
    const auto& a = p.array();
    if (a.size() < 4 || !a[0].IsString() || a[0].text() != "email" || !a[3].IsString()) continue;
    if (a[3].text().find('@') == std::string::npos) continue;
    out.emplace_back(text::TrimSpace(a[3].text()));
  }
  return out;
}

// Depth first, each entity before those nested in it, in list order.
void walk(const json::Value& holder, const std::function<bool(const json::Value&)>& fn) {
  const json::Value* list = holder.Find("entities");
  if (list == nullptr) return;
  for (const json::Value& e : list->array()) {
    if (!e.IsObject()) continue;
    // A false from fn ends only this list; the levels above go on with their next entity. A
    // callback that wants to stop for good has to keep returning false, as abuseOf does with done.
    if (!fn(e)) return;
    walk(e, fn);
  }
}

// Takes the first mailbox of the first abuse entity that has one. An abuse entity without a
// mailbox is passed over, but those nested in it are still visited. The result can be a
// placeholder, so the caller has to test it.
std::string abuseOf(const json::Value& answer) {
  std::string found;
  bool done = false;
  walk(answer, [&](const json::Value& e) {
    if (done) return false;
    if (!hasRole(e, "abuse")) return true;
    auto mails = vcardEmails(e.Find("vcardArray"));
    if (mails.empty()) return true;
    found = text::ToLower(mails.front());
    done = true;
    return false;
  });
  return found;
}

std::vector<std::string> allOf(const json::Value& answer) {
  std::vector<std::pair<int, std::string>> noted;
  walk(answer, [&](const json::Value& e) {
    // An entity with several roles counts by its best one, since the roles are tested from rank 0
    // downwards in importance.
    int rank = 3;
    if (hasRole(e, "abuse")) {
      rank = 0;
    } else if (hasRole(e, "technical")) {
      rank = 1;
    } else if (hasRole(e, "registrant") || hasRole(e, "administrative")) {
      rank = 2;
    }
    for (const std::string& m : vcardEmails(e.Find("vcardArray"))) {
      std::string mail = trimLower(m);
      if (mail.empty() || Placeholder(mail)) continue;
      noted.emplace_back(rank, std::move(mail));
    }
    return true;
  });
  // Sorting has to come before the removal of repeats, so that a mailbox listed under several
  // roles keeps its best place: noted first at rank 3 and later at rank 1, it stays at rank 1. The
  // stable sort leaves the order of the answer within a rank.
  std::stable_sort(noted.begin(), noted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& [rank, mail] : noted) {
    if (std::find(out.begin(), out.end(), mail) == out.end()) out.push_back(std::move(mail));
  }
  return out;
}

// A missing or unreadable address becomes a default Addr, which rdap() sorts out with IsValid().
net::Addr addrOf(const json::Value* v) {
  if (v == nullptr || !v->IsString()) return {};
  auto a = net::ParseAddr(v->text());
  return a ? a->Unmap() : net::Addr();
}

// An in-flight key held for the length of one fresh lookup.
struct inFlight {
  std::mutex& mu;
  std::set<std::string>& keys;
  std::string key;
  // Takes the mutex itself, so it must not run while the same thread holds it: a std::mutex cannot
  // be locked twice.
  ~inFlight() {
    std::lock_guard l(mu);
    keys.erase(key);
  }
};

}  // namespace

// ---- mailboxes and names ----

bool Placeholder(std::string_view mailbox) {
  std::string m = trimLower(mailbox);
  // Anything but one plain address would reach To headers and recipients
  // as it is written.
  if (!rirdb::PlainMailbox(m)) return true;
  // The view points into m, which has to outlive it. The whole domain is compared: ripe.net
  // matches, a subdomain of it does not.
  std::string_view domain = std::string_view(m).substr(m.rfind('@') + 1);
  for (std::string_view d : kRegistryDomains) {
    if (domain == d) return true;
  }
  return false;
}

// The address is written backwards, as in reverse DNS: the bytes 1, 2, 3, 4 give `4.3.2.1.` and
// then the zone. IPv6 gives 32 hex digits, low half of each byte first, so a last byte of 0x2a
// starts the name with `a.2.`. Each part brings its own dot, so the zone must come without a
// leading one.
std::string AbusixName(const net::Addr& addr, std::string_view zone) {
  const net::Addr a = addr.Unmap();
  std::string name;
  if (a.Is4()) {
    auto b = a.As4();
    for (int i = 3; i >= 0; --i) name += std::to_string(b[i]) + ".";
  } else {
    auto b = a.As16();
    constexpr char kHex[] = "0123456789abcdef";
    for (int i = 15; i >= 0; --i) {
      name += kHex[b[i] & 15];
      name += '.';
      name += kHex[b[i] >> 4];
      name += '.';
    }
  }
  return name + std::string(zone);
}

// Retry-After is either a number of seconds or an HTTP date. `30` is raised to 60s, `7200` gives
// two hours and `86400` is cut to six; a date already past gives a negative span, which ends at
// 60s too. `0` and text that is neither form leave the ten minutes.
timeutil::Duration retryPause(std::string_view retry_after, const timeutil::Time& now) {
  timeutil::Duration pause = 10min;
  std::string_view v = text::TrimSpace(retry_after);
  bool digits = !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) {
    int64_t n = 0;
    for (char c : v) n = std::min<int64_t>(n * 10 + (c - '0'), int64_t{1} << 40);
    if (n >= 1) pause = std::chrono::seconds(n);
  } else if (auto at = http::internal::ParseHTTPDate(v)) {
    pause = std::chrono::seconds(*at - now.Unix());
  }
  return std::clamp<timeutil::Duration>(pause, 60s, 6h);
}

std::string abuseEmail(std::string_view rdap_json) {
  auto v = json::Parse(rdap_json);
  return v ? abuseOf(*v) : "";
}

std::vector<std::string> allEmails(std::string_view rdap_json) {
  auto v = json::Parse(rdap_json);
  return v ? allOf(*v) : std::vector<std::string>{};
}

// ---- the resolver ----

timeutil::Time Resolver::now() const { return (Now ? Now() : timeutil::Time::Now()).UTC(); }

// A zero or negative TTL means thirty days.
timeutil::Duration Resolver::ttl() const {
  return TTL > timeutil::Duration::zero() ? TTL : timeutil::Duration(std::chrono::hours(24 * 30));
}

// The time is not cleared when the pause has run out, so one in the past means no pause; the zero
// time means there has been none yet.
timeutil::Time Resolver::RDAPPaused() const {
  std::lock_guard l(mu_);
  return pausedUntil_;
}

bool Resolver::paused() const {
  std::lock_guard l(mu_);
  // mu_ is held while now() calls the Now hook, so the hook must not use a resolver method that
  // locks.
  return !pausedUntil_.IsZero() && now() < pausedUntil_;
}

void Resolver::pauseRDAP(std::string_view retry_after) {
  // The clock is read once, so that a date in the header and the end of the pause are reckoned
  // from the same moment.
  const timeutil::Time at = now();
  const timeutil::Duration pause = retryPause(retry_after, at);
  {
    std::lock_guard l(mu_);
    pausedUntil_ = at.Add(pause);
  }
  if (Log) {
    Log->Warn("abuse contacts: RDAP rate-limited, paused",
              {{"for", timeutil::DurationString(std::chrono::round<std::chrono::seconds>(pause))}});
  }
}

// There are three outcomes: a body, an empty optional for a 404, and an error. A 404 counts as an
// answer without a mailbox, while an error makes Resolve report a failed lookup if nothing else is
// found.
Result<std::optional<std::string>> Resolver::rdapGet(const Context& ctx, const net::Addr& addr) {
  if (paused()) return Fail(Error(errRateLimited));
  std::string base = RDAPBase.empty() ? std::string(kRDAPBootstrap) : RDAPBase;
  while (!base.empty() && base.back() == '/') base.pop_back();
  http::ClientOptions o;
  if (HTTP) {
    o = HTTP->options();
  } else {
    o.timeout = kRDAPTimeout;
  }
  // The bootstrap service redirects to the registry's own server: a few
  // hops, never to plain HTTP.
  o.max_redirects = std::min(o.max_redirects, kMaxRedirects);
  o.refuse_downgrade = true;
  http::ClientRequest req;
  req.url = base + "/ip/" + addr.String();
  req.header.Set("Accept", "application/rdap+json, application/json");
  req.header.Set("User-Agent", "moatwarden-controller (abuse contact lookup)");
  auto resp = http::DoWithin(ctx, http::Client(o), req, kRDAPBytes);
  if (!resp) return Fail(resp.error());
  if (resp->status == 404) return std::optional<std::string>();
  if (resp->status == 429) {
    pauseRDAP(resp->header.Get("Retry-After"));
    return Fail(Error(errRateLimited));
  }
  if (resp->status != 200) return Fail(Errorf("HTTP %d", resp->status));
  return std::optional<std::string>(std::move(resp->body));
}

Result<Resolver::rdapAnswer> Resolver::rdap(const Context& ctx, const net::Addr& addr) {
  auto body = rdapGet(ctx, addr);
  if (!body) return Fail(body.error());
  rdapAnswer out;
  if (!*body) return out;
  auto v = json::Parse(**body);
  if (!v) return Fail(v.error());
  net::Addr lo = addrOf(v->Find("startAddress")), hi = addrOf(v->Find("endAddress"));
  // The range is kept only if both ends are readable; without it ForAddress shows the cell's own
  // range.
  if (lo.IsValid() && hi.IsValid()) {
    out.Lo = lo;
    out.Hi = hi;
  }
  out.Email = abuseOf(*v);
  if (out.Email.empty()) {
    for (const std::string& m : allOf(*v)) {
      size_t at = m.find('@');
      if (at != 0 && m.substr(0, at).find("abuse") != std::string::npos) {
        out.Email = m;
        break;
      }
    }
  }
  return out;
}

Result<std::vector<std::string>> Resolver::abusix(const Context& ctx, const net::Addr& addr) {
  auto texts = LookupTXT ? LookupTXT(ctx, AbusixName(addr, Zone))
                         : ResolverTXT()(ctx, AbusixName(addr, Zone));
  if (!texts) return Fail(texts.error());
  std::vector<std::string> out;
  for (const std::string& t : *texts) {
    // One TXT record may name several mailboxes separated by commas, and each becomes an entry.
    // Parts without an @ are dropped here; placeholders are left for Resolve.
    for (std::string_view part : text::Split(t, ",")) {
      std::string m = trimLower(part);
      if (m.find('@') != std::string::npos) out.push_back(std::move(m));
    }
  }
  return out;
}

Result<rirdb::Block> Resolver::Resolve(const Context& parent, const net::Addr& address) {
  const Context ctx = parent.WithTimeout(kResolveWithin);
  const net::Addr addr = address.Unmap();
  if (Registry) {
    if (auto b = Registry(addr); b && !b->Email.empty() && !Placeholder(b->Email)) return *b;
  }
  // What failed on the way; it is reported only if no mailbox turns up in the end.
  std::vector<std::string> remembered;
  std::vector<std::string> desks;
  if (auto found = abusix(ctx, addr); !found) {
    remembered.push_back("abusix: " + found.error().message());
  } else {
    for (std::string& m : *found) {
      if (!Placeholder(m)) desks.push_back(std::move(m));
    }
  }
  auto usable = [](const Result<rdapAnswer>& r) {
    return r && !r->Email.empty() && !Placeholder(r->Email);
  };
  // Several desks leave open which one to take, so RDAP decides, even for a mailbox not among
  // them. If it gives nothing usable, the first desk is taken below.
  if (desks.size() >= 2) {
    if (auto r = rdap(ctx, addr); usable(r)) return rirdb::Block{r->Lo, r->Hi, r->Email, "rdap"};
  }
  // The TXT answer names no range, so the cell stands in for it.
  if (!desks.empty()) {
    auto [lo, hi] = store::CellOf(addr);
    return rirdb::Block{lo, hi, desks.front(), "abusix"};
  }
  auto r = rdap(ctx, addr);
  if (usable(r)) return rirdb::Block{r->Lo, r->Hi, r->Email, "rdap"};
  if (!r) {
    // Returned as it is, because joining it into the text below would lose its kind, which
    // ForAddress tests.
    if (r.error().Is(errRateLimited)) return Fail(r.error());
    remembered.push_back("rdap: " + r.error().message());
  }
  // Abusix may have failed while RDAP answered without a usable mailbox. That is still a failure;
  // the empty Block is returned only when both have answered.
  if (!remembered.empty()) {
    std::string joined;
    for (const std::string& s : remembered) joined += (joined.empty() ? "" : "; ") + s;
    return Fail(joined);
  }
  return rirdb::Block{};
}

// Asks RDAP alone and stores nothing. The mailboxes come as allOf ranks them, abuse first.
Result<std::vector<std::string>> Resolver::Alternates(const Context& parent, const net::Addr& addr) {
  if (paused()) return Fail(Error(errRateLimited));
  auto body = rdapGet(parent.WithTimeout(kResolveWithin), addr.Unmap());
  if (!body) return Fail(body.error());
  if (!*body) return std::vector<std::string>{};
  auto v = json::Parse(**body);
  if (!v) return Fail(v.error());
  return allOf(*v);
}

Answer Resolver::ForAddress(const Context& parent, uint32_t asn, const net::Addr& addr, bool fresh) {
  const timeutil::Time at = now();
  Answer out;
  // c refers into out, so each early return carries what has been filled in so far. Contact and
  // Err can both be set: a bouncing desk is returned with its mailbox and the reason.
  store::NetworkContact& c = out.Contact;
  const bool valid = addr.IsValid();

  // The operator's own desks win, and no bounce test applies to them.
  if (Store && valid) {
    // The narrower entry goes first, the address's block before its network. A read that fails
    // counts as no entry here and in the two steps below, and the next one is tried.
    if (auto m = Store->ManualBlockContactOf(addr); m && *m && !(*m)->Email.empty()) {
      const store::BlockContact& b = **m;
      c.ASN = asn;
      c.Email = b.Email;
      c.Source = "manual";
      c.CheckedAt = b.CheckedAt;
      c.Block = b.Net.empty() ? b.Prefix() : b.Net;
      return out;
    }
  }
  if (Store) {
    // Contact counts only if it holds an @; other text is not taken for a mailbox.
    if (auto s = Store->NetworkSetting(asn); s && *s && (*s)->Contact.find('@') != std::string::npos) {
      c.ASN = asn;
      c.Email = (*s)->Contact;
      c.Source = "manual";
      c.CheckedAt = (*s)->UpdatedAt;
      return out;
    }
    if (auto n = Store->NetworkContact(asn); n && *n && (*n)->Source == "manual" && !(*n)->Email.empty()) {
      c = **n;
      return out;
    }
  }

  // The cell's remembered desk.
  if (Store && !fresh && valid) {
    if (auto cached = Store->BlockContactOf(addr); cached && *cached) {
      const store::BlockContact& b = **cached;
      c.ASN = asn;
      c.Email = b.Email;
      c.Source = b.Source;
      c.Sample = b.Sample;
      c.CheckedAt = b.CheckedAt;
      c.Error = b.Error;
      c.BouncedAt = b.BouncedAt;
      c.Bounce = b.Bounce;
      c.Tried = b.Tried;
      c.Block = b.Net.empty() ? b.Prefix() : b.Net;
      // Tested before the age of the entry: while the bounce lasts, even an old entry is not
      // looked up again unless fresh is set.
      if (b.Bouncing(at)) {
        out.Err = Fail(bounced(b.BouncedAt, b.Bounce));
        return out;
      }
      if (!b.Email.empty()) {
        auto desk = Store->DeskBouncing(b.Email, at);
        // A bounce that cannot be read is no proof the desk takes mail.
        if (!desk) {
          out.Err = Fail(desk.error());
          return out;
        }
        if (desk->Bouncing) {
          c.BouncedAt = desk->At;
          c.Bounce = desk->Reason;
          out.Err = Fail(bounced(desk->At, desk->Reason));
          return out;
        }
      }
      // Zero makes a remembered placeholder stale at once. An empty answer keeps for a seventh of
      // the full span, with the default a little over four days, so a newly published desk is
      // noticed sooner.
      timeutil::Duration valid_for = timeutil::Duration::zero();
      if (b.Email.empty()) {
        valid_for = ttl() / 7;
      } else if (!Placeholder(b.Email)) {
        valid_for = ttl();
      }
      if (at.Sub(b.CheckedAt) < valid_for) return out;
    }
  }

  // A fresh lookup.
  c = store::NetworkContact{};
  if (!valid) {
    c.ASN = asn;
    c.CheckedAt = at;
    c.Error = "no address to look up";
    out.Err = Fail(c.Error);
    return out;
  }
  const Context ctx = parent.WithTimeout(kFreshWithin);
  auto [cell_lo, cell_hi] = store::CellOf(addr);
  // The key is the cell's and not the address's, so two addresses of one cell share a lookup, and
  // the second caller gets an error at once instead of waiting. Test and insert stay under one
  // lock, or both callers could pass the test.
  const store::BlockKeyParts key = store::BlockKey(cell_lo, cell_hi);
  {
    std::lock_guard l(mu_);
    if (inFlight_.contains(key.key)) {
      c.ASN = asn;
      c.CheckedAt = at;
      c.Error = "lookup in progress";
      out.Err = Fail(c.Error);
      return out;
    }
    inFlight_.insert(key.key);
  }
  // Declared after the block that holds mu_, which its destructor needs. It lives to the end of
  // the function, so the key is released only after the store has been written.
  inFlight held{mu_, inFlight_, key.key};

  auto found = Resolve(ctx, addr);
  // Nothing is published for this address, but another address of the network may have a desk.
  // Only its mailbox is taken over: the range belongs to the other address, so Lo and Hi stay
  // invalid and Net stays empty.
  if (found && found->Email.empty() && MoreSamples) {
    const net::Addr self = addr.Unmap();
    for (const net::Addr& sample : MoreSamples(asn)) {
      if (!sample.IsValid() || sample.Unmap() == self) continue;
      auto other = Resolve(ctx, sample);
      if (!other) {
        // A rate limit ends the search, while another failure skips just this sample; found stays
        // empty in both cases.
        if (other.error().Is(errRateLimited)) break;
        continue;
      }
      if (!other->Email.empty()) {
        found = rirdb::Block{{}, {}, other->Email, other->Source + " (another block)"};
        break;
      }
    }
  }

  store::BlockContact block;
  block.Lo = cell_lo;
  block.Hi = cell_hi;
  block.ASN = asn;
  block.Sample = addr.String();
  block.CheckedAt = at;
  if (!found) {
    // The reason is kept with an empty mailbox, so the failure is remembered for a seventh of
    // ttl(). A rate limit is backdated by a whole ttl(), which is past that span.
    block.Error = found.error().message();
    // Asked again at the next call.
    if (found.error().Is(errRateLimited)) block.CheckedAt = at.Add(-ttl());
  } else {
    block.Email = found->Email;
    block.Source = found->Source;
    if (found->Lo.IsValid() && found->Hi.IsValid()) block.Net = rangeText(found->Lo, found->Hi);
  }
  c.ASN = asn;
  c.Email = block.Email;
  c.Source = block.Source;
  c.Sample = block.Sample;
  c.CheckedAt = block.CheckedAt;
  c.Error = block.Error;
  c.Block = block.Net.empty() ? rangeText(cell_lo, cell_hi) : block.Net;

  // The desk's state is read before the store is written, so that a bounce goes into the block. A
  // failed read is held back to the end, because the mailbox found is stored all the same.
  std::optional<Error> unreadable;
  bool bounce = false;
  if (Store && !c.Email.empty()) {
    auto desk = Store->DeskBouncing(c.Email, at);
    if (!desk) {
      unreadable = desk.error();
    } else if (desk->Bouncing) {
      bounce = true;
      block.BouncedAt = c.BouncedAt = desk->At;
      block.Bounce = c.Bounce = desk->Reason;
    }
  }
  if (Store) {
    if (auto st = Store->SetBlockContact(block); !st && Log) {
      Log->Warn("abuse contact not kept", {{"block", key.key}, {"err", st.error()}});
    }
    if (bounce) (void)Store->SetBlockBounce(key.key, block.Bounce, block.BouncedAt);
    // Without a mailbox the network's own entry is left as it is, so a failed lookup does not
    // erase one found earlier.
    if (!c.Email.empty()) {
      if (auto st = Store->SetNetworkContact(c); !st && Log) {
        Log->Warn("abuse contact not kept", {{"asn", static_cast<int64_t>(asn)}, {"err", st.error()}});
      }
    }
  }

  if (!found) {
    out.Err = Fail(found.error());
  } else if (c.Email.empty()) {
    c.Error = "no abuse contact published for this address";
    out.Err = Fail(c.Error);
  } else if (bounce) {
    out.Err = Fail(bounced(c.BouncedAt, c.Bounce));
  } else if (unreadable) {
    out.Err = Fail(*unreadable);
  }
  return out;
}

}  // namespace mw::contacts
