// The JSON value type.
#include "json/value.h"

namespace mw::json {

// Each factory starts from a null Value and sets the kind and the one payload field it uses; the
// other fields keep their defaults, which lets equality compare them all without a switch.
Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.bool_ = b;
  return v;
}

Value Value::Number(std::string literal) {
  Value v;
  v.kind_ = Kind::kNumber;
  v.text_ = std::move(literal);
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::kString;
  v.text_ = std::move(s);
  return v;
}

Value Value::MakeArray(Array a) {
  Value v;
  v.kind_ = Kind::kArray;
  v.array_ = std::move(a);
  return v;
}

Value Value::MakeObject(Object o) {
  Value v;
  v.kind_ = Kind::kObject;
  v.object_ = std::move(o);
  return v;
}

const Value* Value::Find(std::string_view key) const {
  // Scanning from the back makes the last repeat win: in {"a":1,"a":2}, "a" finds 2. The pointer
  // refers into object_, so adding or removing members can invalidate it.
  for (auto it = object_.rbegin(); it != object_.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

std::string_view Value::KindName() const {
  switch (kind_) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "null";
}

bool operator==(const Value& a, const Value& b) {
  // Numbers compare as literal text, so 1 and 1.0 differ, and objects are equal only with members
  // in the same order.
  return a.kind_ == b.kind_ && a.bool_ == b.bool_ && a.text_ == b.text_ && a.array_ == b.array_ &&
         a.object_ == b.object_;
}

}  // namespace mw::json
