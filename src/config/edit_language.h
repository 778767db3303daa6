// The console's changes to the rule library in the configuration tree:
// create, edit and delete of rules, parsers, policies, report presets and
// packs. Each is computed against the snapshot in force as a Change (the
// file, its bytes before and after) through the file's node tree, so
// comments, blank lines, key order and keys not named stay; with `write` it
// is carried out (writeChange), else only shown. Nothing reaches the disk
// before every check has passed; the caller reloads and reverts. A write
// that fails leaves the file as it was (files are replaced whole), so its
// error comes back alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/change.h"
#include "config/fleet.h"
#include "yaml/node.h"

namespace mw::config {

// ---- shared ----

// The folder of a new rule or parser: <root>/<kind>, or the subfolder `dir`
// of it. Error: "%q is not a directory name (lower-case letters, digits,
// dashes)".
Result<std::string> entityDir(std::string_view root, std::string_view kind, std::string_view dir);
// Whether the file comes with the package: its path begins with the shipped
// library directory (LibraryDir(); never when that is empty).
bool FromPackage(std::string_view path);
// The file an entity edit writes: the entity's own, which every edit has
// checked is not the package's.
std::string ownPath(const Fleet& fleet, std::string_view file);
// The path as the console shows it: relative to the tree when inside it
// (the root and a "/" cut off), else whole.
std::string shownPath(const Fleet& fleet, std::string_view path);
// A new entity file's document: a mapping of the one pair `kind: name`.
yaml::NodePtr newDoc(std::string_view kind, std::string_view name);
// A new entity file's bytes: the licence line the shipped files open with,
// then the document as every edited file is written (encode).
Result<std::string> encodeNew(const yaml::Node& doc);

// ---- rules ----

// One entry of a rule's parsers as the console sends it: a parser named
// (with a weight; 0 and 1 are the default) or a regex written in place.
struct ParserEntry {
  std::string Parser{};
  int Weight = 0;
  std::string Regex{};
  std::string Prefilter{};
  std::vector<std::string> PrefilterAny{};
};

// The rule fields a request may set; absent leaves a key alone, blank
// removes it (Threshold and Parsers cannot go), a value equal to the
// language's default removes it as well (Report "default", Count "address"
// or "ip", State "on", Share "yes").
struct RuleEdit {
  std::optional<std::string> Description{};
  std::optional<std::string> Category{};
  std::optional<std::string> Log{};
  std::optional<std::string> TimeField{};
  std::optional<std::string> TimeFormat{};
  std::optional<std::vector<ParserEntry>> Parsers{};
  std::optional<std::string> Threshold{};  // thresholds apart by commas
  std::optional<std::string> Ban{};
  std::optional<std::string> Notify{};
  std::optional<std::string> Report{};
  std::optional<std::string> Count{};
  std::optional<std::string> Distinct{};
  std::optional<std::string> Countries{};
  std::optional<std::string> ExceptCountries{};
  std::optional<std::string> ASNs{};
  std::optional<std::string> ExceptASNs{};
  std::optional<std::string> Targets{};
  std::optional<std::string> ExceptTargets{};
  std::optional<std::string> State{};
  std::optional<std::string> Share{};
};

// The `parsers` key and its value: one parser's bare name, or a block list
// of names, {parser, weight} flow mappings and regex mappings. Errors:
// "parsers is empty", "an entry names a parser or writes a regex", "entry
// %d names a parser and writes a regex — one or the other", "entry %d names
// no parser and writes no regex", "entry %d: a regex needs a prefilter —
// the literal every matching line contains", "entry %d: regex does not
// compile: %v".
Result<std::pair<yaml::NodePtr, yaml::NodePtr>> parsersNode(
    const std::vector<ParserEntry>& entries);
// Applies the edit to a rule document's mapping, field by field in a fixed
// order, stopping at the first refusal (the tree is then to be dropped).
Status applyRuleEdit(yaml::Node& m, const RuleEdit& edit);

// rules/[dir/]<name>.yaml, new.
Result<Change> CreateRule(const Fleet& fleet, std::string_view dir, std::string_view name,
                          const RuleEdit& edit, bool write);
Result<Change> EditRule(const Fleet& fleet, std::string_view name, const RuleEdit& edit,
                        bool write);
Result<Change> DeleteRule(const Fleet& fleet, std::string_view name, bool write);

// ---- parsers ----

// The parser fields a request may set (absent: untouched; an empty list of
// prefilter_any changes nothing).
struct ParserEdit {
  std::optional<std::string> Log{};
  std::optional<std::string> Prefilter{};
  std::optional<std::vector<std::string>> PrefilterAny{};
  std::optional<std::string> Regex{};
  std::optional<std::string> TimeField{};
  std::optional<std::string> TimeFormat{};
};

Status applyParserEdit(yaml::Node& m, const ParserEdit& edit);
// parsers/[dir/]<name>.yaml, new.
Result<Change> CreateParser(const Fleet& fleet, std::string_view dir, std::string_view name,
                            const ParserEdit& edit, bool write);
Result<Change> EditParser(const Fleet& fleet, std::string_view name, const ParserEdit& edit,
                          bool write);
Result<Change> DeleteParser(const Fleet& fleet, std::string_view name, bool write);

// ---- policies and report presets ----

struct PolicyEdit {
  std::optional<std::vector<std::string>> Durations{};
  std::optional<std::string> Ports{};  // all, service, or a list like 80, 443
  std::optional<std::string> Memory{};
  std::optional<std::string> Tighten{};
  std::optional<std::string> DurationStart{};
  std::optional<std::string> Reputation{};  // above/duration: 90/30d
};

Status applyPolicyEdit(yaml::Node& m, const PolicyEdit& edit);
// policies/<name>.yaml, new.
Result<Change> CreatePolicy(const Fleet& fleet, std::string_view name, const PolicyEdit& edit,
                            bool write);
Result<Change> EditPolicy(const Fleet& fleet, std::string_view name, const PolicyEdit& edit,
                          bool write);
Result<Change> DeletePolicy(const Fleet& fleet, std::string_view name, bool write);

struct ReportEdit {
  std::optional<std::string> To{};
  std::optional<std::string> When{};
  std::optional<std::vector<std::string>> Categories{};
  std::optional<std::string> Says{};
  std::optional<std::string> Brief{};
  std::optional<std::vector<std::string>> Include{};
};

Status applyReportEdit(yaml::Node& m, const ReportEdit& edit);
// reports/<name>.yaml, new; a name only the built-in preset holds is free.
Result<Change> CreateReport(const Fleet& fleet, std::string_view name, const ReportEdit& edit,
                            bool write);
// The built-in default preset is edited as a new file of its own.
Result<Change> EditReport(const Fleet& fleet, std::string_view name, const ReportEdit& edit,
                          bool write);
// The built-in default preset cannot go.
Result<Change> DeleteReport(const Fleet& fleet, std::string_view name, bool write);

// ---- packs ----

// A block list of the names in byte order (a copy is sorted); [] when none.
yaml::NodePtr rulesListNode(const std::vector<std::string>& names);
// packs/<name>.yaml, new: a description when not blank, the rules always.
Result<Change> CreatePack(const Fleet& fleet, std::string_view name, std::string_view description,
                          const std::vector<std::string>& rules, bool write);
Result<Change> EditPack(const Fleet& fleet, std::string_view name,
                        const std::optional<std::string>& description,
                        const std::optional<std::vector<std::string>>& rules, bool write);
Result<Change> DeletePack(const Fleet& fleet, std::string_view name, bool write);

}  // namespace mw::config
