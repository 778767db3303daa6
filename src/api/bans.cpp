// Ban orders placed from the console, for one machine or for the whole fleet
// less its exceptions, the standing orders by value, and the report presets
// an order may name.
#include <chrono>
#include <map>

#include "agent/config/config.h"
#include "agent/config/scalars.h"
#include "api/fleetops.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/format.h"
#include "config/except.h"
#include "config/fleet.h"
#include "net/addr.h"
#include "store/store.h"
#include "text/text.h"

namespace mw::api {

namespace {

using http::Request;
using http::ResponseWriter;

constexpr size_t kLinesLooked = 20;
constexpr size_t kRawBytes = 1024;
constexpr size_t kFieldName = 32;
constexpr size_t kFieldBytes = 128;
constexpr size_t kFieldsKept = 8;

struct lineIn {
  static constexpr std::string_view kJSONName = "api.lineIn";
  timeutil::Time at;
  std::string raw;
  std::map<std::string, std::string> fields;
  void DecodeJSON(json::Fields& f) {
    f.Field("at", at);
    f.Field("raw", raw);
    f.Field("fields", fields);
  }
};

struct banIn {
  static constexpr std::string_view kJSONName = "api.banIn";
  std::string value, agent, duration, reason, report_as;
  // Keeps "not sent" apart from an empty list: the reply repeats the exceptions only if the
  // request had the field.
  json::Optional<std::vector<std::string>> except_in;
  std::vector<lineIn> lines;
  void DecodeJSON(json::Fields& f) {
    f.Field("value", value);
    f.Field("agent", agent);
    f.Field("duration", duration);
    f.Field("reason", reason);
    f.Field("except", except_in);
    f.Field("report_as", report_as);
    f.Field("lines", lines);
  }
};

struct banReply {
  std::vector<std::string> agents;
  std::string duration;
  std::optional<std::vector<std::string>> except;
  bool fleet = false;
  std::string status, value;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject()
        .Field("agents", agents)
        .Field("duration", duration)
        .Field("except", except)
        .Field("fleet", fleet)
        .Field("status", status)
        .Field("value", value)
        .EndObject();
  }
};

// One row of the standing-orders list, gathering all orders for the same value. With everywhere
// set, agents is empty and left out, as the ban holds for the fleet less except.
struct banOut {
  std::string value;
  bool everywhere = false;
  std::vector<std::string> agents;
  std::string by, reason, report_as, duration;
  timeutil::Time created_at;
  int64_t orders = 0;
  std::vector<std::string> except;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject()
        .Field("value", value)
        .Field("everywhere", everywhere)
        .FieldOmitEmpty("agents", agents)
        .Field("by", by)
        .FieldOmitEmpty("reason", reason)
        .FieldOmitEmpty("report_as", report_as)
        .Field("duration", duration)
        .Field("created_at", created_at)
        .Field("orders", orders)
        .FieldOmitEmpty("except", except)
        .EndObject();
  }
};

struct presetOut {
  // Borrowed from the live fleet's snapshot, which must outlive the writing of the reply.
  const agent::config::ReportPreset* p;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("name", p->Name);
    // A preset without categories is written as null, not as an empty list.
    if (p->Categories.empty()) {
      w.Field("categories", nullptr);
    } else {
      w.Field("categories", p->Categories);
    }
    w.FieldOmitEmpty("says", p->Says).EndObject();
  }
};

// The evidence an order keeps: of the first 20 lines those with a raw text,
// cut to 1024 bytes, each with at most 8 fields (the first by name) of a
// name of 1 to 32 bytes and a value, cut to 128 bytes. Cuts never split a
// character.
std::vector<store::EvidenceLine> keptLines(const std::vector<lineIn>& in) {
  std::vector<store::EvidenceLine> out;
  // The bound counts lines as sent, blank ones included: after 20 blank lines, a good 21st is not
  // looked at.
  for (size_t i = 0; i < in.size() && i < kLinesLooked; ++i) {
    const lineIn& l = in[i];
    if (text::TrimSpace(l.raw).empty()) continue;
    store::EvidenceLine e;
    e.At = l.at;
    e.Raw = std::string(text::CutBytes(l.raw, kRawBytes));
    // The map runs in name order, which makes the choice of fields the same whatever order they
    // were sent in.
    for (const auto& [name, value] : l.fields) {
      // Tests the fields kept, not those seen, so skipped ones take up no place.
      if (e.Fields.size() == kFieldsKept) break;
      // An overlong name drops the field instead of being cut, since two cut names could become
      // the same key.
      if (name.empty() || name.size() > kFieldName || value.empty()) continue;
      e.Fields.emplace(name, std::string(text::CutBytes(value, kFieldBytes)));
    }
    out.push_back(std::move(e));
  }
  return out;
}

// A range no ban is ever meant to be: shorter than the lists' bound.
bool tooWide(std::string_view value) {
  auto p = net::ParsePrefix(value);
  // Text that does not parse is not called too wide; handleBan has already turned away bad values
  // through canonical.
  if (!p) return false;
  // The bounds themselves pass: an IPv4 /8 is accepted and a /7 refused, an IPv6 /20 accepted and
  // a /19 refused.
  return p->addr().Is4() ? p->Bits() < 8 : p->Bits() < 20;
}

std::string orderSpan(int64_t seconds) {
  return agent::config::FormatDuration(std::chrono::seconds(seconds));
}

}  // namespace

// Checks the whole request before anything is stored, so a refusal leaves no order behind. Then it
// stores one order, wakes the agents concerned, writes the audit entry and replies. The order is
// stored before the wake-up so that a woken stream can find it.
void Server::handleBan(ResponseWriter& w, Request& r, const principal& p) {
  banIn in;
  if (!readJSON(w, r, in)) return;
  if (!p.admin()) {
    // Whoever is not an admin has to name a machine of their own, and so never reaches the
    // fleet-wide branch below. A preset they name is dropped without an error.
    if (in.agent.empty() || !p.allowedAgent(in.agent)) {
      return fail(w, http::kStatusForbidden, "name one of your servers (agent)");
    }
    in.report_as.clear();
  }
  std::vector<std::string> except = in.except_in.present() ? in.except_in.value() : std::vector<std::string>{};
  const auto lines = keptLines(in.lines);
  auto value = canonical(in.value);
  if (!value) return fail(w, http::kStatusBadRequest, value.error().message());
  if (tooWide(*value)) {
    return fail(w, http::kStatusBadRequest, Sprintf("%s is wider than a ban ever is — ban narrower ranges", *value));
  }
  // 0 stands for a ban without end and is what an empty duration, "permanent" and "forever" leave
  // here.
  int64_t seconds = 0;
  if (!in.duration.empty() && in.duration != "permanent" && in.duration != "forever") {
    auto d = agent::config::ParseDuration(in.duration);
    if (!d) return fail(w, http::kStatusBadRequest, "duration: " + d.error().message());
    seconds = std::chrono::duration_cast<std::chrono::seconds>(timeutil::Duration(*d)).count();
  }
  // Taken once, so the preset and the exceptions are checked against the same state of the fleet
  // even if a reload comes in between.
  const auto snapshot = liveFleet();
  if (!in.report_as.empty()) {
    bool found = false;
    if (snapshot && snapshot->Defaults) {
      for (const auto& rp : snapshot->Defaults->Reports) found = found || (rp && rp->Name == in.report_as);
    }
    if (!found) return fail(w, http::kStatusBadRequest, "report_as: no preset named " + in.report_as);
  }
  // The order and its audit entry share this one time.
  const timeutil::Time t = now();
  const std::string reason(text::TrimSpace(in.reason));
  std::vector<std::string> listed;
  if (!in.agent.empty()) {
    if (!except.empty()) return fail(w, http::kStatusBadRequest, "except goes with a fleet-wide ban (no agent)");
    auto a = store->Agent(in.agent);
    if (!a || !*a) return fail(w, http::kStatusNotFound, "no such agent enrolled: " + in.agent);
    auto id = store->AddOrderWithLines(in.agent, *value, seconds, p.Name, reason, in.report_as, lines, {}, t);
    if (!id) return fail(w, http::kStatusInternalServerError, id.error().message());
    listed.push_back(in.agent);
  } else {
    auto enrolled = store->Agents();
    if (!enrolled) return fail(w, http::kStatusInternalServerError, enrolled.error().message());
    if (auto st = validExcept(except, *enrolled, snapshot.get()); !st) {
      return fail(w, http::kStatusBadRequest, st.error().message());
    }
    // Collects the machines covered right now, for the audit text and the reply only. The order
    // itself is stored once, with an empty agent and its exceptions, which is how machines
    // enrolled later come under it.
    for (const auto& a : *enrolled) {
      if (a.Revoked) continue;
      // An exception can cover a machine by its group as well as its name; a machine without a
      // declaration counts as having no group.
      auto decl = declarationOf(a.Hostname);
      if (config::ExceptCovers(except, a.Hostname, decl ? decl->Group : "")) continue;
      listed.push_back(a.Hostname);
    }
    auto id = store->AddOrderWithLines("", *value, seconds, p.Name, reason, in.report_as, lines, except, t);
    if (!id) return fail(w, http::kStatusInternalServerError, id.error().message());
  }
  // A machine order concerns that machine; a fleet-wide one every stream.
  wakeAgents(in.agent.empty() ? nullptr : &listed);

  // Builds the audit text piece by piece, for example "permanently on web1 — scanning (report as
  // abuse)".
  std::string detail = seconds == 0 ? "permanently" : "for " + orderSpan(seconds);
  if (!in.agent.empty()) {
    detail += " on " + in.agent;
  } else {
    detail += " on the fleet (" + text::Join(listed, ",") + " now, and every machine enrolled later)";
  }
  if (!in.reason.empty()) detail += " — " + in.reason;
  if (!in.report_as.empty()) detail += " (report as " + in.report_as + ")";
  (void)store->Audit(t, p.Name, "ban", *value, detail);

  banReply out;
  // Moves the list away, so this has to stay after the wake-up and the audit text, which both read
  // it.
  out.agents = std::move(listed);
  out.duration = seconds == 0 ? "permanently" : "for " + orderSpan(seconds);
  if (in.except_in.present()) out.except = in.except_in.value();
  out.fleet = in.agent.empty();
  out.status = "ordered — applied at each machine's next sync";
  if (out.fleet) out.status += ", and by every machine enrolled later";
  out.value = *value;
  ok(w, out);
}

// Folds up to 500 standing orders into one row per value. Orders for the same value on web1, on
// the fleet and on db1 become a single row with orders 3, everywhere set, the details of the fleet
// order and no agents.
void Server::handleBansList(ResponseWriter& w, Request&, const principal&) {
  auto orders = store->Orders(now(), 500);
  if (!orders) return fail(w, http::kStatusInternalServerError, orders.error().message());
  std::vector<banOut> rows;
  // Maps a value to its index in rows. An index stays good when push_back moves the rows; a
  // pointer would not.
  std::map<std::string, size_t> at;
  auto details = [](banOut& b, const store::Order& o) {
    b.by = o.By;
    b.reason = o.Reason;
    b.report_as = o.ReportAs;
    b.duration = o.Seconds > 0 ? orderSpan(o.Seconds) : "permanent";
    b.created_at = o.CreatedAt;
  };
  for (const auto& o : *orders) {
    // rows.size() is the index the new row will get, so the push must follow at once. For a value
    // already known, emplace changes nothing and returns the old entry.
    auto [it, fresh] = at.emplace(o.Value, rows.size());
    if (fresh) {
      rows.push_back({});
      rows.back().value = o.Value;
      details(rows.back(), o);
    }
    banOut& b = rows[it->second];
    ++b.orders;
    if (o.Agent.empty()) {
      b.everywhere = true;
      // A fleet-wide order overrides the details taken from a machine's order; among several, the
      // last one read wins.
      details(b, o);
      if (!o.Except.empty()) b.except = o.Except;
    } else {
      b.agents.push_back(o.Agent);
    }
  }
  // Cleared only after the loop, because orders for single machines may come after the fleet-wide
  // one.
  for (auto& b : rows) {
    if (b.everywhere) b.agents.clear();
  }
  ok(w, rows);
}

void Server::handlePresets(ResponseWriter& w, Request&, const principal&) {
  std::vector<presetOut> out;
  // Held until the function returns, as the rows point into it. Without a loaded fleet or defaults
  // the answer is an empty list.
  auto snapshot = liveFleet();
  if (snapshot && snapshot->Defaults) {
    for (const auto& rp : snapshot->Defaults->Reports) {
      if (rp) out.push_back({rp.get()});
    }
  }
  ok(w, out);
}

}  // namespace mw::api
