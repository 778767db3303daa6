// Networks, geo status and settings, daily statistics, one sanction and one
// offender, and network activity, over the fleet operations' fixture (a
// configuration tree on disk, the real agent link, the store).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "api/fleetops_testing.h"
#include "api/networks.h"
#include "api/reply.h"
#include "api/views_testing.h"
#include "geoip/dbip.h"
#include "lists/lists.h"

namespace mw::api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using timeutil::Time;
namespace enc = agent::geoip::testwriter::enc;

// A signed-in owner bound to the given machines, as opposed to the fixture's Admin(). perms maps
// an area to a level: with {"activity": "read"} alone, the tests below get a sanction's facts but
// not its log lines, and with an empty map the geo status shrinks to its enabled flag. The machine
// names are taken by value so that each can be moved into its resource.
principal Tenant(std::vector<std::string> machines, std::map<std::string, std::string> perms) {
  store::Owner o;
  o.Name = "acme";
  o.Permissions = std::move(perms);
  for (auto& m : machines) o.Resources.push_back({"machine", std::move(m)});
  return principal{"olga", "owner", false, std::move(o)};
}

// An AS database: AS 64510 "Nested Net" announcing 198.51.100.0/24,
// 198.51.101.0/24 and 2001:db8::/48; AS 65000+i "Filler i" announcing
// 10.0.i.0/24 for i below fillers.
std::unique_ptr<agent::geoip::Resolver> NetGeo(const std::string& dir, int fillers, bool index = true) {
  using agent::geoip::testwriter::Writer;
  // Encodes the record stored under a prefix. The two keys are the ones the MaxMind DB readers
  // look up for an AS, so a change of spelling here would leave the networks without number or
  // name.
  auto as = [](uint32_t n, std::string_view org) {
    return enc::Map({{"autonomous_system_number", enc::U32(n)}, {"autonomous_system_organization", enc::Str(org)}});
  };
  Writer a(6, 28);
  a.Meta("database_type", enc::Str("DBIP-ASN-Lite"));
  a.Meta("build_epoch", enc::U64(1714521600));
  a.Insert("198.51.100.0/24", as(64510, "Nested Net"));
  a.Insert("198.51.101.0/24", as(64510, "Nested Net"));
  a.Insert("2001:db8::/48", as(64510, "Nested Net"));
  for (int i = 0; i < fillers; ++i) a.Insert("10.0." + std::to_string(i) + ".0/24", as(65000 + i, "Filler " + std::to_string(i)));
  a.AliasIPv4();
  std::string p = dir + "/nets.mmdb";
  // The stream is a temporary: it is flushed and closed at the end of this statement, so the file
  // is complete when Load opens it below.
  std::ofstream(p, std::ios::binary) << a.Build();
  auto geo = std::make_unique<agent::geoip::Resolver>();
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this function
  // has to return the resolver.
  EXPECT_TRUE(geo->Load("", p));
  // With index false the databases are loaded but cannot be searched yet. The network search test
  // uses this to see the waiting answer, and then calls Index() itself.
  if (index) EXPECT_TRUE(geo->Index());
  return geo;
}

class Views2Test : public testing::FleetOpsTest {
 protected:
  // Calls one handler by name, without a router. The handler therefore reads its path values from
  // the map, not from target: a test may send "/v1/offenders/x" with value "nonsense", and the
  // latter is what gets judged. Query parameters do come from target.
  http::ResponseWriter Run(std::string_view handler, const std::string& target, const principal& p,
                           std::map<std::string, std::string> path = {}, std::string method = "GET",
                           std::string body = "") {
    auto r = http::NewRequest(method, target, std::move(body));
    EXPECT_TRUE(r) << target;
    for (auto& [k, v] : path) r->SetPathValue(k, v);
    http::ResponseWriter w;
    auto h = s_.viewsHandler(handler);
    EXPECT_TRUE(h) << handler;
    // An unknown name has already been recorded as a failure above. Skipping the call lets the
    // test go on and report instead of calling an empty handler.
    if (h) h(w, *r, p);
    // Whatever the handler put off until after its answer runs here, before the caller gets the
    // response, so that a test can look at the effects straight away.
    w.RunDeferred();
    return w;
  }
  // For answers that must be a 200. The parse is told not to throw: a body that is not JSON comes
  // back as a discarded value, and the caller's own checks then fail with the target already
  // named.
  json RunJSON(std::string_view handler, const std::string& target, const principal& p,
               std::map<std::string, std::string> path = {}) {
    auto w = Run(handler, target, p, std::move(path));
    EXPECT_EQ(w.status(), 200) << target << ": " << w.body();
    return json::parse(w.body(), nullptr, false);
  }
};

// ---- networks ----

TEST(PrefixTotalsTest, CountsAddressesAndSlash64s) {
  auto P = [](std::string_view s) { return *net::ParsePrefix(s); };
  auto c = prefixTotals({P("203.0.113.0/24"), P("2001:db8::/48")});
  // A /24 leaves 8 host bits, so 2^8 = 256 addresses. IPv6 is counted in /64 networks instead: a
  // /48 leaves 64 - 48 = 16 bits, so 2^16 = 65536.
  EXPECT_EQ(c.ipv4_addresses, 256u);
  EXPECT_EQ(c.ipv4_prefixes, 1);
  EXPECT_EQ(c.ipv6_networks, 65536u);
  EXPECT_EQ(c.ipv6_prefixes, 1);
  c = prefixTotals({P("2001:db8::/64"), P("2001:db8::1/128"), P("0.0.0.0/0")});
  // Each IPv6 prefix counts for at least one network, and overlaps are not merged: the /128 lies
  // inside the /64 beside it, yet the sum is 1 + 1 = 2.
  EXPECT_EQ(c.ipv6_networks, 2u);
  // The whole IPv4 space is 2^32, one more than 32 bits can hold, so both the total and the
  // expected value have to be 64 bits wide.
  EXPECT_EQ(c.ipv4_addresses, uint64_t{1} << 32);
  // A whole IPv6 space is more /64s than 64 bits count: the sum stops there.
  EXPECT_EQ(prefixTotals({P("::/0"), P("2001:db8::/48")}).ipv6_networks, UINT64_MAX);
  EXPECT_EQ(prefixSize(P("203.0.113.0/24")), 256);
  EXPECT_EQ(prefixSize(P("2001:db8::/48")), 65536);
  // Anything longer than a /64 is still one network, where a plain shift by 64 - 100 bits would be
  // negative.
  EXPECT_EQ(prefixSize(P("2001:db8::/100")), 1);
}

// Walks the two network views through the states of the database in order: none, loaded without an
// index, indexed. The order matters, since the 404 and 503 answers can only be seen before the
// next state is reached.
TEST_F(Views2Test, NetworkDetailAndSearch) {
  // The number is read before the databases are looked at.
  auto w = Run("handleNetwork", "/v1/networks/AS-1", Admin(), {{"asn", "AS-1"}});
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "{\"error\":\"an AS is a number: AS3215 or 3215\"}\n");
  w = Run("handleNetwork", "/v1/networks/1", Admin(), {{"asn", "1"}});
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "{\"error\":\"no ASN database is loaded (geoip in controller.yaml)\"}\n");
  EXPECT_EQ(Run("handleNetworkSearch", "/v1/networks", Admin()).status(), 404);

  auto geo = NetGeo(dir_, 15, false);
  // The server is handed a plain pointer while the test keeps ownership, so geo has to outlive the
  // requests made below.
  s_.geo = geo.get();
  // While the index is built the search waits; the detail works.
  w = Run("handleNetworkSearch", "/v1/networks?q=x", Admin());
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(w.body(), "{\"error\":\"the networks are being indexed — a moment\"}\n");
  for (std::string form : {"as64510", "AS64510", "64510"}) {
    auto j = RunJSON("handleNetwork", "/v1/networks/" + form, Admin(), {{"asn", form}});
    EXPECT_EQ(j["asn"], 64510) << form;
    EXPECT_EQ(j["name"], "Nested Net");
    EXPECT_EQ(j["ipv4_prefixes"], 2);
    // Two /24s of 256 addresses each. The IPv6 /48 is reported apart, as 65536 /64s, and adds
    // nothing to this number.
    EXPECT_EQ(j["ipv4_addresses"], 512);
    EXPECT_EQ(j["ipv6_networks"], 65536);
    EXPECT_EQ(j["prefixes"], json::array({"198.51.100.0/24", "198.51.101.0/24", "2001:db8::/48"}));
  }
  // A sign after the prefix, a number one past the largest 32-bit value (4294967295) and a text
  // without digits are each refused, not wrapped or read as 0.
  for (std::string bad : {"AS-3215", "4294967296", ""}) {
    EXPECT_EQ(Run("handleNetwork", "/v1/networks/x", Admin(), {{"asn", bad}}).status(), 400) << bad;
  }
  // An AS that announces nothing is no error: the view answers 200 with zeroes and an empty name.
  // The keys stand in alphabetical order because nlohmann sorts them when it parses, so this text
  // says nothing about the order the handler writes.
  auto j = RunJSON("handleNetwork", "/v1/networks/7", Admin(), {{"asn", "7"}});
  EXPECT_EQ(j.dump(),
            R"({"asn":7,"ipv4_addresses":0,"ipv4_prefixes":0,"ipv6_networks":0,"ipv6_prefixes":0,"name":"","prefix_count":0,"prefixes":[]})");

  ASSERT_TRUE(geo->Index());
  // Fifteen fillers and Nested Net make 16 networks, enough to show the default of 12. A limit
  // outside the range is replaced by the default and not clamped: 101 gives 12 rows, not 100.
  for (std::string limit : {"0", "101", "abc", ""}) {
    EXPECT_EQ(RunJSON("handleNetworkSearch", "/v1/networks?limit=" + limit, Admin()).size(), 12u) << limit;
  }
  EXPECT_EQ(RunJSON("handleNetworkSearch", "/v1/networks?limit=3", Admin()).size(), 3u);
  // The number asked for first, whatever the others announce.
  j = RunJSON("handleNetworkSearch", "/v1/networks?q=AS65003", Admin());
  ASSERT_FALSE(j.empty());
  EXPECT_EQ(j[0]["asn"], 65003);
  EXPECT_EQ(j[0]["name"], "Filler 3");
  // No match is an empty array, not null and not a 404.
  EXPECT_EQ(RunJSON("handleNetworkSearch", "/v1/networks?q=nothing+like+it", Admin()), json::array());
}

// ---- sanction detail and offender view ----

TEST_F(Views2Test, SanctionDetail) {
  uint64_t mine = Ban("web1", "192.0.2.7/32");
  uint64_t theirs = Ban("mail1", "192.0.2.8/32");
  // The evidence is written straight into its two tables: the line in one, the field parsed from
  // it in the other. The view has to join both to the sanction, and shows the field under facts.
  ASSERT_TRUE(store_->db().Exec("INSERT INTO evidence (sanction_id, at, raw) VALUES (?, ?, ?)",
                                {mine, now_.Unix(), "sshd: from 192.0.2.7 user root"}));
  ASSERT_TRUE(store_->db().Exec("INSERT INTO evidence_fields (sanction_id, name, value) VALUES (?, 'user', 'root')",
                                {mine}));
  auto w = Run("handleSanction", "/v1/sanctions/abc", Admin(), {{"id", "abc"}});
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "{\"error\":\"id is the fleet sequence, a number\"}\n");
  // All digits, so it passes as a number and fails only as an id that does not exist. The answer
  // repeats the text as it was typed, leading zero included.
  w = Run("handleSanction", "/v1/sanctions/0123", Admin(), {{"id", "0123"}});
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "{\"error\":\"no sanction 0123\"}\n");
  // A tenant gets for another machine's sanction what a missing id gets.
  auto tenant = Tenant({"web1"}, {{"activity", "read"}});
  // The second id lies well past the two sanctions banned above, so no row has it.
  std::string id = std::to_string(theirs), missing = std::to_string(theirs + 100);
  auto a = Run("handleSanction", "/v1/sanctions/" + id, tenant, {{"id", id}});
  auto b = Run("handleSanction", "/v1/sanctions/" + missing, tenant, {{"id", missing}});
  EXPECT_EQ(a.status(), 404);
  EXPECT_EQ(a.body(), "{\"error\":\"no sanction " + id + "\"}\n");
  EXPECT_EQ(b.body(), "{\"error\":\"no sanction " + missing + "\"}\n");

  id = std::to_string(mine);
  auto j = RunJSON("handleSanction", "/v1/sanctions/" + id, Admin(), {{"id", id}});
  EXPECT_EQ(j["evidence"][0]["raw"], "sshd: from 192.0.2.7 user root");
  EXPECT_EQ(j["facts"], json({{"user", "root"}}));
  // Without logs: the facts, not the lines.
  j = RunJSON("handleSanction", "/v1/sanctions/" + id, tenant, {{"id", id}});
  // The key is left out altogether. An empty list would read as a sanction that has no log lines.
  EXPECT_FALSE(j.contains("evidence"));
  EXPECT_EQ(j["facts"], json({{"user", "root"}}));
  EXPECT_FALSE(j.contains("lat"));
}

// One address seen from every side: banned under its bare and its /32 form, inside two wider
// ranges, ordered by hand and by the recidivism rule, and lifted. Starts and ends are given to Ban
// as seconds relative to now_, so a negative end is a ban that is already over.
TEST_F(Views2Test, OffenderView) {
  Ban("web1", "203.0.113.7", "ssh", -50);            // stored bare, as agents send it
  Ban("mail1", "203.0.113.0/24", "ssh", -100);       // an enclosing range
  Ban("web1", "203.0.0.0/16", "ssh", -200, 3600);    // the widest
  Ban("web1", "203.0.113.7/32", "web", -300, -10);   // ended
  Ban("eu1", "198.51.100.1/32");                     // another address
  ASSERT_TRUE(store_->AddOrderWithLines("", "203.0.113.7/32", 0, "root", "by hand", "", {}, {}, now_));
  ASSERT_TRUE(store_->AddOrderWithLines("web1", "203.0.113.7/32", 3600, "root", "", "ssh", {}, {}, now_));
  ASSERT_TRUE(store_->AddOrderWithLines("", "203.0.113.7/32", 86400, "recidivism", "", "", {}, {}, now_));
  ASSERT_TRUE(store_->db().Exec(
      "INSERT INTO lifts (agent, value, by, reason, created_at) VALUES ('web1', '203.0.113.7/32', 'root', 'ok', ?),"
      " ('mail1', '203.0.113.0/24', 'root', '', ?)",
      {now_.Unix() - 5, now_.Unix() - 6}));

  auto w = Run("handleOffender", "/v1/offenders/x", Admin(), {{"value", "nonsense"}});
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "{\"error\":\"\\\"nonsense\\\" is not an address or a range\"}\n");
  // Text with a slash is judged as a range, so a length past 32 gets the shorter message. Text
  // without one, as above, could have been either and is told so.
  w = Run("handleOffender", "/v1/offenders/x", Admin(), {{"value", "10.0.0.0/99"}});
  EXPECT_EQ(w.body(), "{\"error\":\"\\\"10.0.0.0/99\\\" is not a range\"}\n");

  auto j = RunJSON("handleOffender", "/v1/offenders/203.0.113.7", Admin(), {{"value", "203.0.113.7"}});
  // The bare address is answered in its canonical /32 form, and rows stored in either form are
  // found for it.
  EXPECT_EQ(j["value"], "203.0.113.7/32");
  EXPECT_EQ(j["banned"], true);
  std::vector<std::string> got;
  for (const auto& s : j["sanctions"]) got.push_back(s["agent"].get<std::string>() + " " + s["value"].get<std::string>());
  // The order is that of the starts, newest first: 50, 100, 200 and 300 seconds ago. The values
  // appear as they were stored, so the first row stays bare while the last keeps its /32.
  EXPECT_EQ(got, (std::vector<std::string>{"web1 203.0.113.7", "mail1 203.0.113.0/24", "web1 203.0.0.0/16",
                                           "web1 203.0.113.7/32"}));
  // web1 holds two bans in force, and is named once.
  EXPECT_EQ(j["where"], json::array({"web1", "mail1"}));
  // Three orders were stored for the address. The one made by "recidivism" is left out; its 86400
  // seconds would have read "1d", which is what the check on the durations looks for. A duration
  // of 0 reads "permanent".
  ASSERT_EQ(j["orders"].size(), 2u);
  std::set<std::string> durations;
  for (const auto& o : j["orders"]) durations.insert(o["duration"]);
  EXPECT_TRUE(durations.contains("permanent"));
  EXPECT_FALSE(durations.contains("1d"));
  // The lift of the enclosing /24 counts as well as that of the address itself. The newer one, 5
  // seconds old against 6, comes first.
  ASSERT_EQ(j["lifts"].size(), 2u);
  EXPECT_EQ(j["lifts"][0], json::parse(R"({"agent":"web1","by":"root","reason":"ok","at":")" +
                                        now_.Add(-5s).Format(timeutil::kRFC3339) + "\"}"));
  // Without a geo database no row is placed.
  for (const auto& s : j["sanctions"]) EXPECT_FALSE(s.contains("lat"));

  // A tenant: its machine's rows only, no orders, no lifts of others.
  j = RunJSON("handleOffender", "/v1/offenders/203.0.113.7", Tenant({"web1"}, {{"activity", "read"}}),
              {{"value", "203.0.113.7"}});
  // Of the four rows only mail1's /24 drops out; the ended ban on web1 still belongs to the
  // tenant's history.
  EXPECT_EQ(j["sanctions"].size(), 3u);
  EXPECT_EQ(j["where"], json::array({"web1"}));
  // The key is absent, not empty, for someone who may not see orders.
  EXPECT_FALSE(j.contains("orders"));
  EXPECT_EQ(j["lifts"].size(), 1u);

  // Host bits are cleared before the lookup: .9/24 is taken as .0/24.
  j = RunJSON("handleOffender", "/v1/offenders/203.0.113.9/24", Admin(), {{"value", "203.0.113.9/24"}});
  EXPECT_EQ(j["value"], "203.0.113.0/24");
  j = RunJSON("handleOffender", "/v1/offenders/192.0.2.99", Admin(), {{"value", "192.0.2.99"}});
  // A well-formed address nobody has banned is a 200. The empty where, orders and lifts are
  // dropped while sanctions stays as an empty list, so a reader can loop over it without a check.
  EXPECT_EQ(j, json::parse(R"({"value":"192.0.2.99/32","banned":false,"sanctions":[]})"));
}

TEST(NetipParsePrefixTest, Forms) {
  EXPECT_EQ(*netipParsePrefix("203.0.113.9/24"), "203.0.113.0/24");
  EXPECT_EQ(*netipParsePrefix("2001:db8::1/48"), "2001:db8::/48");
  // In turn: a length past 32, an address with a zone, a leading space, and an address with no
  // length at all. Nothing is trimmed or completed, and the message quotes the input exactly.
  for (std::string bad : {"203.0.113.9/33", "fe80::1%eth0/64", " 10.0.0.0/8", "10.0.0.0"}) {
    auto r = netipParsePrefix(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "\"" + bad + "\" is not a range");
  }
  EXPECT_EQ(*canonical("10.1.2.3/8"), "10.0.0.0/8");
}


// ---- geo status and settings ----

struct fakeFetcher : geoip::Downloads {
  std::vector<geoip::Edition> Editions() const override {
    return {{"country", "DB-IP country lite", "countries", "https://download.db-ip.com/x", true, 10, "2026-12"}};
  }
  mw::Status Refresh(std::stop_token stop) override {
    // Counted before the wait below, so a fetch that is stopped or fails still shows up as one
    // attempt.
    ++refreshes;
    if (block) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(5ms);
      // Reached only once the token asks for a stop. This text in an answer therefore proves that
      // the caller's time-out travelled down to the fetcher.
      return Fail("stopped");
    }
    return result;
  }
  geoip::HeldStatus Status() const override { return {"2026-12", Time::Unix(1'799'000'000).UTC()}; }
  // Atomic, so that the count can be read while a Refresh runs on another thread.
  std::atomic<int> refreshes{0};
  bool block = false;
  mw::Status result;
};

class GeoTest : public Views2Test {
 protected:
  void SetUp() override {
    Views2Test::SetUp();
    // Background tasks are collected instead of started. A test can then count them, and decides
    // itself when a fetch runs, which keeps a "fetch still pending" state in place for as long as
    // it needs one.
    s_.spawn = [this](std::string, std::function<void(std::stop_token)> task) { tasks_.push_back(std::move(task)); };
  }
  // An ASSERT in a helper leaves only the helper: after a failed reload the test is marked as
  // failed but carries on with the old configuration.
  void Reload() { ASSERT_TRUE(s_.reload()); }
  int64_t Audits(const std::string& target) {
    return Count("SELECT count(*) FROM audit WHERE action = 'geoip' AND target = '" + target + "'");
  }
  std::vector<std::function<void(std::stop_token)>> tasks_;
  fakeFetcher fetcher_;
};

TEST_F(GeoTest, StatusKeys) {
  // Two kinds of exemption on purpose: the one by country needs a geo database, the one by address
  // does not and must not be listed among the needs. web1 is written before eu1, so the order
  // expected later cannot come from the order of writing.
  config::testing::WriteText(std::filesystem::path(conf_) / "agents/web1.yaml",
                             "agent: web1\ngroup: web\nexemptions:\n  - country: NL\n    note: office\n  - ip: 10.0.0.1\n");
  config::testing::WriteText(std::filesystem::path(conf_) / "agents/eu1.yaml",
                             "agent: eu1\ngroup: web/eu\nexemptions:\n  - country: DE\n");
  Reload();
  s_.geo = nullptr;
  auto j = RunJSON("handleGeoIP", "/v1/geoip", Admin());
  EXPECT_EQ(j["enabled"], false);
  EXPECT_EQ(j["fetchable"], false);
  // The machines' exemptions come last, in the machines' order.
  ASSERT_GE(j["needed_by"].size(), 2u);
  const auto& needs = j["needed_by"];
  // Read from the end, since other parts of the fixture's configuration may put needs of their own
  // in front. A note, where there is one, is shown in brackets after the country.
  EXPECT_EQ(needs[needs.size() - 2], "exemption country DE on eu1");
  EXPECT_EQ(needs[needs.size() - 1], "exemption country NL (office) on web1");
  for (const auto& n : needs) EXPECT_EQ(n.get<std::string>().find("10.0.0.1"), std::string::npos);
  // Without permissions a tenant gets the flag alone. Comparing the whole text catches any key
  // that slips in.
  EXPECT_EQ(RunJSON("handleGeoIP", "/v1/geoip", Tenant({"web1"}, {})).dump(), R"({"enabled":false})");

  s_.GeoFetcher = &fetcher_;
  j = RunJSON("handleGeoIP", "/v1/geoip", Admin());
  EXPECT_EQ(j["fetchable"], true);
  EXPECT_EQ(j["city"], false);
  EXPECT_EQ(j["editions"][0]["key"], "country");
  EXPECT_EQ(j["editions"][0]["month"], "2026-12");
  for (const char* k : {"attribution", "licence", "publisher", "source"}) EXPECT_TRUE(j.contains(k)) << k;
  EXPECT_FALSE(j.contains("own_files"));

  // Loaded, fetched, with a city database.
  auto geo = testing::MakeGeo(dir_);
  s_.geo = geo.get();
  j = RunJSON("handleGeoIP", "/v1/geoip", Admin());
  EXPECT_EQ(j["enabled"], true);
  // Once a database is loaded nothing is waiting for one, so the list of needs goes away although
  // the exemptions are still configured.
  EXPECT_FALSE(j.contains("needed_by"));
  EXPECT_EQ(j["country_db"], "DBIP-Country-Lite");
  EXPECT_EQ(j["asn_db"], "DBIP-ASN-Lite");
  EXPECT_EQ(j["city_db"], "DBIP-City-Lite");
  // The edition and the time of the fetch come from the fetcher's Status(), while the database
  // names above come from the loaded files.
  EXPECT_EQ(j["edition"], "2026-12");
  EXPECT_EQ(j["fetched_at"], Time::Unix(1'799'000'000).UTC().Format(timeutil::kRFC3339));
  EXPECT_TRUE(j.contains("refresh"));
  EXPECT_TRUE(j.contains("built"));
  EXPECT_FALSE(j.contains("lists_follow"));  // no lists engine

  // The operator's own files: shown, never changed here.
  s_.GeoFetcher = nullptr;
  // The link's configuration is shared, so a copy is changed and handed over whole. Nothing is
  // written to disk here: only the running configuration names the operator's files.
  auto own = std::make_shared<config::Fleet>(*link_->Fleet());
  own->Controller.GeoIP.Country = "/srv/geo/country.mmdb";
  own->Controller.GeoIP.ASN = "/srv/geo/asn.mmdb";
  link_->Reload(own);
  j = RunJSON("handleGeoIP", "/v1/geoip", Admin());
  // Once one of the files is set all three keys are shown, an unset one as an empty string.
  EXPECT_EQ(j["own_files"].dump(), R"({"asn":"/srv/geo/asn.mmdb","city":"","country":"/srv/geo/country.mmdb"})");
  EXPECT_FALSE(j.contains("editions"));
  auto w = Run("handleGeoIPSettings", "/v1/geoip", Admin(), {}, "PATCH", R"({"city":true})");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "{\"error\":\"this controller runs databases of your own (geoip.country/asn in controller.yaml) — change them there\"}\n");
  w = Run("handleGeoIPRefresh", "/v1/geoip/refresh", Admin(), {}, "POST");
  EXPECT_EQ(w.status(), 400);
  EXPECT_NE(w.body().find("only the fetched DB-IP editions refresh here"), std::string::npos);
}

TEST_F(GeoTest, Settings) {
  s_.GeoFetcher = &fetcher_;
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  // The raw strings use the delimiter x because the messages themselves contain a bracket followed
  // by a quote, which would end a plain raw string early.
  const std::vector<Case> refused = {
      {"{}", 400, R"({"error":"nothing to set"})"},
      {R"({"source":"DBIP"})", 400, R"x({"error":"DBIP: the only fetched source is \"dbip\" (empty turns it off)"})x"},
      {R"({"source":"maxmind","city":true})", 400,
       R"x({"error":"maxmind: the only fetched source is \"dbip\" (empty turns it off)"})x"},
  };
  // The exact bytes of the file, compared again after the refusals: a setting that is turned down
  // must not touch it, not even its layout.
  const std::string before = Read("controller.yaml");
  for (const auto& c : refused) {
    auto w = Run("handleGeoIPSettings", "/v1/geoip", Admin(), {}, "PATCH", c.body);
    EXPECT_EQ(w.status(), c.status) << c.body;
    EXPECT_EQ(w.body(), c.answer + "\n") << c.body;
  }
  auto w = Run("handleGeoIPSettings", "/v1/geoip", Admin(), {}, "PATCH", R"({"town":1})");
  EXPECT_EQ(w.status(), 400);
  // An unknown key is refused instead of ignored. Only the start of the message is checked, as the
  // rest is the parser's own wording.
  EXPECT_TRUE(w.body().starts_with("{\"error\":\"malformed request: ")) << w.body();
  EXPECT_EQ(Read("controller.yaml"), before);

  // city false: written, audited, a fetch started, answered.
  w = Run("handleGeoIPSettings", "/v1/geoip", Admin(), {}, "PATCH", R"({"city":false})");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(json::parse(w.body()).dump(), R"({"city":false,"status":"fetching"})");
  EXPECT_NE(Read("controller.yaml").find("city: "), std::string::npos) << Read("controller.yaml");
  // Read from the link and not from the file: it shows that the handler itself reloaded the
  // configuration after writing it.
  EXPECT_EQ(link_->Fleet()->Controller.GeoIP.City, "off");
  EXPECT_EQ(Audits("city"), 1);
  EXPECT_EQ(tasks_.size(), 1u);
  // Another change while that fetch waits starts none.
  w = Run("handleGeoIPSettings", "/v1/geoip", Admin(), {}, "PATCH", R"({"source":"dbip"})");
  EXPECT_EQ(json::parse(w.body()).dump(), R"({"source":"dbip","status":"fetching"})");
  EXPECT_EQ(tasks_.size(), 1u);
  // Runs the waiting fetch by hand, with a default token that never asks for a stop. Only after it
  // has finished may a further change queue the next one, which the count of 2 below shows.
  tasks_[0](std::stop_token());
  EXPECT_EQ(fetcher_.refreshes, 1);
  w = Run("handleGeoIPSettings", "/v1/geoip", Admin(), {}, "PATCH", R"({"city":true})");
  EXPECT_EQ(tasks_.size(), 2u);
  // An empty source turns fetching off and starts none (the city goes with
  // it: the loader keeps "on" for the fetched source).
  w = Run("handleGeoIPSettings", "/v1/geoip", Admin(), {}, "PATCH", R"({"source":"","city":false})");
  EXPECT_EQ(json::parse(w.body()).dump(), R"({"city":false,"source":"","status":"off"})");
  EXPECT_EQ(tasks_.size(), 2u);
  // One for setting "dbip" and one for emptying it. The changes of city are audited under their
  // own target and do not add to this.
  EXPECT_EQ(Audits("source"), 2);
  EXPECT_EQ(link_->Fleet()->Controller.GeoIP.Source, "");

  // A refused reload puts the bytes back and audits nothing.
  const std::string kept = Read("controller.yaml");
  // Makes the next reload fail after the new file has been written, the one case in which the
  // handler has to undo its own write.
  refuse_ = [] { return true; };
  w = Run("handleGeoIPSettings", "/v1/geoip", Admin(), {}, "PATCH", R"({"source":"dbip"})");
  EXPECT_EQ(w.status(), 422);
  EXPECT_EQ(Read("controller.yaml"), kept);
  EXPECT_EQ(Audits("source"), 2);
}

TEST_F(GeoTest, RefreshAnswersItsFailure) {
  agent::geoip::Resolver held;
  geoip::DBIP dbip;
  dbip.Dir = dir_ + "/geoip";
  dbip.Resolver = &held;
  dbip.Now = [this] { return now_; };
  // Every download fails at once, so the real fetcher runs its whole path without a network.
  dbip.Client = [](const std::string&, std::stop_token) -> Result<geoip::FetchResponse> {
    return Fail("connection refused");
  };
  s_.GeoFetcher = &dbip;
  auto w = Run("handleGeoIPRefresh", "/v1/geoip/refresh", Admin(), {}, "POST");
  ASSERT_EQ(w.status(), 200) << w.body();
  auto j = json::parse(w.body());
  // A failed fetch is still a 200: the answer carries the error next to the editions, so the page
  // can show both. Nothing was changed, hence no audit row.
  EXPECT_NE(j["error"].get<std::string>().find("connection refused"), std::string::npos) << j.dump();
  EXPECT_EQ(j["editions"].size(), 3u);
  EXPECT_EQ(Count("SELECT count(*) FROM audit WHERE action = 'geoip'"), 0);

  // The time-out stops the fetch through its stop token.
  s_.GeoFetcher = &fetcher_;
  fetcher_.block = true;
  // The time-out is far below the 5 seconds allowed further down, which leaves a slow machine
  // plenty of room and still catches a handler that waits for ever.
  s_.geoRefreshTimeout = 50ms;
  auto began = std::chrono::steady_clock::now();
  w = Run("handleGeoIPRefresh", "/v1/geoip/refresh", Admin(), {}, "POST");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_EQ(json::parse(w.body())["error"], "stopped");
}

// A failed fetch leaves the databases as they were, yet lists naming an AS
// or a country must still be resolved again: the pass runs either way.
TEST_F(GeoTest, RefreshRunsTheListsPassAfterAFailedFetch) {
  config::testing::WriteText(std::filesystem::path(conf_) / "lists/office.yaml",
                             "list: office\nprefixes: [192.0.2.0/25]\nblock: fleet\n");
  Reload();
  lists::Applier lists;
  lists.Store = store_.get();
  lists.Fleet = [this] { return link_->Fleet(); };
  lists.State = dir_ + "/state";
  lists.Now = [this] { return now_; };
  s_.Lists = &lists;
  // No pass has run yet. Without this check the time compared at the end could have been there
  // from the start.
  ASSERT_TRUE(lists.StatusOf("office").At.IsZero());

  fetcher_.result = Fail("connection refused");
  s_.GeoFetcher = &fetcher_;
  auto w = Run("handleGeoIPRefresh", "/v1/geoip/refresh", Admin(), {}, "POST");
  // lists is a local of this test, and the ASSERT below may return early, so the server's pointer
  // is cleared first.
  s_.Lists = nullptr;
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(json::parse(w.body())["error"], "connection refused");
  EXPECT_EQ(fetcher_.refreshes, 1);
  // The pass stamps the list with the clock it was given, so equality with now_ shows that it ran
  // within this request, after the fetch had failed.
  EXPECT_EQ(lists.StatusOf("office").At, now_);
  EXPECT_EQ(lists.StatusOf("office").Entries, 1);
}

// ---- statistics ----

TEST_F(Views2Test, StatsFormsAndMemo) {
  Time wall = Time::Unix(1'900'000'000);
  // Two clocks are at work: this one ages the memo, while now_ decides which days are counted.
  // wall is captured by reference, so moving it below ages the answers without shifting the days.
  s_.statsClock = [&] { return wall; };
  const int64_t today = now_.Unix() / 86400;
  ASSERT_TRUE(store_->db().Exec(
      "INSERT INTO daily (day, kind, key, label, n) VALUES (?, 'country', 'NL', '', 3), (?, 'asn', '64500', 'Example', 2)",
      {today, today - 2}));
  // 0 and 401 lie just outside the accepted range. As with the other limits, a bad value gives the
  // default and not the nearest bound.
  for (std::string days : {"0", "401", "abc"}) {
    auto j = RunJSON("handleStats", "/v1/stats?days=" + days + "&top=0", Admin());
    EXPECT_EQ(j["days"], 30) << days;
    EXPECT_EQ(j["top"], 50) << days;
  }
  auto w = Run("handleStats", "/v1/stats?days=3&top=10", Admin());
  ASSERT_EQ(w.status(), 200);
  auto j = json::parse(w.body());
  // The days run from oldest to newest and end today: with three days, NL's 3 of today lands last,
  // and the AS's 2 of two days ago lands first. An empty label is left out of the row.
  EXPECT_EQ(j["kinds"]["country"][0], json::parse(R"({"key":"NL","n":3,"days":[0,0,3]})"));
  EXPECT_EQ(j["kinds"]["asn"][0], json::parse(R"({"key":"64500","label":"Example","n":2,"days":[2,0,0]})"));
  // Checked on the raw text, because parsing sorts the keys and would hide the order in which they
  // are written.
  EXPECT_NE(w.body().find(R"("kinds":{"agent":[],"asn":[{"key":"64500","label":"Example","n":2,"days":[2,0,0]}])"),
            std::string::npos)
      << w.body();
  EXPECT_EQ(j["kinds"]["rule"], json::array());
  EXPECT_EQ(w.body().find('\n'), std::string::npos);  // compact
  // Within a minute the same bytes, though the counts moved; apart by key.
  ASSERT_TRUE(store_->db().Exec("UPDATE daily SET n = 9 WHERE key = 'NL'", {}));
  wall = wall.Add(59s);
  EXPECT_EQ(Run("handleStats", "/v1/stats?days=3&top=10", Admin()).body(), w.body());
  EXPECT_NE(Run("handleStats", "/v1/stats?days=3&top=11", Admin()).body(), w.body());
  // That makes 60 seconds in all since the first answer: the memo is good for less than a full
  // minute, so this request counts again and sees the 9.
  wall = wall.Add(1s);
  EXPECT_NE(Run("handleStats", "/v1/stats?days=3&top=10", Admin()).body().find("\"n\":9"), std::string::npos);

  // However many keys are asked for, at most 64 answers are kept, the
  // network browser's among them.
  {
    // Held only within this block: the requests that follow use the same memo, and would wait for
    // ever if the lock were still taken.
    std::lock_guard lock(s_.statsMu);
    s_.stats["browse|x"] = Server::statsMemo{wall, "{}"};
  }
  // A hundred different keys, more than may be kept. The bound is checked after each request and
  // not just at the end, so the map may not overshoot in between either.
  for (int top = 1; top <= 100; ++top) {
    Run("handleStats", "/v1/stats?days=1&top=" + std::to_string(top), Admin());
    std::lock_guard lock(s_.statsMu);
    ASSERT_LE(s_.stats.size(), Server::kStatsEntries);
  }
  // Stale ones go at the next store.
  wall = wall.Add(61s);
  Run("handleStats", "/v1/stats?days=2&top=2", Admin());
  std::lock_guard lock(s_.statsMu);
  // 61 seconds on, every older answer is stale, the network browser's too, and storing this one
  // clears them: it alone is left.
  EXPECT_EQ(s_.stats.size(), 1u);
}

// ---- network activity ----

TEST(SinceParamTest, Forms) {
  const Time now = Time::Unix(1'800'000'000);
  // No value means the last 30 days, which is 720 hours.
  EXPECT_EQ(sinceParam("", now)->start, now.Add(-720h));
  EXPECT_TRUE(sinceParam("all", now)->all);
  EXPECT_EQ(sinceParam("2w", now)->start, now.Add(-14 * 24h));
  EXPECT_EQ(sinceParam("12h", now)->start, now.Add(-12h));
  EXPECT_EQ(sinceParam("2026-01-01T00:00:00Z", now)->start, Time::Unix(1767225600));
  // A span must be positive, so zero is refused along with the negative one, and "all" counts in
  // lower case only.
  for (std::string bad : {"-5d", "yesterday", "ALL", "0s"}) EXPECT_FALSE(sinceParam(bad, now)) << bad;
}

TEST(PrefixHoldersTest, InnermostWithinEightBack) {
  auto P = [](std::string_view s) { return *net::ParsePrefix(s); };
  auto A = [](std::string_view s) { return *net::ParseAddr(s); };
  std::vector<net::Prefix> announced = {P("198.51.100.0/24"), P("198.51.0.0/16"), P("2001:db8::/32"),
                                        P("2001:db8:1::/48")};
  prefixHolders h(announced);
  EXPECT_EQ(h.holder(A("198.51.100.5"))->String(), "198.51.100.0/24");
  EXPECT_EQ(h.holder(A("198.51.7.1"))->String(), "198.51.0.0/16");
  EXPECT_EQ(h.holder(A("2001:db8:1::9"))->String(), "2001:db8:1::/48");
  EXPECT_EQ(h.holder(A("2001:db8:2::9"))->String(), "2001:db8::/32");
  EXPECT_EQ(h.holder(A("203.0.113.1")), nullptr);
  // Lower than every announced prefix, so there is nothing in front of it to look at.
  EXPECT_EQ(h.holder(A("10.0.0.1")), nullptr);
  // Nine prefixes between the /16 and an address past them: out of reach.
  for (int i = 1; i <= 9; ++i) announced.push_back(P("198.51." + std::to_string(100 + i) + ".0/24"));
  prefixHolders far(announced);
  // The /16 does hold this address, but in sorted order the ten /24s from .100 to .109 stand
  // between them, and the search gives up after eight. The answer is then null, as for an address
  // nobody announces.
  EXPECT_EQ(far.holder(A("198.51.200.1")), nullptr);
  EXPECT_EQ(far.holder(A("198.51.109.1"))->String(), "198.51.109.0/24");
}

TEST_F(Views2Test, NetworkActivity) {
  auto w = Run("handleNetworkActivity", "/v1/networks/x/activity", Admin(), {{"asn", "x"}});
  EXPECT_EQ(w.body(), "{\"error\":\"an AS is a number: AS3215 or 3215\"}\n");
  // Asked before any database is loaded, to pin the order of the checks: the AS number, then addr,
  // then the database, and since last.
  w = Run("handleNetworkActivity", "/v1/networks/1/activity?addr=bad", Admin(), {{"asn", "1"}});
  EXPECT_EQ(w.body(), "{\"error\":\"addr is an address\"}\n");
  w = Run("handleNetworkActivity", "/v1/networks/1/activity?since=bad", Admin(), {{"asn", "1"}});
  EXPECT_EQ(w.status(), 404);  // the databases before since
  w = Run("handleAddressNetwork", "/v1/addresses/x/network", Admin(), {{"addr", "x"}});
  EXPECT_EQ(w.body(), "{\"error\":\"an address\"}\n");

  auto geo = NetGeo(dir_, 1);
  s_.geo = geo.get();
  w = Run("handleNetworkActivity", "/v1/networks/1/activity?since=-5d", Admin(), {{"asn", "1"}});
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "{\"error\":\"since: a duration (30d), an RFC 3339 time, or all\"}\n");
  w = Run("handleAddressNetwork", "/v1/addresses/203.0.113.1/network", Admin(), {{"addr", "203.0.113.1"}});
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "{\"error\":\"no network known for this address\"}\n");

  // A quiet AS: no rows, every prefix quiet.
  auto j = RunJSON("handleNetworkActivity", "/v1/networks/65000/activity", Admin(), {{"asn", "65000"}});
  EXPECT_EQ(j["prefixes"], json::array());
  EXPECT_EQ(j["quiet_prefixes"], 1);
  EXPECT_EQ(j["since"], now_.Add(-720h).Format(timeutil::kRFC3339));

  // Five sanctions of one AS: two machines on the same address, one ended on an address outside
  // the announced prefixes, one on a whole /24, and one that began 40 days ago.
  Ban("web1", "198.51.100.7", "ssh", -60, 3600, 1, "active", "NL", 64510);
  Ban("mail1", "198.51.100.7", "ssh", -70, 3600, 1, "active", "NL", 64510);
  Ban("web1", "198.51.7.1", "ssh", -80, -10, 1, "active", "NL", 64510);
  Ban("web1", "198.51.100.0/24", "ssh", -90, 3600, 1, "active", "NL", 64510);
  Ban("web1", "198.51.7.2", "ssh", -40 * 86400, -10, 1, "active", "NL", 64510);  // before the 30 days
  // An IPv4 address written in its IPv6-mapped form is looked up, and answered, as the plain IPv4
  // address.
  j = RunJSON("handleAddressNetwork", "/v1/addresses/::ffff:198.51.100.7/network", Admin(),
              {{"addr", "::ffff:198.51.100.7"}});
  EXPECT_EQ(j["asn"], 64510);
  EXPECT_EQ(j["name"], "Nested Net");
  EXPECT_EQ(j["sanctions"], 4);
  EXPECT_EQ(j["addresses"], 3);
  EXPECT_EQ(j["banned_now"], 3);
  // 198.51.7.1 lies in no announced prefix: the totals only.
  ASSERT_EQ(j["prefixes"].size(), 1u);
  EXPECT_EQ(j["prefixes"][0]["prefix"], "198.51.100.0/24");
  EXPECT_EQ(j["prefixes"][0]["addresses"], 2);
  EXPECT_EQ(j["prefixes"][0]["sanctions"], 3);
  EXPECT_EQ(j["prefixes"][0]["size"], 256);
  EXPECT_EQ(j["quiet_prefixes"], 2);
  // The range counts toward the address it holds.
  EXPECT_EQ(j["address"]["prefix"], "198.51.100.7");
  // Its own two bans plus the one on the /24 around it.
  EXPECT_EQ(j["address"]["sanctions"], 3);
  EXPECT_EQ(j["address"]["size"], 1);
  EXPECT_EQ(j["containing"]["prefix"], "198.51.100.0/24");
  // IPv4 addresses and IPv6 /64s added into one figure: 512 + 65536 = 66048.
  EXPECT_EQ(j["total_size"], 256 + 256 + 65536);

  j = RunJSON("handleNetworkActivity", "/v1/networks/AS64510/activity?since=all&addr=2001:db8::5", Admin(),
              {{"asn", "AS64510"}});
  EXPECT_FALSE(j.contains("since"));
  // Without a lower bound the ban of 40 days ago joins the four, and there is no since to report.
  EXPECT_EQ(j["sanctions"], 5);
  // The address's prefix has no activity: a bare containing row.
  EXPECT_EQ(j["containing"],
            json::parse(R"({"prefix":"2001:db8::/48","sanctions":0,"addresses":0,"hits":0,"banned_now":0,"counting_addresses":0,"counting_hits":0})"));
  EXPECT_EQ(j["address"]["size"], 1);
}

TEST_F(Views2Test, PrefixSanctions) {
  // This view takes the bare number only: "AS1" is refused here though the network detail accepts
  // that form. An absent prefix and an address without a length get the same answer.
  for (auto [asn, p, want] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"AS1", "198.51.100.0/24", "an AS number"},
           {"1", "", "p: a prefix, as 203.0.113.0/24"},
           {"1", "198.51.100.0", "p: a prefix, as 203.0.113.0/24"}}) {
    auto w = Run("handlePrefixSanctions", "/v1/networks/x/sanctions?p=" + p, Admin(), {{"asn", asn}});
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(w.body(), "{\"error\":\"" + want + "\"}\n");
  }
  auto w = Run("handlePrefixSanctions", "/v1/networks/1/sanctions?p=10.0.0.0/8&since=yesterday", Admin(),
               {{"asn", "1"}});
  EXPECT_EQ(w.body(), "{\"error\":\"since: a duration (30d), an RFC 3339 time, or all\"}\n");
  // i stays below 250, so these are 205 different addresses, .0 to .204: five more than the 200
  // rows returned by default.
  for (int i = 0; i < 205; ++i) Ban("web1", "198.51.100." + std::to_string(i % 250), "ssh", -60 - i, 3600, 1, "active", "NL", 64510);
  Ban("web1", "198.51.7.1", "ssh", -60, 3600, 1, "active", "NL", 64510);
  // A limit that is zero, too large or missing gives the default of 200. The prefix is sent with
  // host bits set and comes back masked.
  for (std::string limit : {"0", "5000", ""}) {
    auto j = RunJSON("handlePrefixSanctions", "/v1/networks/64510/sanctions?p=198.51.100.9/24&limit=" + limit,
                     Admin(), {{"asn", "64510"}});
    EXPECT_EQ(j["prefix"], "198.51.100.0/24");
    EXPECT_EQ(j["sanctions"].size(), 200u) << limit;
    EXPECT_EQ(j["blocked"], nullptr);
    EXPECT_EQ(j["sampled"], false);
  }
  auto j = RunJSON("handlePrefixSanctions", "/v1/networks/64510/sanctions?p=198.51.7.0/24&limit=5", Admin(),
                   {{"asn", "64510"}});
  // The 205 bans of the neighbouring /24 share the AS but not the prefix, so they must not fill
  // the five places asked for.
  ASSERT_EQ(j["sanctions"].size(), 1u);
  EXPECT_EQ(j["sanctions"][0]["value"], "198.51.7.1");
}

}  // namespace
}  // namespace mw::api
