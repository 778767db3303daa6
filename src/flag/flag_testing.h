// Flag sets shared by this module's tests: the same sets as
// tools/flagoracle defines, so that Go's answers can be compared.
#pragma once

#include <memory>
#include <string>

#include "flag/flag.h"

namespace mw::flag::testing {

// Builds a set chosen by its name, which also heads its usage text. An unknown name gives a set
// without flags. The definers' pointers are dropped, so callers reach values through Lookup.
inline std::unique_ptr<FlagSet> Build(const std::string& set) {
  auto fs = std::make_unique<FlagSet>(set);
  using namespace std::chrono_literals;
  if (set == "moatwarden-controller") {
    fs->Bool("version", false, "print version information and exit");
    fs->String("config", "/etc/moatwarden/controller", "configuration directory");
    fs->Bool("t", false, "validate the configuration, every agent's assembly included, and exit");
    fs->String(
        "convert", "",
        "rewrite the tree under -config, written in the 0.0.x format, into this new directory (the "
        "source is left alone) and exit");
  } else if (set == "init") {
    fs->Bool("q", false, "say nothing unless something goes wrong");
  } else if (set == "kitchen") {
    fs->Bool("a", false, "a switch");
    fs->Bool("on", true, "a switch that is on");
    fs->Int("n", 0, "one letter, a number");
    fs->Int("count", 3, "how many");
    fs->Duration("d", timeutil::Duration{0}, "one letter, a duration");
    // A default other than zero, so it is printed, in the form DurationString gives.
    fs->Duration("wait", 90min, "how long");
    fs->String("s", "", "one letter, a text");
    fs->String("name", "x\"y\tz", "a text with a default to quote");
    fs->String("path", "", "read from `file` there");
    // The quoted word counts as a type name, so the line reaches "  -b word" and the help moves
    // below it, unlike that of -a.
    fs->Bool("b", false, "a `word` for a switch");
    fs->String("multi", "", "line one\nline two");
    // An unpaired back quote, which UnquoteUsage leaves in the help.
    fs->String("tick", "", "only one ` back quote");
  } else if (set.empty()) {
    fs->Bool("x", false, "unnamed set");
  }
  return fs;
}

}  // namespace mw::flag::testing
