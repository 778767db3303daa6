// Unsubscribed and failing desks, and reply templates: the tables of their
// edge cases against a store on a temporary file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/desk_testing.h"
#include "store/desk.h"
#include "store/upkeep.h"

namespace mw::api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The last argument turns parse exceptions off: a body that is not JSON comes back as a discarded
// value.
json Body(const http::ResponseWriter& w) { return json::parse(w.body(), nullptr, false); }

class DeskListsTest : public testing::DeskTest {
 protected:
  // The row with the highest id for the action, joined as who|target|detail so that one comparison
  // checks all three.
  std::string LastAudit(const std::string& action) {
    std::string row;
    (void)store_->db().QueryRow(
        "SELECT who || '|' || target || '|' || detail FROM audit WHERE action = ? ORDER BY id DESC LIMIT 1", {action},
        row);
    return row;
  }
  // Stores n delay notices a day apart, oldest first, the last one last_days_ago days before now_.
  // With n = 4 and last_days_ago = 1 they fall 4, 3, 2 and 1 days ago. A failed ASSERT leaves this
  // helper only, not the test that called it.
  void Notices(const std::string& email, int n, int64_t last_days_ago) {
    for (int i = n - 1; i >= 0; --i) {
      ASSERT_TRUE(store_->NoteDeskDelay(email, "mailbox full " + std::to_string(i),
                                        now_.Add(-timeutil::kHour * (24 * last_days_ago + i))));
    }
  }
};

TEST_F(DeskListsTest, UnsubscribeByHandAndBack) {
  auto w = Call("handleDeskUnsubscribes", "GET", "/v1/owner-reports/unsubscribes");
  ASSERT_EQ(w.status(), 200);
  // An empty list is written as [], not null.
  EXPECT_EQ(Body(w), json::array());

  struct {
    std::string body;
    int status;
    std::string answer;
  } posts[] = {
      {R"({"email":"  Abuse@ISP.Example "})", 200, R"({"email":"abuse@isp.example"})"},
      {R"({"email":""})", 400, R"({"error":"a mailbox is expected"})"},
      {R"({"email":"  "})", 400, R"({"error":"a mailbox is expected"})"},
      {R"({"email":"nobody"})", 400, R"({"error":"a mailbox is expected"})"},
  };
  // Only the first row passes the at-sign check, and its answer carries the trimmed, lower-case
  // address.
  for (const auto& c : posts) {
    w = Call("handleDeskUnsubscribeByHand", "POST", "/v1/owner-reports/unsubscribes", c.body);
    EXPECT_EQ(w.status(), c.status) << c.body;
    EXPECT_EQ(Body(w), json::parse(c.answer)) << c.body;
  }
  // The caller cannot choose via: the extra key makes the whole body malformed. Only the start of
  // the message is compared, as the rest is the JSON reader's wording.
  w = Call("handleDeskUnsubscribeByHand", "POST", "/v1/owner-reports/unsubscribes", R"({"email":"a@b","via":"x"})");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(Body(w)["error"].get<std::string>().rfind("malformed request: ", 0), 0u) << w.body();
  // Five posts so far and one audit row: the refused ones leave none.
  EXPECT_EQ(Audits("unsubscribe"), 1);
  EXPECT_EQ(LastAudit("unsubscribe"), "root|abuse@isp.example|no more abuse reports to this desk, by hand");

  // Twice: both answered and audited, the first time and via kept.
  const timeutil::Time first = now_;
  // The clock moves an hour so that a kept first time can be told from a rewritten one in the list
  // below.
  now_ = now_.Add(timeutil::kHour);
  w = Call("handleDeskUnsubscribeByHand", "POST", "/v1/owner-reports/unsubscribes", R"({"email":"ABUSE@isp.example"})");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(Audits("unsubscribe"), 2);
  w = Call("handleDeskUnsubscribes", "GET", "/v1/owner-reports/unsubscribes");
  auto list = Body(w);
  ASSERT_EQ(list.size(), 1u) << w.body();
  EXPECT_EQ(list[0]["email"], "abuse@isp.example");
  EXPECT_EQ(list[0]["via"], "console");
  EXPECT_EQ(list[0]["at"], first.Format(timeutil::kRFC3339));

  // Another case finds the same row; never unsubscribed is 404, unaudited.
  w = Call("handleDeskResubscribe", "DELETE", "/v1/owner-reports/unsubscribes/x", "",
           {{"email", " Abuse@Isp.EXAMPLE"}});
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(Body(w), json::parse(R"({"email":"abuse@isp.example"})"));
  EXPECT_EQ(LastAudit("resubscribe"), "root|abuse@isp.example|abuse reports to this desk again");
  w = Call("handleDeskResubscribe", "DELETE", "/v1/owner-reports/unsubscribes/x", "",
           {{"email", "abuse@isp.example"}});
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(Body(w)["error"], "that address is not unsubscribed");
  EXPECT_EQ(Audits("resubscribe"), 1);
  w = Call("handleDeskUnsubscribes", "GET", "/v1/owner-reports/unsubscribes");
  EXPECT_EQ(Body(w), json::array());
}

// Four desks around the two limits, 3 notices and 7 days. full has 4 notices, the last a day ago,
// and lonely has 3 ending today: both are listed. old has 3, but 10, 9 and 8 days ago, and two has
// only 2: neither is listed.
TEST_F(DeskListsTest, FailingDesks) {
  Notices("full@isp.example", 4, 1);
  Notices("old@isp.example", 3, 8);
  Notices("two@isp.example", 2, 0);
  Notices("lonely@nowhere.example", 3, 0);
  store::NetworkContact c;
  c.ASN = 64500;
  c.Email = "full@isp.example";
  c.Source = "rdap";
  c.CheckedAt = now_;
  ASSERT_TRUE(store_->SetNetworkContact(c));
  Ban("192.0.2.9/32", "web1", 120, 64500);

  auto w = Call("handleFailingDesks", "GET", "/v1/owner-reports/failing");
  ASSERT_EQ(w.status(), 200) << w.body();
  auto got = Body(w);
  EXPECT_EQ(got["after"], 3);
  EXPECT_EQ(got["for"], "168h0m0s");
  ASSERT_EQ(got["desks"].size(), 2u) << w.body();
  EXPECT_EQ(got["desks"][0]["email"], "full@isp.example");
  EXPECT_EQ(got["desks"][0]["count"], 4);
  EXPECT_EQ(got["desks"][0]["asns"], json::parse("[64500]"));
  EXPECT_EQ(got["desks"][0]["acked"], false);
  EXPECT_EQ(got["desks"][1]["email"], "lonely@nowhere.example");
  // A desk that no network names has null here, not an empty list, and adds nothing to names.
  EXPECT_TRUE(got["desks"][1]["asns"].is_null());
  EXPECT_EQ(got["names"], json::parse(R"({"64500":"Example ISP"})"));

  // Ack, then a retry: the list and the network's contact object follow.
  w = Call("handleFailingDeskAck", "POST", "/x", "", {{"email", " FULL@isp.example"}});
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(Body(w)["email"], "full@isp.example");
  EXPECT_EQ(LastAudit("desk-dismissed"), "root|full@isp.example|failing desk dismissed from the panel");
  got = Body(Call("handleFailingDesks", "GET", "/v1/owner-reports/failing"));
  EXPECT_EQ(got["desks"][0]["acked"], true);
  // A dismissal changes the panel's mark only: the network's contact object still reports the desk
  // as failing.
  EXPECT_TRUE(contactOut(s_, c)->failing.has_value());

  w = Call("handleFailingDeskRetry", "DELETE", "/x", "", {{"email", "full@isp.example"}});
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(LastAudit("desk-retry"), "root|full@isp.example|reports to this desk again");
  got = Body(Call("handleFailingDesks", "GET", "/v1/owner-reports/failing"));
  ASSERT_EQ(got["desks"].size(), 1u);
  EXPECT_EQ(got["desks"][0]["email"], "lonely@nowhere.example");
  EXPECT_FALSE(contactOut(s_, c)->failing.has_value());

  // An address without a streak: answered and audited all the same.
  for (const char* h : {"handleFailingDeskAck", "handleFailingDeskRetry"}) {
    w = Call(h, "POST", "/x", "", {{"email", "never@isp.example"}});
    EXPECT_EQ(w.status(), 200) << h;
    EXPECT_EQ(Body(w)["email"], "never@isp.example") << h;
  }
  EXPECT_EQ(Audits("desk-dismissed"), 2);
  EXPECT_EQ(Audits("desk-retry"), 2);
}

TEST_F(DeskListsTest, TemplateChecks) {
  auto w = Call("handleTemplates", "GET", "/v1/templates");
  ASSERT_EQ(w.status(), 200);
  // Compared as raw text, which pins the two-space indent, the [] of an empty list and the closing
  // line feed.
  EXPECT_EQ(w.body(), "{\n  \"templates\": []\n}\n");

  std::string e120, e121;
  // Each é takes two bytes in UTF-8, so e120 is 240 bytes long. It is accepted below and e121 is
  // not, which shows that the name's limit counts characters, not bytes.
  for (int i = 0; i < 120; ++i) e120 += "é";
  e121 = e120 + "é";
  // 20,000 characters of which 1,000 CR LF pairs.
  std::string crlf(20, 'x');
  // The loop runs 999 times and adds 20 bytes each time: 20 + 999 × 20 = 20,000, with 999 CR LF
  // pairs.
  for (int i = 1; i < 1000; ++i) crlf += "\r\n" + std::string(18, 'x');
  ASSERT_EQ(crlf.size(), 20'000u);
  // The refused rows come first and the two accepted ones last. The 20,001 row shows that the body
  // is measured before its line ends are folded: without its 999 CRs it would be 19,002 characters
  // and pass.
  struct {
    std::string name;
    json body;
    int status;
    std::string error;
  } cases[] = {
      {"blank name", {{"name", "   "}, {"body", "x"}}, 400, "a template needs a name to be found by"},
      {"121 accented", {{"name", e121}, {"body", "x"}}, 400, "name: 120 characters at most"},
      {"blank body", {{"name", "n"}, {"body", " \r\n "}}, 400, "a template with nothing in it would insert nothing"},
      {"20,001 chars", {{"name", "n"}, {"body", crlf + "w"}}, 400, "body: 20 000 characters at most"},
      {"unknown id", {{"id", 999}, {"name", "n"}, {"body", "b"}}, 404,
       "no such template — it may have been deleted meanwhile"},
      {"120 accented", {{"name", e120}, {"body", "x"}}, 200, ""},
      {"20,000 with CR LF", {{"name", " Long "}, {"body", crlf}}, 200, ""},
  };
  for (const auto& c : cases) {
    w = Call("handleSaveTemplate", "POST", "/v1/templates", c.body.dump());
    EXPECT_EQ(w.status(), c.status) << c.name << ": " << w.body();
    if (!c.error.empty()) {
      EXPECT_EQ(Body(w)["error"], c.error) << c.name;
    }
  }
  // As with the unsubscribe, a key the route does not know is a 400.
  w = Call("handleSaveTemplate", "POST", "/v1/templates", R"({"name":"n","body":"b","kind":"x"})");
  EXPECT_EQ(w.status(), 400);
  // Only the two rows answered 200 left an audit row.
  EXPECT_EQ(Audits("template saved"), 2);
  auto list = Body(Call("handleTemplates", "GET", "/v1/templates"))["templates"];
  ASSERT_EQ(list.size(), 2u);
  // " Long " was trimmed. It comes first although it was saved last, so the list is not in the
  // order of saving.
  EXPECT_EQ(list[0]["name"], "Long");
  // Each CR LF was stored as a single LF, which takes 999 characters off the 20,000.
  EXPECT_EQ(list[0]["body"].get<std::string>().size(), 20'000u - 999);
  EXPECT_EQ(list[0]["body"].get<std::string>().find('\r'), std::string::npos);
  EXPECT_EQ(list[0]["updated_by"], "root");
  EXPECT_EQ(list[1]["name"], e120);
}

TEST_F(DeskListsTest, TemplateLifecycle) {
  // Id 0 creates a template; another id changes the one that has it. The calls run as alice, so
  // the audit row below must name her and not the default root.
  auto save = [&](int64_t id, const std::string& name, const std::string& body) {
    return Call("handleSaveTemplate", "POST", "/v1/templates", json{{"id", id}, {"name", name}, {"body", body}}.dump(),
                {}, Admin("alice"));
  };
  auto a = Body(save(0, "Thanks", "Thank you."));
  // Names that differ only in case are two templates, not a change of the first.
  auto b = Body(save(0, "thanks", "Thanks again."));
  ASSERT_LT(a["id"].get<int64_t>(), b["id"].get<int64_t>());
  EXPECT_EQ(a["updated_at"], now_.Format(timeutil::kRFC3339));
  auto list = Body(Call("handleTemplates", "GET", "/v1/templates"))["templates"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], a["id"]);
  EXPECT_EQ(list[1]["id"], b["id"]);

  auto changed = save(a["id"], "Thanks", "Thank you very much.");
  ASSERT_EQ(changed.status(), 200);
  EXPECT_EQ(Audits("template changed"), 1);
  // A change has its own action, apart from "template saved"; its target is the name and its
  // detail the id.
  EXPECT_EQ(LastAudit("template changed"), "alice|Thanks|" + std::to_string(a["id"].get<int64_t>()));

  const std::string id = std::to_string(a["id"].get<int64_t>());
  // Order matters: the same id is deleted twice, so the first call answers 200 and the second 404.
  // Zero and negative numbers are refused like a word, before any look-up could answer 404.
  struct {
    std::string path;
    int status;
    std::string answer;
  } deletes[] = {
      {"word", 400, R"({"error":"the template's number is expected"})"},
      {"0", 400, R"({"error":"the template's number is expected"})"},
      {"-1", 400, R"({"error":"the template's number is expected"})"},
      {id, 200, R"({"deleted":)" + id + "}"},
      {id, 404, R"({"error":"no such template"})"},
  };
  for (const auto& c : deletes) {
    auto w = Call("handleDeleteTemplate", "DELETE", "/v1/templates/" + c.path, "", {{"id", c.path}});
    EXPECT_EQ(w.status(), c.status) << c.path;
    EXPECT_EQ(Body(w), json::parse(c.answer)) << c.path;
  }
  EXPECT_EQ(Audits("template deleted"), 1);
  // Saving into the deleted id creates nothing.
  EXPECT_EQ(save(a["id"], "Thanks", "again").status(), 404);
  // What remains is the second template, "thanks".
  EXPECT_EQ(Body(Call("handleTemplates", "GET", "/v1/templates"))["templates"].size(), 1u);
}

}  // namespace
}  // namespace mw::api
