// The problems a rule-language load finds: errors, which refuse a tree, and
// notes, which never do. Both point at a file and, where known, a line.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace mw::agent::config {

// One problem. Line 0 (or below) means the file as a whole.
struct Error {
  std::string File;
  int Line = 0;
  std::string Msg;

  // "file:line: message", or "file: message" when Line is below 1.
  std::string String() const;
};

// Every problem of one load, itself usable as an error value.
struct Errors : std::vector<Error> {
  using std::vector<Error>::vector;

  // The text of each error in order, one per line (no final newline).
  std::string String() const;
  // Sorts stably by File (byte order), then Line; problems of one file and
  // line keep the order in which they were found.
  void sorted();
  // An error whose text is String() and whose detail (As<Errors>()) is
  // this list.
  mw::Error ToError() const;
};

// A notice or warning of a load.
struct Note {
  std::string Level;  // "notice" or "warning"
  std::string File;
  int Line = 0;
  std::string Msg;

  // The message alone when File is empty, "file: message" when Line is below
  // 1, else "file:line: message"; the level is not written.
  std::string String() const;
};

inline constexpr const char* kNotice = "notice";
inline constexpr const char* kWarning = "warning";

}  // namespace mw::agent::config
