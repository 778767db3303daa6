// Defaults, level scaling, accepted-value lists, the shared checks and the
// attribution format, case by case.
#include <gtest/gtest.h>

#include "agent/config/attrib.h"
#include "agent/config/validate.h"

namespace mw::agent::config {
namespace {

using namespace std::chrono_literals;

// Pins down the defaults, the scaling of thresholds by level, the wording and order of validation
// messages, and the expressions built from attribution formats. Most tests feed a table or list of
// inputs through one function and compare the whole result, so an extra, missing or reordered
// message fails just like a wrong one. Messages reduces errors to their text for this, which
// leaves file and line out of those comparisons. T and Ex keep the tables short by building
// thresholds and exemptions from plain values.
std::vector<std::string> Messages(const Errors& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e.Msg);
  return out;
}

// Builds a threshold list from pairs of hit count and window, so {5, 10min} stands for five hits
// in ten minutes.
std::vector<Threshold> T(std::initializer_list<std::pair<int64_t, timeutil::Duration>> list) {
  std::vector<Threshold> out;
  for (auto [p, w] : list) out.push_back(Threshold{p, Duration(w)});
  return out;
}

// One applyDefaults call covers records that differ in what they leave out. An empty state becomes
// "on" and "test" becomes "detect-only"; an empty category takes the folder name, and stays empty
// without one; the counting keys "network" and "address" turn into "range:/24" and "ip", while a
// list key is kept.
TEST(Defaults, AgentRulesPoliciesPresets) {
  Config c;
  auto add_rule = [&](std::string state, std::string dir, std::string count) {
    auto r = std::make_shared<Rule>();
    r->State = std::move(state);
    r->Dir = std::move(dir);
    r->GroupBy = std::move(count);
    c.Rules.push_back(r);
    return r;
  };
  auto plain = add_rule("", "mail", "");
  auto test = add_rule("test", "", "network");
  auto off = add_rule("off", "", "address");
  auto kept = add_rule("on", "", "list:bad-bots");
  auto pol = std::make_shared<Policy>();
  c.Policies.push_back(pol);
  auto preset = std::make_shared<ReportPreset>();
  c.Reports.push_back(preset);
  c.applyDefaults();
  EXPECT_EQ(c.Agent.Mode, "local");
  EXPECT_EQ(c.Agent.State, "on");
  EXPECT_EQ(c.Agent.Level, "standard");
  EXPECT_EQ(plain->State, "on");
  EXPECT_EQ(plain->Category, "mail");
  EXPECT_EQ(plain->GroupBy, "ip");
  EXPECT_EQ(test->State, "detect-only");
  EXPECT_EQ(test->GroupBy, "range:/24");
  EXPECT_EQ(test->Category, "");
  EXPECT_EQ(off->GroupBy, "ip");
  EXPECT_EQ(kept->GroupBy, "list:bad-bots");
  EXPECT_EQ(pol->DurationStart, "application");
  EXPECT_EQ(pol->Ports.Mode, "all");
  EXPECT_EQ(preset->To, "abuseipdb");
  EXPECT_EQ(preset->When, "always");
}

// The agent's "test" state is itself folded into "detect-only" and then overrides the rules: "on",
// "test" and an empty state all end as "detect-only". A rule that is "off" must stay off.
TEST(Defaults, DetectOnlyMachineMakesEveryRuleRecord) {
  Config c;
  c.Agent.State = "test";
  for (std::string s : {"", "on", "test", "off"}) {
    auto r = std::make_shared<Rule>();
    r->State = s;
    c.Rules.push_back(r);
  }
  c.applyDefaults();
  EXPECT_EQ(c.Agent.State, "detect-only");
  std::vector<std::string> states;
  for (const auto& r : c.Rules) states.push_back(r->State);
  EXPECT_EQ(states, (std::vector<std::string>{"detect-only", "detect-only", "detect-only", "off"}));
}

// "strict" halves the count and rounds up, never below 1: 5 gives 3, 3 gives 2, 1 stays 1.
// "lenient" doubles it, and windows stay as they are in both. "instant" reduces a list to a single
// threshold of one hit, here with the one-minute window, and leaves an empty list empty. Other
// levels keep the counts, except that 0 is raised to 1.
TEST(Scale, Levels) {
  struct Case {
    std::string level;
    std::vector<Threshold> in, want;
  } cases[] = {
      {"strict", T({{5, 10min}, {20, 1h}}), T({{3, 10min}, {10, 1h}})},
      {"strict", T({{1, 1min}, {2, 1min}}), T({{1, 1min}, {1, 1min}})},
      {"strict", T({{3, 1min}, {10, 1min}}), T({{2, 1min}, {5, 1min}})},
      {"lenient", T({{5, 10min}}), T({{10, 10min}})},
      {"instant", T({{5, 10min}, {20, 1h}, {3, 1min}}), T({{1, 1min}})},
      {"instant", {}, {}},
      {"standard", T({{5, 10min}}), T({{5, 10min}})},
      {"", T({{5, 10min}}), T({{5, 10min}})},
      {"odd", T({{0, 10min}, {4, 1min}}), T({{1, 10min}, {4, 1min}})},
  };
  for (const auto& c : cases) {
    // Scale gets a copy so that the second expectation can prove it left its argument alone; a
    // rule keeps its written thresholds beside the scaled ones.
    auto in = c.in;
    EXPECT_EQ(Scale(c.level, in), c.want) << c.level;
    EXPECT_EQ(in, c.in);
  }
}

// The first call has no threshold to scale and must report exactly one error, with the rule's file
// and line in front. The second uses the same rule once a threshold is set, and "lenient" doubles
// 5 hits to 10 in Effective.
TEST(Scale, ResolveThresholds) {
  Config c;
  c.Agent.Level = "lenient";
  collector errs;
  Rule r;
  r.File = "r.yaml";
  r.Line = 2;
  r.Name = "x";
  c.resolveThresholds(r, errs);
  ASSERT_EQ(errs.errs.size(), 1u);
  EXPECT_EQ(errs.errs[0].String(),
            R"(r.yaml:2: rule "x" has no threshold (write e.g. threshold: 5/10m — five hits in ten minutes))");
  r.Thresholds.Any = T({{5, 10min}});
  c.resolveThresholds(r, errs);
  EXPECT_EQ(r.Effective, T({{10, 10min}}));
}

// The message order comes from sorting, not from the arrays: kModes holds "local" before
// "enrolled" but prints the other way round. Reordering an array therefore leaves the messages
// alone, while adding a value changes them.
TEST(EnumMsg, SortedByteWise) {
  EXPECT_EQ(enumMsg(kModes), "enrolled, local");
  EXPECT_EQ(enumMsg(kAgentStates), "detect-only, on, test");
  EXPECT_EQ(enumMsg(kLevels), "instant, lenient, standard, strict");
  EXPECT_EQ(enumMsg(kRuleStates), "detect-only, off, on, test");
  EXPECT_EQ(enumMsg(kNotifyLevels), "critical, info, warning");
  EXPECT_EQ(enumMsg(kDurationStarts), "application, evidence");
  EXPECT_EQ(enumMsg({}), "");
}

TEST(Checks, NamesAndGroupBy) {
  Errors errs;
  // "ssh-" and "a" give no message: a trailing dash and a single character are valid, but a
  // leading dash is not.
  for (std::string n : {"ssh-", "a", "-ssh", "SSH", ""}) checkName(errs, "f", 1, "rule", n);
  EXPECT_EQ(Messages(errs), (std::vector<std::string>{
                                R"(rule name "-ssh" must be lower-case letters, digits and dashes)",
                                R"(rule name "SSH" must be lower-case letters, digits and dashes)",
                                R"(this rule has no name — the "rule" key is required)",
                            }));
  errs.clear();
  // Two kinds of failure are told apart here. "range:/7" and "range:/999" have a valid form but a
  // number outside 8 to 128, while "range:/0128" has four digits and fails on form, as does the
  // capital in "list:Tor". "range:/08" counts as 8 and passes.
  for (std::string g : {"range:/7", "range:/999", "range:/0128", "list:Tor", "range:/08", "range:/128", "session"}) {
    Rule r;
    r.GroupBy = g;
    checkGroupBy(errs, r);
  }
  EXPECT_EQ(Messages(errs),
            (std::vector<std::string>{
                "group_by range prefix /7 is out of range (8–128)",
                "group_by range prefix /999 is out of range (8–128)",
                R"(group_by "range:/0128" is not valid — use ip, asn, country, session, range:/24 or list:<name>)",
                R"(group_by "list:Tor" is not valid — use ip, asn, country, session, range:/24 or list:<name>)",
            }));
}

// The expected messages follow the order of the steps in checkOrigin, with targets read before
// except_targets. Both the conflict between paired lists and the faults of single entries are
// reported, so one problem does not hide the next.
TEST(Checks, OriginsAndTargetsInCanonicalForm) {
  Rule r;
  r.Name = "web";
  r.Countries = {" fr ", "FRA"};
  r.ExceptCountries = {"ma"};
  r.ASNs = {"AS3215", "as12", "AS0", "As5", "007", "4294967296"};
  r.Targets = {"Shop.Example", "", "[ab", "a b"};
  r.ExceptTargets = {"CLOUD.*"};
  r.ExceptPaths = {" ^/health ", "  ", "(x"};
  Errors errs;
  checkOrigin(errs, r);
  EXPECT_EQ(Messages(errs),
            (std::vector<std::string>{
                R"(rule "web": countries and except_countries — one or the other)",
                R"(rule "web": country "FRA" is not a two-letter ISO code (FR, DE, US…))",
                R"(rule "web": ASN "AS0" is not a number (12322, or AS12322))",
                R"(rule "web": ASN "As5" is not a number (12322, or AS12322))",
                R"(rule "web": ASN "4294967296" is not a number (12322, or AS12322))",
                R"(rule "web": targets and except_targets — one or the other)",
                R"(rule "web": except_paths: an empty pattern)",
                "rule \"web\": except_paths pattern \"(x\": error parsing regexp: missing closing ): `(x`",
                R"(rule "web": target "" is not a name or a pattern (example.org, *.example.org, cloud.*))",
                R"(rule "web": target pattern "[ab": syntax error in pattern)",
                R"(rule "web": target "a b" is not a name or a pattern (example.org, *.example.org, cloud.*))",
            }));
  // Entries that drew a message are rewritten too: "FRA" stays in the list and "AS0" becomes "0".
  // "As5" keeps its prefix, because only "AS" and "as" are stripped, and the blank path pattern
  // keeps its two spaces.
  EXPECT_EQ(r.Countries, (Words{"FR", "FRA"}));
  EXPECT_EQ(r.ExceptCountries, (Words{"MA"}));
  EXPECT_EQ(r.ASNs, (Words{"3215", "12", "0", "As5", "007", "4294967296"}));
  EXPECT_EQ(r.Targets, (Words{"shop.example", "", "[ab", "a b"}));
  EXPECT_EQ(r.ExceptTargets, (Words{"cloud.*"}));
  EXPECT_EQ(r.ExceptPaths, (Words{"^/health", "  ", "(x"}));
}

Exemption Ex(std::string ip, std::string range, std::string asn, std::string country, std::string until,
             std::vector<std::string> only_paths, std::string note) {
  Exemption e;
  e.IP = std::move(ip);
  e.Range = std::move(range);
  e.ASN = std::move(asn);
  e.Country = std::move(country);
  e.Until = std::move(until);
  e.OnlyPaths = std::move(only_paths);
  e.Note = std::move(note);
  return e;
}

TEST(Checks, Exemptions) {
  struct Case {
    Exemption e;
    std::vector<std::string> want;
  } cases[] = {
      {Ex("192.0.2.1", "", "", "", "", {}, ""), {}},
      {Ex("2001:db8::1", "", "", "", "2026-08-14T18:00:00.5+02:00", {}, ""), {}},
      {Ex("", "198.51.100.7/24", "", "", "", {}, ""), {}},
      {Ex("", "", "as3215", "", "", {}, ""), {}},
      {Ex("", "", "", "FR", "", {}, ""), {}},
      {Ex("192.0.2.1", "", "AS1", "", "bad", {}, ""), {"an exemption sets exactly one of: ip, range, asn, country"}},
      {Ex("", "", "", "", "", {}, "x"), {"an exemption sets exactly one of: ip, range, asn, country"}},
      {Ex("192.0.2.01", "", "", "", "", {}, ""), {R"(invalid ip "192.0.2.01")"}},
      {Ex("fe80::1%eth0", "", "", "", "", {}, ""), {R"(invalid ip "fe80::1%eth0")"}},
      {Ex("", "10.0.0.0/33", "", "", "", {}, ""), {R"(invalid range "10.0.0.0/33" (write CIDR, e.g. 198.51.100.0/24))"}},
      {Ex("", "10.0.0.0/08", "", "", "", {}, ""), {R"(invalid range "10.0.0.0/08" (write CIDR, e.g. 198.51.100.0/24))"}},
      {Ex("", "", "3215", "", "", {}, ""), {R"(invalid asn "3215" (write e.g. AS3215))"}},
      {Ex("", "", "", "fr", "", {}, ""), {R"(invalid country "fr" (write a two-letter code, e.g. FR))"}},
      {Ex("192.0.2.1", "", "", "", "2026-08-14", {}, ""),
       {R"(until "2026-08-14" is not an RFC3339 time (write e.g. 2026-08-14T18:00:00Z))"}},
      {Ex("192.0.2.1", "", "", "", "", {"/a", "", ""}, ""),
       {"only_paths contains an empty entry", "only_paths contains an empty entry"}},
      {Ex("192.0.2.1", "", "", "", "", {" "}, ""), {}},
  };
  for (const auto& c : cases) {
    Errors errs;
    checkExemption(errs, c.e);
    EXPECT_EQ(Messages(errs), c.want) << c.e.IP << c.e.Range << c.e.ASN << c.e.Country;
  }
}

// The character after or around a variable decides its group: inside brackets it runs to the
// closing bracket, inside quotes to the closing quote, otherwise to the next whitespace.
// $remote_port takes digits only.
TEST(Attribution, Formats) {
  auto f = ParseFormat(R"($remote_addr:$remote_port [$time_local] "$request")");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->ip, 1);
  EXPECT_EQ(f->port, 2);
  EXPECT_EQ(f->tLocal, 3);
  EXPECT_EQ(f->req, 4);
  EXPECT_EQ(f->re.String(), R"re(^(\S+):(\d+) \[([^\]]+)\] "([^"]*)")re");
  // The text after the request shows that the expression is open at its end: extra fields in a log
  // line do not stop it from matching.
  auto m = f->re.FindSubmatch(R"(203.0.113.9:5123 [15/Dec/2026:10:00:00 +0000] "GET / HTTP/1.1" 200 more)");
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)[4], "GET / HTTP/1.1");

  // Variable names are read whole, so $hostname is not $host and $request_uri does not count as
  // $request, which leaves req at 0. Unnamed variables still take a group, and that is why the
  // last $host is number 7. $Remote_addr and ${host} are kept as literal text and take none.
  f = ParseFormat("$time_iso8601 $remote_addr $remote_port $host$request_uri \"$hostname\" $Remote_addr ${host} $host");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->tISO, 1);
  EXPECT_EQ(f->host, 7);  // the last occurrence
  EXPECT_EQ(f->req, 0);
  EXPECT_EQ(f->re.String(), R"re(^(\S+) (\S+) (\d+) (\S+)(\S+) "([^"]*)" \$Remote_addr \$\{host\} (\S+))re");

  // A variable followed by a quote but not preceded by one is not quoted.
  f = ParseFormat(R"($remote_addr $remote_port $time_iso8601 $request")");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->re.String(), R"re(^(\S+) (\d+) (\S+) (\S+)")re");

  // A blank format gets the general hint rather than a complaint about one variable. Otherwise the
  // address and port must both be present, and so must one of the two times; $request does not
  // make up for a missing time.
  struct Bad {
    std::string in, msg;
  } bad[] = {
      {"", "an attribution format is the log_format line: $time_iso8601 $remote_addr $remote_port …"},
      {" \t ", "an attribution format is the log_format line: $time_iso8601 $remote_addr $remote_port …"},
      {"$remote_addr [$time_local]", "an attribution format needs $remote_addr and $remote_port"},
      {"$remote_addr $remote_port", "an attribution format needs the time: $time_iso8601 or $time_local"},
      {"$remote_port [$time_local]", "an attribution format needs $remote_addr and $remote_port"},
      {"$remote_addr $remote_port $request", "an attribution format needs the time: $time_iso8601 or $time_local"},
  };
  for (const auto& b : bad) {
    auto r = ParseFormat(b.in);
    ASSERT_FALSE(r) << b.in;
    EXPECT_EQ(r.error().message(), b.msg);
  }
}

}  // namespace
}  // namespace mw::agent::config
