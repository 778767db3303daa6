// The sanctions summary: its record, the tally of sampled log lines, and
// the text and CSV layouts of its downloads.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "timeutil/duration.h"
#include "timeutil/time.h"

namespace mw::json {
class Writer;
}

namespace mw::api {

// One step of the series: sanctions that started in it.
struct summaryStep {
  timeutil::Time at;
  int64_t bans = 0;  // enforced
  int64_t test = 0;  // only recorded
  void WriteJSON(json::Writer& w) const;
};

// One row of a top list.
struct summaryRow {
  std::string key, label;
  int64_t n = 0;
  std::string example;
  void WriteJSON(json::Writer& w) const;
};

struct summaryOut {
  std::vector<std::string> selection;
  timeutil::Time since, until, made;
  int64_t sanctions = 0, addresses = 0, servers = 0;
  timeutil::Time first, last;  // zero when nothing matches
  std::string step;
  std::vector<summaryStep> series;
  bool has_peak = false;
  summaryStep peak;
  std::vector<summaryRow> countries, networks, rules, by_server, targets, usernames;
  bool lines = false;
  int64_t read = 0, web = 0;
  std::vector<summaryRow> user_agents, requests, statuses;
  void WriteJSON(json::Writer& w) const;
};

// The tally of the sampled log lines: web request lines by user agent,
// request and status, each counted once per sanction.
class lineTally {
 public:
  // New keys past this many per table are not counted.
  static constexpr size_t kMaxKeys = 50'000;
  // Counts the lines of one sampled sanction.
  void add(const std::vector<std::string>& lines);
  // The rows of table, most first, equal counts by key, at most n.
  static std::vector<summaryRow> top(const std::map<std::string, summaryRow>& table, int n);

  int64_t web = 0;  // sanctions with at least one web request line
  std::map<std::string, summaryRow> agents, requests, statuses;
};

// The step and series of a window over hour buckets: step "auto" (or
// empty), "1h", "24h" or "168h"; grown by 24 while more than 2000 steps
// would fit. Returns the step's hours.
int64_t summaryStepHours(std::string_view step, const timeutil::Time& since, const timeutil::Time& until);

// n in decimal with "," between groups of three digits: 1,234,567.
std::string grouped(int64_t n);
// The start of a step in UTC: "2026-09-13 14:00" for 1h, else the day.
std::string stepLabel(const timeutil::Time& at, std::string_view step);

// The two download layouts; phrases are the selection.
std::string writeSummaryText(const summaryOut& s);
std::string writeSummaryCSV(const summaryOut& s);

}  // namespace mw::api
