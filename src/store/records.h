// The records that the store's queries read rows into (sanctions with their
// evidence, orders) and the row readers every query shares.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sql/sql.h"
#include "timeutil/time.h"

namespace mw::store {

// One convicting log line.
struct EvidenceLine {
  timeutil::Time At{};
  std::string Raw{};
  // What the line named, by capture name; empty when there is nothing (written
  // as JSON null).
  std::map<std::string, std::string> Fields{};
};

// One ban, or one recorded decision in test regime, of one value by one
// machine.
struct Sanction {
  uint64_t ID = 0;
  std::string Agent;
  uint64_t AgentID = 0;
  std::string Value;
  std::vector<uint16_t> Ports;  // empty: every port
  std::string Rule;
  std::string Threshold;
  int64_t Need = 0;
  int64_t Prior = 0;
  timeutil::Time Start;
  timeutil::Time End;
  bool Enforced = false;
  int64_t Hits = 0;
  timeutil::Time LastHit;  // zero: none
  std::string State;
  std::string LiftedBy;
  std::string LiftReason;
  std::string ReportState;
  timeutil::Time ReportAt;  // zero: never
  int64_t ReportScore = 0;
  std::string ReportBy;
  timeutil::Time ReceivedAt;
  std::vector<EvidenceLine> Evidence;  // loaded only on request
  std::string Country;
  uint32_t ASN = 0;
  std::string ASName;
  std::string City;
  std::vector<std::string> Targets;  // loaded only on request
};

// The columns every sanction query selects, in the order scanSanction reads.
inline constexpr std::string_view kSanctionColumns =
    "id, agent, agent_id, value, ports, rule, threshold, start_at, end_at, enforced, hits, "
    "last_hit, state, report_state, report_at, received_at, country, asn, as_name, "
    "report_score, report_by, city, lifted_by, lift_reason, need, prior";

// The rows the fleet feed may offer, as its partial index (sanctions_feed)
// holds them: running, enforced, and not a copy taken from another machine.
inline constexpr std::string_view kFeedCondition =
    "enforced = 1 AND state = 'active' AND substr(rule, 1, 6) <> 'fleet:'";

// A ban ordered from the controller, for one machine or (Agent empty) the
// whole fleet.
struct Order {
  uint64_t ID = 0;
  std::string Agent;
  std::string Value;
  int64_t Seconds = 0;  // 0: permanent
  std::string By;
  std::string Reason;
  std::string ReportAs;
  timeutil::Time CreatedAt;
  std::vector<EvidenceLine> Lines;
  std::vector<std::string> Except;
};

// One banned value of a network view or of the offenders' window.
struct NetworkRow {
  std::string Value{};
  int64_t Hits = 0;       // the row's, or the sum over the value's sanctions
  bool Active = false;    // enforced, active and ending after now (per AS only)
  bool Enforced = false;  // always true in the offenders' window
  uint32_t ASN = 0;       // offenders' window only
  std::string Country{};  // offenders' window only
};

// Rows of a bounded scan; Capped is set when the bound was reached, so
// older sanctions of the window were not looked at.
struct NetworkRows {
  std::vector<NetworkRow> Rows{};
  bool Capped = false;
};

// The sanctions kept from a bounded scan of one network.
struct PrefixSanctions {
  std::vector<Sanction> Sanctions{};
  bool Capped = false;
};

// Per value, the machines that ban it; Err is the failure that stopped the
// read, beside what was read before it.
struct BannedMachines {
  std::map<std::string, std::vector<std::string>> Banned{};
  Status Err{};
};

// The ports of a ports text ("22,443"); pieces that are no port are dropped.
std::vector<uint16_t> parsePorts(std::string_view text);

// The current row of a query over kSanctionColumns, without evidence or
// targets. Times are UTC; a last hit or report time of 0 reads as zero.
Sanction scanSanction(const sql::Rows& row);
// Every remaining row of a query over kSanctionColumns, as scanSanction reads it.
Result<std::vector<Sanction>> scanSanctions(sql::Rows& rows);
// The query of one sanction by id (bound as its only argument), for
// whichever connection or transaction runs it; firstSanction reads its answer.
const std::string& sanctionByIDQuery();
// The first row of a query over kSanctionColumns; empty when there is none.
Result<std::optional<Sanction>> firstSanction(Result<sql::Rows> rows);

// Every remaining row of a query over id, agent, value, seconds, by, reason,
// report_as, created_at, lines, except_list. Lines and exceptions that do not
// decode are left empty. Fails only when stepping fails.
Result<std::vector<Order>> scanOrders(sql::Rows& rows);

}  // namespace mw::store
