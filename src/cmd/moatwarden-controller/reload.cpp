// The reload action.
#include "cmd/moatwarden-controller/reload.h"

#include "cmd/moatwarden-controller/public.h"
#include "config/load.h"
#include "log/log.h"
#include "transport/server.h"

namespace mw::cmd {

// Loads the configuration directory into a fresh snapshot and hands it on in a fixed order: the
// public listener first, because it can still refuse, then the agent link, then the hooks. Reload
// takes mu and calls Held, which a caller already holding mu uses directly. Snapshots are shared
// as const, so Hooked copies one before it sets FeedFile.
std::shared_ptr<const config::Fleet> ReloadAction::Hooked(std::shared_ptr<const config::Fleet> fleet) const {
  if (!feedFile) return fleet;
  auto f = std::make_shared<config::Fleet>(*fleet);
  f->FeedFile = feedFile;
  return f;
}

Result<std::shared_ptr<const config::Fleet>> ReloadAction::Reload() {
  std::lock_guard lock(mu);
  return Held();
}

Result<std::shared_ptr<const config::Fleet>> ReloadAction::Held() {
  Result<std::shared_ptr<const config::Fleet>> loaded = config::Load(configDir);
  if (!loaded) return loaded;
  std::shared_ptr<const config::Fleet> fleet = Hooked(std::move(*loaded));
  // A public listener that cannot move refuses the reload; the page
  // address it has taken over all the same.
  if (face) {
    if (Status s = face->apply(*fleet); !s) return Fail(std::move(s.error()));
  }
  agents->Reload(fleet);
  // The agent link already has the new snapshot here, so a hook that asks it for the fleet gets
  // the one it was passed.
  for (const auto& hook : onReload) hook(fleet);
  size_t rules = fleet->Defaults ? fleet->Defaults->Rules.size() : 0;
  if (log) {
    log->Info("configuration reloaded",
              {{"agents", fleet->Agents.size()}, {"rules", rules}, {"lists", fleet->Lists.size()}});
  }
  return fleet;
}

}  // namespace mw::cmd
