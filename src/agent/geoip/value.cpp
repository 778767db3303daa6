// Decoded database values: map building, key look-ups and numeric readings.
#include "agent/geoip/value.h"

#include <algorithm>

namespace mw::agent::geoip {

DataValue DataValue::FromMap(Map m) {
  // Stable, so that among equal keys the last decoded stays last and wins.
  std::stable_sort(m.begin(), m.end(),
                   [](const MapEntry& a, const MapEntry& b) { return a.key < b.key; });
  Map out;
  out.reserve(m.size());
  for (auto& e : m) {
    // Equal keys are neighbours after the sort, so looking at the last kept entry is enough.
    // Entries a=1, b=2, a=3 sort to a=1, a=3, b=2 and leave a=3, b=2.
    if (!out.empty() && out.back().key == e.key) {
      out.back().value = std::move(e.value);
    } else {
      out.push_back(std::move(e));
    }
  }
  // The index has to agree with the position of kMap in Kind, because kind() is a plain cast of
  // the variant's index.
  return DataValue(V(std::in_place_index<6>, std::move(out)));
}

const DataValue* DataValue::Find(std::string_view key) const {
  const Map* m = AsMap();
  if (m == nullptr) return nullptr;
  auto it = std::lower_bound(m->begin(), m->end(), key,
                             [](const MapEntry& e, std::string_view k) { return e.key < k; });
  // The search relies on the order FromMap leaves and stops at the first key not less than the
  // wanted one, which may be a different key.
  if (it == m->end() || it->key != key) return nullptr;
  return &it->value;
}

const DataValue* DataValue::Path(std::initializer_list<std::string_view> keys) const {
  const DataValue* v = this;
  for (std::string_view k : keys) {
    // Find gives null on anything but a map, so a path that runs into a text or number ends here.
    // An empty path yields this value itself.
    v = v->Find(k);
    if (v == nullptr) return nullptr;
  }
  return v;
}

std::string_view DataValue::TextAt(std::initializer_list<std::string_view> keys) const {
  const DataValue* v = Path(keys);
  if (v == nullptr) return {};
  const std::string* s = v->AsText();
  // The view points into this value's own string and must not outlive it.
  return s == nullptr ? std::string_view() : std::string_view(*s);
}

bool operator==(const DataValue& a, const DataValue& b) { return a.v_ == b.v_; }

uint64_t asUint(const DataValue& v) {
  if (const uint64_t* u = v.AsUint64()) return *u;
  // As a conversion of the signed number: -1 reads as the largest value.
  if (const int32_t* i = v.AsInt32()) return static_cast<uint64_t>(static_cast<int64_t>(*i));
  return 0;
}

double asFloat(const DataValue& v) {
  if (const double* d = v.AsDouble()) return *d;
  if (const uint64_t* u = v.AsUint64()) return static_cast<double>(*u);
  if (const float* f = v.AsFloat32()) return *f;
  return 0;
}

}  // namespace mw::agent::geoip
