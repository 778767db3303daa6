// Classify and its steps: the message read within its caps, its clues,
// its text cleaned of quotes and threads, its files, and its kind.
#include <re2/re2.h>

#include <algorithm>

#include "base/format.h"
#include "net/addr.h"
#include "replies/mime.h"
#include "replies/replies.h"
#include "text/text.h"

namespace mw::replies {
namespace {

constexpr size_t kMiB = 1 << 20;
constexpr size_t kBody = 12 * kMiB;
constexpr size_t kWrapped = 4 * kMiB;
constexpr size_t kTextPart = 2 * kMiB;
constexpr size_t kFilePart = 3 * kMiB + 1;
constexpr size_t kFile = 3 * kMiB;
constexpr size_t kFiles = 8 * kMiB;
constexpr size_t kFileCount = 10;
constexpr size_t kHTML = 512 * 1024;
constexpr size_t kText = 4000;
// A References header can list any number of ids, and each is looked up
// in the store: the first ones (the thread's root, where our report is)
// are enough.
constexpr size_t kThreadIDs = 64;

RE2::Options options(bool latin1 = false) {
  RE2::Options o;
  o.set_log_errors(false);
  if (latin1) o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

// The fixed expressions, compiled once. Those over raw bytes read them as
// Latin-1: the bytes need not be UTF-8.
struct fixed {
  // The group takes the angle brackets in, so the ids in InReplyTo keep them.
  RE2 angle{R"((<[^<>\s]+>))", options(true)};
  RE2 fromWord{R"(([\w.+-]+@[\w.-]+))", options(true)};
  RE2 reportHeader{R"((?im)^X-Moatwarden-Report:\s*([0-9a-f-]{36}))", options(true)};
  RE2 uuid4{R"((?i)\b([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})\b)",
            options(true)};
  RE2 tag{R"(\[MW-([0-9a-fA-F]{8})\])", options(true)};
  // This only finds something shaped like an address; Classify has the value parsed before it is
  // kept.
  RE2 about{R"((?i)Abuse report about\s+([0-9a-f.:]+(?:/\d{1,3})?))", options()};
  RE2 sourceIP{R"((?i)Source IP:\s*([0-9a-f.:]+(?:/\d{1,3})?))", options()};
  RE2 noReply{
      R"((?i)^(no-?_?reply|do-?not-?reply|please_do_not_reply|donotreply|ticket-no-replies|noreply_\w+|postmaster|mailer-daemon|bounce|auto\w*|notifications?|alerts?)\b|no-?reply@|do-?not-?reply@|-no-?reply\b)",
      options()};
  RE2 autoPhrase{
      R"((?i)\b(this is an? (automatic|automated|auto-?generated) (reply|response|message|e-?mail|notification|acknowledg\w+)|automatic(ally generated)? (reply|response)|auto-?reply|auto-?response|automated (reply|response|message|e-?mail)|do not reply to this (e-?mail|message)|not monitored|this mailbox is not monitored|please do not reply|will not be delivered)\b)",
      options()};
  // Two alternatives with a group each, so just one of them is filled: "| AB-1234 |" fills the
  // first, "Ticket #12345" the second. firstGroup picks whichever it is.
  RE2 genericTicket{
      R"((?i)^\s*(?:re:\s*)?\|\s*#?\s*([A-Z0-9-]{4,})\s*\||(?:\bticket|\bcase|\bchamado|\bref(?:erence)?)\s*(?:id|no\.?|number|nr\.?)?\s*[:#]?\s*#?\s*([A-Z]{0,4}-?\d{4,}))",
      options()};
  RE2 breaks{R"((?i)<br\s*/?>|</(p|div|tr|li|h\d)>)", options()};
  // The s flag lets a script or style block span lines, and its alternative comes first so that
  // the content goes along with the tags.
  RE2 tags{R"((?is)<(script|style)[^>]*>.*?</(script|style)>|<[^>]+>)", options()};
  RE2 quoted{R"((?m)^\s*>.*\n?)", options()};
  RE2 separators{
      R"((?im)^(-{2,}\s*original message\s*-{2,}|-{2,}\s*forwarded message\s*-{2,}|on .{5,120} wrote:\s*$|from:\s.*(moatwarden|abuse).*$|le .{5,120} a écrit\s*:\s*$|el .{5,160} escribió\s*:\s*$|em .{5,160} escreveu\s*:\s*$|for best efficiency, please keep the unique identifier|source ip:\s|subject:\s*(re:\s*)?abuse report about|_{10,}\s*$))",
      options()};
  RE2 salutation{R"((?i)\n\s*dear abuse team,\s*$)", options()};
};

// Built once on the first call, even when several threads arrive together, and never destroyed, so
// code running at program exit can still use it.
const fixed& F() {
  static const fixed* f = new fixed();
  return *f;
}

std::string lower(std::string_view s) { return text::ToLower(s); }

// Group 1 of the first match of re in s; none without a match.
std::optional<std::string> group1(const RE2& re, std::string_view s) {
  re2::StringPiece g;
  if (!RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), re, &g)) return std::nullopt;
  return std::string(g.data(), g.size());
}

// The first non-empty group of the first match.
std::string firstGroup(const RE2& re, std::string_view s) {
  int n = re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> groups(n + 1);
  if (!re.Match(re2::StringPiece(s.data(), s.size()), 0, s.size(), RE2::UNANCHORED, groups.data(),
                n + 1)) {
    return "";
  }
  for (int i = 1; i <= n; ++i) {
    if (!groups[i].empty()) return std::string(groups[i].data(), groups[i].size());
  }
  return "";
}

bool found(const std::shared_ptr<const RE2>& re, std::string_view s) {
  return RE2::PartialMatch(s, *re);
}

// Headers decide first, then the sender, then the wording. Auto-Submitted counts with any value
// but "no", even an empty one, and the X- headers count by their presence alone.
bool isAuto(const Entity& m, std::string_view sender, std::string_view subject,
            std::string_view body) {
  if (m.Has("Auto-Submitted") && lower(text::TrimSpace(m.Get("Auto-Submitted"))) != "no") {
    return true;
  }
  std::string prec = lower(text::TrimSpace(m.Get("Precedence")));
  if (prec == "bulk" || prec == "auto_reply" || prec == "junk" || prec == "list") return true;
  for (const char* h : {"X-Auto-Response-Suppress", "X-Autoreply", "X-Autorespond",
                        "X-Autoreply-From"}) {
    if (m.Has(h)) return true;
  }
  if (RE2::PartialMatch(sender, F().noReply)) return true;
  return RE2::PartialMatch(subject, F().autoPhrase) || RE2::PartialMatch(body, F().autoPhrase);
}

struct decision {
  std::string kind, pattern, ticket;
  bool isAuto = false, person = false;
};

// The first pattern whose conditions all hold wins, so the order of set.Patterns matters. A
// condition without an expression is passed over, and a pattern with no conditions matches
// whatever reaches it.
decision decide(const Set& set, const Reply& r) {
  for (const Pattern& p : set.Patterns) {
    if (p.from_ && !found(p.from_, r.From)) continue;
    if (p.subject_ && !found(p.subject_, r.Subject)) continue;
    if (p.body_ && !found(p.body_, r.Text)) continue;
    decision d{p.Kind, p.Name, "", p.Auto, p.Person};
    // Only the first group counts, wherever the expression put its
    // reference.
    auto firstOf = [](const RE2& re, std::string_view s) -> std::optional<std::string> {
      if (re.NumberOfCapturingGroups() < 1) return std::nullopt;
      return group1(re, s);
    };
    if (p.ticket_) {
      // The text is tried only when the subject does not match; a match with an empty group still
      // ends the search, with an empty ticket.
      if (auto t = firstOf(*p.ticket_, r.Subject)) {
        d.ticket = *t;
      } else if (auto t = firstOf(*p.ticket_, r.Text)) {
        d.ticket = *t;
      }
    } else if (p.Kind == "ticket" || p.Kind == "resolved") {
      // With no ticket expression, the reference is taken from group 1 of the subject or body
      // expression that made the pattern match.
      if (p.subject_ && p.subject_->NumberOfCapturingGroups() > 0) {
        d.ticket = group1(*p.subject_, r.Subject).value_or("");
      } else if (p.body_ && p.body_->NumberOfCapturingGroups() > 0) {
        d.ticket = group1(*p.body_, r.Text).value_or("");
      }
    }
    d.ticket = std::string(text::TrimSpace(d.ticket));
    if (d.kind == "ack" && !r.Auto && !p.Auto) d.kind = "human";
    return d;
  }
  return {r.Auto ? "unknown" : "human", "", "", false, false};
}

// The wrapped mail of a spam filter's notice, a view into m's body.
std::optional<std::string_view> attachedMessage(const Entity& m) {
  // Only a subject marked by a spam filter leads to unwrapping; an ordinary mail that forwards
  // another keeps its own sender and text.
  std::string subject = lower(m.Get("Subject"));
  if (subject.find("***spam***") == std::string::npos &&
      subject.find("[spam]") == std::string::npos && subject.find("{spam") == std::string::npos) {
    return std::nullopt;
  }
  auto type = ParseMediaType(m.Get("Content-Type"));
  if (!type || !type->Value.starts_with("multipart/") || type->Get("boundary").empty()) {
    return std::nullopt;
  }
  std::string_view body = m.Body.substr(0, kWrapped);
  std::optional<std::string_view> out;
  Budget b;
  bool ok = EachPart(body, type->Get("boundary"), kWrapped, b, [&](const Entity& part) {
    auto t = ParseMediaType(part.Get("Content-Type"));
    if (t && t->Value == "message/rfc822") {
      out = part.Body;
      return false;
    }
    return true;
  });
  if (!ok && !out) return std::nullopt;
  return out;
}

struct texts {
  std::string plain, html;
};

// Walks the parts depth first and keeps the first non-empty plain text and the first non-empty
// HTML. The budget b is shared by all levels of the recursion, while each part fills its own
// inner, so a later part cannot overwrite an earlier find.
void extractText(std::string_view ct, std::string_view cte, std::string_view body, Budget& b,
                 int depth, texts& out) {
  auto type = ParseMediaType(ct);
  std::string media = type ? type->Value : "text/plain";
  if (media.starts_with("multipart/") && type && !type->Get("boundary").empty()) {
    if (depth >= b.Depth) return;
    EachPart(body, type->Get("boundary"), kTextPart, b, [&](const Entity& part) {
      // A part with a file name is an attachment and is left to collectFiles, even when it is
      // text.
      if (auto d = ParseDisposition(part.Get("Content-Disposition"));
          d && !d->Get("filename").empty()) {
        return true;
      }
      texts inner;
      extractText(part.Get("Content-Type"), part.Get("Content-Transfer-Encoding"), part.Body, b,
                  depth + 1, inner);
      if (out.plain.empty() && !inner.plain.empty()) out.plain = std::move(inner.plain);
      if (out.html.empty() && !inner.html.empty()) out.html = std::move(inner.html);
      return out.plain.empty() || out.html.empty();
    });
    return;
  }
  std::string charset = type ? type->Get("charset") : "";
  if (media == "text/plain") {
    out.plain = DecodeBody(body, cte, charset);
  } else if (media == "text/html") {
    out.html = DecodeBody(body, cte, charset);
  }
}

void collectFiles(const Entity& e, Budget& b, int depth, size_t& total, std::vector<File>& files);

void collectLeaf(const Entity& e, size_t& total, std::vector<File>& files) {
  // A part past the cap is a file over it: what was read of it would be
  // kept as if it were the whole file.
  if (e.Cut) return;
  auto type = ParseMediaType(e.Get("Content-Type"));
  std::string media = type ? type->Value : "";
  std::string name;
  std::string cd = e.Get("Content-Disposition");
  if (auto d = ParseDisposition(cd)) name = d->Get("filename");
  if (name.empty() && type) name = type->Get("name");
  if (!name.empty()) name = DecodeHeader(name);
  bool attachment = lower(text::TrimSpace(cd)).starts_with("attachment");
  // A part without a name and not marked as an attachment is the message's own text or HTML, not a
  // file. An embedded message is kept regardless.
  if (!attachment && name.empty() && media != "message/rfc822") return;
  if (media.empty()) media = "application/octet-stream";
  std::string cte = e.Get("Content-Transfer-Encoding");
  std::string data;
  if (media == "message/rfc822" || media.starts_with("text/")) {
    data = DecodeBody(e.Body, cte, type ? type->Get("charset") : "");
  } else {
    // Files that are not text keep their bytes: read as Latin-1 text, a
    // picture or a PDF would be stored as something else.
    data = Undo(e.Body, cte);
  }
  if (data.size() > kFile) return;
  // A file that does not fit is passed over without ending the walk: with 6 MiB kept, one of 3 MiB
  // is dropped and a later one of 2 MiB still goes in.
  if (total + data.size() > kFiles) return;
  if (name.empty()) name = media == "message/rfc822" ? "forwarded.eml" : "attachment";
  total += data.size();
  files.push_back({std::move(name), std::move(media), std::move(data)});
}

void collectFiles(const Entity& e, Budget& b, int depth, size_t& total, std::vector<File>& files) {
  auto type = ParseMediaType(e.Get("Content-Type"));
  if (type && type->Value.starts_with("multipart/") && !type->Get("boundary").empty()) {
    if (depth >= b.Depth) return;
    EachPart(e.Body, type->Get("boundary"), kFilePart, b, [&](const Entity& part) {
      collectFiles(part, b, depth + 1, total, files);
      // files is shared by every level, so once a nested part brings the tenth file, each
      // enclosing walk stops too.
      return files.size() < kFileCount;
    });
    return;
  }
  collectLeaf(e, total, files);
}

bool validValue(std::string_view v) { return net::ParseAddr(v) || net::ParsePrefix(v); }

// Cuts s to at most max bytes without splitting a character.
size_t utf8Cut(std::string_view s, size_t max) {
  if (s.size() <= max) return s.size();
  while (max > 0 && (static_cast<unsigned char>(s[max]) & 0xc0) == 0x80) --max;
  return max;
}

}  // namespace

// A reply of kind "ours" never waits. Of the rest, people's replies do, and a machine's only when
// its kind is "unknown".
bool WaitsToBeRead(std::string_view kind, bool machine) {
  return kind != "ours" && (!machine || kind == "unknown");
}

std::string toUTF8(std::string_view bytes, std::string_view charset) {
  return ToUTF8(bytes, charset);
}

std::string stripHTML(std::string_view html) {
  std::string s(html);
  RE2::GlobalReplace(&s, F().breaks, "\n");
  RE2::GlobalReplace(&s, F().tags, " ");
  // Entities are resolved after the tags are gone, so an escaped angle bracket ends up as text
  // instead of being taken for the start of a tag.
  s = UnescapeHTML(s);
  return text::ReplaceAll(s, "\xc2\xa0", " ");
}

std::string clean(std::string_view in) {
  std::string s = text::ReplaceAll(in, "\r\n", "\n");
  RE2::GlobalReplace(&s, F().quoted, "");
  // Cut at the quoted thread: the first separator with words of the
  // writer's own before it ends the text.
  {
    // sv, m and before all point into s, so s must stay unchanged until the loop is over; kept is
    // a copy for that reason.
    re2::StringPiece sv(s.data(), s.size());
    re2::StringPiece m;
    size_t start = 0, pos = 0;
    bool first = true, firstAtZero = false, cut = false, any = false;
    std::string kept;
    while (pos <= sv.size() &&
           F().separators.Match(sv, pos, sv.size(), RE2::UNANCHORED, &m, 1)) {
      size_t at = static_cast<size_t>(m.data() - sv.data());
      if (first) {
        firstAtZero = at == 0;
        first = false;
      }
      any = true;
      std::string_view before(s.data() + start, at - start);
      // For "Thanks", a newline and then "On Monday Ann wrote:", the separator is found at 7 and
      // "Thanks" is kept. A separator with only blanks before it is stepped over, and the next one
      // is tried.
      if (!text::TrimSpace(before).empty()) {
        kept = std::string(text::TrimRight(before, " \t\r\n"));
        RE2::Replace(&kept, F().salutation, "");
        cut = true;
        break;
      }
      start = at + m.size();
      pos = m.empty() ? at + 1 : start;
    }
    if (cut) {
      s = std::move(kept);
    } else if (any && !firstAtZero) {
      // Reached when no separator had words before it and blanks preceded the first: nothing is
      // left. With the first separator at byte 0 the text stays whole.
      s.clear();
    }
  }
  // Spaces and tabs folded, lines trimmed, at most one empty line in a row.
  std::string folded;
  folded.reserve(s.size());
  bool blank = false;
  for (char c : s) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    if (blank) folded += ' ';
    blank = false;
    folded += c;
  }
  if (blank) folded += ' ';
  std::vector<std::string_view> lines = text::Split(folded, "\n");
  std::string joined;
  int newlines = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view l = text::TrimSpace(lines[i]);
    // newlines counts the breaks since the last line with text. Three empty lines between a and b
    // make 4, of which 2 are written, that is one empty line; those before the first text are
    // dropped.
    if (i > 0) ++newlines;
    if (l.empty()) continue;
    if (!joined.empty()) joined.append(std::min(newlines, 2), '\n');
    newlines = 0;
    joined.append(l);
  }
  if (joined.size() > kText) {
    size_t nl = std::string_view(joined).substr(0, kText).rfind('\n');
    // Prefers to end on a whole line: a last newline at 3500 cuts there, while with one at 2000
    // the cut falls at 4000, or just before the character that crosses it. The mark added
    // afterwards makes at most 4004 bytes.
    size_t cut = nl != std::string::npos && nl >= 3001 ? nl : utf8Cut(joined, kText);
    joined.resize(cut);
    joined += "\n…";
  }
  return joined;
}

// Returns nothing for mail that cannot be read or that comes from one of our own addresses. The
// order of steps matters: unwrapping comes first, since everything later reads m and bytes, and
// the pattern decision near the end, since decide reads From, Subject, Text and Auto.
std::optional<Reply> Classify(const Set& set, std::string_view raw,
                              const std::vector<std::string>& own) {
  auto outer = ReadEntity(raw);
  if (!outer) return std::nullopt;
  Reply r;
  Entity m = std::move(*outer);
  std::string_view bytes = raw;
  if (auto inner = attachedMessage(m)) {
    // bytes moves along with m, so the searches over raw bytes see the wrapped mail and not the
    // notice around it. If the inner mail cannot be read, the notice is used.
    if (auto e = ReadEntity(*inner)) {
      m = std::move(*e);
      bytes = *inner;
      r.Wrapped = true;
    }
  }
  r.MessageID = std::string(text::TrimSpace(m.Get("Message-ID")));
  for (const char* h : {"In-Reply-To", "References"}) {
    std::string v = m.Get(h);
    re2::StringPiece in(v.data(), v.size()), id;
    while (r.InReplyTo.size() < kThreadIDs && RE2::FindAndConsume(&in, F().angle, &id)) {
      r.InReplyTo.emplace_back(id.data(), id.size());
    }
  }
  r.Subject = DecodeHeader(m.Get("Subject"));
  std::string rawFrom = m.Get("From");
  if (auto a = ParseAddress(rawFrom)) {
    r.From = lower(*a);
  } else if (auto w = group1(F().fromWord, rawFrom)) {
    r.From = lower(*w);
  }
  if (size_t at = r.From.rfind('@'); at != std::string::npos && at > 0) {
    r.FromDomain = r.From.substr(at + 1);
  }
  for (const std::string& o : own) {
    std::string_view t = text::TrimSpace(o);
    // A blank entry in own has to be skipped, as it would equal an empty From.
    if (!t.empty() && text::EqualFold(t, r.From)) return std::nullopt;
  }
  if (auto d = ParseDate(m.Get("Date"))) r.Date = *d;

  std::string_view body = m.Body.substr(0, kBody);
  texts t;
  Budget b;
  extractText(m.Get("Content-Type"), m.Get("Content-Transfer-Encoding"), body, b, 0, t);
  if (t.plain.empty() && !t.html.empty()) t.plain = stripHTML(t.html);
  r.Text = clean(t.plain);
  if (t.html.size() <= kHTML) r.HTML = t.html;

  // The second walk gets a budget of its own, so the text search cannot use up what the files
  // need.
  Budget fb;
  size_t total = 0;
  Entity whole{m.Header, body};
  collectFiles(whole, fb, 0, total, r.Files);
  std::string attached;
  for (const File& f : r.Files) {
    if (f.Type.starts_with("text/") || f.Type == "message/rfc822" || f.Type == "application/json") {
      attached += f.Data;
      // The newline lets the line anchor of reportHeader match at the start of the next file.
      attached += '\n';
    }
  }

  // Tried from the surest to the loosest within the mail: the header itself, then any version 4
  // UUID if X-Moatwarden is mentioned. The decoded attachments come last, as an encoded part hides
  // its header from bytes.
  if (auto id = group1(F().reportHeader, bytes)) {
    r.ReportID = lower(*id);
  } else if (bytes.find("X-Moatwarden") != std::string_view::npos) {
    if (auto u = group1(F().uuid4, bytes)) r.ReportID = lower(*u);
  } else if (auto a = group1(F().reportHeader, attached)) {
    r.ReportID = lower(*a);
  }
  for (std::string_view where : {std::string_view(r.Subject), bytes, std::string_view(attached)}) {
    if (auto tg = group1(F().tag, where)) {
      r.Tag = lower(*tg);
      break;
    }
  }
  // The text is searched as it was before clean, which cuts at the very lines these expressions
  // look for. The first match ends the search, even if validValue then rejects it.
  for (auto [re, where] : std::initializer_list<std::pair<const RE2*, std::string_view>>{
           {&F().about, r.Subject},
           {&F().about, t.plain},
           {&F().about, attached},
           {&F().sourceIP, t.plain},
           {&F().sourceIP, attached}}) {
    if (auto v = group1(*re, where)) {
      r.Value = *v;
      break;
    }
  }
  if (!r.Value.empty() && !validValue(r.Value)) r.Value.clear();

  r.Auto = isAuto(m, r.From, r.Subject, r.Text);
  decision d = decide(set, r);
  r.Kind = d.kind;
  r.Pattern = d.pattern;
  r.Ticket = d.ticket;
  r.Auto = r.Auto || d.isAuto;
  // The pattern's person flag has the last word, over the headers and the pattern's own auto flag.
  if (d.person) r.Auto = false;
  if (r.Ticket.empty()) r.Ticket = std::string(text::TrimSpace(firstGroup(F().genericTicket, r.Subject)));
  return r;
}

}  // namespace mw::replies
