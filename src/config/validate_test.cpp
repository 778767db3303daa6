// Tests of the checks of controller.yaml and their order, with the
// declarations that inherit its values.
#include <gtest/gtest.h>

#include "config/fleet.h"
#include "yaml/parse.h"

namespace mw::config {
namespace {

using Msgs = std::vector<std::string>;

// The shipped source names in the order in which the error for an unknown source lists them. The
// `sources: [nope]` case puts this text between its parentheses, so a source added, dropped or
// moved in the controller has to change here as well. Adjacent literals join into one string, so
// the line breaks are no part of it; each piece but the last has to end in a comma and a space.
const char* const kShipped =
    "googlebot, google-special-crawlers, bingbot, applebot, iboubot, ibou-search, cloudflare, "
    "seranking, ahrefs, "
    "jetpack, duckduckbot, openai-searchbot, openai-chatgpt-user, openai-gptbot, anthropic, "
    "perplexity-user, "
    "perplexitybot, duckassistbot, mistral-user, mistral-index, prestashop-cloudsync, "
    "google-user-triggered-fetchers, uptimerobot, pingdom, stripe-webhooks, fastly, semrush, "
    "private-ipv4, "
    "private-ipv6, anthropic-outbound, carrier-nat";

// A library of two packs that carry a name and nothing else, which is enough for the cases here.
// `ssh` and `web` are the names a case may give without an error; `mail` and `nope` are outside
// this library.
std::shared_ptr<const agent::config::Config> Library() {
  auto lib = std::make_shared<agent::config::Config>();
  for (const char* n : {"ssh", "web"}) {
    auto p = std::make_shared<agent::config::Pack>();
    p->Name = n;
    lib->Packs.push_back(p);
  }
  return lib;
}

// A fleet from controller.yaml text and declarations, defaulted as the
// loader does it.
Fleet Make(const std::string& controller, const std::vector<std::string>& agents = {},
           bool library = true) {
  Fleet f;
  // Without a library, Defaults stays as a new Fleet has it, and there are no pack names to
  // compare with. WithoutLibraryPacksAreOnlyCheckedForRepeats relies on this.
  if (library) f.Defaults = Library();
  auto doc = yaml::Parse(controller);
  // EXPECT and not ASSERT, because the fatal gtest macros return without a value and so do not
  // compile in a function that returns a Fleet. A text that fails to parse marks the test as
  // failed, and Make goes on with the settings untouched.
  EXPECT_TRUE(doc) << doc.error().message();
  // The second test covers a parse that succeeds but yields no document. The Controller then keeps
  // its initial values and nothing is dereferenced.
  if (doc && *doc) {
    // Decoding has to succeed for the bad values too: `level: max` or `updates: On` must get into
    // the struct as written, so that validate() is what refuses them. A case that the decoder
    // itself refuses shows up here, with its text, and not as a puzzling difference in the
    // messages later.
    Status s = yaml::DecodeStrict(**doc, f.Controller);
    EXPECT_TRUE(s) << controller << ": " << s.error().message();
  }
  f.Controller.File = "/c/controller.yaml";
  f.Controller.Line = 1;
  // Each text is one declaration and must hold at least one key, such as `agent: web1`, because it
  // is dereferenced as soon as the parse has succeeded. The fleet keeps the agents in the order of
  // the argument.
  for (size_t i = 0; i < agents.size(); ++i) {
    auto a = std::make_shared<Agent>();
    auto adoc = yaml::Parse(agents[i]);
    EXPECT_TRUE(adoc && yaml::DecodeStrict(**adoc, *a));
    // The path is built from the decoded name, so this has to come after DecodeStrict: `agent:
    // web1` becomes /c/agents/web1.yaml, the path that web1's errors are compared with.
    a->File = "/c/agents/" + a->Name + ".yaml";
    a->Line = 1;
    // The packs are handed down one declaration at a time, before the defaults. A declaration
    // without `packs` gets the controller's list, while one that writes `packs: []` stays without
    // any; DeclarationsComeAfterAndInherit depends on this difference.
    a->inheritPacks(f.Controller);
    f.Agents.push_back(a);
  }
  // Runs once the fleet is complete, so that it finds the agents in place. What a case leaves out
  // is therefore judged after defaulting, and this holds for the empty controller.yaml as well.
  f.applyDefaults();
  return f;
}

// Keeps the text of each error in the order validate() gave them and drops file and line.
// Comparing the result with a list of messages thus checks the wording, the number and the order
// at once; the tests that care about the position read File, Line or String() themselves.
Msgs Messages(const agent::config::Errors& errs) {
  Msgs out;
  for (const auto& e : errs) out.push_back(e.Msg);
  return out;
}

// One row of a table: a controller.yaml and what validate() has to say about it.
struct Case {
  // A whole controller.yaml, though often a single key; the rest is left to the defaults.
  const char* yaml;
  // The complete list of messages in their order, not just one that must occur. An empty list
  // means that the settings pass.
  Msgs want;
};

// Each row gets a fleet of its own, with the two-pack library and no agents, so nothing carries
// over from row to row and the messages are about the controller alone. EXPECT_EQ lets the table
// run on after a mismatch, and the streamed text tells which row it was.
void RunTable(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    Fleet f = Make(c.yaml);
    EXPECT_EQ(Messages(f.validate()), c.want) << c.yaml;
  }
}

TEST(ValidateControllerTest, EmptyAndFullValidSettingsPass) {
  EXPECT_EQ(Messages(Make("").validate()), Msgs{});
  // Several values here sit at the edge of what passes. sync_every and fleet_batch are at their
  // upper bounds, `Source-caps` differs from the refused `source-x` form by its capital, and delay
  // and purge are "0". `registries: ON` passes where other switches want lower case. `mine` in
  // sources is found although custom_sources defines it further down. In a raw string only YAML
  // reads the backslashes, so `"ssh-\\*"` becomes the pattern ssh-\* with an escaped star.
  Fleet f = Make(R"(
listen: {agents: "[::1]:17453", api: ":8080", api_tls: {cert: /etc/c.pem, key: /etc/k.pem}, public: ":8443"}
state: /srv/state
log_file: /var/log/moat.log
tls: {cert: /etc/tls/cert.pem, key: tls/key.pem}
level: strict
reporting: controller
lift: operator
agent_state: off
sync_every: 1h
fleet_batch: 10000
packs: [ssh, {web: {state: test, level: lenient}}]
sources: [googlebot, mine]
custom_sources:
  - {name: mine, url: "https://lists.example.com/a", urls: ["", "https://lists.example.com/b"], format: cidr-lines}
  - {name: Source-caps, urls: ["https://lists.example.com/c"]}
geoip: {source: dbip, city: on}
updates: off
console_url: https://console.example.com/some/path
public:
  unblock: on
  captcha: turnstile
  turnstile_site: site
  turnstile_secret: secret
  language: fr
  page_url: https://unblock.example.com/
  unblock_other: off
  whitelist: exempt
  show_lines: on
  show_rule: off
  mail_visitor: on
  title: anything at all
reporter: {org: Example, contact: abuse@example.com, domain: example.com}
owner_reports:
  enabled: on
  default: off
  bounces: on
  keep_sent: off
  copy_to: copies@example.com
  account: {security: none, imap_security: starttls}
  format: text
  every: 2d
  registries: ON
  registries_every: 1d
  delay: "0"
  purge: "0"
  rules: {only: ["ssh-*", "web-[a-z]?"], except: ["ssh-\\*"]}
  subnets: whatever
mail: {security: starttls, imap_security: tls}
reputation: {check: on, alert: off}
)");
  // The empty list also shows that free text is let through: title and subnets hold words that no
  // check objects to.
  EXPECT_EQ(Messages(f.validate()), Msgs{});
}

// One case per step of the service, fleet and source settings, each
// failing that step alone, with its neighbours that pass.
TEST(ValidateControllerTest, ServiceFleetAndSourceSteps) {
  // The level names as the message lists them. The table needs them for `level: max` alone, but
  // web1's error in DeclarationsComeAfterAndInherit spells out the same list, so a new level
  // changes both places.
  const std::string levels = "instant, lenient, standard, strict";
  // Rows with several messages pin the order inside a step. Two entries named `-x` give the name
  // error twice and no repeat, so an unusable name is not remembered. Two named `googlebot` give
  // shipped, twice, shipped: the first is remembered although it is refused, and for the second
  // the repeat is reported before the clash. With `packs: [mail, mail]` the repeat comes last,
  // after both unknown names. Durations are printed in normal form and not as written: `61m`
  // appears as 1h1m0s.
  RunTable({
      {"level: max", {"level \"max\" is not one of: " + levels}},
      {"reporting: mail", {"reporting \"mail\" is not one of: agent, controller, off"}},
      {"lift: root", {"lift \"root\" is not one of: admin, owners"}},
      {"lift: operator", {}},
      {"lift: admin", {}},
      {"state: var/lib/moat", {"state \"var/lib/moat\" must be an absolute path"}},
      {"log_file: moat.log", {"log_file \"moat.log\" must be absolute"}},
      {"listen: {api: localhost}", {"listen.api \"localhost\": write host:port"}},
      {"listen: {api: \"127.0.0.1:\"}", {"listen.api \"127.0.0.1:\": no port"}},
      {"listen: {api: \"127.0.0.1:http\"}",
       {"listen.api \"127.0.0.1:http\": port \"http\" is not a number"}},
      {"listen: {api: \"[::1]:-1\"}", {"listen.api \"[::1]:-1\": port \"-1\" is not a number"}},
      {"listen: {agents: \"h:99999\"}", {}},
      {"listen: {agents: x, api: y}",
       {"listen.agents \"x\": write host:port", "listen.api \"y\": write host:port"}},
      // custom_sources, step by step.
      {"custom_sources: [{name: a, url: \"https://x.example/a\"}, {name: a, url: "
       "\"https://x.example/b\"}]",
       {"custom_sources: \"a\" is named twice"}},
      {"custom_sources: [{name: source-x, url: \"https://x.example/\"}]",
       {"custom_sources: \"source-x\" is not a usable name (letters, digits, dashes)"}},
      {"custom_sources: [{name: \"-x\", url: \"https://x.example/\"}, {name: \"-x\", url: "
       "\"https://x.example/\"}]",
       {"custom_sources: \"-x\" is not a usable name (letters, digits, dashes)",
        "custom_sources: \"-x\" is not a usable name (letters, digits, dashes)"}},
      {"custom_sources: [{name: Source-x, url: \"https://x.example/\"}]", {}},
      {"custom_sources: [{name: googlebot, url: \"https://x.example/\"}]",
       {"custom_sources: \"googlebot\" is a source the controller ships — pick another name"}},
      {"custom_sources: [{name: googlebot, url: \"https://x.example/\"}, {name: googlebot, url: "
       "\"https://x.example/\"}]",
       {"custom_sources: \"googlebot\" is a source the controller ships — pick another name",
        "custom_sources: \"googlebot\" is named twice",
        "custom_sources: \"googlebot\" is a source the controller ships — pick another name"}},
      {"custom_sources: [{name: a}]", {"custom_sources: \"a\" has no url"}},
      {"custom_sources: [{name: a, urls: [\"\"]}]", {}},
      {"custom_sources: [{name: a, url: \"http://x.example/\", urls: [\"\", \"ftp://y\", "
       "\"https://z.example/\"]}]",
       {"custom_sources: \"a\": url \"http://x.example/\" must be https:// (a list fetched in the "
        "clear exempts "
        "addresses fleet-wide on a stranger's word)",
        "custom_sources: \"a\": url \"ftp://y\" must be https:// (a list fetched in the clear "
        "exempts addresses "
        "fleet-wide on a stranger's word)"}},
      {"custom_sources: [{name: a, url: \"https://x.example/\", format: csv}]",
       {"custom_sources: \"a\": format \"csv\" — lines, cidr-lines, json-prefixes or "
        "ips-anywhere"}},
      // sources: custom first, then shipped.
      {"sources: [googlebot, carrier-nat]", {}},
      {"sources: [mine]\ncustom_sources: [{name: mine, url: \"https://x.example/\"}]", {}},
      {"sources: [nope]",
       {std::string("sources: \"nope\" is not a source this controller knows (") + kShipped + ")"}},
      // packs.
      {"packs: [ssh, web]", {}},
      {"packs: [ssh, ssh]", {"packs names \"ssh\" twice"}},
      {"packs: [mail]",
       {"packs names \"mail\", which is not a pack of this tree (packs/<name>.yaml)"}},
      {"packs: [mail, mail]",
       {"packs names \"mail\", which is not a pack of this tree (packs/<name>.yaml)",
        "packs names \"mail\", which is not a pack of this tree (packs/<name>.yaml)",
        "packs names \"mail\" twice"}},
      {"packs: [{ssh: {state: off, level: max}}]", {}},  // judged under each declaration
      {"listen: {api_tls: {cert: /c.pem}}", {"listen.api_tls: give both cert and key, or neither"}},
      {"listen: {api_tls: {key: /k.pem}}", {"listen.api_tls: give both cert and key, or neither"}},
      // sync_every and fleet_batch bounds.
      {"sync_every: 4s", {"sync_every 4s: between 5s and 1h"}},
      {"sync_every: 5s", {}},
      {"sync_every: 1h", {}},
      {"sync_every: 61m", {"sync_every 1h1m0s: between 5s and 1h"}},
      {"fleet_batch: -5", {"fleet_batch -5: between 10 and 10000"}},
      {"fleet_batch: 9", {"fleet_batch 9: between 10 and 10000"}},
      {"fleet_batch: 10", {}},
      {"fleet_batch: 10001", {"fleet_batch 10001: between 10 and 10000"}},
      {"agent_state: paused",
       {"agent_state \"paused\": what a machine does when nobody has written a declaration for it "
        "— detect-only, "
        "off, on, test"}},
      {"agent_state: detect-only", {}},
      {"updates: \"yes\"", {"updates: \"yes\" — on or off"}},
      {"updates: On", {"updates: \"On\" — on or off"}},
      {"updates: on", {}},
      // geo databases.
      {"geoip: {source: maxmind}",
       {"geoip.source \"maxmind\": the only fetched source is dbip; or point country/asn at files "
        "of your own"}},
      {"geoip: {source: dbip, country: /g/c.mmdb}",
       {"geoip: either a source the controller fetches, or files of your own — not both"}},
      {"geoip: {source: dbip, asn: /g/a.mmdb}",
       {"geoip: either a source the controller fetches, or files of your own — not both"}},
      {"geoip: {country: g/c.mmdb, asn: g/a.mmdb}",
       {"geoip.country \"g/c.mmdb\" must be an absolute path",
        "geoip.asn \"g/a.mmdb\" must be an absolute path"}},
      {"geoip: {country: /g/c.mmdb, asn: /g/a.mmdb, city: /g/city.mmdb}", {}},
      {"geoip: {country: /g/c.mmdb, city: on}",
       {"geoip.city: \"on\" with source dbip, or the absolute path of a city database with files "
        "of your own"}},
      {"geoip: {city: g/city.mmdb}",
       {"geoip.city: \"on\" with source dbip, or the absolute path of a city database with files "
        "of your own"}},
      {"geoip: {city: \"off\"}", {}},
      {"geoip: {city: \"no\"}", {}},
      {"geoip: {source: dbip, city: g/city.mmdb}", {}},
      // tls: one error at most.
      {"tls: {cert: /t/c.pem}", {"tls: cert and key go together"}},
      {"tls: {key: /t/k.pem, off: true}", {"tls: cert and key go together"}},
      {"tls: {cert: /t/c.pem, key: /t/k.pem, off: true}",
       {"tls: off and a certificate — one or the other"}},
      {"tls: {cert: t/c.pem, key: t/k.pem}", {"tls.cert \"t/c.pem\" must be absolute"}},
      {"tls: {cert: /t/c.pem, key: t/k.pem}", {}},
      {"tls: {off: true}", {}},
  });
}

// One case per step of the public page, reporting and mail settings.
TEST(ValidateControllerTest, PublicReportingAndMailSteps) {
  RunTable({
      {"public: {unblock: \"yes\"}", {"public.unblock: \"yes\" — on or off"}},
      {"public: {unblock: On}", {"public.unblock: \"On\" — on or off"}},
      {"public: {page_url: unblock.example.com}",
       {"public.page_url: \"unblock.example.com\" — an absolute address, like "
        "https://unblock.example.com/"}},
      {"public: {page_url: \"https://\"}",
       {"public.page_url: \"https://\" — an absolute address, like https://unblock.example.com/"}},
      {"console_url: console.example.com",
       {"console_url: \"console.example.com\" — an absolute address, like "
        "https://moatwarden.example.com/"}},
      {"console_url: \"http://h:8080/any/path?x=1\"", {}},
      {"reputation: {check: \"yes\", alert: ON}",
       {"reputation.check: \"yes\" — on or off", "reputation.alert: \"ON\" — on or off"}},
      {"owner_reports: {enabled: ON, default: x, bounces: \"1\", keep_sent: Off}",
       {"owner_reports.enabled: \"ON\" — on or off", "owner_reports.default: \"x\" — on or off",
        "owner_reports.bounces: \"1\" — on or off",
        "owner_reports.keep_sent: \"Off\" — on or off"}},
      {"owner_reports: {copy_to: \"a@example.com, b@example.com\"}",
       {"owner_reports.copy_to: \"a@example.com, b@example.com\" — one e-mail address"}},
      {"owner_reports: {copy_to: \"a@example.com;b@example.com\"}",
       {"owner_reports.copy_to: \"a@example.com;b@example.com\" — one e-mail address"}},
      {"owner_reports: {copy_to: \"Desk <a@example.com>\"}",
       {"owner_reports.copy_to: \"Desk <a@example.com>\" — one e-mail address"}},
      {"owner_reports: {copy_to: nobody}",
       {"owner_reports.copy_to: \"nobody\" — one e-mail address"}},
      {"owner_reports: {copy_to: a@example.com}", {}},
      {"mail: {imap_security: none}", {"mail.imap_security: \"none\" — tls or starttls"}},
      {"owner_reports: {account: {security: none}}", {}},
      {"owner_reports: {account: {security: ssl}}",
       {"owner_reports.account.security: \"ssl\" — tls, starttls or none"}},
      {"owner_reports: {account: {imap_security: none}}",
       {"owner_reports.account.imap_security: \"none\" — tls or starttls"}},
      {"owner_reports: {format: html}", {"owner_reports.format: \"html\" — xarf or text"}},
      {"owner_reports: {format: xarf}", {}},
      // spans.
      {"owner_reports: {every: \"0\"}",
       {"owner_reports.every: \"0\" — a duration of five seconds or more (10s, 10m)"}},
      {"owner_reports: {every: 4s}",
       {"owner_reports.every: \"4s\" — a duration of five seconds or more (10s, 10m)"}},
      {"owner_reports: {every: soon}",
       {"owner_reports.every: \"soon\" — a duration of five seconds or more (10s, 10m)"}},
      {"owner_reports: {every: 5s}", {}},
      {"owner_reports: {every: 2d}", {}},
      {"owner_reports: {registries: maybe}", {"owner_reports.registries: \"maybe\" — on or off"}},
      {"owner_reports: {registries: Off}", {}},
      {"owner_reports: {registries_every: 30m}",
       {"owner_reports.registries_every: \"30m\" — a duration of an hour or more (1d, 7d)"}},
      {"owner_reports: {registries_every: \"0\"}",
       {"owner_reports.registries_every: \"0\" — a duration of an hour or more (1d, 7d)"}},
      {"owner_reports: {registries_every: 1h}", {}},
      {"owner_reports: {delay: 25h}",
       {"owner_reports.delay: \"25h\" — a duration up to a day (3m, 15m), or 0"}},
      {"owner_reports: {delay: 2d}",
       {"owner_reports.delay: \"2d\" — a duration up to a day (3m, 15m), or 0"}},
      {"owner_reports: {delay: xd}",
       {"owner_reports.delay: \"xd\" — a duration up to a day (3m, 15m), or 0"}},
      {"owner_reports: {delay: 24h}", {}},
      {"owner_reports: {delay: -5m}", {}},
      {"owner_reports: {purge: 30m}",
       {"owner_reports.purge: \"30m\" — a duration of an hour or more (7d, 30d), or 0"}},
      {"owner_reports: {purge: -2h}",
       {"owner_reports.purge: \"-2h\" — a duration of an hour or more (7d, 30d), or 0"}},
      {"owner_reports: {purge: 7d}", {}},
      {"owner_reports: {rules: {only: [\"ssh-*\", \"[abc\"], except: [\"web-\\\\\"]}}",
       {"owner_reports.rules: \"[abc\" — a rule name or a pattern (ssh-*)",
        "owner_reports.rules: \"web-\\\\\" — a rule name or a pattern (ssh-*)"}},
      {"reporter: {contact: abuse}",
       {"reporter.contact: \"abuse\" — an e-mail address, like abuse@example.com"}},
      {"reporter: {contact: \"<abuse@example.com>\"}",
       {"reporter.contact: \"<abuse@example.com>\" — an e-mail address, like abuse@example.com"}},
      {"reporter: {domain: \"example.com:25\"}",
       {"reporter.domain: \"example.com:25\" — a domain name, like example.com"}},
      {"reporter: {domain: example.com/abuse}",
       {"reporter.domain: \"example.com/abuse\" — a domain name, like example.com"}},
      {"reporter: {domain: example.org}", {}},
      {"public: {unblock_other: \"no\"}", {"public.unblock_other: \"no\" — on or off"}},
      {"public: {whitelist: auto}", {"public.whitelist: \"auto\" — manual, lift or exempt"}},
      {"public: {whitelist: manual}", {}},
      {"public: {captcha: recaptcha}",
       {"public.captcha: \"recaptcha\" — off, builtin or turnstile"}},
      {"public: {captcha: on}", {}},
      {"public: {captcha: builtin}", {}},
      {"public: {captcha: turnstile, turnstile_site: s}",
       {"public.captcha: turnstile needs turnstile_site and turnstile_secret"}},
      {"public: {captcha: turnstile, turnstile_secret: s}",
       {"public.captcha: turnstile needs turnstile_site and turnstile_secret"}},
      {"public: {captcha: turnstile}",
       {"public.captcha: turnstile needs turnstile_site and turnstile_secret"}},
      {"public: {captcha: Turnstile}",
       {"public.captcha: \"Turnstile\" — off, builtin or turnstile"}},
      {"public: {language: de}", {"public.language: \"de\" — auto, en or fr"}},
      {"public: {language: auto}", {}},
      {"public: {show_lines: \"true\", show_rule: \"1\", mail_visitor: \"no\"}",
       {"public.show_lines: \"true\" — on or off", "public.show_rule: \"1\" — on or off",
        "public.mail_visitor: \"no\" — on or off"}},
      {"mail: {security: ssl}", {"mail.security: \"ssl\" — tls, starttls or none"}},
      {"mail: {security: none}", {}},
  });
}

// Every step failing at once comes out in the one fixed order, each error
// at controller.yaml's file and line.
TEST(ValidateControllerTest, StepOrder) {
  // The keys stand largely in reverse of the order expected below, inside public and owner_reports
  // too, so errors that merely followed the text would fail the test. geoip is bad in three ways
  // at once, with an unknown source, a source next to a file, and a relative path, and gives three
  // messages.
  Fleet f = Make(R"(
tls: {cert: /c.pem}
geoip: {source: maxmind, country: c.mmdb}
updates: "1"
agent_state: gone
fleet_batch: 1
sync_every: 1s
mail: {security: x, imap_security: x}
public: {mail_visitor: x, show_rule: x, show_lines: x, language: x, captcha: turnstile, whitelist: x,
         unblock_other: x, page_url: x, unblock: x}
reporter: {domain: "a b", contact: x}
owner_reports: {rules: {only: ["["]}, purge: 1m, delay: 2d, registries_every: 1m, registries: x, every: 1s,
                format: x, account: {imap_security: x, security: x}, copy_to: x, keep_sent: x, enabled: x}
reputation: {alert: x, check: x}
console_url: x
listen: {api_tls: {key: /k.pem}, api: x, agents: x}
packs: [nope]
sources: [nope]
custom_sources: [{name: a}]
log_file: x
state: x
lift: x
reporting: x
level: x
)");
  agent::config::Errors errs = f.validate();
  std::vector<std::string> heads;
  // Nested settings have to carry the controller's position as well, so the check runs on each
  // error and not just on the first.
  for (const auto& e : errs) {
    EXPECT_EQ(e.File, "/c/controller.yaml");
    EXPECT_EQ(e.Line, 1);
    // The name of the setting ends at the first space or colon, whichever comes first: `level "x"
    // is ...` gives level and `updates: "1" ...` gives updates. find_first_of takes its argument
    // as a set of characters, not as a string to find. The wording is left to the tables, so a
    // reworded message does not disturb this test as long as it starts with the name.
    heads.push_back(e.Msg.substr(0, e.Msg.find_first_of(" :")));
  }
  // The numbers count steps of the check, not entries: listen.agents and listen.api share a step,
  // so the 9 stands at the tenth entry. The settings of one section need not be neighbours:
  // mail.imap_security is judged at 17, among the owner_reports, and mail.security only at 37. The
  // extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(heads, (Msgs{
                       "level",  // 1
                       "reporting",
                       "lift",
                       "state",
                       "log_file",  // 5
                       "listen.agents",
                       "listen.api",
                       "custom_sources",
                       "sources",
                       "public.unblock",  // 9
                       "packs",
                       "listen.api_tls",
                       "public.page_url",
                       "console_url",
                       "reputation.check",  // 14
                       "reputation.alert",
                       "owner_reports.enabled",
                       "owner_reports.keep_sent",
                       "owner_reports.copy_to",
                       "mail.imap_security",  // 17
                       "owner_reports.account.security",
                       "owner_reports.account.imap_security",
                       "owner_reports.format",
                       "owner_reports.every",
                       "owner_reports.registries",  // 22
                       "owner_reports.registries_every",
                       "owner_reports.delay",
                       "owner_reports.purge",
                       "owner_reports.rules",
                       "reporter.contact",  // 27
                       "reporter.domain",
                       "public.unblock_other",
                       "public.whitelist",
                       "public.captcha",  // 32
                       "public.language",
                       "public.show_lines",
                       "public.show_rule",
                       "public.mail_visitor",
                       "mail.security",  // 37
                       "sync_every",
                       "fleet_batch",
                       "agent_state",
                       "updates",
                       "geoip.source",  // 42
                       "geoip",
                       "geoip.country",  // 44; 45 needs no source
                       "tls",            // 46
                   }));
}

// With a library, a repeated unknown name gives three messages, as the row `packs: [mail, mail]`
// shows. Without one only the repeat is left, because finding it takes nothing but the list
// itself.
TEST(ValidateControllerTest, WithoutLibraryPacksAreOnlyCheckedForRepeats) {
  Fleet f = Make("packs: [nope, nope]", {}, /*library=*/false);
  EXPECT_EQ(Messages(f.validate()), Msgs{"packs names \"nope\" twice"});
}

// The declarations follow the controller's steps and judge inherited values
// under their own names.
TEST(ValidateControllerTest, DeclarationsComeAfterAndInherit) {
  // web1 sets nothing but its name and takes over level, agent_state and packs; web2 sets all
  // three itself, `packs: []` included, and must come out without errors. `off` is valid as the
  // controller's agent_state, yet refused as web1's state. The pack's `state: off` is passed over
  // in the controller and reported under web1. `level: max` is wrong in both places and so is
  // reported twice.
  Fleet f = Make("level: max\nagent_state: \"off\"\npacks: [{ssh: {state: off}}]\n",
                 {"agent: web1\n", "agent: web2\nlevel: lenient\nstate: on\npacks: []\n"});
  agent::config::Errors errs = f.validate();
  std::vector<std::string> got;
  // String() puts file and line before the message, so the comparison shows where an inherited
  // value is blamed: in the controller if it is wrong there, and again in the declaration that
  // took it over.
  for (const auto& e : errs) got.push_back(e.String());
  EXPECT_EQ(
      got,
      (Msgs{
          "/c/controller.yaml:1: level \"max\" is not one of: instant, lenient, standard, strict",
          "/c/agents/web1.yaml:1: agent web1: level \"max\" is not one of: instant, lenient, "
          "standard, "
          "strict",
          "/c/agents/web1.yaml:1: agent web1: state \"off\" is not one of: detect-only, on, test",
          "/c/agents/web1.yaml:1: agent web1: pack ssh: state \"off\" — on or test (off: do not "
          "give the "
          "pack)",
      }));
}

// An IPv6 address is full of colons, so only the last one can separate the port. The brackets stay
// in Host, and Port stays text, which leaves the test for a number to the caller.
TEST(SplitHostPortTest, CutsAtTheLastColon) {
  auto hp = splitHostPort("[::1]:17454");
  // ASSERT ends the test here on a failure, because the lines below dereference hp.
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->Host, "[::1]");
  EXPECT_EQ(hp->Port, "17454");
  // An empty host is a result and not a failure; the listen settings are given such addresses too,
  // `:8080` among them.
  hp = splitHostPort(":17453");
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->Host, "");
  EXPECT_EQ(hp->Port, "17453");
}

}  // namespace
}  // namespace mw::config
