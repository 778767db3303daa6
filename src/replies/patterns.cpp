// Reply patterns: the YAML form, compiling, the shipped set and the set in
// force.
#include <re2/re2.h>

#include "base/format.h"
#include "embedded/reply_patterns.h"
#include "files/files.h"
#include "log/log.h"
#include "replies/replies.h"
#include "yaml/decode.h"
#include "yaml/parse.h"

namespace mw::replies {
namespace {

// A pattern as written; keys not listed are ignored.
struct written {
  // YAML keys and member names differ in two places: "auto" fills isAuto because auto is a C++
  // keyword, and "person" has no header counterpart. Absent keys leave an empty string or false.
  std::string name, from, subject, body, ticket, kind, note;
  bool isAuto = false, person = false;
  static void YAMLFields(yaml::Fields<written>& f) {
    f.Name("replies.Pattern");
    f.Add("name", &written::name);
    f.Add("from", &written::from);
    f.Add("subject", &written::subject);
    f.Add("body", &written::body);
    f.Add("ticket", &written::ticket);
    f.Add("kind", &written::kind);
    f.Add("note", &written::note);
    f.Add("auto", &written::isAuto);
    f.Add("person", &written::person);
  }
};

// The same seven words are spelled out in compile's error text and in the test that checks it, so
// a new kind has to be added in all three.
constexpr std::string_view kKinds[] = {"ack",     "ticket", "resolved", "refusal",
                                       "info",    "human",  "bounce"};

Result<Pattern> compile(const written& w) {
  // Filled by position, so this list must follow the order of Pattern's members; the four compiled
  // pointers at its end start out null.
  Pattern p{w.name, w.from, w.subject, w.body, w.ticket, w.kind, w.note, w.isAuto, w.person};
  // (?is): any letter case, "." across line ends.
  RE2::Options o;
  o.set_log_errors(false);
  o.set_case_sensitive(false);
  o.set_dot_nl(true);
  // Paired by index: texts[i] compiles into slots[i]. An empty text leaves its slot null, which
  // tells "not asked for" apart from an empty expression that would match any mail.
  std::shared_ptr<const RE2>* slots[] = {&p.from_, &p.subject_, &p.body_, &p.ticket_};
  const std::string* texts[] = {&p.From, &p.Subject, &p.Body, &p.Ticket};
  for (int i = 0; i < 4; ++i) {
    if (texts[i]->empty()) continue;
    auto re = std::make_shared<const RE2>(*texts[i], o);
    if (!re->ok()) return Fail(Sprintf("pattern %s: %s", p.Name, re->error()));
    *slots[i] = std::move(re);
  }
  // These checks come after the expressions, so a pattern with both a bad expression and a bad
  // kind reports the expression. The tests rely on that order.
  if (p.Name.empty()) return Fail("a pattern has no name");
  // Ticket does not count here: it only extracts a reference, so a pattern with nothing but a
  // ticket is refused.
  if (p.From.empty() && p.Subject.empty() && p.Body.empty()) {
    return Fail(Sprintf("pattern %s: nothing to match (from, subject or body)", p.Name));
  }
  bool known = false;
  for (std::string_view k : kKinds) known = known || p.Kind == k;
  if (!known) {
    return Fail(Sprintf("pattern %s: kind %q (ack, ticket, resolved, refusal, info, human, bounce)",
                        p.Name, p.Kind));
  }
  return p;
}

}  // namespace

std::string_view ShippedYAML() {
  static const std::string_view data = *embedded::ReplyPatterns().Read("reply-patterns.yaml");
  return data;
}

Result<Set> Load(std::string_view data) {
  auto doc = yaml::Parse(data);
  if (!doc) return Fail(Errorf("patterns: %v", doc.error()));
  std::vector<written> list;
  // A null document, as from an empty file, is no error and gives an empty set.
  if (*doc != nullptr) {
    if (Status s = yaml::Decode(**doc, list); !s) return Fail(Errorf("patterns: %v", s.error()));
  }
  Set set;
  for (const written& w : list) {
    auto p = compile(w);
    if (!p) return Fail(p.error());
    set.Patterns.push_back(std::move(*p));
  }
  return set;
}

std::optional<Set> InForce(std::string_view config_dir, const log::Logger* log) {
  auto shipped = Load(ShippedYAML());
  if (!shipped) {
    if (log) log->Error("reply patterns: shipped set", {{"err", shipped.error()}});
    return std::nullopt;
  }
  auto data = files::ReadFile(std::string(config_dir) + "/reply-patterns.yaml");
  if (!data) return std::move(*shipped);
  auto own = Load(*data);
  if (!own) {
    if (log) log->Warn("reply patterns: reply-patterns.yaml is not read", {{"err", own.error()}});
    return std::move(*shipped);
  }
  if (own->Patterns.empty()) return std::move(*shipped);
  Set out = std::move(*own);
  // Taken before shipped patterns are appended, so names are compared with the operator's alone.
  // With 2 of his, one named like a shipped pattern, 35 shipped become 2 + 34 = 36.
  size_t mine = out.Patterns.size();
  for (Pattern& p : shipped->Patterns) {
    bool replaced = false;
    for (size_t i = 0; i < mine && !replaced; ++i) replaced = out.Patterns[i].Name == p.Name;
    if (!replaced) out.Patterns.push_back(std::move(p));
  }
  return out;
}

}  // namespace mw::replies
