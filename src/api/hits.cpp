// The hits view: stored hit episodes merged with what the machines report
// on their watched lists now, one row per episode.
#include <algorithm>
#include <cstring>
#include <queue>
#include <unordered_map>

#include "agent/geoip/resolver.h"
#include "api/reply.h"
#include "api/evidence_out.h"
#include "api/server.h"
#include "api/views.h"
#include "json/writer.h"
#include "net/url.h"
#include "store/hits.h"
#include "store/list_filter.h"
#include "store/store.h"
#include "text/text.h"
#include "transport/server.h"
#include "transport/watched.h"

namespace mw::api {

namespace {

// The merge is cut here whatever the limit says: live lists hold up to
// 10,000 entries per machine, and one answer must not carry them all.
constexpr int kHitsCut = 5000;

struct hitProg {
  std::string threshold;
  int64_t count = 0, need = 0;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("threshold", threshold).Field("count", count).Field("need", need).EndObject();
  }
};

struct hitOut {
  std::string agent, rule, threshold, value;
  int64_t count = 0, need = 0;
  timeutil::Time first, last, seen;
  std::string country;
  uint32_t asn = 0;
  std::string as_name, city;
  double lat = 0, lon = 0;
  bool test = false;
  std::string exempt;
  std::vector<std::string> banned_on, targets;
  timeutil::Time gone_at;  // zero: absent
  std::string gone_reason;
  std::vector<hitProg> progress;
  std::vector<store::EvidenceLine> evidence;
  bool stored = false;    // read from the hits history
  bool open = false;      // a stored episode still open
  bool listSeen = false;  // a stored one whose entry the walk met on a list

  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    w.Field("agent", agent).Field("rule", rule).Field("threshold", threshold).Field("value", value);
    w.Field("count", count).Field("need", need);
    w.Field("first", first).Field("last", last).Field("seen", seen);
    w.FieldOmitEmpty("country", country).FieldOmitEmpty("asn", asn).FieldOmitEmpty("as_name", as_name);
    w.FieldOmitEmpty("city", city).FieldOmitEmpty("lat", lat).FieldOmitEmpty("lon", lon);
    w.FieldOmitEmpty("test", test).FieldOmitEmpty("exempt", exempt).FieldOmitEmpty("banned_on", banned_on);
    w.FieldOmitEmpty("targets", targets);
    if (!gone_at.IsZero()) w.Field("gone_at", gone_at);
    w.FieldOmitEmpty("gone_reason", gone_reason);
    w.FieldOmitEmpty("progress", progress);
    if (!evidence.empty()) {
      w.Key("evidence").BeginArray();
      for (const auto& l : evidence) w.Write(evidenceLineOut{&l});
      w.EndArray();
    }
    w.EndObject();
  }
};

struct hitsAnswer {
  int64_t total = 0;
  store::HitCounts counts;
  const std::vector<hitOut*>* watched;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("total", total).Field("counting", counts.counting).Field("ended", counts.ended);
    w.Field("exempt", counts.exempt).Key("watched").BeginArray();
    for (const hitOut* o : *watched) w.Write(*o);
    w.EndArray().EndObject();
  }
};

std::string hitKey(std::string_view agent, std::string_view value, std::string_view rule) {
  std::string k;
  k.reserve(agent.size() + value.size() + rule.size() + 2);
  k.append(agent).push_back('\0');
  k.append(value).push_back('\0');
  k.append(rule);
  return k;
}

// A whole number as the parameter is written; anything else is 0.
int64_t wholeOr0(std::string_view s) {
  if (s.empty() || s.size() > 18) return 0;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::vector<std::string> upperAll(std::vector<std::string> v) {
  for (auto& s : v) s = store::upperASCII(s);
  return v;
}

std::vector<uint32_t> asnList(std::string_view list) {
  std::vector<uint32_t> out;
  for (const auto& item : csv(list)) {
    std::string up = store::upperASCII(item);
    std::string_view digits = up;
    if (digits.starts_with("AS")) digits.remove_prefix(2);
    int64_t n = wholeOr0(digits);
    if (n > 0 && n <= UINT32_MAX) out.push_back(static_cast<uint32_t>(n));
  }
  return out;
}

// A quick hash of a value for the sieve, a word at a time (values are
// short): the walk takes it for every entry, and a collision costs only a
// lookup in the index.
uint64_t sieveHash(std::string_view v) {
  auto load = [](const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  };
  const char* p = v.data();
  const size_t n = v.size();
  uint64_t h = n * 0x9E3779B97F4A7C15ULL;
  if (n >= 8) {
    for (size_t i = 0; i + 8 <= n; i += 8) h = (h ^ load(p + i)) * 0xBF58476D1CE4E5B9ULL;
    h = (h ^ load(p + n - 8)) * 0x94D049BB133111EBULL;
  } else {
    for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 0xBF58476D1CE4E5B9ULL;
  }
  return h ^ (h >> 31);
}

// The "target" fields of an entry's lines, in order, without empty ones
// and without repeating the one just before.
void targetsInto(std::vector<std::string>& targets, const transport::Watched& e) {
  targets.clear();
  for (const auto& line : e.Lines) {
    auto it = line.Fields.find("target");
    if (it == line.Fields.end() || it->second.empty()) continue;
    if (!targets.empty() && targets.back() == it->second) continue;
    targets.push_back(it->second);
  }
}

// The row of a live entry no stored episode holds. Every field is set, so
// a row taken back from an entry cut later is written over in place and its
// texts keep their buffers.
void fillLive(hitOut& o, const transport::Watched& e, const Server::WatchedEntry& about, bool evidence) {
  copyWatchedHead(o, e);
  o.country = about.country();
  o.asn = about.asn();
  o.as_name = about.asName();
  o.city.clear();
  o.lat = o.lon = 0;
  o.test = about.test();
  o.exempt = e.Exempt;
  o.banned_on.clear();
  targetsInto(o.targets, e);
  o.gone_at = e.GoneAt;
  if (e.GoneAt.IsZero()) {
    o.gone_reason.clear();
  } else {
    o.gone_reason = e.GoneReason;
  }
  o.progress.resize(e.Progress.size());
  for (size_t i = 0; i < e.Progress.size(); ++i) {
    o.progress[i] = {e.Progress[i].Threshold, e.Progress[i].Count, e.Progress[i].Need};
  }
  if (o.progress.empty() && (!o.threshold.empty() || o.need > 0)) {
    o.progress.push_back({o.threshold, o.count, o.need});
  }
  if (evidence) {
    o.evidence = e.Lines;
  } else {
    o.evidence.clear();
  }
  o.stored = o.open = o.listSeen = false;
}

std::string cityOf(const agent::geoip::Location& at) {
  if (!at.City.empty() && !at.Region.empty() && at.City != at.Region) return at.City + ", " + at.Region;
  return at.City;
}

}  // namespace

void Server::handleHits(http::ResponseWriter& w, http::Request& r, const principal& p) {
  const net::Values q = net::QueryValues(r.raw_query);
  if (std::string agent = q.Get("agent"); !agent.empty() && !p.allowedAgent(agent)) {
    return fail(w, http::kStatusNotFound, "no such server in your scope");
  }
  const int64_t limit = wholeOr0(q.Get("limit"));

  store::HitFilter f;
  f.Agent = q.Get("agent");
  f.Value = std::string(text::TrimSpace(q.Get("value")));
  f.Rule = q.Get("rule");
  f.Rules = csv(q.Get("rules"));
  f.Query = std::string(text::TrimSpace(q.Get("q")));
  f.Targets = csv(q.Get("target"));
  if (std::string field = q.Get("field"); field.starts_with("target:")) f.Target = field.substr(7);
  f.Countries = upperAll(csv(q.Get("country")));
  f.ASNs = asnList(q.Get("asn"));
  f.ExcludeRules = csv(q.Get("exclude"));
  f.ExcludeTargets = csv(q.Get("exclude_target"));
  f.ExcludeCountries = upperAll(csv(q.Get("exclude_country")));
  f.ExcludeASNs = asnList(q.Get("exclude_asn"));
  if (auto t = timeutil::ParseRFC3339(q.Get("since"))) f.Since = *t;
  timeutil::Time until;
  if (auto t = timeutil::ParseRFC3339(q.Get("until"))) until = *t;
  f.Until = until;
  const std::string gone = q.Get("gone");
  if (gone == "only") {
    f.Gone = true;
  } else if (gone != "1" && q.Get("until").empty()) {
    f.Gone = false;
  }
  if (std::string regime = q.Get("regime"); regime == "prod" || regime == "test") f.Test = regime == "test";
  const std::string exempt = q.Get("exempt");
  if (exempt == "only") {
    f.Exempt = true;
  } else if (exempt != "1" && f.Value.empty()) {
    f.Exempt = false;
  }
  if (auto agents = p.scopeAgents()) f.Agents = std::move(*agents);

  const bool evidence = q.Get("evidence") == "1" && p.can("logs", "read");
  // Origins, and the lines of live entries, are taken once a row is sure to
  // be answered or may be: most entries walked are cut.
  auto stored = store->HitsInWindow(f, static_cast<int>(std::min<int64_t>(limit, INT32_MAX)), evidence);
  if (!stored) return fail(w, http::kStatusInternalServerError, stored.error().message());
  store::HitCounts counts;
  if (auto c = store->HitsInWindowCounts(f)) counts = *c;

  std::vector<hitOut> rows;
  rows.reserve(stored->size());
  int64_t total = 0;
  for (auto& e : *stored) {
    hitOut o;
    o.agent = std::move(e.Agent);
    o.rule = std::move(e.Rule);
    o.threshold = std::move(e.Threshold);
    o.value = std::move(e.Value);
    o.need = e.Need;
    o.first = e.First;
    o.country = std::move(e.Country);
    o.asn = e.ASN;
    o.test = e.Test;
    o.exempt = std::move(e.Exempt);
    o.count = e.PeakCount;
    o.last = o.seen = e.Last;
    if (!until.IsZero() && e.Last > until) o.last = o.seen = until;
    if (!e.Target.empty()) o.targets.push_back(std::move(e.Target));
    if (!o.threshold.empty() || o.need > 0) o.progress.push_back({o.threshold, o.count, o.need});
    if (!e.Open) {
      o.gone_at = e.Last;
      o.gone_reason = std::move(e.Reason);
    }
    o.stored = true;
    o.open = e.Open;
    o.evidence = std::move(e.Lines);
    rows.push_back(std::move(o));
    ++total;
  }

  // The rows answered, in their order; the live ones are held in fresh.
  std::vector<hitOut*> answered;
  std::vector<hitOut> fresh;
  if (!until.IsZero()) {
    answered.reserve(rows.size());
    for (auto& o : rows) answered.push_back(&o);
  } else {
    const size_t cut = limit >= 1 && limit <= kHitsCut ? static_cast<size_t>(limit) : kHitsCut;
    // The stored rows by key, and a sieve of their values: most entries
    // walked are of no stored episode and are let through on one hash.
    std::unordered_map<std::string, size_t> index;
    index.reserve(rows.size() * 2);
    constexpr size_t kSieveBits = size_t{1} << 16;
    std::vector<uint64_t> sieve(kSieveBits / 64);
    auto sieveBits = [](std::string_view v) {
      const uint64_t h = sieveHash(v);
      return std::pair{h & (kSieveBits - 1), (h >> 24) & (kSieveBits - 1)};
    };
    for (size_t i = 0; i < rows.size(); ++i) {
      index[hitKey(rows[i].agent, rows[i].value, rows[i].rule)] = i;
      auto [x, y] = sieveBits(rows[i].value);
      sieve[x / 64] |= uint64_t{1} << (x % 64);
      sieve[y / 64] |= uint64_t{1} << (y % 64);
    }
    // The live entries of no stored episode: only the best cut of them can
    // be answered (latest last hit, then the walk's order), so only those
    // are kept; the worst kept is on top. A machine's list and its
    // departures hold each key once, so a live row has no twin to merge.
    using rank = std::pair<int64_t, uint64_t>;  // -last, visit number
    std::vector<rank> ranks;
    std::vector<std::pair<rank, size_t>> heap;
    // Room for the whole cut at once: kept rows are never moved.
    fresh.reserve(cut);
    ranks.reserve(cut);
    heap.reserve(cut);
    std::priority_queue worst(std::less<std::pair<rank, size_t>>(), std::move(heap));
    uint64_t visits = 0;
    std::string key;
    eachWatched(q, p.allowSet(), [&](const transport::Watched& e, const WatchedEntry& about) {
      if (e.Value.empty()) return;
      auto [x, y] = sieveBits(e.Value);
      const bool maybe = (sieve[x / 64] >> (x % 64) & 1) && (sieve[y / 64] >> (y % 64) & 1);
      if (maybe) {
        key.assign(e.Agent).push_back('\0');
        key.append(e.Value).push_back('\0');
        key.append(e.Rule);
      }
      if (auto it = maybe ? index.find(key) : index.end(); it != index.end()) {
        hitOut& o = rows[it->second];
        if (e.Last > o.last) o.last = e.Last, o.seen = e.Seen;
        o.count = std::max(o.count, e.Count);
        std::vector<std::string> targets;
        targetsInto(targets, e);
        if (!targets.empty()) o.targets = std::move(targets);
        if (e.GoneAt.IsZero()) {
          o.gone_at = timeutil::Time();
          o.gone_reason.clear();
          if (e.Count > 0) o.count = e.Count;
          // An open episode's lines are still on its machine's list.
          if (o.stored && o.open && !o.listSeen) {
            o.listSeen = true;
            if (evidence && o.evidence.empty()) o.evidence = e.Lines;
          }
        } else if (o.gone_at.IsZero()) {
          o.gone_at = e.GoneAt;
          o.gone_reason = e.GoneReason;
        }
        return;
      }
      ++total;
      const rank k{-e.Last.UnixNano(), visits++};
      size_t slot = fresh.size();
      if (fresh.size() >= cut) {
        if (!(k < worst.top().first)) return;
        slot = worst.top().second;
        worst.pop();
      }
      if (slot == fresh.size()) {
        fresh.emplace_back();
        ranks.push_back(k);
      } else {
        ranks[slot] = k;
      }
      fillLive(fresh[slot], e, about, evidence);
      worst.emplace(k, slot);
    });
    // The kept live rows in the walk's order after the stored ones, as the
    // merge met them; rows are large, so they are ordered and answered by
    // reference.
    std::vector<size_t> order(fresh.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ranks[a].second < ranks[b].second; });
    answered.reserve(rows.size() + fresh.size());
    for (auto& o : rows) answered.push_back(&o);
    for (size_t i : order) answered.push_back(&fresh[i]);
    std::stable_sort(answered.begin(), answered.end(),
                     [](const hitOut* a, const hitOut* b) { return a->last > b->last; });
    if (answered.size() > cut) answered.resize(cut);
  }

  // Open episodes whose entry the walk did not meet (another filter, or a
  // machine quiet for a while) take their lines from the lists as held.
  auto unmet = [](const hitOut* o) { return o->stored && o->open && !o->listSeen && o->evidence.empty(); };
  if (evidence && agents != nullptr && std::any_of(answered.begin(), answered.end(), unmet)) {
    auto open = agents->OpenHitLines();
    for (hitOut* o : answered) {
      if (!unmet(o)) continue;
      if (auto it = open.find(hitKey(o->agent, o->value, o->rule)); it != open.end()) o->evidence = std::move(it->second);
    }
  }

  if (geo != nullptr && geo->Ready()) {
    for (hitOut* o : answered) {
      auto at = geo->Lookup(o->value);
      if (o->stored) {
        o->as_name = at.ASName;
        if (o->country.empty()) o->country = at.Country;
        if (o->asn == 0) o->asn = at.ASN;
        o->city = cityOf(at);
      } else if (o->city.empty()) {
        o->city = cityOf(at);
      }
      if (at.Lat != 0 || at.Lon != 0) o->lat = at.Lat, o->lon = at.Lon;
    }
  }

  if (p.admin()) {
    flagBannedElsewhere(
        answered.size(), [&](size_t i) { return answered[i]->value; },
        [&](size_t i, std::vector<std::string> machines) { answered[i]->banned_on = std::move(machines); },
        std::nullopt);
  }

  if (q.Get("delta").empty()) return ok(w, hitsAnswer{total, counts, &answered});
  std::vector<std::string> keys, bodies;
  keys.reserve(answered.size());
  bodies.reserve(answered.size());
  for (const hitOut* o : answered) {
    auto body = json::Marshal(*o);
    if (!body) return fail(w, http::kStatusInternalServerError, body.error().message());
    keys.push_back(o->value + "|" + o->rule + "|" + o->agent);
    bodies.push_back(std::move(*body));
  }
  deltaRows(w, r, p, "watched", keys, bodies, nullptr, {{"total", std::to_string(total)}});
}

}  // namespace mw::api
