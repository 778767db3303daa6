// The work that keeps a large fleet cheap: coalesced wakes and the bundle
// cache's byte budget.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "transport/transport_testing.h"
#include "transport/wake.h"

namespace mw::transport {
namespace {

using namespace std::chrono_literals;

TEST(WakeCoalescerTest, ABurstFiresAtOnceThenOnceAtTheWindowsEnd) {
  std::atomic<int> fired{0};
  WakeCoalescer c(100ms, [&] { ++fired; });
  c.Wake();
  EXPECT_EQ(fired.load(), 1);  // the first wake after a quiet spell is not delayed
  for (int i = 0; i < 100; ++i) c.Wake();
  EXPECT_EQ(fired.load(), 1);
  for (int i = 0; i < 200 && fired.load() < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(fired.load(), 2);  // the merged ones, not dropped
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(fired.load(), 2);
  c.Wake();  // quiet again: at once
  EXPECT_EQ(fired.load(), 3);
}

TEST(WakeCoalescerTest, AWakeRightAfterAMergedFireIsNotLost) {
  std::atomic<int> fired{0};
  WakeCoalescer c(50ms, [&] { ++fired; });
  c.Wake();
  c.Wake();
  for (int i = 0; i < 200 && fired.load() < 2; ++i) std::this_thread::sleep_for(2ms);
  c.Wake();  // within the window of the merged fire
  for (int i = 0; i < 200 && fired.load() < 3; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(fired.load(), 3);
}

class WakeTest : public testing::LinkTest {};

TEST_F(WakeTest, ServerWakesAreCoalesced) {
  http::Signal first = srv_->wakeChan();
  srv_->Wake();
  EXPECT_TRUE(first.Closed());
  http::Signal second = srv_->wakeChan();
  for (int i = 0; i < 100; ++i) srv_->Wake();
  EXPECT_FALSE(second.Closed());
  EXPECT_TRUE(second.WaitFor(2s));
}

class BundleBudgetTest : public testing::LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    srv_->setAssembler([this](const config::Fleet&, const config::Agent& a, const version::Version& v) -> Result<config::Bundle> {
      ++assembled_;
      config::Bundle b;
      b.Agent = a.Name;
      b.Version = v;
      b.Files["rules/big.yaml"] = std::string(10000, 'x');
      b.Revision = "rev-" + a.Name;
      return b;
    });
    srv_->setBundleBudget(25000);  // two bundles fit whole
  }
  Result<std::shared_ptr<const config::Bundle>> Unless(const std::string& host, std::string_view have) {
    auto f = srv_->Fleet();
    return srv_->bundleUnless(f, *srv_->Declaration(host), v_, have);
  }
  int assembled_ = 0;
  version::Version v_ = *version::Parse("0.1.0");
};

TEST_F(BundleBudgetTest, PastTheBudgetEntriesKeepOnlyTheRevision) {
  struct Step {
    std::string host, have;
    bool bundle;    // a bundle is answered
    int assembled;  // after the call
  } steps[] = {
      {"a", "", true, 1},
      {"b", "", true, 2},
      {"c", "", true, 3},        // over the budget: answered, kept as a revision
      {"a", "", true, 3},        // whole in the cache
      {"c", "rev-c", false, 3},  // on the kept revision: no assembly
      {"c", "old", true, 4},     // a miss assembles
      {"a", "rev-a", false, 4},
      {"d", "rev-d", false, 5},  // unknown until assembled once
      {"d", "rev-d", false, 5},
  };
  for (const Step& s : steps) {
    auto b = Unless(s.host, s.have);
    ASSERT_TRUE(b) << s.host;
    EXPECT_EQ(*b != nullptr, s.bundle) << s.host << " " << s.have;
    EXPECT_EQ(assembled_, s.assembled) << s.host << " " << s.have;
  }
  // a and d were found on their revisions: only b is held whole.
  EXPECT_LE(srv_->bundleBytes(), 12500u);
  EXPECT_GT(srv_->bundleBytes(), 10000u);
  srv_->Reload(std::make_shared<config::Fleet>());
  EXPECT_EQ(srv_->bundleBytes(), 0u);
  // A new snapshot: nothing known, the first call assembles again.
  ASSERT_TRUE(Unless("c", "rev-c"));
  EXPECT_EQ(assembled_, 6);
}

// Once each agent runs its bundle, the cache holds revisions only: a fleet's
// bundles are not all kept, and nobody on a known revision is assembled for.
TEST_F(BundleBudgetTest, AnAgentOnItsBundlesRevisionFreesTheBundle) {
  struct Step {
    std::string host, have;
    bool bundle;
    int assembled;
    size_t whole;  // bundles held whole after the call
  } steps[] = {
      {"a", "", true, 1, 1},
      {"a", "", true, 1, 1},        // not yet applied: answered from the cache
      {"a", "rev-a", false, 1, 0},  // applied: the files go, the revision stays
      {"a", "rev-a", false, 1, 0},
      {"a", "old", true, 2, 1},     // back on an older one: assembled again
      {"b", "", true, 3, 2},
      {"b", "rev-b", false, 3, 1},
      {"c", "", true, 4, 2},
      {"e", "rev-e", false, 5, 2},  // unknown, assembled, and already applied
  };
  for (const Step& s : steps) {
    auto b = Unless(s.host, s.have);
    ASSERT_TRUE(b) << s.host;
    EXPECT_EQ(*b != nullptr, s.bundle) << s.host << " " << s.have;
    EXPECT_EQ(assembled_, s.assembled) << s.host << " " << s.have;
    EXPECT_EQ((srv_->bundleBytes() + 5000) / 10000, s.whole) << s.host << " " << s.have;
  }
  // The console's look at a bundle assembles one that was let go.
  auto f = srv_->Fleet();
  auto whole = srv_->bundle(f, *srv_->Declaration("b"), v_);
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ((*whole)->Revision, "rev-b");
  EXPECT_EQ(assembled_, 6);
}

}  // namespace
}  // namespace mw::transport
