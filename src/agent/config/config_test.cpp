// Records and their keys, match lists, problems, patterns, expressions and
// the target pattern of a log path.
#include "agent/config/config.h"

#include <gtest/gtest.h>

#include "json/reader.h"
#include "json/writer.h"
#include "yaml/parse.h"

namespace mw::agent::config {
namespace {

using namespace std::chrono_literals;

// Parses the text and decodes the result strictly into out. A parse failure and a decode failure
// both come back as a Status, so a test can compare either message. out is not reset here, and
// after a failed decode it can still hold the fields that were read.
template <class T>
Status DecodeText(std::string_view text, T& out) {
  auto doc = yaml::Parse(text);
  if (!doc) return Fail(doc.error());
  return yaml::DecodeStrict(**doc, out);
}

// The YAML keys and the field names differ in places: log fills Category, notify fills Alert,
// count fills GroupBy and threshold fills Thresholds. A lookup by field name in a rule file will
// therefore miss some of them.
TEST(Records, RuleWithEveryKey) {
  Rule r;
  ASSERT_TRUE(DecodeText(R"(rule: ssh-auth
description: failed logins
about:
  purpose: stop guessing
  blocks: brute force
  applies_to: sshd
  requires: [sshd logs]
  beware: a sentence
category: ssh
log: ssh
time_field: time
time_format: syslog
parsers:
  - sshd-fail
  - {parser: sshd-invalid, weight: 2, weight_field: n}
  - regex: 'Failed (?P<ip>\S+)'
    prefilter: Failed
threshold: [5/10m, 20/1h]
ban: standard
notify: warning
report: ssh
count: network
distinct: user
when: always
countries: FR, MA
except_countries: []
asns: [AS3215]
except_asns: []
targets: cloud.*
except_targets: []
except_paths: [^/health]
state: test
share: "no"
)",
                         r))
      << "";
  EXPECT_EQ(r.Name, "ssh-auth");
  EXPECT_EQ(r.About.AppliesTo, "sshd");
  // beware is written as one sentence but read as a list, so a lone scalar gives a list of one.
  EXPECT_EQ(r.About.Beware, (Notes{"a sentence"}));
  ASSERT_EQ(r.Match.size(), 3u);
  EXPECT_EQ(r.Match[0].Parser, "sshd-fail");
  // The entry is a bare parser name. An entry that states no weight counts 1, which holds for the
  // inline regex below as well.
  EXPECT_EQ(r.Match[0].Weight, 1);
  EXPECT_EQ(r.Match[1].Weight, 2);
  EXPECT_EQ(r.Match[1].WeightField, "n");
  EXPECT_TRUE(r.Match[2].Inline());
  EXPECT_EQ(r.Match[2].Weight, 1);
  EXPECT_EQ(r.Thresholds.Any.size(), 2u);
  EXPECT_EQ(r.Alert, "warning");
  EXPECT_EQ(r.GroupBy, "network");
  // The countries stand in one scalar, "FR, MA", which is split at the comma and trimmed into two
  // words; targets shows that a scalar without a comma gives one word.
  EXPECT_EQ(r.Countries, (Words{"FR", "MA"}));
  EXPECT_EQ(r.Targets, (Words{"cloud.*"}));
  EXPECT_FALSE(r.Shared());
  EXPECT_EQ(r.ReportName(), "ssh");
  // Compares addresses, not contents: for this rule Crossings() must hand out the list inside
  // Thresholds itself and not a copy.
  EXPECT_EQ(&r.Crossings(), &r.Thresholds.Any);

  // Writing and reading again gives the same rule.
  Rule back;
  ASSERT_TRUE(yaml::DecodeStrict(*yaml::Encode(r), back));
  EXPECT_EQ(back.Match.size(), 3u);
  EXPECT_EQ(back.Match[1].Parser, "sshd-invalid");
  EXPECT_EQ(back.Match[2].Pattern, r.Match[2].Pattern);
  EXPECT_EQ(back.Thresholds, r.Thresholds);
  EXPECT_EQ(back.ExceptPaths, r.ExceptPaths);
  EXPECT_EQ(back.Share, "no");
}

TEST(Records, UnknownKeysAndTypeErrorsAreCollected) {
  Rule r;
  Status s = DecodeText("rule: x\nbogus: 1\nnotify: [a]\nshare: yes\n", r);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "yaml: unmarshal errors:\n  line 2: field bogus not found in type config.Rule\n"
            "  line 3: cannot unmarshal !!seq into string");
  EXPECT_EQ(r.Share, "yes");
}

// Sharing is the default: the empty value, "yes" and the misspelt "No" all count as shared. The
// first element names std::pair, which fixes the element type for the bare braces after it.
TEST(Records, SharedIsFalseOnlyForExactlyNo) {
  for (auto [share, want] : {std::pair{"", true}, {"yes", true}, {"No", true}, {"no", false}}) {
    Rule r;
    r.Share = share;
    EXPECT_EQ(r.Shared(), want) << share;
  }
}

TEST(Records, MatchLists) {
  struct Case {
    std::string yaml;
    std::vector<std::pair<std::string, int>> want;
    std::string msg;
  } cases[] = {
      {"parsers: sshd", {{"sshd", 1}}, ""},
      {"parsers: [a, {parser: b, weight: 0}, {parser: c, weight: -3}]", {{"a", 1}, {"b", 1}, {"c", -3}}, ""},
      // Keys an entry does not have are ignored.
      {"parsers: [{parser: a, colour: red}]", {{"a", 1}}, ""},
      {"parsers: {parser: a}", {}, "line 1: match is a parser name or a list of weighted entries"},
      {"parsers: ''", {}, "line 1: match names a parser"},
      {"parsers:\n  - a\n  - ''\n", {},
       "line 2: match entries are {parser: <name>, weight: <n>}: line 3: a match entry names a parser"},
      {"parsers:\n  - {parser: a, weight: x}\n", {},
       "line 2: match entries are {parser: <name>, weight: <n>}: yaml: unmarshal errors:\n"
       "  line 2: cannot unmarshal !!str `x` into int"},
  };
  for (const auto& c : cases) {
    Rule r;
    Status s = DecodeText(c.yaml, r);
    // An empty msg marks a case that must decode; otherwise the full message is compared and want
    // is not looked at.
    if (c.msg.empty()) {
      ASSERT_TRUE(s) << c.yaml << ": " << s.error().message();
      ASSERT_EQ(r.Match.size(), c.want.size()) << c.yaml;
      for (size_t i = 0; i < c.want.size(); ++i) {
        EXPECT_EQ(r.Match[i].Parser, c.want[i].first);
        EXPECT_EQ(r.Match[i].Weight, c.want[i].second);
      }
    } else {
      ASSERT_FALSE(s) << c.yaml;
      EXPECT_EQ(s.error().message(), c.msg);
    }
  }
}

TEST(Records, AgentPolicyTrustSecretsFleet) {
  Agent a;
  ASSERT_TRUE(DecodeText(R"(mode: enrolled
controller: https://ctl.example:17453
logs:
  - {path: /var/log/auth.log, log: ssh, ports: [22]}
  - {unit: nginx.service, log: http}
limits: {memory: 50%}
state: detect-only
level: strict
log_file: /var/log/moat.log
reporting: {provider: abuseipdb, endpoint: x, interval: 5m, renew: never}
geoip: {country: /c.mmdb, asn: /a.mmdb}
hooks: [{url: 'https://h.example/x', timeout: 5s}]
replay_on_start: 1h
)",
                         a));
  EXPECT_EQ(a.LogInputs.size(), 2u);
  // Without a path the name is built from the unit, with "journald:" in front.
  EXPECT_EQ(a.LogInputs[1].Name(), "journald:nginx.service");
  EXPECT_EQ(a.Limits.Memory.Percent, 50);
  EXPECT_TRUE(a.Reporting.Renew.Never);
  EXPECT_EQ(a.Hooks[0].Timeout, 5s);
  EXPECT_EQ(a.ReplayOnStart, 1h);

  Policy p;
  ASSERT_TRUE(DecodeText(
      "policy: slow\ndurations: [1h, 1d]\nports: service\nmemory: 30d\nduration_start: evidence\n"
      "reputation: {above: 75, duration: 4w}\ntighten: 1.5x\n",
      p));
  EXPECT_EQ(p.Durations.size(), 2u);
  ASSERT_TRUE(p.Reputation);
  EXPECT_EQ(p.Reputation->Above, 75);
  // Durations take weeks: 4w is 4 times 7 days, so 28 times 24 hours.
  EXPECT_EQ(p.Reputation->Duration, 28 * 24h);
  EXPECT_EQ(p.Tighten.Value, 1.5);

  std::vector<TrustEntry> trust;
  ASSERT_TRUE(DecodeText("- {origin: as3215, require: 2x, range_ban: never, max_ban: 1d}\n", trust));
  // The origin is written in lower case and kept in upper case, so as3215 and AS3215 give the same
  // value.
  EXPECT_EQ(trust[0].Origin.Value, "AS3215");

  Secrets sec;
  ASSERT_TRUE(DecodeText("abuseipdb: {key: k, daily_limit: auto}\n", sec));
  // The entry says nothing of enabled: giving a key is enough to turn the service on, and the
  // decode below shows that enabled: false turns it off.
  EXPECT_TRUE(sec.AbuseIPDB.On());
  EXPECT_TRUE(sec.AbuseIPDB.DailyLimit.Auto);
  ASSERT_TRUE(DecodeText("abuseipdb: {enabled: false}\n", sec));
  EXPECT_FALSE(sec.AbuseIPDB.On());

  Fleet f;
  ASSERT_TRUE(DecodeText("ipv6_widen_to: 56\nipv6_widen_after: 3/10m\n", f));
  EXPECT_EQ(f.IPv6WidenTo, 56);
  EXPECT_EQ(f.IPv6WidenAfter.String(), "3/10m");

  std::vector<Exemption> ex;
  ASSERT_TRUE(DecodeText("- {ip: 192.0.2.1, until: '2026-08-14T18:00:00Z', only_paths: [/a], note: n}\n", ex));
  EXPECT_EQ(ex[0].OnlyPaths, std::vector<std::string>{"/a"});
}

TEST(Records, LogInputNamesAndForms) {
  LogInput both;
  both.Path = "/p";
  both.Unit = "u";
  // With both set, the path wins over the unit.
  EXPECT_EQ(both.Name(), "/p");
  // An input with neither still gets a name, the bare prefix followed by an empty unit.
  EXPECT_EQ(LogInput{}.Name(), "journald:");

  LogInput in;
  in.Path = "/var/log/{target}.log";
  in.Category = "http";
  in.Ports = {80, 443};
  // JSON leaves out the empty unit, target and attribution. The log key is written even when
  // empty, as the unit input below shows.
  EXPECT_EQ(*json::Marshal(in), R"({"path":"/var/log/{target}.log","log":"http","ports":[80,443]})");
  LogInput unit;
  unit.Unit = "sshd";
  EXPECT_EQ(*json::Marshal(unit), R"({"unit":"sshd","log":""})");
  LogInput read;
  ASSERT_TRUE(json::ReadJSON(R"({"unit":"sshd","log":"ssh","attribution":"$remote_addr"})", read));
  EXPECT_EQ(read.Unit, "sshd");
  EXPECT_EQ(read.Attribution, "$remote_addr");
  // Reading JSON is strict as well: "paths" for "path" is refused and not passed over.
  auto bad = json::ReadJSON(R"({"paths":"x"})", read);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), R"(json: unknown field "paths")");

  // In YAML every key is written but attribution, which is left out when
  // empty.
  LogInput file;
  file.Path = "/a";
  file.Category = "ssh";
  yaml::NodePtr n = yaml::Encode(file);
  std::vector<std::string> keys;
  for (size_t i = 0; i < n->PairCount(); ++i) keys.push_back(n->KeyAt(i)->value);
  // The list also pins the order of the keys, which is the order they take in the written file.
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "unit", "log", "ports", "target"}));
  file.Attribution = "$x";
  n = yaml::Encode(file);
  EXPECT_EQ(n->PairCount(), 6u);
}

TEST(Problems, Printing) {
  EXPECT_EQ((Error{"a.yaml", 3, "bad"}).String(), "a.yaml:3: bad");
  EXPECT_EQ((Error{"a.yaml", 0, "bad"}).String(), "a.yaml: bad");
  EXPECT_EQ((Error{"a.yaml", -1, "bad"}).String(), "a.yaml: bad");
  EXPECT_EQ((Note{kNotice, "", 7, "plain"}).String(), "plain");
  EXPECT_EQ((Note{kWarning, "s.yaml", 0, "m"}).String(), "s.yaml: m");
  EXPECT_EQ((Note{kWarning, "s.yaml", 2, "m"}).String(), "s.yaml:2: m");
  Errors errs{{"b.yaml", 1, "one"}, {"a.yaml", 0, "two"}};
  EXPECT_EQ(errs.String(), "b.yaml:1: one\na.yaml: two");
  mw::Error e = errs.ToError();
  EXPECT_EQ(e.message(), errs.String());
  // The mw::Error carries the list itself and not just its text, so a caller can get back to the
  // single problems.
  ASSERT_NE(e.As<Errors>(), nullptr);
  EXPECT_EQ(e.As<Errors>()->size(), 2u);
}

TEST(Problems, SortedByFileThenLineKeepingOrder) {
  Errors errs{
      {"b.yaml", 1, "b1"}, {"a.yaml", 9, "a9"}, {"a.yaml", 2, "first"}, {"a.yaml", 2, "second"},
      {"B.yaml", 5, "B5"}, {"a.yaml", 0, "a0"}, {"a.yaml", 2, "third"},
  };
  errs.sorted();
  std::vector<std::string> got;
  for (const auto& e : errs) got.push_back(e.Msg);
  EXPECT_EQ(got, (std::vector<std::string>{"B5", "a0", "first", "second", "third", "a9", "b1"}));
}

TEST(Patterns, NamesUnitsCountriesGroupBy) {
  for (auto s : {"ssh", "ssh-", "a", "0x", "web-basic"}) EXPECT_TRUE(ValidName(s)) << s;
  for (auto s : {"", "-ssh", "SSH", "a_b", "a.b"}) EXPECT_FALSE(ValidName(s)) << s;
  for (auto s : {"sshd.service", "user@1000.service", "A:b-c_d"}) EXPECT_TRUE(ValidUnit(s)) << s;
  for (auto s : {"", ".x", "a b", "a/b"}) EXPECT_FALSE(ValidUnit(s)) << s;
  EXPECT_TRUE(ValidCountry("FR"));
  EXPECT_FALSE(ValidCountry("fr"));
  EXPECT_FALSE(ValidCountry("FRA"));
  EXPECT_TRUE(ValidASWithPrefix("as3215"));
  EXPECT_FALSE(ValidASWithPrefix("AS"));
  EXPECT_FALSE(ValidASWithPrefix("3215"));
  std::string digits;
  // The check is on the form alone: one to three digits pass, so range:/999 is accepted here
  // although no address has such a prefix, and the four digits of range:/0128 are not.
  for (auto s : {"ip", "asn", "country", "session", "range:/24", "range:/999", "list:bad-bots"}) {
    EXPECT_TRUE(ValidGroupBy(s)) << s;
  }
  EXPECT_TRUE(ValidGroupBy("range:/08", &digits));
  // The digits come back as written, with the leading zero; turning them into a number is left to
  // the caller.
  EXPECT_EQ(digits, "08");
  for (auto s : {"", "address", "range:/", "range:/0128", "list:Tor", "list:", "IP"}) {
    EXPECT_FALSE(ValidGroupBy(s)) << s;
  }
}

TEST(Regexp, DialectAndErrors) {
  auto re = Regexp::Compile(R"(^(?P<ip>\S+) (\d+) (?P<user>\w+)$)");
  ASSERT_TRUE(re);
  // Index 0 stands for the whole match and an unnamed group keeps an empty name, so a name's
  // position equals its group number. NumSubexp leaves index 0 out and gives 3.
  EXPECT_EQ(re->SubexpNames(), (std::vector<std::string>{"", "ip", "", "user"}));
  EXPECT_EQ(re->NumSubexp(), 3);
  auto m = re->FindSubmatch("1.2.3.4 22 root");
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)[1], "1.2.3.4");
  EXPECT_FALSE(re->MatchString("x"));

  struct Bad {
    std::string re, msg;
  } bad[] = {
      {R"(a\C)", "error parsing regexp: invalid escape sequence: `\\C`"},
      {"(a", "error parsing regexp: missing closing ): `(a`"},
      {"a)", "error parsing regexp: unexpected ): `a)`"},
      {"[a", "error parsing regexp: missing closing ]: `[a`"},
      {"a**", "error parsing regexp: invalid nested repetition operator: `**`"},
      {"(?<n>a)", "error parsing regexp: invalid or unsupported Perl syntax: `(?<`"},
      {"x{1001}", "error parsing regexp: invalid repeat count: `{1001}`"},
      {"[z-a]", "error parsing regexp: invalid character class range: `z-a`"},
      {R"(\pX)", "error parsing regexp: invalid character class range: `\\pX`"},
      {R"(\1)", "error parsing regexp: invalid escape sequence: `\\1`"},
  };
  // The messages quote just the offending part of the pattern, such as `**` for "a**", and are
  // compared in full.
  for (const auto& b : bad) {
    auto r = Regexp::Compile(b.re);
    ASSERT_FALSE(r) << b.re;
    EXPECT_EQ(r.error().message(), b.msg);
  }
  // \C inside a quoted run is literal text.
  EXPECT_TRUE(Regexp::Compile(R"(\Q\C\E)"));
  // Here the first backslash escapes the second and C is a plain letter. A search for the two
  // characters \C that ignored what stands before them would refuse this pattern.
  EXPECT_TRUE(Regexp::Compile(R"(\\C)"));
}

// {target} becomes the group ([^/]+), the dots are escaped and the pattern is anchored at both
// ends. The group may hold dots: from shop.example.access.log it takes "shop.example", since the
// fixed tail must still match.
TEST(TargetRegexp, FromLogPaths) {
  auto re = targetRegexp("/var/log/nginx/{target}.access.log");
  ASSERT_TRUE(re);
  EXPECT_EQ(re->String(), R"(^/var/log/nginx/([^/]+)\.access\.log$)");
  auto m = re->FindSubmatch("/var/log/nginx/shop.example.access.log");
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)[1], "shop.example");

  re = targetRegexp("/srv/{target}/*.log");
  ASSERT_TRUE(re);
  m = re->FindSubmatch("/srv/shop/a.log");
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)[1], "shop");
  // The star stays within one path element, so a file one folder deeper does not match.
  EXPECT_FALSE(re->MatchString("/srv/shop/x/a.log"));

  re = targetRegexp("/srv/{target}/log?/[ab].log");
  ASSERT_TRUE(re);
  // A question mark stands for one character other than a slash, and a bracket set goes into the
  // pattern as it is.
  EXPECT_EQ(re->String(), "^/srv/([^/]+)/log[^/]/[ab]\\.log$");
  EXPECT_TRUE(re->MatchString("/srv/x/log1/b.log"));

  auto bad = targetRegexp("/srv/{target}/[ab.log");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unclosed [ in /srv/{target}/[ab.log");
}

}  // namespace
}  // namespace mw::agent::config
