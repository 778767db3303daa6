// Typed decoding of node trees into records, and encoding records back into
// nodes, with yaml.v3's rules and messages. A record declares its keys once:
//
//   struct Hook {
//     std::string url;
//     Duration timeout;
//     static void YAMLFields(yaml::Fields<Hook>& f) {
//       f.Name("rules.Hook");
//       f.Add("url", &Hook::url);
//       f.Add("timeout", &Hook::timeout).OmitEmpty();
//     }
//   };
//
// A type reads its own node through a member `Status UnmarshalYAML(const
// yaml::Node&)` (never called for null), writes itself through `NodePtr
// MarshalYAML() const`, and tells the writer that it holds nothing through
// `bool IsZero() const`. A field may name a hook of its own instead.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "yaml/node.h"
#include "yaml/resolve.h"

namespace mw::yaml {

// The problems collected while decoding (Error::As<TypeErrors>()), each a
// text beginning "line N: ". Decoding goes on past them; the error's text
// is "yaml: unmarshal errors:" and each problem on a line of its own.
struct TypeErrors {
  std::vector<std::string> errors;
};
Error MakeTypeErrors(std::vector<std::string> errors);

// Whether a key was absent, written with no value (or ~, null), or given.
enum class Presence : uint8_t { kAbsent, kNull, kGiven };

// A field whose absence, null and value are told apart.
template <class T>
struct Given {
  Presence presence = Presence::kAbsent;
  T value{};

  bool absent() const { return presence == Presence::kAbsent; }
  bool null() const { return presence == Presence::kNull; }
  bool given() const { return presence == Presence::kGiven; }
};

struct DecodeOptions {
  // Keys a record does not declare are errors ("field %s not found in type
  // %s"); off, they are ignored (list files, hooks' own decoding).
  bool known_fields = false;
};

namespace detail {
class DecodeState;
}

template <class T>
class Fields;

// The codec of a type; specialised below for the built-in kinds.
template <class T, class = void>
struct Codec;

namespace detail {

// Shared state of one decoding call.
class DecodeState {
 public:
  explicit DecodeState(DecodeOptions o) : options(o) {}
  DecodeOptions options;
  std::vector<std::string> errors;
  int64_t decode_count = 0;
  int64_t alias_count = 0;
  int alias_depth = 0;
  std::vector<const Node*> expanding;  // aliases being expanded
  // Keys already set when a merge (<<) fills the rest of a mapping.
  std::unordered_set<std::string>* merged = nullptr;
  // yaml.v3's "good": whether the last value decoded was taken. A list
  // leaves out an item that was not, a map a value that was not.
  bool good = true;

  // Records "cannot unmarshal" for `n` into a value of Go type `type`.
  void TypeError(const Node& n, std::string_view type);
  // Counts a decode step; an error when aliases expand beyond bounds.
  Status Step();
};

// Resolves aliases and documents to the node that holds the value; an
// error for a recursive alias.
Result<const Node*> Deref(DecodeState& st, const Node& n, int& pushed);
void Undo(DecodeState& st, int pushed);

template <class T>
concept HasUnmarshal = requires(T& t, const Node& n) {
  { t.UnmarshalYAML(n) } -> std::same_as<Status>;
};
template <class T>
concept HasMarshal = requires(const T& t) {
  { t.MarshalYAML() } -> std::same_as<NodePtr>;
};
template <class T>
concept HasIsZero = requires(const T& t) {
  { t.IsZero() } -> std::same_as<bool>;
};
template <class T>
concept IsRecord = requires(Fields<T>& f) { T::YAMLFields(f); };

Status CallHook(DecodeState& st, Status result);
std::string DemangledName(const char* mangled);

// The Go type name used in messages.
template <class T>
std::string TypeName();

}  // namespace detail

// The fields of a record, built once per type.
template <class T>
class Fields {
 public:
  struct Field {
    std::string key;
    bool omit_empty = false;
    bool flow = false;
    std::function<Status(detail::DecodeState&, const Node&, T&)> decode;
    std::function<NodePtr(const T&)> encode;
    std::function<bool(const T&)> is_zero;
  };

  // The type name in messages ("rules.Hook"); the C++ name by default.
  Fields& Name(std::string name) {
    name_ = std::move(name);
    return *this;
  }

  // Declares `key` for member `m`, read and written by the member's codec.
  template <class M>
  Fields& Add(std::string key, M T::*m) {
    Field f;
    f.key = std::move(key);
    f.decode = [m](detail::DecodeState& st, const Node& n, T& t) { return Codec<M>::Decode(st, n, t.*m); };
    f.encode = [m](const T& t) { return Codec<M>::Encode(t.*m); };
    f.is_zero = [m](const T& t) { return Codec<M>::IsZero(t.*m); };
    fields_.push_back(std::move(f));
    return *this;
  }

  // Declares `key` for member `m`, read by `hook` (given the value node,
  // never a null one; its error ends the decoding unless it is TypeErrors).
  template <class M>
  Fields& Add(std::string key, M T::*m, Status (*hook)(const Node&, M&)) {
    Add(std::move(key), m);
    fields_.back().decode = [m, hook](detail::DecodeState& st, const Node& n, T& t) -> Status {
      int pushed = 0;
      auto target = detail::Deref(st, n, pushed);
      if (!target) return Fail(target.error());
      Status s = (*target)->IsNull() ? Status() : detail::CallHook(st, hook(**target, t.*m));
      detail::Undo(st, pushed);
      return s;
    };
    return *this;
  }

  // The last declared key is left out when writing if its value is empty.
  Fields& OmitEmpty() {
    fields_.back().omit_empty = true;
    return *this;
  }
  // The last declared key's collection is written in flow style.
  Fields& Flow() {
    fields_.back().flow = true;
    return *this;
  }

  const std::vector<Field>& list() const { return fields_; }
  const std::string& name() const { return name_; }
  const Field* Find(std::string_view key) const {
    for (const auto& f : fields_) {
      if (f.key == key) return &f;
    }
    return nullptr;
  }

  static const Fields& Get() {
    static const Fields fields = [] {
      Fields f;
      f.name_ = detail::TypeName<T>();
      T::YAMLFields(f);
      return f;
    }();
    return fields;
  }

 private:
  std::string name_;
  std::vector<Field> fields_;
};

// Decodes `n` (a document or any node) into `out`. Problems of type and
// unknown keys are collected and decoding goes on; they come back together
// as one error with TypeErrors. A hook's own error, a recursive alias or
// excessive alias expansion end the decoding with that error. An empty
// document leaves `out` as it was.
template <class T>
Status Decode(const Node& n, T& out, DecodeOptions options = {}) {
  detail::DecodeState st(options);
  Status s = Codec<T>::Decode(st, n, out);
  if (!s) return s;
  if (!st.errors.empty()) return Fail(MakeTypeErrors(std::move(st.errors)));
  return {};
}

// Decoding with unknown keys refused.
template <class T>
Status DecodeStrict(const Node& n, T& out) {
  return Decode(n, out, DecodeOptions{.known_fields = true});
}

// The node that writes `v` (a mapping of the declared keys for a record).
template <class T>
NodePtr Encode(const T& v) {
  return Codec<T>::Encode(v);
}

// Whether the writer counts `v` as empty.
template <class T>
bool IsZero(const T& v) {
  return Codec<T>::IsZero(v);
}

// ---- implementation ----

namespace detail {

Status DecodeString(DecodeState& st, const Node& n, std::string& out);
Status DecodeBool(DecodeState& st, const Node& n, bool& out);
// Integers within [min, max]; `type` is the Go name for messages.
Status DecodeInt(DecodeState& st, const Node& n, int64_t min, uint64_t max, std::string_view type,
                 bool is_unsigned, uint64_t& bits);
Status DecodeFloat(DecodeState& st, const Node& n, double& out);
NodePtr EncodeFloat(double v);

// Runs `body` on the node behind aliases, or does what null asks.
template <class Body, class OnNull>
Status WithValue(DecodeState& st, const Node& n, Body body, OnNull on_null) {
  if (Status s = st.Step(); !s) return s;
  int pushed = 0;
  auto target = Deref(st, n, pushed);
  if (!target) return Fail(target.error());
  Status s;
  st.good = true;
  if (*target == nullptr) {
    // An empty document.
  } else if ((*target)->IsNull()) {
    st.good = false;
    on_null();
  } else {
    s = body(**target);
  }
  Undo(st, pushed);
  return s;
}

// Reports duplicate keys of a mapping; says whether there were any.
bool DuplicateKeys(DecodeState& st, const Node& m);

// Calls `each(key text, key node, value node)` for the pairs of mapping `m`,
// then for those of its merged mappings (<<) whose keys were not set.
Status ForPairs(DecodeState& st, const Node& m,
                const std::function<Status(const std::string&, const Node&, const Node&)>& each);

template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_integral_v<T>) {
    std::string base = std::is_unsigned_v<T> ? "uint" : "int";
    if constexpr (std::is_same_v<T, int>) return "int";
    return base + std::to_string(sizeof(T) * 8);
  } else {
    return DemangledName(typeid(T).name());
  }
}

}  // namespace detail

namespace detail {

template <class T>
Status DecodeRecord(DecodeState& st, const Node& n, T& out) {
  return WithValue(
      st, n,
      [&](const Node& v) -> Status {
        const Fields<T>& fields = Fields<T>::Get();
        if (v.kind != Kind::kMapping) {
          st.TypeError(v, fields.name());
          return {};
        }
        if (DuplicateKeys(st, v)) {
          st.good = false;
          return {};
        }
        Status s = ForPairs(st, v, [&](const std::string& key, const Node& k, const Node& value) -> Status {
          if (const auto* f = fields.Find(key)) return f->decode(st, value, out);
          if (st.options.known_fields) {
            st.errors.push_back("line " + std::to_string(k.line) + ": field " + key + " not found in type " +
                                fields.name());
          }
          return {};
        });
        st.good = true;
        return s;
      },
      [] {});
}

template <class T>
NodePtr EncodeRecord(const T& v) {
  NodePtr m = NewMapping();
  for (const auto& f : Fields<T>::Get().list()) {
    if (f.omit_empty && f.is_zero(v)) continue;
    NodePtr value = f.encode(v);
    if (f.flow && (value->kind == Kind::kSequence || value->kind == Kind::kMapping)) value->style |= kFlowStyle;
    AppendPair(*m, NewString(f.key), std::move(value));
  }
  return m;
}

template <class T>
bool RecordIsZero(const T& v) {
  for (const auto& f : Fields<T>::Get().list()) {
    if (!f.is_zero(v)) return false;
  }
  return true;
}

}  // namespace detail

// Decodes `n` into record `out` by its declared keys alone, without its
// own reading hook: what a hook calls to read the mapping form of itself.
template <class T>
Status DecodeFields(const Node& n, T& out, DecodeOptions options = {}) {
  detail::DecodeState st(options);
  Status s = detail::DecodeRecord(st, n, out);
  if (!s) return s;
  if (!st.errors.empty()) return Fail(MakeTypeErrors(std::move(st.errors)));
  return {};
}

// Records: a mapping of the declared keys.
template <class T>
struct Codec<T, std::enable_if_t<detail::IsRecord<T> && !detail::HasUnmarshal<T>>> {
  static Status Decode(detail::DecodeState& st, const Node& n, T& out) { return detail::DecodeRecord(st, n, out); }
  static NodePtr Encode(const T& v) {
    if constexpr (detail::HasMarshal<T>) {
      return v.MarshalYAML();
    } else {
      return detail::EncodeRecord(v);
    }
  }
  static bool IsZero(const T& v) {
    if constexpr (detail::HasIsZero<T>) {
      return v.IsZero();
    } else {
      return detail::RecordIsZero(v);
    }
  }
};

// Types with their own reading hook.
template <class T>
struct Codec<T, std::enable_if_t<detail::HasUnmarshal<T>>> {
  static Status Decode(detail::DecodeState& st, const Node& n, T& out) {
    return detail::WithValue(
        st, n, [&](const Node& v) { return detail::CallHook(st, out.UnmarshalYAML(v)); }, [] {});
  }
  static NodePtr Encode(const T& v) {
    if constexpr (detail::HasMarshal<T>) {
      return v.MarshalYAML();
    } else if constexpr (detail::IsRecord<T>) {
      return detail::EncodeRecord(v);
    } else {
      // A type that only reads itself is written as null; give it a
      // MarshalYAML to write it.
      return NewNull();
    }
  }
  static bool IsZero(const T& v) {
    if constexpr (detail::HasIsZero<T>) {
      return v.IsZero();
    } else if constexpr (detail::IsRecord<T>) {
      return detail::RecordIsZero(v);
    } else if constexpr (requires { v == T{}; }) {
      return v == T{};
    } else {
      return false;
    }
  }
};

template <>
struct Codec<std::string> {
  static Status Decode(detail::DecodeState& st, const Node& n, std::string& out) {
    return detail::DecodeString(st, n, out);
  }
  static NodePtr Encode(const std::string& v) { return NewString(v); }
  static bool IsZero(const std::string& v) { return v.empty(); }
};

template <>
struct Codec<bool> {
  static Status Decode(detail::DecodeState& st, const Node& n, bool& out) { return detail::DecodeBool(st, n, out); }
  static NodePtr Encode(bool v) { return NewBool(v); }
  static bool IsZero(bool v) { return !v; }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Status Decode(detail::DecodeState& st, const Node& n, T& out) {
    uint64_t bits = 0;
    bool ok = false;
    Status s = detail::WithValue(
        st, n,
        [&](const Node& v) -> Status {
          size_t before = st.errors.size();
          Status r = detail::DecodeInt(st, v, static_cast<int64_t>(std::numeric_limits<T>::min()),
                                       static_cast<uint64_t>(std::numeric_limits<T>::max()),
                                       detail::TypeName<T>(), std::is_unsigned_v<T>, bits);
          ok = r && st.errors.size() == before;
          return r;
        },
        [] {});
    if (ok) out = static_cast<T>(bits);
    return s;
  }
  static NodePtr Encode(T v) {
    if constexpr (std::is_unsigned_v<T>) {
      return NewScalar(std::to_string(static_cast<uint64_t>(v)), kIntTag);
    } else {
      return NewInt(static_cast<int64_t>(v));
    }
  }
  static bool IsZero(T v) { return v == 0; }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static Status Decode(detail::DecodeState& st, const Node& n, T& out) {
    double d = 0;
    bool ok = false;
    Status s = detail::WithValue(
        st, n,
        [&](const Node& v) -> Status {
          size_t before = st.errors.size();
          Status r = detail::DecodeFloat(st, v, d);
          ok = r && st.errors.size() == before;
          return r;
        },
        [] {});
    if (ok) out = static_cast<T>(d);
    return s;
  }
  static NodePtr Encode(T v) { return detail::EncodeFloat(v); }
  static bool IsZero(T v) { return v == 0; }
};

template <class T>
struct Codec<std::vector<T>> {
  static Status Decode(detail::DecodeState& st, const Node& n, std::vector<T>& out) {
    return detail::WithValue(
        st, n,
        [&](const Node& v) -> Status {
          if (v.kind != Kind::kSequence) {
            st.TypeError(v, "[]" + detail::TypeName<T>());
            return {};
          }
          std::vector<T> items;
          items.reserve(v.content.size());
          for (const auto& item : v.content) {
            T e{};
            if (Status s = Codec<T>::Decode(st, *item, e); !s) return s;
            if (st.good) items.push_back(std::move(e));
          }
          out = std::move(items);
          st.good = true;
          return {};
        },
        [&] {
          out.clear();
          st.good = true;
        });
  }
  static NodePtr Encode(const std::vector<T>& v) {
    NodePtr s = NewSequence();
    for (const auto& e : v) s->content.push_back(Codec<T>::Encode(e));
    return s;
  }
  static bool IsZero(const std::vector<T>& v) { return v.empty(); }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static Status Decode(detail::DecodeState& st, const Node& n, std::map<std::string, T>& out) {
    return detail::WithValue(
        st, n,
        [&](const Node& v) -> Status {
          if (v.kind != Kind::kMapping) {
            st.TypeError(v, "map[string]" + detail::TypeName<T>());
            return {};
          }
          if (detail::DuplicateKeys(st, v)) {
            st.good = false;
            return {};
          }
          Status s = detail::ForPairs(st, v, [&](const std::string& key, const Node&, const Node& value) -> Status {
            T e{};
            if (Status s = Codec<T>::Decode(st, value, e); !s) return s;
            if (st.good || value.IsNull()) out[key] = std::move(e);
            return {};
          });
          st.good = true;
          return s;
        },
        [&] {
          out.clear();
          st.good = true;
        });
  }
  static NodePtr Encode(const std::map<std::string, T>& v) {
    NodePtr m = NewMapping();
    for (const auto& [k, e] : v) AppendPair(*m, NewString(k), Codec<T>::Encode(e));
    return m;
  }
  static bool IsZero(const std::map<std::string, T>& v) { return v.empty(); }
};

template <class T>
struct Codec<std::optional<T>> {
  static Status Decode(detail::DecodeState& st, const Node& n, std::optional<T>& out) {
    return detail::WithValue(
        st, n,
        [&](const Node& v) -> Status {
          if (!out) out.emplace();
          return Codec<T>::Decode(st, v, *out);
        },
        [&] {
          out.reset();
          st.good = true;
        });
  }
  static NodePtr Encode(const std::optional<T>& v) { return v ? Codec<T>::Encode(*v) : NewNull(); }
  static bool IsZero(const std::optional<T>& v) { return !v.has_value(); }
};

template <class T>
struct Codec<Given<T>> {
  static Status Decode(detail::DecodeState& st, const Node& n, Given<T>& out) {
    return detail::WithValue(
        st, n,
        [&](const Node& v) -> Status {
          out.presence = Presence::kGiven;
          return Codec<T>::Decode(st, v, out.value);
        },
        [&] {
          out.presence = Presence::kNull;
          out.value = T{};
          st.good = true;
        });
  }
  static NodePtr Encode(const Given<T>& v) { return v.given() ? Codec<T>::Encode(v.value) : NewNull(); }
  static bool IsZero(const Given<T>& v) { return !v.given(); }
};

namespace detail {
// A copy of `n` that stands alone: an alias to a node outside it becomes a
// copy of that node (counted as alias expansion).
Result<NodePtr> Detached(DecodeState& st, const Node& n);
}  // namespace detail

// A subtree kept as it is (with its lines and comments).
template <>
struct Codec<NodePtr> {
  static Status Decode(detail::DecodeState& st, const Node& n, NodePtr& out) {
    const Node* from = n.kind == Kind::kDocument ? n.Top() : &n;
    if (from == nullptr) {
      out = nullptr;
      return {};
    }
    auto copy = detail::Detached(st, *from);
    if (!copy) return Fail(copy.error());
    out = std::move(*copy);
    return {};
  }
  static NodePtr Encode(const NodePtr& v) { return v ? v->Clone() : NewNull(); }
  static bool IsZero(const NodePtr& v) { return v == nullptr; }
};

}  // namespace mw::yaml
