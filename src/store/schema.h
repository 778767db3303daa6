// The database schema as creation scripts and the later additions that the
// migration applies to databases written by earlier releases.
#pragma once

#include <span>
#include <string_view>

namespace mw::store::schema {

// The version this binary writes and understands.
inline constexpr int kVersion = 2;

// The core tables (machines, sanctions, orders, hits, people, settings) with
// their first columns and first indexes.
extern const std::string_view kMain;
// The abuse-desk tables.
extern const std::string_view kAbuseDesks;
// The mailbox tables, with the removal of duplicate mailbox rows before the
// unique index on them.
extern const std::string_view kMailbox;
// The counter tables, their indexes and the two triggers on sanctions. The
// caller drops sanctions_ai first so that it is always the current one.
extern const std::string_view kCounters;
// What the insert trigger leaves to the ingest for the rows it stores with
// tallied = 1 (fleet copies): their counts in active_addr (value, rows,
// latest end) and their machine's daily entry (day, machine, rows), each
// added once for the rows stored since the last. Between its inserts and
// these, the ingest updates no sanctions row, so that the result equals the
// trigger's row by row.
extern const std::string_view kTallyActive;
extern const std::string_view kTallyDaily;
// The counts of sent owner reports per UTC day, of all networks and of each,
// with the three triggers on owner_reports that keep them; every statement
// tolerates repetition.
extern const std::string_view kOwnerReportCounts;
// Those counts made anew from the owner_reports rows.
extern const std::string_view kOwnerReportRecount;
// The counts of mailbox replies per kind, and of those still to read, with
// the three triggers on report_replies that keep them; every statement
// tolerates repetition.
extern const std::string_view kReplyCounts;
// Those counts made anew from the report_replies rows.
extern const std::string_view kReplyRecount;
// A reply still to read: open, and written by a person (not our own copy)
// or of a kind nobody could tell; a condition over report_replies' columns.
extern const std::string_view kReplyToRead;
// The condition of a sanction that is not a fleet copy, as the partial
// indexes that leave copies out state it.
extern const std::string_view kOwnOnly;

// A column added to a table after the table's first release.
struct Column {
  std::string_view table;
  std::string_view column;
  std::string_view definition;
};

// Added every time; "duplicate column" failures mean the column is there.
std::span<const Column> AbuseDeskColumns();
// Added only where missing, in this order.
std::span<const Column> LaterColumns();
// CREATE INDEX IF NOT EXISTS statements for indexes on later columns.
std::span<const std::string_view> LaterIndexes();

}  // namespace mw::store::schema
