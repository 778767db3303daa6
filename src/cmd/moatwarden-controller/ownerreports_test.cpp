#include "cmd/moatwarden-controller/ownerreports.h"

#include <gtest/gtest.h>

#include "config/fleet.h"

namespace mw::cmd {
namespace {

TEST(OwnerReportSMTP, AccountOrMailBlock) {
  config::Controller c;
  c.Mail = {.SMTP = "smtp.example.org",
            .User = "u",
            .Password = "p",
            .From = "ops@example.org",
            .Security = "starttls"};
  mail::Settings s = ownerReportSMTP(c, {"desk@isp.example"});
  EXPECT_EQ(s.Host, "smtp.example.org");
  EXPECT_EQ(s.User, "u");
  EXPECT_EQ(s.From, "");  // the sender writes from the reporter's contact
  EXPECT_EQ(s.To, std::vector<std::string>{"desk@isp.example"});
  EXPECT_TRUE(s.Bcc.empty());
  EXPECT_TRUE(s.Unsubscribe.empty());
  c.OwnerReports.Account = {.SMTP = "reports.example.org:465",
                            .User = "abuse@example.org",
                            .Password = "q",
                            .Security = "tls"};
  s = ownerReportSMTP(c, {});
  EXPECT_EQ(s.Host, "reports.example.org:465");
  EXPECT_EQ(s.From, "abuse@example.org");  // the user, an address
  EXPECT_EQ(s.Security, "tls");
  c.OwnerReports.Account.User = "abuse";
  EXPECT_EQ(ownerReportSMTP(c, {}).From, "");
  c.OwnerReports.Account.From = "Abuse <abuse@example.org>";
  EXPECT_EQ(ownerReportSMTP(c, {}).From, "Abuse <abuse@example.org>");
}

}  // namespace
}  // namespace mw::cmd
