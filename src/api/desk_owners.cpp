// A network's owner record: its desk and where it came from, whether and
// how it gets reports and why, its latest reports and replies, its block
// desks; the operator's settings for it, a fresh look-up of its desk with
// the registry's other addresses, the switch to one of them, and the list
// of networks with settings of their own.
#include <algorithm>
#include <charconv>
#include <set>

#include "agent/geoip/resolver.h"
#include "api/desk.h"
#include "api/desk_routes.h"
#include "api/reply.h"
#include "api/server.h"
#include "config/fleet.h"
#include "contacts/contacts.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "net/addr.h"
#include "ownerreport/ownerreport.h"
#include "store/store.h"
#include "text/text.h"

namespace mw::api {

using namespace std::chrono_literals;
using http::Request;
using http::ResponseWriter;

namespace {

// Serves the console's view of a network's owner desk and the changes an operator makes to it. The
// record is put together by recordOf from the store, the live fleet and the clock, and the
// settings handler builds it anew after a write, so the answer shows what is now stored. A change
// is checked first, then stored, then audited, and the audit's own result is ignored. Changes to a
// network's settings or desk also drop the memoised browse answers, while a change to a single
// block keeps them. The output structs write their JSON themselves and leave out keys that do not
// apply.
constexpr size_t kNoteBytes = 500;
constexpr size_t kSampleBody = 65536;

struct settingOut {
  std::optional<store::NetworkSetting> ns;
  // Without a stored row the four settings are written as empty strings and the two updated_ keys
  // are left out, so their absence tells a reader that the network runs on defaults.
  void WriteJSON(json::Writer& w) const {
    const store::NetworkSetting& s = ns ? *ns : store::NetworkSetting{};
    w.BeginObject().Field("reporting", s.Reporting).Field("format", s.Format);
    w.Field("contact", s.Contact).Field("note", s.Note);
    if (ns) w.Field("updated_at", s.UpdatedAt).Field("updated_by", s.UpdatedBy);
    w.EndObject();
  }
};

// Holds the answer while recordOf fills it. A field whose read failed keeps its initial value, so
// the JSON then shows a zero, an empty list or a null in that place instead of an error.
struct ownerRecord {
  uint32_t asn = 0;
  std::optional<contactObject> contact;
  settingOut setting;
  ownerreport::Decision decision;
  int64_t sent_today = 0, per_network = 0, sent_total = 0;
  std::vector<ownerReportOut> recent;
  bool master = false, deflt = false;
  std::vector<replyOut> replies;
  std::optional<store::NetworkResponse> response;
  // Unset when the kinds could not be read; an empty map means they were read and there are none.
  std::optional<std::map<std::string, int64_t>> by_kind;
  std::vector<blockObject> blocks;
  // Distinct desk addresses among the blocks, which can be fewer than the blocks. Written only
  // together with them.
  size_t desks = 0;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("asn", asn).Field("contact", contact).Field("setting", setting);
    w.Field("reports", decision.On).Field("format", decision.Format).Field("why", decision.Why);
    w.Field("sent_today", sent_today).Field("per_network", per_network).Field("sent_total", sent_total);
    w.Field("recent", recent).Field("master", master).Field("default", deflt).Field("replies", replies);
    w.Field("response", response).Field("answers_by_kind", by_kind);
    if (!blocks.empty()) w.Field("blocks", blocks).Field("desks", desks);
    w.EndObject();
  }
};

// Optional fields tell "not sent" from "sent empty": a missing or null field leaves the stored
// value alone, and an empty string clears it.
struct ownerIn {
  static constexpr std::string_view kJSONName = "api.ownerIn";
  std::optional<std::string> reporting, format, contact, note, block;
  void DecodeJSON(json::Fields& f) {
    f.Field("reporting", reporting);
    f.Field("format", format);
    f.Field("contact", contact);
    f.Field("note", note);
    f.Field("block", block);
  }
};

struct switchIn {
  static constexpr std::string_view kJSONName = "api.switchIn";
  std::string email;
  void DecodeJSON(json::Fields& f) { f.Field("email", email); }
};

// The outcome of a fresh look-up. The desk and the error can both be present, since a stored desk
// is still shown when the registry gave no answer.
struct refreshOut {
  std::optional<contactObject> contact;
  std::string block;
  std::vector<blockObject> blocks;
  std::optional<std::string> error;
  bool asked_alternates = false;
  // Kept as a Result so that WriteJSON can tell a failed question from an empty list. It has a
  // meaning only when asked_alternates is set.
  Result<std::vector<std::string>> alternates = std::vector<std::string>{};
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("contact", contact).Field("block", block);
    if (!blocks.empty()) w.Field("blocks", blocks);
    if (error) w.Field("error", *error);
    // There are four outcomes: no address to ask for writes neither key, a failure writes
    // alternates_error, an empty list writes a null, and addresses are written as a list.
    if (asked_alternates) {
      if (!alternates) {
        w.Field("alternates_error", alternates.error().message());
      } else if (alternates->empty()) {
        w.Key("alternates").Null();
      } else {
        w.Field("alternates", *alternates);
      }
    }
    w.EndObject();
  }
};

struct contactAnswer {
  std::optional<contactObject> contact;
  void WriteJSON(json::Writer& w) const { w.BeginObject().Field("contact", contact).EndObject(); }
};

// The text order of decimal numbers, as a map keyed by their texts would
// write them ("100" < "1000" < "99"): the digits padded with zeros to ten
// places, the shorter text first when they tie.
uint64_t textOrder(uint32_t n) {
  // 100 becomes 1000000000 with 3 digits, 1000 becomes 1000000000 with 4, and 99 becomes
  // 9900000000 with 2, which gives the order 100, 1000, 99.
  uint64_t padded = n, digits = 1;
  // Zero counts as one digit, because digits starts at 1 and the loop does not run.
  for (uint32_t rest = n / 10; rest != 0; rest /= 10) ++digits;
  for (uint64_t d = digits; d < 10; ++d) padded *= 10;
  // The digit count is at most 10 and fits the four low bits, so it decides only between equal
  // padded values. The padded value stays below 10^10, so the shift cannot overflow 64 bits.
  return padded << 4 | digits;
}

// The networks with settings of their own and the reports sent per AS,
// written straight from the store's rows: no row is copied and no count
// gets a text of its own.
struct ownerNetworksOut {
  // Borrowed, like sent and the entries counts points to: the owners of the rows and of the map
  // must live until the JSON is written.
  const std::vector<store::NetworkSetting>& settings;
  const std::map<uint32_t, int64_t>* sent;                        // null when it could not be read
  std::vector<std::optional<std::string>> names;                  // beside settings, when named
  std::vector<const std::pair<const uint32_t, int64_t>*> counts;  // in text order

  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Key("networks").BeginArray();
    for (size_t i = 0; i < settings.size(); ++i) {
      const store::NetworkSetting& s = settings[i];
      int64_t total = 0;
      // A network that has sent nothing and a count that could not be read both give a sent_total
      // of 0; only the null under "counts" tells them apart.
      if (sent != nullptr) {
        if (auto it = sent->find(s.ASN); it != sent->end()) total = it->second;
      }
      w.BeginObject().Field("asn", s.ASN).Field("reporting", s.Reporting).Field("format", s.Format);
      w.Field("contact", s.Contact).Field("note", s.Note).Field("updated_at", s.UpdatedAt);
      w.Field("updated_by", s.UpdatedBy).Field("sent_total", total);
      // names stays empty when there is no geo data, hence the check of the index before the look
      // at the entry.
      if (i < names.size() && names[i]) w.Field("name", *names[i]);
      w.EndObject();
    }
    w.EndArray().Key("counts");
    if (sent == nullptr) {
      w.Null();
    } else {
      // The longest 32-bit number has ten digits, so to_chars always has room here. It writes no
      // terminating zero, which is why the key is built from its end pointer.
      char key[12];
      w.BeginObject();
      for (const auto* c : counts) {
        const auto end = std::to_chars(key, key + sizeof key, c->first).ptr;
        w.Field(std::string_view(key, static_cast<size_t>(end - key)), c->second);
      }
      w.EndObject();
    }
    w.EndObject();
  }
};

std::string asTarget(uint32_t asn) { return "AS" + std::to_string(asn); }

// What a desk address of a setting may not hold: a second address, a
// display form.
constexpr std::string_view kNotOne = " <>,;";

// The desk shown for a network: its setting's own address when it holds
// one, else the stored desk.
std::optional<store::NetworkContact> shownDesk(uint32_t asn, const std::optional<store::NetworkSetting>& ns,
                                               const std::optional<store::NetworkContact>& stored) {
  // A setting's contact counts as an address only if it holds an "@", so an empty one falls
  // through to the stored desk. The setting's own time stands in as the time of the check.
  if (ns && ns->Contact.find('@') != std::string::npos) {
    store::NetworkContact c;
    c.ASN = asn;
    c.Email = ns->Contact;
    c.Source = "manual";
    c.CheckedAt = ns->UpdatedAt;
    return c;
  }
  return stored;
}

template <class T>
std::optional<T> readOrNone(Result<std::optional<T>> r) {
  // A failed read and a missing row look the same to the caller.
  return r ? *r : std::nullopt;
}

// Each read stands on its own: when one fails, its part of the record stays at its default and the
// rest is still filled in. The function therefore has no error to return.
ownerRecord recordOf(Server& s, uint32_t asn) {
  ownerRecord o;
  o.asn = asn;
  auto ns = readOrNone(s.store->NetworkSetting(asn));
  o.contact = contactOut(s, shownDesk(asn, ns, readOrNone(s.store->NetworkContact(asn))));
  o.setting.ns = ns;
  auto f = s.liveFleet();
  // Without a live fleet, default-constructed report settings decide. The block is a copy, so the
  // rest of the function does not depend on the fleet.
  const config::OwnerReports block = f ? f->Controller.OwnerReports : config::OwnerReports{};
  // A null pointer tells Decide that the network has no setting of its own.
  o.decision = ownerreport::Decide(block, ns ? &*ns : nullptr);
  o.master = block.On();
  o.deflt = block.DefaultOn();
  // Zero and negative limits both show as 20, so a configured -3 reads as 20 in the record.
  o.per_network = block.PerNetwork > 0 ? block.PerNetwork : 20;
  const timeutil::Time now = s.now();
  // Cutting the UTC time down to a whole day gives midnight UTC, so at 15:30 UTC the count covers
  // the last fifteen and a half hours.
  if (auto n = s.store->OwnerReportsSent(asn, now.UTC().Truncate(24h))) o.sent_today = *n;
  if (auto list = s.store->OwnerReports(asn, 20)) o.recent = ownerReportsOut(s, *list);
  // The totals come as one map over the networks; one without an entry keeps its total of 0.
  if (auto by = s.store->OwnerReportsByNetwork()) {
    if (auto it = by->find(asn); it != by->end()) o.sent_total = it->second;
  }
  store::ReplyFilter rf;
  rf.ASN = asn;
  rf.Limit = 30;
  if (auto list = s.store->Replies(rf)) o.replies = repliesOut(*list, true);
  if (auto kinds = s.store->ReplyKindsByASN(asn)) o.by_kind = *kinds;
  if (auto all = s.store->ResponsesByNetwork()) {
    if (auto it = all->find(asn); it != all->end()) o.response = it->second;
  }
  if (auto blocks = s.store->BlockContacts(asn); blocks && !blocks->empty()) {
    o.blocks = blocksOut(s, *blocks);
    std::set<std::string> desks;
    for (const auto& b : *blocks) {
      if (!b.Email.empty()) desks.insert(text::ToLower(b.Email));
    }
    o.desks = desks.size();
  }
  return o;
}

// The address a fresh look-up is made for: the body's sample, else the
// network's latest ban, else the first prefix it announces; the zero
// address without any.
net::Addr sampleOf(Server& s, uint32_t asn, std::string_view body) {
  // Only the first 65536 bytes are parsed. A body that is not an object, or whose sample is
  // missing, not a string or not an address, is no error: the next source is tried.
  if (auto v = json::Parse(body.substr(0, std::min(body.size(), kSampleBody))); v && v->IsObject()) {
    if (const json::Value* sample = v->Find("sample"); sample != nullptr && sample->IsString()) {
      if (auto a = net::ParseAddr(text::TrimSpace(sample->text()))) return *a;
    }
  }
  if (auto latest = s.store->LatestOfNetwork(asn, 1); latest && !latest->empty()) {
    const std::string& value = latest->front().Value;
    std::string_view bare = text::TrimSuffix(text::TrimSuffix(value, "/32"), "/128");
    if (auto a = net::ParseAddr(bare)) return *a;
    if (auto p = net::ParsePrefix(value)) return p->addr();
  }
  // Reached only when neither the body nor the latest ban gave an address.
  if (s.geo != nullptr && s.geo->Ready()) {
    if (auto n = s.geo->Network(asn, 1); n && !n->Prefixes.empty()) return n->Prefixes.front().addr();
  }
  return net::Addr();
}

}  // namespace

// asnParam writes the refusal itself, so an empty result just returns.
void handleNetworkOwner(Server& s, ResponseWriter& w, Request& r, const principal&) {
  auto asn = asnParam(w, r);
  if (!asn) return;
  ok(w, recordOf(s, *asn));
}

// Takes one of two paths. A body with a block sets the desk of that block alone; without one it
// patches the network's settings. Both answer with the full record.
void handleNetworkOwnerSet(Server& s, ResponseWriter& w, Request& r, const principal& p) {
  auto asn = asnParam(w, r);
  if (!asn) return;
  ownerIn in;
  if (!readJSON(w, r, in)) return;
  const timeutil::Time at = s.now().UTC();
  // The mere presence of the key picks this path, so an empty block is refused and not passed
  // over. Reporting, format and note are not looked at here, not even checked.
  if (in.block) {
    const std::string typed(text::TrimSpace(*in.block));
    net::Prefix prefix;
    if (auto pr = net::ParsePrefix(typed)) {
      prefix = *pr;
    } else if (auto a = net::ParseAddr(typed)) {
      prefix = net::Prefix(*a, a->BitLen());
    } else {
      return fail(w, http::kStatusBadRequest, "block: a prefix (198.51.100.0/24)");
    }
    // A missing contact is the same as an empty one here, unlike on the settings path: both drop
    // the block's hand-set desk.
    const std::string contact(text::TrimSpace(in.contact.value_or("")));
    if (!contact.empty() && !oneAddress(contact, kNotOne)) {
      return fail(w, http::kStatusBadRequest, "contact: one e-mail address, or empty to use the registry's");
    }
    if (auto st = s.store->SetManualBlockContact(*asn, prefix, contact, at); !st) {
      return fail(w, http::kStatusInternalServerError, st.error().message());
    }
    (void)s.store->Audit(s.now(), p.Name, "network-owner", asTarget(*asn),
                         "block " + prefix.Masked().String() + " contact=" + contact);
    return ok(w, recordOf(s, *asn));
  }

  store::NetworkSetting ns;
  if (auto stored = s.store->NetworkSetting(*asn); stored && *stored) ns = **stored;
  // Set after the stored row is taken over, since a network without one starts from a blank
  // setting that carries no number.
  ns.ASN = *asn;
  if (in.reporting) {
    // The match is exact and nothing is trimmed, so "ON" and " on" are refused. A refusal at this
    // or a later field returns before the store is touched, so a patch takes effect as a whole or
    // not at all.
    if (*in.reporting != "on" && *in.reporting != "off" && !in.reporting->empty()) {
      return fail(w, http::kStatusBadRequest, "reporting: on, off, or empty for the default");
    }
    ns.Reporting = *in.reporting;
  }
  if (in.format) {
    if (*in.format != "text" && *in.format != "xarf" && !in.format->empty()) {
      return fail(w, http::kStatusBadRequest, "format: xarf, text, or empty for the default");
    }
    ns.Format = *in.format;
  }
  if (in.contact) {
    std::string contact(text::TrimSpace(*in.contact));
    if (!contact.empty() && !oneAddress(contact, kNotOne)) {
      return fail(w, http::kStatusBadRequest, "contact: one e-mail address, or empty to use the resolved one");
    }
    ns.Contact = std::move(contact);
  }
  // At most 500 bytes, never ending inside a character.
  if (in.note) ns.Note = std::string(text::CutBytes(text::TrimSpace(*in.note), kNoteBytes));
  ns.UpdatedAt = at;
  ns.UpdatedBy = p.Name;
  // When the four settings are empty the store ends up without a row, even though the time and the
  // name are filled in.
  if (auto st = s.store->SetNetworkSetting(ns); !st) {
    return fail(w, http::kStatusInternalServerError, st.error().message());
  }
  (void)s.store->Audit(s.now(), p.Name, "network-owner", asTarget(*asn),
                       "reporting=" + ns.Reporting + " format=" + ns.Format + " contact=" + ns.Contact);
  // Done after the write: dropped earlier, the answers could be built again from the old setting
  // and then stay.
  s.forgetBrowse();
  ok(w, recordOf(s, *asn));
}

// Asks the registry again and shows the outcome. A failed look-up is still answered with a 200 and
// carries its message in the body.
void handleNetworkContactRefresh(Server& s, ResponseWriter& w, Request& r, const principal& p) {
  auto asn = asnParam(w, r);
  if (!asn) return;
  if (s.contacts == nullptr) return fail(w, http::kStatusServiceUnavailable, "no contact resolver");
  const net::Addr sample = sampleOf(s, *asn, r.body);
  deskContext rc(r.done);
  // Called even with the zero address, because a hand-set desk can be answered without one.
  contacts::Answer found = s.contacts->ForAddress(rc.ctx(), *asn, sample, true);
  // Read after the look-up, so that a desk it has just stored is the one shown.
  auto stored = readOrNone(s.store->NetworkContact(*asn));
  // The stored desk goes first, so a failed look-up still shows the last known one. A hand-set
  // answer from the resolver wins over it.
  const store::NetworkContact shown = stored && found.Contact.Source != "manual" ? *stored : found.Contact;
  refreshOut out;
  out.contact = contactOut(s, shown);
  out.block = found.Contact.Block;
  if (!found.Err) out.error = found.Err.error().message();
  if (sample.IsValid()) {
    out.asked_alternates = true;
    out.alternates = s.contacts->Alternates(rc.ctx(), sample);
  }
  (void)s.store->Audit(s.now(), p.Name, "network-contact", asTarget(*asn),
                       shown.Email + " (" + shown.Source + ")");
  if (auto blocks = s.store->BlockContacts(*asn); blocks && !blocks->empty()) out.blocks = blocksOut(s, *blocks);
  ok(w, out);
}

// Makes an address the operator picked the network's desk and carries the change over to its block
// desks.
void handleNetworkContactSwitch(Server& s, ResponseWriter& w, Request& r, const principal& p) {
  auto asn = asnParam(w, r);
  if (!asn) return;
  switchIn in;
  if (!readJSON(w, r, in)) return;
  const std::string email = store::deskAddress(in.email);
  if (!oneAddress(email, " <>")) return fail(w, http::kStatusBadRequest, "email: an address");
  const timeutil::Time at = s.now();
  auto stored = readOrNone(s.store->NetworkContact(*asn));
  // Only a bouncing desk is named as the old one. Its address is then remembered as tried, and
  // only the blocks that used it move. With an empty old address the blocks move whatever desk
  // they had.
  const std::string old = stored && stored->Bouncing(at) ? stored->Email : "";
  // The network's own desk goes first: if that fails, the request ends before a block desk has
  // changed.
  if (auto st = s.store->SwitchNetworkContact(*asn, old, email, "rdap", at); !st) {
    return fail(w, http::kStatusInternalServerError, st.error().message());
  }
  (void)s.store->SwitchNetworkDesks(*asn, old, email, "rdap", at);
  (void)s.store->Audit(s.now(), p.Name, "network-contact", asTarget(*asn), email + " (picked from the registry's)");
  s.forgetBrowse();
  ok(w, contactAnswer{contactOut(s, readOrNone(s.store->NetworkContact(*asn)))});
}

// Failing to read the settings fails the request, but failing to read the counts only turns them
// into a null.
void handleOwnerNetworks(Server& s, ResponseWriter& w, Request&, const principal&) {
  auto settings = s.store->queryNetworkSettings("ORDER BY asn", {});
  if (!settings) return fail(w, http::kStatusInternalServerError, settings.error().message());
  auto by = s.store->OwnerReportsByNetwork();
  ownerNetworksOut out{*settings, by ? &*by : nullptr, {}, {}};
  if (by) {
    out.counts.reserve(by->size());
    // The reference matters: the pointer must lead to the map's own entry and not to a copy made
    // for one turn of the loop. Map entries do not move, so the pointers hold while the map lives.
    for (const auto& c : *by) out.counts.push_back(&c);
    std::sort(out.counts.begin(), out.counts.end(), [](const auto* a, const auto* b) {
      return textOrder(a->first) < textOrder(b->first);
    });
  }
  if (s.geo != nullptr && s.geo->Ready()) {
    out.names.reserve(settings->size());
    for (const auto& ns : *settings) {
      auto got = s.geo->Network(ns.ASN, 0);
      // A network without a known name still gets an empty entry, because WriteJSON pairs names
      // with settings by position.
      out.names.push_back(got && !got->Name.empty() ? std::optional<std::string>(got->Name)
                                                    : std::nullopt);
    }
  }
  ok(w, out);
}

}  // namespace mw::api
