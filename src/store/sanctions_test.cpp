/*
 * Checks the store's sanction lookups, its evidence loading and its origin backfill against a real
 * database. Rows go in through plain SQL, so each case fixes its own ids, times and duplicates,
 * and come back through the store's own methods. Most results are tested twice: first that the
 * call succeeded, then what it returned. The backfill cases replace the Resolve hook with lambdas
 * that count their calls, which shows how rows are batched and when a batch is dropped.
 */
#include <gtest/gtest.h>

#include "store/store_testing.h"

namespace mw::store {
namespace {

using timeutil::Time;

// The helpers write through store_, so a test must call OpenStore() before using them. An ASSERT
// that fails inside a helper leaves only that helper, and the test body runs on.
class SanctionsTest : public testing::TempDirTest {
 protected:
  // The id doubles as agent_id, which keeps the unique key (agent, agent_id, start_at) free of
  // clashes between different ids. Each ban ends 60 seconds after its start.
  void Put(int64_t id, const std::string& value, int64_t start, const std::string& country = "",
           const std::string& city = "") {
    ASSERT_TRUE(store_->db().Exec(
        "INSERT INTO sanctions (id, agent, agent_id, value, rule, start_at, end_at, enforced, "
        "received_at, country, city) VALUES (?, 'web1', ?, ?, 'ssh', ?, ?, 1, 1, ?, ?)",
        {id, id, value, start, start + 60, country, city}));
  }
  // The table has no unique key, so the same name may be stored several times for one sanction.
  void Field(int64_t id, const std::string& name, const std::string& value) {
    ASSERT_TRUE(store_->db().Exec(
        "INSERT INTO evidence_fields (sanction_id, name, value) VALUES (?, ?, ?)",
        {id, name, value}));
  }
  void Line(int64_t id, int64_t at, const std::string& raw, int64_t port = 0) {
    ASSERT_TRUE(store_->db().Exec(
        "INSERT INTO evidence (sanction_id, at, raw, src_port) VALUES (?, ?, ?, ?)",
        {id, at, raw, port}));
  }
};

TEST_F(SanctionsTest, Lookups) {
  Store& s = OpenStore();
  auto empty = s.MaxSanctionID();
  ASSERT_TRUE(empty);
  // An empty table gives 0 and not an error.
  EXPECT_EQ(*empty, 0u);
  auto none = s.SanctionByID(1);
  ASSERT_TRUE(none);
  // An unknown id is a successful call holding an empty optional, so both layers need a test.
  EXPECT_FALSE(*none);

  // Twelve rows share each start time; the newest, 1009, belongs to ids 9, 19 and so on up to 119.
  for (int i = 1; i <= 120; ++i) Put(i, "192.0.2.1", 1000 + i % 10);
  Put(200, "192.0.2.10", 5);
  auto top = s.MaxSanctionID();
  ASSERT_TRUE(top);
  EXPECT_EQ(*top, 200u);
  auto one = s.SanctionByID(200);
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->Value, "192.0.2.10");

  auto all = s.SanctionsForValue("192.0.2.1", 0);
  ASSERT_TRUE(all);
  // A limit of 0 does not mean unlimited: 120 rows match and 100 come back.
  EXPECT_EQ(all->size(), 100u);
  auto five = s.SanctionsForValue("192.0.2.1", 5);
  ASSERT_TRUE(five);
  ASSERT_EQ(five->size(), 5u);
  // Newest start first; equal starts by the higher id.
  EXPECT_EQ((*five)[0].Start, Time::Unix(1009));
  EXPECT_EQ((*five)[0].ID, 119u);
  EXPECT_EQ((*five)[1].ID, 109u);
  auto exact = s.SanctionsForValue("192.0.2.", 0);  // no prefix matching
  ASSERT_TRUE(exact);
  EXPECT_TRUE(exact->empty());
}

TEST_F(SanctionsTest, EvidenceFieldsAndTargets) {
  Store& s = OpenStore();
  Put(1, "192.0.2.1", 10);  // fields but no lines
  Field(1, "user", "root");
  Field(1, "user", "admin");
  Field(1, "target", "/a");
  Put(2, "192.0.2.2", 10);  // a line with its own port, and a stored port field
  // Stored out of time order, to show that evidence is returned by time and not by insertion.
  Line(2, 30, "later");
  Line(2, 20, "first", 2222);
  Field(2, "src_port", "1111");
  Field(2, "host", "h");
  Put(3, "192.0.2.3", 10);  // nothing

  std::vector<Sanction> list;
  // The first star unwraps the result and the second the optional. Index i of the list then holds
  // id i + 1.
  for (uint64_t id : {1, 2, 3}) list.push_back(**s.SanctionByID(id));
  ASSERT_TRUE(s.WithEvidence(list));
  // Fields without a line still need a carrier, so one entry with a zero time and empty text is
  // made. Of the two users the one stored first, root, is kept.
  ASSERT_EQ(list[0].Evidence.size(), 1u);
  EXPECT_TRUE(list[0].Evidence[0].At.IsZero());
  EXPECT_EQ(list[0].Evidence[0].Raw, "");
  EXPECT_EQ(list[0].Evidence[0].Fields,
            (std::map<std::string, std::string>{{"user", "root"}, {"target", "/a"}}));
  ASSERT_EQ(list[1].Evidence.size(), 2u);
  EXPECT_EQ(list[1].Evidence[0].Raw, "first");
  EXPECT_EQ(list[1].Evidence[0].At.Unix(), 20);
  // The stored fields go to the earliest line alone, and that line's own port 2222 wins over the
  // stored 1111.
  EXPECT_EQ(list[1].Evidence[0].Fields,
            (std::map<std::string, std::string>{{"src_port", "2222"}, {"host", "h"}}));
  EXPECT_TRUE(list[1].Evidence[1].Fields.empty());
  EXPECT_TRUE(list[2].Evidence.empty());

  auto facts = s.Facts(1);
  ASSERT_TRUE(facts);
  EXPECT_EQ(*facts, (std::map<std::string, std::string>{{"user", "root"}, {"target", "/a"}}));

  ASSERT_TRUE(s.withFields(list));
  // Three stored fields now give three entries, so the second user, left out of the merged map
  // above, can be seen.
  ASSERT_EQ(list[0].Evidence.size(), 3u);
  EXPECT_EQ(list[0].Evidence[1].Fields, (std::map<std::string, std::string>{{"user", "admin"}}));
  EXPECT_TRUE(list[0].Evidence[1].At.IsZero());
  EXPECT_TRUE(list[2].Evidence.empty());

  Put(4, "192.0.2.4", 10);
  // 25 different targets and one repeat: the result stops at 20, in the order stored, so the last
  // is /t19.
  for (int i = 0; i < 25; ++i) Field(4, "target", "/t" + std::to_string(i));
  Field(4, "target", "/t0");
  Field(4, "user", "x");
  auto targets = s.Targets({1, 4, 3});
  ASSERT_TRUE(targets);
  EXPECT_EQ(targets->at(1), (std::vector<std::string>{"/a"}));
  ASSERT_EQ(targets->at(4).size(), 20u);
  EXPECT_EQ(targets->at(4)[19], "/t19");
  EXPECT_FALSE(targets->count(3));
  auto nothing = s.Targets({});
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
}

class BackfillTest : public SanctionsTest {};

TEST_F(BackfillTest, BatchesUntilDone) {
  Store& s = OpenStore();
  ASSERT_TRUE(s.db().Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1234) "
      "INSERT INTO sanctions (id, agent, agent_id, value, rule, start_at, end_at, enforced, "
      "received_at) SELECT i, 'web1', i, '192.0.2.' || (i % 200), 'ssh', 1, 2, 1, 1 FROM n"));
  auto nohook = s.Backfill({}, Time::Unix(500));
  EXPECT_EQ(nohook.Filled, 0);
  // Err tests true when the run succeeded. Having no hook counts as nothing to do.
  EXPECT_TRUE(nohook.Err);

  int calls = 0;
  s.Resolve = [&](std::string_view addr) -> std::optional<Origin> {
    ++calls;
    // An empty Origin means the address was looked up and nothing is known, unlike nullopt, which
    // means the resolver is not ready.
    if (addr == "192.0.2.10") return Origin{};
    return Origin{"FR", 64500, "Example", "Paris"};
  };
  auto r = s.Backfill({}, Time::Unix(500));
  EXPECT_TRUE(r.Err) << r.Err.error().message();
  EXPECT_EQ(r.Filled, 1234);
  // Addresses repeat every 200 rows, yet each row costs one call.
  EXPECT_EQ(calls, 1234);
  EXPECT_EQ(Count("SELECT count(*) FROM sanctions WHERE geo_at = 500"), 1234);
  EXPECT_EQ(Count("SELECT count(*) FROM sanctions WHERE country = 'FR' AND asn = 64500 AND "
                  "as_name = 'Example' AND city = 'Paris'"),
            1234 - Count("SELECT count(*) FROM sanctions WHERE value = '192.0.2.10'"));
  // Rows resolved to nothing are not tried again.
  auto again = s.Backfill({}, Time::Unix(600));
  EXPECT_EQ(again.Filled, 0);
  EXPECT_EQ(calls, 1234);

  // A city database arrives: rows with a country and no city go again.
  ASSERT_TRUE(s.db().Exec("UPDATE sanctions SET city = '' WHERE id <= 10"));
  auto reset = s.ResetCityBackfill();
  ASSERT_TRUE(reset);
  EXPECT_EQ(*reset, 9);  // 192.0.2.10 never had a country
}

TEST_F(BackfillTest, NotReadyAndStopped) {
  Store& s = OpenStore();
  ASSERT_TRUE(s.db().Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1100) "
      "INSERT INTO sanctions (id, agent, agent_id, value, rule, start_at, end_at, enforced, "
      "received_at) SELECT i, 'web1', i, '192.0.2.1', 'ssh', 1, 2, 1, 1 FROM n"));
  s.Resolve = [](std::string_view) -> std::optional<Origin> { return std::nullopt; };
  auto never = s.Backfill({}, Time::Unix(500));
  EXPECT_TRUE(never.Err);
  // Being not ready ends the run without an error and leaves the rows unstamped, so a later run
  // can take them.
  EXPECT_EQ(never.Filled, 0);
  EXPECT_EQ(Count("SELECT count(*) FROM sanctions WHERE geo_at <> 0"), 0);

  // Ready for the first batch, then no longer.
  int calls = 0;
  s.Resolve = [&](std::string_view) -> std::optional<Origin> {
    // Calls 501 to 700 succeed, but call 701 falls inside the second batch of 500, so those 200
    // answers are not written.
    if (++calls > 700) return std::nullopt;
    return Origin{"FR", 1, "", ""};
  };
  auto half = s.Backfill({}, Time::Unix(500));
  EXPECT_TRUE(half.Err);
  EXPECT_EQ(half.Filled, 500);
  EXPECT_EQ(Count("SELECT count(*) FROM sanctions WHERE geo_at <> 0"), 500);
  EXPECT_EQ(Count("SELECT min(id) FROM sanctions WHERE geo_at <> 0"), 601);  // newest first

  // Stopped between two batches: the committed ones stay.
  std::stop_source stop;
  calls = 0;
  s.Resolve = [&](std::string_view) -> std::optional<Origin> {
    // The stop comes during the batch's last call; that batch is still committed before the run
    // ends with kCanceled.
    if (++calls == 500) stop.request_stop();
    return Origin{"DE", 2, "", ""};
  };
  auto stopped = s.Backfill(stop.get_token(), Time::Unix(600));
  EXPECT_EQ(stopped.Filled, 500);
  ASSERT_FALSE(stopped.Err);
  EXPECT_TRUE(stopped.Err.error().Is(kCanceled));
  EXPECT_EQ(Count("SELECT count(*) FROM sanctions WHERE geo_at = 0"), 100);

  // Only rows with a country and no city are reset.
  ASSERT_TRUE(s.db().Exec("UPDATE sanctions SET country = '' WHERE id <= 100"));
  auto reset = s.ResetCityBackfill();
  ASSERT_TRUE(reset);
  // Ids 101 to 600 hold DE and 601 to 1100 hold FR, all without a city.
  EXPECT_EQ(*reset, 1000);
}

}  // namespace
}  // namespace mw::store
