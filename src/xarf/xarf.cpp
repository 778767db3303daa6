// Building the X-ARF document of an address from its sanctions.
#include "xarf/xarf.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/format.h"
#include "json/writer.h"
#include "net/addr.h"
#include "text/text.h"

namespace mw::xarf {
namespace {

using json::Value;
using Members = std::map<std::string, Value>;

// The map hands its members over in key order, which is what gives documents their sorted keys. It
// is taken by value so that the values can be moved out.
Value object(Members m) {
  Value::Object o;
  o.reserve(m.size());
  for (auto& [k, v] : m) o.emplace_back(k, std::move(v));
  return Value::MakeObject(std::move(o));
}

// Numbers are handed to the JSON value as decimal text, so no conversion to floating point can
// alter them.
Value integer(int64_t n) { return Value::Number(std::to_string(n)); }

Value texts(const std::vector<std::string>& list) {
  Value::Array a;
  for (const auto& s : list) a.push_back(Value::String(s));
  return Value::MakeArray(std::move(a));
}

Value integers(const std::vector<int64_t>& list) {
  Value::Array a;
  for (int64_t n : list) a.push_back(integer(n));
  return Value::MakeArray(std::move(a));
}

std::string rfc3339(const timeutil::Time& t) { return t.UTC().Format("2006-01-02T15:04:05Z07:00"); }
std::string minutes(const timeutil::Time& t) { return t.UTC().Format("2006-01-02 15:04"); }

std::string base64(std::string_view data) {
  // Every started group of 3 bytes becomes 4 characters: 48 bytes give 64, and 4 bytes give 8 with
  // padding. EVP_EncodeBlock also writes a closing NUL, which lands on the string's own
  // terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The high half of each byte goes first, so 0xa7 is written "a7"; the 32 bytes of SHA-256 make
  // 64 digits.
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// A positive decimal number, or 0.
int64_t positive(std::string_view s) {
  // Eighteen digits stay below 10^18 and so fit int64_t, which spares an overflow check in the
  // loop. A sign, a space or a letter gives 0, as in "x1".
  if (s.empty() || s.size() > 18) return 0;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

// The set answers whether a text was seen, while the list keeps the order of first appearance that
// the document shows.
void addOnce(std::vector<std::string>& list, std::set<std::string>& seen, const std::string& s) {
  if (seen.insert(s).second) list.push_back(s);
}

bool has(const std::vector<agent::report::Category>& cats, std::string_view name) {
  for (const auto& c : cats) {
    if (c.Name == name) return true;
  }
  return false;
}

// The destination port an area implies when the sanctions name none.
int64_t areaPort(std::string_view area) {
  if (area == "ftp") return 21;
  if (area == "ssh") return 22;
  if (area == "web" || area == "http") return 443;
  if (area == "mail") return 25;
  // 0 means that no port is implied, and the caller then leaves the port out.
  return 0;
}

bool tagHead(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

// Rows are tried from top to bottom and the first match returns, so moving one changes results:
// "sql-injection" with "brute-force" is sql_injection only because its row stands higher. The area
// is looked at after all categories have failed, so "web-app-attack" in area "ssh" is still a
// vulnerability_scan.
Kind xarfKindOf(const std::vector<agent::report::Category>& cats, std::string_view area,
                int64_t count) {
  // A sanction without counted hits still reports one attempt or request, never 0.
  if (count <= 0) count = 1;
  Value tcp = Value::String("tcp");
  // Passing the members through object() sorts them, which keeps the promise that Own is in key
  // order.
  auto kind = [](std::string c, std::string t, Members own) {
    Value o = object(std::move(own));
    return Kind{std::move(c), std::move(t), o.object()};
  };
  // This pair has to come before the mail row below, which would turn the same "email-spam" into a
  // vulnerability_scan. It is also the one kind without a protocol member.
  if (has(cats, "exploited-host") && (has(cats, "email-spam") || has(cats, "spoofing"))) {
    return kind("infrastructure", "botnet",
                {{"bot_capabilities", texts({"spam"})},
                 {"compromise_evidence",
                  Value::String("authenticated to our mail server with a mailbox's stolen "
                                "password and sent mail through it — the sessions are in the "
                                "evidence")}});
  }
  if (has(cats, "sql-injection")) return kind("connection", "sql_injection", {{"protocol", tcp}});
  if (has(cats, "ddos")) return kind("connection", "ddos", {{"protocol", tcp}});
  if (has(cats, "port-scan")) return kind("connection", "port_scan", {{"protocol", tcp}});
  // Shared by the category row that follows and by the login areas near the end, so both describe
  // a login attack with the same members.
  Members login{{"protocol", tcp}, {"attempt_count", integer(count)}};
  if (has(cats, "brute-force") || has(cats, "ssh") || has(cats, "ftp-brute-force")) {
    return kind("connection", "login_attack", login);
  }
  if (has(cats, "bad-web-bot")) {
    return kind("connection", "scraping", {{"protocol", tcp}, {"total_requests", integer(count)}});
  }
  if (has(cats, "email-spam") || has(cats, "spoofing") || has(cats, "phishing")) {
    return kind("connection", "vulnerability_scan",
                {{"protocol", tcp},
                 {"scan_type", Value::String("service_enumeration")},
                 {"targeted_services", texts({"smtp"})}});
  }
  if (has(cats, "web-spam") || has(cats, "blog-spam")) {
    return kind("connection", "infected_host",
                {{"protocol", tcp},
                 {"bot_type", Value::String("malicious")},
                 {"behavior_pattern", Value::String("comment_spam")}});
  }
  // Used for the category "web-app-attack" and again for the web areas.
  Members web{{"protocol", tcp}, {"scan_type", Value::String("web_vuln_scan")}};
  if (has(cats, "web-app-attack")) return kind("connection", "vulnerability_scan", web);
  if (has(cats, "hacking")) {
    return kind("connection", "vulnerability_scan",
                {{"protocol", tcp}, {"scan_type", Value::String("mixed")}});
  }
  // Areas are compared exactly, so "SSH" matches nothing here and ends in the mixed scan at the
  // bottom.
  for (std::string_view a : {"ftp", "ssh", "sip", "auth", "mail", "panel", "database"}) {
    if (area == a) return kind("connection", "login_attack", login);
  }
  if (area == "web" || area == "http") return kind("connection", "vulnerability_scan", web);
  return kind("connection", "vulnerability_scan",
              {{"protocol", Value::String("mixed")}, {"scan_type", Value::String("mixed")}});
}

std::string xarfTag(std::string_view prefix, std::string_view value) {
  std::string tag = text::ToLower(std::string(prefix) + ":" + std::string(value));
  size_t colon = tag.find(':');
  // The length tests come first because they make the two index reads valid: an empty prefix puts
  // the colon at 0, an empty value puts it at the end. For "rule:ssh-auth" the colon is at 4 and
  // the heads are "r" and "s".
  if (colon == 0 || colon + 1 >= tag.size() || !tagHead(tag[0]) || !tagHead(tag[colon + 1])) {
    return "";
  }
  for (size_t i = 1; i < colon; ++i) {
    char c = tag[i];
    if (!tagHead(c) && c != '_' && c != '+' && c != '-') return "";
  }
  // The character right after the colon has already passed the stricter head test, so the scan
  // starts one further on.
  for (size_t i = colon + 2; i < tag.size(); ++i) {
    char c = tag[i];
    // "+" to "." admits + , - and . besides letters, digits and "_".
    if (!tagHead(c) && c != '_' && !(c >= '+' && c <= '.')) return "";
  }
  return tag;
}

std::string BareValue(std::string_view value) {
  auto p = net::ParsePrefix(value);
  // Text that does not parse as a prefix falls through and is returned as it came.
  if (p && p->IsSingleIP()) return p->addr().String();
  return std::string(value);
}

std::string FileName(std::string_view value) {
  std::string v = BareValue(value);
  for (char& c : v) {
    if (c == ':' || c == '/') c = '_';
  }
  return "xarf-" + v + ".json";
}

std::string NewUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    uint64_t t = static_cast<uint64_t>(timeutil::Time::Now().UnixNano());
    for (int i = 0; i < 16; ++i) b[i] = static_cast<unsigned char>((t >> ((i % 8) * 8)) ^ (i * 37));
  }
  // These two lines must follow the filling of the bytes. They set the version and variant bits:
  // 0xe7 in byte 6 becomes 0x47, and byte 8 always ends up starting with 8, 9, a or b.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

std::string Text(const Document& doc, std::string_view key) {
  const Value* v = doc.Find(key);
  // A number counts as not a text, so asking for "attempt_count" here gives "".
  return v != nullptr && v->IsString() ? v->text() : "";
}

std::vector<std::string> Texts(const Document& doc, std::string_view key) {
  std::vector<std::string> out;
  const Value* v = doc.Find(key);
  if (v == nullptr) return out;
  for (const Value& e : v->array()) {
    if (e.IsString()) out.push_back(e.text());
  }
  return out;
}

std::string Encode(const Document& doc) {
  json::Writer w(json::Writer::Style::kIndent);
  w.Write(doc);
  return w.text() + "\n";
}

// A first pass over the sanctions collects rules, machines, hits, times, ports and evidence; the
// kind is then chosen from the composed categories, the area and the summed hits, and the members
// are filled in. The source address, the area and the preferred machine come from the first
// sanction alone, so the caller must pass sanctions of one address.
std::optional<Document> Report(const Context& ctx, const std::vector<store::Sanction>& sanctions) {
  // front() further down needs at least one sanction.
  if (sanctions.empty()) return std::nullopt;
  std::vector<std::string> rules, machines;
  std::set<std::string> seen_rules, seen_machines;
  int64_t hits = 0;
  timeutil::Time first, last;
  bool have_first = false;
  std::vector<int64_t> ports;
  Value::Array evidence;
  Composed composed;
  for (const store::Sanction& s : sanctions) {
    addOnce(rules, seen_rules, s.Rule);
    addOnce(machines, seen_machines, s.Agent);
    hits += s.Hits;
    // The span starts at the ban itself and is widened by the last hit and the lines read: a ban
    // at 14:30 with lines from 14:07 on gives 14:07 as first seen.
    timeutil::Time earliest = s.Start, latest = s.Start;
    if (!s.LastHit.IsZero() && s.LastHit > latest) latest = s.LastHit;
    size_t from = 0;
    // With 10 lines and a limit of 3, reading starts at index 7. The size test keeps the unsigned
    // subtraction from wrapping when there are fewer lines than the limit. Without a limit all
    // lines are read for their times and ports.
    if (ctx.Lines > 0 && s.Evidence.size() > static_cast<size_t>(ctx.Lines)) {
      from = s.Evidence.size() - static_cast<size_t>(ctx.Lines);
    }
    std::string lines;
    for (size_t i = from; i < s.Evidence.size(); ++i) {
      const store::EvidenceLine& l = s.Evidence[i];
      // A line without a time must not pull the start of the span back to the zero time.
      if (!l.At.IsZero()) {
        if (l.At < earliest) earliest = l.At;
        if (l.At > latest) latest = l.At;
      }
      lines += l.Raw;
      if (auto it = l.Fields.find("src_port"); it != l.Fields.end() && !it->second.empty()) {
        // The port text joins the evidence even when it is no number; only a positive number
        // enters the port list, where repeats are kept.
        lines += " src_port=" + it->second;
        if (int64_t p = positive(it->second); p > 0) ports.push_back(p);
      }
      lines += '\n';
    }
    // The first sanction sets both ends unconditionally, because the zero time in first would
    // otherwise win every comparison.
    if (!have_first || earliest < first) first = earliest;
    if (!have_first || latest > last) last = latest;
    have_first = true;
    if (ctx.Lines > 0 && !lines.empty()) {
      // Hash and size describe the plain lines, not their base64 form, so a receiver has to decode
      // the payload before checking either.
      evidence.push_back(object(
          {{"content_type", Value::String("text/plain")},
           {"description",
            Value::String(Sprintf(
                "%d log line(s) as server %s wrote them, in its local time — rule %s, banned %s",
                s.Evidence.size() - from, s.Agent, s.Rule, rfc3339(s.Start)))},
           {"payload", Value::String(base64(lines))},
           {"hash", Value::String("sha256:" + sha256Hex(lines))},
           {"size", integer(static_cast<int64_t>(lines.size()))}}));
    }
    // Sanctions are asked in turn until one yields a comment. Each answer replaces the one before,
    // categories included, so if none has a comment the categories of the last sanction decide the
    // kind.
    if (composed.Comment.empty() && ctx.Compose) composed = ctx.Compose(s);
  }
  const store::Sanction& head = sanctions.front();
  std::string area = ctx.Category ? ctx.Category(head.Rule) : "";
  Kind kind = xarfKindOf(composed.Categories, area, hits);

  // Being a map, it sorts the members whatever the order of the assignments below.
  Members doc;
  Value who = object({{"org", Value::String(ctx.Who.Org)},
                      {"contact", Value::String(ctx.Who.Contact)},
                      {"domain", Value::String(ctx.Who.Domain)}});
  std::string source = BareValue(head.Value);
  doc["xarf_version"] = Value::String("4.2.0");
  doc["report_id"] = Value::String(NewUUID());
  // The document carries the time of the earliest event, the same as first_seen, not the time of
  // its making.
  doc["timestamp"] = Value::String(rfc3339(first));
  doc["reporter"] = who;
  doc["sender"] = who;
  doc["source_identifier"] = Value::String(source);
  doc["category"] = Value::String(kind.Class);
  doc["type"] = Value::String(kind.Type);
  doc["evidence_source"] = Value::String("firewall_logs");
  doc["confidence"] = Value::Number("0.9");
  doc["first_seen"] = Value::String(rfc3339(first));
  doc["last_seen"] = Value::String(rfc3339(last));
  for (auto& [k, v] : kind.Own) doc[k] = v;
  if (!ports.empty()) {
    doc["source_port"] = integer(ports.front());
    doc["source_ports"] = integers(ports);
  }

  int64_t port = 0;
  // A port counts as common when every sanction names exactly one and it is the same. Ports 22 and
  // 443 in area "web" therefore fall back to 443, while 993 twice stays 993. Testing the size
  // first also keeps Ports[0] from being read on an empty list.
  bool common = head.Ports.size() == 1;
  for (const store::Sanction& s : sanctions) {
    if (!common) break;
    common = s.Ports.size() == 1 && s.Ports[0] == head.Ports[0];
  }
  if (common) port = head.Ports[0];
  if (port == 0) port = areaPort(area);
  if (port != 0) {
    // A scan takes its port as a list, the other types as a single number.
    if (kind.Type == "vulnerability_scan") {
      doc["targeted_ports"] = integers({port});
    } else {
      doc["destination_port"] = integer(port);
    }
  }

  std::string dest_ip = ctx.AgentIP ? ctx.AgentIP(head.Agent) : "";
  std::vector<std::string> hosts;
  std::set<std::string> seen_hosts;
  if (ctx.Targets) {
    for (const store::Sanction& s : sanctions) {
      for (const std::string& t : ctx.Targets(s.ID)) {
        if (!t.empty()) addOnce(hosts, seen_hosts, t);
      }
    }
  }
  std::vector<std::string> ips;
  std::set<std::string> seen_ips;
  if (ctx.AgentAddrs) {
    // The machines are already free of repeats, so the callback runs once for each, however many
    // sanctions it has.
    for (const std::string& m : machines) {
      for (const std::string& a : ctx.AgentAddrs(m)) addOnce(ips, seen_ips, a);
    }
  }
  // The address given for the first machine has priority; only when there is none does the first
  // of the collected addresses stand in.
  if (dest_ip.empty() && !ips.empty()) dest_ip = ips.front();
  if (!dest_ip.empty()) doc["destination_ip"] = Value::String(dest_ip);
  doc["destination_servers"] = texts(machines);
  if (!hosts.empty()) doc["destination_hosts"] = texts(hosts);
  if (!ips.empty()) doc["destination_ips"] = texts(ips);

  std::string description;
  if (!composed.Comment.empty()) description = composed.Comment + "\n\n";
  description += Sprintf(
      "%s was banned %d time(s) by Moatwarden on %d server(s) between %s and %s (UTC), rule(s): "
      "%s; %d hit(s) counted.",
      source, sanctions.size(), machines.size(), minutes(first), minutes(last),
      text::Join(rules, ", "), hits);
  if (!hosts.empty()) description += Sprintf(" Target(s): %s.", text::Join(hosts, ", "));
  if (!ips.empty()) {
    description +=
        Sprintf(" Server(s) hit: %s (%s).", text::Join(machines, ", "), text::Join(ips, ", "));
  } else {
    description += Sprintf(" Server(s) hit: %s.", text::Join(machines, ", "));
  }
  doc["description"] = Value::String(description);
  if (!evidence.empty()) doc["evidence"] = Value::MakeArray(std::move(evidence));

  std::vector<std::string> tags{"detector:moatwarden"};
  // A rule whose name makes no well-formed tag, such as one with spaces, gets none but is still
  // named in the description.
  for (const std::string& r : rules) {
    if (std::string t = xarfTag("rule", r); !t.empty()) tags.push_back(t);
  }
  for (const auto& c : composed.Categories) {
    if (std::string t = xarfTag("abuseipdb", c.Name); !t.empty()) tags.push_back(t);
  }
  doc["tags"] = texts(tags);
  return object(std::move(doc));
}

}  // namespace mw::xarf
