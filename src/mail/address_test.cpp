/*
 * Feeds ParseMailbox a table of accepted and rejected texts and compares the name and address it
 * returns. Rejected rows leave both expected fields empty, since there is no mailbox to compare.
 */
#include <gtest/gtest.h>

#include <string>

#include "mail/mail.h"

namespace mw::mail {
namespace {

TEST(ParseMailbox, Forms) {
  struct {
    std::string text;
    bool ok;
    std::string name, address;
  } cases[] = {
      {"a@example.org", true, "", "a@example.org"},
      {"  a.b+c@example.org  ", true, "", "a.b+c@example.org"},
      {"<a@example.org>", true, "", "a@example.org"},
      {"Ann <a@example.org>", true, "Ann", "a@example.org"},
      {"\"Ann B.\" <a@example.org>", true, "Ann B.", "a@example.org"},
      {"Ann B. <a@example.org>", true, "Ann B.", "a@example.org"},
      {"\"a b\"@example.org", true, "", "a b@example.org"},
      {"\"a\\\"b\"@example.org", true, "", "a\"b@example.org"},
      {"a@example.org (a comment)", true, "", "a@example.org"},
      {"(first) a @ example.org", true, "", "a@example.org"},
      {"a@[192.0.2.1]", true, "", "a@[192.0.2.1]"},
      {"élise@exemple.fr", true, "", "élise@exemple.fr"},
      {"", false, "", ""},
      {"a", false, "", ""},
      {"a@", false, "", ""},
      {"@example.org", false, "", ""},
      {"a@b@example.org", false, "", ""},
      {"a@example.org, b@example.org", false, "", ""},
      {"a@example.org>", false, "", ""},
      {"<a@example.org", false, "", ""},
      {"a..b@example.org", false, "", ""},
      {".a@example.org", false, "", ""},
      {"\"open@example.org", false, "", ""},
      {"a@example.org (open", false, "", ""},
      {"Ann", false, "", ""},
  };
  for (const auto& c : cases) {
    auto got = ParseMailbox(c.text);
    // A wrong verdict ends the whole test here, and the text printed names the row.
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->Name, c.name) << c.text;
    EXPECT_EQ(got->Address, c.address) << c.text;
  }
}

}  // namespace
}  // namespace mw::mail
