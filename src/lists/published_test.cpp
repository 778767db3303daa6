// Published blocklists: the whole-list check, fetching several URLs, and
// the poll on the test's clock (due, held back, URLs changed, dropped).
#include <gtest/gtest.h>

#include <map>

#include "lists/lists_testing.h"

namespace mw::lists {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::P;
using testing::Texts;

// Runs saneFeed on texts and gives the result back as texts. A refusal returns an empty vector
// with its message in err; success clears err, so a stale message cannot pass for a new one.
std::vector<std::string> Sane(const std::vector<std::string>& in, std::string* err) {
  std::vector<net::Prefix> ps;
  for (const auto& s : in) ps.push_back(P(s));
  auto r = saneFeed(ps);
  if (!r) {
    *err = r.error().message();
    return {};
  }
  err->clear();
  std::vector<std::string> out;
  for (const Net& n : *r) out.push_back(n.Prefix().String());
  return out;
}

TEST(SaneFeedTest, RefusesTheWholeListOrCleansIt) {
  using V = std::vector<std::string>;
  // For an accepted list, want is in address order with IPv4 before IPv6, and err is empty.
  // Refusals print the prefix after masking or conversion: ::ffff:0:0/95 shows as ::fffe:0:0/95,
  // because a /95 clears the last bit of ffff.
  struct Case {
    V in, want;
    std::string err;
  } cases[] = {
      {{}, {}, "no entries — refusing an empty list"},
      {{"100.128.0.0/16", "8.0.0.0/8", "2400::/20"}, {"8.0.0.0/8", "100.128.0.0/16", "2400::/20"}, ""},
      {{"198.51.100.0/24", "198.51.100.128/25", "198.51.100.0/24", "198.51.100.7/32"}, {"198.51.100.0/24"}, ""},
      {{"::ffff:198.51.100.0/120", "198.51.100.9/32"}, {"198.51.100.0/24"}, ""},
      {{"::ffff:0:0/95"}, {}, "::fffe:0:0/95 crosses the IPv4-mapped space"},
      {{"::/64"}, {}, "::/64 crosses the IPv4-mapped space"},
      {{"10.1.2.0/24"}, {}, "10.1.2.0/24 is not a public address — refusing the whole list"},
      {{"100.64.0.0/16"}, {}, "100.64.0.0/16 is not a public address — refusing the whole list"},
      {{"198.51.100.0/24", "::ffff:10.0.0.0/104"}, {}, "10.0.0.0/8 is not a public address — refusing the whole list"},
      // Wide ranges whose first address is public but that hold private or
      // link-local ones.
      {{"192.0.0.0/8"}, {}, "192.0.0.0/8 is not a public address — refusing the whole list"},
      {{"172.0.0.0/11"}, {}, "172.0.0.0/11 is not a public address — refusing the whole list"},
      {{"169.0.0.0/8"}, {}, "169.0.0.0/8 is not a public address — refusing the whole list"},
      {{"8.0.0.0/7"}, {}, "8.0.0.0/7 is wider than a blocklist ever is — refusing the whole list"},
      {{"2400::/19"}, {}, "2400::/19 is wider than a blocklist ever is — refusing the whole list"},
  };
  for (const auto& c : cases) {
    std::string err;
    // The call that fills err has to come before the comparison of err below.
    EXPECT_EQ(Sane(c.in, &err), c.want) << (c.in.empty() ? "" : c.in[0]);
    EXPECT_EQ(err, c.err) << (c.in.empty() ? "" : c.in[0]);
  }
  V sixteen;
  for (int i : {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15, 16, 17}) sixteen.push_back(std::to_string(i) + ".0.0.0/8");
  std::string err;
  EXPECT_EQ(Sane(sixteen, &err).size(), 16u) << err;
  // A single address outside the sixteen blocks brings the sum to 2^28 + 1.
  sixteen.push_back("18.0.0.1/32");
  Sane(sixteen, &err);
  EXPECT_EQ(err, "the list covers more of the internet than a blocklist ever does — refusing the whole list");
}

TEST(SaneFeedTest, AMillionEntriesAndOneMore) {
  std::vector<net::Prefix> ps;
  ps.reserve(1000001);
  for (uint32_t i = 0; i < 1000000; ++i) {
    const uint32_t a = (45u << 24) + i;
    ps.emplace_back(net::Addr::From4({uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)}), 32);
  }
  auto ok = saneFeed(ps);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->size(), 1000000u);
  // One more, and a private one at that: the count refuses it first.
  ps.push_back(P("10.0.0.0/8"));
  auto over = saneFeed(ps);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "1000001 entries — more than 1000000, refusing");
}

TEST(FetchListTest, EveryURLInOrderAndTheFirstFailureNamed) {
  std::vector<std::string> asked;
  std::map<std::string, std::string> bodies = {
      {"https://a.example/1", "192.0.2.0/24\n"},
      {"https://a.example/3", "198.51.100.0/24\n"},
  };
  // Notes each URL asked for, so the test can see the order and where fetching stopped. A URL
  // without a body fails.
  sources::Fetcher fetch = [&](std::stop_token, const std::string& url) -> mw::Result<std::string> {
    asked.push_back(url);
    auto it = bodies.find(url);
    if (it == bodies.end()) return Fail(url + " answered 500");
    return it->second;
  };
  const std::vector<std::string> urls = {"https://a.example/1", "https://a.example/2", "https://a.example/3"};
  // The empty format stands for "lines".
  auto r = Fetch({}, urls, "", fetch);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "fetching https://a.example/2: https://a.example/2 answered 500");
  // The third URL is not asked for once the second has failed.
  EXPECT_EQ(asked, (std::vector<std::string>{"https://a.example/1", "https://a.example/2"}));
  // Its address sorts after that of the third URL, so the expected result shows address order, not
  // fetch order.
  bodies["https://a.example/2"] = "203.0.113.0/24 # a comment\n";
  asked.clear();
  r = Fetch({}, urls, "lines", fetch);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(asked, urls);
  EXPECT_EQ(Texts(*r), (std::vector<std::string>{"192.0.2.0/24", "198.51.100.0/24", "203.0.113.0/24"}));
  // The same set, compact.
  auto nets = FetchNets({}, urls, "lines", fetch);
  ASSERT_TRUE(nets) << nets.error().message();
  std::vector<std::string> compact;
  for (const Net& n : *nets) compact.push_back(n.Prefix().String());
  EXPECT_EQ(compact, Texts(*r));
  // A parse error names the URL and the line within that body, without the "fetching" prefix of a
  // failed download.
  bodies["https://a.example/2"] = "not-an-address\n";
  r = Fetch({}, urls, "cidr-lines", fetch);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "https://a.example/2: line 1: netip.ParsePrefix(\"not-an-address\"): no '/'");

  // Counted across the URLs, not held: the cap refuses before any check.
  std::string big;
  for (int i = 0; i < 600000; ++i) big += "10.0.0.1\n";
  // Neither large body is over the cap alone; only their sum, 1200000, is.
  bodies = {{"https://a.example/1", big}, {"https://a.example/2", big}, {"https://a.example/3", ""}};
  r = Fetch({}, urls, "lines", fetch);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "1200000 entries — more than 1000000, refusing");
}

// Polls against bodies held in memory and a clock the test moves by hand. Fetches per URL and
// change callbacks are counted, which shows whether a poll went out and whether it altered a set.
class PollTest : public testing::ListsTest {
 protected:
  void SetUp() override {
    ListsTest::SetUp();
    // Erasing a body makes its URL fail, and putting it back lets the URL recover.
    a_.Fetch = [this](std::stop_token, const std::string& url) -> mw::Result<std::string> {
      ++fetches_[url];
      auto it = bodies_.find(url);
      if (it == bodies_.end()) return Fail(url + " answered 503");
      return it->second;
    };
    a_.OnFeedChange = [this] { ++changes_; };
    Write("lists/feed.yaml", "list: feed\nurl: https://feeds.example/a.txt\nrefresh: 1h\nblock: fleet\n");
    Load();
  }
  std::map<std::string, std::string> bodies_ = {{"https://feeds.example/a.txt", "192.0.2.0/24\n"},
                                                 {"https://feeds.example/b.txt", "198.51.100.0/24\n"}};
  std::map<std::string, int> fetches_;
  int changes_ = 0;
};

// One list taken through its life in order; each step relies on the fetch counts and the clock
// left by the one before.
TEST_F(PollTest, DueHeldBackAndChangedURLs) {
  a_.PollFeeds({});
  EXPECT_EQ(fetches_["https://feeds.example/a.txt"], 1);
  EXPECT_EQ(changes_, 1);
  // Kept to show later that a failed fetch leaves the file as it was.
  const std::string first = *a_.FeedFile("feed");
  a_.PollFeeds({});
  EXPECT_EQ(fetches_["https://feeds.example/a.txt"], 1) << "not due yet";
  // Exactly the refresh interval is enough to be due.
  now_ = now_.Add(1h);
  a_.PollFeeds({});
  EXPECT_EQ(fetches_["https://feeds.example/a.txt"], 2);
  EXPECT_EQ(changes_, 1) << "the same content changes nothing";

  // A failure keeps the last good file and holds the list back 15 minutes,
  // although it is due at every poll.
  bodies_.erase("https://feeds.example/a.txt");
  now_ = now_.Add(1h);
  a_.PollFeeds({});
  EXPECT_EQ(fetches_["https://feeds.example/a.txt"], 3);
  EXPECT_NE(Log().find("msg=\"published list not refreshed — the last good file stays\" list=feed"), std::string::npos);
  auto [st, held] = a_.FeedStatus("feed");
  EXPECT_EQ(st.Error, "fetching https://feeds.example/a.txt: https://feeds.example/a.txt answered 503");
  EXPECT_EQ(st.FailedAt, now_);
  EXPECT_EQ(a_.FeedFile("feed"), first);
  // 14 minutes after the failure is still within the hold of 15, so the count stays at 3.
  now_ = now_.Add(14min);
  a_.PollFeeds({});
  EXPECT_EQ(fetches_["https://feeds.example/a.txt"], 3);
  // Now exactly 15 minutes have passed, and the hold no longer applies.
  now_ = now_.Add(1min);
  // One prefix more than the last good set, so this fetch also counts as a change.
  bodies_["https://feeds.example/a.txt"] = "192.0.2.0/24\n203.0.113.0/24\n";
  a_.PollFeeds({});
  EXPECT_EQ(fetches_["https://feeds.example/a.txt"], 4);
  EXPECT_EQ(changes_, 2);
  EXPECT_EQ(a_.FeedStatus("feed").first.Error, "");

  // Other URLs are fetched at once.
  Write("lists/feed.yaml", "list: feed\nurl: https://feeds.example/b.txt\nrefresh: 1h\nblock: fleet\n");
  Load();
  // The clock has not moved since the last good fetch, so only the new URL can make the list due.
  a_.PollFeeds({});
  EXPECT_EQ(fetches_["https://feeds.example/b.txt"], 1);
  EXPECT_NE(a_.FeedFile("feed")->find("198.51.100.0/24\n"), std::string::npos);
}

// Covers both sides of the clean-up: a list absent from the configuration loses its set, and one
// that appears during a poll does not.
TEST_F(PollTest, ListsThatLeftAreDroppedButOneAddedMeanwhileIsKept) {
  a_.PollFeeds({});
  ASSERT_TRUE(a_.FeedFile("feed"));
  // "later" is published while the poll runs on a snapshot without it.
  Write("lists/later.yaml", "list: later\nprefixes: [203.0.113.0/24]\nblock: fleet\n");
  // The snapshot from before "later" was loaded.
  auto without = fleet_;
  Load();
  auto with = fleet_;
  // Gives "later" a set without a fetch, so the clean-up has something it could wrongly drop.
  ASSERT_TRUE(a_.PublishResolved("later", {P("203.0.113.0/24")}));
  int calls = 0;
  // The poll asks for the fleet twice, first for what to fetch and then for what to drop. Only the
  // second answer knows "later".
  a_.Fleet = [&] { return ++calls == 1 ? without : with; };
  a_.PollFeeds({});
  EXPECT_TRUE(a_.FeedFile("later"));

  Remove("lists/feed.yaml");
  Load();
  // Back to the live configuration: the counting function would go on returning a snapshot that
  // still has "feed".
  a_.Fleet = [this] { return fleet_; };
  // Nothing is left to fetch; this poll only drops "feed", along with its set file and the .json
  // beside it.
  a_.PollFeeds({});
  EXPECT_FALSE(a_.FeedStatus("feed").second);
  EXPECT_FALSE(fs::exists(SetPath("feed")));
  EXPECT_FALSE(fs::exists(SetPath("feed") + ".json"));
  EXPECT_TRUE(a_.FeedFile("later"));
}

}  // namespace
}  // namespace mw::lists
