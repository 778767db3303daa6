// Ban orders, their exception lists and the standing orders, over the real
// loader, store and agent link.
#include <gtest/gtest.h>

#include "api/fleetops_testing.h"
#include "config/fleet.h"
#include "store/agents.h"

namespace mw::api {
namespace {

using testing::FleetOpsTest;

// Drives the ban handlers with Call and checks the exact answer, the stored order and its audit
// line. The first test runs validExcept alone, on a fleet and an enrolled list built by hand; the
// others share the FleetOpsTest fixture with its store, agent link and fixed clock. Orders enter
// through handleBan, or straight into the store with a chosen age when the standing list is under
// test. Case tables run in order on one store, so a query for the newest row speaks of the case
// just sent.
TEST(ValidExcept, Table) {
  config::Fleet f;
  // A group matches by whole path steps: web1 in web/eu/par answers to web, web/eu and web/eu/par,
  // but not to webmail.
  for (auto [name, group] : std::vector<std::pair<std::string, std::string>>{{"web1", "web/eu/par"}, {"m", "a/b"}}) {
    auto a = std::make_shared<config::Agent>();
    a->Name = name;
    a->Group = group;
    f.Agents.push_back(a);
  }
  std::vector<store::Agent> enrolled(2);
  enrolled[0].Hostname = "web1";
  enrolled[1].Hostname = "gone";
  enrolled[1].Revoked = true;
  struct Case {
    // Names are compared with their case, so Web1 is not web1, and a bare "group" without its
    // colon is taken for a server name. Of two bad entries one error is answered: for {"",
    // "nobody"} it is the empty one's.
    std::vector<std::string> except;
    std::string err;
  } cases[] = {
      {{}, ""},
      {{"group:web", "group:web/eu", "group:web/eu/par", "group:a"}, ""},
      {{"gone"}, ""},  // revoked, still on the list
      {{"group:"}, "except: no server carries the group \"\""},
      {{"group:webmail"}, "except: no server carries the group \"webmail\""},
      {{"Web1"}, "except: no server named \"Web1\" is enrolled (a group is written group:<name>)"},
      {{"group"}, "except: no server named \"group\" is enrolled (a group is written group:<name>)"},
      {{"", "nobody"}, "an empty exception means nothing"},
  };
  for (const auto& c : cases) {
    auto st = validExcept(c.except, enrolled, &f);
    EXPECT_EQ(st ? "" : st.error().message(), c.err) << (c.except.empty() ? "" : c.except[0]);
  }
  // Groups come from the fleet, so with none loaded even group:web, accepted in the table above,
  // has to be refused.
  EXPECT_FALSE(validExcept({"group:web"}, enrolled, nullptr));
}

TEST_F(FleetOpsTest, OrdersAndTheirAnswers) {
  // Revoking loose takes it out of the agents a fleet-wide ban lists, yet the third case shows
  // that an order naming it is still accepted.
  ASSERT_TRUE(store_->Revoke("loose", "t", now_));
  struct Case {
    std::string body;
    principal p;
    std::string reply;  // compact: the answer with blanks and line ends gone
    // Stored length of the ban, 0 standing for permanent. 4w is 28 days of 86400 seconds, so
    // 2419200, and 90m is 5400.
    int64_t seconds;
    // Expected audit detail; left empty, it is not checked.
    std::string audit;
  } cases[] = {
      {R"({"value":"10.0.0.1"})", Admin(),
       R"({"agents":["db1","eu1","mail1","web1"],"duration":"permanently","except":null,"fleet":true,)"
       R"("status":"ordered—appliedateachmachine'snextsync,andbyeverymachineenrolledlater","value":"10.0.0.1/32"})",
       0, "permanently on the fleet (db1,eu1,mail1,web1 now, and every machine enrolled later)"},
      {R"({"value":"10.0.0.7/24","duration":"4w","except":["group:web"],"reason":" hands ","report_as":"default"})",
       Admin(),
       R"({"agents":["db1","mail1"],"duration":"for28d","except":["group:web"],"fleet":true,)"
       R"("status":"ordered—appliedateachmachine'snextsync,andbyeverymachineenrolledlater","value":"10.0.0.0/24"})",
       2419200,
       "for 28d on the fleet (db1,mail1 now, and every machine enrolled later) —  hands  (report as default)"},
      {R"({"value":"2001:db8::1","agent":"loose","duration":"90m"})", Admin(),
       R"({"agents":["loose"],"duration":"for1h30m","except":null,"fleet":false,)"
       R"("status":"ordered—appliedateachmachine'snextsync","value":"2001:db8::1/128"})",
       5400, "for 1h30m on loose"},
      {R"({"value":"10.0.0.2","agent":"web1","duration":"500ms","report_as":"nothing"})", Owner({"web1"}),
       R"({"agents":["web1"],"duration":"permanently","except":null,"fleet":false,)"
       R"("status":"ordered—appliedateachmachine'snextsync","value":"10.0.0.2/32"})",
       0, "permanently on web1"},
      {R"({"value":"10.0.0.3","duration":"forever"})", Admin(), "", 0, ""},
      {R"({"value":"10.0.0.4","duration":"permanent"})", Admin(), "", 0, ""},
  };
  for (const auto& c : cases) {
    auto w = Call("handleBan", "POST", "/v1/bans", c.body, c.p);
    ASSERT_EQ(w.status(), 200) << c.body << ": " << w.body();
    // The last two cases carry no reply: they pin that "forever" and "permanent" are both accepted
    // and stored as 0 seconds.
    if (!c.reply.empty()) {
      std::string compact;
      // Blanks inside strings go too, which is why the status sentence in the table is written as
      // one run of letters.
      for (char ch : w.body()) {
        if (ch != ' ' && ch != '\n') compact += ch;
      }
      EXPECT_EQ(compact, c.reply) << c.body;
    }
    // Starts at -1 so that a value left unread can't pass for the 0 of a permanent ban.
    int64_t seconds = -1;
    std::string by, reason, report_as;
    // The highest id is the order of this case, as each accepted call adds one at the end.
    ASSERT_TRUE(store_->db().QueryRow("SELECT seconds, by, reason, report_as FROM orders ORDER BY id DESC LIMIT 1",
                                      {}, seconds, by, reason, report_as));
    EXPECT_EQ(seconds, c.seconds) << c.body;
    EXPECT_EQ(by, c.p.Name);
    if (!c.audit.empty()) {
      std::string detail;
      // Limited to the action 'ban', so that audit rows of other actions, whatever wrote them,
      // don't stand in for this one.
      ASSERT_TRUE(store_->db().QueryRow("SELECT detail FROM audit WHERE action = 'ban' ORDER BY id DESC LIMIT 1", {},
                                        detail));
      EXPECT_EQ(detail, c.audit) << c.body;
    }
  }
  // The trimmed reason is stored; an owner's preset is dropped.
  EXPECT_EQ(Count("SELECT count(*) FROM orders WHERE reason = 'hands' AND report_as = 'default'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM orders WHERE agent = 'web1' AND report_as = ''"), 1);
}

// Each refusal answers its text, and nothing is stored, audited or written.
TEST_F(FleetOpsTest, RefusedOrdersLeaveEverythingAsItWas) {
  struct Case {
    std::string body;
    principal p;
    int status;
    std::string error;
  } cases[] = {
      {R"({"value":"10.0.0.1","bogus":1})", Admin(), 400, "malformed request: json: unknown field \"bogus\""},
      {R"({"value":"10.0.0.1"})", Owner({"web1"}), 403, "name one of your servers (agent)"},
      {R"({"value":"10.0.0.1","agent":"db1"})", Owner({"web1"}), 403, "name one of your servers (agent)"},
      {R"({"value":"10.0.0.300"})", Admin(), 400, "\"10.0.0.300\" is not an address or a range"},
      {R"({"value":"10.0.0.0/33"})", Admin(), 400, "\"10.0.0.0/33\" is not a range"},
      {R"({"value":"0.0.0.0/0"})", Admin(), 400, "0.0.0.0/0 is wider than a ban ever is — ban narrower ranges"},
      {R"({"value":"10.1.2.3/7"})", Admin(), 400, "10.0.0.0/7 is wider than a ban ever is — ban narrower ranges"},
      {R"({"value":"2001:db8::/19"})", Admin(), 400, "2001::/19 is wider than a ban ever is — ban narrower ranges"},
      {R"({"value":"10.0.0.1","duration":"0d"})", Admin(), 400, "duration: invalid duration \"0d\""},
      {R"({"value":"10.0.0.1","duration":"0s"})", Admin(), 400,
       "duration: invalid duration \"0s\" (write 30s, 10m, 2h, 30d or 4w)"},
      {R"({"value":"10.0.0.1","duration":"-5m"})", Admin(), 400,
       "duration: invalid duration \"-5m\" (write 30s, 10m, 2h, 30d or 4w)"},
      {R"({"value":"10.0.0.1","report_as":"nope"})", Admin(), 400, "report_as: no preset named nope"},
      {R"({"value":"10.0.0.1","agent":"web1","except":["db1"]})", Admin(), 400,
       "except goes with a fleet-wide ban (no agent)"},
      {R"({"value":"10.0.0.1","agent":"nobody"})", Admin(), 404, "no such agent enrolled: nobody"},
      {R"({"value":"10.0.0.1","except":["group:nobody"]})", Admin(), 400,
       "except: no server carries the group \"nobody\""},
  };
  // Taken once: every refusal below is held against this same state, so a trace left by one case
  // also shows in those after it.
  const auto before = Snapshot();
  for (const auto& c : cases) {
    auto w = Call("handleBan", "POST", "/v1/bans", c.body, c.p);
    EXPECT_EQ(w.status(), c.status) << c.body << ": " << w.body();
    std::string want = "{\"error\":";
    // Quotes in the expected text must be escaped as the handler's writer does it, since the body
    // is compared byte for byte.
    json::AppendQuoted(want, c.error);
    EXPECT_EQ(w.body(), want + "}\n") << c.body;
    EXPECT_EQ(Snapshot(), before) << c.body;
  }
  // The widest ranges a ban may be.
  for (const char* v : {"10.0.0.0/8", "2001:db8::/20"}) {
    // These two are accepted and do store orders, so they have to come after the comparisons with
    // `before`. One bit wider, /7 and /19, is refused in the table.
    EXPECT_EQ(Call("handleBan", "POST", "/v1/bans", std::string(R"({"value":")") + v + "\"}", Admin()).status(), 200)
        << v;
  }
}

TEST_F(FleetOpsTest, EvidenceLinesKept) {
  std::string lines;
  // 701 single bytes and 161 two-byte characters make 1023 bytes. The next character would take
  // bytes 1024 and 1025, so a cut at 1024 must give it up whole, or the text would end in broken
  // UTF-8.
  std::string raw(701, 'x');  // then two-byte characters, so byte 1024 splits one
  for (int i = 0; i < 700; ++i) raw += "é";
  for (int i = 0; i < 25; ++i) {
    if (!lines.empty()) lines += ",";
    std::string r = i == 1 ? "   " : i == 2 ? raw : "line " + std::to_string(i);
    lines += R"({"at":"2026-01-02T03:04:05Z","raw":")" + r + R"(","fields":{)";
    if (i == 0) {
      lines += R"("a":"1","b":"2","c":"3","d":"4","e":"5","f":"6","g":"7","h":"8","i":"9","j":"10")";
    } else if (i == 3) {
      // Three fields, one rule each: a name of 33 bytes and an empty value are dropped, and a
      // value whose 128th byte is the first half of a two-byte character is cut back to 127 bytes.
      lines += "\"" + std::string(33, 'n') + R"(":"long name","empty":"","v":")" + std::string(127, 'v') + "éé\"";
    }
    lines += "}}";
  }
  auto w = Call("handleBan", "POST", "/v1/bans", R"({"value":"10.0.0.1","agent":"web1","lines":[)" + lines + "]}",
                Admin());
  ASSERT_EQ(w.status(), 200) << w.body();
  auto orders = store_->OrdersFor("10.0.0.1/32", 1);
  ASSERT_TRUE(orders && orders->size() == 1);
  const auto& kept = (*orders)[0].Lines;
  ASSERT_EQ(kept.size(), 19u);  // 20 looked at, the blank one dropped
  // Ten fields were sent and eight stay, a to h.
  EXPECT_EQ(kept[0].Fields.size(), 8u);
  EXPECT_EQ(kept[0].Fields.count("h"), 1u);
  EXPECT_EQ(kept[0].Fields.count("i"), 0u);
  EXPECT_EQ(kept[1].Raw, raw.substr(0, 1023));
  EXPECT_EQ(kept[2].Fields, (std::map<std::string, std::string>{{"v", std::string(127, 'v')}}));
  EXPECT_TRUE(kept[3].Fields.empty());
  EXPECT_EQ(kept.back().Raw, "line 19");
  EXPECT_EQ(kept[0].At, timeutil::ParseRFC3339("2026-01-02T03:04:05Z").value());
}

TEST_F(FleetOpsTest, StandingOrdersByValue) {
  // Writes straight to the store, which lets a test set the age of an order: `ago` is in seconds
  // before now_. A failed insert is reported and gives 0.
  auto order = [&](std::string agent, std::string value, int64_t seconds, std::string by, std::string reason,
                   std::vector<std::string> except, int64_t ago) {
    auto id = store_->AddOrderWithLines(agent, value, seconds, by, reason, "", {}, except,
                                        now_.Add(-std::chrono::seconds(ago)));
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : 0;
  };
  // Three orders on one value, two for the fleet and one for web1. The listing folds them into one
  // row that counts all three but names no agents, as the value is banned everywhere.
  order("", "10.0.0.1/32", 0, "older", "first", {"group:web"}, 300);
  order("web1", "10.0.0.1/32", 3600, "mach", "", {}, 200);
  order("", "10.0.0.1/32", 0, "newer", "second", {}, 100);
  // Two machines, no fleet-wide order: the row names both, newest first, and takes its duration
  // and time from the permanent order on eu1.
  order("db1", "10.0.0.2/32", 90 * 60, "ops", "", {}, 50);
  order("eu1", "10.0.0.2/32", 0, "ops", "", {}, 40);
  order("", "10.0.0.3/32", 0, "recidivism", "", {}, 10);   // the pass's own
  order("", "10.0.0.4/32", 60, "ops", "", {}, 120);         // run out
  auto cancelled = order("", "10.0.0.5/32", 0, "ops", "", {}, 10);
  ASSERT_TRUE(store_->CancelOrders({cancelled}, now_));
  auto w = Call("handleBansList", "GET", "/v1/bans", "", Admin());
  ASSERT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), R"([
  {
    "value": "10.0.0.2/32",
    "everywhere": false,
    "agents": [
      "eu1",
      "db1"
    ],
    "by": "ops",
    "duration": "permanent",
    "created_at": "2027-01-15T07:59:20Z",
    "orders": 2
  },
  {
    "value": "10.0.0.1/32",
    "everywhere": true,
    "by": "older",
    "reason": "first",
    "duration": "permanent",
    "created_at": "2027-01-15T07:55:00Z",
    "orders": 3,
    "except": [
      "group:web"
    ]
  }
]
)");
}

TEST_F(FleetOpsTest, Presets) {
  auto w = Call("handlePresets", "GET", "/v1/presets", "", Admin());
  ASSERT_EQ(w.status(), 200);
  EXPECT_NE(w.body().find("\"name\": \"default\""), std::string::npos) << w.body();
  // Swaps in a fleet without presets. The answer must follow the live configuration and be an
  // empty array, not null.
  link_->Reload(std::make_shared<config::Fleet>());
  EXPECT_EQ(Call("handlePresets", "GET", "/v1/presets", "", Admin()).body(), "[]\n");
}

}  // namespace
}  // namespace mw::api
