// Tests of list checks, the lists that exempt a machine and list deletion.
#include "config/lists.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/tempdir.h"

namespace mw::config {
namespace {

// Tests the list checks, the lookup of exempting lists, and file changes with their undoing.
// Snapshot builds by hand, without Load, the smallest fleet the checks need: a library with the
// pack web, and the machine web1 in group eu/fr that uses it. Tests take their own copy and alter
// it freely, so none depends on another; the file tests work in scratch directories instead.
Fleet Snapshot() {
  Fleet f;
  auto lib = std::make_shared<agent::config::Config>();
  auto web = std::make_shared<agent::config::Pack>();
  web->Name = "web";
  lib->Packs.push_back(web);
  f.Defaults = lib;
  auto a = std::make_shared<Agent>();
  a->Name = "web1";
  a->Group = "eu/fr";
  a->Packs.Items = {PackUse{.Name = "web"}};
  f.Agents.push_back(a);
  return f;
}

std::vector<std::string> Messages(const Fleet& f, const List& l) {
  std::vector<std::string> out;
  for (const auto& e : f.validateList(l)) {
    EXPECT_EQ(e.File, l.File);
    EXPECT_EQ(e.Line, 0);
    out.push_back(e.Msg);
  }
  return out;
}

// Messages are compared as a complete, ordered sequence, so a row also proves what is not
// reported. Country FRA yields one message, since a bad code still counts as a kind, and prefixes
// with a bad format and refresh yield none, since those settings are checked only for fetched
// lists. A new check in validateList can therefore break rows that seem unrelated, and moving one
// can break rows with several messages.
TEST(ValidateListTest, Table) {
  Fleet f = Snapshot();
  using V = std::vector<std::string>;
  struct Case {
    List list;
    V want;
  };
  const std::string kinds = "list x: exactly one of asn, country, prefixes or url";
  const Case cases[] = {
      {List{.Name = "x", .Prefixes = {"192.0.2.0/24", "2001:db8::1"}}, {}},
      {List{.Name = "x", .ASN = 1, .Country = "FR"}, {kinds}},
      {List{.Name = "x"}, {kinds}},
      {List{.Name = "x", .ASN = 1, .Offenders = Offenders{.Addresses = 3}}, {}},
      {List{.Name = "x", .Offenders = Offenders{.Share = 10}}, {}},
      {List{.Name = "Blocked", .ASN = 1},
       {"list \"Blocked\": a name is lower-case letters, digits, dots, dashes and underscores"}},
      {List{.Name = "x", .Country = "FRA"}, {"list x: country \"FRA\" is not an ISO code"}},
      {List{.Name = "x", .Prefixes = {"192.0.2.0/33", "nope"}},
       {"list x: \"192.0.2.0/33\" is not an address or a prefix", "list x: \"nope\" is not an address or a prefix"}},
      {List{.Name = "x", .URL = "http://a.example/x", .URLs = {"HTTPS://b.example/y", "https:///z"}},
       {"list x: \"http://a.example/x\" — a published list is fetched over https only",
        "list x: \"https:///z\" — a published list is fetched over https only"}},
      {List{.Name = "x", .URL = "https://a.example/x", .Format = "csv", .Refresh = "5m"},
       {"list x: format \"csv\" — lines, cidr-lines, json-prefixes or ips-anywhere",
        "list x: refresh \"5m\" — ten minutes at the least; publishers rate-limit"}},
      {List{.Name = "x", .URL = "https://a.example/x", .Refresh = "often"},
       {"list x: refresh \"often\": invalid duration \"often\" (write 30s, 10m, 2h, 30d or 4w)"}},
      {List{.Name = "x", .Prefixes = {"192.0.2.1"}, .Format = "csv", .Refresh = "5m"}, {}},
      {List{.Name = "x", .ASN = 1, .Offenders = Offenders{.Addresses = 1, .Countries = {"FR"}}},
       {"list x: offenders of one network (asn) take no countries or asns filters"}},
      {List{.Name = "x", .Offenders = Offenders{.Addresses = 1, .Countries = {" FR ", "FRA"}, .ExceptCountries = {"X"}}},
       {"list x: offenders country \"FRA\" is not an ISO code", "list x: offenders country \"X\" is not an ISO code"}},
      {List{.Name = "x", .Offenders = Offenders{.Within = "30m", .Addresses = 1}},
       {"list x: offenders within \"30m\" — between an hour and ninety days"}},
      {List{.Name = "x", .Offenders = Offenders{.Within = "2h", .Addresses = 1}}, {}},
      {List{.Name = "x", .Offenders = Offenders{.Within = "100d", .Addresses = 1}},
       {"list x: offenders within \"100d\" — between an hour and ninety days"}},
      {List{.Name = "x", .Offenders = Offenders{.Within = "soon", .Addresses = 1}},
       {"list x: offenders within \"soon\": invalid duration \"soon\" (write 30s, 10m, 2h, 30d or 4w)"}},
      {List{.Name = "x", .Offenders = Offenders{.Share = 101}},
       {"list x: offenders addresses and share are counts and a percentage (0-100)"}},
      {List{.Name = "x", .Offenders = Offenders{.Addresses = -1}},
       {"list x: offenders addresses and share are counts and a percentage (0-100)"}},
      {List{.Name = "x", .Offenders = Offenders{}}, {"list x: offenders need a criterion — addresses, share, or both"}},
      {List{.Name = "x", .Offenders = Offenders{.Addresses = 1}, .Allow = Scope{.Fleet = true}},
       {"list x: an offenders list blocks; it exempts nothing"}},
      {List{.Name = "x", .ASN = 1, .Duration = "permanent"}, {}},
      {List{.Name = "x", .ASN = 1, .Duration = "30d"}, {}},
      {List{.Name = "x", .ASN = 1, .Duration = "forever"},
       {"list x: duration \"forever\": invalid duration \"forever\" (write 30s, 10m, 2h, 30d or 4w)"}},
      {List{.Name = "x", .ASN = 1, .Block = Scope{.Agents = {"web1", "ghost"}, .Packs = {"web", "mail"},
                                                   .Groups = {"nowhere"}, .Except = {"nobody"}},
            .Allow = Scope{.Agents = {"ghost2"}}},
       {"list x: block names \"ghost\", which is not an enrolled machine",
        "list x: block names pack \"mail\", which the tree does not have",
        "list x: exempt names \"ghost2\", which is not an enrolled machine"}},
  };
  for (const auto& c : cases) {
    // The table is const, so the file is set on a copy; Messages compares the errors with this
    // path.
    List l = c.list;
    l.File = "/c/lists/x.yaml";
    EXPECT_EQ(Messages(f, l), c.want) << l.Name << " " << l.What();
  }
}

TEST(ValidateListTest, WithoutLibraryEveryPackIsUnknownAndTextsJoin) {
  Fleet f = Snapshot();
  // With no library even web, which web1 uses, counts as unknown.
  f.Defaults = nullptr;
  Scope s{.Agents = {"ghost"}, .Packs = {"web"}};
  EXPECT_EQ(f.ValidateScopeForAPI("source cloudflare", s),
            "source cloudflare names \"ghost\", which is not an enrolled machine; "
            "source cloudflare names pack \"web\", which the tree does not have");
  // A scope for the whole fleet names no machine or pack, so there is nothing to look up and the
  // text is empty, which callers can take as valid.
  EXPECT_EQ(f.ValidateScopeForAPI("x", Scope{.Fleet = true}), "");
  // Two findings arise from one list: the code has three letters, and asn with country makes two
  // kinds. They are joined in the order of the checks, without file or line.
  EXPECT_EQ(f.ValidateListForAPI(List{.Name = "x", .ASN = 1, .Country = "FRA"}),
            "list x: country \"FRA\" is not an ISO code; list x: exactly one of asn, country, prefixes or url");
}

TEST(AllowsOnTest, ExemptScopes) {
  Fleet f = Snapshot();
  // Lists are appended in call order, and AllowsOn keeps that order, so the expected names below
  // follow the sequence of these calls.
  auto add = [&](std::string name, Scope allow) {
    auto l = std::make_shared<List>();
    l->Name = std::move(name);
    l->Allow = std::move(allow);
    f.Lists.push_back(l);
  };
  add("by-pack", Scope{.Packs = {"web"}});
  add("by-group", Scope{.Groups = {"eu"}});
  // An empty exempt scope covers nobody, so this list must be missing from both results.
  add("blocked-only", Scope{});
  add("fleet-but", Scope{.Fleet = true, .Except = {"web1"}});
  add("fleet", Scope{.Fleet = true});
  auto names = [&](std::string_view machine) {
    std::vector<std::string> out;
    for (const auto& l : f.AllowsOn(machine)) out.push_back(l->Name);
    return out;
  };
  // The group eu reaches web1 through its group eu/fr, and the exception in fleet-but takes web1
  // out although the scope is the whole fleet.
  EXPECT_EQ(names("web1"), (std::vector<std::string>{"by-pack", "by-group", "fleet"}));
  // This machine is not declared in the snapshot, so only the scopes for the whole fleet reach it,
  // including the one that excepts web1.
  EXPECT_EQ(names("other"), (std::vector<std::string>{"fleet-but", "fleet"}));
}

// Follows one file through a failed lookup, a dry run, the removal, the restoring and a failed
// read. The steps build on each other: the last ones need the state on disk that the earlier ones
// leave.
TEST(DeleteListTest, RevertibleChange) {
  mw::testing::ScopedDir scratch("deletelist");
  const std::filesystem::path dir = scratch.path();
  std::filesystem::create_directories(dir / "lists");
  auto path = (dir / "lists" / "x.yaml").string();
  // The stream is a temporary, closed at the end of this statement, so the text is on file before
  // DeleteList reads it.
  std::ofstream(path) << "list: x\n";
  Fleet f;
  auto l = std::make_shared<List>();
  l->Name = "x";
  l->File = path;
  f.Lists.push_back(l);

  auto missing = DeleteList(f, "y", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no list named \"y\"");

  auto dry = DeleteList(f, "x", false);
  ASSERT_TRUE(dry) << dry.error().message();
  EXPECT_EQ(dry->Path, path);
  EXPECT_EQ(dry->Before, std::optional<std::string>("list: x\n"));
  // No After means the change is a removal; the file still exists because apply was false.
  EXPECT_FALSE(dry->After);
  EXPECT_TRUE(std::filesystem::exists(path));

  auto done = DeleteList(f, "x", true);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->Before, std::optional<std::string>("list: x\n"));
  EXPECT_FALSE(std::filesystem::exists(path));

  // The change carries what a revert needs: writing Before back.
  auto [back, status] = writeChange(done->Path, std::nullopt, done->Before, true);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_TRUE(std::filesystem::exists(path));
  // The file comes back readable and writable by its owner alone. The mask leaves out the set-id
  // and sticky bits.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // DeleteList takes a const Fleet and leaves the list in it, so the name is still found and the
  // failure comes from reading the file, not from the lookup.
  std::filesystem::remove(path);
  EXPECT_FALSE(DeleteList(f, "x", true));  // the file is gone: a read failure
}

TEST(WriteChangeTest, CreatesParentsAndReportsFailures) {
  mw::testing::ScopedDir scratch("writechange");
  const std::filesystem::path dir = scratch / "root";  // absent until written
  auto path = (dir / "a" / "b" / "f.yaml").string();
  // Without apply the call succeeds and touches nothing: not even the parent directories are made.
  auto [c, s] = writeChange(path, std::nullopt, "x: 1\n", false);
  EXPECT_TRUE(s);
  EXPECT_FALSE(std::filesystem::exists(dir));
  auto [c2, s2] = writeChange(path, std::nullopt, "x: 1\n", true);
  ASSERT_TRUE(s2) << s2.error().message();
  EXPECT_EQ(std::filesystem::status(dir / "a").permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0755));
  // Removing a file that does not exist is a failure when applied. The change is filled in all the
  // same, so a caller can still tell which path it concerned.
  auto [c3, s3] = writeChange((dir / "missing").string(), std::nullopt, std::nullopt, true);
  EXPECT_FALSE(s3);
  EXPECT_EQ(c3.Path, (dir / "missing").string());
}

}  // namespace
}  // namespace mw::config
