// Message formatting with Go's verbs: %s %d %q %v %w %x %t %f %e %g %c, with
// flags, width and precision as Go's fmt reads them. Every message and log
// text of the system is written through Sprintf or Errorf.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace mw {

// One argument of Sprintf. Texts are held by reference: a FormatArg lives only
// for the call it is made for.
class FormatArg {
 public:
  enum class Type { kString, kInt, kUint, kFloat, kBool, kError, kNil, kDuration };

  FormatArg(const char* s) : type_(Type::kString), s_(s ? s : "") {}
  FormatArg(std::string_view s) : type_(Type::kString), s_(s) {}
  FormatArg(const std::string& s) : type_(Type::kString), s_(s) {}
  FormatArg(bool b) : type_(Type::kBool), u_(b) {}
  FormatArg(char c) : type_(Type::kInt), i_(c) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, char>)
  FormatArg(T v) : type_(Type::kInt), i_(v) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  FormatArg(T v) : type_(Type::kUint), u_(v) {}
  template <std::floating_point T>
  FormatArg(T v) : type_(Type::kFloat), f_(static_cast<double>(v)), float32_(sizeof(T) == 4) {}
  FormatArg(const Error& e) : type_(Type::kError), s_(e.message()), err_(&e) {}
  FormatArg(std::nullptr_t) : type_(Type::kNil) {}
  template <class R, class P>
  FormatArg(std::chrono::duration<R, P> d)
      : type_(Type::kDuration),
        i_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}
  // Any value with a String() method prints as that text.
  template <class T>
    requires requires(const T& t) {
      { t.String() } -> std::convertible_to<std::string>;
    }
  FormatArg(const T& v) : type_(Type::kString), owned_(v.String()), s_(owned_) {}

  FormatArg(const FormatArg& o) { *this = o; }
  FormatArg& operator=(const FormatArg& o);

  Type type() const { return type_; }
  bool float32() const { return float32_; }
  // The value of an integer argument (a duration's nanoseconds) when it
  // fits an int64.
  bool IntValue(int64_t* v) const;
  // The error given as this argument, or null.
  const Error* error() const { return err_; }

  // Appends the argument formatted with one verb.
  void Append(std::string& out, char verb, const struct FormatSpec& opts) const;
  // What a bad verb writes: %!verb(type=value), the value written with the
  // same flags.
  void AppendBad(std::string& out, char verb, const struct FormatSpec& opts) const;
  // The default (%v) form.
  std::string ToString() const;

 private:
  Type type_;
  std::string owned_;
  std::string_view s_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  bool float32_ = false;
  const Error* err_ = nullptr;
};

struct FormatSpec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  // %#v and %+v: Go syntax, and the plus flag taken by %v itself.
  bool sharp_v = false, plus_v = false;
  int width = -1;      // -1 when absent
  int precision = -1;  // -1 when absent
};

std::string SprintfList(std::string_view format, std::initializer_list<FormatArg> args);
Error ErrorfList(std::string_view format, std::initializer_list<FormatArg> args);

// Go's fmt.Sprintf.
template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return SprintfList(format, {FormatArg(args)...});
}

// Go's fmt.Errorf: the text as Sprintf writes it; the first error given for a
// %w becomes the cause, so Is and As still see it.
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  return ErrorfList(format, {FormatArg(args)...});
}

// Go's strconv.FormatFloat(v, fmt, prec, 64 or 32) for fmt 'e', 'E', 'f',
// 'g', 'G', 'b' (binary exponent), 'x' and 'X' (hexadecimal); prec -1 gives
// the fewest digits that read back exactly.
std::string FormatFloat(double v, char fmt, int prec, int bit_size = 64);

// Go's time.Duration.String: "1h2m3.5s", "1.5ms", "0s".
std::string FormatGoDuration(int64_t nanoseconds);

}  // namespace mw
