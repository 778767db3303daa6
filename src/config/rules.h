// Which library rules a machine runs, what each resolves to on it (level,
// thresholds, state, ban), and the copy of each rule file it receives.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/config/config.h"
#include "config/fleet.h"
#include "yaml/node.h"

namespace mw::config {

// One library rule as one machine runs it.
struct RuleOn {
  std::shared_ptr<const agent::config::Rule> Rule{};
  std::vector<std::string> Packs{};  // the machine's packs that list it, in declaration order
  bool Added = false;                // only an override names it
};

// What a rule resolves to on one machine.
struct Resolution {
  std::vector<agent::config::Threshold> Thresholds{};
  std::string State{};
  std::string Ban{};
  std::vector<std::string> Reasons{};  // in the order they were found
};

// A rule file written for one machine.
struct RenderedRule {
  std::string Bytes{};
  std::string Reasons{};  // why it differs from the library's, joined with ", "; "" when it does not
};

// The pair `threshold: <text>` for one threshold, or `threshold: [a, b]`
// (a flow sequence) for several; every scalar a plain text.
std::pair<yaml::NodePtr, yaml::NodePtr> thresholdsNode(const std::vector<agent::config::Threshold>& t);

// Drops every pair of mapping `m` whose key is in `drop` and puts `pairs`
// where the first dropped pair stood (at the end when none was), the first
// new key taking the dropped key's head comment. `m` must be a mapping.
void replaceKeys(yaml::Node& m, const std::vector<std::string_view>& drop,
                 std::vector<std::pair<yaml::NodePtr, yaml::NodePtr>> pairs);

// The text form of each threshold ("5/10m"), joined with ", ".
std::string formatThresholds(const std::vector<agent::config::Threshold>& t);

}  // namespace mw::config
