// Tests of the geo resolver and its AS index over databases written here.
#include "agent/geoip/resolver.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/geoip/testwriter.h"

namespace mw::agent::geoip {
namespace {

namespace enc = testwriter::enc;
using testwriter::Writer;

// The tests write small databases to disk, load them into a Resolver and compare its answers with
// values worked out from the inserted records. Record builders feed the database builders, whose
// bytes pass through TempDir to a path that Load or LoadCity opens. Loading and indexing are
// separate steps: an index search finds nothing until Index has run after the latest Load. Per-AS
// answers outlive a Load, so tests that change files either move the clock or push old answers out
// of the cache.
net::Addr A(std::string_view s) { return net::ParseAddr(s).value(); }

// Owns one scratch directory and everything written into it. The tests declare it before their
// Resolver, so destruction in reverse order lets go of the databases before their files are
// deleted.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the trailing X characters in place, so it needs this writable string and
    // not a literal.
    std::string t = (std::filesystem::temp_directory_path() / "geoip-XXXXXX").string();
    path_ = mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& bytes) const {
    const std::string p = path_ + "/" + name;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before its path reaches a loader. Binary mode keeps the encoded bytes unchanged.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

 private:
  std::string path_;
};

// The code is stored in the case given. That lets one database hold both "de" and "DE" and so tell
// a lookup, which upper-cases its result, from a listing, which compares the stored text.
std::string CountryRec(std::string_view iso, std::string_view name) {
  return enc::Map({{"country", enc::Map({{"iso_code", enc::Str(iso)},
                                         {"names", enc::Map({{"en", enc::Str(name)}})}})}});
}

// With nullopt the organisation key is left out altogether, which is different from a record
// holding an empty name.
std::string ASRec(uint32_t asn, std::optional<std::string> org) {
  std::vector<std::pair<std::string, std::string>> m = {
      {"autonomous_system_number", enc::U32(asn)}};
  if (org) m.push_back({"autonomous_system_organization", enc::Str(*org)});
  return enc::Map(m);
}

std::string CountryDB(int64_t built = 1714521600) {
  Writer w(6, 24);
  w.Meta("database_type", enc::Str("DBIP-Country-Lite"));
  w.Meta("build_epoch", enc::U64(built));
  w.Insert("192.0.2.0/25", CountryRec("de", "Germany"));
  w.Insert("192.0.2.128/25", CountryRec("FR", "France"));
  w.Insert("198.51.100.0/24", CountryRec("DE", "Germany"));
  w.Insert("203.0.113.0/24", CountryRec("DE", "Germany"));
  w.Insert("2001:db8::/32", CountryRec("DE", "Germany"));
  w.AliasIPv4();
  return w.Build();
}

// The second AS has two networks and only the later one carries a name. Passing another second_asn
// gives a file in which 64501 announces nothing, which makes a cached answer distinguishable from
// a fresh one.
std::string ASDB(int64_t built = 1717200000, uint32_t second_asn = 64501) {
  Writer w(6, 28);
  w.Meta("database_type", enc::Str("DBIP-ASN-Lite"));
  w.Meta("build_epoch", enc::U64(built));
  w.Insert("192.0.2.0/24", ASRec(64500, "Example Net"));
  w.Insert("198.51.100.0/24", ASRec(second_asn, std::nullopt));
  w.Insert("198.51.101.0/24", ASRec(second_asn, "Second Org"));
  w.Insert("203.0.113.0/24", ASRec(0, "Nobody"));
  w.Insert("2001:db8::/32", ASRec(64500, "Example Net"));
  w.AliasIPv4();
  return w.Build();
}

std::string CityDB() {
  Writer w(6, 32);
  w.Meta("database_type", enc::Str("DBIP-City-Lite"));
  w.Meta("build_epoch", enc::U64(1700000000));
  // The second subdivision is there to show that the first is taken. Latitude is written as a
  // double and longitude as a float to cover both encodings; 13.25 is exact in either, so
  // comparing with == holds. The country code differs from the country database's, which shows
  // which of the two wins.
  w.Insert("192.0.2.0/24",
           enc::Map({{"city", enc::Map({{"names", enc::Map({{"en", enc::Str("Berlin")}})}})},
                     {"subdivisions",
                      enc::Arr({enc::Map({{"names", enc::Map({{"en", enc::Str("Land Berlin")}})}}),
                                enc::Map({{"names", enc::Map({{"en", enc::Str("Other")}})}})})},
                     {"location", enc::Map({{"latitude", enc::Dbl(52.5)},
                                            {"longitude", enc::Flt(13.25f)}})},
                     {"country", enc::Map({{"iso_code", enc::Str("it")}})}}));
  w.AliasIPv4();
  return w.Build();
}

std::vector<std::string> Strings(const std::vector<net::Prefix>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.String());
  return out;
}

TEST(ResolverTest, HoldsNothingAtFirst) {
  Resolver r;
  EXPECT_FALSE(r.Ready());
  EXPECT_EQ(r.LookupAddr(A("192.0.2.1")), Location{});
  EXPECT_FALSE(r.Holder(A("192.0.2.1")).found);
  EXPECT_EQ(r.Network(64500, 0).error().message(), "no ASN database loaded");
  EXPECT_EQ(r.Country("DE", 10).error().message(), "no country database loaded");
  EXPECT_EQ(r.Status().country_type, "");
  EXPECT_EQ(r.Status().built, Time{});
  EXPECT_FALSE(r.CityStatus().held);
  EXPECT_FALSE(r.Indexed());
  EXPECT_TRUE(r.Search("", 5).empty());
  EXPECT_TRUE(r.Names({1, 2}).empty());
  // Building without an AS database succeeds but does nothing, so the index still counts as
  // unbuilt afterwards.
  EXPECT_TRUE(r.Index().has_value());
  EXPECT_FALSE(r.Indexed());
  // An absent resolver.
  EXPECT_EQ(NetworkOf(nullptr, 1, 0).error().message(), "no geoip");
  EXPECT_EQ(CountryOf(nullptr, "DE", 0).error().message(), "no geoip");
}

TEST(ResolverTest, LoadFailuresKeepWhatWasHeld) {
  TempDir dir;
  const std::string country = dir.Write("c.mmdb", CountryDB());
  const std::string junk = dir.Write("junk.mmdb", "<html>not a database</html>");
  Resolver r;
  ASSERT_TRUE(r.Load(country, "").has_value());

  auto st = r.Load("/nonexistent/c.mmdb", "");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "geoip country /nonexistent/c.mmdb: open /nonexistent/c.mmdb: No such file or directory");
  // Here the country file opens and the AS file does not. The error names the AS path, and neither
  // database may be replaced.
  st = r.Load(country, junk);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "geoip asn " + junk + ": not a MaxMind-DB file (no metadata marker)");
  st = r.LoadCity(junk);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "geoip city " + junk + ": not a MaxMind-DB file (no metadata marker)");
  // This address falls in the record stored as "de", so the answer also shows the upper-casing.
  EXPECT_EQ(r.LookupAddr(A("192.0.2.1")).Country, "DE");
  EXPECT_EQ(r.Status().asn_type, "");

  // A Load without a path drops that database.
  ASSERT_TRUE(r.Load("", "").has_value());
  EXPECT_FALSE(r.Ready());
}

TEST(ResolverTest, LooksUpOrigins) {
  TempDir dir;
  Resolver r;
  ASSERT_TRUE(r.Load(dir.Write("c.mmdb", CountryDB()), dir.Write("a.mmdb", ASDB())).has_value());
  ASSERT_TRUE(r.LoadCity(dir.Write("city.mmdb", CityDB())).has_value());
  EXPECT_TRUE(r.Ready());

  // Country and name come from the country database although the city record says "it"; the city
  // database adds the place and the coordinates.
  const Location berlin{"DE", "Germany", 64500, "Example Net", "Berlin", "Land Berlin", 52.5, 13.25};
  EXPECT_EQ(r.LookupAddr(A("192.0.2.1")), berlin);
  EXPECT_EQ(r.LookupAddr(A("::ffff:192.0.2.1")), berlin);
  EXPECT_EQ(r.Lookup("192.0.2.1"), berlin);
  // A prefix's address is used as written, not masked.
  EXPECT_EQ(r.Lookup("192.0.2.200/24").Country, "FR");
  EXPECT_EQ(r.Lookup("192.0.2.0/24").Country, "DE");
  EXPECT_EQ(r.Lookup("2001:db8::1/64").ASN, 64500u);
  EXPECT_EQ(r.Lookup("no address"), Location{});
  EXPECT_EQ(r.LookupAddr(net::Addr()), Location{});
  EXPECT_EQ(r.LookupAddr(A("10.0.0.1")), Location{});

  const Location no_org{"DE", "Germany", 64501, "", "", "", 0, 0};
  EXPECT_EQ(r.LookupAddr(A("198.51.100.9")), no_org);

  const DatabaseStatus st = r.Status();
  EXPECT_EQ(st.country_type, "DBIP-Country-Lite");
  EXPECT_EQ(st.asn_type, "DBIP-ASN-Lite");
  // Country is built at 1714521600 and AS at 1717200000, so the maximum is the AS time. The city
  // file has its own status and takes no part in this.
  EXPECT_EQ(st.built, Time::Unix(1717200000));  // the AS file's, later
  const CityDatabaseStatus cs = r.CityStatus();
  EXPECT_TRUE(cs.held);
  EXPECT_EQ(cs.type, "DBIP-City-Lite");
  EXPECT_EQ(cs.built, Time::Unix(1700000000));

  ASSERT_TRUE(r.LoadCity("").has_value());
  EXPECT_FALSE(r.CityStatus().held);
  EXPECT_EQ(r.LookupAddr(A("192.0.2.1")).City, "");
}

// Ready stays false because it looks at the country and AS databases alone, yet lookups already
// work. The city record's "it" fills the empty country as "IT", and the country name stays empty
// because that record has none.
TEST(ResolverTest, CityAloneGivesTheCountryToo) {
  TempDir dir;
  Resolver r;
  ASSERT_TRUE(r.LoadCity(dir.Write("city.mmdb", CityDB())).has_value());
  EXPECT_FALSE(r.Ready());
  const Location want{"IT", "", 0, "", "Berlin", "Land Berlin", 52.5, 13.25};
  EXPECT_EQ(r.LookupAddr(A("192.0.2.1")), want);
}

TEST(ResolverTest, FindsTheHolder) {
  TempDir dir;
  Resolver r;
  EXPECT_FALSE(r.Holder(A("192.0.2.1")).found);
  ASSERT_TRUE(r.Load("", dir.Write("a.mmdb", ASDB())).has_value());
  struct Case {
    const char* ip;
    bool found;
    const char* prefix;
    uint32_t asn;
    const char* name;
  };
  const std::vector<Case> cases = {
      {"192.0.2.77", true, "192.0.2.0/24", 64500, "Example Net"},
      {"::ffff:192.0.2.77", true, "192.0.2.0/24", 64500, "Example Net"},
      {"2001:db8:5::1", true, "2001:db8::/32", 64500, "Example Net"},
      {"198.51.100.1", true, "198.51.100.0/24", 64501, ""},
      {"203.0.113.5", false, "", 0, ""},  // AS number 0
      {"10.1.1.1", false, "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    const Holding h = r.Holder(A(c.ip));
    EXPECT_EQ(h.found, c.found);
    if (c.found) {
      EXPECT_EQ(h.prefix.String(), c.prefix);
      EXPECT_EQ(h.asn, c.asn);
      EXPECT_EQ(h.name, c.name);
    }
  }
}

TEST(ResolverTest, ListsTheNetworksOfAnAS) {
  TempDir dir;
  Resolver r;
  Time now = Time::Unix(1800000000);
  // The lambda captures now by reference, so advancing the variable moves the resolver's time
  // without waiting.
  r.Clock = [&] { return now; };
  const std::string first = dir.Write("a.mmdb", ASDB());
  const std::string second = dir.Write("b.mmdb", ASDB(1717200000, 64599));
  ASSERT_TRUE(r.Load("", first).has_value());

  auto n = r.Network(64500, 0);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(n->ASN, 64500u);
  EXPECT_EQ(n->Name, "Example Net");
  EXPECT_EQ(Strings(n->Prefixes), (std::vector<std::string>{"192.0.2.0/24", "2001:db8::/32"}));
  EXPECT_EQ(n->Count, 2);

  // Count keeps the total of 2 while the list is cut to 1, so a caller can tell that prefixes were
  // left out.
  auto cut = r.Network(64500, 1);
  EXPECT_EQ(Strings(cut->Prefixes), (std::vector<std::string>{"192.0.2.0/24"}));
  EXPECT_EQ(cut->Count, 2);

  // The name comes from the first record that has one.
  auto late = r.Network(64501, 0);
  EXPECT_EQ(late->Name, "Second Org");
  EXPECT_EQ(late->Count, 2);

  // An AS that announces nothing is a successful, empty answer; errors are for a missing or
  // unreadable database.
  auto none = r.Network(777, 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->Count, 0);
  EXPECT_TRUE(none->Prefixes.empty());
  EXPECT_EQ(none->Name, "");

  // New files: the cached answers stay for their hour.
  ASSERT_TRUE(r.Load("", second).has_value());
  // At 3599 seconds the answer for 64501 still comes from the first file, although the second
  // gives those networks to 64599.
  now = now.Add(std::chrono::seconds(3599));
  EXPECT_EQ(r.Network(64501, 0)->Count, 2);
  EXPECT_EQ(r.Network(777, 0)->Count, 0);
  // At exactly 3600 seconds the answer has expired and the second file is read. The hit one second
  // earlier did not renew it: age counts from when the answer was stored.
  now = now.Add(std::chrono::seconds(1));
  EXPECT_EQ(r.Network(64501, 0)->Count, 0);
  EXPECT_EQ(r.Network(64599, 0)->Count, 2);
}

// Empty answers take up cache entries too, so asking for kNetCacheEntries unknown numbers after
// 64501 makes 4097 entries, one above the bound. The replacement file has build time 1, older than
// the first, and Load accepts it all the same.
TEST(ResolverTest, NetworkCacheIsBounded) {
  TempDir dir;
  Resolver r;
  ASSERT_TRUE(r.Load("", dir.Write("a.mmdb", ASDB())).has_value());
  ASSERT_EQ(r.Network(64501, 0)->Count, 2);
  for (uint32_t asn = 1; asn <= kNetCacheEntries; ++asn) ASSERT_TRUE(r.Network(100000 + asn, 0));
  // The first answer was dropped to make room: the new file shows at once.
  ASSERT_TRUE(r.Load("", dir.Write("b.mmdb", ASDB(1, 64599))).has_value());
  EXPECT_EQ(r.Network(64501, 0)->Count, 0);
}

TEST(ResolverTest, ListsTheNetworksOfACountry) {
  TempDir dir;
  Resolver r;
  ASSERT_TRUE(r.Load(dir.Write("c.mmdb", CountryDB()), "").has_value());
  auto all = r.Country("  de ", 10);
  ASSERT_TRUE(all.has_value()) << all.error().message();
  // Exactly "DE": the record holding "de" is not among them.
  EXPECT_EQ(Strings(all->prefixes),
            (std::vector<std::string>{"198.51.100.0/24", "203.0.113.0/24", "2001:db8::/32"}));
  // Each network counts once, although the aliases make the IPv4 ones reachable by several paths
  // through the tree.
  EXPECT_EQ(all->count, 3);
  auto one = r.Country("DE", 1);
  EXPECT_EQ(Strings(one->prefixes), (std::vector<std::string>{"198.51.100.0/24"}));
  EXPECT_EQ(one->count, 3);
  // A maximum of 0 returns no prefixes here, only the count. For Network the same 0 means no cut.
  auto zero = r.Country("de", 0);
  EXPECT_TRUE(zero->prefixes.empty());
  EXPECT_EQ(zero->count, 3);
  EXPECT_EQ(r.Country("XX", 5)->count, 0);
}

// Each round loads the same two files, so the right answer never changes and any other value means
// a reader saw a database missing or half swapped.
TEST(ResolverTest, LookupsRunWhileFilesAreSwapped) {
  TempDir dir;
  Resolver r;
  const std::string a = dir.Write("a.mmdb", ASDB());
  const std::string c = dir.Write("c.mmdb", CountryDB());
  ASSERT_TRUE(r.Load(c, a).has_value());
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        const Location l = r.LookupAddr(A("192.0.2.1"));
        if (l.Country != "DE" || l.ASN != 64500) ++bad;
        // The result is ignored because it may be empty between a Load and the next Index. The
        // call is there to overlap with the index being emptied and rebuilt.
        r.Search("example", 3);
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(r.Load(c, a).has_value());
    ASSERT_TRUE(r.Index().has_value());
  }
  // The readers loop until they see this flag, so it has to be set before join or the test would
  // hang.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad, 0);
}

// An AS database whose ASes announce the given numbers of prefixes.
struct ASSpec {
  uint32_t asn;
  // Goes on the first IPv4 record and on the IPv6 ones; further IPv4 records get names such as
  // "later 1".
  std::optional<std::string> name;
  int v4;
  int v6 = 0;
};

std::string IndexDB(const std::vector<ASSpec>& specs) {
  Writer w(6, 24);
  int k = 0;
  for (const auto& s : specs) {
    for (int i = 0; i < s.v4; ++i, ++k) {
      w.Insert("10." + std::to_string(k / 256) + "." + std::to_string(k % 256) + ".0/24",
               ASRec(s.asn, i == 0 ? s.name : std::optional<std::string>("later " + std::to_string(i))));
    }
    for (int i = 0; i < s.v6; ++i, ++k) {
      w.Insert("2001:db8:" + std::to_string(k) + "::/48", ASRec(s.asn, s.name));
    }
  }
  // Neither of these may appear in the index: one record has AS number 0, the other has no number
  // at all.
  w.Insert("11.0.0.0/8", ASRec(0, "no number"));
  w.Insert("12.0.0.0/8", enc::Map({{"autonomous_system_organization", enc::Str("no number")}}));
  w.AliasIPv4();
  return w.Build();
}

std::vector<uint32_t> Numbers(const std::vector<AS>& list) {
  std::vector<uint32_t> out;
  for (const auto& as : list) out.push_back(as.ASN);
  return out;
}

class IndexTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::vector<ASSpec> specs = {
        {555, "Net 13 Alpha", 6},
        {701, "Verizon Business", 4, 1},
        {7018, "AT&T Services", 4},
        {1300, "Thirteen Hundred", 3},
        {130, "Small", 2},
        {13000, "Other", 2},
        {200, "Equal B", 2},
        {100, "Equal A", 2},
        {64500, std::nullopt, 2},  // later records carry a name
        {70100, "Example as701 holdings", 1},
        {13, "Cloud Thirteen", 1},
        {9121, "Türk Telekom", 1},
    };
    ASSERT_TRUE(r.Load("", dir.Write("a.mmdb", IndexDB(specs))).has_value());
    ASSERT_TRUE(r.Index().has_value());
  }
  TempDir dir;
  Resolver r;
};

// Order is by total prefixes, falling, then by AS number, rising. 701 has 4 + 1 = 5 and so
// precedes 7018 with 4; the five ASes with 2 prefixes were inserted in another order and come out
// as 100, 130, 200, 13000, 64500. AS 64500 stays nameless because the index takes its name from
// the first record, unlike Network, which goes on to the first record that has one.
TEST_F(IndexTest, CountsAndOrders) {
  ASSERT_TRUE(r.Indexed());
  const auto all = r.Search("", 100);
  EXPECT_EQ(Numbers(all), (std::vector<uint32_t>{555, 701, 7018, 1300, 100, 130, 200, 13000, 64500,
                                                 13, 9121, 70100}));
  EXPECT_EQ(all[1], (AS{701, "Verizon Business", 5, 4, 1}));
  EXPECT_EQ(all[8], (AS{64500, "", 2, 2, 0}));
  EXPECT_EQ(Numbers(r.Search("   ", 3)), (std::vector<uint32_t>{555, 701, 7018}));
}

TEST_F(IndexTest, Searches) {
  struct Case {
    const char* query;
    int n;
    std::vector<uint32_t> want;
  };
  // For "13" the exact number leads despite its single prefix. Then come 555 with 6 prefixes,
  // matched by its name, 1300 with 3, and 130 and 13000 with 2 each. The words of a query may
  // stand in any order. 4294967296 is one above the largest 32-bit number and must not wrap round
  // to a match. "TÜRK" needs lower-casing that covers letters beyond ASCII.
  const std::vector<Case> cases = {
      {"AS701", 10, {701, 7018, 70100}},
      {"701", 10, {701, 7018, 70100}},
      {"as701", 10, {701, 7018, 70100}},
      {"As701", 10, {70100}},  // no number: names holding "as701"
      {"13", 5, {13, 555, 1300, 130, 13000}},
      // The exact number is found behind longer numbers sharing its digits.
      {"13", 2, {13, 555}},
      {"AS13", 1, {13}},
      {"verizon BUSINESS", 5, {701}},
      {"business verizon", 5, {701}},
      {"equal", 5, {100, 200}},
      {"  thirteen ", 5, {1300, 13}},
      {"4294967296", 5, {}},
      {"nothing", 5, {}},
      {"TÜRK", 5, {9121}},
      {"", 0, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Numbers(r.Search(c.query, c.n)), c.want) << c.query << " " << c.n;
  }
}

TEST_F(IndexTest, NamesAndReloads) {
  // 64500 is indexed but nameless and 999 is unknown; both are left out of the map instead of
  // mapping to an empty string.
  EXPECT_EQ(r.Names({701, 13, 64500, 999}),
            (std::map<uint32_t, std::string>{{13, "Cloud Thirteen"}, {701, "Verizon Business"}}));
  EXPECT_TRUE(r.Names({}).empty());

  // Load empties the index until it is built again.
  ASSERT_TRUE(r.Load("", dir.Write("b.mmdb", IndexDB({{9, "Nine", 1}}))).has_value());
  EXPECT_FALSE(r.Indexed());
  EXPECT_TRUE(r.Search("", 5).empty());
  EXPECT_TRUE(r.Names({701}).empty());
  ASSERT_TRUE(r.Index().has_value());
  EXPECT_EQ(Numbers(r.Search("", 5)), (std::vector<uint32_t>{9}));

  // A walk error keeps the index as it was.
  Writer broken(4, 24);
  // The control bytes announce a map of 1000 entries and none follow. Load still succeeds, so the
  // damage shows up when Index walks the tree and decodes this record.
  broken.Insert("1.0.0.0/8", enc::Control(7, 1000));
  ASSERT_TRUE(r.Load("", dir.Write("broken.mmdb", broken.Build())).has_value());
  auto st = r.Index();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "map larger than the file");
  // Loading the broken file had already emptied the index, so the state kept after the failed walk
  // is the unbuilt one, not the list holding AS 9.
  EXPECT_FALSE(r.Indexed());
}

}  // namespace
}  // namespace mw::agent::geoip
