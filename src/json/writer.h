// JSON output byte for byte as Go's encoding/json writes it: json.Marshal
// (compact) and json.MarshalIndent(v, "", "  "), with HTML-safe escaping,
// Go's number forms and sorted map keys.
//
// A type becomes writable by a member `void WriteJSON(json::Writer&) const`
// or a free `WriteJSON(json::Writer&, const T&)` found by lookup; a struct
// writes its fields in declared order with Field / FieldOmitEmpty.
#pragma once

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "json/value.h"

namespace mw::timeutil {
class Time;
}

namespace mw::json {

class Writer;

// Appends s as a JSON string literal with Go's escaping: <, >, & as
// \u003c \u003e \u0026, U+2028 and U+2029 escaped, control characters as
// \n \r \t or \u00XX, each invalid UTF-8 byte as \ufffd.
void AppendQuoted(std::string& out, std::string_view s);

// Go's encoding of a float64 (bits 64) or float32 (bits 32): the shortest
// text that reads back, in 'f' form unless the magnitude is below 1e-6 or at
// least 1e21, then in 'e' form with a one-digit negative exponent written
// without the zero (1e-7, 1e+21). The caller guarantees v is finite.
std::string FormatNumber(double v, int bits = 64);

class Writer {
 public:
  enum class Style {
    kCompact,  // json.Marshal
    kIndent,   // json.MarshalIndent(v, "", "  ")
  };
  explicit Writer(Style style = Style::kCompact) : indent_(style == Style::kIndent) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  // The key of the next member; only inside an object, before each value.
  Writer& Key(std::string_view key);

  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  // NaN and infinities are refused as Go refuses them: the writer keeps the
  // error `json: unsupported value: NaN` and writes null in their place.
  Writer& Double(double v);
  Writer& Float(float v);
  Writer& Bool(bool b);
  Writer& Null();
  // Already-encoded JSON (Go's json.RawMessage): checked, then written
  // compact or re-indented, strings HTML-escaped as Go's compaction does.
  // Invalid JSON keeps an error and writes null.
  Writer& Raw(std::string_view json);
  // Writes a parsed value; numbers keep their literal text.
  Writer& Write(const Value& v);

  // Writes any writable value (see the file comment).
  template <class T>
  Writer& Write(const T& v);
  // Key followed by the value.
  template <class T>
  Writer& Field(std::string_view key, const T& v) {
    // Texts, integers and booleans, most members, are written whole.
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
      return StringField(key, v);
    } else if constexpr (std::is_same_v<T, bool>) {
      return BoolField(key, v);
    } else if constexpr (std::signed_integral<T> && !std::same_as<T, char>) {
      return IntField(key, v);
    } else if constexpr (std::unsigned_integral<T>) {
      return UintField(key, v);
    } else {
      Key(key);
      return Write(v);
    }
  }
  // Go's `omitempty`: skips false, 0, "", empty lists and maps, and absent
  // optionals; writes anything else as Field does.
  template <class T>
  Writer& FieldOmitEmpty(std::string_view key, const T& v);

  // The first error met while writing (an unsupported number, invalid raw
  // JSON), or null.
  const Error* error() const { return error_ ? &*error_ : nullptr; }
  // The text written so far.
  const std::string& text() const { return out_; }
  // The whole text, or the first error.
  Result<std::string> Finish() &&;

  // Keeps e unless an error is already kept; for writers of other types.
  void SaveError(Error e);

 private:
  void BeforeValue();
  void Close(char bracket);
  void Newline();
  // Whether a key is written by the one-write path: plain, inside an
  // object, not deeper than the breaks copied whole.
  bool UsualKey(std::string_view key) const;
  Writer& StringField(std::string_view key, std::string_view value);
  Writer& IntField(std::string_view key, int64_t v);
  Writer& UintField(std::string_view key, uint64_t v);
  Writer& BoolField(std::string_view key, bool v);
  // A line break and the indentation of the current depth, after a comma
  // when asked.
  void Break(bool comma);

  struct Level {
    bool object;
    int count;  // members or elements written so far
  };
  std::string out_;
  std::vector<Level> stack_;
  bool indent_;
  bool after_key_ = false;
  std::optional<Error> error_;
};

// ---- writing of common types ----

inline void WriteJSON(Writer& w, bool v) { w.Bool(v); }
inline void WriteJSON(Writer& w, std::string_view s) { w.String(s); }
inline void WriteJSON(Writer& w, const std::string& s) { w.String(s); }
inline void WriteJSON(Writer& w, const char* s) { w.String(s); }
inline void WriteJSON(Writer& w, std::nullptr_t) { w.Null(); }
inline void WriteJSON(Writer& w, const Value& v) { w.Write(v); }
template <std::signed_integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) void WriteJSON(Writer& w, T v) {
  w.Int(v);
}
template <std::unsigned_integral T>
requires(!std::same_as<T, bool>) void WriteJSON(Writer& w, T v) { w.Uint(v); }
inline void WriteJSON(Writer& w, double v) { w.Double(v); }
inline void WriteJSON(Writer& w, float v) { w.Float(v); }
// A time as Go's time.Time writes itself: RFC 3339 with the fraction's
// trailing zeros dropped ("2026-12-15T17:32:24.5Z"); a year outside 0-9999
// is refused.
void WriteJSON(Writer& w, const timeutil::Time& t);
// A duration as Go's time.Duration: its count of nanoseconds.
inline void WriteJSON(Writer& w, std::chrono::nanoseconds d) { w.Int(d.count()); }

// Absent is null.
template <class T>
void WriteJSON(Writer& w, const std::optional<T>& v) {
  if (v) {
    w.Write(*v);
  } else {
    w.Null();
  }
}

// Absent and null are null; FieldOmitEmpty leaves out an absent one.
template <class T>
void WriteJSON(Writer& w, const Optional<T>& v) {
  if (v.present()) {
    w.Write(v.value());
  } else {
    w.Null();
  }
}

// A list is always an array ([] when empty); hold it in std::optional to
// write Go's nil list as null.
template <class T>
void WriteJSON(Writer& w, const std::vector<T>& v) {
  w.BeginArray();
  for (const auto& e : v) w.Write(e);
  w.EndArray();
}

namespace internal {
// The key text of a map key as Go writes it: strings as they are, integers
// in decimal. Go sorts by this text, so integer keys sort as text (10 < 9).
inline std::string KeyText(const std::string& k) { return k; }
template <std::integral K>
std::string KeyText(K k) {
  return std::to_string(k);
}

template <class M>
void WriteMap(Writer& w, const M& m) {
  std::vector<std::pair<std::string, const typename M::mapped_type*>> items;
  items.reserve(m.size());
  for (const auto& [k, v] : m) items.emplace_back(KeyText(k), &v);
  std::sort(items.begin(), items.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  w.BeginObject();
  for (const auto& [k, v] : items) w.Field(k, *v);
  w.EndObject();
}
}  // namespace internal

// Maps are objects with their keys sorted as Go sorts them.
template <class K, class V, class C, class A>
void WriteJSON(Writer& w, const std::map<K, V, C, A>& m) {
  internal::WriteMap(w, m);
}
template <class K, class V, class H, class E, class A>
void WriteJSON(Writer& w, const std::unordered_map<K, V, H, E, A>& m) {
  internal::WriteMap(w, m);
}

namespace internal {
template <class T>
concept HasMemberWrite = requires(const T& t, Writer& w) {
  t.WriteJSON(w);
};

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (requires { v.count(); }) {
    return v.count() == 0;
  } else if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else if constexpr (requires { v.absent(); }) {
    return v.absent();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;  // structures are never empty, as in Go
  }
}
}  // namespace internal

template <class T>
Writer& Writer::Write(const T& v) {
  if constexpr (internal::HasMemberWrite<T>) {
    v.WriteJSON(*this);
  } else {
    WriteJSON(*this, v);
  }
  return *this;
}

template <class T>
Writer& Writer::FieldOmitEmpty(std::string_view key, const T& v) {
  if (internal::IsEmpty(v)) return *this;
  return Field(key, v);
}

// json.Marshal(v): compact text, or the first error.
template <class T>
Result<std::string> Marshal(const T& v) {
  Writer w(Writer::Style::kCompact);
  w.Write(v);
  return std::move(w).Finish();
}

// json.MarshalIndent(v, "", "  ").
template <class T>
Result<std::string> MarshalIndent(const T& v) {
  Writer w(Writer::Style::kIndent);
  w.Write(v);
  return std::move(w).Finish();
}

}  // namespace mw::json
