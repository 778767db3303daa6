// The engines' work on demand: the reporting mailbox read now, its old
// mail deleted now, and the registries' index rebuilt now in a task of its
// own that the service joins before the index goes.
#include <condition_variable>
#include <mutex>

#include "api/desk.h"
#include "api/desk_routes.h"
#include "api/reply.h"
#include "api/server.h"
#include "bounces/poller.h"
#include "json/writer.h"
#include "log/log.h"
#include "rirdb/rirdb.h"
#include "store/store.h"
#include "text/text.h"

namespace mw::api {

using namespace std::chrono_literals;
using http::Request;
using http::ResponseWriter;

namespace {

// How long a rebuild may run on once the service stops, before its
// downloads and reads are cancelled.
constexpr auto kBuildGrace = 5s;

struct checkOut {
  bounces::Counts c;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("matched", c.Bounces).Field("bounces", c.Bounces).Field("replies", c.Replies);
    w.Field("to_read", c.ToRead).EndObject();
  }
};

struct countOut {
  std::string_view key;
  int64_t n;
  void WriteJSON(json::Writer& w) const { w.BeginObject().Field(key, n).EndObject(); }
};

struct startedOut {
  void WriteJSON(json::Writer& w) const { w.BeginObject().Field("started", true).EndObject(); }
};

// One forced rebuild of every registry. It outlives the request; the stop
// of the service leaves it kBuildGrace to end, then cancels it, so the
// service never closes the index under it (a cancelled build keeps the
// old index: the new one is written under a temporary name).
void rebuild(rirdb::DB* db, const log::Logger* log, std::stop_token stop) {
  std::stop_source cancel;
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  std::jthread watch([&](std::stop_token) {
    std::unique_lock l(mu);
    if (cv.wait(l, stop, [&] { return done; })) return;
    if (!cv.wait_for(l, kBuildGrace, [&] { return done; })) cancel.request_stop();
  });
  Status st = db->Build(Context(cancel.get_token()), rirdb::Names(), true);
  {
    std::lock_guard l(mu);
    done = true;
  }
  cv.notify_all();
  watch.join();
  if (!st && log != nullptr) log->Warn("registries: build", {{"err", st.error()}});
}

}  // namespace

void handleBouncesCheck(Server& s, ResponseWriter& w, Request& r, const principal& p) {
  if (s.bouncer == nullptr) return fail(w, http::kStatusServiceUnavailable, "bounces are not wired");
  deskContext rc(r.done);
  auto found = s.bouncer->Poll(rc.ctx());
  s.bouncer->Checked(s.now(), found ? "" : found.error().message());
  if (!found) return fail(w, http::kStatusBadGateway, found.error().message());
  (void)s.store->Audit(s.now(), p.Name, "mailbox-check", "",
                       std::to_string(found->Bounces) + " bounces, " + std::to_string(found->Replies) +
                           " answers, " + std::to_string(found->ToRead) + " to read");
  s.forgetBrowse();
  ok(w, checkOut{*found});
}

void handleMailboxPurge(Server& s, ResponseWriter& w, Request& r, const principal& p) {
  if (s.bouncer == nullptr) return fail(w, http::kStatusServiceUnavailable, "the mailbox is not wired");
  deskContext rc(r.done);
  auto purged = s.bouncer->PurgeNow(rc.ctx());
  if (!purged) return fail(w, http::kStatusBadGateway, purged.error().message());
  (void)s.store->Audit(s.now(), p.Name, "mailbox-purge", "", std::to_string(*purged) + " mail(s) deleted");
  ok(w, countOut{"purged", *purged});
}

void handleRegistriesRefresh(Server& s, ResponseWriter& w, Request&, const principal& p) {
  // Without a task the service joins, a rebuild could outlive the index.
  if (s.registries == nullptr || !s.spawn) {
    return fail(w, http::kStatusServiceUnavailable, "the registries' copy is not wired");
  }
  if (s.registries->Building.load()) return fail(w, http::kStatusConflict, "a build is already running");
  (void)s.store->Audit(s.now(), p.Name, "registries-refresh", "", text::Join(rirdb::Names(), ", "));
  s.spawn("registries rebuild",
          [db = s.registries, log = s.log](std::stop_token stop) { rebuild(db, log, std::move(stop)); });
  ok(w, startedOut{});
}

}  // namespace mw::api
