// Set files byte for byte, their reading, publication (unchanged, changed,
// a failing rename), the start-up load and the union counts.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "lists/lists_testing.h"
#include "sources/sources.h"

namespace mw::lists {
namespace {

namespace fs = std::filesystem;
using testing::P;
using testing::Texts;

// These tests pin the text form of a set file, the compact prefix type behind it and the applier's
// handling of held sets. The first three need no applier: they render, parse and compare values
// directly. The FeedsTest cases publish through PublishResolved, then check the returned flag, the
// bytes in memory, the files on disk and the FeedStatus record against each other. Expected bytes
// mostly come from renderSetFile, so the literal text checked here is what anchors the others.
TEST(SetFileTest, ByteForByte) {
  EXPECT_EQ(renderSetFile("office", PrefixList(std::vector<net::Prefix>{P("192.0.2.0/24"), P("2001:db8::/48")})),
            "# moatwarden list office entries=2 "
            "sha256=97f1c4e96da1c2f931978cc6966fb3ab5a10268cbcbafeb2d55ad992af793a41\n"
            "192.0.2.0/24\n2001:db8::/48\n");
  // An empty set still gets its header line, which keeps it readable: parseSetFile refuses data
  // without one.
  EXPECT_EQ(renderSetFile("none", PrefixList()),
            "# moatwarden list none entries=0 "
            "sha256=e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n");
}

TEST(SetFileTest, Reading) {
  // The header claims nine entries and a digest that does not match, yet two prefixes are read:
  // only the body counts. Comment lines, blank lines and spaces around a prefix are passed over.
  auto two = parseSetFile("# moatwarden list x entries=9 sha256=00\n192.0.2.0/24\n# a comment\n\n  2001:db8::/48 \n\n");
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(Texts(two->prefixes()), (std::vector<std::string>{"192.0.2.0/24", "2001:db8::/48"}));
  // A header alone is a valid empty set, unlike the inputs below.
  auto empty = parseSetFile("# moatwarden list x entries=0 sha256=e3\n");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 0u);
  // The last input has a well-formed prefix and still fails, because its first line is not the
  // expected header.
  for (std::string_view bad : {"", "\n\n", "# another header\n192.0.2.0/24\n"}) {
    auto r = parseSetFile(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "no header");
  }
  // A bare address is not taken as a /32; each body line needs its prefix length.
  auto r = parseSetFile("# moatwarden list x\n192.0.2.1\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "netip.ParsePrefix(\"192.0.2.1\"): no '/'");
}

TEST(CompactTest, ListsKeepOrderAndRoomPerEntry) {
  // The input is deliberately unsorted and mixes both families, so a list that sorted or grouped
  // its entries would fail the comparison.
  std::vector<net::Prefix> in = {P("2001:db8::/48"), P("192.0.2.0/24"), P("0.0.0.0/0"), P("::/0"),
                                 P("255.255.255.255/32"), P("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128")};
  PrefixList l(in);
  EXPECT_EQ(Texts(l.prefixes()), Texts(in));
  // Each entry takes its address bytes plus one for the length: 4 + 1 for IPv4 and 16 + 1 for
  // IPv6, 66 bytes for these six.
  EXPECT_EQ(l.memory(), 3 * 5u + 3 * 17u);
  Net a = Net::Of(P("198.51.100.0/24")), b = Net::Of(P("198.51.100.128/25")), c = Net::Of(P("198.51.101.0/24"));
  EXPECT_TRUE(a.Holds(b));
  EXPECT_FALSE(a.Holds(c));
  // db8 and db9 differ in the 32nd bit, the last one a /32 compares.
  EXPECT_FALSE(Net::Of(P("2001:db8::/32")).Holds(Net::Of(P("2001:db9::/48"))));
  // A /120 leaves the last 8 bits free, and 7f differs from the base only there.
  EXPECT_TRUE(Net::Of(P("2001:db8::/120")).Holds(Net::Of(P("2001:db8::7f/128"))));
  EXPECT_LT(Net::Of(P("255.0.0.0/8")), Net::Of(P("::/0")));
  EXPECT_LT(a, b);
}

class FeedsTest : public testing::ListsTest {};

TEST_F(FeedsTest, PublishingTheSameSetWritesTheFileOnce) {
  const std::vector<net::Prefix> set = {P("192.0.2.0/24"), P("2001:db8::/48")};
  auto first = a_.PublishResolved("office", set);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(*first);
  const std::string file = Read(SetPath("office"));
  EXPECT_EQ(file, renderSetFile("office", PrefixList(set)));
  EXPECT_EQ(a_.FeedFile("office"), file);
  const timeutil::Time t1 = now_;
  // The clock moves so that the fetch time and the change time can be told apart after the second
  // publication.
  now_ = now_.Add(std::chrono::minutes(10));
  struct stat before;
  ASSERT_EQ(::stat(SetPath("office").c_str(), &before), 0);
  auto second = a_.PublishResolved("office", set);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  struct stat after;
  ASSERT_EQ(::stat(SetPath("office").c_str(), &after), 0);
  // A replacement file exists beside the old one until the rename and so has another inode; the
  // same inode means no new file was moved into place.
  EXPECT_EQ(after.st_ino, before.st_ino) << "an unchanged set is not written again";
  EXPECT_EQ(Count("list published as a set"), 1);
  auto [st, held] = a_.FeedStatus("office");
  ASSERT_TRUE(held);
  // Publishing an unchanged set still counts as a fetch: FetchedAt moves on ten minutes while
  // ChangedAt stays at the first publication.
  EXPECT_EQ(st.FetchedAt, now_);
  EXPECT_EQ(st.ChangedAt, t1);
  // The hash covers the whole file, header line included, unlike the digest inside the header.
  EXPECT_EQ(st.Hash, sources::shortHash(file));
  EXPECT_EQ(st.Entries, 2);
  // The state file, compact, the unset failure time as Go's zero time.
  const std::string meta = Read(SetPath("office") + ".json");
  EXPECT_TRUE(meta.starts_with("{\"entries\":2,\"hash\":\"" + st.Hash + "\",\"fetched_at\":\"")) << meta;
  EXPECT_TRUE(meta.ends_with(",\"failed_at\":\"0001-01-01T00:00:00Z\"}")) << meta;
  EXPECT_EQ(meta.find("error"), std::string::npos);

  auto changed = a_.PublishResolved("office", {P("192.0.2.0/24")});
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  EXPECT_EQ(Read(SetPath("office")), renderSetFile("office", PrefixList(std::vector<net::Prefix>{P("192.0.2.0/24")})));
}

TEST_F(FeedsTest, AFailedWriteKeepsTheHeldFile) {
  ASSERT_TRUE(a_.PublishResolved("office", {P("192.0.2.0/24")}));
  const std::string good = *a_.FeedFile("office");
  // A directory where the set file goes makes the rename fail.
  fs::remove(SetPath("office"));
  fs::create_directories(SetPath("office") + "/in-the-way");
  auto r = a_.PublishResolved("office", {P("198.51.100.0/24")});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("rename "), std::string::npos) << r.error().message();
  EXPECT_EQ(a_.FeedFile("office"), good);
  // The failed publication must also leave no temporary file, named .office.set. plus a suffix,
  // beside the target.
  for (const auto& e : fs::directory_iterator(fs::path(SetPath("office")).parent_path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".office.set.")) << e.path();
  EXPECT_EQ(Texts(*a_.Held(config::List{.Name = "office", .URL = "https://x.example/"})),
            (std::vector<std::string>{"192.0.2.0/24"}));
}

TEST_F(FeedsTest, StartUpLoadHashesTheBytesHeld) {
  // The newer set file, beside the state file of the set before it: a stop
  // between the rename and the state's write.
  const std::vector<net::Prefix> older = {P("192.0.2.0/24")}, newer = {P("198.51.100.0/24")};
  ASSERT_TRUE(a_.PublishResolved("feed", older));
  const std::string olderMeta = Read(SetPath("feed") + ".json");
  ASSERT_TRUE(a_.PublishResolved("feed", newer));
  // Putting the saved state file back leaves newer bytes on disk described by the older set's
  // hash.
  ASSERT_TRUE(files::WriteFile(SetPath("feed") + ".json", olderMeta, O_TRUNC, 0644));
  ASSERT_TRUE(files::WriteFile(SetPath("broken"), "no header here\n", O_TRUNC, 0644));
  ASSERT_TRUE(files::WriteFile(SetPath("odd"), "# moatwarden list odd entries=7 sha256=1\n203.0.113.0/24\n", O_TRUNC,
                               0644));
  // A torn state file: the set still loads, its state from the bytes alone.
  const std::string tornFile = renderSetFile("torn", PrefixList(std::vector<net::Prefix>{P("203.0.113.0/24")}));
  ASSERT_TRUE(files::WriteFile(SetPath("torn"), tornFile, O_TRUNC, 0644));
  ASSERT_TRUE(files::WriteFile(SetPath("torn") + ".json", "{\"entries\":3,\"fetched_at\":\"2026-", O_TRUNC, 0644));

  // A second applier over the same state directory stands for a restarted process: it knows only
  // what LoadFeeds reads. Sharing the logger lets Log() see its messages.
  Applier fresh;
  fresh.State = state_;
  fresh.Log = a_.Log;
  fresh.Now = a_.Now;
  fresh.LoadFeeds();
  EXPECT_NE(Log().find("msg=\"a held published list is unreadable — refetched\" list=broken err=\"no header\""),
            std::string::npos)
      << Log();
  EXPECT_FALSE(fresh.FeedFile("broken"));
  auto [odd, oddHeld] = fresh.FeedStatus("odd");
  ASSERT_TRUE(oddHeld);
  // The count comes from the one prefix in the body, not from the 7 in the header.
  EXPECT_EQ(odd.Entries, 1);
  EXPECT_EQ(fresh.FeedFile("torn"), tornFile);
  auto [torn, tornHeld] = fresh.FeedStatus("torn");
  ASSERT_TRUE(tornHeld);
  // The torn state file says 3 entries; the answer 1 shows that nothing was taken from it.
  EXPECT_EQ(torn.Entries, 1);
  EXPECT_EQ(torn.Hash, sources::shortHash(tornFile));
  EXPECT_TRUE(torn.FetchedAt.IsZero()) << "a published list of that name is fetched again at once";
  const std::string newerFile = renderSetFile("feed", PrefixList(newer));
  EXPECT_EQ(fresh.FeedFile("feed"), newerFile);
  // Were the stale hash kept from the state file, publishing the older set below would look
  // unchanged and leave the newer file in place.
  EXPECT_EQ(fresh.FeedStatus("feed").first.Hash, sources::shortHash(newerFile));
  // The older content again is a change, not "unchanged".
  auto r = fresh.PublishResolved("feed", older);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(Read(SetPath("feed")), renderSetFile("feed", PrefixList(older)));
}

TEST_F(FeedsTest, UnionCountsOfTheBlockingLists) {
  Write("lists/a.yaml", "list: a\nprefixes: [192.0.2.0/24, 2001:db8::/48]\nblock: fleet\n");
  Write("lists/b.yaml", "list: b\nprefixes: [192.0.2.0/24, 192.0.2.0/25, 2001:db8:1::1]\nblock: fleet\n");
  Write("lists/c.yaml", "list: c\nprefixes: [203.0.113.0/24]\nexempt: fleet\n");
  // The configuration decides which held sets count, so it must be loaded before the counts are
  // asked for.
  Load();
  ASSERT_TRUE(a_.PublishResolved("a", {P("192.0.2.0/24"), P("2001:db8::/48")}));
  ASSERT_TRUE(a_.PublishResolved("b", {P("192.0.2.0/24"), P("192.0.2.0/25"), P("2001:db8:1::1/128")}));
  ASSERT_TRUE(a_.PublishResolved("c", {P("203.0.113.0/24")}));  // exempts only: not counted
  EXPECT_EQ(a_.BlockedByFeeds(), 4);
  // Each distinct prefix adds its own span: 256 for the /24 and 128 for the /25 give 384. In /64
  // networks the /48 adds 65536 and the single address 1.
  EXPECT_EQ(a_.BlockedAddresses(), (std::pair<uint64_t, uint64_t>{384, 65537}));
  ASSERT_TRUE(a_.PublishResolved("a", {P("192.0.2.0/24")}));
  // The /24 stays counted through both lists; only the /48 leaves. The new hash of list a makes
  // the memoised union stale.
  EXPECT_EQ(a_.BlockedByFeeds(), 3);
  EXPECT_EQ(a_.BlockedAddresses(), (std::pair<uint64_t, uint64_t>{384, 1}));

  a_.DropFeed("b");
  EXPECT_FALSE(fs::exists(SetPath("b")));
  EXPECT_FALSE(fs::exists(SetPath("b") + ".json"));
  EXPECT_FALSE(a_.FeedStatus("b").second);
  // Dropping b takes its /25 and its IPv6 address out of the union, leaving the /24 that a still
  // holds.
  EXPECT_EQ(a_.BlockedByFeeds(), 1);
}

}  // namespace
}  // namespace mw::lists
