// Fleet sharing: whose sanctions each machine receives for which rules, its
// signature and cache, the enforcer flag, the sharing on record and the
// repair of missing copies.
#include <openssl/evp.h>

#include <set>

#include "agent/config/config.h"
#include "transport/server.h"

namespace mw::transport {

namespace {
constexpr timeutil::Duration kShareFor = 30 * timeutil::kSecond;
}  // namespace

std::shared_ptr<const config::Agent> Server::declarationIn(const std::shared_ptr<const config::Fleet>& f,
                                                           std::string_view host) {
  for (const auto& a : f->Agents) {
    if (a && a->Name == host) return a;
  }
  return defaultDeclaration(*f, host);
}

Result<store::SharingMap> Server::sharedWith(const std::shared_ptr<const config::Fleet>& f, std::string_view host) {
  store::SharingMap out;
  auto me = declarationIn(f, host);
  std::set<std::string, std::less<>> mine;
  for (const auto& p : me->Packs.Items) mine.insert(p.Name);
  if (mine.empty()) return out;

  std::map<std::string, const std::vector<std::string>*, std::less<>> packs;
  std::set<std::string, std::less<>> unshared;
  if (f->Defaults) {
    for (const auto& p : f->Defaults->Packs) {
      if (p) packs.emplace(p->Name, &p->Rules);
    }
    for (const auto& r : f->Defaults->Rules) {
      if (r && !r->Shared()) unshared.insert(r->Name);
    }
  }

  auto agents = store_->Agents();
  if (!agents) {
    log_.Error("listing agents", {{"err", agents.error().message()}});
    return std::unexpected(agents.error());
  }
  for (const auto& a : *agents) {
    if (a.Revoked || a.Hostname == host) continue;
    auto decl = declarationIn(f, a.Hostname);
    if (!decl->Fleet.Offers()) continue;
    std::map<std::string, bool> rules;
    for (const auto& use : decl->Packs.Items) {
      if (!mine.count(use.Name)) continue;
      auto it = packs.find(use.Name);
      if (it == packs.end()) continue;
      for (const auto& rule : *it->second) {
        if (!unshared.count(rule)) rules.emplace(rule, true);
      }
    }
    if (!rules.empty()) out.emplace(a.Hostname, std::move(rules));
  }
  return out;
}

std::string Server::sharedSig(const store::SharingMap& sharing) {
  if (sharing.empty()) return "";
  std::string text;
  for (const auto& [origin, rules] : sharing) {  // std::map: byte order
    text += origin;
    text += '\n';
    for (const auto& [rule, on] : rules) {
      text += ' ';
      text += rule;
      text += '\n';
    }
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr) != 1) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < 8 && i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

Result<std::shared_ptr<const sharedEntry>> Server::sharedFor(const std::shared_ptr<const config::Fleet>& f,
                                                             std::string_view host, const timeutil::Time& now) {
  if (auto e = shared_.Load(host); e && e->fleet == f && now.Sub(e->at) < kShareFor) return e;
  // A failed listing is not cached: an empty sharing recorded from it would
  // later read as a change and replay the whole history.
  auto allowed = sharedWith(f, host);
  if (!allowed) return std::unexpected(allowed.error());
  auto e = std::make_shared<sharedEntry>();
  e->fleet = f;
  e->at = now;
  e->sig = sharedSig(*allowed);
  e->allowed = std::move(*allowed);
  shared_.Store(host, e);
  return std::shared_ptr<const sharedEntry>(std::move(e));
}

store::SharingMap Server::SharedWith(std::string_view host) {
  auto f = Fleet();
  if (!declarationIn(f, host)->Fleet.Enforces()) return {};
  auto e = sharedFor(f, host, now_());
  return e ? (*e)->allowed : store::SharingMap{};
}

bool Server::anyoneEnforces() {
  auto f = Fleet();
  timeutil::Time now = now_();
  {
    std::lock_guard lock(persistMu_);
    if (!enforcersAt_.IsZero() && now.Sub(enforcersAt_) < kShareFor) return enforcers_;
  }
  bool any = false;
  if (auto agents = store_->Agents()) {
    for (const auto& a : *agents) {
      if (!a.Revoked && declarationIn(f, a.Hostname)->Fleet.Enforces()) {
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

void Server::noteSharing(const std::string& host, const store::SharingMap& sharing) {
  if (noted_.Load(host)) return;
  auto rec = store_->SharedMap(host);
  if (!rec) return;
  if (!rec->Map && rec->Target.empty()) {
    if (auto st = store_->SetSharedMap(host, sharing, ""); !st) {
      log_.Error("saving the sharing on record", {{"agent", host}, {"err", st.error().message()}});
      return;
    }
  }
  noted_.Store(host, std::make_shared<const bool>(true));
}

RepairResult Server::RepairSharing(const timeutil::Time& now) {
  RepairResult out;
  auto f = Fleet();
  auto agents = store_->Agents();
  if (!agents) {
    out.err = std::unexpected(agents.error());
    return out;
  }
  std::vector<uint64_t> ids;
  std::set<uint64_t> seen;
  for (const auto& a : *agents) {
    if (a.Revoked || !declarationIn(f, a.Hostname)->Fleet.Enforces()) continue;
    auto sharing = sharedWith(f, a.Hostname);
    if (!sharing) {
      out.queued = static_cast<int64_t>(ids.size());
      out.err = std::unexpected(sharing.error());
      return out;
    }
    auto missing = store_->MissingCopies(a.Hostname, *sharing, now);
    if (!missing) {
      out.queued = static_cast<int64_t>(ids.size());
      out.err = std::unexpected(missing.error());
      return out;
    }
    out.missing[a.Hostname] = static_cast<int64_t>(missing->size());
    for (uint64_t id : *missing) {
      if (seen.insert(id).second) ids.push_back(id);
    }
  }
  if (auto st = store_->QueueResend(ids, now); !st) {
    out.err = st;
    return out;
  }
  if (!ids.empty()) Wake();
  out.queued = static_cast<int64_t>(ids.size());
  return out;
}

}  // namespace mw::transport
