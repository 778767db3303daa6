// The store's side of the repeat-offender pass at fleet scale: the lean
// ledger read against the plain one, orders written in batches, and the
// per-value reads of the move to the sharing.
#include <gtest/gtest.h>

#include "store/store_testing.h"

namespace mw::store {
namespace {

using timeutil::Time;

// The tests' present moment; the helpers take their times as offsets from it.
constexpr int64_t kT = 1'700'000'000;

class RepeatOffendersTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    OpenStore();
  }
  Store& s() { return *store_; }
  // Both start and end are offsets from kT, so end is a moment and not a length: an end of -5 is a
  // ban already over.
  void Ban(std::string_view agent, std::string_view value, std::string_view rule, int64_t start,
           int64_t end, std::string_view state = "active") {
    ASSERT_TRUE(
        s().db().Exec("INSERT INTO sanctions (agent, agent_id, value, rule, start_at, end_at, "
                      "enforced, state, received_at) "
                      "VALUES (?, ?, ?, ?, ?, ?, 1, ?, ?)",
                      {agent, ++n_, value, rule, kT + start, kT + end, state, kT}));
  }
  // Goes through the store's own writer, so exceptions are stored in its form. A cancelled value
  // other than 0 is an offset from kT, and the order is cancelled in a second step; 0 leaves it
  // standing.
  uint64_t Order(std::string_view agent, std::string_view value, int64_t seconds,
                 std::string_view by, int64_t at, std::vector<std::string> except = {},
                 int64_t cancelled = 0) {
    auto id = s().AddOrderWithLines(agent, value, seconds, by, "why", "", {}, except,
                                    Time::Unix(kT + at));
    EXPECT_TRUE(id) << id.error().message();
    if (cancelled) {
      EXPECT_TRUE(s().CancelOrders({*id}, Time::Unix(kT + cancelled)));
    }
    return id ? *id : 0;
  }
  void Lift(std::string_view agent, std::string_view value, std::string_view by, int64_t at) {
    ASSERT_TRUE(
        s().db().Exec("INSERT INTO lifts (agent, value, by, created_at) VALUES (?, ?, ?, ?)",
                      {agent, value, by, kT + at}));
  }
  int64_t n_ = 0;
};

// The lean read holds what the plain ledger holds, without lines.
TEST_F(RepeatOffendersTest, TheBookHoldsWhatTheLedgerHolds) {
  // Permanent, so in force for both reads, but made long before the span and thus missing from
  // LastOrder. Its exceptions let the comparison below cover that field too.
  Order("", "10.0.0.1", 0, "recidivism", -999999, {"group:web", "m9"});
  Order("a", "10.0.0.1", 0, "op", -10, {}, -5);  // cancelled
  Order("a", "10.0.0.1", 100, "op", -50);
  Order("a", "10.0.0.2", 100, "recidivism", -200);  // ended
  // This order and the next share value and machine: two entries among the active orders, but one
  // in LastOrder, with the later time of -10.
  Order("b", "10.0.0.2", 100, "recidivism", -10);
  Order("b", "10.0.0.2", 100, "recidivism", -20);
  Order("", "10.0.0.3", 0, "recidivism", -30);
  Lift("a", "10.0.0.1", "op", -5);
  Lift("a", "10.0.0.1", "op", -8);
  Lift("b", "10.0.0.1", "recidivism", -3);
  Lift("c", "10.0.0.4", "op", -400);  // before the span
  const Time now = Time::Unix(kT), since = Time::Unix(kT - 300);
  auto plain = s().RecidivismLedger(since, since, now);
  auto lean = s().RecidivismBook(since, since, now);
  ASSERT_TRUE(plain && lean);
  std::map<std::string, std::vector<std::tuple<uint64_t, std::string, std::vector<std::string>>>>
      active;
  // Groups the flat list by value, as the plain ledger does. Both sides are read by id, so the
  // orders within a value can be compared place by place.
  for (const auto& o : lean->Active) active[o.Value].emplace_back(o.ID, o.Agent, o.Except);
  // Equal sizes catch a value that only the lean read has; the loop over the plain ledger would
  // miss it.
  ASSERT_EQ(active.size(), plain->Active.size());
  for (const auto& [value, orders] : plain->Active) {
    ASSERT_EQ(active[value].size(), orders.size()) << value;
    for (size_t i = 0; i < orders.size(); ++i) {
      EXPECT_EQ(active[value][i], std::make_tuple(orders[i].ID, orders[i].Agent, orders[i].Except))
          << value;
    }
  }
  // Turns the list into the ledger's form, with the same keys and times, so that whole maps can be
  // compared.
  auto keyed = [](const std::vector<RecidivismBook::Latest>& l) {
    std::map<std::string, Time> out;
    for (const auto& x : l) out[LedgerKey(x.Value, x.Agent)] = Time::Unix(x.At).UTC();
    return out;
  };
  EXPECT_EQ(keyed(lean->LastOrder), plain->LastOrder);
  EXPECT_EQ(keyed(lean->LastLift), plain->LastLift);
  // The three are the second value on a and on b, and the third value for the fleet. The map
  // comparison alone would not show a pair listed twice, since the map would merge it.
  EXPECT_EQ(lean->LastOrder.size(), 3u);
  EXPECT_EQ(lean->LastLift.size(), 1u);
}

// Each order as AddOrderWithLines writes it; a refusal stops there, keeping
// the transactions before it.
TEST_F(RepeatOffendersTest, OrdersInBatches) {
  std::vector<EvidenceLine> lines;
  // More lines than the 20 an order keeps, so the cut has to be the same in both writers.
  for (int i = 0; i < 25; ++i)
    lines.push_back({Time::Unix(kT + i).UTC(), "line " + std::to_string(i), {{"k", "v"}}});
  // These two orders are the pattern; the batch then writes the same two again.
  ASSERT_TRUE(s().AddOrderWithLines("web1", "192.0.2.1/32", 60, "ann", "why", "preset", lines, {},
                                    Time::Unix(kT)));
  ASSERT_TRUE(s().AddOrderWithLines("", "192.0.2.2/32", 0, "bob", "", "", {}, {"group:web"},
                                    Time::Unix(kT)));
  // The type needs its namespace here, because the fixture's own Order method hides the plain
  // name.
  std::vector<store::Order> batch(2);
  batch[0].Agent = "web1";
  batch[0].Value = "192.0.2.1/32";
  batch[0].Seconds = 60;
  batch[0].By = "ann";
  batch[0].Reason = "why";
  batch[0].ReportAs = "preset";
  batch[0].Lines = lines;
  batch[1].Value = "192.0.2.2/32";
  batch[1].By = "bob";
  batch[1].Except = {"group:web"};
  auto w = s().AddOrders(batch, Time::Unix(kT));
  ASSERT_TRUE(w.err) << w.err.error().message();
  EXPECT_EQ(w.n, 2u);
  // Joins the columns of each row into one text so that rows compare as a whole. The id is left
  // out, as it differs between the two writers' rows.
  auto rows = [&](int64_t first) {
    std::vector<std::string> out;
    auto r = s().db().Query(
        "SELECT agent || '|' || value || '|' || seconds || '|' || by || '|' || reason || '|' || "
        "report_as || '|' || "
        "created_at || '|' || lines || '|' || except_list || '|' || cancelled_at FROM orders WHERE "
        "id > ? ORDER BY id",
        {first});
    EXPECT_TRUE(r);
    (void)r->Each([&](sql::Rows& x) { out.push_back(x.Text(0)); });
    return out;
  };
  auto all = rows(0);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[2], all[0]);
  EXPECT_EQ(all[3], all[1]);
  // The cursor feed sees the batch.
  auto page = s().OrdersSince("web1", 0, 10);
  ASSERT_TRUE(page);
  // Two orders name web1 and two are for the whole fleet, so all four reach that machine.
  EXPECT_EQ(page->Orders.size(), 4u);

  // 1,200 orders, the 701st refused: the first transaction of 500 stays.
  ASSERT_TRUE(s().db().Exec("DELETE FROM orders"));
  std::vector<store::Order> many(1200);
  for (size_t i = 0; i < many.size(); ++i) {
    many[i].Agent = "m" + std::to_string(i);
    many[i].Value = "10.0.0.1/32";
    many[i].By = "recidivism";
  }
  // Index 700 lies in the second batch, from 500 to 999. The 200 orders inserted before it in that
  // transaction must vanish with it, and the third batch is never begun.
  many[700].Except = {"m1"};  // exceptions on a machine order
  w = s().AddOrders(many, Time::Unix(kT));
  ASSERT_FALSE(w.err);
  EXPECT_EQ(w.err.error().message(), "exceptions go with a fleet-wide order");
  EXPECT_EQ(w.n, 500u);
  EXPECT_EQ(Count("SELECT count(*) FROM orders"), 500);
  many[700].Except.clear();
  // Now the database itself refuses an order, the last of the second batch, so 499 inserts are
  // undone.
  ASSERT_TRUE(
      s().db().ExecScript("CREATE TRIGGER no_m999 BEFORE INSERT ON orders WHEN NEW.agent = 'm999' "
                          "BEGIN SELECT RAISE(ABORT, 'no'); END"));
  w = s().AddOrders(many, Time::Unix(kT));
  ASSERT_FALSE(w.err);
  // n counts this call alone, while the table also holds the 500 rows of the call before.
  EXPECT_EQ(w.n, 500u);
  EXPECT_EQ(Count("SELECT count(*) FROM orders"), 1000);
  // Nothing to write is a success.
  EXPECT_TRUE(s().AddOrders({}, Time::Unix(kT)).err);
}

TEST_F(RepeatOffendersTest, PerValueReads) {
  // On machine a the ssh ban ends at 200 and the fleet ban at 500; the smtp ban would end later
  // still but is lifted. So the fleet rule is expected for a.
  Ban("a", "10.0.0.1/32", "ssh", -100, 200);
  Ban("a", "10.0.0.1/32", "fleet:recidivism", -100, 500);
  Ban("a", "10.0.0.1/32", "smtp", -100, 900, "lifted");
  Ban("b", "10.0.0.1/32", "manual", -100, 90);
  Ban("c", "10.0.0.1/32", "ssh", -100, -5);  // ended
  Ban("d", "10.0.0.2/32", "ssh", -100, 100);
  auto rules = s().ActiveRulesOf("10.0.0.1/32", Time::Unix(kT));
  ASSERT_TRUE(rules);
  // Fleet and manual rules are reported here, though RecidivismCandidates does not count them.
  EXPECT_EQ(*rules,
            (std::map<std::string, std::string>{{"a", "fleet:recidivism"}, {"b", "manual"}}));
  // As ActiveRuleOn answers machine by machine.
  for (const char* m : {"a", "b", "c"}) {
    auto one = s().ActiveRuleOn(m, "10.0.0.1/32", Time::Unix(kT));
    // A machine without an active ban is missing from the map, where ActiveRuleOn gives an empty
    // text.
    EXPECT_EQ(rules->contains(m) ? rules->at(m) : "", *one) << m;
  }

  Order("", "10.0.0.1/32", 0, "op", -50);
  Order("b", "10.0.0.1/32", 0, "op", -50);
  auto fleet = s().ActiveFleetOrders(Time::Unix(kT));
  ASSERT_TRUE(fleet);
  // The order for machine b has the same value and is in force, but it is not fleet-wide.
  ASSERT_EQ(fleet->size(), 1u);
  EXPECT_EQ((*fleet)[0].Agent, "");

  Lift("b", "10.0.0.1/32", "op", -10);
  // One of this machine's lifts lies before the bound of -10 and one after it; the later one is
  // enough to name the machine.
  Lift("a", "10.0.0.1/32", "op", -20);
  Lift("a", "10.0.0.1/32", "op", -5);
  Lift("c", "10.0.0.2/32", "op", -5);
  auto after = s().LiftedAfter("10.0.0.1/32", Time::Unix(kT - 10));
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, std::vector<std::string>{"a"});  // b's is not after
  for (const char* m : {"a", "b", "c"}) {
    // The single-machine query has to agree in each case, also for b, whose lift falls exactly on
    // the bound, and for c, whose lift is of another value.
    EXPECT_EQ(*s().LiftedSince(m, "10.0.0.1/32", Time::Unix(kT - 10)),
              std::find(after->begin(), after->end(), m) != after->end())
        << m;
  }
}

}  // namespace
}  // namespace mw::store
