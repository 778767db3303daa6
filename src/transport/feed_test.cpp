#include "transport/feed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "moatwarden/v1/agent.pb.h"
#include "transport/sync_testing.h"

namespace mw::transport {
namespace {

using timeutil::Time;

constexpr int64_t kNow = 100000;

store::Sanction Row(uint64_t id, std::string agent, std::string rule = "ssh", int64_t end = kNow + 600,
                    std::string state = "active") {
  store::Sanction s;
  s.ID = id;
  s.Agent = std::move(agent);
  s.Value = "198.51.100." + std::to_string(id % 250);
  s.Rule = std::move(rule);
  s.Start = Time::Unix(kNow - 10);
  s.End = Time::Unix(end);
  s.Enforced = true;
  s.State = std::move(state);
  return s;
}

store::SanctionsCommit Commit(uint64_t head, std::vector<store::Sanction> rows) {
  store::SanctionsCommit c;
  c.Head = head;
  c.Rows = std::move(rows);
  return c;
}

std::vector<uint64_t> IDs(const TailPage& p) {
  std::vector<uint64_t> out;
  for (const auto& s : p.Sanctions) out.push_back(s->id);
  return out;
}

const store::SharingMap kMap{{"web2", {{"ssh", true}}}, {"web3", {{"ssh", true}, {"smtp", false}}}, {"web1", {{"ssh", true}}}};

TEST(FeedTailTest, AnswersInsideAndFallsBackBelow) {
  FeedTail t(10, kTailBudget);
  // Ids 11 to 20: copies (not told) take the even ids above 14.
  t.Enter(Commit(14, {Row(11, "web2"), Row(12, "web1"), Row(13, "web3", "smtp"), Row(14, "web3")}));
  t.Enter(Commit(20, {Row(15, "web2"), Row(17, "web4"), Row(19, "web2", "ssh", kNow)}));
  const Time now = Time::Unix(kNow);
  struct Case {
    uint64_t cursor;
    int limit;
    std::optional<std::vector<uint64_t>> ids;  // none: below the tail
    uint64_t next;
    bool done;
  } cases[] = {
      {9, 0, std::nullopt, 0, false},
      {10, 0, std::vector<uint64_t>{11, 14, 15}, 20, true},  // own, unshared rule, unlisted origin, ended: left out
      {10, 2, std::vector<uint64_t>{11, 14}, 14, false},
      {14, 2, std::vector<uint64_t>{15}, 20, true},
      {20, 5, std::vector<uint64_t>{}, 20, true},  // at the head
      {25, 5, std::vector<uint64_t>{}, 25, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cursor);
    auto p = t.Since("web1", c.cursor, kMap, now, c.limit);
    ASSERT_EQ(p.has_value(), c.ids.has_value());
    if (!p) continue;
    EXPECT_EQ(IDs(*p), *c.ids);
    EXPECT_EQ(p->Cursor, c.next);
    EXPECT_EQ(p->Done, c.done);
  }
  // No sharing jumps to the head, below the tail as well.
  auto none = t.Since("web1", 3, {}, now, 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Cursor, 20u);

  // A lift and a shortened end change what is held.
  t.Enter(Commit(20, {Row(11, "web2", "ssh", kNow + 600, "lifted"), Row(15, "web2", "ssh", kNow - 1)}));
  auto after = t.Since("web1", 10, kMap, now, 0);
  ASSERT_TRUE(after);
  EXPECT_EQ(IDs(*after), (std::vector<uint64_t>{14}));
  // A change the tail cannot follow forgets it all.
  store::SanctionsCommit reset;
  reset.Head = 20;
  reset.Reset = true;
  t.Enter(reset);
  EXPECT_FALSE(t.Since("web1", 10, kMap, now, 0));
  EXPECT_EQ(t.Start(), 20u);
}

// Verdicts kept per map answer as the map does: for more maps than are
// kept at once, for maps made anew at addresses freed before (each round
// makes its maps again, their contents shifted), for a map that comes back
// after its slot went to another, and for entries changed after a verdict.
TEST(FeedTailTest, KeptVerdictsAnswerAsTheirMaps) {
  FeedTail t(0, kTailBudget);
  const std::vector<std::string> origins = {"web2", "web3", "web4", "web5"};
  std::vector<store::Sanction> rows;
  for (uint64_t id = 1; id <= 40; ++id) {
    rows.push_back(Row(id, origins[id % origins.size()], id % 3 == 0 ? "smtp" : "ssh"));
  }
  t.Enter(Commit(40, rows));
  const Time now = Time::Unix(kNow);
  auto maps = [&](int round) {
    std::vector<std::shared_ptr<const store::SharingMap>> out;
    for (size_t i = 0; i < 7; ++i) {
      store::SharingMap m;
      for (size_t o = 0; o < origins.size(); ++o) {
        if ((o + i + static_cast<size_t>(round)) % 3 != 0) m[origins[o]]["ssh"] = true;
        if ((o * i + static_cast<size_t>(round)) % 2 == 0) m[origins[o]]["smtp"] = (o + i) % 4 != 0;
      }
      out.push_back(std::make_shared<const store::SharingMap>(std::move(m)));
    }
    return out;
  };
  auto first = maps(0);
  for (int round = 0; round < 4; ++round) {
    auto now_maps = maps(round);
    now_maps.push_back(first[static_cast<size_t>(round)]);  // one back from an earlier round
    if (round == 2) t.Enter(Commit(40, {Row(4, "web2", "smtp"), Row(5, "web5", "ssh", kNow + 600, "lifted")}));
    for (const auto& m : now_maps) {
      for (const std::string host : {"web1", "web3"}) {
        for (uint64_t cursor : {uint64_t{0}, uint64_t{17}}) {
          SCOPED_TRACE(host + " round " + std::to_string(round) + " from " + std::to_string(cursor));
          auto plain = t.Since(host, cursor, *m, now, 0);
          auto kept = t.Since(host, cursor, *m, now, 0, m);
          ASSERT_TRUE(plain && kept);
          EXPECT_EQ(IDs(*kept), IDs(*plain));
          EXPECT_EQ(kept->Cursor, plain->Cursor);
        }
      }
    }
  }
}

TEST(FeedTailTest, ByteBoundDropsTheOldest) {
  FeedTail t(0, 4096);
  for (uint64_t id = 1; id <= 100; ++id) t.Enter(Commit(id, {Row(id, "web2")}));
  EXPECT_LE(t.Bytes(), 4096u);
  const uint64_t start = t.Start();
  EXPECT_GT(start, 50u);
  EXPECT_LT(start, 100u);
  EXPECT_FALSE(t.Since("web1", start - 1, kMap, Time::Unix(kNow), 0));
  auto p = t.Since("web1", start, kMap, Time::Unix(kNow), 0);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Sanctions.size(), 100 - start);
  EXPECT_EQ(p->Sanctions.front()->id, start + 1);
}

TEST(FeedTailTest, ReadersSeeWholeCommits) {
  FeedTail t(0, 1 << 16);  // small enough that the writer also trims
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, pages{0};
  std::thread writer([&] {
    for (uint64_t id = 1; id <= 20000; id += 2) {
      // Each commit: an own ban and a copy, whose id the tail never holds.
      t.Enter(Commit(id + 1, {Row(id, "web2")}));
    }
    stop = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        uint64_t cursor = t.Start();
        auto p = t.Since("web1", cursor, kMap, Time::Unix(kNow), 50);
        if (!p) continue;  // trimmed in between
        // Every odd id after the cursor up to the returned one, none missing.
        uint64_t want = cursor + (cursor % 2 == 0 ? 1 : 2);
        for (const auto& s : p->Sanctions) {
          if (s->id != want) ++bad;
          want += 2;
        }
        if (!p->Sanctions.empty() && p->Done && p->Cursor < p->Sanctions.back()->id) ++bad;
        ++pages;
      }
    });
  }
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(pages.load(), 0);
}

class TailLinkTest : public testing::SyncTest {};

TEST_F(TailLinkTest, CommitsEnterTheTailAndARestartFallsBackToTheStore) {
  Record("web2", {Ban(1, "198.51.100.1"), Ban(2, "198.51.100.2")});
  // Copies reported back enter the store, not the tail.
  Record("web1", {Ban(1, "198.51.100.1", "fleet:web2/http")});
  FeedTail& tail = srv_->feedTail();
  EXPECT_EQ(tail.Head(), 3u);
  auto e = srv_->sharedFor(srv_->Fleet(), "web1", now_);
  ASSERT_TRUE(e);
  auto held = tail.Since("web1", 0, (*e)->origins(), now_, 0);
  ASSERT_TRUE(held);
  EXPECT_EQ(IDs(*held), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(held->Cursor, 3u);
  // A lift through the store reaches what the tail holds.
  ASSERT_TRUE(store_->AddLift("web2", "198.51.100.1", "alice", "test", false, now_));
  held = tail.Since("web1", 0, (*e)->origins(), now_, 0);
  ASSERT_TRUE(held);
  EXPECT_EQ(IDs(*held), (std::vector<uint64_t>{2}));

  // A new process holds nothing yet: the store answers the same.
  srv_.reset();
  auto v = version::Parse("0.1.0");
  auto min = version::Parse("0.0.4");
  srv_ = Server::New(*store_, std::make_shared<config::Fleet>(), *v, *min, log::Logger());
  srv_->setNow([this] { return now_; });
  Publish([](config::Fleet&) {});
  e = srv_->sharedFor(srv_->Fleet(), "web1", now_);
  ASSERT_TRUE(e);
  EXPECT_FALSE(srv_->feedTail().Since("web1", 0, (*e)->origins(), now_, 0));
  auto page = srv_->fleetFeed("web1", 0, (*e)->origins(), now_, 0);
  ASSERT_TRUE(page);
  EXPECT_EQ(IDs(*page), (std::vector<uint64_t>{2}));
  EXPECT_EQ(page->Cursor, 3u);
  Record("web2", {Ban(3, "198.51.100.3")});
  auto next = srv_->feedTail().Since("web1", 3, (*e)->origins(), now_, 0);
  ASSERT_TRUE(next);
  EXPECT_EQ(IDs(*next), (std::vector<uint64_t>{4}));
}

}  // namespace
}  // namespace mw::transport
