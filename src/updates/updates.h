// The daily release check: asks the project forge for the newest release of
// the controller and of the agent and keeps the answers in memory for the
// console. Nothing is stored, downloaded or installed.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "timeutil/time.h"

namespace mw::http {
class Client;
}
namespace mw::log {
class Logger;
}
namespace mw::json {
class Writer;
}

namespace mw::updates {

// The repositories asked, in this order.
inline constexpr const char* kControllerRepo = "moatwarden-controller";
inline constexpr const char* kAgentRepo = "moatwarden-agent";

struct Release {
  std::string Tag;
  std::string URL;  // the release page; "" unless an absolute http(s) address
  bool Pre = false;
  timeutil::Time At;       // published
  timeutil::Time Checked;  // when this check received it, UTC
  // {"tag", "url", "prerelease", "published_at", "checked_at"}.
  void WriteJSON(json::Writer& w) const;
};

struct Latest {
  Release release;
  bool known = false;
  bool newer = false;  // than the running version
};

class Checker {
 public:
  // The forge's interface without a trailing "/"; empty: the build's
  // address, and when that is empty too no request is ever made.
  std::string Base;
  // The repositories' owner; empty: "Moatwarden".
  std::string Org;
  const log::Logger* Log = nullptr;           // none: nothing is logged
  std::shared_ptr<const http::Client> Client;  // none: 20 s time-out per check

  // Checks at once, then 24 hours after each check ends, until stop.
  void Run(std::stop_token stop);
  // Asks both repositories once and records what they answered; a body over
  // 1 MiB, bad JSON or an empty list gives no result and no error text.
  void Check(std::stop_token stop = {});
  // The last known release of repo and whether it is newer than running.
  updates::Latest Latest(std::string_view repo, std::string_view running) const;
  // The first failure of the last check; "" when it met none.
  std::string Error() const;

  // The built-in address of this build ("" when none).
  static std::string_view BuiltInBase();

 private:
  mutable std::shared_mutex mu_;  // guards latest_ and err_
  std::map<std::string, Release, std::less<>> latest_;
  std::string err_;
};

}  // namespace mw::updates
