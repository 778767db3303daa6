// Loading the configuration directory (controller.yaml, agents/, lists/ and
// the rule library laid over the shipped one) into one immutable snapshot.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config/problems.h"
#include "base/error.h"
#include "config/fleet.h"
#include "config/library.h"

namespace mw::config {

// Loads the configuration directory `dir` into a new Fleet: the rule
// library (shipped library at LibraryDir() plus the tree's own files),
// controller.yaml (missing: every default), one declaration per
// agents/*.yaml|*.yml and one list per lists/*.yaml|*.yml, defaulted,
// folded, validated and, when all of that found nothing, assembled once per
// declaration as a trial.
//
// Returns the snapshot, fully built and never changed afterwards, so it can
// be read by any number of threads and swapped whole; `feed_file` (may be
// empty) becomes its FeedFile hook, installed after the trial assembly.
// Otherwise returns an error whose text is every problem, one per line
// ("file:line: message"), and whose detail, err.As<agent::config::Errors>(),
// is the list itself, sorted stably by file then line. Never both.
// Loads share nothing but the library directory and may run concurrently.
Result<std::shared_ptr<const Fleet>> Load(std::string_view dir, FeedFileFunc feed_file = {});

// The pieces of Load, exposed for the loader's tests and the editors'
// round trips.

// Decodes the first YAML document of `data` into `out`, refusing keys the
// record lacks; a second document is the error "line %d: one document per
// file". Empty input is no error and leaves `out` as it was.
struct Decoded {
  int line = 0;              // the document's top node (first key of a mapping); 0 when empty
  std::optional<Error> err;  // the reader's error, type errors as yaml::TypeErrors
};
Decoded decodeStrict(std::string_view data, Controller& out);
Decoded decodeStrict(std::string_view data, Agent& out);

// Appends the reader's problem of the file at `path` to `errs`: one error
// per type problem, or one for any other error, each with no line and its
// text rewritten for people (rewriteYAMLMsg). Nothing for no error.
void appendYAMLError(agent::config::Errors& errs, const std::string& path,
                     const std::optional<Error>& err);

// The paths of root/folder/*.yaml and *.yml, sorted as texts (a.yaml
// before a.yml). A missing folder gives none; a listing failure appends
// one error at root/folder and gives none.
std::vector<std::string> listYAML(const std::string& root, std::string_view folder,
                                  agent::config::Errors& errs);

// Sets the Line of each non-null rule override of `a` to the line of its
// key under the top-level rules mapping of `data`. Quietly does nothing
// when the bytes do not parse or hold no mapping.
void stampOverrideLines(std::string_view data, Agent& a);

}  // namespace mw::config
