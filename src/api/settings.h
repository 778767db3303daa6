// The records of the configuration view and the settings pages, shared by
// their handlers and tests.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/fleet.h"
#include "json/reader.h"
#include "json/writer.h"

namespace mw::api {

// The summary of one configuration snapshot; members in this order, the
// optional ones left out when empty.
struct configOut {
  std::string root;
  int64_t parsers = 0, rules = 0, policies = 0, report_presets = 0, exemptions = 0, trust = 0,
          declared_agents = 0;
  std::string level, reporting;
  std::vector<std::string> reports_for;
  std::map<std::string, int64_t> reports_sent;
  std::string lift, sources_refresh, console_session, console_url;
  config::Identity reporter, reporter_effective;
  std::shared_ptr<const std::map<std::string, std::string>> revisions;
  std::vector<std::string> notes;

  void WriteJSON(json::Writer& w) const;
};

// The reporter block as the settings pages take it: {org, contact, domain}.
struct reporterIn {
  static constexpr std::string_view kJSONName = "api.reporterIn";
  std::string org, contact, domain;
  void DecodeJSON(json::Fields& f) {
    f.Field("org", org);
    f.Field("contact", contact);
    f.Field("domain", domain);
  }
};

// An identity as {org, contact, domain}.
void writeIdentity(json::Writer& w, const config::Identity& id);

}  // namespace mw::api
