#include "transport/answer.h"

#include <gtest/gtest.h>

#include "transport/convert.h"

namespace mw::transport {
namespace {

namespace pb = ::moatwarden::v1;

store::Sanction Ban(uint64_t id, std::string value, std::string rule = "sshd-bruteforce") {
  store::Sanction s;
  s.ID = id;
  s.Agent = "web2";
  s.Value = std::move(value);
  s.Rule = std::move(rule);
  s.Start = timeutil::Time::Unix(1700000000);
  s.End = timeutil::Time::Unix(1700003600);
  s.Enforced = true;
  s.State = "active";
  return s;
}

// The answer read back off the wire is the message with the bans in its
// fleet, in order, whatever else it carries, and however large a ban is
// (its length takes more than one byte past 127).
TEST(SyncAnswerTest, ReadsBackAsTheMessageWithItsFleet) {
  const std::vector<std::vector<store::Sanction>> cases = {
      {},
      {Ban(7, "198.51.100.7")},
      {Ban(9, "2001:db8::9"), Ban(4, "198.51.100.4"), Ban(12, "203.0.113.0/24", std::string(300, 'r'))},
  };
  for (const auto& bans : cases) {
    SyncAnswer a;
    a.msg.set_controller_version("1.2.3");
    a.msg.set_fleet_cursor(99);
    a.msg.add_lifts()->set_value("192.0.2.1");
    pb::SyncResponse want = a.msg;
    for (const auto& s : bans) {
      a.fleet.push_back(toWire(s));
      toProto(s, want.add_fleet());
    }
    std::string bytes;
    ASSERT_TRUE(a.Encode(bytes));
    pb::SyncResponse got;
    ASSERT_TRUE(got.ParseFromString(bytes));
    EXPECT_EQ(got.SerializeAsString(), want.SerializeAsString()) << bans.size() << " bans";
    ASSERT_EQ(got.fleet_size(), static_cast<int>(bans.size()));
    for (size_t i = 0; i < bans.size(); ++i) EXPECT_EQ(got.fleet(static_cast<int>(i)).id(), bans[i].ID);
  }
}

}  // namespace
}  // namespace mw::transport
