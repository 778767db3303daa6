/*
 * Drives the controller's agent sync endpoint with protobuf requests and checks three things: the
 * reply, the rows left in the database and the lines written to the log. Most tests build a
 * request for an enrolled host, post it and parse the answer, while time comes from now_, which a
 * test moves by hand. Work that a sync leaves for later, such as the sanction hook and the lifting
 * of copies, has to be drained with drainSanctionHooks before its effects are read. Store failures
 * are provoked by renaming a column and mended by renaming it back. The closing tests run deferred
 * requests themselves in order to control who holds a sync slot and when.
 */
#include <gtest/gtest.h>

#include <climits>
#include <future>

#include "http/client.h"
#include "moatwarden/v1/agent.pb.h"
#include "transport/answer.h"
#include "transport/server.h"
#include "transport/sync_testing.h"

namespace mw::transport {
namespace {

namespace pb = moatwarden::v1;
using testing::ListeningLinkTest;
using testing::SyncTest;

// Appends one active, enforced sanction with a single piece of evidence. The id matters beyond
// identity: the tests expect acked_cursor to equal the highest id sent. Callers that need another
// rule or larger evidence overwrite it afterwards through mutable_sanctions(0).
void AddWire(pb::SyncRequest& req, uint64_t id, const std::string& value, int64_t start, int64_t end) {
  pb::Sanction* s = req.add_sanctions();
  s->set_id(id);
  s->set_value(value);
  s->set_rule("http");
  s->set_threshold("5/1m");
  s->set_start_unix(start);
  s->set_end_unix(end);
  s->set_enforced(true);
  s->set_state("active");
  s->add_evidence()->set_raw("GET /x");
}

TEST_F(SyncTest, RefusedVersionRecordsNothing) {
  auto before = store_->Agent("web1");
  ASSERT_TRUE(before && *before);
  // The clock moves on an hour so that an update of LastSeen by the refused sync would show as a
  // difference.
  now_ = now_.Add(timeutil::kHour);
  auto req = Request("web1");
  req.set_agent_version("0.0.3");
  // The request carries a clock 100 seconds ahead, a sanction and a hit count, so each kind of
  // record a sync could leave has something to be made from.
  req.set_now_unix(now_.Unix() + 100);
  AddWire(req, 1, "198.51.100.1", now_.Unix(), now_.Unix() + 600);
  req.add_hits()->set_count(3);
  auto w = Post("web1", req);
  ASSERT_EQ(w.status(), 200);
  pb::SyncResponse r;
  ASSERT_TRUE(r.ParseFromString(w.body()));
  EXPECT_EQ(r.verdict().status(), pb::Verdict::STATUS_AGENT_TOO_OLD);
  EXPECT_EQ(r.controller_version(), "0.1.0");
  // A reply holding just the version and the verdict is rebuilt and compared byte by byte, so any
  // other field set in the refusal fails the test, including fields added to the message later.
  pb::SyncResponse only;
  only.set_controller_version(r.controller_version());
  *only.mutable_verdict() = r.verdict();
  EXPECT_EQ(r.SerializeAsString(), only.SerializeAsString());
  auto after = store_->Agent("web1");
  EXPECT_EQ((*after)->LastSeen, (*before)->LastSeen);
  EXPECT_EQ((*after)->ClockSkew, 0);
  EXPECT_EQ(Count("SELECT count(*) FROM sanctions"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM agent_samples"), 0);
}

TEST_F(SyncTest, HostnameOfAnotherMachineIsRefused) {
  auto w = Post("web1", Request("web2"));
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(w.body(), "the credential belongs to another hostname\n");
  // An empty hostname is accepted, because then nothing contradicts the host that the credential
  // belongs to.
  EXPECT_EQ(Post("web1", Request("")).status(), 200);
}

TEST_F(SyncTest, LargeBodiesAreDecodedUnderTheSlot) {
  auto big = [&](const std::string& host) {
    auto req = Request(host);
    AddWire(req, 1, "198.51.100.1", now_.Unix(), now_.Unix() + 600);
    // The evidence alone is 10 bytes over 1 MiB, which makes the body a large one whatever the
    // other fields add.
    req.mutable_sanctions(0)->mutable_evidence(0)->set_raw(std::string((1 << 20) + 10, 'x'));
    return req;
  };
  EXPECT_EQ(Post("web1", big("web2")).status(), 403);
  EXPECT_EQ(Count("SELECT count(*) FROM sanctions"), 0);
  // Dropping the last five bytes leaves a length-delimited field shorter than its declared length,
  // so parsing must fail. The bytes go through Do with hand-written headers because Post takes a
  // message, not raw bytes.
  std::string cut = big("web1").SerializeAsString();
  cut.resize(cut.size() - 5);
  auto w = Do("POST", "/v1/agent/sync", cut, "192.0.2.7:1",
              {{"X-Moatwarden-Agent", "web1"}, {"Authorization", "Bearer " + creds_["web1"]}});
  EXPECT_EQ(w.status(), 400);
  pb::SyncResponse r;
  auto ok = Post("web1", big("web1"));
  ASSERT_EQ(ok.status(), 200);
  ASSERT_TRUE(r.ParseFromString(ok.body()));
  EXPECT_EQ(r.acked_cursor(), 1u);
  // One request was refused for its host, one for its encoding and one succeeded; none of these
  // paths may keep a slot.
  EXPECT_EQ(srv_->syncSlots().InUse(), 0);
}

TEST_F(SyncTest, SamplesFifteenSecondsApartAndSkew) {
  const timeutil::Time t0 = now_;
  struct Step {
    int64_t at;
    bool full;
    int64_t samples;
  } steps[] = {{0, true, 1}, {10, true, 1}, {16, true, 2}, {40, false, 2}};
  // Offsets count from t0. The sync at 10 s comes too soon after the sample at 0 and adds none,
  // the one at 16 s is past the fifteen seconds and adds the second, and the one at 40 s adds none
  // because it is partial.
  for (const Step& s : steps) {
    now_ = t0.Add(s.at * timeutil::kSecond);
    auto req = Request("web1", s.full);
    // Partial syncs claim a skew of 500 instead of 100, so a partial sync that stored its skew
    // would be caught by the check below.
    req.set_now_unix(now_.Unix() + (s.full ? 100 : 500));
    Sync("web1", req);
    EXPECT_EQ(Count("SELECT count(*) FROM agent_samples WHERE agent = 'web1'"), s.samples) << s.at;
    EXPECT_EQ((*store_->Agent("web1"))->ClockSkew, 100) << s.at;  // the partial sync stores none
  }
}

TEST_F(SyncTest, HitCountsByCategoryAndMinute) {
  // One address resolves to an origin. The queries below ask for that country and ASN, so they
  // also prove that the origin reaches the hit rows.
  store_->Resolve = [](std::string_view v) -> std::optional<store::Origin> {
    if (v == "198.51.100.1") return store::Origin{"NL", 64500, "Example", ""};
    return std::nullopt;
  };
  auto req = Request("web1");
  auto hit = [&](int32_t count, int32_t exempt, int32_t test, int32_t test_exempt, int64_t at) {
    pb::HitCount* h = req.add_hits();
    h->set_value("198.51.100.1");
    h->set_count(count);
    h->set_exempt(exempt);
    h->set_test(test);
    h->set_test_exempt(test_exempt);
    h->set_at_unix(at);
  };
  // Hits are stored per minute, so the expected times are rounded down. The hit sent at minute -
  // 180 + 7 must land on minute - 180.
  const int64_t minute = now_.Unix() - now_.Unix() % 60;
  hit(5, 2, 0, 0, 0);                                        // this minute: 3 plain, 2 exempt
  // Count and test are separate totals, each including its own exempt part. Here 4 - 0 gives 4
  // plain hits, 3 - 1 gives 2 test hits, and 1 is an exempt test hit, which makes three rows.
  hit(4, 0, 3, 1, minute - 180 + 7);                         // three minutes back
  // Subtracting an exempt count of -1 from INT32_MAX gives 2147483648, which is right only if the
  // subtraction is done in 64 bits.
  hit(INT32_MAX, -1, 0, 0, minute - 120);                    // beyond 32 bits
  hit(9, 0, 0, 0, minute - 61 * 86400);                      // older than the samples are kept
  Sync("web1", req);
  // Hit minutes are gathered before they are written. A bound of 2^62 lies beyond any of these
  // times, so every minute is flushed to the table before it is queried.
  ASSERT_TRUE(store_->flushHitMinutesBefore(int64_t{1} << 62));
  struct Want {
    int64_t at;
    int test, exempt;
    int64_t hits;
  } want[] = {
      {minute, 0, 0, 3},
      {minute, 0, 1, 2},
      {minute - 180, 0, 0, 4},
      {minute - 180, 1, 0, 2},
      {minute - 180, 1, 1, 1},
      {minute - 120, 0, 0, int64_t{INT32_MAX} + 1},
  };
  // The sum is coalesced to 0, so a missing row shows up as a wrong count rather than as a NULL.
  for (const Want& w : want) {
    EXPECT_EQ(Count(Sprintf("SELECT coalesce(sum(hits), 0) FROM hit_samples WHERE agent = 'web1' AND at = %d AND "
                            "test = %d AND exempt = %d AND country = 'NL' AND asn = 64500",
                            w.at, w.test, w.exempt)),
              w.hits)
        << w.at << " " << w.test << w.exempt;
  }
  // Six rows are exactly the six wanted above, which proves that the hit from 61 days ago left
  // none.
  EXPECT_EQ(Count("SELECT count(*) FROM hit_samples"), 6);
}

TEST_F(SyncTest, SanctionsRecordedAcknowledgedAndHooked) {
  std::vector<std::pair<std::string, size_t>> hooked;
  // The hook may run on another thread than the test, so the list is guarded while it is filled.
  // It is read without the lock only after the hooks have been drained.
  std::mutex mu;
  srv_->OnSanctions = [&](const std::string& agent, const std::vector<store::Sanction>& list) {
    std::lock_guard lock(mu);
    hooked.emplace_back(agent, list.size());
  };
  auto req = Request("web1");
  AddWire(req, 1, "198.51.100.1", now_.Unix(), now_.Unix() + 600);
  AddWire(req, 2, "not-an-address", now_.Unix(), now_.Unix() + 600);
  AddWire(req, 3, "2001:db8::/32", now_.Unix(), now_.Unix() + 600);
  auto r = Sync("web1", req);
  // The cursor passes the refused id 2 and reaches 3. Were it to stop at 1, the agent would send
  // the unusable value again on each sync.
  EXPECT_EQ(r.acked_cursor(), 3u);
  EXPECT_FALSE(r.resend_from_acked());
  EXPECT_EQ(Count("SELECT count(*) FROM sanctions WHERE agent = 'web1'"), 2);
  EXPECT_NE(lines_->Text().find("sanctions refused: value is not an address or a prefix"), std::string::npos);
  EXPECT_NE(lines_->Text().find("n=1"), std::string::npos);
  srv_->drainSanctionHooks();
  ASSERT_EQ(hooked.size(), 1u);
  // The hook is told of the two sanctions that were stored, not of the three that were sent.
  EXPECT_EQ(hooked[0], std::make_pair(std::string("web1"), size_t{2}));

  // Nothing to acknowledge, nothing to repair.
  EXPECT_EQ(Sync("web1", Request("web1")).acked_cursor(), 0u);
}

TEST_F(SyncTest, CursorRepairAfterReenrolment) {
  auto req = Request("web1");
  AddWire(req, 120, "198.51.100.1", now_.Unix(), now_.Unix() + 600);
  EXPECT_EQ(Sync("web1", req).acked_cursor(), 120u);
  // Revoking and enrolling again leaves the store without a cursor for web1, while the agent still
  // believes that 120 was acknowledged.
  ASSERT_TRUE(store_->Revoke("web1", "test", now_));
  EnrolHost("web1");
  auto again = Request("web1");
  again.set_acked_cursor(120);
  AddWire(again, 121, "198.51.100.2", now_.Unix(), now_.Unix() + 600);
  auto r = Sync("web1", again);
  // The agent's claim of 120 is ahead of the store's 0, so the reply sends it back to 0 and asks
  // for a resend. Acknowledging 121 here would lose ids 1 to 120 for good.
  EXPECT_EQ(r.acked_cursor(), 0u);
  EXPECT_TRUE(r.resend_from_acked());
  EXPECT_EQ(*store_->SanctionsCursor("web1"), 0u);
  EXPECT_NE(lines_->Text().find("asking the agent for its history again"), std::string::npos);
}

TEST_F(SyncTest, CursorReadFailureAsksForNoHistory) {
  // A machine the store has no row for: the cursor cannot be read, and a
  // write of 0 would "succeed" without changing anything.
  auto req = Request("ghost");
  req.set_acked_cursor(120);
  // The sync is called directly, because a host without a row has no credential to post with.
  auto r = srv_->sync("ghost", "192.0.2.7", req, false).msg;
  EXPECT_EQ(r.acked_cursor(), 0u);
  EXPECT_FALSE(r.resend_from_acked());
}

TEST_F(SyncTest, EarlyEndAtTheOriginLiftsTheCopies) {
  auto req = Request("web2");
  // Both reports use the same id and the same start, so the second is taken as a change to the
  // first ban, with its end moved from an hour ahead to a minute ahead.
  const int64_t start = now_.Unix() - 60;
  AddWire(req, 1, "198.51.100.1", start, now_.Unix() + 3600);
  Sync("web2", req);
  // The rule of a copy names where it came from: fleet, then the origin host, then the rule there.
  // This is how the holders of web2's ban are found.
  auto copy = Ban(1, "198.51.100.1", "fleet:web2/http");
  Record("web1", {copy});
  Record("other", {copy});

  // The streams of the holders wake; the others do not.
  std::map<std::string, http::Signal> wakes;
  // The signals are taken before the sync that should fire them; one taken afterwards could miss
  // the wake.
  for (const char* h : {"web1", "other", "mail1", "web2"}) wakes[h] = srv_->joinWakes(h)->Current();
  auto shorter = Request("web2");
  AddWire(shorter, 1, "198.51.100.1", start, now_.Unix() + 60);
  Sync("web2", shorter);
  srv_->drainSanctionHooks();  // the copies are lifted after the sync
  EXPECT_TRUE(wakes["web1"].WaitFor(std::chrono::seconds(1)));  // wakes are coalesced: within 250 ms
  EXPECT_TRUE(wakes["other"].WaitFor(std::chrono::seconds(1)));
  EXPECT_FALSE(wakes["mail1"].WaitFor(std::chrono::milliseconds(300)));
  // No further wait is needed here, since the 300 ms spent on mail1 already outlast the 250 ms in
  // which wakes are gathered.
  EXPECT_FALSE(wakes["web2"].Closed());
  auto lifts = store_->LiftsSince("web1", 0, 10);
  ASSERT_TRUE(lifts);
  ASSERT_EQ(lifts->Lifts.size(), 1u);
  EXPECT_EQ(lifts->Lifts[0].By, "fleet");
  EXPECT_EQ(lifts->Lifts[0].Reason, "lifted at its origin web2");
  EXPECT_EQ(store_->LiftsSince("other", 0, 10)->Lifts.size(), 1u);
  // The origin ended the ban itself, so it gets no lift for it.
  EXPECT_EQ(store_->LiftsSince("web2", 0, 10)->Lifts.size(), 0u);
}

TEST_F(SyncTest, NewBansWakeTheStreamsThatShareThem) {
  std::map<std::string, http::Signal> wakes;
  for (const char* h : {"web1", "web2", "other", "mail1"}) wakes[h] = srv_->joinWakes(h)->Current();
  // A sync that brings no bans must wake nobody.
  Post("web1", Request("web1"));
  EXPECT_FALSE(wakes["web2"].Closed());
  // A copy reported back is no news to anyone.
  auto copy = Request("web1");
  AddWire(copy, 1, "198.51.100.9", now_.Unix(), now_.Unix() + 600);
  copy.mutable_sanctions(0)->set_rule("fleet:web2/http");
  Post("web1", copy);
  // The wait is longer than the 250 ms in which wakes are gathered, so a wake that was merely
  // delayed would still be seen.
  EXPECT_FALSE(wakes["web2"].WaitFor(std::chrono::milliseconds(300)));
  auto req = Request("web1");
  AddWire(req, 2, "198.51.100.1", now_.Unix(), now_.Unix() + 600);
  Post("web1", req);
  // web2 and other take web1's bans (the web pack); mail1 does not, and
  // web1 has its own.
  EXPECT_TRUE(wakes["web2"].WaitFor(std::chrono::seconds(1)));  // wakes are coalesced: within 250 ms
  EXPECT_TRUE(wakes["other"].WaitFor(std::chrono::seconds(1)));
  EXPECT_FALSE(wakes["mail1"].WaitFor(std::chrono::milliseconds(300)));
  EXPECT_FALSE(wakes["web1"].Closed());
  // A wake of every stream reaches them all.
  wakes["mail1"] = srv_->joinWakes("mail1")->Current();
  srv_->Wake();
  EXPECT_TRUE(wakes["mail1"].WaitFor(std::chrono::seconds(1)));
}

TEST_F(SyncTest, WatchedListSavedAndFlagged) {
  auto req = Request("web1");
  // A delta needs a stored list to apply to. None exists yet, so the reply asks for the whole
  // list, and sending it below clears the request.
  req.set_watched_delta(true);
  auto r = Sync("web1", req);
  EXPECT_TRUE(r.accepts_watched_delta());
  EXPECT_TRUE(r.resend_watched());
  auto whole = Request("web1");
  pb::Watched* w = whole.add_watched();
  w->set_rule("http");
  w->set_value("198.51.100.9");
  w->set_last_unix(now_.Unix());
  EXPECT_FALSE(Sync("web1", whole).resend_watched());
  EXPECT_EQ(Count("SELECT count(*) FROM watched WHERE agent = 'web1' AND json LIKE '%198.51.100.9%'"), 1);
}

// Reply assembly.

TEST_F(SyncTest, ReplySettingsAndBundle) {
  Publish([&](config::Fleet& f) {
    // The wire field holds whole seconds, so 90.5 s is sent as 90.
    Decl(f, "web2").SyncEvery = agent::config::Duration(90 * timeutil::kSecond + timeutil::kSecond / 2);
    // The batch is an unsigned 32-bit field on the wire. A negative setting becomes 0 instead of
    // wrapping to a huge number, and 2^40 is held at UINT32_MAX instead of being cut to its low
    // bits, which are 0.
    Decl(f, "web2").FleetBatch = -3;
    Decl(f, "mail1").FleetBatch = int64_t{1} << 40;
  });
  struct Case {
    std::string host, revision;
    std::string state;
    uint32_t sync_seconds, fleet_batch;
    bool config;
  } cases[] = {
      {"other", "", "test", 0, 0, true},
      {"other", "rev-other", "test", 0, 0, false},
      {"web2", "old", "enforce", 90, 0, true},
      {"mail1", "", "enforce", 0, UINT32_MAX, true},
  };
  // The bundle is sent when the agent's revision differs from the assembled one. Thus an empty
  // revision and "old" both bring it, while "rev-other" on host other does not.
  for (const Case& c : cases) {
    auto req = Request(c.host, false);
    req.set_config_revision(c.revision);
    auto r = Sync(c.host, req);
    EXPECT_EQ(r.settings().state(), c.state) << c.host;
    EXPECT_TRUE(r.settings().enforce_fleet());
    EXPECT_TRUE(r.settings().offer_fleet());
    EXPECT_EQ(r.settings().sync_seconds(), c.sync_seconds) << c.host;
    EXPECT_EQ(r.settings().fleet_batch(), c.fleet_batch) << c.host;
    EXPECT_EQ(r.has_config(), c.config) << c.host << " " << c.revision;
    if (c.config) {
      EXPECT_EQ(r.config().revision(), "rev-" + c.host);
      EXPECT_EQ(r.config().files_size(), 2);
    }
  }
}

TEST_F(SyncTest, ReplyFleetCappedByBatchAndEnforce) {
  std::vector<store::Sanction> bans;
  for (int i = 1; i <= 60; ++i) bans.push_back(Ban(static_cast<uint64_t>(i), "198.51.100." + std::to_string(i)));
  Record("web2", bans);
  Publish([&](config::Fleet& f) { Decl(f, "web1").FleetBatch = 50; });
  // In step with the sharing, so only the feed serves.
  auto sig = (*srv_->sharedFor(srv_->Fleet(), "web1", now_))->sig;
  ASSERT_TRUE(store_->SetSharedSync("web1", sig, 0));
  auto r = Sync("web1", Request("web1", false));
  EXPECT_EQ(r.fleet_size(), 50);
  EXPECT_GT(r.fleet_cursor(), 0u);
  EXPECT_EQ(r.fleet(0).origin_agent(), "web2");
  // The ban goes out with its origin but without its evidence.
  EXPECT_EQ(r.fleet(0).evidence_size(), 0);

  Publish([&](config::Fleet& f) { Decl(f, "web1").Fleet.Enforce = false; });
  auto req = Request("web1", false);
  req.set_fleet_cursor(7);
  auto off = Sync("web1", req);
  EXPECT_EQ(off.fleet_size(), 0);
  // With enforcement off, the agent's cursor comes back unchanged. Advancing it would skip the
  // bans that passed meanwhile once enforcement is turned on again.
  EXPECT_EQ(off.fleet_cursor(), 7u);
  EXPECT_FALSE(off.settings().enforce_fleet());
}

TEST_F(SyncTest, ReplyLiftsAndOrders) {
  ASSERT_TRUE(store_->AddLift("web1", "198.51.100.5", "alice", "false positive", true, now_));
  struct Order {
    std::string agent, value;
    int64_t seconds, age;
    std::vector<std::string> except;
  } orders[] = {
      {"", "198.51.100.1", 3600, 1000, {}},
      {"", "198.51.100.2", 3600, 3600, {}},           // run out
      {"", "198.51.100.3", 0, 5000, {}},              // no end
      {"", "198.51.100.4", 600, 0, {"group:web"}},    // web1 is of group web
      {"", "198.51.100.6", 600, 0, {"group:webmail"}},
      {"web1", "198.51.100.7", 600, 0, {}},
      {"web2", "198.51.100.8", 600, 0, {}},
  };
  // Each order is placed in the past by its age, and the reply carries the time that is left: 3600
  // - 1000 gives 2600, while 3600 - 3600 leaves nothing and the order is omitted. A length of 0
  // means no end and stays 0 at any age. The exception group:webmail must not match web1's group
  // web by prefix.
  for (const Order& o : orders) {
    auto id = store_->AddOrderWithLines(o.agent, o.value, o.seconds, "bob", "why", "", {}, o.except,
                                        now_.Add(-o.age * timeutil::kSecond));
    ASSERT_TRUE(id) << id.error().message();
  }
  auto r = Sync("web1", Request("web1", false));
  ASSERT_EQ(r.lifts_size(), 1);
  EXPECT_EQ(r.lifts(0).value(), "198.51.100.5");
  EXPECT_TRUE(r.lifts(0).withdraw_report());
  EXPECT_GT(r.lift_cursor(), 0u);
  std::vector<std::pair<std::string, int64_t>> got;
  for (const auto& o : r.orders()) got.emplace_back(o.value(), o.seconds());
  std::vector<std::pair<std::string, int64_t>> want = {
      {"198.51.100.1", 2600}, {"198.51.100.3", 0}, {"198.51.100.6", 600}, {"198.51.100.7", 600}};
  EXPECT_EQ(got, want);
  EXPECT_GT(r.order_cursor(), 0u);
  // Skipped orders still advance the cursor.
  auto next = Request("web1", false);
  // The last order added is for web2 and was not sent to web1. An empty second reply shows that
  // the cursor counts what was examined, not just what was sent.
  next.set_order_cursor(r.order_cursor());
  EXPECT_EQ(Sync("web1", next).orders_size(), 0);
}

TEST_F(SyncTest, FailedAssemblyWithholdsOnlyTheConfig) {
  Record("web2", {Ban(1, "198.51.100.1")});
  ASSERT_TRUE(store_->AddLift("web1", "198.51.100.5", "alice", "x", false, now_));
  ASSERT_TRUE(store_->AddOrderWithLines("web1", "198.51.100.7", 600, "bob", "why", "", {}, {}, now_));
  // The assembler now fails. The verdict must say so, yet settings, bans, lifts and orders still
  // have to arrive, since none of them depends on the bundle.
  assembleErr_ = "no defaults loaded";
  auto r = Sync("web1", Request("web1", false));
  EXPECT_EQ(r.verdict().status(), pb::Verdict::STATUS_AGENT_TOO_OLD);
  EXPECT_EQ(r.verdict().message(),
            "this controller (0.1.0) cannot assemble a configuration for web1 running agent 0.1.0: no defaults loaded");
  EXPECT_FALSE(r.has_config());
  EXPECT_TRUE(r.has_settings());
  // The same ban is listed twice because two sources serve a host that has no recorded sharing:
  // the replay of the backlog and the running feed.
  EXPECT_EQ(FleetValues(r), (std::vector<std::string>{"198.51.100.1", "198.51.100.1"}));  // backlog, feed
  EXPECT_EQ(r.lifts_size(), 1);
  EXPECT_EQ(r.orders_size(), 1);
  EXPECT_NE(lines_->Text().find("configuration withheld"), std::string::npos);
}

// Store failures: the sync still answers and no state moves wrongly.

TEST_F(SyncTest, FailedListingServesNoFleetAndRecordsNoSharing) {
  Record("web2", {Ban(1, "198.51.100.1")});
  Exec("ALTER TABLE agents RENAME COLUMN revoked TO revoked_gone");  // breaks the listing
  // Hosts remembered from an earlier listing could hide the broken column, so they are forgotten
  // first.
  srv_->forgetHosts();
  auto req = Request("web1", false);
  req.set_fleet_cursor(5);
  auto r = Sync("web1", req);
  EXPECT_EQ(r.verdict().status(), pb::Verdict::STATUS_OK);
  EXPECT_EQ(r.fleet_size(), 0);
  // The agent keeps its place at 5, so no ban is passed over because of the failure.
  EXPECT_EQ(r.fleet_cursor(), 5u);
  EXPECT_TRUE(r.has_config());
  EXPECT_NE(lines_->Text().find("listing agents"), std::string::npos);
  // Recording a sharing state computed from a failed listing would make the empty result the
  // baseline, and later syncs would compare against it.
  EXPECT_EQ(Count("SELECT count(*) FROM agents WHERE shared_sig <> '' OR shared_map <> '' OR shared_target <> ''"),
            0);

  // Mended, the next sync sees the real sharing at once (nothing cached).
  Exec("ALTER TABLE agents RENAME COLUMN revoked_gone TO revoked");
  // The cursor goes back to 0 so that the feed has the ban to serve as well; at 5 it could already
  // be past it.
  req.set_fleet_cursor(0);
  EXPECT_EQ(FleetValues(Sync("web1", req)).size(), 2u);  // backlog, then the feed
}

TEST_F(SyncTest, FailedSharingStateReadRecordsNoBaseline) {
  Record("web2", {Ban(1, "198.51.100.1")});
  // A fresh store has no memo of the sharing state, so the read goes to the
  // column broken here.
  srv_.reset();
  store_.reset();
  auto s = store::Store::Open(dir_ + "/state/controller.db");
  ASSERT_TRUE(s);
  store_ = std::move(*s);
  srv_ = Server::New(*store_, nullptr, *version::Parse("0.1.0"), *version::Parse("0.0.4"),
                     log::Logger(std::make_shared<log::Output>(lines_)));
  // The new server starts bare: it needs the test's clock, an assembler and a published fleet
  // again. The routes are dropped too, because they belong to the old server.
  srv_->setNow([this] { return now_; });
  srv_->setAssembler([](const config::Fleet&, const config::Agent&, const version::Version&)
                         -> Result<config::Bundle> { return config::Bundle{}; });
  mux_.reset();
  Publish([](config::Fleet&) {});
  Exec("ALTER TABLE agents RENAME COLUMN shared_backlog TO backlog_gone");
  auto req = Request("web1", false);
  // This cursor lies far beyond any ban in the store, so the feed has nothing to serve and
  // whatever arrives must come from the backlog.
  req.set_fleet_cursor(1'000'000);
  auto r = Sync("web1", req);
  EXPECT_EQ(r.fleet_size(), 0);
  EXPECT_NE(lines_->Text().find("reading the sharing state"), std::string::npos);
  Exec("ALTER TABLE agents RENAME COLUMN backlog_gone TO shared_backlog");
  // No sharing map may be saved while the old state cannot be read; it would mark the history as
  // delivered, and the replay checked below would never happen.
  EXPECT_EQ(Count("SELECT count(*) FROM agents WHERE shared_map <> ''"), 0);
  // The history is still replayed once the state can be read.
  EXPECT_EQ(FleetValues(Sync("web1", req)), std::vector<std::string>{"198.51.100.1"});
}

TEST_F(SyncTest, FailedResendCursorSkipsOnlyTheResends) {
  Record("web2", {Ban(1, "198.51.100.1")});
  ASSERT_TRUE(store_->AddLift("web1", "198.51.100.5", "alice", "x", false, now_));
  // Breaking this one column shows that the backlog, the feed and the lifts do not rely on the
  // resend cursor.
  Exec("ALTER TABLE agents RENAME COLUMN resend_cursor TO resend_gone");
  auto r = Sync("web1", Request("web1", false));
  EXPECT_EQ(r.fleet_size(), 2);  // backlog and feed
  EXPECT_EQ(r.lifts_size(), 1);
  EXPECT_NE(lines_->Text().find("reading the resend cursor"), std::string::npos);
}

class SyncOverLoopback : public ListeningLinkTest {};

TEST_F(SyncOverLoopback, PostSyncAnswersOverARealListener) {
  auto token = Token();
  auto cred = store_->Enrol("web1", token, now_, "127.0.0.1", "0.1.0", "");
  ASSERT_TRUE(cred);
  srv_->setAssembler([](const config::Fleet&, const config::Agent&, const version::Version&)
                         -> Result<config::Bundle> { return config::Bundle{}; });
  Listen();
  pb::SyncRequest req;
  req.set_hostname("web1");
  req.set_agent_version("0.1.0");
  req.mutable_enforcement()->set_state("enforce");
  http::ClientRequest cr;
  cr.method = "POST";
  cr.url = base_ + "/v1/agent/sync";
  cr.header.Set("Content-Type", "application/x-protobuf");
  cr.header.Set("X-Moatwarden-Agent", "web1");
  cr.header.Set("Authorization", "Bearer " + *cred);
  cr.body = req.SerializeAsString();
  http::Client client;
  auto w = client.Do(cr, 1 << 20);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(w->status, 200);
  pb::SyncResponse r;
  ASSERT_TRUE(r.ParseFromString(w->body));
  // Here the reply has crossed a real socket through the HTTP client, whereas the other tests hand
  // requests to the routes in memory.
  EXPECT_EQ(r.verdict().status(), pb::Verdict::STATUS_OK);
  EXPECT_TRUE(r.accepts_watched_delta());
  EXPECT_EQ((*store_->Agent("web1"))->LastAddr, "127.0.0.1");
}

TEST_F(SyncTest, ALiftWithManyHoldersIsWrittenAfterTheOriginsSync) {
  auto req = Request("web2");
  const int64_t start = now_.Unix() - 60;
  AddWire(req, 1, "198.51.100.1", start, now_.Unix() + 3600);
  Sync("web2", req);
  // 1,000 machines hold a copy (one of them twice), another a copy of
  // another value, and web1 a ban of its own on the value.
  Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1001) "
       "INSERT INTO sanctions (agent, agent_id, value, rule, start_at, end_at, enforced, received_at) "
       "SELECT 'h' || min(i, 1000), i, '198.51.100.1', 'fleet:web2/http', " + std::to_string(start + 1) + ", " +
       std::to_string(now_.Unix() + 3600) +
       ", 1, 1 FROM n");
  // These two rows must survive: one is a copy from web2 but of another value, the other has the
  // right value but is web1's own ban.
  Record("other", {Ban(1, "198.51.100.2", "fleet:web2/http")});
  Record("web1", {Ban(1, "198.51.100.1")});

  // The hooks' runner is held: what the sync leaves to it waits.
  std::promise<void> gate;
  // The future is shared because the hook, and with it the captured future, has to be copyable,
  // and because each call of the hook may wait on it.
  std::shared_future<void> open = gate.get_future().share();
  srv_->OnSanctions = [open](const std::string&, const std::vector<store::Sanction>&) { open.wait(); };
  auto shorter = Request("web2");
  AddWire(shorter, 1, "198.51.100.1", start, now_.Unix() + 60);
  auto r = Sync("web2", shorter);
  EXPECT_EQ(r.acked_cursor(), 1u);
  EXPECT_EQ(Count("SELECT count(*) FROM lifts"), 0);  // answered before any lift is written
  // The gate must open before the drain, which would otherwise wait for a hook that waits for the
  // gate.
  gate.set_value();
  srv_->drainSanctionHooks();
  // The 1001 inserted copies belong to 1000 hosts, since min(i, 1000) gives both 1000 and 1001 to
  // h1000. A host gets one lift for the value, however many copies it holds.
  EXPECT_EQ(Count("SELECT count(*) FROM lifts"), 1000);
  EXPECT_EQ(Count("SELECT count(DISTINCT agent) FROM lifts WHERE value = '198.51.100.1' AND by = 'fleet'"), 1000);
  for (const char* h : {"h1", "h500", "h1000"}) {
    auto l = store_->LiftsSince(h, 0, 10);
    ASSERT_TRUE(l);
    ASSERT_EQ(l->Lifts.size(), 1u) << h;
    EXPECT_EQ(l->Lifts[0].Reason, "lifted at its origin web2");
  }
  EXPECT_EQ(Count("SELECT count(*) FROM sanctions WHERE rule = 'fleet:web2/http' AND state = 'active'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM sanctions WHERE agent = 'web1' AND state = 'active'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM audit WHERE action = 'unban'"), 1000);
}

// A sync writing to the store lends its slot, up to a bound: with the
// store's writer held, the lenders and the two slot holders reach the store
// and the rest wait for a slot; once the writer goes on, each takes a slot
// back to finish. Stream turns, which hold no sync slot, lend nothing.
TEST_F(SyncTest, ASyncWritingToTheStoreLendsItsSlot) {
  if (!mux_) mux_ = srv_->Routes();
  // The last argument marks a stream turn. Twenty of them run first, so that if they changed the
  // count of lent slots, the numbers below would come out wrong.
  for (int i = 0; i < 20; ++i) srv_->sync("web1", "192.0.2.7", Request("web1", false), true);
  std::mutex mu;
  std::condition_variable cv;
  bool open = false, entered = false;
  // Resolving the first host's address blocks until the test opens the gate, which keeps that sync
  // inside its store write and the others queued behind it.
  store_->Resolve = [&](std::string_view addr) -> std::optional<store::Origin> {
    if (addr == "198.51.100.1") {
      std::unique_lock lock(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
    }
    return std::nullopt;
  };
  struct Pending {
    std::unique_ptr<http::Request> r;
    http::ResponseWriter w;
  };
  constexpr int kWaiting = 2;
  std::vector<std::string> hosts;
  // The number of hosts is chosen to fill each role: kSlotsLent syncs that have lent their slot,
  // two that hold one, and kWaiting that cannot get any.
  for (int i = 0; i < Server::kSlotsLent + 2 + kWaiting; ++i) {
    hosts.push_back("m" + std::to_string(i) + ".example");
    EnrolHost(hosts.back());
  }
  // The vector gets its full size at once and never grows, because the threads use its elements by
  // reference.
  std::vector<Pending> posts(hosts.size());
  for (size_t i = 0; i < hosts.size(); ++i) {
    auto req = Request(hosts[i]);
    AddWire(req, 1, "198.51.100." + std::to_string(i + 1), now_.Unix() - 60, now_.Unix() + 3600);
    auto r = http::NewRequest("POST", "/v1/agent/sync", req.SerializeAsString());
    ASSERT_TRUE(r);
    posts[i].r = std::make_unique<http::Request>(std::move(*r));
    posts[i].r->remote_addr = "192.0.2.7:40000";
    posts[i].r->header.Set("X-Moatwarden-Agent", hosts[i]);
    posts[i].r->header.Set("Authorization", "Bearer " + creds_[hosts[i]]);
    Serve(posts[i].w, *posts[i].r, false);
    ASSERT_TRUE(posts[i].w.deferred());
  }
  // As the server runs them: each waits for a slot at low priority.
  http::Semaphore& slots = srv_->syncSlots();
  std::vector<std::thread> runs;
  auto run = [&](size_t i) {
    runs.emplace_back([&, i] {
      // The deferred work expects its caller to hold a slot. It may lend that slot while it runs
      // but takes it back before returning, so the release below always matches the acquire.
      auto rest = posts[i].w.TakeDeferred();
      slots.Acquire();
      rest(posts[i].w);
      slots.Release();
    });
  };
  // The first sync runs alone until it is blocked in Resolve. Started together with the others, it
  // might not be the one that holds the writer.
  run(0);
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  for (size_t i = 1; i < posts.size(); ++i) run(i);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The wait is bounded, so a failure ends in the check below rather than in a hang.
  while (slots.InUse() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Give the others time to lend theirs, should they wrongly do so.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(slots.InUse(), 2);
  {
    // The flag changes under the mutex, so the blocked sync cannot test it, miss the notification
    // and then sleep for good.
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  for (auto& t : runs) t.join();
  for (size_t i = 0; i < posts.size(); ++i) {
    EXPECT_EQ(posts[i].w.status(), 200) << hosts[i];
    pb::SyncResponse resp;
    ASSERT_TRUE(resp.ParseFromString(posts[i].w.body())) << hosts[i];
    EXPECT_EQ(resp.acked_cursor(), 1u) << hosts[i];
  }
  EXPECT_EQ(slots.InUse(), 0);
  // The resolver captures the mutex, the condition and the flags of this function by reference, so
  // it must be removed before they go out of scope.
  store_->Resolve = nullptr;
}

TEST_F(SyncTest, AdmissionRefusesPastTheBoundAndDropsWhatWaitedForNothing) {
  vitals::Vitals v;
  srv_->Vitals = &v;
  // Three syncs may wait for a slot, each for at most 60 seconds, so of the five sent below two
  // are refused at once.
  srv_->setSyncQueue(3, std::chrono::seconds(60));
  if (!mux_) mux_ = srv_->Routes();
  // Both slots taken: every sync waits.
  http::Semaphore& slots = srv_->syncSlots();
  ASSERT_TRUE(slots.TryAcquire());
  ASSERT_TRUE(slots.TryAcquire());
  struct Pending {
    std::unique_ptr<http::Request> r;
    http::ResponseWriter w;
  };
  std::vector<Pending> queued;
  int refused = 0;
  for (int i = 0; i < 5; ++i) {
    Pending p;
    auto r = http::NewRequest("POST", "/v1/agent/sync", Request("web1").SerializeAsString());
    ASSERT_TRUE(r);
    // The request lives on the heap so that its address stays the same when the entry is moved
    // into the vector.
    p.r = std::make_unique<http::Request>(std::move(*r));
    p.r->remote_addr = "192.0.2.7:40000";
    p.r->header.Set("X-Moatwarden-Agent", "web1");
    p.r->header.Set("Authorization", "Bearer " + creds_["web1"]);
    Serve(p.w, *p.r, false);
    if (p.w.deferred()) {
      queued.push_back(std::move(p));
    } else {
      EXPECT_EQ(p.w.status(), 429);
      EXPECT_FALSE(p.w.header().Get("Retry-After").empty());
      ++refused;
    }
  }
  EXPECT_EQ(queued.size(), 3u);
  EXPECT_EQ(refused, 2);
  EXPECT_EQ(srv_->syncsWaiting(), 3);
  EXPECT_EQ(v.C.SyncsRefused.load(), 2);
  slots.Release();
  slots.Release();
  // The first client left while waiting; the second's request is dropped
  // with the server's own; the third is worked.
  queued[0].r->done.Close();
  queued[0].w.RunDeferred();
  // The work is taken and destroyed without being run. It must still leave the queue and be
  // counted, or syncsWaiting would never return to 0.
  queued[1].w.TakeDeferred();
  queued[2].w.RunDeferred();
  EXPECT_EQ(queued[0].w.status(), 429);
  EXPECT_EQ(queued[2].w.status(), 200);
  // The two dropped are the client that left and the work that was discarded; refusals at the door
  // are counted apart in SyncsRefused.
  EXPECT_EQ(v.C.SyncsDropped.load(), 2);
  EXPECT_EQ(v.C.Syncs.load(), 1);  // one sync's work done
  EXPECT_EQ(srv_->syncsWaiting(), 0);
  // Past the deadline a waiting sync is not worked either.
  srv_->setSyncQueue(3, std::chrono::seconds(0));
  auto late = Post("web1", Request("web1"));
  EXPECT_EQ(late.status(), 429);
  EXPECT_EQ(v.C.Syncs.load(), 1);
  EXPECT_EQ(v.C.SyncsDropped.load(), 3);
}

}  // namespace
}  // namespace mw::transport
