/*
 * Exercises the API's read views end to end and in pieces: the sanctions list, delta replies,
 * watched addresses, facets and series. Most tests put rows into a temporary store or sync watched
 * lists over the agent link, then send a request in process to the handler and check the JSON that
 * comes back. Others call the server's filter, delta and walk functions, or the small helpers,
 * directly. Store writes, link and server share one hand-moved clock, so ages, expiry and memo
 * times are exact. Data has to be recorded before the request that should see it, since a repeated
 * URL can be answered from a memo.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/server.h"
#include "api/views.h"
#include "api/views_testing.h"
#include "net/url.h"
#include "reporting/reporter.h"
#include "store/list_filter.h"
#include "store/store_testing.h"

namespace mw::api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using timeutil::Time;

// Base fixture: a fleet of web1 (enforce) and web2 (detect-only), an admin token, and an owner
// token whose sole machine is web1. Tests of what a tenant may see rest on that split, so data
// meant to be hidden from the owner belongs on web2.
class ViewsTest : public store::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    auto& st = OpenStore();
    fleet_ = testing::MakeFleet({{"web1", "enforce"}, {"web2", "detect-only"}});
    auto v = version::Parse("0.1.0");
    link_ = transport::Server::New(st, fleet_, *v, *v, log::Logger());
    // The lambda captures this and reads now_ at call time, as s_.now does below. Assigning now_
    // in a test therefore moves link and server together.
    link_->setNow([this] { return now_; });
    s_.store = &st;
    s_.agents = link_.get();
    s_.now = [this] { return now_; };
    geo_ = testing::MakeGeo(dir_);
    s_.geo = geo_.get();
    // Sanctions take their origin at ingest: from the table a test fills,
    // else from the geo databases.
    st.Resolve = [this](std::string_view addr) -> std::optional<store::Origin> {
      // The table wins over the geo databases. ban() fills it while building the sanction, so the
      // entry is in place by the time record() makes the store resolve the address.
      if (auto it = origins_.find(std::string(addr)); it != origins_.end()) return it->second;
      auto at = geo_->Lookup(addr);
      // An address without a country yields no origin at all, even if the lookup knew an AS.
      if (at.Country.empty()) return std::nullopt;
      return store::Origin{at.Country, at.ASN, at.ASName, at.City};
    };
    auto join = st.CreateJoinToken(now_, now_.Add(1h), 10, "t");
    ASSERT_TRUE(join);
    // Both hosts enrol with the same join token. Their credentials are kept because SyncWatched
    // needs them later.
    for (const char* host : {"web1", "web2"}) {
      auto c = st.Enrol(host, join->token, now_, "203.0.113.1", "0.1.0", "");
      ASSERT_TRUE(c) << c.error().message();
      creds_[host] = *c;
    }
    admin_ = *st.CreateAPIToken("adm", "admin", "", "t", now_, Time());
    // The owner is given read on activity and nothing else. The tests below rely on this not
    // opening the logs: its rows come without evidence.
    ASSERT_TRUE(st.CreateOwner("acme", "", std::map<std::string, std::string>{{"activity", "read"}}, "t", now_));
    ASSERT_TRUE(st.AddOwnerResource("acme", "machine", "web1", "t", now_));
    owner_ = *st.CreateAPIToken("acme-token", "owner", "acme", "t", now_, Time());
    // Built once s_ is filled in. The handler still sees later changes to s_: the reporter test
    // sets s_.reporter afterwards and the next answer reflects it.
    h_ = s_.Handler();
  }

  // An empty token means the admin's. A target that does not parse fails the test and returns an
  // untouched writer instead of dereferencing a missing request.
  http::ResponseWriter get(const std::string& target, const std::string& token = "") {
    auto r = http::NewRequest("GET", target);
    EXPECT_TRUE(r) << target;
    http::ResponseWriter w;
    if (!r) return w;
    r->remote_addr = "127.0.0.1:4000";
    r->header.Set("Authorization", "Bearer " + (token.empty() ? admin_ : token));
    h_(w, *r);
    return w;
  }
  json getJSON(const std::string& target, const std::string& token = "") {
    auto w = get(target, token);
    EXPECT_EQ(w.status(), 200) << target << ": " << w.body();
    // With exceptions turned off, a body that is not JSON gives a discarded value, so a bad answer
    // shows up as failed expectations and not as a throw.
    return json::parse(w.body(), nullptr, false);
  }

  // A sanction of host started ago before now.
  store::Sanction ban(const std::string& host, const std::string& value, timeutil::Duration ago,
                      std::string country = "", uint32_t asn = 0) {
    store::Sanction x;
    x.Agent = host;
    // The counter is shared by both hosts and never reused within a test, so two bans of one
    // address on one machine remain two sanctions.
    x.AgentID = ++ids_;
    x.Value = value;
    x.Rule = "ssh";
    x.Threshold = "5/10m";
    x.Start = now_.Add(-ago);
    // Each ban lasts two hours from its start. With ago = 3h it ended an hour before now_, while
    // State below still says "active"; with ago = 1h it has an hour left.
    x.End = x.Start.Add(2h);
    x.Enforced = true;
    x.Hits = 5;
    x.State = "active";
    // An origin is noted just when a country is given; an asn alone is ignored. For "DE", 3215 the
    // entry is DE, 3215, "AS-3215" and an empty city. It is keyed by address, so a second ban of
    // the same value with another country replaces it for later records.
    if (!country.empty()) origins_[value] = {country, asn, asn ? "AS-" + std::to_string(asn) : "", ""};
    return x;
  }
  void record(const std::string& host, const std::vector<store::Sanction>& batch) {
    // Record is where the store resolves origins and assigns the row ids that list answers carry.
    // A fatal assertion in a helper leaves only the helper, so the calling test runs on after a
    // failure here.
    auto r = store_->Record(host, batch, now_);
    ASSERT_TRUE(r) << r.error().message();
  }
  void exec(const std::string& sql) { ASSERT_TRUE(store_->db().ExecScript(sql)) << sql; }

  // This instant is a whole hour, and so also a whole half hour and minute. The bucket counts
  // expected of the series depend on it: a day in 30 minute steps touches 48 + 1 buckets because
  // both ends fall on a boundary.
  Time now_ = Time::Unix(1'800'000'000);
  std::shared_ptr<config::Fleet> fleet_;
  std::unique_ptr<transport::Server> link_;
  std::unique_ptr<agent::geoip::Resolver> geo_;
  std::map<std::string, std::string> creds_;
  // Origins by sanction value, read by the store's Resolve hook.
  std::map<std::string, store::Origin> origins_;
  std::string admin_, owner_;
  uint64_t ids_ = 0;
  // Holds plain pointers into the store, link_ and geo_. It is declared after the latter two, and
  // so destroyed before them.
  Server s_;
  http::Handler h_;
};

// ---- the filter ----

TEST(CsvTest, SplitsTrimsDropsAndCaps) {
  // Empty input gives an empty list, not a list of one empty string.
  EXPECT_EQ(csv(""), std::vector<std::string>{});
  EXPECT_EQ(csv(" a, ,b ,,c"), (std::vector<std::string>{"a", "b", "c"}));
  std::string many;
  // Seventy entries, 0 to 69, with a trailing comma. The cap keeps the first 64, so the last one
  // left is "63".
  for (int i = 0; i < 70; ++i) many += std::to_string(i) + ",";
  auto got = csv(many);
  ASSERT_EQ(got.size(), 64u);
  EXPECT_EQ(got.back(), "63");
}

TEST_F(ViewsTest, ListFilterReadsEachParameter) {
  // Calls listFilter without the handler, so the parsed filter itself can be inspected. The writer
  // is returned too, as a refusal is written there. The caller's f is passed by reference and
  // reused from call to call.
  auto read = [&](const std::string& query, store::ListFilter& f) {
    auto r = http::NewRequest("GET", "/v1/sanctions?" + query);
    http::ResponseWriter w;
    bool ok = s_.listFilter(w, *r, f);
    return std::pair{ok, w};
  };
  store::ListFilter f;
  // One query sets nearly every parameter. A space is written %20 and the plus of the zone offset
  // %2B, since a bare plus in a query decodes to a space. A repeated agent keeps its first value.
  auto [ok, w] = read(
      "agent=web1&agent=web2&rule=Ss&q=%201.2&state=past&country=de,fr&regime=test&exclude=a,b&copies=only"
      "&list_blocks=include&exclude_country=US&exclude_asn=AS1,x,0,as2&exclude_user=root&exclude_target=t1"
      "&field=user:adm:x&user=u1,u2&target=t2&rules=r1,r2&since=2026-01-01T00:00:00.5Z"
      "&until=2026-02-01T00:00:00%2B01:00&limit=99999999999999&offset=abc",
      f);
  ASSERT_TRUE(ok) << w.body();
  EXPECT_EQ(f.Agent, "web1");
  EXPECT_EQ(f.Rule, "Ss");
  // The search text is kept as typed, leading space included.
  EXPECT_EQ(f.Query, " 1.2");
  EXPECT_EQ(f.State, "past");
  EXPECT_EQ(f.Country, "de,fr");
  EXPECT_EQ(f.Regime, "test");
  EXPECT_EQ(f.ExcludeRules, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(f.Copies, "only");
  EXPECT_EQ(f.ListBlocks, "include");
  EXPECT_EQ(f.ExcludeCountries, std::vector<std::string>{"US"});
  // Of "AS1,x,0,as2" the prefix is dropped in either case, while x and 0 are skipped without
  // refusing the request. The asn parameter is stricter: there a bad number is a 400.
  EXPECT_EQ(f.ExcludeASNs, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(f.ExcludeFields.at("user"), std::vector<std::string>{"root"});
  EXPECT_EQ(f.ExcludeFields.at("target"), std::vector<std::string>{"t1"});
  // "user:adm:x" is cut at the first colon, so a value may itself contain colons.
  EXPECT_EQ(f.Field, "user");
  EXPECT_EQ(f.FieldValue, "adm:x");
  EXPECT_EQ(f.Fields.at("user"), (std::vector<std::string>{"u1", "u2"}));
  EXPECT_EQ(f.Fields.at("target"), std::vector<std::string>{"t2"});
  EXPECT_EQ(f.Rules, (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(f.Since.UnixNano(), Time::Unix(1767225600, 500'000'000).UnixNano());
  // Midnight at +01:00 is 23:00 UTC of the day before: 1769904000 - 3600 = 1769900400.
  EXPECT_EQ(f.Until.Unix(), 1769900400);
  // A limit too large for an int saturates at INT_MAX and an offset that is no number counts as 0;
  // neither is refused here.
  EXPECT_EQ(f.Limit, INT_MAX);
  EXPECT_EQ(f.Offset, 0);

  // One query and the three fields it may touch. A single AS number goes to ASN, several go to
  // ASNs, and the other of the two stays empty.
  struct Case {
    std::string query;
    uint32_t asn;
    std::vector<uint32_t> asns;
    std::string state;
  };
  for (const Case& c : std::vector<Case>{{"asn=AS3215", 3215, {}, ""},
                                         {"asn=as3215", 3215, {}, ""},
                                         {"asn=1,%202", 0, {1, 2}, ""},
                                         {"asn=%20,", 0, {}, ""},
                                         {"active=1&state=lifted", 0, {}, "active"},
                                         {"state=%20all%20,none", 0, {}, " all ,none"}}) {
    // Because f still holds the previous case, these checks also show that the fields are reset:
    // ASN is 3215 after the second case and must be 0 after "asn=1, 2". Blank entries in asn mean
    // no filter, active=1 beats state, and state keeps its spaces although the words are accepted.
    ASSERT_TRUE(read(c.query, f).first) << c.query;
    EXPECT_EQ(f.ASN, c.asn) << c.query;
    EXPECT_EQ(f.ASNs, c.asns) << c.query;
    EXPECT_EQ(f.State, c.state) << c.query;
  }

  // The refusals, in the order the parameters are read.
  const std::string kState = "state is one or more of active, past, recorded, recorded_active, recorded_past, "
                             "bans, expired, lifted, all — comma-separated (none: no sanction)";
  const std::string kASN = "asn is a number (AS3215 or 3215), or several comma-separated";
  // Several queries carry more than one bad value, so the message tells which was checked first:
  // state, then asn, then since, then until. State words are case-sensitive, "AS" without digits
  // is no number, and 4294967296 is one past the largest 32-bit value. A time needs both a time of
  // day and a zone.
  for (const auto& [query, message] : std::vector<std::pair<std::string, std::string>>{
           {"state=Active&asn=x&since=y", kState},
           {"asn=AS&since=y", kASN},
           {"asn=-1", kASN},
           {"asn=4294967296", kASN},
           {"since=2026-01-01&until=y", "since is an RFC 3339 time"},
           {"until=2026-01-01T00:00:00", "until is an RFC 3339 time"}}) {
    auto [accepted, answer] = read(query, f);
    EXPECT_FALSE(accepted) << query;
    EXPECT_EQ(answer.status(), 400) << query;
    EXPECT_EQ(json::parse(answer.body())["error"], message) << query;
  }
}

// ---- the sanctions list ----

TEST_F(ViewsTest, SanctionRows) {
  // Four sanctions follow, each for another outcome: one fully filled in, one past its end, one
  // recorded without being enforced, and one on a range.
  auto a = ban("web1", "192.0.2.7", 10min, "DE", 3215);
  a.Ports = {22, 443};
  a.LastHit = now_.Add(-1min);
  a.Evidence = {{now_.Add(-11min), "Failed password for root from 192.0.2.7", {{"user", "root"}, {"target", "shop"}}}};
  auto expired = ban("web1", "192.0.2.8", 3h);  // ended an hour ago, still "active"
  auto recorded = ban("web2", "198.51.100.9", 5min);
  // Still within its two hours, yet the row must say active = false, because a sanction that was
  // not enforced is not in force.
  recorded.Enforced = false;
  auto range = ban("web1", "198.51.100.0/24", 1min);
  range.Evidence = {{now_, "198.51.100.7 x", {}}, {now_, "10.0.0.1 y", {}}, {now_, "[198.51.100.8] z", {}},
                    {now_, "198.51.100.7 again", {}}, {now_, "203.0.113.5 w", {}}};
  record("web1", {a, expired, range});
  record("web2", {recorded});

  auto j = getJSON("/v1/sanctions?evidence=1");
  ASSERT_EQ(j["total"], 4);
  ASSERT_EQ(j["sanctions"].size(), 4u);
  // Finds a row by its value, as the test does not depend on the list order. With no match it
  // returns null JSON, which equals none of the expected values.
  auto byValue = [&](const std::string& v) {
    for (const auto& row : j["sanctions"]) {
      if (row["value"] == v) return row;
    }
    return json();
  };
  json first = byValue("192.0.2.7");
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  // nlohmann sorts keys; the order on the wire is checked on the text below.
  EXPECT_EQ(first["active"], true);
  EXPECT_EQ(first["ports"], json::array({22, 443}));
  EXPECT_EQ(first["targets"], json::array({"shop"}));
  EXPECT_EQ(first["lat"], 52.5);
  EXPECT_EQ(first["lon"], 13.25);
  EXPECT_EQ(first["evidence"][0]["fields"]["user"], "root");
  // Optional keys are left out rather than sent empty: reported_values is for the range, and the
  // report keys need a reporter, which this server lacks.
  EXPECT_FALSE(first.contains("reported_values"));
  EXPECT_FALSE(first.contains("report_pending"));
  EXPECT_FALSE(first.contains("report_at"));
  // Active is worked out from the end time at the moment of the request, while state is what was
  // stored, so the two may differ.
  EXPECT_EQ(byValue("192.0.2.8")["active"], false);
  EXPECT_EQ(byValue("192.0.2.8")["state"], "active");
  EXPECT_FALSE(byValue("192.0.2.8").contains("last_hit"));
  EXPECT_EQ(byValue("198.51.100.9")["active"], false);
  EXPECT_EQ(byValue("198.51.100.9")["enforced"], false);
  EXPECT_EQ(byValue("198.51.100.0/24")["reported_values"], json::array({"198.51.100.7", "198.51.100.8", "203.0.113.5"}));
  EXPECT_FALSE(byValue("203.0.113.5").contains("lat"));

  // Key order on the wire.
  std::string body = get("/v1/sanctions?q=192.0.2.7").body();
  std::vector<std::string> order = {"\"id\"", "\"value\"", "\"agent\"", "\"rule\"", "\"threshold\"", "\"start\"",
                                    "\"end\"", "\"active\"", "\"enforced\"", "\"state\"", "\"hits\"", "\"country\""};
  size_t at = 0;
  // Each search starts where the last key was found, so a key that comes too early in the text is
  // missed and the assertion fails. The query above narrows the answer to one row, which keeps a
  // later row from supplying the key.
  for (const auto& k : order) {
    size_t next = body.find(k, at);
    ASSERT_NE(next, std::string::npos) << k << " after " << at << " in " << body;
    at = next;
  }
  EXPECT_LT(body.find("\"total\""), body.find("\"sanctions\""));

  // A tenant without log reading gets no evidence, and only its machine.
  auto t = getJSON("/v1/sanctions?evidence=1", owner_);
  // The three sanctions of web1; the fourth is on web2.
  EXPECT_EQ(t["total"], 3);
  for (const auto& row : t["sanctions"]) {
    EXPECT_EQ(row["agent"], "web1");
    EXPECT_FALSE(row.contains("evidence"));
    EXPECT_FALSE(row.contains("reported_values"));
  }
  // Naming a machine outside the tenant's scope is answered as not found, not as an empty list.
  EXPECT_EQ(get("/v1/sanctions?agent=web2", owner_).status(), 404);

  // Limits: 1000 stands, 5000 is 100.
  std::vector<store::Sanction> many;
  // The 1100 sanctions share 250 addresses but have their own ids, so they stay separate rows.
  // More than 1000 are needed to see the upper limit take effect.
  for (int i = 0; i < 1100; ++i) many.push_back(ban("web2", "203.0.113." + std::to_string(i % 250), 20min));
  record("web2", many);
  EXPECT_EQ(getJSON("/v1/sanctions?limit=1000")["sanctions"].size(), 1000u);
  // A limit above the maximum falls back to the default page of 100; it is not cut down to 1000.
  EXPECT_EQ(getJSON("/v1/sanctions?limit=5000")["sanctions"].size(), 100u);
  auto none = getJSON("/v1/sanctions?state=none");
  EXPECT_EQ(none["total"], 0);
  EXPECT_EQ(none["sanctions"], json::array());
}

TEST_F(ViewsTest, ReportPendingWhileTheReporterOwesIt) {
  // Both machines enforce here, so web2's sanction can be left out only for its missing reporting
  // setting, not for its mode.
  auto f = testing::MakeFleet({{"web1", "enforce"}, {"web2", "enforce"}});
  f->Agents[0]->Reporting = "controller";
  // The fleet hands out its defaults as const, hence the cast. The key and the daily limit must be
  // set before Reload reads the fleet.
  auto lib = std::const_pointer_cast<agent::config::Config>(f->Defaults);
  lib->Secrets.AbuseIPDB.Key = "k";
  lib->Secrets.AbuseIPDB.DailyLimit.N = 1000;
  log::Logger quiet;
  auto reporter = reporting::Reporter::New(store_.get(), &quiet);
  reporter->Reload(f);
  ASSERT_TRUE(reporter->ReportsFor("web1"));
  auto reported = ban("web1", "192.0.2.3", 3min);
  reported.ReportState = "reported";
  auto recorded = ban("web1", "192.0.2.4", 2min);
  recorded.Enforced = false;
  record("web1", {ban("web1", "192.0.2.1", 5min), reported, recorded});
  record("web2", {ban("web2", "192.0.2.2", 4min)});
  auto pending = [&] {
    std::set<std::string> out;
    json answer = getJSON("/v1/sanctions");
    for (const auto& row : answer["sanctions"]) {
      // The key is absent from rows that owe nothing, so value() with a default is used instead of
      // indexing.
      if (row.value("report_pending", false)) out.insert(row["value"].get<std::string>());
    }
    return out;
  };
  EXPECT_EQ(pending(), std::set<std::string>{});  // no reporter
  // A plain pointer into the local reporter, which has to outlive the requests made below.
  s_.reporter = reporter.get();
  EXPECT_EQ(pending(), std::set<std::string>{"192.0.2.1"});
  ASSERT_TRUE(reporter->Owed(0, 200));  // the reporter takes it up
  // The row is no longer pending once the reporter has taken it, even though nothing has marked it
  // reported yet.
  EXPECT_EQ(pending(), std::set<std::string>{});
}

// ---- delta replies ----

TEST_F(ViewsTest, DeltaTokens) {
  record("web1", {ban("web1", "192.0.2.1", 2min), ban("web1", "192.0.2.2", 1min)});
  // delta=1 asks for a first token. The answer is still the whole list, with delta_token added.
  auto whole = getJSON("/v1/sanctions?delta=1");
  ASSERT_EQ(whole["sanctions"].size(), 2u);
  std::string token = whole["delta_token"];
  EXPECT_EQ(token.size(), 24u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);

  auto same = getJSON("/v1/sanctions?delta=" + token);
  EXPECT_EQ(same["delta"], true);
  EXPECT_EQ(same["changed"], json::array());
  EXPECT_EQ(same["removed"], json::array());
  // A delta names rows by id, as strings, in display order. Here the later start comes first, so
  // the second sanction leads. The client rebuilds its list from order, taking rows that did not
  // change from its own copy.
  EXPECT_EQ(same["order"], json::array({"2", "1"}));
  EXPECT_EQ(same["total"], 2);
  // Used once: the same token again gets a whole answer.
  EXPECT_FALSE(getJSON("/v1/sanctions?delta=" + token).contains("delta"));

  // A new row is changed; a token of other parameters, another caller or
  // past 120 s gives a whole answer and stays unused.
  std::string next = same["delta_token"];
  // Recorded after next was issued, so it is the one difference that token should report.
  record("web1", {ban("web1", "192.0.2.3", 30s)});
  EXPECT_FALSE(getJSON("/v1/sanctions?agent=web1&delta=" + next).contains("delta"));
  EXPECT_FALSE(getJSON("/v1/sanctions?delta=" + next, owner_).contains("delta"));
  // The two refused tries above did not use the token up, so it still yields a delta here.
  auto d = getJSON("/v1/sanctions?delta=" + next);
  ASSERT_EQ(d["changed"].size(), 1u);
  EXPECT_EQ(d["changed"][0]["value"], "192.0.2.3");
  std::string late = d["delta_token"];
  // One second past the 120 s a token lives; DeltaCacheTest checks that exactly 120 s is still
  // accepted.
  now_ = now_.Add(121s);
  EXPECT_FALSE(getJSON("/v1/sanctions?delta=" + late).contains("delta"));
}

TEST_F(ViewsTest, DeltaKeyIsTheWholeCaller) {
  // An owner token and an admin account of one name and one role share no token.
  principal tokenP{"same", "admin", false, std::nullopt};
  principal accountP{"same", "admin", true, std::nullopt};
  auto r = http::NewRequest("GET", "/v1/x?delta=1");
  http::ResponseWriter w1;
  // Calls deltaRows directly, with one key per row and each row as finished JSON text. This leaves
  // store and authentication out of the test.
  s_.deltaRows(w1, *r, tokenP, "x", {"a"}, {"{\"a\":1}"}, nullptr, {});
  std::string token = json::parse(w1.body())["delta_token"];
  auto r2 = http::NewRequest("GET", "/v1/x?delta=" + token);
  http::ResponseWriter w2;
  s_.deltaRows(w2, *r2, accountP, "x", {"a"}, {"{\"a\":1}"}, nullptr, {});
  EXPECT_FALSE(json::parse(w2.body()).contains("delta")) << w2.body();
  http::ResponseWriter w3;
  // The right caller presents the same request after the wrong one, which shows that a mismatch
  // leaves the token in place.
  s_.deltaRows(w3, *r2, tokenP, "x", {"a"}, {"{\"a\":1}"}, nullptr, {});
  EXPECT_EQ(json::parse(w3.body())["delta"], true) << w3.body();
}

TEST_F(ViewsTest, DeltaRowsTwoOfOneKeyAndRemovals) {
  principal p{"adm", "admin", false, std::nullopt};
  // Keys and rows run in parallel. Row texts and the extra members are placed in the answer as raw
  // JSON, so "1" comes back as the number 1 and "7" as the total 7.
  auto call = [&](const std::string& token, std::vector<std::string> keys, std::vector<std::string> rows) {
    auto r = http::NewRequest("GET", "/v1/x?delta=" + token);
    http::ResponseWriter w;
    s_.deltaRows(w, *r, p, "rows", keys, rows, nullptr, {{"total", "7"}});
    return json::parse(w.body());
  };
  auto a = call("1", {"k", "k", "g"}, {"1", "2", "3"});
  EXPECT_EQ(a["rows"], json::array({1, 2, 3}));
  EXPECT_EQ(a["total"], 7);
  // The later row's signature stands for the key: the first row of k now
  // differs from it, the second does not.
  auto b = call(a["delta_token"], {"k", "k", "n"}, {"1", "2", "4"});
  EXPECT_EQ(b["changed"], json::array({1, 4}));
  EXPECT_EQ(b["removed"], json::array({"g"}));
  EXPECT_EQ(b["order"], json::array({"k", "k", "n"}));
  // An empty list removes both remembered keys, k and n. The key k is named once although two rows
  // carried it.
  auto c = call(b["delta_token"], {}, {});
  EXPECT_EQ(c["order"], json::array());
  EXPECT_EQ(c["removed"].size(), 2u);
}

TEST(DeltaCacheTest, BoundsEntriesAndKeysOldestFirst) {
  const Time t0 = Time::Unix(1'800'000'000);
  // The argument bounds the keys held over all entries. The bound of 2000 entries is separate, and
  // these puts have no keys, so that one alone is tested first.
  deltaCache c(100);
  std::vector<std::string> tokens;
  for (int i = 0; i < 2000; ++i) tokens.push_back(c.put("q", {}, t0.Add(std::chrono::seconds(i % 60))));
  EXPECT_EQ(c.size(), 2000u);
  c.put("q", {}, t0.Add(60s));
  EXPECT_EQ(c.size(), 2000u);
  // All entries are at most 60 s old at this point, well within the 120 s, so the first token is
  // missing because of the bound and not because of age.
  EXPECT_FALSE(c.get(tokens[0], "q", t0.Add(60s)));  // the oldest went
  EXPECT_TRUE(c.get(tokens[1], "q", t0.Add(60s)));
  // Keys: an entry of 60 keys and then one of 50 leave only the second.
  deltaCache k(100);
  std::unordered_map<std::string, uint64_t> sixty, fifty;
  for (int i = 0; i < 60; ++i) sixty["a" + std::to_string(i)] = 1;
  for (int i = 0; i < 50; ++i) fifty["b" + std::to_string(i)] = 1;
  auto first = k.put("q", sixty, t0);
  auto second = k.put("q", fifty, t0);
  // 60 + 50 = 110 keys exceed 100, so the older entry is dropped whole and 50 remain.
  EXPECT_EQ(k.size(), 1u);
  EXPECT_EQ(k.keys(), 50u);
  EXPECT_FALSE(k.get(first, "q", t0));
  // A lookup under another query fails without consuming the entry; the next line still finds it,
  // at the very end of its 120 s.
  EXPECT_FALSE(k.get(second, "other", t0));
  EXPECT_TRUE(k.get(second, "q", t0.Add(120s)));
  // A successful get removes the entry and gives its keys back to the budget.
  EXPECT_EQ(k.keys(), 0u);
}

// ---- watched addresses ----

class WatchedTest : public ViewsTest {
 protected:
  void SetUp() override {
    // The base has to run first: it creates the link and the credentials used for the syncs.
    ViewsTest::SetUp();
    int64_t t = now_.Unix();
    // Each entry gives the rule, address, count and threshold, then two times, the evidence lines
    // with their fields and, for the last one, the exemption. The second time is the last hit,
    // which decides the order of the list.
    testing::SyncWatched(*link_, "web1", creds_["web1"],
                         {{"ssh", "192.0.2.7", 3, 5, t - 300, t - 10,
                           {{"Failed for root from 192.0.2.7", {{"user", "root"}, {"target", "shop"}}},
                            {"again 2001:DB8 root", {{"user", "admin"}, {"target", "shop"}}}}},
                          {"web", "198.51.100.9", 1, 5, t - 200, t - 100, {{"GET /x", {{"target", "blog"}}}}},
                          {"ssh", "203.0.113.4", 2, 5, t - 250, t - 50, {}, "office"}});
    testing::SyncWatched(*link_, "web2", creds_["web2"],
                         {{"ssh", "192.0.2.7", 1, 5, t - 100, t - 20, {}},
                          {"web", "2001:db8::1", 1, 5, t - 100, t - 30, {}}});
  }
  // Runs the walk behind the watched view and turns each entry into a short string: agent,
  // address, then "test", country and AS number where present. A scope of nullopt means no
  // restriction, whereas an empty set lets nothing through.
  std::vector<std::string> walk(const std::string& query, std::optional<std::set<std::string>> scope = std::nullopt) {
    std::vector<std::string> out;
    s_.eachWatched(net::QueryValues(query), scope,
                   [&](const transport::Watched& e, const Server::WatchedEntry& about) {
                     std::string_view country = about.country();
                     out.push_back(e.Agent + " " + e.Value + (about.test() ? " test" : "") +
                                   (country.empty() ? "" : " " + std::string(country)) +
                                   (about.asn() ? " " + std::to_string(about.asn()) : ""));
                   });
    return out;
  }
};

TEST_F(WatchedTest, WalkFilters) {
  using V = std::vector<std::string>;
  // Newest last hit first, across machines: 10, 20, 30 and 100 seconds ago. Entries of the
  // detect-only web2 are marked test, and the exempt address stays out unless asked for.
  EXPECT_EQ(walk(""), (V{"web1 192.0.2.7 DE 3215", "web2 192.0.2.7 test DE 3215", "web2 2001:db8::1 test",
                         "web1 198.51.100.9 FR 64500"}));
  EXPECT_EQ(walk("", std::set<std::string>{}), V{});
  EXPECT_EQ(walk("", std::set<std::string>{"web2"}).size(), 2u);
  // A /32 or /128 equals the bare address, and spaces around value are trimmed. Values within one
  // parameter are alternatives, while different parameters must all hold: user=root&target=blog
  // finds nothing. A field without a value filters nothing, and asn=064500 does not match 64500.
  // The text search covers the rule in any case and the evidence; "orange" occurs in nothing that
  // was synced, so it is found through the address's origin.
  for (const auto& [query, want] : std::vector<std::pair<std::string, V>>{
           {"value=192.0.2.7/32&agent=web1", {"web1 192.0.2.7 DE 3215"}},
           {"value=%20192.0.2.7%20&agent=web1", {"web1 192.0.2.7 DE 3215"}},
           {"value=2001:db8::1/128", {"web2 2001:db8::1 test"}},
           {"value=foo", {}},
           {"asn=AS64500", {"web1 198.51.100.9 FR 64500"}},
           {"asn=as64500", {"web1 198.51.100.9 FR 64500"}},
           {"asn=064500", {}},
           {"exclude_asn=3215&country=de,fr", {"web1 198.51.100.9 FR 64500"}},
           {"field=user:root", {"web1 192.0.2.7 DE 3215"}},
           {"field=user", {"web1 192.0.2.7 DE 3215", "web2 192.0.2.7 test DE 3215", "web2 2001:db8::1 test",
                           "web1 198.51.100.9 FR 64500"}},
           {"user=admin,nobody&target=shop", {"web1 192.0.2.7 DE 3215"}},
           {"user=root&target=blog", {}},
           {"exclude_target=shop&agent=web1", {"web1 198.51.100.9 FR 64500"}},
           {"regime=test", {"web2 192.0.2.7 test DE 3215", "web2 2001:db8::1 test"}},
           {"regime=prod&agent=web2", {}},
           {"q=SSH&agent=web1", {"web1 192.0.2.7 DE 3215"}},
           {"q=2001:DB8", {"web1 192.0.2.7 DE 3215"}},
           {"q=orange&agent=web1", {"web1 192.0.2.7 DE 3215"}},
           {"exempt=only", {"web1 203.0.113.4 NL 64501"}},
           {"exempt=1&agent=web1&rules=ssh", {"web1 192.0.2.7 DE 3215", "web1 203.0.113.4 NL 64501"}},
           {"exclude=ssh,web", {}}}) {
    EXPECT_EQ(walk(query), want) << query;
  }
}

TEST_F(WatchedTest, SnapshotAgeAndDepartures) {
  // web2's list is 6 minutes old: its live entries go; web1's, 5, stay.
  int64_t t = now_.Unix();
  now_ = now_.Add(1min);
  // The new list has one entry. The two that web1 no longer sends become departures, and its
  // snapshot is now a minute younger than web2's.
  testing::SyncWatched(*link_, "web1", creds_["web1"], {{"ssh", "192.0.2.7", 4, 5, t - 300, t, {}}});
  now_ = now_.Add(5min);
  EXPECT_EQ(walk(""), std::vector<std::string>{"web1 192.0.2.7 DE 3215"});
  // web1's departures (198.51.100.9 and 203.0.113.4 left at the second sync).
  EXPECT_EQ(walk("gone=only&exempt=1").size(), 2u);
  EXPECT_EQ(walk("gone=1").size(), 2u);
  now_ = now_.Add(56min);  // 61 min after they left
  EXPECT_EQ(walk("gone=only&exempt=1"), std::vector<std::string>{});
}

TEST_F(WatchedTest, Rows) {
  // The bans are on web2, but they must also show on web1's rows for the same addresses. The one
  // written with /32 has to match the bare 198.51.100.9.
  record("web2", {ban("web2", "192.0.2.7", 1min), ban("web2", "198.51.100.9/32", 1min)});
  auto j = getJSON("/v1/watched?gone=1");
  EXPECT_EQ(j["total"], 4);
  // No entry has left yet, so the gone count is omitted. A delta request does carry it as 0, as
  // the delta test below shows.
  EXPECT_FALSE(j.contains("gone"));
  ASSERT_EQ(j["watched"].size(), 4u);
  json first = j["watched"][0];
  EXPECT_EQ(first["value"], "192.0.2.7");
  EXPECT_EQ(first["agent"], "web1");
  // The region follows the city when the two differ; row 3 shows Paris without it because they are
  // equal.
  EXPECT_EQ(first["city"], "Berlin, Land Berlin");
  EXPECT_EQ(first["lat"], 52.5);
  EXPECT_EQ(first["banned_on"], json::array({"web2"}));
  EXPECT_EQ(first["targets"], json::array({"shop"}));
  EXPECT_EQ(first["evidence"].size(), 2u);
  EXPECT_FALSE(first.contains("test"));
  EXPECT_EQ(j["watched"][1]["test"], true);
  EXPECT_EQ(j["watched"][3]["city"], "Paris");  // a region equal to the city
  EXPECT_EQ(j["watched"][3]["banned_on"], json::array({"web2"}));
  EXPECT_FALSE(j["watched"][2].contains("city"));

  EXPECT_FALSE(getJSON("/v1/watched?evidence=0")["watched"][0].contains("evidence"));
  auto t = getJSON("/v1/watched", owner_);  // no log reading, no banned_on, only web1
  // Total covers the tenant's scope, web1's two entries. Targets stay visible to it although the
  // evidence they come from is withheld.
  EXPECT_EQ(t["total"], 2);
  for (const auto& row : t["watched"]) {
    EXPECT_EQ(row["agent"], "web1");
    EXPECT_FALSE(row.contains("evidence"));
    EXPECT_FALSE(row.contains("banned_on"));
    EXPECT_TRUE(row.contains("targets"));
  }
  // Limits and the near order (the walk's: merged by last hit).
  EXPECT_EQ(getJSON("/v1/watched?limit=1")["watched"].size(), 1u);
  // Limits that are zero, negative, above 1000 or not a number fall back to the default, which is
  // large enough for all four rows.
  for (const char* l : {"0", "-5", "1001", "x"}) EXPECT_EQ(getJSON(std::string("/v1/watched?limit=") + l)["watched"].size(), 4u);
  auto near = getJSON("/v1/watched?sort=near&limit=2");
  // Total counts all matching entries and is not reduced by the limit.
  EXPECT_EQ(near["total"], 4);
  EXPECT_EQ(near["watched"].size(), 2u);

  // Departed rows follow every live row; gone counts them.
  int64_t s = now_.Unix();
  now_ = now_.Add(10s);
  testing::SyncWatched(*link_, "web1", creds_["web1"], {{"ssh", "192.0.2.7", 4, 5, s - 300, s - 200, {}}});
  auto g = getJSON("/v1/watched?gone=1&exempt=1");
  EXPECT_EQ(g["total"], 3);
  EXPECT_EQ(g["gone"], 2);
  auto rows = g["watched"];
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_FALSE(rows[2].contains("gone_at"));
  EXPECT_EQ(rows[3]["gone_reason"], "expired");
  EXPECT_TRUE(rows[4].contains("gone_at"));
}

TEST_F(WatchedTest, DeltaIgnoresSeenAlone) {
  auto whole = getJSON("/v1/watched?delta=1&agent=web1");
  EXPECT_EQ(whole["gone"], 0);
  ASSERT_EQ(whole["watched"].size(), 2u);
  // The same list synced again later: only seen moves.
  int64_t t = now_.Unix();
  now_ = now_.Add(30s);
  testing::SyncWatched(*link_, "web1", creds_["web1"],
                       {{"ssh", "192.0.2.7", 3, 5, t - 300, t - 10,
                         {{"Failed for root from 192.0.2.7", {{"user", "root"}, {"target", "shop"}}},
                          {"again 2001:DB8 root", {{"user", "admin"}, {"target", "shop"}}}}},
                        {"web", "198.51.100.9", 2, 5, t - 200, t - 100, {{"GET /x", {{"target", "blog"}}}}},
                        {"ssh", "203.0.113.4", 2, 5, t - 250, t - 50, {}, "office"}});
  auto d = getJSON("/v1/watched?agent=web1&delta=" + whole["delta_token"].get<std::string>());
  EXPECT_EQ(d["delta"], true);
  ASSERT_EQ(d["changed"].size(), 1u);  // the count of 198.51.100.9 moved
  EXPECT_EQ(d["changed"][0]["count"], 2);
  // A watched row is identified by address, rule and machine together, as one address may be
  // watched under several of them.
  EXPECT_EQ(d["order"], json::array({"192.0.2.7|ssh|web1", "198.51.100.9|web|web1"}));
}

// ---- facets ----

TEST_F(ViewsTest, FacetsSelfExcludeAndNames) {
  // Four sanctions: DE under two AS numbers, and FR sharing 3215 with DE. The shared number makes
  // the country and AS filters affect each other's lists.
  record("web1", {ban("web1", "192.0.2.1", 1h, "DE", 3215), ban("web1", "192.0.2.2", 1h, "DE", 3320),
                  ban("web1", "198.51.100.1", 1h, "FR", 3215), ban("web1", "203.0.113.1", 1h, "NL", 64501)});
  auto keys = [](const json& list) {
    std::vector<std::string> out;
    for (const auto& f : list) out.push_back(f["key"].get<std::string>() + "=" + std::to_string(f["n"].get<int>()));
    return out;
  };
  using V = std::vector<std::string>;
  auto de = getJSON("/v1/sanctions/facets?country=DE");
  // A list ignores its own filter, so other countries remain selectable, but it obeys the rest.
  // With country=DE and asn=3215 the countries are counted within 3215 (DE 1, FR 1) and the AS
  // numbers within DE (3215 1, 3320 1).
  EXPECT_EQ(keys(de["countries"]), (V{"DE=2", "FR=1", "NL=1"}));
  EXPECT_EQ(keys(de["ases"]), (V{"3215=1", "3320=1"}));
  auto both = getJSON("/v1/sanctions/facets?country=DE&asn=3215");
  EXPECT_EQ(keys(both["countries"]), (V{"DE=1", "FR=1"}));
  EXPECT_EQ(keys(both["ases"]), (V{"3215=1", "3320=1"}));
  EXPECT_EQ(both["ases"][0]["label"], "AS-3215");
  EXPECT_EQ(keys(getJSON("/v1/sanctions/facets?n=1")["countries"]), V{"DE=2"});
  // A size that is out of range or no number gives the default, which shows all three countries.
  for (const char* n : {"0", "-3", "abc", "5001"}) EXPECT_EQ(getJSON(std::string("/v1/sanctions/facets?n=") + n)["countries"].size(), 3u);

  auto plain = getJSON("/v1/sanctions/facets");
  EXPECT_TRUE(plain["fields"].contains("user"));
  EXPECT_EQ(plain["hits"], 0);
  // Asking for facets by name replaces the default set, and a name given twice appears once.
  auto named = getJSON("/v1/sanctions/facets?facet=agent&facet=city&facet=agent");
  EXPECT_EQ(named["users"], json::array());
  EXPECT_EQ(keys(named["fields"]["agent"]), V{"web1=4"});
  EXPECT_EQ(named["fields"].size(), 2u);
  std::string query = "/v1/sanctions/facets?facet=&facet=" + std::string(33, 'x');
  // Seventeen good names follow an empty one and one of 33 characters. The first sixteen, f0 to
  // f15, are kept, so the two rejected names did not take up places.
  for (int i = 0; i < 17; ++i) query += "&facet=f" + std::to_string(i);
  auto capped = getJSON(query);
  EXPECT_FALSE(capped["fields"].contains(""));
  EXPECT_FALSE(capped["fields"].contains(std::string(33, 'x')));
  EXPECT_TRUE(capped["fields"].contains("f15"));
  EXPECT_FALSE(capped["fields"].contains("f16"));
  auto none = getJSON("/v1/sanctions/facets?state=none&facet=agent");
  EXPECT_EQ(none["countries"], json::array());
  EXPECT_EQ(none["rules"], json::array());
  EXPECT_EQ(none["fields"]["agent"], json::array());
  // A tenant sees its machine's sanctions only; naming another is 404.
  EXPECT_EQ(get("/v1/sanctions/facets?agent=web2", owner_).status(), 404);
}

TEST_F(ViewsTest, FacetsDailyCountersForTheLongPlainView) {
  record("web1", {ban("web1", "192.0.2.1", 1h, "DE", 3215)});
  // A key only the daily counters know tells which source answered.
  exec("INSERT INTO daily (day, kind, key, label, n) VALUES (" + std::to_string(now_.Unix() / 86400) +
       ", 'country', 'ZZ', '', 9)");
  auto since = [&](timeutil::Duration back) { return timeutil::FormatRFC3339(now_.Add(-back)); };
  auto countries = [&](const std::string& q, const std::string& token = "") {
    auto j = getJSON("/v1/sanctions/facets?" + q, token);
    std::set<std::string> out;
    for (const auto& c : j["countries"]) out.insert(c["key"].get<std::string>());
    return out;
  };
  EXPECT_TRUE(countries("state=active&since=" + since(50h)).contains("ZZ"));
  // Each variant drops one condition for using the counters: a range long enough (47h is too
  // short, 50h is not), no until, no regime, no machine. The last check below adds that a tenant
  // does not get them, since they are not split by owner.
  for (const std::string& q : {"state=active&since=" + since(47h), "state=active&since=" + since(50h) + "&until=" + since(1s),
                               "state=active&regime=test&since=" + since(50h), "state=active&agent=web1&since=" + since(50h)}) {
    EXPECT_FALSE(countries(q).contains("ZZ")) << q;
  }
  EXPECT_FALSE(countries("state=active&since=" + since(50h) + "&x=1", owner_).contains("ZZ"));
}

TEST_F(ViewsTest, FacetsFailingQueryIsNotMemoised) {
  record("web1", {ban("web1", "192.0.2.1", 1h, "DE", 3215)});
  // Renaming the table makes the query fail inside the store, and the rename back repairs it. The
  // clock does not move in between, so a stored failure would still be served.
  exec("ALTER TABLE evidence_fields RENAME TO evidence_fields_away");
  auto w = get("/v1/sanctions/facets");
  EXPECT_EQ(w.status(), 500);
  EXPECT_NE(w.body().find("evidence_fields"), std::string::npos) << w.body();
  exec("ALTER TABLE evidence_fields_away RENAME TO evidence_fields");
  // The same URL now succeeds, so the 500 was not kept. The next request carries the memo header,
  // which shows that the success was.
  EXPECT_EQ(get("/v1/sanctions/facets").status(), 200);
  EXPECT_EQ(get("/v1/sanctions/facets").header().Get("X-Moat-Memo"), "1");
}

TEST_F(WatchedTest, FacetsLiveHits) {
  record("web1", {ban("web1", "192.0.2.1", 1h, "DE", 3215)});
  auto j = getJSON("/v1/sanctions/facets?hits=1&facet=target");
  // The four entries of both machines that are not exempt. The one without an origin counts here
  // but under no country.
  EXPECT_EQ(j["hits"], 4);
  std::map<std::string, std::pair<int, int>> countries;
  for (const auto& c : j["countries"]) countries[c["key"]] = {c["n"], c.value("h", 0)};
  EXPECT_EQ(countries["DE"], (std::pair{1, 2}));
  EXPECT_EQ(countries["FR"], (std::pair{0, 1}));
  for (const auto& c : j["countries"]) {
    // Without since the hits come from the live lists, so the live part equals the whole. The
    // exempt entry leaves no hx.
    EXPECT_EQ(c.value("hl", 0), c.value("h", 0));
    EXPECT_FALSE(c.contains("hx"));
  }
  // An AS only hits reach, named from the watched entry; the list sorted by n + h.
  EXPECT_EQ(j["ases"][0]["key"], "3215");
  EXPECT_EQ(j["ases"][1]["key"], "64500");
  EXPECT_EQ(j["ases"][1]["label"], "Example Net");
  EXPECT_EQ(j["ases"][1]["n"], 0);
  std::map<std::string, int> targets;
  for (const auto& t : j["fields"]["target"]) targets[t["key"]] = t.value("h", 0);
  // Two evidence lines of one entry name shop, yet the entry counts once.
  EXPECT_EQ(targets["shop"], 1);
  EXPECT_EQ(targets["blog"], 1);
  // Country filtered: the country list counts every country's hits.
  auto de = getJSON("/v1/sanctions/facets?hits=1&country=FR");
  EXPECT_EQ(de["hits"], 1);
  int seen = 0;
  for (const auto& c : de["countries"]) seen += c.value("h", 0);
  // Two for DE and one for FR: the country list keeps ignoring its own filter for hits as well,
  // while the total above obeys it.
  EXPECT_EQ(seen, 3);
  // Only "1" turns hits on; "true" leaves them at 0.
  EXPECT_EQ(getJSON("/v1/sanctions/facets?hits=true")["hits"], 0);
  // An owner without any machine must get no hits, not those of the whole fleet.
  ASSERT_TRUE(store_->CreateOwner("empty", "", std::map<std::string, std::string>{{"activity", "read"}}, "t", now_));
  auto none = *store_->CreateAPIToken("empty-token", "owner", "empty", "t", now_, Time());
  EXPECT_EQ(getJSON("/v1/sanctions/facets?hits=1", none)["hits"], 0);
}

TEST_F(ViewsTest, FacetsRecordedHits) {
  record("web1", {ban("web1", "192.0.2.1", 1h, "DE", 3215)});
  // Builds a stored hit. An empty Reason goes with one still open, while "expired" marks one that
  // has ended.
  auto hit = [&](const std::string& value, const std::string& country, uint32_t asn, bool exempt, bool open) {
    store::HitRecord h;
    h.Value = value;
    h.Rule = "ssh";
    h.Country = country;
    h.ASN = asn;
    h.First = now_.Add(-30min);
    h.Last = now_.Add(-5min);
    h.Count = 2;
    h.Need = 5;
    h.Exempt = exempt ? "office" : "";
    if (!open) h.Reason = "expired";
    return h;
  };
  // Open hits are passed first, ended ones second. Nothing was synced over the link in this test,
  // so the counts can come only from the store.
  ASSERT_TRUE(store_->RecordHits("web1", {hit("192.0.2.9", "DE", 3215, false, true)},
                                 {hit("198.51.100.3", "FR", 64500, false, false), hit("203.0.113.3", "NL", 64501, true, false)},
                                 now_));
  std::string since = timeutil::FormatRFC3339(now_.Add(-2h));
  auto j = getJSON("/v1/sanctions/facets?hits=1&since=" + since);
  // The open one and the ended one; the exempt hit is left out of the total and shows as hx. Only
  // the open one, from DE, also counts as live.
  EXPECT_EQ(j["hits"], 2);
  std::map<std::string, json> byKey;
  for (const auto& c : j["countries"]) byKey[c["key"]] = c;
  EXPECT_EQ(byKey["DE"]["h"], 1);
  EXPECT_EQ(byKey["DE"]["hl"], 1);
  EXPECT_EQ(byKey["FR"]["h"], 1);
  EXPECT_FALSE(byKey["FR"].contains("hl"));
  EXPECT_EQ(byKey["NL"]["hx"], 1);
  EXPECT_FALSE(byKey["NL"].contains("h"));
  EXPECT_EQ(j["countries"].back()["key"], "NL");  // only exempt hits: last
  for (const auto& a : j["ases"]) {
    if (a["key"] == "64500") {
      EXPECT_EQ(a["label"], "Example Net");  // from the AS index
    }
  }
  auto only = getJSON("/v1/sanctions/facets?hits=1&exempt=only&since=" + since);
  // With exempt=only the exempt hit is the one counted, and it moves from hx to h.
  EXPECT_EQ(only["hits"], 1);
  for (const auto& c : only["countries"]) {
    if (c["key"] == "NL") {
      EXPECT_EQ(c["h"], 1);
    }
    if (c["key"] == "DE") {
      EXPECT_FALSE(c.contains("h"));
    }
  }
}

// ---- series ----

TEST(SeriesStepsTest, LadderAndMemo) {
  using timeutil::Duration;
  // Steps are rounded up to the next rung and never down. 24 min is a sixtieth of a day and 2 h 48
  // min a sixtieth of 168 h; the 30 min and 3 h they become are the steps expected for those
  // windows in SeriesRanges.
  for (const auto& [want, got] : std::vector<std::pair<Duration, Duration>>{
           {0s, 1s}, {1s, 1s}, {3s, 5s}, {24min, 30min}, {7min, 10min}, {43200ms, 1min}, {2h + 48min, 3h},
           {24h, 24h}, {25h, 48h}, {48h, 48h}, {168h, 168h}}) {
    EXPECT_EQ(niceStep(want), got) << want.count();
  }
  EXPECT_EQ(seriesMemo("", true), 1s);
  // Windows shorter than an hour are kept for 1 s and longer ones for 5 s. Text that is no
  // duration is treated like the default window.
  EXPECT_EQ(seriesMemo("45m", false), 1s);
  EXPECT_EQ(seriesMemo("1h", false), 5s);
  EXPECT_EQ(seriesMemo("all", false), 5s);
  EXPECT_EQ(seriesMemo("x", false), 5s);
  EXPECT_EQ(seriesMemo("", false), 5s);
}

TEST_F(ViewsTest, SeriesRanges) {
  // A query, the step it should report and the number of buckets, which includes those at both
  // ends of the range.
  struct Case {
    std::string query;
    std::string step;
    size_t buckets;
  };
  auto at = [&](timeutil::Duration d) { return timeutil::FormatRFC3339(now_.Add(d)); };
  // The clock stands still, so a memo would not run out during the test. The number added to the
  // URL makes each case a new request.
  int cases = 0;
  // A window that does not parse, such as 7d, becomes the default day. A requested step goes up
  // the ladder, 7m to 10m, and 1s over a day is raised to a minute. Since alone can only shorten
  // the default day and keeps its step: -2h gives 4 + 1 buckets of 30m. With until the step
  // follows the span, the end is held at now, and an until before since is dropped. A range wholly
  // in the future has no buckets.
  for (const Case& c : std::vector<Case>{
           {"", "30m0s", 49},
           {"window=45m", "1m0s", 46},
           {"window=1h", "1m0s", 61},
           {"window=7d", "30m0s", 49},
           {"window=168h", "3h0m0s", 57},
           {"window=24h&step=7m", "10m0s", 145},
           {"window=24h&step=1s", "1m0s", 1441},
           {"window=24h&step=168h", "168h0m0s", 1},
           {"window=24h&step=25h", "48h0m0s", 1},
           {"window=all", "30m0s", 49},
           {"window=all&step=1m", "30m0s", 49},
           {"since=" + at(-48h), "30m0s", 49},
           {"since=" + at(1h), "30m0s", 49},
           {"since=" + at(-2h), "30m0s", 5},
           {"since=" + at(-30s) + "&until=" + at(0s), "1s", 31},
           {"since=" + at(-1h) + "&until=" + at(1h), "1m0s", 61},
           {"since=" + at(-1h) + "&until=" + at(-2h), "30m0s", 3},
           {"since=" + at(1h) + "&until=" + at(2h), "1s", 0}}) {
    auto j = getJSON("/v1/sanctions/series?" + c.query + "&case=" + std::to_string(++cases));
    EXPECT_EQ(j["step"], c.step) << c.query;
    EXPECT_EQ(j["buckets"].size(), c.buckets) << c.query;
  }
  // window=all reaches back to the oldest matching sanction, at least an hour.
  record("web1", {ban("web1", "192.0.2.1", 20min)});
  // The sanction is 20 minutes old, so the minimum of an hour applies: 60 + 1 buckets of a minute.
  EXPECT_EQ(getJSON("/v1/sanctions/series?window=all&case=oldest")["buckets"].size(), 61u);
  // The memo: 5 s for the default window, 1 s for a short one.
  record("web1", {ban("web1", "192.0.2.2", 1min)});
  // The plain URL was not requested before in this test, so the first answer is computed and the
  // second comes from the memo.
  EXPECT_EQ(get("/v1/sanctions/series").header().Get("X-Moat-Memo"), "");
  EXPECT_EQ(get("/v1/sanctions/series").header().Get("X-Moat-Memo"), "1");
}

TEST_F(ViewsTest, SeriesCountsAndScope) {
  // The ages stay inside the one hour window. As bans last two hours, those enforced are still
  // running in the last bucket.
  record("web1", {ban("web1", "192.0.2.1", 10min), ban("web1", "192.0.2.2", 50min)});
  auto recorded = ban("web2", "198.51.100.1", 10min);
  recorded.Enforced = false;
  record("web2", {recorded, ban("web2", "198.51.100.2", 10min)});
  auto sum = [](const json& j, const char* key) {
    int64_t n = 0;
    for (const auto& b : j["buckets"]) n += b[key].get<int64_t>();
    return n;
  };
  auto all = getJSON("/v1/sanctions/series?window=1h");
  EXPECT_EQ(sum(all, "enforced"), 3);
  EXPECT_EQ(sum(all, "recorded"), 1);
  // In force counts the enforced sanctions still running now, three of the four; the recorded one
  // is not among them.
  EXPECT_EQ(all["buckets"].back()["in_force"], 3);
  auto mine = getJSON("/v1/sanctions/series?window=1h", owner_);
  EXPECT_EQ(sum(mine, "enforced"), 2);
  EXPECT_EQ(sum(mine, "recorded"), 0);
  EXPECT_EQ(get("/v1/sanctions/series?agent=web2", owner_).status(), 404);
  // The series reads all three tables, and a failure in any of them has to fail the request
  // instead of drawing zeros. The extra parameter keeps the URLs apart, and each table is put back
  // before the next is moved to the same name.
  for (const char* table : {"sanctions", "agent_samples", "hit_samples"}) {
    exec(std::string("ALTER TABLE ") + table + " RENAME TO away");
    EXPECT_EQ(get(std::string("/v1/sanctions/series?window=1h&t=") + table).status(), 500) << table;
    exec(std::string("ALTER TABLE away RENAME TO ") + table);
  }
}

}  // namespace
}  // namespace mw::api
