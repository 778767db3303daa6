// Sanitising, plain text and quoted HTML: the edge cases as tables, and a
// hostile corpus that must leave only allowed tags and web or mail links.
#include "ownerreport/html.h"

#include <gtest/gtest.h>

#include <regex>

namespace mw::ownerreport {
namespace {

// libxml2 may wrap leading bare text in a paragraph; the tables compare
// without that one.
std::string unwrapped(const std::string& in, std::string s) {
  // Input that brings its own block keeps its paragraph in the result, because there the paragraph
  // itself is under test.
  if (in.starts_with("<p") || in.starts_with("<div")) return s;
  // A second opening tag past index 3 means several paragraphs. Cutting the ends of
  // "<p>one</p><p>two</p>" would leave the unbalanced "one</p><p>two".
  if (s.starts_with("<p>") && s.ends_with("</p>") && s.find("<p>", 3) == std::string::npos) {
    // Seven is 3 characters of opening tag plus 4 of closing tag: "<p>abc</p>" has 10, so 3 are
    // kept from index 3.
    return s.substr(3, s.size() - 7);
  }
  return s;
}

// Exact results for single inputs. Dropped markup keeps its text, except that script, style and
// comments go with their content, and input with nothing readable gives an empty string rather
// than empty tags. Links come back with double quotes whatever quoting they had.
TEST(Sanitize, Table) {
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"div and empty paragraph", "<div>word <b>bold</b></div><p></p>", "<p>word <b>bold</b></p>"},
      {"script link", "<a href=\"javascript:alert(1)\">x</a>", "x"},
      {"a without href", "<a name=\"n\">y</a>", "y"},
      {"double quotes", "<a href=\"https://example.org/a?b=1&amp;c=2\">l</a>",
       "<a href=\"https://example.org/a?b=1&amp;c=2\">l</a>"},
      {"single quotes", "<a href='mailto:desk@example.net'>m</a>",
       "<a href=\"mailto:desk@example.net\">m</a>"},
      {"no quotes", "<a href=http://example.org/>w</a>", "<a href=\"http://example.org/\">w</a>"},
      {"script and style", "a<script>alert(1)</script>b<style>p{}</style>c", "abc"},
      {"comment", "a<!-- hidden -->b", "ab"},
      {"paragraphs opened in turn", "<p>one<p>two", "<p>one</p><p>two</p>"},
      {"stray close", "a</b>c", "ac"},
      {"misnested", "<b>x<i>y</b>z", "<b>x<i>y</i></b>z"},
      {"only tags", "<p></p><br><span></span>", ""},
      {"no-break space only", "<p>&nbsp;</p>", ""},
      {"attributes dropped", "<p style=\"color:red\" onclick=\"x()\">t</p>", "<p>t</p>"},
      {"lone less-than is text", "if 1 < 2 and 3 > 2 then", "if 1 &lt; 2 and 3 &gt; 2 then"},
      {"entities", "Tom &amp; Jerry &lt;3 &quot;x&quot;", "Tom &amp; Jerry &lt;3 &#34;x&#34;"},
      {"lists", "<ul><li>a<li>b</ul>", "<ul><li>a</li><li>b</li></ul>"},
  };
  // The input goes to unwrapped as well, since it decides whether an outer paragraph was asked for
  // or added by the parser.
  for (const auto& c : cases) EXPECT_EQ(unwrapped(c.in, Sanitize(c.in)), c.out) << c.name;
}

// Checks properties instead of exact output, so the parser may repair broken markup in its own way
// as long as the tags and links left over are allowed ones.
TEST(Sanitize, HostileCorpus) {
  // The cases cover mixed case, a leading space and a character reference in link schemes, split
  // and unterminated tags, and foreign markup. The last one is 20006 bytes long, to show that a
  // long run of openers still returns.
  std::string corpus[] = {
      "<img src=x onerror=alert(1)>",
      "<svg onload=alert(1)><p>x</p></svg>",
      "<a href=\"JaVaScRiPt:alert(1)\">j</a>",
      "<a href=\" data:text/html;base64,PHNjcmlwdD4=\">d</a>",
      "<a href=\"&#106;avascript:alert(1)\">e</a>",
      "<iframe src=\"https://evil.example\"></iframe><p>y</p>",
      "<p>unterminated <!-- comment <script>alert(1)</script>",
      "<scr<script>ipt>alert(1)</script>",
      "<style>@import 'https://evil.example/x.css';</style><b>b</b>",
      "<form action=\"https://evil.example\"><input name=p></form>",
      "<a href=\"https://ok.example\" onclick=\"steal()\">ok</a>",
      "<object data=\"x.swf\"></object><embed src=\"y\">",
      "<p onmouseover=\"x\">hover</p><meta http-equiv=refresh content=0>",
      "<math><mi xlink:href=\"javascript:alert(1)\">m</mi></math>",
      std::string(20000, '<') + "b>deep",
  };
  // Group 1 is the slash, group 2 the name and group 3 the rest with its leading space. A closing
  // tag leaves group 3 empty.
  std::regex tag("<(/?)([a-z]+)([^>]*)>");
  for (const std::string& in : corpus) {
    std::string out = Sanitize(in);
    // The iterator points into out, so out must stay unchanged during the loop; a default-built
    // iterator marks the end.
    for (auto it = std::sregex_iterator(out.begin(), out.end(), tag); it != std::sregex_iterator();
         ++it) {
      std::string name = (*it)[2], attrs = (*it)[3];
      // The whole name has to match, so a longer name that merely starts with an allowed letter,
      // such as "object" or "iframe", fails.
      EXPECT_TRUE(std::regex_match(name, std::regex("p|br|b|i|u|a|ul|ol|li|blockquote")))
          << in << " -> " << out;
      if (!attrs.empty()) {
        EXPECT_EQ(name, "a") << out;
        // A single href has to fill the whole attribute text. A second attribute after the closing
        // quote, such as onclick, fails the match.
        EXPECT_TRUE(std::regex_match(attrs, std::regex(" href=\"(https?://|mailto:)[^\"]*\"")))
            << in << " -> " << out;
      }
    }
    // The tag check can't see text left behind, so this catches the host of a dropped frame, form
    // or style sheet surviving as words.
    EXPECT_EQ(out.find("evil"), std::string::npos) << in << " -> " << out;
  }
}

// The plain form keeps what the tags meant: list marks, quote prefixes, blank lines between
// paragraphs. A link's target follows in brackets unless the link text already says it, with
// "mailto:" left out of that comparison.
TEST(PlainOf, Table) {
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"link to itself", "<a href=\"https://x.example/\">https://x.example/</a>",
       "https://x.example/"},
      {"mail link to its address", "<a href=\"mailto:d@x.example\">d@x.example</a>", "d@x.example"},
      {"link with text", "see <a href=\"https://x.example/\">here</a>",
       "see here (https://x.example/)"},
      {"numbered list", "<ol><li>first</li><li>second</li></ol>", "1. first\n2. second"},
      {"nested bullets", "<ul><li>a<ul><li>b</li></ul></li></ul>", "- a\n\n  - b"},
      // The paragraph breaks leave empty quoted lines, as the renderer has it.
      {"blockquote", "<p>hi</p><blockquote><p>quoted</p><p>more</p></blockquote><p>after</p>",
       "hi\n\n>\n>\n> quoted\n>\n>\n>\n> more\n\nafter"},
      {"quote at the start", "<blockquote>q<br>r<br><br></blockquote>", "> q\n> r"},
      {"quote after text", "a<blockquote>q</blockquote>", "a\n\n> q"},
      // The parser drops a closing tag that opened nothing.
      {"stray closing quote", "a</blockquote>b", "ab"},
      {"white space collapses", "<p>a \n\t  b</p>", "a b"},
      {"word then bold", "<p>word<b>bold</b></p>", "wordbold"},
      {"word space bold", "<p>word <b>bold</b></p>", "word bold"},
      {"paragraphs", "<p>one</p><p>two</p>", "one\n\ntwo"},
      {"line break", "a<br>b", "a\nb"},
  };
  // No unwrapping here, as plain text has no outer paragraph to remove.
  for (const auto& c : cases) EXPECT_EQ(PlainOf(c.in), c.out) << c.name;
}

TEST(TextHTML, Paragraphs) {
  // CRLF counts as one line end, a single line end becomes a break and an empty line starts a new
  // paragraph. The trailing empty lines must not add an empty one.
  EXPECT_EQ(TextHTML("line one\r\nline two\n\nfish & chips\n\n\n"),
            "<p>line one<br>\nline two</p>\n<p>fish &amp; chips</p>");
  // Markup typed as plain text is shown, not obeyed; both kinds of quote become numeric
  // references.
  EXPECT_EQ(TextHTML("<script>'\"</script>"), "<p>&lt;script&gt;&#39;&#34;&lt;/script&gt;</p>");
}

// Trailing lines that hold nothing but quote marks and white space are cut, stopping at the last
// line with a word.
TEST(QuoteTail, Table) {
  EXPECT_EQ(quoteTail("text\n> \n>"), "text");
  EXPECT_EQ(quoteTail("> only"), "> only");
  // Nothing readable is left in this input, so the cut runs through to the start.
  EXPECT_EQ(quoteTail(">\n> >\n"), "");
  EXPECT_EQ(quoteTail("a\n\n"), "a");
}

}  // namespace
}  // namespace mw::ownerreport
