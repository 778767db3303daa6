// The sanction series: a range cut into equal buckets, each with the
// sanctions that started in it, the hits, the agents' own counts and the
// values in force.
#include "api/reply.h"
#include "api/server.h"
#include "api/views.h"
#include "json/writer.h"
#include "net/url.h"
#include "store/console.h"
#include "store/list_filter.h"
#include "store/store.h"

namespace mw::api {

using namespace std::chrono_literals;
using timeutil::Duration;

namespace {

// Must stay in ascending order, because niceStep takes the first rung that is large enough. The
// last rung equals kDay, where whole days take over.
constexpr Duration kLadder[] = {1s, 2s, 5s, 10s, 15s, 30s, 1min, 2min, 3min, 5min,
                                10min, 15min, 30min, 1h, 2h, 3h, 6h, 12h, 24h};
constexpr Duration kDay = 24h;
constexpr int64_t kMaxBuckets = 2000;

struct bucketOut {
  timeutil::Time at;
  int64_t enforced = 0, recorded = 0, active = 0, past = 0;
  int64_t hits = 0, test_hits = 0, exempt_hits = 0, test_exempt_hits = 0, counted = 0, in_force = 0;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("at", at).Field("enforced", enforced).Field("recorded", recorded);
    w.Field("active", active).Field("past", past).Field("hits", hits).Field("test_hits", test_hits);
    w.Field("exempt_hits", exempt_hits).Field("test_exempt_hits", test_exempt_hits);
    w.Field("counted", counted).Field("in_force", in_force).EndObject();
  }
};

struct seriesAnswer {
  timeutil::Time since;
  std::string step;
  std::vector<bucketOut> buckets;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("since", since).Field("step", step).Field("buckets", buckets).EndObject();
  }
};

// A positive duration in the standard units only.
std::optional<Duration> positive(const std::string& text) {
  if (text.empty()) return std::nullopt;
  auto d = timeutil::ParseDuration(text);
  if (!d || *d <= Duration::zero()) return std::nullopt;
  return *d;
}

std::optional<timeutil::Time> rfc3339(const std::string& text) {
  if (text.empty()) return std::nullopt;
  auto t = timeutil::ParseRFC3339(text);
  if (!t) return std::nullopt;
  return *t;
}

template <class T>
T at(const std::vector<T>& v, size_t i) {
  return i < v.size() ? v[i] : T{};
}

}  // namespace

// Rounds up, never down: 7 minutes becomes 10 minutes, and 25 hours, beyond the ladder, becomes 2
// whole days.
Duration niceStep(Duration want) {
  for (Duration rung : kLadder) {
    if (rung >= want) return rung;
  }
  int64_t days = want.count() / kDay.count() + (want.count() % kDay.count() != 0 ? 1 : 0);
  return kDay * days;
}

// Short windows move fast and are kept for 1 s: "30m" gives 1 s, "24h" gives 5 s. "all" is no
// duration, so it gives 5 s too.
Duration seriesMemo(std::string_view window, bool has_since) {
  if (has_since) return 1s;
  auto d = positive(std::string(window));
  if (d && *d < 1h) return 1s;
  return 5s;
}

void Server::handleSeries(http::ResponseWriter& w, http::Request& r, const principal& p) {
  const net::Values q = net::QueryValues(r.raw_query);
  const std::string windowText = q.Get("window"), stepText = q.Get("step");
  const bool hasSince = !q.Get("since").empty();
  // A hit ends the request before the filter and scope checks below, which is sound only because
  // the memo is kept per caller.
  if (memoHitFor(w, r, p, seriesMemo(windowText, hasSince))) return;
  store::ListFilter f;
  if (!listFilter(w, r, f)) return;
  if (!p.scopeList(f)) return fail(w, http::kStatusNotFound, "no such server in your scope");
  const timeutil::Time t = now();

  Duration window = 24h;
  const bool all = windowText == "all";
  if (all) {
    // The copy drops the lower time bound, which would otherwise hide the earliest start; f keeps
    // it for the queries below. With no sanction found the window stays at 24 hours.
    store::ListFilter c = f;
    c.Since = {};
    auto earliest = store->EarliestStart(c, t);
    if (!earliest) return fail(w, http::kStatusInternalServerError, earliest.error().message());
    if (!earliest->IsZero()) window = std::max<Duration>(t.Sub(*earliest), 1h);
  } else if (auto d = positive(windowText)) {
    window = *d;
  }
  const auto wanted = positive(stepText);
  // Aims at about 60 buckets: 24 h / 60 is 24 min, rounded up to 30 min. A requested step is
  // ignored for "all".
  Duration step = wanted && !all ? niceStep(*wanted) : niceStep(window / 60);
  // Widens a step that is too fine: 30 days at 1 s would be 2,592,000 buckets, so 30 days / 2000,
  // about 21.6 min, becomes 30 min and gives 1440.
  if (window / step > kMaxBuckets) step = niceStep(window / kMaxBuckets);
  timeutil::Time end = t;
  timeutil::Time start = t.Add(-window).Truncate(step);
  const auto since = rfc3339(q.Get("since")), until = rfc3339(q.Get("until"));
  // Alone, since can only shorten the window, and the step chosen for the full window stays.
  if (since && *since > start && *since < t) start = since->Truncate(step);
  // With both bounds the window no longer counts. The end is capped at now, and the one-minute
  // floor keeps the span positive even for a since in the future. A requested step that is too
  // fine falls back to span / 60: 2 h at 1 s is 7200 buckets, so the step becomes 2 min.
  if (since && until && *until > *since) {
    end = *until > t ? t : *until;
    Duration span = std::max<Duration>(end.Sub(*since), 1min);
    step = wanted && span / niceStep(*wanted) <= kMaxBuckets ? niceStep(*wanted) : niceStep(span / 60);
    start = since->Truncate(step);
  }

  seriesAnswer out;
  out.since = start.UTC();
  out.step = timeutil::DurationString(step);
  // A start after the end skips the store and answers an empty bucket list.
  if (!(start > end)) {
    auto sanctions = store->Series(f, start, step, end);
    if (!sanctions) return fail(w, http::kStatusInternalServerError, sanctions.error().message());
    auto counted = store->Samples(f.Agent, start, step, end, f.Agents);
    if (!counted) return fail(w, http::kStatusInternalServerError, counted.error().message());
    std::vector<int64_t> hits[4];
    // The order fixes what hits[0] to hits[3] mean when the buckets are filled below.
    const std::pair<const char*, bool> kinds[4] = {{"prod", false}, {"test", false}, {"prod", true}, {"test", true}};
    for (int k = 0; k < 4; ++k) {
      store::ListFilter c = f;
      c.Regime = kinds[k].first;
      c.HitExempt = kinds[k].second;
      auto got = store->HitSeries(c, start, step, end);
      if (!got) return fail(w, http::kStatusInternalServerError, got.error().message());
      hits[k] = std::move(*got);
    }
    auto inForce = store->InForceSeries(f, start, step, end);
    if (!inForce) return fail(w, http::kStatusInternalServerError, inForce.error().message());
    out.buckets.reserve(sanctions->size());
    // The sanction series sets the number and times of the buckets; the others are matched by
    // index alone, so every query must get the same start, step and end.
    for (size_t i = 0; i < sanctions->size(); ++i) {
      const store::Bucket& b = (*sanctions)[i];
      bucketOut o;
      o.at = b.At.UTC();
      o.enforced = b.Enforced, o.recorded = b.Recorded, o.active = b.Active, o.past = b.Past;
      o.counted = at(*counted, i).Hits;
      o.hits = at(hits[0], i), o.test_hits = at(hits[1], i);
      o.exempt_hits = at(hits[2], i), o.test_exempt_hits = at(hits[3], i);
      o.in_force = at(*inForce, i);
      out.buckets.push_back(o);
    }
  }
  okMemoFor(w, r, p, out, seriesMemo(windowText, hasSince));
}

}  // namespace mw::api
