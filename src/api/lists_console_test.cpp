// The lists console through its handlers over the real lists engine: the
// views (pending published lists, never-applied lists, owners' narrowed
// scopes), the catalogue, the writes with their dry runs, reverts and
// audit, and the previews of every kind.
#include "api/lists_console.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/list_match_testing.h"
#include "lists/lists.h"
#include "store/store.h"
#include "transport/server.h"

namespace mw::api {
namespace {

using nlohmann::json;
using testing::ListsConsoleTest;

// Calls the list handlers by name inside the test process, with no router or socket between, and
// checks the status, the JSON, the list files, the audit rows and the engine state they leave. Run
// carries a request through the handler and its deferred steps and hands back the parsed answer;
// ByName, Names and Audits pick out what a test compares. Tests that write a YAML file themselves
// must call s_.reload() before a handler sees it, while the write handlers reload on their own.
// The plain helper functions are checked without the fixture.
class ListsViewTest : public ListsConsoleTest {
 protected:
  // The base SetUp must run first, since the rows below take their URLs from its HTTPS server.
  void SetUp() override {
    ListsConsoleTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // rows below would be built on a half-made fixture.
    if (HasFatalFailure()) return;
    // Starts from the built-in catalogue and works on a copy, so both added rows sit beside the
    // real ones.
    auto rows = lists::PresetsAt("");
    // This row's URL serves a real feed from the test server, so the preset can be previewed and
    // fetched without the outside network.
    rows.push_back({"fixture", "the fixture's published list", {https_->URL("/feed.txt")}, "lines", "1h",
                    "the fixture", "", ""});
    rows.push_back({"baidu", "Baidu's networks", {https_->URL("/baidu.txt")}, "lines", "24h",
                    "the fixture's maker", "", ""});
    // The catalogue is a shared pointer to a const vector, so it is replaced whole and not
    // appended to in place.
    s_.listPresets = std::make_shared<const std::vector<lists::Preset>>(std::move(rows));
  }

  // The named lists handler's answer, deferred steps run, parsed.
  std::pair<int, json> Run(std::string_view handler, std::string method, std::string target, std::string body,
                           const principal& p, std::map<std::string, std::string> path = {}) {
    // The checks in this helper are EXPECT and not ASSERT: a fatal assertion returns without a
    // value, which a function returning a pair can't do.
    auto r = http::NewRequest(method, target, std::move(body));
    EXPECT_TRUE(r) << target;
    // No router parses the target, so the path values are set by hand. A handler that reads {name}
    // or {asn} sees this map and not the URL, and a test must keep the two in step where both
    // matter.
    for (auto& [k, v] : path) r->SetPathValue(k, v);
    http::ResponseWriter w;
    auto h = s_.listsHandler(handler);
    EXPECT_TRUE(h) << handler;
    // A wrong handler name has only been recorded as a failure at this point; calling the empty
    // function would end the whole run with an exception.
    if (h) h(w, *r, p);
    // Steps the handler put off run here, before status and body are read, so tests see the state
    // after the whole request.
    w.RunDeferred();
    // With exceptions turned off a bad body gives a discarded value, so the failure below can
    // print the raw text.
    auto j = json::parse(w.body(), nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << w.body();
    return {w.status(), j};
  }

  // Returns a copy of the first match, or null when there is none. On null, contains() is false
  // and [] yields null, so a check that a key is absent also passes for a missing row; pair it
  // with one that the row is there.
  json ByName(const json& arr, std::string_view name) {
    for (const auto& e : arr) {
      if (e.value("name", "") == name) return e;
    }
    return json();
  }

  // Keeps the answer's order, so comparing the result checks the sorting as well as the
  // membership. An entry without a name gives an empty string.
  std::vector<std::string> Names(const json& arr) {
    std::vector<std::string> out;
    for (const auto& e : arr) out.push_back(e.value("name", ""));
    return out;
  }

  // The action is pasted into the SQL text unescaped, so pass plain literals without quotes.
  int64_t Audits(std::string_view action) {
    return Count("SELECT count(*) FROM audit WHERE action = '" + std::string(action) + "'");
  }
};

TEST_F(ListsViewTest, ListsShowTheirStateAndPendingPublishedLists) {
  auto [code, all] = Run("handleLists", "GET", "/v1/lists", "", Admin());
  ASSERT_EQ(code, 200);
  // The fixture's own lists, a-block to i-unfetched, make nine. Adding one to the fixture changes
  // this count here and in the reload test.
  EXPECT_EQ(all.size(), 9u);
  json feed = ByName(all, "h-feed");
  EXPECT_EQ(feed["kind"], "url");
  // The published list's count is there before any apply pass has run; a-block's is checked only
  // after the pass below.
  EXPECT_EQ(feed["entries"], 4);
  EXPECT_EQ(feed["format"], "lines");
  EXPECT_EQ(feed["refresh"], "24h");
  EXPECT_TRUE(feed.contains("fetched_at"));
  EXPECT_FALSE(feed.contains("pending"));
  json unfetched = ByName(all, "i-unfetched");
  // Pending means that no fetch has been tried yet, so there is no error to show beside it. A
  // failed try turns this round, as the next test shows.
  EXPECT_EQ(unfetched["pending"], true);
  EXPECT_FALSE(unfetched.contains("error"));
  // No pass ran: the zero time, and the block of only an exception shows none.
  json aside = ByName(all, "d-aside");
  // The time is written out even when it is zero, unlike pending and error, which are left out
  // when they don't apply.
  EXPECT_EQ(aside["applied_at"], "0001-01-01T00:00:00Z");
  EXPECT_TRUE(aside["block"].is_null());
  EXPECT_EQ(aside["file"], "lists/d-aside.yaml");
  EXPECT_EQ(ByName(all, "f-country")["country"], "DE");

  // A pass: applied_at set, the applier's counts.
  lists_.Apply({}, "test");
  // Structured bindings can't be declared twice in one scope, so the later answers are assigned
  // into the first pair through std::tie.
  std::tie(code, all) = Run("handleLists", "GET", "/v1/lists", "", Admin());
  EXPECT_NE(ByName(all, "a-block")["applied_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(ByName(all, "a-block")["entries"], 5);
}

TEST_F(ListsViewTest, AFailedFetchShowsItsErrorNotPending) {
  config::List broken = List("i-unfetched");
  // RefreshFeed reports the failure as false and keeps the error in the engine, where the view
  // then finds it.
  EXPECT_FALSE(lists_.RefreshFeed({}, broken));
  auto [code, all] = Run("handleLists", "GET", "/v1/lists", "", Admin());
  json unfetched = ByName(all, "i-unfetched");
  EXPECT_FALSE(unfetched.contains("pending")) << unfetched.dump();
  EXPECT_TRUE(unfetched.contains("error")) << unfetched.dump();
}

TEST_F(ListsViewTest, OwnersSeeTheListsOnTheirMachinesOnly) {
  // An owner's machines and the full, ordered list of names that owner must see.
  struct Case {
    std::vector<std::string> machines;
    std::vector<std::string> want;
  };
  // d-aside is in none of the expected rows: its block scope holds only an exception, and an
  // exception alone covers no machine.
  const std::vector<Case> cases = {
      // web1 sits in group web and in b-office's exempt scope.
      {{"web1"}, {"a-block", "b-office", "c-both", "e-asn", "f-country", "g-offenders", "h-feed", "i-unfetched"}},
      // eu1 (web/eu) is in a subgroup of web; mail1 (webmail) is not.
      {{"eu1"}, {"a-block", "c-both", "e-asn", "f-country", "g-offenders", "h-feed", "i-unfetched"}},
      {{"mail1"}, {"a-block", "c-both", "f-country", "g-offenders", "h-feed", "i-unfetched"}},
      // No machines: the fleet-wide lists only.
      {{}, {"a-block", "c-both", "f-country", "g-offenders", "h-feed", "i-unfetched"}},
  };
  for (const auto& c : cases) {
    auto [code, all] = Run("handleLists", "GET", "/v1/lists", "", Owner(c.machines));
    ASSERT_EQ(code, 200);
    EXPECT_EQ(Names(all), c.want) << (c.machines.empty() ? "none" : c.machines[0]);
    // Searches the whole answer, not one field, so another owner's machine name would be caught in
    // a scope, an exception or a description alike.
    EXPECT_EQ(all.dump().find("db1"), std::string::npos);
  }
  auto [code, office] = Run("handleLists", "GET", "/v1/lists", "", Owner({"web1"}));
  // The exempt scope is cut down to the caller's machine, yet the list stays visible because that
  // machine is in it.
  EXPECT_EQ(ByName(office, "b-office")["exempt"], json::parse(R"({"agents":["web1"]})"));
  // Another tenant's machine never shows, in agents or in except.
  auto [c2, other] = Run("handleList", "GET", "/v1/lists/b-office", "", Owner({"eu1"}), {{"name", "b-office"}});
  // A list outside the owner's machines answers 404 and not 403, so the answer doesn't give away
  // that it exists.
  EXPECT_EQ(c2, 404);
  EXPECT_EQ(other["error"], "no such list");
  // An owner without machines is matched as one empty name, which is in no group, so a list that
  // isn't fleet-wide is hidden.
  auto [c3, none] = Run("handleList", "GET", "/v1/lists/e-asn", "", Owner({}), {{"name", "e-asn"}});
  EXPECT_EQ(c3, 404);
}

// The view keeps what list files say from one reload to the next: a write
// shows at once, and an owner's narrowed scopes never reach an admin.
TEST_F(ListsViewTest, TheListsViewFollowsReloadsAndCallers) {
  auto [code, all] = Run("handleLists", "GET", "/v1/lists", "", Admin());
  ASSERT_EQ(code, 200);
  EXPECT_EQ(all.size(), 9u);
  // Written straight to disk, past the handlers, so it takes the explicit reload below to bring it
  // into force.
  config::testing::WriteText(std::filesystem::path(conf_) / "lists/k-pair.yaml",
                             "list: k-pair\nprefixes: [192.0.2.128/25]\nexempt: [web1, db1]\n");
  ASSERT_TRUE(s_.reload());
  const json both = json::parse(R"({"agents":["web1","db1"]})");
  // Admin, owner, admin, with no reload between: all three reads can share one cached listFile. If
  // the owner's narrowing changed that record in place and not a copy, the third read would show
  // web1 alone.
  std::tie(code, all) = Run("handleLists", "GET", "/v1/lists", "", Admin());
  EXPECT_EQ(ByName(all, "k-pair")["exempt"], both);
  std::tie(code, all) = Run("handleLists", "GET", "/v1/lists", "", Owner({"web1"}));
  EXPECT_EQ(ByName(all, "k-pair")["exempt"], json::parse(R"({"agents":["web1"]})"));
  std::tie(code, all) = Run("handleLists", "GET", "/v1/lists", "", Admin());
  EXPECT_EQ(ByName(all, "k-pair")["exempt"], both);

  auto [c2, got] = Run("handlePatchList", "PATCH", "/v1/lists/a-block", R"({"description":"changed"})", Admin(),
                       {{"name", "a-block"}});
  ASSERT_EQ(c2, 200) << got.dump();
  // No reload is called here: the patch handler did its own, and the cached view must have been
  // made anew from it.
  std::tie(code, all) = Run("handleLists", "GET", "/v1/lists", "", Admin());
  EXPECT_EQ(ByName(all, "a-block")["description"], "changed");
  std::tie(c2, got) = Run("handleDeleteList", "DELETE", "/v1/lists/h-feed", "", Admin(), {{"name", "h-feed"}});
  ASSERT_EQ(c2, 200) << got.dump();
  std::tie(code, all) = Run("handleLists", "GET", "/v1/lists", "", Admin());
  EXPECT_TRUE(ByName(all, "h-feed").is_null());
  // Nine from the fixture, plus k-pair, less h-feed.
  EXPECT_EQ(all.size(), 9u);
}

TEST_F(ListsViewTest, OneListWithItsPartsAndEntries) {
  auto [code, d] = Run("handleList", "GET", "/v1/lists/g-offenders", "", Admin(), {{"name", "g-offenders"}});
  ASSERT_EQ(code, 200) << d.dump();
  EXPECT_EQ(d["list"]["kind"], "offenders");
  // One part against two entries below: the entries are what the list holds in all, not just a
  // copy of its parts.
  ASSERT_EQ(d["parts"].size(), 1u);
  EXPECT_EQ(d["parts"][0]["prefix"], "198.51.100.128/25");
  EXPECT_EQ(d["parts"][0]["attackers"], 7);
  // A part still in force has no end time, so the key is left out and not written as a zero date.
  EXPECT_FALSE(d["parts"][0].contains("until"));
  // Past parts are an empty array when there are none, so a reader can loop over them without a
  // null check.
  EXPECT_EQ(d["past"], json::array());
  EXPECT_EQ(d["entries"], json::parse(R"(["198.51.100.128/25", "203.0.113.0/24"])"));
  EXPECT_EQ(d["entry_count"], 2);

  std::tie(code, d) = Run("handleList", "GET", "/v1/lists/i-unfetched", "", Admin(), {{"name", "i-unfetched"}});
  // The reason takes the place of the entries key; an empty entries array would read as a list
  // that was fetched and holds nothing.
  EXPECT_EQ(d["entries_error"], "not fetched yet");
  EXPECT_FALSE(d.contains("entries"));
  std::tie(code, d) = Run("handleList", "GET", "/v1/lists/zz", "", Admin(), {{"name", "zz"}});
  EXPECT_EQ(code, 404);
}

TEST_F(ListsViewTest, CatalogueMarksTheOwnersMachines) {
  // The preset key ties the list to the catalogue row; the row's list key is then checked to name
  // this list.
  config::testing::WriteText(std::filesystem::path(conf_) / "lists/fixture.yaml",
                             "list: fixture\npreset: fixture\nurl: " + https_->URL("/feed.txt") +
                                 "\nblock: [web1, db1]\n");
  ASSERT_TRUE(s_.reload());
  auto [code, rows] = Run("handleListCatalogue", "GET", "/v1/lists/catalogue", "", Admin());
  ASSERT_EQ(code, 200);
  EXPECT_EQ(ByName(rows, "fixture")["list"], "fixture");
  // An admin is no owner of machines, so the per-machine keys are left out rather than set to
  // false.
  EXPECT_FALSE(ByName(rows, "fixture").contains("on_mine"));
  EXPECT_FALSE(ByName(rows, "baidu").contains("list"));

  std::tie(code, rows) = Run("handleListCatalogue", "GET", "/v1/lists/catalogue", "", Owner({"web1", "eu1"}));
  // Each of the caller's machines is judged by itself: the list blocks on web1 and db1, so web1 is
  // true and eu1 false. db1 isn't the caller's and must not appear.
  EXPECT_EQ(ByName(rows, "fixture")["mine"], json::parse(R"({"eu1": false, "web1": true})"));
  // One uncovered machine is enough to make on_mine false; with web1 alone, below, it turns true.
  EXPECT_EQ(ByName(rows, "fixture")["on_mine"], false);
  std::tie(code, rows) = Run("handleListCatalogue", "GET", "/v1/lists/catalogue", "", Owner({"web1"}));
  EXPECT_EQ(ByName(rows, "fixture")["on_mine"], true);
  std::tie(code, rows) = Run("handleListCatalogue", "GET", "/v1/lists/catalogue", "", Owner({}));
  // callerMachines gives one empty name for an owner with no machines, and that name shows up here
  // as the key. Without it there would be nothing to test, and "all covered" would hold for an
  // empty set.
  EXPECT_EQ(ByName(rows, "baidu")["mine"], json::parse(R"({"": false})"));
  EXPECT_EQ(ByName(rows, "baidu")["on_mine"], false);
}

TEST_F(ListsViewTest, NetworkOffendersByAnyFormOfTheAS) {
  // One part without an AS and one in 3215, so that a filter by AS has something to leave out.
  auto parts = store_->SetListParts("g-offenders", now_,
                                    {store::ListPart{.Prefix = "198.51.100.128/25", .Attackers = 7},
                                     store::ListPart{.Prefix = "203.0.113.0/24", .ASN = 3215, .Attackers = 2}});
  ASSERT_TRUE(parts);
  // A list bound to the AS itself and with no parts yet, for the own flag.
  config::testing::WriteText(std::filesystem::path(conf_) / "lists/j-own.yaml",
                             "list: j-own\nasn: 3215\noffenders: {addresses: 1}\nblock: fleet\n");
  ASSERT_TRUE(s_.reload());
  std::string first;
  // The three spellings must give the same body to the byte, so the first answer is kept and the
  // others are compared with it.
  for (const char* form : {"AS3215", "as3215", "3215"}) {
    auto [code, got] = Run("handleNetworkOffenders", "GET", "/v1/networks/x/offenders", "", Admin(), {{"asn", form}});
    ASSERT_EQ(code, 200) << form;
    if (first.empty()) first = got.dump();
    EXPECT_EQ(got.dump(), first);
  }
  json got = json::parse(first);
  EXPECT_EQ(got["asn"], 3215);
  // g-offenders is here because one of its parts lies in the AS, j-own because the list itself
  // names the AS, even with no parts.
  ASSERT_EQ(got["lists"].size(), 2u) << first;
  EXPECT_EQ(got["lists"][0]["list"], "g-offenders");
  EXPECT_EQ(got["lists"][0]["own"], false);
  EXPECT_EQ(got["lists"][0]["parts"].size(), 1u);
  EXPECT_EQ(got["lists"][1]["list"], "j-own");
  EXPECT_EQ(got["lists"][1]["own"], true);
  EXPECT_EQ(got["lists"][1]["parts"], json::array());
  // No digits after the prefix, letters for digits, nothing at all, and 4294967296, which is one
  // more than a 32-bit AS number can hold.
  for (const char* bad : {"ASX", "AS", "4294967296", ""}) {
    auto [code, e] = Run("handleNetworkOffenders", "GET", "/v1/networks/x/offenders", "", Admin(), {{"asn", bad}});
    EXPECT_EQ(code, 400) << bad;
    EXPECT_EQ(e["error"], "an AS is a number: AS3215 or 3215");
  }
}

TEST(ListsHelpersTest, CleanPrefixesScopeWordAndNames) {
  EXPECT_EQ(cleanPrefixes({" 10.1.2.3/24", "", "  ", "2001:db8::1/32", "192.0.2.7", "nonsense"}),
            (std::vector<std::string>{"10.1.2.0/24", "2001:db8::/32", "192.0.2.7", "nonsense"}));
  config::Scope s;
  EXPECT_EQ(scopeWord(s), "nowhere");
  // An exception only takes away from a scope, so with nothing to take from, the answer is still
  // "nowhere".
  s.Except = {"web1"};
  EXPECT_EQ(scopeWord(s), "nowhere");
  s.Agents = {"web1", "db1"};
  s.Packs = {"base"};
  s.Groups = {"web"};
  EXPECT_EQ(scopeWord(s), "web1,db1,pack:base,group:web");
  // Fleet outranks the machines, packs and groups that are still set.
  s.Fleet = true;
  EXPECT_EQ(scopeWord(s), "fleet");
  // The dots and the colon of the host and port and the underscore each become a dash, and ".txt"
  // is dropped.
  EXPECT_EQ(nameFromURL("https://192.0.2.7:8443/lists/bad_ips.txt"), "192-0-2-7-8443-bad-ips");
  // Only the last extension goes: "Drop.List.txt" leaves "Drop.List", hence "drop-list". The
  // directory "x.y" plays no part.
  EXPECT_EQ(nameFromURL("https://Lists.Example/x.y/Drop.List.txt"), "lists-example-drop-list");
  mw::json::Optional<scopeOut> body;
  EXPECT_TRUE(scope(body).IsZero());
  scopeOut groups;
  // Outer blanks and slashes are trimmed but the inner slash stays, as it marks a subgroup. "//"
  // trims to nothing and is dropped; kept, it would be a group with an empty name.
  groups.groups = {" /web/eu/ ", "//", "db"};
  body = groups;
  EXPECT_EQ(scope(body).Groups, (std::vector<std::string>{"web/eu", "db"}));
  // 0.125 is exact in binary, so this is a true half: 12.5 hundredths goes up to 13, where
  // rounding to even would give 0.12.
  EXPECT_EQ(round2(0.125), 0.13);
  EXPECT_EQ(round2(33.3333), 33.33);
}

// ---- writes ----

TEST_F(ListsViewTest, DryRunChangesNothing) {
  auto before = Snapshot();
  auto [code, got] = Run("handleCreateList", "POST", "/v1/lists?preview=1",
                         R"({"name":"office","prefixes":["192.0.2.0/24"],"block":{"fleet":true}})", Admin());
  ASSERT_EQ(code, 200) << got.dump();
  EXPECT_EQ(got["path"], "lists/office.yaml");
  // An empty before stands for a file that doesn't exist yet; a delete shows the mirror image, an
  // empty after.
  EXPECT_EQ(got["before"], "");
  EXPECT_NE(got["after"].get<std::string>().find("192.0.2.0/24"), std::string::npos);
  EXPECT_EQ(Snapshot(), before);
  // A reload need not change any list file, so it is counted separately from the snapshot.
  const int reloads = reloads_;
  std::tie(code, got) = Run("handleDeleteList", "DELETE", "/v1/lists/a-block?preview=1", "", Admin(),
                            {{"name", "a-block"}});
  EXPECT_EQ(code, 200);
  EXPECT_EQ(got["after"], "");
  EXPECT_NE(got["before"], "");
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(reloads_, reloads);
}

TEST_F(ListsViewTest, CreateNamesAndFillsTheList) {
  // The body sent, the name the list must get, and a piece of text the written file must contain.
  struct Case {
    std::string body, name, check;
  };
  // A given name wins; otherwise it comes from the preset, the URL, the AS number, the country in
  // lower case, or is plainly "prefixes". Values are trimmed too: "fr " names the list "fr" and is
  // stored as FR.
  const std::vector<Case> cases = {
      {R"({"preset":"baidu"})", "baidu", "Baidu"},
      {R"({"preset":"baidu","name":"b2","description":""})", "b2", "preset: baidu"},
      {R"({"url":" https://192.0.2.7:8443/lists/bad_ips.txt "})", "192-0-2-7-8443-bad-ips",
       "url: https://192.0.2.7:8443/lists/bad_ips.txt"},
      {R"({"asn":3215})", "as3215", "asn: 3215"},
      {R"({"country":"fr "})", "fr", "country: FR"},
      {R"({"prefixes":[" 10.1.2.3/24","","2001:db8::1/32"]})", "prefixes", "10.1.2.0/24"},
  };
  for (const auto& c : cases) {
    // Sent as a dry run, so no case leaves a list behind that could clash with a later one.
    auto [code, got] = Run("handleCreateList", "POST", "/v1/lists?preview=1", c.body, Admin());
    ASSERT_EQ(code, 200) << c.body << " " << got.dump();
    EXPECT_EQ(got["path"], "lists/" + c.name + ".yaml") << c.body;
    EXPECT_NE(got["after"].get<std::string>().find(c.check), std::string::npos) << c.body << "\n" << got["after"];
  }
  // The preset's own description, unless the body names one (even empty).
  auto [code, got] = Run("handleCreateList", "POST", "/v1/lists?preview=1", R"({"preset":"baidu","description":""})",
                         Admin());
  // An absent description takes the preset's, but an empty one that is present counts as the
  // caller's choice. This is why listIn holds optionals and not plain strings.
  EXPECT_NE(got["after"].get<std::string>().find("description: \"\"\n"), std::string::npos) << got["after"];

  // An empty error means that only the status is checked.
  struct Bad {
    std::string body;
    int code;
    std::string error;
  };
  const std::vector<Bad> bad = {
      {R"({"preset":"nosuch"})", 404, "no such catalogue entry"},
      {R"({"name":"Caps","prefixes":["192.0.2.0/24"]})", 400,
       "a list's name is lower-case letters, digits, dots, dashes and underscores"},
      {R"({"name":"a-block","prefixes":["192.0.2.0/24"]})", 409, "a list named \"a-block\" exists"},
      {R"({"prefixes":["not-a-prefix"]})", 400, ""},
      {R"({"colour":"red"})", 400, "malformed request: json: unknown field \"colour\""},
  };
  for (const auto& b : bad) {
    // Sent without preview: these must be refused on the real write path.
    auto [c, e] = Run("handleCreateList", "POST", "/v1/lists", b.body, Admin());
    EXPECT_EQ(c, b.code) << b.body << " " << e.dump();
    if (!b.error.empty()) {
      EXPECT_EQ(e["error"], b.error) << b.body;
    }
  }
}

TEST_F(ListsViewTest, CreateWritesReloadsAndAudits) {
  auto [code, got] = Run("handleCreateList", "POST", "/v1/lists",
                         R"({"name":"office","prefixes":["192.0.2.0/24"],"block":{"groups":["/web/"]}})", Admin());
  ASSERT_EQ(code, 200) << got.dump();
  EXPECT_EQ(got["name"], "office");
  // The group "/web/" is trimmed to "web" before it is stored, so the view, the file and the audit
  // row agree on one spelling.
  EXPECT_EQ(got["block"], json::parse(R"({"groups":["web"]})"));
  EXPECT_EQ(got["by"], "root");
  EXPECT_EQ(got["created"], "2027-01-15T08:00:00Z");
  // The file has one flat list of names, where a group is marked by its "group:" prefix; the JSON
  // view keeps groups under their own key.
  EXPECT_NE(Read("lists/office.yaml").find("group:web"), std::string::npos);
  EXPECT_EQ(List("office").Prefixes, std::vector<std::string>{"192.0.2.0/24"});
  EXPECT_EQ(Audits("list"), 1);
  std::string detail;
  ASSERT_TRUE(store_->db().QueryRow("SELECT detail FROM audit WHERE action = 'list'", {}, detail));
  // The detail joins the entry count with scopeWord of both scopes; the exempt scope was not sent,
  // so it reads "nowhere".
  EXPECT_EQ(detail, "1 prefixes: block group:web, exempt nowhere");
}

TEST_F(ListsViewTest, ARefusedWriteIsReverted) {
  // Makes every reload in this test fail, as if the loader had refused the new configuration.
  refuse_ = [] { return true; };
  // Kept to prove that the revert brings back the exact former text, not merely an equal
  // configuration.
  const std::string old = Read("lists/a-block.yaml");
  auto [code, got] = Run("handleCreateList", "POST", "/v1/lists", R"({"name":"office","prefixes":["192.0.2.0/24"]})",
                         Admin());
  EXPECT_EQ(code, 422);
  EXPECT_TRUE(got["error"].get<std::string>().starts_with("refused by the loader and reverted:\n"));
  EXPECT_EQ(Read("lists/office.yaml"), "<none>");
  std::tie(code, got) = Run("handlePatchList", "PATCH", "/v1/lists/a-block", R"({"description":"changed"})", Admin(),
                            {{"name", "a-block"}});
  EXPECT_EQ(code, 422);
  EXPECT_EQ(Read("lists/a-block.yaml"), old);
  // Neither refused write may leave an audit row, as neither took effect.
  EXPECT_EQ(Audits("list"), 0);
}

TEST_F(ListsViewTest, PatchIgnoresKeysOfOtherKinds) {
  auto [code, got] = Run("handlePatchList", "PATCH", "/v1/lists/e-asn",
                         R"({"prefixes":["192.0.2.0/24"],"url":"https://x.example/a","asn":1,"description":" d "})",
                         Admin(), {{"name", "e-asn"}});
  ASSERT_EQ(code, 200) << got.dump();
  // A patch can't change what a list is: the prefixes and URL belong to other kinds, and even the
  // AS number of an AS list stays 64502. The request still succeeds, with the description trimmed
  // and stored.
  EXPECT_EQ(List("e-asn").ASN, 64502u);
  EXPECT_TRUE(List("e-asn").Prefixes.empty());
  EXPECT_TRUE(List("e-asn").URL.empty());
  EXPECT_EQ(List("e-asn").Description, "d");
  // block=none empties the block scope; a block key wins over it.
  std::tie(code, got) = Run("handlePatchList", "PATCH", "/v1/lists/a-block?block=none", "{}", Admin(),
                            {{"name", "a-block"}});
  ASSERT_EQ(code, 200) << got.dump();
  // An emptied scope is shown as null in the view.
  EXPECT_TRUE(got["block"].is_null());
  EXPECT_TRUE(List("a-block").Block.IsZero());
  std::tie(code, got) = Run("handlePatchList", "PATCH", "/v1/lists/a-block?block=none",
                            R"({"block":{"agents":["web1"]}})", Admin(), {{"name", "a-block"}});
  // Both were sent, block=none and a block key, and the key decides.
  EXPECT_EQ(List("a-block").Block.Agents, std::vector<std::string>{"web1"});
  std::tie(code, got) = Run("handlePatchList", "PATCH", "/v1/lists/zz", "{}", Admin(), {{"name", "zz"}});
  EXPECT_EQ(code, 404);
}

TEST_F(ListsViewTest, DeleteAndRefresh) {
  auto [code, got] = Run("handleDeleteList", "DELETE", "/v1/lists/zz", "", Admin(), {{"name", "zz"}});
  EXPECT_EQ(code, 404);
  EXPECT_EQ(got["error"], "no list named \"zz\"");
  std::tie(code, got) = Run("handleDeleteList", "DELETE", "/v1/lists/h-feed", "", Admin(), {{"name", "h-feed"}});
  ASSERT_EQ(code, 200) << got.dump();
  EXPECT_EQ(got["deleted"], "h-feed");
  EXPECT_EQ(Read("lists/h-feed.yaml"), "<none>");
  // The second value tells whether the engine knows the feed. Deleting the list must drop that
  // state, or a later list of the same name would start with the old entries.
  EXPECT_FALSE(lists_.FeedStatus("h-feed").second);
  // The refused delete of "zz" above left no row; only the real one counts.
  EXPECT_EQ(Audits("list-delete"), 1);

  // The same name and feed again, to show that nothing of the deleted list's fetch state is
  // reused.
  config::testing::WriteText(std::filesystem::path(conf_) / "lists/h-feed.yaml",
                             "list: h-feed\nurl: " + https_->URL("/feed.txt") + "\nblock: fleet\n");
  ASSERT_TRUE(s_.reload());
  std::tie(code, got) = Run("handleRefreshList", "POST", "/v1/lists/h-feed/refresh", "", Admin(), {{"name", "h-feed"}});
  ASSERT_EQ(code, 200) << got.dump();
  // The first fetch after the delete counts as a change although the feed's content is the same as
  // before.
  EXPECT_EQ(got["changed"], true);
  std::tie(code, got) = Run("handleRefreshList", "POST", "/v1/lists/h-feed/refresh", "", Admin(), {{"name", "h-feed"}});
  // The same content a second time changes nothing, yet the request succeeds and is audited as
  // "unchanged".
  EXPECT_EQ(got["changed"], false);
  EXPECT_EQ(got["list"]["entries"], 4);
  EXPECT_EQ(Count("SELECT count(*) FROM audit WHERE action = 'list-refresh' AND detail = 'unchanged'"), 1);
  std::tie(code, got) = Run("handleRefreshList", "POST", "/v1/lists/a-block/refresh", "", Admin(), {{"name", "a-block"}});
  EXPECT_EQ(code, 400);
  EXPECT_EQ(got["error"], "only a published list (url:) is fetched");
  std::tie(code, got) =
      Run("handleRefreshList", "POST", "/v1/lists/i-unfetched/refresh", "", Admin(), {{"name", "i-unfetched"}});
  // The list is valid but its source can't be fetched, so the answer is a gateway error and not a
  // bad request.
  EXPECT_EQ(code, 502);
}

TEST_F(ListsViewTest, OwnersSwitchAPresetForTheirMachines) {
  // Starts with a machine that isn't the caller's, to watch whether the owner's switching disturbs
  // it.
  config::testing::WriteText(std::filesystem::path(conf_) / "lists/fixture.yaml",
                             "list: fixture\npreset: fixture\nurl: " + https_->URL("/feed.txt") + "\nblock: [db1]\n");
  ASSERT_TRUE(s_.reload());
  auto before = Snapshot();
  auto [code, got] = Run("handleListOwn", "POST", "/v1/lists/own", R"({"preset":"fixture","on":true,"servers":["db1"]})",
                         Owner({"web1"}));
  // Naming one foreign server refuses the whole request.
  EXPECT_EQ(code, 403);
  EXPECT_EQ(got["error"], "db1 is not one of your servers");
  std::tie(code, got) = Run("handleListOwn", "POST", "/v1/lists/own", R"({"preset":"baidu","on":false})",
                            Owner({"web1"}));
  // Switching off a preset that no list uses is already done: it succeeds and creates no list.
  EXPECT_EQ(code, 200);
  EXPECT_EQ(got, json::parse(R"({"on":false,"preset":"baidu"})"));
  std::tie(code, got) = Run("handleListOwn", "POST", "/v1/lists/own", R"({"preset":"fixture","on":true})", Owner({}));
  EXPECT_EQ(code, 403);
  EXPECT_EQ(got["error"], "no servers of yours to switch");
  std::tie(code, got) = Run("handleListOwn", "POST", "/v1/lists/own", R"({"preset":"fixture","on":true})", Admin());
  // An admin has no machines of their own for this call to act on, hence a bad request.
  EXPECT_EQ(code, 400);
  // Covers the four calls above: the refusals and the switch-off with nothing to do wrote nothing.
  EXPECT_EQ(Snapshot(), before);

  // The dry run and the answer show the caller's machines only.
  std::tie(code, got) = Run("handleListOwn", "POST", "/v1/lists/own?preview=1", R"({"preset":"fixture","on":true})",
                            Owner({"web1"}));
  ASSERT_EQ(code, 200) << got.dump();
  // The before and after texts of the dry run hold the list file, so they too must be narrowed to
  // the caller's machines.
  EXPECT_EQ(got.dump().find("db1"), std::string::npos) << got.dump();
  std::tie(code, got) = Run("handleListOwn", "POST", "/v1/lists/own", R"({"preset":"fixture","on":true})",
                            Owner({"web1"}));
  ASSERT_EQ(code, 200) << got.dump();
  EXPECT_EQ(got["block"], json::parse(R"({"agents":["web1"]})"));
  // The answer names web1 alone but the file keeps both. If the narrowed copy were what gets
  // written, db1 would lose its block.
  EXPECT_EQ(List("fixture").Block.Agents, (std::vector<std::string>{"db1", "web1"}));
  std::tie(code, got) = Run("handleListOwn", "POST", "/v1/lists/own", R"({"preset":"fixture","on":false})",
                            Owner({"web1"}));
  // Switching off takes out only the caller's machine and leaves the list in place for db1.
  EXPECT_EQ(List("fixture").Block.Agents, std::vector<std::string>{"db1"});
  // A preset no list uses yet: a new list blocking on the caller's machine.
  std::tie(code, got) = Run("handleListOwn", "POST", "/v1/lists/own", R"({"preset":"baidu","on":true})",
                            Owner({"web1"}));
  ASSERT_EQ(code, 200) << got.dump();
  EXPECT_EQ(List("baidu").Block.Agents, std::vector<std::string>{"web1"});
  // A list made this way records the owner as its maker.
  EXPECT_EQ(List("baidu").By, "olga");
}

// ---- previews ----

TEST_F(ListsViewTest, PreviewKinds) {
  // An empty name means the name isn't checked, and for a refused body only the status is.
  struct Case {
    std::string body;
    int code;
    std::string kind, name;
    int64_t count;
  };
  const std::string feed = https_->URL("/feed.txt");
  // When a body fits several kinds, offenders win over a URL and a preset over an AS number. An
  // empty preset is looked up and not found, not treated as absent. A source that can't be fetched
  // is 502, a malformed request 400, and an empty body previews an empty prefix list.
  const std::vector<Case> cases = {
      {R"({"offenders":{"addresses":1},"url":")" + feed + R"("})", 200, "offenders", "offenders", 0},
      {R"({"preset":"fixture","asn":64502})", 200, "url", "", 4},
      {R"({"url":")" + feed + R"("})", 200, "url", "", 4},
      {R"({"preset":""})", 404, "", "", 0},
      {R"({"url":"http://example.com/x"})", 400, "", "", 0},
      {R"({"url":")" + feed + R"(","format":"csv"})", 400, "", "", 0},
      {R"({"url":")" + https_->URL("/never.txt") + R"("})", 502, "", "", 0},
      {R"({"asn":64502})", 200, "asn", "as64502", 2},
      {R"({})", 200, "prefixes", "prefixes", 0},
      {R"({"prefixes":["nonsense"]})", 400, "", "", 0},
  };
  for (const auto& c : cases) {
    auto [code, got] = Run("handleListPreview", "POST", "/v1/lists/preview", c.body, Admin());
    ASSERT_EQ(code, c.code) << c.body << " " << got.dump();
    if (code != 200) continue;
    EXPECT_EQ(got["kind"], c.kind) << c.body;
    EXPECT_EQ(got["count"], c.count) << c.body;
    if (!c.name.empty()) {
      EXPECT_EQ(got["name"], c.name) << c.body;
    }
  }
  // A published sample: the checked set's canonical texts, IPv4 first.
  auto [pc, published] = Run("handleListPreview", "POST", "/v1/lists/preview", R"({"url":")" + feed + R"("})", Admin());
  // Single addresses are written with their full length, /32 or /128, so all entries have one
  // form.
  const json sample = json::parse(R"(["100.0.0.0/16", "198.51.100.9/32", "2001:db8:77::5/128", "2a00:1::/32"])");
  EXPECT_EQ(pc, 200) << published.dump();
  EXPECT_EQ(published["sample"], sample);
  auto [code, empty] = Run("handleListPreview", "POST", "/v1/lists/preview", "{}", Admin());
  // An empty array and not null, so a reader can loop over it as it stands.
  EXPECT_EQ(empty["sample"], json::array());
  EXPECT_EQ(empty["exists"], false);
  std::tie(code, empty) = Run("handleListPreview", "POST", "/v1/lists/preview", R"({"preset":""})", Admin());
  EXPECT_EQ(empty["error"], "no such catalogue entry");

  auto [c2, asn] = Run("handleListPreview", "POST", "/v1/lists/preview", R"({"asn":64502})", Admin());
  EXPECT_FALSE(asn["label"].get<std::string>().empty()) << asn.dump();
  // Before the AS database is loaded.
  lists_.Geo = nullptr;
  // The engine runs but has no AS data, which is a refusal of this one kind of preview.
  std::tie(c2, asn) = Run("handleListPreview", "POST", "/v1/lists/preview", R"({"asn":64502})", Admin());
  EXPECT_EQ(c2, 400);
  EXPECT_EQ(asn["error"], "no ASN database loaded yet");
  // Goes last: without an engine every further preview in this test would answer 503, even the
  // empty body that passed above.
  s_.Lists = nullptr;
  std::tie(c2, asn) = Run("handleListPreview", "POST", "/v1/lists/preview", "{}", Admin());
  EXPECT_EQ(c2, 503);
  EXPECT_EQ(asn["error"], "lists are not running");
}

TEST_F(ListsViewTest, PreviewCountsBothFamilies) {
  auto [code, got] = Run("handleListPreview", "POST", "/v1/lists/preview",
                         R"({"prefixes":["2001:db8::/48","2001:db8:1::1/128","198.51.100.0/24","198.51.100.7/32"]})",
                         Admin());
  ASSERT_EQ(code, 200) << got.dump();
  EXPECT_EQ(got["count4"], 2);
  // The /24 gives 256 and the /32 one more, 257. The /32 lies inside the /24, so overlaps are
  // added up and not merged.
  EXPECT_EQ(got["addresses"], 257);
  EXPECT_EQ(got["count6"], 2);
  // IPv6 is counted in /64 networks: a /48 holds 2^16 = 65536 of them, and the single /128 counts
  // as one more.
  EXPECT_EQ(got["addresses6"], 65537);
  EXPECT_EQ(got["count"], 4);
}

TEST_F(ListsViewTest, OffendersPreviewWindowAndSample) {
  // Each address its own /24, so every ban is an offending subnet.
  lists_.Locate = [](const net::Addr& a) {
    agent::geoip::Holding h;
    h.prefix = net::Prefix(a, 24).Masked();
    h.asn = 64500;
    h.name = "FIXTURE-AS";
    h.found = true;
    return h;
  };
  // Numbers 0 to 5009 give 5010 bans in different /24s: the last, 5009, is 19 * 256 + 145 and so
  // becomes 11.19.145.9. All began a minute ago and end in an hour, so they are active and inside
  // both windows tested below.
  auto made = store_->db().ExecScript(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 5009) "
      "INSERT INTO sanctions (agent, agent_id, value, rule, start_at, end_at, enforced, state, hits, received_at, "
      "asn, country) "
      "SELECT 'web1', 1000 + i, '11.' || (i / 256) || '.' || (i % 256) || '.9', 'ssh', " +
      std::to_string(now_.Unix() - 60) + ", " + std::to_string(now_.Unix() + 3600) + ", 1, 'active', 1, " +
      std::to_string(now_.Unix()) + ", 64500, 'NL' FROM n");
  ASSERT_TRUE(made) << made.error().message();
  struct Case {
    std::string body, window;
  };
  // "30d" is 30 * 24 = 720 hours; without a window the default is 168 hours, seven days.
  for (const Case& c : std::vector<Case>{{R"({"offenders":{"addresses":1,"within":"30d"}})", "720h0m0s"},
                                         {R"({"offenders":{"addresses":1}})", "168h0m0s"}}) {
    auto [code, got] = Run("handleListPreview", "POST", "/v1/lists/preview", c.body, Admin());
    ASSERT_EQ(code, 200) << got.dump().substr(0, 400);
    EXPECT_EQ(got["window"], c.window);
    // The count is of all offending subnets, while the sample stops at 5000. The 5010 rows go past
    // that limit by ten, so the two can't be mixed up.
    EXPECT_EQ(got["count"], 5010);
    EXPECT_EQ(got["sample"].size(), 5000u);
    // Whole subnets are blocked, so each ban counts for the 256 addresses of its /24.
    EXPECT_EQ(got["blocked_addresses"], 5010 * 256);
    EXPECT_EQ(got["sample"][0]["asn"], 64500);
    EXPECT_EQ(got["name"], "offenders");
  }
  auto [code, named] = Run("handleListPreview", "POST", "/v1/lists/preview",
                           R"({"asn":64500,"offenders":{"addresses":1}})", Admin());
  ASSERT_EQ(code, 200) << named.dump().substr(0, 400);
  EXPECT_EQ(named["name"], "as64500-offenders");
  // The list is bound to one AS, so repeating it on every row would say nothing; without an AS in
  // the body, above, the rows carry it.
  EXPECT_FALSE(named["sample"][0].contains("asn"));
  EXPECT_FALSE(named["sample"][0].contains("as_name"));
}

}  // namespace
}  // namespace mw::api
