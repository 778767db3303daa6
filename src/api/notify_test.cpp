// Notices to console accounts against the aiosmtpd fixture (the hourly
// window on an injected clock, recipients, one-click headers, the notice of
// a self-unblock), and the signed unsubscribe links with their pages over
// the real tree and store.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include "api/public.h"
#include "api/public_mail_testing.h"
#include "api/server.h"
#include "files/files.h"
#include "net/url.h"
#include "store/credentials.h"
#include "store/store.h"

namespace mw::api {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using timeutil::Time;
using testing::HeaderOf;
using testing::kNow;

// Notices and unsubscribe links are driven through a server object, then judged from outside: by
// the mails delivered, the log, the audit entries, the configuration file and the pages returned.
// Time comes from a clock the cases move by hand, so hour windows need no waiting. Notice cases
// check who is mailed, what counts against the allowance and the exact body text. Link cases
// compute the expected token independently, tamper with it, then follow links by GET and POST and
// compare the file and the live configuration with what each request should leave.
class NoticeTest : public testing::PublicMailTest {};

// The fixed hour window: 30 notices pass, the rest of the window is
// dropped and counted, and the count is told when the next window opens.
TEST_F(NoticeTest, TheHourWindow) {
  // One point of a sequence: count notices are sent at one instant, and the totals are checked
  // after them.
  struct step {
    int64_t at;  // minutes after 10:00
    int count;
    int mailed;  // notices delivered after the step, in all
    std::string told;  // the warning the step logs, if any
  };
  struct sequence {
    std::string name;
    std::vector<step> steps;
  } sequences[] = {
      {"thirty in a quarter hour, ten more dropped",
       {{0, 15, 15, ""}, {14, 15, 30, ""}, {20, 10, 30, ""}, {75, 1, 31, "dropped=10 cap=30"}}},
      {"10:59 refused, 11:00 opens the next window", {{0, 30, 30, ""}, {59, 1, 30, ""}, {60, 1, 31, "dropped=1 cap=30"}}},
  };
  const Time ten = Time::Date(2027, 1, 15, 10, 0, 0, 0);
  for (const auto& seq : sequences) {
    SCOPED_TRACE(seq.name);
    // The sequences share one server and mail sink, so the mails and the window are reset; the
    // zero notifySince makes the first notice open a new window.
    smtp_->Clear();
    s_.notifySince = Time();
    s_.notifySent = s_.notifyDropped = 0;
    // The log is not reset, so the warnings already there are the baseline.
    const size_t logged = Lines("notifications suppressed in the hour past");
    for (const auto& st : seq.steps) {
      now_ = ten.Add(st.at * timeutil::kMinute);
      for (int i = 0; i < st.count; ++i) s_.notify("unblock", "[Moatwarden] a notice", "Body.\n");
      if (st.mailed > 0) (void)Mails(st.mailed);
      EXPECT_EQ(Settled().size(), static_cast<size_t>(st.mailed)) << "at +" << st.at << " min";
      if (!st.told.empty()) {
        // The cap after the count keeps dropped=1 from matching a line with dropped=10.
        EXPECT_EQ(Lines("msg=\"notifications suppressed in the hour past — the requests are in the console\" " +
                        st.told),
                  1u)
            << Log();
      }
    }
    EXPECT_EQ(Lines("notifications suppressed in the hour past"), logged + 1);
  }
}

TEST_F(NoticeTest, Recipients) {
  for (auto [name, email, disabled] : {std::tuple{"alice", "alice@example.org", false},
                                       {"bob", "bob@example.org", true}, {"carol", "carol.example.org", false},
                                       {"Dave", "dave@example.org", false}}) {
    ASSERT_TRUE(store_->CreateAccount(name, "x", "admin", "", "test", now_));
    ASSERT_TRUE(store_->SetEmail(name, email));
    if (disabled) ASSERT_TRUE(store_->DisableAccount(name, "test", now_));
  }
  // DAVE finds Dave and comes back under the stored name, the unknown name is skipped, and alice
  // listed twice is returned twice.
  auto got = s_.recipients({"alice", "bob", "carol", "nobody", "DAVE", "alice"});
  std::vector<std::string> seen;
  for (const auto& r : got) seen.push_back(r.Account + " " + r.Email);
  EXPECT_EQ(seen, (std::vector<std::string>{"alice alice@example.org", "Dave dave@example.org",
                                            "alice alice@example.org"}));

  // Two listed, one of them disabled: one mail, one notice counted.
  Configure("  notify_requests: [alice, bob]\n");
  s_.notify("request", "[Moatwarden] request waiting", "Body.\n");
  auto mails = Mails(1);
  EXPECT_EQ(Settled().size(), 1u);
  EXPECT_EQ(mails[0].rcpt_tos, std::vector<std::string>{"alice@example.org"});
  EXPECT_EQ(s_.notifySent, 1);
  // A kind no list holds reaches nobody but counts.
  s_.notify("abuse", "s", "b");
  EXPECT_EQ(s_.notifySent, 2);
  EXPECT_EQ(Settled().size(), 1u);
}

// With page_url set every notice carries its account's one-click link,
// under the name as stored; mail.from empty sends nothing and counts
// nothing.
TEST_F(NoticeTest, OneClickHeadersAndNoSender) {
  s_.notify("unblock", "[Moatwarden] 192.0.2.7 unblocked itself", "Body.\n");
  auto mails = Mails(1);
  ASSERT_EQ(mails.size(), 1u);
  const std::string link = HeaderOf(mails[0].raw, "List-Unsubscribe");
  // The link must be signed for the stored spelling Ops; another spelling would give another
  // token.
  auto token = s_.unsubscribeToken("unblock", "Ops");
  ASSERT_TRUE(token);
  EXPECT_EQ(link, "<https://unblock.example/unsubscribe?t=" + *token + ">");
  EXPECT_EQ(HeaderOf(mails[0].raw, "List-Unsubscribe-Post"), "List-Unsubscribe=One-Click");
  EXPECT_EQ(HeaderOf(mails[0].raw, "To"), "ops@example.org");

  // The server and the subscriber stay configured, so the absent sender alone keeps the next
  // notice back.
  config::testing::WriteText(fs::path(conf_) / "controller.yaml",
                             "mail:\n  smtp: \"" + smtp_->Addr("plain") +
                                 "\"\n  security: none\npublic:\n  notify_unblocks: [ops]\n");
  ASSERT_TRUE(s_.reload());
  s_.notify("unblock", "s", "b");
  // Still 1 from the first notice: the sender is checked before the allowance is charged.
  EXPECT_EQ(s_.notifySent, 1);
  EXPECT_EQ(Settled().size(), 1u);
}

// The notice body of a self-unblock, whole.
TEST_F(NoticeTest, UnblockMail) {
  // Five bans of the address, the newest with five log lines (one long,
  // with a character across the cut), two self-unblocks a second apart.
  for (int i = 0; i < 5; ++i) Ban(i % 2 ? "eu1" : "web1", "192.0.2.7/32", "ssh", -3600 + 60 * i, 3600, 1, "active", "NL", 64500);
  // Only eu1's bans get a threshold, so the expected text has lines both with and without the
  // bracketed part.
  ASSERT_TRUE(store_->db().Exec("UPDATE sanctions SET as_name = 'Example Net', threshold = '5/10m' WHERE agent = 'eu1'"));
  const uint64_t newest = static_cast<uint64_t>(Count("SELECT max(id) FROM sanctions"));
  // é takes two bytes in UTF-8, the 200th and 201st here, so a cut at 200 bytes must step back to
  // 199 rather than split it.
  std::string longLine = std::string(199, 'x') + "é" + "tail";
  // The long line comes third, the last one shown; the two after it become the "2 more" line.
  for (int i = 0; i < 5; ++i) {
    const std::string raw = i == 2 ? longLine : "GET /wp-login.php " + std::to_string(i);
    ASSERT_TRUE(store_->db().Exec("INSERT INTO evidence (sanction_id, at, raw, src_port) VALUES (?, ?, ?, 0)",
                                  {newest, now_.Unix() - 10 + i, raw}));
  }
  // With the city empty its separators remain, which gives the two spaces in the expected "Where
  // from" line.
  ASSERT_TRUE(store_->db().Exec("UPDATE sanctions SET as_name = 'Example Net', city = '' WHERE id = ?", {newest}));
  // Stores two lifts with one timestamp, as a single unblock can, so that rows and unblocks differ
  // in number.
  auto lifted = [&](const std::string& value, const Time& at) {
    store::Lift l;
    l.Agent = "web1";
    l.Value = value;
    ASSERT_TRUE(store_->AddLifts({l, l}, "unblock:192.0.2.7", "self-service", at));
  };
  lifted("192.0.2.7/32", now_.Add(-2 * timeutil::kSecond));
  lifted("192.0.2.7/32", now_);
  // A lift by root lacks the unblock: prefix and must not raise the count of 2.
  ASSERT_TRUE(store_->AddLifts({store::Lift{0, "web1", "192.0.2.7/32", "root"}}, "root", "by hand", now_.Add(-timeutil::kHour)));

  EXPECT_EQ(s_.unblockMail("192.0.2.7/32", 2, "visitor@example.org", now_),
            "192.0.2.7 lifted its own ban from the public page, Fri, 15 Jan 2027 08:00:00 UTC.\n"
            "It was in force on 2 machine(s).\n"
            "Who: visitor@example.org (the address the visitor gave)\n"
            "\n"
            "Where from: NL ·  · Example Net\n"
            "\n"
            "Banned by:\n"
            "  ssh on web1, Fri, 15 Jan 2027 07:04:00 UTC\n"
            "  ssh (5/10m) on eu1, Fri, 15 Jan 2027 07:03:00 UTC\n"
            "  ssh on web1, Fri, 15 Jan 2027 07:02:00 UTC\n"
            "\n"
            "What it asked for:\n"
            "  GET /wp-login.php 0\n"
            "  GET /wp-login.php 1\n"
            "  " + std::string(199, 'x') + "…\n"
            "  … 2 more\n"
            "\n"
            "It has unblocked itself 2 times (this one included).\n"
            "\n"
            "Its page: https://console.example/address/192.0.2.7\n"
            "\n"
            "The rules keep watching; a new offence bans again.\n");

  // An IPv6 address without bans, console_url or e-mail, unblocked once.
  config::testing::WriteText(fs::path(conf_) / "controller.yaml", "agent_state: on\n");
  ASSERT_TRUE(s_.reload());
  // Two rows but one second, so the count is 1 and the line about repeated unblocks is left out.
  lifted("2001:db8::7/128", now_);
  EXPECT_EQ(s_.unblockMail("2001:db8::7/128", 0, "", now_),
            "2001:db8::7 lifted its own ban from the public page, Fri, 15 Jan 2027 08:00:00 UTC.\n"
            "It was in force on 0 machine(s).\n"
            "\n"
            "The rules keep watching; a new offence bans again.\n");
  EXPECT_EQ(s_.consoleLink("/requests"), "");
}

// ---- signed links ----

class LinkTest : public testing::PublicMailTest {
 protected:
  // The token as the design says it must be, computed here with OpenSSL.
  std::string Expected(const std::string& kind, const std::string& who) {
    auto key = store_->SigningKey("unsubscribe");
    EXPECT_TRUE(key);
    // The signed text is the kind and the name joined by a bar; the token carries it encoded but
    // not encrypted, and adds the tag after a dot.
    const std::string p = kind + "|" + who;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_sha256(), key->data(), static_cast<int>(key->size()), reinterpret_cast<const unsigned char*>(p.data()),
         p.size(), mac, &n);
    return store::EncodeRawURL(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(p.data()), p.size())) + "." +
           store::EncodeRawURL(std::span<const uint8_t>(mac, 16));
  }
  // The path before the token is 15 characters long, which is why callers take substr(15) to get
  // the token alone.
  std::string Link(const std::string& kind, const std::string& who) {
    auto t = s_.unsubscribeToken(kind, who);
    EXPECT_TRUE(t);
    return "/unsubscribe?t=" + (t ? *t : "");
  }
  // Gives the text of the first heading, or an empty string when either tag is missing; 4 is the
  // length of "<h1>".
  std::string Title(const std::string& page) {
    size_t a = page.find("<h1>"), b = page.find("</h1>");
    return a == std::string::npos || b == std::string::npos ? "" : page.substr(a + 4, b - a - 4);
  }
  std::string File() { return Read("controller.yaml"); }
};

TEST_F(LinkTest, TokensAndLinks) {
  auto t = s_.unsubscribeToken("unblock", "Ops");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, Expected("unblock", "Ops"));
  // Sixteen bytes are 128 bits, which unpadded base64 writes in 22 characters of 6 bits.
  EXPECT_EQ(t->substr(t->find('.') + 1).size(), 22u);
  EXPECT_EQ(s_.unsubscribeToken("unblock", "Ops"), t);  // the same in every notice
  auto read = s_.unsubscribeRead(*t);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->kind, "unblock");
  EXPECT_EQ(read->who, "Ops");

  // Any one character changed, or the token cut anywhere: not valid.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.";
  // Each pass cuts the token to its first i characters, from none to all but the last, and then
  // alters the character at i.
  for (size_t i = 0; i < t->size(); ++i) {
    std::string cut = t->substr(0, i);
    EXPECT_FALSE(s_.unsubscribeRead(cut)) << cut;
    // Picks a character of the base64url set from the byte value: 'A' is 65, 65 % 64 + 1 = 2,
    // which gives 'C'. The '=' is padding, which the tokens do not use.
    for (char c : {alphabet[((*t)[i] % 64 + 1) % 64], '='}) {
      std::string changed = *t;
      changed[i] = c;
      // The last character of the tag holds 2 bits of it and 4 spare ones, so turning a final A
      // into C changes no tag byte; it must be refused all the same.
      if (changed != *t) EXPECT_FALSE(s_.unsubscribeRead(changed)) << changed;
    }
  }
  // Kinds links never name, whatever their signature.
  for (const std::string kind : {"desk", "Request", "request "}) {
    // Signed with the server's own key, so the signature holds and only the kind can be the ground
    // for refusal. Case and a trailing space count.
    const std::string p = kind + "|ops";
    auto tag = s_.unsubscribeSign(p);
    ASSERT_TRUE(tag);
    const std::string forged =
        store::EncodeRawURL(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(p.data()), p.size())) + "." + *tag;
    EXPECT_FALSE(s_.unsubscribeRead(forged)) << kind;
    EXPECT_EQ(Route("GET", "/unsubscribe?t=" + forged).status, 400) << kind;
  }
  // An empty name must end in refusal, whether no token is made or the reader rejects it; value_or
  // turns the first case into an empty token.
  EXPECT_FALSE(s_.unsubscribeRead(s_.unsubscribeToken("unblock", "").value_or("")));

  // Of page_url only the scheme, host and port are kept; without a scheme there is no link.
  struct {
    std::string page_url, link;
  } urls[] = {
      {"https://unblock.example:8443/some/page?x=1#top", "https://unblock.example:8443/unsubscribe?t="},
      {"http://[2001:db8::1]:8080", "http://[2001:db8::1]:8080/unsubscribe?t="},
      {"", ""},
      {"unblock.example/page", ""},
  };
  for (const auto& u : urls) {
    auto f = std::make_shared<config::Fleet>(*link_->Fleet());
    f->Controller.Public.PageURL = u.page_url;
    link_->Reload(f);
    const std::string got = s_.unsubscribeURL("unblock", "Ops");
    EXPECT_EQ(got, u.link.empty() ? "" : u.link + *t) << u.page_url;
    EXPECT_EQ(s_.DeskUnsubscribeURL("abuse@net.example"),
              u.link.empty() ? "" : u.link + *s_.unsubscribeToken("abuse", "abuse@net.example"));
  }
}

TEST_F(LinkTest, NoticeKinds) {
  // The entry carries spaces and a capital, while the link below is for ops, so removal has to
  // match without regard to either.
  Configure("  notify_requests: [alice, \" Ops \", bob]\n");
  const std::string before = File();
  const std::string link = Link("request", "ops");

  // A GET (or HEAD) confirms and changes nothing.
  auto page = Route("GET", link);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(Title(page.body), "Stop these notifications?");
  EXPECT_EQ(page.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header.Get("Referrer-Policy"), "no-referrer");
  EXPECT_NE(page.body.find("<p>Moatwarden will stop e-mailing <b>ops</b> about <b>requests waiting for a "
                           "decision</b>.</p>\n\t\t\t<p class=dim>"),
            std::string::npos)
      << page.body;
  EXPECT_NE(page.body.find("<input type=hidden name=t value=\"" + link.substr(15) + "\">"), std::string::npos);
  EXPECT_EQ(Route("HEAD", link).status, 200);
  // Mail scanners and previews follow links by GET, so only a POST may change the list.
  EXPECT_EQ(File(), before);
  EXPECT_TRUE(Audits("unsubscribe").empty());

  // The button posts t in the form: " Ops " goes, the others stay.
  auto done = Route("POST", "/unsubscribe", "t=" + link.substr(15), "192.0.2.7:1",
                    {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(Title(done.body), "Done");
  EXPECT_NE(done.body.find("<p>Moatwarden will not e-mail <b>ops</b> about <b>requests waiting for a decision</b> "
                           "again.</p>\n\t\t<p class=dim>Turn it back on in the console, under Settings → Public "
                           "page.</p>"),
            std::string::npos)
      << done.body;
  EXPECT_NE(File().find("  notify_requests: [alice, bob]\n"), std::string::npos) << File();
  // The file and the live configuration are checked apart: a write without a reload would leave
  // Ops subscribed until the next one.
  EXPECT_EQ(link_->Fleet()->Controller.Public.NotifyRequests, (std::vector<std::string>{"alice", "bob"}));
  EXPECT_EQ(Audits("unsubscribe"), std::vector<std::string>{"ops|request|from the link in the notification"});
  EXPECT_EQ(Lines("msg=unsubscribed account=ops kind=request"), 1u) << Log();

  // Again: already off, nothing written.
  const std::string after = File();
  // Here the token travels in the query alone, with no form body.
  auto again = Route("POST", link);
  EXPECT_EQ(Title(again.body), "Already off");
  EXPECT_EQ(File(), after);

  // The last entry of a list leaves the list empty; a one-click POST of a
  // mail client acts at once.
  auto last = Route("POST", Link("unblock", "Ops"), "List-Unsubscribe=One-Click", "192.0.2.7:1",
                    {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(Title(last.body), "Done");
  // The key stays with an empty list instead of being dropped.
  EXPECT_NE(File().find("  notify_unblocks: []\n"), std::string::npos) << File();
  EXPECT_TRUE(link_->Fleet()->Controller.Public.NotifyUnblocks.empty());
}

// A reload the loader refuses puts controller.yaml back byte for byte and
// leaves the account subscribed.
TEST_F(LinkTest, ARefusedReloadRestoresTheFile) {
  Configure("  # who hears of self-unblocks\n");
  // The file holds a YAML comment, so a restore that rebuilt it from the parsed settings would not
  // compare equal.
  const std::string before = File();
  // From here each reload is refused, so the request fails after the file has been written and the
  // write must be undone.
  refuse_ = [] { return true; };
  auto page = Route("POST", Link("unblock", "ops"));
  EXPECT_EQ(page.status, 500);
  EXPECT_EQ(Title(page.body), "That did not work");
  EXPECT_NE(page.body.find("<p>Nothing was changed. Turn the notification off in the console.</p>"), std::string::npos);
  EXPECT_EQ(File(), before);
  EXPECT_EQ(link_->Fleet()->Controller.Public.NotifyUnblocks, std::vector<std::string>{"ops"});
  EXPECT_EQ(Lines("msg=\"unsubscribe reverted\" account=ops kind=unblock err=\"refused for the test\""), 1u) << Log();
  EXPECT_TRUE(Audits("unsubscribe").empty());
}

// A desk's link: confirmation, then done (by one-click or the button),
// again done, and "already done" on a later visit; the address escaped on
// every page.
TEST_F(LinkTest, DeskLinks) {
  // The address holds the five characters that HTML escapes: quote, less-than, greater-than,
  // ampersand and apostrophe.
  const std::string desk = "o\"brien<x>&'@net.example";
  const std::string shown = "o&#34;brien&lt;x&gt;&amp;&#39;@net.example";
  const std::string link = Link("abuse", desk);
  auto ask = Route("GET", link);
  EXPECT_EQ(Title(ask.body), "Stop our abuse reports?");
  auto oneClick = Route("POST", link, "List-Unsubscribe=One-Click", "192.0.2.7:1",
                        {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(Title(oneClick.body), "Done");
  auto button = Route("POST", "/unsubscribe", "t=" + net::QueryEscape(link.substr(15)), "192.0.2.7:1",
                      {{"Content-Type", "application/x-www-form-urlencoded"}});
  // A repeated POST answers Done again; the later GET is what reports the earlier choice.
  EXPECT_EQ(Title(button.body), "Done");
  auto later = Route("GET", link);
  EXPECT_EQ(Title(later.body), "Already done");
  for (const auto* page : {&ask, &oneClick, &button, &later}) {
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<b>" + shown + "</b>"), std::string::npos) << page->body;
    // The raw address must be absent, since one unescaped use would let it alter the page's
    // markup.
    EXPECT_EQ(page->body.find(desk), std::string::npos) << page->body;
  }
  auto listed = store_->DeskUnsubscribes();
  ASSERT_TRUE(listed);
  // Both POSTs leave one row, and it keeps the way of the first; the audit entries below show
  // both.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Via, "one-click");
  EXPECT_EQ(Audits("unsubscribe"),
            (std::vector<std::string>{desk + "|abuse|from the link in an abuse report (one-click)",
                                      desk + "|abuse|from the link in an abuse report (link)"}));
}

TEST_F(LinkTest, RefusalsArePages) {
  auto bad = Route("GET", "/unsubscribe?t=nonsense");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Title(bad.body), "This link is not valid");
  EXPECT_EQ(Route("POST", "/unsubscribe").status, 400);
  // The 21st request of an address within a minute.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Route("GET", "/unsubscribe", "", "198.51.100.1:1").status, 400);
  // A valid link is refused too: the 20 bad requests before it used up the address's allowance, so
  // a request counts whether or not its token is good.
  auto refused = Route("GET", Link("unblock", "ops"), "", "198.51.100.1:1");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(Title(refused.body), "Too many requests");
  EXPECT_NE(refused.body.find("<p>Try again in a minute.</p>"), std::string::npos);
  EXPECT_EQ(Route("GET", "/unsubscribe", "", "198.51.100.1:1").status, 429);
}

}  // namespace
}  // namespace mw::api
