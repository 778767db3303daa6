// A visitor lifting its own ban: its own address, or one a detection
// endpoint proved to be its own, lifted on every machine as an
// administrator would, each recorded as a request and audited; the
// accounts subscribed to unblock notices are told and the visitor, when it
// left an address, is mailed what had blocked it.
#include <algorithm>
#include <map>

#include "api/fleetops.h"
#include "api/public.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/format.h"
#include "config/fleet.h"
#include "json/writer.h"
#include "log/log.h"
#include "net/addr.h"
#include "store/store.h"
#include "text/text.h"

namespace mw::api {

namespace {

using http::Request;
using http::ResponseWriter;

// A visitor has an address of each family, and each may come written
// twice (a mapped form, a canonical form): more entries are no visitor's.
constexpr size_t kUnblockEntries = 4;
// What a browser's User-Agent needs; the header has no bound of its own.
constexpr size_t kUABytes = 512;

struct unblockOut {
  bool done = false;
  std::vector<std::string> lifted;
  int64_t machines = 0;
  bool mailed = false;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject()
        .Field("done", done)
        .Field("lifted", lifted)
        .Field("machines", machines)
        .Field("mailed", mailed)
        .EndObject();
  }
};

}  // namespace

std::string cutUserAgent(std::string_view ua) { return std::string(text::CutBytes(ua, kUABytes)); }

void Server::handlePublicUnblock(ResponseWriter& w, Request& r) {
  if (r.method != "POST") {
    w.header().Set("Allow", "POST, OPTIONS");
    return fail(w, http::kStatusMethodNotAllowed, "POST");
  }
  publicIn in;
  if (!readJSON(w, r, in)) return;
  auto f = liveFleet();
  config::Public settings;
  if (f) settings = f->Controller.Public;
  // What the steps after a Turnstile check need of the request.
  const std::string lang = pageLang(settings, r);
  const std::string ua = cutUserAgent(r.header.Get("User-Agent"));
  publicGate(w, r, &in, settings, [this, in, settings, lang, ua](ResponseWriter& out, const std::string& visitor) {
    const timeutil::Time t = now();
    std::string email;
    if (!visitorEmail(out, settings, in.Email, false, email)) return;
    auto self = net::ParseAddr(visitor);
    if (!self) return fail(out, http::kStatusBadRequest, "address");

    std::vector<publicAddr> entries = in.Addresses;
    if (entries.empty()) entries.push_back({std::string(text::TrimSpace(in.Value)), in.TS, in.Token});
    if (entries.size() > kUnblockEntries) return fail(out, http::kStatusBadRequest, "address");
    std::vector<std::string> values;
    for (const publicAddr& e : entries) {
      std::string_view v = e.Value.empty() ? std::string_view(visitor) : std::string_view(e.Value);
      auto a = net::ParseAddr(bareAddress(v));
      bool accepted = a.has_value();
      if (accepted && a->Unmap() != self->Unmap()) {
        accepted = provenByDetector(settings.DetectSecret, publicAddr{a->String(), e.TS, e.Token}, t);
      }
      if (!accepted) {
        if (log != nullptr && pub.mayLog(visitor, t)) {
          log->Warn("public page refused", {{"why", "value"}, {"ip", visitor}});
        }
        return fail(out, http::kStatusForbidden, "only your own address");
      }
      auto c = canonical(a->Unmap().String());
      if (!c) return fail(out, http::kStatusBadRequest, "address");
      // One lift, row and audit entry per address, however often it came.
      if (std::find(values.begin(), values.end(), *c) == values.end()) values.push_back(std::move(*c));
    }

    std::map<std::string, publicStatus> before;
    if (!email.empty()) {
      for (const auto& v : values) {
        if (auto st = publicStatusFor(v, settings.ShowLines != "off", settings.ShowRule != "off")) {
          before.emplace(v, std::move(*st));
        }
      }
    }

    const principal as{"unblock:" + visitor, "admin", false, std::nullopt};
    const std::string reason = "self-service unblock from the public page (visitor " + visitor + ")";
    unblockOut answer;
    std::vector<publicStatus> mailed;
    for (const auto& v : values) {
      auto lifted = lift(v, "", reason, false, as);
      if (!lifted) return fail(out, http::kStatusInternalServerError, "lift");
      const auto n = static_cast<int64_t>(lifted->agents.size());
      if (n > 0) {
        answer.machines += n;
        answer.lifted.push_back(v);
        if (auto it = before.find(v); it != before.end()) mailed.push_back(it->second);
      }
      store::Request row;
      row.At = t;
      row.IP = visitor;
      row.Value = v;
      row.Kind = "unblock";
      row.Email = email;
      row.UA = ua;
      row.Outcome = n > 0 ? "done" : "nothing";
      (void)store->AddRequest(row);
      (void)store->Audit(t, "public:" + visitor, "unblock", v,
                         text::TrimSpace(Sprintf("self-service, %d machine(s) %s", n, email)));
      if (n > 0) {
        notifyWith("unblock", Sprintf("[Moatwarden] %s unblocked itself", bareAddress(v)),
                   [&] { return unblockMail(v, n, email, t); });
      }
      if (log != nullptr) {
        log->Info("public page unblock", {{"ip", visitor}, {"value", v}, {"machines", n}, {"email", email}});
      }
    }
    answer.done = !answer.lifted.empty();
    answer.mailed = mailVisitor(email, lang, mailed);
    ok(out, answer);
  });
}

}  // namespace mw::api
