// The report texts: the renderer and subject rule, the placeholder values,
// the generated paragraphs, and the console's renderings.
#include <gtest/gtest.h>

#include "ownerreport/ownerreport.h"
#include "ownerreport/ownerreport_testing.h"

namespace mw::ownerreport {
namespace {

using testing::SenderTest;

TEST(Render, Table) {
  // "empty" is present without a value while "foo", used below, is absent; the cases show that
  // both act the same.
  Values v{{"ip", "203.0.113.7"}, {"server", "web1"}, {"rule", "ssh"}, {"empty", ""}};
  struct Case {
    const char* name;
    std::string tmpl, out;
  } cases[] = {
      {"absent target drops the line", "IP: {ip}\nTarget: {target}\nend", "IP: 203.0.113.7\nend\n"},
      {"some filled keeps the line", "Server hit: {server} ({server_ips})",
       "Server hit: web1 ()\n"},
      {"unknown name", "a {foo} {ip}\n{foo}{empty}\nx {foo} y\nc", "a  203.0.113.7\nc\n"},
      {"braces around other text stay", "{IP} {a-b} {} {ip", "{IP} {a-b} {} {ip\n"},
      {"empty lines collapse", "a\n{foo}\n\n{foo}\n\n\nb", "a\n\nb\n"},
      {"CR LF and trailing blanks", "  a  \r\n{ip}   \r\n", "a\n203.0.113.7\n"},
      {"rule line without hits", "Rule: {rule} ({hits} events)", "Rule: ssh ( events)\n"},
  };
  // In the "unknown name" case the line "x {foo} y" goes whole, literal words included, while "a
  // {foo} {ip}" stays with a double space where foo was.
  for (const auto& c : cases) EXPECT_EQ(Render(c.tmpl, v), c.out) << c.name;
}

TEST(Subject, Table) {
  Values v{{"ip", "203.0.113.7"}, {"date_rfc", "Tue, 08 Dec 2026 14:00:00 +0000"}};
  struct Case {
    std::string tmpl, id, out;
  } cases[] = {
      {std::string(DefaultSubject), "0123456789ab",
       "Abuse report about 203.0.113.7 - Tue, 08 Dec 2026 14:00:00 +0000 [MW-01234567]"},
      {"  {nothing}\n  ", "0123456789ab", "Abuse report about 203.0.113.7 [MW-01234567]"},
      {"Re: x [MW-abcdefgh]", "0123456789ab", "Re: x [MW-abcdefgh]"},
      {"a\n\nb\t c", "1234567", "a b c"},
  };
  // The cases cover a tag appended, the fallback for an empty rendering, a tag already present and
  // left alone, and an ID of 7 characters, one too short for a tag.
  for (const auto& c : cases) EXPECT_EQ(Subject(c.tmpl, v, c.id), c.out) << c.tmpl;
}

TEST(SpanWords, Table) {
  using timeutil::kHour;
  EXPECT_EQ(spanWords(30 * 24 * kHour), "30 days");
  // 36 hours is not a whole number of days, so it is told in hours and not rounded.
  EXPECT_EQ(spanWords(36 * kHour), "36 hours");
  EXPECT_EQ(spanWords(kHour), "hour");
  EXPECT_EQ(spanWords(24 * kHour), "24 hours");
}

TEST(Decide, Table) {
  config::OwnerReports on{.Enabled = "on", .Default = "on", .Format = "xarf"};
  config::OwnerReports off_default{.Enabled = "on", .Default = "off"};
  // Enabled is "On" with a capital here and the block still counts as off: this switch wants the
  // exact lower-case word.
  config::OwnerReports off{.Enabled = "On", .Default = "on"};
  store::NetworkSetting net_off{.Reporting = "off"}, net_on{.Reporting = "on", .Format = "text"};
  struct Case {
    const config::OwnerReports* block;
    const store::NetworkSetting* ns;
    bool on;
    std::string format, why;
  } cases[] = {
      {&on, nullptr, true, "xarf", "the default: on"},
      {&on, &net_off, false, "xarf", "this network: off"},
      {&off_default, &net_on, true, "text", "this network: on"},
      {&off_default, nullptr, false, "xarf", "the default: off"},
      {&off, &net_on, false, "text", "owner reports are off"},
  };
  // The last case pairs a block that is off with a network that is on. The refusal wins, yet the
  // network's "text" format still comes through.
  for (const auto& c : cases) {
    Decision d = Decide(*c.block, c.ns);
    EXPECT_EQ(d.On, c.on) << c.why;
    EXPECT_EQ(d.Format, c.format) << c.why;
    EXPECT_EQ(d.Why, c.why);
  }
}

TEST_F(SenderTest, VarsOfAReport) {
  store::Sanction s = Ban("203.0.113.7/32", timeutil::kMinute, testing::kASN, "ssh-auth", 5);
  auto v = sender_.PreviewVars({}, s);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ((*v)["ip"], "203.0.113.7");
  // The sanction is stored under the agent's own name; prepare has put the display name in its
  // place.
  EXPECT_EQ((*v)["server"], "Web One");
  EXPECT_EQ((*v)["category"], "login attack");
  EXPECT_EQ((*v)["hits"], "14");
  EXPECT_EQ((*v)["date"], "2026-12-08 13:59:00");
  // date_rfc is the time of the preview, while date above is the start of the ban, a minute
  // earlier.
  EXPECT_EQ((*v)["date_rfc"], "Tue, 08 Dec 2026 14:00:00 +0000");
  EXPECT_EQ((*v)["rule_text"], "events matched by our rule \"ssh-auth\".");
  EXPECT_EQ((*v)["tag"].substr(0, 3), "MW-");
  // The last three log lines, ending one second before the ban. They carry no src_port, so nothing
  // stands between time and text, and the last line has no newline.
  EXPECT_EQ((*v)["lines"],
            "2026-12-08T13:58:57Z  Failed password for root from 203.0.113.7\n"
            "2026-12-08T13:58:58Z  Failed password for root from 203.0.113.7\n"
            "2026-12-08T13:58:59Z  Failed password for root from 203.0.113.7");
  EXPECT_EQ((*v)["abuseipdb"],
            "Other reports of this IP may be listed on AbuseIPDB: "
            "https://www.abuseipdb.com/check/203.0.113.7");
  EXPECT_NE((*v)["xarf"].find("(xarf.json, connection/login_attack)"), std::string::npos);
  // The document names no destination host, so target is not set at all and its line in the
  // template drops out.
  EXPECT_EQ(v->count("target"), 0u);
  // A configured text, trimmed, takes the place of the generic sentence seen above.
  fleet_->Controller.OwnerReports.RuleTexts["ssh-auth"] = "  password guessing ";
  EXPECT_EQ((*sender_.PreviewVars({}, s))["rule_text"], "password guessing");
  // A network keeps its prefix; a /32 of IPv6 is not an address.
  EXPECT_EQ((*sender_.PreviewVars({}, Ban("2001:db8::/32")))["ip"], "2001:db8::/32");
  EXPECT_EQ((*sender_.PreviewVars({}, Ban("2001:db8::5/128")))["ip"], "2001:db8::5");
}

TEST_F(SenderTest, AbuseParagraphOfASubnet) {
  store::Sanction s = Ban("198.51.100.0/24");
  s.Evidence.clear();
  for (std::string a : {"198.51.100.7", "10.0.0.1", "198.51.100.8", "203.0.113.1", "198.51.100.7",
                        "198.51.100.9", "198.51.100.10"}) {
    s.Evidence.push_back({now_, a + " - - GET /wp-login.php", {}});
  }
  EXPECT_EQ(sender_.AbuseScore(s),
            "Other reports of these addresses may be listed on AbuseIPDB: "
            "https://www.abuseipdb.com/check/198.51.100.7 , "
            "https://www.abuseipdb.com/check/198.51.100.8 , "
            "https://www.abuseipdb.com/check/198.51.100.9");
  store::Sanction one = Ban("203.0.113.50/32");
  store::Sanction other = Ban("203.0.113.50/32", timeutil::kHour);
  // Only the older ban gets a score. The newer one has none of its own and must pick up the 87
  // from the other sanction of the same address.
  ASSERT_TRUE(store_->SettleReport(other.ID, "sent", "", 87, now_));
  EXPECT_EQ(sender_.AbuseScore(one),
            "AbuseIPDB has a confidence score of 87% that this IP is an active attacker; verify "
            "the score and other reports at https://www.abuseipdb.com/check/203.0.113.50");
}

TEST_F(SenderTest, HistoryOfEarlierBans) {
  // Eleven bans are one more than the list shows. The manual and fleet: bans that follow must be
  // neither listed nor counted, or the total would read 13.
  for (int i = 1; i <= 11; ++i) Ban("203.0.113.9/32", i * timeutil::kHour);
  Ban("203.0.113.9/32", 30 * timeutil::kHour, testing::kASN, "manual");
  Ban("203.0.113.9/32", 31 * timeutil::kHour, testing::kASN, "fleet:ssh-auth");
  store::Sanction s = Ban("203.0.113.9/32");
  std::string h = sender_.History(s);
  EXPECT_EQ(h.substr(0, h.find('\n')), "Previous bans of this address on our servers (UTC):");
  EXPECT_NE(h.find("\n2026-12-08 13:00  ssh-auth on Web One (14 events)\n"), std::string::npos);
  // One newline ends the heading, nine separate the ten bans and one precedes the closing count,
  // 11 in all.
  EXPECT_EQ(std::count(h.begin(), h.end(), '\n'), 11);
  EXPECT_TRUE(h.ends_with("\n(11 earlier bans in all)"));
  EXPECT_EQ(sender_.History(Ban("203.0.113.10/32")), "");
}

TEST_F(SenderTest, PreviewAndDefaults) {
  store::Sanction s = Ban("203.0.113.7/32");
  auto p = sender_.Preview({}, s, "", "");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Recipient, "desk@isp.example");
  EXPECT_TRUE(p->Subject.starts_with("Abuse report about 203.0.113.7 - Tue, 08 Dec 2026"));
  EXPECT_NE(p->Body.find("Source IP: 203.0.113.7\nNetwork: AS64500 Example ISP\n"),
            std::string::npos);
  // Without a target the whole line is gone, label included, and the check for three newlines
  // below shows that dropped lines leave no wide gap.
  EXPECT_EQ(p->Body.find("Target:"), std::string::npos);
  EXPECT_NE(
      p->Body.find("Reported by Example Hosting (example.org), abuse@example.org, with Moatwarden"),
      std::string::npos);
  EXPECT_EQ(p->Body.find("\n\n\n"), std::string::npos);
  // Templates passed in win over the configured ones. The subject's only placeholder is unknown,
  // so it renders empty and the fallback subject is used, with its tag.
  auto q = sender_.Preview({}, s, "Hello {ip}", "{nothing}");
  EXPECT_EQ(q->Body, "Hello 203.0.113.7\n");
  EXPECT_TRUE(q->Subject.starts_with("Abuse report about 203.0.113.7 [MW-"));
  // Without a configuration there are no templates or rule texts to work with, so Preview returns
  // an error before it touches the sanction.
  fleet_ = nullptr;
  EXPECT_EQ(sender_.Preview({}, s, "", "").error().message(), "no configuration");
}

}  // namespace
}  // namespace mw::ownerreport
