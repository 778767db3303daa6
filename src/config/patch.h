// The console's edits of controller.yaml, secrets.yaml and a machine's
// declaration: each a function from the file's bytes before the edit (none:
// no file) to its bytes after, through the file's node tree, so comments,
// blank lines, key order and every key an edit does not name stay. The
// caller writes, reloads and reverts (api::Server::reloadOrRevert).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config/config.h"
#include "base/error.h"
#include "config/fleet.h"
#include "config/list.h"

namespace mw::config {

// Where an exemption source applies: the entry of `Name` under sources_on.
struct SourceScope {
  std::string Name{};
  config::Scope Scope{};
};

// What a settings page changes in controller.yaml. Every field is
// optional: absent values, empty lists and empty maps leave their key or
// section untouched.
struct ControllerPatch {
  std::vector<std::string> EnableSources{};   // names added to sources
  std::vector<std::string> DisableSources{};  // names taken out of sources
  std::optional<std::string> SourcesRefresh{};
  std::optional<config::CustomSource>
      CustomSource{};              // added, or put last in place of its namesake
  std::string DropCustomSource{};  // taken out of custom_sources and sources
  std::optional<config::SourceScope> SourceOn{};
  std::optional<std::string> ConsoleSession{};
  std::optional<std::string> ConsoleURL{};
  std::optional<Identity> ReporterBlock{};                    // the reporter block, rebuilt
  std::optional<config::OwnerReports> OwnerReports{};         // the owner_reports block, rebuilt
  std::optional<std::vector<std::string>> AbuseIPDBExcept{};  // abuseipdb, rebuilt
  std::optional<std::string> AgentState{};
  std::optional<std::string> SyncEvery{};
  std::optional<std::string> FleetBatch{};  // decimal, written as an integer
  // Keys of a section: an empty value removes the key; a section left
  // empty goes, except geoip and listen. New keys land in byte order.
  std::map<std::string, std::string> Public{};
  std::map<std::string, std::string> Mail{};
  std::map<std::string, std::string> IPv6{};
  std::map<std::string, std::string> GeoIP{};
  std::map<std::string, std::string> Retention{};
  std::map<std::string, std::string> Listen{};
  std::map<std::string, std::string> Reputation{};
};

// controller.yaml in the configuration directory.
std::string ControllerPath(std::string_view dir);
// secrets.yaml in the configuration directory.
std::string SecretsPath(std::string_view dir);
// agents/<host>.yaml in the configuration directory, once `host` is a
// lower-case hostname; else "%q is not a hostname", before any path is
// made from it.
Result<std::string> DeclarationPath(std::string_view dir, std::string_view host);

// controller.yaml (at `path`, holding `previous`) with the patch applied,
// in the writer's layout. Errors: the read error when there is no file (it
// is not created), "%s: %w" (path, reader's error), "%s: one document per
// file", "%s: not a mapping", the writer's.
Result<std::string> PatchController(const std::string& path,
                                    const std::optional<std::string>& previous,
                                    const ControllerPatch& patch);

// secrets.yaml with abuseipdb's key, daily_limit (each: empty removes it,
// else the untrimmed text) and enabled (true removes it, false writes
// false) changed, indented four; a missing or empty file, or one whose top
// node is not a mapping, starts from an empty mapping. Errors: "%s: %w",
// "%s: one document per file", the writer's.
Result<std::string> PatchSecrets(const std::string& path,
                                 const std::optional<std::string>& previous,
                                 const std::optional<std::string>& key,
                                 const std::optional<std::string>& daily_limit,
                                 std::optional<bool> enabled);

// One rule's entry in a declaration's rules: each given text set (empty:
// removed); a level and a threshold push each other out.
struct RuleOverridePatch {
  std::optional<std::string> Level{};
  std::optional<std::string> Threshold{};  // thresholds written apart by commas
  std::optional<std::string> State{};
  std::optional<std::string> Ban{};
};

// What the console changes in a declaration; every field optional. Texts
// are written untrimmed, an empty one removes its key.
struct DeclarationPatch {
  std::optional<std::string> Description{};
  std::optional<std::string> Name{};
  std::optional<std::string> Group{};
  std::optional<std::string> Level{};
  std::optional<std::string> State{};
  std::optional<std::string> Lift{};
  std::optional<std::string> SyncEvery{};
  std::optional<std::string> FleetBatch{};  // decimal, written as an integer
  std::optional<std::string> Reporting{};
  std::optional<bool> Offer{};
  std::optional<bool> Enforce{};
  std::optional<std::vector<PackUse>> Packs{};                 // empty: packs removed
  std::optional<std::vector<agent::config::LogInput>> Logs{};  // empty: logs removed
  // By rule name; a name mapped to nothing removes its entry.
  std::map<std::string, std::optional<RuleOverridePatch>> Rules{};
  std::optional<agent::config::Exemption> Exempt{};  // one exemption added
  std::string Unexempt{};  // exemptions of this ip, range, asn or country removed
};

// The declaration of `host` (at `path` from DeclarationPath, holding
// `previous`; none: no file, which the edit creates) with the patch
// applied: a new file opens with `agent: <host>`. Errors: "%q is not a
// hostname", "%s: %w" (path, reader's error), "%s: one document per file",
// "%s: not a mapping", "rule %s: %w" (a threshold that does not parse), the
// writer's.
Result<std::string> PatchDeclaration(const std::string& path, std::string_view host,
                                     const std::optional<std::string>& previous,
                                     const DeclarationPatch& patch);

}  // namespace mw::config
