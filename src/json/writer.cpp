// The JSON writer: Go's string escaping, number forms and indentation.
#include "json/writer.h"

#include <charconv>
#include <cmath>

#include "base/format.h"
#include "base/utf8.h"
#include "json/reader.h"
#include "timeutil/time.h"

namespace mw::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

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
  out.push_back('"');
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      out.push_back('\\');
      switch (b) {
        case '\\':
        case '"':
          out.push_back(static_cast<char>(b));
          break;
        case '\n':
          out.push_back('n');
          break;
        case '\r':
          out.push_back('r');
          break;
        case '\t':
          out.push_back('t');
          break;
        default:
          out += "u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 15]);
      }
      start = ++i;
      continue;
    }
    DecodedRune r = DecodeRune(s.substr(i));
    if (r.rune == kRuneError && r.size == 1) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (r.rune == 0x2028 || r.rune == 0x2029) {
      out.append(s.substr(start, i - start));
      out += "\\u202";
      out.push_back(kHex[r.rune & 15]);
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

void Writer::Newline() {
  out_.push_back('\n');
  out_.append(2 * stack_.size(), ' ');
}

void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& l = stack_.back();
  if (l.count++ > 0) out_.push_back(',');
  if (indent_) Newline();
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

Writer& Writer::Key(std::string_view key) {
  BeforeValue();
  AppendQuoted(out_, key);
  out_ += indent_ ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  BeforeValue();
  AppendQuoted(out_, s);
  return *this;
}

Writer& Writer::Int(int64_t v) {
  BeforeValue();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  BeforeValue();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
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
