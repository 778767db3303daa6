// HTML sanitising and plain text over libxml2's HTML parser: its tree is
// walked into tags and text runs, which a small stack algorithm keeps or
// drops. A parser, not a scan for "<", so that text such as "a < b" stays
// text.
#include "ownerreport/html.h"

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "text/html.h"
#include "text/text.h"

namespace mw::ownerreport {
namespace {

// Turns HTML into a flat list of tags and text runs and builds two results from it. Sanitize
// writes the allowed tags back as balanced HTML, and PlainOf feeds the same kind of list to
// plainWriter, which keeps quote depth, open lists and the current link as it goes. Sanitize also
// runs PlainOf over its own output to see whether anything readable is left. TextHTML goes the
// other way, from plain text to paragraphs, without the parser.
constexpr std::string_view kNBSP = "\xc2\xa0";

const std::map<std::string, std::string, std::less<>>& allowed() {
  // Maps each accepted tag to the one written out, so "strong" comes out as "b" and "div" as "p";
  // a tag without an entry is dropped.
  static const std::map<std::string, std::string, std::less<>> table{{"p", "p"},
                                                                     {"div", "p"},
                                                                     {"br", "br"},
                                                                     {"b", "b"},
                                                                     {"strong", "b"},
                                                                     {"i", "i"},
                                                                     {"em", "i"},
                                                                     {"u", "u"},
                                                                     {"a", "a"},
                                                                     {"ul", "ul"},
                                                                     {"ol", "ol"},
                                                                     {"li", "li"},
                                                                     {"blockquote", "blockquote"}};
  return table;
}

void initParser() {
  // libxml2's global setup should happen once before threads parse at the same time; call_once
  // makes later callers wait until it is done.
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

std::string nodeName(const xmlNode* n) {
  return text::ToLower(reinterpret_cast<const char*>(n->name));
}

bool endsWith(std::string_view s, std::string_view tail) { return s.ends_with(tail); }

void trimSpaces(std::string& s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
}

// The plain-text renderer's state.
class plainWriter {
 public:
  void Text(std::string_view raw) {
    // Non-breaking spaces count as ordinary ones here, so a run made only of them has no words and
    // adds nothing.
    std::string t = text::ReplaceAll(raw, kNBSP, " ");
    std::vector<std::string_view> words = text::Fields(t);
    if (words.empty()) return;
    std::string collapsed = text::Join(std::vector<std::string>(words.begin(), words.end()), " ");
    // Collapsing removed the run's outer spaces, so one is put back at each end where the source
    // had it, but not at the start of the output or after a space or newline.
    if ((raw.starts_with(' ') || raw.starts_with('\n')) && !out_.empty() && !out_.ends_with(' ') &&
        !out_.ends_with('\n')) {
      out_ += ' ';
    }
    out_ += collapsed;
    if (raw.ends_with(' ') || raw.ends_with('\n')) out_ += ' ';
    // The link's visible words are gathered apart from the output, to be compared with its address
    // when the link closes.
    if (link_) linkText_ += collapsed;
  }

  void Tag(const token& t) {
    const std::string& n = t.tag;
    if (n == "a") {
      if (!t.close) {
        link_ = true;
        href_ = t.href;
        linkText_.clear();
      } else if (link_) {
        if (!href_.empty()) {
          std::string_view shown = text::TrimSpace(linkText_);
          std::string bare(text::TrimPrefix(href_, "mailto:"));
          // The address is added in brackets only if the reader doesn't see it already. A mail
          // link that shows its bare address stays as it is, while one that reads "here" gets the
          // address behind it.
          if (!text::EqualFold(shown, href_) && !text::EqualFold(shown, bare)) {
            out_ += " (" + href_ + ")";
          }
        }
        link_ = false;
      }
    } else if (n == "p") {
      // Opening and closing both end the paragraph. Outside a quote only missing newlines are
      // added, so a close followed by an open leaves one blank line, not two.
      paragraph();
    } else if (n == "br") {
      // The walk gives a closing tag for every element, br included, so only the opening one may
      // break the line.
      if (!t.close && !out_.empty() && !out_.ends_with("\n" + prefix())) out_ += "\n" + prefix();
    } else if (n == "li") {
      if (t.close || lists_.empty()) return;
      if (!out_.empty() && !out_.ends_with("\n" + prefix())) out_ += "\n" + prefix();
      // Two spaces for each list around this one; the outermost list isn't indented.
      for (size_t i = 1; i < lists_.size(); ++i) out_ += "  ";
      int& marker = lists_.back();
      if (marker == 0) {
        out_ += "- ";
      } else {
        // The stored number is written and then raised, so an ordered list starting at 1 gives "1.
        // ", "2. " and so on.
        out_ += std::to_string(marker++) + ". ";
      }
    } else if (n == "ul" || n == "ol") {
      paragraph();
      if (!t.close) {
        lists_.push_back(n == "ul" ? 0 : 1);
      } else if (!lists_.empty()) {
        lists_.pop_back();
      }
    } else if (n == "blockquote") {
      paragraph();
      if (!t.close) {
        // The depth goes up before the line is written, so the new line already has the inner
        // quote's prefix.
        ++depth_;
        trimSpaces(out_);
        // A quote that opens the text is marked as quoted too.
        out_ += out_.empty() ? prefix() : "\n" + prefix();
      } else {
        if (depth_ > 0) --depth_;
        // The end of a quoted paragraph leaves lines of only quote marks; they are cut before the
        // outer paragraph begins, or the quote would trail off in empty marks.
        out_ = quoteTail(out_);
        paragraph();
      }
    }
  }

  std::string Finish() {
    std::string s = quoteTail(out_);
    std::vector<std::string> lines;
    for (auto l : text::Split(s, "\n")) {
      // An empty quoted line loses its trailing space here and ends up as a bare ">".
      std::string line(l);
      trimSpaces(line);
      lines.push_back(std::move(line));
    }
    // Long gaps need repeated passes: five newlines become four, then three, then two, which is
    // one blank line.
    s = text::Join(lines, "\n");
    while (s.find("\n\n\n") != std::string::npos) s = text::ReplaceAll(s, "\n\n\n", "\n\n");
    return std::string(text::TrimSpace(s));
  }

 private:
  std::string prefix() const {
    std::string p;
    for (int i = 0; i < depth_; ++i) p += "> ";
    return p;
  }

  // Ends the output with an empty (quoted) line.
  void paragraph() {
    std::string t = out_;
    trimSpaces(t);
    if (t.empty()) return;
    out_ = std::move(t);
    std::string p = prefix();
    if (!endsWith(out_, "\n" + p)) out_ += "\n" + p;
    if (!endsWith(out_, "\n" + p + "\n" + p)) out_ += "\n" + p;
  }

  std::string out_;
  int depth_ = 0;
  std::vector<int> lists_;  // 0 for a bulleted list, else the next number
  bool link_ = false;
  std::string href_, linkText_;
};

}  // namespace

std::string hrefOf(std::string_view value) {
  std::string v(text::TrimSpace(value));
  // The lowercase copy is only for comparing; the link is returned in its own case because paths
  // may depend on it.
  std::string lower = text::ToLower(v);
  if (lower.starts_with("http://") || lower.starts_with("https://") ||
      lower.starts_with("mailto:")) {
    return v;
  }
  return "";
}

std::vector<token> tokens(std::string_view html) {
  std::vector<token> out;
  if (html.empty()) return out;
  initParser();
  // The parser recovers from broken markup, so the walk gets a tree even from unclosed tags. If no
  // document comes back, the result is empty.
  htmlDocPtr doc = htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, "UTF-8",
                                  HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
  if (doc == nullptr) return out;
  // An explicit stack: nesting that the parser allows must not exhaust ours.
  std::vector<std::pair<xmlNode*, bool>> stack;  // node, children done
  // The nodes are pushed in order and then reversed, so the first is on top and is handled first.
  for (xmlNode* n = doc->children; n != nullptr; n = n->next) stack.emplace_back(n, false);
  std::reverse(stack.begin(), stack.end());
  while (!stack.empty()) {
    auto [n, done] = stack.back();
    stack.pop_back();
    if (n->type == XML_TEXT_NODE) {
      if (n->content != nullptr) {
        token t;
        t.text = reinterpret_cast<const char*>(n->content);
        out.push_back(std::move(t));
      }
      continue;
    }
    if (n->type != XML_ELEMENT_NODE) continue;
    std::string name = nodeName(n);
    // Skipped before the children are pushed, so the script or style text never becomes a text
    // run.
    if (name == "script" || name == "style") continue;
    if (done) {
      out.push_back({name, true, "", ""});
      continue;
    }
    token open{name, false, "", ""};
    if (name == "a") {
      // xmlGetProp returns a copy that the caller owns, so it is freed once hrefOf has made its
      // own string.
      if (xmlChar* h = xmlGetProp(n, reinterpret_cast<const xmlChar*>("href"))) {
        open.href = hrefOf(reinterpret_cast<const char*>(h));
        xmlFree(h);
      }
    }
    out.push_back(std::move(open));
    // The element goes back on the stack beneath its children, marked done, so its closing tag
    // comes out after them: a bold "x" gives open b, text "x", close b.
    stack.emplace_back(n, true);
    std::vector<xmlNode*> kids;
    for (xmlNode* c = n->children; c != nullptr; c = c->next) kids.push_back(c);
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.emplace_back(*it, false);
  }
  // The tokens hold copies of all names and text, so nothing points into the document any more.
  xmlFreeDoc(doc);
  return out;
}

std::string Sanitize(std::string_view html) {
  std::string out;
  std::vector<std::string> stack;
  // Closes the innermost open tag of that name along with everything opened after it. With p and b
  // open, closing p writes the end of b, then of p; a name that isn't open writes nothing.
  auto closeTo = [&](std::string_view name) {
    for (size_t i = stack.size(); i-- > 0;) {
      if (stack[i] != name) continue;
      while (stack.size() > i) {
        out += "</" + stack.back() + ">";
        stack.pop_back();
      }
      return;
    }
  };
  for (const token& t : tokens(html)) {
    if (t.tag.empty()) {
      out += text::EscapeHTML(t.text);
      continue;
    }
    auto it = allowed().find(t.tag);
    // Only the tag is dropped; the text inside comes as separate tokens and is kept.
    if (it == allowed().end()) continue;
    const std::string& name = it->second;
    if (t.close) {
      closeTo(name);
      continue;
    }
    if (name == "a") {
      // A link without an accepted address loses its tag but keeps its words.
      if (t.href.empty()) continue;
      out += "<a href=\"" + text::EscapeHTML(t.href) + "\">";
      stack.push_back("a");
    } else if (name == "p" || name == "li") {
      // Neither p nor li may sit directly in its own kind. A div around a paragraph "x" opens p,
      // closes it at once and opens another, leaving an empty pair that is removed at the end; the
      // div's own closing tag then finds nothing open.
      if (!stack.empty() && stack.back() == name) closeTo(name);
      out += "<" + name + ">";
      stack.push_back(name);
    } else if (name == "br") {
      out += "<br>";
    } else {
      out += "<" + name + ">";
      stack.push_back(name);
    }
  }
  while (!stack.empty()) {
    out += "</" + stack.back() + ">";
    stack.pop_back();
  }
  out = text::ReplaceAll(out, "<p></p>", "");
  out = text::ReplaceAll(out, "<p><br></p>", "");
  // The test is on the rendered text, so markup around nothing but spaces gives "", which Settle
  // takes as no HTML at all.
  if (text::TrimSpace(text::ReplaceAll(PlainOf(out), kNBSP, "")).empty()) return "";
  return out;
}

std::string PlainOf(std::string_view html) {
  plainWriter w;
  for (const token& t : tokens(html)) {
    if (t.tag.empty()) {
      w.Text(t.text);
    } else {
      w.Tag(t);
    }
  }
  return w.Finish();
}

std::string quoteTail(std::string_view in) {
  std::string s(in);
  while (true) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.pop_back();
    // Looks at one last line per round: for "a\n> \n> " it cuts both quote lines and returns "a".
    size_t nl = s.rfind('\n');
    std::string_view last =
        nl == std::string::npos ? std::string_view(s) : std::string_view(s).substr(nl + 1);
    if (last.empty() || last.find_first_not_of("> ") != std::string_view::npos) return s;
    s.resize(nl == std::string::npos ? 0 : nl);
  }
}

std::string TextHTML(std::string_view in) {
  // Escaping comes before any tags are added, or the tags themselves would be escaped.
  std::string s = text::EscapeHTML(text::ReplaceAll(in, "\r\n", "\n"));
  std::vector<std::string> paras;
  for (auto p : text::Split(s, "\n\n")) {
    std::string_view t = text::TrimSpace(p);
    // Longer runs of newlines leave blank pieces after the split, which would otherwise become
    // empty paragraphs.
    if (t.empty()) continue;
    paras.push_back("<p>" + text::ReplaceAll(t, "\n", "<br>\n") + "</p>");
  }
  return text::Join(paras, "\n");
}

}  // namespace mw::ownerreport
