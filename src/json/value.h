// A parsed JSON value: what the reader produces and what a handler can hold
// when a body's shape is open. Numbers keep their literal text so nothing is
// lost before a caller decides on a type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace mw::json {

class Value {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  using Array = std::vector<Value>;
  // Members in document order; a key may repeat.
  using Object = std::vector<std::pair<std::string, Value>>;

  Value() = default;  // null
  static Value Bool(bool b);
  // `literal` must be a JSON number ("-1.5e3"); the caller guarantees it.
  static Value Number(std::string literal);
  static Value String(std::string s);
  static Value MakeArray(Array a = {});
  static Value MakeObject(Object o = {});

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  bool IsBool() const { return kind_ == Kind::kBool; }
  bool IsNumber() const { return kind_ == Kind::kNumber; }
  bool IsString() const { return kind_ == Kind::kString; }
  bool IsArray() const { return kind_ == Kind::kArray; }
  bool IsObject() const { return kind_ == Kind::kObject; }

  // The boolean; false unless IsBool.
  bool bool_value() const { return bool_; }
  // The text of a string, or the literal of a number; "" otherwise.
  const std::string& text() const { return text_; }
  // The elements or members; empty unless IsArray / IsObject.
  const Array& array() const { return array_; }
  const Object& object() const { return object_; }
  Array& mutable_array() { return array_; }
  Object& mutable_object() { return object_; }

  // The value of the last member named key (as Go keeps the last of
  // repeated keys), or null when absent or when this is not an object.
  const Value* Find(std::string_view key) const;

  // "null", "bool", "number", "string", "array" or "object", the words Go
  // uses in its type errors.
  std::string_view KindName() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  std::string text_;
  Array array_;
  Object object_;
};

// A field that tells absence, null and a value apart: what a request body
// held for it, or what a reply writes (null unless present).
template <class T>
class Optional {
 public:
  enum class State { kAbsent, kNull, kPresent };

  Optional() = default;
  Optional(T v) : state_(State::kPresent), value_(std::move(v)) {}

  State state() const { return state_; }
  bool absent() const { return state_ == State::kAbsent; }
  bool is_null() const { return state_ == State::kNull; }
  bool present() const { return state_ == State::kPresent; }
  // The value; default-constructed unless present.
  const T& value() const { return value_; }
  T& value() { return value_; }

  void SetNull() {
    state_ = State::kNull;
    value_ = T{};
  }
  // Marks the field present and returns its value to fill.
  T& Emplace() {
    state_ = State::kPresent;
    return value_;
  }

 private:
  State state_ = State::kAbsent;
  T value_{};
};

}  // namespace mw::json
