// Retention: prunes by age, field pruning, vacuum, sizes, and the sequences
// that must outlive the rows they numbered.
#include <gtest/gtest.h>

#include <fstream>

#include "store/store_testing.h"

namespace mw::store {
namespace {

using timeutil::Time;
// Checks which rows each age limit removes and what must outlast them, by writing rows at set
// distances from a fixed now and then pruning. Most tests build sanctions with Sanction, call
// Prune with ages in days, and compare both the Removed map and the rows left. The map matters in
// itself: some steps report a zero when they ran, others leave their key out. The last tests cover
// file sizes, vacuum, a closed store and the numbering of lifts after deletions.
constexpr int64_t kNow = 1'800'000'000;
constexpr int64_t kDay = 86400;
constexpr auto kD = std::chrono::hours(24);

class RetentionTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    OpenStore();
  }
  // A sanction started days_ago days before now and ending ends_in days
  // after it (negative: ended), with two evidence lines and one field.
  int64_t Sanction(int64_t days_ago, int64_t ends_in) {
    // The start counts back from now and the end counts from now, not from the start: (100, -95)
    // ran from 100 to 95 days ago.
    int64_t start = kNow - days_ago * kDay;
    auto w = store_->db().Exec(
        "INSERT INTO sanctions (agent, agent_id, value, rule, start_at, end_at, enforced, "
        "received_at) VALUES ('A', ?, '192.0.2.1', 'ssh', ?, ?, 1, ?)",
        {++agent_id_, start, kNow + ends_in * kDay, start});
    EXPECT_TRUE(w) << w.error().message();
    int64_t id = w->last_id;
    for (int i = 0; i < 2; ++i) {
      EXPECT_TRUE(store_->db().Exec(
          "INSERT INTO evidence (sanction_id, at, raw) VALUES (?, ?, 'line')", {id, start}));
    }
    EXPECT_TRUE(store_->db().Exec(
        "INSERT INTO evidence_fields (sanction_id, name, value) VALUES (?, 'user', 'root')", {id}));
    return id;
  }
  // Ages are in days, and 0 turns that step off. The clean-up of old resends takes no age and runs
  // each time.
  PruneResult Prune(int64_t evidence, int64_t samples, int64_t sanctions, int64_t hits,
                    int64_t lines) {
    auto r = store_->Prune(Time::Unix(kNow), evidence * kD, samples * kD, sanctions * kD, hits * kD,
                           lines * kD);
    EXPECT_TRUE(r.Err) << r.Err.error().message();
    return r;
  }
  // Raised before use, so the sanctions of one test get agent ids 1, 2, 3 and so on.
  int64_t agent_id_ = 0;
};

using Removed = std::map<std::string, int64_t>;

// Resends are kept for seven days: the one queued at 0 goes and the six-day-old one stays. The
// second run finds nothing old, so the map is empty rather than holding a zero. The 400-day-old
// sanction keeps its evidence, as its step is off.
TEST_F(RetentionTest, AllOffRemovesOnlyOldResends) {
  ASSERT_TRUE(store_->db().ExecScript(
      "INSERT INTO fleet_resend (seq, sanction_id, queued_at) VALUES (1, 1, 0), (2, 1, " +
      std::to_string(kNow - 6 * kDay) + ");"));
  Sanction(400, -300);
  EXPECT_EQ(Prune(0, 0, 0, 0, 0).Removed, (Removed{{"fleet_resend", 1}}));
  EXPECT_EQ(Prune(0, 0, 0, 0, 0).Removed, Removed{});
  EXPECT_EQ(Count("SELECT count(*) FROM evidence"), 2);
}

TEST_F(RetentionTest, ServiceDefaultsKeepSanctionsAndDropOldEvidence) {
  int64_t old = Sanction(100, -95);
  Sanction(10, -5);
  ASSERT_TRUE(store_->db().ExecScript(
      "INSERT INTO agent_samples (agent, at, hits, bans, active, uptime) VALUES "
      "('A', " +
      std::to_string(kNow - 61 * kDay) + ", 0, 0, 0, 0), ('A', " + std::to_string(kNow) +
      ", 0, 0, 0, 0);"));
  // The 100-day-old sanction loses two lines and one field, and the 61-day-old sample goes.
  // hit_samples and hits appear with 0 because those steps ran, while hit_lines is reported only
  // when rows went.
  auto r = Prune(90, 60, 0, 30, 30);
  EXPECT_EQ(r.Removed, (Removed{{"evidence", 2},
                                {"evidence_fields", 1},
                                {"agent_samples", 1},
                                {"hit_samples", 0},
                                {"hits", 0}}));
  EXPECT_EQ(Count("SELECT count(*) FROM sanctions"), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM evidence WHERE sanction_id = " + std::to_string(old)), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM evidence"), 2);
}

// Both comparisons are strict and both must hold: started before the cut-off and ended before now.
// One case of the four passes both, which accounts for the two lines, one field and one sanction
// in the map.
TEST_F(RetentionTest, SanctionsGoOnlyWhenStartedBeforeAndEnded) {
  struct Case {
    int64_t days_ago, ends_in;
    bool kept;
  } cases[] = {
      {100, 10, true},   // a long ban still running
      {100, -1, false},  // ended
      {89, -1, true},    // too young
      {91, 0, true},     // ends exactly now: not before now
  };
  std::vector<int64_t> ids;
  for (const Case& c : cases) ids.push_back(Sanction(c.days_ago, c.ends_in));
  auto r = Prune(0, 0, 90, 0, 0);
  EXPECT_EQ(r.Removed, (Removed{{"evidence", 2}, {"evidence_fields", 1}, {"sanctions", 1}}));
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(Count("SELECT count(*) FROM sanctions WHERE id = " + std::to_string(ids[i])),
              cases[i].kept ? 1 : 0)
        << i;
  }
}

TEST_F(RetentionTest, ManyOldSanctionsGoInChunksAndLeaveNewerOnesAndCounters) {
  // More than one chunk of old rows, then newer ones that must stay.
  ASSERT_TRUE(store_->db().ExecScript(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4500) "
      "INSERT INTO sanctions (agent, agent_id, value, rule, start_at, end_at, enforced, "
      "received_at) SELECT 'A', i, '192.0.2.' || (i % 200), 'ssh', " +
      std::to_string(kNow - 200 * kDay) + ", " + std::to_string(kNow - 199 * kDay) +
      ", 1, 0 "
      "FROM n;"
      "INSERT INTO evidence (sanction_id, at, raw) SELECT id, 0, 'x' FROM sanctions;"));
  int64_t young = Sanction(1, -0);
  // Counted after the inserts and before the prune: deleting sanctions must leave the rows of
  // these two tables alone.
  int64_t daily = Count("SELECT count(*) FROM daily");
  int64_t active = Count("SELECT count(*) FROM active_addr");
  auto r = Prune(0, 0, 30, 0, 0);
  EXPECT_EQ(r.Removed["sanctions"], 4500);
  EXPECT_EQ(r.Removed["evidence"], 4500);
  EXPECT_EQ(Count("SELECT count(*) FROM sanctions"), 1);
  // The two lines left belong to the young sanction.
  EXPECT_EQ(Count("SELECT count(*) FROM evidence"), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM sanctions WHERE id = " + std::to_string(young)), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM daily"), daily);
  EXPECT_EQ(Count("SELECT count(*) FROM active_addr"), active);
}

// The sanction deleted here has the highest id. Its number must be on record before the row goes,
// or the next sanction could be given the same one.
TEST_F(RetentionTest, PrunedNewestSanctionKeepsItsIdTaken) {
  Sanction(10, 10);
  int64_t newest = Sanction(100, -50);
  Prune(0, 0, 30, 0, 0);
  auto meta = store_->Meta("sanctions_seq");
  ASSERT_TRUE(meta);
  EXPECT_EQ(*meta, std::to_string(newest));
}

TEST_F(RetentionTest, HitLinesGoBeforeTheirEpisodes) {
  ASSERT_TRUE(store_->db().ExecScript(
      "INSERT INTO hits (id, agent, value, rule, first_at, last_at, closed) VALUES "
      "(1, 'A', 'v', 'r', 0, " +
      std::to_string(kNow - 31 * kDay) +
      ", 1), "
      "(2, 'A', 'v', 'r', 0, " +
      std::to_string(kNow - 8 * kDay) +
      ", 1), "
      "(3, 'A', 'v', 'r', 0, " +
      std::to_string(kNow - 1 * kDay) +
      ", 0);"
      "INSERT INTO hit_lines (hit_id, at, raw) VALUES (1, 0, 'x'), (2, 0, 'x'), (3, 0, 'x');"));
  auto r = Prune(0, 0, 0, 30, 7);
  // Hit 1 goes, and its line with it without being counted; the one counted line is that of hit 2,
  // which is 8 days old and stays itself.
  EXPECT_EQ(r.Removed, (Removed{{"hits", 1}, {"hit_lines", 1}}));
  EXPECT_EQ(Count("SELECT count(*) FROM hits"), 2);
  // With a single line left, the concatenated ids are just 3.
  EXPECT_EQ(Count("SELECT group_concat(hit_id) FROM hit_lines"), 3);
}

TEST_F(RetentionTest, PruneFieldsCountsTheFields) {
  Sanction(40, -1);
  Sanction(40, -1);
  Sanction(5, -1);
  // Two sanctions are older than 30 days and have one field each, hence 2. Their evidence lines
  // stay, so all six remain.
  auto n = store_->PruneFields(Time::Unix(kNow), 30 * kD);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(Count("SELECT count(*) FROM evidence_fields"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM evidence"), 6);
}

TEST_F(RetentionTest, SizesCountsTablesAndFiles) {
  Sanction(1, 1);
  auto sizes = store_->Sizes(path_);
  ASSERT_TRUE(sizes) << sizes.error().message();
  EXPECT_EQ(sizes->at("sanctions"), 1);
  EXPECT_EQ(sizes->at("evidence"), 2);
  // Nine tables and the bytes entry.
  EXPECT_EQ(sizes->size(), 10u);
  EXPECT_GT(sizes->at("bytes"), 0);

  // No "-wal" beside the file: the file alone.
  std::string lone = dir_ + "/lone.db";
  std::ofstream(lone) << "12345";
  // The path decides the bytes alone; the row counts still come from the open store.
  auto one = store_->Sizes(lone);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->at("bytes"), 5);
  // With neither file there, the bytes key is left out rather than set to 0, so nine entries
  // remain.
  auto none = store_->Sizes(dir_ + "/missing.db");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->size(), 9u);
  EXPECT_FALSE(none->contains("bytes"));
}

TEST_F(RetentionTest, VacuumShrinksAndKeepsTheWritersSettings) {
  for (int i = 0; i < 300; ++i) Sanction(100, -50);
  // The evidence step empties the old sanctions first, then the sanctions step deletes them.
  Prune(30, 0, 30, 0, 0);
  ASSERT_TRUE(store_->Vacuum());
  EXPECT_EQ(Count("SELECT count(*) FROM sanctions"), 0);
  // Vacuum switches temp_store to FILE for its copy and has to switch it back afterwards.
  EXPECT_EQ(Count("PRAGMA temp_store"), 2);  // MEMORY again
}

TEST_F(RetentionTest, ClosedStoreFails) {
  ASSERT_TRUE(store_->Close());
  auto r = store_->Prune(Time::Unix(kNow), kD, kD, kD, kD, kD);
  // Prune returns its failure inside the result, in Err, so that the counts made before it aren't
  // lost.
  EXPECT_FALSE(r.Err);
  EXPECT_FALSE(store_->Vacuum());
  EXPECT_FALSE(store_->Sizes(path_));
  EXPECT_FALSE(store_->PruneFields(Time::Unix(kNow), kD));
  store_.reset();
}

TEST_F(RetentionTest, LiftAfterRepairWithoutMachinesGetsANewId) {
  ASSERT_TRUE(store_->db().ExecScript(
      "INSERT INTO lifts (agent, value, by, created_at) VALUES ('A', 'v', 'x', 1), "
      "('', 'v', 'x', 1), ('', 'w', 'x', 1);"));
  // Lifts 2 and 3 name no agent and there are no machines to give them to, so the repair removes
  // them and returns 0.
  auto n = store_->RepairFleetLifts(Time::Unix(5));
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(Count("SELECT count(*) FROM lifts"), 1);
  auto id = store_->AddLift("A", "u", "me", "why", false, Time::Unix(6));
  ASSERT_TRUE(id) << id.error().message();
  // Row 1 is the highest left, but 2 and 3 were already given out, so the next id must be 4.
  // AddLifts then goes on with 5.
  EXPECT_EQ(*id, 4u);
  ASSERT_TRUE(store_->AddLifts({Lift{.Agent = "B", .Value = "v"}}, "me", "why", Time::Unix(7)));
  EXPECT_EQ(Count("SELECT max(id) FROM lifts"), 5);
}

}  // namespace
}  // namespace mw::store
