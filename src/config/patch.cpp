// The patches of controller.yaml, secrets.yaml and the declarations.
#include "config/patch.h"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "base/format.h"
#include "config/edit.h"
#include "config/rules.h"
#include "text/match.h"
#include "text/text.h"

namespace mw::config {

namespace ac = agent::config;

namespace {

using yaml::Node;
using yaml::NodePtr;
using TextField = std::pair<const char*, const std::string*>;
using Texts = std::initializer_list<TextField>;
using CountField = std::pair<const char*, int64_t>;
using ListField = std::pair<const char*, const std::vector<std::string>*>;

// Turns a requested change into the new text of controller.yaml, secrets.yaml or a machine's
// declaration. The old text is parsed into a tree of YAML nodes, helpers change the keys the patch
// names, and the tree is encoded again, so keys the patch does not name stay in it. For most
// fields an absent value leaves the key alone and an empty one removes it; a few blocks are
// instead rebuilt whole from the patch. The public functions return text or an error and leave the
// writing to their caller, so a failure halfway only drops the tree.
std::string join(std::string_view dir, std::string_view name) {
  return text::CleanPath(std::string(dir) + "/" + std::string(name));
}

// A whole number in decimal, as the loader reads an integer key.
bool decimal(std::string_view s) {
  // One leading sign is allowed, so "+5" and "-5" pass, while "-" alone fails because nothing is
  // left after it. The size of the number is not checked.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An integer scalar of a decimal text; any other text stays a text, which
// the loader then refuses with its own words.
NodePtr integer(const std::string& text) {
  return decimal(text) ? yaml::NewScalar(text, yaml::kIntTag) : yaml::NewString(text);
}

// A given text: empty removes the key, anything else sets it.
void setText(Node& m, std::string_view key, const std::optional<std::string>& value,
             bool as_integer = false) {
  // No value means the patch has nothing to say about this key, which is different from a given
  // empty text.
  if (!value) return;
  if (value->empty()) {
    yaml::RemoveKey(m, key);
    return;
  }
  yaml::SetKey(m, key, as_integer ? integer(*value) : yaml::NewString(*value));
}

// Sets the trimmed text when it is not empty (a rebuilt block's entries).
void putTrimmed(Node& m, std::string_view key, std::string_view value) {
  // The pair is appended without looking for an existing one, so this is for mappings built from
  // scratch; on a parsed mapping it could write a key twice.
  std::string_view t = text::TrimSpace(value);
  if (!t.empty())
    yaml::AppendPair(m, yaml::NewString(std::string(key)), yaml::NewString(std::string(t)));
}

// Appends `value` under `key` at the end of m when it holds anything.
void appendBlock(Node& m, std::string_view key, NodePtr value) {
  // Keeps blocks such as "account" or "rules" from being written as empty shells when none of
  // their entries had a value. The test is on child nodes, so value must be a mapping or a
  // sequence.
  if (value->content.empty()) return;
  yaml::AppendPair(m, yaml::NewString(std::string(key)), std::move(value));
}

// The value of the first pair of `key` when it is a sequence; otherwise
// the pair goes and a new, empty block sequence ends m under the key.
Node& ensureSequence(Node& m, std::string_view key) {
  // The returned reference is to a node that m owns; it is good only until that pair is removed,
  // so callers drop the key as their last step.
  if (Node* v = m.Get(key); v != nullptr && v->kind == yaml::Kind::kSequence) return *v;
  yaml::RemoveKey(m, key);
  yaml::AppendPair(m, yaml::NewString(std::string(key)), yaml::NewSequence());
  // Keys and values alternate in content, so after the append the last node is the new sequence.
  return *m.content.back();
}

// A comma list of names, trimmed, empty pieces dropped.
std::vector<std::string> commaList(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view piece : text::Split(text, ",")) {
    // Pieces of blanks only vanish as well: "a, ,b," gives a and b.
    piece = text::TrimSpace(piece);
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

// ---- controller.yaml ----

void patchSources(Node& root, const ControllerPatch& p) {
  // A custom source being dropped is also taken out of the enabled list, which would otherwise
  // still name a source that patchCustomSources removes.
  std::vector<std::string> drop = p.DisableSources;
  if (!p.DropCustomSource.empty()) drop.push_back(p.DropCustomSource);
  // With nothing to add or drop the key is not touched, so an unrelated patch does not rewrite the
  // list.
  if (p.EnableSources.empty() && drop.empty()) return;
  std::vector<std::string> list;
  // A value that is not a sequence counts as an empty list and is replaced below.
  if (const Node* v = root.Get("sources"); v != nullptr && v->kind == yaml::Kind::kSequence) {
    for (const auto& item : v->content) list.push_back(item->value);
  }
  for (const auto& name : p.EnableSources) {
    if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
  }
  // Dropping comes after adding, so a name in both lists ends up off. From [a, b], enabling c and
  // disabling a gives [b, c]: kept names hold their order and new ones go to the end.
  std::erase_if(list, [&](const std::string& n) {
    return std::find(drop.begin(), drop.end(), n) != drop.end();
  });
  if (list.empty()) {
    yaml::RemoveKey(root, "sources");
  } else {
    yaml::SetKey(root, "sources", flowTexts(list));
  }
}

// Edits the sources_on entry of one source. The mapping is changed in place when there is one;
// otherwise a new one is filled first and hung under root only if it holds something.
void patchSourceOn(Node& root, const SourceScope& on) {
  Node* existing = root.Get("sources_on");
  NodePtr made;
  Node* m = existing;
  if (m == nullptr || m->kind != yaml::Kind::kMapping) {
    made = yaml::NewMapping();
    // made owns the new mapping and m only points into it, so the edits below are the same in both
    // cases.
    m = made.get();
  }
  const Scope& s = on.Scope;
  // The whole fleet without exceptions, or an empty scope, is written by having no entry. The
  // fleet with exceptions does need one: all machines but db1 become [fleet, except:db1].
  if (s.Except.empty() && (s.Fleet || s.Empty())) {
    // A source without an entry covers every machine.
    yaml::RemoveKey(*m, on.Name);
  } else {
    std::vector<std::string> items;
    if (s.Fleet) items.emplace_back("fleet");
    for (const auto& a : s.Agents) items.push_back(a);
    for (const auto& x : s.Packs) items.push_back("pack:" + x);
    for (const auto& x : s.Groups) items.push_back("group:" + x);
    for (const auto& x : s.Except) items.push_back("except:" + x);
    yaml::SetKey(*m, on.Name, flowTexts(items));
  }
  // Also clears away an old value that was not a mapping when the patch leaves nothing to put in
  // its place.
  if (m->content.empty()) {
    yaml::RemoveKey(root, "sources_on");
  } else if (made) {
    yaml::SetKey(root, "sources_on", std::move(made));
  }
}

// The block is rebuilt with the exceptions alone: what the old one held goes, and the new one
// stands at the end of the file. An empty list leaves no block.
void patchAbuseIPDB(Node& root, const std::vector<std::string>& except) {
  yaml::RemoveKey(root, "abuseipdb");
  if (except.empty()) return;
  NodePtr rules = yaml::NewMapping();
  yaml::AppendPair(*rules, yaml::NewString("except"), flowTexts(except));
  NodePtr block = yaml::NewMapping();
  yaml::AppendPair(*block, yaml::NewString("rules"), std::move(rules));
  yaml::AppendPair(root, yaml::NewString("abuseipdb"), std::move(block));
}

// A block scalar's text with blanks and tabs cut from its end; none when
// nothing but white space is left.
std::optional<std::string> templateText(std::string_view t) {
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  // Only blanks and tabs were cut, so the cut stops at a line break: "Hello\n  " becomes
  // "Hello\n", with its last line end kept. A text of line breaks alone counts as nothing.
  if (text::TrimSpace(t).empty()) return std::nullopt;
  return std::string(t);
}

// Rebuilds the whole block from the patch, so the caller must pass the complete settings: a field
// left empty is gone from the file, not kept. The order of the steps is the order of the keys in
// the output, and the block moves to the end of the file.
void patchOwnerReports(Node& root, const OwnerReports& o) {
  yaml::RemoveKey(root, "owner_reports");
  NodePtr m = yaml::NewMapping();
  // The table holds pointers to the fields of o, so nothing is copied until a text proves worth
  // writing.
  for (auto [key, value] : Texts{{"enabled", &o.Enabled},
                                 {"default", &o.Default},
                                 {"format", &o.Format},
                                 {"copy_to", &o.CopyTo},
                                 {"bounces", &o.Bounces},
                                 {"bounces_folder", &o.BouncesFolder},
                                 {"keep_sent", &o.KeepSent},
                                 {"sent_folder", &o.SentFolder}}) {
    putTrimmed(*m, key, *value);
  }
  for (auto [key, value] : std::initializer_list<CountField>{
           {"daily_limit", o.DailyLimit}, {"per_network", o.PerNetwork}, {"lines", o.Lines}}) {
    // Zero and negative counts are not written, so such a limit is expressed by the missing key.
    if (value > 0) yaml::AppendPair(*m, yaml::NewString(key), yaml::NewInt(value));
  }
  const Mail& a = o.Account;
  NodePtr account = yaml::NewMapping();
  for (auto [key, value] : Texts{{"smtp", &a.SMTP},
                                 {"user", &a.User},
                                 {"password", &a.Password},
                                 {"security", &a.Security},
                                 {"imap", &a.IMAP},
                                 {"imap_user", &a.IMAPUser},
                                 {"imap_password", &a.IMAPPassword},
                                 {"imap_security", &a.IMAPSecurity}}) {
    putTrimmed(*account, key, *value);
  }
  // Without one account entry filled in, the key itself is left out; rules and rule_texts below
  // work the same way.
  appendBlock(*m, "account", std::move(account));
  for (auto [key, value] : Texts{{"every", &o.Every},
                                 {"purge", &o.Purge},
                                 {"subject", &o.Subject},
                                 {"delay", &o.Delay},
                                 {"registries", &o.Registries},
                                 {"registries_every", &o.RegistriesEvery},
                                 {"subnets", &o.Subnets},
                                 {"subnet_subject", &o.SubnetSubject}}) {
    putTrimmed(*m, key, *value);
  }
  NodePtr rules = yaml::NewMapping();
  for (auto [key, list] :
       std::initializer_list<ListField>{{"only", &o.Rules.Only}, {"except", &o.Rules.Except}}) {
    NodePtr seq = yaml::NewSequence();
    for (const auto& item : *list) {
      // Entries are trimmed and blank ones skipped, so a list of blanks leaves no key either.
      std::string_view t = text::TrimSpace(item);
      if (!t.empty()) seq->content.push_back(yaml::NewString(std::string(t)));
    }
    appendBlock(*rules, key, std::move(seq));
  }
  appendBlock(*m, "rules", std::move(rules));
  NodePtr texts = yaml::NewMapping();
  for (const auto& [rule, said] : o.RuleTexts) putTrimmed(*texts, rule, said);  // a map: byte order
  appendBlock(*m, "rule_texts", std::move(texts));
  // The templates are written as literal blocks, which keep their line breaks readable, and come
  // last in the block.
  for (auto [key, value] :
       Texts{{"template", &o.Template}, {"subnet_template", &o.SubnetTemplate}}) {
    if (auto t = templateText(*value))
      yaml::AppendPair(*m, yaml::NewString(key), yaml::NewLiteral(std::move(*t)));
  }
  // If not one setting was given, nothing is appended, and the removal at the top stands as the
  // result.
  appendBlock(root, "owner_reports", std::move(m));
}

// Rebuilt like owner_reports: the old block goes first, and three blank fields leave the file
// without one.
void patchReporter(Node& root, const Identity& id) {
  yaml::RemoveKey(root, "reporter");
  NodePtr m = yaml::NewMapping();
  putTrimmed(*m, "org", id.Org);
  putTrimmed(*m, "contact", id.Contact);
  putTrimmed(*m, "domain", id.Domain);
  appendBlock(root, "reporter", std::move(m));
}

// Applies a map of key and text to one section, where an empty text removes the key. Keys the map
// does not name stay as they are, unlike in the rebuilt blocks.
void patchSection(Node& root, std::string_view section,
                  const std::map<std::string, std::string>& values, bool keep_empty) {
  // Must come before EnsureMapping, or a patch that says nothing about the section could still add
  // it to the file.
  if (values.empty()) return;
  Node& m = *yaml::EnsureMapping(root, section);
  for (const auto& [key, value] : values) {
    if (value.empty()) {
      yaml::RemoveKey(m, key);
      continue;
    }
    // The values arrive as texts, so the full path decides the YAML type: the two numbers are
    // written as integers, the three notify keys as lists split at commas, and the rest as
    // strings.
    std::string path = std::string(section) + "." + key;
    if (path == "public.whitelist_after" || path == "reputation.alert_above") {
      // "5" becomes an integer, while "five" stays a text and is left for the loader to refuse.
      yaml::SetKey(m, key, integer(value));
    } else if (path == "public.notify_requests" || path == "public.notify_unblocks" ||
               path == "reputation.notify") {
      yaml::SetKey(m, key, flowTexts(commaList(value)));
    } else {
      yaml::SetKey(m, key, yaml::NewString(value));
    }
  }
  // With keep_empty, as for geoip and listen, the section stays as an empty mapping after its last
  // key has gone.
  if (!keep_empty && m.content.empty()) yaml::RemoveKey(root, section);
}

// Adds, replaces or drops one entry of custom_sources, matched by name.
void patchCustomSources(Node& root, const ControllerPatch& p) {
  if (!p.CustomSource && p.DropCustomSource.empty()) return;
  Node& seq = ensureSequence(root, "custom_sources");
  // The new source's own name is looked up when there is one, so saving a source under an existing
  // name replaces that entry.
  const std::string& name = p.CustomSource ? p.CustomSource->Name : p.DropCustomSource;
  std::erase_if(seq.content, [&](const NodePtr& item) {
    // Items that are not mappings have no name to compare and are kept as they stand.
    if (item->kind != yaml::Kind::kMapping) return false;
    const Node* n = item->Get("name");
    return n != nullptr && n->value == name;
  });
  if (const auto& c = p.CustomSource) {
    NodePtr m = yaml::NewMapping();
    yaml::AppendPair(*m, yaml::NewString("name"), yaml::NewString(c->Name));
    // Several addresses go under urls as a list, and a single one under url as plain text. The
    // separate URL field is read only when the URLs list is empty.
    if (c->URLs.size() > 1) {
      yaml::AppendPair(*m, yaml::NewString("urls"), flowTexts(c->URLs));
    } else if (c->URLs.size() == 1) {
      yaml::AppendPair(*m, yaml::NewString("url"), yaml::NewString(c->URLs[0]));
    } else if (!c->URL.empty()) {
      yaml::AppendPair(*m, yaml::NewString("url"), yaml::NewString(c->URL));
    }
    // "lines" is not written, so an entry in that format simply has no format key.
    if (!c->Format.empty() && c->Format != "lines") {
      yaml::AppendPair(*m, yaml::NewString("format"), yaml::NewString(c->Format));
    }
    if (!c->Note.empty()) yaml::AppendPair(*m, yaml::NewString("note"), yaml::NewString(c->Note));
    seq.content.push_back(std::move(m));
  }
  // ensureSequence may have made the list just for a drop that matched nothing; an empty one is
  // taken out again.
  if (seq.content.empty()) yaml::RemoveKey(root, "custom_sources");
}

// ---- declarations ----

NodePtr packsValue(const std::vector<PackUse>& packs) {
  // Chooses between the two ways of writing packs: a plain list of names when no use has a state
  // or level, otherwise a mapping from each name to its settings.
  bool plain = std::all_of(packs.begin(), packs.end(),
                           [](const PackUse& u) { return u.State.empty() && u.Level.empty(); });
  if (plain) {
    std::vector<std::string> names;
    for (const auto& u : packs) names.push_back(u.Name);
    return flowTexts(names);
  }
  NodePtr m = yaml::NewMapping();
  for (const auto& u : packs) {
    NodePtr entry = yaml::NewMapping(yaml::kFlowStyle);
    // The state "on" is left out of an entry, though its presence still selects the mapping form.
    // openssh with state on and mariadb with level lenient give "openssh: {}" and "mariadb:
    // {level: lenient}".
    if (!u.State.empty() && u.State != "on")
      yaml::AppendPair(*entry, yaml::NewString("state"), yaml::NewString(u.State));
    if (!u.Level.empty())
      yaml::AppendPair(*entry, yaml::NewString("level"), yaml::NewString(u.Level));
    yaml::AppendPair(*m, yaml::NewString(u.Name), std::move(entry));
  }
  return m;
}

// Writes each log input as a one-line mapping with one source and one meaning: a path wins over a
// unit, and an attribution wins over a log category. When the preferred field is empty the other
// is written as it is, so the caller must have filled one of each pair.
NodePtr logsValue(const std::vector<ac::LogInput>& logs) {
  NodePtr seq = yaml::NewSequence();
  for (const auto& in : logs) {
    NodePtr m = yaml::NewMapping(yaml::kFlowStyle);
    if (!in.Path.empty()) {
      yaml::AppendPair(*m, yaml::NewString("path"), yaml::NewString(in.Path));
    } else {
      yaml::AppendPair(*m, yaml::NewString("unit"), yaml::NewString(in.Unit));
    }
    if (!in.Attribution.empty()) {
      yaml::AppendPair(*m, yaml::NewString("attribution"), yaml::NewString(in.Attribution));
    } else {
      yaml::AppendPair(*m, yaml::NewString("log"), yaml::NewString(in.Category));
    }
    if (!in.Ports.empty()) yaml::AppendPair(*m, yaml::NewString("ports"), flowInts(in.Ports));
    if (!in.Target.empty())
      yaml::AppendPair(*m, yaml::NewString("target"), yaml::NewString(in.Target));
    seq->content.push_back(std::move(m));
  }
  return seq;
}

// Puts `value` in place of the value of `key` (the key and its comments
// stay, the old value's go), or appends the pair, or inserts it before the
// pair of `before` when there is one.
void replaceValue(Node& m, std::string_view key, NodePtr value, std::string_view before = {}) {
  // FindKey gives the index of the pair, and keys and values alternate in content, so pair 2 has
  // its key at 4 and its value at 5. Putting the new value into that slot keeps the pair's place
  // in the file.
  if (auto i = m.FindKey(key)) {
    m.content[2 * *i + 1] = std::move(value);
    return;
  }
  if (!before.empty()) {
    // If the pair of before is not there either, control falls through to the append at the end.
    if (auto j = m.FindKey(before)) {
      yaml::InsertPair(m, *j, yaml::NewString(std::string(key)), std::move(value));
      return;
    }
  }
  yaml::AppendPair(m, yaml::NewString(std::string(key)), std::move(value));
}

// Changes one rule's override in place. The entry stays even if its last key is removed; taking an
// override away altogether is done by a null patch in PatchDeclaration.
Status patchRule(Node& rules, const std::string& name, const RuleOverridePatch& o) {
  Node& entry = *yaml::EnsureMapping(rules, name);
  entry.style = yaml::kFlowStyle;
  // Level and threshold exclude each other: setting one removes the other, while clearing one
  // leaves the other alone. When a patch sets both, the threshold is handled second and wins.
  if (o.Level) {
    if (o.Level->empty()) {
      yaml::RemoveKey(entry, "level");
    } else {
      yaml::RemoveKey(entry, "threshold");
      yaml::SetKey(entry, "level", yaml::NewString(*o.Level));
    }
  }
  if (o.Threshold) {
    if (o.Threshold->empty()) {
      yaml::RemoveKey(entry, "threshold");
    } else {
      // Parsed before the threshold key is touched. A bad text fails the whole patch, and the
      // level change already made is lost with the tree, which the caller then does not encode.
      auto t = parseThresholdList(*o.Threshold);
      if (!t) return Fail(Errorf("rule %s: %w", name, t.error()));
      yaml::RemoveKey(entry, "level");
      yaml::SetKey(entry, "threshold", std::move(thresholdsNode(*t).second));
    }
  }
  setText(entry, "state", o.State);
  setText(entry, "ban", o.Ban);
  return {};
}

void patchExemptions(Node& root, const DeclarationPatch& p) {
  if (!p.Exempt && p.Unexempt.empty()) return;
  Node& list = ensureSequence(root, "exemptions");
  // Removal runs before the addition, so a patch naming the same value in both replaces that
  // entry, and the new one goes to the end.
  if (!p.Unexempt.empty()) {
    std::erase_if(list.content, [&](const NodePtr& item) {
      if (item->kind != yaml::Kind::kMapping) return false;
      for (const char* key : {"ip", "range", "asn", "country"}) {
        // The value is compared as text under all four keys, so the caller need not say which kind
        // it is. It must be spelt as in the file, and more than one entry can match.
        if (const Node* v = item->Get(key); v != nullptr && v->value == p.Unexempt) return true;
      }
      return false;
    });
  }
  if (const auto& e = p.Exempt) {
    NodePtr m = yaml::NewMapping(yaml::kFlowStyle);
    auto put = [&](const char* key, const std::string& value) {
      yaml::AppendPair(*m, yaml::NewString(key), yaml::NewString(value));
    };
    // Exactly one subject key is written, the first that is filled in this order; country is what
    // remains when the other three are empty.
    if (!e->IP.empty()) {
      put("ip", e->IP);
    } else if (!e->Range.empty()) {
      put("range", e->Range);
    } else if (!e->ASN.empty()) {
      put("asn", e->ASN);
    } else {
      put("country", e->Country);
    }
    if (!e->Until.empty()) put("until", e->Until);
    if (!e->Note.empty()) put("note", e->Note);
    list.content.push_back(std::move(m));
  }
  // Leaves no empty list behind, whether the last entry was removed or the list was made here and
  // never filled.
  if (list.content.empty()) yaml::RemoveKey(root, "exemptions");
}

}  // namespace

std::string ControllerPath(std::string_view dir) { return join(dir, "controller.yaml"); }
std::string SecretsPath(std::string_view dir) { return join(dir, "secrets.yaml"); }

// The host becomes part of a file name, so it must match the hostname pattern before a path is
// built from it. The extension is always .yaml.
Result<std::string> DeclarationPath(std::string_view dir, std::string_view host) {
  if (!HostnamePattern().MatchString(host)) return Fail(Sprintf("%q is not a hostname", host));
  return join(dir, "agents/" + std::string(host) + ".yaml");
}

Result<std::string> PatchController(const std::string& path,
                                    const std::optional<std::string>& previous,
                                    const ControllerPatch& p) {
  // A controller.yaml that is not there is not made here.
  if (!previous) return Fail(Sprintf("open %s: no such file or directory", path));
  auto doc = parseOne(path, *previous, true);
  if (!doc) return Fail(doc.error());
  Node* root = (*doc)->Top();
  // A file that is empty or holds comments only has no top node and is refused here, while
  // PatchDeclaration starts such a file afresh.
  if (root == nullptr || root->kind != yaml::Kind::kMapping)
    return Fail(Sprintf("%s: not a mapping", path));

  // DropCustomSource is used twice: here to take the name out of the enabled sources, and in
  // patchCustomSources at the end to remove its definition.
  patchSources(*root, p);
  if (p.SourceOn) patchSourceOn(*root, *p.SourceOn);
  setText(*root, "sources_refresh", p.SourcesRefresh);
  setText(*root, "console_session", p.ConsoleSession);
  setText(*root, "agent_state", p.AgentState);
  setText(*root, "sync_every", p.SyncEvery);
  // Written as an integer when the text is a whole number; the other texts around it are stored as
  // strings.
  setText(*root, "fleet_batch", p.FleetBatch, true);
  setText(*root, "console_url", p.ConsoleURL);
  if (p.AbuseIPDBExcept) patchAbuseIPDB(*root, *p.AbuseIPDBExcept);
  if (p.OwnerReports) patchOwnerReports(*root, *p.OwnerReports);
  if (p.ReporterBlock) patchReporter(*root, *p.ReporterBlock);
  patchSection(*root, "public", p.Public, false);
  patchSection(*root, "geoip", p.GeoIP, true);
  patchSection(*root, "ipv6", p.IPv6, false);
  patchSection(*root, "reputation", p.Reputation, false);
  patchSection(*root, "mail", p.Mail, false);
  patchSection(*root, "retention", p.Retention, false);
  patchSection(*root, "listen", p.Listen, true);
  patchCustomSources(*root, p);
  return encode(**doc);
}

// Unlike controller.yaml, this file may be missing or empty: the patch then starts from an empty
// mapping, so the first key can be saved without a file made beforehand.
Result<std::string> PatchSecrets(const std::string& path,
                                 const std::optional<std::string>& previous,
                                 const std::optional<std::string>& key,
                                 const std::optional<std::string>& daily_limit,
                                 std::optional<bool> enabled) {
  NodePtr doc;
  if (previous && !previous->empty()) {
    auto parsed = parseOne(path, *previous, true);
    if (!parsed) return Fail(parsed.error());
    doc = std::move(*parsed);
  }
  // A top node that is not a mapping is replaced by a fresh document, whereas a text that does not
  // parse has already been returned as an error.
  if (!doc || doc->Top() == nullptr || doc->Top()->kind != yaml::Kind::kMapping) {
    doc = yaml::NewDocument(yaml::NewMapping());
  }
  Node& root = *doc->Top();
  if (Node* v = root.Get("abuseipdb"); v == nullptr || v->kind != yaml::Kind::kMapping) {
    yaml::SetKey(root, "abuseipdb", yaml::NewMapping());
  }
  // Looked up again because the mapping may have just been put in; from here on it is sure to be
  // there.
  Node& block = *root.Get("abuseipdb");
  setText(block, "key", key);
  setText(block, "daily_limit", daily_limit);
  if (enabled) {
    // On is expressed by the missing key, so enabling removes it and only false is written.
    if (*enabled) {
      yaml::RemoveKey(block, "enabled");
    } else {
      yaml::SetKey(block, "enabled", yaml::NewBool(false));
    }
  }
  return encode(*doc, 4);
}

// Patches one machine's declaration, or creates its text when there was none. The host is checked
// first because it can end up in the file as the agent name.
Result<std::string> PatchDeclaration(const std::string& path, std::string_view host,
                                     const std::optional<std::string>& previous,
                                     const DeclarationPatch& p) {
  if (!HostnamePattern().MatchString(host)) return Fail(Sprintf("%q is not a hostname", host));
  NodePtr doc;
  if (previous) {
    auto parsed = parseOne(path, *previous, true);
    if (!parsed) return Fail(parsed.error());
    doc = std::move(*parsed);
  }
  // A file of nothing or of comments only starts afresh.
  if (!doc || doc->Top() == nullptr) doc = yaml::NewDocument(yaml::NewMapping());
  Node* root = doc->Top();
  if (root->kind != yaml::Kind::kMapping) return Fail(Sprintf("%s: not a mapping", path));

  // A new declaration gets its agent key in first place, the way the loader expects one to start.
  // An existing key is left alone, even if it names another host.
  if (!root->FindKey("agent"))
    yaml::InsertPair(*root, 0, yaml::NewString("agent"), yaml::NewString(std::string(host)));
  setText(*root, "description", p.Description);
  setText(*root, "name", p.Name);
  setText(*root, "group", p.Group);
  setText(*root, "level", p.Level);
  setText(*root, "state", p.State);
  setText(*root, "lift", p.Lift);
  setText(*root, "sync_every", p.SyncEvery);
  setText(*root, "fleet_batch", p.FleetBatch, true);
  setText(*root, "reporting", p.Reporting);
  if (p.Offer || p.Enforce) {
    Node& fleet = *yaml::EnsureMapping(*root, "fleet");
    if (p.Offer) yaml::SetKey(fleet, "offer", yaml::NewBool(*p.Offer));
    if (p.Enforce) yaml::SetKey(fleet, "enforce", yaml::NewBool(*p.Enforce));
    // The loader reports orders as retired and without effect, so a patch that touches the fleet
    // block takes the key out, and the notice with it.
    yaml::RemoveKey(fleet, "orders");
  }
  if (p.Packs) {
    // An empty list here means no packs setting of its own: the key goes, and the machine takes
    // the controller's packs again. This differs from "packs: []" in the file, which means no
    // packs at all.
    if (p.Packs->empty()) {
      yaml::RemoveKey(*root, "packs");
    } else {
      // A new packs key goes in front of rules when there is one; an existing key keeps its place.
      replaceValue(*root, "packs", packsValue(*p.Packs), "rules");
    }
  }
  if (p.Logs) {
    if (p.Logs->empty()) {
      yaml::RemoveKey(*root, "logs");
    } else {
      replaceValue(*root, "logs", logsValue(*p.Logs));
    }
  }
  if (!p.Rules.empty()) {
    Node& rules = *yaml::EnsureMapping(*root, "rules");
    for (const auto& [name, o] : p.Rules) {  // a map: byte order
      // A name with a null patch drops the whole override, while a patch with fields changes only
      // the keys it gives.
      if (!o) {
        yaml::RemoveKey(rules, name);
      } else if (Status s = patchRule(rules, name, *o); !s) {
        return Fail(s.error());
      }
    }
    // EnsureMapping makes the rules mapping even for a patch that only removes, so an empty one is
    // taken out again here.
    if (rules.content.empty()) yaml::RemoveKey(*root, "rules");
  }
  patchExemptions(*root, p);
  return encode(*doc);
}

}  // namespace mw::config
