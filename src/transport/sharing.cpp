// Fleet sharing: whose sanctions each machine receives for which rules, its
// signature and cache, the enforcer flag, the sharing on record and the
// repair of missing copies.
#include <openssl/evp.h>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "agent/config/config.h"
#include "transport/server.h"

namespace mw::transport {

namespace {
constexpr timeutil::Duration kShareFor = 30 * timeutil::kSecond;

// One origin's signature lines: its name, then each rule after a space.
void appendLines(std::string& text, const std::string& origin, const store::RuleSet& rules) {
  text += origin;
  text += '\n';
  for (const auto& [rule, on] : rules) {
    text += ' ';
    text += rule;
    text += '\n';
  }
}

// 16 hex digits of the SHA-256 of the pieces one after another.
std::string digest16(std::initializer_list<std::string_view> pieces) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return "";
  for (std::string_view p : pieces) {
    if (EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) return "";
  }
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < 8 && i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

std::shared_ptr<const packSharing> buildPack(store::SharingMap origins) {
  auto p = std::make_shared<packSharing>();
  for (const auto& [origin, rules] : origins) {  // std::map: byte order
    size_t from = p->lines.size();
    appendLines(p->lines, origin, rules);
    p->spans.emplace(origin, std::pair{from, p->lines.size()});
  }
  p->origins = std::move(origins);
  p->sig = p->origins.empty() ? "" : digest16({p->lines});
  return p;
}

// The signature of the map with self left out: the lines before and after
// its own, so that no receiver walks the map.
std::string sigWithout(const packSharing& p, std::string_view self) {
  auto it = p.spans.find(self);
  if (it == p.spans.end()) return p.sig;
  if (p.origins.size() == 1) return "";
  std::string_view all = p.lines;
  return digest16({all.substr(0, it->second.first), all.substr(it->second.second)});
}

}  // namespace

store::SharingMap sharedEntry::allowed() const {
  store::SharingMap out = map->origins;
  out.erase(self);
  return out;
}

std::shared_ptr<const config::Agent> Server::declarationIn(const std::shared_ptr<const config::Fleet>& f,
                                                           std::string_view host) {
  // A loaded snapshot is indexed by name; the whole fleet is looked up per
  // sharing worked out.
  if (f->ByName && f->Indexed == f->Agents.size()) {
    auto it = f->ByName->find(std::string(host));
    if (it == f->ByName->end()) return defaultDeclaration(*f, host);
    if (it->second < f->Agents.size()) {
      if (const auto& a = f->Agents[it->second]; a && a->Name == host) return a;
    }
  }
  for (const auto& a : f->Agents) {
    if (a && a->Name == host) return a;
  }
  return defaultDeclaration(*f, host);
}

Server::packNames Server::packsOf(const config::Agent& decl) {
  packNames out;
  for (const auto& p : decl.Packs.Items) out.insert(p.Name);
  return out;
}

std::string Server::packKey(const packNames& packs) {
  std::string key;
  for (const auto& p : packs) {
    key += std::to_string(p.size());
    key += ':';
    key += p;
  }
  return key;
}

namespace {

// The offering machines by the packs they use, so that a pack set's origins
// are read from its packs' users instead of from every machine in turn.
class packUsers {
 public:
  template <class Decl>
  packUsers(const config::Fleet& f, const std::vector<std::string>& hosts, Decl declarationOf) {
    if (f.Defaults) {
      for (const auto& p : f.Defaults->Packs) {
        if (p) rules_.emplace(p->Name, &p->Rules);
      }
      for (const auto& r : f.Defaults->Rules) {
        if (r && !r->Shared()) unshared_.insert(r->Name);
      }
    }
    for (const std::string& origin : hosts) {
      auto decl = declarationOf(origin);
      if (!decl->Fleet.Offers()) continue;
      for (const auto& use : decl->Packs.Items) users_[use.Name].push_back(&origin);
    }
  }

  // Each origin with the shared rules of the packs it has in common with
  // mine; origins with none are left out.
  store::SharingMap origins(const std::set<std::string, std::less<>>& mine) const {
    store::SharingMap out;
    for (const std::string& name : mine) {
      auto users = users_.find(name);
      auto rules = rules_.find(name);
      if (users == users_.end() || rules == rules_.end()) continue;
      for (const std::string* origin : users->second) {
        for (const auto& rule : *rules->second) {
          if (!unshared_.count(rule)) out[*origin].emplace(rule, true);
        }
      }
    }
    return out;
  }

 private:
  std::map<std::string, const std::vector<std::string>*, std::less<>> rules_;
  std::set<std::string, std::less<>> unshared_;
  std::map<std::string, std::vector<const std::string*>, std::less<>> users_;
};

}  // namespace

Result<store::SharingMap> Server::originsFor(const std::shared_ptr<const config::Fleet>& f,
                                             const packNames& mine) {
  if (mine.empty()) return store::SharingMap{};
  auto hosts = enrolledHosts();
  if (!hosts) {
    log_.Error("listing agents", {{"err", hosts.error().message()}});
    return std::unexpected(hosts.error());
  }
  return packUsers(*f, **hosts, [&](const std::string& h) { return declarationIn(f, h); }).origins(mine);
}

Result<store::SharingMap> Server::sharedWith(const std::shared_ptr<const config::Fleet>& f, std::string_view host) {
  auto out = originsFor(f, packsOf(*declarationIn(f, host)));
  if (out) out->erase(std::string(host));
  return out;
}

std::string Server::sharedSig(const store::SharingMap& sharing) {
  if (sharing.empty()) return "";
  std::string text;
  for (const auto& [origin, rules] : sharing) appendLines(text, origin, rules);  // std::map: byte order
  return digest16({text});
}

Result<std::shared_ptr<const packEntry>> Server::packFor(const std::shared_ptr<const config::Fleet>& f,
                                                         const config::Agent& decl, const timeutil::Time& now) {
  packNames mine = packsOf(decl);
  std::string key = packKey(mine);
  auto old = packs_.Load(key);
  if (old && old->fleet == f && now.Sub(old->at) < kShareFor) return old;
  auto origins = originsFor(f, mine);
  if (!origins) return std::unexpected(origins.error());
  auto e = std::make_shared<packEntry>();
  e->fleet = f;
  e->at = now;
  // The same content keeps the same map, so that its receivers' signatures
  // stand.
  e->map = old && old->map->origins == *origins ? old->map : buildPack(std::move(*origins));
  packs_.Store(key, e);
  return std::shared_ptr<const packEntry>(std::move(e));
}

Result<std::shared_ptr<const sharedEntry>> Server::sharedFor(const std::shared_ptr<const config::Fleet>& f,
                                                             std::string_view host, const timeutil::Time& now) {
  auto old = shared_.Load(host);
  if (old && old->fleet == f && now.Sub(old->at) < kShareFor) return old;
  // A failed listing is not cached: an empty sharing recorded from it would
  // later read as a change and replay the whole history.
  auto pack = packFor(f, *declarationIn(f, host), now);
  if (!pack) return std::unexpected(pack.error());
  auto e = std::make_shared<sharedEntry>();
  e->fleet = f;
  e->at = (*pack)->at;
  e->map = (*pack)->map;
  e->self = std::string(host);
  e->sig = old && old->map == e->map ? old->sig : sigWithout(*e->map, host);
  shared_.Store(host, e);
  return std::shared_ptr<const sharedEntry>(std::move(e));
}

Result<std::shared_ptr<const packSharing>> Server::packSharingFor(const std::shared_ptr<const config::Fleet>& f,
                                                                  std::string_view host, const timeutil::Time& now) {
  auto pack = packFor(f, *declarationIn(f, host), now);
  if (!pack) return std::unexpected(pack.error());
  return (*pack)->map;
}

store::SharingMap Server::SharedWith(std::string_view host) {
  auto f = Fleet();
  if (!declarationIn(f, host)->Fleet.Enforces()) return {};
  auto e = sharedFor(f, host, now_());
  return e ? (*e)->allowed() : store::SharingMap{};
}

bool Server::anyoneEnforces() {
  auto f = Fleet();
  timeutil::Time now = now_();
  {
    std::lock_guard lock(persistMu_);
    if (!enforcersAt_.IsZero() && now.Sub(enforcersAt_) < kShareFor) return enforcers_;
  }
  bool any = false;
  if (auto hosts = enrolledHosts()) {
    for (const std::string& h : **hosts) {
      if (declarationIn(f, h)->Fleet.Enforces()) {
        any = true;
        break;
      }
    }
  }
  std::lock_guard lock(persistMu_);
  enforcers_ = any;
  enforcersAt_ = now;
  return any;
}

void Server::noteSharing(const std::string& host, const sharedEntry& sharing) {
  if (noted_.Load(host)) return;
  auto rec = store_->SharedMapRef(host);
  if (!rec) return;
  if (!rec->Base && rec->Target.empty()) {
    store::SharedRef whole{std::shared_ptr<const store::SharingMap>(sharing.map, &sharing.map->origins), host, ""};
    if (auto st = store_->SetSharedMapRef(host, whole); !st) {
      log_.Error("saving the sharing on record", {{"agent", host}, {"err", st.error().message()}});
      return;
    }
  }
  noted_.Store(host, std::make_shared<const bool>(true));
}

namespace {
constexpr size_t kRepairQueueRun = 10'000;
}  // namespace

RepairResult Server::RepairSharing(const timeutil::Time& now) {
  RepairResult out;
  auto f = Fleet();
  auto agents = store_->Agents();
  if (!agents) {
    out.err = std::unexpected(agents.error());
    return out;
  }
  // The sharings below read the machine list as it stands now.
  auto fresh = enrolledHosts(true);
  if (!fresh) {
    out.err = std::unexpected(fresh.error());
    return out;
  }
  // Who offers which pack, once for every pack set.
  const packUsers users(*f, **fresh, [&](const std::string& h) { return declarationIn(f, h); });
  // The machines of each pack set, in the list's order: a set's copies are
  // read once for all of them, when its first machine comes up.
  struct packSet {
    store::SharingMap sharing;
    std::vector<std::string> hosts;
    std::optional<store::MissedCopies> missed;
    size_t left = 0;  // machines not yet answered
  };
  std::map<std::string, packSet, std::less<>> byPacks;
  std::vector<packSet*> order;
  for (const auto& a : *agents) {
    auto decl = declarationIn(f, a.Hostname);
    if (a.Revoked || !decl->Fleet.Enforces()) {
      order.push_back(nullptr);
      continue;
    }
    packNames mine = packsOf(*decl);
    std::string key = packKey(mine);
    auto set = byPacks.find(key);
    if (set == byPacks.end()) {
      set = byPacks.emplace(std::move(key), packSet{}).first;
      if (!mine.empty()) set->second.sharing = users.origins(mine);
    }
    set->second.hosts.push_back(a.Hostname);
    ++set->second.left;
    order.push_back(&set->second);
  }
  std::vector<uint64_t> ids;
  // A sanction is offered to every receiver of its pack set: far more
  // lookups than ids.
  std::unordered_set<uint64_t> seen;
  for (size_t i = 0; i < agents->size(); ++i) {
    packSet* set = order[i];
    if (set == nullptr) continue;
    const std::string& host = (*agents)[i].Hostname;
    if (!set->missed) {
      // The store leaves each machine's own sanctions out of what it misses.
      auto missed = store_->MissingCopiesOf(set->hosts, set->sharing, now);
      if (!missed) {
        out.queued = static_cast<int64_t>(ids.size());
        out.err = std::unexpected(missed.error());
        return out;
      }
      set->missed = std::move(*missed);
    }
    const std::vector<uint64_t> missing = set->missed->Of(host);
    if (--set->left == 0) set->missed.reset();
    out.missing[host] = static_cast<int64_t>(missing.size());
    for (uint64_t id : missing) {
      if (seen.insert(id).second) ids.push_back(id);
    }
  }
  // Queued in their order, at most kRepairQueueRun a transaction: ingest
  // waits on the write lock for one of them, not for the whole fleet's.
  for (size_t from = 0; from < ids.size(); from += kRepairQueueRun) {
    const auto first = ids.begin() + static_cast<std::ptrdiff_t>(from);
    const auto last = ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), from + kRepairQueueRun));
    if (auto st = store_->QueueResend(std::vector<uint64_t>(first, last), now); !st) {
      out.err = st;
      break;
    }
    out.queued = static_cast<int64_t>(last - ids.begin());
  }
  if (out.queued > 0) Wake();
  return out;
}

}  // namespace mw::transport
