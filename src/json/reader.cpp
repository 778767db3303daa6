// The JSON parser (an explicit stack, so deep nesting cannot exhaust the
// thread's stack) with the error texts of Go's scanner, and the decoding of
// structure fields.
#include "json/reader.h"

#include <cstdlib>

#include "base/utf8.h"
#include "json/writer.h"
#include "timeutil/time.h"

namespace mw::json {
namespace {

// Go's limit on nesting.
constexpr size_t kMaxDepth = 10000;

// These are the four characters JSON allows as white space. std::isspace would also accept
// vertical tab and form feed, and it depends on the locale.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Returns -1 for a character that is not a hex digit, which hex4 in ParseString turns into a
// syntax error.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The character as Go's scanner names it in errors: 'x', '\'', '"', '\n'.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string utf8;
  // The byte is taken as a code point, not as part of a UTF-8 sequence, so a byte 0xC3 is shown as
  // U+00C3 even when it starts a longer character.
  AppendRune(utf8, c);
  std::string q = Quote(utf8);
  // Quote's surrounding double quotes are cut off and single ones put in their place.
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// A cursor over text it does not own, so the text must outlive the parser. The token readers start
// with pos_ on the token's first byte and on success leave it just past the last. Run may be
// called once per object, since neither pos_ nor hit_end_ is reset.
class Parser {
 public:
  // first: read only the first value, as Go's Decoder does; eof_message is
  // the text for input that ends inside the value.
  Parser(std::string_view s, bool first) : s_(s), first_(first) {}

  // Set when the input ended before the value did.
  bool hit_end() const { return hit_end_; }

  Result<Value> Run();

 private:
  struct Frame {
    Value container;
    std::string key;  // the pending member's key (objects)
  };

  // Reads s_[pos_], so the caller must have checked the bounds and left pos_ on the offending
  // byte.
  Error Syntax(std::string_view context) {
    return Error("invalid character " + QuoteChar(static_cast<unsigned char>(s_[pos_])) + " " +
                 std::string(context));
  }
  // The input ended inside a value. Go's Unmarshal reports that as the
  // scanner's error for a space in place of the missing byte when a space
  // is wrong there (`context`), else as an unexpected end.
  Error End(std::string_view context = {}) {
    // Set before either text is chosen, because DecodeFirst needs the flag to tell input that was
    // cut short from input that is malformed.
    hit_end_ = true;
    if (first_) return Error("unexpected EOF");
    if (!context.empty()) return Error("invalid character ' ' " + std::string(context));
    return Error("unexpected end of JSON input");
  }
  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }
  Result<std::string> ParseString();
  Result<Value> ParseNumber();
  Result<Value> ParseLiteral();

  std::string_view s_;
  size_t pos_ = 0;
  bool first_;
  bool hit_end_ = false;
};

// Returns the text with escapes resolved and pos_ past the closing quote. Bad UTF-8 is replaced,
// while bad escapes and raw control characters are errors.
Result<std::string> Parser::ParseString() {
  // s_[pos_] is the opening quote.
  ++pos_;
  std::string out;
  while (true) {
    if (pos_ >= s_.size()) return Fail(End());
    // Unsigned, so that bytes from 0x80 up do not become negative and fail the control character
    // test below where char is signed.
    auto c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (c < 0x20) return Fail(Syntax("in string literal"));
    if (c == '\\') {
      if (++pos_ >= s_.size()) return Fail(End("in string escape code"));
      char e = s_[pos_];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out.push_back(e);
          ++pos_;
          // Inside the switch, continue goes to the next turn of the while loop. A 'u' is the one
          // case that breaks out to the code below.
          continue;
        case 'b':
          out.push_back('\b');
          ++pos_;
          continue;
        case 'f':
          out.push_back('\f');
          ++pos_;
          continue;
        case 'n':
          out.push_back('\n');
          ++pos_;
          continue;
        case 'r':
          out.push_back('\r');
          ++pos_;
          continue;
        case 't':
          out.push_back('\t');
          ++pos_;
          continue;
        case 'u':
          break;
        default:
          return Fail(Syntax("in string escape code"));
      }
      auto hex4 = [this](char32_t& r) -> Status {
        // s_[pos_] is the 'u'.
        r = 0;
        for (int i = 1; i <= 4; ++i) {
          if (pos_ + i >= s_.size()) {
            pos_ = s_.size();
            return Fail(End("in \\u hexadecimal character escape"));
          }
          int h = HexValue(s_[pos_ + i]);
          if (h < 0) {
            // Moves onto the bad digit so that Syntax names it and not the 'u'.
            pos_ += i;
            return Fail(Syntax("in \\u hexadecimal character escape"));
          }
          r = r * 16 + h;
        }
        pos_ += 5;
        return {};
      };
      char32_t r;
      if (auto st = hex4(r); !st) return Fail(st.error());
      if (r >= 0xD800 && r < 0xE000) {
        // A high surrogate and a low one make one character; anything else
        // is U+FFFD, as Go decodes it.
        char32_t combined = kRuneError;
        // hex4 has left pos_ just after the first escape, so a partner must begin exactly here. A
        // low surrogate coming first (0xDC00 or above) never looks for one.
        if (r < 0xDC00 && pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
          size_t save = pos_;
          ++pos_;
          char32_t r2;
          if (auto st = hex4(r2); !st) return Fail(st.error());
          if (r2 >= 0xDC00 && r2 < 0xE000) {
            combined = 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00);
          } else {
            pos_ = save;  // the second escape is read on its own
          }
        }
        r = combined;
      }
      AppendRune(out, r);
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++pos_;
      continue;
    }
    DecodedRune d = DecodeRune(s_.substr(pos_));
    // The size tells a bad byte from a properly encoded U+FFFD, which takes three bytes and is
    // copied as it stands.
    if (d.rune == kRuneError && d.size == 1) {
      AppendRune(out, kRuneError);
    } else {
      out.append(s_.substr(pos_, d.size));
    }
    pos_ += d.size;
  }
}

// Run calls this with pos_ on '-' or a digit. The grammar is checked here but nothing is
// converted, so range and precision are left to the decoder, which knows the target type.
Result<Value> Parser::ParseNumber() {
  size_t start = pos_;
  auto at_end = [this] { return pos_ >= s_.size(); };
  if (s_[pos_] == '-') {
    ++pos_;
    if (at_end()) return Fail(End("in numeric literal"));
    if (!IsDigit(s_[pos_])) return Fail(Syntax("in numeric literal"));
  }
  // A leading zero ends the integer part. In "012" the number is "0", and Parse then fails on the
  // '1' as a character after the top-level value.
  if (s_[pos_] == '0') {
    ++pos_;
  } else {
    while (!at_end() && IsDigit(s_[pos_])) ++pos_;
  }
  if (!at_end() && s_[pos_] == '.') {
    ++pos_;
    if (at_end()) return Fail(End("after decimal point in numeric literal"));
    if (!IsDigit(s_[pos_])) return Fail(Syntax("after decimal point in numeric literal"));
    while (!at_end() && IsDigit(s_[pos_])) ++pos_;
  }
  if (!at_end() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    ++pos_;
    if (!at_end() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    if (at_end()) return Fail(End("in exponent of numeric literal"));
    if (!IsDigit(s_[pos_])) return Fail(Syntax("in exponent of numeric literal"));
    while (!at_end() && IsDigit(s_[pos_])) ++pos_;
  }
  return Value::Number(std::string(s_.substr(start, pos_ - start)));
}

// Run has already matched the first letter, which picks the word. For "trux" the error is: invalid
// character 'x' in literal true (expecting 'e').
Result<Value> Parser::ParseLiteral() {
  std::string_view word;
  switch (s_[pos_]) {
    case 't':
      word = "true";
      break;
    case 'f':
      word = "false";
      break;
    default:
      word = "null";
      break;
  }
  for (size_t i = 1; i < word.size(); ++i) {
    ++pos_;
    std::string context =
        "in literal " + std::string(word) + " (expecting '" + std::string(1, word[i]) + "')";
    if (pos_ >= s_.size()) return Fail(End(context));
    if (s_[pos_] != word[i]) return Fail(Syntax(context));
  }
  ++pos_;
  if (word == "null") return Value();
  return Value::Bool(word == "true");
}

// The outer loop reads a scalar or opens a container; the inner loop puts a finished value into
// the container on top of the stack. For {"a":[1]} the object is pushed with key "a", then the
// array; 1 goes into the array, ']' makes the array the finished value, it is stored under "a",
// and '}' finishes the object, which is returned once the stack is empty.
Result<Value> Parser::Run() {
  std::vector<Frame> stack;
  Value done;  // the value just finished, to be placed
  while (true) {
    // Read one value (or open a container).
    SkipSpace();
    if (pos_ >= s_.size()) return Fail(End());
    char c = s_[pos_];
    bool have_value = true;
    if (c == '{' || c == '[') {
      // Counts the container about to open, so 10000 open levels pass and the next one is refused.
      if (stack.size() + 1 > kMaxDepth) return Fail(Syntax("exceeded max depth"));
      ++pos_;
      stack.push_back({c == '{' ? Value::MakeObject() : Value::MakeArray(), {}});
      SkipSpace();
      if (pos_ >= s_.size()) return Fail(End());
      if (c == '{') {
        if (s_[pos_] == '}') {
          ++pos_;
        } else if (s_[pos_] == '"') {
          auto key = ParseString();
          if (!key) return Fail(key.error());
          SkipSpace();
          if (pos_ >= s_.size()) return Fail(End());
          if (s_[pos_] != ':') return Fail(Syntax("after object key"));
          ++pos_;
          stack.back().key = std::move(*key);
          // The key waits in the frame while the next turn of the loop reads its value.
          have_value = false;
        } else {
          return Fail(Syntax("looking for beginning of object key string"));
        }
      } else {
        if (s_[pos_] == ']') {
          ++pos_;
        } else {
          // pos_ is on the first byte of the element, which the next turn reads.
          have_value = false;
        }
      }
      if (!have_value) continue;
      // Just the empty containers {} and [] get here; they are finished as soon as they are
      // opened.
      done = std::move(stack.back().container);
      stack.pop_back();
    } else if (c == '"') {
      auto str = ParseString();
      if (!str) return Fail(str.error());
      done = Value::String(std::move(*str));
    } else if (c == '-' || IsDigit(c)) {
      auto n = ParseNumber();
      if (!n) return Fail(n.error());
      done = std::move(*n);
    } else if (c == 't' || c == 'f' || c == 'n') {
      auto l = ParseLiteral();
      if (!l) return Fail(l.error());
      done = std::move(*l);
    } else {
      return Fail(Syntax("looking for beginning of value"));
    }

    // Place the finished value and close the containers it completes.
    while (true) {
      if (stack.empty()) {
        if (!first_) {
          SkipSpace();
          if (pos_ < s_.size()) return Fail(Syntax("after top-level value"));
        }
        return done;
      }
      // The reference stays valid because nothing is pushed in this inner loop, and it is not used
      // after the pop below.
      Frame& f = stack.back();
      bool object = f.container.IsObject();
      if (object) {
        // Appended without looking for an equal key, so duplicates are kept in document order.
        f.container.mutable_object().emplace_back(std::move(f.key), std::move(done));
      } else {
        f.container.mutable_array().push_back(std::move(done));
      }
      SkipSpace();
      if (pos_ >= s_.size()) return Fail(End());
      char n = s_[pos_];
      if (n == ',') {
        ++pos_;
        if (object) {
          SkipSpace();
          if (pos_ >= s_.size()) return Fail(End());
          // A key must follow the comma, so {"a":1,} fails on the '}'. For [1,] the outer loop
          // refuses the ']' as the beginning of a value.
          if (s_[pos_] != '"') return Fail(Syntax("looking for beginning of object key string"));
          auto key = ParseString();
          if (!key) return Fail(key.error());
          SkipSpace();
          if (pos_ >= s_.size()) return Fail(End());
          if (s_[pos_] != ':') return Fail(Syntax("after object key"));
          ++pos_;
          f.key = std::move(*key);
        }
        break;  // read the next value
      }
      if (n == (object ? '}' : ']')) {
        ++pos_;
        // Moved out first, as pop_back destroys the frame f refers to.
        done = std::move(f.container);
        stack.pop_back();
        continue;
      }
      return Fail(Syntax(object ? "after object key:value pair" : "after array element"));
    }
  }
}

// Go's field-name matching when no field has the exact name: ASCII case
// folded, and the Kelvin sign and long s fold to k and s as Go's do.
bool EqualFold(std::string_view name, std::string_view key) {
  // Separate indices, because characters that match may differ in length: the Kelvin sign takes
  // three bytes and 'k' one.
  size_t i = 0, j = 0;
  auto lower = [](char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  while (i < name.size() && j < key.size()) {
    DecodedRune a = DecodeRune(name.substr(i));
    DecodedRune b = DecodeRune(key.substr(j));
    char32_t x = lower(a.rune), y = lower(b.rune);
    if (y == 0x212A) y = 'k';
    if (y == 0x17F) y = 's';
    if (x == 0x212A) x = 'k';
    if (x == 0x17F) x = 's';
    if (x != y) return false;
    i += a.size;
    j += b.size;
  }
  // Both must be used up, or "id" would match "ids".
  return i == name.size() && j == key.size();
}

}  // namespace

Result<Value> Parse(std::string_view text) { return Parser(text, false).Run(); }

Result<Value> DecodeFirst(std::string_view body, size_t limit) {
  size_t start = 0;
  while (start < body.size() && start < limit && IsSpace(body[start])) ++start;
  // Remembers that bytes were left out, which decides below between the size error and the
  // ordinary end-of-input errors.
  bool cut = body.size() > limit;
  std::string_view view = body.substr(0, limit);
  if (start >= view.size()) {
    if (cut) return Fail("http: request body too large");
    return Fail("EOF");
  }
  Parser p(view.substr(start), true);
  auto v = p.Run();
  // A syntax error found within the limit keeps its own text even when the body is too long.
  if (!v && p.hit_end() && cut) return Fail("http: request body too large");
  // A number running up to the cap may go on past it.
  if (v && v->IsNumber() && cut && start + v->text().size() == view.size()) {
    return Fail("http: request body too large");
  }
  return v;
}

// With struct_ "api.loginRequest", fields_ "user" and "name", what "number" and type "string", the
// text is: json: cannot unmarshal number into Go struct field loginRequest.user.name of type
// string.
void Decoder::TypeError(std::string_view what, std::string_view go_type) {
  std::string msg = "json: cannot unmarshal " + std::string(what);
  if (!struct_.empty() || !fields_.empty()) {
    msg += " into Go struct field ";
    // The structure is named without its package, as Go's Type.Name.
    std::string_view s = struct_;
    if (size_t dot = s.rfind('.'); dot != std::string_view::npos) s = s.substr(dot + 1);
    msg += s;
    msg += ".";
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (i > 0) msg += ".";
      msg += fields_[i];
    }
  } else {
    msg += " into Go value";
  }
  msg += " of type " + std::string(go_type);
  SaveError(Error(std::move(msg)));
}

void Decoder::SaveError(Error e) {
  if (!error_) error_ = std::move(e);
}

// The caller must have checked that obj is an object. Fields without a matching member keep their
// value, and a repeated key is decoded again into the same target.
void Fields::Run(Decoder& d, const Value& obj, std::string_view struct_name) {
  for (const auto& [key, member] : obj.object()) {
    const Entry* match = nullptr;
    for (const auto& e : entries_) {
      // All names are tried exactly before case is ignored, so the order in which fields were
      // registered cannot let "id" take a key "ID" that has its own field.
      if (e.name == key) {
        match = &e;
        break;
      }
    }
    if (!match) {
      for (const auto& e : entries_) {
        if (EqualFold(e.name, key)) {
          match = &e;
          break;
        }
      }
    }
    if (!match) {
      // An unknown member is skipped in both modes; the strict one also records the error, and the
      // remaining members are still decoded.
      if (d.disallow_unknown_) d.SaveError(Error("json: unknown field " + Quote(key)));
      continue;
    }
    // Decoding the member may run a nested structure, which sets struct_ to its own name.
    // Restoring it keeps later errors right, such as one for a bad second element in a list of
    // structures.
    std::string saved_struct = d.struct_;
    d.struct_ = std::string(struct_name);
    d.fields_.emplace_back(match->name);
    match->decode(d, member, match->target);
    d.fields_.pop_back();
    d.struct_ = std::move(saved_struct);
  }
}

void DecodeJSON(Decoder& d, const Value& v, timeutil::Time& out) {
  if (v.IsNull()) return;
  // Go parses the raw literal, quotes included, against a quoted layout.
  std::string raw = v.IsString() ? "\"" + v.text() + "\"" : Marshal(v).value_or("");
  // The layout carries quotes to match those in raw. A number or other non-string has none and
  // goes through the same parser, so its failure is a time parse error and not a TypeError.
  auto t = timeutil::Parse("\"" + std::string(timeutil::kRFC3339) + "\"", raw);
  if (!t) return d.SaveError(t.error());
  out = std::move(*t);
}

void DecodeJSON(Decoder& d, const Value& v, std::chrono::nanoseconds& out) {
  int64_t n = 0;
  if (v.IsNull()) return;
  if (!v.IsNumber()) return d.TypeError(v.KindName(), "time.Duration");
  // The whole literal must be an integer that fits 64 bits, so 1.5 and 1e9 are both refused.
  if (!internal::ParseNumber(v.text(), n))
    return d.TypeError("number " + v.text(), "time.Duration");
  out = std::chrono::nanoseconds(n);
}

bool internal::ParseFloat(const std::string& lit, double& out) {
  const char* end = lit.data() + lit.size();
  auto r = std::from_chars(lit.data(), end, out);
  // Checked before the range, since from_chars reports the end of the matched text even when the
  // value is out of range.
  if (r.ptr != end) return false;
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero, as Go's ParseFloat gives it; overflow fails.
    size_t e = lit.find_first_of("eE");
    // The exponent's sign decides: 1e-400 gives 0 and 1e400 fails. The zero has to be stored here
    // because from_chars leaves out unchanged on a range error.
    if (e != std::string::npos && e + 1 < lit.size() && lit[e + 1] == '-') {
      out = lit[0] == '-' ? -0.0 : 0.0;
      return true;
    }
    return false;
  }
  return r.ec == std::errc();
}

}  // namespace mw::json
