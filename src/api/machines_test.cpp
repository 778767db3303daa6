// The machine views over a fixture fleet: what each kind of machine shows
// in the list and on its own page, the owner's narrowing, the memo, and
// the fleet summary.
#include <gtest/gtest.h>

#include "api/list_match_testing.h"
#include "api/machines_testing.h"
#include "store/upkeep.h"
#include "transport/server.h"

namespace mw::api {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ListsConsoleTest;
using testing::MachinesTest;
using namespace std::chrono_literals;

// A field of a machine's record: its value as JSON text, or absent.
struct Want {
  std::string key;
  std::string value;  // "" : the key is absent
};

// The helpers write straight into the fixture's store, so a test sets up the state first and then
// asks the handlers through Run. An ASSERT inside Seen or Rate leaves just that helper: the test
// itself goes on with the failure recorded.
class MachineViewsTest : public MachinesTest {
 protected:
  // Records host's last sync at now_ + after (seconds) from addr.
  void Seen(const std::string& host, int64_t after, const std::string& addr, const std::string& version,
            const std::string& revision, const std::string& enforcement = "") {
    auto st = store_->Seen(host, now_.Add(std::chrono::seconds(after)), addr, version, "", revision, enforcement);
    ASSERT_TRUE(st) << st.error().message();
  }
  void Rate(const std::string& value, int score, int reports) {
    store::Reputation r;
    r.Value = value;
    r.Score = score;
    r.Reports = reports;
    // One hour before now_, which is the 07:00:00Z that the expected checked_at values show.
    r.CheckedAt = now_.Add(-1h);
    ASSERT_TRUE(store_->SaveReputation(r));
  }
  // The revision the agent link would hand host at 0.4.1, the version most machines here report.
  // EXPECT instead of ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value; on failure the result is empty.
  std::string WantRevision(const std::string& host) {
    auto b = link_->Bundle(host, *version::Parse("0.4.1"));
    EXPECT_TRUE(b) << b.error().message();
    return b ? (*b)->Revision : "";
  }
  // Keyed by hostname so that a case can pick its record whatever the list's order. Two records of
  // one host would collapse into one here, so the later size check counts distinct names.
  std::map<std::string, json> ByHost(const json& list) {
    std::map<std::string, json> out;
    for (const auto& a : list) out[a["hostname"].get<std::string>()] = a;
    return out;
  }
};

TEST_F(MachineViewsTest, EachKindOfMachine) {
  // Taken before web1 reports, so that web1 can report exactly the revision it is expected to run
  // and come out as current without being pending.
  const std::string want = WantRevision("web1");
  Seen("web1", 10, "192.0.2.10", "0.4.1", want, R"({"state":"enforce","addresses":["192.0.2.10"]})");
  Seen("loose", 10, "203.0.113.9", "0.4.1", "");
  // Twelve machines on top of the five the fixture already holds; web1 and loose are among those
  // five and need no enrolment.
  for (const char* h : {"gone", "old", "nightly", "p120", "p121", "priv", "lo", "junk", "paris", "rep", "bare",
                        "badjson"}) {
    Enrol(h);
  }
  Seen("gone", 10, "198.51.100.7", "0.4.1", "");
  // Revoked after its report, so the record still has an address to place on the map: the list
  // must show FR and yet no reputation.
  ASSERT_TRUE(store_->Revoke("gone", "t", now_));
  Seen("old", 10, "192.0.2.20", "0.0.9", "");
  Seen("nightly", 10, "192.0.2.21", "nightly", "");
  // The reload was at now_: 120 s later a differing revision is still in
  // transit, 121 s later it is not.
  ASSERT_EQ(link_->ReloadedAt().Unix(), now_.Unix());
  Seen("p120", 120, "192.0.2.22", "0.4.1", "0123456789abcdef");
  Seen("p121", 121, "192.0.2.23", "0.4.1", "0123456789abcdef");
  Seen("priv", 10, "10.1.2.3", "0.4.1", "");
  Seen("lo", 10, "127.0.0.1", "0.4.1", "");
  Seen("junk", 10, "not an address", "0.4.1", "");
  Seen("paris", 10, "198.51.100.7", "0.4.1", "");
  // The middle address is padded with spaces on purpose: the expected reputation names it trimmed.
  // The list and the machine's own page both count three addresses for this machine.
  Seen("rep", 10, "192.0.2.30", "0.4.1", "", R"({"addresses":["198.51.100.8"," 203.0.113.8 ","10.0.0.1"]})");
  Seen("bare", 10, "192.0.2.31", "0.4.1", "");
  // The JSON breaks off after the bracket. The machine must still be listed, with the enforcement
  // member left out.
  Seen("badjson", 10, "192.0.2.32", "0.4.1", "", R"({"addresses":[)");
  // Ties of score go to more reports; an address never checked is never chosen.
  Rate("198.51.100.8", 40, 3);
  Rate("203.0.113.8", 40, 7);
  Rate("198.51.100.7", 90, 9);  // gone's and paris's: gone is revoked
  Ban("web1", "198.51.100.1/32");
  Ban("web1", "198.51.100.2/32");

  auto w = Run("handleAgents", "GET", "/v1/agents", "", Admin());
  ASSERT_EQ(w.status(), 200) << w.body();
  auto list = ByHost(Parsed(w));
  // Opens with the quote of a JSON string because it is compared with dump(), which keeps the
  // quotes. It is a prefix, so the rest of the sentence may change without breaking the test.
  const std::string problem = "\"agent old runs 0.0.9, which reads the configuration format of the 0.0.x releases";

  struct Case {
    std::string host;
    std::vector<Want> want;
  } cases[] = {
      {"web1",
       {{"name", "\"Web one\""}, {"group", "\"web\""}, {"declared", "true"}, {"current", "true"},
        {"want_revision", "\"" + want + "\""}, {"pending", ""}, {"active_bans", "2"}, {"country", "\"DE\""},
        {"city", "\"Berlin, Land Berlin\""}, {"lat", "52.5"}, {"lon", "13.25"},
        {"enforcement", R"({"addresses":["192.0.2.10"],"state":"enforce"})"}, {"state", "\"on\""},
        {"differs_from_defaults", ""}, {"addresses", ""}}},
      {"loose",
       {{"name", "\"loose\""}, {"group", ""}, {"declared", "false"}, {"offer_fleet", "true"},
        {"enforce_fleet", "true"}, {"state", "\"on\""}, {"lift", "\"owners\""}, {"config_revision", "\"\""},
        {"current", "false"}, {"pending", ""}, {"active_bans", "0"}, {"country", "\"NL\""}, {"city", ""}}},
      {"gone", {{"revoked", "true"}, {"reputation", ""}, {"country", "\"FR\""}}},
      {"old", {{"current", ""}, {"want_revision", ""}, {"pending", ""}}},
      {"nightly", {{"problem", ""}, {"current", "false"}}},
      {"p120", {{"current", "true"}, {"pending", "true"}}},
      {"p121", {{"current", "false"}, {"pending", ""}}},
      {"priv", {{"country", ""}, {"city", ""}, {"lat", ""}, {"lon", ""}}},
      {"lo", {{"country", ""}, {"city", ""}, {"lat", ""}, {"lon", ""}}},
      {"junk", {{"country", ""}, {"city", ""}, {"lat", ""}, {"lon", ""}}},
      {"paris", {{"country", "\"FR\""}, {"city", "\"Paris\""}, {"reputation", R"({"address":"198.51.100.7","checked_at":"2027-01-15T07:00:00Z","of":1,"reports":9,"score":90})"}}},
      {"rep", {{"reputation", R"({"address":"203.0.113.8","checked_at":"2027-01-15T07:00:00Z","of":3,"reports":7,"score":40})"}}},
      {"bare", {{"reputation", ""}, {"enforcement", ""}}},
      {"badjson", {{"enforcement", ""}}},
  };
  for (const auto& c : cases) {
    // Checked first because operator[] on the map would insert an empty record for a missing host,
    // and the absent-key cases would then pass on it.
    ASSERT_TRUE(list.contains(c.host)) << c.host;
    const json& a = list[c.host];
    for (const auto& f : c.want) {
      // An empty string stands for an absent key, not for an empty JSON string: that one is
      // written with its quotes, as in loose's config_revision.
      if (f.value.empty()) {
        EXPECT_FALSE(a.contains(f.key)) << c.host << "." << f.key << " = " << a.value(f.key, json()).dump();
      } else {
        // Has to be fatal: reading a missing key through operator[] of a const json is undefined.
        ASSERT_TRUE(a.contains(f.key)) << c.host << "." << f.key;
        // Compared as parsed values, so the order of members inside enforcement or reputation does
        // not matter here.
        EXPECT_EQ(a[f.key], json::parse(f.value)) << c.host << "." << f.key;
      }
    }
  }
  ASSERT_TRUE(list["old"].contains("problem"));
  // rfind with position 0 can match just at the start, so a result of 0 means "starts with".
  EXPECT_EQ(list["old"]["problem"].dump().rfind(problem, 0), 0u) << list["old"]["problem"];
  // Five from the fixture and the twelve enrolled above; the revoked machine is still counted.
  EXPECT_EQ(list.size(), 17u);

  // A machine's own page adds the rule differences and the addresses.
  w = Run("handleAgent", "GET", "/v1/agents/web1", "", Admin(), {{"host", "web1"}});
  ASSERT_EQ(w.status(), 200) << w.body();
  json web1 = Parsed(w);
  // The record's own order.
  std::vector<std::string> keys;
  // Parsed sorts an object's keys, so the body is parsed again with the type that keeps them as
  // they were sent.
  const auto ordered = nlohmann::ordered_json::parse(w.body());
  for (const auto& [k, v] : ordered.items()) keys.push_back(k);
  // The exact list also proves what is left out for a healthy machine: no pending, problem,
  // revoked or reputation member.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "hostname", "name", "group", "enrolled_at", "last_seen", "last_addr", "agent_version",
                      "config_revision", "current", "want_revision", "enforcement", "active_bans", "declared",
                      "level", "state", "offer_fleet", "enforce_fleet", "lift", "reporting", "differs_from_defaults",
                      "country", "city", "lat", "lon", "clock_skew", "addresses"}));
  ASSERT_TRUE(web1.contains("differs_from_defaults")) << web1;
  // The fixture sets the ssh rule of web1 to strict, and that override is the first difference
  // told.
  EXPECT_EQ(web1["differs_from_defaults"][0].get<std::string>().rfind("ssh: ", 0), 0u) << web1;
  // web1 connects from the same address it reports, and the two make one entry. No reputation was
  // saved for it, so score and reports are 0.
  EXPECT_EQ(web1["addresses"], json::parse(R"([{"agents":["web1"],"reports":0,"score":0,"value":"192.0.2.10"}])"));
  w = Run("handleAgent", "GET", "/v1/agents/rep", "", Admin(), {{"host", "rep"}});
  json rep = Parsed(w);
  ASSERT_EQ(rep["addresses"].size(), 3u) << rep;
  w = Run("handleAgent", "GET", "/v1/agents/gone", "", Admin(), {{"host", "gone"}});
  json gone = Parsed(w);
  EXPECT_EQ(gone["revoked"], true);
  EXPECT_FALSE(gone.contains("addresses"));
  EXPECT_FALSE(gone.contains("reputation"));
}

// The same two requests for three callers: the list is narrowed to the caller's machines, and a
// single page outside them answers 404.
TEST_F(MachineViewsTest, OwnersSeeTheirMachinesOnly) {
  struct Case {
    std::string name;
    principal p;
    std::string list;
    int web1, db1;
  } cases[] = {
      {"admin", Admin(), "", 200, 200},
      {"owner of web1", Owner({"web1"}), "web1", 200, 404},
      {"owner of nothing", Owner({}), "", 404, 404},
  };
  for (const auto& c : cases) {
    auto w = Run("handleAgents", "GET", "/v1/agents", "", c.p);
    ASSERT_EQ(w.status(), 200) << c.name;
    json list = Parsed(w);
    if (c.name == "owner of nothing") {
      // The raw body is compared, so an empty result has to be an empty array and not null.
      EXPECT_EQ(w.body(), "[]") << c.name;
    } else if (!c.list.empty()) {
      ASSERT_EQ(list.size(), 1u) << c.name;
      EXPECT_EQ(list[0]["hostname"], c.list) << c.name;
    } else {
      // The fixture's own machines, with none enrolled by this test.
      EXPECT_EQ(list.size(), 5u) << c.name;
    }
    for (auto [host, status] : {std::pair{"web1", c.web1}, {"db1", c.db1}}) {
      auto one = Run("handleAgent", "GET", std::string("/v1/agents/") + host, "", c.p, {{"host", host}});
      EXPECT_EQ(one.status(), status) << c.name << " " << host;
      if (status == 404) {
        // Word for word the answer for ghost below, so an owner cannot tell another's machine from
        // one that does not exist.
        EXPECT_EQ(one.body(), "{\"error\":\"no such agent enrolled\"}\n") << c.name;
      }
    }
  }
  auto w = Run("handleAgent", "GET", "/v1/agents/ghost", "", Admin(), {{"host", "ghost"}});
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "{\"error\":\"no such agent enrolled\"}\n");
}

TEST_F(MachineViewsTest, ListAndSummaryComeFromTheMemoWithinASecond) {
  Ban("web1", "198.51.100.1/32");
  // The second round starts with an answer that is not from the memo although the first round just
  // filled it for the list: each handler's answer is remembered apart.
  for (auto [handler, target] : {std::pair{"handleAgents", "/v1/agents"}, {"handleFleet", "/v1/fleet"}}) {
    auto first = Run(handler, "GET", target, "", Admin());
    ASSERT_EQ(first.status(), 200) << first.body();
    // A change meanwhile does not show: the second answer is the first.
    Ban("db1", "198.51.100.9/32");
    auto second = Run(handler, "GET", target, "", Admin());
    EXPECT_EQ(second.body(), first.body()) << handler;
    // Get gives an empty string for a header that was not set, so this checks that the first
    // answer was computed.
    EXPECT_EQ(first.header().Get("X-Moat-Memo"), "") << handler;
    EXPECT_EQ(second.header().Get("X-Moat-Memo"), "1") << handler;
    // Another caller is answered afresh.
    auto owner = Run(handler, "GET", target, "", Owner({"web1"}));
    // Same handler and target right after the admin's two calls, so the memo must tell callers
    // apart, or an owner would be shown the whole fleet.
    EXPECT_EQ(owner.header().Get("X-Moat-Memo"), "") << handler;
  }
}

TEST_F(MachineViewsTest, FleetSummaryWithoutListsApplier) {
  config::testing::WriteText(fs::path(conf_) / "exemptions-cli.yaml",
                             "- ip: 192.0.2.200\n- range: 198.51.100.128/25\n");
  // The exemptions file was written after the fixture loaded its tree, so it counts after this
  // reload.
  ASSERT_TRUE(s_.reload());
  Ban("web1", "198.51.100.1/32");
  Ban("web1", "198.51.100.2/32");
  Ban("db1", "198.51.100.1/32");
  Ban("db1", "198.51.100.3/32", "ssh", -60, 3600, 0);  // detected only
  auto w = Run("handleFleet", "GET", "/v1/fleet", "", Admin());
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.body(),
            R"({"banned_addresses":2,"banned_sanctions":3,"exempted":2,"list_blocks":0,"list_blocks_v4":0,)"
            R"("list_blocks_v6":0,"servers":2})");
}

// With the lists engine: the held published sets that block (the fetched
// feed and the offenders' set: 6 prefixes, 65,921 IPv4 addresses and
// 2^32 + 1 IPv6 /64s), and the entries of every list that exempts: the
// office's one, both scopes' two, Germany's four; the list never fetched
// adds nothing.
TEST_F(ListsConsoleTest, FleetSummaryCountsTheLists) {
  config::testing::WriteText(fs::path(conf_) / "exemptions-cli.yaml",
                             "- ip: 192.0.2.200\n- range: 198.51.100.128/25\n");
  ASSERT_TRUE(s_.reload());
  Ban("web1", "198.51.100.1/32");
  auto r = http::NewRequest("GET", "/v1/fleet");
  ASSERT_TRUE(r);
  http::ResponseWriter w;
  // This fixture has no Run helper, so the request is built by hand and the handler called
  // directly.
  s_.machinesHandler("handleFleet")(w, *r, Admin());
  ASSERT_EQ(w.status(), 200) << w.body();
  // Exempted is the file's 2 plus 1, 2 and 4 from the lists. The IPv6 count is 4294967296 + 1,
  // which does not fit in 32 bits and so guards the width of the sum.
  EXPECT_EQ(w.body(),
            R"({"banned_addresses":1,"banned_sanctions":1,"exempted":9,"list_blocks":6,"list_blocks_v4":65921,)"
            R"("list_blocks_v6":4294967297,"servers":1})");
}

}  // namespace
}  // namespace mw::api
