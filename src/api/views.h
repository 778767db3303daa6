// The console's views of sanctions and watched addresses: the rows they
// answer with and the small helpers that several views share.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "store/records.h"
#include "timeutil/duration.h"
#include "timeutil/time.h"

namespace mw::json {
class Writer;
}

namespace mw::api {

// text split at every comma, each piece trimmed, empty pieces dropped, at
// most the first 64 kept.
std::vector<std::string> csv(std::string_view text);

// text as a decimal integer within lo..hi, else fallback.
int intWithin(std::string_view text, int lo, int hi, int fallback);

// An AS number as people type it ("AS3215", "as3215", "3215"): upper-cased,
// a leading "AS" dropped, the rest a decimal 32-bit number.
bool parseASN(std::string_view text, uint32_t& out);

// One log line behind a sanction.
struct evidenceOut {
  timeutil::Time at;  // in the server's zone, whole seconds
  std::string raw;
  std::map<std::string, std::string> fields;
  void WriteJSON(json::Writer& w) const;
};

// The JSON row of one sanction.
struct sanctionOut {
  uint64_t id = 0;
  std::string value, agent, rule;
  std::vector<std::string> targets;
  std::string threshold;
  int64_t need = 0, prior = 0;
  std::vector<uint16_t> ports;
  timeutil::Time start, end, last_hit;
  bool active = false, enforced = false;
  std::string state, lifted_by, lift_reason;
  int64_t hits = 0;
  std::string report_state, report_by;
  bool report_pending = false;
  timeutil::Time report_at;
  int64_t report_score = 0;
  std::string country;
  uint32_t asn = 0;
  std::string as_name, city;
  double lat = 0, lon = 0;
  std::vector<evidenceOut> evidence;
  std::vector<std::string> reported_values;
  std::map<std::string, std::string> facts;
  void WriteJSON(json::Writer& w) const;
};

// The row of s at now, every field from the record but targets, lat, lon,
// report_pending and facts; a range with loaded evidence lists the public
// addresses its lines name.
sanctionOut sanctionOutOf(const store::Sanction& s, const timeutil::Time& now);
// The same, taking s's texts and lists over.
sanctionOut sanctionOutOf(store::Sanction&& s, const timeutil::Time& now);

// The first rung of the series' step ladder (1 s to 24 h) not shorter than
// want; past 24 h, whole days.
timeutil::Duration niceStep(timeutil::Duration want);
// The series memo's lifetime: 1 s with a since or a window under an hour,
// else 5 s.
timeutil::Duration seriesMemo(std::string_view window, bool has_since);

// The fields a live view's row takes from a watched entry as they stand:
// machine, rule, threshold, value, counts and times.
template <class Row, class Entry>
void copyWatchedHead(Row& o, const Entry& e) {
  o.agent = e.Agent;
  o.rule = e.Rule;
  o.threshold = e.Threshold;
  o.value = e.Value;
  o.count = e.Count;
  o.need = e.Need;
  o.first = e.First;
  o.last = e.Last;
  o.seen = e.Seen;
}

}  // namespace mw::api
