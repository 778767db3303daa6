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
  std::string d;
  int dp = 0;
  bool neg = false;
};

// Shortest digits when sig < 0, otherwise rounded to sig significant digits;
// trailing zeros dropped.
Digits DecimalDigits(double v, int sig, bool float32) {
  char buf[64];
  std::to_chars_result r;
  if (sig < 0) {
    r = float32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                                std::chars_format::scientific)
                : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  } else {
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
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  for (char c : mant) {
    if (c != '.') out.d += c;
  }
  while (out.d.size() > 1 && out.d.back() == '0') out.d.pop_back();
  if (out.d == "0") {
    out.d.clear();
    out.dp = 0;
  } else {
    out.dp = exp + 1;
  }
  return out;
}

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
      int j = g.dp + i;
      out += j >= 0 && j < nd ? g.d[j] : '0';
    }
  }
}

}  // namespace

std::string FormatFloat(double v, char fmt, int prec, int bit_size) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  bool f32 = bit_size == 32;
  std::string out;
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
      if (nd == 0) exp = 0;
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

std::string FormatGoDuration(int64_t d) {
  char buf[32];
  int w = sizeof buf;
  uint64_t u = static_cast<uint64_t>(d);
  bool neg = d < 0;
  if (neg) u = -u;
  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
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

const char* TypeName(const FormatArg& a) {
  switch (a.type()) {
    case FormatArg::Type::kString: return "string";
    case FormatArg::Type::kInt: return "int";
    case FormatArg::Type::kUint: return "uint";
    case FormatArg::Type::kFloat: return "float64";
    case FormatArg::Type::kBool: return "bool";
    case FormatArg::Type::kError: return "*errors.errorString";
    case FormatArg::Type::kNil: return "<nil>";
    case FormatArg::Type::kDuration: return "time.Duration";
  }
  return "?";
}

void Pad(std::string& out, std::string_view body, const FormatSpec& opts, bool numeric) {
  int n = 0;
  for (std::string_view s = body; !s.empty();) {
    s.remove_prefix(std::max(DecodeRune(s).size, 1));
    ++n;
  }
  if (opts.width <= n) {
    out += body;
    return;
  }
  size_t fill = opts.width - n;
  if (opts.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (opts.zero && numeric) {
    size_t sign = !body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ') ? 1 : 0;
    out += body.substr(0, sign);
    out.append(fill, '0');
    out += body.substr(sign);
  } else {
    out.append(fill, opts.zero ? '0' : ' ');
    out += body;
  }
}

std::string IntText(bool neg, uint64_t mag, int base, bool upper, const FormatSpec& opts) {
  char buf[80];
  auto r = std::to_chars(buf, buf + sizeof buf, mag, base);
  std::string digits(buf, r.ptr);
  if (upper) {
    for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (opts.precision >= 0 && static_cast<int>(digits.size()) < opts.precision) {
    digits.insert(0, opts.precision - digits.size(), '0');
  }
  if (opts.precision == 0 && mag == 0) digits.clear();
  std::string_view prefix;
  if (opts.sharp) {
    if (base == 16) prefix = upper ? "0X" : "0x";
    if (base == 8 && (digits.empty() || digits[0] != '0')) prefix = "0";
    if (base == 2) prefix = "0b";
  }
  std::string out = neg ? "-" : opts.plus ? "+" : opts.space ? " " : "";
  out += prefix;
  out += digits;
  return out;
}

std::string HexOf(std::string_view s, bool upper) {
  const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

}  // namespace

void FormatArg::Append(std::string& out, char verb, const FormatSpec& opts) const {
  auto bad = [&] {
    out += "%!";
    out += verb;
    out += '(';
    if (type_ == Type::kNil) {
      out += "<nil>";
    } else {
      out += TypeName(*this);
      out += '=';
      out += ToString();
    }
    out += ')';
  };
  switch (type_) {
    case Type::kString:
    case Type::kError: {
      switch (verb) {
        case 'v': case 's': case 'w': {
          std::string_view s = s_;
          if (opts.precision >= 0) {
            size_t end = 0;
            for (int i = 0; i < opts.precision && end < s.size(); ++i) {
              end += std::max(DecodeRune(s.substr(end)).size, 1);
            }
            s = s.substr(0, end);
          }
          Pad(out, s, opts, false);
          return;
        }
        case 'q': Pad(out, Quote(s_), opts, false); return;
        case 'x': Pad(out, HexOf(s_, false), opts, false); return;
        case 'X': Pad(out, HexOf(s_, true), opts, false); return;
        default: bad(); return;
      }
    }
    case Type::kInt:
    case Type::kUint:
    case Type::kDuration: {
      bool neg = type_ != Type::kUint && i_ < 0;
      uint64_t mag = type_ == Type::kUint ? u_ : neg ? 0 - static_cast<uint64_t>(i_)
                                                     : static_cast<uint64_t>(i_);
      if (type_ == Type::kDuration && (verb == 'v' || verb == 's')) {
        Pad(out, FormatGoDuration(i_), opts, false);
        return;
      }
      switch (verb) {
        case 'v': case 'd': Pad(out, IntText(neg, mag, 10, false, opts), opts, true); return;
        case 'x': Pad(out, IntText(neg, mag, 16, false, opts), opts, true); return;
        case 'X': Pad(out, IntText(neg, mag, 16, true, opts), opts, true); return;
        case 'o': Pad(out, IntText(neg, mag, 8, false, opts), opts, true); return;
        case 'b': Pad(out, IntText(neg, mag, 2, false, opts), opts, true); return;
        case 'c': {
          std::string s;
          AppendRune(s, neg || mag > 0x10FFFF ? kRuneError : static_cast<char32_t>(mag));
          Pad(out, s, opts, false);
          return;
        }
        case 'q':
          Pad(out, QuoteRune(neg || mag > 0x10FFFF ? kRuneError : static_cast<char32_t>(mag)),
              opts, false);
          return;
        case 'U': {
          char buf[32];
          std::snprintf(buf, sizeof buf, "U+%04llX", static_cast<unsigned long long>(mag));
          Pad(out, buf, opts, false);
          return;
        }
        default: bad(); return;
      }
    }
    case Type::kFloat: {
      std::string s;
      switch (verb) {
        case 'v': s = FormatFloat(f_, 'g', opts.precision, float32_ ? 32 : 64); break;
        case 'g': case 'G':
          s = FormatFloat(f_, verb, opts.precision, float32_ ? 32 : 64);
          break;
        case 'f': case 'F': s = FormatFloat(f_, 'f', opts.precision < 0 ? 6 : opts.precision); break;
        case 'e': case 'E': s = FormatFloat(f_, verb, opts.precision < 0 ? 6 : opts.precision); break;
        default: bad(); return;
      }
      if (s[0] == '+') {
        // Go keeps the sign of +Inf even without the + flag.
        if (!opts.plus && !std::isinf(f_)) s.erase(0, 1);
        if (opts.space && !opts.plus) s[0] = ' ';
      } else if (s[0] != '-' && (opts.plus || opts.space)) {
        s.insert(0, 1, opts.plus ? '+' : ' ');
      }
      Pad(out, s, opts, std::isfinite(f_));
      return;
    }
    case Type::kBool:
      if (verb == 'v' || verb == 't') {
        Pad(out, u_ ? "true" : "false", opts, false);
      } else {
        bad();
      }
      return;
    case Type::kNil:
      if (verb == 'v' || verb == 'w') {
        Pad(out, "<nil>", opts, false);
      } else {
        bad();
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

std::string Format(std::string_view f, std::initializer_list<FormatArg> args,
                   const Error** cause) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  auto next = args.begin();
  size_t i = 0;
  while (i < f.size()) {
    size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out += f.substr(i);
      break;
    }
    out += f.substr(i, pct - i);
    i = pct + 1;
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    FormatSpec opts;
    for (; i < f.size(); ++i) {
      char c = f[i];
      if (c == '-') opts.minus = true;
      else if (c == '+') opts.plus = true;
      else if (c == '#') opts.sharp = true;
      else if (c == ' ') opts.space = true;
      else if (c == '0') opts.zero = !opts.minus;
      else break;
    }
    auto number = [&](int& into) {
      size_t start = i;
      int v = 0;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9' && v < 1000000) v = v * 10 + (f[i++] - '0');
      if (i > start) into = v;
      return i > start;
    };
    number(opts.width);
    if (i < f.size() && f[i] == '.') {
      ++i;
      if (!number(opts.precision)) opts.precision = 0;
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    DecodedRune vr = DecodeRune(f.substr(i));
    i += std::max(vr.size, 1);
    char verb = vr.rune < 0x80 ? static_cast<char>(vr.rune) : '?';
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& a = *next++;
    if (verb == 'w') {
      if (a.type() == FormatArg::Type::kError) {
        if (cause != nullptr && *cause == nullptr) *cause = a.error();
      } else if (cause == nullptr || a.type() != FormatArg::Type::kNil) {
        std::string tmp;
        a.Append(tmp, 'v', opts);
        out += "%!w(";
        out += tmp;
        out += ')';
        continue;
      }
    }
    a.Append(out, verb, opts);
  }
  if (next != args.end()) {
    out += "%!(EXTRA ";
    for (bool first = true; next != args.end(); ++next, first = false) {
      if (!first) out += ", ";
      out += TypeName(*next);
      out += '=';
      out += next->ToString();
    }
    out += ')';
  }
  return out;
}

}  // namespace

std::string SprintfList(std::string_view format, std::initializer_list<FormatArg> args) {
  return Format(format, args, nullptr);
}

Error ErrorfList(std::string_view format, std::initializer_list<FormatArg> args) {
  const Error* cause = nullptr;
  std::string text = Format(format, args, &cause);
  if (cause == nullptr) return Error(std::move(text));
  return Error::Wrap(std::move(text), *cause);
}

}  // namespace mw
