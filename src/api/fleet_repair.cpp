// Fleet repair: the agent link looks for the sharing's copies each machine
// misses or holds short and sends them again, in a task of its own whose
// result goes to the log and the audit trail. One runs at a time.
#include <chrono>
#include <memory>

#include "api/reply.h"
#include "api/server.h"
#include "base/format.h"
#include "log/log.h"
#include "store/store.h"
#include "transport/server.h"

namespace mw::api {

namespace {

using http::Request;
using http::ResponseWriter;

struct repairStarted {
  void WriteJSON(json::Writer& w) const {
    w.BeginObject()
        .Field("status", "started — the result goes to the log and the audit trail (action fleet-repair)")
        .EndObject();
  }
};

// Clears the flag when the task is done with, whether it ran or not (a task
// handed to a runner that is stopping never runs).
struct repairFlag {
  std::atomic<int32_t>& flag;
  ~repairFlag() { flag.store(0); }
};

}  // namespace

void Server::handleFleetRepair(ResponseWriter& w, Request&, const principal& p) {
  if (agents == nullptr || !spawn) return fail(w, http::kStatusServiceUnavailable, "fleet repair is not wired");
  int32_t idle = 0;
  if (!repairing.compare_exchange_strong(idle, 1)) {
    return fail(w, http::kStatusConflict, "a repair is already running — its result goes to the log and the audit trail");
  }
  auto flag = std::make_shared<repairFlag>(repairing);
  // The service joins the task before it closes the store, so the repair
  // never outlives what it writes to.
  spawn("fleet repair", [this, flag, who = p.Name](std::stop_token) {
    const auto began = std::chrono::steady_clock::now();
    transport::RepairResult got = agents->RepairSharing(now());
    if (!got.err) {
      if (log) log->Error("fleet repair", {{"err", got.err.error().message()}});
      (void)store->Audit(now(), who, "fleet-repair", "fleet", "failed: " + got.err.error().message());
      return;
    }
    const auto took =
        std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    std::string each;
    if (log) {
      log::Logger l = log->With({{"queued", got.queued}, {"took", took}});
      for (const auto& [host, n] : got.missing) l = l.With({{host, n}});
      l.Info("fleet repair: copies missing or short, sent again");
    }
    for (const auto& [host, n] : got.missing) {
      if (!each.empty()) each += ", ";
      each += host + " " + std::to_string(n);
    }
    (void)store->Audit(now(), who, "fleet-repair", "fleet",
                       Sprintf("%d sanction(s) sent again; missing or short per machine: %s", got.queued, each));
  });
  ok(w, repairStarted{});
}

}  // namespace mw::api
