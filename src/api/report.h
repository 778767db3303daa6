// Sanction downloads: the record that describes a file to its writer, the
// writers of the plain formats (CSV, list, text, JSON), the report options
// and the CSV field writer that the summary shares.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "store/records.h"
#include "timeutil/time.h"

namespace mw::api {

// What a writer knows about the file besides its rows; the caller fills it.
struct reportMeta {
  uint32_t ASN = 0;  // a network report's network; 0 otherwise
  std::string Name;  // that network's holder
  std::string Title;  // empty: "Abuse report - AS%d %s"
  std::vector<std::string> Selection;
  timeutil::Time Since, Until, Made;
  int Lines = 0;  // log lines per sanction
  std::set<std::string> Fields;
  bool Capped = false;
  int64_t Servers = 0;
  int64_t Address = 0;
  int64_t Count = 0;
  bool Enforced = false;
  bool Mixed = false;
  int64_t LeftTest = 0;
  int64_t LeftCopies = 0;
};

// Where a writer's bytes go; false once they can go nowhere (the client
// left or stalled), after which the writer drops what it is given.
using reportSink = std::function<bool(std::string_view)>;

// One download format. row, then flush as often as wanted, then end once.
class reportWriter {
 public:
  virtual ~reportWriter() = default;
  virtual void row(const store::Sanction& s) = 0;
  virtual void flush() = 0;
  virtual void end() = 0;
  // Whether a push to the sink failed; the rows after it went nowhere.
  virtual bool failed() const = 0;
};

// The columns of s that the meta's fields ask for, and their header.
struct rowColumns {
  std::vector<std::string> headers, values;
};
rowColumns rowFields(const reportMeta& m, const store::Sanction& s);

// s's value without a trailing /32 or /128.
std::string reportAddress(std::string_view value);

// The writers, their opening part already pushed into out.
std::unique_ptr<reportWriter> newReportCSV(reportSink out, const reportMeta& m);
std::unique_ptr<reportWriter> newReportList(reportSink out, const reportMeta& m);
std::unique_ptr<reportWriter> newReportText(reportSink out, const reportMeta& m);
std::unique_ptr<reportWriter> newReportJSON(reportSink out, const reportMeta& m);

// Appends one CSV record with encoding/csv's quoting (comma, line feed):
// a field is quoted when it holds a comma, a double quote, CR or LF, starts
// with white space, or is exactly \. ; an empty field never is.
void appendCSVRecord(std::string& out, const std::vector<std::string>& fields);
// text made safe for a spreadsheet: a leading =, +, - or @ would run as a
// formula, so such a text gets a "'" in front. Only for outsiders' texts
// (log lines, user names, targets, user agents, requests).
std::string spreadsheetSafe(std::string_view text);

// The report options of a download's query.
struct reportOptions {
  std::string format = "csv";
  std::set<std::string> fields;
  int lines = 3;
  int max = 0;  // 0: no cap
};
// The options of query (first values), or the refusal's text in error.
reportOptions reportOptionsOf(std::string_view raw_query, std::string& error);

// The compact stamp of t in UTC: 20260913T1405.
std::string compactStamp(const timeutil::Time& t);

}  // namespace mw::api
