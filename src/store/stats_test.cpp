/*
 * These tests fill a store through SQL, let it gather SQLite's planner statistics, and check both
 * that sqlite_stat1 has rows and that the hot statements then get the wanted query plans. Fill
 * writes the rows straight to the store's database, while Plan and StatRows read through the
 * fixture's store_, so a test must put its open store there before calling them. Statistics arrive
 * by three routes: the background pass after opening, the wait inside the first lift, and direct
 * calls to refreshStatistics. Long delays in the options keep the scheduled pass away from tests
 * that need to know which route did the work.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/format.h"
#include "store/store_testing.h"

namespace mw::store {
namespace {

using namespace std::chrono_literals;

// Unix seconds from which the generated times count: sanction i starts at kBase + i * 40, so row 3
// starts at kBase + 120.
constexpr int64_t kBase = 1700000000;
// Also the highest sanction id, as ids run from 1 to this number; the resends below rely on it to
// refer to existing rows.
constexpr int kSanctions = 60000;
// The SQL in Fill writes this number out as i %% 20, so changing it here means changing it there,
// or rows would name machines missing from agents.
constexpr int kMachines = 20;
// A month of bans 40 s apart; the last hours' are still running.
constexpr int64_t kNow = kBase + int64_t{kSanctions} * 40 - 5 * 3600;

// A store of the shape a fleet gives after a month: 20 machines, 15,000
// addresses banned about four times each (a third of the rows fleet copies),
// evidence on a third of the bans, thousands of orders, lifts, resends and
// audit rows.
class StatisticsTest : public testing::TempDirTest {
 protected:
  // The order of the inserts matters: evidence is selected from sanctions, and evidence_fields
  // from evidence, so each needs the one before it filled.
  void Fill(Store& s) {
    auto exec = [&](const std::string& q) {
      // A failed assertion returns from this lambda only: the test is marked as failed, but Fill
      // goes on to its next insert.
      auto w = s.db().Exec(q);
      ASSERT_TRUE(w) << q << ": " << w.error().message();
    };
    // The recursion counts from 0 to kMachines - 1, giving web0 to web19, the same names that i %%
    // 20 yields in the other tables.
    exec(Sprintf("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < %d) "
                 "INSERT INTO agents (hostname, credential_hash, enrolled_at) "
                 "SELECT 'web' || i, 'h', 1 FROM n",
                 kMachines - 1));
    // The doubled %% reaches SQLite as a single %, its remainder operator. Bans last 1 to 48
    // hours, and those ending after kNow are active. Row 10, for example, belongs to web10, has
    // the rule fleet:web11/sshd because 10 % 10 is below 3, and ends 11 hours after its start.
    // Using i as agent_id keeps the key of agent, agent_id and start_at unique.
    exec(Sprintf(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %d), "
        "r(i, agent, value, rule, start_at, end_at) AS (SELECT i, 'web' || (i %% 20), "
        "'203.0.' || (i * 7 %% 60) || '.' || (i * 13 %% 250), "
        "CASE WHEN i %% 10 < 3 THEN 'fleet:web' || ((i + 1) %% 20) || '/sshd' "
        "WHEN i %% 10 = 3 THEN 'nginx' WHEN i %% 10 = 4 THEN 'manual' ELSE 'sshd' END, "
        "%d + i * 40, %d + i * 40 + 3600 * (1 + i %% 48) FROM n) "
        "INSERT INTO sanctions (id, agent, agent_id, value, ports, rule, threshold, start_at, "
        "end_at, enforced, hits, last_hit, state, received_at, country, asn, as_name) "
        "SELECT i, agent, i, value, '22', rule, '5/10m', start_at, end_at, i %% 17 <> 0, 5, "
        "start_at, CASE WHEN end_at > %d THEN 'active' WHEN i %% 31 = 0 THEN 'lifted' "
        "ELSE 'expired' END, start_at, substr('FRDEUSCNRUBR', 1 + 2 * (i %% 6), 2), "
        "64500 + i %% 300, 'Net ' || (i %% 300) FROM r",
        kSanctions, kBase, kBase, kNow));
    // Each chosen sanction gets two rows, for k = 0 and 1: sanction 15 has one at its start with
    // port 50000 and one a second earlier with port 50001. Sanction 12 gets none, since its rule
    // is a fleet copy. This text does not go through Sprintf, hence the single %.
    exec(
        "INSERT INTO evidence (sanction_id, at, raw, src_port) "
        "SELECT id, start_at - k, 'Failed password for admin from ' || value, 50000 + k "
        "FROM sanctions, (SELECT 0 AS k UNION ALL SELECT 1) WHERE id % 3 = 0 "
        "AND rule NOT LIKE 'fleet:%'");
    // The join with three names makes three fields per evidence row, so a sanction with two
    // evidence rows has six.
    exec(
        "INSERT INTO evidence_fields (sanction_id, name, value) "
        "SELECT sanction_id, f.name, CASE f.name WHEN 'src_port' THEN src_port "
        "WHEN 'target' THEN 'sshd' ELSE 'admin' END FROM evidence, "
        "(SELECT 'src_port' AS name UNION ALL SELECT 'target' UNION ALL SELECT 'user') f");
    // Every fourth order names one machine and the others have an empty agent, so the feeds' test
    // of agent = 'web3' OR agent = '' has many rows to match. Every ninth is cancelled at kNow; 0
    // marks an order still standing.
    exec(Sprintf(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
        "INSERT INTO orders (agent, value, seconds, by, reason, created_at, cancelled_at) "
        "SELECT CASE WHEN i %% 4 = 0 THEN 'web' || (i %% 20) ELSE '' END, "
        "'203.0.' || (i * 7 %% 60) || '.' || (i * 13 %% 250), 86400, "
        "CASE WHEN i %% 3 = 0 THEN 'recidivism' ELSE 'ann' END, 'why', %d + i * 800, "
        "CASE WHEN i %% 9 = 0 THEN %d ELSE 0 END FROM n",
        kBase, kNow));
    // The 3000 lifts are spread evenly, 150 to each machine.
    exec(Sprintf(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
        "INSERT INTO lifts (agent, value, by, reason, created_at) "
        "SELECT 'web' || (i %% 20), '203.0.' || (i * 11 %% 60) || '.' || (i * 3 %% 250), "
        "'fleet', 'lifted at its origin', %d + i * 800 FROM n",
        kBase));
    // The + 1 is there because sanction ids start at 1. The last row, 2000, refers to sanction
    // 2000 * 29 + 1 = 58001, still within range.
    exec(Sprintf(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
        "INSERT INTO fleet_resend (seq, sanction_id, queued_at) "
        "SELECT i, i * 29 %% %d + 1, %d + i * 1200 FROM n",
        kSanctions, kBase));
    exec(Sprintf(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
        "INSERT INTO audit (at, who, action, target, detail) "
        "SELECT %d + i * 500, CASE WHEN i %% 2 = 0 THEN 'ann' ELSE 'fleet' END, "
        "CASE WHEN i %% 3 = 0 THEN 'ban' ELSE 'unban' END, '203.0.0.' || (i %% 250), '' FROM n",
        kBase));
  }

  // The details of a statement's plan, one per line.
  // An EXPLAIN reads no table, so a connection plans it on the schema and
  // statistics it last loaded; a statement that reads one first makes it
  // load what changed since, as any of the store's statements would.
  std::string Plan(std::string_view q, sql::Args args = {}) {
    // One lease serves both statements below: the pool could hand the second one another
    // connection, whose schema and statistics were not refreshed by the first.
    auto lease = store_->db().Get();
    EXPECT_TRUE(lease) << lease.error().message();
    if (!lease) return "";
    int64_t tables = 0;
    EXPECT_TRUE((*lease)->QueryRow("SELECT count(*) FROM sqlite_schema", {}, tables));
    // The prefix makes SQLite describe the statement without running it, so UPDATE and DELETE can
    // be passed in and change no row.
    auto rows = (*lease)->Query("EXPLAIN QUERY PLAN " + std::string(q), args);
    EXPECT_TRUE(rows) << q << ": " << rows.error().message();
    std::string out;
    if (!rows) return out;
    EXPECT_TRUE(rows->Each([&](sql::Rows& r) {
      // Column 3 holds the readable detail; the columns before it only place the step in the
      // plan's tree.
      out += r.Text(3);
      out += '\n';
    }));
    return out;
  }

  // SQLite keeps one row per analysed index, or a single one for a table without indexes. A failed
  // query counts as 0 too, which covers a database where sqlite_stat1 does not exist yet because
  // nothing was analysed.
  int64_t StatRows(std::string_view table) {
    int64_t n = 0;
    if (!store_->db().QueryRow("SELECT count(*) FROM sqlite_stat1 WHERE tbl = ?", {table}, n)) {
      return 0;
    }
    return n;
  }
};

TEST_F(StatisticsTest, GatheredAfterOpenAndHotStatementsUseTheirIndexes) {
  Store::Options quiet;
  // Keeps the scheduled pass from running while the tables are being filled.
  quiet.statistics_after = 24h;
  {
    auto s = Store::Open(path_, quiet);
    ASSERT_TRUE(s) << s.error().message();
    Fill(**s);
    ASSERT_TRUE((*s)->Close());
  }

  Store::Options soon;
  // The optimiser's thread finds the pass due on its first turn, so the test need not wait for a
  // schedule.
  soon.statistics_after = 0ms;
  auto s = Store::Open(path_, soon);
  ASSERT_TRUE(s) << s.error().message();
  store_ = std::move(*s);

  std::vector<std::string> tables = {"agents", "audit",  "evidence",    "evidence_fields",
                                     "lifts",  "orders", "sanctions",
                                     "active_addr", "daily"};
  // The pass goes on to every other indexed table with rows: it is over
  // once they have statistics too.
  {
    std::vector<std::string> indexed;
    {
      // In LIKE an underscore matches any character, so it is escaped to leave out just the names
      // starting with sqlite_, SQLite's own tables.
      auto rows = store_->db().Query(
          "SELECT DISTINCT tbl_name FROM sqlite_schema WHERE type = 'index' "
          "AND tbl_name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
      ASSERT_TRUE(rows) << rows.error().message();
      ASSERT_TRUE(rows->Each([&](sql::Rows& r) { indexed.push_back(r.Text(0)); }));
    }
    for (const std::string& t : indexed) {
      // Empty tables are left out: analysing one writes no row, and the loop below would wait for
      // it until the deadline.
      if (std::find(tables.begin(), tables.end(), t) == tables.end() &&
          Count("SELECT count(*) FROM \"" + t + "\"") > 0) {
        tables.push_back(t);
      }
    }
  }
  auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    size_t done = 0;
    // The comparison adds 1 for a table with at least one row and 0 otherwise.
    for (const std::string& t : tables) done += StatRows(t) > 0;
    if (done == tables.size()) break;
    // On a timeout each table is reported with its row count, to show which ones are behind, and
    // the plans are not checked, as they would fail for lack of statistics.
    if (std::chrono::steady_clock::now() > deadline) {
      for (const std::string& t : tables) ADD_FAILURE_AT(__FILE__, __LINE__) << t << " " << StatRows(t);
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
  // Every index of the sanctions table is described.
  EXPECT_EQ(StatRows("sanctions"),
            Count("SELECT count(*) FROM sqlite_schema WHERE type = 'index' "
                  "AND tbl_name = 'sanctions'"));

  // The statements are copies of the store's own, so one changed there must be changed here too.
  // In some of them a + before a column, as in +agent, bars SQLite from using an index for that
  // term.
  struct Case {
    std::string name;
    std::string sql;
    std::vector<std::string> want;  // each a line of the plan
  } cases[] = {
      {"ingest: row by key",
       "SELECT id, end_at, value FROM sanctions WHERE agent = 'web3' AND agent_id = 5 AND "
       "start_at = 9",
       {"SEARCH sanctions USING INDEX sqlite_autoindex_sanctions_1 (agent=? AND agent_id=? AND "
        "start_at=?)"}},
      {"ingest: recidivism order",
       "SELECT by FROM orders WHERE value = '203.0.1.1' AND (agent = 'web3' OR agent = '') "
       "AND created_at <= 5 ORDER BY created_at DESC, id DESC LIMIT 1",
       {"SEARCH orders USING INDEX orders_value (value=? AND created_at<?)"}},
      {"ingest: evidence of a sanction", "DELETE FROM evidence WHERE sanction_id = 5",
       {"SEARCH evidence USING INDEX evidence_sanction (sanction_id=?)"}},
      {"ingest: fields of a sanction", "DELETE FROM evidence_fields WHERE sanction_id = 5",
       {"SEARCH evidence_fields USING INDEX evidence_fields_sanction (sanction_id=?)"}},
      {"counters: latest end of a value",
       "SELECT max(s.end_at) FROM sanctions s WHERE s.value = '203.0.1.1' AND s.state = "
       "'active' AND s.enforced = 1",
       {"SEARCH s USING INDEX sanctions_value (value=?)"}},
      {"counters: bans in force per machine",
       "SELECT agent, COUNT(*) FROM sanctions WHERE state = 'active' AND enforced = 1 AND (rule != 'manual' OR "
       "NOT EXISTS (SELECT 1 FROM list_orders lo WHERE lo.value = sanctions.value)) AND end_at > 5 GROUP BY +agent",
       // By the end, not by walking every sanction in agent order.
       {"end_at>?)", "USE TEMP B-TREE FOR GROUP BY"}},
      {"lift: running sanctions of a machine and value",
       "UPDATE sanctions SET state = 'lifted', lifted_by = 'ann', lift_reason = 'why' "
       "WHERE agent = 'web3' AND value = '203.0.1.1' AND state = 'active' AND end_at > 5",
       {"SEARCH sanctions USING INDEX sanctions_value (value=?)"}},
      {"fleet feed",
       "SELECT id FROM sanctions WHERE id > 5 AND id <= 9 AND +agent IN ('web1', 'web2') "
       "AND +agent <> 'web3' ORDER BY id LIMIT 500",
       {"SEARCH sanctions USING INTEGER PRIMARY KEY (rowid>? AND rowid<?)"}},
      {"fleet copies of a ban",
       "SELECT DISTINCT agent FROM sanctions WHERE value = '203.0.1.1' AND rule = "
       "'fleet:web1/sshd' AND state = 'active' AND end_at > 5 AND agent <> 'web1'",
       {"SEARCH sanctions USING INDEX sanctions_value (value=?)"}},
      {"resends",
       "SELECT s.id, r.seq, EXISTS (SELECT 1 FROM sanctions m WHERE m.agent = 'web3' "
       "AND m.value = s.value AND m.state = 'lifted' AND m.lifted_by <> 'fleet' "
       "AND m.start_at >= s.start_at - 5) FROM fleet_resend r JOIN sanctions s "
       "ON s.id = r.sanction_id WHERE r.seq > 5 AND r.seq <= 9 ORDER BY r.seq LIMIT 500",
       {"SEARCH r USING INTEGER PRIMARY KEY (rowid>? AND rowid<?)",
        "SEARCH s USING INTEGER PRIMARY KEY (rowid=?)",
        "SEARCH m USING INDEX sanctions_value (value=?)"}},
      {"orders feed",
       "SELECT id FROM orders WHERE id > 5 AND (agent = 'web3' OR agent = '') AND "
       "cancelled_at = 0 ORDER BY id LIMIT 500",
       {"SEARCH orders USING INTEGER PRIMARY KEY (rowid>?)"}},
      {"lifts feed",
       "SELECT id, agent, value, by, reason, created_at, withdraw FROM lifts WHERE id > 5 AND "
       "agent = 'web3' ORDER BY id LIMIT 500",
       {"SEARCH lifts USING INDEX lifts_agent (agent=? AND id>?)"}},
      {"orders of a value",
       "SELECT id FROM orders WHERE value = '203.0.1.1' AND cancelled_at = 0 ORDER BY id DESC "
       "LIMIT 20",
       {"SEARCH orders USING INDEX orders_value (value=?)"}},
  };
  for (const Case& c : cases) {
    std::string plan = Plan(c.sql);
    for (const std::string& line : c.want) {
      // The search may begin anywhere in a line but must reach its end, so "end_at>?)" accepts any
      // index whose last condition is end_at.
      EXPECT_NE(plan.find(line + "\n"), std::string::npos)
          << c.name << ": wanted " << line << ", plan:\n"
          << plan;
    }
  }

  // Nothing has changed since: a second pass analyses nothing. A table
  // that has doubled is analysed again.
  auto again = store_->refreshStatistics();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, 0);
  ASSERT_TRUE(store_->db().Exec(
      "INSERT INTO lifts (agent, value, by, reason, created_at) "
      "SELECT agent, value, by, reason, created_at FROM lifts"));
  // The second copy doubles the table again: 3000 lifts became 6000, and now 12000.
  ASSERT_TRUE(store_->db().Exec(
      "INSERT INTO lifts (agent, value, by, reason, created_at) "
      "SELECT agent, value, by, reason, created_at FROM lifts"));
  again = store_->refreshStatistics();
  ASSERT_TRUE(again) << again.error().message();
  // The result counts analysed tables: lifts alone has grown, so the others must be passed over.
  EXPECT_EQ(*again, 1);
}

// A store opened on a database that was never analysed: its first lift
// already runs on the analysed plan, without waiting for the schedule.
TEST_F(StatisticsTest, FirstLiftAfterOpenHasTheAnalysedPlan) {
  const std::string lift =
      "UPDATE sanctions SET state = 'lifted', lifted_by = 'ann', lift_reason = 'why' "
      "WHERE agent = 'web3' AND value = '203.0.1.1' AND state = 'active' AND end_at > 5";
  const std::string analysed = "SEARCH sanctions USING INDEX sanctions_value (value=?)\n";
  Store::Options quiet;
  // With the schedule a day away, the statistics found at the end can only come from the work done
  // at opening.
  quiet.statistics_after = 24h;
  {
    auto s = Store::Open(path_, quiet);
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    Fill(*store_);
    // Shows that filling left the table unanalysed, without which the checks after the lift would
    // prove nothing.
    EXPECT_EQ(StatRows("sanctions"), 0);
    ASSERT_TRUE(store_->Close());
    store_.reset();
  }
  auto s = Store::Open(path_, quiet);
  ASSERT_TRUE(s) << s.error().message();
  store_ = std::move(*s);
  // The checks that follow do not poll, so they hold only if this call returns after the first
  // pass has analysed sanctions.
  auto id = store_->AddLift("web3", "203.0.1.1", "ann", "why", false, timeutil::Time::Unix(kNow, 0));
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_GT(StatRows("sanctions"), 0);
  EXPECT_NE(Plan(lift).find(analysed), std::string::npos) << Plan(lift);
}

TEST_F(StatisticsTest, NewStore) {
  Store::Options quiet;
  quiet.statistics_after = 24h;
  auto s = Store::Open(path_, quiet);
  ASSERT_TRUE(s);
  store_ = std::move(*s);
  // Only meta has rows; once analysed, nothing is stale.
  auto n = store_->refreshStatistics();
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(StatRows("meta"), 1);
  n = store_->refreshStatistics();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  // Stopped before the first table, it does nothing.
  ASSERT_TRUE(
      store_->db().Exec("INSERT INTO audit (at, who, action, target) VALUES (1, 'a', 'b', 'c')"));
  // The callback is asked before a table is analysed. Here audit is due, having a row and no
  // statistics, yet the answer true leaves it alone.
  n = store_->refreshStatistics([] { return true; });
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  n = store_->refreshStatistics();
  ASSERT_TRUE(n);
  // The stopped pass left audit still due, so an uninterrupted one picks it up.
  EXPECT_EQ(*n, 1);
}

}  // namespace
}  // namespace mw::store
