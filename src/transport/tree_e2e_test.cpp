// The agent link end to end over a configuration directory on disk: the
// tree loaded as the service loads it, the real assembler, a real store and
// listener, and two agents speaking the wire protocol over HTTP.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "config/assemble_testing.h"
#include "config/load.h"
#include "moatwarden/v1/agent.pb.h"
#include "testagent/testagent.h"
#include "transport/frames_testing.h"
#include "transport/server.h"
#include "transport/transport_testing.h"

namespace mw::transport {
namespace {

namespace fs = std::filesystem;
namespace pb = moatwarden::v1;
using namespace std::chrono_literals;

using testing::Frames;

bool HasFleet(const pb::SyncResponse& r, const std::string& value) {
  return std::any_of(r.fleet().begin(), r.fleet().end(), [&](const pb::Sanction& s) { return s.value() == value; });
}

constexpr const char* kController = "# Two web shops on one pack.\nagent_state: on\n";
constexpr const char* kShop = "agent: shop\npacks: [openssh]\n";
constexpr const char* kBlog = "agent: blog\npacks: [openssh]\n";

// The listening server of the link tests, on the system clock, serving the
// snapshot of a small tree written on disk: two machines on the shipped
// openssh pack.
class TreeLinkTest : public testing::ListeningLinkTest {
 protected:
  static void SetUpTestSuite() { config::testing::UseShippedCopy(); }

  void SetUp() override {
    Listening::SetUp();
    srv_->setNow([] { return timeutil::Time::Now(); });
    conf_ = fs::path(dir_) / "conf";
    config::testing::WriteText(conf_ / "controller.yaml", kController);
    config::testing::WriteText(conf_ / "agents/shop.yaml", kShop);
    config::testing::WriteText(conf_ / "agents/blog.yaml", kBlog);
    auto fleet = LoadTree();
    ASSERT_TRUE(fleet);
    srv_->Reload(fleet);
    Listen();
  }
  void TearDown() override {
    // Shutting the listener down ends the streams, so their readers finish.
    if (http_) http_->Shutdown(1s);
    streams_.clear();
    Listening::TearDown();
  }

  std::shared_ptr<const config::Fleet> LoadTree() {
    auto f = config::Load(conf_.string());
    EXPECT_TRUE(f) << f.error().message();
    return f ? *f : nullptr;
  }
  std::unique_ptr<testagent::Agent> NewAgent(const std::string& host) {
    return std::make_unique<testagent::Agent>(testagent::Options{.url = base_, .hostname = host});
  }
  Frames* Open(testagent::Agent& a) {
    auto s = a.OpenStream();
    EXPECT_TRUE(s) << s.error().message();
    if (!s) return nullptr;
    streams_.push_back(std::make_unique<Frames>(std::move(*s)));
    return streams_.back().get();
  }
  // The revision the server would ship to host now.
  std::string Revision(const std::string& host) {
    auto b = srv_->Bundle(host, *version::Parse("0.1.0"));
    EXPECT_TRUE(b) << b.error().message();
    return b ? (*b)->Revision : "";
  }

  fs::path conf_;
  std::vector<std::unique_ptr<Frames>> streams_;
};

TEST_F(TreeLinkTest, TwoAgentsThroughTheirLife) {
  // Both machines enrol with one join token of two uses; a third use fails.
  const timeutil::Time t0 = srv_->now();
  auto token = store_->CreateJoinToken(t0, t0.Add(timeutil::kHour), 2, "test");
  ASSERT_TRUE(token) << token.error().message();
  auto shop = NewAgent("shop");
  auto blog = NewAgent("blog");
  ASSERT_TRUE(shop->Enrol(token->token));
  ASSERT_TRUE(blog->Enrol(token->token));
  EXPECT_FALSE(NewAgent("spare")->Enrol(token->token));
  ASSERT_NE(shop->credential(), blog->credential());

  Frames* a = Open(*shop);
  Frames* b = Open(*blog);
  ASSERT_TRUE(a && b);
  auto firstA = a->Next();
  auto firstB = b->Next();
  ASSERT_TRUE(firstA && firstB);
  EXPECT_EQ(firstB->verdict().status(), pb::Verdict::STATUS_OK);
  ASSERT_TRUE(firstB->has_config());
  const std::string revision = firstB->config().revision();
  EXPECT_EQ(revision, Revision("blog"));
  ASSERT_TRUE(firstA->has_config());
  EXPECT_EQ(firstA->config().revision(), Revision("shop"));
  EXPECT_EQ(srv_->StreamCount(), 2);

  // A reports a ban on the shared pack's rule and watches two addresses;
  // B's stream brings the ban as a fleet sanction.
  pb::SyncRequest report;
  report.mutable_enforcement()->set_state("enforce");
  pb::Sanction ban = shop->Ban("198.51.100.1", "ssh");
  ban.set_state("active");
  ban.add_evidence()->set_raw("Failed password for root from 198.51.100.1 port 4711 ssh2");
  *report.add_sanctions() = ban;
  for (const char* v : {"203.0.113.1", "203.0.113.2"}) {
    pb::Watched* w = report.add_watched();
    w->set_rule("ssh");
    w->set_threshold("5/10m");
    w->set_value(v);
    w->set_first_unix(t0.Unix() - 5);
    w->set_last_unix(t0.Unix());
    w->set_count(2);
    w->set_need(5);
    pb::EvidenceLine* l = w->add_lines();
    l->set_at_unix(t0.Unix());
    l->set_raw(std::string("Failed password for admin from ") + v);
  }
  auto reported = shop->Sync(report);
  ASSERT_TRUE(reported) << reported.error().message();
  EXPECT_EQ(reported->acked_cursor(), 1u);
  auto shared = b->Until([&](const pb::SyncResponse& r) { return HasFleet(r, ban.value()); });
  ASSERT_TRUE(shared) << "no fleet sanction on B's stream";
  for (const auto& s : shared->fleet()) {
    if (s.value() == ban.value()) {
      EXPECT_EQ(s.rule(), "ssh");
    }
  }

  // An order and a lift for B reach B's stream; A's first turn past both
  // (its cursors move to the tables' heads) carries neither.
  auto order = store_->AddOrderWithLines("blog", "198.51.100.9", 600, "bob", "seen on the honeypot", "", {}, {},
                                         srv_->now());
  ASSERT_TRUE(order) << order.error().message();
  auto lift = store_->AddLift("blog", "198.51.100.5", "alice", "false positive", false, srv_->now());
  ASSERT_TRUE(lift) << lift.error().message();
  srv_->Wake();
  auto got = b->Until([](const pb::SyncResponse& r) { return r.orders_size() > 0 && r.lifts_size() > 0; });
  ASSERT_TRUE(got) << "no order and lift on B's stream";
  ASSERT_EQ(got->orders_size(), 1);
  EXPECT_EQ(got->orders(0).value(), "198.51.100.9");
  ASSERT_EQ(got->lifts_size(), 1);
  EXPECT_EQ(got->lifts(0).value(), "198.51.100.5");
  auto past = a->Until([&](const pb::SyncResponse& r) {
    return r.order_cursor() >= *order && r.lift_cursor() >= *lift;
  });
  ASSERT_TRUE(past) << "A's stream never turned past the order and the lift";
  for (const auto& r : a->Seen()) {
    EXPECT_EQ(r.orders_size(), 0);
    EXPECT_EQ(r.lifts_size(), 0);
    EXPECT_FALSE(HasFleet(r, ban.value())) << "A got its own ban back";
  }

  // A declaration edit, loaded and installed: B's next frame carries the
  // new bundle, the one after it none.
  config::testing::WriteText(conf_ / "agents/blog.yaml", std::string(kBlog) + "level: strict\n");
  auto edited = LoadTree();
  ASSERT_TRUE(edited);
  srv_->Reload(edited);
  auto fresh = b->Until([](const pb::SyncResponse& r) { return r.has_config(); });
  ASSERT_TRUE(fresh) << "no new configuration on B's stream";
  EXPECT_NE(fresh->config().revision(), revision);
  EXPECT_EQ(fresh->config().revision(), Revision("blog"));
  srv_->Wake();
  auto after = b->Next();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->verdict().status(), pb::Verdict::STATUS_OK);
  EXPECT_FALSE(after->has_config());

  // B revoked: one unknown-agent frame, then the stream ends; A's goes on.
  ASSERT_TRUE(store_->Revoke("blog", "test", srv_->now()));
  srv_->Wake();
  auto last = b->Until([](const pb::SyncResponse& r) { return r.verdict().status() != pb::Verdict::STATUS_OK; });
  ASSERT_TRUE(last) << "no refusing frame on B's stream";
  EXPECT_EQ(last->verdict().status(), pb::Verdict::STATUS_UNKNOWN_AGENT);
  EXPECT_FALSE(last->has_config());
  EXPECT_EQ(last->fleet_size() + last->orders_size() + last->lifts_size(), 0);
  EXPECT_TRUE(b->Ended());
  for (int i = 0; i < 200 && srv_->StreamCount() != 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(srv_->StreamCount(), 1);
  auto refused = blog->Sync();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("status 401"), std::string::npos) << refused.error().message();
  // A's stream still takes orders, and B's edit never sent A a bundle again.
  auto own = store_->AddOrderWithLines("shop", "198.51.100.10", 600, "bob", "probing", "", {}, {}, srv_->now());
  ASSERT_TRUE(own) << own.error().message();
  srv_->Wake();
  auto forA = a->Until([](const pb::SyncResponse& r) { return r.orders_size() > 0; });
  ASSERT_TRUE(forA) << "no order on A's stream";
  EXPECT_EQ(forA->orders(0).value(), "198.51.100.10");
  auto seenA = a->Seen();
  for (size_t i = 1; i < seenA.size(); ++i) EXPECT_FALSE(seenA[i].has_config()) << "frame " << i;

  // A's watched list: written open, then both departures closed once, one
  // with the agent's reason and one expired, however many passes follow.
  const timeutil::Duration every = 15 * timeutil::kSecond;
  timeutil::Time pass = srv_->now();
  srv_->persistHitsPass(t0.Add(-timeutil::kSecond), pass, every);
  store::HitFilter mine;
  mine.Agent = "shop";
  auto open = store_->HitsInWindow(mine, 100, false);
  ASSERT_TRUE(open) << open.error().message();
  ASSERT_EQ(open->size(), 2u);
  for (const auto& e : *open) EXPECT_TRUE(e.Open) << e.Value;

  pb::SyncRequest emptied;
  emptied.mutable_enforcement()->set_state("enforce");
  pb::Departure* d = emptied.add_departures();
  d->set_rule("ssh");
  d->set_value("203.0.113.1");
  d->set_reason("banned");
  ASSERT_TRUE(shop->Sync(emptied));
  for (int i = 0; i < 3; ++i) {
    timeutil::Time next = srv_->now().Add((i + 1) * every);
    srv_->persistHitsPass(pass, next, every);
    pass = next;
  }
  auto closed = store_->HitsInWindow(mine, 100, true);
  ASSERT_TRUE(closed) << closed.error().message();
  ASSERT_EQ(closed->size(), 2u);
  std::map<std::string, std::string> reasons;
  for (const auto& e : *closed) {
    EXPECT_FALSE(e.Open) << e.Value;
    EXPECT_EQ(e.Rule, "ssh");
    EXPECT_EQ(e.Lines.size(), 1u) << e.Value;
    reasons[e.Value] = e.Reason;
  }
  EXPECT_EQ(reasons, (std::map<std::string, std::string>{{"203.0.113.1", "banned"}, {"203.0.113.2", "expired"}}));
  mine.Agent = "blog";
  auto none = store_->HitsInWindow(mine, 100, false);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace mw::transport
