// The decoded form of one value of a geo database's data section, and the
// two numeric readings the resolver and the AS index share.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace mw::agent::geoip {

class DataValue;

// One entry of a decoded map.
struct MapEntry;

// A decoded value: null, text, 64-bit float, bytes, unsigned 64-bit integer,
// signed 32-bit integer, map, list, boolean or 32-bit float. Every decode
// builds its maps and lists afresh; the caller owns them.
class DataValue {
 public:
  enum class Kind { kNull, kText, kDouble, kBytes, kUint, kInt32, kMap, kList, kBool, kFloat };
  using Bytes = std::vector<uint8_t>;
  // Sorted by key, keys unique.
  using Map = std::vector<MapEntry>;
  using List = std::vector<DataValue>;

  DataValue() = default;
  static DataValue Text(std::string s) { return DataValue(std::move(s)); }
  static DataValue Double(double d) { return DataValue(V(std::in_place_index<2>, d)); }
  static DataValue FromBytes(Bytes b) { return DataValue(V(std::in_place_index<3>, std::move(b))); }
  static DataValue Uint(uint64_t u) { return DataValue(V(std::in_place_index<4>, u)); }
  static DataValue Int32(int32_t i) { return DataValue(V(std::in_place_index<5>, i)); }
  // Takes entries in any order; of equal keys the last one stays.
  static DataValue FromMap(Map m);
  static DataValue FromList(List l) { return DataValue(V(std::in_place_index<7>, std::move(l))); }
  static DataValue Bool(bool b) { return DataValue(V(std::in_place_index<8>, b)); }
  static DataValue Float(float f) { return DataValue(V(std::in_place_index<9>, f)); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }

  // Each returns null when the value is of another kind.
  const std::string* AsText() const { return std::get_if<1>(&v_); }
  std::string* MutableText() { return std::get_if<1>(&v_); }
  const double* AsDouble() const { return std::get_if<2>(&v_); }
  const Bytes* AsBytes() const { return std::get_if<3>(&v_); }
  const uint64_t* AsUint64() const { return std::get_if<4>(&v_); }
  const int32_t* AsInt32() const { return std::get_if<5>(&v_); }
  const Map* AsMap() const { return std::get_if<6>(&v_); }
  const List* AsList() const { return std::get_if<7>(&v_); }
  const bool* AsBool() const { return std::get_if<8>(&v_); }
  const float* AsFloat32() const { return std::get_if<9>(&v_); }

  // The entry of a map under key; null when this is no map or has no such key.
  const DataValue* Find(std::string_view key) const;
  // Find along a path of keys: Path({"country", "iso_code"}).
  const DataValue* Path(std::initializer_list<std::string_view> keys) const;
  // The text under a path, or "" when it is missing or not a text.
  std::string_view TextAt(std::initializer_list<std::string_view> keys) const;

  friend bool operator==(const DataValue& a, const DataValue& b);

 private:
  using V = std::variant<std::monostate, std::string, double, Bytes, uint64_t, int32_t, Map, List,
                         bool, float>;
  explicit DataValue(std::string s) : v_(std::in_place_index<1>, std::move(s)) {}
  explicit DataValue(V v) : v_(std::move(v)) {}

  V v_;
};

struct MapEntry {
  std::string key;
  DataValue value;
  friend bool operator==(const MapEntry&, const MapEntry&) = default;
};

// An unsigned integer or a signed 32-bit integer as an unsigned number;
// anything else, null included, gives 0.
uint64_t asUint(const DataValue& v);
// An unsigned integer, a 64-bit or a 32-bit float as a 64-bit float;
// anything else gives 0.
double asFloat(const DataValue& v);

}  // namespace mw::agent::geoip
