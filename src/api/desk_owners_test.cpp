// The network owner record: its empty shape, the settings and block desks
// set on it, a fresh look-up through a real resolver against the RDAP
// fixture (the samples it is made for, the alternates, the rate limit),
// the switch of a bouncing and of a healthy desk, the owner networks.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/desk_testing.h"
#include "api/views_testing.h"
#include "contacts/contacts.h"
#include "contacts/contacts_testing.h"
#include "net/addr.h"
#include "text/text.h"

namespace mw::api {
namespace {

using namespace std::chrono_literals;
using contacts::testing::rdapJSON;
using nlohmann::json;

// Calls the desk handlers by name on a real store and checks the JSON they answer, the rows they
// leave, the audit entries and the memoised browse answers. The registry is an RDAP fixture that
// the tests share and that SetUp clears, and the TXT look-up is stubbed to find nothing. Case
// tables run in order on one store, so a row may build on what an earlier one left behind and
// cannot be moved freely. Planting a memo under a browse key and looking for it afterwards shows
// whether a handler dropped those answers.
json Body(const http::ResponseWriter& w) { return json::parse(w.body(), nullptr, false); }

// Created on first use and never deleted, so it outlives the tests and takes no part in the order
// of destruction at exit.
contacts::testing::RDAPFixture& Fixture() {
  static auto* f = new contacts::testing::RDAPFixture();
  return *f;
}

class DeskOwnersTest : public testing::DeskTest {
 protected:
  void SetUp() override {
    DeskTest::SetUp();
    // The fixture is shared, so replies set by an earlier test would otherwise still be served
    // here.
    Fixture().Clear();
    resolver_.Store = store_.get();
    resolver_.Now = [this] { return now_; };
    resolver_.RDAPBase = Fixture().Base();
    resolver_.HTTP = Fixture().Client();
    resolver_.Zone = "abuse-contacts.test";
    // An empty list is a successful answer with nothing in it, so the desks in these tests come
    // from RDAP or from the store, and no real DNS is asked.
    resolver_.LookupTXT = [](const Context&, const std::string&) -> Result<std::vector<std::string>> {
      return std::vector<std::string>{};
    };
  }
  // The newest row of the action, with target and detail joined into one string such as
  // "AS64500|reporting=on format=text contact=". Without a matching row the string stays empty.
  std::string LastAudit(const std::string& action) {
    std::string row;
    (void)store_->db().QueryRow(
        "SELECT target || '|' || detail FROM audit WHERE action = ? ORDER BY id DESC LIMIT 1", {action}, row);
    return row;
  }
  // The handler is chosen by its name and the number is handed over as a path parameter, so the
  // path itself can be a dummy.
  http::ResponseWriter Owner(uint32_t asn) {
    return Call("handleNetworkOwner", "GET", "/x", "", {{"asn", std::to_string(asn)}});
  }
  http::ResponseWriter SetOwner(uint32_t asn, const std::string& body) {
    return Call("handleNetworkOwnerSet", "PATCH", "/x", body, {{"asn", std::to_string(asn)}});
  }
  // Stores a block desk as if the registry had given it, with an inclusive range from lo to hi. A
  // failed assertion leaves only this helper; the test itself runs on.
  void Block(uint32_t asn, const std::string& lo, const std::string& hi, const std::string& email) {
    store::BlockContact b;
    b.Lo = *net::ParseAddr(lo);
    b.Hi = *net::ParseAddr(hi);
    b.ASN = asn;
    b.Email = email;
    b.Source = "rdap";
    b.CheckedAt = now_;
    ASSERT_TRUE(store_->SetBlockContact(b));
  }
  // Stores the network's own desk. The source matters to the refresh handler, which treats
  // "manual" differently from "rdap".
  void Desk(uint32_t asn, const std::string& email, std::string source = "rdap") {
    store::NetworkContact c;
    c.ASN = asn;
    c.Email = email;
    c.Source = std::move(source);
    c.CheckedAt = now_;
    ASSERT_TRUE(store_->SetNetworkContact(c));
  }

  // Not connected to the server by SetUp: a test that needs it sets s_.contacts, which leaves the
  // case without a resolver testable.
  contacts::Resolver resolver_;
};

// Starts with a network the store knows nothing about, then adds rows and checks that the same
// record picks them up.
TEST_F(DeskOwnersTest, EmptyRecord) {
  auto w = Owner(64500);
  ASSERT_EQ(w.status(), 200) << w.body();
  auto got = Body(w);
  EXPECT_TRUE(got["contact"].is_null());
  // Comparing the whole object also proves that updated_at and updated_by are absent.
  EXPECT_EQ(got["setting"], json::parse(R"({"reporting":"","format":"","contact":"","note":""})"));
  EXPECT_EQ(got["sent_today"], 0);
  EXPECT_EQ(got["sent_total"], 0);
  EXPECT_EQ(got["recent"], json::array());
  EXPECT_EQ(got["replies"], json::array());
  EXPECT_TRUE(got["response"].is_null());
  // An empty object and not a null, because the read worked and found nothing.
  EXPECT_EQ(got["answers_by_kind"], json::object());
  EXPECT_FALSE(got.contains("blocks"));
  EXPECT_FALSE(got.contains("desks"));
  EXPECT_EQ(got["reports"], false);
  // The format is decided even though reporting is off.
  EXPECT_EQ(got["format"], "xarf");
  EXPECT_EQ(got["why"], "the default: off");
  EXPECT_EQ(got["master"], true);
  EXPECT_EQ(got["default"], false);
  EXPECT_EQ(got["per_network"], 20);
  // Edited in place between two calls: the handler reads the live fleet on each request, so the
  // next answer shows the change. The negative limit must fall back to 20.
  fleet_->Controller.OwnerReports.PerNetwork = -3;
  fleet_->Controller.OwnerReports.Default = "on";
  fleet_->Controller.OwnerReports.Format = "text";
  got = Body(Owner(64500));
  EXPECT_EQ(got["per_network"], 20);
  EXPECT_EQ(got["reports"], true);
  EXPECT_EQ(got["format"], "text");
  EXPECT_EQ(got["why"], "the default: on");
  EXPECT_EQ(Call("handleNetworkOwner", "GET", "/x", "", {{"asn", "AS0"}}).status(), 400);

  // What there is shows: reports, replies, the response and block desks.
  const uint64_t id = Report("192.0.2.1/32", 64500);
  Reply(id, "human");
  // The two desks differ only in case, so the record lists two blocks but counts one desk.
  Block(64500, "192.0.2.0", "192.0.2.127", "Desk@isp.example");
  Block(64500, "192.0.2.128", "192.0.2.255", "desk@isp.example");
  got = Body(Owner(64500));
  EXPECT_EQ(got["sent_today"], 1);
  EXPECT_EQ(got["sent_total"], 1);
  EXPECT_EQ(got["recent"].size(), 1u);
  EXPECT_EQ(got["replies"][0]["text"], "thanks");
  EXPECT_EQ(got["response"]["n"], 1);
  EXPECT_EQ(got["answers_by_kind"], json::parse(R"({"human":1})"));
  EXPECT_EQ(got["blocks"].size(), 2u);
  EXPECT_EQ(got["desks"], 1);
}

// Runs a table of refused and accepted patches against one network, then clears its setting, then
// sends an empty patch to a network that has none.
TEST_F(DeskOwnersTest, SettingPatches) {
  // The desk to fall back on whenever the setting holds no address of its own.
  Desk(64500, "looked@isp.example");
  // "é" takes bytes 500 and 501 of the note: the cut keeps 499.
  const std::string note = std::string(499, 'n') + "é" + std::string(99, 'm');
  ASSERT_EQ(note.size(), 600u);
  struct {
    std::string body;
    int status;
    std::string error, reporting, format, contact, note;
  } cases[] = {
      {R"({"reporting":"ON"})", 400, "reporting: on, off, or empty for the default"},
      {R"({"reporting":" on"})", 400, "reporting: on, off, or empty for the default"},
      {R"({"format":"XARF"})", 400, "format: xarf, text, or empty for the default"},
      {R"({"contact":"a@x.example, b@x.example"})", 400, "contact: one e-mail address, or empty to use the resolved one"},
      {R"({"contact":"a@x.example;b@x.example"})", 400, "contact: one e-mail address, or empty to use the resolved one"},
      {R"({"contact":"<a@x.example>"})", 400, "contact: one e-mail address, or empty to use the resolved one"},
      {R"({"reporting":"on","format":"bad"})", 400, "format: xarf, text, or empty for the default"},
      {R"({"reporting":"on"})", 200, "", "on"},
      {R"({"format":"text","contact":" own@isp.example "})", 200, "", "on", "text", "own@isp.example"},
      {json{{"note", note}}.dump(), 200, "", "on", "text", "own@isp.example", note.substr(0, 499)},
      {R"({"reporting":null,"contact":""})", 200, "", "on", "text", "", note.substr(0, 499)},
  };
  // Each accepted row expects what the earlier ones stored plus its own change. The last one sends
  // a null, which must keep "on", and an empty contact, which must clear the address.
  for (const auto& c : cases) {
    auto w = SetOwner(64500, c.body);
    EXPECT_EQ(w.status(), c.status) << c.body << ": " << w.body();
    auto got = Body(w);
    if (c.status != 200) {
      EXPECT_EQ(got["error"], c.error) << c.body;
      continue;
    }
    EXPECT_EQ(got["setting"]["reporting"], c.reporting) << c.body;
    EXPECT_EQ(got["setting"]["format"], c.format) << c.body;
    EXPECT_EQ(got["setting"]["contact"], c.contact) << c.body;
    EXPECT_EQ(got["setting"]["note"], c.note) << c.body;
    EXPECT_EQ(got["setting"]["updated_by"], "root") << c.body;
    // An own address wins over the looked-up desk, as a hand-set one.
    EXPECT_EQ(got["contact"]["email"], c.contact.empty() ? "looked@isp.example" : c.contact) << c.body;
    EXPECT_EQ(got["contact"]["source"], c.contact.empty() ? "rdap" : "manual") << c.body;
  }
  // Four of the eleven cases are accepted; the refused ones must leave no audit row.
  EXPECT_EQ(Audits("network-owner"), 4);
  // The note is stored but is not part of the audit detail.
  EXPECT_EQ(LastAudit("network-owner"), "AS64500|reporting=on format=text contact=");
  auto stored = store_->NetworkSetting(64500);
  ASSERT_TRUE(stored && *stored);
  // A plain cut at 500 bytes would keep the first half of the two-byte character, so the whole
  // character has to go.
  EXPECT_EQ((*stored)->Note.size(), 499u);
  EXPECT_TRUE(text::ValidUTF8((*stored)->Note));

  // All four empty removes the row; an empty PATCH with no row stores
  // nothing but is audited and drops the browse answers.
  s_.stats["browse|asn|30"] = Server::statsMemo{now_, "{}"};
  auto w = SetOwner(64500, R"({"reporting":"","format":"","contact":"","note":""})");
  ASSERT_EQ(w.status(), 200);
  // The missing key shows in the answer that the row is gone; the next check confirms it in the
  // store.
  EXPECT_FALSE(Body(w)["setting"].contains("updated_at"));
  EXPECT_FALSE(*store_->NetworkSetting(64500));
  EXPECT_FALSE(s_.stats.contains("browse|asn|30"));
  // Planted again, since the patch before has just removed it.
  s_.stats["browse|asn|30"] = Server::statsMemo{now_, "{}"};
  w = SetOwner(64501, "{}");
  ASSERT_EQ(w.status(), 200);
  EXPECT_FALSE(*store_->NetworkSetting(64501));
  EXPECT_EQ(LastAudit("network-owner"), "AS64501|reporting= format= contact=");
  EXPECT_FALSE(s_.stats.contains("browse|asn|30"));
}

// The three accepted cases build on each other: the first adds a /32, the second a /24 beside it,
// and the third names the /24 without a contact, which removes it and leaves one block. The first
// also carries a reporting value that the settings path would refuse, which shows that it is
// ignored here.
TEST_F(DeskOwnersTest, BlockPatches) {
  s_.stats["browse|asn|30"] = Server::statsMemo{now_, "{}"};
  struct {
    std::string body;
    int status;
    std::string error, audit;
    size_t blocks;
  } cases[] = {
      {R"({"block":""})", 400, "block: a prefix (198.51.100.0/24)"},
      {R"({"block":"198.51.100.300"})", 400, "block: a prefix (198.51.100.0/24)"},
      {R"({"block":"198.51.100.7","contact":"a@x.example,b@x.example"})", 400,
       "contact: one e-mail address, or empty to use the registry's"},
      {R"({"block":" 198.51.100.7 ","contact":"one@isp.example","reporting":"ON"})", 200, "",
       "AS64500|block 198.51.100.7/32 contact=one@isp.example", 1},
      {R"({"block":"198.51.100.7/24","contact":" net@isp.example "})", 200, "",
       "AS64500|block 198.51.100.0/24 contact=net@isp.example", 2},
      {R"({"block":"198.51.100.0/24"})", 200, "", "AS64500|block 198.51.100.0/24 contact=", 1},
  };
  for (const auto& c : cases) {
    auto w = SetOwner(64500, c.body);
    EXPECT_EQ(w.status(), c.status) << c.body << ": " << w.body();
    auto got = Body(w);
    if (c.status != 200) {
      EXPECT_EQ(got["error"], c.error) << c.body;
      continue;
    }
    EXPECT_EQ(LastAudit("network-owner"), c.audit) << c.body;
    ASSERT_EQ(got["blocks"].size(), c.blocks) << c.body;
    // The /32 is expected last, after the wider block that contains it, and it must survive the
    // removal of that block.
    EXPECT_EQ(got["blocks"].back()["cell"], "198.51.100.7/32") << c.body;
    EXPECT_EQ(got["blocks"].back()["source"], "manual") << c.body;
    if (c.blocks == 2) {
      EXPECT_EQ(got["blocks"][0]["email"], "net@isp.example");
    }
  }
  // The setting stays untouched, and the browse answers stay.
  EXPECT_FALSE(*store_->NetworkSetting(64500));
  EXPECT_TRUE(s_.stats.contains("browse|asn|30"));
}

// Gives each possible source of the sample address its own desk at the registry, so the desk in
// the answer tells which source was used.
TEST_F(DeskOwnersTest, RefreshSamples) {
  // No resolver is connected yet, so the handler must answer 503.
  EXPECT_EQ(Call("handleNetworkContactRefresh", "POST", "/x", "", {{"asn", "64500"}}).status(), 503);
  s_.contacts = &resolver_;
  // Built once but handed to the server only in the case that needs it, so that the others cannot
  // fall back on an announced prefix.
  auto geo = testing::MakeGeo(dir_);
  // Answers with an abuse and a technical address for the range, which gives the alternates two
  // entries in that order.
  auto rdap = [](const std::string& lo, const std::string& hi, const std::string& abuse, const std::string& tech) {
    return contacts::testing::Reply{200, rdapJSON(lo, hi, {{"\"abuse\"", {"\"" + abuse + "\""}},
                                                            {"\"technical\"", {"\"" + tech + "\""}}})};
  };
  Fixture().Set("198.51.100.7", rdap("198.51.100.0", "198.51.100.255", "body@isp.example", "noc@isp.example"));
  Fixture().Set("203.0.113.9", rdap("203.0.113.0", "203.0.113.127", "single@isp.example", "noc@isp.example"));
  Fixture().Set("203.0.113.0", rdap("203.0.113.0", "203.0.113.255", "net@isp.example", "noc@isp.example"));
  // Two networks, so that each has exactly one latest ban: one a single address, the other a
  // prefix whose own address is looked up.
  Ban("203.0.113.9/32", "web1", 120, 64510);
  Ban("203.0.113.0/24", "web1", 120, 64511);
  struct {
    std::string name;
    uint32_t asn;
    std::string body;
    bool geo;
    std::string email, error;
    bool alternates;
  } cases[] = {
      {"body sample", 64509, R"({"sample":" 198.51.100.7 ","other":1})", false, "body@isp.example", "", true},
      {"latest ban, /32", 64510, "", false, "single@isp.example", "", true},
      {"latest ban, /24", 64511, "not json", false, "net@isp.example", "", true},
      {"announced prefix", 64501, R"({"sample":"nonsense"})", true, "net@isp.example", "", true},
      {"no address", 64502, "", false, "", "no address to look up", false},
  };
  for (const auto& c : cases) {
    s_.geo = c.geo ? geo.get() : nullptr;
    auto w = Call("handleNetworkContactRefresh", "POST", "/x", c.body, {{"asn", std::to_string(c.asn)}});
    ASSERT_EQ(w.status(), 200) << c.name << ": " << w.body();
    auto got = Body(w);
    EXPECT_EQ(got["contact"]["email"], c.email) << c.name << ": " << w.body();
    if (c.error.empty()) {
      EXPECT_FALSE(got.contains("error")) << c.name << ": " << w.body();
    } else {
      EXPECT_EQ(got["error"], c.error) << c.name;
    }
    // Without an address the registry is not asked for alternates, and the key must be missing,
    // not null.
    EXPECT_EQ(got.contains("alternates"), c.alternates) << c.name;
    if (c.alternates) {
      EXPECT_EQ(got["alternates"], json({c.email, "noc@isp.example"})) << c.name;
    }
    // With no desk found, both the address and the source are empty and the detail is just " ()".
    EXPECT_EQ(LastAudit("network-contact"),
              "AS" + std::to_string(c.asn) + "|" + c.email + " (" + (c.email.empty() ? "" : "rdap") + ")")
        << c.name;
  }
  s_.geo = nullptr;
  // A hand-set network desk answers even without an address.
  Desk(64502, "hand@isp.example", "manual");
  // The same network and the same empty body as the last case above: only the hand-set desk turns
  // the error into an answer.
  auto got = Body(Call("handleNetworkContactRefresh", "POST", "/x", "", {{"asn", "64502"}}));
  EXPECT_EQ(got["contact"]["email"], "hand@isp.example");
  EXPECT_FALSE(got.contains("error"));
  // The registry listing none, then rate-limiting us.
  Fixture().Set("198.51.100.9", {200, rdapJSON("198.51.100.0", "198.51.100.255", {})});
  got = Body(Call("handleNetworkContactRefresh", "POST", "/x", R"({"sample":"198.51.100.9"})", {{"asn", "64509"}}));
  // The look-up itself reports an error while the alternates succeed with an empty list, which is
  // written as a null.
  EXPECT_EQ(got["error"], "no abuse contact published for this address");
  ASSERT_TRUE(got.contains("alternates"));
  EXPECT_TRUE(got["alternates"].is_null());
  // Left in the store by the table's first case, which looked up the same network.
  EXPECT_EQ(got["contact"]["email"], "body@isp.example") << "the stored desk is shown";
  Fixture().Set("198.51.100.10", {429, "", "60"});
  got = Body(Call("handleNetworkContactRefresh", "POST", "/x", R"({"sample":"198.51.100.10"})", {{"asn", "64509"}}));
  EXPECT_EQ(got["error"], "the registry's RDAP rate-limits us; asked again later");
  // The refused question takes the place of the list, so one key appears and the other does not.
  EXPECT_EQ(got["alternates_error"], "the registry's RDAP rate-limits us; asked again later");
  EXPECT_FALSE(got.contains("alternates"));
}

// The two networks differ in the health of their desk: the first one's bounced, the second one's
// is fine. Each has one block on the network's desk and one on another address, to show which
// blocks follow the switch.
TEST_F(DeskOwnersTest, SwitchTheDesk) {
  Desk(64500, "old@isp.example");
  // The bounce lies an hour before the test's clock, so the desk counts as bouncing at the time of
  // the switch.
  ASSERT_TRUE(store_->SetNetworkBounce(64500, "old@isp.example", "mailbox unknown", now_.Add(-timeutil::kHour)));
  Block(64500, "192.0.2.0", "192.0.2.127", "old@isp.example");
  Block(64500, "192.0.2.128", "192.0.2.255", "other@isp.example");
  Desk(64501, "fine@isp.example");
  Block(64501, "198.51.100.0", "198.51.100.127", "fine@isp.example");
  Block(64501, "198.51.100.128", "198.51.100.255", "other@isp.example");
  s_.stats["browse|asn|30"] = Server::statsMemo{now_, "{}"};

  struct {
    uint32_t asn;
    std::string email;
    int status;
    std::vector<std::string> blocks, tried;
  } cases[] = {
      {64500, "a b@isp.example", 400},
      {64500, "<new@isp.example>", 400},
      {64500, "nobody", 400},
      {64500, " New@ISP.example ", 200, {"new@isp.example", "other@isp.example"}, {"old@isp.example"}},
      {64501, "next@isp.example", 200, {"next@isp.example", "next@isp.example"}, {}},
  };
  // The refused addresses come first and must leave the first network as it was, since its
  // accepted case still expects the old desk to be bouncing.
  for (const auto& c : cases) {
    auto w = Call("handleNetworkContactSwitch", "POST", "/x", json{{"email", c.email}}.dump(),
                  {{"asn", std::to_string(c.asn)}});
    EXPECT_EQ(w.status(), c.status) << c.email << ": " << w.body();
    if (c.status != 200) {
      EXPECT_EQ(Body(w)["error"], "email: an address");
      continue;
    }
    auto got = Body(w)["contact"];
    EXPECT_EQ(got["email"], store::deskAddress(c.email));
    EXPECT_EQ(got["source"], "rdap");
    // The new desk must not inherit the bounce of the one it replaced.
    EXPECT_FALSE(got.contains("bounced_at")) << w.body();
    // A missing key is read as an empty list, so one comparison serves both networks. Only the
    // bouncing desk is remembered as tried.
    EXPECT_EQ(got.contains("tried") ? got["tried"] : json::array(), json(c.tried)) << w.body();
    auto blocks = store_->BlockContacts(c.asn);
    ASSERT_TRUE(blocks);
    std::vector<std::string> emails;
    for (const auto& b : *blocks) emails.push_back(b.Email);
    EXPECT_EQ(emails, c.blocks);
    EXPECT_EQ(LastAudit("network-contact"),
              "AS" + std::to_string(c.asn) + "|" + store::deskAddress(c.email) + " (picked from the registry's)");
  }
  EXPECT_FALSE(s_.stats.contains("browse|asn|30"));
}

// Checks the list before and after settings exist: the counts do not depend on settings, and the
// list does not depend on reports.
TEST_F(DeskOwnersTest, OwnerNetworks) {
  Report("192.0.2.1/32", 64500);
  Report("192.0.2.2/32", 64500);
  // A failed report must not be counted, so this network is missing from the counts and later
  // shows a total of 0.
  Report("192.0.2.3/32", 3215, "", "failed");
  Report("192.0.2.4/32", 64501);
  auto got = Body(Call("handleOwnerNetworks", "GET", "/v1/owner-reports/networks"));
  EXPECT_EQ(got["networks"], json::array());
  EXPECT_EQ(got["counts"], json::parse(R"({"64500":2,"64501":1})"));

  auto geo = testing::MakeGeo(dir_);
  s_.geo = geo.get();
  ASSERT_EQ(SetOwner(64500, R"({"reporting":"off"})").status(), 200);
  ASSERT_EQ(SetOwner(3215, R"({"note":"big"})").status(), 200);
  // The geo data has no name for this network, so its entry must come without the key.
  ASSERT_EQ(SetOwner(64999, R"({"format":"text"})").status(), 200);
  got = Body(Call("handleOwnerNetworks", "GET", "/v1/owner-reports/networks"));
  auto n = got["networks"];
  ASSERT_EQ(n.size(), 3u) << got.dump();
  // The settings were made for 64500 first and 3215 second; the list is ordered by number, not by
  // time.
  EXPECT_EQ(n[0]["asn"], 3215);
  EXPECT_EQ(n[0]["name"], "Orange");
  EXPECT_EQ(n[0]["sent_total"], 0);
  EXPECT_EQ(n[0]["note"], "big");
  EXPECT_EQ(n[1]["asn"], 64500);
  EXPECT_EQ(n[1]["name"], "Example Net");
  EXPECT_EQ(n[1]["reporting"], "off");
  EXPECT_EQ(n[1]["sent_total"], 2);
  EXPECT_EQ(n[1]["updated_by"], "root");
  EXPECT_EQ(n[2]["asn"], 64999);
  EXPECT_FALSE(n[2].contains("name"));
}

// The counts are an object keyed by text: "100" comes before "99", as the
// writer orders a map of texts.
TEST_F(DeskOwnersTest, OwnerNetworkCountsInKeyOrder) {
  Report("192.0.2.1/32", 99);
  Report("192.0.2.2/32", 100);
  Report("192.0.2.3/32", 100);
  Report("192.0.2.4/32", 1000);
  // The order is checked in the raw text, because nlohmann::json sorts the keys of a parsed object
  // itself and would hide a wrong order.
  const std::string body = Call("handleOwnerNetworks", "GET", "/v1/owner-reports/networks").body();
  EXPECT_EQ(Body(Call("handleOwnerNetworks", "GET", "/v1/owner-reports/networks"))["counts"],
            json::parse(R"({"99":1,"100":2,"1000":1})"));
  const size_t a = body.find("\"100\""), b = body.find("\"1000\""), c = body.find("\"99\"");
  // Checking the last position is enough: a missing key gives the largest possible position, which
  // would fail one of the two comparisons below.
  ASSERT_NE(c, std::string::npos) << body;
  EXPECT_LT(a, b) << body;
  EXPECT_LT(b, c) << body;
}

// The same order at the ends of the AS numbers' range, where a number's
// text is a prefix of another's or differs only in its last digit.
TEST_F(DeskOwnersTest, OwnerNetworkCountsInTextOrderAtTheEnds) {
  int n = 0;
  // The numbers are given out of order and include 0 and the largest 32-bit value. Each gets a
  // report on an address of its own.
  for (uint32_t asn : {4294967295u, 9u, 0u, 1000000000u, 429496729u, 99u, 1u, 100u, 10u}) {
    Report("192.0.2." + std::to_string(++n) + "/32", asn);
  }
  // ordered_json keeps the keys as they were written, so the list read from it is the order the
  // handler produced.
  const auto got = nlohmann::ordered_json::parse(
      Call("handleOwnerNetworks", "GET", "/v1/owner-reports/networks").body());
  std::vector<std::string> keys;
  for (const auto& [k, v] : got["counts"].items()) keys.push_back(k);
  // 1, 10, 100 and 1000000000 are equal once padded to ten places, so only their lengths, 1, 2, 3
  // and 10, put them in order. 429496729 pads to 4294967290 and so comes just before 4294967295.
  EXPECT_EQ(keys, (std::vector<std::string>{"0", "1", "10", "100", "1000000000", "429496729",
                                            "4294967295", "9", "99"}));
}

}  // namespace
}  // namespace mw::api
