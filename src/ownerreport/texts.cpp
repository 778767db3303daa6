// The texts of owner reports: the default templates, the placeholder values,
// the renderer and the subject rule, the generated paragraphs and the
// unsubscribe footer, and the console's renderings of stored and future
// reports.
#include <algorithm>

#include "base/format.h"
#include "log/log.h"
#include "ownerreport/internal.h"
#include "ownerreport/ownerreport.h"
#include "rirdb/rirdb.h"
#include "store/store.h"
#include "store/upkeep.h"
#include "text/text.h"

namespace mw::ownerreport {
namespace {

// This is template text: Render fills the placeholders together with the rest of the template it
// is appended to.
constexpr std::string_view kSignature =
    "Reported by {org} ({domain}), {contact}, with Moatwarden (https://moatwarden.org).";
constexpr std::string_view kAbuseIPDB = "https://www.abuseipdb.com";
constexpr std::string_view kAbusixPage = "https://abusix.com/contactdb/";

std::string dateTime(const timeutil::Time& t) { return t.UTC().Format("2006-01-02 15:04:05"); }
std::string isoSecond(const timeutil::Time& t) { return t.UTC().Format("2006-01-02T15:04:05Z"); }

// Placeholder names are lower-case letters and underscores only. Render therefore leaves {IP},
// {a-b} or a piece of JSON in a template as it stands.
bool nameChar(char c) { return (c >= 'a' && c <= 'z') || c == '_'; }

}  // namespace

// Neither default carries the report tag, because Subject appends it on its own.
const std::string_view DefaultSubject = "Abuse report about {ip} - {date_rfc}";
const std::string_view DefaultSubnetSubject =
    "Abuse report: {what} blocked after repeated attacks - {date_rfc}";

// Built once: the signature line is shared by both templates.
static const std::string kDefaultTemplate =
    std::string(
        "Source IP: {ip}\n"
        "Network: AS{asn} {as_name}\n"
        "Date (UTC): {date}\n"
        "Category: {category}\n"
        "Target: {target}\n"
        "Server hit: {server} ({server_ips})\n"
        "Rule: {rule} ({hits} events)\n"
        "\n"
        "{ip} was banned by our server on {date} UTC: {rule_text}\n"
        "\n"
        "Log lines, UTC then as the server wrote them:\n"
        "{lines}\n"
        "\n"
        "{history}\n"
        "\n"
        "{abuseipdb}\n"
        "\n"
        "{xarf}\n") +
    std::string(kSignature) + "\n{acknowledgement}\n";
// Vars does not set {prefixes}, {window} or {subnets}, so the values for this template need them
// added. Each long paragraph is one line to Render: with an empty {window} both paragraphs about
// the block would vanish whole.
static const std::string kDefaultSubnetTemplate =
    std::string(
        "Network: AS{asn} {as_name}\n"
        "Subnets blocked: {prefixes}\n"
        "Date (UTC): {date}\n"
        "\n"
        "Our security system has blocked the subnet(s) above at the firewall of our servers: over "
        "the last {window}, many distinct addresses of each were banned for attacks on our "
        "services — the account of each subnet follows, with the addresses and a sample of the "
        "log lines that convicted them.\n"
        "\n"
        "The block is automatic and is lifted on its own once the attacks from the subnet stop, as "
        "it is worked out again every few minutes from the bans of the last {window}. No request "
        "from these subnets reaches our services meanwhile. If legitimate customers of yours are "
        "behind them, the fastest way to have them reachable again is to stop the abusive "
        "addresses.\n"
        "\n"
        "{subnets}\n"
        "\n") +
    std::string(kSignature) + "\n{acknowledgement}\n";
// These views point into the two strings above, which must be defined first: within one source
// file, statics are initialised in the order of their definition.
const std::string_view DefaultTemplate = kDefaultTemplate;
const std::string_view DefaultSubnetTemplate = kDefaultSubnetTemplate;

// The switch of the whole block comes first, then the network's own setting, then the default. A
// network set to "on" thus gets reports although the default is "off", but not when the block
// itself is off.
Decision Decide(const config::OwnerReports& block, const store::NetworkSetting* ns) {
  Decision d;
  d.Format = block.FormatOr();
  // The format is settled before any refusal, so a caller gets a usable one even when On is false.
  if (ns != nullptr && !ns->Format.empty()) d.Format = ns->Format;
  if (!block.On()) {
    d.Why = "owner reports are off";
    return d;
  }
  if (ns != nullptr && !ns->Reporting.empty()) {
    // Only the exact word "on" turns reporting on here; another non-empty value turns it off and
    // is quoted in Why.
    d.On = ns->Reporting == "on";
    d.Why = "this network: " + ns->Reporting;
    return d;
  }
  d.On = block.DefaultOn();
  d.Why = std::string("the default: ") + (d.On ? "on" : "off");
  return d;
}

// Works line by line. A line whose placeholders all come out empty is dropped with its label, a
// line with at least one filled is kept, and a line without placeholders stays. So "Target:
// {target}" disappears without a target, while "Server hit: {server} ({server_ips})" may become
// "Server hit: web1 ()".
std::string Render(std::string_view tmpl, const Values& values) {
  std::string src = text::ReplaceAll(tmpl, "\r\n", "\n");
  std::vector<std::string> kept;
  size_t start = 0;
  // The <= lets the piece after the last newline, even an empty one, go through once; start then
  // becomes size + 1 and ends the loop.
  while (start <= src.size()) {
    size_t end = src.find('\n', start);
    if (end == std::string::npos) end = src.size();
    std::string_view line(src.data() + start, end - start);
    std::string out;
    bool had = false, filled = false;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '{') {
        size_t j = i + 1;
        while (j < line.size() && nameChar(line[j])) ++j;
        // At least one name character and a closing brace are required, so "{}" and an unclosed
        // "{ip" are copied as plain text.
        if (j > i + 1 && j < line.size() && line[j] == '}') {
          had = true;
          auto it = values.find(std::string(line.substr(i + 1, j - i - 1)));
          // An unknown name and a known name with an empty value are treated alike: nothing is
          // written and the line does not count as filled.
          if (it != values.end() && !it->second.empty()) {
            filled = true;
            // The value is appended without being scanned again, so braces inside a log line are
            // never taken for placeholders. A value of several lines remains part of this one
            // template line.
            out += it->second;
          }
          // i now stands on the closing brace, which the loop's own increment steps over.
          i = j;
          continue;
        }
      }
      out += line[i];
    }
    if (!had || filled) {
      while (!out.empty() && out.back() == ' ') out.pop_back();
      kept.push_back(std::move(out));
    }
    start = end + 1;
  }
  std::string joined = text::Join(kept, "\n");
  // One pass is not enough for longer runs: five newlines become four, then three, then two. Blank
  // lines inside inserted values are squeezed too.
  while (joined.find("\n\n\n") != std::string::npos) {
    joined = text::ReplaceAll(joined, "\n\n\n", "\n\n");
  }
  // The result ends in exactly one newline, and a template that renders to nothing gives just that
  // newline.
  return std::string(text::TrimSpace(joined)) + "\n";
}

// The rendered template is split into words and joined with single spaces, since a subject is one
// header line while templates and values may hold line breaks. "a\n\nb\t c" becomes "a b c".
std::string Subject(std::string_view tmpl, const Values& values, std::string_view report_id) {
  std::string rendered = Render(tmpl, values);
  std::vector<std::string_view> words = text::Fields(rendered);
  std::string subject = text::Join(std::vector<std::string>(words.begin(), words.end()), " ");
  // A template whose placeholders are all empty renders to nothing; the mail still needs a
  // subject, so a fixed one with the address steps in.
  if (subject.empty()) {
    auto ip = values.find("ip");
    subject = "Abuse report about " + (ip == values.end() ? std::string() : ip->second);
  }
  // The tag takes the first 8 characters of the ID: 0123456789ab gives [MW-01234567]. An ID of 7
  // or fewer adds none, and a template that already wrote "[MW-", for instance through [{tag}],
  // does not get a second one.
  if (report_id.size() > 7 && subject.find("[MW-") == std::string::npos) {
    subject += Sprintf(" [MW-%s]", report_id.substr(0, 8));
  }
  return subject;
}

// Says where the recipient address came from. RDAP and Abusix have wording of their own and other
// sources take theirs from rirdb; Vars sets no placeholder when the text is empty.
std::string acknowledgement(std::string_view source) {
  if (source == "rdap") {
    return "The recipient address is the abuse contact your RIR publishes (RDAP). If you are not "
           "the right contact, please ask your RIR to update the record.";
  }
  if (source == "abusix") {
    return Sprintf(
        "The recipient address comes from the Abusix Abuse Contact DB (%s), drawn from the RIRs' "
        "records; Abusix is neither responsible nor liable for this message. If you are not the "
        "right contact, please ask your RIR to update the abuse-c record.",
        kAbusixPage);
  }
  return std::string(rirdb::Acknowledgement(source));
}

// doc may be null. The values drawn from it are then empty or absent, which Render treats the
// same, so their lines drop out. The history and abuseipdb paragraphs are worked out by the
// caller, as they need the store.
Values Vars(const config::Identity& who, const store::Sanction& s, const xarf::Document* doc,
            const store::NetworkContact& contact, int lines, bool as_xarf,
            const std::map<std::string, std::string>& rule_texts, std::string history,
            std::string abuseipdb) {
  Values v;
  std::string ip = xarf::BareValue(s.Value);
  v["ip"] = ip;
  v["asn"] = std::to_string(s.ASN);
  v["as_name"] = s.ASName;
  v["date"] = dateTime(s.Start);
  v["category"] = doc ? text::ReplaceAll(xarf::Text(*doc, "type"), "_", " ") : "";
  v["rule"] = s.Rule;
  v["hits"] = s.Hits > 0 ? std::to_string(s.Hits) : "";
  v["server"] = s.Agent;
  v["org"] = who.Org;
  v["domain"] = who.Domain;
  v["contact"] = who.Contact;
  if (doc) {
    if (auto hosts = xarf::Texts(*doc, "destination_hosts"); !hosts.empty()) {
      v["target"] = text::Join(hosts, ", ");
    }
    if (auto ips = xarf::Texts(*doc, "destination_ips"); !ips.empty()) {
      v["server_ips"] = text::Join(ips, ", ");
    }
  }
  // The configured text for the rule wins, then the first paragraph of the document's description,
  // then a generic sentence, so {rule_text} is never empty.
  std::string rule_text;
  if (auto it = rule_texts.find(s.Rule); it != rule_texts.end()) {
    rule_text = std::string(text::TrimSpace(it->second));
  }
  if (rule_text.empty() && doc) {
    std::string d = xarf::Text(*doc, "description");
    // The cut > 0 keeps a description that opens with a blank line from being cut down to nothing.
    if (size_t cut = d.find("\n\n"); cut != std::string::npos && cut > 0) d = d.substr(0, cut);
    // The default template already says "{ip} was banned by our server", so a description opening
    // that way would repeat it and is passed over.
    if (!d.starts_with(ip + " was banned")) rule_text = std::string(text::TrimSpace(d));
  }
  if (rule_text.empty()) rule_text = "events matched by our rule \"" + s.Rule + "\".";
  v["rule_text"] = rule_text;

  size_t from = 0;
  // Keeps the newest end of the evidence: with 5 lines and a limit of 3, from is 2. A limit of 0
  // or less keeps them all.
  if (lines > 0 && s.Evidence.size() > static_cast<size_t>(lines)) {
    from = s.Evidence.size() - static_cast<size_t>(lines);
  }
  std::string out;
  for (size_t i = from; i < s.Evidence.size(); ++i) {
    const store::EvidenceLine& l = s.Evidence[i];
    std::string port;
    if (auto it = l.Fields.find("src_port"); it != l.Fields.end()) port = it->second;
    // A line without a time must not print a zero date, so it starts with the port if there is
    // one, else with the raw text after two spaces.
    if (!l.At.IsZero()) {
      out += isoSecond(l.At);
      if (!port.empty()) out += "  src port " + port;
    } else if (!port.empty()) {
      out += "src port " + port;
    }
    out += "  " + l.Raw + "\n";
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  v["lines"] = out;

  std::string report_id = doc ? xarf::Text(*doc, "report_id") : "";
  if (report_id.size() >= 8) v["tag"] = "MW-" + report_id.substr(0, 8);
  v["history"] = std::move(history);
  v["abuseipdb"] = std::move(abuseipdb);
  // The sentence promises an attachment, so it needs both the X-ARF format and a document with a
  // category.
  if (as_xarf && doc && !xarf::Text(*doc, "category").empty()) {
    v["xarf"] = Sprintf("The same report is attached as an X-ARF v4 document (xarf.json, %s/%s).",
                        xarf::Text(*doc, "category"), xarf::Text(*doc, "type"));
  }
  if (std::string ack = acknowledgement(contact.Source); !ack.empty()) v["acknowledgement"] = ack;
  return v;
}

// The words complete "the last ...", hence "hour" without a number and "24 hours" for one day. 30
// days gives "30 days" and 36 hours "36 hours"; a part of an hour is cut off, so 90 minutes reads
// "hour".
std::string spanWords(timeutil::Duration d) {
  constexpr auto kDay = 24 * timeutil::kHour;
  if (d % kDay != timeutil::Duration::zero()) {
    int64_t hours = d / timeutil::kHour;
    return hours == 1 ? "hour" : Sprintf("%d hours", hours);
  }
  int64_t days = d / kDay;
  return days == 1 ? "24 hours" : Sprintf("%d days", days);
}

// Expects bans newest first with one entry per address, as subnetBans returns them, because the
// text calls them the latest and the samples come from the front. more is the number of further
// addresses not in bans.
std::string subnetAccount(const store::ListPart& part, const std::vector<SubnetBan>& bans,
                          int64_t more, int lines, const timeutil::Time& now) {
  std::vector<std::string> out;
  out.push_back(Sprintf("Subnet %s (AS%d %s) — blocked on %s UTC", part.Prefix, part.ASN,
                        part.ASName, part.Since.UTC().Format("2006-01-02 15:04")));
  // Starting from now means an empty list still yields a valid range, from today to today.
  timeutil::Time earliest = now;
  for (const SubnetBan& b : bans) {
    if (b.Sanction.Start < earliest) earliest = b.Sanction.Start;
  }
  std::string share = part.Share > 0 ? Sprintf(" — %.1f %% of the subnet", part.Share) : "";
  // Listed and unlisted addresses are added up: 100 in bans and 30 in more read as 130.
  out.push_back(Sprintf(
      "%d distinct addresses of this subnet were banned by our servers between %s and %s UTC%s. "
      "The latest, UTC:",
      static_cast<int64_t>(bans.size()) + more, earliest.UTC().Format("2006-01-02"),
      now.UTC().Format("2006-01-02"), share));
  for (const SubnetBan& b : bans) {
    const store::Sanction& s = b.Sanction;
    out.push_back(Sprintf("  %s  %-22s  %s on %s (%d events%s)", dateTime(s.Start),
                          xarf::BareValue(s.Value), s.Rule, s.Agent, s.Hits,
                          b.Bans > 1 ? Sprintf(", banned %d times", b.Bans) : ""));
  }
  if (more > 0) out.push_back(Sprintf("  … and %d more addresses.", more));
  bool header = false;
  // Samples come from the first five bans only, the last few lines of each, so a limit of 3 gives
  // at most 15 lines however many addresses are listed.
  for (size_t i = 0; i < bans.size() && i < 5; ++i) {
    const auto& ev = bans[i].Sanction.Evidence;
    if (ev.empty()) continue;
    size_t from = 0;
    if (lines > 0 && ev.size() > static_cast<size_t>(lines)) from = ev.size() - lines;
    for (size_t k = from; k < ev.size(); ++k) {
      // The heading waits for the first sample, so an account without any evidence has no empty
      // section.
      if (!header) {
        out.push_back("Sample log lines (UTC, then as the server wrote them):");
        header = true;
      }
      const store::EvidenceLine& l = ev[k];
      std::string port;
      if (auto it = l.Fields.find("src_port"); it != l.Fields.end()) port = it->second;
      std::string line = "  ";
      if (!l.At.IsZero()) {
        line += isoSecond(l.At);
        if (!port.empty()) line += "  src port " + port;
        line += "  " + l.Raw;
      } else {
        if (!port.empty()) line += "src port " + port + "  ";
        line += l.Raw;
      }
      out.push_back(std::move(line));
    }
  }
  return text::Join(out, "\n");
}

// Falls back to the name it was given when there is no configuration, no declaration of that
// machine or no display name, so a report about a removed machine still names it.
std::string Sender::machineName(std::string_view name) const {
  if (!Fleet) return std::string(name);
  auto fleet = Fleet();
  if (!fleet) return std::string(name);
  const config::Agent* a = fleet->declaration(name);
  if (a != nullptr && !a->Display.empty()) return a->Display;
  return std::string(name);
}

// Takes the list by value and changes the copies; the caller's sanctions keep their agent names.
std::vector<store::Sanction> Sender::named(std::vector<store::Sanction> list) const {
  for (auto& s : list) s.Agent = machineName(s.Agent);
  return list;
}

// Lists up to ten earlier bans from the 40 sanctions it asks for. A failed read or no earlier ban
// gives an empty string, and the {history} line then drops out of the mail.
std::string Sender::History(const store::Sanction& s) {
  auto all = Store->SanctionsForValue(s.Value, 40);
  if (!all) return "";
  std::vector<std::string> lines;
  int count = 0;
  for (const store::Sanction& o : *all) {
    // Leaves out the ban being reported, bans that were not enforced, and bans that did not start
    // strictly before it, so a later rendering of an old report does not list newer bans.
    if (o.ID == s.ID || !o.Enforced || !(o.Start < s.Start)) continue;
    if (o.Rule == "manual" || o.Rule.starts_with("fleet:")) continue;
    // Counted before the limit of ten applies, so with 11 earlier bans ten are listed and the
    // closing line says 11.
    ++count;
    if (lines.size() >= 10) continue;
    std::string line = Sprintf("%s  %s on %s", o.Start.UTC().Format("2006-01-02 15:04"), o.Rule,
                               machineName(o.Agent));
    if (o.Hits > 0) line += Sprintf(" (%d events)", o.Hits);
    lines.push_back(std::move(line));
  }
  if (lines.empty()) return "";
  std::string out =
      "Previous bans of this address on our servers (UTC):\n" + text::Join(lines, "\n");
  if (count > 10) out += Sprintf("\n(%d earlier bans in all)", count);
  return out;
}

// A single address is its own attacker. For a network, the addresses are read from the evidence
// and those outside the network, such as our own server's, are dropped. The result stops at three
// and may be empty.
std::vector<std::string> Sender::attackers(store::Sanction s) {
  auto p = net::ParsePrefix(s.Value);
  if (!p || p->IsSingleIP()) return {xarf::BareValue(s.Value)};
  // Evidence is fetched from the store only when the caller's sanction has none. If that fails, s
  // stays as it was and a network yields no address.
  if (s.Evidence.empty()) {
    std::vector<store::Sanction> one{s};
    if (Store->WithEvidence(one)) s = std::move(one.front());
  }
  std::vector<std::string> out;
  for (const std::string& a : store::AddressesIn(s.Evidence)) {
    auto addr = net::ParseAddr(a);
    if (addr && p->Contains(*addr)) out.push_back(a);
    if (out.size() == 3) break;
  }
  return out;
}

// The score is looked for in order: this sanction, the highest among other sanctions of the same
// value, then the stored reputation of the first address. Without one the paragraph only links to
// the listing.
std::string Sender::AbuseScore(const store::Sanction& s) {
  int64_t score = s.ReportScore;
  if (score <= 0) {
    if (auto others = Store->SanctionsForValue(s.Value, 50)) {
      for (const store::Sanction& o : *others) {
        if (o.ID != s.ID) score = std::max(score, o.ReportScore);
      }
    }
  }
  std::vector<std::string> addrs = attackers(s);
  // With no address there is nothing to link to; the empty string makes Render drop the paragraph.
  if (addrs.empty()) return "";
  if (score <= 0) {
    auto rep = Store->Reputation(addrs.front());
    if (rep && *rep && (*rep)->Score > 0) score = (*rep)->Score;
  }
  std::vector<std::string> links;
  for (const std::string& a : addrs) links.push_back(Sprintf("%s/check/%s", kAbuseIPDB, a));
  // A score speaks for one address, so with several the text gives the links alone.
  if (links.size() > 1) {
    return "Other reports of these addresses may be listed on AbuseIPDB: " +
           text::Join(links, " , ");
  }
  if (score > 0) {
    return Sprintf(
        "AbuseIPDB has a confidence score of %d%% that this IP is an active attacker; verify the "
        "score and other reports at %s",
        score, links.front());
  }
  return "Other reports of this IP may be listed on AbuseIPDB: " + links.front();
}

std::string Sender::unsubscribable(mail::Headers& headers, std::string body,
                                   std::string_view address) {
  if (!UnsubscribeURL) return body;
  std::string link = UnsubscribeURL(address);
  // The link is placed between angle brackets in a header and on one line of the footer. A line
  // break, bracket or space would break either, so such a link adds neither.
  if (link.empty() || link.find_first_of("\r\n<> ") != std::string::npos) return body;
  headers["List-Unsubscribe"] = "<" + link + ">";
  headers["List-Unsubscribe-Post"] = "List-Unsubscribe=One-Click";
  while (!body.empty() && body.back() == '\n') body.pop_back();
  // Trailing newlines were removed first so that exactly one blank line precedes the "-- " line,
  // which mail programs take as the start of a signature.
  return body + Sprintf("\n\n-- \nTo receive no more of these reports at %s: %s\n", address, link);
}

// Brings a sanction into the form the texts need: evidence first, then display names, then the
// document. The document is built from p.s, so both earlier steps must be done by then or it would
// lack log lines and show bare agent names.
Sender::prepared Sender::prepare(store::Sanction s, int lines, const timeutil::Time& at) {
  if (s.Evidence.empty()) {
    std::vector<store::Sanction> one{s};
    if (Store->WithEvidence(one)) s = std::move(one.front());
  }
  prepared p;
  p.s = named({std::move(s)}).front();
  if (Context) p.xc = Context(lines, at);
  p.doc = xarf::Report(p.xc, {p.s});
  return p;
}

// Composes a sent report again from the stored sanction, with the current templates and rule texts
// but the date, format and recipient of the stored row.
Result<std::pair<std::string, std::string>> Sender::Text(const mw::Context&,
                                                         const store::OwnerReport& r) {
  auto found = Store->SanctionByID(r.SanctionID);
  if (!found || !*found) return Fail("the sanction of this report is gone");
  auto fleet = Fleet ? Fleet() : nullptr;
  if (!fleet) return Fail("no configuration");
  const config::OwnerReports& block = fleet->Controller.OwnerReports;
  int lines = linesOf(block);
  prepared p = prepare(**found, lines, r.SentAt);
  if (p.doc && !r.ReportID.empty()) {
    // The document has just been built anew, so the stored ID is put into it; otherwise {tag}
    // would not match the mail the desk received.
    for (auto& [k, v] : p.doc->mutable_object()) {
      if (k == "report_id") v = json::Value::String(r.ReportID);
    }
  }
  store::NetworkContact contact{.ASN = r.ASN, .Email = r.Recipient};
  // The stored contact is used only while its address is still the recipient of this report.
  // Otherwise the acknowledgement would credit a source the old address did not come from.
  if (auto nc = Store->NetworkContact(r.ASN);
      nc && *nc && text::EqualFold((*nc)->Email, r.Recipient)) {
    contact = **nc;
  }
  Values v = Vars(p.xc.Who, p.s, p.doc ? &*p.doc : nullptr, contact, lines, r.Format != "text",
                  block.RuleTexts, History(p.s), AbuseScore(p.s));
  v["date_rfc"] = rfc1123(r.SentAt);
  std::string subject = Subject(block.SubjectOr(), v, r.ReportID);
  std::string body =
      Render(text::TrimSpace(block.Template).empty() ? DefaultTemplate : block.Template, v);
  // Only the footer matters for display, so the headers are collected and discarded.
  mail::Headers thrown;
  body = unsubscribable(thrown, std::move(body), r.Recipient);
  return std::make_pair(subject, body);
}

Result<Previewed> Sender::Preview(const mw::Context&, store::Sanction s, std::string_view body,
                                  std::string_view subject) {
  auto fleet = Fleet ? Fleet() : nullptr;
  if (!fleet) return Fail("no configuration");
  const config::OwnerReports& block = fleet->Controller.OwnerReports;
  // The text passed in wins over the configured template, and that over the default. Text of
  // nothing but white space counts as not given, and the subject below follows the same rule.
  std::string body_tmpl = !text::TrimSpace(body).empty()             ? std::string(body)
                          : !text::TrimSpace(block.Template).empty() ? block.Template
                                                                     : std::string(DefaultTemplate);
  std::string subject_tmpl =
      !text::TrimSpace(subject).empty() ? std::string(subject) : block.SubjectOr();
  int lines = linesOf(block);
  timeutil::Time now = this->now().UTC();
  prepared p = prepare(std::move(s), lines, now);
  uint32_t asn = p.s.ASN;
  store::NetworkContact contact{.ASN = asn};
  if (auto nc = Store->NetworkContact(asn); nc && *nc) contact = **nc;
  auto ns = Store->NetworkSetting(asn);
  const store::NetworkSetting* setting = ns && *ns ? &**ns : nullptr;
  // A contact holding an @ is an address set by hand and replaces the one on record; other text in
  // that field does not name a recipient here.
  if (setting && setting->Contact.find('@') != std::string::npos) {
    contact = store::NetworkContact{.ASN = asn, .Email = setting->Contact, .Source = "manual"};
  }
  std::string format = block.FormatOr();
  if (setting && !setting->Format.empty()) format = setting->Format;
  Values v = Vars(p.xc.Who, p.s, p.doc ? &*p.doc : nullptr, contact, lines, format != "text",
                  block.RuleTexts, History(p.s), AbuseScore(p.s));
  v["date_rfc"] = rfc1123(now);
  std::string report_id = p.doc ? xarf::Text(*p.doc, "report_id") : "";
  // The body carries no unsubscribe footer, as that is added by unsubscribable, which Preview does
  // not call.
  return Previewed{Subject(subject_tmpl, v, report_id), Render(body_tmpl, v), contact.Email};
}

// Gives the raw values a template can use. It reads no network setting, so the format is the
// block's own and the contact the one on record.
Result<Values> Sender::PreviewVars(const mw::Context&, store::Sanction s) {
  auto fleet = Fleet ? Fleet() : nullptr;
  if (!fleet) return Fail("no configuration");
  const config::OwnerReports& block = fleet->Controller.OwnerReports;
  int lines = linesOf(block);
  timeutil::Time now = this->now().UTC();
  prepared p = prepare(std::move(s), lines, now);
  store::NetworkContact contact{.ASN = p.s.ASN};
  if (auto nc = Store->NetworkContact(p.s.ASN); nc && *nc) contact = **nc;
  Values v = Vars(p.xc.Who, p.s, p.doc ? &*p.doc : nullptr, contact, lines,
                  block.FormatOr() != "text", block.RuleTexts, History(p.s), AbuseScore(p.s));
  v["date_rfc"] = rfc1123(now);
  return v;
}

}  // namespace mw::ownerreport
