// One sanction in depth, and everything known about one address or range:
// its sanctions and those of its enclosing networks, where it is banned now,
// the orders given for it and the lifts of it.
#include <algorithm>
#include <charconv>

#include "agent/config/scalars.h"
#include "agent/geoip/resolver.h"
#include "api/fleetops.h"
#include "api/reply.h"
#include "api/server.h"
#include "api/views.h"
#include "base/format.h"
#include "json/writer.h"
#include "net/addr.h"
#include "store/fleet.h"
#include "store/store.h"

namespace mw::api {

namespace {

// The cap serves twice: it goes with the query for each asked value, and it bounds the merged
// list. Three values with 150 rows each merge to 450 and are cut to 200.
constexpr int kOffenderRows = 200;

// The duration is text formatted by the handler, so a permanent order and a timed one share one
// member.
struct orderOut {
  std::string agent, by, reason, report_as, duration;
  timeutil::Time created_at;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("agent", agent).Field("by", by).FieldOmitEmpty("reason", reason);
    w.FieldOmitEmpty("report_as", report_as).Field("duration", duration).Field("created_at", created_at);
    w.EndObject();
  }
};

struct liftRowOut {
  std::string agent, by, reason;
  timeutil::Time at;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("agent", agent).Field("by", by).FieldOmitEmpty("reason", reason).Field("at", at);
    w.EndObject();
  }
};

// banned and where are not asked of the store: handleOffender derives them from the active rows
// left after the agent filter, so they speak only of agents the caller may see.
struct offenderOut {
  std::string value;
  bool banned = false;
  std::vector<std::string> where;
  std::vector<sanctionOut> sanctions;
  std::vector<orderOut> orders;
  std::vector<liftRowOut> lifts;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("value", value).Field("banned", banned).FieldOmitEmpty("where", where);
    w.Field("sanctions", sanctions).FieldOmitEmpty("orders", orders).FieldOmitEmpty("lifts", lifts);
    w.EndObject();
  }
};

// The form a single address is mostly stored in: as the agent sent it,
// without its /32 or /128.
std::string bareForm(std::string_view canon) {
  // A value ending in /24 matches neither tail and gives "", which the caller takes as no second
  // form to ask for.
  for (std::string_view tail : {"/32", "/128"}) {
    if (canon.ends_with(tail)) return std::string(canon.substr(0, canon.size() - tail.size()));
  }
  return "";
}

}  // namespace

Result<std::string> netipParsePrefix(std::string_view typed) {
  auto p = net::ParsePrefix(typed);
  if (!p) return Fail(Errorf("%q is not a range", typed));
  return p->Masked().String();
}

void Server::handleSanction(http::ResponseWriter& w, http::Request& r, const principal& p) {
  const std::string written = r.PathValue("id");
  uint64_t id = 0;
  auto [end, ec] = std::from_chars(written.data(), written.data() + written.size(), id);
  // from_chars stops at the first character that does not fit, so "12x" reads as 12 with end short
  // of the text. Comparing end refuses that, and ec refuses a number too large for 64 bits.
  if (written.empty() || ec != std::errc() || end != written.data() + written.size()) {
    return fail(w, http::kStatusBadRequest, "id is the fleet sequence, a number");
  }
  auto found = store->SanctionByID(id);
  if (!found) return fail(w, http::kStatusInternalServerError, found.error().message());
  // A sanction of an agent the caller may not see gets the same 404 as a missing one, so the
  // answer does not tell that it exists.
  if (!*found || !p.allowedAgent((*found)->Agent)) return fail(w, http::kStatusNotFound, "no sanction " + written);
  // WithEvidence fills a list, so the sanction is moved into a list of one. What found holds is
  // moved from after this.
  std::vector<store::Sanction> one{std::move(**found)};
  if (auto st = store->WithEvidence(one); !st) return fail(w, http::kStatusInternalServerError, st.error().message());
  sanctionOut row = sanctionOutOf(std::move(one[0]), now());
  if (!p.can("logs", "read")) row.evidence.clear();
  // Facts are optional here: an error or an empty result leaves them out and the sanction is still
  // answered.
  if (auto facts = store->Facts(id); facts && !facts->empty()) row.facts = std::move(*facts);
  ok(w, row);
}

void Server::handleOffender(http::ResponseWriter& w, http::Request& r, const principal& p) {
  auto canon = canonical(r.PathValue("value"));
  if (!canon) return fail(w, http::kStatusBadRequest, canon.error().message());
  std::vector<std::string> values = coveringValues(*canon);
  // The value's own sanctions are asked for under both stored forms of an
  // address, its own before its networks'.
  std::vector<std::string> asked = values;
  // Inserting at begin() + 1 needs at least one covering value, and puts the bare form right
  // behind the first.
  if (std::string bare = bareForm(*canon); !bare.empty()) asked.insert(asked.begin() + 1, bare);

  std::vector<store::Sanction> list;
  for (const auto& v : asked) {
    auto got = store->SanctionsForValue(v, kOffenderRows);
    if (!got) return fail(w, http::kStatusInternalServerError, got.error().message());
    for (auto& s : *got) list.push_back(std::move(s));
  }
  // The sort is stable so that sanctions with the same Start keep the order of asked.
  std::stable_sort(list.begin(), list.end(),
                   [](const store::Sanction& a, const store::Sanction& b) { return a.Start > b.Start; });
  if (list.size() > kOffenderRows) list.resize(kOffenderRows);
  if (!p.admin()) {
    std::erase_if(list, [&](const store::Sanction& s) { return !p.allowedAgent(s.Agent); });
  }
  if (p.can("logs", "read")) {
    if (auto st = store->WithEvidence(list); !st) {
      return fail(w, http::kStatusInternalServerError, st.error().message());
    }
  }
  // One instant for the whole answer, so that no two rows are judged active against different
  // clocks.
  const timeutil::Time t = now();

  offenderOut out;
  out.value = *canon;
  if (p.admin()) {
    if (auto orders = store->OrdersFor(*canon, 20)) {
      for (const auto& o : *orders) {
        if (o.By == "recidivism") continue;
        // Zero seconds or less is written as "permanent"; a positive count goes through
        // FormatDuration.
        out.orders.push_back({o.Agent, o.By, o.Reason, o.ReportAs,
                              o.Seconds > 0 ? agent::config::FormatDuration(std::chrono::seconds(o.Seconds))
                                            : std::string("permanent"),
                              o.CreatedAt});
      }
    }
  }
  for (const auto& v : asked) {
    auto lifts = store->LiftsFor(v, 50);
    if (!lifts) continue;
    for (const auto& l : *lifts) {
      if (!p.admin() && !p.allowedAgent(l.Agent)) continue;
      out.lifts.push_back({l.Agent, l.By, l.Reason, l.CreatedAt});
    }
  }
  // The ids are gathered while list is intact and asked for in one call; the loop below moves the
  // rows out.
  std::vector<uint64_t> ids;
  ids.reserve(list.size());
  for (const auto& s : list) ids.push_back(s.ID);
  std::map<uint64_t, std::vector<std::string>> targets;
  if (auto got = store->Targets(ids)) targets = std::move(*got);

  const bool placed = geo != nullptr && geo->Ready();
  out.sanctions.reserve(list.size());
  for (auto& s : list) {
    // The ID and the agent are copied first, because sanctionOutOf takes the sanction by move.
    const uint64_t sid = s.ID;
    std::string agent = s.Agent;
    sanctionOut row = sanctionOutOf(std::move(s), t);
    if (placed) {
      auto at = geo->Lookup(row.value);
      // Zero for both coordinates counts as no place found, and the row then keeps its lat and lon
      // as they were.
      if (at.Lat != 0 || at.Lon != 0) row.lat = at.Lat, row.lon = at.Lon;
    }
    if (auto it = targets.find(sid); it != targets.end()) row.targets = it->second;
    if (row.active) {
      out.banned = true;
      // An agent with several active sanctions is listed once, in the order of its newest one.
      if (std::find(out.where.begin(), out.where.end(), agent) == out.where.end()) out.where.push_back(agent);
    }
    out.sanctions.push_back(std::move(row));
  }
  ok(w, out);
}

}  // namespace mw::api
