// Regular expressions of the rule language: RE2 syntax with named groups
// written (?P<name>...), refusing what the agents' Go regexp refuses, with
// Go's error texts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace re2 {
class RE2;
}

namespace mw::agent::config {

// A compiled expression; cheap to copy (the program is shared and never
// changes).
class Regexp {
 public:
  // Compiles `pattern`, or returns the program already compiled for the same
  // text (safe from any thread). Errors read as Go's: "error parsing regexp: missing
  // closing ): `(a`"; "\C" (a single byte), which RE2 accepts, is refused as
  // an invalid escape sequence.
  static Result<Regexp> Compile(std::string_view pattern);
  // Compiles `pattern` for one use, outside the cache, with RE2's program
  // memory capped at max_mem bytes; a larger program is refused as
  // "expression too large".
  static Result<Regexp> CompileCapped(std::string_view pattern, int64_t max_mem);

  // Whether the expression matches somewhere in s.
  bool MatchString(std::string_view s) const;
  // The whole match and each group's text (absent groups are empty), or
  // none when it does not match. The views point into s.
  std::optional<std::vector<std::string_view>> FindSubmatch(std::string_view s) const;
  // The same into out (resized to the groups plus one), reusing its room;
  // whether it matched. A group that took no part has a null data().
  bool FindSubmatchInto(std::string_view s, std::vector<std::string_view>& out) const;
  // Go's SubexpNames: one entry per group plus the whole match first, the
  // name of each named group and "" for unnamed ones.
  std::vector<std::string> SubexpNames() const;
  // The number of capture groups.
  int NumSubexp() const;
  // RE2's measure of the compiled program: matching costs up to this many
  // steps per byte of text.
  int ProgramSize() const;
  // The source text.
  const std::string& String() const { return source_; }

 private:
  // Compile without the cache of compiled expressions.
  static Result<Regexp> compile(std::string_view pattern, int64_t max_mem = 0);

  std::shared_ptr<const re2::RE2> re_;
  std::string source_;
};

// Go's regexp.QuoteMeta: every character that is special in an expression
// preceded by a backslash.
std::string QuoteMeta(std::string_view s);

}  // namespace mw::agent::config
