// One cached list of the enrolled, non-revoked machines for the sharing
// and the fleet-enforcer memo: a large fleet would otherwise list every
// machine once per receiver per half minute.
#include "transport/server.h"

namespace mw::transport {

namespace {
constexpr timeutil::Duration kHostsFor = 10 * timeutil::kSecond;
}  // namespace

Result<std::shared_ptr<const std::vector<std::string>>> Server::enrolledHosts(bool fresh) {
  const timeutil::Time now = now_();
  if (!fresh) {
    std::lock_guard lock(hostsMu_);
    if (hosts_ && now.Sub(hostsAt_) < kHostsFor && now.Sub(hostsAt_) >= timeutil::Duration(0)) return hosts_;
  }
  auto listed = store_->enrolledHostnames();
  if (!listed) return std::unexpected(listed.error());
  auto hosts = std::make_shared<const std::vector<std::string>>(std::move(*listed));
  std::lock_guard lock(hostsMu_);
  hosts_ = hosts;
  hostsAt_ = now;
  return hosts;
}

void Server::forgetHosts() {
  std::lock_guard lock(hostsMu_);
  hosts_.reset();
}

}  // namespace mw::transport
