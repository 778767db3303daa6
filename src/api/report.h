// Sanction downloads: the record that describes a file to its writer, the
// writers of the five formats (CSV, list, text, JSON, X-ARF), the row flow
// between a source and a writer, the report options, the selection in
// words and the CSV field writer that the summary shares.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/report_rows.h"
#include "store/console.h"
#include "store/list_filter.h"
#include "store/records.h"
#include "timeutil/time.h"

namespace mw::xarf {
struct Context;
}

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
// X-ARF documents, one per address: a ZIP archive (README.txt first), or
// with single one bare document. ctx must outlive the writer.
std::unique_ptr<reportWriter> newReportXARF(reportSink out, const reportMeta& m, const xarf::Context& ctx,
                                            bool single);

// The writer of format (json for any unknown one) and its content type.
std::unique_ptr<reportWriter> newReportWriter(std::string_view format, reportSink out, const reportMeta& m,
                                              const xarf::Context& ctx, bool single);
std::string reportContentType(std::string_view format, bool single);
// Whether format wants the rows of one address together: txt and xarf, and
// a list without fields (addresses only).
bool reportGrouped(std::string_view format, const reportMeta& m);

// Rows between two flushes of a download.
inline constexpr int64_t kReportFlushEvery = 2000;
// Feeds src's rows (grouped as asked) to w, pushing w and then the response
// (flush_response) after every kReportFlushEvery rows, and ends w whatever
// src returns. A row w could not push anywhere ends src: a client that left
// does not hold the store's read for the rest of the selection. Returns
// src's error; rows counts the rows w took.
Status reportRun(reportWriter& w, const rowSource& src, bool grouped, const std::function<void()>& flush_response,
                 int64_t& rows);
// A store stream's callback for a row source: each sanction goes on to sink
// with its Agent made the machine's display name (name, asked once per
// machine). sink must outlive the stream.
std::function<Status(store::Sanction)> shownRows(const rowSink& sink,
                                                 std::function<std::string(std::string_view host)> name);
// The note that ends a file cut short by err.
std::string cutShortNote(const Error& err);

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

// The window of a selection: the filter's bounds, else the first matching
// start (counts.First) and now, else now.
std::pair<timeutil::Time, timeutil::Time> windowOf(const store::ListFilter& f, const store::ExportCounts& counts,
                                                   const timeutil::Time& now);
// The selection of f in short phrases, in a fixed order; none when it
// selects everything.
std::vector<std::string> describeSelection(const store::ListFilter& f);
// The phrases joined with "; ", or "everything on record".
std::string selectionText(const std::vector<std::string>& phrases);

}  // namespace mw::api
