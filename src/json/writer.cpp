// The JSON writer: Go's string escaping, number forms and indentation.
#include "json/writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/format.h"
#include "base/utf8.h"
#include "json/reader.h"
#include "timeutil/time.h"

namespace mw::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The bytes a string literal holds as they are: printable ASCII but the
// quote, the backslash and Go's HTML-safe <, > and &.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

// Whether one of the eight bytes of x is not plain. Each test is exact for
// the word as a whole: a borrow can only start at a byte that matches.
constexpr bool AnyNotPlain(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  auto below = [](uint64_t v, uint64_t n) { return (v - n * kOnes) & ~v & kHigh; };
  auto equal = [&](uint64_t v, char c) { return below(v ^ (static_cast<uint64_t>(c) * kOnes), 1); };
  return ((x & kHigh) | below(x, 0x20) | equal(x, '"') | equal(x, '\\') | equal(x, '<') | equal(x, '>') |
          equal(x, '&')) != 0;
}

uint64_t Load64(const char* p) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}

uint32_t Load32(const char* p) {
  uint32_t x;
  std::memcpy(&x, p, 4);
  return x;
}

// The length of a run of plain bytes s starts with: all of s when it is
// plain. Checked a word at a time; the tail as a word that overlaps the one
// before or, in a short text, as a word of its bytes padded with plain ones.
inline size_t PlainPrefix(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  if (n >= 8) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      if (AnyNotPlain(Load64(p + i))) return i;
    }
    return i == n || !AnyNotPlain(Load64(p + n - 8)) ? n : i;
  }
  uint64_t x;
  if (n >= 4) {
    x = Load32(p) | static_cast<uint64_t>(Load32(p + n - 4)) << 32;
  } else if (n > 0) {
    auto byte = [&](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(p[i])); };
    x = 0x6161616161000000ULL | byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16;
  } else {
    return 0;
  }
  return AnyNotPlain(x) ? 0 : n;
}

// Copies n bytes without a call for the short texts most keys and values
// are.
inline void CopyShort(char* to, const char* from, size_t n) {
  if (n > 16) {
    std::memcpy(to, from, n);
  } else if (n >= 8) {
    const uint64_t a = Load64(from), b = Load64(from + n - 8);
    std::memcpy(to, &a, 8);
    std::memcpy(to + n - 8, &b, 8);
  } else if (n >= 4) {
    const uint32_t a = Load32(from), b = Load32(from + n - 4);
    std::memcpy(to, &a, 4);
    std::memcpy(to + n - 4, &b, 4);
  } else if (n > 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

// A comma, a line break and the indentation of up to kDeepest levels; a
// break is copied from it whole, then cut to its depth.
constexpr size_t kDeepest = 32;
constexpr auto kBreak = [] {
  std::array<char, 2 + 2 * kDeepest> t{};
  t[0] = ',';
  t[1] = '\n';
  for (size_t i = 2; i < t.size(); ++i) t[i] = ' ';
  return t;
}();

// Writes the break before a member or element at depth (at most kDeepest)
// at p, after a comma when asked; returns the end.
char* PutBreak(char* p, size_t depth, bool comma) {
  const size_t skip = comma ? 0 : 1;
  std::memcpy(p, kBreak.data() + skip, kBreak.size() - skip);
  return p + (comma ? 2 : 1) + 2 * depth;
}

// Appends what put writes at the end of out, at most max bytes; put takes
// the place to write at and returns the end of what it wrote.
template <class F>
void Put(std::string& out, size_t max, F put) {
  const size_t n = out.size();
  out.resize_and_overwrite(n + max, [&](char* p, size_t) { return static_cast<size_t>(put(p + n) - p); });
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Copies the bytes of a string literal taken from valid JSON, escaping what
// Go's compaction escapes and replacing invalid UTF-8.
void AppendRawLiteral(std::string& out, std::string_view lit) {
  for (size_t i = 0; i < lit.size();) {
    auto c = static_cast<unsigned char>(lit[i]);
    if (c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      ++i;
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else {
      DecodedRune r = DecodeRune(lit.substr(i));
      if (r.rune == kRuneError && r.size == 1) {
        out += "\\ufffd";
      } else if (r.rune == 0x2028 || r.rune == 0x2029) {
        out += "\\u202";
        out.push_back(kHex[r.rune & 15]);
      } else {
        out.append(lit.substr(i, r.size));
      }
      i += r.size;
    }
  }
}

// The end of the string literal starting at s[i] (just past its closing quote).
size_t LiteralEnd(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  // Most texts (keys, names, addresses, times) need no escape: they are
  // found plain a word at a time and copied whole.
  size_t i = PlainPrefix(s);
  if (i == s.size()) {
    Put(out, s.size() + 2, [&](char* p) {
      *p++ = '"';
      CopyShort(p, s.data(), s.size());
      p += s.size();
      *p++ = '"';
      return p;
    });
    return;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
  out.reserve(out.size() + s.size() + 8);
  out.push_back('"');
  size_t start = 0;
  while (i < s.size()) {
    auto b = bytes[i];
    if (kPlain[b]) {
      ++i;
      continue;
    }
    if (b < 0x80) {
      out.append(s.substr(start, i - start));
      switch (b) {
        case '\\':
          out.append("\\\\", 2);
          break;
        case '"':
          out.append("\\\"", 2);
          break;
        case '\n':
          out.append("\\n", 2);
          break;
        case '\r':
          out.append("\\r", 2);
          break;
        case '\t':
          out.append("\\t", 2);
          break;
        default: {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 15]};
          out.append(esc, 6);
        }
      }
      start = ++i;
      continue;
    }
    DecodedRune r = DecodeRune(s.substr(i));
    if (r.rune == kRuneError && r.size == 1) {
      out.append(s.substr(start, i - start));
      out.append("\\ufffd", 6);
      start = ++i;
      continue;
    }
    if (r.rune == 0x2028 || r.rune == 0x2029) {
      out.append(s.substr(start, i - start));
      const char esc[6] = {'\\', 'u', '2', '0', '2', kHex[r.rune & 15]};
      out.append(esc, 6);
      i += r.size;
      start = i;
      continue;
    }
    i += r.size;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

std::string FormatNumber(double v, int bits) {
  double abs = std::fabs(v);
  char fmt = 'f';
  if (abs != 0) {
    if (bits == 64 ? (abs < 1e-6 || abs >= 1e21)
                   : (static_cast<float>(abs) < 1e-6f || static_cast<float>(abs) >= 1e21f)) {
      fmt = 'e';
    }
  }
  std::string s = FormatFloat(v, fmt, -1, bits);
  if (fmt == 'e') {
    // e-09 becomes e-9, as Go's encoder cleans it.
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s[n - 2] = s[n - 1];
      s.pop_back();
    }
  }
  return s;
}

void Writer::Newline() { Break(false); }

void Writer::Break(bool comma) {
  const size_t depth = stack_.size();
  if (depth <= kDeepest) {
    Put(out_, kBreak.size(), [&](char* p) { return PutBreak(p, depth, comma); });
    return;
  }
  if (comma) out_.push_back(',');
  out_.push_back('\n');
  out_.append(2 * depth, ' ');
}

void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& l = stack_.back();
  const bool comma = l.count++ > 0;
  if (indent_) {
    Break(comma);
  } else if (comma) {
    out_.push_back(',');
  }
}

void Writer::SaveError(Error e) {
  if (!error_) error_ = std::move(e);
}

Writer& Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  stack_.push_back({true, 0});
  return *this;
}

void Writer::Close(char bracket) {
  if (stack_.empty()) return;
  bool had = stack_.back().count > 0;
  stack_.pop_back();
  if (indent_ && had) Newline();
  out_.push_back(bracket);
}

Writer& Writer::EndObject() {
  Close('}');
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  stack_.push_back({false, 0});
  return *this;
}

Writer& Writer::EndArray() {
  Close(']');
  return *this;
}

// Writes the separator, break and quoted key of a member at p; returns the
// end.
inline char* PutKey(char* p, std::string_view key, size_t depth, bool comma, bool indent) {
  if (indent) {
    p = PutBreak(p, depth, comma);
  } else if (comma) {
    *p++ = ',';
  }
  *p++ = '"';
  CopyShort(p, key.data(), key.size());
  p += key.size();
  *p++ = '"';
  *p++ = ':';
  if (indent) *p++ = ' ';
  return p;
}

// The most a key adds besides its own bytes.
constexpr size_t kKeyBytes = kBreak.size() + 4;

bool Writer::UsualKey(std::string_view key) const {
  const size_t depth = stack_.size();
  return !after_key_ && depth != 0 && depth <= kDeepest && PlainPrefix(key) == key.size();
}

Writer& Writer::Key(std::string_view key) {
  if (!UsualKey(key)) {
    BeforeValue();
    AppendQuoted(out_, key);
    out_.append(": ", indent_ ? 2 : 1);
    after_key_ = true;
    return *this;
  }
  // The usual key: the separator, the break and the quoted key in one write.
  const bool comma = stack_.back().count++ > 0;
  Put(out_, kKeyBytes + key.size(), [&](char* p) { return PutKey(p, key, stack_.size(), comma, indent_); });
  after_key_ = true;
  return *this;
}

// A member whose key and value are both plain text, in one write.
Writer& Writer::StringField(std::string_view key, std::string_view value) {
  if (!UsualKey(key) || PlainPrefix(value) != value.size()) {
    Key(key);
    return String(value);
  }
  const bool comma = stack_.back().count++ > 0;
  Put(out_, kKeyBytes + key.size() + value.size() + 2, [&](char* p) {
    p = PutKey(p, key, stack_.size(), comma, indent_);
    *p++ = '"';
    CopyShort(p, value.data(), value.size());
    p += value.size();
    *p++ = '"';
    return p;
  });
  return *this;
}

Writer& Writer::IntField(std::string_view key, int64_t v) {
  if (!UsualKey(key)) {
    Key(key);
    return Int(v);
  }
  const bool comma = stack_.back().count++ > 0;
  Put(out_, kKeyBytes + key.size() + 24, [&](char* p) {
    p = PutKey(p, key, stack_.size(), comma, indent_);
    return std::to_chars(p, p + 24, v).ptr;
  });
  return *this;
}

Writer& Writer::UintField(std::string_view key, uint64_t v) {
  if (!UsualKey(key)) {
    Key(key);
    return Uint(v);
  }
  const bool comma = stack_.back().count++ > 0;
  Put(out_, kKeyBytes + key.size() + 24, [&](char* p) {
    p = PutKey(p, key, stack_.size(), comma, indent_);
    return std::to_chars(p, p + 24, v).ptr;
  });
  return *this;
}

Writer& Writer::BoolField(std::string_view key, bool v) {
  if (!UsualKey(key)) {
    Key(key);
    return Bool(v);
  }
  const bool comma = stack_.back().count++ > 0;
  Put(out_, kKeyBytes + key.size() + 5, [&](char* p) {
    p = PutKey(p, key, stack_.size(), comma, indent_);
    std::memcpy(p, v ? "true" : "false", v ? 4 : 5);
    return p + (v ? 4 : 5);
  });
  return *this;
}

Writer& Writer::String(std::string_view s) {
  BeforeValue();
  AppendQuoted(out_, s);
  return *this;
}

Writer& Writer::Int(int64_t v) {
  BeforeValue();
  Put(out_, 24, [&](char* p) { return std::to_chars(p, p + 24, v).ptr; });
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  BeforeValue();
  Put(out_, 24, [&](char* p) { return std::to_chars(p, p + 24, v).ptr; });
  return *this;
}

Writer& Writer::Double(double v) {
  BeforeValue();
  if (!std::isfinite(v)) {
    SaveError(Error("json: unsupported value: " + FormatFloat(v, 'g', -1, 64)));
    out_ += "null";
    return *this;
  }
  out_ += FormatNumber(v, 64);
  return *this;
}

Writer& Writer::Float(float v) {
  BeforeValue();
  if (!std::isfinite(v)) {
    SaveError(Error("json: unsupported value: " + FormatFloat(v, 'g', -1, 32)));
    out_ += "null";
    return *this;
  }
  out_ += FormatNumber(v, 32);
  return *this;
}

Writer& Writer::Bool(bool b) {
  BeforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::Raw(std::string_view json) {
  if (auto v = Parse(json); !v) {
    SaveError(
        Error("json: error calling MarshalJSON for type json.RawMessage: " + v.error().message()));
    return Null();
  }
  // The text is valid: copy its tokens, letting the writer place commas and
  // line breaks, so literals keep their original escapes as in Go.
  std::vector<bool> in_object;
  bool expect_key = false;
  for (size_t i = 0; i < json.size();) {
    char c = json[i];
    if (IsSpace(c) || c == ',' || c == ':') {
      ++i;
      continue;
    }
    if (c == '{' || c == '[') {
      c == '{' ? BeginObject() : BeginArray();
      in_object.push_back(c == '{');
      expect_key = c == '{';
      ++i;
      continue;
    }
    if (c == '}' || c == ']') {
      c == '}' ? EndObject() : EndArray();
      in_object.pop_back();
      expect_key = !in_object.empty() && in_object.back();
      ++i;
      continue;
    }
    size_t end;
    if (c == '"') {
      end = LiteralEnd(json, i);
    } else {
      end = i;
      while (end < json.size() && !IsSpace(json[end]) && json[end] != ',' && json[end] != ']' &&
             json[end] != '}') {
        ++end;
      }
    }
    std::string_view tok = json.substr(i, end - i);
    if (expect_key) {
      BeforeValue();
      AppendRawLiteral(out_, tok);
      out_ += indent_ ? ": " : ":";
      after_key_ = true;
      expect_key = false;
    } else {
      BeforeValue();
      AppendRawLiteral(out_, tok);
      expect_key = !in_object.empty() && in_object.back();
    }
    i = end;
  }
  return *this;
}

Writer& Writer::Write(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return Null();
    case Value::Kind::kBool:
      return Bool(v.bool_value());
    case Value::Kind::kNumber:
      BeforeValue();
      out_ += v.text();
      return *this;
    case Value::Kind::kString:
      return String(v.text());
    case Value::Kind::kArray:
      BeginArray();
      for (const auto& e : v.array()) Write(e);
      return EndArray();
    case Value::Kind::kObject:
      BeginObject();
      for (const auto& [k, e] : v.object()) {
        Key(k);
        Write(e);
      }
      return EndObject();
  }
  return *this;
}

void WriteJSON(Writer& w, const timeutil::Time& t) {
  char buf[timeutil::Time::kRFC3339Bytes];
  if (size_t n = t.FormatRFC3339Into(buf, true)) {
    w.String(std::string_view(buf, n));
    return;
  }
  if (int y = t.Year(); y < 0 || y >= 10000) {
    w.SaveError(Error(
        "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of "
        "range [0,9999]"));
    w.Null();
    return;
  }
  w.String(timeutil::FormatRFC3339Nano(t));
}

Result<std::string> Writer::Finish() && {
  if (error_) return Fail(std::move(*error_));
  return std::move(out_);
}

}  // namespace mw::json
