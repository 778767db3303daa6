// Whether a visitor's address is banned, since when and why: the status of
// an address over the bans that cover it, the proof by which a detection
// endpoint vouches for a visitor's other address, and the routes that
// answer them (the caller's own address, a check of another, reverse names).
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <tuple>

#include "agent/config/config.h"
#include "agent/geoip/resolver.h"
#include "api/fleetops.h"
#include "api/public.h"
#include "api/public_internal.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/format.h"
#include "config/fleet.h"
#include "http/forms.h"
#include "json/writer.h"
#include "net/addr.h"
#include "store/store.h"
#include "text/text.h"

namespace mw::api {

namespace {

using http::Request;
using http::ResponseWriter;

// The limit is in bytes and CutBytes does not split a character: 299 letters followed by a
// two-byte é are cut to 299 bytes. The mark that cutLine adds comes on top of the limit.
constexpr size_t kLineBytes = 300;
constexpr size_t kLines = 10;
constexpr size_t kShownBans = 5;
constexpr size_t kSites = 5;
constexpr int kPerValue = 1000;

// A row can still say active after its end has passed, so the end is compared as well; a ban that
// ends exactly now no longer holds.
bool inForce(const store::Sanction& s, const timeutil::Time& now) {
  return s.State == "active" && s.Enforced && s.End > now;
}

std::string cutLine(std::string_view raw) {
  std::string_view head = text::CutBytes(raw, kLineBytes);
  if (head.size() == raw.size()) return std::string(raw);
  return std::string(head) + "…";
}

// The whole text has to be a decimal number. An empty text, 12x or a number too large for 64 bits
// gives 0, which provenByDetector takes for a missing time.
int64_t parseTS(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

struct meOut {
  publicStatus st;
  std::string rdns, country;
  uint32_t asn = 0;
  std::string as_name, geo_attribution;
  bool offer_whitelist = false;
  std::string language, contact, captcha_mode, captcha_id, captcha, turnstile_site;
  std::string ipv4_host, ipv6_host, ipv4_url, ipv6_url;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    // Writes into the object opened here, so the status keys stand beside the page's own keys and
    // before them, not in an object of their own.
    st.WriteMembers(w);
    w.FieldOmitEmpty("rdns", rdns)
        .FieldOmitEmpty("country", country)
        .FieldOmitEmpty("asn", asn)
        .FieldOmitEmpty("as_name", as_name)
        .FieldOmitEmpty("geo_attribution", geo_attribution)
        .Field("offer_whitelist", offer_whitelist)
        .Field("language", language)
        .FieldOmitEmpty("contact", contact)
        .FieldOmitEmpty("captcha_mode", captcha_mode)
        .FieldOmitEmpty("captcha_id", captcha_id)
        .FieldOmitEmpty("captcha", captcha)
        .FieldOmitEmpty("turnstile_site", turnstile_site)
        .FieldOmitEmpty("ipv4_host", ipv4_host)
        .FieldOmitEmpty("ipv6_host", ipv6_host)
        .FieldOmitEmpty("ipv4_url", ipv4_url)
        .FieldOmitEmpty("ipv6_url", ipv6_url);
    w.EndObject();
  }
};

struct namesOut {
  std::vector<std::string> names;
  std::string value;
  void WriteJSON(json::Writer& w) const { w.BeginObject().Field("names", names).Field("value", value).EndObject(); }
};

}  // namespace

void publicLine::WriteJSON(json::Writer& w) const { w.BeginObject().Field("at", At).Field("raw", Raw).EndObject(); }

void publicReason::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("rule", Rule)
      .FieldOmitEmpty("description", Description)
      .Field("at", At)
      .FieldOmitEmpty("sites", Sites)
      .EndObject();
}

// Opens no object itself, so that meOut can add its keys to the same one. value, banned, recent
// and own are written even when zero or false; the others are left out when empty.
void publicStatus::WriteMembers(json::Writer& w) const {
  w.Field("value", Value)
      .Field("banned", Banned)
      .FieldOmitEmpty("machines", Machines)
      .FieldOmitEmpty("since", Since)
      .FieldOmitEmpty("until", Until)
      .Field("recent", Recent)
      .FieldOmitEmpty("last", Last)
      .FieldOmitEmpty("lines", Lines)
      .FieldOmitEmpty("reasons", Reasons)
      .Field("own", Own);
}

void publicStatus::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  WriteMembers(w);
  w.EndObject();
}

std::string_view bareAddress(std::string_view value) {
  if (value.ends_with("/32")) value.remove_suffix(3);
  if (value.ends_with("/128")) value.remove_suffix(4);
  return value;
}

std::string publicRule(std::string_view rule) {
  if (!rule.starts_with("fleet:")) return std::string(rule);
  rule.remove_prefix(6);
  // The last slash counts: fleet:a/b/c becomes c, and fleet:ssh, without a slash, becomes ssh. The
  // machine part does not reach the visitor.
  if (auto slash = rule.rfind('/'); slash != std::string_view::npos) rule.remove_prefix(slash + 1);
  return std::string(rule);
}

std::string detectToken(std::string_view secret, std::string_view address, int64_t ts) {
  // The MAC covers the address as text, so the endpoint has to spell it as bareAddress leaves it
  // here, without /32 or /128. The time is part of the message, so another time needs another
  // token.
  std::string msg = std::string(address) + "|" + std::to_string(ts);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &n);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 15];
  }
  return out;
}

bool provenByDetector(std::string_view secret, const publicAddr& a, const timeutil::Time& now) {
  if (secret.empty() || a.Token.empty() || a.TS == 0) return false;
  const int64_t at = a.TS, t = now.Unix();
  // Both ends count: a proof 600 s old passes and one 601 s old fails. The window reaches as far
  // ahead, so an endpoint whose clock runs fast by less than ten minutes is still accepted.
  if (at < t - 600 || at > t + 600) return false;
  std::string_view v = text::TrimSpace(a.Value);
  const std::string want = detectToken(secret, bareAddress(v), a.TS);
  const std::string got = text::ToLower(text::TrimSpace(a.Token));
  // CRYPTO_memcmp reads want.size() bytes from both sides, so the lengths are compared first; its
  // running time does not depend on where the two differ.
  return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

std::string Server::ruleDescription(const config::Fleet* f, std::string_view shown) {
  if (shown == "manual") return "Blocked by an administrator";
  if (shown == "recidivism") return "Blocked again and again in a short time — the block lasts longer each time";
  if (f == nullptr || !f->Defaults) return "";
  for (const auto& r : f->Defaults->Rules) {
    if (r && r->Name == shown) return std::string(text::TrimSpace(r->Description));
  }
  return "";
}

// Gathers the bans of the address and of the ranges over it, then uses them twice: the five newest
// in force give lines and reasons, while all of them give the counts and times. Six machines may
// thus be counted beside five reasons. Own stays for the caller to set.
Result<publicStatus> Server::publicStatusFor(std::string_view value, bool lines, bool rules) {
  publicStatus st;
  if (auto c = canonical(value)) {
    st.Value = *c;
  } else {
    st.Value = std::string(value);
  }
  const timeutil::Time t = now();
  std::vector<store::Sanction> all;
  for (const auto& v : coveringValues(st.Value)) {
    auto rows = store->SanctionsForValue(v, kPerValue);
    if (!rows) return Fail(std::move(rows.error()));
    for (auto& s : *rows) all.push_back(std::move(s));
  }
  std::vector<store::Sanction> shown;
  for (const auto& s : all) {
    if (inForce(s, t)) shown.push_back(s);
  }
  std::stable_sort(shown.begin(), shown.end(), [](const auto& a, const auto& b) { return a.Start > b.Start; });
  if (shown.size() > kShownBans) shown.resize(kShownBans);
  // An error here is ignored and does not fail the status. Only the rows left after the cut are
  // filled in, so this has to follow the resize.
  if ((lines || rules) && !shown.empty()) (void)store->WithEvidence(shown);
  if (lines) {
    for (const auto& s : shown) {
      if (s.Evidence.empty()) continue;
      // With 12 lines, from is 2 and the last ten are shown. The break below ends the search, so
      // the lines come from one ban, the newest that has some.
      size_t from = s.Evidence.size() > kLines ? s.Evidence.size() - kLines : 0;
      for (size_t i = from; i < s.Evidence.size(); ++i) {
        st.Lines.push_back({s.Evidence[i].At, cutLine(s.Evidence[i].Raw)});
      }
      break;
    }
  }
  if (rules && !shown.empty()) {
    std::vector<uint64_t> ids;
    for (const auto& s : shown) ids.push_back(s.ID);
    std::map<uint64_t, std::vector<std::string>> targets;
    if (auto got = store->Targets(ids)) targets = std::move(*got);
    auto f = liveFleet();
    for (const auto& s : shown) {
      std::string name = publicRule(s.Rule);
      // Bans are merged under their public name, so ssh and fleet:web1/ssh make one reason. As
      // shown runs from newest to oldest, the first one met gives the reason its time.
      auto reason = std::find_if(st.Reasons.begin(), st.Reasons.end(), [&](const auto& x) { return x.Rule == name; });
      if (reason == st.Reasons.end()) {
        st.Reasons.push_back({name, ruleDescription(f.get(), name), s.Start, {}});
        // push_back may move the elements, so the iterator is taken anew.
        reason = std::prev(st.Reasons.end());
      }
      auto it = targets.find(s.ID);
      if (it == targets.end()) continue;
      for (const auto& raw : it->second) {
        std::string site(text::TrimSpace(raw));
        if (site.empty() || reason->Sites.size() >= kSites) continue;
        if (std::find(reason->Sites.begin(), reason->Sites.end(), site) != reason->Sites.end()) continue;
        reason->Sites.push_back(std::move(site));
      }
    }
  }
  const timeutil::Time month = t.Add(-30 * 24 * timeutil::kHour);
  std::set<std::string> machines;
  for (const auto& s : all) {
    // Recent and Last take in bans that ran out, were lifted or are not enforced; what follows the
    // inForce check looks at standing bans alone.
    if (s.Start > month) {
      ++st.Recent;
      if (!st.Last || s.Start > *st.Last) st.Last = s.Start;
    }
    if (!inForce(s, t)) continue;
    st.Banned = true;
    machines.insert(s.Agent);
    if (!st.Since || s.Start < *st.Since) st.Since = s.Start;
    if (!st.Until || s.End > *st.Until) st.Until = s.End;
  }
  st.Machines = static_cast<int64_t>(machines.size());
  return st;
}

void Server::handlePublicMe(ResponseWriter& w, Request& r) {
  if (r.method != "GET") return fail(w, http::kStatusMethodNotAllowed, "GET");
  auto f = liveFleet();
  config::Public settings;
  if (f) settings = f->Controller.Public;
  const net::Values query = http::Query(r);
  // The step captures copies and the done signal, not r, because the gate may run it later as a
  // deferred step.
  publicGate(w, r, nullptr, settings, [this, settings, query, done = r.done](ResponseWriter& out,
                                                                             const std::string& caller) {
    const std::string q(text::TrimSpace(query.Get("value")));
    std::string address = caller;
    bool own = true;
    if (!q.empty()) {
      auto from = net::ParseAddr(caller);
      auto asked = net::ParseAddr(bareAddress(q));
      if (!from || !asked) return fail(out, http::kStatusForbidden, "only your own address");
      const publicAddr proof{asked->String(), parseTS(query.Get("ts")), query.Get("token")};
      // The order decides. A valid proof comes first, so it opens even another address of the
      // caller's family; next the caller's own address, also in its ::ffff: form; then the same
      // family is refused. What is left is the other family without proof, shown with own false
      // and hence without lines or reasons.
      if (provenByDetector(settings.DetectSecret, proof, now())) {
        address = asked->String();
      } else if (asked->Unmap() == from->Unmap()) {
        address = caller;
      } else if (asked->Unmap().Is4() == from->Unmap().Is4()) {
        return fail(out, http::kStatusForbidden, "only your own address");
      } else {
        address = asked->String();
        own = false;
      }
    }
    auto st = publicStatusFor(address, own && settings.ShowLines != "off", own && settings.ShowRule != "off");
    if (!st) return fail(out, http::kStatusInternalServerError, "store");
    meOut me;
    me.st = std::move(*st);
    me.st.Own = own;
    const int64_t need = settings.WhitelistAfter > 0 ? settings.WhitelistAfter : 3;
    // Counted for the caller, whatever address is shown. A failed read counts as 0, which is below
    // need, so there is no offer.
    auto asked = store->RequestsBy(caller, "unblock", now().Add(-timeutil::kHour));
    me.offer_whitelist = (asked ? *asked : 0) >= need;
    const std::string a(bareAddress(me.st.Value));
    if (geo != nullptr && geo->Ready()) {
      auto loc = geo->Lookup(a);
      me.country = loc.Country;
      me.asn = loc.ASN;
      me.as_name = loc.ASName;
      if (geoSourceNow() == "dbip" && (!loc.Country.empty() || loc.ASN != 0)) {
        me.geo_attribution = "IP Geolocation by DB-IP (db-ip.com), CC BY 4.0";
      }
    }
    me.captcha_mode = settings.CaptchaMode();
    if (me.captcha_mode == "builtin") {
      std::tie(me.captcha_id, me.captcha) = newCaptcha();
    } else if (me.captcha_mode == "turnstile") {
      me.turnstile_site = settings.TurnstileSite;
    }
    me.language = settings.Language;
    me.contact = settings.Contact;
    me.ipv4_host = settings.IPv4Host;
    me.ipv6_host = settings.IPv6Host;
    me.ipv4_url = settings.IPv4URL;
    me.ipv6_url = settings.IPv6URL;
    withNames(out, done, a, [me = std::move(me)](ResponseWriter& ow, const std::vector<std::string>& names) mutable {
      if (!names.empty()) me.rdns = names.front();
      ok(ow, me);
    });
  });
}

void Server::handlePublicCheck(ResponseWriter& w, Request& r) {
  if (r.method != "POST") {
    w.header().Set("Allow", "POST, OPTIONS");
    return fail(w, http::kStatusMethodNotAllowed, "POST");
  }
  publicIn in;
  // The body is read before the gate, so a malformed one gets its 400 even while the page is off.
  if (!readJSON(w, r, in)) return;
  auto f = liveFleet();
  config::Public settings;
  if (f) settings = f->Controller.Public;
  publicGate(w, r, &in, settings, [this, value = in.Value](ResponseWriter& out, const std::string&) {
    auto c = canonical(text::TrimSpace(value));
    if (!c) return fail(out, http::kStatusBadRequest, "address");
    if (auto p = net::ParsePrefix(*c); !p || !p->IsSingleIP()) {
      return fail(out, http::kStatusBadRequest, "one address, not a range");
    }
    // Another's address gets neither lines nor reasons, and Own keeps false.
    auto st = publicStatusFor(*c, false, false);
    if (!st) return fail(out, http::kStatusInternalServerError, "store");
    ok(out, *st);
  });
}

void Server::handleRDNS(ResponseWriter& w, Request& r, const principal&) {
  std::string value(bareAddress(r.PathValue("value")));
  if (!net::ParseAddr(value)) return fail(w, http::kStatusBadRequest, "an address");
  withNames(w, r.done, value, [value](ResponseWriter& out, const std::vector<std::string>& names) {
    ok(out, namesOut{names, value});
  });
}

}  // namespace mw::api
