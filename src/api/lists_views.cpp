// The read side of the lists console: the lists with their state, one list
// in detail, the catalogue, the lists that block parts of a network, and
// the records and helpers every lists route shares.
#include <algorithm>
#include <cmath>
#include <set>

#include "api/lists_console.h"
#include "api/reply.h"
#include "api/server.h"
#include "config/fleet.h"
#include "json/reader.h"
#include "json/writer.h"
#include "lists/lists.h"
#include "net/url.h"
#include "store/store.h"
#include "text/text.h"

namespace mw::api {

using http::Request;
using http::ResponseWriter;

// ---- records ----

void listOut::WriteJSON(json::Writer& w) const {
  // file must be set before a listOut is written; it is dereferenced without a check. The
  // configuration half of the record comes from it, the live state from the listOut itself.
  const listFile& f = *file;
  w.BeginObject().Field("name", f.Name).Field("description", f.Description).Field("kind", f.Kind);
  w.Field("what", f.What).FieldOmitEmpty("asn", f.ASN).FieldOmitEmpty("country", f.Country);
  w.FieldOmitEmpty("prefixes", f.Prefixes);
  if (f.Offenders) w.Field("offenders", offendersJSON{*f.Offenders});
  // The Allow scope leaves under the name exempt, while listIn accepts both exempt and allow.
  w.Field("block", f.Block).Field("exempt", f.Allow).FieldOmitEmpty("duration", f.Duration);
  // Fetch details go out for published lists alone; a zero time is omitted so that a list not yet
  // fetched shows no date.
  if (f.url) {
    w.Field("urls", f.URLs).Field("format", f.Format).Field("refresh", f.Refresh);
    w.FieldOmitEmpty("attribution", f.Attribution).FieldOmitEmpty("preset", f.Preset);
    if (!FetchedAt.IsZero()) w.Field("fetched_at", FetchedAt);
    if (!ChangedAt.IsZero()) w.Field("changed_at", ChangedAt);
  }
  w.FieldOmitEmpty("created", f.Created).FieldOmitEmpty("by", f.By).Field("file", f.File);
  w.Field("entries", Entries).Field("orders", Orders).FieldOmitEmpty("error", Error);
  w.FieldOmitEmpty("pending", Pending).Field("applied_at", At).EndObject();
}

// A missing until means the part has no end recorded; likewise a missing reported_at has no report
// time.
void partOut::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("prefix", Prefix).FieldOmitEmpty("asn", ASN).FieldOmitEmpty("as_name", ASName);
  w.Field("since", Since);
  if (!Until.IsZero()) w.Field("until", Until);
  w.Field("attackers", Attackers).Field("share", Share);
  if (!ReportedAt.IsZero()) w.Field("reported_at", ReportedAt);
  w.EndObject();
}

// Two decimals, with halves rounded away from zero: 0.1267 becomes 12.67, then 13, then 0.13.
double round2(double v) { return std::round(v * 100) / 100; }

// Turns stored parts into their JSON records, keeping their order.
std::vector<partOut> partsOut(const std::vector<store::ListPart>& parts) {
  std::vector<partOut> out;
  out.reserve(parts.size());
  for (const auto& p : parts) {
    // Filled by position, so this order must follow the fields of partOut; swapping two of the
    // same type would still compile.
    out.push_back({p.Prefix, p.ASN, p.ASName, p.Since, p.Until, p.Attackers, round2(p.Share), p.ReportedAt});
  }
  return out;
}

// Leaves out unset criteria. The keys match those DecodeJSON reads, so what a client gets can be
// sent back; change both together.
void offendersJSON::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .FieldOmitEmpty("within", v.Within)
      .FieldOmitEmpty("addresses", v.Addresses)
      .FieldOmitEmpty("share", v.Share)
      .FieldOmitEmpty("countries", v.Countries)
      .FieldOmitEmpty("except_countries", v.ExceptCountries)
      .FieldOmitEmpty("asns", v.ASNs)
      .FieldOmitEmpty("except_asns", v.ExceptASNs)
      .EndObject();
}

void offendersJSON::DecodeJSON(json::Fields& f) {
  f.Field("within", v.Within);
  f.Field("addresses", v.Addresses);
  f.Field("share", v.Share);
  f.Field("countries", v.Countries);
  f.Field("except_countries", v.ExceptCountries);
  f.Field("asns", v.ASNs);
  f.Field("except_asns", v.ExceptASNs);
}

// Maps the keys without judging them: whether a field was sent at all is kept in each optional,
// and the handlers decide what a missing one means. exempt and allow are two names for one scope,
// with exempt preferred by the handlers.
void listIn::DecodeJSON(json::Fields& f) {
  f.Field("name", name);
  f.Field("description", description);
  f.Field("asn", asn);
  f.Field("country", country);
  f.Field("prefixes", prefixes);
  f.Field("url", url);
  f.Field("urls", urls);
  f.Field("format", format);
  f.Field("refresh", refresh);
  f.Field("attribution", attribution);
  f.Field("preset", preset);
  f.Field("block", block);
  f.Field("exempt", exempt);
  f.Field("allow", allow);
  f.Field("duration", duration);
  f.Field("offenders", offenders);
}

// ---- helpers ----

config::Scope scope(const json::Optional<scopeOut>& body) {
  config::Scope s;
  // No body means an empty scope, one that names nothing, so a list created without a block field
  // blocks nowhere.
  if (!body.present()) return s;
  const scopeOut& b = body.value();
  s.Fleet = b.fleet;
  s.Agents = b.agents;
  s.Packs = b.packs;
  s.Except = b.except;
  // Group names lose outer spaces and slashes: " /web/eu/ " becomes "web/eu", and a lone "/" is
  // dropped. Inner slashes stay. Agents, packs and exceptions are copied as sent.
  for (const auto& g : b.groups) {
    std::string_view name = text::TrimSpace(g);
    while (!name.empty() && name.front() == '/') name.remove_prefix(1);
    while (!name.empty() && name.back() == '/') name.remove_suffix(1);
    if (!name.empty()) s.Groups.emplace_back(name);
  }
  return s;
}

// The machines a token's owner holds, taken from its resources of kind machine. The result is not
// empty even for a caller who has none: see the placeholder below.
std::vector<std::string> callerMachines(const principal& p) {
  std::vector<std::string> out;
  if (p.Owner) {
    for (const auto& r : p.Owner->Resources) {
      if (r.Kind == "machine") out.push_back(r.Value);
    }
  }
  // One empty name stands for "no machines". Code that writes these names into a scope must remove
  // it first, as handleListOwn does.
  if (out.empty()) out.emplace_back();
  return out;
}

namespace {

// Keeps the order of names, and any repeats; names outside mine are dropped silently.
std::vector<std::string> keepMine(const std::vector<std::string>& names, const std::set<std::string>& mine) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    if (mine.contains(n)) out.push_back(n);
  }
  return out;
}

std::set<std::string> mineOf(const principal& p) {
  auto m = callerMachines(p);
  return {m.begin(), m.end()};
}

// Filters the two fields that name single machines. The fleet flag, packs and groups stay, so a
// tenant still sees why a list covers its machine.
void redactScope(std::optional<scopeOut>& s, const std::set<std::string>& mine) {
  if (!s) return;
  s->agents = keepMine(s->agents, mine);
  s->except = keepMine(s->except, mine);
}

// The same filter for the configuration's own scope type, used where the result is rendered as
// YAML.
void redactScope(config::Scope& s, const std::set<std::string>& mine) {
  s.Agents = keepMine(s.Agents, mine);
  s.Except = keepMine(s.Except, mine);
}

// The pointer belongs to the fleet: the caller must hold its shared pointer for as long as it uses
// the result.
const config::List* findList(const config::Fleet& f, std::string_view name) {
  for (const auto& l : f.Lists) {
    if (l->Name == name) return l.get();
  }
  return nullptr;
}

}  // namespace

// Replaces the listing's file record with a private, redacted copy. In handleLists that record can
// sit in the cache shared by all callers, so changing it in place would redact it for everyone.
void redactScopes(listOut& v, const principal& p) {
  auto mine = mineOf(p);
  auto own = std::make_shared<listFile>(*v.file);
  redactScope(own->Block, mine);
  redactScope(own->Allow, mine);
  v.file = std::move(own);
}

// Works on a copy, as l may belong to the configuration in force. AllowLegacy is filtered along
// with the other two, since it holds a scope of its own.
config::List redactedList(const config::List& l, const principal& p) {
  auto mine = mineOf(p);
  config::List out = l;
  redactScope(out.Block, mine);
  redactScope(out.Allow, mine);
  redactScope(out.AllowLegacy, mine);
  return out;
}

// Decides whether a tenant may see a list: one machine that is blocked or exempted by it is
// enough. Covers does the matching, so coverage through a group or pack can count as well as a
// direct name.
bool listCoversAny(const config::List& l, const std::vector<std::string>& machines, const config::Fleet& f) {
  for (const auto& m : machines) {
    if (f.Covers(l.Block, m) || f.Covers(l.Allow, m)) return true;
  }
  return false;
}

// A short form for the audit record. Fleet wins over the rest, and exceptions are not shown: agent
// a with pack web reads "a,pack:web", an empty scope "nowhere".
std::string scopeWord(const config::Scope& s) {
  if (s.Fleet) return "fleet";
  std::vector<std::string> words = s.Agents;
  for (const auto& p : s.Packs) words.push_back("pack:" + p);
  for (const auto& g : s.Groups) words.push_back("group:" + g);
  if (words.empty()) return "nowhere";
  return text::Join(words, ",");
}

std::vector<std::string> cleanPrefixes(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& e : in) {
    std::string_view t = text::TrimSpace(e);
    if (t.empty()) continue;
    auto p = net::ParsePrefix(t);
    out.push_back(p ? p->Masked().String() : std::string(t));
  }
  return out;
}

std::string nameFromURL(std::string_view url) {
  auto u = net::ParseURL(url);
  if (!u) return "";
  std::string path = u->path;
  std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  // Cuts at the last dot, so "drop.v4.txt" keeps "drop.v4" and its inner dot later becomes a dash.
  if (auto dot = base.rfind('.'); dot != std::string::npos) base.resize(dot);
  std::string raw = text::ToLower(u->host + "-" + base);
  std::string out;
  // Remembers a run of other characters until the next letter or digit. That folds the run into
  // one dash and leaves none at either end.
  bool gap = false;
  for (char c : raw) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (gap && !out.empty()) out.push_back('-');
      gap = false;
      out.push_back(c);
    } else {
      gap = true;
    }
  }
  return out;
}

// A catalogue set on the server takes the place of the built-in one. The result is a reference,
// and callers keep pointers and references to its rows while they answer.
const std::vector<lists::Preset>& Server::presets() const {
  return listPresets ? *listPresets : lists::Presets();
}

// ---- views ----

namespace {

// Builds the part of a listing that depends on the configuration alone. Live state must stay out
// of it, because listFilesOf caches the result until the next reload.
listFile listFileOf(const config::List& l, const config::Fleet& fleet, const std::string& configDir) {
  listFile v;
  v.Name = l.Name;
  v.Description = l.Description;
  v.Kind = l.Kind();
  v.What = l.What();
  v.ASN = l.ASN;
  v.Country = text::ToUpper(l.Country);
  v.Prefixes = l.Prefixes;
  v.Offenders = l.Offenders;
  v.Block = scopeOutOf(l.Block);
  v.Allow = scopeOutOf(l.Allow);
  v.Duration = l.Duration;
  v.Created = l.Created;
  v.By = l.By;
  v.File = l.File;
  // Shows the path relative to the first root that contains it: with root /etc/mw,
  // /etc/mw/lists/a.yaml becomes lists/a.yaml. The added slash keeps /etc/mw2 from matching.
  for (const std::string& root : {fleet.Root, configDir}) {
    if (!root.empty() && v.File.starts_with(root + "/")) {
      v.File = v.File.substr(root.size() + 1);
      break;
    }
  }
  if (v.Kind == "url") {
    v.url = true;
    v.URLs = l.Sources();
    // The file may leave format and refresh out; the listing then shows the values "lines" and
    // "24h" in their place.
    v.Format = l.Format.empty() ? "lines" : l.Format;
    v.Refresh = l.Refresh.empty() ? "24h" : l.Refresh;
    v.Attribution = l.Attribution;
    v.Preset = l.Preset;
  }
  return v;
}

}  // namespace

// Returns the file records of f in the order of f->Lists, which handleLists relies on to pair them
// by index. f must not be null. Building happens outside the lock, so two requests may do the work
// at once; both results are equal and the later one stays.
std::shared_ptr<const std::vector<listFile>> Server::listFilesOf(const std::shared_ptr<const config::Fleet>& f) {
  {
    std::lock_guard lock(listFilesMu_);
    // The weak pointer ties the cache to one configuration without keeping an old one alive. Once
    // that one is freed, lock() gives null, so a new configuration at the same address can't be
    // mistaken for it.
    if (listFiles_ && listFilesFleet_.lock() == f) return listFiles_;
  }
  // A configuration in force is never changed, only replaced: its lists'
  // files read the same until the next reload.
  auto made = std::make_shared<std::vector<listFile>>();
  made->reserve(f->Lists.size());
  for (const auto& l : f->Lists) made->push_back(listFileOf(*l, *f, configDir));
  std::lock_guard lock(listFilesMu_);
  // Both fields change under one lock, so a reader can't pair the records of one configuration
  // with another.
  listFilesFleet_ = f;
  listFiles_ = made;
  return made;
}

// Fills in the live half of a listing. v.file must be set first, as the kind is read from it.
// Without the lists engine the state keeps its defaults.
void Server::listStateOf(listOut& v, const config::List& l) {
  if (!Lists) return;
  const std::string& kind = v.file->Kind;
  lists::ListStatus st = Lists->StatusOf(l.Name);
  v.Entries = st.Entries;
  v.Orders = st.Orders;
  v.Error = std::move(st.Error);
  v.At = st.At;
  // Nothing has been applied yet in this case, so the counts come from the stored orders. Entries
  // counts distinct values and Orders counts rows: two orders on one value give 1 and 2.
  if (st.At.IsZero() && kind != "url" && store) {
    if (auto orders = store->ListOrders(l.Name)) {
      std::set<std::string> values;
      for (const auto& o : *orders) values.insert(o.Value);
      v.Entries = static_cast<int64_t>(values.size());
      v.Orders = static_cast<int64_t>(orders->size());
    }
  }
  if (kind != "url") return;
  auto [held, has] = Lists->FeedStatus(l.Name);
  // Waiting for a first fetch is shown as pending, not as an error, so an error copied from the
  // status above is cleared.
  if (!has) {
    v.Pending = true;
    v.Error.clear();
    return;
  }
  // For a published list the entries held from the feed replace the count from the status; Orders
  // keeps its value.
  v.Entries = held.Entries;
  // Compared as whole text: if the wording set by the feed status changes, a waiting list would
  // show up as a failed one.
  if (held.Error == "not fetched yet") {
    v.Pending = true;
    v.Error.clear();
  } else if (!held.Error.empty()) {
    // A fetch error takes precedence over the one from the last apply; with no fetch error, the
    // latter remains.
    v.Error = held.Error;
  }
  v.FetchedAt = held.FetchedAt;
  v.ChangedAt = held.ChangedAt;
}

// Builds the record afresh instead of going through the cache, so it also serves a list that isn't
// in the configuration in force.
listOut Server::listOutOf(const config::List& l, const config::Fleet& fleet) {
  listOut v;
  v.file = std::make_shared<const listFile>(listFileOf(l, fleet, configDir));
  listStateOf(v, l);
  return v;
}

// Answers with an empty array when no configuration is loaded. The admin sees every list whole;
// others see those covering one of their machines, with the names of other machines removed.
void Server::handleLists(ResponseWriter& w, Request&, const principal& p) {
  auto f = liveFleet();
  std::vector<listOut> out;
  if (f) {
    auto files = listFilesOf(f);
    const auto machines = callerMachines(p);
    out.reserve(f->Lists.size());
    for (size_t i = 0; i < f->Lists.size(); ++i) {
      const config::List& l = *f->Lists[i];
      if (!p.admin() && !listCoversAny(l, machines, *f)) continue;
      listOut v;
      // Shares ownership of the whole cached vector while pointing at one element, so the record
      // isn't copied and stays valid if the cache is replaced meanwhile.
      v.file = std::shared_ptr<const listFile>(files, &(*files)[i]);
      listStateOf(v, l);
      if (!p.admin()) redactScopes(v, p);
      out.push_back(std::move(v));
    }
  }
  ok(w, out);
}

namespace {

// GET /v1/lists/{name}.
struct listDetail {
  // Refers to the handler's own listOut, which must outlive the write. Each optional left unset
  // drops its field from the reply.
  const listOut& list;
  std::optional<std::vector<partOut>> parts, past;
  std::optional<std::vector<std::string>> entries;
  std::optional<int64_t> count;
  std::string entriesError;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("list", list);
    if (parts) w.Field("parts", *parts);
    if (past) w.Field("past", *past);
    // count is read without a check, so whoever sets entries must set count too.
    if (entries) w.Field("entries", *entries).Field("entry_count", *count);
    if (!entriesError.empty()) w.Field("entries_error", entriesError);
    w.EndObject();
  }
};

// A catalogue row as the console shows it.
struct entryOut {
  // Points into the catalogue instead of copying the row.
  const lists::Preset& preset;
  std::string list;
  // Set for tenants and absent for the admin, who has no machines of its own to report on.
  std::optional<bool> onMine;
  std::optional<std::map<std::string, bool>> mine;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject()
        .Field("name", preset.Name)
        .Field("description", preset.Description)
        .Field("urls", preset.URLs)
        .Field("format", preset.Format)
        .Field("refresh", preset.Refresh)
        .Field("attribution", preset.Attribution)
        .FieldOmitEmpty("url", preset.URL)
        .FieldOmitEmpty("note", preset.Note)
        .FieldOmitEmpty("list", list);
    if (onMine) w.Field("on_mine", *onMine);
    if (mine) w.Field("mine", *mine);
    w.EndObject();
  }
};

// One list that blocks parts of a network.
struct listBlock {
  std::string list, what, description;
  // True when the list is aimed at one AS, false when it caught the network among others.
  bool own = false;
  std::optional<scopeOut> block;
  std::string error;
  std::vector<partOut> parts;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("list", list).Field("what", what).FieldOmitEmpty("description", description);
    w.Field("own", own).FieldOmitEmpty("block", block).FieldOmitEmpty("error", error).Field("parts", parts);
    w.EndObject();
  }
};

// Limits the entries in one list's detail; entry_count still reports how many are held.
constexpr size_t kDetailEntries = 500;

}  // namespace

void Server::handleList(ResponseWriter& w, Request& r, const principal& p) {
  auto f = liveFleet();
  const config::List* l = f ? findList(*f, r.PathValue("name")) : nullptr;
  // A list the caller may not see gets the same 404 as one that doesn't exist, so the reply
  // doesn't reveal its name.
  if (!l || (!p.admin() && !listCoversAny(*l, callerMachines(p), *f))) {
    return fail(w, http::kStatusNotFound, "no such list");
  }
  listOut v = listOutOf(*l, *f);
  if (!p.admin()) redactScopes(v, p);
  listDetail d{v, {}, {}, {}, {}, {}};
  if (l->Kind() == "offenders" && store) {
    // Standing parts and ended ones are read separately. If either read fails its field is left
    // out and the rest of the detail is still served.
    if (auto standing = store->ListParts(l->Name, false, 100000)) d.parts = partsOut(*standing);
    if (auto ended = store->ListParts(l->Name, true, 100)) d.past = partsOut(*ended);
  }
  if (Lists) {
    auto held = Lists->Held(*l);
    if (held) {
      std::vector<std::string> first;
      const size_t n = std::min(held->size(), kDetailEntries);
      first.reserve(n);
      for (size_t i = 0; i < n; ++i) first.push_back((*held)[i].String());
      d.entries = std::move(first);
      d.count = static_cast<int64_t>(held->size());
    } else {
      // A failure to get the entries is reported inside the reply, so the list's settings remain
      // visible.
      d.entriesError = held.error().message();
    }
  }
  ok(w, d);
}

// Pairs each catalogue row with the first list made from it, matched by preset and not by name,
// since a list may be renamed when created.
void Server::handleListCatalogue(ResponseWriter& w, Request&, const principal& p) {
  auto f = liveFleet();
  const auto machines = callerMachines(p);
  std::vector<entryOut> out;
  for (const auto& row : presets()) {
    entryOut e{row, {}, {}, {}};
    const config::List* made = nullptr;
    if (f) {
      for (const auto& l : f->Lists) {
        if (l->Preset == row.Name) {
          made = l.get();
          break;
        }
      }
    }
    if (made) e.list = made->Name;
    if (!p.admin()) {
      // on_mine needs a list and every machine of the caller named in it: with machines a and b
      // and only a named, mine is true for a and on_mine is false.
      bool on = made != nullptr;
      std::map<std::string, bool> mine;
      for (const auto& m : machines) {
        // Looks at direct names alone, because these are what handleListOwn adds and removes. A
        // machine blocked through the fleet, a pack or a group reads as false.
        bool named = made && std::find(made->Block.Agents.begin(), made->Block.Agents.end(), m) !=
                                 made->Block.Agents.end();
        mine[m] = named;
        if (!named) on = false;
      }
      e.onMine = on;
      e.mine = std::move(mine);
    }
    out.push_back(std::move(e));
  }
  ok(w, out);
}

// Gathers lists in two passes: those with stored parts in the network, then offenders lists aimed
// at it that have none.
void Server::handleNetworkOffenders(ResponseWriter& w, Request& r, const principal&) {
  std::string raw = text::ToUpper(r.PathValue("asn"));
  // "as3215", "AS3215" and "3215" all end up as 3215.
  if (raw.size() > 1 && raw.starts_with("AS")) raw = raw.substr(2);
  uint32_t asn = 0;
  // The digit and length checks keep stoull from throwing: ten digits fit 64 bits and are enough
  // for the largest AS number, 4294967295. A value such as 9999999999 passes here and is refused
  // by the range check.
  bool number = !raw.empty() && raw.size() <= 10 && std::all_of(raw.begin(), raw.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
  if (number) {
    uint64_t v = std::stoull(raw);
    number = v <= UINT32_MAX;
    asn = static_cast<uint32_t>(v);
  }
  if (!number) return fail(w, http::kStatusBadRequest, "an AS is a number: AS3215 or 3215");
  auto rows = store->PartsOfNetwork(asn);
  if (!rows) return fail(w, http::kStatusInternalServerError, rows.error().message());
  auto f = liveFleet();
  std::vector<listBlock> out;
  // Maps a list's name to its index in out. An index stays valid when the vector grows, where a
  // pointer would not.
  std::map<std::string, size_t> at;
  for (const auto& part : *rows) {
    const config::List* l = f ? findList(*f, part.List) : nullptr;
    // Stored parts may name a list that is no longer in the configuration; those are skipped.
    if (!l) continue;
    // out.size() is the index the block gets if the name is new; for a known name the old index
    // stays and the part joins that block.
    auto [it, fresh] = at.emplace(part.List, out.size());
    if (fresh) {
      listBlock b;
      b.list = l->Name;
      b.what = l->What();
      b.description = l->Description;
      b.own = l->ASN != 0;
      b.block = scopeOutOf(l->Block);
      if (Lists) b.error = Lists->StatusOf(l->Name).Error;
      out.push_back(std::move(b));
    }
    auto one = partsOut({part});
    out[it->second].parts.push_back(one.front());
  }
  if (f) {
    for (const auto& l : f->Lists) {
      // Adds a list that has selected nothing in the network so far, with empty parts, so that its
      // existence and any error still show.
      if (l->Kind() != "offenders" || l->ASN != asn || at.contains(l->Name)) continue;
      at.emplace(l->Name, out.size());
      listBlock b;
      b.list = l->Name;
      b.what = l->What();
      b.description = l->Description;
      b.own = true;
      b.block = scopeOutOf(l->Block);
      if (Lists) b.error = Lists->StatusOf(l->Name).Error;
      out.push_back(std::move(b));
    }
  }
  struct answer {
    uint32_t asn;
    const std::vector<listBlock>& lists;
    void WriteJSON(json::Writer& w) const { w.BeginObject().Field("asn", asn).Field("lists", lists).EndObject(); }
  };
  ok(w, answer{asn, out});
}

// Resolves a route's handler name to a callable bound to this server, which must outlive it. A new
// handler has to be added to the table to be found.
Guarded Server::listsHandler(std::string_view name) {
  using Method = void (Server::*)(ResponseWriter&, Request&, const principal&);
  static const std::map<std::string_view, Method> kHandlers = {
      {"handleLists", &Server::handleLists},
      {"handleListCatalogue", &Server::handleListCatalogue},
      {"handleList", &Server::handleList},
      {"handleNetworkOffenders", &Server::handleNetworkOffenders},
      {"handleCreateList", &Server::handleCreateList},
      {"handlePatchList", &Server::handlePatchList},
      {"handleDeleteList", &Server::handleDeleteList},
      {"handleRefreshList", &Server::handleRefreshList},
      {"handleListOwn", &Server::handleListOwn},
      {"handleListPreview", &Server::handleListPreview},
      {"handleSources", &Server::handleSources},
      {"handlePatchSources", &Server::handlePatchSources},
      {"handleSourceOwn", &Server::handleSourceOwn},
      {"handleAddCustomSource", &Server::handleAddCustomSource},
      {"handleRemoveCustomSource", &Server::handleRemoveCustomSource},
      {"handleRefreshSource", &Server::handleRefreshSource},
  };
  auto it = kHandlers.find(name);
  // An unknown name gives an empty callable, which the caller must test before use.
  if (it == kHandlers.end()) return {};
  Method m = it->second;
  return [this, m](ResponseWriter& w, Request& r, const principal& p) { (this->*m)(w, r, p); };
}

}  // namespace mw::api
