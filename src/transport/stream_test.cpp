// The sync stream over a real listener: frames on open, on wakes and after
// reloads, the credential checked at every turn, and the ends of a stream.
#include <gtest/gtest.h>

#include <thread>

#include "http/client.h"
#include "moatwarden/v1/agent.pb.h"
#include "transport/frames_testing.h"
#include "transport/server.h"
#include "transport/sync_testing.h"

namespace mw::transport {
namespace {

namespace pb = moatwarden::v1;
using namespace std::chrono_literals;

using testing::Frames;

class StreamTest : public testing::Listening<testing::SyncTest> {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    Listen();
  }
  http::ClientRequest Req(const std::string& host, const std::string& query) {
    http::ClientRequest cr;
    cr.url = base_ + "/v1/agent/stream" + (query.empty() ? "" : "?" + query);
    cr.header.Set("X-Moatwarden-Agent", host);
    cr.header.Set("Authorization", "Bearer " + creds_[host]);
    return cr;
  }
  std::unique_ptr<Frames> Open(const std::string& host, const std::string& query = "agent_version=0.1.0") {
    http::ClientOptions co;
    co.timeout = 60s;
    http::Client c(co);
    http::ClientRequest cr = Req(host, query);
    http::Signal cancel;  // ends the read when the test is done with the stream
    cr.cancel = cancel;
    auto s = c.Open(cr);
    EXPECT_TRUE(s) << s.error().message();
    if (!s) return nullptr;
    EXPECT_EQ((*s)->status(), 200);
    EXPECT_EQ((*s)->header().Get("Content-Type"), "application/x-protobuf");
    EXPECT_EQ((*s)->header().Get("Cache-Control"), "no-store");
    return std::make_unique<Frames>(testagent::Stream(std::move(*s)), cancel);
  }
  // Waits past the wake window so that the next wake fires at once.
  void Quiet() { std::this_thread::sleep_for(300ms); }
};

TEST_F(StreamTest, FirstFrameCursorsAndConfig) {
  ASSERT_TRUE(store_->AddLift("web1", "198.51.100.5", "alice", "false positive", true, now_));
  auto f = Open("web1", "agent_version=0.1.0&revision=rev-web1&lift=%200x0");
  ASSERT_TRUE(f);
  auto r = f->Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->verdict().status(), pb::Verdict::STATUS_OK);
  EXPECT_FALSE(r->has_config());  // already on the revision
  ASSERT_EQ(r->lifts_size(), 1);
  EXPECT_EQ(srv_->StreamCount(), 1);
  // The cursors carry over: the next turn brings no lift again.
  Quiet();
  srv_->Wake();
  auto r2 = f->Next();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->lifts_size(), 0);
  EXPECT_EQ(r2->lift_cursor(), r->lift_cursor());
}

TEST_F(StreamTest, ReloadBringsTheNewConfigOnce) {
  auto f = Open("web1", "agent_version=0.1.0&revision=rev-web1");
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->Next());
  srv_->setAssembler([](const config::Fleet&, const config::Agent& a, const version::Version&) -> Result<config::Bundle> {
    config::Bundle b;
    b.Agent = a.Name;
    b.Revision = "rev2-" + a.Name;
    b.Files = {{"agent.yaml", "agent: " + a.Name + "\nlevel: strict\n"}};
    return b;
  });
  Quiet();
  Publish([](config::Fleet&) {});  // reloads, which wakes
  auto r = f->Next();
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->has_config());
  EXPECT_EQ(r->config().revision(), "rev2-web1");
  Quiet();
  srv_->Wake();
  auto r2 = f->Next();
  ASSERT_TRUE(r2);
  EXPECT_FALSE(r2->has_config());
}

TEST_F(StreamTest, RefusingVerdictIsTheLastFrame) {
  auto f = Open("web1", "agent_version=0.0.3");
  ASSERT_TRUE(f);
  auto r = f->Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->verdict().status(), pb::Verdict::STATUS_AGENT_TOO_OLD);
  EXPECT_TRUE(f->Ended());
  for (int i = 0; i < 100 && srv_->StreamCount() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(srv_->StreamCount(), 0);
}

TEST_F(StreamTest, RevokedAtOpenAndDuringTheStream) {
  ASSERT_TRUE(store_->Revoke("web2", "test", now_));
  http::Client c;
  auto refused = c.Do(Req("web2", ""), 1 << 20);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  pb::SyncResponse why;
  ASSERT_TRUE(why.ParseFromString(refused->body));
  EXPECT_EQ(why.verdict().status(), pb::Verdict::STATUS_UNKNOWN_AGENT);

  auto f = Open("web1");
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->Next());
  ASSERT_TRUE(store_->Revoke("web1", "test", now_));
  Quiet();
  srv_->Wake();
  auto r = f->Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->verdict().status(), pb::Verdict::STATUS_UNKNOWN_AGENT);
  EXPECT_EQ(r->controller_version(), "0.1.0");
  EXPECT_TRUE(f->Ended());
}

TEST_F(StreamTest, RevokedByAnotherProcessEndsTheStream) {
  auto f = Open("web1");
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->Next());
  Quiet();
  srv_->Wake();
  ASSERT_TRUE(f->Next());  // the credential is in the table now
  // Another process on the same database: this one learns of it only from
  // the database.
  auto other = store::Store::Open(dir_ + "/state/controller.db");
  ASSERT_TRUE(other) << other.error().message();
  ASSERT_TRUE((*other)->Revoke("web1", "test", now_));
  // Turns come on wakes; the table is renewed within a second of one.
  pb::Verdict::Status last = pb::Verdict::STATUS_OK;
  for (int i = 0; i < 40 && last == pb::Verdict::STATUS_OK; ++i) {
    Quiet();
    srv_->Wake();
    auto r = f->Next();
    ASSERT_TRUE(r);
    last = r->verdict().status();
  }
  EXPECT_EQ(last, pb::Verdict::STATUS_UNKNOWN_AGENT);
  EXPECT_TRUE(f->Ended());
}

TEST_F(StreamTest, OrdersReachOnlyTheirMachine) {
  auto a = Open("web1");
  auto b = Open("web2");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->Next());
  ASSERT_TRUE(b->Next());
  ASSERT_TRUE(store_->AddOrderWithLines("web2", "198.51.100.7", 600, "bob", "why", "", {}, {}, now_));
  Quiet();
  srv_->Wake();
  auto rb = b->Next();
  auto ra = a->Next();
  ASSERT_TRUE(ra && rb);
  ASSERT_EQ(rb->orders_size(), 1);
  EXPECT_EQ(rb->orders(0).value(), "198.51.100.7");
  EXPECT_EQ(ra->orders_size(), 0);
}

TEST_F(StreamTest, TurnsRecordNothingAndABurstOfWakesCostsTwoTurns) {
  auto before = store_->Agent("web1");
  ASSERT_TRUE(before && *before);
  now_ = now_.Add(timeutil::kHour);
  auto f = Open("web1");
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->Next());
  Quiet();
  for (int i = 0; i < 100; ++i) srv_->Wake();
  std::this_thread::sleep_for(800ms);
  EXPECT_GE(f->Pending(), 1u);
  EXPECT_LE(f->Pending(), 2u);
  auto after = store_->Agent("web1");
  EXPECT_EQ((*after)->LastSeen, (*before)->LastSeen);
}

TEST_F(StreamTest, TurnsDoNotWaitBehindPostSyncs) {
  // Both POST slots held, as under a queue of syncs that never empties.
  http::Semaphore& posts = srv_->syncSlots();
  ASSERT_TRUE(posts.TryAcquire());
  ASSERT_TRUE(posts.TryAcquire());
  auto f = Open("web1");
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->Next());
  Quiet();
  srv_->Wake();
  ASSERT_TRUE(f->Next());
  EXPECT_EQ(posts.InUse(), 2);
  posts.Release();
  posts.Release();
}

// A turn with nothing new, after one that had nothing new either and with
// nothing moved since, does not wait for a turn slot; one with news does.
TEST_F(StreamTest, ATurnWithNothingNewTakesNoSlot) {
  auto f = Open("web1");
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->Next());  // the bundle: news
  Quiet();
  srv_->Wake();
  auto nothing = f->Next();
  ASSERT_TRUE(nothing);
  ASSERT_FALSE(nothing->has_config());
  http::Semaphore& turns = srv_->turnSlots();
  ASSERT_TRUE(turns.TryAcquire());
  ASSERT_TRUE(turns.TryAcquire());
  struct Release {
    http::Semaphore& s;
    int held = 2;
    ~Release() {
      while (held-- > 0) s.Release();
    }
  } release{turns};
  Quiet();
  srv_->Wake();
  ASSERT_TRUE(f->Next()) << "a quiet turn waited for a slot";
  ASSERT_TRUE(store_->AddOrderWithLines("web1", "198.51.100.7", 600, "bob", "why", "", {}, {}, now_));
  Quiet();
  srv_->Wake();
  EXPECT_FALSE(f->Next(std::chrono::milliseconds(500))) << "a turn with news passed the slots";
  turns.Release();
  --release.held;
  auto r = f->Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->orders_size(), 1);
}

TEST_F(StreamTest, ShutdownEndsTheStreams) {
  auto f = Open("web1");
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->Next());
  http_->Shutdown(1s);
  EXPECT_TRUE(f->Ended());
  for (int i = 0; i < 100 && srv_->StreamCount() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(srv_->StreamCount(), 0);
}

}  // namespace
}  // namespace mw::transport
