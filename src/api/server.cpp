/*
 * Changes configuration files on the running service and takes back a change that the loader
 * refuses. An edit goes through lockedEdit, which reads the file, computes the new bytes, writes
 * them, reloads, and on refusal hands over to revertOutcome. The configuration lock spans all of
 * it, so the file, the reload and the revert belong to one edit. Results travel as an EditOutcome,
 * which reloadOrRevert and revertRefused turn into an HTTP answer. The snapshot in force is also
 * picked here.
 */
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
  EditOutcome done = lockedEdit(path, edit, fresh, subject);
  if (!done.stands) fail(w, done.status, done.message);
  return done.stands;
}

EditOutcome Server::lockedEdit(const std::string& path, const Edit& edit, mode_t fresh,
                               std::string_view subject) {
  auto refuse = [](int status, std::string message) {
    EditOutcome out;
    out.status = status;
    out.err = message;
    out.message = std::move(message);
    return out;
  };
  std::lock_guard lock(configMu);
  std::optional<std::string> previous;
  // Only a missing file counts as absent. Any other read error stops here, since the edit would
  // otherwise build a new file over one that exists but could not be read.
  if (auto bytes = files::ReadFile(path)) {
    previous = std::move(*bytes);
  } else if (files::Errno(bytes.error()) != ENOENT) {
    return refuse(http::kStatusInternalServerError, bytes.error().message());
  }
  auto next = edit(previous);
  if (!next) {
    const auto* code = next.error().As<EditStatus>();
    return refuse(code ? code->code : http::kStatusBadRequest, next.error().message());
  }
  // Written whole, and only over the bytes the edit started from: an
  // operator's save since the read stays.
  auto [change, wrote] =
      config::writeChange(path, std::move(previous), std::move(*next), true, fresh);
  if (!wrote) {
    return refuse(wrote.error().Is(config::kChangedOnDisk) ? http::kStatusConflict
                                                           : http::kStatusInternalServerError,
                  wrote.error().message());
  }
  // Without a reload action the edit counts as refused and is put back, as nothing could confirm
  // it.
  Status loaded = reload ? reload() : Fail("no reload action");
  if (loaded) {
    EditOutcome out;
    out.stands = true;
    return out;
  }
  return revertOutcome(change, loaded, false, subject);
}

void Server::revertRefused(http::ResponseWriter& w, const config::Change& change,
                           const Status& refused, bool reload_again, std::string_view subject) {
  EditOutcome done = revertOutcome(change, refused, reload_again, subject);
  fail(w, done.status, done.message);
}

// Takes no lock itself, but may call reload, so the caller must hold configMu. refused must be a
// failure, because its error is read at once.
EditOutcome Server::revertOutcome(const config::Change& change, const Status& refused,
                                  bool reload_again, std::string_view subject) {
  const std::string& errors = refused.error().message();
  const std::string says(subject);
  // Joined directly to the text, so a subject must end in a space: "the exemption was " gives "the
  // exemption was refused by the loader".
  EditOutcome out;
  out.refused = true;
  out.status = http::kStatusUnprocessableEntity;
  out.err = errors;
  // Put back only over what the edit wrote: a hand edit made during the
  // reload is not undone.
  Status back = change.Revert();
  if (!back && back.error().Is(config::kChangedOnDisk)) {
    if (log) {
      log->Error("console edit refused; the file changed on disk meanwhile and is left as found",
                 {{"path", change.Path}, {"err", errors}});
    }
    out.message =
        says + "refused by the loader; the file changed on disk meanwhile and is left as found:\n" +
        errors;
    return out;
  }
  if (!back) {
    if (log) {
      log->Error("console edit not reverted",
                 {{"path", change.Path}, {"err", back.error().message()}});
    }
    out.message = says + "refused by the loader and not reverted:\n" + errors;
    return out;
  }
  // The running configuration then matches the restored files.
  if (reload_again && reload) {
    // A failure here is only logged; the answer still says reverted, which is true of the file.
    if (Status again = reload(); !again && log) {
      log->Error("reload after revert", {{"err", again.error().message()}});
    }
  }
  out.message = says + "refused by the loader and reverted:\n" + errors;
  return out;
}

}  // namespace mw::api
