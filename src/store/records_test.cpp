/*
 * Checks how text and database rows become records: port lists piece by piece, then one sanction
 * and three orders written with plain SQL and read back through the row readers. The row tests
 * open a fresh store and select the columns in the order the readers expect, since values are
 * matched by position. Much of the data is chosen for its edges, such as times of 0, the largest
 * 32-bit AS number and JSON that does not decode.
 */
#include "store/records.h"

#include <gtest/gtest.h>

#include "store/store_testing.h"

namespace mw::store {
namespace {

using timeutil::Time;

TEST(PortsTest, Pieces) {
  struct Case {
    const char* text;
    std::vector<uint16_t> want;
  } cases[] = {
      {"", {}},
      {"22,443", {22, 443}},
      {"22,,word,70000,-1,80", {22, 80}},
      {"0,65535,65536", {0, 65535}},
      {" 22,+25", {25}},
      {"443", {443}},
  };
  for (const Case& c : cases) EXPECT_EQ(parsePorts(c.text), c.want) << c.text;
}

using RecordsTest = testing::TempDirTest;

TEST_F(RecordsTest, SanctionRows) {
  Store& s = OpenStore();
  // start_at, last_hit and report_at are all 0 here, to show that the same number reads as a real
  // moment in the first and as no time in the other two.
  ASSERT_TRUE(s.db().Exec(
      "INSERT INTO sanctions (id, agent, agent_id, value, ports, rule, threshold, start_at, "
      "end_at, enforced, hits, last_hit, state, report_state, report_at, received_at, country, "
      "asn, as_name, report_score, report_by, city, lifted_by, lift_reason, need, prior) VALUES "
      "(7, 'web1', 3, '192.0.2.1', '22,x,443', 'ssh', '5/1m', 0, 3600, 1, 12, 0, 'lifted', "
      "'sent', 0, 20, 'FR', 4294967295, 'Example', 90, 'controller', 'Paris', 'ann', 'oops', "
      "3, 2)"));
  auto rows = s.db().Query("SELECT " + std::string(kSanctionColumns) + " FROM sanctions");
  ASSERT_TRUE(rows);
  // scanSanction reads the current row, so the cursor has to be stepped onto it first.
  ASSERT_TRUE(*rows->Next());
  Sanction x = scanSanction(*rows);
  EXPECT_EQ(x.ID, 7u);
  EXPECT_EQ(x.Agent, "web1");
  EXPECT_EQ(x.AgentID, 3u);
  EXPECT_EQ(x.Value, "192.0.2.1");
  EXPECT_EQ(x.Ports, (std::vector<uint16_t>{22, 443}));
  EXPECT_EQ(x.Rule, "ssh");
  EXPECT_EQ(x.Threshold, "5/1m");
  EXPECT_EQ(x.Start, Time::Unix(0));  // 1970, not the zero time
  EXPECT_FALSE(x.Start.IsZero());
  EXPECT_EQ(x.End, Time::Unix(3600));
  EXPECT_TRUE(x.Enforced);
  EXPECT_EQ(x.Hits, 12);
  EXPECT_TRUE(x.LastHit.IsZero());
  EXPECT_EQ(x.State, "lifted");
  EXPECT_EQ(x.ReportState, "sent");
  EXPECT_TRUE(x.ReportAt.IsZero());
  EXPECT_EQ(x.ReceivedAt, Time::Unix(20));
  EXPECT_EQ(x.Country, "FR");
  // The largest value of 32 bits; a signed 32-bit step on the way would break it.
  EXPECT_EQ(x.ASN, 4294967295u);
  EXPECT_EQ(x.ASName, "Example");
  EXPECT_EQ(x.ReportScore, 90);
  EXPECT_EQ(x.ReportBy, "controller");
  EXPECT_EQ(x.City, "Paris");
  EXPECT_EQ(x.LiftedBy, "ann");
  EXPECT_EQ(x.LiftReason, "oops");
  EXPECT_EQ(x.Need, 3);
  EXPECT_EQ(x.Prior, 2);
  EXPECT_TRUE(x.Evidence.empty());
  EXPECT_TRUE(x.Targets.empty());
}

TEST_F(RecordsTest, OrderRows) {
  Store& s = OpenStore();
  // The first order has full JSON, with lower-case keys and null Fields in its second line. The
  // second has empty texts. The third has valid JSON of the wrong kind: a time that is no time,
  // and an object where a list belongs.
  ASSERT_TRUE(s.db().ExecScript(
      "INSERT INTO orders (id, agent, value, seconds, by, reason, report_as, created_at, lines, "
      "except_list) VALUES "
      "(1, '', '192.0.2.1', 0, 'recidivism', 'again', 'ssh', 100, "
      "'[{\"At\":\"2026-12-15T17:32:24Z\",\"Raw\":\"line one\",\"Fields\":{\"user\":\"root\"}},"
      "{\"at\":\"2026-12-15T17:32:25+01:00\",\"raw\":\"line two\",\"Fields\":null}]', "
      "'[\"web2\",\"group:edge\"]'),"
      "(2, 'web1', '192.0.2.2', 3600, 'ann', '', '', 200, '', ''),"
      "(3, 'web1', '192.0.2.3', 60, 'ann', '', '', 300, '[{\"At\":\"yesterday\"}]', '{}');"));
  auto rows = s.db().Query(
      "SELECT id, agent, value, seconds, by, reason, report_as, created_at, lines, except_list "
      "FROM orders ORDER BY id");
  ASSERT_TRUE(rows);
  auto orders = scanOrders(*rows);
  // The third order's bad texts must not fail the read or drop its row.
  ASSERT_TRUE(orders) << orders.error().message();
  ASSERT_EQ(orders->size(), 3u);
  const Order& a = (*orders)[0];
  EXPECT_EQ(a.ID, 1u);
  EXPECT_EQ(a.Agent, "");
  EXPECT_EQ(a.By, "recidivism");
  EXPECT_EQ(a.ReportAs, "ssh");
  EXPECT_EQ(a.CreatedAt, Time::Unix(100));
  ASSERT_EQ(a.Lines.size(), 2u);
  EXPECT_EQ(a.Lines[0].At, Time::Unix(1797355944));
  EXPECT_EQ(a.Lines[0].Raw, "line one");
  EXPECT_EQ(a.Lines[0].Fields, (std::map<std::string, std::string>{{"user", "root"}}));
  EXPECT_EQ(a.Lines[1].Raw, "line two");  // keys match without regard to case
  // The offset is taken off: 17:32:25 at +01:00 is 16:32:25 UTC, 3600 seconds before the same
  // clock time in UTC.
  EXPECT_EQ(a.Lines[1].At, Time::Unix(1797355945 - 3600));
  EXPECT_TRUE(a.Lines[1].Fields.empty());
  EXPECT_EQ(a.Except, (std::vector<std::string>{"web2", "group:edge"}));
  EXPECT_EQ((*orders)[1].Seconds, 3600);
  EXPECT_TRUE((*orders)[1].Lines.empty());
  // What does not decode is left empty.
  EXPECT_TRUE((*orders)[2].Lines.empty());
  EXPECT_TRUE((*orders)[2].Except.empty());
}

}  // namespace
}  // namespace mw::store
