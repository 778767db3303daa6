// The parser front end: libfyaml's events (with their marks) become the node
// tree; comments are read from the source between the events' marks and
// attached afterwards, since libfyaml's own comment handling loses some.
#include "yaml/parse.h"

#include <libfyaml.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/format.h"
#include "base/utf8.h"
#include "yaml/resolve.h"

namespace mw::yaml {
namespace {

constexpr std::string_view kLongTagPrefix = "tag:yaml.org,2002:";
constexpr std::string_view kBOM = "\xEF\xBB\xBF";

std::string ShortTagOf(std::string_view tag) {
  if (tag.starts_with(kLongTagPrefix)) return "!!" + std::string(tag.substr(kLongTagPrefix.size()));
  return std::string(tag);
}

std::string_view TokenText(fy_token* t) {
  if (t == nullptr) return {};
  size_t len = 0;
  const char* s = fy_token_get_text(t, &len);
  return s == nullptr ? std::string_view() : std::string_view(s, len);
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The characters yaml.v3's reader lets in (tab, line breaks, printable).
bool Allowed(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0x7E) || c == 0x85 ||
         (c >= 0xA0 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Checks the whole input as UTF-8 of allowed characters first: libfyaml
// lets some bad bytes by and ends a plain scalar at a NUL.
Status CheckUTF8(std::string_view s) {
  int line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c == '\n') {
      ++line;
      line_start = ++i;
      continue;
    }
    const char* msg = "invalid UTF-8 in the input";
    if (c < 0x80) {
      if (Allowed(c)) {
        ++i;
        continue;
      }
      msg = "control characters are not allowed";
    }
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    bool ok = c >= 0x80 && n != 0 && c < 0xF5 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && n == 3) {
      unsigned char c1 = s[i + 1];
      ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
    }
    if (ok && n == 4) {
      unsigned char c1 = s[i + 1];
      ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
    }
    if (ok) {
      char32_t r = n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
      for (size_t k = 1; k < n; ++k) r = (r << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      if (!Allowed(r)) {
        ok = false;
        msg = "control characters are not allowed";
      }
    }
    if (!ok) {
      int column = 1;
      for (size_t k = line_start; k < i; ++k) {
        if ((static_cast<unsigned char>(s[k]) & 0xC0) != 0x80) ++column;
      }
      return Fail(Error(Sprintf("yaml: line %d, column %d: %s", line, column, msg))
                      .WithDetail(SyntaxError{line, column, std::string(msg)}));
    }
    i += n;
  }
  return {};
}

struct Comment {
  size_t pos;
  int line;  // 0-based
  int col;   // 0-based, in bytes
  std::string text;
  bool trailing;  // something precedes it on its line
  int gap;        // comments of one gap form one run
};

// What the attachment needs to know of each node.
struct Info {
  Node* node;
  int parent;  // index, -1 for the document's top node
  int depth;
  size_t start;
  size_t end;
  bool end_known;   // scalars, aliases and flow collections
  size_t trail_end; // where a comment on the same line counts as its line comment
  size_t entry;     // where the node's entry begins (a block item's dash)
  bool block;       // a block mapping or sequence
  int col;          // 0-based column of start
  int indent;       // a block's indentation: the column of its first entry
  size_t index;     // place in the parent's content
};

// A line feed given to libfyaml for a line or paragraph separator (U+2028,
// U+2029) of the input: yaml.v3 reads those as line breaks that scalars keep
// as they are. `at` is the line feed's place in the text libfyaml reads.
struct Separator {
  size_t at;
  std::string_view bytes;
};

// The line break at `at`: a separator's bytes, or a line feed.
std::string_view BreakAt(const std::vector<Separator>& seps, size_t at) {
  auto it = std::lower_bound(seps.begin(), seps.end(), at, [](const Separator& s, size_t p) { return s.at < p; });
  return it != seps.end() && it->at == at ? it->bytes : std::string_view("\n");
}

bool HasSeparator(const std::vector<Separator>& seps, size_t from, size_t to) {
  auto it = std::lower_bound(seps.begin(), seps.end(), from, [](const Separator& s, size_t p) { return s.at < p; });
  return it != seps.end() && it->at < to;
}

// A block scalar's value, read from its source as libyaml reads it
// (libfyaml 0.7 drops an empty line before a more-indented one in a folded
// scalar, leaves a NUL for an empty one and adds a line break the input
// does not end with). `src` starts at the "|" or ">" indicator and ends
// where the scalar ends, at `base` of the whole text; `parent` is the
// indentation of the block holding it (-1 at the top). Sets `tab_line`
// (0-based, from the indicator's line) when a tab stands where indentation
// is expected.
std::string BlockValue(std::string_view src, int parent, int* tab_line, size_t base = 0,
                       const std::vector<Separator>* seps = nullptr) {
  *tab_line = -1;
  bool literal = src[0] == '|';
  size_t i = 1;
  int chomp = 0;  // -1 strip, 0 clip, 1 keep
  int digit = 0;
  for (; i < src.size() && src[i] != ' ' && src[i] != '\t' && src[i] != '\n' && src[i] != '\r' && src[i] != '#';
       ++i) {
    if (src[i] == '-') chomp = -1;
    if (src[i] == '+') chomp = 1;
    if (src[i] >= '1' && src[i] <= '9') digit = src[i] - '0';
  }
  size_t nl = src.find('\n', i);
  if (nl == std::string_view::npos) return "";
  struct Line {
    std::string_view text;
    bool brk;  // ends with a line break
    std::string_view brk_text;  // the break as the value keeps it
  };
  std::vector<Line> lines;
  for (size_t p = nl + 1; p < src.size();) {
    size_t e = src.find('\n', p);
    bool brk = e != std::string_view::npos;
    if (!brk) e = src.size();
    std::string_view line = src.substr(p, e - p);
    if (brk && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back({line, brk, brk && seps != nullptr ? BreakAt(*seps, base + e) : std::string_view("\n")});
    p = e + 1;
  }
  size_t indent = digit > 0 ? static_cast<size_t>(parent >= 0 ? parent + digit : digit) : 0;
  size_t k = 0;
  size_t col = 0;
  std::string trailing;  // line breaks of empty lines not yet written
  // Skips indentation and empty lines, as libyaml's scan_block_scalar_breaks.
  auto breaks = [&]() {
    size_t max_indent = 0;
    for (; k < lines.size(); ++k) {
      std::string_view t = lines[k].text;
      col = 0;
      while ((indent == 0 || col < indent) && col < t.size() && t[col] == ' ') ++col;
      max_indent = std::max(max_indent, col);
      if ((indent == 0 || col < indent) && col < t.size() && t[col] == '\t') {
        if (*tab_line < 0) *tab_line = static_cast<int>(k) + 1;
      }
      if (col < t.size() || !lines[k].brk) break;
      trailing += lines[k].brk_text;
    }
    if (indent == 0) indent = std::max({max_indent, static_cast<size_t>(std::max(parent + 1, 1))});
  };
  breaks();
  std::string out;
  std::string leading_break;
  bool leading_blank = false;
  while (k < lines.size() && col == indent && !(col >= lines[k].text.size() && !lines[k].brk)) {
    std::string_view text = lines[k].text.substr(std::min(indent, lines[k].text.size()));
    bool trailing_blank = !text.empty() && (text[0] == ' ' || text[0] == '\t');
    if (!literal && leading_break == "\n" && !leading_blank && !trailing_blank) {
      if (trailing.empty()) out += ' ';
    } else {
      out += leading_break;
    }
    leading_break.clear();
    out += trailing;
    trailing.clear();
    leading_blank = trailing_blank;
    out += text;
    if (lines[k].brk) leading_break = lines[k].brk_text;
    ++k;
    breaks();
  }
  if (chomp >= 0) out += leading_break;
  if (chomp > 0) out += trailing;
  return out;
}

// A plain scalar's value as yaml.v3 folds its lines, from its text (at
// `base` of the whole): a line feed between two lines becomes a space (or
// the empty lines' line feeds), a separator stays as it is, blanks around
// breaks go. Read so only for scalars that hold separators.
std::string PlainValue(std::string_view text, size_t base, const std::vector<Separator>& seps) {
  std::string out, blanks, trailing_breaks;
  std::string_view leading_break;
  bool after_break = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n' || c == '\r') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      std::string_view b = c == '\n' ? BreakAt(seps, base + i) : std::string_view("\n");
      if (!after_break) {
        blanks.clear();
        leading_break = b;
        after_break = true;
      } else {
        trailing_breaks += b;
      }
      continue;
    }
    if (c == ' ' || c == '\t') {
      if (!after_break) blanks += c;
      continue;
    }
    if (after_break) {
      if (leading_break == "\n") {
        out += trailing_breaks.empty() ? std::string(" ") : trailing_breaks;
      } else {
        out += leading_break;
        out += trailing_breaks;
      }
      trailing_breaks.clear();
      after_break = false;
    } else {
      out += blanks;
    }
    blanks.clear();
    out += c;
  }
  return out;
}

// A single-quoted scalar's value from its text between the quotes
// (libfyaml 0.7 drops characters after two escaped quotes in a row).
std::string SingleQuotedValue(std::string_view raw) {
  auto unescape = [](std::string_view t, std::string& out) {
    for (size_t i = 0; i < t.size(); ++i) {
      out += t[i];
      if (t[i] == '\'' && i + 1 < t.size() && t[i + 1] == '\'') ++i;
    }
  };
  auto is_ws = [](char c) { return c == ' ' || c == '\t'; };
  std::vector<std::string_view> lines;
  for (size_t p = 0;;) {
    size_t e = raw.find('\n', p);
    std::string_view line = raw.substr(p, e == std::string_view::npos ? std::string_view::npos : e - p);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (e == std::string_view::npos) break;
    p = e + 1;
  }
  std::string out;
  if (lines.size() == 1) {
    unescape(lines[0], out);
    return out;
  }
  std::string_view first = lines[0];
  while (!first.empty() && is_ws(first.back())) first.remove_suffix(1);
  unescape(first, out);
  size_t empties = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view t = lines[i];
    while (!t.empty() && is_ws(t.front())) t.remove_prefix(1);
    bool last = i + 1 == lines.size();
    if (!last) {
      while (!t.empty() && is_ws(t.back())) t.remove_suffix(1);
      if (t.empty()) {
        ++empties;
        continue;
      }
    }
    if (empties > 0) {
      out.append(empties, '\n');
    } else {
      out += ' ';
    }
    empties = 0;
    unescape(t, out);
  }
  return out;
}

void Append(std::string& to, const std::string& text) {
  if (text.empty()) return;
  if (!to.empty()) to += "\n";
  to += text;
}

}  // namespace

// The input as libfyaml is given it: UTF-16 with a byte order mark turned
// into UTF-8 (yaml.v3 reads both), and each NEL, a line break to yaml.v3,
// turned into CR LF, its line break of the same length, so positions hold.
// Empty when the input can be read as it is. A lone surrogate becomes bytes
// the UTF-8 check refuses.
std::string Normalized(std::string_view in) {
  bool le = in.starts_with("\xFF\xFE");
  bool be = in.starts_with("\xFE\xFF");
  std::string out;
  if (le || be) {
    auto unit = [&](size_t i) -> char32_t {
      unsigned char a = in[i], b = in[i + 1];
      return le ? (b << 8 | a) : (a << 8 | b);
    };
    out.reserve(in.size() * 3 / 2);
    for (size_t i = 0; i + 1 < in.size(); i += 2) {
      char32_t c = unit(i);
      if (c >= 0xD800 && c <= 0xDBFF && i + 3 < in.size()) {
        char32_t d = unit(i + 2);
        if (d >= 0xDC00 && d <= 0xDFFF) {
          c = 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
          i += 2;
        }
      }
      AppendRune(out, c);
      if (c >= 0xD800 && c <= 0xDFFF) {
        out.resize(out.size() - 3);
        out += "\xED\xA0\x80";
      }
    }
    if (in.size() % 2 != 0) out += '\xFF';
  } else if (in.find("\xC2\x85") != std::string_view::npos) {
    out = in;
  } else {
    return out;
  }
  for (size_t i = out.find("\xC2\x85"); i != std::string::npos; i = out.find("\xC2\x85", i + 2)) {
    out[i] = '\r';
    out[i + 1] = '\n';
  }
  return out;
}

// What yaml.v3's reader and scanner make of three things, given to libfyaml
// in a form it reads the same way: a lone CR is a line break (a line feed,
// of the same length); U+2028 and U+2029 are line breaks that scalars keep
// (a line feed each, noted in `seps`); a second byte order mark right after
// the first is skipped as a character of the first line (a space). Empty
// when the input has none of them.
std::string Breaks(std::string_view in, std::vector<Separator>* seps) {
  constexpr std::string_view kLS = "\xE2\x80\xA8", kPS = "\xE2\x80\xA9";
  bool bom2 = in.starts_with("\xEF\xBB\xBF\xEF\xBB\xBF");
  bool found = bom2 || in.find(kLS) != std::string_view::npos || in.find(kPS) != std::string_view::npos;
  for (size_t i = in.find('\r'); !found && i != std::string_view::npos; i = in.find('\r', i + 1)) {
    found = i + 1 == in.size() || in[i + 1] != '\n';
  }
  if (!found) return "";
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  if (bom2) {
    out = std::string(kBOM) + " ";
    i = 2 * kBOM.size();
  }
  for (; i < in.size(); ++i) {
    char c = in[i];
    if (c == '\r' && (i + 1 == in.size() || in[i + 1] != '\n')) {
      out += '\n';
    } else if (c == '\xE2' && (in.substr(i, 3) == kLS || in.substr(i, 3) == kPS)) {
      seps->push_back({out.size(), in.substr(i, 3) == kLS ? kLS : kPS});
      out += '\n';
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

struct Stream::Impl {
  std::string_view src;
  std::string owned;  // the normalized input, when it differs
  std::vector<Separator> seps;  // where src has a line feed for a separator
  // A document that a directive ends without "..." (yaml.v3 reads the
  // document before it): the input is read up to the directive, then this
  // is the stream's error.
  std::optional<Error> cut_error;
  std::vector<size_t> line_starts;
  fy_diag* diag = nullptr;
  fy_parser* parser = nullptr;
  bool done = false;
  std::string diag_text;  // the first error libfyaml reported
  size_t cursor = 0;
  int documents = 0;  // returned so far
  // yaml.v3 ends an anchor or alias name at the first character other than
  // a letter, digit, "-" or "_" ("*k: v" is an alias key); libfyaml reads
  // on to the next blank. A space is put in after such a name (`respace`,
  // then the input is read again); `spaced` keeps where, for the columns.
  size_t respace = std::string::npos;
  std::vector<size_t> spaced;
  int restarts = 0;
  // The last node was a plain scalar (whose scan reads on over the blank
  // lines after it), in a block at `plain_indent`.
  bool after_plain = false;
  int plain_indent = -1;

  // Per document.
  std::vector<Info> infos;
  std::vector<Comment> comments;
  std::unordered_map<std::string, Node*> anchors;
  int gap_id = 0;
  // The source lines of each node's head and foot comment, in the order of
  // their text, as Attach builds them; RecordBlanks reads the blank lines
  // between them.
  struct CommentLines {
    std::vector<int> head, foot;
  };
  std::unordered_map<Node*, CommentLines> comment_lines;
  size_t last_dash = std::string::npos;
  size_t last_block_indicator = std::string::npos;

  ~Impl() {
    if (parser != nullptr) {
      // libfyaml 0.7.12 frees a simple key twice when destroying a parser
      // that stopped at "cannot use tab for indentation ..."; such a parser
      // is kept (reachable, never freed) instead of crashing the process.
      if (diag_text.find("tab") != std::string::npos) {
        Park(parser, diag);
        return;
      }
      fy_parser_destroy(parser);
    }
    if (diag != nullptr) fy_diag_unref(diag);
  }

  static void Park(fy_parser* p, fy_diag* d) {
    static std::mutex mu;
    static std::vector<std::pair<fy_parser*, fy_diag*>>* parked = new std::vector<std::pair<fy_parser*, fy_diag*>>();
    std::lock_guard<std::mutex> lock(mu);
    parked->emplace_back(p, d);
  }

  static void Output(fy_diag*, void* user, const char* buf, size_t len) {
    auto* self = static_cast<Impl*>(user);
    if (!self->diag_text.empty()) return;
    std::string_view s(buf, len);
    if (s.find(": error: ") != std::string_view::npos) self->diag_text = std::string(s);
  }

  int LineOf(size_t pos) const {
    auto it = std::upper_bound(line_starts.begin(), line_starts.end(), pos);
    return static_cast<int>(it - line_starts.begin()) - 1;
  }
  // Columns count characters, as yaml.v3's do.
  int ColOf(size_t pos) const {
    int col = 0;
    size_t from = line_starts[LineOf(pos)];
    for (size_t at : spaced) {
      if (at >= from && at < pos) --col;
    }
    // A leading byte order mark is not a column.
    if (from == 0 && src.starts_with(kBOM)) from = kBOM.size();
    for (size_t k = from; k < pos && k < src.size(); ++k) {
      if ((static_cast<unsigned char>(src[k]) & 0xC0) != 0x80) ++col;
    }
    return col;
  }

  Error SyntaxAt(int line, int column, std::string msg) {
    done = true;
    return Error(Sprintf("yaml: line %d, column %d: %s", line, column, msg))
        .WithDetail(SyntaxError{line, column, std::move(msg)});
  }

  Error ParserError() {
    // "<input>:L:C: error: message"
    std::string_view s = diag_text;
    size_t e = s.find(": error: ");
    if (e == std::string_view::npos) return SyntaxAt(LineOf(cursor) + 1, ColOf(cursor) + 1, "malformed YAML");
    std::string msg(s.substr(e + 9));
    while (!msg.empty() && IsBlank(msg.back())) msg.pop_back();
    std::string_view head = s.substr(0, e);
    int line = 0, col = 0;
    size_t c2 = head.rfind(':');
    if (c2 != std::string_view::npos) {
      size_t c1 = head.rfind(':', c2 - 1);
      if (c1 != std::string_view::npos) {
        line = std::atoi(std::string(head.substr(c1 + 1, c2 - c1 - 1)).c_str());
        col = std::atoi(std::string(head.substr(c2 + 1)).c_str());
      }
    }
    return SyntaxAt(line, col, std::move(msg));
  }

  // Whether `i` begins a line (or follows the input's byte order mark).
  bool LineBegins(size_t i) const {
    return i == 0 || src[i - 1] == '\n' || (i == kBOM.size() && src.starts_with(kBOM));
  }
  // Whether a blank (or a line's beginning) comes right before `i`.
  bool BlankBefore(size_t i) const { return LineBegins(i) || IsBlank(src[i - 1]); }

  // Reads the comments, dashes and block indicators between cursor and end.
  void ScanGap(size_t end) {
    if (end <= cursor) return;
    ++gap_id;
    bool ws_before = BlankBefore(cursor);
    size_t from = cursor;
    if (from == 0 && src.starts_with(kBOM)) from = kBOM.size();
    for (size_t i = from; i < end; ++i) {
      char c = src[i];
      if (c == '#' && ws_before) {
        size_t e = src.find('\n', i);
        if (e == std::string_view::npos || e > end) e = end;
        std::string text(src.substr(i, e - i));
        // yaml.v3 keeps blanks at the end of a comment, not a CR.
        while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
        int line = LineOf(i);
        bool trailing = false;
        size_t line_from = line_starts[line];
        if (line_from == 0 && src.starts_with(kBOM)) line_from = kBOM.size();
        for (size_t k = line_from; k < i; ++k) {
          if (!IsBlank(src[k])) trailing = true;
        }
        comments.push_back({i, line, ColOf(i), std::move(text), trailing, gap_id});
        i = e - 1;
        ws_before = false;
        continue;
      }
      if (c == '-' && ws_before && (i + 1 >= src.size() || IsBlank(src[i + 1]))) last_dash = i;
      if ((c == '|' || c == '>') && ws_before) last_block_indicator = i;
      ws_before = IsBlank(c);
    }
    cursor = end;
  }

  void Lines() {
    line_starts.assign(1, 0);
    for (size_t i = 0; i < src.size(); ++i) {
      if (src[i] == '\n') line_starts.push_back(i + 1);
    }
  }

  // An anchor or alias name as yaml.v3 scans it.
  Status CheckName(fy_token* t) {
    std::string_view name = TokenText(t);
    const fy_mark* m = fy_token_start_mark(t);
    size_t len = 0;
    while (len < name.size() && (std::isalnum(static_cast<unsigned char>(name[len])) || name[len] == '-' ||
                                 name[len] == '_')) {
      ++len;
    }
    if (len == name.size() || m == nullptr) return {};
    size_t at = m->input_pos + len;
    if (len > 0 && at < src.size() && src[at] == name[len] && std::string_view(":?%@`").find(name[len]) != std::string_view::npos) {
      respace = at;
      return Fail("yaml: anchor name to be read again");
    }
    return Fail(SyntaxAt(LineOf(at) + 1, ColOf(at) + 1, "did not find expected alphabetic or numeric character"));
  }

  // yaml.v3 refuses a tab where it looks for the next token in block
  // context: in the indentation of a line (after a plain scalar only below
  // its block's indentation) and after a "-" or "?" indicator. `from` to
  // `to` is the text between two nodes.
  Status CheckTabs(size_t from, size_t to, bool flow) {
    if (flow || from >= to) return {};
    bool plain = after_plain;
    bool after_comment = false;  // a comment line, then blank lines only
    bool line_start = LineBegins(from);
    // The first character after the blanks at `k`.
    auto first = [&](size_t k) {
      while (k < to && (src[k] == ' ' || src[k] == '\t' || src[k] == '\r')) ++k;
      return k < to ? src[k] : '\n';
    };
    for (size_t i = from; i < to; ++i) {
      if (line_start) {
        char c = first(i);
        bool blank = c == '\n';
        // A run of comments is read in one go, blank lines between them too.
        bool in_comments = after_comment && c == '#';
        if (after_comment && blank) {
          size_t k = i;
          while (k < to && first(k) == '\n') {
            size_t e = src.find('\n', k);
            if (e == std::string_view::npos || e >= to) break;
            k = e + 1;
          }
          in_comments = k < to && first(k) == '#';
        }
        size_t k = i;
        while (k < to && (src[k] == ' ' || src[k] == '\t')) {
          if (src[k] == '\t' && !in_comments) {
            int col = static_cast<int>(k - i);
            if (!plain) return Fail(SyntaxAt(LineOf(k) + 1, col + 1, "found character that cannot start any token"));
            if (col < plain_indent + 1) {
              return Fail(SyntaxAt(LineOf(k) + 1, col + 1, "found a tab character that violates indentation"));
            }
          }
          ++k;
        }
        // The plain scalar's scan ends at the first line with something on it.
        if (!blank) plain = false;
        if (!blank) after_comment = c == '#';
        i = k;
        if (i >= to) break;
      }
      char c = src[i];
      line_start = c == '\n';
      if (c == '#') {
        while (i + 1 < to && src[i + 1] != '\n') ++i;
        continue;
      }
      if ((c == '-' || c == '?') && BlankBefore(i) && i + 1 < to && (src[i + 1] == ' ' || src[i + 1] == '\t')) {
        for (size_t k = i + 1; k < to && (src[k] == ' ' || src[k] == '\t'); ++k) {
          if (src[k] == '\t') return Fail(SyntaxAt(LineOf(k) + 1, ColOf(k) + 1, "found character that cannot start any token"));
        }
      }
    }
    return {};
  }

  // Whether the node at `pos` follows a "?" indicator.
  bool ExplicitKey(size_t pos) const {
    size_t k = pos;
    while (k > 0 && (src[k - 1] == ' ' || src[k - 1] == '\t' || src[k - 1] == '\n' || src[k - 1] == '\r')) --k;
    // Past an anchor or tag before the key.
    return k > 0 && src[k - 1] == '?' && (k == 1 || IsBlank(src[k - 2]) || src[k - 2] == '{' || src[k - 2] == ',' || src[k - 2] == '[');
  }

  // Directives yaml.v3 refuses, between `from` and a document's "---".
  Status CheckDirectives(size_t from, size_t to, size_t* first) {
    *first = to;
    for (size_t i = from; i < to; ++i) {
      if (src[i] != '%' || !LineBegins(i)) continue;
      *first = std::min(*first, i);
      size_t e = src.find('\n', i);
      std::string_view line = src.substr(i, (e == std::string_view::npos ? src.size() : e) - i);
      if (line.starts_with("%YAML")) {
        std::string_view version = line.substr(5);
        while (!version.empty() && IsBlank(version.front())) version.remove_prefix(1);
        if (!version.starts_with("1.1") || (version.size() > 3 && !IsBlank(version[3]))) {
          return Fail(SyntaxAt(LineOf(i) + 1, 1, "found incompatible YAML document"));
        }
      } else if (!line.starts_with("%TAG") || (line.size() > 4 && !IsBlank(line[4]))) {
        return Fail(SyntaxAt(LineOf(i) + 1, 1, "found unknown directive name"));
      } else if (const char* bad = TagHandleFault(line.substr(4))) {
        return Fail(SyntaxAt(LineOf(i) + 1, 1, bad));
      }
    }
    return {};
  }

  // What yaml.v3 finds wrong with the handle of a %TAG directive (the text
  // after "%TAG"): "!", "!!" or "!name!" with letters, digits, "-" and "_",
  // then a blank. Null when it is fine.
  static const char* TagHandleFault(std::string_view rest) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (!rest.starts_with('!')) return "did not find expected '!'";
    size_t k = 1;
    while (k < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[k])) || rest[k] == '-' || rest[k] == '_')) ++k;
    if (k < rest.size() && rest[k] == '!') {
      ++k;
    } else if (k > 1) {
      return "did not find expected '!'";
    }
    if (k < rest.size() && !IsBlank(rest[k])) return "did not find expected whitespace";
    return nullptr;
  }

  // The escapes of a double-quoted scalar's source that yaml.v3 refuses
  // and libfyaml takes: "\/" and escaped surrogates.
  Status CheckEscapes(size_t from, size_t to) {
    for (size_t i = from; i + 1 < to; ++i) {
      if (src[i] != '\\') continue;
      char c = src[i + 1];
      if (c == '/') return Fail(SyntaxAt(LineOf(i) + 1, ColOf(i) + 1, "found unknown escape character"));
      int n = c == 'x' ? 2 : c == 'u' ? 4 : c == 'U' ? 8 : 0;
      if (n > 0 && i + 2 + n <= to) {
        uint32_t v = 0;
        for (int k = 0; k < n; ++k) {
          char h = src[i + 2 + k];
          v = v * 16 + (h >= 'a' ? h - 'a' + 10 : h >= 'A' ? h - 'A' + 10 : h - '0');
        }
        if ((v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) {
          return Fail(SyntaxAt(LineOf(i) + 1, ColOf(i) + 1, "found invalid Unicode character escape code"));
        }
      }
      ++i;
    }
    return {};
  }

  // Looks on the 1-based `line` and the one above it for an alias whose
  // name a ":" ends, and sets `respace` after the first such name.
  bool AliasBefore(int line) {
    if (line < 1 || line > static_cast<int>(line_starts.size())) return false;
    size_t from = line_starts[std::max(line - 2, 0)];
    size_t to = line < static_cast<int>(line_starts.size()) ? line_starts[line] : src.size();
    for (size_t i = from; i < to; ++i) {
      if (src[i] != '*' || (i > from && std::string_view(" \t\n[{,?").find(src[i - 1]) == std::string_view::npos)) continue;
      size_t k = i + 1;
      while (k < to && (std::isalnum(static_cast<unsigned char>(src[k])) || src[k] == '-' || src[k] == '_')) ++k;
      if (k == i + 1 || k >= to || src[k] != ':') continue;
      if (std::find(spaced.begin(), spaced.end(), k) != spaced.end()) continue;
      respace = k;
      return true;
    }
    return false;
  }

  void Reset() {
    infos.clear();
    comments.clear();
    anchors.clear();
    comment_lines.clear();
    last_dash = std::string::npos;
    last_block_indicator = std::string::npos;
  }

  // Where the comments after the document's last node end: the first line
  // that holds something other than blanks and comments.
  size_t DocumentTail() const {
    // The rest of the last node's line belongs to the document.
    size_t i = cursor;
    if (i > 0 && src[i - 1] != '\n') {
      i = src.find('\n', cursor);
      if (i == std::string_view::npos) return src.size();
      ++i;
    }
    while (i < src.size()) {
      size_t e = src.find('\n', i);
      if (e == std::string_view::npos) e = src.size();
      size_t k = i;
      while (k < e && (src[k] == ' ' || src[k] == '\t' || src[k] == '\r')) ++k;
      if (k < e && src[k] != '#') return i;
      i = e + 1;
    }
    return src.size();
  }

  // After a document that ended without "...": content that is no next
  // document's start, which yaml.v3 refuses (libfyaml reads it as a document
  // of its own).
  Status CheckEndedDocument(bool implicit) {
    if (!implicit) return {};
    size_t tail = DocumentTail();
    if (tail >= src.size() || src[tail] == '%') return {};
    for (std::string_view marker : {"---", "..."}) {
      if (src.compare(tail, 3, marker) == 0 && (tail + 3 == src.size() || IsBlank(src[tail + 3]))) return {};
    }
    return Fail(SyntaxAt(LineOf(tail) + 1, ColOf(tail) + 1, "did not find expected <document start>"));
  }

  void Attach(Node& doc);
  // Notes the source lines of comment text added to a node's head comment
  // (in front, but at the end of a document's) or foot comment (at the end).
  void NoteHead(Node& n, const std::vector<int>& lines) {
    auto& to = comment_lines[&n].head;
    to.insert(n.kind == Kind::kDocument ? to.end() : to.begin(), lines.begin(), lines.end());
  }
  void NoteFoot(Node& n, const std::vector<int>& lines) {
    auto& to = comment_lines[&n].foot;
    to.insert(to.end(), lines.begin(), lines.end());
  }
  bool LineBlank(int line) const {
    size_t from = line_starts[line];
    size_t to =
        line + 1 < static_cast<int>(line_starts.size()) ? line_starts[line + 1] : src.size();
    for (size_t k = from; k < to; ++k) {
      if (src[k] != ' ' && src[k] != '\t' && src[k] != '\r' && src[k] != '\n') return false;
    }
    return true;
  }
  // The blank lines right above `line` (0-based).
  int BlanksAbove(int line) const {
    int n = 0;
    while (line - n - 1 >= 0 && LineBlank(line - n - 1)) ++n;
    return n;
  }
  // The blank lines right below `line`.
  int BlanksBelow(int line) const {
    int n = 0;
    while (line + n + 1 < static_cast<int>(line_starts.size()) && LineBlank(line + n + 1)) ++n;
    return n;
  }
  // The blank lines between two lines.
  int BlanksBetween(int a, int b) const {
    int n = 0;
    for (int k = a + 1; k < b; ++k) n += LineBlank(k) ? 1 : 0;
    return n;
  }
  void RecordBlanks(Node& doc);
  // When err is libfyaml's refusal of a directive that ends a document
  // without "...", keeps the input up to the directive (the next read gives
  // the document before it) and notes what the rest gets; false otherwise.
  bool CutAtDirective(const Error& err);
  // Starts the parser over src again, past the documents already returned.
  bool ReadAgain();
  // Creates the parser on first use.
  Result<NodePtr> Start();
  Result<NodePtr> Next();
};

// The blank lines of the source around entries and comment lines, which the
// comments as yaml.v3 reads them fold (Node::blank_above, head_blanks,
// foot_blanks).
void Stream::Impl::RecordBlanks(Node& doc) {
  auto count = [](int n) { return static_cast<char>(std::min(n, 255)); };
  auto increasing = [](const std::vector<int>& lines) {
    return std::adjacent_find(lines.begin(), lines.end(), std::greater_equal<>()) == lines.end();
  };
  // Counts above each line after the first, then below the last (up to
  // `end`, the line of what the comment heads; -1: the blank lines below).
  auto head = [&](const std::vector<int>& lines, int end) {
    std::string out;
    for (size_t i = 1; i < lines.size(); ++i) out += count(BlanksBetween(lines[i - 1], lines[i]));
    out += count(end >= 0 ? BlanksBetween(lines.back(), end) : BlanksBelow(lines.back()));
    return out;
  };
  auto blank_prefix = [&](size_t from, size_t to) {
    for (size_t k = from; k < to; ++k) {
      if (src[k] != ' ' && src[k] != '\t') return false;
    }
    return true;
  };
  for (const Info& in : infos) {
    Node& n = *in.node;
    auto it = comment_lines.find(&n);
    const std::vector<int>* heads =
        it != comment_lines.end() && !it->second.head.empty() ? &it->second.head : nullptr;
    if (heads != nullptr && !increasing(*heads)) heads = nullptr;
    int entry = LineOf(in.entry);
    if (heads != nullptr) n.head_blanks = head(*heads, entry);
    if (in.parent < 0 || !infos[in.parent].block) continue;
    const Node& parent = *infos[in.parent].node;
    if (parent.kind == Kind::kMapping && in.index % 2 == 1) continue;  // a value
    // Only what begins its line has lines above it of its own.
    int first = heads != nullptr ? heads->front() : entry;
    size_t from = line_starts[first];
    size_t to = heads != nullptr ? src.find('#', from) : in.entry;
    if (to != std::string_view::npos && blank_prefix(from, to)) {
      n.blank_above = static_cast<uint8_t>(count(BlanksAbove(first)));
    }
  }
  for (auto& [node, lines] : comment_lines) {
    if (node == &doc && !lines.head.empty() && increasing(lines.head)) {
      doc.head_blanks = head(lines.head, -1);
    }
    if (lines.foot.empty() || !increasing(lines.foot)) continue;
    std::string out(1, count(BlanksAbove(lines.foot[0])));
    for (size_t i = 1; i < lines.foot.size(); ++i) {
      out += count(BlanksBetween(lines.foot[i - 1], lines.foot[i]));
    }
    node->foot_blanks = std::move(out);
  }
}

namespace {

// The entry of `info`'s nearest block container whose column is at most
// `col`, for a foot comment written at that column after `info`.
Node* FootTarget(const std::vector<Info>& infos, int idx, int col) {
  int child = idx;
  int chosen_child = -1;
  int p = infos[idx].parent;
  int outer_child = -1;
  while (p >= 0) {
    if (infos[p].block) {
      outer_child = child;
      if (infos[p].col <= col && chosen_child < 0) chosen_child = child;
    }
    child = p;
    p = infos[p].parent;
  }
  if (chosen_child < 0) chosen_child = outer_child;
  if (chosen_child < 0) return infos[idx].node;
  const Info& c = infos[chosen_child];
  const Node& container = *infos[c.parent].node;
  if (container.kind == Kind::kMapping && c.index % 2 == 1) return container.content[c.index - 1].get();
  return c.node;
}

}  // namespace

void Stream::Impl::Attach(Node& doc) {
  if (comments.empty()) return;
  // Nodes whose end is known, by end; entries, by where they begin.
  std::vector<int> enders;
  std::vector<int> entries;
  for (int i = 0; i < static_cast<int>(infos.size()); ++i) {
    if (infos[i].end_known) enders.push_back(i);
    entries.push_back(i);
  }
  std::vector<int> trailers = enders;
  std::stable_sort(enders.begin(), enders.end(), [&](int a, int b) { return infos[a].end < infos[b].end; });
  std::stable_sort(trailers.begin(), trailers.end(),
                   [&](int a, int b) { return infos[a].trail_end < infos[b].trail_end; });
  std::stable_sort(entries.begin(), entries.end(), [&](int a, int b) {
    if (infos[a].entry != infos[b].entry) return infos[a].entry < infos[b].entry;
    return infos[a].depth > infos[b].depth;
  });
  auto line_of_end = [&](const Info& in) {
    size_t e = in.end > in.start ? in.end - 1 : in.end;
    return LineOf(e);
  };

  size_t i = 0;
  while (i < comments.size()) {
    const Comment& c = comments[i];
    if (c.trailing) {
      // The node that ends last before the comment on its line.
      int best = -1;
      auto it = std::upper_bound(trailers.begin(), trailers.end(), c.pos,
                                 [&](size_t pos, int k) { return pos < infos[k].trail_end; });
      while (it != trailers.begin()) {
        const Info& in = infos[*--it];
        int line = LineOf(in.trail_end > in.start ? in.trail_end - 1 : in.trail_end);
        if (line < c.line) break;
        bool empty = in.node->kind == Kind::kScalar && in.node->value.empty() && in.start == in.end;
        if (empty || line != c.line) continue;
        best = *it;
        break;
      }
      if (best >= 0) {
        Append(infos[best].node->line_comment, c.text);
        ++i;
        continue;
      }
    }
    // A run: the comments of one gap that stand on their own lines.
    size_t j = i;
    std::vector<const Comment*> run;
    while (j < comments.size() && comments[j].gap == c.gap && (j == i || !comments[j].trailing)) {
      run.push_back(&comments[j]);
      ++j;
    }
    i = j;

    int prev = -1;
    auto pe = std::upper_bound(enders.begin(), enders.end(), run.front()->pos,
                               [&](size_t pos, int k) { return pos < infos[k].end; });
    if (pe != enders.begin()) prev = *(pe - 1);
    int next = -1;
    auto ne = std::upper_bound(entries.begin(), entries.end(), run.back()->pos,
                               [&](size_t pos, int k) { return pos < infos[k].entry; });
    if (ne != entries.end()) next = *ne;
    int next_col = next >= 0 ? ColOf(infos[next].entry) : -1;
    int next_line = next >= 0 ? LineOf(infos[next].entry) : -1;
    int prev_line = prev >= 0 ? line_of_end(infos[prev]) : -1;

    // Comments after "key:" whose value begins below them open that value.
    // So does a comment after "-" or "key:" that no node ends before.
    bool opening = run.front()->trailing && next >= 0;
    if (!opening && prev >= 0 && next >= 0 && infos[prev].parent >= 0) {
      const Node& m = *infos[infos[prev].parent].node;
      const Node* value = nullptr;
      size_t at = infos[prev].index;
      if (m.kind == Kind::kMapping && at % 2 == 0 && at + 1 < m.content.size()) value = m.content[at + 1].get();
      for (int a = next; a >= 0 && value != nullptr; a = infos[a].parent) {
        if (infos[a].node == value) opening = true;
      }
    }
    if (opening) {
      std::string head;
      for (size_t k = 0; k < run.size(); ++k) {
        if (k > 0) head += run[k]->line > run[k - 1]->line + 1 ? "\n\n" : "\n";
        head += run[k]->text;
      }
      if (next_line > run.back()->line + 1) head += "\n";
      Node& n = *infos[next].node;
      n.head_comment = n.head_comment.empty() ? head : head + "\n" + n.head_comment;
      std::vector<int> lines;
      for (const Comment* rc : run) lines.push_back(rc->line);
      NoteHead(n, lines);
      continue;
    }
    size_t r = 0;
    if (prev >= 0) {
      // Lines indented deeper than what follows close the blocks above. At
      // the end of the document only those right below the last node do:
      // after a blank line the rest belongs to the document.
      while (r < run.size() && run[r]->col > next_col &&
             (next >= 0 || run[r]->line == prev_line + 1)) {
        Node* target = FootTarget(infos, prev, run[r]->col);
        Append(target->foot_comment, run[r]->text);
        NoteFoot(*target, {run[r]->line});
        prev_line = run[r]->line;
        ++r;
      }
    }
    if (r == run.size()) continue;
    // The rest in blocks separated by blank lines.
    std::vector<std::pair<size_t, size_t>> blocks;  // [from, to)
    for (size_t k = r; k < run.size(); ++k) {
      if (k == r || run[k]->line > run[k - 1]->line + 1) {
        blocks.push_back({k, k + 1});
      } else {
        blocks.back().second = k + 1;
      }
    }
    auto text_of = [&](std::pair<size_t, size_t> b) {
      std::string t;
      for (size_t k = b.first; k < b.second; ++k) Append(t, run[k]->text);
      return t;
    };
    auto lines_of = [&](size_t from, size_t to) {
      std::vector<int> lines;
      for (size_t k = blocks[from].first; k < blocks[to - 1].second; ++k) {
        lines.push_back(run[k]->line);
      }
      return lines;
    };
    size_t b = 0;
    if (prev >= 0 && run[blocks[0].first]->line == prev_line + 1) {
      bool blank_after = blocks.size() > 1 || next < 0 || next_line > run[blocks[0].second - 1]->line + 1;
      if (blank_after) {
        Node* t = FootTarget(infos, prev, run[blocks[0].first]->col);
        Append(t->foot_comment, text_of(blocks[0]));
        NoteFoot(*t, lines_of(0, 1));
        b = 1;
      }
    }
    if (b == blocks.size()) continue;
    bool blank_before_next = next < 0 || next_line > run[blocks.back().second - 1]->line + 1;
    size_t head_from = b;
    if (prev < 0 && (blank_before_next || next < 0)) head_from = blocks.size();
    if (prev < 0 && !blank_before_next) head_from = blocks.size() - 1;
    std::string doc_head;
    for (size_t k = b; k < head_from; ++k) {
      if (!doc_head.empty()) doc_head += "\n\n";
      doc_head += text_of(blocks[k]);
    }
    if (!doc_head.empty()) {
      if (!doc.head_comment.empty()) doc.head_comment += "\n\n";
      doc.head_comment += doc_head;
      NoteHead(doc, lines_of(b, head_from));
    }
    if (head_from < blocks.size()) {
      std::string head;
      for (size_t k = head_from; k < blocks.size(); ++k) {
        if (!head.empty()) head += "\n\n";
        head += text_of(blocks[k]);
      }
      if (next < 0) {
        Append(doc.foot_comment, head);
        NoteFoot(doc, lines_of(head_from, blocks.size()));
        continue;
      }
      if (blank_before_next) head += "\n";
      Node& n = *infos[next].node;
      n.head_comment = n.head_comment.empty() ? head : head + "\n" + n.head_comment;
      NoteHead(n, lines_of(head_from, blocks.size()));
    }
  }
}

Result<NodePtr> Stream::Impl::Next() {
  if (done) return NodePtr();
  Reset();
  if (documents == 0 && cursor == 0) {
    // A "..." before any document ends none: yaml.v3 refuses it.
    size_t i = src.starts_with(kBOM) ? kBOM.size() : 0;
    while (i < src.size()) {
      size_t e = src.find('\n', i);
      if (e == std::string_view::npos) e = src.size();
      size_t k = i;
      while (k < e && IsBlank(src[k])) ++k;
      if (k < e && src[k] != '#') break;
      i = e + 1;
    }
    if (i < src.size() && src.compare(i, 3, "...") == 0 && (i + 3 == src.size() || IsBlank(src[i + 3]))) {
      return Fail(SyntaxAt(LineOf(i) + 1, 1, "did not find expected node content"));
    }
  }
  NodePtr doc;
  std::vector<int> stack;  // indices into infos of open collections
  for (;;) {
    fy_event* ev = fy_parser_parse(parser);
    if (ev == nullptr) {
      done = true;
      if (fy_parser_get_stream_error(parser) || !diag_text.empty()) {
        Error e = ParserError();
        // libfyaml stops at an alias key such as "*k: v" before giving its
        // event: read again with a space after the name.
        if (const SyntaxError* se = e.As<SyntaxError>(); se != nullptr && AliasBefore(se->line)) {
          return Fail("yaml: alias name to be read again");
        }
        // ... and at a comment right after a quoted scalar ("x"#c), which
        // yaml.v3 reads as a comment.
        if (const SyntaxError* se = e.As<SyntaxError>();
            se != nullptr && se->message.starts_with("invalid comment without whitespace after") && se->line >= 1 &&
            se->line <= static_cast<int>(line_starts.size())) {
          size_t at = src.find('#', line_starts[se->line - 1]);
          while (at != std::string_view::npos && at > 0 && src[at - 1] != '"' && src[at - 1] != '\'' &&
                 src.find('\n', line_starts[se->line - 1]) > at) {
            at = src.find('#', at + 1);
          }
          if (at != std::string_view::npos && at > 0 && (src[at - 1] == '"' || src[at - 1] == '\'') &&
              std::find(spaced.begin(), spaced.end(), at) == spaced.end()) {
            respace = at;
            return Fail("yaml: comment to be read again");
          }
        }
        return Fail(std::move(e));
      }
      return NodePtr();
    }
    struct Free {
      fy_parser* p;
      fy_event* e;
      ~Free() { fy_parser_event_free(p, e); }
    } free_event{parser, ev};
    const fy_mark* sm = fy_event_start_mark(ev);
    const fy_mark* em = fy_event_end_mark(ev);
    // Some events (empty values) come without marks.
    bool markless = sm == nullptr || sm->line < 0;
    size_t start = !markless ? sm->input_pos : cursor;
    size_t end = em != nullptr && em->line >= 0 ? em->input_pos : start;
    if (markless && ev->type == FYET_SCALAR) {
      // An empty value stands right after the next indicator.
      size_t k = cursor;
      for (;;) {
        while (k < src.size() && IsBlank(src[k])) ++k;
        if (k < src.size() && src[k] == '#' && (k == 0 || IsBlank(src[k - 1]))) {
          while (k < src.size() && src[k] != '\n') ++k;
          continue;
        }
        // An anchor or tag of the collection the value opens.
        if (k < src.size() && (src[k] == '&' || src[k] == '!')) {
          while (k < src.size() && !IsBlank(src[k])) ++k;
          continue;
        }
        break;
      }
      if (k < src.size() && (src[k] == ':' || src[k] == '-' || src[k] == '?')) start = end = k + 1;
    }

    switch (ev->type) {
      case FYET_NONE:
      case FYET_STREAM_START:
        break;
      case FYET_STREAM_END: {
        done = true;
        if (documents > 0) return NodePtr();
        // An input of comments only: one empty document that keeps them.
        ScanGap(src.size());
        if (comments.empty()) return NodePtr();
        auto empty = NewDocument(nullptr);
        empty->line = 1;
        empty->column = 1;
        std::string head;
        for (size_t k = 0; k < comments.size(); ++k) {
          if (k > 0) head += comments[k].line > comments[k - 1].line + 1 ? "\n\n" : "\n";
          head += comments[k].text;
        }
        empty->head_comment = std::move(head);
        return empty;
      }
      case FYET_DOCUMENT_START: {
        doc = std::make_unique<Node>();
        doc->kind = Kind::kDocument;
        doc->column = 1;
        size_t directives = cursor;
        if (Status ok = CheckDirectives(cursor, markless ? cursor : start, &directives); !ok) return Fail(ok.error());
        if (!ev->document_start.implicit && ev->document_start.document_start != nullptr) {
          ScanGap(start);
          // A document starts at its first directive, else at its "---".
          doc->line = LineOf(std::min(directives, start)) + 1;
          cursor = end;
        }
        break;
      }
      case FYET_DOCUMENT_END: {
        if (Status ok = CheckEndedDocument(ev->document_end.implicit); !ok) return Fail(ok.error());
        if (Status ok = CheckTabs(cursor, DocumentTail(), false); !ok) return Fail(ok.error());
        ScanGap(DocumentTail());
        if (doc->line == 0) {
          // A document without "---" stands at its first node.
          doc->line = doc->content.empty() ? 1 : doc->content[0]->line;
          if (!doc->content.empty()) doc->column = doc->content[0]->column;
        }
        Attach(*doc);
        RecordBlanks(*doc);
        if (doc->content.empty() && !doc->foot_comment.empty()) {
          Append(doc->head_comment, doc->foot_comment);
          doc->foot_comment.clear();
        }
        if (!ev->document_end.implicit) {
          const fy_mark* dm =
              ev->document_end.document_end != nullptr ? fy_token_end_mark(ev->document_end.document_end) : nullptr;
          if (dm != nullptr) {
            end = dm->input_pos;
          } else {
            // libfyaml 0.7 gives neither marks nor token: the "..." is the
            // first line after the document's last node that starts so.
            size_t k = cursor;
            while (k < src.size() && !(src.compare(k, 3, "...") == 0 && (k == 0 || src[k - 1] == '\n'))) {
              size_t e = src.find('\n', k);
              k = e == std::string_view::npos ? src.size() : e + 1;
            }
            if (k < src.size()) end = k + 3;
          }
          cursor = std::max(cursor, end);
          // Comments after "..." at the end of the input are the document's.
          size_t i = cursor;
          if (i > 0 && src[i - 1] != '\n') {
            size_t e = src.find('\n', i);
            i = e == std::string_view::npos ? src.size() : e + 1;
          }
          if (DocumentTail() == src.size()) {
            for (; i < src.size();) {
              size_t e = src.find('\n', i);
              if (e == std::string_view::npos) e = src.size();
              std::string_view line = src.substr(i, e - i);
              while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
              while (!line.empty() && IsBlank(line.back())) line.remove_suffix(1);
              if (line.starts_with('#')) Append(doc->foot_comment, std::string(line));
              i = e + 1;
            }
            cursor = src.size();
          }
        }
        ++documents;
        return doc;
      }
      case FYET_MAPPING_END:
      case FYET_SEQUENCE_END: {
        int idx = stack.back();
        stack.pop_back();
        if (!infos[idx].block) {
          ScanGap(start);
          infos[idx].end = infos[idx].trail_end = end;
          infos[idx].end_known = true;
          cursor = std::max(cursor, end);
        }
        break;
      }
      case FYET_MAPPING_START:
      case FYET_SEQUENCE_START:
      case FYET_SCALAR:
      case FYET_ALIAS: {
        size_t gap_begin = cursor;
        bool flow = !stack.empty() && !infos[stack.back()].block;
        if (Status ok = CheckTabs(cursor, start, flow); !ok) return Fail(ok.error());
        ScanGap(start);
        auto n = std::make_unique<Node>();
        Info info{};
        info.parent = stack.empty() ? -1 : stack.back();
        info.depth = static_cast<int>(stack.size());
        info.start = start;
        info.end = end;
        fy_token* tag = nullptr;
        fy_token* anchor = nullptr;
        if (ev->type == FYET_SCALAR) {
          n->kind = Kind::kScalar;
          n->value = std::string(TokenText(ev->scalar.value));
          tag = ev->scalar.tag;
          anchor = ev->scalar.anchor;
          switch (fy_token_scalar_style(ev->scalar.value)) {
            case FYSS_SINGLE_QUOTED:
              n->style = kSingleQuotedStyle;
              break;
            case FYSS_DOUBLE_QUOTED:
              n->style = kDoubleQuotedStyle;
              break;
            case FYSS_LITERAL:
              n->style = kLiteralStyle;
              break;
            case FYSS_FOLDED:
              n->style = kFoldedStyle;
              break;
            default:
              break;
          }
          if ((n->style & kSingleQuotedStyle) && end > start && end <= src.size() &&
              src.substr(start, end - start).find("''") != std::string_view::npos) {
            n->value = SingleQuotedValue(src.substr(start, end - start));
          }
          if ((n->style & kDoubleQuotedStyle) && !markless) {
            if (Status ok = CheckEscapes(start, end); !ok) return Fail(ok.error());
          }
          if (!markless && HasSeparator(seps, start, end)) {
            if (n->style == 0) {
              n->value = PlainValue(src.substr(start, end - start), start, seps);
            } else if (n->style & (kSingleQuotedStyle | kDoubleQuotedStyle)) {
              return Fail(SyntaxAt(LineOf(start) + 1, ColOf(start) + 1,
                                   "a line or paragraph separator in a quoted scalar is not read here"));
            }
          }
          if (n->style & (kSingleQuotedStyle | kDoubleQuotedStyle)) {
            // libfyaml marks the text inside the quotes.
            if (info.start > 0) --info.start;
            info.end = std::min(src.size(), info.end + 1);
          } else if (n->style & (kLiteralStyle | kFoldedStyle)) {
            // ... and a block scalar at its text, not at its indicator.
            if (last_block_indicator != std::string::npos && last_block_indicator < start) {
              info.start = last_block_indicator;
              int parent = info.parent >= 0 ? infos[info.parent].indent : -1;
              int tab_line = -1;
              n->value = BlockValue(src.substr(info.start, end - info.start), parent, &tab_line, info.start, &seps);
              if (tab_line >= 0) {
                return Fail(SyntaxAt(LineOf(info.start) + tab_line + 1, 1,
                                     "found a tab character where an indentation space is expected"));
              }
            }
          }
          info.end_known = true;
          info.trail_end = (n->style & (kLiteralStyle | kFoldedStyle)) ? info.start + 1 : info.end;
          cursor = std::max(cursor, info.end);
          if (n->style & (kLiteralStyle | kFoldedStyle)) {
            // A block scalar ends with its last line of text, not with the
            // empty lines after it.
            while (info.end > info.start + 1 && IsBlank(src[info.end - 1])) --info.end;
          }
        } else if (ev->type == FYET_ALIAS) {
          n->kind = Kind::kAlias;
          if (Status ok = CheckName(ev->alias.anchor); !ok) return Fail(ok.error());
          n->value = std::string(TokenText(ev->alias.anchor));
          auto it = anchors.find(n->value);
          if (it == anchors.end()) {
            return Fail(SyntaxAt(LineOf(start) + 1, ColOf(start) + 1,
                                 Sprintf("unknown anchor '%s' referenced", n->value)));
          }
          n->alias = it->second;
          info.end_known = true;
          info.trail_end = end;
          cursor = std::max(cursor, end);
        } else {
          bool mapping = ev->type == FYET_MAPPING_START;
          n->kind = mapping ? Kind::kMapping : Kind::kSequence;
          tag = mapping ? ev->mapping_start.tag : ev->sequence_start.tag;
          anchor = mapping ? ev->mapping_start.anchor : ev->sequence_start.anchor;
          if (fy_event_get_node_style(ev) == FYNS_FLOW) {
            n->style = kFlowStyle;
            cursor = std::max(cursor, end);
          } else {
            info.block = true;
          }
          if (stack.size() >= static_cast<size_t>(kMaxDepth)) {
            return Fail(SyntaxAt(LineOf(start) + 1, ColOf(start) + 1,
                                 Sprintf("exceeded max depth of %d", kMaxDepth)));
          }
        }
        // yaml.v3 places a node at its anchor or tag when it has one, an
        // alias at its "*", an empty value just after the ":".
        size_t props = std::string::npos;
        for (fy_token* t : {anchor, tag}) {
          const fy_mark* m = t != nullptr ? fy_token_start_mark(t) : nullptr;
          if (m == nullptr) continue;
          // An anchor's mark is at its name, after the "&".
          size_t at = t == anchor && m->input_pos > 0 ? m->input_pos - 1 : m->input_pos;
          props = std::min(props, at);
        }
        // An empty value with an anchor or tag stands at them.
        if (props != std::string::npos) info.start = markless ? props : std::min(info.start, props);
        if (n->kind == Kind::kAlias && info.start > 0) --info.start;
        if (!markless && n->kind == Kind::kScalar && n->style == 0 && n->value.empty() && tag == nullptr &&
            anchor == nullptr) {
          // libfyaml may mark an empty value at the next token, past any
          // comments between; it stands right after its indicator.
          size_t at = gap_begin;
          size_t k = gap_begin;
          while (k < src.size() && (src[k] == ' ' || src[k] == '\t')) ++k;
          if (k < src.size() && (src[k] == ':' || src[k] == '-' || src[k] == '?')) at = k + 1;
          info.start = info.end = info.trail_end = at;
          cursor = std::max(cursor, at);
        }
        if (markless && info.parent < 0 && n->kind == Kind::kScalar && props == std::string::npos) {
          // An empty document's null stands where the next line begins.
          size_t e = src.find('\n', cursor);
          info.start = info.end = info.trail_end = e == std::string_view::npos ? src.size() : e + 1;
        }
        if (tag != nullptr) {
          const fy_mark* m = fy_token_start_mark(tag);
          if (m != nullptr && src.compare(m->input_pos, 3, "!<>") == 0) {
            return Fail(SyntaxAt(LineOf(m->input_pos) + 1, ColOf(m->input_pos) + 1, "did not find expected tag URI"));
          }
        }
        if (info.parent >= 0 && infos[info.parent].node->kind == Kind::kMapping) {
          Node& m = *infos[info.parent].node;
          bool key = m.content.size() % 2 == 0;
          bool flow_map = !infos[info.parent].block;
          if (key && n->kind == Kind::kScalar && n->style == 0 && n->value.empty() && tag == nullptr &&
              anchor == nullptr && markless && !ExplicitKey(cursor)) {
            // A key left out before ":" (": v", "{: b}"), which yaml.v3 refuses.
            return Fail(SyntaxAt(LineOf(cursor) + 1, ColOf(cursor) + 1,
                                 flow_map ? "did not find expected node content" : "did not find expected key"));
          }
          if (!key) {
            // yaml.v3 reads an implicit key of at most 1024 characters.
            const Info* k = nullptr;
            for (int j = static_cast<int>(infos.size()) - 1; j >= 0; --j) {
              if (infos[j].node == m.content.back().get()) {
                k = &infos[j];
                break;
              }
            }
            if (k != nullptr && k->end_known && !ExplicitKey(k->start)) {
              size_t colon = src.find(':', k->end);
              if (colon != std::string_view::npos && colon - k->start > 1024) {
                return Fail(SyntaxAt(LineOf(colon) + 1, ColOf(colon) + 1, "mapping values are not allowed in this context"));
              }
            }
          }
        }
        after_plain = n->kind == Kind::kScalar && n->style == 0 && !n->value.empty();
        plain_indent = -1;
        for (int p = info.parent; p >= 0 && after_plain; p = infos[p].parent) {
          if (infos[p].block) {
            plain_indent = infos[p].indent;
            break;
          }
        }
        info.entry = info.start;
        if (info.parent >= 0 && infos[info.parent].block && infos[info.parent].node->kind == Kind::kSequence &&
            last_dash != std::string::npos && last_dash >= infos[info.parent].start && last_dash <= info.start) {
          info.entry = last_dash;
        }
        last_dash = std::string::npos;
        last_block_indicator = std::string::npos;
        info.col = ColOf(info.start);
        info.indent = info.col;
        if (info.parent >= 0 && infos[info.parent].block && infos[info.parent].node->content.empty()) {
          // A block's first entry sets its indentation (its anchor or tag
          // may stand on the line above).
          infos[info.parent].indent = ColOf(info.entry);
        }
        n->line = LineOf(info.start) + 1;
        n->column = info.col + 1;
        std::string_view tag_text = TokenText(tag);
        if (!tag_text.empty() && tag_text != "!") {
          n->tag = ShortTagOf(tag_text);
          n->style |= kTaggedStyle;
        } else if (n->kind == Kind::kMapping) {
          n->tag = std::string(kMapTag);
        } else if (n->kind == Kind::kSequence) {
          n->tag = std::string(kSeqTag);
        } else if (n->kind == Kind::kScalar) {
          n->tag = std::string(ResolveScalar(*n).tag);
        }
        if (anchor != nullptr) {
          if (Status ok = CheckName(anchor); !ok) return Fail(ok.error());
          n->anchor = std::string(TokenText(anchor));
          anchors[n->anchor] = n.get();
        }
        info.node = n.get();
        infos.push_back(info);
        int idx = static_cast<int>(infos.size()) - 1;
        Node* raw = n.get();
        if (info.parent >= 0) {
          infos[idx].index = infos[info.parent].node->content.size();
          infos[info.parent].node->content.push_back(std::move(n));
        } else if (doc) {
          doc->content.push_back(std::move(n));
        }
        if (raw->kind == Kind::kMapping || raw->kind == Kind::kSequence) stack.push_back(idx);
        break;
      }
    }
  }
}

Stream::Stream(std::string_view data) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.owned = Normalized(data);
  std::string broken = Breaks(m.owned.empty() ? data : std::string_view(m.owned), &m.seps);
  if (!broken.empty()) m.owned = std::move(broken);
  m.src = m.owned.empty() ? data : std::string_view(m.owned);
  m.Lines();
}

Stream::~Stream() = default;

Result<NodePtr> Stream::Next() {
  Impl& m = *impl_;
  for (;;) {
    auto doc = m.Start();
    if (doc) doc = m.Next();
    if (doc && !*doc && m.cut_error) {
      Error e = std::move(*m.cut_error);
      m.cut_error.reset();
      return Fail(std::move(e));
    }
    if (!doc && m.respace == std::string::npos && m.CutAtDirective(doc.error())) {
      m.ReadAgain();
      continue;
    }
    if (doc || m.respace == std::string::npos) return doc;
    // Read again with a space after the anchor name, skipping the
    // documents already returned. Each pass reads the whole input, so
    // their number is bounded.
    size_t at = m.respace;
    m.respace = std::string::npos;
    if (++m.restarts > 64) {
      m.done = true;
      return Fail("yaml: too many anchor or alias names ended by an indicator");
    }
    if (m.owned.empty()) m.owned = m.src;
    m.owned.insert(at, " ");
    m.src = m.owned;
    for (size_t& p : m.spaced) {
      if (p >= at) ++p;
    }
    for (Separator& sep : m.seps) {
      if (sep.at >= at) ++sep.at;
    }
    m.spaced.push_back(at);
    if (!m.ReadAgain()) return Fail("yaml: cannot start the parser");
  }
}

bool Stream::Impl::CutAtDirective(const Error& err) {
  const SyntaxError* se = err.As<SyntaxError>();
  if (se == nullptr || !se->message.starts_with("missing explicit document end marker before directive") ||
      se->line < 2 || se->line > static_cast<int>(line_starts.size())) {
    return false;
  }
  size_t at = line_starts[se->line - 1];
  if (at >= src.size() || src[at] != '%') return false;
  // What yaml.v3 says of the next document, when it refuses it.
  size_t first = 0;
  Status rest = CheckDirectives(at, src.size(), &first);
  cut_error = rest ? err : rest.error();
  owned = std::string(src.substr(0, at));
  src = owned;
  return true;
}

bool Stream::Impl::ReadAgain() {
  Impl& m = *this;
  {
    m.Lines();
    fy_parser_destroy(m.parser);
    fy_diag_unref(m.diag);
    m.parser = nullptr;
    m.diag = nullptr;
    m.done = false;
    m.diag_text.clear();
    m.cursor = 0;
    int skip = m.documents;
    m.documents = 0;
    if (auto ok = m.Start(); !ok) return false;
    for (int i = 0; i < skip; ++i) {
      if (auto again = m.Next(); !again || !*again) break;
    }
  }
  return true;
}

Result<NodePtr> Stream::Impl::Start() {
  Impl& m = *this;
  if (m.parser == nullptr && !m.done) {
    if (auto ok = CheckUTF8(m.src); !ok) {
      m.done = true;
      return Fail(ok.error());
    }
    fy_diag_cfg dc;
    fy_diag_cfg_default(&dc);
    dc.fp = nullptr;
    dc.output_fn = &Impl::Output;
    dc.user = &m;
    dc.colorize = false;
    m.diag = fy_diag_create(&dc);
    fy_parse_cfg cfg{};
    cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_ALLOW_DUPLICATE_KEYS | FYPCF_SLOPPY_FLOW_INDENTATION |
                                                FYPCF_DEFAULT_VERSION_1_2);
    cfg.diag = m.diag;
    m.parser = fy_parser_create(&cfg);
    if (m.parser == nullptr || fy_parser_set_string(m.parser, m.src.data(), m.src.size()) != 0) {
      m.done = true;
      return Fail("yaml: cannot start the parser");
    }
  }
  return NodePtr();
}

Result<NodePtr> Parse(std::string_view data) {
  Stream s(data);
  auto doc = s.Next();
  if (!doc) return doc;
  if (!*doc) return NewDocument(nullptr);
  return doc;
}

}  // namespace mw::yaml
