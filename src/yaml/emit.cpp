// The writer: yaml.v3's choices of style and layout (which follow libyaml's
// emitter), written directly from the node tree.
#include "yaml/emit.h"

#include "base/format.h"
#include "base/utf8.h"
#include "yaml/resolve.h"

namespace mw::yaml {
namespace {

// Builds YAML text from a node tree in one pass: Emit makes an Emitter, Document walks the tree
// and appends to out_, and an error kept in error_ is reported once the walk is done. Block
// collections recurse through BlockMapping, BlockSequence, Entry and Value, while Flow and
// ScalarText return strings for the caller to place. Inline first settles whether a node fits on
// the current line, by running the same style choice that later writes it, so both calls need the
// same arguments and the same depth_top_. text_ind_ has to be set before a quoted text is built,
// since its continuation lines take their indentation from it.
enum class Form { kPlain, kSingle, kDouble, kLiteral, kFolded };

bool IsBreak(char32_t c) { return c == '\r' || c == '\n' || c == 0x85 || c == 0x2028 || c == 0x2029; }
// The length of a line or paragraph separator (U+2028, U+2029) at i of s, 0
// when none is there.
size_t SeparatorAt(std::string_view s, size_t i) {
  // Both separators take three bytes in UTF-8, so the result is also the number of bytes a caller
  // copies and skips. The length test comes first and keeps the byte reads in range.
  return s.size() >= i + 3 && s[i] == '\xE2' && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9') ? 3 : 0;
}
bool IsBlankZ(char32_t c) { return c == 0 || c == ' ' || c == '\t' || IsBreak(c); }
// A tab is outside these ranges, so a text with a tab ends up double-quoted with \t. Line feed,
// U+0085 and the two separators are inside them, which is why DoubleQuoted tests for breaks
// separately.
bool IsPrintable(char32_t c) {
  return c == 0x0A || (c >= 0x20 && c <= 0x7E) || c == 0x85 || (c >= 0xA0 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD && c != 0xFEFF) || (c >= 0x10000 && c <= 0x10FFFF);
}

std::vector<char32_t> Runes(std::string_view s) {
  std::vector<char32_t> out;
  while (!s.empty()) {
    DecodedRune r = DecodeRune(s);
    out.push_back(r.rune);
    // Stepping at least one byte keeps the loop moving. ScalarText analyses a text even after
    // finding it is not UTF-8, so bad bytes do get here.
    s.remove_prefix(r.size > 0 ? r.size : 1);
  }
  return out;
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    DecodedRune r = DecodeRune(s);
    // A U+FFFD of at most one byte is taken as a decoding failure. The same character really
    // present in the text takes three bytes and passes.
    if (r.rune == 0xFFFD && r.size <= 1) return false;
    s.remove_prefix(r.size);
  }
  return true;
}

// What libyaml's scalar analysis allows for a text.
struct Analysis {
  bool multiline = false;
  // The style flags start as allowed, and Analyze takes permissions away. Double quotes have no
  // flag because they are the form left when the others are ruled out.
  bool flow_plain = true;
  bool block_plain = true;
  bool single = true;
  // Covers literal and folded alike.
  bool block = true;
};

// The loop gathers facts about the characters and the permissions are worked out after it. In "a:
// b" the colon before a space sets both indicator flags, so neither plain form is allowed and
// single quotes remain. In "a:b" the colon sets just the flow flag, so the text stays plain in
// block context.
Analysis Analyze(std::string_view text) {
  Analysis a;
  if (text.empty()) {
    // block_plain stays true: after "key:" an empty value can be written as nothing at all.
    // ScalarText deals with the places where something has to stand.
    a.flow_plain = false;
    a.single = true;
    a.block = false;
    return a;
  }
  bool block_ind = false, flow_ind = false;
  // Text starting like a document marker could end the document when read. The prefix is enough,
  // so "---x" is quoted too.
  if (text.starts_with("---") || text.starts_with("...")) block_ind = flow_ind = true;
  std::vector<char32_t> r = Runes(text);
  bool line_breaks = false, special = false;
  bool leading_space = false, leading_break = false, trailing_space = false, trailing_break = false;
  bool break_space = false, space_break = false, prev_space = false, prev_break = false;
  bool preceded_ws = true;
  for (size_t i = 0; i < r.size(); ++i) {
    char32_t c = r[i];
    // The end of the text counts as a blank, which makes a lone "-" or the colon of "a:" an
    // indicator: a space or line break will follow it in the output.
    bool followed_ws = i + 1 >= r.size() || IsBlankZ(r[i + 1]);
    if (i == 0) {
      if (std::u32string_view(U"#,[]{}&*!|>'\"%@`").find(c) != std::u32string_view::npos) flow_ind = block_ind = true;
      if (c == '?' || c == ':') {
        flow_ind = true;
        if (followed_ws) block_ind = true;
      }
      if (c == '-' && followed_ws) flow_ind = block_ind = true;
    } else {
      if (std::u32string_view(U",?[]{}").find(c) != std::u32string_view::npos) flow_ind = true;
      if (c == ':') {
        flow_ind = true;
        if (followed_ws) block_ind = true;
      }
      // A "#" opens a comment after a blank and is plain text elsewhere: "x #y" needs quotes,
      // "x#y" does not.
      if (c == '#' && preceded_ws) flow_ind = block_ind = true;
    }
    if (!IsPrintable(c)) special = true;
    if (IsBreak(c)) line_breaks = true;
    bool last = i + 1 == r.size();
    if (c == ' ') {
      if (i == 0) leading_space = true;
      if (last) trailing_space = true;
      // A space right after a break and a break right after a space are kept apart, because the
      // first still allows a block scalar and the second does not.
      if (prev_break) break_space = true;
      prev_space = true;
      prev_break = false;
    } else if (IsBreak(c)) {
      if (i == 0) leading_break = true;
      if (last) trailing_break = true;
      if (prev_space) space_break = true;
      prev_break = true;
      prev_space = false;
    } else {
      prev_space = prev_break = false;
    }
    // Updated last, so that the "#" test above sees the character before the current one.
    preceded_ws = IsBlankZ(c);
  }
  a.multiline = line_breaks;
  if (leading_space || leading_break || trailing_space || trailing_break) a.flow_plain = a.block_plain = false;
  if (trailing_space) a.block = false;
  // Line folding drops spaces at the start of a continuation line, in quotes as in plain text. A
  // block scalar keeps them, so a.block is left alone.
  if (break_space) a.flow_plain = a.block_plain = a.single = false;
  // What remains is double quotes, where the space and the break can be told apart as escapes: "x
  // \ny" is written "x \ny" with the break as \n.
  if (space_break || special) a.flow_plain = a.block_plain = a.single = a.block = false;
  if (line_breaks) a.flow_plain = a.block_plain = false;
  if (flow_ind) a.flow_plain = false;
  if (block_ind) a.block_plain = false;
  return a;
}

class Emitter {
 public:
  // An indent below 1 becomes 2, so step_ is at least 1 and nested levels do move to the right.
  explicit Emitter(EmitOptions o) : step_(o.indent < 1 ? 2 : o.indent), blanks_(o.blank_lines) {}

  Status Document(const Node& doc);
  // Moves the text out, so it is the last call on an emitter.
  std::string Take() { return std::move(out_); }
  // One scalar's single-line text; literal and folded forms are not single
  // line and are written by BlockScalar.
  std::string ScalarText(const Node& n, bool flow, bool key, bool in_seq, Form* form);
  void BlockScalarBody(const Node& n, Form form, int ind);
  std::string BlockHeader(const Node& n, Form form);

 private:
  // ind must not be negative: the cast would turn it into a huge count.
  void Indent(int ind) { out_.append(static_cast<size_t>(ind), ' '); }
  void Comment(const std::string& text, int ind);
  // With blank lines kept: a head or foot comment with the blank lines its
  // source had around its lines, when `blanks` still fits it.
  void Comment(const std::string& text, int ind, const std::string& blanks, bool head);
  // With blank lines kept: at least n blank lines before what comes next
  // (none at the start of the text).
  void Blank(int n);
  void LineComment(const std::string& text) {
    if (text.empty()) return;
    // Without the space before it, the "#" would be read as part of the value.
    out_ += ' ';
    out_ += text.starts_with('#') ? text : "# " + text;
  }
  std::string Prefix(const Node& n, const std::string& tag);
  std::string TagToWrite(const Node& n, bool* force_quoting);
  bool Inline(const Node& n, bool in_seq, Form* form);
  std::string Flow(const Node& n);
  void Value(const Node& v, int child_ind, const std::string& line_comment, bool in_seq);
  void BlockMapping(const Node& m, int ind, bool compact, bool skip_first_head);
  void BlockSequence(const Node& s, int ind, bool compact, bool skip_first_head = false);
  void Entry(const Node& item, int ind, char indicator);
  bool SimpleKey(const Node& k);
  // The first message wins and writing goes on. Calls that run twice for one node, as ScalarText
  // does, therefore do not pile up messages.
  void Fault(std::string msg) {
    if (error_.empty()) error_ = std::move(msg);
  }

  // Whether the text ends with a kept ("+") block scalar's empty lines: any
  // line break written now would join its value.
  bool AfterKeptBreaks() const { return kept_end_ == out_.size(); }

  int step_;
  bool blanks_;
  std::string out_;
  size_t kept_end_ = std::string::npos;  // where the last kept block scalar ended
  bool depth_top_ = false;  // writing the document's top node
  int text_ind_ = 0;        // where a quoted text's continuation lines stand

 public:
  std::string error_;
};

// Splits at line feeds and gives each non-empty line its own indentation and "#" where it lacks
// one. An empty line becomes a bare line feed, without trailing spaces. "a\nb" at depth 2 gives "
// # a" and "  # b".
void Emitter::Comment(const std::string& text, int ind) {
  if (text.empty()) return;
  size_t start = 0;
  for (;;) {
    size_t e = text.find('\n', start);
    std::string_view line = std::string_view(text).substr(start, e == std::string::npos ? std::string::npos : e - start);
    if (line.empty()) {
      out_ += '\n';
    } else {
      Indent(ind);
      if (!line.starts_with('#')) out_ += "# ";
      out_ += line;
      out_ += '\n';
    }
    if (e == std::string::npos) break;
    start = e + 1;
  }
}

void Emitter::Blank(int n) {
  if (!blanks_ || out_.empty()) return;
  int have = 0;
  // A line feed directly after another one is a blank line, so "a: 1\n" counts 0 and "a: 1\n\n"
  // counts 1.
  for (size_t i = out_.size(); i >= 2 && out_[i - 1] == '\n' && out_[i - 2] == '\n'; --i) ++have;
  // Tops up to n instead of adding n, so two requests for the same gap, from a foot comment and
  // from the next entry, do not add up.
  if (n > have) out_.append(static_cast<size_t>(n - have), '\n');
}

// `blanks` holds one count per comment line, stored as a byte. For a head comment count i belongs
// after line i, for a foot comment before it. A head of two lines with counts 1 and 2 is written
// as line, one blank, line, two blanks.
void Emitter::Comment(const std::string& text, int ind, const std::string& blanks, bool head) {
  if (!blanks_ || text.empty()) return Comment(text, ind);
  std::vector<std::string_view> lines;
  for (size_t start = 0; start <= text.size();) {
    size_t e = text.find('\n', start);
    if (e == std::string::npos) e = text.size();
    // Empty lines are dropped here because the counts in `blanks` stand for them.
    if (e > start) lines.push_back(std::string_view(text).substr(start, e - start));
    start = e + 1;
  }
  // A comment changed since it was read keeps yaml.v3's folded form.
  if (lines.size() != blanks.size()) return Comment(text, ind);
  for (size_t i = 0; i < lines.size(); ++i) {
    // Going through unsigned char keeps counts above 127 from turning negative where char is
    // signed.
    if (!head || i > 0) Blank(static_cast<unsigned char>(blanks[head ? i - 1 : i]));
    Indent(ind);
    if (!lines[i].starts_with('#')) out_ += "# ";
    out_ += lines[i];
    out_ += '\n';
  }
  if (head) Blank(static_cast<unsigned char>(blanks.back()));
}

// The tag written before a node: none when the value implies it.
std::string Emitter::TagToWrite(const Node& n, bool* force_quoting) {
  *force_quoting = false;
  std::string tag = n.tag;
  if (tag.empty()) return "";
  // A tag marked as explicit is written even where the value implies it, so "!!str 5" keeps its
  // tag.
  if (n.style & kTaggedStyle) return tag;
  switch (n.kind) {
    case Kind::kMapping:
      return tag == kMapTag ? "" : tag;
    case Kind::kSequence:
      return tag == kSeqTag ? "" : tag;
    case Kind::kScalar:
      break;
    default:
      return "";
  }
  // Quoted and block scalars without a tag read as strings, so the string tag adds nothing.
  if (tag == kStrTag && (n.style & (kSingleQuotedStyle | kDoubleQuotedStyle | kLiteralStyle | kFoldedStyle))) return "";
  // Compares the node's tag with the one its text would get if written plain. The string "500"
  // would come back as a number, so quoting is forced instead of writing !!str. Other mismatches
  // have the tag written out.
  std::string_view rtag = ResolvePlain(n.value).tag;
  if (rtag == tag) return "";
  if (tag == kStrTag) {
    *force_quoting = true;
    return "";
  }
  return tag;
}

// Puts the anchor before the tag, as in "&b !thing", and returns an empty text when the node has
// neither. Callers add the space before what follows.
std::string Emitter::Prefix(const Node& n, const std::string& tag) {
  std::string p;
  if (!n.anchor.empty()) p += "&" + n.anchor;
  if (!tag.empty()) {
    if (!p.empty()) p += ' ';
    // A tag no handle abbreviates is written verbatim, as yaml.v3 writes it.
    p += tag.starts_with('!') ? tag : "!<" + tag + ">";
  }
  return p;
}

// Picks a starting form from the node's style or content, then moves it step by step to a stricter
// one: plain to single quotes, single to double, block to double. Inline calls it for the form and
// Value or Document for the text, so it changes nothing but the first error. For a block form the
// result is just the anchor and tag.
std::string Emitter::ScalarText(const Node& n, bool flow, bool key, bool in_seq, Form* form) {
  bool force = false;
  std::string tag = TagToWrite(n, &force);
  const std::string& v = n.value;
  if (!ValidUTF8(v)) {
    Fault(tag.empty() || tag == kStrTag ? "yaml: cannot marshal invalid UTF-8 data as !!str"
                                        : "yaml: cannot marshal invalid UTF-8 data as " + tag);
  }
  Form f = Form::kPlain;
  // The node's own style is looked at first, and content decides when it has none. A line feed is
  // tested before `force` because a literal block already reads as a string.
  if (n.style & kDoubleQuotedStyle) {
    f = Form::kDouble;
  } else if (n.style & kSingleQuotedStyle) {
    f = Form::kSingle;
  } else if (n.style & kLiteralStyle) {
    f = Form::kLiteral;
  } else if (n.style & kFoldedStyle) {
    f = Form::kFolded;
  } else if (v.find('\n') != std::string::npos) {
    f = Form::kLiteral;
  } else if (force) {
    f = Form::kDouble;
  }
  Analysis a = Analyze(v);
  if (f == Form::kPlain) {
    // The same text can differ by context: "a, b" is plain in a block mapping but single-quoted
    // inside "[...]", where the comma would split it.
    if ((flow && !a.flow_plain) || (!flow && !a.block_plain)) f = Form::kSingle;
    if (v.empty() && (flow || key)) f = Form::kSingle;
  }
  // A null written empty stays null where an empty text cannot stand.
  if (f == Form::kSingle && v.empty() && (flow || key) && n.ShortTag() == kNullTag) {
    *form = Form::kPlain;
    // Keeps the anchor and tag in front, so an anchored null key is written "&n null:".
    return Prefix(n, tag).empty() ? "null" : Prefix(n, tag) + " null";
  }
  // Comes after the step from plain to single, so that a text that was plain a moment ago is
  // tested as well.
  if (f == Form::kSingle && !a.single) f = Form::kDouble;
  // Block scalars need lines of their own, which a flow collection and a key before ":" cannot
  // give them.
  if ((f == Form::kLiteral || f == Form::kFolded) && (!a.block || flow || key)) f = Form::kDouble;
  // An indentation indicator is read differently by different parsers
  // inside a sequence or at the top; the quoted form is read alike.
  bool needs_indicator = !v.empty() && (v[0] == ' ' || v[0] == '\n');
  // " lead\nsecond" becomes "|2" under a mapping key, but double-quoted as a sequence item.
  if ((f == Form::kLiteral || f == Form::kFolded) && needs_indicator && (in_seq || depth_top_)) f = Form::kDouble;
  *form = f;
  std::string p = Prefix(n, tag);
  std::string text;
  switch (f) {
    case Form::kPlain:
      text = v;
      break;
    case Form::kSingle: {
      text = "'";
      bool breaks = false;
      for (size_t i = 0; i < v.size(); ++i) {
        char c = v[i];
        if (c == '\n') {
          // A reader folds a single break into a space and takes one away from a longer run, so
          // the first break of a run is written twice. "x\ny" gives x, an empty line, then y.
          if (!breaks) text += '\n';
          text += '\n';
          breaks = true;
          continue;
        }
        // A separator is copied once, without the doubling used for line feeds. This n hides the
        // node parameter inside the block, and the loop's own step covers the last of its bytes.
        if (size_t n = SeparatorAt(v, i)) {
          text.append(v, i, n);
          i += n - 1;
          breaks = true;
          continue;
        }
        // Continuation lines stand at the current indentation, as yaml.v3
        // writes them (at column 0 some readers refuse them).
        if (breaks) text.append(static_cast<size_t>(text_ind_), ' ');
        breaks = false;
        if (c == '\'') text += '\'';
        text += c;
      }
      // No indentation is added before the closing quote, so a text that ends in a break has its
      // quote at column 0.
      text += "'";
      break;
    }
    case Form::kDouble:
      text = DoubleQuoted(v);
      break;
    case Form::kLiteral:
    case Form::kFolded:
      return p;
  }
  if (p.empty()) return text;
  // An empty plain value leaves the anchor or tag alone, without a trailing space.
  return text.empty() ? p : p + " " + text;
}

std::string Emitter::BlockHeader(const Node& n, Form form) {
  const std::string& v = n.value;
  std::string h = form == Form::kLiteral ? "|" : ">";
  // A reader works out the indentation from the first line, which misleads it when that line is
  // empty or starts with a space. The number counts columns from the parent, so the body has to be
  // written exactly step_ deeper.
  if (!v.empty() && (v[0] == ' ' || v[0] == '\n')) h += std::to_string(step_);
  // A closing separator is a line break too, clipped as one.
  if (v.size() >= 3 && SeparatorAt(v, v.size() - 3)) return h;
  // The sign tells how the text ends: "a" gets "-", "a\n" gets none, and "a\n\n" or a lone "\n"
  // gets "+" so that the extra breaks are kept.
  if (v.empty() || v.back() != '\n') {
    h += '-';
  } else if (v.size() == 1 || v[v.size() - 2] == '\n') {
    h += '+';
  }
  return h;
}

// Writes the lines below a header from BlockHeader. `breaks` means the next character starts a
// line; `leading_spaces` means the current line began with a space or tab.
void Emitter::BlockScalarBody(const Node& n, Form form, int ind) {
  const std::string& v = n.value;
  bool breaks = true;
  bool leading_spaces = true;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (size_t sep = SeparatorAt(v, i)) {
      // A line break to readers: the next character starts a line, and its
      // indentation goes before it.
      out_.append(v, i, sep);
      i += sep - 1;
      breaks = true;
      continue;
    }
    if (c == '\n') {
      // In a folded scalar a single break between two ordinary lines reads as a space, so one more
      // is added: "a\nb" is written with an empty line between. Breaks next to an indented line
      // are not folded and those at the end are not either, so they get no extra.
      if (form == Form::kFolded && !breaks && !leading_spaces) {
        size_t k = i;
        while (k < v.size() && v[k] == '\n') ++k;
        if (k < v.size() && v[k] != ' ' && v[k] != '\t') out_ += '\n';
      }
      out_ += '\n';
      breaks = true;
      continue;
    }
    if (breaks) {
      // Indentation waits for the first character of a line, so empty lines carry no trailing
      // spaces.
      Indent(ind);
      leading_spaces = c == ' ' || c == '\t';
    }
    out_ += c;
    breaks = false;
  }
  // The last line needs a line feed even when the value has none; the "-" in the header keeps it
  // out of the value.
  if (!breaks || (v.size() >= 3 && SeparatorAt(v, v.size() - 3))) out_ += '\n';
  // Noted as a position, so it needs no reset: as soon as more text is written, AfterKeptBreaks is
  // false again.
  if (!v.empty() && v.back() == '\n' && (v.size() == 1 || v[v.size() - 2] == '\n')) kept_end_ = out_.size();
}

// Tells whether the node can be written on the current line. `form` is set for scalars alone, so
// callers must not read it for other kinds. An empty collection counts as inline whatever its
// style, since it has no entries to put below.
bool Emitter::Inline(const Node& n, bool in_seq, Form* form) {
  switch (n.kind) {
    case Kind::kAlias:
      return true;
    case Kind::kMapping:
    case Kind::kSequence:
      return (n.style & kFlowStyle) || n.content.empty();
    case Kind::kScalar: {
      ScalarText(n, false, false, in_seq, form);
      return *form != Form::kLiteral && *form != Form::kFolded;
    }
    case Kind::kDocument:
      return false;
  }
  return false;
}

// Builds the one-line text of a node and everything under it. Comments found on the way are not
// included; callers collect them with Hoisted.
std::string Emitter::Flow(const Node& n) {
  bool force = false;
  switch (n.kind) {
    case Kind::kAlias:
      if (n.value.empty()) Fault("yaml: an alias without an anchor name");
      return "*" + n.value;
    case Kind::kScalar: {
      Form f;
      return ScalarText(n, true, false, false, &f);
    }
    case Kind::kSequence: {
      std::string p = Prefix(n, TagToWrite(n, &force));
      std::string s = "[";
      // Quoted text inside the brackets continues one step deeper. For an item of a list at column
      // 2 with step 2, text_ind_ is 4 on entry and 6 inside.
      text_ind_ += step_;
      for (size_t i = 0; i < n.content.size(); ++i) {
        if (i > 0) s += ", ";
        s += Flow(*n.content[i]);
      }
      text_ind_ -= step_;
      s += "]";
      return p.empty() ? s : p + " " + s;
    }
    case Kind::kMapping: {
      std::string p = Prefix(n, TagToWrite(n, &force));
      std::string s = "{";
      text_ind_ += step_;
      for (size_t i = 0; i + 1 < n.content.size(); i += 2) {
        if (i > 0) s += ", ";
        // Keys and values take the same path. A key needs no flag of its own, because the flow
        // argument already quotes an empty text and rules out block forms.
        s += Flow(*n.content[i]) + ": " + Flow(*n.content[i + 1]);
      }
      text_ind_ -= step_;
      s += "}";
      return p.empty() ? s : p + " " + s;
    }
    case Kind::kDocument:
      return n.Top() ? Flow(*n.Top()) : "";
  }
  return "";
}

// Writes what follows "key:" or "-" on its line and below it.
void Emitter::Value(const Node& v, int child_ind, const std::string& line_comment, bool in_seq) {
  Form form = Form::kPlain;
  std::string lc = line_comment;
  // Set before any text is built, as ScalarText and Flow read it for continuation lines.
  text_ind_ = child_ind;
  if (Inline(v, in_seq, &form)) {
    std::string text = v.kind == Kind::kScalar ? ScalarText(v, false, false, in_seq, &form) : Flow(v);
    // An empty text adds no space, so a null value is just "key:".
    if (!text.empty()) out_ += " " + text;
    LineComment(lc);
    out_ += '\n';
    return;
  }
  bool force = false;
  std::string prefix = Prefix(v, TagToWrite(v, &force));
  if (v.kind == Kind::kScalar) {
    out_ += ' ';
    if (!prefix.empty()) out_ += prefix + " ";
    out_ += BlockHeader(v, form);
    // The comment has to be on the header line: further down it would be part of the scalar.
    LineComment(lc);
    out_ += '\n';
    BlockScalarBody(v, form, child_ind);
    return;
  }
  if (!prefix.empty()) out_ += " " + prefix;
  LineComment(lc);
  out_ += '\n';
  // The collection's head comment goes between the key line and the first entry, at the entries'
  // depth.
  Comment(v.head_comment, child_ind, v.head_blanks, true);
  if (v.kind == Kind::kMapping) {
    BlockMapping(v, child_ind, false, false);
  } else {
    BlockSequence(v, child_ind, false);
  }
}

// Comments inside a collection written on one line have no place there;
// they are written above its entry instead, so none is lost.
void InnerComments(const Node& n, bool self, std::string& out) {
  // False for the outermost node, whose own comments its caller writes; its descendants are
  // collected in document order, joined by line feeds so that Comment can split them again.
  if (self) {
    for (const std::string* c : {&n.head_comment, &n.line_comment, &n.foot_comment}) {
      if (c->empty()) continue;
      if (!out.empty()) out += '\n';
      out += *c;
    }
  }
  for (const auto& child : n.content) InnerComments(*child, true, out);
}

std::string Hoisted(const Node& n) {
  std::string out;
  if (n.kind == Kind::kMapping || n.kind == Kind::kSequence) InnerComments(n, false, out);
  return out;
}

// Key and value share one line of output, so two comments are joined into one with a space.
std::string KeyComment(const Node& k, const Node& v) {
  if (k.line_comment.empty()) return v.line_comment;
  if (v.line_comment.empty()) return k.line_comment;
  return k.line_comment + " " + v.line_comment;
}

// libyaml's test for a key written before ":" on its line: one line, at
// most 128 bytes of anchor, tag and text, no collection but an empty one.
bool Emitter::SimpleKey(const Node& k) {
  bool force = false;
  size_t length = k.anchor.size();
  switch (k.kind) {
    case Kind::kAlias:
      return k.value.size() <= 128;
    case Kind::kScalar:
      // Any kind of break rules a key out, including U+0085 and the separators.
      for (char32_t c : Runes(k.value)) {
        if (IsBreak(c)) return false;
      }
      length += k.value.size();
      break;
    case Kind::kMapping:
    case Kind::kSequence:
      if (!k.content.empty()) return false;
      break;
    case Kind::kDocument:
      return false;
  }
  std::string tag = TagToWrite(k, &force);
  length += tag.starts_with('!') ? tag.size() : tag.size() + 3;
  return length <= 128;
}

// Content alternates key and value. With `compact` the first pair continues a line that already
// holds "- ", so nothing may be written above or before it. With `skip_first_head` Entry has
// already written the first key's head comment.
void Emitter::BlockMapping(const Node& m, int ind, bool compact, bool skip_first_head) {
  size_t pairs = m.content.size() / 2;
  for (size_t i = 0; i < pairs; ++i) {
    const Node& k = *m.content[2 * i];
    const Node& v = *m.content[2 * i + 1];
    bool on_line = compact && i == 0;
    Form form;
    bool inline_value = Inline(v, false, &form);
    if (!on_line) {
      if (!(skip_first_head && i == 0)) {
        Blank(k.blank_above);
        Comment(k.head_comment, ind, k.head_blanks, true);
      }
      // A scalar or one-line value has no room below its key for a head comment, so it goes above.
      // For a block collection Value writes it under the key.
      if (inline_value || v.kind == Kind::kScalar)
        Comment(v.head_comment, ind, v.head_blanks, true);
      if (SimpleKey(k)) Comment(Hoisted(k), ind);
      if (inline_value) Comment(Hoisted(v), ind);
      Indent(ind);
    }
    if (!SimpleKey(k)) {
      // "? key" and ": value" on lines of their own, as yaml.v3 writes a
      // key that cannot stand before a ":" on one line.
      Entry(k, ind, '?');
      Comment(k.foot_comment, ind, k.foot_blanks, false);
      Indent(ind);
      Entry(v, ind, ':');
      Comment(v.foot_comment, ind, v.foot_blanks, false);
      // The blank line keeps this foot comment from being read as the head comment of the next
      // key. When blank lines are kept, the Blank call for that key counts this one.
      if (!v.foot_comment.empty() && i + 1 < pairs) out_ += '\n';
      continue;
    }
    if (k.kind == Kind::kScalar) {
      Form kf;
      out_ += ScalarText(k, false, true, false, &kf);
    } else {
      out_ += Flow(k);
    }
    out_ += ':';
    // Children are one step in, sequences included: "a:\n- b" is written "a:\n  - b".
    Value(v, ind + step_, KeyComment(k, v), false);
    // Foot comments go from the deepest outwards: first the collection's at the depth of its
    // entries, then the key's at the depth of the key.
    if (!inline_value && v.kind != Kind::kScalar)
      Comment(v.foot_comment, ind + step_, v.foot_blanks, false);
    if (inline_value || v.kind == Kind::kScalar) Comment(v.foot_comment, ind, v.foot_blanks, false);
    Comment(k.foot_comment, ind, k.foot_blanks, false);
    if ((!k.foot_comment.empty() || !v.foot_comment.empty()) && i + 1 < pairs) out_ += '\n';
  }
}

// Writes an entry that starts with `indicator` ("-" of a sequence item,
// "?" and ":" of an explicit key and its value) and what follows it.
void Emitter::Entry(const Node& item, int ind, char indicator) {
  out_ += indicator;
  Form form;
  // Scalars and one-line nodes go through Value. in_seq is true for "?" and ":" entries too, so
  // both calls agree on the form.
  if (Inline(item, true, &form) || item.kind == Kind::kScalar) {
    Value(item, ind + step_, item.line_comment, true);
  } else {
    bool force = false;
    std::string prefix = Prefix(item, TagToWrite(item, &force));
    // The first entry's head comment goes after the "-", as yaml.v3 writes it.
    const Node* first = item.content[0].get();
    std::string head = first->head_comment;
    // Comments the first entry writes above itself need it on its own line.
    bool first_comments = !Hoisted(*first).empty();
    if (item.kind == Kind::kMapping) {
      const Node& v = *item.content[1];
      Form vf;
      bool inline_v = Inline(v, false, &vf);
      first_comments = first_comments || ((inline_v || v.kind == Kind::kScalar) && !v.head_comment.empty()) ||
                       (inline_v && !Hoisted(v).empty());
    }
    // The first entry may share the indicator's line when nothing has to be written between them.
    // Otherwise it starts on the next line.
    if (!prefix.empty() || !item.line_comment.empty() || !head.empty() || first_comments) {
      if (!prefix.empty()) out_ += " " + prefix;
      LineComment(item.line_comment);
      if (!head.empty()) {
        // The first line of the head comment goes on the indicator's line and the rest below it,
        // giving "- # c1" and then "x: 1".
        size_t nl = head.find('\n');
        LineComment(head.substr(0, nl));
        out_ += '\n';
        if (nl != std::string::npos) Comment(head.substr(nl + 1), ind + 2);
      } else {
        out_ += '\n';
      }
      if (item.kind == Kind::kMapping) {
        BlockMapping(item, ind + 2, false, true);
      } else {
        BlockSequence(item, ind + 2, false, true);
      }
    } else {
      out_ += ' ';
      if (item.kind == Kind::kMapping) {
        // The children are two columns in, the width of "- ", whatever step_ is: later entries
        // have to line up with the first one, which is on this line.
        BlockMapping(item, ind + 2, true, false);
      } else {
        BlockSequence(item, ind + 2, true);
      }
    }
  }
}

// `compact` and `skip_first_head` mean the same as in BlockMapping. Nested sequences use them to
// give "- - a" on one line.
void Emitter::BlockSequence(const Node& s, int ind, bool compact, bool skip_first_head) {
  for (size_t i = 0; i < s.content.size(); ++i) {
    const Node& item = *s.content[i];
    Form item_form;
    bool inline_item = Inline(item, true, &item_form);
    if (!(compact && i == 0)) {
      if (!(skip_first_head && i == 0)) {
        Blank(item.blank_above);
        Comment(item.head_comment, ind, item.head_blanks, true);
      }
      if (inline_item) Comment(Hoisted(item), ind);
      Indent(ind);
    }
    Entry(item, ind, '-');
    Comment(item.foot_comment, ind, item.foot_blanks, false);
    if (!item.foot_comment.empty() && i + 1 < s.content.size()) out_ += '\n';
  }
}

// Writes the document's head comment, the top node with its comments, then the document's foot
// comment. `top` is null for an empty document, which leaves the comments alone, with no blank
// line between.
Status Emitter::Document(const Node& doc) {
  const Node* top = doc.kind == Kind::kDocument ? doc.Top() : &doc;
  if (doc.kind == Kind::kDocument && !doc.head_comment.empty()) {
    Comment(doc.head_comment, 0, doc.head_blanks, true);
    if (top != nullptr) {
      // The blank line separates the document's comment from that of the top node; without it both
      // would read back as one.
      if (blanks_) {
        Blank(1);
      } else {
        out_ += '\n';
      }
    }
  }
  if (top != nullptr) {
    Comment(top->head_comment, 0, top->head_blanks, true);
    Form form;
    depth_top_ = true;
    // depth_top_ is raised for this call and again for the one that makes the text, so both choose
    // the same form. It is down while children are written, as they are not at the top.
    bool inline_top = Inline(*top, false, &form);
    depth_top_ = false;
    if (inline_top) {
      // Comments inside a collection written on one line go above it.
      Comment(Hoisted(*top), 0);
      depth_top_ = true;
      text_ind_ = step_;
      std::string text = top->kind == Kind::kScalar ? ScalarText(*top, false, false, false, &form) : Flow(*top);
      depth_top_ = false;
      // A document of an empty null says so, or it would read as no document.
      out_ += text.empty() ? "null" : text;
      LineComment(top->line_comment);
      out_ += '\n';
    } else if (top->kind == Kind::kScalar) {
      bool force = false;
      std::string prefix = Prefix(*top, TagToWrite(*top, &force));
      if (!prefix.empty()) out_ += prefix + " ";
      out_ += BlockHeader(*top, form);
      LineComment(top->line_comment);
      out_ += '\n';
      BlockScalarBody(*top, form, step_);
    } else {
      bool force = false;
      std::string prefix = Prefix(*top, TagToWrite(*top, &force));
      if (!prefix.empty() || !top->line_comment.empty()) {
        out_ += prefix;
        LineComment(top->line_comment);
        out_ += '\n';
      }
      if (top->kind == Kind::kMapping) {
        BlockMapping(*top, 0, false, false);
      } else {
        BlockSequence(*top, 0, false);
      }
    }
    Comment(top->foot_comment, 0, top->foot_blanks, false);
  }
  if (doc.kind == Kind::kDocument && !doc.foot_comment.empty()) {
    // A blank line keeps it the document's when read again (a kept block
    // scalar's empty lines do already).
    if (top != nullptr && !AfterKeptBreaks()) {
      if (blanks_) {
        Blank(1);
      } else {
        out_ += '\n';
      }
    }
    Comment(doc.foot_comment, 0, doc.foot_blanks, false);
  }
  // Checked at the end, so on an error the text written so far is not handed out.
  if (!error_.empty()) return Fail(error_);
  return {};
}

}  // namespace

std::string DoubleQuoted(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    DecodedRune r = DecodeRune(text);
    char32_t c = r.rune;
    std::string_view raw = text.substr(0, r.size);
    text.remove_prefix(r.size);
    // Printable characters are copied as their original bytes, so accented letters stay readable.
    // Breaks are printable too but would be folded inside quotes, so they go on to be escaped.
    if (IsPrintable(c) && !IsBreak(c) && c != 0xFEFF && c != '"' && c != '\\') {
      out += raw;
      continue;
    }
    out += '\\';
    switch (c) {
      case 0: out += '0'; break;
      case 7: out += 'a'; break;
      case 8: out += 'b'; break;
      case 9: out += 't'; break;
      case 0xA: out += 'n'; break;
      case 0xB: out += 'v'; break;
      case 0xC: out += 'f'; break;
      case 0xD: out += 'r'; break;
      case 0x1B: out += 'e'; break;
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 0x85: out += 'N'; break;
      case 0xA0: out += '_'; break;
      case 0x2028: out += 'L'; break;
      case 0x2029: out += 'P'; break;
      default:
        if (c <= 0xFF) {
          out += Sprintf("x%02X", static_cast<int>(c));
        } else if (c <= 0xFFFF) {
          out += Sprintf("u%04X", static_cast<int>(c));
        } else {
          out += Sprintf("U%08X", static_cast<int>(c));
        }
    }
  }
  return out + "\"";
}

Result<std::string> Emit(const Node& n, EmitOptions options) {
  Emitter e(options);
  if (Status s = e.Document(n); !s) return Fail(s.error());
  return e.Take();
}

std::string QuoteScalar(const std::string& text, EmitOptions options) {
  NodePtr n = NewString(text);
  auto out = Emit(*n, options);
  // Emit refuses text that is not UTF-8. The fallback means the caller gets a quoted text in that
  // case as well.
  if (!out) return DoubleQuoted(text);
  std::string s = std::move(*out);
  // Drops the line feed when it is the single one. A block such as "|-\n  two\n  lines\n" has more
  // and keeps its last, which belongs to its layout.
  if (!s.empty() && s.back() == '\n' && s.find('\n') == s.size() - 1) s.pop_back();
  return s;
}

}  // namespace mw::yaml
