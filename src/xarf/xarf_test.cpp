/*
 * Builds documents from small made-up sanctions and compares their members with expected texts.
 * The helpers supply a default ban and a context whose categories and area choose the kind, so a
 * test changes just the part it is about. Members are read back through Text and Texts, or through
 * num where the value is a number. The tables for kinds, prefixes and tags fix the exact matching
 * rules, while the other tests follow ports, evidence, comments and machines through Report.
 */
#include "xarf/xarf.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <regex>

#include "json/reader.h"

namespace mw::xarf {
namespace {


using json::Value;

// Each result is dereferenced unchecked, so the names given must be ones that ParseCategory knows.
std::vector<agent::report::Category> cats(std::vector<std::string> names) {
  std::vector<agent::report::Category> out;
  for (const auto& n : names) out.push_back(*agent::report::ParseCategory(n));
  return out;
}

// All times fall on one day, so the expected texts differ only in the clock.
timeutil::Time at(int h, int m, int s = 0) { return timeutil::Time::Date(2026, 12, 8, h, m, s, 0); }

// The default has no last hit and no evidence, so first and last seen both equal the start, 14:03.
store::Sanction ban(std::string value = "203.0.113.7/32", std::vector<uint16_t> ports = {22},
                    int64_t hits = 14) {
  store::Sanction s;
  s.ID = 7;
  s.Agent = "web1";
  s.Value = std::move(value);
  s.Ports = std::move(ports);
  s.Rule = "ssh-auth";
  s.Start = at(14, 3);
  s.Hits = hits;
  return s;
}

Context context(std::vector<std::string> cats = {}, std::string area = "ssh") {
  Context c;
  c.Who = {"Example Hosting", "abuse@example.org", "example.org"};
  c.Category = [area](std::string_view) { return area; };
  // Without categories Compose stays unset, and the area alone decides the kind. The parameter
  // hides the helper of the same name, hence the qualified call.
  if (!cats.empty()) {
    c.Compose = [cats](const store::Sanction&) { return Composed{"", xarf::cats(cats)}; };
  }
  // The callbacks for addresses and targets stay unset, so by default a document has no
  // destination address or hosts.
  c.Lines = 3;
  return c;
}

const Value* member(const Document& d, std::string_view key) { return d.Find(key); }
std::string num(const Document& d, std::string_view key) {
  const Value* v = d.Find(key);
  // "absent" tells a missing member from one with an empty text, which Text cannot do.
  return v ? v->text() : "absent";
}

TEST(Kind, Table) {
  // An empty protocol means that the member must be missing, since Text gives "" for that, and an
  // empty count_key skips the count. Several rows carry two matching signals to fix which one
  // wins, such as "web-app-attack" in area "ssh".
  struct Case {
    std::vector<std::string> cats;
    std::string area;
    int64_t hits;
    std::string cls, type, protocol, count_key, count;
  } cases[] = {
      {{"brute-force", "ssh"},
       "ssh",
       14,
       "connection",
       "login_attack",
       "tcp",
       "attempt_count",
       "14"},
      {{"brute-force", "ssh"}, "ssh", 0, "connection", "login_attack", "tcp", "attempt_count", "1"},
      {{"exploited-host", "email-spam"}, "mail", 3, "infrastructure", "botnet", "", "", ""},
      {{"spoofing", "exploited-host"}, "", 3, "infrastructure", "botnet", "", "", ""},
      {{"sql-injection", "brute-force"}, "web", 3, "connection", "sql_injection", "tcp", "", ""},
      {{"ddos"}, "", 3, "connection", "ddos", "tcp", "", ""},
      {{"port-scan"}, "", 3, "connection", "port_scan", "tcp", "", ""},
      {{"bad-web-bot"}, "web", 9, "connection", "scraping", "tcp", "total_requests", "9"},
      {{"phishing"}, "", 3, "connection", "vulnerability_scan", "tcp", "", ""},
      {{"blog-spam"}, "", 3, "connection", "infected_host", "tcp", "", ""},
      {{"web-app-attack"}, "ssh", 3, "connection", "vulnerability_scan", "tcp", "", ""},
      {{"hacking"}, "", 3, "connection", "vulnerability_scan", "tcp", "", ""},
      {{}, "panel", 5, "connection", "login_attack", "tcp", "attempt_count", "5"},
      {{}, "http", 5, "connection", "vulnerability_scan", "tcp", "", ""},
      {{}, "imap", 5, "connection", "vulnerability_scan", "mixed", "", ""},
      {{}, "SSH", 5, "connection", "vulnerability_scan", "mixed", "", ""},  // compared exactly
  };
  for (const auto& c : cases) {
    Kind k = xarfKindOf(cats(c.cats), c.area, c.hits);
    // Wrapping the members as a document lets the same readers serve for a kind and for a whole
    // report.
    Document own = Value::MakeObject(k.Own);
    std::string label = c.area + "/" + (c.cats.empty() ? "" : c.cats[0]);
    EXPECT_EQ(k.Class, c.cls) << label;
    EXPECT_EQ(k.Type, c.type) << label;
    EXPECT_EQ(Text(own, "protocol"), c.protocol) << label;
    if (!c.count_key.empty()) {
      EXPECT_EQ(num(own, c.count_key), c.count) << label;
    }
  }
}

TEST(Report, LoginAttackOfOneSanction) {
  auto doc = Report(context({"brute-force", "ssh"}), {ban()});
  ASSERT_TRUE(doc);
  EXPECT_EQ(Text(*doc, "category"), "connection");
  EXPECT_EQ(Text(*doc, "type"), "login_attack");
  EXPECT_EQ(num(*doc, "attempt_count"), "14");
  EXPECT_EQ(num(*doc, "destination_port"), "22");
  // The port of a login attack goes into destination_port, so the list form must be missing.
  EXPECT_EQ(member(*doc, "targeted_ports"), nullptr);
  EXPECT_EQ(Texts(*doc, "tags"),
            (std::vector<std::string>{"detector:moatwarden", "rule:ssh-auth",
                                      "abuseipdb:brute-force", "abuseipdb:ssh"}));
  EXPECT_EQ(Text(*doc, "source_identifier"), "203.0.113.7");
  EXPECT_EQ(Text(*doc, "timestamp"), "2026-12-08T14:03:00Z");
  EXPECT_EQ(num(*doc, "confidence"), "0.9");
  EXPECT_EQ(Texts(*doc, "destination_servers"), std::vector<std::string>{"web1"});
  // The fixed 4 and the class [89ab] check the version and variant bits; the other digits are
  // random.
  EXPECT_TRUE(std::regex_match(
      Text(*doc, "report_id"),
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(Text(*doc, "description"),
            "203.0.113.7 was banned 1 time(s) by Moatwarden on 1 server(s) between 2026-12-08 "
            "14:03 and 2026-12-08 14:03 (UTC), rule(s): ssh-auth; 14 hit(s) counted. Server(s) "
            "hit: web1.");
  EXPECT_EQ(Text(*Report(context({"brute-force"}), {ban("203.0.113.7/32", {22}, 0)}), "type"),
            "login_attack");
  // A ban with 0 hits is reported as one attempt.
  EXPECT_EQ(
      num(*Report(context({"brute-force"}), {ban("203.0.113.7/32", {22}, 0)}), "attempt_count"),
      "1");
  EXPECT_FALSE(Report(context(), {}));
}

TEST(Report, EncodesKeysSortedWithTwoSpaces) {
  auto doc = Report(context({"exploited-host", "email-spam"}, "mail"), {ban()});
  std::string text = Encode(*doc);
  // "bot_capabilities" comes first in the alphabet among this document's keys, so a member of the
  // kind itself must open the text, ahead of the common ones.
  EXPECT_EQ(text.substr(0, 18), "{\n  \"bot_capabilit");
  EXPECT_EQ(text.back(), '\n');
  auto parsed = json::Parse(text);
  ASSERT_TRUE(parsed);
  std::vector<std::string> keys;
  // The check works on the parsed text, so it covers the order that was written and not just the
  // order in memory.
  for (const auto& [k, v] : parsed->object()) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // The botnet kind has no protocol.
  EXPECT_EQ(parsed->Find("protocol"), nullptr);
  EXPECT_EQ(num(*parsed, "destination_port"), "22");
  // Nested objects are sorted as well: the code names org first, yet contact leads.
  std::vector<std::string> reporter;
  for (const auto& [k, v] : parsed->Find("reporter")->object()) reporter.push_back(k);
  EXPECT_EQ(reporter, (std::vector<std::string>{"contact", "domain", "org"}));
}

TEST(Report, PortsFromTheSanctionsOrTheArea) {
  store::Sanction a = ban("203.0.113.7/32", {22}), b = ban("203.0.113.7/32", {443});
  // The two bans disagree, 22 against 443, so neither port is taken as common; the 443 expected
  // below comes from the area "web".
  auto doc = Report(context({}, "web"), {a, b});
  EXPECT_EQ(Text(*doc, "type"), "vulnerability_scan");
  ASSERT_NE(member(*doc, "targeted_ports"), nullptr);
  EXPECT_EQ(member(*doc, "targeted_ports")->array().at(0).text(), "443");
  EXPECT_EQ(member(*doc, "destination_port"), nullptr);
  // No port and an area without one: no port at all.
  auto none = Report(context({}, "imap"), {ban("203.0.113.7/32", {})});
  EXPECT_EQ(member(*none, "destination_port"), nullptr);
  EXPECT_EQ(member(*none, "targeted_ports"), nullptr);
  // Both bans agree on 993, which is used although the area "imap" implies no port.
  auto same =
      Report(context({}, "imap"), {ban("203.0.113.7/32", {993}), ban("203.0.113.7/32", {993})});
  EXPECT_EQ(member(*same, "targeted_ports")->array().at(0).text(), "993");
}

TEST(Report, EvidenceOfTheLastLines) {
  store::Sanction s = ban();
  // The ban is put after all the lines, so the first time seen can only come from a line.
  s.Start = at(14, 30);
  for (int i = 0; i < 10; ++i) {
    store::EvidenceLine l;
    l.At = at(14, i);
    l.Raw = "line " + std::to_string(i);
    // The three ports test different things: 51234 is a valid port among the last three lines,
    // "x1" is no number, and 40000 lies outside the limit of 3 and may show up only when all lines
    // are read.
    if (i == 8) l.Fields["src_port"] = "51234";
    if (i == 9) l.Fields["src_port"] = "x1";
    if (i == 2) l.Fields["src_port"] = "40000";
    s.Evidence.push_back(l);
  }
  auto doc = Report(context(), {s});
  std::string lines = "line 7\nline 8 src_port=51234\nline 9 src_port=x1\n";
  const Value* ev = member(*doc, "evidence");
  ASSERT_NE(ev, nullptr);
  ASSERT_EQ(ev->array().size(), 1u);
  const Value& e = ev->array()[0];
  EXPECT_EQ(num(e, "size"), std::to_string(lines.size()));
  unsigned char md[32];
  unsigned int n;
  EVP_Digest(lines.data(), lines.size(), md, &n, EVP_sha256(), nullptr);
  char hex[65];
  // Each call writes two digits and a NUL that the next call overwrites; the last NUL needs the
  // 65th character.
  for (int i = 0; i < 32; ++i) snprintf(hex + 2 * i, 3, "%02x", md[i]);
  EXPECT_EQ(Text(e, "hash"), std::string("sha256:") + hex);
  EXPECT_EQ(Text(e, "payload"), "bGluZSA3CmxpbmUgOCBzcmNfcG9ydD01MTIzNApsaW5lIDkgc3JjX3BvcnQ9eDEK");
  EXPECT_EQ(Text(e, "description"),
            "3 log line(s) as server web1 wrote them, in its local time — rule ssh-auth, banned "
            "2026-12-08T14:30:00Z");
  EXPECT_EQ(Text(*doc, "first_seen"), "2026-12-08T14:07:00Z");
  EXPECT_EQ(num(*doc, "source_port"), "51234");
  // Lines 0: no evidence, but ports and times from every line.
  Context all = context();
  all.Lines = 0;
  auto whole = Report(all, {s});
  EXPECT_EQ(member(*whole, "evidence"), nullptr);
  EXPECT_EQ(Text(*whole, "first_seen"), "2026-12-08T14:00:00Z");
  EXPECT_EQ(num(*whole, "source_port"), "40000");
  // 40000 and 51234 are listed, in the order of the lines, and "x1" is left out.
  EXPECT_EQ(member(*whole, "source_ports")->array().size(), 2u);
}

TEST(Report, SourceIdentifierOfPrefixes) {
  // Each value is checked twice, as the source in the document and as the file name, because both
  // rest on the same shortening of single addresses.
  struct Case {
    std::string value, source, file;
  } cases[] = {
      {"203.0.113.7/32", "203.0.113.7", "xarf-203.0.113.7.json"},
      {"2001:db8::1/128", "2001:db8::1", "xarf-2001_db8__1.json"},
      {"198.51.100.0/24", "198.51.100.0/24", "xarf-198.51.100.0_24.json"},
      {"2001:db8::/48", "2001:db8::/48", "xarf-2001_db8___48.json"},
      // A /32 of IPv6 is a network, and must not name the same file as its first address.
      {"2001:db8::/32", "2001:db8::/32", "xarf-2001_db8___32.json"},
      {"2001:db8::/128", "2001:db8::", "xarf-2001_db8__.json"},
      {"203.0.113.9", "203.0.113.9", "xarf-203.0.113.9.json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text(*Report(context(), {ban(c.value)}), "source_identifier"), c.source) << c.value;
    EXPECT_EQ(FileName(c.value), c.file) << c.value;
  }
}

TEST(Report, ComposeRunsUntilAComment) {
  Context c = context({}, "ssh");
  int calls = 0;
  c.Compose = [&](const store::Sanction& s) {
    ++calls;
    // The first answer has categories but no comment, so the search must go on, and its
    // "port-scan" must not survive into the result.
    if (s.ID == 1) return Composed{"", cats({"port-scan"})};
    return Composed{"Brute force on ssh", cats({"brute-force", "ssh"})};
  };
  store::Sanction a = ban(), b = ban(), d = ban();
  a.ID = 1;
  b.ID = 2;
  d.ID = 3;
  auto doc = Report(c, {a, b, d});
  // The second sanction supplies a comment, so the third is never asked.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(Text(*doc, "description").substr(0, 20), "Brute force on ssh\n\n");
  // The type follows the categories that came with the comment; those of the first answer would
  // have made it port_scan.
  EXPECT_EQ(Text(*doc, "type"), "login_attack");
}

TEST(Report, MachinesTargetsAndAddresses) {
  Context c = context();
  // Only web2 has an address of its own here, so a report led by web1 has to fall back on the
  // collected list.
  c.AgentIP = [](std::string_view m) { return m == "web2" ? "198.51.100.2" : ""; };
  c.AgentAddrs = [](std::string_view m) {
    if (m == "web1") return std::vector<std::string>{"192.0.2.1", "192.0.2.2"};
    return std::vector<std::string>{"192.0.2.2", "192.0.2.3"};
  };
  c.Targets = [](uint64_t id) {
    // The empty target of the first sanction has to vanish, and the host that both name must
    // appear once.
    return id == 1 ? std::vector<std::string>{"mail.example.org", ""}
                   : std::vector<std::string>{"mail.example.org", "www.example.org"};
  };
  store::Sanction a = ban(), b = ban();
  a.ID = 1;
  b.ID = 2;
  b.Agent = "web2";
  b.Rule = "Rule With Space";
  auto doc = Report(c, {a, b});
  EXPECT_EQ(Text(*doc, "destination_ip"), "192.0.2.1");  // web1 has no public address of its own
  EXPECT_EQ(Texts(*doc, "destination_ips"),
            (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "192.0.2.3"}));
  EXPECT_EQ(Texts(*doc, "destination_hosts"),
            (std::vector<std::string>{"mail.example.org", "www.example.org"}));
  // "Rule With Space" produces no tag, because a space is not allowed in one.
  EXPECT_EQ(Texts(*doc, "tags"),
            (std::vector<std::string>{"detector:moatwarden", "rule:ssh-auth"}));
  std::string d = Text(*doc, "description");
  EXPECT_NE(d.find(" Target(s): mail.example.org, www.example.org."), std::string::npos);
  EXPECT_NE(d.find(" Server(s) hit: web1, web2 (192.0.2.1, 192.0.2.2, 192.0.2.3)."),
            std::string::npos);
  b.Agent = "web2";
  auto second = Report(c, {b});
  EXPECT_EQ(Text(*second, "destination_ip"), "198.51.100.2");
}

TEST(Tag, Table) {
  // Upper case is lowered, not refused. A space, a slash, a letter outside ASCII, a leading dash
  // or an empty half refuses the whole tag; nothing is cut or replaced to make it fit.
  struct Case {
    std::string prefix, value, tag;
  } cases[] = {{"rule", "SSH-Auth", "rule:ssh-auth"},
               {"rule", "a b", ""},
               {"rule", "ünï", ""},
               {"rule", "x+y,z.w_v", "rule:x+y,z.w_v"},
               {"rule", "-x", ""},
               {"abuseipdb", "brute-force", "abuseipdb:brute-force"},
               {"", "x", ""},
               {"rule", "", ""},
               {"rule", "a/b", ""}};
  for (const auto& c : cases) EXPECT_EQ(xarfTag(c.prefix, c.value), c.tag) << c.value;
}

}  // namespace
}  // namespace mw::xarf
