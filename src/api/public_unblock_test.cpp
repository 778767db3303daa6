// Self-unblock over a real store, tree and lift core, its notices and the
// visitor mail delivered to the aiosmtpd fixture; the visitor mail's texts
// and address checks; the mail queue's retry and its stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "api/public.h"
#include "api/public_mail_testing.h"
#include "api/server.h"
#include "json/reader.h"
#include "json/value.h"
#include "store/store.h"

namespace mw::api {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using timeutil::Time;
using testing::BodyOf;
using testing::HeaderOf;
using testing::kNow;

// Seeds the bans that the self-unblock cases lift or must leave alone. The default visitor owns
// the address banned on two machines; the IPv6 one counts as its own only with a detector token,
// and the neighbour's address serves as the foreign entry that has to be refused.
class UnblockTest : public testing::PublicMailTest {
 protected:
  void SetUp() override {
    PublicMailTest::SetUp();
    // A skip raised in the base SetUp returns only from that function, so this one has to leave by
    // itself before it places bans on a fixture that was not set up.
    if (IsSkipped()) return;
    // The visitor's IPv4 address is banned on two machines, its IPv6 one on
    // a third; a neighbour's on one.
    Ban("web1", "192.0.2.7/32", "ssh", -120);
    Ban("eu1", "192.0.2.7/32", "web", -60);
    Ban("mail1", "2001:db8::7/128", "ssh", -30);
    Ban("web1", "198.51.100.9/32");
  }

  // Returns the ts and token members without braces, to be spliced into a JSON entry after its
  // value. The time is both sent and signed, and lies ago seconds before the test clock, so a case
  // picks the token's age: 60 passes, 660 is too old.
  std::string Token(const std::string& address, int64_t ago) {
    const int64_t ts = now_.Unix() - ago;
    return "\"ts\":" + std::to_string(ts) + ",\"token\":\"" + detectToken("s3cret", address, ts) + "\"";
  }

  // The stored requests, as "value outcome email ua".
  std::vector<std::string> Requests() {
    std::vector<std::string> out;
    auto rows = store_->Requests(false, 100);
    EXPECT_TRUE(rows);
    // EXPECT_TRUE records the failure but goes on, so the failed result must be left here before
    // it is dereferenced below.
    if (!rows) return out;
    // Ordering by ID keeps the expected lists independent of the order in which the store returns
    // its rows.
    std::sort(rows->begin(), rows->end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
    // An empty e-mail still leaves its two separators, which is why the expected rows read "done
    // ua" with two blanks. Only the presence of a User-Agent is shown, not its text.
    for (const auto& q : *rows) out.push_back(q.Value + " " + q.Outcome + " " + q.Email + (q.UA.empty() ? "" : " ua"));
    return out;
  }
};

// One request and all it should leave behind. The counts differ in unit: lifts has a row per
// machine, while requests, audits and notices go by address. An address banned on two machines
// therefore gives 2 lifts, 1 request, 1 audit entry and 1 notice.
struct unblockCase {
  std::string name;
  std::string publicExtra;  // more keys of public:
  std::string body;         // with {own4}, {tok6}, {old6}, {other6} filled in
  std::string from;
  int status;
  std::string answer;  // the whole answer
  int64_t lifts;       // lift rows written
  std::vector<std::string> requests;
  std::vector<std::string> audits;
  int notices;   // notices delivered
  int visitor;   // visitor mails delivered
  bool warned;   // "public page refused" why=value
};

class UnblockCases : public UnblockTest, public ::testing::WithParamInterface<unblockCase> {};

// Replaces each occurrence of each key. The search starts again from the front after a
// replacement, so a replacement text must not contain its own key, or the loop would not end.
std::string fillBody(std::string body, const std::map<std::string, std::string>& with) {
  for (const auto& [k, v] : with) {
    for (size_t at = body.find(k); at != std::string::npos; at = body.find(k)) body.replace(at, k.size(), v);
  }
  return body;
}

// Compared as the whole body, so the indentation, the key order and the final newline count too.
// One address was lifted on two machines; mailed stays false because no e-mail was taken.
const std::string kLiftedOwn =
    "{\n  \"done\": true,\n  \"lifted\": [\n    \"192.0.2.7/32\"\n  ],\n  \"machines\": 2,\n  \"mailed\": false\n}\n";
// Actor, target and detail joined by bars. The handler formats the detail with the e-mail last and
// trims the result, so without an e-mail the text ends at the bracket with no blank after it.
const std::string kOwnAudit = "public:192.0.2.7|192.0.2.7/32|self-service, 2 machine(s)";

// Refused rows expect no lift, request or audit entry, because the handler checks the e-mail and
// all entries before its first lift. Only a foreign or unproven address is logged as refused; a
// bad e-mail or too many entries is just answered with 400. Five entries fail on their raw number,
// before duplicates are merged, although all five mean the same address. With a mapped socket the
// audit actor keeps the mapped form while the target is canonical. An address with no ban still
// gets its request row and audit entry, but no notice.
const unblockCase kUnblockCases[] = {
    {"EmptyBodyLiftsTheOwnAddress", "", "{}", "192.0.2.7:4000", 200, kLiftedOwn, 2,
     {"192.0.2.7/32 done  ua"}, {kOwnAudit}, 1, 0, false},
    {"MappedSocketSendingItsPlainAddress", "", R"({"value":"192.0.2.7"})", "[::ffff:192.0.2.7]:4000", 200, kLiftedOwn, 2,
     {"192.0.2.7/32 done  ua"}, {"public:::ffff:192.0.2.7|192.0.2.7/32|self-service, 2 machine(s)"}, 1, 0, false},
    {"OwnAndOtherFamilyWithAToken", "", R"({"addresses":[{"value":"192.0.2.7/32"},{"value":"2001:db8::7",{tok6}}]})",
     "192.0.2.7:4000", 200,
     "{\n  \"done\": true,\n  \"lifted\": [\n    \"192.0.2.7/32\",\n    \"2001:db8::7/128\"\n  ],\n  \"machines\": 3,\n"
     "  \"mailed\": false\n}\n",
     3, {"192.0.2.7/32 done  ua", "2001:db8::7/128 done  ua"},
     {kOwnAudit, "public:192.0.2.7|2001:db8::7/128|self-service, 1 machine(s)"}, 2, 0, false},
    {"AForeignEntryRefusesAll", "", R"({"addresses":[{"value":""},{"value":"198.51.100.9"}]})", "192.0.2.7:4000", 403,
     "{\"error\":\"only your own address\"}\n", 0, {}, {}, 0, 0, true},
    {"ATokenElevenMinutesOld", "", R"({"addresses":[{"value":""},{"value":"2001:db8::7",{old6}}]})", "192.0.2.7:4000",
     403, "{\"error\":\"only your own address\"}\n", 0, {}, {}, 0, 0, true},
    {"ATokenForAnotherAddress", "", R"({"value":"2001:db8::7",{other6}})", "192.0.2.7:4000", 403,
     "{\"error\":\"only your own address\"}\n", 0, {}, {}, 0, 0, true},
    {"NothingToLift", "", "{}", "192.0.2.99:4000", 200,
     "{\n  \"done\": false,\n  \"lifted\": [],\n  \"machines\": 0,\n  \"mailed\": false\n}\n", 0,
     {"192.0.2.99/32 nothing  ua"}, {"public:192.0.2.99|192.0.2.99/32|self-service, 0 machine(s)"}, 0, 0, false},
    {"EmailOffIgnoresEvenABadOne", "", R"({"email":"not a mailbox"})", "192.0.2.7:4000", 200, kLiftedOwn, 2,
     {"192.0.2.7/32 done  ua"}, {kOwnAudit}, 1, 0, false},
    {"EmailOptionalMailsTheVisitor", "  email: optional\n", R"({"email":" Visitor@Example.ORG "})", "192.0.2.7:4000", 200,
     "{\n  \"done\": true,\n  \"lifted\": [\n    \"192.0.2.7/32\"\n  ],\n  \"machines\": 2,\n  \"mailed\": true\n}\n", 2,
     {"192.0.2.7/32 done visitor@example.org ua"},
     {"public:192.0.2.7|192.0.2.7/32|self-service, 2 machine(s) visitor@example.org"}, 1, 1, false},
    {"EmailOptionalButNoneGiven", "  email: optional\n", "{}", "192.0.2.7:4000", 200, kLiftedOwn, 2,
     {"192.0.2.7/32 done  ua"}, {kOwnAudit}, 1, 0, false},
    {"EmailRequiredAndMissing", "  email: required\n", "{}", "192.0.2.7:4000", 400, "{\"error\":\"email\"}\n", 0, {},
     {}, 0, 0, false},
    {"EmailNotAMailbox", "  email: optional\n", R"({"email":"Visitor <v@example.org>"})", "192.0.2.7:4000", 400,
     "{\"error\":\"email\"}\n", 0, {}, {}, 0, 0, false},
    {"OneAddressTwiceIsProcessedOnce", "", R"({"addresses":[{"value":""},{"value":"192.0.2.7/32"},{"value":"::ffff:192.0.2.7"}]})",
     "192.0.2.7:4000", 200, kLiftedOwn, 2, {"192.0.2.7/32 done  ua"}, {kOwnAudit}, 1, 0, false},
    {"FiveEntriesAreRefused", "",
     R"({"addresses":[{"value":""},{"value":""},{"value":""},{"value":""},{"value":""}]})", "192.0.2.7:4000", 400,
     "{\"error\":\"address\"}\n", 0, {}, {}, 0, 0, false},
};

TEST_P(UnblockCases, Answer) {
  const unblockCase& c = GetParam();
  Configure(c.publicExtra);
  // The first two tokens differ only in age, one minute against eleven. The third is as fresh as
  // the first but signed for a neighbouring address, so nothing but the address can be what
  // refuses it.
  const std::string body = fillBody(c.body, {{"{tok6}", Token("2001:db8::7", 60)},
                                             {"{old6}", Token("2001:db8::7", 660)},
                                             {"{other6}", Token("2001:db8::8", 60)}});
  // A User-Agent is sent for each row of the table, hence the " ua" at the end of each expected
  // request.
  auto got = Route("POST", "/public/unblock", body, c.from, {{"User-Agent", "Mozilla/5.0 (X11) test"}});
  EXPECT_EQ(got.status, c.status);
  EXPECT_EQ(got.body, c.answer);
  EXPECT_EQ(Count("SELECT count(*) FROM lifts"), c.lifts);
  EXPECT_EQ(Requests(), c.requests);
  EXPECT_EQ(Audits(), c.audits);
  EXPECT_EQ(Lines("why=value"), c.warned ? 1u : 0u) << Log();
  // The expected number is asked for only where there is one; the counts below come from Settled,
  // so rows that expect no mail are checked as well.
  if (c.notices + c.visitor > 0) (void)Mails(c.notices + c.visitor);
  auto mails = Settled();
  int notices = 0, visitor = 0;
  for (const auto& m : mails) {
    // Guards the index used below, and makes a mail addressed to both recipients at once fail
    // instead of being counted for one of them.
    ASSERT_EQ(m.rcpt_tos.size(), 1u);
    if (m.rcpt_tos[0] == "ops@example.org") ++notices;
    if (m.rcpt_tos[0] == "visitor@example.org") ++visitor;
  }
  EXPECT_EQ(notices, c.notices);
  EXPECT_EQ(visitor, c.visitor);
}

// The row's name becomes part of the test's name, so names must be unique and made of letters,
// digits and underscores only.
INSTANTIATE_TEST_SUITE_P(SelfUnblock, UnblockCases, ::testing::ValuesIn(kUnblockCases),
                         [](const auto& info) { return info.param.name; });

// With the builtin captcha and e-mail required, a body without an address
// is refused after its captcha was spent: the same answer is refused again.
TEST_F(UnblockTest, ARequiredEmailIsAskedAfterTheCaptcha) {
  captcha_ = "on";
  Configure("  email: required\n");
  // Issued directly on the server's own state, so the answer is known: each argument is shown one
  // higher, 2 as 3 and 3 as 4, which makes 7 the right answer.
  auto [id, picture] = s_.pub.issueCaptcha(2, 3, now_);  // shows 3 + 4
  const std::string body = "{\"captcha_id\":\"" + id + "\",\"answer\":7}";
  auto first = Route("POST", "/public/unblock", body);
  EXPECT_EQ(first.status, 400);
  EXPECT_EQ(first.body, "{\"error\":\"email\"}\n");
  // The answer is still right, yet the error is now about the captcha and not the e-mail: the
  // first request used up the id, although it was refused later on.
  auto again = Route("POST", "/public/unblock", body);
  EXPECT_EQ(again.body, "{\"error\":\"captcha\"}\n");
  EXPECT_EQ(Count("SELECT count(*) FROM lifts"), 0);
}

// A User-Agent is stored and mailed cut to 512 bytes, never inside a
// character.
TEST_F(UnblockTest, TheUserAgentIsCutAtACharacter) {
  // The accented letter takes two bytes in UTF-8, so here it would fill bytes 512 and 513. The cut
  // at 512 falls inside it and drops it whole, leaving 511 bytes. After 510 letters it ends
  // exactly at 512 and is kept.
  std::string ua(511, 'a');
  ua += "é and more";
  auto got = Route("POST", "/public/unblock", "{}", "192.0.2.7:4000", {{"User-Agent", ua}});
  ASSERT_EQ(got.status, 200) << got.body;
  auto rows = store_->Requests(false, 10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].UA, std::string(511, 'a'));
  EXPECT_EQ(cutUserAgent(std::string(510, 'a') + "é"), std::string(510, 'a') + "é");
}

// ---- the visitor mail ----

class VisitorMailTest : public testing::PublicMailTest {};

// Two addresses, a title, a reason without a description; English and
// French; the origin from page_url, else console_url, else none.
TEST_F(VisitorMailTest, Golden) {
  publicStatus v4;
  v4.Value = "192.0.2.7/32";
  // The first instant is 07:43:20 UTC and the second 07:26:40, and the mail shows 07:43 and 07:26:
  // seconds are dropped, not rounded. The second reason has no description and no sites, so its
  // rule name stands in for the text and the "on" part is left out.
  v4.Reasons = {{"ssh", "Many failed SSH logins", Time::Unix(1'799'999'000), {"shop.example", "blog.example"}},
                {"probe", "", Time::Unix(1'799'998'000), {}}};
  v4.Lines = {{Time::Unix(1'799'999'100), "sshd[1]: Failed password for root"}};
  // Has neither reasons nor lines, so its section of the mail must leave out both headings and not
  // print them over nothing.
  publicStatus v6;
  v6.Value = "2001:db8::7/128";
  const std::vector<publicStatus> both{v4, v6};

  // The blanks around title and contact are deliberate: the expected subject and body show both
  // values trimmed.
  Configure("  title: \"  Example Hosting \"\n  contact: \" help@example.org \"\n");
  auto [subject, body] = s_.visitorMail("en", both);
  EXPECT_EQ(subject, "Example Hosting — 192.0.2.7, 2001:db8::7 is unblocked");
  EXPECT_EQ(body,
            "Hello,\n\n"
            "Your address 192.0.2.7 was blocked by the protection of the servers you were visiting, and you have just "
            "unblocked it from https://unblock.example/page.\n"
            "\nWhat blocked it:\n"
            "- Many failed SSH logins\n  (rule ssh, on shop.example, blog.example, 2027-01-15 07:43 UTC)\n"
            "- probe\n  (rule probe, 2027-01-15 07:26 UTC)\n"
            "\nThe requests that caused the block:\n"
            "  2027-01-15 07:45 UTC  sshd[1]: Failed password for root\n"
            "\n---\n\n"
            "Your address 2001:db8::7 was blocked by the protection of the servers you were visiting, and you have just "
            "unblocked it from https://unblock.example/page.\n"
            "\nThe protection keeps watching: the same requests would block this address again. If you do not "
            "recognise them, a device or a program on your network may be sending them.\n"
            "\nStill blocked? help@example.org\n"
            "\n-- \nThis message is sent once, because this e-mail address was given when unblocking.\n");

  auto [fr_subject, fr_body] = s_.visitorMail("fr", {v6});
  EXPECT_EQ(fr_subject, "Example Hosting — 2001:db8::7 est débloquée");
  EXPECT_EQ(fr_body,
            "Bonjour,\n\n"
            "Votre adresse 2001:db8::7 avait été bloquée par la protection des serveurs que vous consultiez, et vous "
            "venez de la débloquer depuis https://unblock.example/page.\n"
            "\nLa protection continue de veiller : les mêmes requêtes bloqueraient de nouveau cette adresse. Si vous ne "
            "les reconnaissez pas, un appareil ou un programme de votre réseau les envoie peut-être.\n"
            "\nToujours bloqué ? help@example.org\n"
            "\n-- \nCe message est envoyé une fois, parce que cette adresse e-mail a été indiquée lors du déblocage.\n");
  // A language the table lacks is English.
  EXPECT_EQ(s_.visitorMail("de", {v6}).first, "Example Hosting — 2001:db8::7 is unblocked");

  // Without page_url the console's page is the origin; without either, none.
  const std::string lifted = "and you have just unblocked it";
  // The first entry has a trailing slash on the console's address, which must not be doubled
  // before the page name, and a title of blanks, which must count as none and leave the subject
  // without a prefix. In the second the sentence has to end right after "unblocked it".
  struct {
    std::string controller;
    std::string origin;
  } origins[] = {
      {"console_url: https://console.example/\npublic:\n  title: \"   \"\n", lifted + " from https://console.example/unblock.\n"},
      {"public:\n  unblock: \"on\"\n", lifted + ".\n"},
  };
  for (const auto& o : origins) {
    // The whole file is written here because Configure supplies a page_url, as the mail expected
    // above shows, and that would win over both origins tried here.
    config::testing::WriteText(fs::path(conf_) / "controller.yaml", o.controller);
    ASSERT_TRUE(s_.reload());
    auto [s, b] = s_.visitorMail("en", {v6});
    EXPECT_EQ(s, "2001:db8::7 is unblocked") << o.controller;
    EXPECT_NE(b.find(o.origin), std::string::npos) << b;
  }
}

// Forms that reduce to a bare mailbox are accepted and lowercased, including angle brackets,
// needless quotes and a trailing comment. A display name, a list, a domain without a dot, and
// blanks or control characters inside the address are refused. The length limit counts the whole
// address: 242 letters plus the 12 bytes of the domain part make 254, the longest accepted.
TEST_F(VisitorMailTest, Addresses) {
  struct {
    std::string typed;
    std::optional<std::string> want;
  } cases[] = {
      {"visitor@example.org", "visitor@example.org"},
      {"Visitor@Example.ORG", "visitor@example.org"},
      {"<visitor@example.org>", "visitor@example.org"},
      {"\"visitor\"@example.org", "visitor@example.org"},
      {"visitor@example.org (home)", "visitor@example.org"},
      {"Visitor <visitor@example.org>", std::nullopt},
      {"\"V. Isitor\" <visitor@example.org>", std::nullopt},
      {"visitor@localhost", std::nullopt},
      {"visitor", std::nullopt},
      {"a@b.c, d@e.f", std::nullopt},
      {"\"vis\titor\"@example.org", std::nullopt},
      {"\"vis\\\ritor\"@example.org", std::nullopt},
      {"\"vis itor\"@example.org", std::nullopt},
      {"visitor@exa\x7fmple.org", std::nullopt},
      {std::string(242, 'a') + "@example.org", std::string(242, 'a') + "@example.org"},  // 254 bytes
      {std::string(243, 'a') + "@example.org", std::nullopt},                            // 255 bytes
  };
  for (const auto& c : cases) EXPECT_EQ(visitorAddress(c.typed), c.want) << c.typed;

  // The modes: "Optional " is optional, "no" is off (a bad address is then
  // ignored), required refuses an empty one.
  struct {
    // The required flag comes from the caller and overrules the setting: with "no" an empty
    // address is refused once the flag is set. "ON" demands an address without the flag, and an
    // empty mode acts as off, so even a good address is dropped.
    std::string mode, email;
    bool required;
    bool ok;
    std::string address;
  } modes[] = {
      {"Optional ", "V@Example.org", false, true, "v@example.org"},
      {"Optional ", "", false, true, ""},
      {"Optional ", "bad", false, false, ""},
      {"no", "bad", false, true, ""},
      {"no", "", true, false, ""},
      {"ON", "", false, false, ""},
      {"", "v@example.org", false, true, ""},
      {"", "v@example.org", true, true, "v@example.org"},
  };
  for (const auto& m : modes) {
    config::Public settings;
    settings.Email = m.mode;
    http::ResponseWriter w;
    // Starts with old text to show that visitorEmail overwrites its output on each path, refusals
    // included.
    std::string address = "left over";
    EXPECT_EQ(s_.visitorEmail(w, settings, m.email, m.required, address), m.ok) << m.mode << " " << m.email;
    EXPECT_EQ(address, m.address) << m.mode << " " << m.email;
    // A refusal is written by visitorEmail itself, which is why the unblock handler simply returns
    // when it gets false.
    if (!m.ok) {
      EXPECT_EQ(w.status(), 400);
      EXPECT_EQ(w.body(), "{\"error\":\"email\"}\n");
    }
  }
}

// 60 mails an hour window; the 61st is not started; the first after the
// window's hour opens the next.
TEST_F(VisitorMailTest, SixtyAnHour) {
  Configure("  email: optional\n");
  publicStatus st;
  st.Value = "192.0.2.7/32";
  std::vector<bool> started;
  // Moves the test clock before each call, so an hour passes without waiting. The results are kept
  // by position for the checks below.
  auto mailAt = [&](timeutil::Duration after) {
    now_ = kNow.Add(after);
    started.push_back(s_.mailVisitor("visitor@example.org", "en", {st}));
  };
  // Replaces the delivery so that no mail server takes part and only the hourly cap decides the
  // results.
  s_.mails.send = [](const mail::Settings&, std::string_view, std::string_view, std::stop_token) { return Status(); };
  // Sixty mails in the first minute fill the window that opened at zero. The attempt at 59
  // minutes, index 60, is refused, and the one at exactly 60 minutes, index 61, is let through: 61
  // of 62 started.
  for (int i = 0; i < 60; ++i) mailAt(i * timeutil::kSecond);
  mailAt(59 * timeutil::kMinute);
  mailAt(60 * timeutil::kMinute);
  EXPECT_EQ(std::count(started.begin(), started.end(), true), 61);
  EXPECT_FALSE(started[60]);
  EXPECT_TRUE(started[61]);
  EXPECT_EQ(Lines("msg=\"visitor mail not sent: the hour's cap is reached\" cap=60"), 1u) << Log();
  // Nothing to mail: no address, no lifted address, mail_visitor off.
  EXPECT_FALSE(s_.mailVisitor("", "en", {st}));
  // An empty list is what the handler passes when nothing was lifted, so such a visitor gets no
  // mail even if it left an address.
  EXPECT_FALSE(s_.mailVisitor("visitor@example.org", "en", {}));
  Configure("  email: optional\n  mail_visitor: \"off\"\n");
  EXPECT_FALSE(s_.mailVisitor("visitor@example.org", "en", {st}));
}

// The French mail as the visitor's server receives it.
TEST_F(VisitorMailTest, DeliveredInTheVisitorsLanguage) {
  Configure("  email: optional\n  show_lines: \"on\"\n");
  Ban("web1", "192.0.2.7/32", "ssh", -60);
  auto got = Route("POST", "/public/unblock?lang=fr", R"({"email":"visitor@example.org"})");
  ASSERT_EQ(got.status, 200) << got.body;
  auto mails = Mails(2);
  ASSERT_EQ(mails.size(), 2u);
  // The operator's notice and the visitor's mail may arrive in either order, so the mail is picked
  // by its recipient.
  const auto& visitor = mails[0].rcpt_tos[0] == "visitor@example.org" ? mails[0] : mails[1];
  EXPECT_EQ(HeaderOf(visitor.raw, "To"), "visitor@example.org");
  // An absent header reads as empty. The visitor's mail is sent once and is no subscription, so it
  // must not offer to end one.
  EXPECT_EQ(HeaderOf(visitor.raw, "List-Unsubscribe"), "");
  const std::string body = BodyOf(visitor.raw);
  EXPECT_TRUE(body.starts_with("Bonjour,\n\nVotre adresse 192.0.2.7 avait été bloquée")) << body;
}

// ---- the queue ----

// A first delivery refused and a good one after the delay log nothing; two
// refusals log one warning.
TEST_F(UnblockTest, ARefusedNoticeIsTriedOnceMore) {
  ASSERT_TRUE(store_->CreateAccount("Twice", "x", "admin", "", "test", now_));
  ASSERT_TRUE(store_->SetEmail("Twice", "refuse-550@example.org"));
  ASSERT_TRUE(store_->SetEmail("Ops", "refuse-first-450@example.org"));
  // The names are written in lower case while the accounts are "Twice" and "Ops": they have to
  // match regardless of case, and the log line below shows the account's own spelling.
  Configure("  notify_requests: [ops, twice]\n");
  const auto start = std::chrono::steady_clock::now();
  s_.notify("request", "[Moatwarden] a test", "A body.\n");
  auto mails = Mails(1);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].rcpt_tos, std::vector<std::string>{"refuse-first-450@example.org"});
  // The only delivered mail is one whose first attempt was refused, so it cannot arrive before the
  // retry delay has passed.
  EXPECT_GE(took, 200ms);
  // The other recipient's second refusal may come after this delivery, so the queue has to settle
  // before the log lines are counted.
  Settled();
  EXPECT_EQ(Lines("notification not sent"), 1u) << Log();
  EXPECT_EQ(Lines("msg=\"notification not sent\" kind=request to=Twice err="), 1u) << Log();
}

// The stop gives queued mail the grace and drops the rest: a delivery held
// by the server, mail behind it and a retry waiting; it returns within the
// grace and says what it dropped.
TEST_F(UnblockTest, TheStopKeepsToItsGrace) {
  auto job = [](std::string to) {
    mailQueue::job j;
    j.settings.Host = smtp_->Addr("plain");
    j.settings.From = "moatwarden@example.org";
    j.settings.Security = "none";
    j.settings.To = {std::move(to)};
    j.subject = "s";
    j.body = "b\n";
    return j;
  };
  std::atomic<int> tried{0};
  // Wraps the real delivery to count finished attempts. The stop token is handed on to the dialer,
  // so that stopping the queue can break off a delivery the server is holding.
  s_.mails.send = [&tried](const mail::Settings& s, std::string_view subject, std::string_view body,
                           std::stop_token stop) {
    mail::Dialer d;
    d.Stop = stop;
    Status sent = mail::Send(s, subject, body, d);
    ++tried;
    return sent;
  };
  // Longer than the one-second grace used below, so the refused mail is still waiting for its
  // retry when the stop comes. It is set before the first mail is queued.
  s_.mails.retryAfter = 10s;
  ASSERT_TRUE(s_.queueMail(job("refuse-550@example.org")));
  // Polls for up to five seconds. The first refusal must be in before the other mails are queued,
  // or the three would not be in the three different states the test needs.
  for (int i = 0; i < 500 && tried == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(tried, 1);
  ASSERT_TRUE(s_.queueMail(job("hold-30@example.org")));
  ASSERT_TRUE(s_.queueMail(job("later@example.org")));
  ASSERT_TRUE(smtp_->WaitFor(1));  // the held one is in
  const auto start = std::chrono::steady_clock::now();
  // Drain gives the queue until the deadline, which the held delivery uses up; Stop then ends what
  // is left. Hence at least one second in all, and well under half a second more.
  s_.mails.Drain(start + 1s);
  s_.mails.Stop();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 1500ms);
  // The three are the refused mail waiting for its retry, the one held by the server and the one
  // queued behind it.
  EXPECT_EQ(Lines("msg=\"mail dropped at the stop\" messages=3"), 1u) << Log();
  EXPECT_FALSE(s_.queueMail(job("after@example.org")));
}

}  // namespace
}  // namespace mw::api
