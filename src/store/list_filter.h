// The selection of sanctions (and of hit cells) that the console's views
// share: one plain record, read by the store's queries and series.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sql/sql.h"

#include "timeutil/time.h"

namespace mw::store {

// A condition over the sanctions table with the values of its placeholders,
// in placeholder order.
struct Condition {
  std::string sql;
  std::vector<std::variant<int64_t, std::string>> args;

  // The arguments for binding; they refer to args, so this Condition must
  // outlive the statement's call and stay unchanged meanwhile.
  std::vector<sql::Arg> bind() const;
  // sql followed, per argument, by a NUL byte and the argument's text.
  std::string key() const;
};

// Empty texts, lists and maps, zero numbers and zero times add no condition.
struct ListFilter {
  std::string Agent;                // one machine, exactly
  std::vector<std::string> Agents;  // any of these machines (a tenant's scope)
  std::string Rule;                 // part of a rule name
  std::string Query;                // free-text search
  std::string Country;              // country codes separated by commas
  uint32_t ASN = 0;
  std::vector<uint32_t> ASNs;
  std::string Field;       // an evidence field name, with FieldValue
  std::string FieldValue;  //
  std::vector<std::string> Rules;
  std::map<std::string, std::vector<std::string>> Fields;
  std::string State;                 // state words separated by commas
  std::string Regime;                // "prod", "test", or anything else for both
  std::optional<bool> HitExempt;     // hit series only: the exempt flag wanted
  timeutil::Time Since;              // earliest start, inclusive
  timeutil::Time Until;              // latest start, inclusive
  int Limit = 0;
  int Offset = 0;
  std::vector<std::string> ExcludeRules;
  std::vector<std::string> ExcludeCountries;
  std::vector<uint32_t> ExcludeASNs;
  std::map<std::string, std::vector<std::string>> ExcludeFields;
  std::string Copies;      // fleet copies: "only", "include", else left out
  std::string ListBlocks;  // list blocks: "include", else left out

  // Whether a non-empty entry of ExcludeCountries equals country without
  // regard to case, or a non-zero entry of ExcludeASNs equals asn.
  bool excludesOrigin(std::string_view country, uint32_t asn) const;

  // The filter's conditions over sanctions (columns written "sanctions.x"),
  // joined with AND after an always-true one, so callers may append theirs.
  // now is read only by the state words that compare with the present.
  Condition where(const timeutil::Time& now) const;
  // The table clause: sanctions forced onto its start index when Since lies
  // at most 48 hours before now (or after it), else plain sanctions.
  std::string from(const timeutil::Time& now) const;
  // Whether no narrowing field is present (Limit, Offset, HitExempt, Rules,
  // Fields, State, Regime, Since and Until are not looked at).
  bool plain() const;
};

// Whether text looks like an address, a prefix or a piece of one.
bool addressish(std::string_view text);

// The codes of a country list: split at commas, trimmed, empty pieces
// dropped, upper-cased (repeats kept).
std::vector<std::string> countryCodes(std::string_view text);
// text with ASCII letters upper-cased.
std::string upperASCII(std::string_view text);
// n placeholders separated by ", " (for an IN list).
std::string placeholders(size_t n);

}  // namespace mw::store
