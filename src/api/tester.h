// The pattern tester: an operator's regex tried on sample log lines in the
// parser dialect, within bounds that keep any pattern from holding a
// worker.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "json/reader.h"
#include "json/writer.h"
#include "timeutil/duration.h"

namespace mw::api {

struct regexTestIn {
  static constexpr std::string_view kJSONName = "api.regexTestIn";
  std::string regex, prefilter;
  std::vector<std::string> prefilter_any, lines;
  void DecodeJSON(json::Fields& f) {
    f.Field("regex", regex);
    f.Field("prefilter", prefilter);
    f.Field("prefilter_any", prefilter_any);
    f.Field("lines", lines);
  }
};

struct regexTestLine {
  std::string_view line;  // into the request's lines, which outlive the answer
  bool prefiltered = false, matched = false;
  std::map<std::string, std::string> fields;
  std::optional<std::pair<int64_t, int64_t>> span;
  void WriteJSON(json::Writer& w) const;
};

struct regexTestOut {
  std::vector<std::string> groups;
  int64_t matched = 0;
  std::vector<regexTestLine> lines;
  std::string warning;
  void WriteJSON(json::Writer& w) const;
};

// RE2's memory for the one program; the work (program size times line
// length) one line may cost; the time after which no further line is tried.
struct testerBounds {
  int64_t memory = 8 << 20;
  int64_t work = 50'000'000;
  timeutil::Duration budget = std::chrono::seconds(2);
};

// The answer to in (its lines are views into in's): at most its first 500 lines, blank ones dropped.
// Errors (each answered 400): "no regex", "regex does not compile: %v",
// "regex too slow for these lines — try fewer or shorter lines".
Result<regexTestOut> testRegex(const regexTestIn& in, const testerBounds& bounds);

}  // namespace mw::api
