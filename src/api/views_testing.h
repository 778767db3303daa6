// Test helpers of the sanction views: a real agent link over the test's
// store whose machines' watched lists arrive through its sync handler, and
// geo databases written for the fixture's addresses.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/config/config.h"
#include "agent/geoip/resolver.h"
#include "agent/geoip/testwriter.h"
#include "config/fleet.h"
#include "http/handler.h"
#include "log/log.h"
#include "moatwarden/v1/agent.pb.h"
#include "store/store.h"
#include "transport/post_testing.h"
#include "transport/server.h"

namespace mw::api::testing {

namespace enc = agent::geoip::testwriter::enc;

// One watched entry as an agent sends it.
struct WatchSpec {
  std::string rule{}, value{};
  int count = 1, need = 5;
  int64_t first = 0, last = 0;  // Unix seconds
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> lines{};  // raw, fields
  std::string exempt{};
};

// A fleet of machines with the rules "ssh" and "web" on one pack; each
// machine's state as given ("enforce" or "detect-only").
inline std::shared_ptr<config::Fleet> MakeFleet(const std::map<std::string, std::string>& machines) {
  auto lib = std::make_shared<agent::config::Config>();
  for (const char* name : {"ssh", "web"}) {
    auto r = std::make_shared<agent::config::Rule>();
    r->Name = name;
    lib->Rules.push_back(r);
  }
  auto pack = std::make_shared<agent::config::Pack>();
  pack->Name = "base";
  pack->Rules = {"ssh", "web"};
  lib->Packs.push_back(pack);
  auto f = std::make_shared<config::Fleet>();
  f->Defaults = lib;
  f->Controller.Level = "normal";
  f->Controller.Packs.Items = {{"base", "", ""}};
  f->Controller.GeoIP.Source = "files";
  for (const auto& [name, state] : machines) {
    auto a = std::make_shared<config::Agent>();
    a->Name = name;
    a->State = state;
    a->Level = "normal";
    a->Reporting = "off";
    a->Packs.Items = {{"base", "", ""}};
    f->Agents.push_back(a);
  }
  return f;
}

// Sends host's whole watched list through the agent link's sync route, as
// the agent would, with credential cred.
inline void SyncWatched(transport::Server& link, const std::string& host, const std::string& cred,
                        const std::vector<WatchSpec>& entries) {
  moatwarden::v1::SyncRequest req;
  req.set_hostname(host);
  req.set_agent_version("0.1.0");
  req.mutable_enforcement()->set_state("enforce");
  for (const auto& e : entries) {
    auto* m = req.add_watched();
    m->set_rule(e.rule);
    m->set_threshold("5/10m");
    m->set_value(e.value);
    m->set_count(e.count);
    m->set_need(e.need);
    m->set_first_unix(e.first);
    m->set_last_unix(e.last);
    m->set_exempt(e.exempt);
    for (const auto& [raw, fields] : e.lines) {
      auto* l = m->add_lines();
      l->set_raw(raw);
      l->set_at_unix(e.last);
      for (const auto& [k, v] : fields) (*l->mutable_fields())[k] = v;
    }
  }
  auto sent = transport::testing::PostSync(link, host, cred, req);
  ASSERT_TRUE(sent) << sent.error().message();
}

// Country, AS and city databases: 192.0.2.0/24 is DE, AS3215 "Orange"
// (Berlin, region Land Berlin, 52.5 13.25); 198.51.100.0/24 FR, AS64500
// "Example Net" (Paris, region Paris); 203.0.113.0/24 NL, AS64501 without a
// city. Returns the resolver loaded from files under dir.
inline std::unique_ptr<agent::geoip::Resolver> MakeGeo(const std::string& dir) {
  using agent::geoip::testwriter::Writer;
  auto country = [](std::string_view iso) {
    return enc::Map({{"country", enc::Map({{"iso_code", enc::Str(iso)}})}});
  };
  auto as = [](uint32_t n, std::string_view org) {
    return enc::Map({{"autonomous_system_number", enc::U32(n)}, {"autonomous_system_organization", enc::Str(org)}});
  };
  auto city = [](std::string_view name, std::string_view region, double lat, double lon) {
    return enc::Map({{"city", enc::Map({{"names", enc::Map({{"en", enc::Str(name)}})}})},
                     {"subdivisions", enc::Arr({enc::Map({{"names", enc::Map({{"en", enc::Str(region)}})}})})},
                     {"location", enc::Map({{"latitude", enc::Dbl(lat)}, {"longitude", enc::Dbl(lon)}})}});
  };
  Writer c(6, 24), a(6, 28), t(6, 32);
  c.Meta("database_type", enc::Str("DBIP-Country-Lite"));
  a.Meta("database_type", enc::Str("DBIP-ASN-Lite"));
  t.Meta("database_type", enc::Str("DBIP-City-Lite"));
  for (Writer* x : {&c, &a, &t}) x->Meta("build_epoch", enc::U64(1714521600));
  c.Insert("192.0.2.0/24", country("DE"));
  c.Insert("198.51.100.0/24", country("FR"));
  c.Insert("203.0.113.0/24", country("NL"));
  a.Insert("192.0.2.0/24", as(3215, "Orange"));
  a.Insert("198.51.100.0/24", as(64500, "Example Net"));
  a.Insert("203.0.113.0/24", as(64501, "Third Net"));
  t.Insert("192.0.2.0/24", city("Berlin", "Land Berlin", 52.5, 13.25));
  t.Insert("198.51.100.0/24", city("Paris", "Paris", 48.85, 2.35));
  for (Writer* x : {&c, &a, &t}) x->AliasIPv4();
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::string p = dir + "/" + name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  };
  auto geo = std::make_unique<agent::geoip::Resolver>();
  auto cp = write("country.mmdb", c.Build()), ap = write("asn.mmdb", a.Build()), tp = write("city.mmdb", t.Build());
  EXPECT_TRUE(geo->Load(cp, ap));
  EXPECT_TRUE(geo->LoadCity(tp));
  EXPECT_TRUE(geo->Index());
  return geo;
}

}  // namespace mw::api::testing
