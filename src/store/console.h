// Records of the console's views over sanctions and hits: facet lists,
// series, exports, tallies and the repeat-offender passes' rows.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "store/counters.h"
#include "store/list_filter.h"
#include "store/records.h"
#include "timeutil/time.h"

namespace mw::store {

// The country and network facets of a selection.
struct FacetLists {
  std::vector<Facet> countries;
  std::vector<Facet> networks;
};

// One bucket of the sanction series: sanctions that started in it.
struct Bucket {
  timeutil::Time At;
  int64_t Enforced = 0;
  int64_t Recorded = 0;  // not enforced
  int64_t Active = 0;    // enforced, active and ending after the window
  int64_t Past = 0;      // Enforced - Active
};

// One bucket of the agents' own counters.
struct Sample {
  timeutil::Time At;
  int64_t Hits = 0;
  int64_t Active = 0;  // bans in force, each agent's latest report carried on
};

// The selection of a network report: one AS over a window.
struct ReportFilter {
  uint32_t ASN = 0;
  timeutil::Time Since;  // zero: no bound
  timeutil::Time Until;  // zero: no bound
  bool Enforced = false;  // only enforced sanctions
  std::vector<std::string> Agents;  // empty: every machine
  int Limit = 0;                    // above 0: the stream hands over at most this many
  bool Copies = false;  // false: fleet copies and manual ranges left out
  std::string Value;    // exactly this value, or any

  // The conditions over sanctions (columns written "sanctions.x").
  Condition where() const;
};

struct ReportCounts {
  int64_t Sanctions = 0;
  int64_t Addresses = 0;
  int64_t Agents = 0;
  int64_t LeftTest = 0;    // left out as only recorded
  int64_t LeftCopies = 0;  // left out as fleet copies or manual ranges
};

struct ExportCounts {
  int64_t Sanctions = 0;
  int64_t Addresses = 0;
  int64_t Agents = 0;
  timeutil::Time First;  // zero when none
  timeutil::Time Last;
};

struct Tallies {
  int64_t Sanctions = 0;
  int64_t Addresses = 0;  // -1 past the distinct-address bound
  int64_t Servers = 0;
  timeutil::Time First;
  timeutil::Time Last;
  std::map<int64_t, Bucket> Hours;  // start_at / 3600 -> Enforced, Recorded
  std::vector<Facet> Countries;
  std::vector<Facet> Networks;
  std::vector<Facet> Rules;
  std::vector<Facet> Agents;
};

// The bans of a repeat-offender candidate by one machine and rule.
struct RuleBans {
  std::string Agent;
  std::string Rule;
  int64_t Bans = 0;
};

struct RecidivistBans {
  std::string Value;
  std::vector<RuleBans> Bans;
};

// What the repeat-offender pass has done and what stands, keyed by
// LedgerKey.
struct RecidivismLedger {
  std::map<std::string, std::vector<Order>> Active;  // value -> orders in force
  std::map<std::string, timeutil::Time> LastOrder;   // the pass's latest order
  std::map<std::string, timeutil::Time> LastLift;    // the latest lift not by the pass
};

// value, a NUL, then agent ('' for the whole fleet).
std::string LedgerKey(std::string_view value, std::string_view agent);

// One Facet per key, largest count first, equal counts by key in byte
// order; only the first top when top is positive.
std::vector<Facet> topOf(const std::map<std::string, int64_t>& counts, int top);

}  // namespace mw::store
