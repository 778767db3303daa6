// The caller's own routes: who it is, its preferences, its name, password and
// e-mail; and what the web console learns about the fleet around it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "timeutil/time.h"
#include "version/version.h"

namespace mw::config {
struct Fleet;
struct Public;
}  // namespace mw::config

namespace mw::api {

// Whether a fleet-wide exemption (an entry of the exemption files naming an
// ip or a range, neither asn, country nor paths, not past its until) covers
// the address at now. An address that does not parse is not exempt.
bool exemptEverywhere(const config::Fleet* fleet, const timeutil::Time& now, std::string_view address);

// The public page's address-detection URLs, by family ("ipv4", "ipv6"): the
// host form when a host is set, else the URL as written.
std::map<std::string, std::string> detectURLs(const config::Public& pub);
// Their origins (scheme://host), sorted, empty ones dropped.
std::vector<std::string> detectOrigins(const config::Public& pub);

// "dev" for a placeholder, else "major.minor.patch" (no build suffix).
std::string shownVersion(const version::Version& v);

}  // namespace mw::api
