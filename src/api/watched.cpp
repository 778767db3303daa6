// The agents' watched addresses: the walk over the agent link's live lists
// with the console's filters, the machines that already ban an address, and
// the watched view built on both.
#include <algorithm>
#include <climits>
#include <queue>
#include <unordered_map>
#include <unordered_set>

#include "agent/geoip/resolver.h"
#include "api/reply.h"
#include "api/evidence_out.h"
#include "api/server.h"
#include "api/views.h"
#include "json/writer.h"
#include "net/url.h"
#include "store/list_filter.h"
#include "store/store.h"
#include "text/text.h"
#include "transport/server.h"

namespace mw::api {

using namespace std::chrono_literals;

namespace {

// eachWatched walks the lists held by the agent link, drops entries by scope and query, and passes
// the rest to a visitor with a WatchedEntry that looks up the test flag and origin on demand.
// handleWatched counts the matches, keeps the best rows up to the limit, adds cities and, for an
// admin, the banning machines, and answers with the whole list or a delta. All WatchedEntry
// objects of one walk share a single lookup slot, so what they return must be copied before the
// visit ends.
constexpr auto kLiveFor = 5min;

// At most one tail is removed, and the result is a view into s, which must outlive it.
std::string_view stripSuffix(std::string_view s, std::string_view tail) {
  return s.ends_with(tail) ? s.substr(0, s.size() - tail.size()) : s;
}

// Codes are stored in upper case because eachWatched upper-cases an entry's country before
// comparing: "de" is kept as "DE".
std::unordered_set<std::string> upperSet(std::string_view list) {
  std::unordered_set<std::string> out;
  for (const auto& c : csv(list)) out.insert(store::upperASCII(c));
  return out;
}

// AS numbers as typed, compared as text with the decimal number.
std::unordered_set<std::string> asnTexts(std::string_view list) {
  std::unordered_set<std::string> out;
  for (const auto& a : csv(list)) {
    std::string up = store::upperASCII(a);
    // "as3215" and "3215" both become "3215", the text std::to_string gives for the number.
    out.insert(std::string(up.starts_with("AS") ? std::string_view(up).substr(2) : std::string_view(up)));
  }
  return out;
}

// The needle must be lower-cased by the caller, since only the haystack is folded here. An empty
// needle matches everything.
bool containsFold(std::string_view hay, std::string_view lower_needle) {
  if (lower_needle.empty()) return true;
  return text::ToLower(hay).find(lower_needle) != std::string::npos;
}

// What the walk reads from the query, once.
struct walkFilter {
  std::string agent, q, qLower, value;
  // "only" sets both flags of its pair: the first lets such entries through, the second then drops
  // the others.
  bool exemptToo = false, exemptOnly = false, gone = false, goneOnly = false;
  std::unordered_set<std::string> exclude, rules, countries, asns, exCountries, exASNs;
  // Evidence field name -> values, one of which some line must hold.
  std::map<std::string, std::unordered_set<std::string>> need;
  // Evidence field name -> values no line may hold.
  std::map<std::string, std::unordered_set<std::string>> refuse;
  std::string regime;

  explicit walkFilter(const net::Values& v) {
    agent = v.Get("agent");
    q = std::string(text::TrimSpace(v.Get("q")));
    qLower = text::ToLower(q);
    if (std::string typed(text::TrimSpace(v.Get("value"))); !typed.empty()) {
      if (auto c = canonical(typed)) {
        value = std::string(stripSuffix(stripSuffix(*c, "/32"), "/128"));
      } else {
        value = typed;
      }
    }
    std::string ex = v.Get("exempt");
    exemptToo = ex == "1" || ex == "only";
    exemptOnly = ex == "only";
    std::string g = v.Get("gone");
    gone = g == "1" || g == "only";
    goneOnly = g == "only";
    for (auto& r : csv(v.Get("exclude"))) exclude.insert(std::move(r));
    for (auto& r : csv(v.Get("rules"))) rules.insert(std::move(r));
    countries = upperSet(v.Get("country"));
    exCountries = upperSet(v.Get("exclude_country"));
    asns = asnTexts(v.Get("asn"));
    exASNs = asnTexts(v.Get("exclude_asn"));
    for (const char* name : {"user", "target"}) {
      // The map entry is made only when there is a value to insert, so an empty need or refuse
      // means no filter. eachWatched relies on that for its short path.
      for (auto& x : csv(v.Get(name))) need[name].insert(std::move(x));
      for (auto& x : csv(v.Get(std::string("exclude_") + name))) refuse[name].insert(std::move(x));
    }
    // The split is at the first colon, so "path:a:b" asks for the value "a:b" in the field "path".
    // The value joins those of the same name: user=bob with field=user:alice accepts either. An
    // empty name or value adds no filter.
    if (std::string field = v.Get("field"); field.find(':') != std::string::npos) {
      size_t colon = field.find(':');
      std::string name = field.substr(0, colon), val = field.substr(colon + 1);
      if (!name.empty() && !val.empty()) need[name].insert(val);
    }
    regime = v.Get("regime");
  }

  // Each name needs a line holding one of its values, but different names may be met by different
  // lines: the user in one and the target in another is enough. An entry without lines fails as
  // soon as one name is asked for.
  bool fieldsHeld(const transport::Watched& e) const {
    for (const auto& [name, values] : need) {
      bool found = false;
      for (const auto& line : e.Lines) {
        auto it = line.Fields.find(name);
        if (it != line.Fields.end() && values.contains(it->second)) {
          found = true;
          break;
        }
      }
      if (!found) return false;
    }
    return true;
  }
  // The opposite rule to fieldsHeld: a single line with a refused value is enough to drop the
  // entry.
  bool fieldsRefused(const transport::Watched& e) const {
    for (const auto& [name, values] : refuse) {
      if (values.empty()) continue;
      for (const auto& line : e.Lines) {
        auto it = line.Fields.find(name);
        if (it != line.Fields.end() && values.contains(it->second)) return true;
      }
    }
    return false;
  }
  bool queryMatches(const transport::Watched& e, const Server::WatchedEntry& about) const {
    if (q.empty()) return true;
    // The value is matched from its start with the text as typed, so "192.0.2." finds that range's
    // addresses; the other texts match anywhere, ignoring case. The evidence lines, of which there
    // can be many, are searched last.
    if (e.Value.starts_with(q)) return true;
    if (containsFold(e.Rule, qLower) || containsFold(e.Agent, qLower) || containsFold(about.asName(), qLower)) {
      return true;
    }
    for (const auto& line : e.Lines) {
      if (containsFold(line.Raw, qLower)) return true;
    }
    return false;
  }
};

}  // namespace

// Without an agent link the returned function answers false for every pair, so callers can call it
// without a null check.
std::function<bool(const std::string&, const std::string&)> Server::testOn() const {
  if (agents == nullptr) return [](const std::string&, const std::string&) { return false; };
  return agents->testOn();
}

struct Server::WatchedEntry::walk {
  std::function<bool(const std::string&, const std::string&)> test;
  const agent::geoip::Resolver* geo;  // null when not ready
  bool gone;                          // departures are walked too
  agent::geoip::Location found;       // the origin looked up for the entry visited
};

bool Server::WatchedEntry::test() const {
  // A negative test_ means not asked yet; the answer is then kept as 0 or 1, so an entry asks at
  // most once.
  if (test_ < 0) test_ = walk_->test(e_->Agent, e_->Rule) ? 1 : 0;
  return test_ == 1;
}

// Null means the entry's own origin applies, which it does whenever the agent sent a country;
// country, AS number and AS name therefore come from one source, never mixed. Otherwise the result
// sits in the walk's shared slot, and a lookup for another entry of the walk overwrites it.
const agent::geoip::Location* Server::WatchedEntry::found() const {
  if (!e_->Country.empty() || walk_->geo == nullptr) return nullptr;
  if (!looked_) {
    walk_->found = walk_->geo->Lookup(e_->Value);
    looked_ = true;
  }
  return &walk_->found;
}

std::string_view Server::WatchedEntry::country() const {
  const auto* at = found();
  return at != nullptr ? std::string_view(at->Country) : std::string_view(e_->Country);
}

uint32_t Server::WatchedEntry::asn() const {
  const auto* at = found();
  return at != nullptr ? at->ASN : e_->ASN;
}

std::string_view Server::WatchedEntry::asName() const {
  const auto* at = found();
  return at != nullptr ? std::string_view(at->ASName) : std::string_view(e_->ASName);
}

// False for every entry when the walk was not asked for departures, whatever GoneAt holds.
bool Server::WatchedEntry::departed() const { return walk_->gone && !e_->GoneAt.IsZero(); }

// No scope means no limit on machines, while an empty scope set visits nothing.
void Server::eachWatched(const net::Values& query, const std::optional<std::set<std::string>>& scope,
                         const WatchedVisit& visit) {
  if (agents == nullptr) return;
  if (scope && scope->empty()) return;
  const walkFilter f(query);
  const timeutil::Time t = now();
  // A resolver that is not ready is passed as null, so origins fall back to what the entries carry
  // themselves.
  WatchedEntry::walk w{testOn(), geo != nullptr && geo->Ready() ? geo : nullptr, f.gone, {}};
  const bool testOnly = f.regime == "test", prodOnly = f.regime == "prod";
  // Without a filter beyond the exemption, an entry is judged on that alone:
  // a view's usual query walks tens of thousands of entries.
  const bool filtered = testOnly || prodOnly || !f.exclude.empty() || !f.value.empty() || f.exemptOnly ||
                        f.goneOnly || !f.rules.empty() || !f.need.empty() || !f.q.empty() || !f.countries.empty() ||
                        !f.exCountries.empty() || !f.asns.empty() || !f.exASNs.empty() || !f.refuse.empty();
  agents->SeqWatched(f.agent, kLiveFor, t, f.gone, [&](const transport::Watched& e) {
    if (scope && !scope->contains(e.Agent)) return true;
    const WatchedEntry about(w, e);
    if (!filtered) {
      if (e.Exempt.empty() || f.exemptToo) visit(e, about);
      return true;
    }
    // For "test" an entry must have the flag, for "prod" testOnly is false and it must not.
    // Another regime text filters nothing.
    if ((testOnly || prodOnly) && about.test() != testOnly) return true;
    if (!f.exclude.empty() && f.exclude.contains(e.Rule)) return true;
    if (!f.value.empty() && e.Value != f.value) return true;
    if (!e.Exempt.empty() && !f.exemptToo) return true;
    if (f.exemptOnly && e.Exempt.empty()) return true;
    if (f.goneOnly && e.GoneAt.IsZero()) return true;
    if (!f.rules.empty() && !f.rules.contains(e.Rule)) return true;
    if (!f.fieldsHeld(e)) return true;
    // Placed after the cheaper tests: a text query may look up the AS name and lower-case every
    // evidence line.
    if (!f.queryMatches(e, about)) return true;
    // The texts are made only for the filters that read them.
    if (!f.countries.empty() || !f.exCountries.empty()) {
      std::string upper = store::upperASCII(about.country());
      if (!f.countries.empty() && !f.countries.contains(upper)) return true;
      if (f.exCountries.contains(upper)) return true;
    }
    if (!f.asns.empty() || !f.exASNs.empty()) {
      std::string asText = std::to_string(about.asn());
      if (!f.asns.empty() && !f.asns.contains(asText)) return true;
      if (f.exASNs.contains(asText)) return true;
    }
    if (f.fieldsRefused(e)) return true;
    visit(e, about);
    return true;
  });
}

// set is called at most once per index, in rising order, and not at all for a value that does not
// parse or that no machine bans.
void Server::flagBannedElsewhere(size_t n, const std::function<std::string(size_t)>& value,
                                 const std::function<void(size_t, std::vector<std::string>)>& set,
                                 const std::optional<std::vector<std::string>>& among) {
  if (n == 0) return;
  // Sized once and never resized, because forms holds views into these strings; moving a string
  // could leave a view dangling.
  std::vector<std::string> canon(n);
  std::vector<std::string_view> forms;
  forms.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    auto c = canonical(value(i));
    // Leaves canon[i] empty, which the second loop takes as the sign to skip this index.
    if (!c) continue;
    canon[i] = std::move(*c);
    forms.push_back(canon[i]);
    // The store keeps a single address as the agent sent it, mostly without
    // its /32 or /128: both forms are asked for.
    std::string_view bare = stripSuffix(stripSuffix(canon[i], "/32"), "/128");
    if (bare.size() != canon[i].size()) forms.push_back(bare);
  }
  if (forms.empty()) return;
  // Asked in order, once each: the query's list of values is then built by
  // appending, and the index is read front to back.
  std::sort(forms.begin(), forms.end());
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  const std::vector<std::string> distinct(forms.begin(), forms.end());
  auto found = store->BannedAmong(distinct, now(), among);
  // Leaving here means set is never called: a failed query costs the flags, not the caller's
  // answer.
  if (!found.Err || found.Banned.empty()) return;
  for (size_t i = 0; i < n; ++i) {
    if (canon[i].empty()) continue;
    std::vector<std::string> machines;
    // A machine can turn up under both forms of an address, so names already taken are skipped and
    // the order of first finding is kept.
    auto take = [&](const std::string& key) {
      auto it = found.Banned.find(key);
      if (it == found.Banned.end()) return;
      for (const auto& m : it->second) {
        if (std::find(machines.begin(), machines.end(), m) == machines.end()) machines.push_back(m);
      }
    };
    take(canon[i]);
    std::string_view bare = stripSuffix(stripSuffix(canon[i], "/32"), "/128");
    if (bare.size() != canon[i].size()) take(std::string(bare));
    if (!machines.empty()) set(i, std::move(machines));
  }
}

namespace {

struct progressOut {
  const transport::Progress* p;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("threshold", p->Threshold).Field("count", p->Count).Field("need", p->Need).EndObject();
  }
};

// One row of the watched view.
struct watchedOut {
  // The row owns copies of its texts, because it is written out after the walk has ended and the
  // visited entry may no longer be there.
  std::string agent, rule, threshold, value;
  int64_t count = 0, need = 0;
  timeutil::Time first, last, seen;
  std::string country;
  uint32_t asn = 0;
  std::string as_name, city;
  double lat = 0, lon = 0;
  std::string exempt;
  std::vector<std::string> banned_on;
  bool test = false;
  std::vector<std::string> targets;
  timeutil::Time gone_at;
  std::string gone_reason;
  std::vector<store::EvidenceLine> evidence;
  std::vector<transport::Progress> progress;

  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    w.Field("agent", agent).Field("rule", rule).Field("threshold", threshold).Field("value", value);
    w.Field("count", count).Field("need", need);
    w.Field("first", first).Field("last", last).Field("seen", seen);
    w.FieldOmitEmpty("country", country).FieldOmitEmpty("asn", asn).FieldOmitEmpty("as_name", as_name);
    w.FieldOmitEmpty("city", city).FieldOmitEmpty("lat", lat).FieldOmitEmpty("lon", lon);
    w.FieldOmitEmpty("exempt", exempt).FieldOmitEmpty("banned_on", banned_on).FieldOmitEmpty("test", test);
    w.FieldOmitEmpty("targets", targets);
    // Both fields appear together or not at all, so gone_at is what tells a departed row from a
    // live one.
    if (!gone_at.IsZero()) w.Field("gone_at", gone_at).Field("gone_reason", gone_reason);
    if (!evidence.empty()) {
      w.Key("evidence").BeginArray();
      for (const auto& l : evidence) w.Write(evidenceLineOut{&l});
      w.EndArray();
    }
    if (!progress.empty()) {
      w.Key("progress").BeginArray();
      for (const auto& p : progress) w.Write(progressOut{&p});
      w.EndArray();
    }
    w.EndObject();
  }
};

watchedOut rowOf(const transport::Watched& e, bool test, std::string_view country, uint32_t asn,
                 std::string_view as_name, bool evidence) {
  watchedOut o;
  copyWatchedHead(o, e);
  o.country = country;
  o.asn = asn;
  o.as_name = as_name;
  o.exempt = e.Exempt;
  o.test = test;
  for (const auto& line : e.Lines) {
    auto it = line.Fields.find("target");
    if (it == line.Fields.end() || it->second.empty()) continue;
    // Targets are listed once each, in the order the lines first name them.
    if (std::find(o.targets.begin(), o.targets.end(), it->second) == o.targets.end()) o.targets.push_back(it->second);
  }
  if (!e.GoneAt.IsZero()) {
    o.gone_at = e.GoneAt;
    // A departure without a reason is reported as "expired", so a departed row is never sent with
    // an empty reason.
    o.gone_reason = e.GoneReason.empty() ? "expired" : e.GoneReason;
  }
  if (evidence) o.evidence = e.Lines;
  o.progress = e.Progress;
  return o;
}

}  // namespace

void Server::handleWatched(http::ResponseWriter& w, http::Request& r, const principal& p) {
  net::Values q = net::QueryValues(r.raw_query);
  // A named machine outside the scope ends the request here. Without a name, the scope set passed
  // to the walk does the limiting.
  if (std::string agent = q.Get("agent"); !agent.empty() && !p.allowedAgent(agent)) {
    return fail(w, http::kStatusNotFound, "no such server in your scope");
  }
  const int limit = intWithin(q.Get("limit"), 1, 1000, 200);
  // The query can only turn evidence off; getting it also takes the right to read logs.
  const bool evidence = q.Get("evidence") != "0" && p.can("logs", "read");
  const bool near = q.Get("sort") == "near";

  int64_t total = 0, gone = 0;
  std::vector<watchedOut> rows;
  // Default order: live before departed, later last hit first, then the
  // walk's order. Only the best limit rows are kept while walking; the heap's
  // top is the worst of them.
  using rank = std::tuple<bool, int64_t, int64_t>;  // departed, -last, walk index
  // Each element pairs a rank with the row's slot in rows, so a row can be replaced in place
  // without moving the others.
  std::priority_queue<std::pair<rank, size_t>> worst;
  int64_t index = 0;
  eachWatched(q, p.allowSet(), [&](const transport::Watched& e, const WatchedEntry& about) {
    // The flag and the origin are asked for only when a row is made: most
    // entries walked make none.
    auto row = [&] { return rowOf(e, about.test(), about.country(), about.asn(), about.asName(), evidence); };
    const bool departed = about.departed();
    // Counted before any limit applies, so both numbers cover every match, not just the rows
    // returned.
    ++(departed ? gone : total);
    // Here the walk's own order is kept: the first limit matches become rows and the later ones
    // are only counted.
    if (near) {
      if (rows.size() < static_cast<size_t>(limit)) rows.push_back(row());
      return;
    }
    // Smaller is better: last hits at 100 and 90 give -100 and -90, so the newer one sorts first,
    // and false puts live before departed. The index is unique, so ties follow the walk and a
    // comparison never reaches the slot.
    rank k{departed, -e.Last.UnixNano(), index++};
    if (rows.size() < static_cast<size_t>(limit)) {
      worst.emplace(k, rows.size());
      rows.push_back(row());
      return;
    }
    // The limit is at least 1 and rows is full here, so the heap has a top. An entry no better
    // than it is left without building a row.
    if (!(k < worst.top().first)) return;
    // Read before the pop removes it; the new row takes over the slot of the one it pushes out.
    size_t slot = worst.top().second;
    worst.pop();
    rows[slot] = row();
    worst.emplace(k, slot);
  });
  if (!near) {
    std::vector<std::pair<rank, size_t>> order;
    order.reserve(worst.size());
    while (!worst.empty()) {
      order.push_back(worst.top());
      worst.pop();
    }
    // Slots were reused, so rows is in no useful order by now, and the heap gives up its worst
    // first. Sorting the ranks puts the best first, and each slot is then moved out exactly once.
    std::sort(order.begin(), order.end());
    std::vector<watchedOut> sorted;
    sorted.reserve(order.size());
    for (auto& [_, slot] : order) sorted.push_back(std::move(rows[slot]));
    rows = std::move(sorted);
  }

  if (geo != nullptr && geo->Ready()) {
    for (auto& o : rows) {
      auto at = geo->Lookup(o.value);
      o.city = at.City;
      // A region equal to the city is not repeated: Berlin in Land Berlin gives "Berlin, Land
      // Berlin", Paris in Paris just "Paris".
      if (!at.Region.empty() && at.Region != at.City) o.city = at.City + ", " + at.Region;
      // A pair of zeros is taken as no position; one zero beside another number is still a real
      // one.
      if (at.Lat != 0 || at.Lon != 0) o.lat = at.Lat, o.lon = at.Lon;
    }
  }
  // The lookup is given no list of machines to stay within, so its result can name machines beyond
  // a limited scope; only an admin gets it.
  if (p.admin()) {
    flagBannedElsewhere(
        rows.size(), [&](size_t i) { return rows[i].value; },
        [&](size_t i, std::vector<std::string> machines) { rows[i].banned_on = std::move(machines); }, std::nullopt);
  }

  if (q.Get("delta").empty()) {
    // Holds rows by reference, which works because the answer is written before the method
    // returns.
    struct answer {
      int64_t total, gone;
      const std::vector<watchedOut>& watched;
      void WriteJSON(json::Writer& w) const {
        w.BeginObject().Field("total", total).FieldOmitEmpty("gone", gone).Field("watched", watched).EndObject();
      }
    };
    return ok(w, answer{total, gone, rows});
  }
  std::vector<std::string> keys, bodies, signing;
  keys.reserve(rows.size());
  bodies.reserve(rows.size());
  signing.reserve(rows.size());
  for (auto& o : rows) {
    auto body = json::Marshal(o);
    // The signing text is made with seen cleared, so a row in which nothing but seen has moved
    // signs the same as before. The body, made first, carries the real time.
    timeutil::Time seen = o.seen;
    o.seen = timeutil::Time();
    auto sig = json::Marshal(o);
    o.seen = seen;
    // Reports the error of whichever text failed, the body's first if both did.
    if (!body || !sig) return fail(w, http::kStatusInternalServerError, (body ? sig : body).error().message());
    keys.push_back(o.value + "|" + o.rule + "|" + o.agent);
    bodies.push_back(std::move(*body));
    signing.push_back(std::move(*sig));
  }
  // keys, bodies and signing run parallel by index in the order of rows, so one must not be sorted
  // or filtered without the others.
  deltaRows(w, r, p, "watched", keys, bodies, &signing,
            {{"total", std::to_string(total)}, {"gone", std::to_string(gone)}});
}

}  // namespace mw::api
