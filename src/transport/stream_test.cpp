// The sync stream over a real listener: frames on open, on wakes and after
// reloads, the credential checked at every turn, and the ends of a stream.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

#include "http/client.h"
#include "moatwarden/v1/agent.pb.h"
#include "transport/server.h"
#include "transport/sync_testing.h"

namespace mw::transport {
namespace {

namespace pb = moatwarden::v1;
using namespace std::chrono_literals;

// Reads a stream's frames on a thread of its own.
class Frames {
 public:
  Frames(std::unique_ptr<http::ClientStream> s, http::Signal cancel) : cancel_(std::move(cancel)), s_(std::move(s)) {
    reader_ = std::thread([this] { run(); });
  }
  ~Frames() {
    cancel_.Close();
    reader_.join();
  }
  // The next frame within the wait, or nothing (see ended()).
  std::optional<pb::SyncResponse> Next(std::chrono::milliseconds wait = 5s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [&] { return !frames_.empty() || ended_; });
    if (frames_.empty()) return std::nullopt;
    pb::SyncResponse r = std::move(frames_.front());
    frames_.pop_front();
    return r;
  }
  // Whether the stream ended (within the wait) with no frame left unread.
  bool Ended(std::chrono::milliseconds wait = 5s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [&] { return ended_; });
    return ended_ && frames_.empty();
  }
  size_t Pending() {
    std::lock_guard lock(mu_);
    return frames_.size();
  }
  http::Signal cancel_;

 private:
  bool ReadFull(char* p, size_t n) {
    while (n > 0) {
      auto got = s_->Read(p, n);
      if (!got || *got == 0) return false;
      p += *got;
      n -= *got;
    }
    return true;
  }
  void run() {
    while (true) {
      uint32_t len = 0;
      if (!ReadFull(reinterpret_cast<char*>(&len), 4)) break;
      std::string body(ntohl(len), '\0');
      if (!ReadFull(body.data(), body.size())) break;
      pb::SyncResponse r;
      bool ok = r.ParseFromString(body);
      std::lock_guard lock(mu_);
      if (!ok) break;
      frames_.push_back(std::move(r));
      cv_.notify_all();
    }
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  std::unique_ptr<http::ClientStream> s_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<pb::SyncResponse> frames_;
  bool ended_ = false;
  std::thread reader_;
};

class StreamTest : public testing::SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    http::ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.max_body_bytes = protocol::kMaxBody;
    auto s = http::Server::Listen(rt_, o, srv_->Handler());
    ASSERT_TRUE(s) << s.error().message();
    http_ = std::move(*s);
    http_->Start();
    base_ = "http://" + http_->Addr();
  }
  void TearDown() override {
    if (http_) http_->Shutdown(1s);
    http_.reset();
    SyncTest::TearDown();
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
    return std::make_unique<Frames>(std::move(*s), cancel);
  }
  // Waits past the wake window so that the next wake fires at once.
  void Quiet() { std::this_thread::sleep_for(300ms); }

  http::Runtime rt_;
  std::unique_ptr<http::Server> http_;
  std::string base_;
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

TEST_F(StreamTest, ShutdownEndsTheStreams) {
  auto f = Open("web1");
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->Next());
  http_->Shutdown(1s);
  EXPECT_TRUE(f->Ended());
  for (int i = 0; i < 100 && srv_->StreamCount() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(srv_->StreamCount(), 0);
}


// Two agents enrolled over the wire with one join token, one holding a
// stream, the other reporting: sanctions, orders, lifts, a new
// configuration and a revocation reach the right machine, and the
// departures of a watched list land in the hits history once.
TEST_F(StreamTest, EndToEnd) {
  Publish([](config::Fleet& f) {
    for (const char* name : {"shop", "blog"}) {
      auto a = std::make_shared<config::Agent>();
      a->Name = name;
      a->State = "enforce";
      a->Level = "normal";
      a->Reporting = "off";
      a->Packs.Items = {{"web", "", ""}};
      f.Agents.push_back(a);
    }
  });
  http::Client client;
  auto post = [&](const std::string& path, const std::string& host, const std::string& body) {
    http::ClientRequest cr;
    cr.method = "POST";
    cr.url = base_ + path;
    cr.header.Set("Content-Type", "application/x-protobuf");
    if (!host.empty()) {
      cr.header.Set("X-Moatwarden-Agent", host);
      cr.header.Set("Authorization", "Bearer " + creds_[host]);
    }
    cr.body = body;
    auto w = client.Do(cr, 1 << 20);
    EXPECT_TRUE(w) << w.error().message();
    return w ? *w : http::ClientResponse{};
  };
  std::string token = Token(2);
  for (const char* host : {"shop", "blog"}) {
    auto w = post("/v1/agent/enrol", "", EnrolBody(host, token));
    ASSERT_EQ(w.status, 200) << w.body;
    pb::EnrolResponse er;
    ASSERT_TRUE(er.ParseFromString(w.body));
    creds_[host] = er.credential();
  }
  auto a = Open("shop");
  auto b = Open("blog");
  ASSERT_TRUE(a && b);
  auto first = b->Next();
  ASSERT_TRUE(first && a->Next());
  ASSERT_TRUE(first->has_config());
  std::string revision = first->config().revision();
  // Reads B's frames until one satisfies want.
  auto until = [&](const std::function<bool(const pb::SyncResponse&)>& want) -> std::optional<pb::SyncResponse> {
    for (int i = 0; i < 10; ++i) {
      auto r = b->Next();
      if (!r) return std::nullopt;
      if (want(*r)) return r;
    }
    return std::nullopt;
  };

  // A's sanction reaches B as a fleet sanction.
  Quiet();
  pb::SyncRequest report;
  report.set_hostname("shop");
  report.set_agent_version("0.1.0");
  report.mutable_enforcement()->set_state("enforce");
  pb::Sanction* s = report.add_sanctions();
  s->set_id(1);
  s->set_value("198.51.100.1");
  s->set_rule("http");
  s->set_threshold("5/1m");
  s->set_start_unix(now_.Unix());
  s->set_end_unix(now_.Unix() + 600);
  s->set_enforced(true);
  s->set_state("active");
  s->add_evidence()->set_raw("GET /wp-login.php");
  for (const char* v : {"203.0.113.1", "203.0.113.2"}) {
    pb::Watched* w = report.add_watched();
    w->set_rule("http");
    w->set_value(v);
    w->set_first_unix(now_.Unix() - 5);
    w->set_last_unix(now_.Unix());
    w->set_count(2);
    w->set_need(5);
  }
  ASSERT_EQ(post("/v1/agent/sync", "shop", report.SerializeAsString()).status, 200);
  auto fleet = until([](const pb::SyncResponse& r) {
    return std::any_of(r.fleet().begin(), r.fleet().end(), [](const pb::Sanction& f) { return f.value() == "198.51.100.1"; });
  });
  EXPECT_TRUE(fleet) << "no fleet sanction on B's stream";

  // An order and a lift for B reach B's stream, not A's.
  ASSERT_TRUE(store_->AddOrderWithLines("blog", "198.51.100.9", 600, "bob", "why", "", {}, {}, now_));
  ASSERT_TRUE(store_->AddLift("blog", "198.51.100.5", "alice", "false positive", false, now_));
  Quiet();
  srv_->Wake();
  auto ordered = until([](const pb::SyncResponse& r) { return r.orders_size() > 0 && r.lifts_size() > 0; });
  ASSERT_TRUE(ordered);
  EXPECT_EQ(ordered->orders(0).value(), "198.51.100.9");
  EXPECT_EQ(ordered->lifts(0).value(), "198.51.100.5");
  std::this_thread::sleep_for(200ms);
  while (auto r = a->Next(200ms)) EXPECT_EQ(r->orders_size() + r->lifts_size(), 0);

  // A new configuration: one frame carries it, the next does not.
  srv_->setAssembler([](const config::Fleet&, const config::Agent& d, const version::Version&) -> Result<config::Bundle> {
    config::Bundle bundle;
    bundle.Agent = d.Name;
    bundle.Revision = "edited-" + d.Name;
    bundle.Files = {{"agent.yaml", "agent: " + d.Name + "\nlevel: strict\n"}};
    return bundle;
  });
  Quiet();
  Publish([](config::Fleet&) {});
  auto edited = until([](const pb::SyncResponse& r) { return r.has_config(); });
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->config().revision(), "edited-blog");
  EXPECT_NE(edited->config().revision(), revision);
  Quiet();
  srv_->Wake();
  auto after = b->Next();
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->has_config());

  // B revoked: one unknown-agent frame, then the end.
  ASSERT_TRUE(store_->Revoke("blog", "test", now_));
  Quiet();
  srv_->Wake();
  auto last = until([](const pb::SyncResponse& r) { return r.verdict().status() != pb::Verdict::STATUS_OK; });
  ASSERT_TRUE(last);
  EXPECT_EQ(last->verdict().status(), pb::Verdict::STATUS_UNKNOWN_AGENT);
  EXPECT_TRUE(b->Ended());

  // A's watched list empties: both departures are written once.
  timeutil::Time previous = now_;
  now_ = now_.Add(timeutil::kSecond);
  pb::SyncRequest empty;
  empty.set_hostname("shop");
  empty.set_agent_version("0.1.0");
  empty.mutable_enforcement()->set_state("enforce");
  ASSERT_EQ(post("/v1/agent/sync", "shop", empty.SerializeAsString()).status, 200);
  for (int i = 0; i < 3; ++i) {
    now_ = now_.Add(15 * timeutil::kSecond);
    srv_->persistHitsPass(previous, now_, 15 * timeutil::kSecond);
    previous = now_;
  }
  EXPECT_EQ(Count("SELECT count(*) FROM hits WHERE agent = 'shop' AND closed = 1"), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM hits WHERE agent = 'shop'"), 2);
}

}  // namespace
}  // namespace mw::transport
