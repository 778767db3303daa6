// Strict JSON reading as Go's encoding/json does it for request bodies: one
// value read from the body (what follows is not examined), object keys
// matched to fields (exactly, else ignoring case), unknown keys refused, and
// Go's error texts ("json: unknown field \"x\"", "unexpected EOF",
// "invalid character 'x' looking for beginning of value").
//
// A structure becomes readable by a member `void DecodeJSON(json::Fields&)`
// that names its fields (`f.Field("name", name_)`), and optionally a
// `static constexpr std::string_view kJSONName` ("api.loginRequest") that
// type errors print. Use json::Optional<T> for a field whose absence, null
// and value must be told apart.
#pragma once

#include <charconv>
#include <chrono>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "json/value.h"

namespace mw::timeutil {
class Time;
}

namespace mw::json {

// The cap on a request body: 1 MiB.
inline constexpr size_t kMaxBody = 1 << 20;

// Parses one complete JSON text, white space around it allowed, as
// json.Unmarshal checks it. Errors: Go's syntax error texts, "unexpected end
// of JSON input", "invalid character 'x' after top-level value".
Result<Value> Parse(std::string_view text);

// Reads the first JSON value of body as json.Decoder.Decode does: an empty
// or blank body gives "EOF", a cut value "unexpected EOF", and a value that
// does not end within `limit` bytes of a longer body
// "http: request body too large". Bytes after the value are not examined.
Result<Value> DecodeFirst(std::string_view body, size_t limit = kMaxBody);

class Fields;

// Decodes values into targets with Go's rules, keeping the first error
// (decoding goes on after one, as Go's does) and the struct and field path
// that type errors name.
class Decoder {
 public:
  explicit Decoder(bool disallow_unknown_fields = true)
      : disallow_unknown_(disallow_unknown_fields) {}

  template <class T>
  void Decode(const Value& v, T& out);

  // Records `json: cannot unmarshal <what> into Go value of type <type>`
  // (or "Go struct field S.path" inside a structure).
  void TypeError(std::string_view what, std::string_view go_type);
  void SaveError(Error e);
  const Error* error() const { return error_ ? &*error_ : nullptr; }
  Status status() const {
    if (error_) return Fail(*error_);
    return {};
  }

 private:
  friend class Fields;
  bool disallow_unknown_;
  std::optional<Error> error_;
  std::string struct_;               // innermost structure's name, for messages
  std::vector<std::string> fields_;  // JSON names from the outermost structure
};

// The fields of one structure, named by its DecodeJSON.
class Fields {
 public:
  template <class T>
  void Field(std::string_view name, T& target) {
    entries_.push_back({name, &target, [](Decoder& d, const Value& v, void* t) {
                          d.Decode(v, *static_cast<T*>(t));
                        }});
  }

 private:
  friend class Decoder;
  struct Entry {
    std::string_view name;
    void* target;
    void (*decode)(Decoder&, const Value&, void*);
  };
  // Decodes each member of obj in document order into its field.
  void Run(Decoder& d, const Value& obj, std::string_view struct_name);
  std::vector<Entry> entries_;
};

// ---- Go type names, for type errors ----

namespace internal {
template <class T>
struct GoType;
template <>
struct GoType<std::string> {
  static std::string Name() { return "string"; }
};
template <>
struct GoType<bool> {
  static std::string Name() { return "bool"; }
};
template <>
struct GoType<double> {
  static std::string Name() { return "float64"; }
};
template <>
struct GoType<float> {
  static std::string Name() { return "float32"; }
};
template <std::integral T>
requires(!std::same_as<T, bool>) struct GoType<T> {
  static std::string Name() {
    std::string base = std::is_signed_v<T> ? "int" : "uint";
    if (std::is_same_v<T, int> || std::is_same_v<T, unsigned>) return base;
    return base + std::to_string(8 * sizeof(T));
  }
};
template <>
struct GoType<Value> {
  static std::string Name() { return "interface {}"; }
};
template <class T>
struct GoType<std::vector<T>> {
  static std::string Name() { return "[]" + GoType<T>::Name(); }
};
template <class T>
struct GoType<std::map<std::string, T, std::less<>>> {
  static std::string Name() { return "map[string]" + GoType<T>::Name(); }
};
template <class T>
struct GoType<std::map<std::string, T>> {
  static std::string Name() { return "map[string]" + GoType<T>::Name(); }
};
template <class T>
struct GoType<std::optional<T>> {
  static std::string Name() { return GoType<T>::Name(); }
};
template <class T>
struct GoType<Optional<T>> {
  static std::string Name() { return GoType<T>::Name(); }
};
template <class T>
requires requires { T::kJSONName; }
struct GoType<T> {
  static std::string Name() { return std::string(T::kJSONName); }
};
template <class T>
concept HasMemberDecode = requires(T& t, Fields& f) {
  t.DecodeJSON(f);
};
template <class T>
requires(HasMemberDecode<T> && !requires { T::kJSONName; }) struct GoType<T> {
  static std::string Name() { return "struct"; }
};

// Text to number as strconv.ParseInt / ParseUint / ParseFloat accept it
// from a JSON literal; false when it does not fit.
template <std::integral T>
bool ParseNumber(const std::string& lit, T& out) {
  const char* end = lit.data() + lit.size();
  auto r = std::from_chars(lit.data(), end, out);
  return r.ec == std::errc() && r.ptr == end;
}
bool ParseFloat(const std::string& lit, double& out);
}  // namespace internal

// ---- decoding of common types ----

inline void DecodeJSON(Decoder& d, const Value& v, std::string& out) {
  if (v.IsNull()) return;
  if (!v.IsString()) return d.TypeError(v.KindName(), "string");
  out = v.text();
}

inline void DecodeJSON(Decoder& d, const Value& v, bool& out) {
  if (v.IsNull()) return;
  if (!v.IsBool()) return d.TypeError(v.KindName(), "bool");
  out = v.bool_value();
}

template <std::integral T>
requires(!std::same_as<T, bool>) void DecodeJSON(Decoder& d, const Value& v, T& out) {
  if (v.IsNull()) return;
  if (!v.IsNumber()) return d.TypeError(v.KindName(), internal::GoType<T>::Name());
  T n;
  if (!internal::ParseNumber(v.text(), n)) {
    return d.TypeError("number " + v.text(), internal::GoType<T>::Name());
  }
  out = n;
}

template <std::floating_point T>
void DecodeJSON(Decoder& d, const Value& v, T& out) {
  if (v.IsNull()) return;
  if (!v.IsNumber()) return d.TypeError(v.KindName(), internal::GoType<T>::Name());
  double n;
  if (!internal::ParseFloat(v.text(), n) ||
      (sizeof(T) == 4 && std::fabs(n) > std::numeric_limits<float>::max())) {
    return d.TypeError("number " + v.text(), internal::GoType<T>::Name());
  }
  out = static_cast<T>(n);
}

inline void DecodeJSON(Decoder&, const Value& v, Value& out) { out = v; }

// A time as Go's time.Time reads itself: null leaves it, anything else must
// be an RFC 3339 text ("2026-12-15T17:32:24Z"), else Go's parse error.
void DecodeJSON(Decoder& d, const Value& v, timeutil::Time& out);
// A duration as Go's time.Duration: an integer count of nanoseconds.
void DecodeJSON(Decoder& d, const Value& v, std::chrono::nanoseconds& out);

// null leaves the list empty (Go's nil); otherwise an array is required.
template <class T>
void DecodeJSON(Decoder& d, const Value& v, std::vector<T>& out) {
  if (v.IsNull()) {
    out.clear();
    return;
  }
  if (!v.IsArray()) return d.TypeError(v.KindName(), internal::GoType<std::vector<T>>::Name());
  out.resize(v.array().size());
  for (size_t i = 0; i < out.size(); ++i) d.Decode(v.array()[i], out[i]);
}

// Keys are added to what the map holds, as in Go; null empties it.
template <class T, class C>
void DecodeJSON(Decoder& d, const Value& v, std::map<std::string, T, C>& out) {
  if (v.IsNull()) {
    out.clear();
    return;
  }
  if (!v.IsObject()) {
    return d.TypeError(v.KindName(), internal::GoType<std::map<std::string, T, C>>::Name());
  }
  for (const auto& [k, e] : v.object()) {
    T elem{};
    d.Decode(e, elem);
    out.insert_or_assign(k, std::move(elem));
  }
}

// A pointer in Go terms: null empties it.
template <class T>
void DecodeJSON(Decoder& d, const Value& v, std::optional<T>& out) {
  if (v.IsNull()) {
    out.reset();
    return;
  }
  if (!out) out.emplace();
  d.Decode(v, *out);
}

template <class T>
void DecodeJSON(Decoder& d, const Value& v, Optional<T>& out) {
  if (v.IsNull()) {
    out.SetNull();
    return;
  }
  d.Decode(v, out.Emplace());
}

template <class T>
void Decoder::Decode(const Value& v, T& out) {
  if constexpr (internal::HasMemberDecode<T>) {
    if (v.IsNull()) return;
    if (!v.IsObject()) return TypeError(v.KindName(), internal::GoType<T>::Name());
    Fields f;
    out.DecodeJSON(f);
    f.Run(*this, v, internal::GoType<T>::Name());
  } else {
    DecodeJSON(*this, v, out);
  }
}

// json.Unmarshal of a parsed value into out, unknown keys refused.
template <class T>
Status Unmarshal(const Value& v, T& out) {
  Decoder d(true);
  d.Decode(v, out);
  return d.status();
}

// Reads the first value of a request body into out: DecodeFirst, then the
// strict decoding. The error is the decoder's own text, to which a handler
// adds its prefix ("malformed request: ").
template <class T>
Status ReadJSON(std::string_view body, T& out, size_t limit = kMaxBody) {
  auto v = DecodeFirst(body, limit);
  if (!v) return Fail(v.error());
  return Unmarshal(*v, out);
}

}  // namespace mw::json
