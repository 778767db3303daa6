// Printing and ordering of load problems.
#include "agent/config/problems.h"

#include <algorithm>

#include "base/format.h"

namespace mw::agent::config {

std::string Error::String() const {
  // Any line below 1 selects the form without a number, so {"a.yaml", 0, "bad"} prints "a.yaml:
  // bad" and never "a.yaml:0: bad".
  if (Line < 1) return Sprintf("%s: %s", File, Msg);
  return Sprintf("%s:%d: %s", File, Line, Msg);
}

std::string Errors::String() const {
  std::string out;
  for (size_t i = 0; i < size(); ++i) {
    if (i > 0) out += '\n';
    out += (*this)[i].String();
  }
  return out;
}

void Errors::sorted() {
  // Comparing File first groups each file's problems together. Msg takes no part, so stability
  // alone decides ties.
  std::stable_sort(begin(), end(), [](const Error& a, const Error& b) {
    if (a.File != b.File) return a.File < b.File;
    return a.Line < b.Line;
  });
}

mw::Error Errors::ToError() const {
  mw::Error e(String());
  // The detail is a copy taken now, so sort before calling.
  e.WithDetail(*this);
  return e;
}

std::string Note::String() const {
  if (File.empty()) return Msg;
  if (Line < 1) return Sprintf("%s: %s", File, Msg);
  return Sprintf("%s:%d: %s", File, Line, Msg);
}

}  // namespace mw::agent::config
