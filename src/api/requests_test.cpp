// Visitor requests and their queue over a real store, tree, lift core and
// loader: the limits (also under simultaneous calls), the automatic grants,
// the pages, the decisions and the exemption file they append to, with the
// notices delivered to the aiosmtpd fixture.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "agent/config/config.h"
#include "api/public.h"
#include "api/public_mail_testing.h"
#include "api/server.h"
#include "config/load.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "store/store.h"

namespace mw::api {
namespace {

namespace fs = std::filesystem;
using testing::BodyOf;
using timeutil::Time;

class RequestsTest : public testing::PublicMailTest {
 protected:
  void SetUp() override {
    PublicMailTest::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be asked for here;
    // without this the lines below would run on a fixture that was not set up.
    if (IsSkipped()) return;
    // The account is "Req" while the settings name "req"; the notices arrive all the same, so the
    // case of the name does not matter.
    ASSERT_TRUE(store_->CreateAccount("Req", "x", "admin", "", "test", now_));
    ASSERT_TRUE(store_->SetEmail("Req", "req@example.org"));
    // The same address is banned on two machines. That is why a lift everywhere writes two rows,
    // the number several tests below count on.
    Ban("web1", "192.0.2.7/32", "ssh", -120);
    Ban("eu1", "192.0.2.7/32", "web", -60);
  }

  // Request notices go to req@, unblock notices to ops@.
  void Settings(const std::string& extra) { Configure("  notify_requests: [req]\n" + extra); }

  // Writes a row straight into the store, past the limits, the notices and the audit trail of the
  // public route. Without a value the row is about the sender's own address, as /32, or as /128
  // when it contains a colon. By stays empty even for a decided row, which explains expected texts
  // such as "denied ".
  uint64_t Seed(const std::string& kind, const std::string& outcome, int64_t ago, const std::string& ip = "192.0.2.7",
                const std::string& value = "", const std::string& note = "", const std::string& email = "") {
    store::Request q;
    q.At = now_.Add(-std::chrono::seconds(ago));
    q.IP = ip;
    q.Value = value.empty() ? ip + (ip.find(':') == std::string::npos ? "/32" : "/128") : value;
    q.Kind = kind;
    q.Note = note;
    q.Email = email;
    q.Outcome = outcome;
    auto id = store_->AddRequest(q);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : 0;
  }

  // The rows of kinds other than "unblock", oldest first, as
  // "kind value outcome by|note|email".
  std::vector<std::string> Asked() {
    std::vector<std::string> out;
    auto rows = store_->Requests(false, 1000);
    EXPECT_TRUE(rows);
    if (!rows) return out;
    // The store lists the newest first by time, and seeded rows carry times in the past; sorting
    // by ID gives the order in which they were added.
    std::sort(rows->begin(), rows->end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
    for (const auto& q : *rows) {
      if (q.Kind == "unblock") continue;
      out.push_back(q.Kind + " " + q.Value + " " + q.Outcome + " " + q.By + "|" + q.Note + "|" + q.Email);
    }
    return out;
  }

  // One console route's handler, called as the guard would after admitting
  // p.
  testing::RouteAnswer Console(std::string_view handler, const std::string& method, const std::string& target,
                               const std::string& body = "", std::map<std::string, std::string> path = {},
                               const principal& p = Admin()) {
    auto r = http::NewRequest(method, target, body);
    EXPECT_TRUE(r) << target;
    if (!r) return {};
    for (auto& [k, v] : path) r->SetPathValue(k, v);
    http::ResponseWriter w;
    // Handlers are registered under their names in two tables, and both are tried. A misspelt name
    // fails the test here and does not pass as an empty answer.
    auto h = s_.publicGuarded(handler);
    if (!h) h = s_.fleetHandler(handler);
    EXPECT_TRUE(h) << handler;
    if (h) h(w, *r, p);
    return {w.status(), w.body(), w.header()};
  }
  // The path in the target is a dummy, since no router runs; the id and the decision travel as
  // path values. That lets a test pass ids which a URL could not carry plainly, such as an empty
  // one or one with a leading space.
  testing::RouteAnswer Decide(const std::string& id, const std::string& decision, const std::string& body = "") {
    return Console("handleRequestDecide", "POST", "/v1/requests/x/y", body, {{"id", id}, {"decision", decision}});
  }

  // The mails settled, as "to: body".
  std::vector<std::string> Notices() {
    std::vector<std::string> out;
    // Only the first recipient is shown, so a notice is expected to go to one address per mail.
    for (const auto& m : Settled()) out.push_back(m.rcpt_tos.at(0) + ": " + BodyOf(m.raw));
    return out;
  }

  // The fleet-wide exemptions the loader reads from the console's file.
  std::vector<agent::config::Exemption> Loaded() {
    // Loads the directory again from disk and not from the running service, so it shows what a
    // restart would read. Entries from other files are left out by file name.
    auto f = config::Load(conf_);
    EXPECT_TRUE(f) << f.error().message();
    std::vector<agent::config::Exemption> out;
    if (!f || !(*f)->Defaults) return out;
    for (const auto& e : (*f)->Defaults->Exemptions) {
      if (e && e->File.ends_with(kExemptionsFile)) out.push_back(*e);
    }
    return out;
  }

  // The lift rows, as "agent value by reason" lines in machine order.
  std::string Lifts() {
    std::string out;
    // Sorted by machine because two lifts of one decision have no order worth relying on: eu1
    // comes before web1 in the expected texts.
    auto rows = store_->db().Query("SELECT agent, value, by, reason FROM lifts ORDER BY agent, id");
    EXPECT_TRUE(rows);
    if (!rows) return out;
    EXPECT_TRUE(rows->Each([&](const sql::Rows& row) {
      out += row.Text(0) + " " + row.Text(1) + " " + row.Text(2) + " " + row.Text(3) + "\n";
    }));
    return out;
  }
};

const std::string kUA = "Mozilla/5.0 (X11) test";

// One POST to the public route with everything it may leave behind: the answer, the rows, the
// audit entries, the mails and the exemption file. An empty list means that nothing of that sort
// may appear, so refusals are checked for side effects as well.
struct requestCase {
  std::string name;
  std::string publicExtra;
  std::vector<std::tuple<std::string, std::string, int64_t>> seed;  // kind, outcome, seconds ago
  std::string body;
  int status;
  std::string answer;
  std::vector<std::string> asked;   // Asked() after
  std::vector<std::string> audits;  // "action|who|target|detail" of the actions below
  std::vector<std::string> notices;  // "to: a line of the body"
  std::string exemptions;            // exemptions-cli.yaml after ("<none>": absent)
  // The last field, so the cases that do not need a refusal can leave it out.
  bool refuse = false;               // the loader refuses every reload
};

using Seeds = std::vector<std::tuple<std::string, std::string, int64_t>>;
// The smallest history that earns the offer of a whitelist request: three self-unblocks, the
// oldest 3000 seconds ago and so within the hour of 3600. "nothing", where no ban was found,
// counts like "done".
const Seeds kThreeUnblocks = {{"unblock", "done", 3000}, {"unblock", "nothing", 600}, {"unblock", "done", 60}};
const std::string kPending = "{\n  \"pending\": true\n}\n";
// A fragment to be pasted into a JSON object, without braces. The mixed case is deliberate, as the
// stored rows must show the address in lower case.
const std::string kMail = R"("email":"Visitor@Example.org")";
const std::string kWaiting = "req@example.org: A request from the public page waits for your decision.";

// 499 + 2 + 99 = 600 bytes, since é takes two in UTF-8. A cut at 500 bytes would fall inside é, so
// the note has to end one byte earlier, at the 499 letters before it.
std::string cut600() { return std::string(499, 'a') + "é" + std::string(99, 'b'); }

// Pairs of cases sit on both sides of a limit. A self-unblock 3700 seconds old no longer counts
// towards the three; a whitelist request 23 hours old blocks another, even a denied one, while one
// of 24 hours and a second does not. Five requests for other addresses within the hour block the
// sixth whatever their outcome. When the loader refuses an automatic grant the visitor gets a 500,
// but the request stays in the queue for a person to decide.
const requestCase kRequestCases[] = {
    {"WhitelistAfterThreeSelfUnblocks", "", kThreeUnblocks, R"({"kind":"whitelist","note":" let me in ",)" + kMail + "}",
     200, kPending, {"whitelist 192.0.2.7/32 pending |let me in|visitor@example.org"},
     {"request|public:192.0.2.7|whitelist|let me in"}, {"req@example.org: asks to be whitelisted"}, "<none>"},
    {"TwoWithinTheHourAreNotEnough", "", {{"unblock", "done", 3700}, {"unblock", "done", 600}, {"unblock", "nothing", 60}},
     R"({"kind":"whitelist",)" + kMail + "}", 403, "{\"error\":\"not offered\"}\n", {}, {}, {}, "<none>"},
    {"SecondWhitelistWithinADayEvenDenied", "",
     {{"unblock", "done", 3000}, {"unblock", "done", 600}, {"unblock", "done", 60}, {"whitelist", "denied", 23 * 3600}},
     R"({"kind":"whitelist",)" + kMail + "}", 409, "{\"error\":\"already asked\"}\n",
     {"whitelist 192.0.2.7/32 denied ||"}, {}, {}, "<none>"},
    {"AWhitelistADayAgoMayAskAgain", "", {{"unblock", "done", 60}, {"unblock", "done", 60}, {"unblock", "done", 60},
                                          {"whitelist", "denied", 24 * 3600 + 1}},
     R"({"kind":"whitelist",)" + kMail + "}", 200, kPending,
     {"whitelist 192.0.2.7/32 denied ||", "whitelist 192.0.2.7/32 pending ||visitor@example.org"},
     {"request|public:192.0.2.7|whitelist|"}, {kWaiting}, "<none>"},
    {"EmailRequiredWhateverTheSetting", "  email: \"off\"\n", kThreeUnblocks, R"({"kind":"whitelist"})", 400,
     "{\"error\":\"email\"}\n", {}, {}, {}, "<none>"},
    {"NoteCutAtACharacterBoundary", "", {}, R"({"kind":"unblock-other","value":"198.51.100.9","note":")" + cut600() +
     "\"," + kMail + "}", 200, kPending,
     {"unblock-other 198.51.100.9/32 pending |" + std::string(499, 'a') + "|visitor@example.org"},
     {"request|public:192.0.2.7|unblock-other|" + std::string(499, 'a')}, {kWaiting}, "<none>"},
    {"UnknownKind", "", {}, R"({"kind":"Whitelist",)" + kMail + "}", 400, "{\"error\":\"kind\"}\n", {}, {}, {}, "<none>"},
    {"AnotherAddressTurnedOff", "  unblock_other: \"off\"\n", {}, R"({"kind":"unblock-other","value":"198.51.100.9",)" +
     kMail + "}", 403, "{\"error\":\"asking for another address is turned off here\"}\n", {}, {}, {}, "<none>"},
    {"AnotherAddressNotOne", "", {}, R"({"kind":"unblock-other","value":"nonsense",)" + kMail + "}", 400,
     "{\"error\":\"address\"}\n", {}, {}, {}, "<none>"},
    {"AnIPv6Range", "", {}, R"({"kind":"unblock-other","value":"2001:db8::/64",)" + kMail + "}", 400,
     "{\"error\":\"one address, not a range\"}\n", {}, {}, {}, "<none>"},
    {"AnIPv6AddressAsTyped", "", {}, R"({"kind":"unblock-other","value":" 2001:DB8::9 ",)" + kMail + "}", 200, kPending,
     {"unblock-other 2001:db8::9/128 pending ||visitor@example.org"}, {"request|public:192.0.2.7|unblock-other|"},
     {"req@example.org: asks to unblock 2001:DB8::9"}, "<none>"},
    {"TheSixthWithinTheHour", "",
     {{"unblock-other", "pending", 3000}, {"unblock-other", "denied", 2000}, {"unblock-other", "approved", 1000},
      {"unblock-other", "pending", 100}, {"unblock-other", "pending", 10}},
     R"({"kind":"unblock-other","value":"198.51.100.9",)" + kMail + "}", 429, "{\"error\":\"enough for an hour\"}\n",
     {"unblock-other 192.0.2.7/32 pending ||", "unblock-other 192.0.2.7/32 denied ||",
      "unblock-other 192.0.2.7/32 approved ||", "unblock-other 192.0.2.7/32 pending ||",
      "unblock-other 192.0.2.7/32 pending ||"},
     {}, {}, "<none>"},
    {"GrantedAsAnExemption", "  whitelist: exempt\n", kThreeUnblocks, R"({"kind":"whitelist","note":"home",)" + kMail + "}",
     200, "{\n  \"granted\": \"exempt\",\n  \"pending\": false\n}\n",
     {"whitelist 192.0.2.7/32 approved auto|home|visitor@example.org"},
     {"exempt|whitelist:192.0.2.7|ip: 192.0.2.7|home — asked on the public page 2027-01-15 by 192.0.2.7, granted "
      "automatically",
      "request-approve-exempt|public:192.0.2.7|whitelist 192.0.2.7/32|granted automatically (public.whitelist: exempt)"},
     {"req@example.org: A whitelist request from the public page was granted automatically as a fleet-wide exemption"},
     "- ip: 192.0.2.7\n  note: \"home — asked on the public page 2027-01-15 by 192.0.2.7, granted automatically\"\n"
     "  # added by whitelist:192.0.2.7 (a whitelist request approved), 2027-01-15T08:00:00Z\n\n"},
    {"GrantedAsALift", "  whitelist: lift\n", kThreeUnblocks, R"({"kind":"whitelist",)" + kMail + "}", 200,
     "{\n  \"granted\": \"lift\",\n  \"pending\": false\n}\n",
     {"whitelist 192.0.2.7/32 approved auto||visitor@example.org"},
     {"request-approve-lift|public:192.0.2.7|whitelist 192.0.2.7/32|granted automatically (public.whitelist: lift)"},
     {"ops@example.org: A whitelist request from the public page was granted automatically as a lift"}, "<none>"},
    {"AGrantTheLoaderRefusesStaysPending", "  whitelist: exempt\n", kThreeUnblocks, R"({"kind":"whitelist",)" + kMail + "}",
     500, "{\"error\":\"exempt\"}\n", {"whitelist 192.0.2.7/32 pending ||visitor@example.org"}, {}, {}, "<none>", true},
};

// Combines the fixture with the table, so each case gets its own store, configuration directory
// and mailbox.
class RequestCases : public RequestsTest, public ::testing::WithParamInterface<requestCase> {};

TEST_P(RequestCases, Answer) {
  const requestCase& c = GetParam();
  Settings(c.publicExtra);
  for (const auto& [kind, outcome, ago] : c.seed) Seed(kind, outcome, ago);
  // Set after the settings and the rows are in place, so the refusal meets the reload made by the
  // request itself.
  if (c.refuse) refuse_ = [] { return true; };
  // Counted before the call, so the check at the end measures only what this request lifted.
  const int64_t liftsBefore = Count("SELECT count(*) FROM lifts");
  // The visitor's address comes from the connection, port included; the rows and audit entries
  // show it without the port.
  auto got = Route("POST", "/public/request", c.body, "192.0.2.7:4000", {{"User-Agent", kUA}});
  EXPECT_EQ(got.status, c.status);
  EXPECT_EQ(got.body, c.answer);
  EXPECT_EQ(Asked(), c.asked);
  std::vector<std::string> audits;
  // The audit entries are collected action by action in this order and not by time, so the
  // expected lists have to follow it: "exempt" before "request-approve-exempt".
  for (const char* action : {"exempt", "request", "request-approve-exempt", "request-approve-lift"}) {
    for (const auto& a : Audits(action)) audits.push_back(std::string(action) + "|" + a);
  }
  EXPECT_EQ(audits, c.audits);
  auto mails = Notices();
  // Compared first because the loop below only looks for wanted mails and would not notice an
  // extra one.
  EXPECT_EQ(mails.size(), c.notices.size()) << ::testing::PrintToString(mails);
  for (const auto& want : c.notices) {
    // Splits at the first ": ", so the wanted line may contain further colons.
    const std::string to = want.substr(0, want.find(": "));
    const std::string line = want.substr(want.find(": ") + 2);
    bool found = std::any_of(mails.begin(), mails.end(), [&](const std::string& m) {
      return m.starts_with(to + ": ") && m.find(line) != std::string::npos;
    });
    EXPECT_TRUE(found) << want << "\n" << ::testing::PrintToString(mails);
  }
  EXPECT_EQ(Read(std::string(kExemptionsFile)), c.exemptions);
  // Both kinds of grant lift the ban on web1 and on eu1, an exemption too, hence two new rows. A
  // request that waits or is refused must leave the bans alone.
  const bool lifted = c.status == 200 && c.answer.find("granted") != std::string::npos;
  EXPECT_EQ(Count("SELECT count(*) FROM lifts") - liftsBefore, lifted ? 2 : 0);
}

INSTANTIATE_TEST_SUITE_P(Public, RequestCases, ::testing::ValuesIn(kRequestCases),
                         [](const auto& info) { return info.param.name; });

// The notice of a request waiting: every line of its body.
TEST_F(RequestsTest, TheWaitingNoticeInFull) {
  Settings("");
  auto got = Route("POST", "/public/request",
                   R"({"kind":"unblock-other","value":"198.51.100.9","note":"my office",)" + kMail + "}",
                   "192.0.2.7:4000", {{"User-Agent", kUA}});
  ASSERT_EQ(got.status, 200) << got.body;
  auto mails = Notices();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0],
            "req@example.org: A request from the public page waits for your decision.\n\nVisitor: 192.0.2.7\n"
            "E-mail: visitor@example.org\nBrowser: " + kUA + "\nasks to unblock 198.51.100.9\nNote: my office\n"
            "When: Fri, 15 Jan 2027 08:00:00 UTC\n\nDecide it here: https://console.example/requests\n\n"
            "In the console, under Requests: Lift, Exempt or Deny.\n");
}

// Eight calls at once from one address: never more than the limits let by.
TEST_F(RequestsTest, SimultaneousCallsKeepTheLimits) {
  Settings("");
  // Gives the address its right to ask for a whitelist, so that in the second round the daily
  // limit is what stops the calls, not a missing offer.
  for (int i = 0; i < 3; ++i) Seed("unblock", "done", 60);
  // The five rows left by the first round do not use up the second one's limit, which shows that
  // each kind is counted by itself.
  for (const std::string kind : {"unblock-other", "whitelist"}) {
    // The threads only count; the comparisons wait until they have been joined. A call answered
    // with some other status lands in neither counter, and the sums below then fall short of 8.
    std::atomic<int> passed{0}, held{0};
    std::vector<std::thread> calls;
    for (int i = 0; i < 8; ++i) {
      calls.emplace_back([&] {
        auto got = Route("POST", "/public/request",
                         R"({"kind":")" + kind + R"(","value":"198.51.100.9",)" + kMail + "}", "192.0.2.7:4000");
        if (got.status == 200) ++passed;
        if (got.status == 429 || got.status == 409) ++held;
      });
    }
    for (auto& t : calls) t.join();
    // One whitelist request a day against five requests for other addresses an hour, so of eight
    // calls 1 and 5 pass, and 7 and 3 are held.
    const int limit = kind == "whitelist" ? 1 : 5;
    EXPECT_EQ(passed.load(), limit) << kind;
    EXPECT_EQ(held.load(), 8 - limit) << kind;
    EXPECT_EQ(Count("SELECT count(*) FROM requests WHERE kind = '" + kind + "'"), limit) << kind;
  }
}

// The queue's listing, count and pages over one set of rows.
TEST_F(RequestsTest, TheQueue) {
  Settings("");
  Seed("whitelist", "pending", 30 * 86400, "192.0.2.30");                       // 1
  // The underscore here, and "10.0.01" in the next row, catch a search that treats its text as an
  // SQL pattern: with _ as a wildcard, "10.0.0_" would match both rows, while taken literally it
  // matches this one. The percent sign in row 4 does the same for %.
  Seed("unblock", "done", 3 * 86400, "10.0.0.1", "", "via 10.0.0_ gate");      // 2
  Seed("unblock-other", "denied", 8 * 86400, "10.0.0.2", "", "10.0.01 other");  // 3
  Seed("unblock-other", "approved", 3600, "192.0.2.31", "", "100% sure", "Who@Example.org");  // 4
  Seed("unblock-other", "pending", 60, "192.0.2.32");                           // 5

  // Reads both shapes of answer: the listing is a bare array, the page an object with the array
  // under "requests". A body that is neither gives an empty list.
  auto ids = [](const std::string& body) {
    std::vector<uint64_t> out;
    auto v = json::Parse(body);
    if (!v) return out;
    const json::Value* rows = v->IsArray() ? &*v : v->Find("requests");
    if (rows == nullptr) return out;
    for (const auto& row : rows->array()) out.push_back(std::stoull(row.Find("id")->text()));
    return out;
  };
  EXPECT_EQ(ids(Console("handleRequests", "GET", "/v1/requests?all=1").body), (std::vector<uint64_t>{5, 4, 2, 3, 1}));
  // Only the exact value 1 turns the full listing on; anything else, "true" included, leaves the
  // pending rows.
  EXPECT_EQ(ids(Console("handleRequests", "GET", "/v1/requests?all=true").body), (std::vector<uint64_t>{5, 1}));
  EXPECT_EQ(ids(Console("handleRequests", "GET", "/v1/requests").body), (std::vector<uint64_t>{5, 1}));
  EXPECT_EQ(Console("handleRequestCount", "GET", "/v1/requests/count").body,
            "{\n  \"enabled\": true,\n  \"pending\": 2\n}\n");

  // The counts follow the period and the search but not the view, so the tabs of a page keep their
  // numbers when one is picked; the total follows the view as well. For view=self that gives 5 2 2
  // 1 and a total of 1.
  struct pageCase {
    std::string query;
    int status;
    std::vector<uint64_t> ids;
    std::string counts;  // all decided pending self total
    std::string error;
  } cases[] = {
      {"", 200, {5, 4, 2, 3, 1}, "5 2 2 1 5", ""},
      {"view=all", 200, {5, 4, 2, 3, 1}, "5 2 2 1 5", ""},
      {"view=pending", 200, {5, 1}, "5 2 2 1 2", ""},
      {"view=decided", 200, {4, 3}, "5 2 2 1 2", ""},
      {"view=self", 200, {2}, "5 2 2 1 1", ""},
      {"view=other", 400, {}, "", "view: one of all, pending, decided, self"},
      {"period=7d", 200, {5, 4, 2, 1}, "4 1 2 1 4", ""},
      {"period=all", 200, {5, 4, 2, 3, 1}, "5 2 2 1 5", ""},
      {"period=2h&view=decided", 200, {4}, "3 1 2 0 1", ""},
      {"period=0", 400, {}, "", "period: a duration (24h, 7d) or all"},
      {"period=-2h", 400, {}, "", "period: a duration (24h, 7d) or all"},
      {"period=soon", 400, {}, "", "period: a duration (24h, 7d) or all"},
      {"q=10.0.0_", 200, {2}, "1 0 0 1 1", ""},
      {"q=%25", 200, {4}, "1 1 0 0 1", ""},
      {"q=+WHO@example.ORG+", 200, {4}, "1 1 0 0 1", ""},
      {"q=192.0.2.3", 200, {5, 4, 1}, "3 1 2 0 3", ""},
      {"limit=2&offset=1", 200, {4, 2}, "5 2 2 1 5", ""},
      {"limit=x&offset=-4", 200, {5, 4, 2, 3, 1}, "5 2 2 1 5", ""},
      {"offset=99999999999999999999", 200, {}, "5 2 2 1 5", ""},
  };
  // Pending rows ignore the period: with 7d row 1 stays although it is 30 days old, while row 3,
  // denied 8 days ago, goes. An unreadable limit and a negative offset fall back to the defaults,
  // and an offset too large for an int is held to the largest one, which gives an empty page with
  // its total intact.
  for (const auto& c : cases) {
    auto got = Console("handleRequestPage", "GET", "/v1/requests/page?" + c.query);
    EXPECT_EQ(got.status, c.status) << c.query << ": " << got.body;
    if (c.status != 200) {
      EXPECT_EQ(got.body, "{\"error\":\"" + c.error + "\"}\n") << c.query;
      continue;
    }
    EXPECT_EQ(ids(got.body), c.ids) << c.query;
    auto v = json::Parse(got.body);
    ASSERT_TRUE(v) << got.body;
    const json::Value* counts = v->Find("counts");
    ASSERT_NE(counts, nullptr) << got.body;
    // The four keys must be there even when a count is zero, and no fifth may join them.
    EXPECT_EQ(counts->object().size(), 4u) << c.query;
    std::string shown;
    for (const char* k : {"all", "decided", "pending", "self"}) shown += counts->Find(k)->text() + " ";
    shown += v->Find("total")->text();
    EXPECT_EQ(shown, c.counts) << c.query;
  }
}

// A limit above 1000 is not cut down to 1000 but falls back to the default of 40, as 0 does.
TEST_F(RequestsTest, PageLimits) {
  Settings("");
  // One row more than the greatest limit, so that a page of 1000 shows the limit at work and not
  // merely the end of the table.
  for (int i = 0; i < 1001; ++i) Seed("unblock", "done", i);
  auto rows = [&](const std::string& q) {
    auto got = Console("handleRequestPage", "GET", "/v1/requests/page?" + q);
    auto v = json::Parse(got.body);
    return v ? v->Find("requests")->array().size() : 0;
  };
  EXPECT_EQ(rows("limit=5000"), 40u);
  EXPECT_EQ(rows("limit=1000"), 1000u);
  EXPECT_EQ(rows("limit=0"), 40u);
  EXPECT_EQ(rows("limit=1"), 1u);
}

// An id has one accepted spelling. Twelve rows exist so that a lenient reader would hit a real
// one: "12abc", " 12" and "+12" would all decide row 12, and "010" row 10 or, read as octal, row
// 8. The last entry is 2 to the power of 64, one more than fits.
TEST_F(RequestsTest, Ids) {
  Settings("");
  for (int i = 0; i < 12; ++i) Seed("unblock-other", "pending", 60, "192.0.2." + std::to_string(100 + i));
  for (const std::string id : {"010", "0x10", "12abc", " 12", "-1", "", "+12", "18446744073709551616"}) {
    auto got = Decide(id, "deny");
    EXPECT_EQ(got.status, 400) << "[" << id << "]";
    EXPECT_EQ(got.body, "{\"error\":\"id\"}\n") << "[" << id << "]";
  }
  // Checked after all the bad ids together: not one of them may have decided a row.
  EXPECT_EQ(Count("SELECT count(*) FROM requests WHERE outcome = 'denied'"), 0);
  EXPECT_EQ(Decide("12", "deny").status, 200);
  // Selects the id itself and not a count, so the 12 names the one row that was denied.
  EXPECT_EQ(Count("SELECT id FROM requests WHERE outcome = 'denied'"), 12);
  // A well-formed id without a row is a 404, unlike the malformed ones above, which are a 400.
  EXPECT_EQ(Decide("13", "deny").status, 404);
  // Row 11 exists and is pending, since the row is looked up before the decision word is judged; a
  // missing row would answer 404 instead.
  EXPECT_EQ(Decide("11", "maybe").body, "{\"error\":\"approve or deny\"}\n");
}

// Each case sets up one row and perhaps an exemption file, makes one decision and compares all
// that may have changed. The action comes before the row is decided, so when it fails the row is
// still pending and can be decided again.
TEST_F(RequestsTest, Decisions) {
  Settings("");
  struct decideCase {
    std::string name;
    std::string kind, value;  // the row decided
    std::string outcome;      // its outcome before
    // The body counts for approvals. Without a usable action the kind chooses: a whitelist request
    // is exempted, a request for another address is lifted. Text that is not JSON, or an action of
    // the wrong type, therefore approves with that default, while a readable but unknown action
    // such as "ban" is refused.
    std::string decision, body;
    // A file that exists is appended to, its earlier entries kept; a missing one is created by the
    // first exemption.
    std::string before;  // exemptions-cli.yaml before ("<none>": absent)
    // On a refusal the file must return to its state before: the old text if there was one, and no
    // file at all if there was none.
    bool refuse;
    int status;
    std::string answer;
    std::string after;   // the row's outcome and by after
    std::string file;    // exemptions-cli.yaml after
    // An exemption also lifts the bans in force, with "whitelisted: " before the note in the
    // reason. An address without a ban gives no rows, and the approval still succeeds.
    std::string lifts;   // lift rows written
    // The request's own entry, who decided and who had asked; a failed decision leaves none.
    std::string audit;   // "action|who|target|detail"; empty for none
  } cases[] = {
      {"DenyTwice", "whitelist", "192.0.2.7/32", "denied", "deny", "", "<none>", false, 409,
       "{\"error\":\"no pending request with that id\"}\n", "denied ", "<none>", "", ""},
      {"Deny", "unblock-other", "192.0.2.7/32", "pending", "deny", "", "<none>", false, 200, "{\n  \"ok\": true\n}\n",
       "denied root", "<none>", "", "request-deny|root|unblock-other 192.0.2.7/32|asked by 192.0.2.50"},
      {"ASelfUnblockCannotBeApproved", "unblock", "192.0.2.7/32", "done", "approve", "", "<none>", false, 400,
       "{\"error\":\"nothing to approve\"}\n", "done ", "<none>", "", ""},
      {"ASelfUnblockCannotBeDenied", "unblock", "192.0.2.7/32", "done", "deny", "", "<none>", false, 409,
       "{\"error\":\"no pending request with that id\"}\n", "done ", "<none>", "", ""},
      {"ApprovedTwice", "whitelist", "192.0.2.7/32", "approved", "approve", "", "<none>", false, 409,
       "{\"error\":\"no pending request with that id\"}\n", "approved ", "<none>", "", ""},
      {"WhitelistForThirtyDays", "whitelist", "192.0.2.7/32", "pending", "approve", R"({"for":"30d","note":"office"})",
       "<none>", false, 200, "{\n  \"ok\": true\n}\n", "approved root",
       "- ip: 192.0.2.7\n  until: 2027-02-14T08:00:00Z\n  note: \"office\"\n"
       "  # added by root (a whitelist request approved), 2027-01-15T08:00:00Z\n\n",
       "eu1 192.0.2.7/32 root whitelisted: office\nweb1 192.0.2.7/32 root whitelisted: office\n",
       "request-approve-exempt|root|whitelist 192.0.2.7/32|asked by 192.0.2.50"},
      {"AnotherAddressExempted", "unblock-other", "192.0.2.7/32", "pending", "approve", R"({"action":"exempt"})",
       "- ip: 203.0.113.5\n", false, 200, "{\n  \"ok\": true\n}\n", "approved root",
       "- ip: 203.0.113.5\n- ip: 192.0.2.7\n  note: \"asked on the public page 2027-01-14 by 192.0.2.50\"\n"
       "  # added by root (a whitelist request approved), 2027-01-15T08:00:00Z\n\n",
       "eu1 192.0.2.7/32 root whitelisted: asked on the public page 2027-01-14 by 192.0.2.50\n"
       "web1 192.0.2.7/32 root whitelisted: asked on the public page 2027-01-14 by 192.0.2.50\n",
       "request-approve-exempt|root|unblock-other 192.0.2.7/32|asked by 192.0.2.50"},
      {"AnotherAddressLiftedWithAnEmptyBody", "unblock-other", "192.0.2.7/32", "pending", "approve", "", "<none>", false,
       200, "{\n  \"ok\": true\n}\n", "approved root", "<none>",
       "eu1 192.0.2.7/32 root asked on the public page 2027-01-14 by 192.0.2.50\n"
       "web1 192.0.2.7/32 root asked on the public page 2027-01-14 by 192.0.2.50\n",
       "request-approve-lift|root|unblock-other 192.0.2.7/32|asked by 192.0.2.50"},
      {"ABodyThatIsNoJSON", "unblock-other", "192.0.2.7/32", "pending", "approve", "lift it, please", "<none>", false,
       200, "{\n  \"ok\": true\n}\n", "approved root", "<none>",
       "eu1 192.0.2.7/32 root asked on the public page 2027-01-14 by 192.0.2.50\n"
       "web1 192.0.2.7/32 root asked on the public page 2027-01-14 by 192.0.2.50\n",
       "request-approve-lift|root|unblock-other 192.0.2.7/32|asked by 192.0.2.50"},
      {"WrongTypesAndUnknownKeysAreIgnored", "unblock-other", "192.0.2.7/32", "pending", "approve",
       R"({"action":7,"note":"n","x":1})", "<none>", false, 200, "{\n  \"ok\": true\n}\n", "approved root", "<none>",
       "eu1 192.0.2.7/32 root n\nweb1 192.0.2.7/32 root n\n",
       "request-approve-lift|root|unblock-other 192.0.2.7/32|asked by 192.0.2.50"},
      {"AnIPv6Whitelist", "whitelist", "2001:db8::7/128", "pending", "approve", R"({"note":"v6"})", "<none>", false, 200,
       "{\n  \"ok\": true\n}\n", "approved root",
       "- ip: 2001:db8::7\n  note: \"v6\"\n  # added by root (a whitelist request approved), 2027-01-15T08:00:00Z\n\n", "",
       "request-approve-exempt|root|whitelist 2001:db8::7/128|asked by 192.0.2.50"},
      {"ALiftFindingNothingStillApproves", "unblock-other", "198.51.100.77/32", "pending", "approve", "", "<none>", false,
       200, "{\n  \"ok\": true\n}\n", "approved root", "<none>", "",
       "request-approve-lift|root|unblock-other 198.51.100.77/32|asked by 192.0.2.50"},
      {"UnknownAction", "whitelist", "192.0.2.7/32", "pending", "approve", R"({"action":"ban"})", "<none>", false, 400,
       "{\"error\":\"action: lift or exempt\"}\n", "pending ", "<none>", "", ""},
      {"ABadDuration", "whitelist", "192.0.2.7/32", "pending", "approve", R"({"for":"soon"})", "<none>", false, 500,
       "{\"error\":\"invalid duration \\\"soon\\\" (write 30s, 10m, 2h, 30d or 4w)\"}\n", "pending ", "<none>", "", ""},
      {"NotAnAddress", "whitelist", "192.0.2.0/24", "pending", "approve", "", "<none>", false, 500,
       "{\"error\":\"192.0.2.0/24 is not an address\"}\n", "pending ", "<none>", "", ""},
      {"RefusedWithoutAFile", "whitelist", "192.0.2.7/32", "pending", "approve", "", "<none>", true, 500,
       "{\"error\":\"refused by the loader and reverted: refused for the test\"}\n", "pending ", "<none>", "", ""},
      {"RefusedOverAFile", "whitelist", "192.0.2.7/32", "pending", "approve", "", "# kept\n- ip: 203.0.113.5\n", true,
       500, "{\"error\":\"refused by the loader and reverted: refused for the test\"}\n", "pending ",
       "# kept\n- ip: 203.0.113.5\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one store. Besides emptying the tables, the bans have to be made active
    // again, because a lift in an earlier case ended them and a later one would find nothing to
    // lift.
    ASSERT_TRUE(store_->db().ExecScript("DELETE FROM requests; DELETE FROM lifts; DELETE FROM audit; "
                                        "UPDATE sanctions SET state = 'active'"));
    fs::remove(conf_ + "/" + std::string(kExemptionsFile));
    if (c.before != "<none>") config::testing::WriteText(fs::path(conf_) / kExemptionsFile, c.before);
    // The refusal of the case before must go first, or this reload would fail. The reload then
    // makes the running fleet match the file just written or removed.
    refuse_ = nullptr;
    ASSERT_TRUE(s_.reload());
    const uint64_t id = Seed(c.kind, c.outcome, 86400, "192.0.2.50", c.value);
    // Comes after the reload above, which has to succeed; from here on the refusal meets the
    // decision's own reload.
    if (c.refuse) refuse_ = [] { return true; };
    auto got = Decide(std::to_string(id), c.decision, c.body);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.answer);
    auto row = store_->Request(id);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->Outcome + " " + (*row)->By, c.after);
    EXPECT_EQ(Read(std::string(kExemptionsFile)), c.file);
    EXPECT_EQ(Lifts(), c.lifts);
    std::vector<std::string> audits;
    for (const char* action : {"request-deny", "request-approve-lift", "request-approve-exempt"}) {
      for (const auto& a : Audits(action)) audits.push_back(std::string(action) + "|" + a);
    }
    // Compared as a whole list, so a second entry or one under another action fails the case too.
    EXPECT_EQ(audits, c.audit.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.audit});
    // The text alone could look right and still not be valid; this asks the loader whether the
    // written entry can be read.
    if (c.file != "<none>" && !c.refuse && c.status == 200) {
      EXPECT_FALSE(Loaded().empty());
    }
  }
}

// A note written into the file reads back through the loader as given.
TEST_F(RequestsTest, ANoteReadsBackAsGiven) {
  Settings("");
  // Holds what could end or change a quoted YAML text: quotes, a backslash, a line break, a tab, a
  // # after a space and a colon before one. Each must be escaped when the file is written.
  const std::string note = "say \"hi\" \\ to\nme\tnow # not a comment: really";
  const uint64_t id = Seed("whitelist", "pending", 60, "192.0.2.50");
  // Encoded by the JSON writer and not pasted into a string, since the note's own quotes and line
  // break would otherwise break the request body.
  json::Value body = json::Value::MakeObject({{"note", json::Value::String(note)}});
  auto encoded = json::Marshal(body);
  ASSERT_TRUE(encoded);
  auto got = Decide(std::to_string(id), "approve", *encoded);
  ASSERT_EQ(got.status, 200) << got.body;
  auto loaded = Loaded();
  ASSERT_EQ(loaded.size(), 1u) << Read(std::string(kExemptionsFile));
  EXPECT_EQ(loaded[0].IP, "192.0.2.50");
  EXPECT_EQ(loaded[0].Note, note);
}

// Decisions run under one lock and read the row again inside it. The second caller therefore finds
// the row approved and stops with a 409 before it acts.
TEST_F(RequestsTest, TwoApprovalsAtOnceActOnce) {
  Settings("");
  const uint64_t id = Seed("whitelist", "pending", 60, "192.0.2.7");
  // Each thread writes its own element, so the vector needs no lock; both are read after the
  // joins.
  std::vector<int> statuses(2);
  std::thread a([&] { statuses[0] = Decide(std::to_string(id), "approve").status; });
  std::thread b([&] { statuses[1] = Decide(std::to_string(id), "approve").status; });
  a.join();
  b.join();
  // Either thread may win, so the statuses are sorted before they are compared.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 409}));
  EXPECT_EQ(Loaded().size(), 1u) << Read(std::string(kExemptionsFile));
  // Two rows, one for each machine with the ban. Four would mean that the action ran twice even
  // though one answer was a 409.
  EXPECT_EQ(Count("SELECT count(*) FROM lifts"), 2);
  EXPECT_EQ(Audits("exempt").size(), 1u);
}

// An automatic grant and a console exemption at once: both entries stand
// and load.
TEST_F(RequestsTest, AGrantRacingAConsoleExemption) {
  Settings("  whitelist: exempt\n");
  // Three self-unblocks within the hour, without which the request would be refused and there
  // would be no race.
  for (int i = 0; i < 3; ++i) Seed("unblock", "done", 60);
  int granted = 0, exempted = 0;
  std::thread a([&] {
    granted = Route("POST", "/public/request", R"({"kind":"whitelist",)" + kMail + "}", "192.0.2.7:4000").status;
  });
  std::thread b([&] { exempted = Console("handleExempt", "POST", "/v1/exemptions", R"({"ip":"203.0.113.50"})").status; });
  a.join();
  b.join();
  EXPECT_EQ(granted, 200);
  EXPECT_EQ(exempted, 200);
  // A set because either entry may come first in the file.
  std::set<std::string> ips;
  for (const auto& e : Loaded()) ips.insert(e.IP);
  EXPECT_EQ(ips, (std::set<std::string>{"192.0.2.7", "203.0.113.50"})) << Read(std::string(kExemptionsFile));
  // What the service runs is what the file says.
  auto live = s_.liveFleet();
  ASSERT_TRUE(live && live->Defaults);
  size_t inForce = 0;
  // Adds one for each matching entry, so 2 rules out a lost entry and, unlike the set above, a
  // doubled one. A reload that finished late with an older reading of the file would leave 1 here
  // although the file holds both.
  for (const auto& e : live->Defaults->Exemptions) inForce += e && (e->IP == "192.0.2.7" || e->IP == "203.0.113.50");
  EXPECT_EQ(inForce, 2u);
}

}  // namespace
}  // namespace mw::api
