// The sanction facets: per country, network, rule and requested facet, the
// sanctions of the selection with each list's own condition left out, and
// on request the hits of the same keys, recorded or watched right now.
#include <algorithm>
#include <charconv>
#include <mutex>
#include <set>

#include "agent/geoip/resolver.h"
#include "api/reply.h"
#include "api/server.h"
#include "api/views.h"
#include "json/writer.h"
#include "net/url.h"
#include "store/hits.h"
#include "store/list_filter.h"
#include "store/store.h"
#include "text/text.h"
#include "transport/watched.h"

namespace mw::api {

namespace {

// Answers a facet request in two stages. handleFacets reads the selection through listFilter, runs
// the sanction counts as parallel tasks that fill local lists, and copies those lists into a
// facetsAnswer once the tasks are done. With hits=1, countHits then gathers hit counts per key,
// from the store when the selection has a time bound and from the watched entries otherwise, and
// merge folds them into the lists. The sanction lists must therefore be in the answer before
// countHits runs.
constexpr size_t kMaxFacetName = 32;
// Each counted name becomes one task with its own store query, so this bounds the queries a single
// request can start.
constexpr size_t kMaxCountedFacets = 16;
constexpr int kQueriesAtOnce = 4;
constexpr int64_t kDailyAfter = 172'800;  // seconds back a plain view reads the daily counters

// One row of a list: n counts sanctions and h counts hits, of which hl are the counting ones and
// hx the exempt ones. A key known only from hits has n = 0, which is still written.
struct facetOut {
  std::string key, label;
  int64_t n = 0, h = 0, hl = 0, hx = 0;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("key", key).FieldOmitEmpty("label", label).Field("n", n);
    w.FieldOmitEmpty("h", h).FieldOmitEmpty("hl", hl).FieldOmitEmpty("hx", hx).EndObject();
  }
};

// The reply body. users repeats fields["user"] when that facet was asked for, and countHits keeps
// the two equal. hits stays 0 unless hits=1 was asked.
struct facetsAnswer {
  std::vector<facetOut> countries, ases, users, rules;
  std::map<std::string, std::vector<facetOut>> fields;
  int64_t hits = 0;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("countries", countries).Field("ases", ases).Field("users", users);
    w.Field("rules", rules).Field("fields", fields).Field("hits", hits).EndObject();
  }
};

using counts = std::map<std::string, int64_t>;

// The hit counts merged into one list: h always, hl and hx where the hits
// were recorded (live walks count h alone).
struct measure {
  counts h;
  // Unset differs from empty: with hl unset merge shows h in its place, while a set but empty map
  // gives 0 for every key.
  std::optional<counts> hl, hx;
};

// Keeps the first n rows in the order the store gave them; labels are dropped unless labelled is
// true.
std::vector<facetOut> outOf(const std::vector<store::Facet>& rows, bool labelled, size_t n) {
  std::vector<facetOut> out;
  for (const auto& f : rows) {
    if (out.size() == n) break;
    out.push_back({f.Key, labelled ? f.Label : std::string(), f.N});
  }
  return out;
}

// Looks up without inserting, so a key with no hits reads as 0 and the map stays as it was.
int64_t at(const counts& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? 0 : it->second;
}

// Fills in the hit counts of rows already in the list, then appends keys that only the hits know,
// with n = 0, then sorts and cuts to n rows. names supplies labels for appended rows only;
// existing rows keep theirs.
void merge(std::vector<facetOut>& list, const measure& m, const std::map<std::string, std::string>& names,
           size_t n) {
  std::set<std::string> have;
  auto label = [&](const std::string& key) {
    auto it = names.find(key);
    return it == names.end() ? std::string() : it->second;
  };
  auto hl = [&](const std::string& key, int64_t h) { return m.hl ? at(*m.hl, key) : h; };
  auto hx = [&](const std::string& key) { return m.hx ? at(*m.hx, key) : 0; };
  for (auto& e : list) {
    e.h = at(m.h, e.key);
    e.hl = hl(e.key, e.h);
    e.hx = hx(e.key);
    have.insert(e.key);
  }
  for (const auto& [key, h] : m.h) {
    // A failed insert means the list already holds the key, and a second row would show it twice.
    if (!have.insert(key).second) continue;
    list.push_back({key, label(key), 0, h, hl(key, h), hx(key)});
  }
  if (m.hx) {
    for (const auto& [key, x] : *m.hx) {
      // Brings in keys whose hits were all exempt and which h therefore lacks. The x test comes
      // first so that a zero count neither adds a row nor marks the key as seen.
      if (x <= 0 || !have.insert(key).second) continue;
      list.push_back({key, label(key), 0, 0, 0, x});
    }
  }
  // Ranks by sanctions plus hits: a row with n=3, h=2 (5) comes before one with n=0, h=4 (4).
  // Equal sums fall back to the key as text, so "10" precedes "9"; exempt hits carry no weight.
  std::stable_sort(list.begin(), list.end(), [](const facetOut& a, const facetOut& b) {
    if (a.n + a.h != b.n + b.h) return a.n + a.h > b.n + b.h;
    return a.key < b.key;
  });
  // The cut has to follow the sort, or a busy key appended last would be lost in favour of a
  // quieter one.
  if (list.size() > n) list.resize(n);
}

// Adds counts key by key. Integer keys such as network numbers become decimal text, the form
// facetOut and merge compare by.
template <class K>
void add(counts& into, const std::map<K, int64_t>& from) {
  for (const auto& [k, v] : from) {
    if constexpr (std::is_integral_v<K>) {
      into[std::to_string(k)] += v;
    } else {
      into[k] += v;
    }
  }
}

// Whether the selection is the long plain view the daily counters answer.
bool plainView(const store::ListFilter& f) {
  // Since is not looked at here; the caller tests it. State must be exactly "active", so a list
  // such as "active,past" takes the ordinary queries.
  return f.Query.empty() && f.Country.empty() && f.ExcludeCountries.empty() && f.ASN == 0 && f.ASNs.empty() &&
         f.ExcludeASNs.empty() && f.Rule.empty() && f.Rules.empty() && f.ExcludeRules.empty() && f.Agent.empty() &&
         f.Agents.empty() && f.Fields.empty() && f.Field.empty() && f.ExcludeFields.empty() && f.Copies.empty() &&
         f.ListBlocks.empty() && f.State == "active" && (f.Regime.empty() || f.Regime == "prod") && f.Until.IsZero();
}

// Counts the facets that carry no condition in one pass, then repeats the pass for each
// conditioned facet with that condition removed. Only the first pass sets out.hits, so the total
// stays that of the full selection. visible matters to the live walk alone.
void countHits(Server& s, const net::Values& q, const store::ListFilter& f, const std::vector<std::string>& names,
                       const std::optional<std::set<std::string>>& visible, size_t n, facetsAnswer& out) {
  const bool byCountry = !q.Get("country").empty(), byAS = !q.Get("asn").empty(),
             byRules = !q.Get("rules").empty();
  auto filtered = [&](const std::string& field) {
    return (field == "user" || field == "target") && !q.Get(field).empty();
  };
  measure country, as, rule;
  std::map<std::string, measure, std::less<>> fields;  // field name -> counts
  // user is counted even when not requested, because out.users is merged from it below.
  fields["user"];
  for (const auto& name : names) fields[name];
  std::map<std::string, std::string> asNames;

  // Either time bound selects the recorded hits; with neither, the entries being watched now are
  // walked.
  if (!f.Since.IsZero() || !f.Until.IsZero()) {
    store::HitFilter h;
    h.Agent = f.Agent;
    h.Agents = f.Agents;
    h.Query = f.Query;
    h.Since = f.Since;
    h.Until = f.Until;
    if (f.Regime == "prod") h.Test = false;
    if (f.Regime == "test") h.Test = true;
    std::string exempt = q.Get("exempt");
    // Three cases: "only" asks for exempt hits, "1" sets no condition so both kinds come back, and
    // anything else, a missing parameter included, leaves exempt hits out.
    if (exempt == "only") {
      h.Exempt = true;
    } else if (exempt != "1") {
      h.Exempt = false;
    }
    // A hit filter holds one value per condition, so the first of a list is used: country=fr,de
    // asks for FR.
    if (auto codes = csv(f.Country); !codes.empty()) h.Country = store::upperASCII(codes[0]);
    h.ASN = f.ASN != 0 ? f.ASN : (f.ASNs.empty() ? 0 : f.ASNs[0]);
    if (!f.Rules.empty()) h.Rule = f.Rules[0];
    if (auto it = f.Fields.find("target"); it != f.Fields.end() && !it->second.empty()) h.Target = it->second[0];
    // The add helpers below dereference hl and hx, so both must be set before the first of them
    // runs.
    for (measure* m : {&country, &as, &rule}) m->hl.emplace(), m->hx.emplace();
    // Creates the target entry even when it was not requested, so target hits can appear in the
    // answer. The reference stays valid as the map grows.
    measure& target = fields["target"];
    target.hl.emplace(), target.hx.emplace();
    auto addRules = [&](const store::HitFacetCounts& c) {
      add(rule.h, c.ByRule), add(*rule.hl, c.CountingByRule), add(*rule.hx, c.ExemptByRule);
    };
    auto addTargets = [&](const store::HitFacetCounts& c) {
      add(target.h, c.ByTarget), add(*target.hl, c.CountingByTarget), add(*target.hx, c.ExemptByTarget);
    };
    auto addCountries = [&](const store::HitFacetCounts& c) {
      add(country.h, c.ByCountry), add(*country.hl, c.CountingByCountry), add(*country.hx, c.ExemptByCountry);
    };
    auto addASes = [&](const store::HitFacetCounts& c) {
      add(as.h, c.ByASN), add(*as.hl, c.CountingByASN), add(*as.hx, c.ExemptByASN);
    };
    // A failing hit query leaves its counts out; the sanction counts stand.
    if (auto c = s.store->HitFacets(h)) {
      out.hits = c->Addresses;
      if (!byRules) addRules(*c);
      if (!filtered("target")) addTargets(*c);
      if (!byCountry) addCountries(*c);
      if (!byAS) addASes(*c);
    }
    // Works on a copy of h, so each repeat drops one condition and keeps the rest. With country=FR
    // the first query would return FR alone; the repeat returns the other countries too.
    auto again = [&](auto clear, auto take) {
      store::HitFilter x = h;
      clear(x);
      if (auto c = s.store->HitFacets(x)) take(*c);
    };
    if (byCountry) again([](store::HitFilter& x) { x.Country.clear(); }, addCountries);
    if (byAS) again([](store::HitFilter& x) { x.ASN = 0; }, addASes);
    if (byRules) again([](store::HitFilter& x) { x.Rule.clear(); }, addRules);
    if (filtered("target")) again([](store::HitFilter& x) { x.Target.clear(); }, addTargets);
    if (s.geo != nullptr && s.geo->Indexed()) {
      std::vector<uint32_t> unnamed;
      for (const auto& [key, _] : as.h) {
        uint32_t a = 0;
        auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), a);
        // Only a key that is a number from end to end is looked up; a partial parse would fetch
        // the name of another network.
        if (ec == std::errc() && end == key.data() + key.size()) unnamed.push_back(a);
      }
      for (const auto& [a, name] : s.geo->Names(unnamed)) asNames.emplace(std::to_string(a), name);
    }
  } else {
    // Distinct non-empty values of an evidence field among an entry's lines.
    auto valuesOf = [](const transport::Watched& e, const std::string& field, const auto& each) {
      std::set<std::string_view> seen;
      for (const auto& line : e.Lines) {
        auto it = line.Fields.find(field);
        if (it != line.Fields.end() && !it->second.empty() && seen.insert(it->second).second) each(it->second);
      }
    };
    auto countAS = [&](uint32_t asn, std::string_view name) {
      // Network 0 stands for no known network and gets no row.
      if (asn == 0) return;
      std::string key = std::to_string(asn);
      ++as.h[key];
      if (!name.empty()) asNames.try_emplace(key, name);
    };
    using Entry = Server::WatchedEntry;
    // A live count is a number of entries, not of log lines: one entry adds at most 1 to any key.
    s.eachWatched(q, visible, [&](const transport::Watched& e, const Entry& about) {
      ++out.hits;
      if (std::string_view c = about.country(); !byCountry && !c.empty()) ++country.h[std::string(c)];
      if (!byAS) countAS(about.asn(), about.asName());
      if (!byRules) ++rule.h[e.Rule];
      // Each distinct (field, value) of the entry's lines counts once.
      std::set<std::pair<std::string_view, std::string_view>> pairs;
      for (const auto& line : e.Lines) {
        for (const auto& [name, v] : line.Fields) {
          if (!v.empty()) pairs.emplace(name, v);
        }
      }
      for (const auto& [name, v] : pairs) {
        // Lines may carry fields nobody asked for; only names already in the map are counted. A
        // filtered field waits for its own walk below.
        auto it = fields.find(name);
        if (it != fields.end() && !filtered(it->first)) ++it->second.h[std::string(v)];
      }
    });
    // Walks again with one parameter removed from a copy of the query. The visitors passed in
    // touch only their own facet, so nothing from the first walk is counted twice.
    auto without = [&](const char* param, const Server::WatchedVisit& visit) {
      net::Values copy = q;
      copy.Del(param);
      s.eachWatched(copy, visible, visit);
    };
    if (byRules) {
      without("rules", [&](const transport::Watched& e, const Entry&) {
        ++rule.h[e.Rule];
      });
    }
    for (const char* field : {"user", "target"}) {
      auto it = fields.find(field);
      if (!filtered(field) || it == fields.end()) continue;
      without(field, [&](const transport::Watched& e, const Entry&) {
        valuesOf(e, field, [&](const std::string& v) { ++it->second.h[v]; });
      });
    }
    if (byCountry) {
      without("country", [&](const transport::Watched&, const Entry& about) {
        if (std::string_view c = about.country(); !c.empty()) ++country.h[std::string(c)];
      });
    }
    if (byAS) {
      without("asn", [&](const transport::Watched&, const Entry& about) {
        countAS(about.asn(), about.asName());
      });
    }
  }

  const std::map<std::string, std::string> noNames;
  merge(out.countries, country, noNames, n);
  merge(out.ases, as, asNames, n);
  merge(out.rules, rule, noNames, n);
  // Only h is copied, so merge shows hl equal to h and hx as 0 for users.
  measure users;
  users.h = fields["user"].h;
  merge(out.users, users, noNames, n);
  for (auto& [name, m] : fields) {
    auto it = out.fields.find(name);
    if (it != out.fields.end()) {
      merge(it->second, m, noNames, n);
    } else if (!m.h.empty() && name != "user") {
      std::vector<facetOut> list;
      merge(list, m, noNames, n);
      out.fields.emplace(name, std::move(list));
    }
  }
  // Replaces the list merged in the loop, so both places show the same rows.
  if (auto it = out.fields.find("user"); it != out.fields.end()) it->second = out.users;
}

}  // namespace

// The memo is asked first, so a remembered answer costs neither parsing nor queries. After that
// come the filter, the scope check, the tasks and the reply; any store error turns the whole reply
// into a 500.
void Server::handleFacets(http::ResponseWriter& w, http::Request& r, const principal& p) {
  const auto visible = p.allowSet();
  if (memoHitFor(w, r, p, facetsTTL(r, now()))) return;
  store::ListFilter f;
  // listFilter has already sent the 400 when it returns false.
  if (!listFilter(w, r, f)) return;
  if (!p.scopeList(f)) return fail(w, http::kStatusNotFound, "no such server in your scope");
  const net::Values q = net::QueryValues(r.raw_query);
  // A value outside 1 to 5000 is not clamped: n=0 and n=6000 both give 12.
  const size_t n = static_cast<size_t>(intWithin(q.Get("n"), 1, 5000, 12));
  // No facet parameter means user alone, while an empty facet= is present and so asks for no field
  // at all.
  const std::vector<std::string> names = q.Has("facet") ? q.All("facet") : std::vector<std::string>{"user"};
  // A repeated name counts once; empty, over-long and names past the first
  // few distinct ones get no sanction count.
  std::vector<std::string> counted;
  for (const auto& name : names) {
    if (name.empty() || name.size() > kMaxFacetName || counted.size() == kMaxCountedFacets) continue;
    if (std::find(counted.begin(), counted.end(), name) == counted.end()) counted.push_back(name);
  }

  const timeutil::Time clock = now();
  // since=three days ago is 259,200 seconds back and uses the daily counters; one day ago is
  // 86,400 and does not.
  const bool daily =
      plainView(f) && !f.Since.IsZero() && clock.Unix() - f.Since.Unix() >= kDailyAfter;
  const bool none = text::TrimSpace(f.State) == "none";
  // These need no lock, since each is written by a single task and read only after RunAll.
  std::vector<store::Facet> countries, ases, rules;
  std::map<std::string, std::vector<store::Facet>> byName;
  std::mutex mu;  // guards byName and firstErr
  std::optional<Error> firstErr;
  auto failed = [&](const Error& e) {
    std::lock_guard lock(mu);
    if (!firstErr) firstErr = e;
  };
  auto stored = [&](const std::string& name, Result<std::vector<store::Facet>> got) {
    // failed takes mu itself, so it has to be called before the lock below; the mutex is not
    // recursive.
    if (!got) return failed(got.error());
    std::lock_guard lock(mu);
    byName[name] = std::move(*got);
  };
  const int limit = static_cast<int>(n);
  std::vector<std::function<void()>> tasks;
  if (daily) {
    tasks.push_back([&] {
      for (auto [kind, into] : {std::pair{"country", &countries}, {"asn", &ases}, {"rule", &rules}}) {
        auto got = store->DailyFacets(kind, f.Since, limit, now());
        if (!got) return failed(got.error());
        *into = std::move(*got);
      }
    });
  } else if (!none) {
    tasks.push_back([&] {
      const bool byCountry = !f.Country.empty() || !f.ExcludeCountries.empty();
      const bool byAS = f.ASN != 0 || !f.ASNs.empty() || !f.ExcludeASNs.empty();
      // Without a country or network condition one query yields both lists. Otherwise each needs
      // its own: with country=FR, the first counts all countries and the second counts networks
      // within FR.
      if (!byCountry && !byAS) {
        auto got = store->Facets(f, now(), limit);
        if (!got) return failed(got.error());
        countries = std::move(got->countries);
        ases = std::move(got->networks);
        return;
      }
      store::ListFilter c = f;
      c.Country.clear(), c.ExcludeCountries.clear();
      auto got = store->Facets(c, now(), limit);
      if (!got) return failed(got.error());
      countries = std::move(got->countries);
      store::ListFilter a = f;
      a.ASN = 0, a.ASNs.clear(), a.ExcludeASNs.clear();
      got = store->Facets(a, now(), limit);
      if (!got) return failed(got.error());
      ases = std::move(got->networks);
    });
    tasks.push_back([&] {
      store::ListFilter c = f;
      c.Rules.clear(), c.ExcludeRules.clear();
      auto got = store->RuleFacets(c, now(), limit);
      if (!got) return failed(got.error());
      rules = std::move(*got);
    });
  }
  for (const std::string& name : counted) {
    // name is copied into the task; everything else is held by reference and must outlive RunAll.
    tasks.push_back([&, name] {
      if ((name == "agent" || name == "city") && daily) return stored(name, store->DailyFacets(name, f.Since, limit, now()));
      if (name == "agent") {
        store::ListFilter c = f;
        // Agents is kept, so a restriction to several agents still applies to this facet.
        c.Agent.clear();
        return stored(name, store->AgentFacets(c, now(), limit));
      }
      if (name == "city") return stored(name, store->CityFacets(f, now(), limit));
      store::ListFilter c = f;
      c.Fields.erase(name);
      c.ExcludeFields.erase(name);
      // The field:value condition goes only when it is about this very field; one on another field
      // still narrows the counts.
      if (c.Field == name) c.Field.clear(), c.FieldValue.clear();
      stored(name, store->FieldFacets(c, name, now(), limit));
    });
  }
  // The tasks must be finished here, as firstErr and the lists are read below without the lock.
  queries.RunAll(std::move(tasks), kQueriesAtOnce);
  if (firstErr) return fail(w, http::kStatusInternalServerError, firstErr->message());

  facetsAnswer out;
  out.countries = outOf(countries, false, n);
  out.ases = outOf(ases, true, n);
  out.rules = outOf(rules, false, n);
  for (const auto& [name, rows] : byName) out.fields[name] = outOf(rows, false, n);
  if (auto it = out.fields.find("user"); it != out.fields.end()) out.users = it->second;

  if (q.Get("hits") == "1") countHits(*this, q, f, names, visible, n, out);

  okMemoFor(w, r, p, out, facetsTTL(r, now()));
}

}  // namespace mw::api
