// Tests of the machine-declaration checks.
#include <gtest/gtest.h>

#include "config/fleet.h"

namespace mw::config {
namespace {

// Builds a declaration whose settings all pass, so a test sees errors just from what it changes.
// The name is kept apart from the file so that the two can disagree.
std::shared_ptr<Agent> Decl(std::string file, std::string name) {
  auto a = std::make_shared<Agent>();
  a->File = std::move(file);
  a->Line = 1;
  a->Name = std::move(name);
  a->Level = "standard";
  a->State = "detect-only";
  a->Reporting = "agent";
  a->Lift = "owners";
  return a;
}

// The smallest library that makes the name checks run: packs ssh and web, rule ssh-brute and
// policy long. The entries carry names alone, as validateAgents reads nothing else of them.
Fleet WithLibrary() {
  Fleet f;
  auto lib = std::make_shared<agent::config::Config>();
  for (const char* n : {"ssh", "web"}) {
    auto p = std::make_shared<agent::config::Pack>();
    p->Name = n;
    lib->Packs.push_back(p);
  }
  auto r = std::make_shared<agent::config::Rule>();
  r->Name = "ssh-brute";
  lib->Rules.push_back(r);
  auto pol = std::make_shared<agent::config::Policy>();
  pol->Name = "long";
  lib->Policies.push_back(pol);
  f.Defaults = lib;
  return f;
}

// Keeps the errors in the order validateAgents added them, without sorting, so the expected lists
// below also fix that order.
std::vector<std::string> Check(Fleet& f) {
  agent::config::Errors errs;
  f.validateAgents(errs);
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e.String());
  return out;
}

// Six declarations give five errors. web3.yml passes, which shows that both extensions are cut;
// web3.yaml then clashes with it. Web1 matches its file but fails on the capital letter.
TEST(ValidateAgentsTest, Identity) {
  Fleet f = WithLibrary();
  f.Agents = {Decl("/c/agents/web1.yaml", "web2"), Decl("/c/agents/Web1.yaml", "Web1"),
              Decl("/c/agents/web3.yml", "web3"),  Decl("/c/agents/web3.yaml", "web3"),
              Decl("/c/agents/x.yaml", "web-"),    Decl("/c/agents/y.yaml", "")};
  EXPECT_EQ(Check(f),
            (std::vector<std::string>{
                "/c/agents/web1.yaml:1: agent \"web2\" is declared in web1.yaml — the file is named after the agent "
                "(web2.yaml)",
                "/c/agents/Web1.yaml:1: agent \"Web1\" is not a hostname (lower-case labels of letters, digits and "
                "dashes)",
                "/c/agents/web3.yaml:1: agent \"web3\" is already declared in /c/agents/web3.yml",
                "/c/agents/x.yaml:1: agent \"web-\" is not a hostname (lower-case labels of letters, digits and "
                "dashes)",
                "/c/agents/y.yaml:1: an agent declaration starts with `agent: <hostname>`",
            }));
}

TEST(ValidateAgentsTest, SettingsPacksAndOverrides) {
  Fleet f = WithLibrary();
  auto a = Decl("/c/agents/m.yaml", "m");
  a->Level = "max";
  a->State = "off";
  a->Reporting = "mail";
  // Accepted, so no lift message is expected among the errors.
  a->Lift = "operator";
  // Traced in order: the second ssh is a repeat, and both nope entries are unknown. The first web
  // has a wrong state and a wrong level, so it gives two errors; the last web has a valid state
  // and is reported just as a repeat.
  a->Packs.Items = {{"ssh", "", ""}, {"ssh", "", ""}, {"nope", "", ""}, {"nope", "", ""},
                    {"web", "off", "fast"}, {"web", "detect-only", ""}};
  // Gives three errors: level beside threshold, unknown level and unknown policy. The state "off"
  // is valid for a rule, though the same word is refused for the machine above.
  a->Rules["ssh-brute"] = RuleOverride{.Line = 9, .Level = "huge",
                                       .Thresholds = agent::config::Thresholds{.Any = {{5, {}}}},
                                       .State = "off", .Ban = "short"};
  // Added second but reported first, because the map orders overrides by name and "gone" sorts
  // before "ssh-brute". Its wrong level is not reported, since the rule itself is unknown.
  a->Rules["gone"] = RuleOverride{.Line = 7, .Level = "huge"};
  f.Agents = {a};
  EXPECT_EQ(Check(f),
            (std::vector<std::string>{
                "/c/agents/m.yaml:1: agent m: level \"max\" is not one of: instant, lenient, standard, strict",
                "/c/agents/m.yaml:1: agent m: state \"off\" is not one of: detect-only, on, test",
                "/c/agents/m.yaml:1: agent m: reporting \"mail\" is not one of: agent, controller, off",
                "/c/agents/m.yaml:1: agent m: pack \"ssh\" is named twice",
                "/c/agents/m.yaml:1: agent m: packs names \"nope\", which is not a pack of this tree "
                "(packs/<name>.yaml)",
                "/c/agents/m.yaml:1: agent m: packs names \"nope\", which is not a pack of this tree "
                "(packs/<name>.yaml)",
                "/c/agents/m.yaml:1: agent m: pack web: state \"off\" — on or test (off: do not give the pack)",
                "/c/agents/m.yaml:1: agent m: pack web: level \"fast\" is not one of: instant, lenient, standard, "
                "strict",
                "/c/agents/m.yaml:1: agent m: pack \"web\" is named twice",
                "/c/agents/m.yaml:7: agent m: rule \"gone\" is not a rule of this tree",
                "/c/agents/m.yaml:9: agent m: rule ssh-brute: level and threshold together — one or the other",
                "/c/agents/m.yaml:9: agent m: rule ssh-brute: level \"huge\" is not one of: instant, lenient, "
                "standard, strict",
                "/c/agents/m.yaml:9: agent m: rule ssh-brute: ban names unknown policy \"short\"",
            }));
}

// Defaults stays null, so the pack, rule and policy names have nothing to be compared with and
// must pass. The settings from Decl are valid, which leaves the list empty.
TEST(ValidateAgentsTest, WithoutLibraryOnlyTheSettingsAreChecked) {
  Fleet f;
  auto a = Decl("/c/agents/m.yaml", "m");
  a->Packs.Items = {{"any", "", ""}};
  a->Rules["any"] = RuleOverride{.Ban = "whatever"};
  f.Agents = {a};
  EXPECT_EQ(Check(f), std::vector<std::string>{});
}

}  // namespace
}  // namespace mw::config
