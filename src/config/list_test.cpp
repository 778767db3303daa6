// Tests of list files and scopes.
#include "config/list.h"

#include <gtest/gtest.h>

#include "yaml/decode.h"
#include "yaml/emit.h"
#include "yaml/parse.h"

namespace mw::config {
namespace {

// Checks how scopes and lists are read from YAML, matched against machines, put into words and
// written back. ReadScope places a fragment under the key s, so that a bare word, a quoted string
// or a flow sequence can be tried as a mapping value, and hands that node to UnmarshalYAML; its
// EXPECT checks record a failure without ending the test. The list tests go through ReadList and
// ListYAML and compare whole texts.
Scope ReadScope(const std::string& text) {
  auto doc = yaml::Parse("s: " + text + "\n");
  EXPECT_TRUE(doc) << doc.error().message();
  Scope s;
  Status st = s.UnmarshalYAML(*(*doc)->Top()->Get("s"));
  EXPECT_TRUE(st) << st.error().message();
  return s;
}

// A bare word and a one-item sequence can differ: All alone means the whole fleet, but [all] is a
// machine called all, and nowhere alone is an empty scope while [nowhere] names a machine. In the
// mixed row items are trimmed, group:/eu/ loses its slashes and a pack without a name is dropped.
// Prefixes are case-sensitive, so Pack:web becomes a machine name.
TEST(ScopeTest, ReadsScalarsAndSequences) {
  struct Case {
    std::string text;
    Scope want;
  };
  const Case cases[] = {
      {"All", Scope{.Fleet = true}},
      {"everywhere", Scope{.Fleet = true}},
      {"[fleet]", Scope{.Fleet = true}},
      {"[FLEET]", Scope{.Fleet = true}},
      {"[all]", Scope{.Agents = {"all"}}},
      {"[nowhere]", Scope{.Agents = {"nowhere"}}},
      {"nowhere", Scope{}},
      {"None", Scope{}},
      {"\"\"", Scope{}},
      {"web1", Scope{.Agents = {"web1"}}},
      {"[pack:web, 'group:/eu/', except:web3, 'pack: ', ' db1 ']",
       Scope{.Agents = {"db1"}, .Packs = {"web"}, .Groups = {"eu"}, .Except = {"web3"}}},
      {"[Pack:web]", Scope{.Agents = {"Pack:web"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadScope(c.text), c.want) << c.text;
}

TEST(ScopeTest, RefusesMappings) {
  auto doc = yaml::Parse("s: {a: b}\n");
  Scope s;
  Status st = s.UnmarshalYAML(*(*doc)->Top()->Get("s"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "a scope is `fleet` or a list of machines");
}

// Groups match by whole path segments: eu covers eu/fr, while e and eu/f do not, though both are
// string prefixes of it. In the last check fleet, machine, pack and group all match, and the one
// exception still wins.
TEST(ScopeTest, Covers) {
  Scope eu{.Groups = {"eu"}};
  Scope eufr{.Groups = {"eu/fr"}};
  Scope e{.Groups = {"e"}};
  Scope euf{.Groups = {"eu/f"}};
  std::vector<std::string> packs = {"ssh", "web"};
  EXPECT_TRUE(eu.Covers("m", packs, "eu/fr"));
  EXPECT_TRUE(eufr.Covers("m", packs, "eu/fr"));
  EXPECT_FALSE(e.Covers("m", packs, "eu/fr"));
  EXPECT_FALSE(euf.Covers("m", packs, "eu/fr"));
  EXPECT_FALSE(eu.Covers("m", packs, ""));
  EXPECT_TRUE((Scope{.Packs = {"web"}}).Covers("m", packs, ""));
  EXPECT_FALSE((Scope{.Packs = {"mail"}}).Covers("m", packs, ""));
  EXPECT_TRUE((Scope{.Agents = {"m"}}).Covers("m", {}, ""));
  EXPECT_TRUE((Scope{.Fleet = true}).Covers("m", {}, ""));
  EXPECT_FALSE((Scope{.Fleet = true, .Agents = {"m"}, .Packs = {"web"}, .Groups = {"eu"}, .Except = {"m"}})
                   .Covers("m", packs, "eu"));
}

TEST(ScopeTest, WritesAndReadsBack) {
  struct Case {
    Scope scope;
    std::string want;
  };
  const Case cases[] = {
      {Scope{.Fleet = true}, "fleet\n"},
      {Scope{.Fleet = true, .Except = {"web3"}}, "- fleet\n- except:web3\n"},
      {Scope{.Except = {"web3"}}, "null\n"},
      {Scope{.Agents = {"a"}, .Packs = {"p"}, .Groups = {"g"}, .Except = {"x"}},
       "- a\n- pack:p\n- group:g\n- except:x\n"},
  };
  for (const auto& c : cases) {
    auto text = yaml::Emit(*c.scope.MarshalYAML());
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.want);
    auto doc = yaml::Parse(*text);
    ASSERT_TRUE(doc);
    Scope back;
    const yaml::Node* top = (*doc)->Top();
    if (!top->IsNull()) {
      ASSERT_TRUE(back.UnmarshalYAML(*top));
    }
    Scope want = c.scope;
    // A scope holding only exceptions is written as null, so web3 does not survive the round trip
    // and the expected value is reset to an empty scope.
    if (!want.Fleet && want.Agents.empty() && want.Packs.empty() && want.Groups.empty()) want = Scope{};
    EXPECT_EQ(back, want) << c.want;
  }
}

// The unknown key and the second document are ignored, not refused. The key exempt fills Allow and
// allow fills AllowLegacy; ReadList keeps them apart, and Load later moves the old one over only
// when Allow is empty.
TEST(ListTest, ReadsLenientlyAndDescribes) {
  auto l = ReadList(
      "list: pub\nurl: https://lists.example.net:8443/x.txt\nunknown: 1\nexempt: [web1]\nallow: fleet\n---\nlist: other\n",
      "/c/lists/pub.yaml");
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(l->Name, "pub");
  EXPECT_EQ(l->File, "/c/lists/pub.yaml");
  EXPECT_EQ(l->Allow.Agents, std::vector<std::string>{"web1"});
  EXPECT_TRUE(l->AllowLegacy.Fleet);
  EXPECT_EQ(l->Kind(), "url");
  EXPECT_EQ(l->What(), "lists.example.net:8443");
  EXPECT_EQ(l->RefreshEvery(), 24 * timeutil::kHour);

  List bad{.URL = "::nope"};
  EXPECT_EQ(bad.What(), "published");
  List prefixes{.Prefixes = {"192.0.2.1", "198.51.100.0/24", "2001:db8::/32"}};
  EXPECT_EQ(prefixes.What(), "3 prefixes");
  List asn{.ASN = 64500};
  EXPECT_EQ(asn.What(), "AS64500");
  List country{.Country = "cn"};
  EXPECT_EQ(country.What(), "CN");
  List off{.Offenders = config::Offenders{.Countries = {"cn", "ru"}, .ExceptASNs = {64500}}};
  EXPECT_EQ(off.What(), "offending subnets of the networks of CN, RU but AS64500");
  List off_asn{.ASN = 64501, .Offenders = config::Offenders{}};
  EXPECT_EQ(off_asn.What(), "AS64501's offending subnets");
  EXPECT_EQ((config::Offenders{.ExceptCountries = {"fr"}, .ASNs = {1, 2}}).Where(), "AS1, AS2 but FR");
  EXPECT_EQ(config::Offenders{}.Where(), "every network");
  List refresh{.Refresh = "2h"};
  EXPECT_EQ(refresh.RefreshEvery(), 2 * timeutil::kHour);
  // An unreadable refresh falls back to a day, as an absent one does; reporting the bad text is
  // left to validateList.
  refresh.Refresh = "soon";
  EXPECT_EQ(refresh.RefreshEvery(), 24 * timeutil::kHour);
}

// Leniency ends at the shape of a value: a mapping where a scope belongs fails the whole read.
TEST(ListTest, RefusesScopeOfWrongShape) {
  EXPECT_FALSE(ReadList("list: x\nblock: {a: 1}\n", "x.yaml"));
}

TEST(ListTest, WritesFile) {
  // File tells where a list lives and is no part of its text, so this path must not show up below.
  // Unset fields are left out, apart from created and by, which are written as empty strings.
  List l{.File = "/never/written",
         .Name = "bad-nets",
         .Description = "nets",
         .Prefixes = {"192.0.2.0/24"},
         .Block = Scope{.Fleet = true, .Except = {"web3"}},
         .Duration = "permanent"};
  auto text = ListYAML(l);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text,
            "# A list: what it is made of, and what it does where (block = a\n"
            "# preventive firewall ban of every prefix; exempt = never sanctioned).\n"
            "list: bad-nets\n"
            "description: nets\n"
            "prefixes:\n"
            "    - 192.0.2.0/24\n"
            "block:\n"
            "    - fleet\n"
            "    - except:web3\n"
            "duration: permanent\n"
            "created: \"\"\n"
            "by: \"\"\n");
  auto back = ReadList(*text, "x.yaml");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Block, l.Block);
  EXPECT_EQ(back->Prefixes, l.Prefixes);
}

}  // namespace
}  // namespace mw::config
