// The sanctions summary: steps and series, the log-line tally, the number
// and label forms, the memo, both download layouts, and a since in the
// future, over the fleet operations' fixture.
#include "api/summary.h"

#include <gtest/gtest.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "api/fleetops_testing.h"
#include "api/report.h"

namespace mw::api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using timeutil::Time;

// Each case gives the asked step, the span of the window and the hours expected back. The pairs
// sit on both sides of each limit: 72h still gives hourly steps and one second more gives days;
// 730 days give days and 731 give weeks. Steps named outright can be coarsened too.
TEST(SummaryStepTest, StepBySpan) {
  const Time since = Time::Date(2027, 1, 1, 0, 0, 0, 0);
  struct Case {
    std::string step;
    timeutil::Duration span;
    int64_t want;
  };
  // Growth multiplies the step by 24. "24h" over 6 * 365 = 2190 days would need more than 2000
  // steps, so it becomes 24 * 24 = 576 hours, about 91 steps. "1h" over 2000h fits exactly and
  // stays, while 2001h grows to 24. A negative span, where until lies before since, must still
  // return a usable step of 1.
  const Case cases[] = {
      {"auto", 72h, 1},
      {"", 72h + 1s, 24},
      {"auto", 730 * 24h, 24},
      {"auto", 731 * 24h, 168},
      {"1h", 100 * 24h, 24},
      {"24h", 6 * 365 * 24h, 576},
      {"168h", 6 * 365 * 24h, 168},
      {"1h", 2000h, 1},
      {"1h", 2001h, 24},
      {"auto", -5h, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(summaryStepHours(c.step, since, since.Add(c.span)), c.want) << c.step << " " << c.span.count();
  }
}

TEST(SummaryFormsTest, GroupedAndStepLabel) {
  // The negative values check that the sign is not counted as a digit: -100 must not turn into
  // "-,100". INT64_MIN has no positive counterpart in int64_t, so an implementation that simply
  // negates n would overflow on it.
  const std::pair<int64_t, std::string> cases[] = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"}, {-1234, "-1,234"}, {-100, "-100"},
      {INT64_MIN, "-9,223,372,036,854,775,808"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(grouped(n), want);
  // A time two hours ahead of UTC: 14:05 local is 12:05 UTC, and the hourly label shows the hour's
  // start, 12:00. A grown step such as 576h is labelled by day, like 24h.
  const Time at = Time::Date(2026, 9, 3, 14, 5, 0, 0, 7200, "CEST");
  EXPECT_EQ(stepLabel(at, "1h"), "2026-09-03 12:00");
  EXPECT_EQ(stepLabel(at, "24h"), "2026-09-03");
  EXPECT_EQ(stepLabel(at, "576h"), "2026-09-03");
}

// Builds one web server access log line around the given request and status. Without an agent the
// line ends after the size, so it has no referrer or user agent field; an agent of "-" is written
// out as a field that is present but blank.
std::string Access(std::string_view request, std::string_view status, std::string_view agent = "") {
  std::string line = "203.0.113.7 - - [13/Sep/2026:14:05:09 +0000] \"" + std::string(request) + "\" " +
                     std::string(status) + " 512";
  if (!agent.empty()) line += " \"-\" \"" + std::string(agent) + "\"";
  return line;
}

TEST(LineTallyTest, KeysAndCounts) {
  lineTally t;
  const std::string firefox = "Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0";
  // One call stands for one sanction. Both requests share a key once the query is dropped, so
  // together they add 1 to the request, its status and the agent; the sshd line matches no table.
  t.add({Access("GET /wp-login.php?x=1 HTTP/1.1", "404", firefox), Access("GET /wp-login.php HTTP/1.1", "404", firefox),
         "sshd: Failed password for root"});
  // HTTP/1.0 instead of 1.1 still lands on the same request key, which brings "GET /wp-login.php"
  // to 2. The agent "-" is tallied as "(none)".
  t.add({Access("GET /wp-login.php HTTP/1.0", "200", "curl"), Access("POST /x HTTP/1.1", "403", "-")});
  t.add({"no request here"});
  // Three sanctions were added, but the last holds no web request line and so leaves web alone.
  EXPECT_EQ(t.web, 2);
  auto reqs = lineTally::top(t.requests, 10);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].key, "GET /wp-login.php");
  EXPECT_EQ(reqs[0].n, 2) << "once per sanction";
  EXPECT_EQ(reqs[1].key, "POST /x");
  auto uas = lineTally::top(t.agents, 10);
  ASSERT_EQ(uas.size(), 3u);
  // Equal counts by key.
  EXPECT_EQ(uas[0].key, "(none)");
  // Only the numbers after a slash become N here; the digits in X11 and x86_64 stay. The order of
  // the three agents is by byte value: "(" before "M" before "c".
  EXPECT_EQ(uas[1].key, "Mozilla/N (X11; Linux x86_64) Firefox/N");
  EXPECT_EQ(uas[1].example, firefox);
  EXPECT_EQ(uas[2].key, "curl");
  // The example is kept only where the key differs from the agent as logged; "curl" has no version
  // to replace, so its example stays empty.
  EXPECT_EQ(uas[2].example, "");
  auto stats = lineTally::top(t.statuses, 1);
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].key, "200") << "404 once (two lines of one sanction), 200 and 403 once: the smallest key";
  EXPECT_EQ(lineTally::top(t.statuses, 10).size(), 3u);

  // Long targets and agents are cut; a status with letters is no request.
  lineTally l;
  // The target is 201 characters long and is cut to 120, the slash and 119 letters, before the
  // ellipsis; the agent is cut to 300. Had the "2xx" line counted, a second request key would
  // appear below.
  l.add({Access("GET /" + std::string(200, 'a') + " HTTP/1.1", "200", std::string(400, 'b')),
         Access("GET / HTTP/1.1", "2xx")});
  auto r = lineTally::top(l.requests, 5);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].key, "GET /" + std::string(119, 'a') + "…");
  EXPECT_EQ(lineTally::top(l.agents, 5)[0].key, std::string(300, 'b') + "…");
}

TEST(LineTallyTest, KeysStopAt50000) {
  lineTally t;
  // This offers 50,002 distinct requests, so the last two, /p50000 and /p50001, find the table
  // full.
  for (int i = 0; i < 50'002; ++i) t.add({Access("GET /p" + std::to_string(i) + " HTTP/1.1", "200")});
  t.add({Access("GET /p1 HTTP/1.1", "200")});
  EXPECT_EQ(t.requests.size(), lineTally::kMaxKeys);
  // Looked up with count, because operator[] would insert the missing key and change the table
  // under test.
  EXPECT_EQ(t.requests.count("GET /p50001"), 0u);
  EXPECT_EQ(t.requests["GET /p1"].n, 2) << "known keys still count";
  // The limit applies to keys only: sanctions whose request found no room still count in web,
  // 50,002 plus the repeated one.
  EXPECT_EQ(t.web, 50'003);
}

class SummaryTest : public testing::FleetOpsTest {
 protected:
  // Calls the handler directly with the given principal, so no token or route is involved. The
  // query must bring its own "?".
  http::ResponseWriter Ask(const std::string& query, const principal& p = Admin()) {
    auto r = http::NewRequest("GET", "/v1/sanctions/summary" + query);
    EXPECT_TRUE(r) << query;
    http::ResponseWriter w;
    s_.viewsHandler("handleSanctionsSummary")(w, *r, p);
    return w;
  }
  json AskJSON(const std::string& query, const principal& p = Admin()) {
    auto w = Ask(query, p);
    EXPECT_EQ(w.status(), 200) << query << ": " << w.body();
    // Parsing without exceptions: a malformed body gives a discarded value, which then fails the
    // caller's comparisons instead of throwing.
    return json::parse(w.body(), nullptr, false);
  }
  // Stores one raw log line as evidence of a sanction, dated 30 seconds before the test's clock.
  void Line(uint64_t id, const std::string& raw) {
    ASSERT_TRUE(store_->db().Exec("INSERT INTO evidence (sanction_id, at, raw) VALUES (?, ?, ?)",
                                  {static_cast<int64_t>(id), now_.Unix() - 30, raw}));
  }
  // Counts the audit entries of downloads. A failed query gives -1, which no expected count can
  // equal.
  int64_t Audits() {
    store::AuditFilter f;
    f.Action = "export";
    auto got = store_->AuditQuery(f);
    return got ? static_cast<int64_t>(got->size()) : -1;
  }
};

TEST_F(SummaryTest, NothingMatches) {
  auto j = AskJSON("");
  EXPECT_EQ(j["sanctions"], 0);
  EXPECT_EQ(j["series"], json::array());
  EXPECT_FALSE(j.contains("peak"));
  EXPECT_FALSE(j.contains("first"));
  EXPECT_FALSE(j.contains("last"));
  for (const char* k : {"countries", "networks", "rules", "by_server", "targets", "usernames", "user_agents",
                        "requests", "statuses", "selection"}) {
    // A missing field would read as null here and fail, so this also proves that empty lists are
    // written as [] rather than left out.
    EXPECT_EQ(j[k], json::array()) << k;
  }
  EXPECT_EQ(j["read"], 0);
  // With no sanction to start from and no since given, the window shrinks to the present moment.
  EXPECT_EQ(j["since"], j["until"]);
  auto txt = Ask("?format=txt").body();
  EXPECT_EQ(txt.find("First"), std::string::npos);
  // An indented row right after a "(UTC)" heading would be a line of the series, which must be
  // absent.
  EXPECT_EQ(txt.find("(UTC)\n  "), std::string::npos);
  EXPECT_EQ(Ask("?format=csv").body(),
            "section,key,label,n,share\nselection,everything on record,,,\n"
            "window,2027-01-15T08:00:00Z,2027-01-15T08:00:00Z,,\n"
            "total,sanctions,,0,\ntotal,addresses,,0,\ntotal,servers,,0,\nlines,read,,0,\nlines,web,,0,\n");
}

TEST_F(SummaryTest, ParametersAreChecked) {
  // Both parameters are wrong; the format is reported first.
  EXPECT_EQ(Ask("?format=xml&step=2h").body(), "{\"error\":\"format: json, txt or csv\"}\n");
  EXPECT_EQ(Ask("?step=2h").body(), "{\"error\":\"step: auto, 1h, 24h or 168h\"}\n");
  EXPECT_EQ(Ask("?step=2h").status(), 400);
  // 120 distinct rules, so that a list of 100 shows it was cut. Zero, text and a too large n all
  // end at 100 rows.
  for (int i = 0; i < 120; ++i) Ban("web1", "192.0.2.1/32", "r" + std::to_string(1000 + i), -3600 + i);
  for (const char* n : {"0", "abc", "9999"}) {
    EXPECT_EQ(AskJSON(std::string("?n=") + n)["rules"].size(), 100u) << n;
  }
  EXPECT_EQ(AskJSON("?n=3")["rules"].size(), 3u);
}

TEST_F(SummaryTest, SeriesWeeksAndPeak) {
  // 2027-01-13 is a Wednesday: weeks start on the Monday before.
  now_ = Time::Date(2027, 1, 28, 12, 0, 0, 0);
  // Turns a day and hour of January into the offset from now_ in seconds that Ban takes. It reads
  // now_ when called, so bans must be placed before the clock is moved.
  auto at = [&](int day, int hour) { return Time::Date(2027, 1, day, hour, 0, 0, 0).Unix() - now_.Unix(); };
  // One hour before the since asked for below, so it is left out although its week is in the
  // series.
  Ban("web1", "192.0.2.1/32", "ssh", at(13, 9));
  Ban("web1", "192.0.2.2/32", "ssh", at(14, 9));
  // The closing 0 makes this a sanction only recorded, which the series counts under test.
  Ban("web1", "192.0.2.3/32", "ssh", at(20, 9), 3600, 0);
  Ban("web1", "192.0.2.4/32", "ssh", at(21, 9));
  auto j = AskJSON("?step=168h&since=2027-01-13T10:00:00Z");
  EXPECT_EQ(j["step"], "168h");
  ASSERT_EQ(j["series"].size(), 3u);
  EXPECT_EQ(j["series"][0]["at"], "2027-01-11T00:00:00Z");
  EXPECT_EQ(j["series"][0]["bans"], 1);
  EXPECT_EQ(j["series"][1]["at"], "2027-01-18T00:00:00Z");
  EXPECT_EQ(j["series"][1]["bans"], 1);
  EXPECT_EQ(j["series"][1]["test"], 1);
  // Two steps with two each: the earlier is the peak.
  Ban("web1", "192.0.2.5/32", "ssh", at(13, 11));
  // Past the memo's lifetime; without this the same query would return the summary made before the
  // new ban.
  now_ = now_.Add(121s);
  j = AskJSON("?step=168h&since=2027-01-13T10:00:00Z");
  EXPECT_EQ(j["peak"]["at"], "2027-01-11T00:00:00Z");
  EXPECT_EQ(j["sanctions"], 4);
  EXPECT_EQ(j["first"], "2027-01-13T11:00:00Z");
}

// A since beyond the window's end (an agent's clock ahead): no step.
TEST_F(SummaryTest, SinceInTheFuture) {
  // Starts three days after now_. It matches the since below and is counted, yet the window ends
  // at now_, before it begins.
  Ban("web1", "192.0.2.1/32", "ssh", 3 * 86400);
  auto j = AskJSON("?since=2027-01-17T00:00:00Z");
  EXPECT_EQ(j["sanctions"], 1);
  EXPECT_EQ(j["series"], json::array());
  EXPECT_FALSE(j.contains("peak"));
  EXPECT_EQ(Ask("?format=txt&since=2027-01-17T00:00:00Z").status(), 200);
}

// A computation past 5 seconds is logged with each task's time.
TEST_F(SummaryTest, SlowSummaryIsLogged) {
  Ban("web1", "192.0.2.1/32");
  AskJSON("?n=1");
  EXPECT_EQ(sink_->Text().find("slow summary"), std::string::npos);
  std::atomic<int> ticks{0};
  // Every reading is two seconds after the one before, so a few readings pass the limit without
  // waiting. The counter is atomic so that readings stay distinct even when tasks take them on
  // different threads.
  s_.stepClock = [&ticks] { return std::chrono::steady_clock::time_point(std::chrono::seconds(2 * ticks++)); };
  // A different n from the first request, as a memo hit would compute nothing and log nothing.
  AskJSON("?n=2");
  std::string logged = sink_->Text();
  EXPECT_NE(logged.find("msg=\"export: slow summary\""), std::string::npos) << logged;
  for (const char* part : {" sanctions=1", " tally=", " captures=", " lines="}) {
    EXPECT_NE(logged.find(part), std::string::npos) << part << " in " << logged;
  }
}

TEST_F(SummaryTest, MemoByCallerAndLogs) {
  Ban("web1", "192.0.2.1/32");
  Ban("db1", "192.0.2.2/32");
  auto first = AskJSON("");
  EXPECT_EQ(first["sanctions"], 2);
  // An owner's token of the same name gets its own summary.
  principal owner = Owner({"web1"});
  owner.Name = "root";
  EXPECT_EQ(AskJSON("", owner)["sanctions"], 1);
  Ban("web1", "192.0.2.3/32");
  now_ = now_.Add(119s);
  auto again = AskJSON("");
  EXPECT_EQ(again["sanctions"], 2) << "from the memo";
  EXPECT_EQ(again["made"], first["made"]);
  // The formats share the entry, and a download is audited all the same.
  EXPECT_NE(Ask("?format=csv").body().find("total,sanctions,,2,"), std::string::npos);
  // Only the CSV request counts; the JSON ones before it leave no export entry.
  EXPECT_EQ(Audits(), 1);
  now_ = now_.Add(2s);
  EXPECT_EQ(AskJSON("")["sanctions"], 3);
  // 16 entries at most: the 17th distinct query empties the memo first.
  for (int i = 0; i < 14; ++i) AskJSON("?n=" + std::to_string(i + 1));
  EXPECT_EQ(s_.sumMemo.size(), 16u);
  AskJSON("?n=77");
  EXPECT_EQ(s_.sumMemo.size(), 1u);
}

TEST_F(SummaryTest, Layouts) {
  now_ = Time::Date(2027, 1, 15, 8, 0, 0, 0);
  // One enforced ban at 05:00 and one test sanction at 06:00, with a shared country and network
  // but different servers and rules. This gives rows of both 100% and 50%, and ties that must be
  // ordered by key.
  uint64_t a = Ban("web1", "198.51.100.7/32", "web", -3 * 3600, 3600, 1, "active", "FR", 64500);
  Ban("db1", "198.51.100.8/32", "ssh", -2 * 3600, 3600, 0, "active", "FR", 64500);
  ASSERT_TRUE(store_->db().Exec("INSERT INTO evidence_fields (sanction_id, name, value) VALUES (?, 'user', '=cmd')",
                                {static_cast<int64_t>(a)}));
  // Markup in the path must come out unchanged in both layouts. The leading "=" in the agent and
  // username shows where they differ: CSV puts an apostrophe before it so that a spreadsheet does
  // not take it as a formula, while text leaves it.
  Line(a, Access("GET /<b>x</b>?q=1 HTTP/1.1", "404", "=cmd/1.0 x"));
  std::string txt = Ask("?format=txt&since=2027-01-15T04:00:00Z").body();
  // The text lists only hours that have sanctions. Shares in the log-line tables are of the
  // sanctions with a web request, 1 of 1, while those above are of all 2.
  EXPECT_EQ(txt,
            "Moatwarden summary\nSelection: everything on record\nWindow: 2027-01-15 04:00 to 2027-01-15 08:00 (UTC)\n"
            "Made: 2027-01-15T08:00:00Z by Moatwarden\n\n"
            "2 sanctions from 2 distinct addresses on 2 server(s).\n"
            "First 2027-01-15 05:00, last 2027-01-15 06:00 (UTC). Peak: 2027-01-15 05:00, 1.\n"
            "\nPer hour (UTC)\n"
            "  2027-01-15 05:00            1   of which in test 0\n"
            "  2027-01-15 06:00            1   of which in test 1\n"
            "\nCountries\n             2  100.0%  FR\n"
            "\nNetworks\n             2  100.0%  AS64500\n"
            "\nRules\n             1   50.0%  ssh\n             1   50.0%  web\n"
            "\nServers\n             1   50.0%  db1\n             1   50.0%  web1\n"
            "\nUsernames tried\n             1   50.0%  =cmd\n"
            "\nFrom the log lines of 2 sanctions spread over the selection, 1 of them with a web request — each "
            "counted once per sanction.\n"
            "\nUser agents (version numbers as N)\n             1  100.0%  =cmd/N x\n"
            "\nRequests (method and path, the query left out)\n             1  100.0%  GET /<b>x</b>\n"
            "\nStatuses\n             1  100.0%  404\n");
  std::string csv = Ask("?format=csv&since=2027-01-15T04:00:00Z").body();
  // Unlike the text, the CSV writes empty hours as well, from 04:00 through 08:00, and gives the
  // network as a bare number.
  EXPECT_EQ(csv,
            "section,key,label,n,share\nselection,everything on record,,,\n"
            "window,2027-01-15T04:00:00Z,2027-01-15T08:00:00Z,,\n"
            "total,sanctions,,2,\ntotal,addresses,,2,\ntotal,servers,,2,\n"
            "per_hour,2027-01-15T04:00:00Z,,0,\nper_hour,2027-01-15T05:00:00Z,,1,\n"
            "per_hour,2027-01-15T06:00:00Z,of which in test 1,1,\nper_hour,2027-01-15T07:00:00Z,,0,\n"
            "per_hour,2027-01-15T08:00:00Z,,0,\n"
            "country,FR,,2,100.0%\nnetwork,64500,,2,100.0%\nrule,ssh,,1,50.0%\nrule,web,,1,50.0%\n"
            "server,db1,,1,50.0%\nserver,web1,,1,50.0%\nusername,'=cmd,,1,50.0%\n"
            "lines,read,,2,\nlines,web,,1,\nuser_agent,'=cmd/N x,'=cmd/1.0 x,1,100.0%\n"
            "request,GET /<b>x</b>,,1,100.0%\nstatus,404,,1,100.0%\n");
  auto w = Ask("?format=csv&since=2027-01-15T04:00:00Z");
  EXPECT_EQ(w.header().Get("Content-Disposition"),
            "attachment; filename=\"moatwarden-summary-20270115T0400-20270115T0800.csv\"");
  EXPECT_EQ(w.header().Get("Content-Type"), "text/csv; charset=utf-8");
  // One text and two CSV downloads, including the last, which repeats an earlier query.
  EXPECT_EQ(Audits(), 3);
  // Without log-line access: no lines block.
  auto tenant = Owner({"web1", "db1"});
  std::string blind = Ask("?format=csv&since=2027-01-15T04:00:00Z", tenant).body();
  EXPECT_EQ(blind.find("lines,"), std::string::npos) << blind;
}

}  // namespace
}  // namespace mw::api
