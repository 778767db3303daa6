// The abuse-contact lookup over a real store with its clock injected: the
// precedence of hand-set, cached and fresh desks and their ages; the order
// of the registry index, the DNS zone and RDAP (an HTTPS fixture after RFC
// 9083/7095); pauses after 429; one fresh lookup per cell; hostile
// mailboxes; and the C library's resolver against dnsmasq on loopback.
#include "contacts/contacts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "contacts/contacts_testing.h"
#include "http/client.h"
#include "http/mux.h"
#include "http/server.h"
#include "http/testutil.h"
#include "log/log.h"
#include "log/log_testing.h"
#include "net/dnsmasq_testing.h"
#include "store/store.h"
#include "store/store_testing.h"

extern char** environ;

namespace mw::contacts {
namespace {

using namespace std::chrono_literals;
using timeutil::Time;

// Every age in the tests is counted from this fixed instant, so results do not depend on the day
// they run. It is in UTC because the bounce messages print calendar dates, which a local zone
// could shift by a day.
const Time kNow = Time::Unix(1'800'000'000).UTC();
constexpr uint32_t kASN = 64500;
constexpr auto kDay = std::chrono::hours(24);

// Dereferences the parse result unchecked, so it is only fit for literals known to be valid
// addresses.
net::Addr A(std::string_view s) { return *net::ParseAddr(s); }

using testing::rdapJSON;
using testing::RDAPFixture;
using Reply = testing::Reply;

// Built on first use and deliberately never deleted, so no destructor runs at process exit.
// Replies and counters carry over from test to test: SetUp clears them, and a plain TEST that uses
// the server must call Clear itself.
RDAPFixture& Fixture() {
  static RDAPFixture* f = new RDAPFixture();
  return *f;
}

class ContactsTest : public store::testing::TempDirTest {
 public:
  void SetUp() override {
    TempDirTest::SetUp();
    st_ = &OpenStore();
    Fixture().Clear();
    r_.Store = st_;
    r_.Log = &log_;
    // Reads now_ on every call, so a test moves time simply by assigning to it.
    r_.Now = [this] { return now_; };
    // The extra slash checks that the resolver drops it before it builds the request path.
    r_.RDAPBase = Fixture().Base() + "/";
    r_.HTTP = Fixture().Client();
    r_.Zone = "abuse-contacts.test";
    // Stands in for DNS: a name without an entry gives an empty list and no error, just as the
    // real lookup does. The reply is copied under the lock, and the lock is released before the
    // wait; otherwise a held lookup would block TXT, Lookups and every other lookup, and the
    // concurrency test would deadlock.
    r_.LookupTXT = [this](const Context&, const std::string& name) -> Result<std::vector<std::string>> {
      std::unique_lock l(mu_);
      ++lookups_;
      auto it = txt_.find(name);
      std::vector<std::string> out = it == txt_.end() ? std::vector<std::string>{} : it->second;
      l.unlock();
      // The exchange lets exactly one lookup see true and wait; later ones pass straight through
      // even while the first is still held.
      if (hold_.exchange(false)) {
        entered_.count_down();
        release_.wait();
      }
      return out;
    };
    // Matches the exact address text only, not the block's range, so a neighbouring address finds
    // nothing here.
    r_.Registry = [this](const net::Addr& a) -> std::optional<rirdb::Block> {
      std::lock_guard l(mu_);
      auto it = registry_.find(a.String());
      if (it == registry_.end()) return std::nullopt;
      return it->second;
    };
  }

  // The key is built with r_.Zone, the same name the resolver will ask, so the zone must be set
  // first. A second call for an address replaces its texts, and an empty list makes the name
  // answer nothing.
  void TXT(const net::Addr& a, std::vector<std::string> texts) {
    std::lock_guard l(mu_);
    txt_[AbusixName(a, r_.Zone)] = std::move(texts);
  }
  void CacheBlock(std::string email, Time checked, std::string source = "abusix") {
    store::BlockContact b;
    b.Lo = A("192.0.2.0");
    b.Hi = A("192.0.2.255");
    b.ASN = kASN;
    b.Email = std::move(email);
    b.Source = std::move(source);
    b.Sample = "192.0.2.10";
    b.CheckedAt = checked;
    ASSERT_TRUE(st_->SetBlockContact(b));
  }
  int Lookups() {
    std::lock_guard l(mu_);
    return lookups_;
  }

  store::Store* st_ = nullptr;
  Time now_ = kNow;
  std::shared_ptr<log::testing::CaptureSink> sink_ = std::make_shared<log::testing::CaptureSink>();
  log::Logger log_{std::make_shared<log::Output>(sink_)};
  Resolver r_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> txt_;
  std::map<std::string, rirdb::Block> registry_;
  int lookups_ = 0;
  std::atomic<bool> hold_{false};
  // A latch cannot be reset, so one test can hold one lookup only; each test gets a new fixture
  // object and with it new latches.
  std::latch entered_{1}, release_{1};
};

// Each row sets up stored desks, then makes the zone offer a desk that mostly differs from them.
// The returned mailbox therefore tells which source won, and the lookup count proves whether the
// outside was asked at all.
TEST_F(ContactsTest, PrecedenceAndAge) {
  const net::Addr ip = A("192.0.2.10");
  auto manualBlock = [](store::Store& s) {
    ASSERT_TRUE(s.SetManualBlockContact(kASN, *net::ParsePrefix("192.0.2.0/25"), "block@op.example", kNow));
  };
  auto setting = [](std::string contact) {
    return [contact](store::Store& s) {
      store::NetworkSetting n;
      n.ASN = kASN;
      n.Contact = contact;
      n.Note = "x";
      n.UpdatedAt = kNow.Add(-kDay);
      ASSERT_TRUE(s.SetNetworkSetting(n));
    };
  };
  auto manualNet = [](store::Store& s) {
    store::NetworkContact n;
    n.ASN = kASN;
    n.Email = "net@op.example";
    n.Source = "manual";
    n.CheckedAt = kNow;
    ASSERT_TRUE(s.SetNetworkContact(n));
  };
  using Setup = std::function<void(ContactsTest&)>;
  // No TTL is set, so the default of 30 days applies: 29 days is still valid and 31 is not. An
  // empty cell lives a seventh of that, about 4.3 days, hence the rows with 4 and 5 days. The
  // capture is by value because the returned function runs after these arguments are gone.
  auto cached = [](std::string email, int days_old) -> Setup {
    return [=](ContactsTest& t) { t.CacheBlock(email, kNow.Add(-days_old * kDay)); };
  };
  auto on = [](std::function<void(store::Store&)> f) -> Setup {
    return [f](ContactsTest& t) { f(*t.st_); };
  };
  // The range text must name the same cell that CacheBlock writes, or the bounce would not belong
  // to the desk under test.
  auto bounce = [](int days_ago) -> Setup {
    return [=](ContactsTest& t) {
      ASSERT_TRUE(t.st_->SetBlockBounce("192.0.2.0-192.0.2.255", "mailbox full", kNow.Add(-days_ago * kDay)));
    };
  };
  // Records the bounce under another network number but for the same mailbox, to show that a
  // bounce follows the mailbox and not the network.
  auto elsewhere = [](ContactsTest& t) {
    ASSERT_TRUE(t.st_->SetNetworkBounce(64999, "cached@isp.example", "user unknown", kNow.Add(-3 * kDay)));
  };
  const std::string bounced10 = "the desk bounced on " + kNow.Add(-10 * kDay).Format("2006-01-02") + ": mailbox full";
  // The err field is empty when the answer must be usable. A row may expect both an email and an
  // error, since a bounced desk is still reported beside the reason not to use it.
  struct Case {
    std::string name;
    std::vector<Setup> setup;
    bool fresh;
    std::string dns;  // what the zone answers now
    std::string email, source, err;
    int lookups;
  } cases[] = {
      {"a manual block beats everything",
       {on(manualBlock), on(setting("setting@op.example")), on(manualNet), cached("cached@isp.example", 1)},
       false, "fresh@isp.example", "block@op.example", "manual", "", 0},
      {"the network's setting beats a manual network desk",
       {on(setting("setting@op.example")), on(manualNet), cached("cached@isp.example", 1)},
       true, "fresh@isp.example", "setting@op.example", "manual", "", 0},
      {"a setting without an at sign is passed over",
       {on(setting("nobody")), on(manualNet)}, false, "fresh@isp.example", "net@op.example", "manual", "", 0},
      {"a manual network desk beats the cell", {on(manualNet), cached("cached@isp.example", 1)},
       false, "fresh@isp.example", "net@op.example", "manual", "", 0},
      {"a cell 29 days old is answered", {cached("cached@isp.example", 29)}, false, "fresh@isp.example",
       "cached@isp.example", "abusix", "", 0},
      {"a cell 31 days old is looked up again", {cached("cached@isp.example", 31)}, false,
       "fresh@isp.example", "fresh@isp.example", "abusix", "", 1},
      {"an empty cell 5 days old is looked up again", {cached("", 5)}, false, "fresh@isp.example",
       "fresh@isp.example", "abusix", "", 1},
      {"an empty cell 4 days old is answered empty", {cached("", 4)}, false, "fresh@isp.example", "", "abusix",
       "", 0},
      {"a placeholder in the cell is looked up again", {cached("abuse@ripe.net", 1)}, false,
       "fresh@isp.example", "fresh@isp.example", "abusix", "", 1},
      {"a bounce stops the lookup however old the cell",
       {cached("cached@isp.example", 200), bounce(10)}, false, "fresh@isp.example", "cached@isp.example",
       "abusix", bounced10, 0},
      {"with fresh on the same desk is found again, bounce and all",
       {cached("cached@isp.example", 200), bounce(10)}, true, "cached@isp.example", "cached@isp.example",
       "abusix", bounced10, 1},
      {"a bounce of the desk in another network counts",
       {cached("cached@isp.example", 1), elsewhere}, false, "fresh@isp.example", "cached@isp.example", "abusix",
       "the desk bounced on " + kNow.Add(-3 * kDay).Format("2006-01-02") + ": user unknown", 0},
      {"nothing published anywhere", {}, false, "", "", "", "no abuse contact published for this address", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole table, so each row has to start from empty tables itself.
    // Bounces are kept in the two contact tables and go with them.
    ASSERT_TRUE(st_->db().ExecScript(
        "DELETE FROM block_contacts; DELETE FROM network_contacts; DELETE FROM network_settings;"));
    {
      std::lock_guard l(mu_);
      lookups_ = 0;
      txt_.clear();
    }
    for (const auto& s : c.setup) s(*this);
    // An empty dns leaves the name without any record, which is not the same as a record with an
    // empty text.
    if (!c.dns.empty()) TXT(ip, {c.dns});
    Answer got = r_.ForAddress({}, kASN, ip, c.fresh);
    EXPECT_EQ(got.Contact.Email, c.email);
    EXPECT_EQ(got.Contact.Source, c.source);
    // Err is true on success, so error() is read only in the other case.
    EXPECT_EQ(got.Err ? "" : got.Err.error().message(), c.err);
    EXPECT_EQ(Lookups(), c.lookups);
  }
}

TEST_F(ContactsTest, FreshAnswersAreKeptPerCellAndNetwork) {
  const net::Addr ip = A("192.0.2.10");
  // Mixed case shows that the mailbox is lower-cased before it is stored. Only .10 has an entry in
  // the zone, so a desk for any other address of the cell can only come from the store.
  TXT(ip, {"Fresh@ISP.example"});
  Answer got = r_.ForAddress({}, kASN, ip, false);
  ASSERT_TRUE(got.Err) << got.Err.error().message();
  EXPECT_EQ(got.Contact.Email, "fresh@isp.example");
  EXPECT_EQ(got.Contact.Block, "192.0.2.0/24");
  EXPECT_EQ(got.Contact.Sample, "192.0.2.10");
  // This address was never looked up; it finds the row because it lies in the same /24.
  auto cell = st_->BlockContactOf(A("192.0.2.200"));
  ASSERT_TRUE(cell && *cell);
  EXPECT_EQ((*cell)->Email, "fresh@isp.example");
  EXPECT_EQ((*cell)->Net, "192.0.2.0/24");
  EXPECT_EQ((*cell)->CheckedAt, kNow);
  auto net = st_->NetworkContact(kASN);
  ASSERT_TRUE(net && *net);
  EXPECT_EQ((*net)->Email, "fresh@isp.example");
  // The next address of the cell is answered from the store.
  EXPECT_EQ(r_.ForAddress({}, kASN, A("192.0.2.77"), false).Contact.Email, "fresh@isp.example");
  EXPECT_EQ(Lookups(), 1);

  // A default-made address stands for none. The error is given twice, in Err and in the contact,
  // so a caller that keeps only the contact still has the reason and the time.
  Answer none = r_.ForAddress({}, kASN, net::Addr(), false);
  EXPECT_EQ(none.Err.error().message(), "no address to look up");
  EXPECT_EQ(none.Contact.Error, "no address to look up");
  EXPECT_EQ(none.Contact.CheckedAt, kNow);
}

// Whether the desk bounced cannot be read: the answer is that failure, never
// a desk to mail now, from a fresh lookup and from the cell it kept alike.
TEST_F(ContactsTest, AnUnreadableBounceIsNoGoAhead) {
  const net::Addr ip = A("192.0.2.10");
  TXT(ip, {"fresh@isp.example"});
  // The bounces of a desk are read from both contact tables.
  ASSERT_TRUE(st_->db().ExecScript("DROP TABLE network_contacts;"));
  // The first pass looks up and keeps the cell, the second is answered from it, so the count stays
  // at 1 after both. Neither may succeed, although both name the desk.
  for (const char* pass : {"a desk found afresh", "the desk the cell kept"}) {
    SCOPED_TRACE(pass);
    Answer got = r_.ForAddress({}, kASN, ip, false);
    ASSERT_FALSE(got.Err);
    EXPECT_NE(got.Err.error().message().find("no such table"), std::string::npos)
        << got.Err.error().message();
    EXPECT_EQ(got.Contact.Email, "fresh@isp.example");
    EXPECT_EQ(Lookups(), 1) << "the cell is asked once";
  }
}

TEST_F(ContactsTest, ResolveOrder) {
  // A registry block at the registries' own domain is passed over.
  const net::Addr ip = A("198.51.100.7");
  {
    std::lock_guard l(mu_);
    registry_[ip.String()] = rirdb::Block{A("198.51.100.0"), A("198.51.100.255"), "abuse@ripe.net", "ripe"};
  }
  // One text may hold several mailboxes. The one at apnic.net is a registry's own and is dropped,
  // which leaves a single usable desk and so no reason to ask RDAP.
  TXT(ip, {"noc@apnic.net,abuse@isp.example"});
  auto got = r_.Resolve({}, ip);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Email, "abuse@isp.example");
  EXPECT_EQ(got->Source, "abusix");
  EXPECT_EQ(got->Lo.String(), "198.51.100.0");
  EXPECT_EQ(got->Hi.String(), "198.51.100.255");
  EXPECT_EQ(Fixture().Asked(), 0) << "one usable desk: RDAP is not asked";

  // A usable registry block answers at once.
  {
    std::lock_guard l(mu_);
    registry_[ip.String()].Email = "abuse@lir.example";
  }
  got = r_.Resolve({}, ip);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Email, "abuse@lir.example");
  EXPECT_EQ(got->Source, "ripe");
  {
    std::lock_guard l(mu_);
    // Without this the usable registry block would answer first, and neither the zone nor RDAP
    // would be reached.
    registry_.clear();
  }

  // Two usable desks: RDAP decides, whichever desk it names.
  TXT(ip, {"one@isp.example", "two@isp.example"});
  // The range ends at .127, not at the cell's .255, so the check on Hi below proves that the
  // bounds are RDAP's own. Roles and mailboxes are passed with their JSON quotes already in place.
  Fixture().Set("198.51.100.7", {200, rdapJSON("198.51.100.0", "198.51.100.127",
                                              {{"\"abuse\"", {"\"Third@ISP.example\""}}})});
  got = r_.Resolve({}, ip);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Email, "third@isp.example");
  EXPECT_EQ(got->Source, "rdap");
  EXPECT_EQ(got->Hi.String(), "198.51.100.127");
  auto [accept, agent] = Fixture().Headers();
  EXPECT_EQ(accept, "application/rdap+json, application/json");
  EXPECT_EQ(agent, "moatwarden-controller (abuse contact lookup)");

  // Nothing in the zone, 404 from RDAP: nothing found and no error; the
  // network's other addresses are tried, the address itself skipped.
  TXT(ip, {});
  Fixture().Clear();
  got = r_.Resolve({}, ip);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Email, "");
  std::vector<net::Addr> samples = {net::Addr(), ip, A("203.0.113.9")};
  r_.MoreSamples = [&](uint32_t) { return samples; };
  Answer none = r_.ForAddress({}, kASN, ip, false);
  EXPECT_EQ(none.Err.error().message(), "no abuse contact published for this address");
  TXT(A("203.0.113.9"), {"desk@other.example"});
  // Needs fresh: the call before has just stored an empty cell, which would otherwise be answered
  // as still valid.
  Answer other = r_.ForAddress({}, kASN, ip, true);
  ASSERT_TRUE(other.Err) << other.Err.error().message();
  EXPECT_EQ(other.Contact.Email, "desk@other.example");
  EXPECT_EQ(other.Contact.Source, "abusix (another block)");
  // The desk came from another block, but the answer stays tied to the cell of the address that
  // was asked.
  EXPECT_EQ(other.Contact.Block, "198.51.100.0/24");
}

TEST_F(ContactsTest, RDAPMailboxes) {
  // The spaces and capitals check that a mailbox from a jCard is trimmed and lower-cased.
  const std::string nested = R"({"roles":["abuse"],"vcardArray":["vcard",[["email",{},"text"," Deep@Abuse.example "]]]})";
  struct Case {
    std::string name, body, want;
  } cases[] = {
      {"an abuse role nested under the registrant",
       rdapJSON("192.0.2.0", "192.0.2.255", {{"\"registrant\"", {"\"owner@isp.example\""}}}, nested),
       "deep@abuse.example"},
      {"a nested entity does not inherit the role",
       rdapJSON("192.0.2.0", "192.0.2.255", {{"\"abuse\"", {}}},
                R"({"roles":["technical"],"vcardArray":["vcard",[["email",{},"text","noc@isp.example"]]]})"),
       ""},
      {"no abuse role: a technical mailbox with abuse in its local part",
       rdapJSON("192.0.2.0", "192.0.2.255",
                {{"\"technical\"", {"\"noc@isp.example\"", "\"Abuse-Team@ISP.example\""}}}),
       "abuse-team@isp.example"},
      {"a jCard that is no array yields nothing", R"({"entities":[{"roles":["abuse"],"vcardArray":"x"}]})", ""},
  };
  EXPECT_EQ(abuseEmail(cases[0].body), "deep@abuse.example");
  EXPECT_EQ(abuseEmail(cases[2].body), "");
  const net::Addr ip = A("192.0.2.10");
  for (const Case& c : cases) {
    Fixture().Set("192.0.2.10", {200, c.body});
    auto got = r_.Resolve({}, ip);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->Email, c.want) << c.name;
  }
  // The input lists the roles out of order to prove the ranking. The mailbox listed under two
  // roles appears once, and the one at arin.net is dropped.
  EXPECT_EQ(allEmails(rdapJSON("192.0.2.0", "192.0.2.255",
                               {{"\"administrative\"", {"\"admin@isp.example\""}},
                                {"\"technical\"", {"\"noc@isp.example\"", "\"admin@isp.example\""}},
                                {"\"sponsor\"", {"\"x@isp.example\""}},
                                {"\"abuse\"", {"\"abuse@isp.example\"", "\"abuse@arin.net\""}}})),
            (std::vector<std::string>{"abuse@isp.example", "noc@isp.example", "admin@isp.example",
                                      "x@isp.example"}));
}

TEST_F(ContactsTest, HostileMailboxesAreNeverKept) {
  const net::Addr ip = A("192.0.2.10");
  // 290 letters and the 12 bytes of the domain part make 302, over the limit of 254.
  const std::string long_box = std::string(290, 'a') + "@isp.example";
  TXT(ip, {"abuse @isp.example", long_box});
  // The doubled backslashes put a JSON escape in the body, so the line break appears only once the
  // JSON is parsed. The check has to be made on the decoded mailbox, not on the raw text.
  Fixture().Set("192.0.2.10",
                {200, rdapJSON("192.0.2.0", "192.0.2.255",
                               {{"\"abuse\"", {"\"abuse@isp.example\\r\\nBcc: victim@else.example\""}},
                                {"\"technical\"", {"\"abuse@a.example, abuse@b.example\"", "\"" + long_box + "\""}}})});
  Answer got = r_.ForAddress({}, kASN, ip, false);
  EXPECT_EQ(got.Contact.Email, "");
  EXPECT_EQ(got.Err.error().message(), "no abuse contact published for this address");
  // The cell is kept even though nothing was found, so that the outside is not asked again at
  // once. The network's row, checked further down, is not written without a desk.
  auto cell = st_->BlockContactOf(ip);
  ASSERT_TRUE(cell && *cell);
  EXPECT_EQ((*cell)->Email, "");
  auto alternates = r_.Alternates({}, ip);
  ASSERT_TRUE(alternates);
  EXPECT_TRUE(alternates->empty());
  auto net = st_->NetworkContact(kASN);
  ASSERT_TRUE(net);
  EXPECT_FALSE(*net);
}

TEST(RetryPauseTest, Forms) {
  // The dates below are converted to UTC before formatting, because their text ends in GMT or is
  // read as such.
  const Time now = Time::Unix(1'800'000'000);
  struct Case {
    std::string header;
    timeutil::Duration want;
  } cases[] = {
      {"5", 60s},
      {" 120 ", 120s},
      {"86400", 6h},
      {"", 10min},
      {"0", 10min},
      {"-5", 10min},
      {"soon", 10min},
      {now.Add(30min).UTC().Format("Mon, 02 Jan 2006 15:04:05 GMT"), 30min},
      {now.Add(2h).UTC().Format("Monday, 02-Jan-06 15:04:05 GMT"), 2h},
      {now.Add(45min).UTC().Format("Mon Jan _2 15:04:05 2006"), 45min},
      {now.Add(-1h).UTC().Format("Mon, 02 Jan 2006 15:04:05 GMT"), 60s},
  };
  // Numbers are clamped: 5 s rises to 60 s, and 86400 s (24 h) falls to 6 h. Zero, negative or
  // unreadable values give the 10 minute default. A date an hour in the past is readable, so it is
  // lifted to 60 s and does not get the default.
  for (const Case& c : cases) EXPECT_EQ(retryPause(c.header, now), c.want) << c.header;
}

TEST_F(ContactsTest, RateLimitPauses) {
  const net::Addr ip = A("192.0.2.10");
  // The third field is the Retry-After header. Its 5 s is lifted to the 60 s minimum, which is the
  // pause checked below. The zone has no entry, so the lookup does reach RDAP.
  Fixture().Set("192.0.2.10", {429, "", "5"});
  Answer got = r_.ForAddress({}, kASN, ip, false);
  EXPECT_TRUE(got.Err.error().Is(errRateLimited));
  EXPECT_EQ(got.Contact.Error, "the registry's RDAP rate-limits us; asked again later");
  EXPECT_EQ(r_.RDAPPaused(), kNow.Add(60s));
  EXPECT_NE(sink_->Text().find("msg=\"abuse contacts: RDAP rate-limited, paused\" for=1m0s"), std::string::npos)
      << sink_->Text();
  // Kept as already expired, so the next call asks again.
  auto cell = st_->BlockContactOf(ip);
  ASSERT_TRUE(cell && *cell);
  EXPECT_EQ((*cell)->CheckedAt, kNow.Add(-30 * kDay));

  // Taken after the request that got the 429, so an unchanged count proves that the pause is kept
  // without touching the network.
  const int asked = Fixture().Asked();
  auto alt = r_.Alternates({}, ip);
  ASSERT_FALSE(alt);
  EXPECT_TRUE(alt.error().Is(errRateLimited));
  EXPECT_EQ(Fixture().Asked(), asked) << "paused: no request";
  // The index and the zone still answer while RDAP rests.
  TXT(ip, {"abuse@isp.example"});
  // Not fresh, yet it looks up again because the failed lookup left its cell expired. One desk in
  // the zone is enough, so the paused RDAP is not needed.
  got = r_.ForAddress({}, kASN, ip, false);
  ASSERT_TRUE(got.Err) << got.Err.error().message();
  EXPECT_EQ(got.Contact.Email, "abuse@isp.example");
  // After the pause RDAP is asked again.
  now_ = kNow.Add(61s);
  Fixture().Set("192.0.2.10", {200, rdapJSON("192.0.2.0", "192.0.2.255", {{"\"abuse\"", {"\"a@isp.example\""}}})});
  // Alternates reads RDAP directly; ForAddress would now be answered from the cell just stored.
  alt = r_.Alternates({}, ip);
  ASSERT_TRUE(alt) << alt.error().message();
  EXPECT_EQ(*alt, std::vector<std::string>{"a@isp.example"});
}

TEST_F(ContactsTest, OneFreshLookupPerCell) {
  TXT(A("192.0.2.10"), {"abuse@isp.example"});
  // Must be set before the thread starts, or its lookup could run through without being held.
  hold_ = true;
  std::thread first([&] {
    Answer a = r_.ForAddress({}, kASN, A("192.0.2.10"), true);
    EXPECT_TRUE(a.Err);
    EXPECT_EQ(a.Contact.Email, "abuse@isp.example");
  });
  // Returns once the first call is inside its DNS lookup, so its cell is certainly claimed when
  // the second call comes.
  entered_.wait();
  // A different address of the same /24, so it is the cell and not the address that is locked.
  // Failures here must not leave the test early: returning with the thread still unjoined would
  // end the process.
  Answer second = r_.ForAddress({}, kASN, A("192.0.2.99"), true);
  EXPECT_EQ(second.Err.error().message(), "lookup in progress");
  EXPECT_EQ(second.Contact.Error, "lookup in progress");
  // Another cell is not held up.
  TXT(A("192.0.3.1"), {"abuse@isp.example"});
  EXPECT_TRUE(r_.ForAddress({}, kASN, A("192.0.3.1"), true).Err);
  // Has to come before the join, since the first thread waits on this latch and would never
  // finish.
  release_.count_down();
  first.join();
  // The cell is free again once the first lookup is done.
  EXPECT_NE(r_.ForAddress({}, kASN, A("192.0.2.99"), true).Err.error().message(), "lookup in progress");
}

TEST_F(ContactsTest, BootstrapRedirects) {
  r_.RDAPBase = Fixture().Base() + "/bootstrap";
  Fixture().Set("192.0.2.10", {200, rdapJSON("192.0.2.0", "192.0.2.255", {{"\"abuse\"", {"\"a@isp.example\""}}})});
  auto got = r_.Resolve({}, A("192.0.2.10"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Email, "a@isp.example");
  EXPECT_EQ(got->Source, "rdap");
  // Never down to plain HTTP.
  r_.RDAPBase = Fixture().Base() + "/plain";
  auto plain = r_.Resolve({}, A("192.0.2.10"));
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().message().find("refusing a redirect from https to http"), std::string::npos)
      << plain.error().message();
  // rfind with position 0 tests for a prefix: the message must start with the name of the source
  // that failed.
  EXPECT_EQ(plain.error().message().rfind("rdap: ", 0), 0u);
}

TEST(PlaceholderTest, Cases) {
  struct Case {
    std::string in;
    bool placeholder;
  } cases[] = {
      {"abuse@isp.example", false},  {" Abuse@ISP.example ", false}, {"nobody", true},
      {"abuse@ripe.net", true},      {"ABUSE@ARIN.NET", true},       {"a@iana.org", true},
      {"a@apnic.net", true},         {"a@lacnic.net", true},         {"a@afrinic.net", true},
      {"a@nic.br", true},            {"a@registro.br", true},        {"a@lir.ripe.net", false},
      {"a@b, c@d", true},            {"a@b\r\nBcc: c@d", true},      {"abuse @isp.example", true},
      {std::string(300, 'a') + "@x", true},
  };
  // Outer spaces and capitals are tolerated, a space inside is not. Registry domains match in any
  // case but only whole, so lir.ripe.net passes where ripe.net does not.
  for (const Case& c : cases) EXPECT_EQ(Placeholder(c.in), c.placeholder) << c.in;
}

TEST(AbusixNameTest, Forms) {
  EXPECT_EQ(AbusixName(A("192.0.2.10"), "z.example"), "10.2.0.192.z.example");
  EXPECT_EQ(AbusixName(A("::ffff:192.0.2.10"), "z.example"), "10.2.0.192.z.example");
  std::string v6 = AbusixName(A("2001:db8::1"), "z.example");
  EXPECT_EQ(v6, "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.z.example");
  // Each of the 32 digits is followed by a dot, and z.example brings one more.
  EXPECT_EQ(std::count(v6.begin(), v6.end(), '.'), 33);
}

// dnsmasq on a free loopback port, answering for one local zone.
class Dnsmasq {
 public:
  // Starts the server once per process. A failed start is remembered as null, so later callers
  // skip their test and do not try again.
  static Dnsmasq* Get() {
    static Dnsmasq* d = [] {
      const std::string v6 = AbusixName(A("2001:db8::1"), "abuse-contacts.test");
      // The third record is made of two strings, to test that they are joined. The --local option
      // keeps dnsmasq from forwarding names of this zone, so an unknown one is answered here as
      // not existing.
      auto server = net::testing::StartDnsmasq(
          "txt-record=10.2.0.192.abuse-contacts.test,\"abuse@isp.example, noc@ripe.net\"\n"
          "txt-record=" + v6 + ",v6-abuse@isp.example\n"
          "txt-record=7.100.51.198.abuse-contacts.test,\"part one \",\"part two@isp.example\"\n",
          {"--local=/abuse-contacts.test/"}, [](const std::string& server) {
            // The server counts as ready only when a known record arrives. Success alone would not
            // do, because a name that does not exist also succeeds, with an empty list.
            auto got = ResolverTXT(server)(Context().WithTimeout(1s), "10.2.0.192.abuse-contacts.test");
            return got && !got->empty();
          });
      return server ? new Dnsmasq(*server) : nullptr;
    }();
    return d;
  }
  std::string Server() const { return server_; }

 private:
  explicit Dnsmasq(std::string server) : server_(std::move(server)) {}
  std::string server_;
};

TEST(ResolverTXTTest, AgainstDnsmasq) {
  Dnsmasq* d = Dnsmasq::Get();
  if (d == nullptr) GTEST_SKIP() << "dnsmasq is not installed or did not start";
  Fixture().Clear();
  TXTLookup txt = ResolverTXT(d->Server());
  const Context ctx = Context().WithTimeout(5s);
  auto v4 = txt(ctx, "10.2.0.192.abuse-contacts.test");
  ASSERT_TRUE(v4) << v4.error().message();
  EXPECT_EQ(*v4, std::vector<std::string>{"abuse@isp.example, noc@ripe.net"});
  auto v6 = txt(ctx, AbusixName(A("2001:db8::1"), "abuse-contacts.test"));
  ASSERT_TRUE(v6) << v6.error().message();
  EXPECT_EQ(*v6, std::vector<std::string>{"v6-abuse@isp.example"});
  // The record's strings are joined into one text.
  auto parts = txt(ctx, "7.100.51.198.abuse-contacts.test");
  ASSERT_TRUE(parts);
  EXPECT_EQ(*parts, std::vector<std::string>{"part one part two@isp.example"});
  auto missing = txt(ctx, "1.1.1.1.abuse-contacts.test");
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_TRUE(missing->empty());

  // Through the resolver: the placeholder is dropped, the cell answered.
  Resolver r;
  r.LookupTXT = txt;
  r.Zone = "abuse-contacts.test";
  r.RDAPBase = Fixture().Base();
  r.HTTP = Fixture().Client();
  auto got = r.Resolve({}, A("192.0.2.10"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Email, "abuse@isp.example");
  EXPECT_EQ(got->Source, "abusix");
  auto ip6 = r.Resolve({}, A("2001:db8::1"));
  ASSERT_TRUE(ip6) << ip6.error().message();
  EXPECT_EQ(ip6->Email, "v6-abuse@isp.example");
  // With no registry block to give bounds, the range is the address's /48 cell, from 2001:db8:: to
  // the last address that shares its first three groups.
  EXPECT_EQ(ip6->Lo.String(), "2001:db8::");
  EXPECT_EQ(ip6->Hi.String(), "2001:db8:0:ffff:ffff:ffff:ffff:ffff");
}

TEST(ResolverTXTTest, ASilentServerTimesOut) {
  // Bound but never read: queries are accepted by the kernel and get no reply, so the lookup has
  // to run into its deadline. The port is left at 0 for the system to choose and is then read
  // back.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  Fixture().Clear();
  TXTLookup txt = ResolverTXT("127.0.0.1:" + std::to_string(ntohs(sa.sin_port)));
  auto began = std::chrono::steady_clock::now();
  auto got = txt(Context().WithTimeout(1s), "10.2.0.192.abuse-contacts.test");
  ::close(fd);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "lookup 10.2.0.192.abuse-contacts.test: no answer from the DNS server");
  // Well above the 1 s deadline to allow for a slow machine, but low enough to catch a lookup that
  // ignores the context.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  // The resolver then remembers the zone's failure beside RDAP's word.
  Resolver r;
  // Resolve allows its sources up to 15 s; the wrapper cuts each DNS lookup to 1 s to keep the
  // test short.
  r.LookupTXT = [txt](const Context& c, const std::string& n) { return txt(c.WithTimeout(1s), n); };
  r.RDAPBase = Fixture().Base();
  r.HTTP = Fixture().Client();
  Fixture().Set("192.0.2.10", {500, "oops"});
  auto res = r.Resolve({}, A("192.0.2.10"));
  ASSERT_FALSE(res);
  // A failed zone does not stop the lookup: RDAP is still asked, and when it fails too both
  // reasons are joined in the order they were tried. The name carries the default zone because
  // this resolver sets none.
  EXPECT_EQ(res.error().message(),
            "abusix: lookup 10.2.0.192.abuse-contacts.abusix.zone: no answer from the DNS server; rdap: HTTP 500");
}

}  // namespace
}  // namespace mw::contacts
