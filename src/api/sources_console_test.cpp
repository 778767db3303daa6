// The exemption-sources console through its handlers, with the real runner
// over the configuration tree and a loopback https publisher: scopes set
// and narrowed for owners, sources switched, custom sources added and
// removed, manual refreshes, and a refused edit that keeps every file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/list_match_testing.h"
#include "sources/sources.h"
#include "store/store.h"
#include "transport/server.h"

namespace mw::api {
namespace {

using nlohmann::json;
using testing::ListsConsoleTest;

// Calls the console's handlers in process, with no router: Run builds a request, hands it to the
// handler listsHandler returns and parses the JSON answer. The runner shares the server's store,
// configuration directory and clock, so an edit made through a handler and a refresh work on the
// same files. A test usually loads a starting controller.yaml through Controller, acts through
// Run, then compares the answer, the files on disk and the loaded fleet that On reads. Source
// shows the list as one caller sees it, which is how the limits between owners are checked.
class SourcesConsoleTest : public ListsConsoleTest {
 protected:
  void SetUp() override {
    ListsConsoleTest::SetUp();
    // A fatal assertion in the base only returns from the base's own SetUp, so without this check
    // the wiring below would go on with members that were never made.
    if (HasFatalFailure()) return;
    runner_.Root = conf_;
    runner_.Store = store_.get();
    runner_.Reload = [this] { return s_.reload(); };
    runner_.Fetch = [](std::stop_token stop, const std::string& url) {
      // The bound is 1,048,576, handed to FetchBounded on every fetch, and client_ is looked up at
      // the call, not when the lambda is made.
      return sources::FetchBounded(*client_, stop, url, 1 << 20);
    };
    runner_.Log = logger_;
    // Reads now_ at each call, so a test that moves the clock moves it for the runner as well.
    runner_.Now = [this] { return now_; };
    runner_.Extra = [this] { return link_->Fleet()->Controller.SourceCatalogue(); };
    // The server gets a plain pointer; the fixture keeps ownership of the runner.
    s_.sources = &runner_;
  }

  // The text goes below a fixed first line, so it must hold top-level YAML keys, and an empty text
  // names no sources at all. The assertion returns only from this helper: when a reload fails the
  // test is marked failed, but its next lines still run.
  void Controller(const std::string& text) {
    config::testing::WriteText(std::filesystem::path(conf_) / "controller.yaml", "agent_state: on\n" + text);
    Status st = s_.reload();
    ASSERT_TRUE(st) << st.error().message();
  }

  // Uses EXPECT throughout because a fatal gtest assertion can't sit in a function that returns a
  // value. Each answer must be JSON, errors included, or the check on the parse fails the test.
  std::pair<int, json> Run(std::string_view handler, std::string method, std::string target, std::string body,
                           const principal& p, std::map<std::string, std::string> path = {}) {
    auto r = http::NewRequest(method, target, std::move(body));
    EXPECT_TRUE(r) << target;
    // The name in a target such as /v1/sources/all/refresh is not picked out here, so a handler
    // that needs it gets it through this map.
    for (auto& [k, v] : path) r->SetPathValue(k, v);
    http::ResponseWriter w;
    auto h = s_.listsHandler(handler);
    EXPECT_TRUE(h) << handler;
    if (h) h(w, *r, p);
    // Work the handler deferred runs before the status and body are read, so a test sees its
    // effects as soon as Run returns.
    w.RunDeferred();
    // The raw text is kept because parsing loses the order of the fields and the closing newline,
    // which RefreshesByHand compares.
    last_ = w.body();
    auto j = json::parse(w.body(), nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << w.body();
    return {w.status(), j};
  }

  // Gives a null value when the caller isn't shown the source, so is_null() in the tests means
  // hidden. Indexing that null gives another null, and a comparison then fails instead of
  // throwing.
  json Source(const principal& p, std::string_view name) {
    auto [code, all] = Run("handleSources", "GET", "/v1/sources", "", p);
    EXPECT_EQ(code, 200);
    for (const auto& e : all) {
      if (e["name"] == name) return e;
    }
    return json();
  }

  // A null pointer means the source has no scope entry, which the tests read as the whole fleet.
  // The scope belongs to the loaded configuration, so call this again after every edit instead of
  // keeping the pointer.
  const config::Scope* On(std::string_view name) {
    const auto& on = link_->Fleet()->Controller.SourcesOn;
    auto it = on.find(std::string(name));
    return it == on.end() ? nullptr : &it->second;
  }

  sources::Runner runner_;
  std::string last_;
};

TEST_F(SourcesConsoleTest, ScopesSetAndCleared) {
  Controller("sources: [googlebot]\nsources_on:\n    googlebot: [db1]\n");
  // A bare list in the YAML is read as agent names, hence the "agents" key in the view.
  EXPECT_EQ(Source(Admin(), "googlebot")["on"], json::parse(R"({"agents":["db1"]})"));
  // A null scope erases the entry instead of storing an empty one: On then finds nothing and the
  // view reports the fleet.
  auto [code, got] = Run("handlePatchSources", "PATCH", "/v1/sources", R"({"on":{"googlebot":null}})", Admin());
  ASSERT_EQ(code, 200) << got.dump();
  EXPECT_EQ(got["status"], "loaded");
  EXPECT_EQ(got["written"], conf_ + "/controller.yaml");
  EXPECT_EQ(On("googlebot"), nullptr);
  EXPECT_EQ(Source(Admin(), "googlebot")["on"], json::parse(R"({"fleet":true})"));
  std::tie(code, got) =
      Run("handlePatchSources", "PATCH", "/v1/sources", R"({"on":{"googlebot":{"groups":["/web/"]}}})", Admin());
  ASSERT_EQ(code, 200) << got.dump();
  ASSERT_NE(On("googlebot"), nullptr);
  // The group was sent as "/web/" and is stored as "web", so the slashes around it are dropped on
  // the way in.
  EXPECT_EQ(On("googlebot")->Groups, std::vector<std::string>{"web"});

  struct Bad {
    std::string body;
    int code;
    // Left empty where only the status code is pinned and the wording is free to change.
    std::string error;
  };
  // The 400s are bodies refused for what they say, "-x" for its leading dash although letters and
  // dashes are allowed. The 422 has a well-formed name that no source carries.
  const std::vector<Bad> bad = {
      {R"({"on":{"bad name":null}})", 400, "source name: letters, digits and dashes"},
      {R"({"enable":["-x"]})", 400, "source name: letters, digits and dashes"},
      {R"({"on":{"googlebot":{"agents":["nosuch"]}}})", 400, ""},
      {R"({"refresh":"soon"})", 400, ""},
      {R"({"enable":["no-such-source"]})", 422, ""},
  };
  // Taken after the two good edits, so the comparison in the loop catches a refused body that
  // changes even one byte of the file.
  const std::string before = Read("controller.yaml");
  for (const auto& b : bad) {
    auto [c, e] = Run("handlePatchSources", "PATCH", "/v1/sources", b.body, Admin());
    EXPECT_EQ(c, b.code) << b.body << " " << e.dump();
    if (!b.error.empty()) {
      EXPECT_EQ(e["error"], b.error);
    }
    EXPECT_EQ(Read("controller.yaml"), before) << b.body;
  }
  auto [c, e] = Run("handlePatchSources", "PATCH", "/v1/sources", R"({"refresh":"soon"})", Admin());
  EXPECT_TRUE(e["error"].get<std::string>().starts_with("refresh: ")) << e.dump();
}

TEST_F(SourcesConsoleTest, DisablingRemovesTheFileUnlessTheReloadIsRefused) {
  Controller("sources: [private-ipv4, semrush]\n");
  ASSERT_TRUE(runner_.Refresh({}, "private-ipv4"));
  const std::string file = "exemptions.d/source-private-ipv4.yaml";
  const std::string bytes = Read(file);
  ASSERT_NE(bytes, "<none>");

  // Refused: controller.yaml and the source's file both stay, so the next
  // bundle still carries its exemptions.
  refuse_ = [] { return true; };
  auto [code, got] = Run("handlePatchSources", "PATCH", "/v1/sources", R"({"disable":["private-ipv4"]})", Admin());
  EXPECT_EQ(code, 422) << got.dump();
  EXPECT_EQ(Read(file), bytes);
  refuse_ = nullptr;
  // With refusals off, this reload takes what is on disk. Finding private-ipv4 among the loaded
  // sources afterwards shows that the refused edit did not stay in controller.yaml.
  ASSERT_TRUE(s_.reload());
  bool exempt = false;
  for (const auto& l : link_->Fleet()->Controller.Sources) exempt = exempt || l == "private-ipv4";
  EXPECT_TRUE(exempt);

  std::tie(code, got) = Run("handlePatchSources", "PATCH", "/v1/sources", R"({"disable":["private-ipv4"]})", Admin());
  ASSERT_EQ(code, 200) << got.dump();
  EXPECT_EQ(Read(file), "<none>");
  // Two attempts to disable were made and one row is expected, so the refused one must leave no
  // audit entry.
  EXPECT_EQ(Count("SELECT count(*) FROM audit WHERE action = 'sources' AND target = 'private-ipv4'"), 1);
  // A disabled source stays in the admin's list, marked as not enabled.
  EXPECT_FALSE(Source(Admin(), "private-ipv4")["enabled"]);
}

TEST_F(SourcesConsoleTest, OwnersSwitchSourcesForTheirMachines) {
  Controller("sources: [googlebot, semrush]\nsources_on:\n    semrush: [db1]\n");
  auto web = Owner({"web1", "eu1"});
  auto [code, got] = Run("handleSourceOwn", "POST", "/v1/sources/own", R"({"name":"googlebot","on":false})", web);
  ASSERT_EQ(code, 200) << got.dump();
  // The answer lists the servers in the order the owner holds them, web1 first, while the stored
  // exceptions checked below are sorted, eu1 first.
  EXPECT_EQ(got, json::parse(R"({"name":"googlebot","on":false,"servers":["web1","eu1"]})"));
  ASSERT_NE(On("googlebot"), nullptr);
  // With no scope entry the source ran everywhere, so switching it off for two machines has to
  // write the fleet with those two excepted.
  EXPECT_TRUE(On("googlebot")->Fleet);
  EXPECT_EQ(On("googlebot")->Except, (std::vector<std::string>{"eu1", "web1"}));
  // Off on every one of its machines, the source no longer shows to it.
  EXPECT_TRUE(Source(web, "googlebot").is_null());
  // One machine where the source still runs is enough to show it, and "mine" then gives the state
  // machine by machine.
  EXPECT_EQ(Source(Owner({"web1", "mail1"}), "googlebot")["mine"], json::parse(R"({"mail1":true,"web1":false})"));
  std::tie(code, got) = Run("handleSourceOwn", "POST", "/v1/sources/own", R"({"name":"googlebot","on":true})", web);
  ASSERT_EQ(code, 200) << got.dump();
  // Switching on takes both names out of the exceptions, and a fleet scope without exceptions is
  // dropped, not kept as an empty entry.
  EXPECT_EQ(On("googlebot"), nullptr) << "the whole fleet again";

  // A scope of db1 alone: switching on adds the machine, off moves it to except.
  auto one = Owner({"web1"});
  EXPECT_TRUE(Source(one, "semrush").is_null()) << "not on web1";
  std::tie(code, got) = Run("handleSourceOwn", "POST", "/v1/sources/own", R"({"name":"semrush","on":true})", one);
  ASSERT_EQ(code, 200) << got.dump();
  EXPECT_EQ(On("semrush")->Agents, (std::vector<std::string>{"db1", "web1"}));
  json view = Source(one, "semrush");
  // The stored scope holds db1 and web1, but the view is cut down to the machines of the owner who
  // asks.
  EXPECT_EQ(view["on"], json::parse(R"({"agents":["web1"]})")) << "no other tenant's machine";
  std::tie(code, got) = Run("handleSourceOwn", "POST", "/v1/sources/own", R"({"name":"semrush","on":false})", one);
  EXPECT_EQ(On("semrush")->Agents, std::vector<std::string>{"db1"});
  EXPECT_EQ(On("semrush")->Except, std::vector<std::string>{"web1"});

  const std::string before = Read("controller.yaml");
  struct Bad {
    std::string body;
    principal p;
    int code;
    std::string error;
  };
  // The owner here holds web1 alone, so naming db1 is a 403. The cloudflare source isn't enabled
  // in this configuration, which an owner sees as a 404, and the admin is pointed to the other
  // handler with a 400.
  const std::vector<Bad> bad = {
      {R"({"name":"googlebot","on":true,"servers":["db1"]})", one, 403, "db1 is not one of your servers"},
      {R"({"name":"cloudflare","on":true})", one, 404, "no such whitelist is enabled by your provider"},
      {R"({"name":"googlebot","on":true})", Owner({}), 403, "no servers of yours to switch"},
      {R"({"name":"googlebot","on":true})", Admin(), 400,
       "the admin edits a source's scope directly (PATCH /v1/sources)"},
  };
  for (const auto& b : bad) {
    auto [c, e] = Run("handleSourceOwn", "POST", "/v1/sources/own", b.body, b.p);
    EXPECT_EQ(c, b.code) << b.body;
    EXPECT_EQ(e["error"], b.error) << b.body;
  }
  EXPECT_EQ(Read("controller.yaml"), before);
}

TEST_F(SourcesConsoleTest, OwnersSeeSourcesByGroup) {
  Controller("sources: [googlebot]\nsources_on:\n    googlebot: [\"group:web\"]\n    bingbot: [db1]\n");
  json got = Source(Owner({"eu1", "mail1"}), "googlebot");
  // The scope names only the group web. eu1 is covered through it and mail1 is not, so an owner of
  // both sees the source with a split state.
  EXPECT_EQ(got["mine"], json::parse(R"({"eu1":true,"mail1":false})"));
  EXPECT_EQ(got["on"], json::parse(R"({"groups":["web"]})"));
  EXPECT_FALSE(got["enabled"].is_null());
  EXPECT_TRUE(Source(Owner({"mail1"}), "googlebot").is_null());
  // Whether enabled or not, a source shown to an owner is one that applies.
  EXPECT_TRUE(Source(Owner({"web1"}), "bingbot").is_null());
  EXPECT_FALSE(Source(Owner({"db1"}), "bingbot").is_null());
  // The per-machine "mine" map is for owners; the admin's view leaves the key out altogether.
  EXPECT_FALSE(Source(Admin(), "bingbot").contains("mine"));
}

TEST_F(SourcesConsoleTest, CustomSourcesAddedAndRemoved) {
  const std::string feed = https_->URL("/feed.txt");
  struct Bad {
    std::string body;
    std::string error;
  };
  // Inside a raw string the \n of the note stays a JSON escape, so the handler receives a real
  // line break after parsing and refuses it.
  const std::vector<Bad> bad = {
      {R"({"name":"-x","url":")" + feed + R"("})", "name: letters, digits and dashes"},
      {R"({"name":"mine","url":")" + feed + R"(","note":"a\nb"})", "note: one line"},
      {R"({"name":"mine"})", "url is required"},
      {R"({"name":"mine","url":"http://example.com/x"})",
       "url must be https:// — a list fetched in the clear could be rewritten on the way, and it exempts addresses "
       "on every machine: http://example.com/x"},
  };
  for (const auto& b : bad) {
    auto [c, e] = Run("handleAddCustomSource", "POST", "/v1/sources/custom", b.body, Admin());
    EXPECT_EQ(c, 400) << b.body;
    EXPECT_EQ(e["error"], b.error) << b.body;
  }
  // The spaces around the name and the note are there to be trimmed; the checks below expect
  // "mine" and "office".
  auto [code, got] = Run("handleAddCustomSource", "POST", "/v1/sources/custom",
                         R"({"name":"  mine ","url":")" + feed + R"(","urls":[")" + https_->URL("/other.txt") +
                             R"("],"note":" office "})",
                         Admin());
  ASSERT_EQ(code, 200) << got.dump();
  EXPECT_EQ(got["status"], "loaded, fetching");
  const auto& custom = link_->Fleet()->Controller.CustomSources;
  ASSERT_EQ(custom.size(), 1u);
  EXPECT_EQ(custom[0].Name, "mine");
  EXPECT_EQ(custom[0].Note, "office");
  // Both addresses kept, url first.
  json view = Source(Admin(), "mine");
  EXPECT_EQ(view["urls"], json::parse("[\"" + feed + "\",\"" + https_->URL("/other.txt") + "\"]"));
  EXPECT_EQ(view["custom"], true);
  EXPECT_EQ(view["format"], "lines");
  EXPECT_EQ(view["enabled"], true);

  // Removal tells a built-in source, refused with 400, from a name it doesn't know, a 404. Neither
  // may touch the custom source added above, which the last request removes.
  std::tie(code, got) = Run("handleRemoveCustomSource", "DELETE", "/v1/sources/custom/googlebot", "", Admin(),
                            {{"name", "googlebot"}});
  EXPECT_EQ(code, 400);
  EXPECT_EQ(got["error"], "googlebot ships with the controller — disable it instead");
  std::tie(code, got) =
      Run("handleRemoveCustomSource", "DELETE", "/v1/sources/custom/other", "", Admin(), {{"name", "other"}});
  EXPECT_EQ(code, 404);
  EXPECT_EQ(got["error"], "no custom source named other");
  std::tie(code, got) =
      Run("handleRemoveCustomSource", "DELETE", "/v1/sources/custom/mine", "", Admin(), {{"name", "mine"}});
  ASSERT_EQ(code, 200) << got.dump();
  EXPECT_EQ(got, json::parse(R"({"removed":"mine","status":"loaded"})"));
  EXPECT_TRUE(link_->Fleet()->Controller.CustomSources.empty());
}

TEST_F(SourcesConsoleTest, RefreshesByHand) {
  Controller("sources: [good, bad]\ncustom_sources:\n    - name: good\n      url: " + https_->URL("/feed.txt") +
             "\n    - name: bad\n      url: " + https_->URL("/never.txt") + "\n");
  auto [code, got] = Run("handleRefreshSource", "POST", "/v1/sources/all/refresh", "", Admin(), {{"name", "all"}});
  // One failing source doesn't fail the request for all: the status stays 200 and the failure is
  // told in that source's own row. The rows come in the order the configuration names them.
  ASSERT_EQ(code, 200) << got.dump();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["name"], "good");
  EXPECT_EQ(got[0]["entries"], 4);
  EXPECT_EQ(got[0]["changed"], true);
  EXPECT_EQ(got[1]["name"], "bad");
  EXPECT_FALSE(got[1].contains("entries"));
  EXPECT_TRUE(got[1].contains("error"));
  // The detail text is matched whole, so the row of the failed source can't be counted in its
  // place.
  EXPECT_EQ(Count("SELECT count(*) FROM audit WHERE action = 'refresh-source' AND detail = '4 entries, changed true'"),
            1);
  json view = Source(Admin(), "good");
  EXPECT_EQ(view["entries"], 4);
  EXPECT_TRUE(view.contains("refreshed_at"));
  // The failure outlives the answer that reported it and still shows in the list afterwards.
  EXPECT_TRUE(Source(Admin(), "bad").contains("last_error"));

  std::tie(code, got) = Run("handleRefreshSource", "POST", "/v1/sources/nosuch/refresh", "", Admin(),
                            {{"name", "nosuch"}});
  // When a single source was asked for and it failed, the whole request fails with 502, though the
  // body has the same array form.
  EXPECT_EQ(code, 502);
  EXPECT_EQ(last_, R"([{"name":"nosuch","changed":false,"error":"no source named \"nosuch\""}])"
                   "\n");
  // An empty configuration leaves "all" with nothing to stand for, which is the caller's error and
  // not an empty success.
  Controller("");
  std::tie(code, got) = Run("handleRefreshSource", "POST", "/v1/sources/all/refresh", "", Admin(), {{"name", "all"}});
  EXPECT_EQ(code, 400);
  EXPECT_EQ(got["error"], "no sources are named in controller.yaml — name one to refresh it");
}

TEST_F(SourcesConsoleTest, EnablingQueuesOneRefreshPerName) {
  std::vector<std::pair<std::string, std::function<void(std::stop_token)>>> tasks;
  // Collects the background tasks instead of running them, so the test decides when a refresh
  // happens and can ask again while one is still waiting.
  s_.spawn = [&](std::string name, std::function<void(std::stop_token)> task) {
    tasks.emplace_back(std::move(name), std::move(task));
  };
  auto [code, got] = Run("handlePatchSources", "PATCH", "/v1/sources", R"({"enable":["private-ipv4"]})", Admin());
  ASSERT_EQ(code, 200) << got.dump();
  std::tie(code, got) = Run("handlePatchSources", "PATCH", "/v1/sources", R"({"enable":["private-ipv4"]})", Admin());
  ASSERT_EQ(code, 200) << got.dump();
  ASSERT_EQ(tasks.size(), 1u) << "the second ask joins the queued refresh";
  // Runs the queued refresh here and now with an empty stop token, which can never ask it to stop.
  // Finishing it is what lets the next ask queue a new one.
  tasks[0].second({});
  EXPECT_NE(Read("exemptions.d/source-private-ipv4.yaml"), "<none>");
  std::tie(code, got) = Run("handlePatchSources", "PATCH", "/v1/sources", R"({"enable":["private-ipv4"]})", Admin());
  EXPECT_EQ(tasks.size(), 2u) << "once done, a new ask queues again";
}

}  // namespace
}  // namespace mw::api
