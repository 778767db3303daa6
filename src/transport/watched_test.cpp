/*
 * Exercises the watched-list merges, limits and JSON form, partly as free functions and partly
 * through a server from the LinkTest fixture. Request builds the sync messages, applyWatched takes
 * them in, and Live and Departed read the result back through the server's views, which Keys
 * shortens to a comparable string. Time is passed in through now_, so ageing is tested without
 * waiting. Within a fixture test each sync builds on the state the previous one left, so the order
 * of the calls matters.
 */
#include "transport/watched.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "moatwarden/v1/agent.pb.h"
#include "testing/go_oracle.h"
#include "transport/transport_testing.h"

namespace mw::transport {
namespace {

namespace pb = moatwarden::v1;

struct In {
  std::string rule, value;
  int64_t last;
};
struct Gone {
  std::string rule, value, reason;
};

// Only rule, value and last hit vary between entries; the first hit is always 10 seconds earlier
// and the counts are fixed.
pb::SyncRequest Request(bool delta, std::vector<In> in, std::vector<Gone> gone = {}) {
  pb::SyncRequest r;
  r.set_watched_delta(delta);
  for (const In& i : in) {
    pb::Watched* w = r.add_watched();
    w->set_rule(i.rule);
    w->set_value(i.value);
    w->set_last_unix(i.last);
    w->set_first_unix(i.last - 10);
    w->set_count(3);
    w->set_need(5);
  }
  for (const Gone& g : gone) {
    pb::Departure* d = r.add_departures();
    d->set_rule(g.rule);
    d->set_value(g.value);
    d->set_reason(g.reason);
  }
  return r;
}

class WatchedTest : public testing::LinkTest {
 protected:
  std::string Keys(const std::vector<Watched>& list, bool reasons = false) {
    std::string out;
    for (const auto& w : list) {
      if (!out.empty()) out += " ";
      out += w.Rule + ":" + w.Value;
      if (reasons) out += "(" + w.GoneReason + ")";
    }
    return out;
  }
  // The five-minute age limit applies here, so a test that moves now_ further without a sync sees
  // an empty list.
  std::vector<Watched> Live() { return srv_->WatchedAll("web1", 5 * timeutil::kMinute, now_, false); }
  std::vector<Watched> Departed() {
    std::vector<Watched> all = srv_->WatchedGone("web1", 5 * timeutil::kMinute, now_);
    std::vector<Watched> gone;
    for (auto& w : all) {
      // WatchedGone also returns the current entries, which have a zero GoneAt and are filtered
      // out here.
      if (!w.GoneAt.IsZero()) gone.push_back(w);
    }
    return gone;
  }
};

// Each step starts from the lists the step before it left, so steps cannot be reordered or removed
// on their own.
TEST_F(WatchedTest, WholeListsAndDeltas) {
  struct Step {
    std::string name;
    pb::SyncRequest req;
    bool resend;
    std::string live;  // latest hit first
    std::string gone;  // latest departure first, with reasons
  } steps[] = {
      {"a delta before any list", Request(true, {{"r", "192.0.2.1", 100}}), true, "", ""},
      {"a whole list", Request(false, {{"r", "192.0.2.1", 100}, {"r", "192.0.2.2", 200}, {"s", "192.0.2.1", 150}}),
       false, "r:192.0.2.1 r:192.0.2.2 s:192.0.2.1", ""},  // a whole list keeps the agent's order
      {"a whole list without two entries", Request(false, {{"r", "192.0.2.2", 210}}, {{"r", "192.0.2.1", "banned"}}),
       false, "r:192.0.2.2", "r:192.0.2.1(banned) s:192.0.2.1(expired)"},
      {"a delta leaves unmentioned entries", Request(true, {{"t", "192.0.2.9", 300}}), false,
       "t:192.0.2.9 r:192.0.2.2", "r:192.0.2.1(banned) s:192.0.2.1(expired)"},
      {"a departure removes, an entry back leaves the departed",
       Request(true, {{"r", "192.0.2.1", 400}}, {{"t", "192.0.2.9", ""}}), false, "r:192.0.2.1 r:192.0.2.2",
       "t:192.0.2.9(expired) s:192.0.2.1(expired)"},
      {"an empty whole list departs all", Request(false, {}), false, "",
       "r:192.0.2.1(expired) r:192.0.2.2(expired) t:192.0.2.9(expired) s:192.0.2.1(expired)"},
  };
  for (Step& s : steps) {
    // A second per step gives each step's departures their own GoneAt, which fixes their order.
    // Those of one step tie and keep list order: the last step shows its own two first, then t
    // from the step before, then s from the third.
    now_ = now_.Add(timeutil::kSecond);
    EXPECT_EQ(srv_->applyWatched("web1", s.req, now_), s.resend) << s.name;
    EXPECT_EQ(Keys(Live()), s.live) << s.name;
    EXPECT_EQ(Keys(Departed(), true), s.gone) << s.name;
  }
  // Departed entries fade after an hour.
  now_ = now_.Add(timeutil::kHour);
  // This is exactly an hour after the latest departures. SeqWatched wants GoneAt strictly later
  // than an hour ago, so the boundary itself already hides them.
  srv_->applyWatched("web1", Request(false, {}), now_);
  EXPECT_EQ(Keys(Departed()), "");
}

TEST_F(WatchedTest, LongRulesStillMatchTheirDepartures) {
  // Longer than the 128 bytes a rule is cut to, so the departure matches only if both messages are
  // cut alike.
  std::string rule(200, 'x');
  srv_->applyWatched("web1", Request(false, {{rule, "192.0.2.1", 100}}), now_);
  srv_->applyWatched("web1", Request(true, {}, {{rule, "192.0.2.1", "gone"}}), now_);
  ASSERT_EQ(Departed().size(), 1u);
  EXPECT_EQ(Departed()[0].GoneReason, "gone");
  EXPECT_EQ(Departed()[0].Rule.size(), 128u);
}

TEST(MergeLines, FifteenAndTen) {
  std::vector<store::EvidenceLine> prev, add;
  for (int i = 0; i < 15; ++i) prev.push_back({timeutil::Time::Unix(100 + 2 * i), "old" + std::to_string(i), {}});
  // Three repeat stored lines, seven are new (some older than all stored).
  for (int i = 0; i < 3; ++i) add.push_back(prev[static_cast<size_t>(5 + i)]);
  // Times run from 90 to 120 in steps of 5. new2 falls on 100, the time of old0, which tests the
  // order of ties.
  for (int i = 0; i < 7; ++i) add.push_back({timeutil::Time::Unix(90 + 5 * i), "new" + std::to_string(i), {}});
  auto out = mergeLines(prev, add);
  ASSERT_EQ(out.size(), 20u);  // the newest 20 of 22 distinct
  for (size_t i = 1; i < out.size(); ++i) EXPECT_LE(out[i - 1].At, out[i].At);
  // The two oldest (90 and 95) went; stored lines come first among equal times.
  EXPECT_EQ(out.front().Raw, "old0");
  EXPECT_EQ(out[1].Raw, "new2");
  EXPECT_EQ(mergeLines({}, add).size(), 10u);  // no previous lines: as they are
}

TEST_F(WatchedTest, RestoreThenRefusedDeltaThenWholeList) {
  pb::SyncRequest r = Request(false, {{"r", "192.0.2.1", 100}});
  auto* l = r.mutable_watched(0)->add_lines();
  l->set_at_unix(99);
  l->set_raw("line");
  // Over the 256-byte limit, so the size checked after the restore shows that the cut was made
  // before saving.
  r.mutable_watched(0)->set_exempt(std::string(300, 'e'));
  srv_->applyWatched("web1", r, now_);
  auto json = srv_->watchedToSave("web1", now_);
  ASSERT_TRUE(json);
  ASSERT_TRUE(store_->SaveWatched("web1", now_, *json));
  EXPECT_FALSE(srv_->watchedToSave("web1", now_.Add(60 * timeutil::kSecond)));  // spaced

  auto v = version::Parse("0.1.0");
  // A second server on the same store plays the part of a restarted one.
  auto again = Server::New(*store_, std::make_shared<config::Fleet>(), *v, *v, log::Logger(std::make_shared<log::Output>(lines_)));
  again->RestoreWatched();
  auto restored = again->WatchedAll("", 5 * timeutil::kMinute, now_, false);
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored[0].Exempt.size(), 256u);
  ASSERT_EQ(restored[0].Lines.size(), 1u);
  // The length is given because the key contains NULs: 4 + 1 + 9 + 1 + 1 = 16. The literal is
  // split after the first \0 because a digit right behind it would be read as part of the octal
  // escape.
  EXPECT_EQ(again->OpenHitLines().count(std::string("web1\0" "192.0.2.1\0r", 16)), 1u);
  // The restored list is not live, so the delta is refused and the one restored entry stays.
  EXPECT_TRUE(again->applyWatched("web1", Request(true, {{"r", "192.0.2.2", 100}}), now_));
  EXPECT_EQ(again->WatchedAll("", 5 * timeutil::kMinute, now_, false).size(), 1u);
  EXPECT_FALSE(again->applyWatched("web1", Request(false, {{"r", "192.0.2.3", 100}}), now_));
  EXPECT_FALSE(again->applyWatched("web1", Request(true, {{"r", "192.0.2.4", 100}}), now_));
  EXPECT_EQ(again->WatchedAll("", 5 * timeutil::kMinute, now_, false).size(), 2u);
  // Too old for the view, yet its departures of the last hour are shown.
  auto later = now_.Add(6 * timeutil::kMinute);
  EXPECT_TRUE(again->WatchedAll("", 5 * timeutil::kMinute, later, false).empty());
  EXPECT_EQ(again->WatchedGone("web1", 5 * timeutil::kMinute, later).size(), 1u);
  EXPECT_TRUE(again->WatchedGone("db1", 5 * timeutil::kMinute, later).empty());
}

TEST(WatchedJSON, RoundTripAndForm) {
  Watched w;
  w.Agent = "web1";
  w.Rule = "r";
  w.Value = "192.0.2.1";
  w.Count = 3;
  w.First = timeutil::Time::Unix(100, 500'000'000);
  w.Last = timeutil::Time::Unix(200);
  w.Test = true;
  w.Progress.push_back({"5/1m", 3, 5});
  w.Lines.push_back({timeutil::Time::Unix(150), "l", {}});
  std::string text = watchedJSON({w});
  nlohmann::json j = nlohmann::json::parse(text)[0];
  EXPECT_EQ(j["First"], "1970-01-01T00:01:40.5Z");
  EXPECT_EQ(j["Last"], "1970-01-01T00:03:20Z");
  EXPECT_FALSE(j.contains("Test"));
  EXPECT_FALSE(j.contains("Exempt"));
  EXPECT_FALSE(j.contains("GoneReason"));
  // Unlike Exempt and GoneReason, an unset GoneAt is still written, as the zero time of year 1.
  EXPECT_EQ(j["GoneAt"], "0001-01-01T00:00:00Z");
  EXPECT_TRUE(j["Lines"][0]["Fields"].is_null());
  w.Progress.clear();
  EXPECT_TRUE(nlohmann::json::parse(watchedJSON({w}))[0]["Progress"].is_null());
  EXPECT_EQ(watchedJSON({}), "null");

  auto back = parseWatched(text);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].First, w.First);
  EXPECT_EQ((*back)[0].Lines[0].Raw, "l");
  EXPECT_FALSE((*back)[0].Test);
  // Texts of other releases: unknown keys are ignored.
  EXPECT_TRUE(parseWatched(R"([{"Agent":"a","Extra":1,"Lines":null}])"));
  EXPECT_FALSE(parseWatched("{"));
}

// The same two entries as the Go oracle's sample, written by encoding/json.
TEST(WatchedJSON, SameBytesAsGoAndReadBack) {
  // An empty answer skips the test, so a machine without Go does not fail it.
  auto go = mw::testing::AskGo("tools/gooracle/main.go", {{"watchedjson", {}}});
  if (go.empty()) GTEST_SKIP() << "no Go toolchain";
  const timeutil::Time at = timeutil::Time::Unix(1'800'000'000);
  Watched full;
  full.Agent = "web1";
  full.Rule = "sshd";
  full.Threshold = "5/10m";
  full.Value = "192.0.2.1";
  full.Count = 3;
  full.Need = 5;
  full.First = at.Add(-90 * timeutil::kSecond);
  full.Last = at.Add(1500 * timeutil::kMillisecond);
  full.Seen = at;
  // Go's encoder escapes <, > and & and the separator U+2028 by default, so this text shows
  // whether the writer does the same.
  full.Lines = {{at, "a \"<b>\" & \u2028", {{"host", "h"}, {"src_port", "22"}}},
                {at.Add(timeutil::kNanosecond), "x", {}}};
  full.Progress = {{"5/10m", 3, 5}};
  full.Country = "NL";
  full.ASN = 64500;
  full.ASName = "Example Net";
  full.Exempt = "office";
  full.GoneAt = at;
  full.GoneReason = "expired";
  full.Test = true;
  // Most fields stay unset here, so the comparison also covers omitted keys, nulls and zero times.
  Watched bare;
  bare.Agent = "web1";
  bare.Rule = "http";
  bare.Value = "2001:db8::1";
  EXPECT_EQ(watchedJSON({full, bare}), go[0]);

  auto back = parseWatched(go[0]);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->size(), 2u);
  const Watched& w = (*back)[0];
  EXPECT_EQ(w.Last, full.Last);
  EXPECT_EQ(w.Lines.size(), 2u);
  EXPECT_EQ(w.Lines[0].Raw, full.Lines[0].Raw);
  EXPECT_EQ(w.Lines[0].Fields, full.Lines[0].Fields);
  EXPECT_EQ(w.Lines[1].At, full.Lines[1].At);
  EXPECT_EQ(w.Progress.size(), 1u);
  EXPECT_EQ(w.ASN, 64500u);
  EXPECT_EQ(w.Exempt, "office");
  EXPECT_EQ(w.GoneReason, "expired");
  EXPECT_FALSE(w.Test);
  EXPECT_TRUE((*back)[1].GoneAt.IsZero());
  EXPECT_TRUE((*back)[1].Lines.empty());
}

TEST_F(WatchedTest, ListsAreBounded) {
  pb::SyncRequest r;
  for (int i = 0; i < 10005; ++i) {
    pb::Watched* w = r.add_watched();
    w->set_rule("r");
    // Splitting i by 250 makes each address distinct: the last, 10004, becomes 10.0.40.4. Equal
    // values would share a key.
    w->set_value("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250));
    // Hits rise with the index, so the entries to be cut are at the front. The delta flag is left
    // unset, which makes this a whole list.
    w->set_last_unix(i);
  }
  srv_->applyWatched("web1", r, now_);
  auto live = Live();
  ASSERT_EQ(live.size(), kWatchedEntries);
  EXPECT_EQ(live.front().Last.Unix(), 5);  // the five oldest went, the order stayed
  EXPECT_EQ(live.back().Last.Unix(), 10004);
  // The same oversized list at the same now_ is cut again, but the hourly limit lets no second
  // warning through.
  srv_->applyWatched("web1", r, now_);
  std::string text = lines_->Text();
  size_t first = text.find("watched list cut");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(text.find("watched list cut", first + 1), std::string::npos);  // once an hour
}

}  // namespace
}  // namespace mw::transport
