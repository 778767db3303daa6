#include "api/server.h"

#include <cerrno>

#include "api/reply.h"
#include "config/change.h"
#include "files/files.h"
#include "log/log.h"
#include "transport/server.h"

namespace mw::api {

std::shared_ptr<const config::Fleet> Server::liveFleet() const {
  if (agents != nullptr) return agents->Fleet();
  return fleet ? fleet() : nullptr;
}

bool Server::reloadOrRevert(http::ResponseWriter& w, const std::string& path, const Edit& edit,
                            mode_t fresh, std::string_view subject) {
  std::lock_guard lock(configMu);
  std::optional<std::string> previous;
  if (auto bytes = files::ReadFile(path)) {
    previous = std::move(*bytes);
  } else if (files::Errno(bytes.error()) != ENOENT) {
    fail(w, http::kStatusInternalServerError, bytes.error().message());
    return false;
  }
  auto next = edit(previous);
  if (!next) {
    const auto* code = next.error().As<EditStatus>();
    fail(w, code ? code->code : http::kStatusBadRequest, next.error().message());
    return false;
  }
  // Written whole, and only over the bytes the edit started from: an
  // operator's save since the read stays.
  auto [change, wrote] =
      config::writeChange(path, std::move(previous), std::move(*next), true, fresh);
  if (!wrote) {
    fail(w,
         wrote.error().Is(config::kChangedOnDisk) ? http::kStatusConflict
                                                  : http::kStatusInternalServerError,
         wrote.error().message());
    return false;
  }
  Status loaded = reload ? reload() : Fail("no reload action");
  if (loaded) return true;

  revertRefused(w, change, loaded, false, subject);
  return false;
}

void Server::revertRefused(http::ResponseWriter& w, const config::Change& change,
                           const Status& refused, bool reload_again, std::string_view subject) {
  const std::string& errors = refused.error().message();
  const std::string says(subject);
  // Put back only over what the edit wrote: a hand edit made during the
  // reload is not undone.
  Status back = change.Revert();
  if (!back && back.error().Is(config::kChangedOnDisk)) {
    if (log) {
      log->Error("console edit refused; the file changed on disk meanwhile and is left as found",
                 {{"path", change.Path}, {"err", errors}});
    }
    return fail(
        w, http::kStatusUnprocessableEntity,
        says + "refused by the loader; the file changed on disk meanwhile and is left as found:\n" +
            errors);
  }
  if (!back) {
    if (log) {
      log->Error("console edit not reverted",
                 {{"path", change.Path}, {"err", back.error().message()}});
    }
    return fail(w, http::kStatusUnprocessableEntity,
                says + "refused by the loader and not reverted:\n" + errors);
  }
  // The running configuration then matches the restored files.
  if (reload_again && reload) {
    if (Status again = reload(); !again && log) {
      log->Error("reload after revert", {{"err", again.error().message()}});
    }
  }
  fail(w, http::kStatusUnprocessableEntity,
       says + "refused by the loader and reverted:\n" + errors);
}

}  // namespace mw::api
