// The selection of sanctions (and of hit cells) that the console's views
// share: one plain record, read by the store's queries and series.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "timeutil/time.h"

namespace mw::store {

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
};

}  // namespace mw::store
