/*
 * Checks the store's ban orders and lifts against a real database in a temporary directory. The
 * tests put rows in through the store's own calls or by plain SQL, then compare what the calls
 * return with what the tables hold. Much of it turns on the cursor feeds: an agent asks for what
 * came after its last id, and the answer must leave out other machines' rows yet still move the
 * cursor past them. The bulk lift is held to the single lift as its model, row by row and commit
 * by commit. Expected ids are often literal, since a newly opened store numbers its rows from 1.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "store/store_testing.h"

namespace mw::store {
namespace {

using timeutil::Time;

// The helpers write through store_, so a test opens the store before it calls one. An ASSERT in a
// void helper leaves only that helper; the test itself runs on with the failure recorded.
class OrdersTest : public testing::TempDirTest {
 protected:
  // Writes the agents row directly, with filler for the credential and the time. Only the name and
  // the revoked flag matter here: steps that spread a lift over the fleet pass revoked machines
  // by.
  void Enrol(const std::string& host, bool revoked = false) {
    ASSERT_TRUE(store_->db().Exec(
        "INSERT INTO agents (hostname, credential_hash, enrolled_at, revoked) VALUES (?, 'h', 1, ?)",
        {host, revoked}));
  }
  // An empty agent makes a fleet-wide order, and zero seconds makes one that doesn't run out. A
  // refused order is recorded as a test failure and gives 0, which is no row's id, so later
  // comparisons with it fail too.
  uint64_t Order(const std::string& agent, const std::string& value, int64_t seconds = 0,
                 const std::string& by = "ann", int64_t at = 1000) {
    auto id = store_->AddOrderWithLines(agent, value, seconds, by, "why", "", {}, {},
                                        Time::Unix(at));
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : 0;
  }
  // Inserts a ban that started at 1 and is enforced, with only the end and the state left to the
  // caller. A test that wants an unenforced ban has to update the row afterwards.
  void Sanction(const std::string& agent, const std::string& value, int64_t end,
                const std::string& state = "active") {
    // Static, so the agent's own id for the ban differs on each call, across tests as well. The
    // table's id is a separate number that the database gives out, and that is the one the tests
    // compare.
    static int n = 0;
    ASSERT_TRUE(store_->db().Exec(
        "INSERT INTO sanctions (agent, agent_id, value, rule, start_at, end_at, enforced, state, "
        "received_at) VALUES (?, ?, ?, 'ssh', 1, ?, 1, ?, 1)",
        {agent, ++n, value, end, state}));
  }
};

TEST_F(OrdersTest, ExceptionsOnlyOnFleetOrders) {
  Store& s = OpenStore();
  // A named machine together with an exception list is a contradiction, so the call must fail
  // before it writes: the orders table stays empty.
  auto refused = s.AddOrderWithLines("web1", "192.0.2.1", 0, "ann", "", "", {}, {"web2"},
                                     Time::Unix(10));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "exceptions go with a fleet-wide order");
  EXPECT_EQ(Count("SELECT count(*) FROM orders"), 0);

  std::vector<EvidenceLine> lines;
  // 25 lines go in, more than the 20 that are kept, so the test sees both the cap and which end is
  // cut.
  for (int i = 0; i < 25; ++i) {
    lines.push_back({Time::Unix(100 + i), "line " + std::to_string(i),
                     i == 0 ? std::map<std::string, std::string>{{"user", "root"}}
                            : std::map<std::string, std::string>{}});
  }
  auto id = s.AddOrderWithLines("", "192.0.2.1", 60, "ann", "why", "preset", lines,
                                {"web2", "group:edge"}, Time::Unix(10));
  ASSERT_TRUE(id) << id.error().message();
  auto got = s.OrdersFor("192.0.2.1", 20);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  const auto& o = got->front();
  EXPECT_EQ(o.ID, *id);
  EXPECT_EQ(o.ReportAs, "preset");
  EXPECT_EQ(o.CreatedAt, Time::Unix(10));
  ASSERT_EQ(o.Lines.size(), 20u);
  EXPECT_EQ(o.Lines[0].Fields.at("user"), "root");
  EXPECT_TRUE(o.Lines[1].Fields.empty());
  EXPECT_EQ(o.Lines[19].Raw, "line 19");
  EXPECT_EQ(o.Lines[19].At, Time::Unix(119));
  EXPECT_EQ(o.Except, (std::vector<std::string>{"web2", "group:edge"}));
  // Looks at the stored JSON itself, as the read side gives an empty map and would not show
  // whether null was written.
  EXPECT_EQ(Count("SELECT count(*) FROM orders WHERE lines LIKE '%\"Fields\":null%'"), 1);
}

TEST_F(OrdersTest, OrdersSinceServesOwnAndFleetOrders) {
  // The ids come out as 1 for A, 2 for B, 3 for the fleet, 4 for the fleet but cancelled, and 5
  // for B. The literal cursors below rest on this order of inserts.
  Store& s = OpenStore();
  uint64_t a1 = Order("A", "192.0.2.1");
  Order("B", "192.0.2.2");
  uint64_t fleet = Order("", "192.0.2.3");
  uint64_t gone = Order("", "192.0.2.4");
  ASSERT_TRUE(s.CancelFleetOrders("192.0.2.4", Time::Unix(2000)));
  Order("B", "192.0.2.5");
  (void)gone;

  auto page = s.OrdersSince("A", 0, 500);
  ASSERT_TRUE(page) << page.error().message();
  // A gets 1 and 3. Order 4 was for the whole fleet too, but a cancelled order is not served.
  ASSERT_EQ(page->Orders.size(), 2u);
  EXPECT_EQ(page->Orders[0].ID, a1);
  EXPECT_EQ(page->Orders[1].ID, fleet);
  EXPECT_EQ(page->Cursor, 5u);  // past B's trailing order: the head

  // At the head: nothing, no query needed.
  auto again = s.OrdersSince("A", 5, 500);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Orders.empty());
  EXPECT_EQ(again->Cursor, 5u);

  // A full page keeps the last id even though the head is further.
  auto full = s.OrdersSince("A", 0, 1);
  ASSERT_TRUE(full);
  ASSERT_EQ(full->Orders.size(), 1u);
  // With a limit of 1 the page ends at order 1. Were the cursor set to the head at 5, A would
  // never be given order 3.
  EXPECT_EQ(full->Cursor, a1);

  // Other machines' rows between the cursor and the head are passed over.
  auto b = s.OrdersSince("B", 0, 500);
  ASSERT_TRUE(b);
  // B's share is 2, 3 and 5: its own two and the fleet order still standing.
  EXPECT_EQ(b->Orders.size(), 3u);
  auto skip = s.OrdersSince("A", 3, 500);
  ASSERT_TRUE(skip);
  // After 3 there are only the cancelled 4 and B's 5. The page is empty, yet the cursor goes to 5
  // so that A doesn't scan the same rows at its next call.
  EXPECT_TRUE(skip->Orders.empty());
  EXPECT_EQ(skip->Cursor, 5u);
}

TEST_F(OrdersTest, OrdersSinceSeesANewOrderAtOnce) {
  Store& s = OpenStore();
  Order("A", "192.0.2.1");
  auto p = s.OrdersSince("A", 0, 500);
  ASSERT_TRUE(p);
  // This first read also leaves the head known as 1, which the next insert has to raise; otherwise
  // a caller at cursor 1 would be told there is nothing new.
  EXPECT_EQ(p->Cursor, 1u);
  // The head memo is fresh, but the insert raised it.
  Order("A", "192.0.2.2");
  auto q = s.OrdersSince("A", p->Cursor, 500);
  ASSERT_TRUE(q);
  ASSERT_EQ(q->Orders.size(), 1u);
  EXPECT_EQ(q->Cursor, 2u);
}

TEST_F(OrdersTest, OrdersInForce) {
  Store& s = OpenStore();
  Order("", "192.0.2.1", 60, "ann", 1000);   // 61 s old at now: ended
  Order("", "192.0.2.2", 120, "ann", 1000);  // running
  // Has no end and is for the fleet, like the others, yet it's missing from the expected values:
  // orders made by "recidivism" are left out of this list.
  Order("", "192.0.2.3", 0, "recidivism", 1000);
  Order("web1", "192.0.2.4", 0, "ann", 1000);
  // 205 orders push the matches over 200, so the default limit has something to cut.
  for (int i = 0; i < 205; ++i) Order("", "198.51.100.1", 0, "ann", 1000);
  // A limit of 0 stands for the default of 200, not for no rows.
  auto all = s.Orders(Time::Unix(1061), 0);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 200u);
  // 1000 is taken as given. The list runs newest first, so the two older values appear only if
  // more than 200 rows come back: 205 and then those two.
  auto few = s.Orders(Time::Unix(1061), 1000);
  ASSERT_TRUE(few);
  std::set<std::string> values;
  for (const auto& o : *few) values.insert(o.Value);
  EXPECT_EQ(values, (std::set<std::string>{"192.0.2.2", "192.0.2.4", "198.51.100.1"}));
  EXPECT_GT(few->front().ID, few->back().ID);
}

// One lift must mark one row out of five near misses. Each of the others differs from the first in
// a single respect: its end, its state, its machine or its value.
TEST_F(OrdersTest, AddLiftMarksOnlyThatMachinesRunningBans) {
  Store& s = OpenStore();
  Enrol("A");
  Sanction("A", "192.0.2.1", 5000);              // running: lifted
  Sanction("A", "192.0.2.1", 500);               // ended before the lift
  Sanction("A", "192.0.2.1", 5000, "expired");   // not active
  Sanction("B", "192.0.2.1", 5000);              // another machine
  Sanction("A", "192.0.2.10", 5000);             // another value
  auto id = s.AddLift("A", "192.0.2.1", "ann", "mistake", true, Time::Unix(1000));
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(Count("SELECT count(*) FROM sanctions WHERE state = 'lifted' AND lifted_by = 'ann' "
                  "AND lift_reason = 'mistake'"),
            1);
  // Count returns the first column of the result, here the id itself, so this says that the marked
  // row is the first one inserted.
  EXPECT_EQ(Count("SELECT id FROM sanctions WHERE state = 'lifted'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM audit WHERE who = 'ann' AND action = 'unban' AND "
                  "target = '192.0.2.1' AND detail = 'on A: mistake' AND at = 1000"),
            1);

  auto page = s.LiftsSince("A", 0, 500);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->Lifts.size(), 1u);
  // The agent's side of the same lift: the feed hands it over with the withdraw flag and the time,
  // and the cursor stands at its id.
  const Lift& l = page->Lifts[0];
  EXPECT_EQ(l.ID, *id);
  EXPECT_EQ(l.Value, "192.0.2.1");
  EXPECT_TRUE(l.Withdraw);
  EXPECT_EQ(l.CreatedAt, Time::Unix(1000));
  EXPECT_EQ(page->Cursor, *id);
}

// Many machines' lifts in transactions of 500: the same rows as AddLift
// would write one by one; a failure keeps the transactions before it.
TEST_F(OrdersTest, AddLiftPairsInBatches) {
  Store& s = OpenStore();
  std::vector<Lift> pairs;
  // 1200 pairs make transactions of 500, 500 and 200, so the last one is a partial batch.
  for (int i = 0; i < 1200; ++i) {
    Sanction("m" + std::to_string(i), "192.0.2.1/32", 5000);
    Sanction("m" + std::to_string(i), "192.0.2.2/32", 5000);  // another value stays
    Lift l;
    l.Agent = "m" + std::to_string(i);
    l.Value = "192.0.2.1/32";
    pairs.push_back(l);
  }
  auto done = s.AddLiftPairs(pairs, "ann", "why", true, Time::Unix(1000));
  ASSERT_TRUE(done.err) << done.err.error().message();
  EXPECT_EQ(done.n, 1200u);
  EXPECT_EQ(Count("SELECT count(*) FROM lifts WHERE withdraw = 1 AND by = 'ann' AND reason = 'why'"), 1200);
  EXPECT_EQ(Count("SELECT count(DISTINCT id) FROM lifts"), 1200);
  EXPECT_EQ(Count("SELECT count(*) FROM sanctions WHERE state = 'lifted' AND lifted_by = 'ann' AND "
                  "value = '192.0.2.1/32'"),
            1200);
  // The 1200 bans on the second value are untouched, which shows that the marking goes by machine
  // and value together.
  EXPECT_EQ(Count("SELECT count(*) FROM sanctions WHERE state = 'active'"), 1200);
  EXPECT_EQ(Count("SELECT count(*) FROM audit WHERE action = 'unban' AND detail = 'on m7: why'"), 1);
  // The agents' cursors see the new lifts at once.
  auto page = s.LiftsSince("m1199", 0, 10);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Lifts.size(), 1u);

  // m700 is in the second batch, pairs 500 to 999. Its failure must undo that whole batch,
  // including m500 to m699, and keep the third from being tried.
  ASSERT_TRUE(store_->db().ExecScript(
      "CREATE TRIGGER refuse BEFORE INSERT ON lifts WHEN NEW.agent = 'm700' BEGIN SELECT RAISE(ABORT, 'no'); END"));
  for (auto& l : pairs) l.Value = "192.0.2.2/32";
  done = s.AddLiftPairs(pairs, "ann", "again", false, Time::Unix(1001));
  EXPECT_FALSE(done.err);
  EXPECT_EQ(done.n, 500u);
  EXPECT_EQ(Count("SELECT count(*) FROM lifts WHERE reason = 'again'"), 500);
  // 1200 bans were still active and the first batch lifted 500 of them, which leaves 700. The
  // withdraw flag is false this time, and the bans are marked all the same.
  EXPECT_EQ(Count("SELECT count(*) FROM sanctions WHERE state = 'active'"), 700);
  // No pairs is a success and not an error.
  EXPECT_TRUE(s.AddLiftPairs({}, "ann", "", false, Time::Unix(1002)).err);
}

// Every row of the tables a lift writes, in id order, column by column.
std::string Dump(Store& s) {
  std::string out;
  // The tables go beyond sanctions, lifts and audit, so that side effects on derived rows and on
  // stored counters are compared as well.
  for (const char* table : {"sanctions", "lifts", "audit", "active_addr", "daily", "meta"}) {
    out += std::string("== ") + table + "\n";
    auto rows = s.db().Query(std::string("SELECT * FROM ") + table + " ORDER BY 1");
    EXPECT_TRUE(rows) << table;
    if (!rows) continue;
    EXPECT_TRUE(rows->Each([&](sql::Rows& r) {
      // The column name goes before each value, so a mismatch in the test output shows which
      // column differs.
      for (int c = 0; c < r.ColumnCount(); ++c)
        out += std::string(r.ColumnName(c)) + "=" + r.Text(c) + " ";
      out += "\n";
    }));
  }
  return out;
}

// The batched marking against AddLift pair by pair, over many machines and
// values in mixed order: the same rows, and the hook told of the same rows
// once per transaction of 500.
TEST_F(OrdersTest, AddLiftPairsWritesWhatAddLiftWould) {
  // The moment of the lift. Bans in the fixture that end at exactly 1000 count as run out by then
  // and must stay active in the table, unmarked.
  const Time at = Time::Unix(1000);
  // Values that share a prefix ("192.0.2.1/32", "192.0.2.10/32") too.
  auto valueOf = [](int v) {
    return v % 3 == 2 ? "2001:db8::" + std::to_string(v) : "192.0.2." + std::to_string(v) + "/32";
  };
  // Fills a store with the same rows each time, ids included, so that two stores can be compared
  // as text.
  auto fill = [&](Store& s) {
    int64_t id = 0;
    auto row = [&](const std::string& agent, const std::string& value, const std::string& rule,
                   int64_t end, const std::string& state, int enforced) {
      ++id;
      // The start is 900 less id % 13, so it doesn't follow the id: id 12 starts at 888 and id 13
      // at 900. Marking that took rows in order of start would then show up in the ids the hook
      // hears.
      ASSERT_TRUE(
          s.db().Exec("INSERT INTO sanctions (id, agent, agent_id, value, rule, start_at, end_at, "
                      "enforced, state, received_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 1)",
                      {id, agent, id, value, rule, 900 - id % 13, end, enforced, state}));
    };
    for (int v = 0; v < 30; ++v) {
      const std::string value = valueOf(v);
      for (int m = 0; m < 40; ++m) {
        const std::string agent = "m" + std::to_string(m);
        // As 7m leaves the same remainder as m, the case is (m + 3v) % 6: machines 0 to 5 on value
        // 0 meet cases 0 to 5, and on value 1 machine 0 begins at case 3. Each value thus has all
        // six kinds among its 40 machines.
        switch ((m * 7 + v * 3) % 6) {
          case 0:
            break;  // not held
          case 1:
            row(agent, value, "ssh", 5000, "active", 1);
            break;
          case 2:  // one running, one run out
            row(agent, value, "ssh", 5000, "active", 1);
            row(agent, value, "ssh", 1000, "active", 1);
            break;
          case 3:  // lifted before; a copy of another machine's ban
            row(agent, value, "ssh", 5000, "lifted", 1);
            row(agent, value, "fleet:web1/ssh", 5000, "active", 1);
            break;
          case 4:  // two running, one not enforced
            row(agent, value, "http", 6000, "active", 0);
            row(agent, value, "ssh", 5000, "active", 1);
            break;
          default:  // expired
            row(agent, value, "ssh", 4000, "expired", 1);
        }
      }
    }
  };
  std::vector<Lift> pairs;
  for (int v = 0; v < 30; ++v) {
    for (int m = 0; m < 40; ++m) {
      Lift l;
      l.Agent = "m" + std::to_string(m);
      l.Value = valueOf(v);
      pairs.push_back(l);
    }
  }
  // Repeats pairs 0, 37, 74 and so on to 703. The second lift of a pair finds its bans already
  // marked, but it still writes a lift row of its own.
  for (int i = 0; i < 20; ++i) pairs.push_back(pairs[static_cast<size_t>(i * 37)]);  // named twice
  for (int i = 0; i < 10; ++i) {  // machines that hold nothing
    Lift l;
    l.Agent = "gone" + std::to_string(i);
    l.Value = "192.0.2.1/32";
    pairs.push_back(l);
  }
  // A fixed seed repeats the same order from run to run. Both stores work through the one shuffled
  // list, so their lift ids can match.
  std::mt19937 shuffle(7);
  std::shuffle(pairs.begin(), pairs.end(), shuffle);
  // 30 values by 40 machines, 20 repeats and 10 unknown machines.
  ASSERT_EQ(pairs.size(), 1230u);

  // One by one, gathering what the hook hears per transaction of 500.
  auto one = Store::Open(dir_ + "/one/controller.db");
  ASSERT_TRUE(one) << one.error().message();
  fill(**one);
  // One group for each batch of the bulk call: 500, 500 and 230 pairs.
  std::vector<std::vector<uint64_t>> heard_one(3);
  std::vector<std::string> rows_one;
  // Declared outside the loop because the hook reads it: while pair 500 is being lifted, 500 / 500
  // puts what is heard in the second group.
  size_t at_pair = 0;
  (*one)->SetOnCommit(this, [&](const SanctionsCommit& c) {
    for (const auto& x : c.Rows) {
      heard_one[at_pair / 500].push_back(x.ID);
      rows_one.push_back(x.Agent + " " + x.Value + " " + x.State + " " + x.LiftedBy + " " +
                         x.LiftReason);
    }
  });
  for (; at_pair < pairs.size(); ++at_pair) {
    ASSERT_TRUE(
        (*one)->AddLift(pairs[at_pair].Agent, pairs[at_pair].Value, "ann", "why", true, at));
  }
  (*one)->ClearOnCommit(this);

  Store& s = OpenStore();
  fill(s);
  std::vector<std::vector<uint64_t>> heard;
  std::vector<std::string> rows;
  std::vector<uint64_t> heads;
  // Opens a new group at each commit, so the number of groups is itself checked: an extra or a
  // missing call would make heard differ from heard_one.
  s.SetOnCommit(this, [&](const SanctionsCommit& c) {
    heard.emplace_back();
    for (const auto& x : c.Rows) {
      heard.back().push_back(x.ID);
      rows.push_back(x.Agent + " " + x.Value + " " + x.State + " " + x.LiftedBy + " " +
                     x.LiftReason);
    }
    heads.push_back(c.Head);
  });
  auto done = s.AddLiftPairs(pairs, "ann", "why", true, at);
  // The hook holds references to this test's locals, so it's taken off once the writes are over.
  s.ClearOnCommit(this);
  ASSERT_TRUE(done.err) << done.err.error().message();
  // The number counts pairs dealt with, not bans marked; pairs that found nothing to mark are in
  // it too.
  EXPECT_EQ(done.n, pairs.size());

  // Ids, times, audit text and derived tables must all be the same, not just the set of lifted
  // bans.
  EXPECT_EQ(Dump(s), Dump(**one));
  EXPECT_EQ(heard, heard_one);
  EXPECT_EQ(rows, rows_one);
  EXPECT_GT(rows.size(), 300u);
  // Three commits, each with the highest sanction id as its head. Lifts change sanctions but add
  // none, so the head doesn't move between them.
  EXPECT_EQ(heads, (std::vector<uint64_t>(
                       3, static_cast<uint64_t>(Count("SELECT max(id) FROM sanctions")))));
  // The fixture had each kind: marked, copies marked but not told, run out.
  EXPECT_GT(Count("SELECT count(*) FROM sanctions WHERE state = 'lifted' AND lifted_by = 'ann'"),
            300);
  EXPECT_GT(Count("SELECT count(*) FROM sanctions WHERE lifted_by = 'ann' AND rule LIKE 'fleet:%'"),
            0);
  // Bans that had run out by the time of the lift keep their active state; the lift didn't touch
  // them.
  EXPECT_GT(Count("SELECT count(*) FROM sanctions WHERE state = 'active' AND end_at <= 1000"), 0);
  (void)(*one)->Close();
}

TEST_F(OrdersTest, InForceForValue) {
  Store& s = OpenStore();
  Sanction("a", "192.0.2.1/32", 5000);
  Sanction("b", "192.0.2.1/32", 5000, "lifted");
  Sanction("c", "192.0.2.1/32", 900);   // run out at 1000
  Sanction("d", "192.0.2.1/32", 5000);
  Sanction("e", "192.0.2.10/32", 5000);
  // Sanction writes enforced as 1, so d is changed here. It would otherwise be in force, and it
  // now shows that unenforced bans are left out.
  ASSERT_TRUE(store_->db().Exec("UPDATE sanctions SET enforced = 0 WHERE agent = 'd'"));
  Sanction("f", "192.0.2.1/32", 5000);
  auto got = s.InForceForValue("192.0.2.1/32", Time::Unix(1000));
  ASSERT_TRUE(got) << got.error().message();
  std::vector<std::string> agents;
  for (const auto& x : *got) agents.push_back(x.Agent);
  EXPECT_EQ(agents, (std::vector<std::string>{"f", "a"}));  // same start: highest id first
}

TEST_F(OrdersTest, LiftsSinceNeverServesFleetWideLifts) {
  Store& s = OpenStore();
  ASSERT_TRUE(s.db().ExecScript(
      "INSERT INTO lifts (agent, value, by, created_at) VALUES "
      "('', '192.0.2.1', 'x', 1), ('A', '192.0.2.2', 'x', 1), ('B', '192.0.2.3', 'x', 1);"));
  // A limit of 0 still returns rows, so it stands for a default here as well.
  auto page = s.LiftsSince("A", 0, 0);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->Lifts.size(), 1u);
  EXPECT_EQ(page->Lifts[0].Value, "192.0.2.2");
  // The cursor goes past B's lift 3 although A was served only lift 2.
  EXPECT_EQ(page->Cursor, 3u);
  auto fleet = s.LiftsSince("", 0, 0);
  ASSERT_TRUE(fleet);
  EXPECT_EQ(fleet->Lifts.size(), 1u);  // only a caller naming no machine asks for ''
}

TEST_F(OrdersTest, RepairFleetLiftsSpreadsThemPerMachine) {
  Store& s = OpenStore();
  Enrol("A");
  Enrol("B");
  Enrol("C");
  Enrol("D", true);
  ASSERT_TRUE(s.db().ExecScript(
      "INSERT INTO lifts (agent, value, by, created_at) VALUES "
      "('', '192.0.2.1', 'x', 1), ('', '192.0.2.2', 'x', 1), ('', '192.0.2.1', 'y', 2);"));
  auto n = s.RepairFleetLifts(Time::Unix(50));
  ASSERT_TRUE(n) << n.error().message();
  // Two values for each of the three machines A, B and C. Were the repeated value not merged it
  // would be 9.
  EXPECT_EQ(*n, 6);
  EXPECT_EQ(Count("SELECT count(*) FROM lifts WHERE agent = ''"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM lifts WHERE by = 'lists' AND "
                  "reason = 'fleet lifts redistributed per machine' AND created_at = 50"),
            6);
  EXPECT_EQ(Count("SELECT count(*) FROM lifts WHERE agent = 'D'"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM audit WHERE target = '6 lifts' AND who = 'lists'"), 1);
  // The memo was made stale: A's next sync sees its new lifts.
  auto page = s.LiftsSince("A", 0, 500);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Lifts.size(), 2u);

  // The first run removed the fleet-wide rows, so a second finds no work and reports 0.
  auto none = s.RepairFleetLifts(Time::Unix(60));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
}

TEST_F(OrdersTest, LiftsForLimits) {
  Store& s = OpenStore();
  // 210 rows, more than the largest limit accepted, so a full page is always possible.
  for (int i = 0; i < 210; ++i) {
    ASSERT_TRUE(s.db().Exec(
        "INSERT INTO lifts (agent, value, by, created_at) VALUES ('A', '192.0.2.1', 'x', ?)", {i}));
  }
  struct Case {
    int limit;
    size_t want;
  } cases[] = {{0, 50}, {500, 50}, {-1, 50}, {200, 200}, {7, 7}};
  // A limit out of range falls back to 50 and is not cut to the nearest bound: 500 gives 50, not
  // 200. The newest lift comes first whatever the limit.
  for (const Case& c : cases) {
    auto got = s.LiftsFor("192.0.2.1", c.limit);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), c.want) << c.limit;
    EXPECT_EQ(got->front().ID, 210u);
  }
}

TEST_F(OrdersTest, ListOrdersAreListedCountedAndWithdrawn) {
  Store& s = OpenStore();
  Enrol("A");
  Enrol("B");
  Enrol("C");
  Enrol("R", true);
  uint64_t fleet_order = Order("", "203.0.113.0/24");
  // A second fleet order on the same value which no list row points to. Withdrawing the list's
  // block must cancel this one too.
  Order("", "203.0.113.0/24");
  uint64_t a_order = Order("A", "198.51.100.7");
  uint64_t b_order = Order("B", "198.51.100.7");
  ASSERT_TRUE(s.db().Exec(
      "INSERT INTO list_orders (list, agent, value, order_id) VALUES "
      "('tor', '', '203.0.113.0/24', ?), ('spam', 'A', '198.51.100.7', ?), "
      "('spam', 'B', '198.51.100.7', ?)",
      {fleet_order, a_order, b_order}));

  auto all = s.ListOrders("");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  // Sorted by list and then by machine, which is what makes the fixed indexes below valid.
  EXPECT_EQ((*all)[0].List, "spam");
  EXPECT_EQ((*all)[0].Agent, "A");
  EXPECT_EQ((*all)[1].Agent, "B");
  EXPECT_EQ((*all)[2].List, "tor");
  EXPECT_EQ((*all)[2].OrderID, fleet_order);
  auto tor = s.ListOrders("tor");
  ASSERT_TRUE(tor);
  ASSERT_EQ(tor->size(), 1u);
  auto count = s.ListBlockCount();
  ASSERT_TRUE(count);
  // Three rows give 2, because the value blocked on both A and B counts once.
  EXPECT_EQ(*count, 2);

  // Prime the memos so that staleness matters.
  ASSERT_TRUE(s.LiftsSince("A", 0, 500));
  ASSERT_TRUE(s.OrdersSince("A", 0, 500));

  ASSERT_TRUE(s.WithdrawListOrders(*tor, "lists", "list tor no longer blocks it", Time::Unix(70)));
  // A fleet-wide row turns into one lift for each enrolled machine that isn't revoked: A, B and C,
  // but not R.
  EXPECT_EQ(Count("SELECT count(*) FROM lifts WHERE value = '203.0.113.0/24'"), 3);
  EXPECT_EQ(Count("SELECT count(*) FROM orders WHERE value = '203.0.113.0/24' AND "
                  "cancelled_at = 70"),
            2);
  // Only the row that was passed in goes; the two of the other list stay.
  EXPECT_EQ(Count("SELECT count(*) FROM list_orders"), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM audit WHERE target = '3 lifts' AND "
                  "detail = 'list tor no longer blocks it'"),
            1);
  auto lifts = s.LiftsSince("A", 0, 500);
  ASSERT_TRUE(lifts);
  EXPECT_EQ(lifts->Lifts.size(), 1u);

  // A row that names a machine is withdrawn there alone. B has the same value from the same list
  // and keeps its order, with cancelled_at still 0.
  std::vector<ListOrder> one{(*all)[0]};
  ASSERT_TRUE(s.WithdrawListOrders(one, "lists", "list spam no longer blocks it", Time::Unix(80)));
  EXPECT_EQ(Count("SELECT count(*) FROM lifts WHERE value = '198.51.100.7' AND agent = 'A'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM lifts WHERE value = '198.51.100.7'"), 1);
  EXPECT_EQ(Count("SELECT cancelled_at FROM orders WHERE id = " + std::to_string(a_order)), 80);
  EXPECT_EQ(Count("SELECT cancelled_at FROM orders WHERE id = " + std::to_string(b_order)), 0);

  int64_t audits = Count("SELECT count(*) FROM audit");
  // With nothing to withdraw, the call succeeds and leaves no audit row behind.
  ASSERT_TRUE(s.WithdrawListOrders({}, "lists", "nothing", Time::Unix(90)));
  EXPECT_EQ(Count("SELECT count(*) FROM audit"), audits);
}

}  // namespace
}  // namespace mw::store
