// The desk's replies (list, corrections, acknowledgements, re-tying,
// attachments, threads) and the network browser with its memo.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/desk_testing.h"

namespace mw::api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Runs the desk handlers by name against a test store and checks status, JSON body, stored rows
// and audit rows together. DeskRepliesTest covers the replies; BrowseTest covers the network
// browser, whose memo in s_.stats is keyed by kind and days and timed by a clock the test moves by
// hand. Within a test the steps build on each other: a reply moved or acknowledged early on
// changes what later counts expect. Body turns malformed JSON into a discarded value instead of
// throwing, so a bad answer shows up as a failed comparison.
json Body(const http::ResponseWriter& w) { return json::parse(w.body(), nullptr, false); }

class DeskRepliesTest : public testing::DeskTest {
 protected:
  // Acts as alice, the name the tests then look for in handled_by.
  http::ResponseWriter Patch(uint64_t id, const std::string& body) {
    return Call("handleReplySet", "PATCH", "/x", body, {{"id", std::to_string(id)}}, Admin("alice"));
  }
  // Reads the newest audit row for the action, so call it right after the request under test. With
  // no such row it records a failure and returns an empty string.
  std::string Detail(const std::string& action) {
    std::string d;
    EXPECT_TRUE(store_->db().QueryRow("SELECT detail FROM audit WHERE action = ? ORDER BY id DESC LIMIT 1",
                                      {action}, d));
    return d;
  }
};

TEST_F(DeskRepliesTest, ListAndCounters) {
  const uint64_t rep = Report("192.0.2.1/32", 3215);
  // The number after the text is the mail's age in seconds, and the last one its network.
  Reply(rep, "human", false, "desk@isp.example", "first", 50, 3215);
  // A mail of ours names its recipient in a "To:" line at the head of the text.
  Reply(rep, "ours", false, "abuse@example.org", "To: desk@isp.example\n\nours", 40, 3215);
  Reply(0, "unknown", true, "robot@else.example", "what", 30, 0);
  const uint64_t kinds = std::size(replyKinds);
  auto j = Body(Call("handleReplies", "GET", "/v1/owner-reports/replies"));
  EXPECT_EQ(j["replies"].size(), 3u);
  // The human and the unknown reply wait to be read, although the latter is automatic; our own
  // mail does not count.
  EXPECT_EQ(j["to_read"], 2);
  EXPECT_EQ(j["by_kind"]["human"], 1);
  EXPECT_EQ(j["threads"][std::to_string(rep)], json::parse(R"({"n":2,"ours":1,"to_read":1})"));
  // The third reply has network 0, which gets no name.
  EXPECT_EQ(j["names"].size(), 1u);
  EXPECT_TRUE(j["names"].contains("3215"));
  EXPECT_EQ(j["stats"]["total"], 1);
  // The refusal text in the cases below spells out the kinds, so a tenth kind means changing both.
  EXPECT_EQ(kinds, 9u);

  // The kind is checked before the asn, so the case with both wrong reports the kind. asn=0, an
  // unreadable report, limit=0 and an open other than "1" do not narrow the list: all three
  // replies come back.
  struct {
    std::string query;
    int status;
    size_t n;
    std::string error;
  } cases[] = {
      {"?kind=toread", 200, 2, ""},
      {"?kind=ours", 200, 1, ""},
      {"?kind=later&asn=x", 400, 0,
       "kind: ack, ticket, resolved, refusal, info, human, unknown, bounce, ours or toread"},
      {"?asn=AS", 400, 0, "asn: a number"},
      {"?asn=as3215", 200, 2, ""},
      {"?asn=AS3215", 200, 2, ""},
      {"?asn=3215", 200, 2, ""},
      {"?asn=0", 200, 3, ""},
      {"?report=x", 200, 3, ""},
      {"?report=" + std::to_string(rep), 200, 2, ""},
      {"?open=true", 200, 3, ""},
      {"?limit=0", 200, 3, ""},
      {"?q=robot", 200, 1, ""},
  };
  for (const auto& c : cases) {
    auto w = Call("handleReplies", "GET", "/v1/owner-reports/replies" + c.query);
    EXPECT_EQ(w.status(), c.status) << c.query;
    auto b = Body(w);
    if (c.status == 200) {
      EXPECT_EQ(b["replies"].size(), c.n) << c.query;
    } else {
      EXPECT_EQ(b["error"], c.error) << c.query;
    }
  }
}

TEST_F(DeskRepliesTest, PatchInOrderWithPartialEffect) {
  const uint64_t from = Report("192.0.2.1/32");
  // The first eight characters of this identifier form the tag used below, MW-1a2b3c4d.
  const uint64_t to = Report("192.0.2.2/32", 64500, "1a2b3c4d-9999");
  const uint64_t id = Reply(from, "ack", true);
  // Planted by hand to see whether a correction drops it.
  s_.stats["browse|country|7"] = Server::statsMemo{now_, "{}"};
  // The kind is refused after the move: the move and its audit row stay.
  auto w = Patch(id, R"({"report":"[MW-1A2B3C4D]","kind":"toread"})");
  // "toread" is fine as a list filter but cannot be stored as a kind.
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(Body(w)["error"], "kind: ack, ticket, resolved, refusal, info, human, unknown, bounce, ours");
  auto r = store_->Reply(id);
  // The move came first in the handler and is kept despite the 400.
  EXPECT_EQ((*r)->ReportID, to);
  EXPECT_EQ((*r)->Tie, "moved");
  EXPECT_EQ(Detail("reply-move"), "report " + std::to_string(from) + " → " + std::to_string(to) + " (MW-1a2b3c4d)");
  // The refusal comes before the kind is stored, so there is no row for it.
  EXPECT_EQ(Audits("reply-kind"), 0);

  // Human without auto becomes to read; the kind's pattern is "manual".
  w = Patch(id, R"({"kind":"human"})");
  ASSERT_EQ(w.status(), 200) << w.body();
  auto j = Body(w);
  EXPECT_EQ(j["kind"], "human");
  // The reply began as automatic; choosing "human" without an auto cleared the flag.
  EXPECT_EQ(j["auto"], false);
  EXPECT_EQ(j["to_read"], true);
  EXPECT_EQ(j["pattern"], "manual");
  EXPECT_EQ(Detail("reply-kind"), "ack → human");
  EXPECT_FALSE(s_.stats.contains("browse|country|7"));

  w = Patch(id, R"({"handled":true})");
  j = Body(w);
  EXPECT_EQ(j["handled_by"], "alice");
  EXPECT_EQ(j["to_read"], false);
  // Undoing removes both the time and the name from the answer, not just the flag.
  w = Patch(id, R"({"handled":false})");
  j = Body(w);
  EXPECT_FALSE(j.contains("handled_at"));
  EXPECT_FALSE(j.contains("handled_by"));
  EXPECT_EQ(Detail("reply-handled"), "to read again");

  // An empty body changes nothing and audits nothing.
  const int64_t audits = Count("SELECT count(*) FROM audit");
  // Planted again because the earlier corrections dropped the browse entries; even an empty body
  // must clear it.
  s_.stats["browse|asn|1"] = Server::statsMemo{now_, "{}"};
  w = Patch(id, "{}");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(Count("SELECT count(*) FROM audit"), audits);
  EXPECT_FALSE(s_.stats.contains("browse|asn|1"));
  // An auto alone changes nothing.
  Patch(id, R"({"auto":true})");
  // The flag is only read along with a kind, so it is still false from the change to "human".
  EXPECT_FALSE((*store_->Reply(id))->Auto);

  // Id 0 is refused as malformed with no lookup, while 999 is well formed but not found.
  EXPECT_EQ(Body(Patch(0, "{}"))["error"], "an answer's id");
  EXPECT_EQ(Body(Patch(999, "{}"))["error"], "no such answer");
  // An unknown field is refused, not ignored.
  EXPECT_EQ(Patch(id, R"({"extra":1})").status(), 400);
}

TEST_F(DeskRepliesTest, ReportReferences) {
  const uint64_t tagged = Report("192.0.2.1/32", 64500, "1a2b3c4d-0000");
  // With the tagged report as number 1, these 41 bring the numbering to 42, the plain number tried
  // below.
  for (int i = 0; i < 41; ++i) Report("192.0.2.9/32");
  const uint64_t id = Reply(0, "ack", true);
  // Eight hex digits are read as a tag, so "12345678" is refused for want of such a tag. Seven
  // characters with letters are neither tag nor number, and 9999 is a number with no report.
  struct {
    std::string typed;
    uint64_t want;  // 0: refused
  } cases[] = {
      {"[MW-1A2B3C4D]", tagged}, {"1a2b3c4d", tagged}, {" mw-1a2b3c4d ", tagged}, {"12345678", 0},
      {"mw-42", 42},             {"42", 42},           {"1a2b3c4", 0},           {"x", 0},
      {"9999", 0},
  };
  for (const auto& c : cases) {
    // The same reply is moved again and again. Each accepted case checks its own target, so the
    // order does not matter.
    auto w = Patch(id, json{{"report", c.typed}}.dump());
    if (c.want == 0) {
      EXPECT_EQ(w.status(), 400) << c.typed;
      EXPECT_EQ(Body(w)["error"], "report: no report with that tag (MW-xxxxxxxx) or number") << c.typed;
    } else {
      EXPECT_EQ(w.status(), 200) << c.typed << ": " << w.body();
      EXPECT_EQ(Body(w)["report_id"], c.want) << c.typed;
    }
  }
}

// The three replies are used up one per request: by network and text, by text, then with no
// filter. Each count of 1 therefore also shows that the earlier requests took nothing extra.
TEST_F(DeskRepliesTest, AcknowledgeForms) {
  const uint64_t rep = Report("192.0.2.1/32", 3215);
  Reply(rep, "human", false, "desk@isp.example", "one", 40, 3215);
  Reply(0, "human", false, "other@else.example", "two", 30, 64501);
  Reply(0, "unknown", true, "bot@else.example", "three", 20, 64501);
  auto ack = [&](const std::string& body) {
    return Call("handleRepliesAcknowledge", "POST", "/x", body, {}, Admin("alice"));
  };
  // None of these may acknowledge anything, or the counts further down would fall short.
  for (const char* refused : {R"({"all":false,"q":"one"})", R"({"asn":3215})", "{}"}) {
    auto w = ack(refused);
    EXPECT_EQ(w.status(), 400) << refused;
    EXPECT_EQ(Body(w)["error"], "all: true") << refused;
  }
  std::string target;
  auto w = ack(R"({"all":true,"asn":3215,"q":"one"})");
  EXPECT_EQ(Body(w)["acknowledged"], 1);
  ASSERT_TRUE(store_->db().QueryRow("SELECT target FROM audit ORDER BY id DESC LIMIT 1", {}, target));
  // Both filters were given; the audit target names the network and leaves out "one".
  EXPECT_EQ(target, "AS3215");
  w = ack(R"({"all":true,"q":" two "})");
  EXPECT_EQ(Body(w)["acknowledged"], 1);
  ASSERT_TRUE(store_->db().QueryRow("SELECT target FROM audit ORDER BY id DESC LIMIT 1", {}, target));
  EXPECT_EQ(target, "two");
  // Blanks are no filter, so this takes whatever is still unread, which is the reply "three".
  w = ack(R"({"all":true,"q":"   "})");
  EXPECT_EQ(Body(w)["acknowledged"], 1);
  ASSERT_TRUE(store_->db().QueryRow("SELECT target FROM audit ORDER BY id DESC LIMIT 1", {}, target));
  EXPECT_EQ(target, "all");
  EXPECT_EQ(Detail("reply-handled"), "1 answer(s)");
}

TEST_F(DeskRepliesTest, RetieWithinThreeMinutes) {
  // The report went out 600 seconds ago. The replies arrive 170 and 200 seconds after it, on
  // either side of the 180-second window.
  const uint64_t rep = Report("192.0.2.1/32", 64500, "", "sent", 600, 0, "", "abuse@isp.example");
  const uint64_t near = Reply(0, "ticket", true, "noc@isp.example", "ticket 1", 600 - 170);
  const uint64_t far = Reply(0, "ticket", true, "noc@isp.example", "ticket 2", 600 - 200);
  auto w = Call("handleRepliesRetie", "POST", "/x");
  EXPECT_EQ(Body(w)["tied"], 1);
  EXPECT_EQ((*store_->Reply(near))->ReportID, rep);
  EXPECT_EQ((*store_->Reply(far))->ReportID, 0u);
  EXPECT_EQ(Detail("replies-retie"), "1 answer(s)");
}

TEST_F(DeskRepliesTest, AttachmentsAreDownloadsOnly) {
  const uint64_t id = Reply(0, "human");
  // The first name carries a quote and a line break that could end the header value and start a
  // header of its own.
  std::vector<store::ReplyFile> files = {
      {.Name = "evil\".svg\r\nX: 1", .Type = "image/svg+xml", .Data = {'<', 's'}},
      {.Name = "log.txt", .Type = "text/plain", .Data = {'o', 'k'}},
      {.Name = "a\\b.pdf", .Type = "application/pdf", .Data = {'%'}},
  };
  ASSERT_TRUE(store_->AddReplyFiles(id, files));
  auto get = [&](const std::string& rid, const std::string& n) {
    return Call("handleReplyFile", "GET", "/x", "", {{"id", rid}, {"n", n}});
  };
  auto w = get(std::to_string(id), "0");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "<s");
  // SVG can carry script, so it goes out as plain bytes, while text/plain below keeps its type.
  EXPECT_EQ(w.header().Get("Content-Type"), "application/octet-stream");
  // The quote is dropped and the line break becomes one space, so "X: 1" stays inside the file
  // name.
  EXPECT_EQ(w.header().Get("Content-Disposition"), "attachment; filename=\"evil.svg X: 1\"");
  EXPECT_EQ(w.header().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.header().Get("Cache-Control"), "private, no-store");
  w = get(std::to_string(id), "1");
  EXPECT_EQ(w.header().Get("Content-Type"), "text/plain");
  w = get(std::to_string(id), "2");
  EXPECT_EQ(w.header().Get("Content-Disposition"), "attachment; filename=\"ab.pdf\"");
  // These fail on their form alone, so it does not matter whether reply 1 has files.
  for (auto [rid, n] : std::vector<std::pair<std::string, std::string>>{{"0", "0"}, {"x", "0"}, {"1", "-1"}, {"1", "y"}}) {
    w = get(rid, n);
    EXPECT_EQ(w.status(), 400) << rid << "/" << n;
    EXPECT_EQ(Body(w)["error"], "an answer's id and a file's number");
  }
  // Files are numbered 0 to 2, so 3 is the first number past the end.
  w = get(std::to_string(id), "3");
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(Body(w)["error"], "no such file");
}

TEST_F(DeskRepliesTest, ThreadFollowsOurRecipient) {
  const uint64_t theirs = Reply(0, "human", false, "desk@isp.example", "hello", 100);
  const uint64_t ours = Reply(0, "ours", true, "abuse@example.org", "To: desk@isp.example\n\nanswer", 50);
  Reply(0, "human", false, "other@else.example", "unrelated", 40);
  // One day beyond the 90-day span; the correspondent matches, so only its age keeps it out.
  Reply(0, "human", false, "desk@isp.example", "too old", 91 * 86400);
  // Starting from their mail or from ours must give the same two mails, oldest first.
  for (uint64_t id : {theirs, ours}) {
    auto j = Body(Call("handleReplyThread", "GET", "/x", "", {{"id", std::to_string(id)}}));
    EXPECT_EQ(j["with"], "desk@isp.example");
    ASSERT_EQ(j["replies"].size(), 2u);
    EXPECT_EQ(j["replies"][0]["id"], theirs);
    EXPECT_EQ(j["replies"][1]["id"], ours);
    EXPECT_EQ(j["from"], "abuse@example.org");
  }
  EXPECT_EQ(Body(Call("handleReplyThread", "GET", "/x", "", {{"id", "0"}}))["error"], "an answer's id");
  EXPECT_EQ(Body(Call("handleReplyThread", "GET", "/x", "", {{"id", "77"}}))["error"], "no such answer");
}

// ---- the network browser ----

class BrowseTest : public testing::DeskTest {
 protected:
  void SetUp() override {
    DeskTest::SetUp();
    // The memo's age is measured on wall_, so a test can expire entries without waiting and
    // without moving now_.
    s_.statsClock = [this] { return wall_; };
  }
  http::ResponseWriter Browse(const std::string& query) {
    return Call("handleNetworksBrowse", "GET", "/v1/networks/browse" + query);
  }
  timeutil::Time wall_ = testing::kDeskNow;
};

TEST_F(BrowseTest, KeysAndReuse) {
  Ban("192.0.2.1/32", "web1", 3600, 64500);
  // A network with a setting but no ban: it must appear under settings and not among the rows.
  ASSERT_TRUE(store_->SetNetworkSetting({.ASN = 3215, .Reporting = "off", .UpdatedAt = now_}));
  auto w = Browse("");
  ASSERT_EQ(w.status(), 200) << w.body();
  // An empty query uses the defaults, asn and 30 days, and both show in the key.
  EXPECT_TRUE(s_.stats.contains("browse|asn|30"));
  auto j = Body(w);
  EXPECT_EQ(j["kind"], "asn");
  EXPECT_EQ(j["days"], 30);
  ASSERT_EQ(j["rows"].size(), 1u);
  EXPECT_EQ(j["rows"][0]["key"], "64500");
  EXPECT_EQ(j["settings"]["3215"]["reporting"], "off");
  EXPECT_FALSE(j["rows"].dump().find("3215") != std::string::npos);
  EXPECT_EQ(j["master"], true);
  EXPECT_EQ(j["default"], false);
  for (const char* k : {"contacts", "sent", "responses"}) EXPECT_TRUE(j[k].is_object()) << k;

  // Held 60 s, whatever arrives; 030 shares the key of 30.
  Ban("192.0.2.2/32", "web1", 3000, 3215);
  // The same body although a ban was just added: the held answer is served, and "030" is parsed to
  // 30 before the key is built.
  EXPECT_EQ(Browse("?days=030").body(), w.body());
  wall_ = wall_.Add(59s);
  EXPECT_EQ(Browse("?kind=asn&days=30").body(), w.body());
  // Another number of days has its own key, so it is computed afresh while the entry for 30 is
  // still held.
  EXPECT_NE(Browse("?days=29").body(), w.body());
  // Now 61 seconds old in all, just past the limit, so the answer is rebuilt and shows the second
  // ban.
  wall_ = wall_.Add(2s);
  EXPECT_NE(Browse("").body(), w.body());

  auto c = Body(Browse("?kind=country"));
  // Settings, contacts and the other network fields belong to the asn answer alone.
  EXPECT_EQ(c.size(), 3u);
  EXPECT_EQ(c["kind"], "country");
  // With nothing to list, rows must still be an empty array, not null.
  EXPECT_EQ(Body(Browse("?kind=city&days=0"))["rows"], json::array());

  struct {
    std::string query, error;
  } refused[] = {
      {"?kind=ASN", "kind: asn, country or city"}, {"?kind=rule", "kind: asn, country or city"},
      {"?days=-1", "days: 0 (all) to 3650"},      {"?days=3651", "days: 0 (all) to 3650"},
      {"?days=ten", "days: 0 (all) to 3650"},
  };
  for (const auto& r : refused) {
    auto x = Browse(r.query);
    EXPECT_EQ(x.status(), 400) << r.query;
    EXPECT_EQ(Body(x)["error"], r.error) << r.query;
  }
  // The upper bound is inclusive; 3651 was refused above.
  EXPECT_EQ(Browse("?days=3650").status(), 200);
}

// Every caller of forgetBrowse drops the browse answers and keeps the
// statistics view's.
TEST_F(BrowseTest, ForgottenByEachCaller) {
  const uint64_t rep = Report("192.0.2.1/32");
  const uint64_t reply = Reply(rep, "human");
  struct {
    std::string handler, method, body;
    std::map<std::string, std::string> path;
  } callers[] = {
      {"handleReplySet", "PATCH", R"({"handled":true})", {{"id", std::to_string(reply)}}},
      {"handleRepliesAcknowledge", "POST", R"({"all":true})", {}},
      {"handleRepliesRetie", "POST", "", {}},
      {"handleOwnerReportHandled", "POST", "", {{"id", std::to_string(rep)}}},
  };
  for (const auto& c : callers) {
    // Filled anew for each caller, since the one before has just dropped both entries.
    ASSERT_EQ(Browse("").status(), 200);
    ASSERT_EQ(Browse("?kind=city").status(), 200);
    // A key without the "browse|" prefix stands for the statistics view and must survive.
    s_.stats["30|50"] = Server::statsMemo{wall_, "{}"};
    auto w = Call(c.handler, c.method, "/x", c.body, c.path);
    EXPECT_EQ(w.status(), 200) << c.handler << ": " << w.body();
    EXPECT_FALSE(s_.stats.contains("browse|asn|30")) << c.handler;
    EXPECT_FALSE(s_.stats.contains("browse|city|30")) << c.handler;
    EXPECT_TRUE(s_.stats.contains("30|50")) << c.handler;
  }
}

TEST_F(BrowseTest, BoundUnderAThousandDays) {
  // Each number of days makes a new key while the clock stands still, so no entry expires and only
  // the size cap can hold the map down.
  for (int d = 0; d < 1000; ++d) {
    ASSERT_EQ(Browse("?kind=country&days=" + std::to_string(d)).status(), 200);
    ASSERT_LE(s_.stats.size(), Server::kStatsEntries);
  }
  // Stale entries go at the next store.
  wall_ = wall_.Add(61s);
  ASSERT_EQ(Browse("").status(), 200);
  // All the country entries are past 60 seconds and are swept when the new asn answer is stored,
  // leaving that one.
  EXPECT_EQ(s_.stats.size(), 1u);
}

}  // namespace
}  // namespace mw::api
