// Records of the hits history: episodes as the agent link hands them over
// and as they are read back, the filter over them and their facet counts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "store/records.h"
#include "timeutil/time.h"

namespace mw::store {

// One episode as an agent reported it: live (still on its watched list) or
// gone (left it, with Reason).
struct HitRecord {
  std::string Value;
  std::string Rule;
  std::string Threshold;
  std::string Target;   // '' when unknown
  std::string Country;  // '' when unknown
  std::string Exempt;   // why the address is exempt there; '' when it is not
  std::string Reason;   // why it left the list (gone records only)
  uint32_t ASN = 0;
  timeutil::Time First;  // zero: unknown
  timeutil::Time Last;   // zero: unknown
  int64_t Count = 0;
  int64_t Need = 0;
  bool Test = false;
  std::vector<EvidenceLine> Lines;
};

// One machine's episodes for a write of many machines' at once.
struct MachineHits {
  std::string Agent;
  std::vector<HitRecord> Live, Gone;
};

// One stored episode.
struct HitEpisode {
  int64_t ID = 0;
  std::string Agent;
  std::string Value;
  std::string Rule;
  std::string Threshold;
  std::string Target;
  std::string Country;
  std::string Exempt;
  std::string Reason;
  uint32_t ASN = 0;
  timeutil::Time First;
  timeutil::Time Last;
  int64_t PeakCount = 0;
  int64_t Need = 0;
  bool Test = false;
  bool Open = false;
  std::vector<EvidenceLine> Lines;  // filled only on request
};

// Which episodes; empty texts and lists, zero numbers and times, and unset
// flags add no condition.
struct HitFilter {
  std::string Agent;
  std::string Value;
  std::string Target;
  std::string Rule;
  std::string Country;
  std::string Query;
  std::vector<std::string> Agents;
  std::vector<std::string> Rules;
  std::vector<std::string> Countries;
  std::vector<std::string> Targets;
  std::vector<uint32_t> ASNs;
  std::vector<std::string> ExcludeRules;
  std::vector<std::string> ExcludeCountries;
  std::vector<std::string> ExcludeTargets;
  std::vector<uint32_t> ExcludeASNs;
  uint32_t ASN = 0;
  timeutil::Time Since;  // began at or after
  timeutil::Time Until;  // began at or before
  std::optional<bool> Test;
  std::optional<bool> Exempt;
  std::optional<bool> Gone;
};

// Distinct addresses per key: of all matching episodes, of the open ones
// among them, and of the exempt ones.
struct HitFacetCounts {
  std::map<std::string, int64_t> ByCountry;
  std::map<uint32_t, int64_t> ByASN;
  std::map<std::string, int64_t> ByRule;
  std::map<std::string, int64_t> ByTarget;
  int64_t Addresses = 0;
  std::map<std::string, int64_t> CountingByCountry;
  std::map<uint32_t, int64_t> CountingByASN;
  std::map<std::string, int64_t> CountingByRule;
  std::map<std::string, int64_t> CountingByTarget;
  std::map<std::string, int64_t> ExemptByCountry;
  std::map<uint32_t, int64_t> ExemptByASN;
  std::map<std::string, int64_t> ExemptByRule;
  std::map<std::string, int64_t> ExemptByTarget;
};

// How many matching episodes are open, closed, and exempt.
struct HitCounts {
  int64_t counting = 0;  // open and not exempt
  int64_t ended = 0;     // closed and not exempt
  int64_t exempt = 0;
};

// The conditions of a hit filter: a WHERE text over hits and the values of
// its placeholders in order.
struct HitWhere {
  std::string where;
  std::vector<std::variant<int64_t, std::string>> args;
};
HitWhere hitWhere(const HitFilter& f);

}  // namespace mw::store
