// Reading a rule-language tree from disk into one Config, laid over the
// shipped rule library, with every problem of every file collected.
#pragma once

#include <string>
#include <string_view>
#include <memory>
#include <optional>
#include <vector>

#include "agent/config/config.h"
#include "base/error.h"

namespace mw::agent::config {

// The directory of the shipped rule library ("/usr/share/moatwarden-agent"
// until set). Safe to read from any thread.
std::string LibraryDir();
// Sets the library directory. Set it before the first load; a process that
// sets it always sets the same value.
void SetLibraryDir(std::string dir);

// Loads the tree at `dir`. With `enrolled` (a directory, empty for a local
// tree) the rule files come from that directory alone; a non-empty `state`
// overrides agent.yaml's ("test" reads as "detect-only"). Returns the
// complete Config (defaults applied, validated, with its notes), or an
// error whose detail (As<Errors>()) lists every problem found, sorted by
// file and line. Keeps nothing between calls: loads may run concurrently.
Result<Config> load(const std::string& dir, const std::string& enrolled = "", const std::string& state = "");

// A file of a tree given by its path and bytes.
struct TreeFile {
  std::string path;
  std::string data;
};

// What load() of a tree reports about the tree's own inputs that nothing
// else reads: agent.yaml's log inputs and the exemption files (given in the
// order load reads them), in the order load reports them. Nothing when
// agent.yaml does not decode cleanly (the caller then loads the whole tree).
std::optional<Errors> loadInputs(const TreeFile& agent_yaml, const std::vector<TreeFile>& exemption_files);

// Turns the regular expressions written inside rules' match entries into
// parsers named "<rule>#<n>" and points those entries at them.
std::vector<std::shared_ptr<Parser>> inlineParsers(const std::vector<std::shared_ptr<Rule>>& rules);

// The reader's message for a file: without a leading "yaml: ", and its
// unknown-field wording as `unknown key "name"`.
std::string rewriteYAMLMsg(std::string_view msg);

}  // namespace mw::agent::config
