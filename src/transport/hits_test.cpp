/*
 * Checks how watched lists become stored hit episodes. A sync hands a machine's list to the
 * server, a pass writes what is new to the store, and the episodes are read back from there. The
 * tests move now_ by hand, so the order of sync, clock step and pass is what each case is about.
 * Refused writes are provoked with SQL triggers on the hits table. Only the last test runs the
 * real loop, on a thread of its own.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "config/assemble_testing.h"
#include "moatwarden/v1/agent.pb.h"
#include "transport/transport_testing.h"

namespace mw::transport {
namespace {

namespace pb = moatwarden::v1;
using timeutil::kSecond;

// A pass writes live entries last hit after the previous pass less two intervals, so the horizon
// here lies 30 seconds before that pass.
constexpr timeutil::Duration kInterval = 15 * kSecond;

// Builds a machine's whole watched list, not a change to it: an entry missing from the next list
// has left. Each entry has 2 hits of the 5 needed, the first 5 seconds before the last.
pb::SyncRequest List(const std::vector<std::pair<std::string, int64_t>>& entries, const std::string& rule = "ssh") {
  pb::SyncRequest r;
  for (const auto& [value, last] : entries) {
    pb::Watched* w = r.add_watched();
    w->set_rule(rule);
    w->set_value(value);
    w->set_first_unix(last - 5);
    w->set_last_unix(last);
    w->set_count(2);
    w->set_need(5);
  }
  return r;
}

class HitsTest : public testing::LinkTest {
 protected:
  // Every stored episode of host, oldest first.
  std::vector<store::HitEpisode> Episodes(const std::string& host = "web1") {
    store::HitFilter f;
    f.Agent = host;
    auto eps = store_->HitsInWindow(f, 5000, true);
    EXPECT_TRUE(eps) << eps.error().message();
    if (!eps) return {};
    std::vector<store::HitEpisode> out(eps->rbegin(), eps->rend());
    // Sorted by ID, so the result does not depend on the order in which the store answers.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
    return out;
  }
  // Runs one pass at now_ and moves the clock on by one interval.
  void Pass() {
    srv_->persistHitsPass(previous_, now_, kInterval);
    // Only previous_ changes here. now_ stays where it is, so a test that wants time to pass steps
    // it before calling again.
    previous_ = now_;
  }
  // Goes straight to applyWatched, without a request or a credential, and stamps the sync with the
  // current now_.
  void Sync(const std::string& host, const pb::SyncRequest& r) { srv_->applyWatched(host, r, now_); }
  // Makes the store refuse every new hit episode, or accept them again.
  void BreakHits(bool broken) {
    // The trigger is committed in a transaction of its own, so it is in force for the next pass.
    // It fires on inserts only; updates of episodes already stored still succeed.
    auto tx = store_->beginWrite();
    ASSERT_TRUE(tx) << tx.error().message();
    auto done = tx->Exec(broken ? "CREATE TRIGGER hits_broken BEFORE INSERT ON hits BEGIN SELECT RAISE(ABORT, 'disk full'); END"
                                : "DROP TRIGGER hits_broken");
    ASSERT_TRUE(done) << done.error().message();
    ASSERT_TRUE(tx->Commit());
  }

  // Starts at the clock's first value, so the first pass already has a horizon 30 seconds before
  // the test began.
  timeutil::Time previous_ = now_;
};

TEST(HitRecordsTest, FillsRecordsFromEntries) {
  Watched w;
  w.Agent = "web1";
  w.Rule = "ssh";
  w.Value = "192.0.2.1";
  w.Threshold = "5/10m";
  w.Country = "FR";
  w.ASN = 64500;
  w.Count = 3;
  w.Need = 5;
  w.GoneReason = "banned";
  // The target is searched from the newest line back: "d" has no such field and "c" has an empty
  // one, so "b" supplies blog.example.
  w.Lines = {{timeutil::Time::Unix(1), "a", {{"target", "shop.example"}}},
             {timeutil::Time::Unix(2), "b", {{"target", "blog.example"}, {"user", "x"}}},
             {timeutil::Time::Unix(3), "c", {{"target", ""}}},
             {timeutil::Time::Unix(4), "d", {}}};
  Watched own = w;
  // The callback answers false for this rule, so the flag in the second record can only come from
  // the entry itself. Without lines its target stays empty.
  own.Rule = "other";
  own.Test = true;
  own.Lines.clear();
  auto recs = Server::hitRecords({w, own}, [](const std::string& host, const std::string& rule) {
    return host == "web1" && rule == "ssh";
  });
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].Target, "blog.example");  // the last line that names one
  EXPECT_EQ(recs[0].Reason, "banned");
  EXPECT_EQ(recs[0].Threshold, "5/10m");
  EXPECT_EQ(recs[0].ASN, 64500u);
  EXPECT_EQ(recs[0].Lines.size(), 4u);
  EXPECT_TRUE(recs[0].Test);
  EXPECT_EQ(recs[1].Target, "");
  EXPECT_TRUE(recs[1].Test);  // the entry's own flag
  EXPECT_FALSE(Server::hitRecords({w}, [](const std::string&, const std::string&) { return false; })[0].Test);
}

TEST_F(HitsTest, LiveEpisodesWithinTheHorizon) {
  const int64_t t = now_.Unix();
  // previous_ is still t when the pass runs, so the horizon is t - 30: the entry at t - 10 is
  // written and the one at t - 60 is not.
  Sync("web1", List({{"192.0.2.1", t - 10}, {"192.0.2.2", t - 60}}));
  now_ = now_.Add(kInterval);
  Pass();
  auto eps = Episodes();
  ASSERT_EQ(eps.size(), 1u);  // the entry last hit a minute ago is past the horizon
  EXPECT_EQ(eps[0].Value, "192.0.2.1");
  EXPECT_TRUE(eps[0].Open);
}

TEST_F(HitsTest, DeparturesAreWrittenOnceWithTheirReason) {
  const int64_t t = now_.Unix();
  Sync("web1", List({{"192.0.2.1", t}, {"192.0.2.2", t}}));
  now_ = now_.Add(kSecond);
  // Both addresses leave with this empty list, but only the first has a reason sent along. The
  // other is stored as "expired".
  pb::SyncRequest next = List({});
  pb::Departure* d = next.add_departures();
  d->set_rule("ssh");
  d->set_value("192.0.2.1");
  d->set_reason("banned");
  Sync("web1", next);
  // The first pass writes both departures and raises the machine's mark to the highest number. The
  // next two find nothing above the mark, so no episode appears twice.
  for (int i = 0; i < 3; ++i) {
    now_ = now_.Add(kInterval);
    Pass();
  }
  auto eps = Episodes();
  ASSERT_EQ(eps.size(), 2u);
  std::map<std::string, std::string> reasons;
  for (const auto& e : eps) {
    EXPECT_FALSE(e.Open) << e.Value;
    reasons[e.Value] = e.Reason;
  }
  EXPECT_EQ(reasons["192.0.2.1"], "banned");
  EXPECT_EQ(reasons["192.0.2.2"], "expired");
}

TEST_F(HitsTest, AFailedWriteIsRetried) {
  const int64_t t = now_.Unix();
  Sync("web1", List({{"192.0.2.1", t}}));
  now_ = now_.Add(kSecond);
  // No pass has run yet, so the store holds no episode for this address, and writing the departure
  // needs the insert that the trigger refuses.
  Sync("web1", List({}));
  BreakHits(true);
  now_ = now_.Add(kInterval);
  Pass();
  EXPECT_NE(lines_->Text().find("hits history not written"), std::string::npos);
  // The mark must not move on a failed write, because the next pass skips every departure at or
  // below it.
  EXPECT_EQ(srv_->hitsWritten("web1"), 0u);
  BreakHits(false);
  now_ = now_.Add(kInterval);
  Pass();
  // A further pass after the successful retry must not add a second episode.
  now_ = now_.Add(kInterval);
  Pass();
  auto eps = Episodes();
  ASSERT_EQ(eps.size(), 1u);
  EXPECT_FALSE(eps[0].Open);
  EXPECT_EQ(eps[0].Reason, "expired");
}

TEST_F(HitsTest, ADepartureStoredDuringAPassIsNotLost) {
  const int64_t t = now_.Unix();
  Sync("web1", List({{"192.0.2.1", t}}));
  // The departure's time is one second earlier than the clock of the pass that misses it.
  // Selecting departures by time would skip it for good; its number is above the mark, so the
  // second pass takes it and closes the open episode.
  timeutil::Time stamped = now_.Add(kSecond);
  // The pass reads its clock after the sync read its own, and walks the
  // snapshots before the sync stores the departure.
  now_ = now_.Add(2 * kSecond);
  Pass();
  srv_->applyWatched("web1", List({}), stamped);
  now_ = now_.Add(kInterval);
  Pass();
  auto eps = Episodes();
  ASSERT_EQ(eps.size(), 1u);
  EXPECT_FALSE(eps[0].Open);
}

TEST_F(HitsTest, ThousandsOfDeparturesInOneSync) {
  const int64_t t = now_.Unix();
  std::vector<std::pair<std::string, int64_t>> many;
  // Spreads the addresses over the last two octets to keep them distinct: the last one, 2999,
  // becomes 10.0.11.183.
  for (int i = 0; i < 3000; ++i) many.push_back({"10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), t});
  Sync("web1", List(many));
  now_ = now_.Add(kSecond);
  Sync("web1", List({}));  // all 3,000 leave at once, over the 2,000 kept
  now_ = now_.Add(kInterval);
  Pass();
  auto eps = Episodes();
  EXPECT_EQ(eps.size(), 3000u);
  EXPECT_TRUE(std::none_of(eps.begin(), eps.end(), [](const auto& e) { return e.Open; }));
  // Once written, the cap applies again.
  now_ = now_.Add(kSecond);
  // An empty sync is enough to trim the list. With all 3,000 written, the oldest 1,000 may go.
  Sync("web1", List({}));
  auto gone = srv_->WatchedGone("web1", timeutil::kHour, now_);
  EXPECT_EQ(gone.size(), kWatchedGone);
}

TEST_F(HitsTest, UnwrittenDeparturesOutliveTheHour) {
  const int64_t t = now_.Unix();
  Sync("web1", List({{"192.0.2.1", t}}));
  now_ = now_.Add(kSecond);
  Sync("web1", List({}));
  BreakHits(true);
  now_ = now_.Add(kInterval);
  Pass();
  now_ = now_.Add(2 * timeutil::kHour);
  // The failed pass left the departure unwritten, and two hours later it is well past the hour. It
  // has to survive this sync for the pass below to write it.
  Sync("web1", List({}));  // the fade would drop it here
  BreakHits(false);
  Pass();
  auto eps = Episodes();
  ASSERT_EQ(eps.size(), 1u);
  EXPECT_FALSE(eps[0].Open);
}

TEST_F(HitsTest, TestFlagsFollowTheDeclarations) {
  config::testing::UseShippedCopy();
  namespace fs = std::filesystem;
  fs::path tree = fs::path(dir_) / "conf";
  fs::path fixture = fs::path(MOAT_TESTDATA).parent_path().parent_path() / "config/testdata/assemble/fleet";
  fs::copy(fixture, tree, fs::copy_options::recursive);
  // Written into the copy under dir_, so the shared fixture tree stays as it is.
  config::testing::WriteText(tree / "agents" / "db1.yaml", "agent: db1\nstate: detect-only\npacks: [openssh]\n");
  auto f = config::testing::LoadTree(tree.string());
  ASSERT_TRUE(f);
  srv_->Reload(f);
  // The function keeps the fleet it was created with, so it has to be taken after Reload.
  Server::TestFunc test = srv_->testOn();
  struct Case {
    std::string host, rule;
    bool want;
  } cases[] = {
      {"web1", "sqli", true},          // a pack used in detect-only
      {"web1", "ssh", false},
      {"mail1", "local-scan", true},   // an override's state
      {"mail1", "ssh", false},
      {"db1", "ssh-root", true},       // the whole machine in detect-only
      {"db1", "sqli", false},          // not among its rules
      {"undeclared", "ssh", false},    // the controller's packs, state "on"
  };
  for (const Case& c : cases) EXPECT_EQ(test(c.host, c.rule), c.want) << c.host << " " << c.rule;

  const int64_t t = now_.Unix();
  // List sets no test flag on the entry, so the flag on the stored episode must come from db1's
  // declaration.
  Sync("db1", List({{"192.0.2.1", t}}, "ssh"));
  now_ = now_.Add(kInterval);
  Pass();
  auto eps = Episodes("db1");
  ASSERT_EQ(eps.size(), 1u);
  EXPECT_TRUE(eps[0].Test);
}

// A pass writes a machine's live entries again only once a sync brought a
// new list: the store's copy, changed behind the pass's back, shows which
// passes wrote.
TEST_F(HitsTest, AnUnchangedListIsNotWrittenAgain) {
  const int64_t t = now_.Unix();
  Sync("web1", List({{"192.0.2.1", t}}));
  Pass();
  // No list here sends a need of -1. If it is still there after a pass, that pass did not write
  // the episode; a write puts 5 back.
  auto mark = [&] { ASSERT_TRUE(store_->db().Exec("UPDATE hits SET need = -1")); };
  auto need = [&] {
    auto eps = Episodes();
    // -100 means there was not exactly one episode, and cannot be mistaken for 5 or -1.
    return eps.size() == 1 ? eps[0].Need : int64_t{-100};
  };
  ASSERT_EQ(need(), 5);
  mark();
  // One second keeps the entry well within the horizon, so only the unchanged snapshot number can
  // be the reason it is not written.
  now_ = now_.Add(kSecond);
  Pass();
  EXPECT_EQ(need(), -1);
  Sync("web1", List({{"192.0.2.1", now_.Unix()}}));
  Pass();
  EXPECT_EQ(need(), 5);
}

// Machines written in one transaction stay apart: one machine's refused
// episode leaves the others' stored, and only its own retried.
TEST_F(HitsTest, MachinesWrittenTogetherStayApart) {
  const int64_t t = now_.Unix();
  std::vector<std::string> hosts;
  // More than the 64 machines written in one transaction, so the pass needs two: one of 64 and one
  // of 6. Machine 33 alone has the address the trigger refuses.
  for (int i = 0; i < 70; ++i) {
    hosts.push_back("m" + std::to_string(i));
    Sync(hosts.back(), List({{i == 33 ? "198.51.100.1" : "192.0.2." + std::to_string(i + 1), t}}));
  }
  ASSERT_TRUE(store_->db().Exec("CREATE TRIGGER refuse BEFORE INSERT ON hits WHEN NEW.value = '198.51.100.1' "
                                "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  Pass();
  for (const auto& h : hosts) EXPECT_EQ(Episodes(h).size(), h == "m33" ? 0u : 1u) << h;
  ASSERT_TRUE(store_->db().Exec("DROP TRIGGER refuse"));
  // The other 69 snapshots are marked as stored and are skipped. The refused one was not marked,
  // so its live entry is tried again while still within the horizon.
  now_ = now_.Add(kSecond);
  Pass();
  for (const auto& h : hosts) EXPECT_EQ(Episodes(h).size(), 1u) << h;
}

TEST_F(HitsTest, TheLoopStopsWithItsToken) {
  std::stop_source stop;
  // Passes are due every 5 milliseconds, so the 30 below leave room for several. How many ran is
  // not checked.
  std::thread loop([&] { srv_->PersistHits(stop.get_token(), std::chrono::milliseconds(5)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  stop.request_stop();
  // Returns only if the loop obeys its token; otherwise the test would hang here.
  loop.join();
}

}  // namespace
}  // namespace mw::transport
