// The two triggers on sanctions keep active_addr and daily right.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "store/store_testing.h"

namespace mw::store {
namespace {

class CountersTest : public testing::TempDirTest {
 protected:
  struct Ban {
    std::string agent = "web1";
    std::string value = "192.0.2.1";
    std::string rule = "ssh";
    int64_t start = 86400 * 10 + 5;
    int64_t end = 90000 * 10;
    int enforced = 1;
    std::string country = "FR";
    std::string city = "Paris";
    int64_t asn = 64500;
    std::string as_name = "Example";
  };

  int64_t Insert(const Ban& b) {
    auto w = store_->db().Exec(
        "INSERT INTO sanctions (agent, agent_id, value, rule, start_at, end_at, enforced, "
        "received_at, country, city, asn, as_name) VALUES (?, ?, ?, ?, ?, ?, ?, 1, ?, ?, ?, ?)",
        {b.agent, ++next_id_, b.value, b.rule, b.start, b.end, b.enforced, b.country, b.city, b.asn,
         b.as_name});
    EXPECT_TRUE(w) << w.error().message();
    return w ? w->last_id : 0;
  }
  void Update(const std::string& set, int64_t id) {
    auto w = store_->db().Exec("UPDATE sanctions SET " + set + " WHERE id = ?", {id});
    ASSERT_TRUE(w) << w.error().message();
  }

  // value -> "n/max_end"
  std::map<std::string, std::string> Active() {
    std::map<std::string, std::string> out;
    auto rows = store_->db().Query("SELECT value, n, max_end FROM active_addr");
    EXPECT_TRUE(rows);
    while (*rows->Next()) {
      out[rows->Text(0)] = std::to_string(rows->Int(1)) + "/" + std::to_string(rows->Int(2));
    }
    return out;
  }
  // "kind key" -> "n label"
  std::map<std::string, std::string> Daily() {
    std::map<std::string, std::string> out;
    auto rows = store_->db().Query("SELECT kind, key, n, label FROM daily");
    EXPECT_TRUE(rows);
    while (*rows->Next()) {
      out[rows->Text(0) + " " + rows->Text(1)] = std::to_string(rows->Int(2)) + " " + rows->Text(3);
    }
    return out;
  }

  int64_t next_id_ = 0;
};

TEST_F(CountersTest, InsertsCountWhenActiveEnforcedAndNoListBlock) {
  OpenStore();
  Ban own;
  Insert(own);
  EXPECT_EQ(Active(), (std::map<std::string, std::string>{{"192.0.2.1", "1/900000"}}));
  EXPECT_EQ(Daily(), (std::map<std::string, std::string>{{"agent web1", "1 "},
                                                         {"asn 64500", "1 Example"},
                                                         {"city Paris", "1 FR"},
                                                         {"country FR", "1 "},
                                                         {"rule ssh", "1 "}}));
  EXPECT_EQ(Count("SELECT day FROM daily LIMIT 1"), 10);

  // A fleet copy counts as an address and under its machine only; the
  // prefix test ignores case.
  Ban copy;
  copy.agent = "web2";
  copy.rule = "Fleet:web1/ssh";
  copy.end = 950000;
  Insert(copy);
  EXPECT_EQ(Active()["192.0.2.1"], "2/950000");
  auto daily = Daily();
  EXPECT_EQ(daily["agent web2"], "1 ");
  EXPECT_EQ(daily["country FR"], "1 ");
  EXPECT_EQ(daily.count("rule Fleet:web1/ssh"), 0u);

  // A list's block and a recorded-only decision count nowhere.
  ASSERT_TRUE(
      store_->db().Exec("INSERT INTO list_orders (list, agent, value, order_id) VALUES ('bad', '', "
                        "'198.51.100.0/24', 1)"));
  Ban block;
  block.rule = "manual";
  block.value = "198.51.100.0/24";
  Insert(block);
  Ban test;
  test.value = "203.0.113.9";
  test.enforced = 0;
  int64_t test_id = Insert(test);
  EXPECT_EQ(Active().size(), 1u);
  EXPECT_EQ(Daily(), daily);
  // A manual ban that no list names counts.
  Ban manual;
  manual.rule = "manual";
  manual.value = "198.51.100.7";
  Insert(manual);
  EXPECT_EQ(Active().count("198.51.100.7"), 1u);

  // Enforcing the test decision later counts its address, never its day.
  daily = Daily();
  Update("enforced = 1", test_id);
  EXPECT_EQ(Active()["203.0.113.9"], "1/900000");
  EXPECT_EQ(Daily(), daily);
}

TEST_F(CountersTest, UpdatesMoveTheAddressCounts) {
  OpenStore();
  Ban a, b;
  a.end = 5000;
  b.end = 7000;
  int64_t ia = Insert(a), ib = Insert(b);
  EXPECT_EQ(Active()["192.0.2.1"], "2/7000");

  // Lifting one of two leaves the other's end; lifting both removes the row.
  Update("state = 'lifted'", ib);
  EXPECT_EQ(Active()["192.0.2.1"], "1/5000");
  Update("state = 'lifted'", ia);
  EXPECT_TRUE(Active().empty());

  // Moving an end earlier lowers the latest end to what is left in force.
  Ban c, d;
  c.value = d.value = "192.0.2.2";
  c.end = 8000;
  d.end = 9000;
  Insert(c);
  int64_t id = Insert(d);
  Update("end_at = 6000", id);
  EXPECT_EQ(Active()["192.0.2.2"], "2/8000");

  // Changing the value moves the count from one row to the other.
  Update("value = '192.0.2.3'", id);
  auto active = Active();
  EXPECT_EQ(active["192.0.2.2"], "1/8000");
  EXPECT_EQ(active["192.0.2.3"], "1/6000");

  // An update of another column changes nothing; neither does a delete.
  Update("hits = 40", id);
  EXPECT_EQ(Active(), active);
  ASSERT_TRUE(store_->db().Exec("DELETE FROM sanctions WHERE id = ?", {id}));
  EXPECT_EQ(Active(), active);
}

TEST_F(CountersTest, HolderNamesFollowTheLatestNonEmpty) {
  OpenStore();
  Ban a;
  a.as_name = "";
  Insert(a);
  EXPECT_EQ(Daily()["asn 64500"], "1 ");
  Ban b;
  b.as_name = "Holder One";
  Insert(b);
  EXPECT_EQ(Daily()["asn 64500"], "2 Holder One");
  Ban c;
  c.as_name = "";
  Insert(c);
  EXPECT_EQ(Daily()["asn 64500"], "3 Holder One");
  Ban d;
  d.as_name = "Holder Two";
  Insert(d);
  EXPECT_EQ(Daily()["asn 64500"], "4 Holder Two");
}

// Many random inserts and updates, then the tables are checked against a
// recount from the sanctions themselves.
TEST_F(CountersTest, RandomWorkMatchesARecount) {
  OpenStore();
  std::mt19937 rng(7);
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  const char* rules[] = {"ssh", "manual", "fleet:web1/ssh", "web"};
  ASSERT_TRUE(store_->db().Exec(
      "INSERT INTO list_orders (list, agent, value, order_id) VALUES ('l', '', '10.0.0.3', 1)"));
  std::vector<int64_t> ids;
  for (int i = 0; i < 300; ++i) {
    Ban b;
    b.value = "10.0.0." + std::to_string(pick(8));
    b.rule = rules[pick(4)];
    b.enforced = pick(4) != 0;
    b.start = 86400 * pick(3);
    b.end = 1000 + pick(5000);
    b.agent = "web" + std::to_string(pick(3));
    ids.push_back(Insert(b));
  }
  auto daily_before = Count("SELECT sum(n) FROM daily");
  EXPECT_EQ(Count("SELECT count(*) FROM sanctions s WHERE enforced = 1 AND "
                  "(rule <> 'manual' OR value <> '10.0.0.3')"),
            Count("SELECT sum(n) FROM daily WHERE kind = 'agent'"));
  for (int i = 0; i < 400; ++i) {
    int64_t id = ids[pick(ids.size())];
    switch (pick(4)) {
      case 0:
        Update(pick(2) ? "state = 'lifted'" : "state = 'active'", id);
        break;
      case 1:
        Update(pick(2) ? "enforced = 0" : "enforced = 1", id);
        break;
      case 2:
        Update("end_at = " + std::to_string(1000 + pick(5000)), id);
        break;
      case 3:
        Update("value = '10.0.0." + std::to_string(pick(8)) + "'", id);
        break;
    }
  }
  std::map<std::string, std::string> recount;
  auto rows = store_->db().Query(
      "SELECT value, count(*), max(end_at) FROM sanctions s WHERE state = 'active' AND "
      "enforced = 1 AND (rule <> 'manual' OR NOT EXISTS (SELECT 1 FROM list_orders lo "
      "WHERE lo.value = s.value)) GROUP BY value");
  ASSERT_TRUE(rows);
  while (*rows->Next()) {
    recount[rows->Text(0)] = std::to_string(rows->Int(1)) + "/" + std::to_string(rows->Int(2));
  }
  // The latest end is recomputed over every active, enforced row of the
  // value, list blocks included; none of those exist for other values here.
  auto active = Active();
  auto block = active.find("10.0.0.3");
  auto want_block = recount.find("10.0.0.3");
  if (block != active.end() && want_block != recount.end()) {
    EXPECT_EQ(block->second.substr(0, block->second.find('/')),
              want_block->second.substr(0, want_block->second.find('/')));
    active.erase(block);
    recount.erase(want_block);
  }
  EXPECT_EQ(active, recount);
  EXPECT_EQ(Count("SELECT sum(n) FROM daily"), daily_before);
}

}  // namespace
}  // namespace mw::store
