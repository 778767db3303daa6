// Header fields with Go's canonical names.
#include "http/header.h"

namespace mw::http {

namespace {

// Stores and looks up header fields under one canonical spelling, so that names differing only in
// case meet in the same map entry. Each lookup and change passes its name through CanonicalKey
// first. The name and value checks stand apart: Set and Add don't call them, so a caller that
// needs them must do so itself.
bool IsTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*':
    case '+': case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

bool ValidHeaderValue(std::string_view value) {
  // An empty value passes, and so do tabs and bytes above ASCII.
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

std::string CanonicalKey(std::string_view name) {
  // Checked in full before any change, so a name such as "a b" comes back whole rather than half
  // converted.
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Decides the case of the next letter: "x-REQUEST-id" becomes "X-Request-Id".
    upper = c == '-';
  }
  return out;
}

std::string Header::Get(std::string_view name) const {
  auto it = fields_.find(CanonicalKey(name));
  if (it == fields_.end() || it->second.empty()) return "";
  return it->second.front();
}

const std::vector<std::string>& Header::Values(std::string_view name) const {
  // Shared by all misses, so the returned reference stays valid without adding an entry to the
  // map.
  static const std::vector<std::string> kNone;
  auto it = fields_.find(CanonicalKey(name));
  return it == fields_.end() ? kNone : it->second;
}

bool Header::Has(std::string_view name) const { return fields_.contains(CanonicalKey(name)); }

void Header::Set(std::string_view name, std::string value) {
  fields_[CanonicalKey(name)] = {std::move(value)};
}

void Header::Add(std::string_view name, std::string value) {
  fields_[CanonicalKey(name)].push_back(std::move(value));
}

void Header::Del(std::string_view name) { fields_.erase(CanonicalKey(name)); }

}  // namespace mw::http
