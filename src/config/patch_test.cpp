// The patches of controller.yaml, secrets.yaml and the declarations: a
// table per patch of short inputs and exact outputs, and what yaml.v3 reads
// in the outputs.
#include "config/patch.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "yaml/testutil.h"

namespace mw::config {
namespace {

namespace ac = agent::config;

// The cases hand over the contents beside this path, so for them it matters only as the text in
// front of the expected errors.
const std::string kPath = "/etc/moatwarden/controller/controller.yaml";

// One row of the table: `in` goes through the patch and must give `out` byte for byte, so spacing,
// quoting, comments and key order are all checked.
struct ControllerCase {
  const char* what;
  // No value stands for a missing file, which is not the same as an empty one: the first must give
  // the open error, "" must give "not a mapping".
  std::optional<std::string> in;
  ControllerPatch patch;
  std::string out;  // or "ERR " and the error
};

// Folds success and failure into one string, so a single comparison serves both kinds of row, and
// an unexpected error shows its text in the failure output.
std::string Patched(const ControllerCase& c) {
  auto r = PatchController(kPath, c.in, c.patch);
  return r ? *r : "ERR " + r.error().message();
}

// Starts from a default patch and lets `f` set a few fields. Whatever `f` leaves alone stays
// absent, so a row shows just the edit it is about and any other change in the output is a
// failure.
ControllerPatch With(const std::function<void(ControllerPatch&)>& f) {
  ControllerPatch p;
  f(p);
  return p;
}

TEST(PatchController, Cases) {
  // Shared by the owner_reports row below. It mixes values that must be written with values that
  // must be left out, so the expected block is much shorter than what is set here.
  OwnerReports reports;
  // The blanks around a text go: this is written as `enabled: on`.
  reports.Enabled = " on ";
  // A zero limit is left out, while the 2 on the next line is written as `per_network: 2`. The
  // block is rebuilt, so the old `daily_limit: 9` of the input does not survive either.
  reports.DailyLimit = 0;
  reports.PerNetwork = 2;
  reports.Account.SMTP = "smtp.example.org:587";
  // Blank once trimmed, so no password key appears. The From address set next must not appear
  // either: the expected account holds smtp alone.
  reports.Account.Password = "  ";
  reports.Account.From = "never@written";
  // Trimmed item by item, and the empty item is dropped, which leaves the one entry `ssh`.
  reports.Rules.Except = {" ssh ", ""};
  // Given as ssh, db, blank; written as db, ssh. The texts come out in key order and trimmed, and
  // the one that is all blanks loses its entry.
  reports.RuleTexts = {{"ssh", " guessed passwords "}, {"db", "x"}, {"blank", " "}};
  // The indent of the second line belongs to the text and must be kept on top of the block's own
  // indent, while the blanks and tab after Bye go. With no newline at the end, the literal block
  // is opened with `|-`.
  reports.Template = "Hello {ip}\n  indented\nBye  \t";
  const ControllerCase cases[] = {
      {"a key new to the file goes last", "a: 1\n", With([](auto& p) { p.AgentState = "test"; }),
       "a: 1\nagent_state: test\n"},
      {"an empty text removes the pair and its comments",
       "a: 1\n# state\nagent_state: on # x\nb: 2\n", With([](auto& p) { p.AgentState = ""; }),
       "a: 1\nb: 2\n"},
      {"fleet_batch is an integer, sync_every a text", "a: 1\n", With([](auto& p) {
         // Set before SyncEvery but written after it: the order of new keys comes from the
         // patching, not from the order of assignment.
         p.FleetBatch = "500";
         p.SyncEvery = "30s";
       }),
       "a: 1\nsync_every: 30s\nfleet_batch: 500\n"},
      {"a fleet_batch that is no number stays a text for the loader to refuse", "a: 1\n",
       With([](auto& p) { p.FleetBatch = "many"; }), "a: 1\nfleet_batch: many\n"},
      {"sources: no second copy, in place", "sources: [a] # on\nx: 1\n", With([](auto& p) {
         // `a` is already listed, so only `b` is appended. The list keeps its one-line form, its
         // place and its line comment.
         p.EnableSources = {"a", "b"};
       }),
       "sources: [a, b] # on\nx: 1\n"},
      {"sources: the last one out removes the key", "sources: [a]\nx: 1\n",
       With([](auto& p) { p.DisableSources = {"a"}; }), "x: 1\n"},
      {"sources: enabled on a file without", "x: 1\n", With([](auto& p) {
         // The names are written in the order given, not sorted.
         p.EnableSources = {"b", "a"};
       }),
       "x: 1\nsources: [b, a]\n"},
      {"dropping the last custom source",
       "sources: [mine, other]\ncustom_sources:\n  - name: mine\n    url: https://x.example/list\n",
       With([](auto& p) { p.DropCustomSource = "mine"; }), "sources: [other]\n"},
      {"a custom source replacing its namesake goes last",
       "custom_sources:\n  - name: a\n    url: https://a.example/\n  - name: b\n    url: "
       "https://b.example/\n",
       With([](auto& p) {
         // `lines` is the format that goes unwritten, and a single address is written under `url`.
         // The old entry `a` is taken out and the new one appended, so the list goes from a, b to
         // b, a.
         p.CustomSource = CustomSource{"a", "", {"https://a.example/1"}, "lines", "ours"};
         p.EnableSources = {"a"};
       }),
       "custom_sources:\n  - name: b\n    url: https://b.example/\n  - name: a\n    url: "
       "https://a.example/1\n"
       "    note: ours\nsources: [a]\n"},
      {"two addresses are urls, a format other than lines is written", "x: 1\n", With([](auto& p) {
         p.CustomSource = CustomSource{"c", "", {"https://c/1", "https://c/2"}, "cidr-lines", ""};
       }),
       "x: 1\ncustom_sources:\n  - name: c\n    urls: ['https://c/1', 'https://c/2']\n    format: "
       "cidr-lines\n"},
      {"a scope of the whole fleet removes the entry, the last one sources_on",
       "sources_on:\n  googlebot: [web1]\nx: 1\n", With([](auto& p) {
         // With no exceptions the entry has nothing to say, so googlebot is removed. That leaves
         // sources_on empty, and the key goes with it.
         p.SourceOn = SourceScope{"googlebot", Scope{.Fleet = true}};
       }),
       "x: 1\n"},
      {"the fleet with an exception", "x: 1\n", With([](auto& p) {
         // An exception makes the entry necessary: the fleet is written first, then each excepted
         // host with the prefix `except:`.
         p.SourceOn = SourceScope{"googlebot", Scope{.Fleet = true, .Except = {"web1"}}};
       }),
       "x: 1\nsources_on:\n  googlebot: [fleet, 'except:web1']\n"},
      {"abuseipdb rebuilt at the end", "abuseipdb: # old\n  rules:\n    only: [ssh]\nx: 1\n",
       With([](auto& p) {
         // The block is replaced rather than merged: the old `only` list and the comment on the
         // key vanish, and the block moves from the top of the file to its end. The names keep the
         // given order.
         p.AbuseIPDBExcept = std::vector<std::string>{"ssh-root", "mail"};
       }),
       "x: 1\nabuseipdb:\n  rules:\n    except: [ssh-root, mail]\n"},
      {"an empty abuseipdb list removes the block", "abuseipdb:\n  rules:\n    only: [ssh]\nx: 1\n",
       With([](auto& p) { p.AbuseIPDBExcept = std::vector<std::string>{}; }), "x: 1\n"},
      {"owner_reports rebuilt", "owner_reports:\n  enabled: off\n  daily_limit: 9\nx: 1\n",
       With([&](auto& p) { p.OwnerReports = reports; }),
       "x: 1\nowner_reports:\n  enabled: on\n  per_network: 2\n  account:\n    smtp: "
       "smtp.example.org:587\n"
       "  rules:\n    except:\n      - ssh\n  rule_texts:\n    db: x\n    ssh: guessed passwords\n"
       "  template: |-\n    Hello {ip}\n      indented\n    Bye\n"},
      {"owner_reports with nothing to write goes", "owner_reports:\n  enabled: on\nx: 1\n",
       With([](auto& p) { p.OwnerReports = OwnerReports{}; }), "x: 1\n"},
      {"reporter rebuilt from trimmed texts", "reporter: {org: Old}\nx: 1\n", With([](auto& p) {
         // The middle text is empty and gets no key. The old org must not linger, since the whole
         // block is made anew from these three texts.
         p.ReporterBlock = Identity{" Example ", "", "example.org"};
       }),
       "x: 1\nreporter:\n  org: Example\n  domain: example.org\n"},
      {"public: an integer, a comma list, a text", "public:\n  unblock: on\n", With([](auto& p) {
         // Only whitelist_after is written as a bare integer. notify_requests is split at the
         // commas and its blank part dropped, so "alice, ,bob" gives two names. The new keys
         // follow the existing `unblock` in byte order: notify_requests, title, whitelist_after.
         p.Public = {
             {"whitelist_after", "3"}, {"notify_requests", "alice, ,bob"}, {"title", "Blocked?"}};
       }),
       "public:\n  unblock: on\n  notify_requests: [alice, bob]\n  title: Blocked?\n  "
       "whitelist_after: 3\n"},
      {"a section emptied goes", "public:\n  unblock: on\n  title: x\ny: 1\n", With([](auto& p) {
         p.Public = {{"unblock", ""}, {"title", ""}};
       }),
       "y: 1\n"},
      {"geoip stays when emptied", "geoip:\n  source: dbip\n", With([](auto& p) {
         p.GeoIP = {{"source", ""}};
       }),
       "geoip: {}\n"},
      {"listen made at the end", "x: 1\n", With([](auto& p) {
         p.Listen = {{"public", ":8080"}};
       }),
       "x: 1\nlisten:\n  public: :8080\n"},
      {"reputation: alert_above an integer, notify a list", "x: 1\n", With([](auto& p) {
         // These two keys have forms of their own: "80" becomes an integer, and even a single name
         // becomes a list.
         p.Reputation = {{"alert_above", "80"}, {"notify", "root"}};
       }),
       "x: 1\nreputation:\n  alert_above: 80\n  notify: [root]\n"},
      {"sections appended in the fixed order", "x: 1\n", With([](auto& p) {
         // Assigned in nearly the reverse of the expected order, to show that the assignments do
         // not decide it.
         p.Retention = {{"hits", "30d"}};
         p.Mail = {{"smtp", "mx:25"}};
         // Unlike whitelist_after or alert_above this stays a text, so it must come out quoted: a
         // bare 64 would be read back as an integer.
         p.IPv6 = {{"widen_to", "64"}};
         p.ConsoleURL = "https://console.example";
         p.ConsoleSession = "8h";
       }),
       "x: 1\nconsole_session: 8h\nconsole_url: https://console.example\nipv6:\n  widen_to: "
       "\"64\"\n"
       "mail:\n  smtp: mx:25\nretention:\n  hits: 30d\n"},
      {"no field: the writer's layout", "a:   1   # c\nb: [x,y]\n", ControllerPatch{},
       "a: 1 # c\nb: [x, y]\n"},
      {"no controller.yaml", std::nullopt, ControllerPatch{},
       "ERR open " + kPath + ": no such file or directory"},
      {"an empty one", "", ControllerPatch{}, "ERR " + kPath + ": not a mapping"},
      {"a list", "- a\n", ControllerPatch{}, "ERR " + kPath + ": not a mapping"},
      {"not YAML", "a: [\n", ControllerPatch{},
       "ERR " + kPath + ": yaml: line 2, column 1: flow sequence without a closing bracket"},
      {"two documents", "a: 1\n---\nb: 2\n", ControllerPatch{},
       "ERR " + kPath + ": one document per file"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports each failing row by its
  // `what`.
  for (const ControllerCase& c : cases) EXPECT_EQ(Patched(c), c.out) << c.what;
}

TEST(PatchSecrets, Cases) {
  const std::string path = "/etc/moatwarden/controller/secrets.yaml";
  // The values in a row after `in` are key, daily_limit, enabled, in that order. No value leaves
  // the entry alone, which differs from the empty text that removes it: with key "" the row keeps
  // daily_limit and enabled and loses just the key.
  struct Case {
    const char* what;
    std::optional<std::string> in;
    std::optional<std::string> key, daily;
    std::optional<bool> enabled;
    std::string out;
  };
  const Case cases[] = {
      {"no file: made with the key", std::nullopt, "k3y", std::nullopt, std::nullopt,
       "abuseipdb:\n    key: k3y\n"},
      {"comments only and enabled false", "# nothing yet\n", std::nullopt, std::nullopt, false,
       "abuseipdb:\n    enabled: false\n"},
      {"enabled true removes enabled: false", "abuseipdb:\n  key: k\n  enabled: false\n",
       std::nullopt, std::nullopt, true, "abuseipdb:\n    key: k\n"},
      {"enabled true without it: the layout only", "abuseipdb:\n  key:   k\n", std::nullopt,
       std::nullopt, true, "abuseipdb:\n    key: k\n"},
      {"an empty key removes it alone",
       "abuseipdb:\n  key: k\n  daily_limit: auto\n  enabled: false\n", "", std::nullopt,
       std::nullopt, "abuseipdb:\n    daily_limit: auto\n    enabled: false\n"},
      {"a number is written quoted, auto plain", "abuseipdb: {key: k}\n", std::nullopt, "250",
       std::nullopt, "abuseipdb: {key: k, daily_limit: \"250\"}\n"},
      {"auto", "x: 1\n", std::nullopt, "auto", std::nullopt,
       "x: 1\nabuseipdb:\n    daily_limit: auto\n"},
      {"a scalar becomes a mapping where it stood", "# provider\nabuseipdb: none # lc\nother: 1\n",
       "k", std::nullopt, std::nullopt, "# provider\nabuseipdb: # lc\n    key: k\nother: 1\n"},
      {"other keys stay, indented four",
       "# mail\nsmtp:\n  password: x # pw\nabuseipdb:\n  key: old\n", "new", std::nullopt,
       std::nullopt, "# mail\nsmtp:\n    password: x # pw\nabuseipdb:\n    key: new\n"},
      {"a list is replaced by a mapping", "- a\n", "k", std::nullopt, std::nullopt,
       "abuseipdb:\n    key: k\n"},
      {"not YAML", "a: [\n", "k", std::nullopt, std::nullopt,
       "ERR " + path + ": yaml: line 2, column 1: flow sequence without a closing bracket"},
  };
  for (const Case& c : cases) {
    // No file and a top-level list are both accepted here, where PatchController refuses them, so
    // among these rows only unreadable YAML gives an error.
    auto r = PatchSecrets(path, c.in, c.key, c.daily, c.enabled);
    EXPECT_EQ(r ? *r : "ERR " + r.error().message(), c.out) << c.what;
  }
}

TEST(PatchDeclaration, HostsAndPaths) {
  // Upper case, a hyphen at either end, an empty label, an underscore, an empty name and slashes.
  // The slashes matter most: "../x" joined to the directory would give /conf/agents/../x.yaml,
  // which is a file outside agents/.
  for (const char* bad : {"Web1", "-web", "web-", "a..b", "a_b", "", "../x", "a/b"}) {
    auto p = DeclarationPath("/conf", bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(p.error().message(), Sprintf("%q is not a hostname", bad));
    // The path is well formed and only the host is bad, so this shows that PatchDeclaration checks
    // the host itself and does not count on DeclarationPath having been called first.
    auto r = PatchDeclaration("/conf/agents/x.yaml", bad, std::nullopt, DeclarationPatch{});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), Sprintf("%q is not a hostname", bad));
  }
  // A slash at the end of the directory is not doubled, and dots between labels are allowed. On an
  // error, "?" takes the place of the path and the comparison fails.
  EXPECT_EQ(DeclarationPath("/conf/", "web1.example.org").value_or("?"),
            "/conf/agents/web1.example.org.yaml");
  EXPECT_EQ(ControllerPath("/conf"), "/conf/controller.yaml");
  EXPECT_EQ(SecretsPath("/conf"), "/conf/secrets.yaml");
}

TEST(PatchDeclaration, Cases) {
  const std::string path = "/conf/agents/web1.yaml";
  struct Case {
    const char* what;
    std::optional<std::string> in;
    std::function<void(DeclarationPatch&)> patch;
    std::string out;
  };
  // Builds a LogInput for the rows below. Its `path` is the log file, not the declaration's path
  // above.
  auto log = [](std::string path, std::string category, std::vector<uint16_t> ports,
                std::string attribution = "") {
    ac::LogInput in;
    in.Path = std::move(path);
    in.Category = std::move(category);
    in.Ports = std::move(ports);
    in.Attribution = std::move(attribution);
    return in;
  };
  const Case cases[] = {
      {"a new file opens with agent", std::nullopt,
       [](auto& p) {
         // Group is set first, yet description is written first: new keys follow the patch's fixed
         // order here too.
         p.Group = "eu";
         p.Description = "web";
       },
       "agent: web1\ndescription: web\ngroup: eu\n"},
      {"an empty or comment-only file starts afresh", "# to do\n",
       [](auto& p) { p.Level = "strict"; }, "agent: web1\nlevel: strict\n"},
      {"an agent of another name stays", "agent: other\n", [](auto& p) { p.State = "on"; },
       "agent: other\nstate: on\n"},
      {"empty removes, blanks are a text", "agent: web1\ndescription: x\nname: y\n",
       [](auto& p) {
         // Only a truly empty text removes its key. Blanks are kept as they are, unlike in the
         // reporter block, and need quotes because a bare blank value would be read as null.
         p.Description = "";
         p.Name = "  ";
       },
       "agent: web1\nname: '  '\n"},
      {"fleet_batch an integer, removed when empty", "agent: web1\nfleet_batch: 9\n",
       [](auto& p) { p.FleetBatch = "500"; }, "agent: web1\nfleet_batch: 500\n"},
      {"fleet_batch removed", "agent: web1\nfleet_batch: 9\nx: 1\n",
       [](auto& p) { p.FleetBatch = ""; }, "agent: web1\nx: 1\n"},
      {"offer alone; orders retired", "agent: web1\nfleet:\n  orders: false\n  enforce: true\n",
       [](auto& p) { p.Offer = false; }, "agent: web1\nfleet:\n  enforce: true\n  offer: false\n"},
      {"fleet untouched without a switch", "agent: web1\nfleet: {orders: false}\n",
       [](auto& p) { p.Group = "g"; }, "agent: web1\nfleet: {orders: false}\ngroup: g\n"},
      {"two plain packs on one line, before rules", "agent: web1\nrules:\n  ssh: {state: off}\n",
       [](auto& p) {
         // With neither state nor level on any pack, the names alone suffice and a plain list is
         // written. The new key goes in front of rules, not at the end of the file.
         p.Packs = std::vector<PackUse>{{"openssh", "", ""}, {"bind", "", ""}};
       },
       "agent: web1\npacks: [openssh, bind]\nrules:\n  ssh: {state: off}\n"},
      {"one pack with a state: a mapping", "agent: web1\n# packs\npacks: [a] # lc\n",
       [](auto& p) {
         // A single pack with a setting turns the whole list into a mapping, so the others get
         // `{}`. State `on` is not written, which is why bind looks just like openssh. The comment
         // above the key survives; the one on the old list's line goes with the list.
         p.Packs = std::vector<PackUse>{
             {"openssh", "", ""}, {"web", "detect-only", "strict"}, {"bind", "on", ""}};
       },
       "agent: web1\n# packs\npacks:\n  openssh: {}\n  web: {state: detect-only, level: strict}\n  "
       "bind: {}\n"},
      {"an empty pack list removes packs", "agent: web1\npacks: [a]\n",
       [](auto& p) { p.Packs = std::vector<PackUse>{}; }, "agent: web1\n"},
      {"log inputs as flow mappings", "agent: web1\n",
       [&](auto& p) {
         // Read through the `log` helper by reference, which holds because the lambda runs in the
         // loop at the end of this same test. In the output the category `ssh` is written but
         // `http` is not, and empty ports or attribution get no key.
         p.Logs = std::vector<ac::LogInput>{
             log("/var/log/auth.log", "ssh", {22}),
             log("/var/log/nginx/a.log", "http", {}, "$remote_addr $host")};
       },
       "agent: web1\nlogs:\n  - {path: /var/log/auth.log, log: ssh, ports: [22]}\n"
       "  - {path: /var/log/nginx/a.log, attribution: $remote_addr $host}\n"},
      {"a threshold pushes the level out, overrides in byte order",
       "agent: web1\nrules:\n  zz:\n    level: strict\n",
       [](auto& p) {
         // When both are given the threshold wins: neither the old `strict` nor the new `lenient`
         // remains. The text is split at the comma into 5/10m and 20/1h. The entry zz keeps its
         // place, so the new aa lands after it although it sorts first.
         p.Rules["zz"] = RuleOverridePatch{.Level = "lenient", .Threshold = "5/10m, 20/1h"};
         p.Rules["aa"] = RuleOverridePatch{.State = "off", .Ban = "severe"};
       },
       "agent: web1\nrules:\n  zz: {threshold: [5/10m, 20/1h]}\n  aa: {state: off, ban: severe}\n"},
      {"a null override removes the entry, the last one rules",
       "agent: web1\nrules:\n  ssh: {state: off}\nx: 1\n",
       [](auto& p) { p.Rules["ssh"] = std::nullopt; }, "agent: web1\nx: 1\n"},
      {"a rule entry emptied stays", "agent: web1\nrules:\n  ssh: {state: off}\n",
       [](auto& p) { p.Rules["ssh"] = RuleOverridePatch{.State = ""}; },
       "agent: web1\nrules:\n  ssh: {}\n"},
      {"a threshold of a lone comma", "agent: web1\n",
       [](auto& p) { p.Rules["ssh"] = RuleOverridePatch{.Threshold = ","}; },
       "ERR rule ssh: no threshold given"},
      {"unexempt removes every match, then the key",
       "agent: web1\nexemptions:\n  - ip: 192.0.2.1\n  - {range: 192.0.2.1}\n  - x\n",
       [](auto& p) { p.Unexempt = "192.0.2.1"; }, "agent: web1\nexemptions:\n  - x\n"},
      {"unexempt of the last", "agent: web1\nexemptions:\n  - asn: AS1\ny: 2\n",
       [](auto& p) { p.Unexempt = "AS1"; }, "agent: web1\ny: 2\n"},
      {"exemptions of the wrong shape go", "agent: web1\nexemptions: none\ny: 2\n",
       [](auto& p) { p.Unexempt = "AS1"; }, "agent: web1\ny: 2\n"},
      {"an exemption with an ip and a country writes the ip", "agent: web1\n",
       [](auto& p) {
         // Both an ip and a country are set, but an entry names one target, and the ip takes
         // precedence. The time is written in quotes so that YAML reads it as a text and not as a
         // timestamp.
         ac::Exemption e;
         e.IP = "192.0.2.9";
         e.Country = "FR";
         e.Until = "2030-01-01T00:00:00Z";
         e.Note = "office";
         p.Exempt = e;
       },
       "agent: web1\nexemptions:\n  - {ip: 192.0.2.9, until: \"2030-01-01T00:00:00Z\", note: "
       "office}\n"},
      {"not a mapping", "- a\n", [](auto&) {}, "ERR " + path + ": not a mapping"},
      {"not YAML", "a: [\n", [](auto&) {},
       "ERR " + path + ": yaml: line 2, column 1: flow sequence without a closing bracket"},
  };
  for (const Case& c : cases) {
    // A fresh patch for each row, so no field carries over from the one before.
    DeclarationPatch p;
    c.patch(p);
    auto r = PatchDeclaration(path, "web1", c.in, p);
    EXPECT_EQ(r ? *r : "ERR " + r.error().message(), c.out) << c.what;
  }
}

// What yaml.v3 reads in the patches' outputs: the value forms the loader
// expects (an integer, a text, a boolean, lists, a literal block).
TEST(Patches, ReadByYAMLv3AsMeant) {
  // Picks fields whose YAML type matters: an integer, plain lists, an integer inside a section and
  // a block of text.
  ControllerPatch cp;
  cp.FleetBatch = "500";
  cp.EnableSources = {"a", "b"};
  cp.Public = {{"whitelist_after", "3"}};
  OwnerReports o;
  // Ends in a newline, unlike the template in the cases above, and that newline must still be
  // there after reading.
  o.Template = "Hello {ip}\n  indented\n";
  cp.OwnerReports = o;
  auto controller = PatchController(kPath, "x: 1\n", cp);
  ASSERT_TRUE(controller) << controller.error().message();
  // "250" and false go in together to show that the limit comes back as a text and the switch as a
  // boolean.
  auto secrets = PatchSecrets("/s.yaml", std::nullopt, "k", "250", false);
  ASSERT_TRUE(secrets) << secrets.error().message();
  DeclarationPatch dp;
  dp.Packs = std::vector<PackUse>{{"a", "", ""}, {"b", "", ""}};
  ac::LogInput in;
  in.Path = "/var/log/auth.log";
  in.Category = "ssh";
  in.Ports = {22, 2222};
  dp.Logs = std::vector<ac::LogInput>{in};
  // No blank after the comma this time; it must still give two thresholds.
  dp.Rules["ssh"] = RuleOverridePatch{.Threshold = "5/10m,1/1h"};
  auto declaration = PatchDeclaration("/a/web1.yaml", "web1", std::nullopt, dp);
  ASSERT_TRUE(declaration) << declaration.error().message();
  // One call reads all three outputs and gives back their JSON in the same order. JSON shows the
  // types that YAML text hides, such as 500 against "500".
  auto got = yaml::testing::RunOracleBatch("json", {*controller, *secrets, *declaration});
  // Without the outside reader the comparison cannot be made, so the test is skipped, not failed.
  // The checks that each patch succeeded have already run by then.
  if (!got) GTEST_SKIP() << "Go with yaml.v3 is not installed";
  // ASSERT, because the lines below index into the result and must not run if an entry is absent.
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0],
            "{\"fleet_batch\":500,\"owner_reports\":{\"template\":\"Hello {ip}\\n  indented\\n\"},"
            "\"public\":{\"whitelist_after\":3},\"sources\":[\"a\",\"b\"],\"x\":1}\n");
  EXPECT_EQ((*got)[1],
            "{\"abuseipdb\":{\"daily_limit\":\"250\",\"enabled\":false,\"key\":\"k\"}}\n");
  EXPECT_EQ((*got)[2],
            "{\"agent\":\"web1\",\"logs\":[{\"log\":\"ssh\",\"path\":\"/var/log/"
            "auth.log\",\"ports\":[22,2222]}],"
            "\"packs\":[\"a\",\"b\"],\"rules\":{\"ssh\":{\"threshold\":[\"5/10m\",\"1/1h\"]}}}\n");
}

}  // namespace
}  // namespace mw::config
