// The owner-report desk's shapes and helpers, the report log and its count,
// one report's detail.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/desk.h"
#include "api/desk_testing.h"
#include "api/routes.h"
#include "api/views_testing.h"
#include "json/writer.h"

namespace mw::api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::DeskTest;

// With exceptions off, a body that does not parse becomes a discarded value rather than an
// exception out of this helper.
json Body(const http::ResponseWriter& w) { return json::parse(w.body(), nullptr, false); }

// Walks the whole route table and picks the desk's rows by their subsystem and by having a desk
// handler.
TEST(DeskRoutesTest, TheirRowsAreBuilt) {
  Server s;
  int n = 0;
  for (const auto& rt : routeTable()) {
    if (rt.subsystem != 12 || !s.deskHandler(rt.handler)) continue;
    EXPECT_TRUE(s.built(rt)) << rt.pattern;
    EXPECT_EQ(rt.wrap, Wrap::kAuth) << rt.pattern;
    ++n;
  }
  // The loop skips a row whose handler is not found, so a lost handler would pass unseen without
  // this count. It has to change along with the desk's routes.
  EXPECT_EQ(n, 36);  // every row of the desk
}

TEST(DeskHelpersTest, Values) {
  // The tag takes the first eight characters of the id, so an id of seven gives no tag at all
  // instead of a short one.
  EXPECT_EQ(ticketTag("0f3a9c21-1111"), "MW-0f3a9c21");
  EXPECT_EQ(ticketTag("0f3a9c2"), "");
  EXPECT_EQ(replyKindsText(), "ack, ticket, resolved, refusal, info, human, unknown, bounce, ours");
  // In each row: the kind, whether a machine wrote it, whether it was handled, and whether it
  // still waits to be read. An unknown reply waits even when it came from a machine, a machine's
  // ack does not, and handling a reply ends the wait for any kind shown here.
  struct {
    std::string kind;
    bool machine, handled, want;
  } reads[] = {
      {"unknown", true, false, true}, {"ack", true, false, false},  {"human", false, false, true},
      {"human", false, true, false},  {"ours", false, false, false}, {"unknown", true, true, false},
  };
  for (const auto& c : reads) {
    store::ReportReply r;
    r.Kind = c.kind;
    r.Auto = c.machine;
    // Being handled is told by the time alone: a HandledAt left unset means nobody has dealt with
    // the reply.
    if (c.handled) r.HandledAt = testing::kDeskNow;
    EXPECT_EQ(stillToRead(r), c.want) << c.kind << c.machine << c.handled;
  }
  // Attachments from strangers' mail: nothing a browser could run, and a
  // file name that cannot break out of its header.
  struct {
    std::string stored, want;
  } types[] = {
      {"image/svg+xml", "application/octet-stream"},
      {"text/html; charset=utf-8", "application/octet-stream"},
      {"Text/HTML", "application/octet-stream"},
      {"application/javascript", "application/octet-stream"},
      {"", "application/octet-stream"},
      {"application/xhtml+xml", "application/octet-stream"},
      {"text/plain\r\nX-Evil: 1", "application/octet-stream"},
      {"text/plain", "text/plain"},
      {"application/pdf", "application/pdf"},
  };
  // Whatever is not plainly harmless is served as a bare byte stream. The odd spellings matter: a
  // parameter after the type, capitals, or a line break that would start a header of its own must
  // not slip past the comparison.
  for (const auto& c : types) EXPECT_EQ(attachmentType(c.stored), c.want) << c.stored;
  // The quote, the newline and the backslash are dropped, while the carriage return, the tab and
  // the 0x7f byte each become a blank.
  EXPECT_EQ(attachmentName("a\"b\nc\rd\\e\tf\x7fg.pdf"), "abc de f g.pdf");
}

// The detail is cut at 80 bytes but not inside a UTF-8 character, so here it steps back to 79.
TEST(DeskHelpersTest, MailDetailCutsOnACharacter) {
  // "é" takes bytes 80 and 81 of the text after "To: ": the cut keeps 79.
  std::string text = "To: desk@isp.example\n\n" + std::string(61, 'x') + "é and more";
  // Checks the test's own sums: the address takes 16 bytes, the two newlines 2 and the x's 61, so
  // "é" begins at offset 79 and a cut at 80 would split it.
  ASSERT_EQ(text.substr(4).find("é"), 79u);
  std::string d = mailDetail(text);
  EXPECT_EQ(d, "to " + text.substr(4, 79));
  EXPECT_EQ(mailDetail("To: a@b\n\nshort"), "to a@b\n\nshort");
}

class DeskRecordsTest : public DeskTest {};

// Four reports for four shapes: an id too short for a tag, a thread of our own messages only, a
// thread of ours and theirs, and a report nobody answered.
TEST_F(DeskRecordsTest, ReportShapes) {
  const uint64_t seven = Report("192.0.2.1/32", 64500, "0f3a9c2");
  const uint64_t ours = Report("192.0.2.2/32", 64500, "0f3a9c21-aaaa");
  const uint64_t mixed = Report("192.0.2.3/32");
  const uint64_t lone = Report("192.0.2.4/32");
  const uint64_t o1 = Reply(ours, "ours"), o2 = Reply(ours, "ours");
  Reply(mixed, "ours");
  const uint64_t human = Reply(mixed, "human", false);
  const uint64_t ack = Reply(mixed, "ack", true);
  // Ids must rise in the order of the calls, or the expectations below on which reply is shown
  // would mean nothing.
  ASSERT_LT(o1, o2);
  ASSERT_LT(human, ack);
  auto list = store_->OwnerReportsList({});
  ASSERT_TRUE(list);
  auto out = ownerReportsOut(s_, *list);
  ASSERT_EQ(out.size(), 4u);
  std::map<uint64_t, json> by;
  // Keyed by id, so that the checks do not depend on the order of the list.
  for (const auto& o : out) by[o.ID] = json::parse(*mw::json::Marshal(o));
  EXPECT_EQ(by[seven]["tag"], "");
  EXPECT_EQ(by[ours]["tag"], "MW-0f3a9c21");
  // With nothing but our own messages the first of them stands for the thread; once the network
  // has replied, its latest reply does, as the mixed report shows.
  EXPECT_EQ(by[ours]["reply"]["id"], o1);
  EXPECT_EQ(by[ours]["replies"], 2);
  EXPECT_EQ(by[ours]["ours"], 2);
  EXPECT_FALSE(by[ours].contains("to_read"));
  EXPECT_FALSE(by[ours]["reply"].contains("text"));
  EXPECT_EQ(by[mixed]["reply"]["id"], ack);
  EXPECT_EQ(by[mixed]["replies"], 3);
  EXPECT_EQ(by[mixed]["ours"], 1);
  // Only the human reply waits: the ack came from a machine and our own message is never to be
  // read.
  EXPECT_EQ(by[mixed]["to_read"], 1);
  // Counts of zero and a missing reply are left out altogether, so a reader of this JSON has to
  // take an absent key as none.
  for (const char* k : {"reply", "replies", "ours", "to_read", "kind", "by", "detail"}) {
    EXPECT_FALSE(by[lone].contains(k)) << k;
  }
  EXPECT_TRUE(by[lone].contains("message_id"));
}

// Covers both ways to a network: a number typed into the path, and a name typed into a search.
TEST_F(DeskRecordsTest, ASNumbersAndNames) {
  // The prefix is optional and its case is free, but a blank after it is refused. 4294967295 is
  // the largest 32-bit number and passes; one more does not fit and is refused instead of wrapping
  // round to 0.
  struct {
    std::string typed;
    int status;
    uint32_t want;
  } cases[] = {
      {"AS3215", 200, 3215},     {"as3215", 200, 3215}, {"3215", 200, 3215},   {"AS0", 400, 0},
      {"0", 400, 0},             {"AS 3215", 400, 0},   {"4294967296", 400, 0}, {"4294967295", 200, 4294967295u},
  };
  for (const auto& c : cases) {
    auto r = http::NewRequest("GET", "/v1/networks/x/owner");
    // The handler helper reads the path value, not the URL, so the x in the path above plays no
    // part.
    r->SetPathValue("asn", c.typed);
    http::ResponseWriter w;
    auto got = asnParam(w, *r);
    EXPECT_EQ(got.has_value(), c.status == 200) << c.typed;
    if (got) {
      EXPECT_EQ(*got, c.want) << c.typed;
    } else {
      // A refusal has already written its answer into the response, so a caller that gets nothing
      // back has only to return.
      EXPECT_EQ(w.status(), 400);
      EXPECT_EQ(w.body(), "{\"error\":\"an AS is a number: AS3215 or 3215\"}\n");
    }
  }
  // Without an AS index nothing is named.
  EXPECT_TRUE(asnsNamed(s_, "Example").empty());
  auto geo = testing::MakeGeo(dir_);
  s_.geo = geo.get();
  // Addresses, prefixes, AS numbers and blanks are not taken for names, even with the index at
  // hand.
  for (const char* none : {"192.0.2.1", "2001:db8::/32", "AS3215", "", "  "}) {
    EXPECT_TRUE(asnsNamed(s_, none).empty()) << none;
  }
  EXPECT_EQ(asnsNamed(s_, "example net"), std::vector<uint32_t>{64500});
  // A part of the name is enough, in either case of letters, and several networks may match.
  EXPECT_EQ(asnsNamed(s_, "Net"), (std::vector<uint32_t>{64500, 64501}));
  // The store's name first, then the geo database's.
  Ban("198.51.100.9/32", "web1", 60, 64501);
  // The search for "Net" above found 64501 in the geo database, yet "Example ISP" has no such word
  // in it, so this name can only have come from the ban.
  EXPECT_EQ(networkName(s_, 64501), "Example ISP");
  EXPECT_EQ(networkName(s_, 3215), "Orange");
  EXPECT_EQ(networkName(s_, 9), "");
}

// Age is treated differently in the two shapes. A network's contact that bounced 40 days ago no
// longer counts as bouncing but still shows when and why, while a block's contact of that age
// drops all its bounce fields.
TEST_F(DeskRecordsTest, ContactsAndBlocksAtFortyDays) {
  store::NetworkContact c;
  c.ASN = 64500;
  c.Email = "abuse@isp.example";
  c.Source = "rdap";
  c.CheckedAt = now_;
  c.BouncedAt = now_.Add(-40 * 24h);
  c.Bounce = "550 no such user";
  c.Tried = {"old@isp.example"};
  auto co = json::parse(*mw::json::Marshal(*contactOut(s_, c)));
  EXPECT_EQ(co["bounce"], "550 no such user");
  EXPECT_FALSE(co["bouncing"]);
  EXPECT_TRUE(co.contains("bounced_at"));
  EXPECT_EQ(co["tried"], json::array({"old@isp.example"}));
  EXPECT_FALSE(co.contains("failing"));
  EXPECT_FALSE(co.contains("error"));
  // No stored contact gives no shape, so the caller can leave the field out.
  EXPECT_FALSE(contactOut(s_, std::nullopt));

  // Three delays noted 3, 2 and 1 hours before now, oldest first. Before them the contact had no
  // failing entry.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(store_->NoteDeskDelay("abuse@isp.example", "mailbox full", now_.Add(-1h * (3 - i))));
  }
  co = json::parse(*mw::json::Marshal(*contactOut(s_, c)));
  EXPECT_EQ(co["failing"]["count"], 3);
  EXPECT_EQ(co["failing"]["reason"], "mailbox full");

  // The two addresses span exactly one /24, so with no name for the block its prefix serves as the
  // label. Once Net is set, the label is the name.
  store::BlockContact b;
  b.Lo = *net::ParseAddr("198.51.100.0");
  b.Hi = *net::ParseAddr("198.51.100.255");
  b.Email = "noc@isp.example";
  b.BouncedAt = now_.Add(-40 * 24h);
  auto old = json::parse(*mw::json::Marshal(blocksOut(s_, {b})));
  EXPECT_EQ(old[0]["block"], "198.51.100.0/24");
  EXPECT_EQ(old[0]["cell"], "198.51.100.0/24");
  for (const char* k : {"bouncing", "bounced_at", "bounce", "tried"}) EXPECT_FALSE(old[0].contains(k)) << k;
  b.Net = "ISP-NET-1";
  b.BouncedAt = now_.Add(-2 * 24h);
  auto recent = json::parse(*mw::json::Marshal(blocksOut(s_, {b})));
  EXPECT_EQ(recent[0]["block"], "ISP-NET-1");
  EXPECT_EQ(recent[0]["bouncing"], true);
  // An empty list must be written as an empty array, not as null.
  EXPECT_EQ(json::parse(*mw::json::Marshal(blocksOut(s_, {}))), json::array());
}

// Each step adds a stronger source: the mail block's From, then the user of the reports' own
// account once it has an SMTP server, then that account's own From.
TEST_F(DeskRecordsTest, ReportFrom) {
  EXPECT_EQ(reportFrom(s_), "abuse@example.org");
  fleet_->Controller.OwnerReports.Account.SMTP = "smtp.example.org";
  fleet_->Controller.OwnerReports.Account.User = "reports@example.org";
  EXPECT_EQ(reportFrom(s_), "reports@example.org");
  fleet_->Controller.OwnerReports.Account.From = "desk@example.org";
  EXPECT_EQ(reportFrom(s_), "desk@example.org");
}

// ---- the report log ----

class ReportLogTest : public DeskTest {
 protected:
  // Gives back the body for refusals too, so that a test can compare the error text.
  json List(const std::string& query, int want = 200) {
    auto w = Call("handleOwnerReportsList", "GET", "/v1/owner-reports/list" + query);
    EXPECT_EQ(w.status(), want) << query << ": " << w.body();
    return Body(w);
  }
  // Keeps the order of the answer, so comparing the result with a list checks the sorting along
  // with the filter.
  std::vector<uint64_t> Ids(const std::string& query) {
    std::vector<uint64_t> out;
    const json answer = List(query);  // kept: a range over a temporary's member dangles
    for (const auto& r : answer["reports"]) out.push_back(r["id"]);
    return out;
  }
};

// A value that cannot be read is refused rather than ignored, as a listing without the filter
// would look like an answer to the question asked. Here toread is good for response but not for
// kind, which takes only the real kinds.
TEST_F(ReportLogTest, Refusals) {
  // Built with the function the handlers' texts are measured against, so a new kind does not need
  // a change in each expected error.
  const std::string kinds = replyKindsText();
  struct {
    std::string query, error;
  } cases[] = {
      {"?outcome=lost", "outcome: sent, failed or bounced"},
      {"?response=later", "response: toread, answered, silent, or a kind (" + kinds + ")"},
      {"?kind=later", "kind: " + kinds},
      {"?kind=toread", "kind: " + kinds},
      {"?asn=AS-1", "asn: a number"},
      {"?asn=AS", "asn: a number"},
      {"?days=3651", "days: 0 (all) to 3650"},
      {"?days=-1", "days: 0 (all) to 3650"},
      {"?days=7x", "days: 0 (all) to 3650"},
      {"?period=0", "period: a duration (24h, 7d) or all"},
      {"?period=-1h", "period: a duration (24h, 7d) or all"},
      {"?period=soon", "period: a duration (24h, 7d) or all"},
      // The first refusal in order wins.
      {"?asn=x&outcome=lost", "outcome: sent, failed or bounced"},
  };
  for (const auto& c : cases) EXPECT_EQ(List(c.query, 400)["error"], c.error) << c.query;
}

// The four reports are 10 days, 6 days, 60 seconds and 30 seconds old, so every time limit used
// below falls clearly between two of them.
TEST_F(ReportLogTest, FiltersAndPages) {
  const uint64_t old = Report("192.0.2.1/32", 64500, "", "sent", 10 * 86400);
  const uint64_t week = Report("192.0.2.2/32", 3215, "", "failed", 6 * 86400);
  const uint64_t fresh = Report("192.0.2.3/32", 64500, "", "sent", 60);
  const uint64_t bounced = Report("10.0.0.12/32", 64500, "", "bounced", 30);
  Reply(fresh, "ours");
  Reply(fresh, "bounce", true);
  Reply(bounced, "bounce", true);
  Reply(old, "ack", true);

  EXPECT_EQ(Ids(""), (std::vector<uint64_t>{bounced, fresh, week, old}));
  EXPECT_EQ(Ids("?days=0"), Ids(""));
  EXPECT_EQ(Ids("?days=3650").size(), 4u);
  EXPECT_EQ(Ids("?days=7"), (std::vector<uint64_t>{bounced, fresh, week}));
  // When both are given, period wins over days: seven days alone would leave out the oldest
  // report.
  EXPECT_EQ(Ids("?days=7&period=all").size(), 4u);
  EXPECT_EQ(Ids("?period=7d"), (std::vector<uint64_t>{bounced, fresh, week}));
  EXPECT_EQ(Ids("?period=24h"), (std::vector<uint64_t>{bounced, fresh}));
  EXPECT_EQ(Ids("?outcome=failed"), std::vector<uint64_t>{week});
  EXPECT_EQ(Ids("?asn=as3215"), std::vector<uint64_t>{week});
  // Here AS0 means no filter, unlike in the path of a network, where it is refused.
  EXPECT_EQ(Ids("?asn=AS0").size(), 4u);
  EXPECT_EQ(Ids("?q=AS3215"), std::vector<uint64_t>{week});
  EXPECT_EQ(Ids("?q=3215"), std::vector<uint64_t>{week});
  EXPECT_EQ(Ids("?q=10.0.0.1"), std::vector<uint64_t>{bounced});
  // Silent: sent, and no reply but bounces and our own.
  EXPECT_EQ(Ids("?response=silent"), std::vector<uint64_t>{fresh});
  // This asks for a bounce among the replies, not for the report's outcome, so the one marked sent
  // is listed as well.
  EXPECT_EQ(Ids("?response=bounce"), (std::vector<uint64_t>{bounced, fresh}));
  EXPECT_EQ(Ids("?response=answered"), std::vector<uint64_t>{old});
  EXPECT_EQ(Ids("?kind=ack"), std::vector<uint64_t>{old});

  // Pages: the total never follows limit, offset, before or after.
  for (const char* q : {"", "?limit=1", "?offset=2", "?before=3", "?after=2", "?limit=1&offset=1"}) {
    EXPECT_EQ(List(q)["total"], 4) << q;
  }
  EXPECT_EQ(Ids("?limit=1"), std::vector<uint64_t>{bounced});
  EXPECT_EQ(Ids("?limit=1&offset=1"), std::vector<uint64_t>{fresh});
  // The bound itself is left out: before=3 gives 2 and 1, and after=2 gives the two above it.
  EXPECT_EQ(Ids("?before=3"), (std::vector<uint64_t>{week, old}));

  // Delta forms.
  auto j = List("?after=2");
  EXPECT_TRUE(j["delta"]);
  EXPECT_EQ(j["reports"].size(), 2u);
  j = List("?changed_since=" + std::to_string(now_.Unix()));
  EXPECT_TRUE(j["delta"]);
  // A zero counts as not asked, so the answer is a full listing and not a delta.
  j = List("?changed_since=0");
  EXPECT_FALSE(j["delta"]);
  j = List("");
  EXPECT_FALSE(j["delta"]);
  // The server's own time in Unix seconds, the unit that changed_since takes.
  EXPECT_EQ(j["now"], now_.Unix());
  EXPECT_EQ(j["stats"]["total"], 4);
  EXPECT_EQ(j["stats"]["bounced"], 1);
  EXPECT_EQ(j["to_read"], 0);
  // A network without a known name is still a key, with an empty name.
  EXPECT_EQ(j["names"]["3215"], "");
  Reply(fresh, "human");
  EXPECT_EQ(List("")["to_read"], 1);
}

// There is one report more than the largest page, so a limit of 501 let through would show. A
// limit out of range falls back to 100; it is not cut down to 500.
TEST_F(ReportLogTest, LimitFallsBackTo100) {
  // The addresses repeat after 250, which does no harm, as the listing is of reports and not of
  // addresses.
  for (int i = 0; i < 501; ++i) Report("203.0.113." + std::to_string(i % 250) + "/32");
  for (const char* q : {"", "?limit=0", "?limit=-5", "?limit=501", "?limit=abc"}) {
    EXPECT_EQ(List(q)["reports"].size(), 100u) << q;
  }
  EXPECT_EQ(List("?limit=500")["reports"].size(), 500u);
}

// With no reports the shapes stay whole: an empty array, an empty object and zeros, with nothing
// null or missing.
TEST_F(ReportLogTest, EmptyLog) {
  auto j = List("");
  EXPECT_EQ(j["reports"], json::array());
  EXPECT_EQ(j["total"], 0);
  EXPECT_EQ(j["names"], json::object());
  for (const char* k : {"total", "sent", "failed", "bounced", "answered", "to_read", "today"}) {
    EXPECT_EQ(j["stats"][k], 0) << k;
  }
}

TEST_F(ReportLogTest, SlowListingIsLogged) {
  auto at = std::chrono::steady_clock::time_point{};
  // A clock that moves 250 ms each time it is read, so the time between two neighbouring readings
  // is exact and the test needs no real delay.
  s_.stepClock = [&] {
    at += 250ms;
    return at;
  };
  List("?days=3");
  const std::string line = sink_->Text();
  EXPECT_NE(line.find("api: slow listing"), std::string::npos) << line;
  EXPECT_NE(line.find("/v1/owner-reports/list?days=3"), std::string::npos) << line;
  EXPECT_NE(line.find("list=250ms"), std::string::npos) << line;
  EXPECT_NE(line.find("names=250ms"), std::string::npos) << line;
  // A second within the limit says nothing.
  at = {};
  s_.stepClock = [&] {
    at += 200ms;
    return at;
  };
  // The log already holds the first listing's line, so its length is compared instead of searching
  // for the message.
  const size_t before = sink_->Text().size();
  List("");
  EXPECT_EQ(sink_->Text().size(), before);
}

// The held answer belongs to one caller. The second reply changes nothing for the first caller,
// whose body is the same and marked by the header, while alice, who asks for the first time, gets
// the fresh count of 2.
TEST_F(ReportLogTest, CountIsHeldTenSecondsPerCaller) {
  const uint64_t id = Report("192.0.2.1/32");
  Reply(id, "human");
  auto first = Call("handleOwnerReportsCount", "GET", "/v1/owner-reports/count");
  EXPECT_EQ(Body(first), json::parse(R"({"to_read":1,"enabled":true})"));
  EXPECT_EQ(first.header().Get("X-Moat-Memo"), "");
  Reply(id, "human");
  auto again = Call("handleOwnerReportsCount", "GET", "/v1/owner-reports/count");
  EXPECT_EQ(again.body(), first.body());
  EXPECT_EQ(again.header().Get("X-Moat-Memo"), "1");
  auto other = Call("handleOwnerReportsCount", "GET", "/v1/owner-reports/count", "", {}, Admin("alice"));
  EXPECT_EQ(Body(other)["to_read"], 2);
  // The switch is compared with its case, so "On" does not count as on. It takes a new caller to
  // see this, since the others may still get their held answers.
  fleet_->Controller.OwnerReports.Enabled = "On";
  auto bob = Call("handleOwnerReportsCount", "GET", "/v1/owner-reports/count", "", {}, Admin("bob"));
  EXPECT_EQ(Body(bob), json::parse(R"({"to_read":2,"enabled":false})"));
}

// ---- one report ----

class ReportDetailTest : public DeskTest {
 protected:
  // The handler is called without the router, so the id is handed over as a path value as well as
  // in the URL.
  json Get(const std::string& id, int want = 200) {
    auto w = Call("handleOwnerReportGet", "GET", "/v1/owner-reports/" + id, "", {{"id", id}});
    EXPECT_EQ(w.status(), want) << id << ": " << w.body();
    return Body(w);
  }
};

TEST_F(ReportDetailTest, IdsAndMissing) {
  // The long number is 2 to the power of 64, one more than an id can hold; it has to be refused
  // and not wrap to 0. A well-formed id that is not there gets a 404 instead.
  for (const char* bad : {"0", "x", "18446744073709551616", "-1", ""}) {
    EXPECT_EQ(Get(bad, 400)["error"], "a report's id") << bad;
  }
  EXPECT_EQ(Get("5", 404)["error"], "no such report");
}

// No sender is wired, so the fields it would fill are absent while everything from the store is
// there.
TEST_F(ReportDetailTest, WithoutSender) {
  const uint64_t ban = Ban("10.0.0.1/32", "web1", 300, 64500, 2);
  Ban("10.0.0.1/32", "web2", 200);
  // This address and its report further down begin with the text of the one under test, so a match
  // by prefix would bring them into its lists.
  Ban("10.0.0.12/32", "web1", 100);
  const uint64_t id = Report("10.0.0.1/32", 64500, "", "sent", 60, ban);
  const uint64_t other = Report("10.0.0.1/32", 64500, "", "sent", 30);
  Report("10.0.0.12/32");
  ASSERT_TRUE(store_->SetNetworkSetting({.ASN = 64500, .Reporting = "on", .Format = "xarf", .UpdatedAt = now_}));
  auto j = Get(std::to_string(id));
  for (const char* k : {"answer_subject", "answer_quotes", "subject", "text", "text_error"}) {
    EXPECT_FALSE(j.contains(k)) << k;
  }
  EXPECT_EQ(j["report"]["id"], id);
  EXPECT_EQ(j["from"], "abuse@example.org");
  EXPECT_EQ(j["thread"], json::array());
  EXPECT_EQ(j["as_name"], "Example ISP");
  EXPECT_FALSE(j.contains("contact"));
  EXPECT_EQ(j["setting"], json::parse(R"({"reporting":"on","format":"xarf"})"));
  EXPECT_EQ(j["sanction"]["id"], ban);
  // The exact numbers of fields, 13 here and 9 in the list, fix the shapes: a field added to
  // either has to be added here too.
  EXPECT_EQ(j["sanction"].size(), 13u);
  EXPECT_EQ(j["sanction"]["lines"].size(), 2u);
  EXPECT_EQ(j["sanction"]["lines"][0]["raw"], "line 0");
  ASSERT_EQ(j["sanctions"].size(), 2u);
  int self = 0;
  for (const auto& s : j["sanctions"]) {
    EXPECT_EQ(s.size(), 9u);
    self += s["this"].get<bool>();
  }
  // Both bans of the address are listed, and just the one the report was sent for is marked.
  EXPECT_EQ(self, 1);
  // Only the other report of exactly this value.
  ASSERT_EQ(j["reports"].size(), 1u);
  EXPECT_EQ(j["reports"][0]["id"], other);
}

// The value has 32 bans, the report's own being the oldest at 5000 seconds. The list keeps the 30
// newest, so the report's own falls out and no entry is marked, yet it is still answered on its
// own under sanction.
TEST_F(ReportDetailTest, ThirtySanctionsAtMost) {
  const uint64_t first = Ban("192.0.2.9/32", "web1", 5000);
  for (int i = 0; i < 31; ++i) Ban("192.0.2.9/32", i % 2 ? "web1" : "web2", 4000 - i);
  const uint64_t id = Report("192.0.2.9/32", 64500, "", "sent", 60, first);
  auto j = Get(std::to_string(id));
  EXPECT_EQ(j["sanctions"].size(), 30u);
  for (const auto& s : j["sanctions"]) EXPECT_FALSE(s["this"]);
  EXPECT_EQ(j["sanction"]["id"], first);
}

// The thread runs from the oldest message to the newest: 50 seconds old, then 40.
TEST_F(ReportDetailTest, ThreadCarriesTextsAndFiles) {
  const uint64_t id = Report("192.0.2.1/32");
  const uint64_t a = Reply(id, "human", false, "desk@isp.example", "first", 50);
  Reply(id, "ours", false, "abuse@example.org", "To: desk@isp.example\n\nsecond", 40);
  ASSERT_TRUE(store_->AddReplyFiles(a, {{.Name = "log.txt", .Type = "text/plain", .Data = {'h', 'i'}}}));
  auto j = Get(std::to_string(id));
  ASSERT_EQ(j["thread"].size(), 2u);
  EXPECT_EQ(j["thread"][0]["text"], "first");
  // A file is listed by its number within the reply, from 0, with its size in bytes but without
  // its content. A reply without files has no such key.
  EXPECT_EQ(j["thread"][0]["files"], json::parse(R"([{"n":0,"name":"log.txt","type":"text/plain","size":2}])"));
  EXPECT_FALSE(j["thread"][1].contains("files"));
  EXPECT_EQ(j["report"]["replies"], 2);
}

}  // namespace
}  // namespace mw::api
