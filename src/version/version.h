// Version numbers of the controller and its agents, with one order and one
// feature test so that development builds are treated alike everywhere.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace mw::version {

struct Version {
  int64_t Major = 0;
  int64_t Minor = 0;
  int64_t Patch = 0;
  bool Dev = false;         // a build without a number; newer than every release
  int64_t Build = 0;        // the number after "~dev." or "-dev."; 0 when none
  bool Unnumbered = false;  // "~dev" or "-dev" without a number

  // Whether a controller or agent of this version has a feature that first
  // appeared in `feature`, in development builds from `feature_build` on.
  bool Knows(const Version& feature, int64_t feature_build) const;

  // "dev" for the placeholder, otherwise "major.minor.patch".
  std::string String() const;

  // Whether this version is older than other: placeholders are never older;
  // numbered versions compare by major, minor, patch (Build is ignored).
  bool OlderThan(const Version& other) const;
};

// Reads a version text: "", "dev" and "unknown" give the placeholder; an
// optional leading "v"; a suffix after "-", "+" or "~" is dropped, though a
// "~dev.N" or "-dev.N" in it sets Build.
Result<Version> Parse(std::string_view text);

}  // namespace mw::version
