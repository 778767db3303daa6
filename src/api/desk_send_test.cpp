// Manual sends through a real owner-report sender to the aiosmtpd fixture
// (past the limits and an unsubscription, a refused recipient), and the
// previews: the sanction chosen, the templates that fall back, the
// recipient, the placeholders.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/desk_mail_testing.h"
#include "contacts/contacts.h"

namespace mw::api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The last argument turns exceptions off, so a body that is not JSON comes back as a discarded
// value instead of throwing from the parser.
json Body(const http::ResponseWriter& w) { return json::parse(w.body(), nullptr, false); }

// Adds a contact resolver to the mail fixture, so that a test decides each network's desk by
// writing a setting.
class DeskSendTest : public testing::DeskMailTest {
 protected:
  // The base set-up goes first, because the lines below use its store_ and sender_.
  void SetUp() override {
    DeskMailTest::SetUp();
    // The desks come from the networks' settings: no look-up leaves here.
    resolver_.Store = store_.get();
    // Reads now_ at each call, so the resolver follows the test's clock and not the machine's.
    resolver_.Now = [this] { return now_; };
    // An RDAP query would end at the loopback address and never at a public registry.
    resolver_.RDAPBase = "https://127.0.0.1:9";
    // Answers with success and no records: the name has no contact, which is different from a
    // failed look-up.
    resolver_.LookupTXT = [](const Context&, const std::string&) -> Result<std::vector<std::string>> {
      return std::vector<std::string>{};
    };
    sender_.Contacts = &resolver_;
  }

  // The assertion returns from this helper only; the calling test goes on after a failed write,
  // though it is marked as failed.
  void DeskOf(uint32_t asn, const std::string& contact) {
    store::NetworkSetting ns;
    ns.ASN = asn;
    ns.Contact = contact;
    ns.UpdatedAt = now_;
    ASSERT_TRUE(store_->SetNetworkSetting(ns));
  }
  // Takes the body as raw text so that malformed and ill-typed requests can be sent too. The
  // caller is alice, the name expected in the report and the audit.
  http::ResponseWriter Send(const std::string& body) {
    return Call("handleOwnerReportSend", "POST", "/v1/owner-reports/send", body, {}, Admin("alice"));
  }
  http::ResponseWriter Preview(const json& body) {
    return Call("handleOwnerReportPreview", "POST", "/v1/owner-reports/preview", body.dump());
  }

  contacts::Resolver resolver_;
};

TEST_F(DeskSendTest, SendsPastLimitsAndUnsubscriptions) {
  // Without the SMTP fixture nothing can be delivered, so the test is skipped with the reason and
  // not failed.
  if (smtp_ == nullptr) GTEST_SKIP() << why_;
  DeskOf(64500, "abuse@isp.example");
  const uint64_t ban = Ban("192.0.2.7/32", "web1", 300, 64500, 2);
  // A network of 0 is what brings the "not known" refusal below.
  const uint64_t unknown = Ban("192.0.2.8/32", "web1", 300, 0);
  // Reported today already, the network and the day at their limits, the
  // desk unsubscribed.
  fleet_->Controller.OwnerReports.DailyLimit = 1;
  // With both limits at 1, the one report stored next uses them up, so the later send passes only
  // because a manual send does not count them.
  fleet_->Controller.OwnerReports.PerNetwork = 1;
  Report("192.0.2.7/32", 64500, "", "sent", 600, ban);
  ASSERT_TRUE(store_->UnsubscribeDesk("abuse@isp.example", "link", now_));

  // A missing, a zero and an unknown id must read the same to the caller. An empty error means the
  // message is not compared, as for the id sent as a string, whose wording belongs to the JSON
  // reader.
  struct {
    std::string body;
    int status;
    std::string error;
  } refusals[] = {
      {"{}", 404, "no such sanction"},
      {R"({"sanction_id":0})", 404, "no such sanction"},
      {R"({"sanction_id":999})", 404, "no such sanction"},
      {json{{"sanction_id", unknown}}.dump(), 400, "the network of this address is not known"},
      {R"({"sanction_id":"1"})", 400, ""},
  };
  for (const auto& c : refusals) {
    auto w = Send(c.body);
    EXPECT_EQ(w.status(), c.status) << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(Body(w)["error"], c.error) << c.body;
    }
  }

  auto w = Send(json{{"sanction_id", ban}}.dump());
  ASSERT_EQ(w.status(), 200) << w.body();
  auto got = Body(w);
  EXPECT_EQ(got["outcome"], "sent");
  EXPECT_EQ(got["recipient"], "abuse@isp.example");
  EXPECT_EQ(got["by"], "alice");
  EXPECT_EQ(got["sanction_id"], ban);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(got["tag"].get<std::string>().rfind("MW-", 0), 0u) << w.body();
  // Waits for the fixture to have the mail; the exact count after it also shows that the refused
  // requests mailed nothing.
  ASSERT_TRUE(smtp_->WaitFor(1));
  auto m = smtp_->Messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].rcpt_tos, std::vector<std::string>{"abuse@isp.example"});
  // One line for six requests: the five refusals left none.
  EXPECT_EQ(Audits("owner-report"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM audit WHERE action = 'owner-report' AND who = 'alice' AND "
                  "target = '192.0.2.7/32' AND detail = 'to abuse@isp.example'"),
            1);

  // Without a sender: 503 before anything else.
  s_.owners = nullptr;
  // The body is not JSON on purpose: a 503 and not a 400 shows that the engine is checked before
  // the body is read.
  w = Send("not json");
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(Body(w)["error"], "owner reports are not wired");
}

TEST_F(DeskSendTest, DeliveryFailureIsStoredAndRefused) {
  if (smtp_ == nullptr) GTEST_SKIP() << why_;
  // The fixture refuses this recipient with a 550, the code looked for in the answer below.
  DeskOf(64500, "refuse-550@isp.example");
  const uint64_t ban = Ban("192.0.2.9/32", "web1", 300, 64500, 1);
  auto w = Send(json{{"sanction_id", ban}}.dump());
  ASSERT_EQ(w.status(), 400) << w.body();
  const std::string error = Body(w)["error"];
  EXPECT_NE(error.find("550"), std::string::npos) << error;
  // A failed send leaves no audit line but is kept among the reports, with the same error text the
  // operator got.
  EXPECT_EQ(Audits("owner-report"), 0);
  auto log = store_->OwnerReports(64500, 10);
  ASSERT_TRUE(log);
  ASSERT_EQ(log->size(), 1u);
  EXPECT_EQ((*log)[0].Outcome, "failed");
  EXPECT_EQ((*log)[0].Detail, error);
  EXPECT_EQ((*log)[0].By, "alice");
}

TEST_F(DeskSendTest, PreviewPicksAndRenders) {
  // Nothing is banned yet, so there is no candidate at all.
  auto w = Preview(json::object());
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(Body(w)["error"], "no ban to render — none enforced with a known network yet");

  const uint64_t ssh = Ban("192.0.2.1/32", "web1", 500, 64500, 1, "ssh");
  const uint64_t http = Ban("192.0.2.2/32", "web2", 400, 64501, 1, "http");
  // This ban and the next are the latest two, yet http stays the newest candidate in the cases
  // below: neither of them is picked.
  Ban("192.0.2.3/32", "web1", 300, 64500, 0, "manual");
  Ban("192.0.2.4/32", "web1", 200, 0, 0, "ssh");
  DeskOf(64500, "own@isp.example");
  // The recipient is empty when http is rendered, because only network 64500 gets a desk and http
  // belongs to 64501.
  struct {
    std::string name;
    std::vector<std::string> only;
    uint64_t want;
    std::string to;
  } picks[] = {
      {"no selection: the newest", {}, http, ""},
      {"the selection's newest", {"ssh"}, ssh, "own@isp.example"},
      {"none selected: the newest", {"smtp"}, http, ""},
  };
  for (const auto& c : picks) {
    fleet_->Controller.OwnerReports.Rules.Only = c.only;
    w = Preview(json::object());
    ASSERT_EQ(w.status(), 200) << c.name << ": " << w.body();
    auto got = Body(w);
    EXPECT_EQ(got["sanction_id"], c.want) << c.name;
    EXPECT_EQ(got["to"], c.to) << c.name;
  }
  fleet_->Controller.OwnerReports.Rules.Only.clear();

  // Only the latest 2000 ids are candidates: an older one the selection
  // names is passed over.
  std::vector<store::Sanction> many;
  // These 2000 rows fill the whole window, which pushes the earlier ssh ban out of it.
  for (int i = 0; i < 2000; ++i) {
    store::Sanction x;
    x.AgentID = 10'000 + i;
    x.Value = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + "/32";
    origins_[x.Value] = 64502;
    x.Rule = "web";
    x.Start = now_.Add(-timeutil::kSecond * 100);
    x.End = now_.Add(timeutil::kHour);
    x.Enforced = true;
    x.State = "active";
    x.ASN = 64502;
    many.push_back(x);
  }
  ASSERT_TRUE(store_->Record("web1", many, now_));
  fleet_->Controller.OwnerReports.Rules.Only = {"ssh"};
  w = Preview(json::object());
  ASSERT_EQ(w.status(), 200) << w.body();
  auto got = Body(w);
  // The selection names ssh alone, but no ssh ban is left in the window, so the newest candidate
  // is rendered whatever its rule.
  EXPECT_NE(got["sanction_id"], ssh);
  EXPECT_EQ(got["rule"], "web");
  fleet_->Controller.OwnerReports.Rules.Only.clear();

  // Templates: given, blank (the configured one), blank twice (built in).
  fleet_->Controller.OwnerReports.Template = "Configured for {ip}";
  fleet_->Controller.OwnerReports.Subject = "Configured subject {ip}";
  struct {
    std::string name, tmpl, subject, configured, body_starts, subject_starts;
  } texts[] = {
      {"given", "Edited {ip} of AS{asn}", "Edited {ip}", "Configured for {ip}", "Edited 192.0.2.1 of AS64500",
       "Edited 192.0.2.1"},
      {"blank", "  \n", " ", "Configured for {ip}", "Configured for 192.0.2.1", "Configured subject 192.0.2.1"},
      {"blank twice", " ", "", "", "Source IP: 192.0.2.1", "Abuse report about 192.0.2.1"},
  };
  for (const auto& c : texts) {
    fleet_->Controller.OwnerReports.Template = c.configured;
    // The subject is set once before the loop and not again, so the case that clears it has to
    // stay last.
    if (c.configured.empty()) fleet_->Controller.OwnerReports.Subject.clear();
    w = Preview(json{{"template", c.tmpl}, {"subject", c.subject}, {"sanction_id", ssh}});
    ASSERT_EQ(w.status(), 200) << c.name << ": " << w.body();
    got = Body(w);
    // Only the start is compared, since the built-in text goes on after it and a subject ends in
    // the report's tag.
    EXPECT_EQ(got["body"].get<std::string>().rfind(c.body_starts, 0), 0u) << c.name << ": " << got["body"];
    EXPECT_EQ(got["subject"].get<std::string>().rfind(c.subject_starts, 0), 0u) << c.name << ": " << got["subject"];
    EXPECT_EQ(got["value"], "192.0.2.1/32");
    EXPECT_EQ(got["agent"], "web1");
    EXPECT_EQ(got["asn"], 64500);
    EXPECT_EQ(got["vars"]["ip"], "192.0.2.1") << c.name;
    // Pins the number and the order of the placeholders; adding one means changing this test as
    // well.
    ASSERT_EQ(got["placeholders"].size(), 21u);
    EXPECT_EQ(got["placeholders"][0], json::parse(R"({"name":"ip","means":"the banned address"})"));
    EXPECT_EQ(got["placeholders"][20]["name"], "tag");
  }
  // A named sanction is rendered whatever its state.
  got = Body(Preview(json{{"sanction_id", http}}));
  EXPECT_EQ(got["rule"], "http");
  EXPECT_EQ(Preview(json{{"sanction_id", 99999}}).status(), 404);
  // An unknown key is refused while the body is read, before any sanction is looked up.
  EXPECT_EQ(Preview(json{{"sanction_id", 1}, {"other", 1}}).status(), 400);
  // Checked after all the previews above: none of them left a trace in the audit or among the
  // reports.
  EXPECT_EQ(Count("SELECT count(*) FROM audit"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM owner_reports"), 0);
}

}  // namespace
}  // namespace mw::api
