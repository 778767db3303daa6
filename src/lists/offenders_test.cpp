// Offending subnets over sanctions ingested by the store, with the holders
// of addresses given by the test (Locate).
#include <gtest/gtest.h>

#include <map>

#include "lists/lists_testing.h"

namespace mw::lists {
namespace {

using namespace std::chrono_literals;
using testing::P;
using testing::Texts;

class OffendersTest : public testing::ListsTest {
 protected:
  void SetUp() override {
    ListsTest::SetUp();
    auto token = store_->CreateJoinToken(now_, now_.Add(1h), 5, "test");
    ASSERT_TRUE(token);
    for (const char* host : {"web1", "web2"}) {
      ASSERT_TRUE(store_->Enrol(host, token->token, now_, "192.0.2.250", "0.4.1", "0.3.0"));
    }
    store_->Resolve = [this](std::string_view addr) -> std::optional<store::Origin> {
      std::string a(addr.substr(0, addr.find('/')));
      auto it = origin_.find(a);
      if (it == origin_.end()) return store::Origin{"FR", 64500, "Example", ""};
      return it->second;
    };
    // Holders: 198.51.100.0/24 and 203.0.113.0/30, .8/29 of AS64500;
    // 192.0.2.0/24 of AS64501; 2001:db8:1::/48 of AS64500.
    a_.Locate = [](const net::Addr& a) {
      agent::geoip::Holding h;
      for (const auto& [prefix, asn] : std::vector<std::pair<std::string, uint32_t>>{
               {"198.51.100.0/24", 64500}, {"203.0.113.0/30", 64500}, {"203.0.113.8/29", 64500},
               {"192.0.2.0/24", 64501}, {"2001:db8:1::/48", 64500}}) {
        if (P(prefix).Contains(a.Unmap())) {
          h.found = true;
          h.prefix = P(prefix);
          h.asn = asn;
          h.name = "AS" + std::to_string(asn) + " Net";
        }
      }
      return h;
    };
  }
  // A sanction of value on web1, started `ago` before now.
  void Ban(const std::string& value, timeutil::Duration ago = 1h, bool enforced = true,
           const std::string& host = "web1") {
    store::Sanction s;
    s.AgentID = ++id_;
    s.Value = value;
    s.Rule = "ssh";
    s.Start = now_.Add(-ago);
    s.End = now_.Add(24h);
    s.Enforced = enforced;
    s.Hits = 1;
    auto r = store_->Record(host, {s}, now_);
    ASSERT_TRUE(r) << r.error().message();
  }
  config::List Offenders(config::Offenders o, uint32_t asn = 0) {
    config::List l;
    l.Name = "offenders";
    l.ASN = asn;
    l.Offenders = std::move(o);
    l.Block.Fleet = true;
    return l;
  }
  std::vector<std::string> Subnets(const OffenderStats& st) {
    std::vector<std::string> out;
    for (const auto& s : st.Subnets) out.push_back(s.Prefix.String() + " " + std::to_string(s.Attackers));
    return out;
  }

  std::map<std::string, store::Origin> origin_;
  uint64_t id_ = 0;
};

TEST_F(OffendersTest, AddressesAndShareCriteria) {
  for (const char* v : {"198.51.100.1", "198.51.100.2", "198.51.100.3", "192.0.2.1", "192.0.2.2", "203.0.113.1",
                        "203.0.113.2", "203.0.113.9", "203.0.113.10", "203.0.113.11"}) {
    Ban(v);
  }
  Ban("198.51.100.3", 2h, true, "web2");  // the same attacker again counts once
  Ban("198.51.100.4", 1h, false);         // not enforced

  auto three = a_.Offenders(Offenders({.Addresses = 3}), now_);
  ASSERT_TRUE(three) << three.error().message();
  EXPECT_EQ(Subnets(*three), (std::vector<std::string>{"198.51.100.0/24 3", "203.0.113.8/29 3"}));
  EXPECT_NEAR(three->Subnets[0].Share, 300.0 / 256, 1e-9);
  EXPECT_EQ(three->Subnets[0].ASN, 64500u);
  EXPECT_EQ(three->Subnets[0].ASName, "AS64500 Net");
  EXPECT_EQ(three->Attackers, 10);
  EXPECT_EQ(three->Covered, 6);
  EXPECT_EQ(three->Networks, 1);

  auto half = a_.Offenders(Offenders({.Share = 50}), now_);
  ASSERT_TRUE(half);
  EXPECT_EQ(Subnets(*half), (std::vector<std::string>{"203.0.113.0/30 2"})) << "a /29 with three is 37.5%";

  auto none = a_.Offenders(Offenders({.Within = "7d"}), now_);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Subnets.empty());

  // Only AS64501's networks; AS filters over the whole fleet.
  auto other = a_.Offenders(Offenders({.Addresses = 2, .ASNs = {64501}}), now_);
  ASSERT_TRUE(other);
  EXPECT_EQ(Subnets(*other), (std::vector<std::string>{"192.0.2.0/24 2"}));
  EXPECT_EQ(other->Attackers, 2);
  auto notFR = a_.Offenders(Offenders({.Addresses = 2, .ExceptCountries = {" fr "}}), now_);
  ASSERT_TRUE(notFR);
  EXPECT_TRUE(notFR->Subnets.empty());
}

TEST_F(OffendersTest, UnitsWindowsAndNetworks) {
  Ban("2001:db8:1:2::5");
  Ban("2001:db8:1:2::6");  // the same /64
  Ban("2001:db8:1:3::1");
  Ban("2001:db8::/48");    // shorter than /64: not counted
  Ban("198.51.100.0/24");  // a range: not counted
  Ban("198.51.100.9", 8 * 24h);  // outside the default window of 7 days
  Ban("198.51.100.8", 6 * 24h);
  auto v6 = a_.Offenders(Offenders({.Within = "soon", .Addresses = 2}), now_);
  ASSERT_TRUE(v6) << v6.error().message();
  EXPECT_EQ(Subnets(*v6), (std::vector<std::string>{"2001:db8:1::/48 2"}));
  EXPECT_EQ(v6->Attackers, 3);
  EXPECT_NEAR(v6->Subnets[0].Share, 200.0 / 65536, 1e-12);

  // An AS list counts every attacker of its network but only the subnets
  // the network still holds.
  // 192.0.2.5 was banned as AS64500's, but AS64501 holds it now.
  Ban("192.0.2.5");
  auto as = a_.Offenders(Offenders({.Addresses = 1}, 64500), now_);
  ASSERT_TRUE(as);
  EXPECT_EQ(as->Attackers, 4);
  EXPECT_EQ(Subnets(*as), (std::vector<std::string>{"2001:db8:1::/48 2", "198.51.100.0/24 1"}));

  config::List plain;
  plain.Name = "x";
  EXPECT_EQ(a_.Offenders(plain, now_).error().message(), "not an offenders list");
  Applier bare;
  bare.Store = store_.get();
  EXPECT_EQ(bare.Offenders(Offenders({.Addresses = 1}), now_).error().message(), "no ASN database loaded yet");
}

TEST_F(OffendersTest, TheMemoAndWhatIsHeld) {
  Write("lists/offenders.yaml", "list: offenders\noffenders: {addresses: 2}\nblock: fleet\n");
  Load();
  for (const char* v : {"198.51.100.1", "198.51.100.2", "192.0.2.1", "192.0.2.2", "192.0.2.3"}) Ban(v);
  auto held = a_.Held(List("offenders"));
  ASSERT_TRUE(held) << held.error().message();
  // Without a held set: computed now, sorted by address.
  EXPECT_EQ(Texts(*held), (std::vector<std::string>{"192.0.2.0/24", "198.51.100.0/24"}));

  // A pass publishes the subnets most attackers first, and Held answers the
  // file from then on.
  a_.Apply({}, "test");
  EXPECT_EQ(Texts(*a_.Held(List("offenders"))), (std::vector<std::string>{"192.0.2.0/24", "198.51.100.0/24"}));
  EXPECT_NE(Read(SetPath("offenders")).find("\n192.0.2.0/24\n198.51.100.0/24\n"), std::string::npos);
  Ban("198.51.100.3");
  Ban("198.51.100.4");
  now_ = now_.Add(4min);
  a_.Apply({}, "test");
  EXPECT_EQ(Texts(*a_.Held(List("offenders"))), (std::vector<std::string>{"192.0.2.0/24", "198.51.100.0/24"}))
      << "within five minutes the memo answers";
  now_ = now_.Add(2min);
  a_.Apply({}, "test");
  EXPECT_EQ(Texts(*a_.Held(List("offenders"))), (std::vector<std::string>{"198.51.100.0/24", "192.0.2.0/24"}));
  // A changed criterion is computed at once.
  Write("lists/offenders.yaml", "list: offenders\noffenders: {addresses: 4}\nblock: fleet\n");
  Load();
  a_.Apply({}, "test");
  EXPECT_EQ(Texts(*a_.Held(List("offenders"))), (std::vector<std::string>{"198.51.100.0/24"}));
}

}  // namespace
}  // namespace mw::lists
