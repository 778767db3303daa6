// Wiring of the lists engine and the exemption sources.
#include "cmd/moatwarden-controller/lists.h"

#include <string>

#include "cmd/moatwarden-controller/jobs.h"
#include "cmd/moatwarden-controller/reload.h"
#include "config/fleet.h"
#include "lists/lists.h"
#include "log/log.h"
#include "sources/sources.h"
#include "text/text.h"
#include "transport/server.h"

namespace mw::cmd {

using namespace std::chrono_literals;

ListsEngines startLists(const config::Controller& c, const std::string& config_dir, store::Store& store,
                        transport::Server& agents, agent::geoip::Resolver& geo, ReloadAction& reload,
                        JobRunner& jobs, const log::Logger& log,
                        std::function<void(const config::List&, const std::vector<store::ListPart>&)>
                            parts_entered) {
  ListsEngines out;
  auto applier = std::make_shared<lists::Applier>();
  // The hooks and jobs below hold plain pointers, which keep neither engine alive: the returned
  // ListsEngines must be held for as long as they can run.
  lists::Applier* a = applier.get();
  transport::Server* link = &agents;
  a->Store = &store;
  a->Fleet = [link] { return link->Fleet(); };
  a->Log = log;
  a->State = c.State;
  a->Geo = &geo;
  a->Spawn = jobs.Spawner();
  a->OnPartsEntered = std::move(parts_entered);
  a->LoadFeeds();
  reload.feedFile = [a](std::string_view list) { return a->FeedFile(list); };
  // Comes after feedFile is set, so that the snapshot already in force gets the hook too and not
  // just later ones.
  agents.Reload(reload.Hooked(agents.Fleet()));
  a->OnFeedChange = [link] { link->Reload(link->Fleet()); };
  reload.onReload.push_back([a](const std::shared_ptr<const config::Fleet>&) { a->ApplyLater("reload"); });

  auto runner = std::make_shared<sources::Runner>();
  sources::Runner* r = runner.get();
  r->Root = config_dir;
  r->Store = &store;
  r->ConfigMu = &reload.mu;
  ReloadAction* act = &reload;
  // Only success or the error is passed on; the loaded value itself is dropped.
  r->Reload = [act]() -> Status {
    auto loaded = act->Held();
    if (!loaded) return Fail(loaded.error());
    return {};
  };
  r->Log = log;
  r->Extra = [link] {
    auto f = link->Fleet();
    return f ? f->Controller.SourceCatalogue() : std::vector<config::Source>{};
  };
  // Sources and refresh interval are read from the current snapshot at each pass, so a reload
  // changes them without restarting the job. Holding f keeps that snapshot alive through the pass;
  // with none, the pass does nothing and the next try comes 60 s later.
  jobs.After("exemption sources", 30s, 60s, [r, link](std::stop_token stop) {
    auto f = link->Fleet();
    if (f) r->Pass(stop, f->Controller.Sources, f->Controller.SourcesRefresh);
  });
  if (!c.Sources.empty()) {
    std::vector<std::string_view> names(c.Sources.begin(), c.Sources.end());
    log.Info("exemption sources", {{"sources", text::Join(names, ",")},
                                   {"refresh", timeutil::Duration(c.SourcesRefresh)}});
  }

  jobs.Every("published lists", 0s, 60s, [a](std::stop_token stop) { a->PollFeeds(stop); });
  // The flag lives in the job's own copy of the lambda and is touched by its one thread, so it
  // needs no lock. Repair runs once, before the first Apply at 20 s; the next pass is due at 620
  // s. The published lists job has its own thread and can be inside the applier at the same time.
  jobs.Every("lists", 20s, 600s, [a, first = true](std::stop_token stop) mutable {
    if (first) {
      first = false;
      a->Repair();
      a->Apply(stop, "start");
      return;
    }
    a->Apply(stop, "tick");
  });
  out.applier = std::move(applier);
  out.runner = std::move(runner);
  return out;
}

}  // namespace mw::cmd
