// The console's side of the visitors' requests: the queue, its pending
// count, its pages, and the decisions. An approval runs what the visitor
// asked for (a lift everywhere, or a fleet-wide exemption) and decides the
// row; decisions run one at a time, so a request is acted on once.
#include <charconv>
#include <climits>

#include "api/fleetops.h"
#include "api/public.h"
#include "api/reply.h"
#include "api/server.h"
#include "config/fleet.h"
#include "http/forms.h"
#include "store/store.h"
#include "text/text.h"

namespace mw::api {

namespace {

using http::Request;
using http::ResponseWriter;

constexpr int kQueueRows = 200;

struct countOut {
  bool enabled = false;
  int64_t pending = 0;
  void WriteJSON(json::Writer& w) const { w.BeginObject().Field("enabled", enabled).Field("pending", pending).EndObject(); }
};

struct pageOut {
  const store::RequestPageResult* page;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("requests", page->Requests).Field("total", page->Total);
    w.Key("counts").BeginObject();
    for (const char* k : {"all", "decided", "pending", "self"}) {
      auto it = page->Counts.find(k);
      w.Field(k, it == page->Counts.end() ? int64_t{0} : it->second);
    }
    w.EndObject().EndObject();
  }
};

struct okOut {
  void WriteJSON(json::Writer& w) const { w.BeginObject().Field("ok", true).EndObject(); }
};

// The approval's body: every key optional, read leniently.
struct approveIn {
  static constexpr std::string_view kJSONName = "api.approveIn";
  std::string Action, For, Note;
  void DecodeJSON(json::Fields& f) {
    f.Field("action", Action);
    f.Field("for", For);
    f.Field("note", Note);
  }
};

// A whole number as strconv.Atoi reads it, out-of-range values held to
// the nearest int; 0 when it cannot be read.
int wholeNumber(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  long long n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || end != s.data() + s.size()) return 0;
  if (ec == std::errc::result_out_of_range) return s.starts_with('-') ? INT_MIN : INT_MAX;
  if (ec != std::errc()) return 0;
  if (n > INT_MAX) return INT_MAX;
  if (n < INT_MIN) return INT_MIN;
  return static_cast<int>(n);
}

// A request id: a plain unsigned decimal of 64 bits and nothing else.
std::optional<uint64_t> requestID(std::string_view s) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  if (s.size() > 1 && s.front() == '0') return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace

void Server::handleRequests(ResponseWriter& w, Request& r, const principal&) {
  const bool all = http::Query(r).Get("all") == "1";
  auto rows = store->Requests(!all, kQueueRows);
  if (!rows) return fail(w, http::kStatusInternalServerError, rows.error().message());
  ok(w, *rows);
}

void Server::handleRequestCount(ResponseWriter& w, Request&, const principal&) {
  auto n = store->PendingRequests();
  if (!n) return fail(w, http::kStatusInternalServerError, n.error().message());
  auto f = liveFleet();
  ok(w, countOut{f && f->Controller.Public.Enabled(), *n});
}

void Server::handleRequestPage(ResponseWriter& w, Request& r, const principal&) {
  auto q = http::Query(r);
  std::string view = q.Get("view");
  if (view == "all") view.clear();
  const std::string period = q.Get("period");
  timeutil::Time since;
  if (!period.empty() && period != "all") {
    auto span = config::ParseSpan(period);
    if (!span || *span <= timeutil::Duration::zero()) {
      return fail(w, http::kStatusBadRequest, "period: a duration (24h, 7d) or all");
    }
    since = now().Add(-*span);
  }
  auto page = store->RequestPage(view, since, q.Get("q"), wholeNumber(q.Get("limit")), wholeNumber(q.Get("offset")));
  if (!page) return fail(w, http::kStatusBadRequest, page.error().message());
  ok(w, pageOut{&*page});
}

void Server::handleRequestDecide(ResponseWriter& w, Request& r, const principal& p) {
  auto id = requestID(r.PathValue("id"));
  if (!id) return fail(w, http::kStatusBadRequest, "id");
  const std::string decision = r.PathValue("decision");
  // The row is read again under the lock: a decision that came first is
  // seen, and no second action runs.
  std::lock_guard lock(decideMu);
  auto found = store->Request(*id);
  if (!found || !*found) return fail(w, http::kStatusNotFound, "no such request");
  const store::Request& req = **found;
  const timeutil::Time t = now();
  std::string word;
  if (decision == "deny") {
    if (Status st = store->DecideRequest(*id, "denied", p.Name, t); !st) {
      return fail(w, http::kStatusConflict, st.error().message());
    }
    word = "deny";
  } else if (decision == "approve") {
    approveIn in;
    if (auto v = json::DecodeFirst(r.body, json::kMaxBody)) {
      json::Decoder d(false);
      d.Decode(*v, in);  // a wrong type leaves its key empty
    }
    if (req.Kind != "whitelist" && req.Kind != "unblock-other") {
      return fail(w, http::kStatusBadRequest, "nothing to approve");
    }
    if (req.Outcome != "pending") return fail(w, http::kStatusConflict, "no pending request with that id");
    std::string action = in.Action;
    if (action.empty()) action = req.Kind == "whitelist" ? "exempt" : "lift";
    std::string note = in.Note;
    if (note.empty()) note = "asked on the public page " + req.At.UTC().Format("2006-01-02") + " by " + req.IP;
    if (action == "lift") {
      auto lifted = lift(req.Value, "", note, false, p);
      if (!lifted) return fail(w, http::kStatusInternalServerError, lifted.error().message());
    } else if (action == "exempt") {
      exemptIn e;
      std::string_view v = req.Value;
      if (v.ends_with("/32")) v.remove_suffix(3);
      if (v.ends_with("/128")) v.remove_suffix(4);
      e.IP = std::string(v);
      e.For = in.For;
      e.Note = note;
      auto path = exempt(e, p);
      if (!path) return fail(w, http::kStatusInternalServerError, path.error().message());
    } else {
      return fail(w, http::kStatusBadRequest, "action: lift or exempt");
    }
    if (Status st = store->DecideRequest(*id, "approved", p.Name, t); !st) {
      return fail(w, http::kStatusConflict, st.error().message());
    }
    word = "approve-" + action;
  } else {
    return fail(w, http::kStatusBadRequest, "approve or deny");
  }
  (void)store->Audit(t, p.Name, "request-" + word, req.Kind + " " + req.Value, "asked by " + req.IP);
  ok(w, okOut{});
}

}  // namespace mw::api
