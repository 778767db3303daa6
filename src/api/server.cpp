#include "api/server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "api/reply.h"
#include "base/format.h"
#include "files/files.h"
#include "log/log.h"
#include "text/match.h"
#include "transport/server.h"

namespace mw::api {

namespace {
// Mode of a file that an edit creates: secrets stay private.
mode_t newFileMode(const std::string& path) {
  return text::BaseName(path) == "secrets.yaml" ? 0600 : 0644;
}
}  // namespace

std::shared_ptr<const config::Fleet> Server::liveFleet() const {
  if (agents != nullptr) return agents->Fleet();
  return fleet ? fleet() : nullptr;
}

bool Server::reloadOrRevert(http::ResponseWriter& w, const std::string& path,
                            const Edit& edit) {
  std::lock_guard lock(configMu);
  std::optional<std::string> previous;
  mode_t mode = newFileMode(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    auto bytes = files::ReadFile(path);
    if (!bytes) {
      fail(w, http::kStatusInternalServerError, bytes.error().message());
      return false;
    }
    previous = std::move(*bytes);
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    fail(w, http::kStatusInternalServerError, Sprintf("stat %s: %s", path, std::strerror(errno)));
    return false;
  }
  auto next = edit(previous);
  if (!next) {
    const auto* code = next.error().As<EditStatus>();
    fail(w, code ? code->code : http::kStatusBadRequest, next.error().message());
    return false;
  }
  if (auto wr = files::WriteFile(path, *next, O_TRUNC, mode); !wr) {
    fail(w, http::kStatusInternalServerError, wr.error().message());
    return false;
  }
  Status loaded = reload ? reload() : Fail("no reload action");
  if (loaded) return true;

  Status back;
  if (previous) {
    // A file that vanished meanwhile comes back with the mode it had.
    back = files::WriteFile(path, *previous, O_TRUNC, mode);
  } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    back = Fail(Sprintf("remove %s: %s", path, std::strerror(errno)));
  }
  if (!back) {
    if (log) log->Error("console edit not reverted", {{"path", path}, {"err", back.error().message()}});
    fail(w, http::kStatusUnprocessableEntity,
         "refused by the loader and not reverted:\n" + loaded.error().message());
    return false;
  }
  fail(w, http::kStatusUnprocessableEntity,
       "refused by the loader and reverted:\n" + loaded.error().message());
  return false;
}

}  // namespace mw::api
