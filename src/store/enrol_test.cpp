// Join tokens, enrolment, credentials, revocation, contacts and the listing
// of enrolled machines.
#include <gtest/gtest.h>

#include <thread>

#include "store/credentials.h"
#include "store/store_testing.h"

namespace mw::store {
namespace {

using timeutil::Time;

// Opens a store for each test and passes every moment in explicitly, so that the limits of expiry
// and activity can be hit to the second.
class EnrolTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    OpenStore();
  }
  // Makes a token ten seconds before kNow that lasts an hour unless told otherwise. On failure it
  // returns an empty string, which Enrol refuses.
  std::string Mint(int uses, int64_t expires = kNow + 3600) {
    auto t = store_->CreateJoinToken(Time::Unix(kNow - 10), Time::Unix(expires), uses, "admin");
    EXPECT_TRUE(t) << t.error().message();
    return t ? t->token : "";
  }
  // The address and versions are fixed because the audit text and the contact checks expect
  // exactly these; just the moment varies.
  Result<std::string> Enrol(const std::string& host, const std::string& token, int64_t at = kNow) {
    return store_->Enrol(host, token, Time::Unix(at), "192.0.2.7", "0.4.1", "0.3.0");
  }
  static constexpr int64_t kNow = 1'800'000'000;
};

// Follows tokens from creation to revocation: how the uses are stored, the order of the list, the
// edge of the expiry and what revoking does.
TEST_F(EnrolTest, TokenLifeCycle) {
  auto minted = store_->CreateJoinToken(Time::Unix(kNow), Time::Unix(kNow + 60), 0, "admin");
  ASSERT_TRUE(minted);
  EXPECT_EQ(minted->token.size(), 43u);
  EXPECT_EQ(Count("SELECT uses_left FROM join_tokens"), 1);  // below 1 becomes 1
  // Looks the row up by hash, which shows that the hash and not the token itself is what the table
  // holds.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM join_tokens WHERE hash = '" + hashOf(minted->token) + "'"), 1);
  auto later = store_->CreateJoinToken(Time::Unix(kNow + 1), Time::Unix(kNow + 60), 3, "ops");
  ASSERT_TRUE(later);

  auto list = store_->JoinTokens(Time::Unix(kNow));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, later->id);  // newest first
  EXPECT_EQ((*list)[0].CreatedBy, "ops");
  EXPECT_EQ((*list)[0].UsesLeft, 3);
  EXPECT_EQ((*list)[1].ExpiresAt, Time::Unix(kNow + 60));
  // Valid only while the expiry lies strictly after the moment asked about.
  EXPECT_TRUE(store_->JoinTokens(Time::Unix(kNow + 60))->empty());
  // Minted within one second, the later one still comes first.
  auto same = store_->CreateJoinToken(Time::Unix(kNow + 1), Time::Unix(kNow + 60), 1, "ops");
  ASSERT_TRUE(same);
  list = store_->JoinTokens(Time::Unix(kNow));
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].ID, same->id);
  EXPECT_EQ((*list)[1].ID, later->id);
  ASSERT_TRUE(store_->RevokeJoinToken(same->id));

  ASSERT_TRUE(store_->RevokeJoinToken(later->id));
  // An id that does not exist is accepted without an error.
  ASSERT_TRUE(store_->RevokeJoinToken(9999));
  list = store_->JoinTokens(Time::Unix(kNow));
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, minted->id);
  // A revoked token has not expired, yet is refused with the same kind of error as an unknown one.
  auto refused = Enrol("web1", later->token);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrJoinTokenRefused));
}

TEST_F(EnrolTest, RefusedTokens) {
  std::string once = Mint(1);
  // Expires at the very second of the attempt. It has five uses left, so the expiry alone can be
  // what refuses it.
  std::string expired = Mint(5, kNow);
  struct Case {
    const char* name;
    std::string token;
  } cases[] = {{"unknown", "not-a-token"}, {"expired at now", expired}, {"empty", ""}};
  for (const Case& c : cases) {
    auto r = Enrol("web1", c.token);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(ErrJoinTokenRefused)) << c.name;
    EXPECT_EQ(r.error().message(), "join token refused");
  }
  // Spends the only use; the next machine is then refused with the same token.
  ASSERT_TRUE(Enrol("web1", once));
  auto again = Enrol("web2", once);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrJoinTokenRefused));
  // The column last_used holds the name of the machine, not a time.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM join_tokens WHERE uses_left = 0 AND last_used = 'web1'"), 1);
  // One token is used up and the other expired, so neither is listed.
  EXPECT_TRUE(store_->JoinTokens(Time::Unix(kNow))->empty());
}

// Takes one machine through enrolment, refusal while active, enrolment after silence, revocation
// and return, checking the credential at each turn.
TEST_F(EnrolTest, EnrolAuthenticateRevoke) {
  std::string token = Mint(10);
  auto cred = Enrol("web1", token);
  ASSERT_TRUE(cred) << cred.error().message();
  EXPECT_TRUE(*store_->Authenticate("web1", *cred));
  EXPECT_FALSE(*store_->Authenticate("web1", *cred + "x"));
  EXPECT_FALSE(*store_->Authenticate("nobody", *cred));
  EXPECT_EQ(store_->sanctionsCursorOf("web1"), 0u);

  auto audit = store_->AuditQuery({});
  ASSERT_TRUE(audit);
  ASSERT_EQ(audit->size(), 1u);
  EXPECT_EQ((*audit)[0].Who, "agent:web1");
  EXPECT_EQ((*audit)[0].Action, "enrol");
  EXPECT_EQ((*audit)[0].Target, "web1");
  EXPECT_EQ((*audit)[0].Detail, "from 192.0.2.7, 0.4.1");

  // Seen 119 s ago and not revoked: active, and nothing is spent.
  auto active = Enrol("web1", token, kNow + 119);
  ASSERT_FALSE(active);
  EXPECT_TRUE(active.error().Is(ErrAgentActive));
  EXPECT_EQ(active.error().message(), "an agent by that name is active — revoke it first");
  // Ten uses less the first enrolment: the refused attempt has not taken one.
  EXPECT_EQ(Count("SELECT uses_left FROM join_tokens"), 9);
  // Seen in the future counts as active too.
  EXPECT_FALSE(Enrol("web1", token, kNow - 5));

  // At 120 s it enrols again; the old credential stops working.
  ASSERT_TRUE(store_->db().Exec(
      "UPDATE agents SET sanctions_cursor = 9, clock_skew = 4, config_revision = 'r1'"));
  // The cursor is set in the table and in memory, because enrolling again has to reset both; the
  // checks below read each of them.
  store_->setSanctionsCursorMemo("web1", 9);
  // Exactly 120 s after the last contact, the first second at which the name is free again.
  auto again = Enrol("web1", token, kNow + 120);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*store_->Authenticate("web1", *cred));
  EXPECT_TRUE(*store_->Authenticate("web1", *again));
  EXPECT_EQ(store_->sanctionsCursorOf("web1"), 0u);
  EXPECT_EQ(Count("SELECT sanctions_cursor FROM agents"), 0);
  EXPECT_EQ(Count("SELECT clock_skew FROM agents"), 4);

  // Revoked: refused even with the right credential; may enrol at once.
  ASSERT_TRUE(store_->Revoke("web1", "admin", Time::Unix(kNow + 121)));
  // Revoking a second time succeeds as well and adds its own audit entry, hence the count of 2
  // below.
  ASSERT_TRUE(store_->Revoke("web1", "admin", Time::Unix(kNow + 122)));
  EXPECT_FALSE(*store_->Authenticate("web1", *again));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit WHERE action = 'revoke' AND who = 'admin' AND "
                  "target = 'web1' AND detail = ''"),
            2);
  // Only three seconds after the last enrolment at kNow + 120, so it is the revocation that lets
  // the machine in, not its silence.
  auto back = Enrol("web1", token, kNow + 123);
  ASSERT_TRUE(back);
  EXPECT_TRUE(*store_->Authenticate("web1", *back));
  EXPECT_EQ(Count("SELECT revoked FROM agents"), 0);
  // The revision set earlier has outlived both later enrolments, unlike the cursor.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agents WHERE config_revision = 'r1'"), 1);

  auto unknown = store_->Revoke("ghost", "admin", Time::Unix(kNow));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "agent \"ghost\" is not enrolled");
  // A revocation that fails for an unknown name leaves no trace in the audit.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit WHERE target = 'ghost'"), 0);
}

// Two threads race for a token with one use. Which one wins is left open; the test asks that
// exactly one does and that one machine is stored.
TEST_F(EnrolTest, OneUseAdmitsOneOfTwoAtOnce) {
  std::string token = Mint(1);
  // Both start out as failures, so a result that was never written could not pass for an
  // enrolment.
  Result<std::string> a = Fail("unset"), b = Fail("unset");
  std::thread ta([&] { a = Enrol("web1", token); });
  std::thread tb([&] { b = Enrol("web2", token); });
  ta.join();
  tb.join();
  EXPECT_NE(a.has_value(), b.has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agents"), 1);
}

// Records contacts for known and unknown machines, then checks the whole list, its order and the
// lookup of a single one.
TEST_F(EnrolTest, ContactsAndTheListOfMachines) {
  std::string token = Mint(10);
  ASSERT_TRUE(Enrol("web1", token));
  ASSERT_TRUE(Enrol("Alpha", token));
  ASSERT_TRUE(store_->Seen("web1", Time::Unix(kNow + 30), "192.0.2.8", "0.4.2", "0.3.1", "rev9",
                           "{\"active\":3}"));
  // Comes with an empty enforcement summary: the address and time must move on, while the summary
  // of the contact before is kept.
  ASSERT_TRUE(store_->Seen("web1", Time::Unix(kNow + 40), "192.0.2.9", "0.4.2", "0.3.1", "rev9", ""));
  // A contact from a name that is not enrolled is no error and adds no row, so the list below has
  // three machines and no "ghost".
  ASSERT_TRUE(store_->Seen("ghost", Time::Unix(kNow), "x", "", "", "", ""));
  ASSERT_TRUE(store_->SetClockSkew("web1", -3));
  ASSERT_TRUE(store_->SetClockSkew("ghost", 1));
  ASSERT_TRUE(store_->Revoke("Alpha", "admin", Time::Unix(kNow)));
  // Leaves out last_seen to show a machine that was never in contact: LastSeen must be the zero
  // time, whereas an enrolled_at of 0 is read as the Unix moment 0.
  ASSERT_TRUE(store_->db().Exec(
      "INSERT INTO agents (hostname, credential_hash, enrolled_at) VALUES ('zz', 'h', 0)"));

  auto all = store_->Agents();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].Hostname, "Alpha");  // byte order: capitals first
  EXPECT_TRUE((*all)[0].Revoked);
  const store::Agent& w = (*all)[1];
  EXPECT_EQ(w.Hostname, "web1");
  EXPECT_EQ(w.EnrolledAt, Time::Unix(kNow));
  EXPECT_EQ(w.EnrolledFrom, "192.0.2.7");
  EXPECT_EQ(w.LastSeen, Time::Unix(kNow + 40));
  EXPECT_EQ(w.LastAddr, "192.0.2.9");
  EXPECT_EQ(w.AgentVersion, "0.4.2");
  EXPECT_EQ(w.MinController, "0.3.1");
  EXPECT_EQ(w.ConfigRevision, "rev9");
  EXPECT_EQ(w.Enforcement, "{\"active\":3}");  // an empty summary keeps it
  EXPECT_EQ(w.ClockSkew, -3);
  EXPECT_FALSE(w.Revoked);
  EXPECT_TRUE((*all)[2].LastSeen.IsZero());
  EXPECT_EQ((*all)[2].EnrolledAt, Time::Unix(0));

  auto one = store_->Agent("web1");
  ASSERT_TRUE(one);
  ASSERT_TRUE(one->has_value());
  EXPECT_EQ((*one)->LastAddr, "192.0.2.9");
  // Host names are matched with their case, so "WEB1" gives an empty value, which is not an error.
  auto none = store_->Agent("WEB1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace mw::store
