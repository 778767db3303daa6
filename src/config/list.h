// List files (lists/<name>.yaml) and the scopes that say where a list or an
// exemption source applies, with their YAML forms and one-line descriptions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "timeutil/duration.h"
#include "yaml/decode.h"

namespace mw::config {

// Where a list or an exemption source applies.
struct Scope {
  bool Fleet = false;
  std::vector<std::string> Agents{};  // machine names
  std::vector<std::string> Packs{};   // machines that run any of these packs
  std::vector<std::string> Groups{};  // machines of the group or a subgroup
  std::vector<std::string> Except{};  // machines never covered

  // No fleet, machine, pack or group; exceptions alone do not count.
  bool Empty() const { return !Fleet && Agents.empty() && Packs.empty() && Groups.empty(); }
  // Adds one scope word: fleet (any case), except:<m>, group:<g>, pack:<p>,
  // else a machine name. Empty words and empty names behind a prefix are
  // ignored.
  void scopeItem(std::string_view word);
  // Whether the scope reaches the machine `name` that runs `packs` and sits
  // in `group` (which may be empty). An exception wins over everything.
  bool Covers(std::string_view name, const std::vector<std::string>& packs, std::string_view group) const;

  // A scalar (fleet/everywhere/all, nowhere/none/null/no/~/empty, or one
  // word) or a sequence of words; a mapping is refused.
  Status UnmarshalYAML(const yaml::Node& n);
  // "fleet", fleet with its exceptions, null when nothing is covered, or the
  // sequence of words.
  yaml::NodePtr MarshalYAML() const;
  bool IsZero() const { return Empty() && Except.empty(); }
  friend bool operator==(const Scope&, const Scope&) = default;
};

// The criteria of an offenders list.
struct Offenders {
  std::string Within{};
  int64_t Addresses = 0;
  int64_t Share = 0;  // a percentage
  std::vector<std::string> Countries{};
  std::vector<std::string> ExceptCountries{};
  std::vector<uint32_t> ASNs{};
  std::vector<uint32_t> ExceptASNs{};

  // Which networks count, in words ("the networks of CN, RU but AS64500").
  std::string Where() const;
  static void YAMLFields(yaml::Fields<Offenders>& f);
};

// One list file.
struct List {
  std::string File{};  // never written
  std::string Name{};
  std::string Description{};
  uint32_t ASN = 0;
  std::string Country{};
  std::vector<std::string> Prefixes{};
  std::string URL{};
  std::vector<std::string> URLs{};
  std::string Format{};
  std::string Refresh{};
  std::string Attribution{};
  std::string Preset{};
  std::optional<config::Offenders> Offenders{};
  Scope Block{};
  Scope Allow{};        // key exempt
  Scope AllowLegacy{};  // key allow, the older name of exempt
  std::string Duration{};
  std::string Created{};
  std::string By{};

  // offenders, asn, country, url or prefixes: the first that applies.
  std::string Kind() const;
  // URL (when set) followed by URLs.
  std::vector<std::string> Sources() const;
  // The refresh interval; 24 hours when blank or not a duration.
  timeutil::Duration RefreshEvery() const;
  // A one-line description of what the list is made of.
  std::string What() const;

  static void YAMLFields(yaml::Fields<List>& f);
};

// Reads a list file leniently: the first document only, unknown keys
// ignored. A decoding failure (a scope of the wrong shape, a wrong type) is
// returned; File is set from `path` either way.
Result<List> ReadList(std::string_view data, std::string_view path);

// The bytes of the list's file: two comment lines, then the record with
// four-space indentation. Fails only when the writer does.
Result<std::string> ListYAML(const List& l);

}  // namespace mw::config
