// Test helpers shared by the yaml tests: a printout of node trees in the
// format of testdata/yamlv3dump.go, and a runner for that Go oracle.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "yaml/node.h"

namespace mw::yaml::testing {

// The tree in the oracle's format, one node a line.
std::string Dump(const Node& n);

// The trees of every document of `input` as Dump prints them, documents of
// comments only left out (yaml.v3 reports none for them); "ERR: message"
// after the last one read when the input is refused.
std::string DumpAll(const std::string& input);

// Runs the Go oracle in `mode` on `input`; none when Go or yaml.v3 is not
// installed.
std::optional<std::string> RunOracle(const std::string& mode, const std::string& input);

// The oracle's answers in `mode` for many inputs at once, in their order.
std::optional<std::vector<std::string>> RunOracleBatch(const std::string& mode,
                                                       const std::vector<std::string>& inputs);

}  // namespace mw::yaml::testing
