// Tests of rule resolution for one machine and of the rule files written
// for it.
#include "config/rules.h"

#include <gtest/gtest.h>

#include "config/load.h"
#include "text/text.h"
#include "yaml/emit.h"
#include "yaml/parse.h"

namespace mw::config {
namespace {

namespace ac = agent::config;

// Goes through the agent's own parser, so the tests write thresholds the way rule files do. A text
// that does not parse fails the test and is left out, which makes the returned vector shorter than
// the list.
std::vector<ac::Threshold> Ts(std::initializer_list<const char*> texts) {
  std::vector<ac::Threshold> out;
  for (const char* t : texts) {
    auto parsed = ac::ParseThreshold(t);
    EXPECT_TRUE(parsed) << t;
    if (parsed) out.push_back(*parsed);
  }
  return out;
}

// Decodes strictly, so a key the decoder refuses fails the calling test instead of passing
// unnoticed. The error's message is read only when the check fails, when d.err is known to be set.
Agent Declaration(const std::string& text) {
  Agent a;
  Decoded d = decodeStrict(text, a);
  EXPECT_FALSE(d.err) << d.err->message();
  return a;
}

// Fills Thresholds.Any and leaves Effective empty; a test that needs both sets Effective itself.
// The defaults, on and ssh, match what kRuleFile says or implies.
std::shared_ptr<ac::Rule> MakeRule(std::string name, std::vector<ac::Threshold> t, std::string state = "on",
                                   std::string ban = "ssh") {
  auto r = std::make_shared<ac::Rule>();
  r->Name = std::move(name);
  r->Thresholds.Any = std::move(t);
  r->State = std::move(state);
  r->Ban = std::move(ban);
  return r;
}

TEST(RulesOfTest, PacksAndOverridesInLibraryOrder) {
  auto cfg = std::make_shared<ac::Config>();
  // This order is the one the results must follow: ssh-brute before web-scan before db-guess,
  // although the machine names its web pack first.
  for (const char* name : {"mail-spam", "ssh-brute", "web-scan", "db-guess", "lonely"}) {
    cfg->Rules.push_back(MakeRule(name, Ts({"5/10m"})));
  }
  auto pack = [&](const char* name, std::vector<std::string> rules) {
    auto p = std::make_shared<ac::Pack>();
    p->Name = name;
    p->Rules = std::move(rules);
    cfg->Packs.push_back(p);
  };
  pack("ssh", {"ssh-brute"});
  pack("web", {"web-scan", "ssh-brute"});
  pack("ssh", {"lonely"});  // a second pack of one name is never read
  Fleet f;
  f.Defaults = cfg;

  // The unknown pack nosuch adds nothing. db-guess is in neither pack, so its override adds it
  // even with a null value; web-scan already comes from a pack, so its override does not mark it
  // as added.
  Agent a = Declaration("agent: m\npacks: [web, nosuch, ssh]\nrules:\n  db-guess:\n  web-scan: {level: strict}\n");
  std::vector<RuleOn> on = f.RulesOf(a);
  // mail-spam is missing because nothing names it, and lonely because only the second ssh pack
  // lists it. The assertion stops the test here, before the indexes below could run past the end.
  ASSERT_EQ(on.size(), 3u);
  EXPECT_EQ(on[0].Rule->Name, "ssh-brute");
  // The packs follow the machine's declaration, web then ssh, not the library, where ssh was
  // loaded first.
  EXPECT_EQ(on[0].Packs, (std::vector<std::string>{"web", "ssh"}));
  EXPECT_FALSE(on[0].Added);
  EXPECT_EQ(on[1].Rule->Name, "web-scan");
  EXPECT_EQ(on[1].Packs, (std::vector<std::string>{"web"}));
  EXPECT_FALSE(on[1].Added);
  EXPECT_EQ(on[2].Rule->Name, "db-guess");
  EXPECT_TRUE(on[2].Packs.empty());
  EXPECT_TRUE(on[2].Added);

  // An empty pack list means no rules at all, and so does a fleet without a library, even for a
  // declaration that names packs.
  EXPECT_TRUE(f.RulesOf(Declaration("agent: m\npacks: []\n")).empty());
  EXPECT_TRUE(Fleet{}.RulesOf(a).empty());
}

TEST(ResolveTest, LevelsThresholdsStatesAndBans) {
  // The packs and added fields are handed to Resolve directly, in place of what RulesOf would have
  // found, so a row can pair any pack order with any declaration.
  struct Case {
    const char* what;
    std::string declaration;
    std::vector<ac::Threshold> written;
    std::string state;
    std::vector<std::string> packs;
    bool added;
    std::string thresholds, want_state, ban, reasons;
  };
  // For the level, the rule's override wins, then the first of the rule's packs that sets one,
  // then the server's. From 5/10m, strict gives 3/10m, lenient 10/10m and instant 1/10m; instant
  // also turns the pair 5/10m, 20/1h into the single 1/10m. Thresholds in an override are taken as
  // written, with no level applied to them.
  const std::vector<Case> cases = {
      {"standard changes nothing", "level: standard", Ts({"5/10m"}), "on", {"ssh"}, false, "5/10m", "on", "ssh", ""},
      {"no level at all", "{}", Ts({"5/10m"}), "on", {"ssh"}, false, "5/10m", "on", "ssh", ""},
      {"the server's level", "level: strict", Ts({"5/10m"}), "on", {"ssh"}, false, "3/10m", "on", "ssh",
       "level strict (the server's)"},
      {"a pack's level wins over the server's", "level: strict\npacks: [{ssh: {level: lenient}}]", Ts({"5/10m"}),
       "on", {"ssh"}, false, "10/10m", "on", "ssh", "pack ssh: level lenient"},
      {"the first pack with a level, in the rule's pack order",
       "level: strict\npacks: [web, {ssh: {level: lenient}}, {db: {level: standard}}]", Ts({"5/10m"}), "on",
       {"web", "db", "ssh"}, false, "5/10m", "on", "ssh", "pack db: level standard"},
      {"an override's level wins over both",
       "level: strict\npacks: [{ssh: {level: lenient}}]\nrules: {r: {level: instant}}", Ts({"5/10m", "20/1h"}), "on",
       {"ssh"}, false, "1/10m", "on", "ssh", "level instant"},
      {"override thresholds replace the level",
       "level: strict\nrules: {r: {threshold: [5/1m, 20/1h]}}", Ts({"5/10m"}), "on", {"ssh"}, false, "5/1m, 20/1h",
       "on", "ssh", "threshold 5/1m, 20/1h"},
      {"a detect-only pack over a rule that is on", "packs: [ssh, {web: {state: detect-only}}]", Ts({"5/10m"}), "on",
       {"ssh", "web"}, false, "5/10m", "detect-only", "ssh", "pack web: detect-only"},
      {"a detect-only pack over a rule that is off", "packs: [{web: {state: detect-only}}]", Ts({"5/10m"}), "off",
       {"web"}, false, "5/10m", "off", "ssh", ""},
      {"only the first detect-only pack counts",
       "packs: [{ssh: {state: detect-only}}, {web: {state: detect-only}}]", Ts({"5/10m"}), "on", {"web", "ssh"},
       false, "5/10m", "detect-only", "ssh", "pack web: detect-only"},
      {"override state and ban", "packs: [{ssh: {state: detect-only}}]\nrules: {r: {state: 'off', ban: severe}}",
       Ts({"5/10m"}), "on", {"ssh"}, false, "5/10m", "off", "severe",
       "pack ssh: detect-only, state off, ban severe"},
      {"added by an override", "level: lenient\nrules: {r: }", Ts({"5/10m"}), "on", {}, true, "10/10m", "on", "ssh",
       "level lenient (the server's), added here"},
  };
  Fleet f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Agent a = Declaration(c.declaration);
    // The name must be r, the key under which the declarations above write their overrides.
    auto rule = MakeRule("r", c.written, c.state);
    Resolution res = f.Resolve(a, *rule, c.packs, c.added);
    // Comparing the joined text checks the number, the order and the values of the thresholds at
    // once.
    EXPECT_EQ(formatThresholds(res.Thresholds), c.thresholds);
    EXPECT_EQ(res.State, c.want_state);
    EXPECT_EQ(res.Ban, c.ban);
    // The order counts too: pack reasons come before those of the override, and "added here" comes
    // last.
    EXPECT_EQ(text::Join(res.Reasons, ", "), c.reasons);
  }
}

TEST(ResolveTest, StartsFromTheEffectiveThresholds) {
  auto rule = MakeRule("r", Ts({"5/10m"}));
  // With both lists set, lenient must double the effective 2 to 4; starting from the written 5
  // would give 10/10m.
  rule->Effective = Ts({"2/10m"});
  Resolution res = Fleet{}.Resolve(Declaration("level: lenient"), *rule, {}, false);
  EXPECT_EQ(formatThresholds(res.Thresholds), "4/10m");
}

// A rule file with a licence line, comments above and beside its keys.
const std::string kRuleFile =
    "# SPDX-License-Identifier: CC0-1.0\n"
    "# Guessing over SSH.\n"
    "rule: r\n"
    "parsers:\n"
    "  - ssh-fail\n"
    "# Five in ten minutes.\n"
    "threshold: 5/10m # the rate\n"
    "ban: ssh\n"
    "report: ssh-brute-force\n";

// Changes the first occurrence only. A text that is not found fails the test, so an expected file
// can't silently stay equal to its input after kRuleFile is edited.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST(RenderRuleTest, OnlyChangedKeysMove) {
  struct Case {
    const char* what;
    std::string declaration;
    std::string file;
    std::string state;  // the loaded rule's
    // An unticked rule must go out with "report: none", and that change alone gives no reason.
    bool unticked;
    std::string want, reasons;
    // Last and with a default, so that only the row about added rules has to give it.
    bool added = false;
  };
  // Each variant differs from kRuleFile in one key or comment, so a row shows whether a changed
  // key is replaced where it stands or appended at the end.
  const std::string without_ban = Replace(kRuleFile, "ban: ssh\n", "");
  const std::string without_report = Replace(kRuleFile, "report: ssh-brute-force\n", "");
  const std::string with_state = kRuleFile + "state: on\n";
  const std::string with_closing = kRuleFile + "\n# Tuned for the fleet.\n";
  // A replaced pair loses the comment beside it ("# the rate") but keeps the one above it. A key
  // is rewritten only when the resolved value differs from the loaded rule's: "state: test" with a
  // loaded state of detect-only resolves to the same state, so the file keeps its old word.
  const std::vector<Case> cases = {
      {"nothing changes", "level: standard", kRuleFile, "on", false, kRuleFile, ""},
      {"an override equal to the library", "rules: {r: {threshold: 5/10m}}", kRuleFile, "on", false, kRuleFile, ""},
      {"a file still saying test goes out as written", "{}", kRuleFile + "state: test\n", "detect-only", false,
       kRuleFile + "state: test\n", ""},
      {"the level rewrites the threshold where it stood", "level: strict", kRuleFile, "on", false,
       Replace(kRuleFile, "threshold: 5/10m # the rate\n", "threshold: 3/10m\n"), "level strict (the server's)"},
      {"several thresholds are one inline sequence", "rules: {r: {threshold: [5/1m, 20/1h]}}", kRuleFile, "on",
       false, Replace(kRuleFile, "threshold: 5/10m # the rate\n", "threshold: [5/1m, 20/1h]\n"),
       "threshold 5/1m, 20/1h"},
      {"a ban is replaced in place", "rules: {r: {ban: severe}}", kRuleFile, "on", false,
       Replace(kRuleFile, "ban: ssh\n", "ban: severe\n"), "ban severe"},
      {"a ban the file lacks goes at the end", "rules: {r: {ban: severe}}", without_ban, "on", false,
       without_ban + "ban: severe\n", "ban severe"},
      {"unticked: report none, no reason", "{}", kRuleFile, "on", true,
       Replace(kRuleFile, "report: ssh-brute-force\n", "report: none\n"), ""},
      {"unticked without a report key", "{}", without_report, "on", true, without_report + "report: none\n", ""},
      {"a closing comment stays when the last key is replaced", "{}", with_closing, "on", true,
       Replace(with_closing, "report: ssh-brute-force\n", "report: none\n"), ""},
      {"a detect-only pack adds the state", "packs: [{ssh: {state: detect-only}}]", kRuleFile, "on", false,
       kRuleFile + "state: detect-only\n", "pack ssh: detect-only"},
      {"an override state replaces the file's", "rules: {r: {state: detect-only}}", with_state, "on", false,
       kRuleFile + "state: detect-only\n", "state detect-only"},
      {"added here is no reason", "rules: {r: {ban: severe}}", kRuleFile, "on", false,
       Replace(kRuleFile, "ban: ssh\n", "ban: severe\n"), "ban severe", true},
  };
  Fleet f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Agent a = Declaration(c.declaration);
    // The thresholds here must agree with the 5/10m in the file text, since the loaded rule and
    // its bytes are passed separately. The pack is ssh in each row, which is what lets the row
    // with a detect-only ssh pack take effect.
    RuleOn on{MakeRule("r", Ts({"5/10m"}), c.state), {"ssh"}, c.added};
    auto out = f.renderRule(a, on, c.file, c.unticked);
    ASSERT_TRUE(out) << out.error().message();
    // The whole file is compared, so a lost comment or a moved key fails the row as surely as a
    // wrong value.
    EXPECT_EQ(out->Bytes, c.want);
    EXPECT_EQ(out->Reasons, c.reasons);
  }
}

TEST(RenderRuleTest, StatesTheEmitterMustQuote) {
  // "off" would read back as a boolean in older YAML; the copy must still
  // say the text off.
  Agent a = Declaration("rules: {r: {state: 'off'}}");
  RuleOn on{MakeRule("r", Ts({"5/10m"})), {}, false};
  auto out = Fleet{}.renderRule(a, on, kRuleFile, false);
  ASSERT_TRUE(out) << out.error().message();
  // Reading the copy back tests its meaning and leaves the choice of quotes to the emitter.
  auto doc = yaml::Parse(out->Bytes);
  ASSERT_TRUE(doc);
  const yaml::Node* state = (*doc)->Top()->Get("state");
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->value, "off");
  // The value alone would be "off" either way; the tag is what shows that it was read as text.
  EXPECT_EQ(state->ShortTag(), yaml::kStrTag);
}

TEST(RenderRuleTest, FilesThatCannotBeRewritten) {
  struct Case {
    const char* file;
    const char* want_prefix;
  };
  // The first four rows parse but have no mapping at the top, in two of them because there is no
  // content at all. The last has an unclosed sequence, so the parser's own error must come
  // through.
  const Case cases[] = {
      {"- rule: r\n- threshold: 5/10m\n", "not a mapping"},
      {"# only a comment\n", "not a mapping"},
      {"", "not a mapping"},
      {"just text\n", "not a mapping"},
      {"rule: [r\n", "yaml: line"},
  };
  // The strict level turns 5/10m into 3/10m, so the file has to be rewritten and its shape
  // matters.
  Agent a = Declaration("level: strict");
  RuleOn on{MakeRule("r", Ts({"5/10m"})), {}, false};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto out = Fleet{}.renderRule(a, on, c.file, false);
    // Must stop the row on success, because error() may only be read from a failed result.
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().message().starts_with(c.want_prefix)) << out.error().message();
  }
}

TEST(ThresholdsNodeTest, OneIsAScalarSeveralAFlowSequence) {
  auto [k1, v1] = thresholdsNode(Ts({"5/10m"}));
  EXPECT_EQ(k1->value, "threshold");
  EXPECT_EQ(v1->kind, yaml::Kind::kScalar);
  EXPECT_EQ(v1->value, "5/10m");
  // The text tag is set explicitly on the node, so the value does not depend on how a reader would
  // resolve an untagged scalar.
  EXPECT_EQ(v1->tag, yaml::kStrTag);

  auto [k2, v2] = thresholdsNode(Ts({"5/1m", "20/1h", "10/30d"}));
  ASSERT_EQ(v2->kind, yaml::Kind::kSequence);
  // Tested as a bit, since style holds flags that can be combined.
  EXPECT_TRUE(v2->style & yaml::kFlowStyle);
  auto m = yaml::NewMapping();
  yaml::AppendPair(*m, std::move(k2), std::move(v2));
  EXPECT_EQ(*yaml::Emit(*m), "threshold: [5/1m, 20/1h, 10/30d]\n");

  EXPECT_EQ(formatThresholds({}), "");
  // Spans come out in their largest units, whatever was written: 24h becomes 1d and 90m becomes
  // 1h30m.
  EXPECT_EQ(formatThresholds(Ts({"5/24h", "3/90m"})), "5/1d, 3/1h30m");
}

TEST(ReplaceKeysTest, DropsEveryPairAndTakesTheFirstPlace) {
  // The key x stands twice and c once, each with other keys around it, so the result shows both
  // where the new pairs land and what leaves with the old ones.
  auto doc = yaml::Parse(
      "a: 1\n"
      "# about x\n"
      "x: 2  # beside x\n"
      "b: 3\n"
      "# about y\n"
      "x: 4\n"
      "c: 5\n");
  ASSERT_TRUE(doc);
  std::vector<std::pair<yaml::NodePtr, yaml::NodePtr>> pairs;
  pairs.emplace_back(yaml::NewString("n"), yaml::NewString("new"));
  pairs.emplace_back(yaml::NewString("m"), yaml::NewString("more"));
  replaceKeys(*(*doc)->Top(), {"x", "c"}, std::move(pairs));
  // n stands where the first x was and takes over "# about x". The comment beside that x goes, as
  // do the second x with "# about y" and the pair c.
  EXPECT_EQ(*yaml::Emit(**doc), "a: 1\n# about x\nn: new\nm: more\nb: 3\n");

  // Nothing dropped: the pairs go at the end, and a head comment the new
  // key came with is not kept.
  auto doc2 = yaml::Parse("a: 1\n");
  std::vector<std::pair<yaml::NodePtr, yaml::NodePtr>> more;
  more.emplace_back(yaml::NewString("z"), yaml::NewString("9"));
  more.front().first->head_comment = "# stray";
  replaceKeys(*(*doc2)->Top(), {"nope"}, std::move(more));
  // The 9 is quoted because it was made as a string; written plain it would read back as a number.
  EXPECT_EQ(*yaml::Emit(**doc2), "a: 1\nz: \"9\"\n");
}

}  // namespace
}  // namespace mw::config
