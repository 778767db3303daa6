// HTTP header fields: a multimap keyed by canonical field names, as Go's
// http.Header keeps them ("content-type" is stored as "Content-Type").
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace mw::http {

// The canonical form of a field name: the first letter and every letter after
// a dash upper case, the rest lower case. A name holding a space or a byte
// that is not a token character is returned unchanged.
std::string CanonicalKey(std::string_view name);

// Whether a field value may be sent: no CR, LF or NUL (they would split the
// header or smuggle another one).
bool ValidHeaderValue(std::string_view value);
// Whether a name is a valid field name (an RFC 7230 token).
bool ValidHeaderName(std::string_view name);

class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;

  // The first value of the field, or "" when it is absent.
  std::string Get(std::string_view name) const;
  // Every value of the field in order; empty when absent.
  const std::vector<std::string>& Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces the field's values with one value.
  void Set(std::string_view name, std::string value);
  // Appends a value to the field.
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);

  const Map& All() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  Map fields_;
};

}  // namespace mw::http
