// The version verdict, machine declarations and the bundle cache.
#include <memory>

#include "base/format.h"
#include "base/utf8.h"
#include "protocol/protocol.h"
#include "transport/server.h"

namespace mw::transport {

// The checks run from the agent's side to the controller's, and the first that fails decides. An
// agent below minAgent_ that also asks for a newer controller is therefore told only to upgrade
// itself.
Verdict Server::verdict(std::string_view agent_version, std::string_view min_controller) const {
  auto av = version::Parse(agent_version);
  if (!av) {
    // This message quotes the agent's own text, which need not be valid UTF-8, so it goes through
    // Utf8Clean. The later messages print only parsed versions.
    return {VerdictStatus::kAgentTooOld,
            protocol::Utf8Clean(Sprintf("agent version %q is not readable; this controller is %s",
                                        agent_version, version_.String()))};
  }
  if (av->OlderThan(minAgent_)) {
    return {VerdictStatus::kAgentTooOld,
            Sprintf("agent %s is too old for controller %s, which serves agents %s and newer — upgrade the agent",
                    av->String(), version_.String(), minAgent_.String())};
  }
  if (!min_controller.empty()) {
    auto need = version::Parse(min_controller);
    // A min_controller that does not parse leaves need empty, so the requirement is skipped and
    // the verdict stays kOK.
    if (need && version_.OlderThan(*need)) {
      return {VerdictStatus::kControllerTooOld,
              Sprintf("controller %s is too old for agent %s, which needs controller %s or newer — upgrade "
                      "the controller",
                      version_.String(), av->String(), need->String())};
    }
  }
  return {VerdictStatus::kOK, ""};
}

// Builds a declaration from the fleet's Controller section for a hostname. Fields not set here
// keep the defaults of config::Agent.
std::shared_ptr<const config::Agent> Server::defaultDeclaration(const config::Fleet& f,
                                                                std::string_view hostname) {
  auto a = std::make_shared<config::Agent>();
  const config::Controller& c = f.Controller;
  a->Name = std::string(hostname);
  a->Level = c.Level;
  a->State = c.AgentState.empty() ? "test" : c.AgentState;
  a->Lift = c.Lift;
  a->Reporting = c.Reporting;
  a->Packs = c.Packs;
  return a;
}

std::shared_ptr<const config::Agent> Server::Declaration(std::string_view hostname) const {
  return declarationIn(Fleet(), hostname);
}

Result<std::shared_ptr<const config::Bundle>> Server::Bundle(std::string_view hostname,
                                                             const version::Version& v) {
  // One fleet pointer serves both the declaration and the cache check. Calling Fleet() twice could
  // pair a declaration from one configuration with a bundle cached under another.
  auto f = Fleet();
  return bundle(f, *declarationIn(f, hostname), v);
}

namespace {
bool SameVersion(const version::Version& a, const version::Version& b) {
  return a.Major == b.Major && a.Minor == b.Minor && a.Patch == b.Patch && a.Dev == b.Dev &&
         a.Build == b.Build && a.Unnumbered == b.Unnumbered;
}
}  // namespace

Result<std::shared_ptr<const config::Bundle>> Server::bundle(const std::shared_ptr<const config::Fleet>& f,
                                                             const config::Agent& decl,
                                                             const version::Version& v) {
  // A hit needs the same fleet object, not an equal one, so a newly loaded fleet misses even when
  // its content is unchanged. An entry without a bundle holds only the revision, and the bundle is
  // then assembled again.
  if (auto e = bundles_.Load(decl.Name); e && e->bundle && e->fleet == f && SameVersion(e->version, v)) {
    return e->bundle;
  }
  // bundleMu_ is not held here, so two calls for one machine may both assemble. The later
  // keepBundle replaces the earlier entry and takes its bytes off the total.
  auto b = assemble_(*f, decl, v);
  if (!b) return std::unexpected(b.error());
  auto shared = std::make_shared<const config::Bundle>(std::move(*b));
  keepBundle(f, decl.Name, v, shared);
  return shared;
}

// Success with a null pointer means that the caller's revision is current and nothing need be
// sent, so callers must tell it apart from an error and from a bundle.
Result<std::shared_ptr<const config::Bundle>> Server::bundleUnless(const std::shared_ptr<const config::Fleet>& f,
                                                                   const config::Agent& decl,
                                                                   const version::Version& v,
                                                                   std::string_view have) {
  if (auto e = bundles_.Load(decl.Name); e && e->fleet == f && SameVersion(e->version, v)) {
    if (e->revision == have) {
      // The revision alone can answer the next call, so the bundle's memory is released.
      if (e->bundle) keepRevisionOnly(decl.Name, e);
      return std::shared_ptr<const config::Bundle>();
    }
  }
  auto b = bundle(f, decl, v);
  if (!b) return b;
  if ((*b)->Revision == have) {
    // The pointer comparison fails when keepBundle had no room for the bundle or another call has
    // replaced the entry. In both cases there is nothing of ours to release.
    if (auto e = bundles_.Load(decl.Name); e && e->bundle == *b) keepRevisionOnly(decl.Name, e);
    return std::shared_ptr<const config::Bundle>();
  }
  return b;
}

namespace {
size_t BundleSize(const config::Bundle& b) {
  size_t n = sizeof(config::Bundle) + b.Agent.size() + b.Revision.size();
  for (const auto& [path, bytes] : b.Files) n += path.size() + bytes.size() + 64;
  for (const auto& s : b.Rewritten) n += s.size() + 32;
  for (const auto& s : b.Notes) n += s.size() + 32;
  return n;
}
}  // namespace

void Server::keepBundle(const std::shared_ptr<const config::Fleet>& f, const std::string& name,
                        const version::Version& v, const std::shared_ptr<const config::Bundle>& b) {
  auto e = std::make_shared<bundleEntry>(bundleEntry{f, v, nullptr, b->Revision, 0});
  size_t size = BundleSize(*b);
  std::lock_guard lock(bundleMu_);
  // The replaced entry's bytes come off before the budget test. With a budget of 100, 90 in use
  // and 40 of those under this name, a bundle of 45 fits, since 50 + 45 is 95. One that does not
  // fit still leaves its revision, counted as 0 bytes.
  if (auto old = bundles_.Load(name)) bundleBytes_ -= old->bytes;
  if (bundleBytes_ + size <= bundleBudget_.load()) {
    e->bundle = b;
    e->bytes = size;
    bundleBytes_ += size;
  }
  bundles_.Store(name, std::move(e));
}

void Server::keepRevisionOnly(const std::string& name, const std::shared_ptr<const bundleEntry>& e) {
  std::lock_guard lock(bundleMu_);
  // Not when another sync replaced it meanwhile.
  if (bundles_.Load(name) != e) return;
  bundleBytes_ -= e->bytes;
  bundles_.Store(name, std::make_shared<bundleEntry>(bundleEntry{e->fleet, e->version, nullptr, e->revision, 0}));
}

void Server::clearBundles() {
  std::lock_guard lock(bundleMu_);
  bundles_.Clear();
  bundleBytes_ = 0;
}

size_t Server::bundleBytes() const {
  std::lock_guard lock(bundleMu_);
  return bundleBytes_;
}

}  // namespace mw::transport
