// The X-ARF context of the console: who reports, each rule's area, each
// machine's address and own addresses, a sanction's targets. The owner-report
// sender gets the same context through XARFContext.
#include "xarf/xarf.h"

#include <map>
#include <memory>

#include "agent/config/config.h"
#include "api/reputation.h"
#include "api/server.h"
#include "config/fleet.h"
#include "net/addr.h"
#include "reporting/reporter.h"
#include "store/store.h"

namespace mw::api {
namespace {

// The address a machine last connected from: the address of an
// address:port, or a bare address that is neither loopback nor private.
std::string machineAddress(std::string_view last) {
  if (auto ap = net::ParseAddrPort(last)) return ap->addr().Unmap().String();
  if (auto a = net::ParseAddr(last); a && !a->IsLoopback() && !a->IsPrivate()) {
    return a->Unmap().String();
  }
  return "";
}

// Adds the entries of host names under their machines' display names too,
// where a display name is not itself a host name: reports name machines by
// their display names.
template <class V>
void alsoByDisplay(std::map<std::string, V>& table, const config::Fleet* fleet) {
  if (fleet == nullptr) return;
  for (const auto& a : fleet->Agents) {
    if (!a || a->Display.empty() || a->Display == a->Name) continue;
    auto it = table.find(a->Name);
    if (it == table.end() || table.count(a->Display)) continue;
    table.emplace(a->Display, it->second);
  }
}

}  // namespace

xarf::Context Server::xarfContextOf(int lines, const timeutil::Time& now) {
  std::shared_ptr<const config::Fleet> fleet = liveFleet();
  auto categories = std::make_shared<std::map<std::string, std::string>>();
  if (fleet && fleet->Defaults) {
    std::map<std::string, std::string> parsers;
    for (const auto& p : fleet->Defaults->Parsers) {
      if (p) parsers[p->Name] = p->Category;
    }
    for (const auto& r : fleet->Defaults->Rules) {
      if (!r) continue;
      std::string area = r->Category;
      if (area.empty()) area = r->Log;
      if (area.empty() && !r->Match.empty()) {
        if (auto it = parsers.find(r->Match.front().Parser); it != parsers.end()) area = it->second;
      }
      (*categories)[r->Name] = area;
    }
  }
  auto addresses = std::make_shared<std::map<std::string, std::string>>();
  auto own = std::make_shared<std::map<std::string, std::vector<std::string>>>();
  if (store != nullptr) {
    if (auto agents = store->Agents()) {
      for (const store::Agent& a : *agents) {
        if (std::string ip = machineAddress(a.LastAddr); !ip.empty()) (*addresses)[a.Hostname] = ip;
      }
      // The console's own addresses, from the same reading of the machines.
      for (const ownAddress& o : collectOwn(*agents)) {
        for (const std::string& m : o.Agents) (*own)[m].push_back(o.Value);
      }
    }
  }
  alsoByDisplay(*addresses, fleet.get());
  alsoByDisplay(*own, fleet.get());

  xarf::Context c;
  if (fleet) c.Who = fleet->Controller.ReporterIdentity();
  c.Category = [categories](std::string_view rule) {
    auto it = categories->find(std::string(rule));
    return it == categories->end() ? std::string() : it->second;
  };
  if (reporter != nullptr) {
    reporting::Reporter* r = reporter;
    c.Compose = [r](const store::Sanction& s) {
      xarf::Composed out;
      if (auto got = r->Compose(s)) {
        out.Comment = got->Comment;
        out.Categories = got->Categories;
      }
      return out;
    };
  }
  c.AgentIP = [addresses](std::string_view machine) {
    auto it = addresses->find(std::string(machine));
    return it == addresses->end() ? std::string() : it->second;
  };
  c.AgentAddrs = [own](std::string_view machine) {
    auto it = own->find(std::string(machine));
    return it == own->end() ? std::vector<std::string>{} : it->second;
  };
  if (store != nullptr) {
    store::Store* st = store;
    c.Targets = [st](uint64_t id) {
      auto got = st->Targets({id});
      if (!got) return std::vector<std::string>{};
      auto it = got->find(id);
      return it == got->end() ? std::vector<std::string>{} : it->second;
    };
  }
  c.Lines = lines;
  c.Now = now;
  return c;
}

xarf::Context Server::XARFContext(int lines, const timeutil::Time& now) {
  return xarfContextOf(lines, now);
}

}  // namespace mw::api
