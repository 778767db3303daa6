// Network and block contacts: cells and keys, bounces, hand-set ranges,
// switches and settings.
#include <gtest/gtest.h>

#include "store/store_testing.h"

namespace mw::store {
namespace {

using timeutil::Time;
// Checks the address arithmetic of the contact code on its own, then the stored contacts and
// settings through a store opened for each test. Times derive from one fixed moment, so the edges
// of the bounce period can be hit to the second. The store tests mostly write through one method
// and read back through another, because the rules at stake are about what a later write keeps,
// replaces or clears in a shared row.
constexpr int64_t kT = 1'800'000'000;

// A and P dereference the parse result unchecked, so they are for literals that do parse.
net::Addr A(std::string_view s) { return *net::ParseAddr(s); }
net::Prefix P(std::string_view s) { return *net::ParsePrefix(s); }

// Bytes as upper-case pairs with spaces between, such as "C0 00 02 FF". The loop variable is
// unsigned so that bytes from 80 up give a valid index after the shift.
std::string Hex(const std::string& b) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : b) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// The mapped form of an IPv4 address must land in the same cell, under the same key, as the plain
// one; otherwise one host could have two rows.
TEST(ContactsTest, CellsAndKeys) {
  struct Case {
    std::string addr, lo, hi, key;
    int family;
  } cases[] = {
      {"192.0.2.77", "192.0.2.0", "192.0.2.255", "192.0.2.0-192.0.2.255", 4},
      {"::ffff:192.0.2.77", "192.0.2.0", "192.0.2.255", "192.0.2.0-192.0.2.255", 4},
      {"2001:db8:1:2::5", "2001:db8:1::", "2001:db8:1:ffff:ffff:ffff:ffff:ffff",
       "2001:db8:1::-2001:db8:1:ffff:ffff:ffff:ffff:ffff", 6},
  };
  for (const Case& c : cases) {
    auto [lo, hi] = CellOf(A(c.addr));
    EXPECT_EQ(lo.String(), c.lo) << c.addr;
    EXPECT_EQ(hi.String(), c.hi) << c.addr;
    BlockKeyParts k = BlockKey(lo, hi);
    EXPECT_EQ(k.key, c.key);
    EXPECT_EQ(k.family, c.family);
    EXPECT_EQ(k.lo.size(), c.family == 4 ? 4u : 16u);
  }
  auto [lo, hi] = CellOf(A("192.0.2.77"));
  // Pins the byte order of the blobs, on which the range comparisons in the store depend.
  EXPECT_EQ(Hex(BlockKey(lo, hi).lo), "C0 00 02 00");
  EXPECT_EQ(Hex(BlockKey(lo, hi).hi), "C0 00 02 FF");
  auto none = CellOf(net::Addr());
  EXPECT_FALSE(none.first.IsValid());
  // A length that is no multiple of 8 splits a byte: /9 keeps one bit of the second byte and fills
  // seven, hence 127. At /32 there is nothing to fill.
  EXPECT_EQ(lastOf(P("10.0.0.0/9")).String(), "10.127.255.255");
  EXPECT_EQ(lastOf(P("10.0.0.0/32")).String(), "10.0.0.0");
}

TEST(ContactsTest, PrefixTextsSplitListAndBouncing) {
  struct Case {
    std::string lo, hi, want;
  } cases[] = {
      {"192.0.2.0", "192.0.2.255", "192.0.2.0/24"},
      {"192.0.2.1", "192.0.2.5", "192.0.2.1 - 192.0.2.5"},
      {"0.0.0.0", "255.255.255.255", "0.0.0.0/0"},
      {"", "192.0.2.5", "the-key"},
  };
  for (const Case& c : cases) {
    // An empty lo stands for an invalid address, which makes Prefix fall back to the Block text.
    BlockContact b{.Block = "the-key", .Lo = c.lo.empty() ? net::Addr() : A(c.lo), .Hi = A(c.hi)};
    EXPECT_EQ(b.Prefix(), c.want);
  }
  EXPECT_EQ(splitList(" a@x , ,b@y ,"), (std::vector<std::string>{"a@x", "b@y"}));
  EXPECT_TRUE(splitList("").empty());

  Time now = Time::Unix(kT);
  struct Bounce {
    int64_t ago;  // -1: never
    bool want;
  } bounces[] = {{30 * 86400, false}, {30 * 86400 - 1, true}, {-1, false}, {-3600, true}};
  // At exactly 30 days the bounce is over, one second earlier it still counts. The -3600 case lies
  // an hour ahead of now and counts too.
  for (const Bounce& b : bounces) {
    NetworkContact c;
    // For -1 BouncedAt keeps its zero value, the state of a contact without a bounce.
    if (b.ago != -1) c.BouncedAt = Time::Unix(kT - b.ago);
    EXPECT_EQ(c.Bouncing(now), b.want) << b.ago;
  }
}

class ContactsStoreTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    OpenStore();
  }
  Time now_ = Time::Unix(kT);
};

// Two nested ranges, where the answer depends on the address: .200 lies in both and gets the /25,
// .10 only in the /24. The mapped form finds the IPv4 range, and an IPv6 address finds none.
TEST_F(ContactsStoreTest, HandSetRangesNarrowestWins) {
  ASSERT_TRUE(store_->SetManualBlockContact(1, P("192.0.2.0/24"), "Wide@X.example", now_));
  ASSERT_TRUE(store_->SetManualBlockContact(1, P("192.0.2.130/25"), "narrow@x.example", now_));
  struct Case {
    std::string addr, want;  // want "" : none
  } cases[] = {{"192.0.2.200", "192.0.2.128/25"},
               {"192.0.2.10", "192.0.2.0/24"},
               {"::ffff:192.0.2.10", "192.0.2.0/24"},
               {"192.0.3.1", ""},
               {"2001:db8::1", ""}};
  for (const Case& c : cases) {
    auto got = store_->ManualBlockContactOf(A(c.addr));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got ? (*got)->Net : "", c.want) << c.addr;
  }
  auto wide = store_->ManualBlockContactOf(A("192.0.2.10"));
  EXPECT_EQ((*wide)->Email, "wide@x.example");
  EXPECT_FALSE(*store_->ManualBlockContactOf(net::Addr()));
}

TEST_F(ContactsStoreTest, HandSetOverCellKeepsBounceAndEmptyDeletes) {
  auto [lo, hi] = CellOf(A("192.0.2.9"));
  ASSERT_TRUE(store_->SetBlockContact(
      BlockContact{.Lo = lo, .Hi = hi, .ASN = 7, .Email = "a@x.example", .Source = "rdap"}));
  std::string key = BlockKey(lo, hi).key;
  ASSERT_TRUE(store_->SetBlockBounce(key, "full", now_));
  ASSERT_TRUE(store_->SwitchBlockContact(key, "a@x.example", "b@x.example", "rdap", now_));
  ASSERT_TRUE(store_->SetBlockBounce(key, "gone", now_));
  ASSERT_TRUE(store_->SetManualBlockContact(7, P("192.0.2.0/24"), "mine@x.example", now_));
  auto got = store_->BlockContactOf(A("192.0.2.200"));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Source, "manual");
  EXPECT_EQ((*got)->Bounce, "gone");
  EXPECT_EQ((*got)->Tried, std::vector<std::string>{"a@x.example"});
  // The row began as "rdap" but is "manual" by now, so the blank email deletes it whole and the
  // cell has no contact left.
  ASSERT_TRUE(store_->SetManualBlockContact(7, P("192.0.2.0/24"), "", now_));
  EXPECT_FALSE(*store_->BlockContactOf(A("192.0.2.200")));
  // A block without a row cannot be switched, and the caller can tell this from other failures by
  // kNoRows.
  auto missing = store_->SwitchBlockContact("nope", "", "c@x", "rdap", now_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(sql::kNoRows));
}

TEST_F(ContactsStoreTest, SwitchNetworkContactTriedList) {
  ASSERT_TRUE(store_->SetNetworkContact(
      NetworkContact{.ASN = 5, .Email = " Desk@ISP.example ", .Source = "rdap", .Sample = "s"}));
  struct Step {
    std::string old_email, new_email;
    std::vector<std::string> tried;
  } steps[] = {
      {"Desk@ISP.example", "two@isp.example", {"desk@isp.example"}},
      {"DESK@isp.example", "three@isp.example", {"desk@isp.example"}},
      {"", "four@isp.example", {"desk@isp.example"}},
      {"four@isp.example", "Five@isp.example", {"desk@isp.example", "four@isp.example"}},
  };
  for (const Step& s : steps) {
    ASSERT_TRUE(store_->SwitchNetworkContact(5, s.old_email, s.new_email, "manual", now_));
    auto c = store_->NetworkContact(5);
    ASSERT_TRUE(c && *c);
    EXPECT_EQ((*c)->Tried, s.tried) << s.new_email;
    // Switching an existing network contact leaves its sample in place.
    EXPECT_EQ((*c)->Sample, "s");
  }
  EXPECT_EQ((*store_->NetworkContact(5))->Email, "five@isp.example");
  // A switch of an AS without a contact makes one.
  ASSERT_TRUE(store_->SwitchNetworkContact(6, "old@x", "new@x", "manual", now_));
  EXPECT_EQ((*store_->NetworkContact(6))->Tried, std::vector<std::string>{"old@x"});
  EXPECT_FALSE(*store_->NetworkContact(99));
}

// One desk, spelled three ways, bounces once on a network and later on a block. The search must
// find both tables' rows whatever the case and report the newer one, a minute old, rather than the
// one from a day ago.
TEST_F(ContactsStoreTest, MixedCaseDesksFoundBouncing) {
  ASSERT_TRUE(
      store_->SetNetworkBounce(9, "Abuse@ISP.example", "mailbox full", Time::Unix(kT - 86400)));
  auto [lo, hi] = CellOf(A("198.51.100.1"));
  ASSERT_TRUE(store_->SetBlockContact(
      BlockContact{.Lo = lo, .Hi = hi, .ASN = 9, .Email = "ABUSE@isp.example"}));
  ASSERT_TRUE(store_->SetBlockBounce(BlockKey(lo, hi).key, "later", Time::Unix(kT - 60)));
  auto b = store_->DeskBouncing(" abuse@Isp.Example", now_);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_TRUE(b->Bouncing);
  EXPECT_EQ(b->Reason, "later");
  // After 40 days the bounce no longer counts, yet its time is still reported.
  auto old = store_->DeskBouncing("abuse@isp.example", Time::Unix(kT + 40 * 86400));
  EXPECT_FALSE(old->Bouncing);
  EXPECT_EQ(old->At.Unix(), kT - 60);
  auto none = store_->DeskBouncing("  ", now_);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->At.IsZero());
}

// Three blocks of one AS, two on old@x. The first call takes just those two; the second has a
// blank filter and takes all three.
TEST_F(ContactsStoreTest, SwitchNetworkDesksCountsAndFiltersByOldDesk) {
  for (std::string a : {"192.0.2.1", "198.51.100.1", "203.0.113.1"}) {
    auto [lo, hi] = CellOf(A(a));
    ASSERT_TRUE(store_->SetBlockContact(BlockContact{
        .Lo = lo, .Hi = hi, .ASN = 3, .Email = a == "203.0.113.1" ? "other@x" : "old@x"}));
  }
  auto r = store_->SwitchNetworkDesks(3, "OLD@x", "new@x", "manual", now_);
  // Err is a Status, so true means that no block failed.
  EXPECT_TRUE(r.Err);
  EXPECT_EQ(r.Switched, 2);
  r = store_->SwitchNetworkDesks(3, "", "all@x", "manual", now_);
  EXPECT_EQ(r.Switched, 3);
  auto list = store_->BlockContacts(3);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].Block, "192.0.2.0-192.0.2.255");
  EXPECT_EQ((*list)[0].Tried, (std::vector<std::string>{"old@x", "new@x"}));
}

// AS 2 is stored before AS 1 to show that the list is sorted by number, not by insertion.
TEST_F(ContactsStoreTest, SettingsAndNetworkReads) {
  ASSERT_TRUE(store_->SetNetworkSetting(NetworkSetting{.ASN = 2, .Contact = " Me@X.example "}));
  ASSERT_TRUE(store_->SetNetworkSetting(NetworkSetting{.ASN = 1, .Note = "only a note"}));
  auto list = store_->NetworkSettings();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ASN, 1u);
  EXPECT_EQ((*list)[1].Contact, "me@x.example");
  // Nothing but the number is set, which deletes the row; AS 1 stays because a note alone is
  // enough to keep one.
  ASSERT_TRUE(store_->SetNetworkSetting(NetworkSetting{.ASN = 2}));
  EXPECT_FALSE(*store_->NetworkSetting(2));
  EXPECT_TRUE(*store_->NetworkSetting(1));

  // 120 sanctions of which only the 50th has a name, so NetworkName must look past the 70 newer
  // ones. It also leaves more than 100 rows, so a count of 10 below comes from the limit and not
  // from a lack of rows.
  ASSERT_TRUE(store_->db().ExecScript(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120) "
      "INSERT INTO sanctions (agent, agent_id, value, rule, start_at, end_at, enforced, "
      "received_at, asn, as_name) SELECT 'A', i, 'v', 'r', i, i, 1, i, 64500, "
      "CASE WHEN i = 50 THEN 'EXAMPLE-AS' ELSE '' END FROM n;"));
  EXPECT_EQ(store_->NetworkName(64500), "EXAMPLE-AS");
  EXPECT_EQ(store_->NetworkName(1), "");
  for (int limit : {0, 101}) EXPECT_EQ(store_->LatestOfNetwork(64500, limit)->size(), 10u);
  auto one = store_->LatestOfNetwork(64500, 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->front().ID, 120u);
}

// With the store closed, reads must report an error instead of looking like "not found".
// SwitchNetworkDesks already fails at listing the blocks. NetworkName has no way to report one and
// gives an empty name.
TEST_F(ContactsStoreTest, ReadFailuresSurface) {
  ASSERT_TRUE(store_->Close());
  EXPECT_FALSE(store_->DeskBouncing("a@x", now_));
  EXPECT_FALSE(store_->NetworkContact(1));
  EXPECT_FALSE(store_->SwitchNetworkDesks(1, "", "b@x", "m", now_).Err);
  EXPECT_EQ(store_->NetworkName(1), "");
  store_.reset();
}

}  // namespace
}  // namespace mw::store
