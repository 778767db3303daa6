// Daily statistics: the busiest countries, networks, rules and machines over
// whole UTC days, kept a minute per combination of parameters in the
// statistics memo.
#include <algorithm>

#include "api/reply.h"
#include "api/server.h"
#include "api/views.h"
#include "json/writer.h"
#include "net/url.h"
#include "store/counters.h"
#include "store/store.h"

namespace mw::api {

using namespace std::chrono_literals;

// Answers the statistics request from a memo guarded by statsMu, and asks the store only on a
// miss. The handler turns the query into a key, tries statsLookup, and otherwise gathers four
// tallies, marshals them and hands the text to statsKeep. The lock is not held during the store's
// queries, so two requests that miss together both do the work and the later one replaces the
// entry.
std::optional<std::string> Server::statsLookup(const std::string& key) {
  const timeutil::Time t = statsClock();
  std::lock_guard lock(statsMu);
  auto it = stats.find(key);
  // An entry whose age is exactly kStatsFresh already counts as stale, the same test that
  // statsKeep uses to drop it.
  if (it == stats.end() || t.Sub(it->second.at) >= kStatsFresh) return std::nullopt;
  return it->second.body;
}

void Server::statsKeep(const std::string& key, std::string body) {
  const timeutil::Time t = statsClock();
  std::lock_guard lock(statsMu);
  // Stale entries go; past the cap the oldest make room, so the memo never
  // holds more than kStatsEntries answers of any kind.
  std::erase_if(stats, [&](const auto& kv) { return t.Sub(kv.second.at) >= kStatsFresh; });
  // Replacing a key that is already there doesn't grow the map, so nothing is evicted for it.
  while (stats.size() >= kStatsEntries && !stats.contains(key)) {
    auto oldest = std::min_element(stats.begin(), stats.end(),
                                   [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
    stats.erase(oldest);
  }
  stats[key] = statsMemo{t, std::move(body)};
}

void Server::handleStats(http::ResponseWriter& w, http::Request& r, const principal&) {
  const net::Values q = net::QueryValues(r.raw_query);
  const int days = intWithin(q.Get("days"), 1, 400, 30);
  const int top = intWithin(q.Get("top"), 1, 500, 50);
  // Built from the numbers after intWithin, not from the raw query. The bar keeps pairs apart: 1
  // and 115 give "1|115", 11 and 15 give "11|15".
  const std::string key = std::to_string(days) + "|" + std::to_string(top);
  if (auto hit = statsLookup(key)) return okRaw(w, std::move(*hit));
  const timeutil::Time t = now();
  std::map<std::string, std::vector<store::DailyRow>> kinds;
  for (const char* kind : {"country", "asn", "rule", "agent"}) {
    auto rows = store->Daily(kind, days, top, t);
    // One failed kind fails the whole answer before statsKeep is reached, so a partial answer is
    // never kept.
    if (!rows) return fail(w, http::kStatusInternalServerError, rows.error().message());
    kinds[kind] = std::move(*rows);
  }
  struct answer {
    int days, top;
    // Borrows the local map, which is sound because the marshalling ends before the handler
    // returns.
    const std::map<std::string, std::vector<store::DailyRow>>* kinds;
    void WriteJSON(json::Writer& w) const {
      w.BeginObject().Field("days", int64_t{days}).Key("kinds").BeginObject();
      for (const auto& [k, rows] : *kinds) {
        w.Key(k).BeginArray();
        for (const auto& row : rows) w.Write(row);
        w.EndArray();
      }
      w.EndObject().Field("top", int64_t{top}).EndObject();
    }
  };
  auto body = json::Marshal(answer{days, top, &kinds});
  if (!body) return fail(w, http::kStatusInternalServerError, body.error().message());
  statsKeep(key, *body);
  okRaw(w, std::move(*body));
}

}  // namespace mw::api
