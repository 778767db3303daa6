// Records of the repeat-offender pass and the move of its fleet-wide orders
// to the sharing, as the store hands them over: lean rows, without the
// evidence lines the pass never reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/records.h"

namespace mw::store {

// What the pass reads of the orders and lifts, in three queries.
struct RecidivismBook {
  // An order in force: only what tells whom it bans.
  struct Standing {
    uint64_t ID = 0;
    std::string Agent;  // empty: fleet-wide
    std::string Value;
    std::vector<std::string> Except;
  };
  // The latest time of something done to a value on a machine ('' for the
  // fleet), in Unix seconds.
  struct Latest {
    std::string Value;
    std::string Agent;
    int64_t At = 0;
  };
  std::vector<Standing> Active;   // by id
  std::vector<Latest> LastOrder;  // the pass's own orders
  std::vector<Latest> LastLift;   // lifts not made by the pass
};

// The evidence lines of an order as the orders table keeps them: the first
// 20 as JSON, empty for none.
std::string orderLinesJSON(const std::vector<EvidenceLine>& lines);

}  // namespace mw::store
