// List files and scopes: reading, writing, coverage and descriptions.
#include "config/list.h"

#include <algorithm>

#include "agent/config/scalars.h"
#include "base/format.h"
#include "net/url.h"
#include "text/text.h"
#include "yaml/emit.h"
#include "yaml/parse.h"

namespace mw::config {
namespace {

// Turns list files into records and back, and decides which machines a scope reaches. ReadList
// decodes the first YAML document into a List, whose scope fields are filled through
// Scope::UnmarshalYAML and scopeItem; ListYAML goes the other way through MarshalYAML. The field
// tables in YAMLFields serve as the mapping between keys and members. A list stores no explicit
// type: Kind derives it from which fields are set, and What builds its description on that answer.
bool Contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

std::string ASList(const std::vector<uint32_t>& asns) {
  std::vector<std::string> parts;
  for (uint32_t a : asns) parts.push_back("AS" + std::to_string(a));
  return text::Join(parts, ", ");
}

std::string UpperList(const std::vector<std::string>& codes) {
  std::vector<std::string> parts;
  for (const auto& c : codes) parts.push_back(text::ToUpper(c));
  return text::Join(parts, ", ");
}

}  // namespace

// Only "fleet" is matched in any case; the prefixes must be lower case, and a word matching none
// of them is stored as a machine name.
void Scope::scopeItem(std::string_view word) {
  word = text::TrimSpace(word);
  if (word.empty()) return;
  if (text::EqualFold(word, "fleet")) {
    Fleet = true;
    return;
  }
  auto behind = [&](std::string_view prefix, std::string_view& rest) {
    if (!word.starts_with(prefix)) return false;
    rest = text::TrimSpace(word.substr(prefix.size()));
    return true;
  };
  std::string_view rest;
  if (behind("except:", rest)) {
    if (!rest.empty()) Except.emplace_back(rest);
  } else if (behind("group:", rest)) {
    // Outer slashes go, so "group:/eu/web/" is stored as "eu/web", the form the comparison in
    // Covers needs.
    rest = text::Trim(rest, "/");
    if (!rest.empty()) Groups.emplace_back(rest);
  } else if (behind("pack:", rest)) {
    if (!rest.empty()) Packs.emplace_back(rest);
  } else {
    Agents.emplace_back(word);
  }
}

bool Scope::Covers(std::string_view name, const std::vector<std::string>& packs, std::string_view group) const {
  if (Contains(Except, name)) return false;
  if (Fleet) return true;
  if (Contains(Agents, name)) return true;
  for (const auto& p : Packs) {
    if (Contains(packs, p)) return true;
  }
  if (!group.empty()) {
    for (const auto& g : Groups) {
      // The character after the prefix must be a slash: group "eu" covers "eu/web" but not
      // "europe". The length test comes first so that the index stays inside the name.
      if (group == g || (group.size() > g.size() && group.starts_with(g) && group[g.size()] == '/')) return true;
    }
  }
  return false;
}

Status Scope::UnmarshalYAML(const yaml::Node& n) {
  // Built aside and moved in at the end, so a failed decode leaves the current scope unchanged.
  Scope out;
  if (n.kind == yaml::Kind::kScalar) {
    std::string word = text::ToLower(text::TrimSpace(n.value));
    // These synonyms count only for a lone scalar; within a sequence, "all" would go to scopeItem
    // and become a machine name.
    if (word == "fleet" || word == "everywhere" || word == "all") {
      out.Fleet = true;
    } else if (word.empty() || word == "nowhere" || word == "none" || word == "null" || word == "no" ||
               word == "~") {
      // empty scope
    } else {
      // Passes the original text, not the lowered copy, so a machine name keeps its case.
      out.scopeItem(n.value);
    }
  } else if (n.kind == yaml::Kind::kSequence) {
    std::vector<std::string> words;
    if (Status s = yaml::Decode(n, words); !s) return s;
    for (const auto& w : words) out.scopeItem(w);
  } else {
    return Fail(std::string("a scope is `fleet` or a list of machines"));
  }
  *this = std::move(out);
  return {};
}

yaml::NodePtr Scope::MarshalYAML() const {
  // Fleet already covers whatever the machines, packs and groups would add, so those are not
  // written and do not survive a round trip.
  if (Fleet) {
    if (Except.empty()) return yaml::NewString("fleet");
    yaml::NodePtr seq = yaml::NewSequence();
    seq->content.push_back(yaml::NewString("fleet"));
    for (const auto& e : Except) seq->content.push_back(yaml::NewString("except:" + e));
    return seq;
  }
  // Exceptions alone cover nothing, so they are dropped here and null is written.
  if (Agents.empty() && Packs.empty() && Groups.empty()) return yaml::NewNull();
  yaml::NodePtr seq = yaml::NewSequence();
  for (const auto& a : Agents) seq->content.push_back(yaml::NewString(a));
  for (const auto& p : Packs) seq->content.push_back(yaml::NewString("pack:" + p));
  for (const auto& g : Groups) seq->content.push_back(yaml::NewString("group:" + g));
  for (const auto& e : Except) seq->content.push_back(yaml::NewString("except:" + e));
  return seq;
}

// ASNs take precedence over countries, which go unmentioned when both are set. With countries cn
// and ru and excepted ASN 64500 the parts join to "the networks of CN, RU but AS64500".
std::string Offenders::Where() const {
  std::vector<std::string> parts;
  if (!ASNs.empty()) {
    parts.push_back(ASList(ASNs));
  } else if (!Countries.empty()) {
    parts.push_back("the networks of " + UpperList(Countries));
  } else {
    parts.push_back("every network");
  }
  if (!ExceptCountries.empty()) parts.push_back("but " + UpperList(ExceptCountries));
  if (!ExceptASNs.empty()) parts.push_back("but " + ASList(ExceptASNs));
  return text::Join(parts, " ");
}

void Offenders::YAMLFields(yaml::Fields<Offenders>& f) {
  f.Name("config.Offenders");
  f.Add("within", &Offenders::Within).OmitEmpty();
  f.Add("addresses", &Offenders::Addresses).OmitEmpty();
  f.Add("share", &Offenders::Share).OmitEmpty();
  f.Add("countries", &Offenders::Countries).OmitEmpty();
  f.Add("except_countries", &Offenders::ExceptCountries).OmitEmpty();
  f.Add("asns", &Offenders::ASNs).OmitEmpty();
  f.Add("except_asns", &Offenders::ExceptASNs).OmitEmpty();
}

void List::YAMLFields(yaml::Fields<List>& f) {
  f.Name("config.List");
  f.Add("list", &List::Name);
  f.Add("description", &List::Description);
  f.Add("asn", &List::ASN).OmitEmpty();
  f.Add("country", &List::Country).OmitEmpty();
  f.Add("prefixes", &List::Prefixes).OmitEmpty();
  f.Add("url", &List::URL).OmitEmpty();
  f.Add("urls", &List::URLs).OmitEmpty();
  f.Add("format", &List::Format).OmitEmpty();
  f.Add("refresh", &List::Refresh).OmitEmpty();
  f.Add("attribution", &List::Attribution).OmitEmpty();
  f.Add("preset", &List::Preset).OmitEmpty();
  f.Add("offenders", &List::Offenders).OmitEmpty();
  f.Add("block", &List::Block).OmitEmpty();
  // The two spellings fill separate scopes and are not merged here, so code asking about
  // exemptions has to look at both.
  f.Add("exempt", &List::Allow).OmitEmpty();
  f.Add("allow", &List::AllowLegacy).OmitEmpty();
  f.Add("duration", &List::Duration);
  f.Add("created", &List::Created);
  f.Add("by", &List::By);
}

// The order matters: an offenders list may also carry an ASN, and must still be reported as
// "offenders". "prefixes" is the fallback, even when there are none.
std::string List::Kind() const {
  if (Offenders) return "offenders";
  if (ASN != 0) return "asn";
  if (!Country.empty()) return "country";
  if (!URL.empty() || !URLs.empty()) return "url";
  return "prefixes";
}

std::vector<std::string> List::Sources() const {
  std::vector<std::string> out;
  if (!URL.empty()) out.push_back(URL);
  out.insert(out.end(), URLs.begin(), URLs.end());
  return out;
}

timeutil::Duration List::RefreshEvery() const {
  if (!Refresh.empty()) {
    // A value that does not parse falls through to the default without an error; one that does is
    // returned with no range check here.
    if (auto d = agent::config::ParseDuration(Refresh)) return *d;
  }
  return 24 * timeutil::kHour;
}

std::string List::What() const {
  std::string kind = Kind();
  if (kind == "offenders") {
    if (ASN != 0) return "AS" + std::to_string(ASN) + "'s offending subnets";
    return "offending subnets of " + Offenders->Where();
  }
  if (kind == "asn") return "AS" + std::to_string(ASN);
  if (kind == "country") return text::ToUpper(Country);
  if (kind == "url") {
    // Sources has at least one entry here, because Kind answers "url" only when URL or URLs is
    // set. Further sources are not named.
    auto u = net::ParseURL(Sources().front());
    if (u && !u->host.empty()) return u->host;
    return "published";
  }
  return Sprintf("%d prefixes", Prefixes.size());
}

Result<List> ReadList(std::string_view data, std::string_view path) {
  List l;
  l.File = std::string(path);
  yaml::Stream stream(data);
  auto doc = stream.Next();
  if (!doc) return std::unexpected(doc.error());
  // An input with no document is not an error: it gives a list with only File set.
  if (*doc == nullptr) return l;
  if (Status s = yaml::Decode(**doc, l); !s) return std::unexpected(s.error());
  l.File = std::string(path);
  return l;
}

Result<std::string> ListYAML(const List& l) {
  auto body = yaml::Marshal(l, yaml::EmitOptions{.indent = 4});
  // A writer failure is returned as it is, before the heading is added.
  if (!body) return body;
  return "# A list: what it is made of, and what it does where (block = a\n"
         "# preventive firewall ban of every prefix; exempt = never sanctioned).\n" +
         *body;
}

}  // namespace mw::config
