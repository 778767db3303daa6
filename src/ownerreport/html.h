// HTML for the operator's answers: Sanitize keeps a small set of harmless
// tags with web and mail links only, PlainOf renders HTML as the plain-text
// alternative (quotes as "> ", lists with markers), TextHTML turns quoted
// plain text into simple HTML. The markup is read by libxml2's HTML parser
// (no network), whose elements are walked as opening tags, text runs and
// closing tags.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mw::ownerreport {

// Safe HTML of the input, or "" when nothing readable is left.
std::string Sanitize(std::string_view html);

// The plain text of HTML.
std::string PlainOf(std::string_view html);

// Paragraphs and line breaks of plain text as HTML, the text escaped.
std::string TextHTML(std::string_view text);

// The text without its trailing lines of only ">" and spaces.
std::string quoteTail(std::string_view text);

// One piece of parsed HTML: an opening or closing tag (its name in lower
// case) or a run of text (entities decoded).
struct token {
  std::string tag;  // empty for text
  bool close = false;
  std::string href;  // the accepted link of an opening "a"
  std::string text;
};

// The pieces of html in document order; script and style elements, with
// what they hold, and comments give none.
std::vector<token> tokens(std::string_view html);

// An accepted link: http://, https:// or mailto: (any letter case), trimmed;
// else "".
std::string hrefOf(std::string_view value);

}  // namespace mw::ownerreport
