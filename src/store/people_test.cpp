// Accounts, sessions, API tokens and owners.
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "store/store_testing.h"

namespace mw::store {
namespace {

using timeutil::Time;

// Drives accounts, sessions, API tokens and owners through a store opened anew for each test by
// SetUp. Calls that depend on time are given it explicitly, as offsets from t0, so expiry limits
// are tested to the exact second. Results are checked twice over: through the store's own methods,
// and with raw SQL counts that show what was written, or that nothing was. Two tests close the
// store and open it again to see what opening does with secrets and their key.
class PeopleTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    OpenStore();
  }
  // The key that seals one-time-code secrets lives in a file of its own outside the database, so a
  // test can delete it and leave the accounts intact.
  std::string KeyPath() { return dir_ + "/state/totp.key"; }
  Store& s() { return *store_; }
  // A whole second, because times are stored as Unix seconds; a fraction would be lost and the
  // equality checks on times read back would fail.
  const Time t0 = Time::Unix(1'700'000'000);
};

TEST_F(PeopleTest, PermissionTable) {
  EXPECT_EQ(PermAreas(), (std::vector<std::string>{"activity", "exemptions", "fleet", "lists", "logs",
                                                   "reputation", "rules", "sanctions"}));
  // Levels come in rank order, which for this area happens to be alphabetical as well; the cases
  // below rely on the rank.
  EXPECT_EQ(PermLevelsOf("rules"), (std::vector<std::string>{"read", "switch", "write"}));
  EXPECT_TRUE(PermLevelsOf("nope").empty());
  // A level grants itself and those ranked below it, within its own area only. Holding "switch" on
  // rules therefore gives read and switch but not write, and "write" on lists gives nothing on
  // logs.
  struct Case {
    std::map<std::string, std::string> perms;
    std::string area, level;
    bool can;
  } cases[] = {
      {{{"rules", "switch"}}, "rules", "read", true},
      {{{"rules", "switch"}}, "rules", "switch", true},
      {{{"rules", "switch"}}, "rules", "write", false},
      {{{"lists", "write"}}, "lists", "read", true},
      {{{"reputation", "read"}}, "reputation", "write", false},
      {{{"lists", "write"}}, "logs", "read", false},
      {{}, "activity", "read", false},
  };
  for (const Case& c : cases) {
    Owner o;
    o.Permissions = c.perms;
    EXPECT_EQ(o.Can(c.area, c.level), c.can) << c.area << " " << c.level;
  }
  EXPECT_FALSE(Can(nullptr, "activity", "read"));
  // The refusal lists the known areas, so adding an area to the table changes this text as well as
  // the list checked above.
  EXPECT_EQ(validPermissions({{"nope", "read"}}).error().message(),
            "no permission area named \"nope\" (have: activity, exemptions, fleet, lists, logs, "
            "reputation, rules, sanctions)");
  EXPECT_EQ(validPermissions({{"rules", "admin"}}).error().message(),
            "area rules has levels read, switch, write, not \"admin\"");
  // An empty map is valid: an owner may hold no permission at all.
  EXPECT_TRUE(validPermissions({}));
}

TEST_F(PeopleTest, Owners) {
  // Blanks around the name are trimmed before it is stored. Leaving the permissions out stores the
  // JSON text null, which reads back as an empty map that grants nothing.
  ASSERT_TRUE(s().CreateOwner(" acme ", "a note", std::nullopt, "root", t0));
  EXPECT_EQ(Count("SELECT count(*) FROM owners WHERE name = 'acme' AND permissions = 'null'"), 1);
  auto o = s().Owner("acme");
  // Two checks in one: the outer value says that the query worked, the inner one that such an
  // owner exists.
  ASSERT_TRUE(o && *o);
  EXPECT_TRUE((*o)->Permissions.empty());
  EXPECT_TRUE((*o)->Resources.empty());
  EXPECT_FALSE((*o)->Can("activity", "read"));

  // The calls run in order while the array is being filled, before the loop looks at the first
  // result. Each must be refused, so none of them disturbs the state that the next one expects.
  struct Bad {
    Status got;
    std::string want;
  } bad[] = {
      {s().CreateOwner("  ", "", std::nullopt, "root", t0), "an owner needs a name"},
      {s().CreateOwner("acme", "", std::nullopt, "root", t0), "an owner named \"acme\" already exists"},
      {s().UpdateOwner("ghost", std::string("x"), std::nullopt, "root", t0), "no owner named \"ghost\""},
      {s().AddOwnerResource("acme", "rack", "x", "root", t0),
       "resource kind \"rack\" does not exist yet (have: machine)"},
      {s().AddOwnerResource("acme", "machine", " ", "root", t0), "a resource needs a value"},
      {s().AddOwnerResource("ghost", "machine", "web1", "root", t0), "no owner named \"ghost\""},
      {s().DeleteOwner("ghost", "root", t0), "no owner named \"ghost\""},
  };
  for (const Bad& b : bad) {
    ASSERT_FALSE(b.got);
    EXPECT_EQ(b.got.error().message(), b.want);
  }

  int64_t audits = Count("SELECT count(*) FROM audit");
  ASSERT_TRUE(s().UpdateOwner("acme", std::string("new"), std::nullopt, "root", t0));
  EXPECT_EQ(Count("SELECT count(*) FROM audit"), audits);  // a note writes no entry
  // The detail is the map as JSON. Its keys come out sorted, so activity precedes rules although
  // the call names them the other way round.
  ASSERT_TRUE(s().UpdateOwner("acme", std::nullopt,
                              std::map<std::string, std::string>{{"rules", "switch"}, {"activity", "read"}},
                              "root", t0));
  EXPECT_EQ(Count("SELECT count(*) FROM audit WHERE detail = "
                  "'permissions set to {\"activity\":\"read\",\"rules\":\"switch\"}'"),
            1);

  // The value is trimmed on the way in, so this stores "web2".
  ASSERT_TRUE(s().AddOwnerResource("acme", "machine", " web2 ", "root", t0));
  ASSERT_TRUE(s().AddOwnerResource("acme", "machine", "web1", "root", t0));
  audits = Count("SELECT count(*) FROM audit");
  // Adding a machine that the owner already holds succeeds but changes nothing, and so leaves no
  // audit entry.
  ASSERT_TRUE(s().AddOwnerResource("acme", "machine", "web1", "root", t0));  // already held
  EXPECT_EQ(Count("SELECT count(*) FROM audit"), audits);
  ASSERT_TRUE(s().CreateOwner("other", "", std::nullopt, "root", t0));
  // A machine belongs to one owner at a time; the refusal names the present holder.
  EXPECT_EQ(s().AddOwnerResource("other", "machine", "web1", "root", t0).error().message(),
            "machine web1 already belongs to \"acme\"");
  // Removal, unlike adding, takes the value as given. The blanks make it miss "web2", which is why
  // both machines are still there below.
  EXPECT_EQ(s().RemoveOwnerResource("acme", "machine", " web2 ", "root", t0).error().message(),
            "\"acme\" holds no machine  web2 ");
  o = s().Owner("acme");
  ASSERT_TRUE(o && *o);
  // Resources are read back sorted by value, not in the order of adding: web2 went in first.
  EXPECT_EQ((*o)->Machines(), (std::vector<std::string>{"web1", "web2"}));
  EXPECT_TRUE((*o)->Can("rules", "read"));
  auto all = s().Owners();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Name, "acme");
}

TEST_F(PeopleTest, DeleteOwnerTakesItsMachinesAlong) {
  ASSERT_TRUE(s().CreateOwner("acme", "", std::nullopt, "root", t0));
  ASSERT_TRUE(s().AddOwnerResource("acme", "machine", "web1", "root", t0));
  // An expired but unrevoked token still counts.
  ASSERT_TRUE(s().CreateAPIToken("t", "owner", "acme", "root", t0, t0.Add(timeutil::kSecond)));
  // The token ran out one second after t0 and this is an hour later, yet it still blocks the
  // deletion. Only revoking it releases the owner.
  auto refused = s().DeleteOwner("acme", "root", t0.Add(timeutil::kHour));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "1 account(s) or token(s) still belong to \"acme\" — disable or revoke them first");
  ASSERT_TRUE(s().RevokeAPIToken("t", "root", t0));
  ASSERT_TRUE(s().DeleteOwner("acme", "root", t0));
  // Machines must go with their owner. Rows left behind would pass to the next owner created under
  // the same name, which the following lines try out.
  EXPECT_EQ(Count("SELECT count(*) FROM owner_resources"), 0);
  ASSERT_TRUE(s().CreateOwner("acme", "", std::nullopt, "root", t0));
  auto o = s().Owner("acme");
  ASSERT_TRUE(o && *o);
  EXPECT_TRUE((*o)->Machines().empty());
  EXPECT_EQ(*s().OwnerOfToken("t"), "acme");  // revoked tokens keep the name
}

TEST_F(PeopleTest, RoleAndOwnerChecks) {
  ASSERT_TRUE(s().CreateOwner("acme", "", std::nullopt, "root", t0));
  struct Case {
    std::string role, owner, want;
  } cases[] = {
      {"owner", "", "an owner credential must name its owner"},
      {"owner", "ghost", "no owner named \"ghost\""},
      {"admin", "acme", "an admin credential belongs to no owner"},
      {"Admin", "", "no role named \"Admin\" (have: admin, owner)"},
      {"owner", "acme", ""},
      {"operator", "", ""},
  };
  // Accounts and tokens must apply the same role and owner rules with the same wording, so every
  // case goes through both. An empty want means that the pair is accepted.
  for (const Case& c : cases) {
    auto st = s().CreateAccount("u-" + c.role + c.owner, "h", c.role, c.owner, "root", t0);
    auto tok = s().CreateAPIToken("t-" + c.role + c.owner, c.role, c.owner, "root", t0, Time());
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().message();
      EXPECT_TRUE(tok) << tok.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want);
      ASSERT_FALSE(tok);
      EXPECT_EQ(tok.error().message(), c.want);
    }
  }
  // Two of the six cases are accepted, so there are two rows in each table; a refused call leaves
  // none behind.
  EXPECT_EQ(Count("SELECT count(*) FROM accounts"), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM api_tokens"), 2);
  // Account look-ups ignore letter case, token look-ups do not. An unknown token gives an empty
  // owner rather than an error.
  EXPECT_EQ(*s().OwnerOfAccount("U-OWNERACME"), "acme");
  EXPECT_EQ(*s().OwnerOfToken("T-OWNERACME"), "");
  EXPECT_TRUE(IsAdmin("operator"));
  EXPECT_FALSE(IsAdmin("owner"));
}

TEST_F(PeopleTest, AccountNamesIgnoreCase) {
  ASSERT_TRUE(s().CreateAccount("Alice", "h1", "admin", "", "root", t0));
  EXPECT_EQ(s().CreateAccount("alice", "h2", "admin", "", "root", t0).error().message(),
            "an account named \"alice\" already exists (names are not case-sensitive)");
  ASSERT_TRUE(s().CreateAccount("bob", "h3", "admin", "", "root", t0));
  EXPECT_EQ(s().RenameAccount("bob", "ALICE", "root", t0).error().message(),
            "an account named \"ALICE\" already exists (names are not case-sensitive)");
  // The exact present name counts as taken, even by the account itself. A change of letter case
  // alone is allowed, as the rename from "BOB" to "Bob" below shows.
  EXPECT_EQ(s().RenameAccount("bob", "bob", "root", t0).error().message(),
            "an account named \"bob\" already exists (names are not case-sensitive)");
  EXPECT_EQ(s().RenameAccount("ghost", "casper", "root", t0).error().message(),
            "no account named \"ghost\"");

  auto sid = s().OpenSession("bob", "127.0.0.1", t0, t0.Add(timeutil::kHour));
  ASSERT_TRUE(sid);
  // Set up by hand, together with the open session, to show that a rename carries along the rows
  // that refer to the account by name.
  ASSERT_TRUE(s().db().Exec("INSERT INTO account_prefs VALUES ('bob', 'theme', 'dark', 1)"));
  ASSERT_TRUE(s().RenameAccount("BOB", "Bob", "root", t0));
  // The session opened as "bob" stays valid and now reports the new spelling, so a rename signs
  // nobody out.
  auto v = s().SessionExpiry(*sid, t0);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->Valid);
  EXPECT_EQ(v->Account, "Bob");
  EXPECT_EQ(Count("SELECT count(*) FROM account_prefs WHERE account = 'Bob'"), 1);

  auto a = s().Account("ALICE");
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->Name, "Alice");
  // An unknown account is an empty value inside a successful result, not an error.
  EXPECT_FALSE(*s().Account("carol"));
  auto list = s().Accounts();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "Alice");
  EXPECT_EQ((*list)[1].Name, "Bob");

  EXPECT_EQ(s().SetPassword("ghost", "h").error().message(), "no account named \"ghost\"");
  ASSERT_TRUE(s().SetPassword("alice", "h9"));
  // The general update refuses the secret's column, so a secret cannot slip in unsealed; SetTOTP
  // is the way to set it.
  EXPECT_FALSE(s().updateAccount("alice", "totp_secret = ?", {"x"}));
}

TEST_F(PeopleTest, TwoHandlesCreatingOneNameInTwoCases) {
  auto other = Store::Open(path_);
  ASSERT_TRUE(other);
  // Which thread wins depends on timing, so the race is run five times. Each round has names of
  // its own, such as Alice0 and alice0, that differ only in case.
  for (int round = 0; round < 5; ++round) {
    std::string a = "Alice" + std::to_string(round), b = "alice" + std::to_string(round);
    // Each thread writes one of these and they are read only after both joins, so no lock is
    // needed.
    Status ra, rb;
    std::thread t1([&] { ra = s().CreateAccount(a, "h1", "admin", "", "root", t0); });
    std::thread t2([&] { rb = (*other)->CreateAccount(b, "h2", "admin", "", "root", t0); });
    t1.join();
    t2.join();
    // Exactly one of the two must succeed: both succeeding would break the uniqueness of names,
    // both failing would lose the account.
    EXPECT_NE(bool(ra), bool(rb)) << "round " << round;
    EXPECT_EQ(Count("SELECT count(*) FROM accounts WHERE name = '" + b + "' COLLATE NOCASE"), 1);
  }
  ASSERT_TRUE((*other)->Close());
}

TEST_F(PeopleTest, OneTimeCodeSecretIsSealed) {
  ASSERT_TRUE(s().CreateAccount("alice", "h", "admin", "", "root", t0));
  // Leaves a step of 5 behind, so that the reset to 0 made by setting a new secret can be seen
  // below.
  ASSERT_TRUE(s().UseTOTPStep("alice", 5));
  ASSERT_TRUE(s().SetTOTP("Alice", "JBFHX9CSUMMI2IFV"));
  EXPECT_EQ(Count("SELECT count(*) FROM accounts WHERE totp_secret LIKE '%JBSWY3DP%'"), 0);
  EXPECT_EQ(Count("SELECT totp_step FROM accounts"), 0);
  struct stat st {};
  ASSERT_EQ(::stat(KeyPath().c_str(), &st), 0);
  // The key file may be read and written by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  auto c = s().Credentials("ALICE");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->TOTPSecret, "JBFHX9CSUMMI2IFV");
  EXPECT_TRUE(c->Enabled);
  auto a = s().Account("alice");
  EXPECT_TRUE((*a)->TOTP);

  // A lost key is refused, never replaced.
  ASSERT_TRUE(store_->Close());
  std::filesystem::remove(KeyPath());
  OpenStore();
  auto lost = s().Credentials("alice");
  ASSERT_FALSE(lost);
  EXPECT_NE(lost.error().message().find("missing"), std::string::npos);
  // A new key could not open the secrets sealed with the old one, so setting a secret fails as
  // well and no key file appears.
  EXPECT_FALSE(s().SetTOTP("alice", "NEWSECRET"));
  EXPECT_FALSE(std::filesystem::exists(KeyPath()));
  // Dropping the secret needs no key.
  ASSERT_TRUE(s().SetTOTP("alice", ""));
  // Credentials works again although the key is still gone, since nothing is left to unseal.
  // Clearing the secret is thus the way out after losing the key.
  c = s().Credentials("alice");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->TOTPSecret, "");
}

TEST_F(PeopleTest, ClearSecretsOfAnOlderDatabaseAreSealedAtOpen) {
  ASSERT_TRUE(s().CreateAccount("alice", "h", "admin", "", "root", t0));
  // Written past the store's methods to leave a plain secret in the column, as an older database
  // would hold it.
  ASSERT_TRUE(s().db().Exec("UPDATE accounts SET totp_secret = 'OLDSECRET'"));
  ASSERT_TRUE(store_->Close());
  OpenStore();
  EXPECT_EQ(Count("SELECT count(*) FROM accounts WHERE totp_secret LIKE 'enc1:%'"), 1);
  EXPECT_EQ(s().Credentials("alice")->TOTPSecret, "OLDSECRET");
}

TEST_F(PeopleTest, CodeStepsOnlyMoveForward) {
  ASSERT_TRUE(s().CreateAccount("alice", "h", "admin", "", "root", t0));
  std::vector<bool> got;
  // 100 is accepted, 100 again and 99 are refused, 101 is accepted: a step must be greater than
  // the last one used, so no code works twice.
  for (int64_t step : {100, 100, 99, 101}) got.push_back(*s().UseTOTPStep("ALICE", step));
  EXPECT_EQ(got, (std::vector<bool>{true, false, false, true}));
  EXPECT_FALSE(*s().UseTOTPStep("ghost", 1000));
}

TEST_F(PeopleTest, Sessions) {
  ASSERT_TRUE(s().CreateAccount("alice", "h", "admin", "", "root", t0));
  auto id = s().OpenSession("alice", "10.0.0.1", t0, t0.Add(12 * timeutil::kHour));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 43u);
  // Opening a session also records the sign-in time on the account.
  EXPECT_EQ(Count("SELECT last_login FROM accounts"), t0.Unix());
  // Touched every hour, it lives 30 days from sign-in and not a second more.
  Time t = t0;
  // Each touch asks for twelve more hours, but the total is capped. The last, at hour 720, asks
  // for hour 732, yet the session is refused one second past hour 720. The cap still admits its
  // own last second, unlike the ordinary expiry tested next.
  for (int h = 1; h <= 30 * 24; ++h) {
    t = t0.Add(h * timeutil::kHour);
    ASSERT_TRUE(s().TouchSession(*id, t.Add(12 * timeutil::kHour)));
  }
  EXPECT_TRUE(s().SessionExpiry(*id, t)->Valid);
  EXPECT_FALSE(s().SessionExpiry(*id, t.Add(timeutil::kSecond))->Valid);
  // Expiry exactly now is refused.
  auto d = s().OpenSession("alice", "", t0, t0.Add(timeutil::kHour));
  EXPECT_TRUE(s().SessionExpiry(*d, t0.Add(timeutil::kHour - timeutil::kSecond))->Valid);
  EXPECT_FALSE(s().SessionExpiry(*d, t0.Add(timeutil::kHour))->Valid);

  auto a = s().OpenSession("alice", "", t0, t0.Add(timeutil::kHour));
  auto b = s().OpenSession("alice", "", t0, t0.Add(timeutil::kHour));
  ASSERT_TRUE(s().CloseOtherSessions("alice", *a));
  EXPECT_TRUE(s().SessionExpiry(*a, t0)->Valid);
  EXPECT_FALSE(s().SessionExpiry(*b, t0)->Valid);
  // With no session named to keep, all of the account's sessions are closed.
  ASSERT_TRUE(s().CloseOtherSessions("alice", ""));
  EXPECT_FALSE(s().SessionExpiry(*a, t0)->Valid);

  // Disabling by another letter case: the sessions left in place are refused.
  auto c = s().OpenSession("alice", "", t0, t0.Add(timeutil::kHour));
  EXPECT_EQ(s().PurgeAccount("alice", "root", t0).error().message(),
            "no disabled account named \"alice\" — disable it first");
  ASSERT_TRUE(s().DisableAccount("ALICE", "root", t0));
  EXPECT_FALSE(s().SessionExpiry(*c, t0)->Valid);
  // A disabled account still yields its password hash, so a caller must check Enabled and not rely
  // on the hash being absent.
  auto cr = s().Credentials("alice");
  EXPECT_EQ(cr->PasswordHash, "h");
  EXPECT_FALSE(cr->Enabled);
  // Stored under another letter case on purpose: purging must match names without regard to case,
  // or this row would stay behind.
  ASSERT_TRUE(s().db().Exec("INSERT INTO account_prefs VALUES ('ALICE', 'theme', 'dark', 1)"));
  ASSERT_TRUE(s().PurgeAccount("alice", "root", t0));
  EXPECT_EQ(Count("SELECT count(*) FROM accounts"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM account_prefs"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM sessions"), 0);
  EXPECT_FALSE(s().SessionExpiry("not a session", t0)->Valid);
}

TEST_F(PeopleTest, TokenExpiryToTheSecond) {
  Time expires = t0.Add(timeutil::kHour);
  auto tok = s().CreateAPIToken("ci", "admin", "", "root", t0, expires);
  ASSERT_TRUE(tok);
  EXPECT_EQ(s().CreateAPIToken("ci", "admin", "", "root", t0, Time()).error().message(),
            "a token named \"ci\" already exists");
  // Token names are case-sensitive, unlike account names, so "CI" and "ci" are two tokens.
  EXPECT_TRUE(s().CreateAPIToken("CI", "admin", "", "root", t0, Time()));

  auto before = s().AuthenticateAPI(*tok, expires.Add(-timeutil::kSecond));
  EXPECT_TRUE(before->Accepted);
  EXPECT_EQ(before->Name, "ci");
  EXPECT_EQ(before->Role, "admin");
  EXPECT_FALSE(s().AuthenticateAPI(*tok, expires)->Accepted);
  // At the expiry second the token no longer authenticates, but deletion still treats it as valid.
  // One second later it can be deleted without being revoked.
  EXPECT_EQ(s().DeleteAPIToken("ci", "root", expires).error().message(),
            "\"ci\" is still valid — revoke it first");
  ASSERT_TRUE(s().DeleteAPIToken("ci", "root", expires.Add(timeutil::kSecond)));
  EXPECT_EQ(s().DeleteAPIToken("ci", "root", expires).error().message(), "no token named \"ci\"");
  EXPECT_EQ(s().RevokeAPIToken("ci", "root", t0).error().message(), "no token named \"ci\"");
  ASSERT_TRUE(s().RevokeAPIToken("CI", "root", t0));
  // Revoking again succeeds and is audited again, which makes two entries. The failed attempt on
  // the deleted "ci" wrote none.
  ASSERT_TRUE(s().RevokeAPIToken("CI", "root", t0));
  EXPECT_EQ(Count("SELECT count(*) FROM audit WHERE action = 'revoke-token'"), 2);
  // Malformed or unknown tokens, the empty one included, give a successful look-up with Accepted
  // false; an error result is not how a refusal shows.
  for (std::string bad : {std::string(), std::string("x"), std::string(43, 'A'), std::string(500, 'z')}) {
    auto r = s().AuthenticateAPI(bad, t0);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->Accepted);
  }
}

TEST_F(PeopleTest, LastUsedIsWrittenAtMostOnceAMinute) {
  auto tok = s().CreateAPIToken("ci", "admin", "", "root", t0, Time());
  ASSERT_TRUE(tok);
  EXPECT_TRUE((*s().APITokens())[0].LastUsed.IsZero());
  // Offsets from t0 of each use, and of the last_used then stored.
  struct Step {
    int at, stored;
  } steps[] = {{0, 0}, {30, 0}, {59, 0}, {60, 60}, {100, 60}, {120, 120}};
  // A use is stored only when at least 60 seconds have passed since the stored one. The use at 59
  // leaves 0, 60 is written, 100 is just 40 seconds later and is skipped, and 120 is written.
  // Every use is accepted either way.
  for (const Step& st : steps) {
    ASSERT_TRUE(s().AuthenticateAPI(*tok, t0.Add(st.at * timeutil::kSecond))->Accepted);
    EXPECT_EQ(Count("SELECT last_used FROM api_tokens") - t0.Unix(), st.stored) << st.at;
  }
  EXPECT_EQ((*s().APITokens())[0].LastUsed, t0.Add(120 * timeutil::kSecond));
}

}  // namespace
}  // namespace mw::store
