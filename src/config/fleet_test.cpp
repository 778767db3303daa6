// Tests of controller.yaml, machine declarations, inheritance and the
// shared readers.
#include "config/fleet.h"

#include <gtest/gtest.h>

#include "yaml/parse.h"

namespace mw::config {
namespace {

using timeutil::kHour;
using timeutil::kMinute;
using timeutil::kSecond;

// Runs the same two steps as DecodeError, parse then strict decode, but reports a failure of
// either as a test failure with its message and returns the value. Because decoding is strict, a
// misspelt key in a test's own YAML shows up as a failure.
template <class T>
T DecodeOrDie(const std::string& text) {
  auto doc = yaml::Parse(text);
  EXPECT_TRUE(doc) << doc.error().message();
  T out;
  Status s = yaml::DecodeStrict(**doc, out);
  EXPECT_TRUE(s) << s.error().message();
  return out;
}

// Returns the message of the step that failed, the parser's or the decoder's, and "" when both
// succeed. A case that expects a message therefore also fails when the text is accepted.
template <class T>
std::string DecodeError(const std::string& text) {
  auto doc = yaml::Parse(text);
  if (!doc) return doc.error().message();
  T out;
  Status s = yaml::DecodeStrict(**doc, out);
  return s ? "" : s.error().message();
}

// Builds a snapshot from texts alone. The controller is decoded first because inheritPacks copies
// from its packs. applyDefaults comes last because it fills the controller's blanks and then
// passes them to the declarations already in Agents.
Fleet Load(const std::string& controller, const std::vector<std::string>& agents) {
  Fleet f;
  f.Controller = DecodeOrDie<Controller>(controller);
  for (const auto& text : agents) {
    auto a = std::make_shared<Agent>(DecodeOrDie<Agent>(text));
    a->inheritPacks(f.Controller);
    f.Agents.push_back(a);
  }
  f.applyDefaults();
  return f;
}

// The empty text leaves the settings blank, so the values below come from applyDefaults. The
// controller's State is a directory; a machine's State is filled from AgentState instead, hence
// "test" on the declaration.
TEST(ControllerTest, DefaultsOfAnEmptyFile) {
  Fleet f = Load("", {"agent: web1\n"});
  const Controller& c = f.Controller;
  EXPECT_EQ(c.Listen.Agents, ":17453");
  EXPECT_EQ(c.Listen.API, "127.0.0.1:17454");
  EXPECT_EQ(c.State, "/var/lib/moatwarden/controller");
  EXPECT_EQ(c.Level, "standard");
  EXPECT_EQ(c.Reporting, "agent");
  EXPECT_EQ(c.Lift, "owners");
  EXPECT_EQ(c.AgentState, "test");
  // Zero means unset for these two, and it stays zero when neither file gives a value.
  EXPECT_EQ(c.SyncEvery.count(), 0);
  EXPECT_EQ(c.FleetBatch, 0);
  const Agent& a = *f.Agents[0];
  EXPECT_EQ(a.Level, "standard");
  EXPECT_EQ(a.State, "test");
  EXPECT_EQ(a.Lift, "owners");
  EXPECT_EQ(a.Reporting, "agent");
  // With no fleet key the switches are absent, which Offers and Enforces read as yes.
  // WasCutFromOrders needs an explicit no.
  EXPECT_TRUE(a.Fleet.Offers());
  EXPECT_TRUE(a.Fleet.Enforces());
  EXPECT_FALSE(a.Fleet.WasCutFromOrders());
}

TEST(ControllerTest, DeclarationsInherit) {
  // Each scalar here differs from its default (strict, not standard; 2m, not 0), so an inherited
  // value can't be mistaken for a default.
  const std::string controller =
      "level: strict\nreporting: controller\nlift: admin\nagent_state: on\nsync_every: 2m\nfleet_batch: 50\n"
      "packs: [ssh, {web: {state: detect-only}}]\n";
  // The declarations differ mainly in their packs key: absent in a, an empty list in b, an empty
  // mapping in c, null in d and filled in e. Declaration b also sets every scalar itself.
  Fleet f = Load(controller, {
                                 "agent: a\n",
                                 "agent: b\nlevel: lenient\nstate: detect-only\nlift: owners\nreporting: off\n"
                                 "sync_every: 30s\nfleet_batch: 20\npacks: []\n",
                                 "agent: c\npacks: {}\n",
                                 "agent: d\npacks:\n",
                                 "agent: e\npacks: {mail: , db: {level: strict}}\n",
                             });
  struct Want {
    std::string level, state, lift, reporting;
    timeutil::Duration sync;
    int64_t batch;
    std::vector<std::string> packs;
  };
  // Rows a, c and d end with the controller's packs, since absent, null and {} all count as not
  // given. Row b stays empty because [] is an explicit choice. Row e has just mail and db: a given
  // list replaces the controller's and is not merged with it.
  const Want want[] = {
      {"strict", "on", "admin", "controller", 2 * kMinute, 50, {"ssh", "web"}},
      {"lenient", "detect-only", "owners", "off", 30 * kSecond, 20, {}},
      {"strict", "on", "admin", "controller", 2 * kMinute, 50, {"ssh", "web"}},
      {"strict", "on", "admin", "controller", 2 * kMinute, 50, {"ssh", "web"}},
      {"strict", "on", "admin", "controller", 2 * kMinute, 50, {"mail", "db"}},
  };
  // Must stop the test on a mismatch, because the loop pairs agents and rows by index.
  ASSERT_EQ(f.Agents.size(), std::size(want));
  for (size_t i = 0; i < f.Agents.size(); ++i) {
    const Agent& a = *f.Agents[i];
    const Want& w = want[i];
    EXPECT_EQ(a.Level, w.level) << a.Name;
    EXPECT_EQ(a.State, w.state) << a.Name;
    EXPECT_EQ(a.Lift, w.lift) << a.Name;
    EXPECT_EQ(a.Reporting, w.reporting) << a.Name;
    EXPECT_EQ(a.SyncEvery, w.sync) << a.Name;
    EXPECT_EQ(a.FleetBatch, w.batch) << a.Name;
    EXPECT_EQ(a.Packs.Names(), w.packs) << a.Name;
  }
  // Names() shows names alone, so these two check that a pack's state is inherited with it and
  // that the level in a mapping entry is read.
  EXPECT_EQ(f.Agents[0]->Packs.Items[1].State, "detect-only");
  EXPECT_EQ(f.Agents[4]->Packs.Items[1].Level, "strict");
}

// Decodes without applyDefaults, so a key left out stays blank and the readers below show how they
// treat blanks.
TEST(ControllerTest, ReadsEverySection) {
  Controller c = DecodeOrDie<Controller>(R"(
listen: {agents: ":1", api: "127.0.0.1:2", api_tls: {cert: /c, key: /k}, public: ":3"}
state: /s
log_file: /l
tls: {off: true}
sources: [googlebot]
sources_on: {googlebot: [pack:web]}
sources_refresh: 6h
custom_sources:
  - {name: mine, url: "https://a.example/x", urls: ["https://b.example/y"]}
  - {name: other, urls: ["https://c.example/z"], format: cidr-lines, note: hi}
geoip: {source: dbip, city: "on"}
updates: off
retention: {evidence: 30d, hit_lines: 7d}
ipv6: {widen_to: "48", widen_after: 3/1h}
console_session: 12h
console_url: https://console.example.org:8443/
public: {unblock: "on", captcha: turnstile, turnstile_site: s, email: " Yes ", whitelist: exempt, whitelist_after: 3}
reporter: {org: Org}
owner_reports: {enabled: "on", subject: "  ", delay: 2m, rules: {only: [ssh-*], except: [ssh-root]}, account: {smtp: "m:25"}}
abuseipdb: {rules: {except: [web-*]}}
mail: {smtp: "mx:587", from: "Abuse Desk <abuse@example.org>", imap_password: p}
reputation: {alert_above: 0, notify: [a@example.org]}
recidivism: {off: true, bans: 3, machines: 2, within: 7d, duration: 30d, again: 90d}
)");
  EXPECT_EQ(c.Listen.APITLS.Key, "/k");
  EXPECT_TRUE(c.TLS.Off);
  // The "pack:" prefix puts the entry in the scope's Packs and is dropped from the name.
  EXPECT_EQ(c.SourcesOn.at("googlebot").Packs, std::vector<std::string>{"web"});
  EXPECT_EQ(c.SourcesRefresh, 6 * kHour);
  auto cat = c.SourceCatalogue();
  ASSERT_EQ(cat.size(), 2u);
  // The catalogue joins both keys, url first and then urls. The second source has urls alone and
  // gets no blank entry in front.
  EXPECT_EQ(cat[0].URLs, (std::vector<std::string>{"https://a.example/x", "https://b.example/y"}));
  EXPECT_EQ(cat[0].Format, "lines");
  EXPECT_EQ(cat[1].URLs, std::vector<std::string>{"https://c.example/z"});
  EXPECT_EQ(cat[1].Format, "cidr-lines");
  EXPECT_EQ(cat[1].Note, "hi");
  EXPECT_EQ(c.Updates, "off");
  EXPECT_EQ(c.IPv6.WidenAfter.Points, 3);
  // Turnstile needs both of its keys. The secret is missing here, so the mode falls back to the
  // built-in captcha.
  EXPECT_EQ(c.Public.CaptchaMode(), "builtin");
  // The value is " Yes ": spaces and letter case are ignored, and yes means required.
  EXPECT_EQ(c.Public.EmailMode(), "required");
  EXPECT_EQ(c.Public.WhitelistGrant(), "exempt");
  EXPECT_TRUE(c.Public.Enabled());
  EXPECT_TRUE(c.Public.OtherAllowed());
  EXPECT_TRUE(c.OwnerReports.On());
  EXPECT_TRUE(c.OwnerReports.OwnAccount());
  EXPECT_TRUE(c.OwnerReports.SubnetsOn());
  EXPECT_EQ(c.OwnerReports.FormatOr(), "xarf");
  EXPECT_EQ(c.OwnerReports.DelayOr(), 2 * kMinute);
  // A subject of spaces counts as blank. The placeholders of the default come back unfilled.
  EXPECT_EQ(c.OwnerReports.SubjectOr(), "Abuse report about {ip} - {date_rfc}");
  // Both names match the only pattern ssh-*, but except wins for ssh-root. AbuseIPDB has no only
  // list, so there everything passes except what web-* matches.
  EXPECT_TRUE(c.OwnerReports.Reports("ssh-brute"));
  EXPECT_FALSE(c.OwnerReports.Reports("ssh-root"));
  EXPECT_FALSE(c.AbuseIPDB.Reports("web-scan"));
  EXPECT_TRUE(c.Mail.Configured());
  EXPECT_FALSE(c.Mail.IMAPConfigured());
  // An explicit 0 must stay distinct from an absent key, so presence is asserted before the value
  // is read.
  ASSERT_TRUE(c.Reputation.AlertAbove.has_value());
  EXPECT_EQ(*c.Reputation.AlertAbove, 0);
  EXPECT_EQ(c.Recidivism.Again, 90 * 24 * kHour);
  // The given org is kept. The contact is the bare address taken out of the From header, and the
  // domain is the host of console_url without its port 8443.
  Identity id = c.ReporterIdentity();
  EXPECT_EQ(id, (Identity{"Org", "abuse@example.org", "console.example.org"}));
  // The gaps are filled in the returned copy; the loaded record keeps its blanks.
  EXPECT_EQ(c.Reporter, (Identity{"Org", "", ""}));
}

// The exact wording matters, because UnknownFieldPattern picks the key out of this kind of
// message. A nested key is reported with its own line and the type of its section.
TEST(ControllerTest, StrictDecodingNamesUnknownKeys) {
  EXPECT_EQ(DecodeError<Controller>("levl: strict\n"),
            "yaml: unmarshal errors:\n  line 1: field levl not found in type config.Controller");
  EXPECT_EQ(DecodeError<Agent>("agent: a\nfleet: {offr: true}\n"),
            "yaml: unmarshal errors:\n  line 2: field offr not found in type config.FleetSwitches");
}

TEST(AgentTest, DeclarationFields) {
  Agent a = DecodeOrDie<Agent>(R"(
agent: web1
name: Web one
group: eu/fr
fleet: {offer: false, orders: false}
rules:
  ssh-brute: {threshold: [5/10m, 20/1h], state: test, ban: long}
  web-scan:
logs: [{path: /var/log/x.log}]
exemptions: [{ip: 192.0.2.1}]
)");
  // The key "name" fills Display, while "agent" fills Name.
  EXPECT_EQ(a.Display, "Web one");
  EXPECT_FALSE(a.Fleet.Offers());
  EXPECT_TRUE(a.Fleet.Enforces());
  EXPECT_TRUE(a.Fleet.WasCutFromOrders());
  ASSERT_EQ(a.Rules.size(), 2u);
  EXPECT_EQ(a.Rules["ssh-brute"].Thresholds.Any.size(), 2u);
  EXPECT_EQ(a.Rules["ssh-brute"].Ban, "long");
  // A rule key with no value still makes an entry, so naming a rule is enough to have it in Rules.
  EXPECT_TRUE(a.Rules.contains("web-scan"));
  EXPECT_EQ(a.LogInputs.size(), 1u);
  EXPECT_EQ(a.Exemptions.size(), 1u);
  // The presence of orders alone does not count as cut; it must be given as no.
  Agent yes = DecodeOrDie<Agent>("agent: a\nfleet: {orders: true}\n");
  EXPECT_FALSE(yes.Fleet.WasCutFromOrders());
}

TEST(PackUsesTest, Errors) {
  struct Case {
    std::string text;
    std::string want;
  };
  // In the first case the line is that of the faulty entry, not of the packs key. In the last, the
  // decoder's own error is kept whole behind the line and pack name.
  const Case cases[] = {
      {"packs:\n  - ssh\n  - {a: 1, b: 2}\n", "line 3: a pack entry is a name, or name: {state, level}"},
      {"packs: ssh\n", "line 1: packs is a list of names, or name: {state, level}"},
      {"packs:\n  - web: {state: [x]}\n",
       "line 2: pack web: yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into string"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeError<Agent>(c.text), c.want) << c.text;
}

TEST(FleetTest, CoversAndSourceCovers) {
  Fleet f = Load("sources_on: {cloudflare: [web1]}\n", {"agent: web1\ngroup: eu/fr\npacks: [ssh, web]\n"});
  EXPECT_TRUE(f.Covers(Scope{.Packs = {"web"}}, "web1"));
  // A group reaches the groups below it: "eu" covers a machine in "eu/fr".
  EXPECT_TRUE(f.Covers(Scope{.Groups = {"eu"}}, "web1"));
  // A machine without a declaration has no packs or group, so just a fleet-wide scope or its own
  // name can reach it.
  EXPECT_FALSE(f.Covers(Scope{.Packs = {"web"}}, "other"));
  EXPECT_FALSE(f.Covers(Scope{.Groups = {"eu"}}, "other"));
  EXPECT_TRUE(f.Covers(Scope{.Fleet = true}, "other"));
  EXPECT_TRUE(f.Covers(Scope{.Agents = {"other"}}, "other"));
  EXPECT_TRUE(f.SourceCovers("cloudflare", "web1"));
  EXPECT_FALSE(f.SourceCovers("cloudflare", "other"));
  // No sources_on entry exists for googlebot, so it applies everywhere, undeclared machines
  // included.
  EXPECT_TRUE(f.SourceCovers("googlebot", "other"));
}

TEST(FleetTest, DisplayNameAndWord) {
  Fleet f = Load("", {"agent: web1\nname: Web one\n", "agent: web2\n"});
  EXPECT_EQ(f.DisplayName("web1"), "Web one");
  EXPECT_EQ(f.DisplayName("web2"), "web2");
  EXPECT_EQ(f.DisplayName("other"), "other");
  EXPECT_EQ(Word("detect-only"), "test");
  for (std::string_view w : {"on", "off", "test", ""}) EXPECT_EQ(Word(w), w);
}

TEST(ReadersTest, IncludesAndMatchRule) {
  RuleSelect sel{.Only = {"ssh-*"}, .Except = {"ssh-root"}};
  EXPECT_TRUE(sel.Includes("ssh-brute"));
  EXPECT_FALSE(sel.Includes("ssh-root"));
  EXPECT_FALSE(sel.Includes("web-scan"));
  EXPECT_TRUE(RuleSelect{}.Includes("anything"));
  // A blank pattern is skipped and the rest of the list still counts.
  EXPECT_TRUE((RuleSelect{.Only = {"  ", "web-scan"}}).Includes("web-scan"));
  // A list holding just a blank pattern is not an empty list: it selects nothing, where an empty
  // Only selects every rule.
  EXPECT_FALSE((RuleSelect{.Only = {"  "}}).Includes(" "));
  // An unclosed bracket is a malformed pattern, which matches nothing and raises no error.
  EXPECT_FALSE(matchRule({"[ssh"}, "ssh"));
  EXPECT_TRUE(matchRule({" ssh-? "}, "ssh-1"));
}

TEST(ReadersTest, ParseSpan) {
  struct Case {
    std::string in;
    timeutil::Duration want;
    std::string err;
  };
  // A trailing d means whole days, so "7d" is 7 * 24 = 168 hours and "2.5d" is refused. Other
  // spans go to the standard duration parser, whose error for "1w" is passed on unchanged. A blank
  // err marks a case that must succeed.
  const Case cases[] = {
      {"", {}, ""},
      {" 0 ", {}, ""},
      {"7d", 168 * kHour, ""},
      {"-1d", -24 * kHour, ""},
      {"90m", 90 * kMinute, ""},
      {"2.5d", {}, "\"2.5d\": a number of days"},
      {"xd", {}, "\"xd\": a number of days"},
      {"1w", {}, "time: unknown unit \"w\" in duration \"1w\""},
  };
  for (const auto& c : cases) {
    auto got = ParseSpan(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

TEST(ReadersTest, DelaySubjectAndPublicModes) {
  struct Case {
    std::string delay;
    timeutil::Duration want;
  };
  // Blank, unreadable and negative delays all give 15 seconds, but "0" is valid and means no
  // delay.
  for (const auto& c : std::vector<Case>{{"", 15 * kSecond}, {"soon", 15 * kSecond}, {"-1m", 15 * kSecond},
                                         {"0", {}}, {"2m", 2 * kMinute}, {"1d", 24 * kHour}}) {
    EXPECT_EQ(OwnerReports{.Delay = c.delay}.DelayOr(), c.want) << c.delay;
  }
  EXPECT_EQ(OwnerReports{.Subject = " x "}.SubjectOr(), "x");
  EXPECT_TRUE(OwnerReports{.Registries = "ON"}.RegistriesOn());
  EXPECT_FALSE(OwnerReports{.Subnets = "Off"}.SubnetsOn());
  EXPECT_EQ(OwnerReports{.Format = "text"}.FormatOr(), "text");

  EXPECT_EQ(Public{.Captcha = "on"}.CaptchaMode(), "builtin");
  EXPECT_EQ(Public{.Captcha = "off"}.CaptchaMode(), "");
  EXPECT_EQ((Public{.Captcha = "turnstile", .TurnstileSite = "a", .TurnstileSecret = "b"}).CaptchaMode(), "turnstile");
  EXPECT_EQ(Public{.Email = "off"}.EmailMode(), "");
  EXPECT_EQ(Public{.Email = "optional"}.EmailMode(), "optional");
  EXPECT_FALSE(Public{.UnblockOther = "off"}.OtherAllowed());
  EXPECT_EQ(Public{.Whitelist = "manual"}.WhitelistGrant(), "");
}

TEST(ReadersTest, ReporterIdentityFillsOnlyGaps) {
  Controller c;
  c.ConsoleURL = "https://[2001:db8::1]:8443/";
  c.Mail.From = "abuse@example.org";
  // The brackets and port are stripped from the IPv6 host. With no org or domain given, that host
  // fills both.
  EXPECT_EQ(c.ReporterIdentity(), (Identity{"2001:db8::1", "abuse@example.org", "2001:db8::1"}));
  c.Reporter = Identity{"", "", "given.example"};
  // A given domain takes precedence over the console's host and also fills the blank org.
  EXPECT_EQ(c.ReporterIdentity(), (Identity{"given.example", "abuse@example.org", "given.example"}));
  // A From without a usable address yields no contact, and with no console URL either, nothing is
  // left to fill from.
  c.Mail.From = "no address";
  c.ConsoleURL = "";
  c.Reporter = {};
  EXPECT_EQ(c.ReporterIdentity(), Identity{});
}

TEST(TablesTest, PatternsAndNames) {
  EXPECT_TRUE(HostnamePattern().MatchString("web-1.example"));
  EXPECT_FALSE(HostnamePattern().MatchString("web-.example"));
  // The pattern finds the state line inside a longer text, with quotes and a trailing comment
  // allowed.
  EXPECT_TRUE(OlderStatePattern().MatchString("a: 1\nstate: 'test' # old\n"));
  EXPECT_TRUE(ListNamePattern().MatchString("bad_nets.v2"));
  EXPECT_FALSE(ListNamePattern().MatchString("Blocked"));
  EXPECT_TRUE(EntityNamePattern().MatchString("ssh-brute"));
  // Group 1 is the unknown key's name.
  auto m = UnknownFieldPattern().FindSubmatch("line 2: field levl not found in type config.Controller");
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)[1], "levl");
  // The pattern must cover prefixed keys such as imap_password, and quoted, bare and commented
  // values.
  for (const char* line : {"  password: s3cret", "  imap_password: 'x y' # note", "  turnstile_secret: \"k\"",
                           "  detect_secret: abc"}) {
    EXPECT_TRUE(MaskedValuePattern().MatchString(line)) << line;
  }
  EXPECT_FALSE(MaskedValuePattern().MatchString("  user: someone"));
  EXPECT_EQ(SetList(kReportingSet), "agent, controller, off");
  EXPECT_EQ(MinAgentVersions().ConfigFormat.String(), "0.1.0");
  // Pins the length of the shipped list and both its ends, so adding or moving a source there
  // means updating these lines.
  EXPECT_EQ(ShippedSourceNames().size(), 31u);
  EXPECT_EQ(ShippedSourceNames().front(), "googlebot");
  EXPECT_EQ(ShippedSourceNames().back(), "carrier-nat");
}

TEST(TablesTest, SourceNames) {
  struct Case {
    std::string name;
    bool ok;
  };
  // Names run from 1 to 64 characters, may not start with a hyphen and may not hold an underscore.
  // The "source-" prefix is refused in lower case alone, so "Source-x" passes.
  const Case cases[] = {
      {"a", true}, {"My-Source-1", true}, {std::string(64, 'a'), true}, {std::string(65, 'a'), false},
      {"", false}, {"-a", false},         {"a_b", false},               {"source-x", false},
      {"Source-x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidName(c.name), c.ok) << c.name;
}

}  // namespace
}  // namespace mw::config
