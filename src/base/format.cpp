/*
 * Formats values by the rules of Go's fmt and strconv packages. Format walks the format string,
 * gathers flags, width and precision in a FormatSpec, and passes it with the verb to the
 * argument's Append. Append chooses by the argument's type among the text, integer and float
 * writers, which add to one output string and mostly leave the width to Pad. A verb that does not
 * suit its argument puts a "%!" note in the output and formatting goes on. SprintfList and
 * ErrorfList share this path; only the second asks for the wrapped cause.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/utf8.h"

namespace mw {

FormatArg& FormatArg::operator=(const FormatArg& o) {
  if (this == &o) return *this;
  type_ = o.type_;
  owned_ = o.owned_;
  // A view into the other object's owned text must be turned to this object's copy, or it would
  // dangle once the other is gone. A view of outside text is taken over as it is.
  s_ = o.s_.data() == o.owned_.data() && !o.owned_.empty() ? std::string_view(owned_) : o.s_;
  i_ = o.i_;
  u_ = o.u_;
  f_ = o.f_;
  float32_ = o.float32_;
  err_ = o.err_;
  return *this;
}

namespace {

// Decimal digits of a finite value with its point position: value =
// 0.digits × 10^dp.
struct Digits {
  // Has no trailing zeros and is empty for zero.
  std::string d;
  // 123.45 is "12345" with dp 3; 0.001 is "1" with dp -2.
  int dp = 0;
  bool neg = false;
};

// Shortest digits when sig < 0, otherwise rounded to sig significant digits;
// trailing zeros dropped.
Digits DecimalDigits(double v, int sig, bool float32) {
  char buf[64];
  std::to_chars_result r;
  if (sig < 0) {
    // Shortest digits depend on the type: 0.1 held as a float needs one digit as a float, but many
    // once widened to double.
    r = float32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                                std::chars_format::scientific)
                : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  } else {
    // to_chars counts digits after the point, one fewer than the significant ones: 3 digits of
    // 1234.5 are asked for with 2 and give 1.23e+03.
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific,
                      sig > 0 ? sig - 1 : 0);
  }
  std::string_view s(buf, r.ptr - buf);
  Digits out;
  if (!s.empty() && s[0] == '-') {
    out.neg = true;
    s.remove_prefix(1);
  }
  size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp = 0;
  // from_chars takes a minus sign but no plus, so a plus is stepped over.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  for (char c : mant) {
    if (c != '.') out.d += c;
  }
  while (out.d.size() > 1 && out.d.back() == '0') out.d.pop_back();
  if (out.d == "0") {
    out.d.clear();
    out.dp = 0;
  } else {
    // The point moves from after the first digit to before it: 1.23e+03 has exponent 3 and becomes
    // 0.123 with dp 4.
    out.dp = exp + 1;
  }
  return out;
}

// Writes one digit, prec more after the point and an exponent of at least two digits, with zeros
// where the digits run out. "123" with dp 4 and prec 2 gives 1.23e+03.
void AppendE(std::string& out, const Digits& g, int prec, char e) {
  out += g.d.empty() ? '0' : g.d[0];
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) out += i < static_cast<int>(g.d.size()) ? g.d[i] : '0';
  }
  out += e;
  int exp = g.d.empty() ? 0 : g.dp - 1;
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  if (exp < 10) out += '0';
  out += std::to_string(exp);
}

void AppendF(std::string& out, const Digits& g, int prec) {
  int nd = static_cast<int>(g.d.size());
  if (g.dp > 0) {
    for (int i = 0; i < g.dp; ++i) out += i < nd ? g.d[i] : '0';
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 0; i < prec; ++i) {
      // A negative index is a zero between the point and the first digit: "5" with dp -1 and prec
      // 2 reads indexes -1 and 0 and gives 0.05.
      int j = g.dp + i;
      out += j >= 0 && j < nd ? g.d[j] : '0';
    }
  }
}

// strconv's binary ('b': mantissa "p" binary exponent) and hexadecimal
// ('x', 'X': "0x1.8p+01") forms, worked from the bits of a finite value.
std::string BinaryFloat(double v, char fmt, int prec, bool f32) {
  uint64_t bits;
  int mantbits, expbits, bias;
  if (f32) {
    float f = static_cast<float>(v);
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    bits = b;
    mantbits = 23, expbits = 8, bias = -127;
  } else {
    std::memcpy(&bits, &v, sizeof bits);
    mantbits = 52, expbits = 11, bias = -1023;
  }
  bool neg = (bits >> (expbits + mantbits)) != 0;
  int exp = static_cast<int>(bits >> mantbits) & ((1 << expbits) - 1);
  uint64_t mant = bits & ((uint64_t{1} << mantbits) - 1);
  // An exponent field of zero means no hidden leading 1, with the same scale as field 1. Other
  // values get that bit added.
  if (exp == 0) {
    ++exp;  // denormal
  } else {
    mant |= uint64_t{1} << mantbits;
  }
  exp += bias;
  std::string out;
  if (neg) out += '-';
  if (fmt == 'b') {
    out += std::to_string(mant);
    out += 'p';
    // The mantissa is printed as a whole number, so the exponent drops by its bit count: 1.0 is
    // 4503599627370496p-52.
    exp -= mantbits;
    if (exp >= 0) out += '+';
    out += std::to_string(exp);
    return out;
  }
  if (mant == 0) exp = 0;
  // The leading 1 (if any) at bit 60.
  mant <<= 60 - mantbits;
  // Brings a denormal's first set bit up to bit 60 and lowers the exponent to match; the test for
  // zero keeps the loop from running forever.
  while (mant != 0 && (mant & (uint64_t{1} << 60)) == 0) {
    mant <<= 1;
    --exp;
  }
  // Rounds to prec hexadecimal digits after the point, four bits each.
  if (prec >= 0 && prec < 15) {
    unsigned shift = static_cast<unsigned>(prec) * 4;
    uint64_t extra = (mant << shift) & ((uint64_t{1} << 60) - 1);
    mant >>= 60 - shift;
    // Half is 2^59. Mixing in the last kept bit sends a tie to the even side: 1.5 with prec 0 is a
    // tie on an odd 1, so it goes up to 2 and prints as 0x1p+01.
    if ((extra | (mant & 1)) > (uint64_t{1} << 59)) ++mant;
    mant <<= 60 - shift;
    if ((mant & (uint64_t{1} << 61)) != 0) {  // rounded up past the leading digit
      mant >>= 1;
      ++exp;
    }
  }
  const char* hex = fmt == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  out += '0';
  out += fmt;
  out += static_cast<char>('0' + ((mant >> 60) & 1));
  // Moves the next four bits to positions 60 to 63 and pushes the leading digit off the top.
  mant <<= 4;
  if (prec < 0 && mant != 0) {
    out += '.';
    for (; mant != 0; mant <<= 4) out += hex[(mant >> 60) & 15];
  } else if (prec > 0) {
    out += '.';
    for (int i = 0; i < prec; ++i, mant <<= 4) out += hex[(mant >> 60) & 15];
  }
  out += fmt == 'X' ? 'P' : 'p';
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  std::string digits = std::to_string(exp);
  if (digits.size() < 2) digits.insert(0, 1, '0');
  out += digits;
  return out;
}

}  // namespace

// A negative prec asks for the shortest digits that read back as the same value. The forms 'b',
// 'x' and 'X' are worked from the bits, 'e' and 'f' with a precision go to to_chars, and 'g' and
// the shortest forms are laid out from Digits.
std::string FormatFloat(double v, char fmt, int prec, int bit_size) {
  bool f32 = bit_size == 32;
  // Rounded to float32 first, as Go's conversion does: what overflows is
  // infinite, what underflows zero.
  if (f32) v = static_cast<double>(static_cast<float>(v));
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (fmt == 'b' || fmt == 'x' || fmt == 'X') return BinaryFloat(v, fmt, prec, f32);
  std::string out;
  // Setting this bit turns an ASCII capital into its small letter, so E, F and G share the paths
  // of e, f and g.
  char lower = static_cast<char>(fmt | 0x20);
  if (prec >= 0 && (lower == 'e' || lower == 'f')) {
    char buf[512];
    auto r = f32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                                 lower == 'e' ? std::chars_format::scientific
                                              : std::chars_format::fixed,
                                 prec)
                 : std::to_chars(buf, buf + sizeof buf, v,
                                 lower == 'e' ? std::chars_format::scientific
                                              : std::chars_format::fixed,
                                 prec);
    if (r.ec == std::errc()) {
      out.assign(buf, r.ptr);
      if (fmt == 'E') {
        for (char& c : out) {
          if (c == 'e') c = 'E';
        }
      }
      return out;
    }
  }
  Digits g;
  if (lower == 'g' && prec >= 0) {
    g = DecimalDigits(v, prec == 0 ? 1 : prec, f32);
  } else {
    g = DecimalDigits(v, -1, f32);
  }
  if (g.neg) out += '-';
  int nd = static_cast<int>(g.d.size());
  switch (lower) {
    case 'e':
      AppendE(out, g, nd > 0 ? nd - 1 : 0, fmt);
      return out;
    case 'f':
      AppendF(out, g, std::max(nd - g.dp, 0));
      return out;
    default: {
      bool shortest = prec < 0;
      int eprec = prec == 0 ? 1 : prec;
      if (eprec > nd && nd >= g.dp) eprec = nd;
      if (shortest) eprec = 6;
      int exp = g.dp - 1;
      // The choice between the two layouts of 'g'. With shortest digits the limit is 6: 100000 has
      // exponent 5 and stays 100000, 1000000 has 6 and becomes 1e+06. On the small side 0.0001
      // stays and 0.00001 becomes 1e-05.
      if (exp < -4 || exp >= eprec) {
        AppendE(out, g, nd > 0 ? nd - 1 : 0, fmt == 'G' ? 'E' : 'e');
      } else {
        AppendF(out, g, std::max(nd - g.dp, 0));
      }
      return out;
    }
  }
}

namespace {

// Writes the fraction v / 10^prec into the tail of buf ending at w, leaving
// out trailing zeros and the point when the fraction is zero.
int FmtFrac(char* buf, int w, uint64_t& v, int prec) {
  // Turns true at the first nonzero digit from the right. v is a reference and is left holding the
  // whole part for FmtInt: 1500 with prec 3 writes ".5" and leaves 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

int FmtInt(char* buf, int w, uint64_t v) {
  // The loop below writes nothing for zero, so zero needs its own digit.
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

}  // namespace

// Takes nanoseconds and fills the buffer from its end, so units are written before their numbers.
// The longest result, for the lowest int64_t, has 25 characters and fits the 32.
std::string FormatGoDuration(int64_t d) {
  char buf[32];
  int w = sizeof buf;
  uint64_t u = static_cast<uint64_t>(d);
  bool neg = d < 0;
  // Negating the unsigned copy also works for the lowest int64_t, whose magnitude does not fit in
  // int64_t.
  if (neg) u = -u;
  // Below one second a single smaller unit is used: 1500000 gives 1.5ms.
  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // The two bytes go in backwards because the buffer fills from the right.
      buf[--w] = '\xB5';  // µ in UTF-8 is C2 B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FmtFrac(buf, w, u, prec);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FmtFrac(buf, w, u, 9);
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    // Minutes and hours appear only once reached, but the units below them stay even at zero: one
    // hour is 1h0m0s.
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

namespace {

// Names the types as Go does in its error notes. The type tag holds no integer width, so there is
// one name for signed and one for unsigned.
const char* TypeName(const FormatArg& a) {
  bool float32 = a.float32();
  switch (a.type()) {
    case FormatArg::Type::kString: return "string";
    case FormatArg::Type::kInt: return "int";
    case FormatArg::Type::kUint: return "uint";
    case FormatArg::Type::kFloat: return float32 ? "float32" : "float64";
    case FormatArg::Type::kBool: return "bool";
    case FormatArg::Type::kError: return "*errors.errorString";
    case FormatArg::Type::kNil: return "<nil>";
    case FormatArg::Type::kDuration: return "time.Duration";
  }
  return "?";
}

int RuneCountOf(std::string_view s) {
  int n = 0;
  while (!s.empty()) {
    // At least one byte goes in each round, so the loop ends whatever size DecodeRune reports.
    s.remove_prefix(std::max(DecodeRune(s).size, 1));
    ++n;
  }
  return n;
}

// Go's fmt.pad: the body within the width, on the left with spaces or
// zeros (the 0 flag), on the right with spaces (the - flag).
void Pad(std::string& out, std::string_view body, const FormatSpec& opts, bool zero) {
  // Width counts characters, not bytes, so a text of two-byte letters still lines up.
  int n = RuneCountOf(body);
  if (opts.width <= n) {
    out += body;
    return;
  }
  size_t fill = opts.width - n;
  if (opts.minus) {
    out += body;
    out.append(fill, ' ');
  } else {
    out.append(fill, zero ? '0' : ' ');
    out += body;
  }
}

// Go's fmt.fmtInteger.
void AppendInt(std::string& out, bool neg, uint64_t mag, int base, bool upper, FormatSpec opts) {
  if (opts.precision == 0 && mag == 0) {
    // Nothing but the padding, in spaces.
    out.append(static_cast<size_t>(std::max(opts.width, 0)), ' ');
    return;
  }
  // Base 2 needs up to 64 digits, which fit.
  char buf[80];
  auto r = std::to_chars(buf, buf + sizeof buf, mag, base);
  std::string digits(buf, r.ptr);
  if (upper) {
    for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  int prec = 0;
  // An explicit precision sets the digit count and switches zero padding off; the width is then
  // filled with spaces.
  if (opts.precision >= 0) {
    prec = opts.precision;
  } else if (opts.zero && opts.width > 0 && !opts.minus) {
    // Zero padding counts as precision, leaving room for the sign.
    prec = opts.width;
    // %05d of -42 has 4 places left after the sign: 0042, then -0042.
    if (neg || opts.plus || opts.space) --prec;
  }
  if (static_cast<int>(digits.size()) < prec) digits.insert(0, prec - digits.size(), '0');
  std::string body;
  // The prefix comes after the zeros are counted, so it adds to the width: %#06x of 255 gives
  // 0x0000ff. Octal gets a 0 only if the digits do not already start with one.
  if (opts.sharp) {
    if (base == 2) body = "0b";
    if (base == 8 && digits[0] != '0') body = "0";
    if (base == 16) body = upper ? "0X" : "0x";
  }
  body += digits;
  if (neg) {
    body.insert(0, 1, '-');
  } else if (opts.plus) {
    body.insert(0, 1, '+');
  } else if (opts.space) {
    body.insert(0, 1, ' ');
  }
  // Zeros are already in the digits, so only spaces are left to add.
  Pad(out, body, opts, false);
}

// Go's fmt.fmtFloat.
void AppendFloat(std::string& out, double v, bool float32, char verb, int prec, const FormatSpec& opts) {
  if (opts.precision >= 0) prec = opts.precision;
  char conv = verb == 'F' ? 'f' : verb;
  std::string num = FormatFloat(v, conv, prec, float32 ? 32 : 64);
  // From here on num[0] is a sign, so the digits start at index 1; the last line drops a plus that
  // was not asked for.
  if (num[0] != '-' && num[0] != '+') num.insert(0, 1, '+');
  if (opts.space && num[0] == '+' && !opts.plus) num[0] = ' ';
  // Infinity and NaN are padded with spaces even under the 0 flag. +Inf keeps its sign without the
  // + flag, NaN loses it.
  if (num[1] == 'I' || num[1] == 'N') {
    if (num[1] == 'N' && !opts.space && !opts.plus) num.erase(0, 1);
    Pad(out, num, opts, false);
    return;
  }
  // With # the point stays and, for the g forms, trailing zeros are put back. digits counts those
  // still owed: %#g of 1.5 starts at 6, two are there, and four zeros make 1.50000.
  if (opts.sharp && verb != 'b') {
    int digits = 0;
    // Go counts %x here but not %X.
    if (verb == 'v' || verb == 'g' || verb == 'G' || verb == 'x') digits = prec < 0 ? 6 : prec;
    std::string tail;
    bool point = false, nonzero = false;
    for (size_t i = 1; i < num.size(); ++i) {
      char c = num[i];
      if (c == '.') {
        point = true;
      } else if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
        // The exponent is cut off and put back at the end, so the zeros land before it. Under x
        // and X an e is a digit and does not end the number.
        tail = num.substr(i);
        num.resize(i);
        break;
      } else {  // a digit, hexadecimal ones included
        if (c != '0') nonzero = true;
        if (nonzero) --digits;
      }
    }
    if (!point) {
      // A lone 0 counts as one of the digits, so %#g of 0 gives 0.00000.
      if (num.size() == 2 && num[1] == '0') --digits;
      num += '.';
    }
    if (digits > 0) num.append(static_cast<size_t>(digits), '0');
    num += tail;
  }
  if (opts.plus || num[0] != '+') {
    // Zeros belong between sign and digits: %+08.2f of 3.14159 gives +0003.14.
    if (opts.zero && !opts.minus && opts.width > static_cast<int>(num.size())) {
      out += num[0];
      out.append(opts.width - num.size(), '0');
      out.append(num, 1);
      return;
    }
    Pad(out, num, opts, false);
    return;
  }
  Pad(out, std::string_view(num).substr(1), opts, opts.zero);
}

// Go's fmt.fmtSbx: the bytes of s in hexadecimal, at most `precision` of
// them, spaced by the space flag, 0x before them (or each) by the # flag.
void AppendHex(std::string& out, std::string_view s, bool upper, const FormatSpec& opts) {
  const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  size_t length = s.size();
  if (opts.precision >= 0 && static_cast<size_t>(opts.precision) < length) length = opts.precision;
  // With no bytes to show, even the 0x of the # flag is left out and only the padding is written.
  if (length == 0) {
    if (opts.width > 0) out.append(opts.width, opts.zero ? '0' : ' ');
    return;
  }
  size_t width = 2 * length;
  if (opts.space) {
    // With both flags each byte has its own 0x: two bytes take 8 characters and one space, as in
    // 0x61 0x62.
    if (opts.sharp) width *= 2;
    width += length - 1;
  } else if (opts.sharp) {
    width += 2;
  }
  size_t pad = opts.width > static_cast<int>(width) ? opts.width - width : 0;
  if (!opts.minus) out.append(pad, opts.zero ? '0' : ' ');
  if (opts.sharp) {
    out += '0';
    out += upper ? 'X' : 'x';
  }
  for (size_t i = 0; i < length; ++i) {
    if (opts.space && i > 0) {
      out += ' ';
      if (opts.sharp) {
        out += '0';
        out += upper ? 'X' : 'x';
      }
    }
    unsigned char c = s[i];
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  if (opts.minus) out.append(pad, ' ');
}

// Go's fmt.truncateString: at most `precision` runes.
std::string_view Truncate(std::string_view s, const FormatSpec& opts) {
  // A negative precision means none was given. Otherwise the cut falls between characters, never
  // inside one.
  if (opts.precision < 0) return s;
  size_t end = 0;
  for (int i = 0; i < opts.precision && end < s.size(); ++i) {
    end += std::max(DecodeRune(s.substr(end)).size, 1);
  }
  return s.substr(0, end);
}

// Go's handling of a text for the verbs a string takes; false for others.
bool AppendText(std::string& out, std::string_view s, char verb, const FormatSpec& opts) {
  switch (verb) {
    case 'v':
      // Under %#v a text is quoted as Go source would have it; plain %v goes on to the %s case.
      if (opts.sharp_v) {
        Pad(out, Quote(Truncate(s, opts)), opts, opts.zero);
        return true;
      }
      [[fallthrough]];
    case 's':
      Pad(out, Truncate(s, opts), opts, opts.zero);
      return true;
    case 'q': {
      std::string_view t = Truncate(s, opts);
      std::string q;
      // The # flag prefers backquotes, but only for a text that can stand between them unchanged.
      if (opts.sharp && CanBackquote(t)) {
        q = "`" + std::string(t) + "`";
      } else {
        q = opts.plus ? QuoteToASCII(t) : Quote(t);
      }
      Pad(out, q, opts, opts.zero);
      return true;
    }
    case 'x':
    case 'X':
      AppendHex(out, s, verb == 'X', opts);
      return true;
    default:
      return false;
  }
}

}  // namespace

// Gives a "*" width or precision its number. An unsigned value above INT64_MAX or another type
// answers false and leaves *v as it was.
bool FormatArg::IntValue(int64_t* v) const {
  if (type_ == Type::kInt || type_ == Type::kDuration) {
    *v = i_;
    return true;
  }
  if (type_ == Type::kUint && u_ <= static_cast<uint64_t>(INT64_MAX)) {
    *v = static_cast<int64_t>(u_);
    return true;
  }
  return false;
}

// Writes a note such as %!d(string=hi). The value inside is written with 'v', which strings,
// numbers and booleans accept, so this does not call itself again.
void FormatArg::AppendBad(std::string& out, char verb, const FormatSpec& opts) const {
  out += "%!";
  out += verb;
  out += '(';
  if (type_ == Type::kNil) {
    out += "<nil>";
  } else {
    out += TypeName(*this);
    out += '=';
    if (type_ == Type::kError) {
      // The error's own value, not its message, as Go prints it here.
      out += "&{";
      FormatArg(s_).Append(out, 'v', opts);
      out += '}';
    } else if (type_ == Type::kDuration) {
      // Written as plain nanoseconds, not as the 1.5s form.
      AppendInt(out, i_ < 0, i_ < 0 ? 0 - static_cast<uint64_t>(i_) : static_cast<uint64_t>(i_), 10, false, opts);
    } else {
      Append(out, 'v', opts);
    }
  }
  out += ')';
}

// Chooses the writer by type first and verb second; what finds no writer ends in AppendBad.
void FormatArg::Append(std::string& out, char verb, const FormatSpec& opts) const {
  switch (type_) {
    case Type::kString:
      if (!AppendText(out, s_, verb, opts)) AppendBad(out, verb, opts);
      return;
    case Type::kError:
      if (verb == 'v' && opts.sharp_v) {
        out += "&errors.errorString{s:";
        AppendText(out, s_, 'v', opts);
        out += '}';
        return;
      }
      // A false answer means nothing was written yet. The text is then formatted as a string, so
      // %d of an error "x" gives &{%!d(string=x)}.
      if (!AppendText(out, s_, verb, opts)) {
        // Go prints the error's value, its text field with the verb.
        out += "&{";
        FormatArg(s_).Append(out, verb, opts);
        out += '}';
      }
      return;
    case Type::kInt:
    case Type::kUint:
    case Type::kDuration: {
      bool neg = type_ != Type::kUint && i_ < 0;
      // Subtracting from zero in unsigned arithmetic gives the lowest int64_t its magnitude
      // without overflow.
      uint64_t mag = type_ == Type::kUint ? u_ : neg ? 0 - static_cast<uint64_t>(i_)
                                                     : static_cast<uint64_t>(i_);
      // A duration is its text for the verbs a string takes, a number for
      // the others and for Go syntax.
      if (type_ == Type::kDuration && !(verb == 'v' && opts.sharp_v) &&
          AppendText(out, FormatGoDuration(i_), verb, opts)) {
        return;
      }
      // For %c and %q, a negative number or one beyond the last code point becomes the replacement
      // character.
      char32_t rune = neg || mag > 0x10FFFF ? kRuneError : static_cast<char32_t>(mag);
      switch (verb) {
        case 'v':
          if (opts.sharp_v && type_ == Type::kUint) {
            // Go syntax shows unsigned numbers in hexadecimal: 255 under %#v is 0xff.
            FormatSpec hex = opts;
            hex.sharp = true;
            AppendInt(out, neg, mag, 16, false, hex);
          } else {
            AppendInt(out, neg, mag, 10, false, opts);
          }
          return;
        case 'd': AppendInt(out, neg, mag, 10, false, opts); return;
        case 'x': AppendInt(out, neg, mag, 16, false, opts); return;
        case 'X': AppendInt(out, neg, mag, 16, true, opts); return;
        case 'o': AppendInt(out, neg, mag, 8, false, opts); return;
        case 'b': AppendInt(out, neg, mag, 2, false, opts); return;
        case 'c': {
          std::string s;
          AppendRune(s, rune);
          Pad(out, s, opts, opts.zero);
          return;
        }
        case 'q':
          Pad(out, opts.plus ? QuoteRuneToASCII(rune) : QuoteRune(rune), opts, opts.zero);
          return;
        case 'U': {
          // U+0041, with # also the character itself when printable.
          char buf[40];
          int prec = std::max(opts.precision, 4);
          // A negative number keeps its two's complement bits here, so -1 prints as U+ and sixteen
          // F's.
          uint64_t u = type_ == Type::kUint ? u_ : static_cast<uint64_t>(i_);
          std::snprintf(buf, sizeof buf, "U+%0*llX", prec, static_cast<unsigned long long>(u));
          std::string s = buf;
          if (opts.sharp && !neg && mag <= 0x10FFFF && IsPrint(static_cast<char32_t>(mag))) {
            s += " '";
            AppendRune(s, static_cast<char32_t>(mag));
            s += '\'';
          }
          Pad(out, s, opts, false);
          return;
        }
        default: AppendBad(out, verb, opts); return;
      }
    }
    case Type::kFloat:
      // The number passed is the precision used when the format names none: six places for the e
      // and f forms, shortest digits for the others.
      switch (verb) {
        case 'v': AppendFloat(out, f_, float32_, 'g', -1, opts); return;
        case 'g': case 'G': AppendFloat(out, f_, float32_, verb, -1, opts); return;
        case 'f': case 'F': case 'e': case 'E': AppendFloat(out, f_, float32_, verb, 6, opts); return;
        case 'b': case 'x': case 'X': AppendFloat(out, f_, float32_, verb, -1, opts); return;
        default: AppendBad(out, verb, opts); return;
      }
    case Type::kBool:
      if (verb == 'v' || verb == 't') {
        Pad(out, u_ ? "true" : "false", opts, opts.zero);
      } else {
        AppendBad(out, verb, opts);
      }
      return;
    case Type::kNil:
      if (verb == 'v') {
        Pad(out, "<nil>", opts, opts.zero);
      } else {
        AppendBad(out, verb, opts);
      }
      return;
  }
}

std::string FormatArg::ToString() const {
  std::string out;
  Append(out, 'v', FormatSpec{});
  return out;
}

namespace {

// Reads each verb in a fixed order: flags, argument index, width, precision, index again, verb. A
// null cause means that no %w may wrap.
std::string Format(std::string_view f, std::initializer_list<FormatArg> list,
                   const Error** cause) {
  std::string out;
  out.reserve(f.size() + 16 * list.size());
  const FormatArg* args = list.begin();
  const int nargs = static_cast<int>(list.size());
  int arg = 0;
  // Set by any '[' met as an index. It turns off the EXTRA note, since picked arguments no longer
  // show which were left over.
  bool reordered = false;
  bool wrapped = false;
  size_t i = 0;
  const size_t end = f.size();
  // Go's parsenum: none past a million, which also ends the format.
  auto number = [&](int& into) {
    int v = 0;
    bool any = false;
    while (i < end && f[i] >= '0' && f[i] <= '9') {
      // Jumping to the end makes the caller find no verb and write NOVERB.
      if (v > 1000000) {
        i = end;
        return false;
      }
      v = v * 10 + (f[i++] - '0');
      any = true;
    }
    // Without digits the target keeps its value, so an absent width or precision stays at its
    // default.
    if (any) into = v;
    return any;
  };
  // Go's argNumber: "[n]" picks argument n (from 1).
  bool good_index = true;
  auto index = [&]() {
    if (i >= end || f[i] != '[') return false;
    reordered = true;
    size_t close = f.find(']', i + 1);
    if (f.size() - i < 3 || close == std::string_view::npos) {
      ++i;
      good_index = false;
      return false;
    }
    size_t k = i + 1;
    int v = 0;
    bool digits = false;
    while (k < close && f[k] >= '0' && f[k] <= '9' && v <= 1000000) {
      v = v * 10 + (f[k++] - '0');
      digits = true;
    }
    // Moves past the bracket even when the number is bad, so that the verb behind it is still read
    // and named in the note.
    i = close + 1;
    if (!digits || k != close || v < 1 || v > nargs) {
      good_index = false;
      return digits && k == close;
    }
    // Counting goes on from the picked argument: "%[2]d %d" with 1, 2, 3 gives "2 3".
    arg = v - 1;
    return true;
  };
  // Go's intFromArg, for a "*" width or precision.
  auto star = [&](int& into) {
    into = 0;
    if (arg >= nargs) return false;
    int64_t n = 0;
    // The argument is used up even when it is no integer or is out of range.
    bool ok = args[arg++].IntValue(&n) && n <= 1000000 && n >= -1000000;
    if (ok) into = static_cast<int>(n);
    return ok;
  };
  while (i < end) {
    size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out += f.substr(i);
      break;
    }
    out += f.substr(i, pct - i);
    i = pct + 1;
    FormatSpec opts;
    for (; i < end; ++i) {
      char c = f[i];
      if (c == '-') {
        opts.minus = true;
        opts.zero = false;
      } else if (c == '+') {
        opts.plus = true;
      } else if (c == '#') {
        opts.sharp = true;
      } else if (c == ' ') {
        opts.space = true;
      } else if (c == '0') {
        // Minus wins in either order: it clears an earlier 0 and stops a later one.
        opts.zero = !opts.minus;
      } else {
        break;
      }
    }
    good_index = true;
    bool after_index = index();
    if (i < end && f[i] == '*') {
      ++i;
      int w = 0;
      if (!star(w)) out += "%!(BADWIDTH)";
      // A negative "*" width means its size with left alignment, as if the - flag were there.
      if (w < 0) {
        w = -w;
        opts.minus = true;
        opts.zero = false;
      }
      opts.width = w;
      after_index = false;
    } else {
      // An index must stand right before a "*" or the verb, so %[2]5d is a bad index while %5[2]d
      // is fine.
      if (number(opts.width) && after_index) good_index = false;
    }
    if (i + 1 < end && f[i] == '.') {
      ++i;
      if (after_index) good_index = false;
      after_index = index();
      if (i < end && f[i] == '*') {
        ++i;
        int p = 0;
        bool ok = star(p);
        // A failed or negative "*" precision counts as none given.
        opts.precision = ok && p >= 0 ? p : -1;
        if (!ok) out += "%!(BADPREC)";
        after_index = false;
      } else if (!number(opts.precision)) {
        // A point with no number means zero: %.f prints no decimals.
        opts.precision = 0;
      }
    }
    if (!after_index) after_index = index();
    if (i >= end) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb may be a character of several bytes, so it is decoded whole to be repeated whole in
    // a note.
    DecodedRune vr = DecodeRune(f.substr(i));
    i += std::max(vr.size, 1);
    std::string verb_text(f.substr(i - std::max(vr.size, 1), std::max(vr.size, 1)));
    char verb = vr.rune < 0x80 ? static_cast<char>(vr.rune) : '?';
    // Comes before the index and argument checks, so %% uses up no argument and needs none.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (!good_index) {
      out += "%!" + verb_text + "(BADINDEX)";
      continue;
    }
    if (arg >= nargs) {
      out += "%!" + verb_text + "(MISSING)";
      continue;
    }
    const FormatArg& a = args[arg++];
    if (vr.rune >= 0x80) {
      // No verb: written as a bad one, with a stand-in for its character.
      std::string tmp;
      // The \x01 byte matches no verb, so Append writes its bad-verb note, in which the real
      // character then takes that byte's place.
      a.Append(tmp, '\x01', opts);
      size_t at = tmp.find("%!\x01");
      if (at != std::string::npos) tmp.replace(at + 2, 1, verb_text);
      out += tmp;
      continue;
    }
    // The first %w on an error gives the cause. After any %w, good or bad, the later ones are
    // written as bad verbs.
    if (verb == 'w') {
      // Only Errorf wraps, one error, once.
      if (cause == nullptr || wrapped || a.type() != FormatArg::Type::kError) {
        wrapped = true;
        a.AppendBad(out, 'w', opts);
        continue;
      }
      wrapped = true;
      *cause = a.error();
      // The error's text with the flags as given (no Go syntax for %#w).
      a.Append(out, 'v', opts);
      continue;
    }
    if (verb == 'v') {
      // Under %v the # and + flags change meaning, so they move to fields of their own; %+v of 5
      // therefore prints 5, not +5.
      opts.sharp_v = opts.sharp;
      opts.sharp = false;
      opts.plus_v = opts.plus;
      opts.plus = false;
    }
    a.Append(out, verb, opts);
  }
  // Arguments left over are listed with their types: "a" with 5 gives a%!(EXTRA int=5).
  if (!reordered && arg < nargs) {
    out += "%!(EXTRA ";
    for (int k = arg; k < nargs; ++k) {
      if (k > arg) out += ", ";
      if (args[k].type() == FormatArg::Type::kNil) {
        out += "<nil>";
        continue;
      }
      out += TypeName(args[k]);
      out += '=';
      args[k].Append(out, 'v', FormatSpec{});
    }
    out += ')';
  }
  return out;
}

}  // namespace

std::string SprintfList(std::string_view format, std::initializer_list<FormatArg> args) {
  return Format(format, args, nullptr);
}

// The cause points at an error named in the argument list, so it has to live until Wrap has taken
// its copy. With no usable %w the result is a plain error without a cause.
Error ErrorfList(std::string_view format, std::initializer_list<FormatArg> args) {
  const Error* cause = nullptr;
  std::string text = Format(format, args, &cause);
  if (cause == nullptr) return Error(std::move(text));
  return Error::Wrap(std::move(text), *cause);
}

}  // namespace mw
