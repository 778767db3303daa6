// Creation scripts of every table, index and trigger. Tables keep the column
// order of their first release; later columns follow in the order the
// migration adds them.
#include "store/schema.h"

namespace mw::store::schema {

// Each statement has IF NOT EXISTS, so the script can run again over a filled database and changes
// nothing there. For the same reason a column added to a CREATE TABLE here does not reach a table
// that already exists: it needs an entry in kLaterColumns too, as lifts.withdraw has. No foreign
// keys tie the tables together, so deleting a sanction leaves its evidence rows behind unless they
// are deleted as well. The partial unique index hits_open allows one open hit per agent, value and
// rule, while closed ones may repeat.
const std::string_view kMain = R"sql(
CREATE TABLE IF NOT EXISTS fleet_resend (
  seq INTEGER PRIMARY KEY,
  sanction_id INTEGER NOT NULL,
  queued_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS list_orders (
  list TEXT NOT NULL,
  agent TEXT NOT NULL,
  value TEXT NOT NULL,
  order_id INTEGER NOT NULL,
  PRIMARY KEY (list, agent, value)
);
CREATE TABLE IF NOT EXISTS list_parts (
  id INTEGER PRIMARY KEY,
  list TEXT NOT NULL,
  prefix TEXT NOT NULL,
  asn INTEGER NOT NULL DEFAULT 0,
  as_name TEXT NOT NULL DEFAULT '',
  since INTEGER NOT NULL,
  until INTEGER NOT NULL DEFAULT 0,
  attackers INTEGER NOT NULL DEFAULT 0,
  share REAL NOT NULL DEFAULT 0,
  reported_at INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS list_parts_list ON list_parts (list, until);
CREATE INDEX IF NOT EXISTS list_parts_asn ON list_parts (asn, until);
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS shared_maps (
  sig TEXT PRIMARY KEY,
  map TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS agents (
  hostname TEXT PRIMARY KEY,
  credential_hash TEXT NOT NULL,
  enrolled_at INTEGER NOT NULL,
  enrolled_from TEXT NOT NULL DEFAULT '',
  last_seen INTEGER NOT NULL DEFAULT 0,
  last_addr TEXT NOT NULL DEFAULT '',
  agent_version TEXT NOT NULL DEFAULT '',
  min_controller TEXT NOT NULL DEFAULT '',
  config_revision TEXT NOT NULL DEFAULT '',
  enforcement TEXT NOT NULL DEFAULT '',
  sanctions_cursor INTEGER NOT NULL DEFAULT 0,
  revoked INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS join_tokens (
  id INTEGER PRIMARY KEY,
  hash TEXT NOT NULL UNIQUE,
  created_at INTEGER NOT NULL,
  created_by TEXT NOT NULL DEFAULT '',
  expires_at INTEGER NOT NULL,
  uses_left INTEGER NOT NULL,
  last_used TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS sanctions (
  id INTEGER PRIMARY KEY,
  agent TEXT NOT NULL,
  agent_id INTEGER NOT NULL,
  value TEXT NOT NULL,
  ports TEXT NOT NULL DEFAULT '',
  rule TEXT NOT NULL,
  threshold TEXT NOT NULL DEFAULT '',
  start_at INTEGER NOT NULL,
  end_at INTEGER NOT NULL,
  enforced INTEGER NOT NULL,
  hits INTEGER NOT NULL DEFAULT 0,
  last_hit INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL DEFAULT 'active',
  lifted_by TEXT NOT NULL DEFAULT '',
  lift_reason TEXT NOT NULL DEFAULT '',
  need INTEGER NOT NULL DEFAULT 0,
  prior INTEGER NOT NULL DEFAULT 0,
  report_state TEXT NOT NULL DEFAULT '',
  report_at INTEGER NOT NULL DEFAULT 0,
  received_at INTEGER NOT NULL,
  UNIQUE (agent, agent_id, start_at)
);
CREATE INDEX IF NOT EXISTS sanctions_value ON sanctions (value);
CREATE INDEX IF NOT EXISTS sanctions_end ON sanctions (end_at);
CREATE TABLE IF NOT EXISTS evidence (
  sanction_id INTEGER NOT NULL,
  at INTEGER NOT NULL,
  raw TEXT NOT NULL,
  user TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS evidence_sanction ON evidence (sanction_id);
CREATE TABLE IF NOT EXISTS evidence_fields (
  sanction_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  value TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS evidence_fields_nv ON evidence_fields (name, value);
CREATE INDEX IF NOT EXISTS evidence_fields_sanction ON evidence_fields (sanction_id);
CREATE INDEX IF NOT EXISTS evidence_fields_snv ON evidence_fields (sanction_id, name, value);
CREATE TABLE IF NOT EXISTS agent_samples (
  agent TEXT NOT NULL,
  at INTEGER NOT NULL,
  hits INTEGER NOT NULL,
  bans INTEGER NOT NULL,
  active INTEGER NOT NULL,
  uptime INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS agent_samples_at ON agent_samples (agent, at);
CREATE INDEX IF NOT EXISTS agent_samples_time ON agent_samples (at);
CREATE TABLE IF NOT EXISTS hit_samples (
  agent TEXT NOT NULL,
  at INTEGER NOT NULL,
  country TEXT NOT NULL DEFAULT '',
  asn INTEGER NOT NULL DEFAULT 0,
  hits INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS hit_samples_at ON hit_samples (agent, at);
CREATE INDEX IF NOT EXISTS hit_samples_time ON hit_samples (at);
CREATE TABLE IF NOT EXISTS watched (
  agent TEXT PRIMARY KEY,
  at INTEGER NOT NULL,
  json TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS hits (
  id INTEGER PRIMARY KEY,
  agent TEXT NOT NULL,
  value TEXT NOT NULL,
  rule TEXT NOT NULL,
  threshold TEXT NOT NULL DEFAULT '',
  target TEXT NOT NULL DEFAULT '',
  country TEXT NOT NULL DEFAULT '',
  asn INTEGER NOT NULL DEFAULT 0,
  first_at INTEGER NOT NULL,
  last_at INTEGER NOT NULL,
  peak_count INTEGER NOT NULL DEFAULT 0,
  need INTEGER NOT NULL DEFAULT 0,
  test INTEGER NOT NULL DEFAULT 0,
  closed INTEGER NOT NULL DEFAULT 0,
  exempt TEXT NOT NULL DEFAULT ''
);
CREATE UNIQUE INDEX IF NOT EXISTS hits_open ON hits (agent, value, rule) WHERE closed = 0;
CREATE INDEX IF NOT EXISTS hits_last ON hits (last_at);
CREATE INDEX IF NOT EXISTS hits_value ON hits (value);
CREATE INDEX IF NOT EXISTS hits_window ON hits (last_at, first_at);
CREATE TABLE IF NOT EXISTS hit_lines (
  hit_id INTEGER NOT NULL,
  at INTEGER NOT NULL,
  raw TEXT NOT NULL,
  fields TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS hit_lines_hit ON hit_lines (hit_id);
CREATE INDEX IF NOT EXISTS hit_lines_at ON hit_lines (at);
CREATE TABLE IF NOT EXISTS lifts (
  id INTEGER PRIMARY KEY,
  agent TEXT NOT NULL,
  value TEXT NOT NULL,
  by TEXT NOT NULL,
  reason TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  withdraw INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS lifts_agent ON lifts (agent, id);
CREATE INDEX IF NOT EXISTS lifts_value ON lifts (value, created_at);
CREATE TABLE IF NOT EXISTS requests (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  at INTEGER NOT NULL,
  ip TEXT NOT NULL,
  value TEXT NOT NULL,
  kind TEXT NOT NULL,
  note TEXT NOT NULL DEFAULT '',
  ua TEXT NOT NULL DEFAULT '',
  outcome TEXT NOT NULL,
  by TEXT NOT NULL DEFAULT '',
  decided_at INTEGER NOT NULL DEFAULT 0,
  email TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS requests_ip_at ON requests (ip, at);
CREATE INDEX IF NOT EXISTS requests_outcome ON requests (outcome, at);
CREATE TABLE IF NOT EXISTS reputation (
  value TEXT PRIMARY KEY,
  score INTEGER NOT NULL,
  reports INTEGER NOT NULL DEFAULT 0,
  users INTEGER NOT NULL DEFAULT 0,
  last_reported INTEGER NOT NULL DEFAULT 0,
  isp TEXT NOT NULL DEFAULT '',
  usage TEXT NOT NULL DEFAULT '',
  domain TEXT NOT NULL DEFAULT '',
  country TEXT NOT NULL DEFAULT '',
  tor INTEGER NOT NULL DEFAULT 0,
  whitelisted INTEGER NOT NULL DEFAULT 0,
  checked_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS reputation_alerts (
  value TEXT PRIMARY KEY,
  score INTEGER NOT NULL,
  at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS orders (
  id INTEGER PRIMARY KEY,
  agent TEXT NOT NULL,
  value TEXT NOT NULL,
  seconds INTEGER NOT NULL,
  by TEXT NOT NULL,
  reason TEXT NOT NULL DEFAULT '',
  report_as TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS orders_agent ON orders (agent, id);
CREATE INDEX IF NOT EXISTS orders_value ON orders (value, created_at);
CREATE TABLE IF NOT EXISTS api_tokens (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  hash TEXT NOT NULL UNIQUE,
  role TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  created_by TEXT NOT NULL DEFAULT '',
  expires_at INTEGER NOT NULL DEFAULT 0,
  last_used INTEGER NOT NULL DEFAULT 0,
  revoked INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS owners (
  name TEXT PRIMARY KEY,
  note TEXT NOT NULL DEFAULT '',
  permissions TEXT NOT NULL DEFAULT '{}',
  created_at INTEGER NOT NULL,
  created_by TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS owner_resources (
  owner TEXT NOT NULL,
  kind TEXT NOT NULL,
  value TEXT NOT NULL,
  added_at INTEGER NOT NULL,
  PRIMARY KEY (kind, value)
);
CREATE INDEX IF NOT EXISTS owner_resources_owner ON owner_resources (owner);
CREATE TABLE IF NOT EXISTS sources (
  name TEXT PRIMARY KEY,
  refreshed_at INTEGER NOT NULL DEFAULT 0,
  entries INTEGER NOT NULL DEFAULT 0,
  hash TEXT NOT NULL DEFAULT '',
  changed_at INTEGER NOT NULL DEFAULT 0,
  last_error TEXT NOT NULL DEFAULT '',
  failed_at INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS account_prefs (
  account TEXT NOT NULL,
  key TEXT NOT NULL,
  value TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (account, key)
);
CREATE TABLE IF NOT EXISTS templates (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  body TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  updated_by TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS accounts (
  name TEXT PRIMARY KEY,
  password_hash TEXT NOT NULL,
  totp_secret TEXT NOT NULL DEFAULT '',
  role TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  created_by TEXT NOT NULL DEFAULT '',
  disabled INTEGER NOT NULL DEFAULT 0,
  last_login INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS sessions (
  hash TEXT PRIMARY KEY,
  account TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  from_addr TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS audit (
  id INTEGER PRIMARY KEY,
  at INTEGER NOT NULL,
  who TEXT NOT NULL,
  action TEXT NOT NULL,
  target TEXT NOT NULL,
  detail TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS audit_action ON audit (action, id);
CREATE INDEX IF NOT EXISTS audit_who ON audit (who, id);
)sql";

// The lo and hi bounds of a block are blobs, which SQLite compares byte by byte from the left.
// That order matches the numeric one only between values of equal length, which is why family
// stands before lo in the indexes and belongs in every range search. The AUTOINCREMENT on
// owner_reports keeps the id of a deleted report from being given to a later one. Tables keyed by
// email or asn hold one row per address or network, so a repeated event has to update its row
// instead of adding another. The columns in kAbuseDeskColumns come on top of these definitions.
const std::string_view kAbuseDesks = R"sql(
CREATE TABLE IF NOT EXISTS network_contacts (
  asn INTEGER PRIMARY KEY,
  email TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL DEFAULT '',
  sample TEXT NOT NULL DEFAULT '',
  checked_at INTEGER NOT NULL DEFAULT 0,
  error TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS block_contacts (
  block TEXT PRIMARY KEY,
  family INTEGER NOT NULL,
  lo BLOB NOT NULL,
  hi BLOB NOT NULL,
  asn INTEGER NOT NULL DEFAULT 0,
  email TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL DEFAULT '',
  sample TEXT NOT NULL DEFAULT '',
  checked_at INTEGER NOT NULL DEFAULT 0,
  error TEXT NOT NULL DEFAULT '',
  bounced_at INTEGER NOT NULL DEFAULT 0,
  bounce TEXT NOT NULL DEFAULT '',
  tried TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS block_contacts_lo ON block_contacts (family, lo);
CREATE INDEX IF NOT EXISTS block_contacts_manual ON block_contacts (source, family, lo);
CREATE INDEX IF NOT EXISTS block_contacts_asn ON block_contacts (asn);
CREATE TABLE IF NOT EXISTS network_settings (
  asn INTEGER PRIMARY KEY,
  reporting TEXT NOT NULL DEFAULT '',
  format TEXT NOT NULL DEFAULT '',
  contact TEXT NOT NULL DEFAULT '',
  note TEXT NOT NULL DEFAULT '',
  updated_at INTEGER NOT NULL DEFAULT 0,
  updated_by TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS owner_reports (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  sanction_id INTEGER NOT NULL,
  asn INTEGER NOT NULL,
  value TEXT NOT NULL,
  agent TEXT NOT NULL DEFAULT '',
  rule TEXT NOT NULL DEFAULT '',
  recipient TEXT NOT NULL,
  format TEXT NOT NULL,
  sent_at INTEGER NOT NULL,
  message_id TEXT NOT NULL DEFAULT '',
  outcome TEXT NOT NULL,
  detail TEXT NOT NULL DEFAULT '',
  by TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS owner_reports_asn ON owner_reports (asn, sent_at);
CREATE INDEX IF NOT EXISTS owner_reports_value ON owner_reports (value, sent_at);
CREATE INDEX IF NOT EXISTS owner_reports_sent ON owner_reports (sent_at);
CREATE INDEX IF NOT EXISTS owner_reports_outcome_sent ON owner_reports (outcome, sent_at);
CREATE INDEX IF NOT EXISTS owner_reports_outcome_asn ON owner_reports (outcome, asn, sent_at);
CREATE INDEX IF NOT EXISTS owner_reports_msgid ON owner_reports (message_id);
CREATE INDEX IF NOT EXISTS owner_reports_recipient ON owner_reports (recipient, sent_at);
CREATE TABLE IF NOT EXISTS desk_delays (
  email TEXT PRIMARY KEY,
  since INTEGER NOT NULL,
  last_at INTEGER NOT NULL,
  count INTEGER NOT NULL,
  reason TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS desk_unsubscribes (
  email TEXT PRIMARY KEY,
  at INTEGER NOT NULL,
  via TEXT NOT NULL DEFAULT ''
);
)sql";

// The order of the last steps on report_replies matters: the unique index report_replies_one
// cannot be built while two rows share a validity and uid, so the DELETE runs first and keeps the
// lowest id of each pair. With ids 3 and 9 both at validity 7 and uid 12, row 9 goes. Rows with
// uid 0 are left out of both the DELETE and the index, so any number of them may exist. Once the
// index is there, the DELETE finds nothing on later runs. The dropped index is replaced by
// report_replies_report_kind, which also begins with report_id.
const std::string_view kMailbox = R"sql(
CREATE TABLE IF NOT EXISTS report_replies (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  received_at INTEGER NOT NULL,
  uid INTEGER NOT NULL DEFAULT 0,
  validity INTEGER NOT NULL DEFAULT 0,
  message_id TEXT NOT NULL DEFAULT '',
  from_addr TEXT NOT NULL DEFAULT '',
  subject TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL,
  pattern TEXT NOT NULL DEFAULT '',
  ticket TEXT NOT NULL DEFAULT '',
  report_id INTEGER NOT NULL DEFAULT 0,
  asn INTEGER NOT NULL DEFAULT 0,
  value TEXT NOT NULL DEFAULT '',
  text TEXT NOT NULL DEFAULT '',
  auto INTEGER NOT NULL DEFAULT 1,
  handled_at INTEGER NOT NULL DEFAULT 0,
  handled_by TEXT NOT NULL DEFAULT ''
);
-- A report's replies, and the count of reports answered or with a reply to
-- read, which reads this index alone.
CREATE INDEX IF NOT EXISTS report_replies_report_kind
  ON report_replies (report_id, kind, auto, handled_at);
DROP INDEX IF EXISTS report_replies_report;
CREATE INDEX IF NOT EXISTS report_replies_asn ON report_replies (asn, received_at);
CREATE INDEX IF NOT EXISTS report_replies_kind ON report_replies (kind, handled_at, received_at);
CREATE INDEX IF NOT EXISTS report_replies_msgid ON report_replies (message_id);
CREATE INDEX IF NOT EXISTS report_replies_uid ON report_replies (validity, uid);
DELETE FROM report_replies
 WHERE uid <> 0
   AND id NOT IN (SELECT min(id) FROM report_replies WHERE uid <> 0 GROUP BY validity, uid);
CREATE UNIQUE INDEX IF NOT EXISTS report_replies_one ON report_replies (validity, uid) WHERE uid <> 0;
CREATE TABLE IF NOT EXISTS reply_files (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  reply_id INTEGER NOT NULL,
  n INTEGER NOT NULL,
  name TEXT NOT NULL,
  type TEXT NOT NULL,
  size INTEGER NOT NULL,
  data BLOB NOT NULL
);
CREATE INDEX IF NOT EXISTS reply_files_reply ON reply_files (reply_id, n);
)sql";

// A sanction counts when it is active, enforced and not a list's block (a
// "manual" ban of a value that a list order names).
#define MW_COUNTS(row)                                             \
  "(" row ".state = 'active' AND " row ".enforced = 1 AND (" row   \
  ".rule <> 'manual' OR NOT EXISTS (SELECT 1 FROM list_orders lo " \
  "WHERE lo.value = " row ".value)))"

// One daily entry per kind; an existing entry keeps its label unless the new
// one is not empty.
#define MW_DAILY(kind, key, label, cond)                                           \
  "  INSERT INTO daily (day, kind, key, label, n)\n"                               \
  "    SELECT NEW.start_at / 86400, '" kind "', " key ", " label ", 1 WHERE " cond \
  "\n"                                                                             \
  "    ON CONFLICT (day, kind, key) DO UPDATE SET n = n + 1,\n"                    \
  "      label = CASE WHEN excluded.label <> '' THEN excluded.label ELSE label END;\n"

// The update trigger works in four steps. It takes one off the old value if the row counted there
// and no longer does, adds one to the new value if the row counts there and did not before, reads
// max_end again from the table because a shortened or lifted ban can lower it, and drops addresses
// whose count reached zero. A changed end_at alone thus leaves n as it was. The trigger does not
// look at tallied, so the bulk counts of a tallied row must have been added, or lifting it would
// take off a count it never gave. It leaves daily alone, which counts bans by start day.
const std::string_view kCounters =
    "CREATE TABLE IF NOT EXISTS active_addr (\n"
    "  value TEXT PRIMARY KEY,\n"
    "  n INTEGER NOT NULL,\n"
    "  max_end INTEGER NOT NULL\n"
    ") WITHOUT ROWID;\n"
    "CREATE INDEX IF NOT EXISTS active_addr_end ON active_addr (max_end);\n"
    "CREATE TABLE IF NOT EXISTS fleet_samples (\n"
    "  at INTEGER PRIMARY KEY,\n"
    "  banned INTEGER NOT NULL,\n"
    "  sanctions INTEGER NOT NULL\n"
    ") WITHOUT ROWID;\n"
    "CREATE TABLE IF NOT EXISTS daily (\n"
    "  day INTEGER NOT NULL,\n"
    "  kind TEXT NOT NULL,\n"
    "  key TEXT NOT NULL,\n"
    "  label TEXT NOT NULL DEFAULT '',\n"
    "  n INTEGER NOT NULL,\n"
    "  PRIMARY KEY (day, kind, key)\n"
    ") WITHOUT ROWID;\n"
    "CREATE INDEX IF NOT EXISTS daily_kind_day ON daily (kind, day);\n"
    "CREATE INDEX IF NOT EXISTS list_orders_value ON list_orders (value);\n"
    // A row stored tallied has its counts added by the ingest in bulk: run
    // for each fleet copy, this program was about a quarter of its cost.
    "CREATE TRIGGER IF NOT EXISTS sanctions_ai AFTER INSERT ON sanctions\n"
    "WHEN NEW.tallied = 0 AND " MW_COUNTS("NEW") "\n"
    "BEGIN\n"
    "  INSERT INTO active_addr (value, n, max_end) VALUES (NEW.value, 1, NEW.end_at)\n"
    "    ON CONFLICT (value) DO UPDATE SET n = n + 1, max_end = max(max_end, excluded.max_end);\n"
    MW_DAILY("country", "NEW.country", "''", "NEW.country <> '' AND NEW.rule NOT LIKE 'fleet:%'")
    MW_DAILY("asn", "CAST(NEW.asn AS TEXT)", "NEW.as_name",
             "NEW.asn <> 0 AND NEW.rule NOT LIKE 'fleet:%'")
    MW_DAILY("rule", "NEW.rule", "''", "NEW.rule NOT LIKE 'fleet:%'")
    MW_DAILY("agent", "NEW.agent", "''", "1")
    MW_DAILY("city", "NEW.city", "NEW.country", "NEW.city <> '' AND NEW.rule NOT LIKE 'fleet:%'")
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS sanctions_au AFTER UPDATE OF state, enforced, end_at, value\n"
    "ON sanctions\n"
    "BEGIN\n"
    "  UPDATE active_addr SET n = n - 1\n"
    "   WHERE value = OLD.value AND " MW_COUNTS("OLD") "\n"
    "     AND NOT (" MW_COUNTS("NEW") " AND NEW.value = OLD.value);\n"
    "  INSERT INTO active_addr (value, n, max_end)\n"
    "    SELECT NEW.value, 1, NEW.end_at WHERE " MW_COUNTS("NEW") "\n"
    "       AND NOT (" MW_COUNTS("OLD") " AND OLD.value = NEW.value)\n"
    "    ON CONFLICT (value) DO UPDATE SET n = n + 1, max_end = max(max_end, excluded.max_end);\n"
    "  UPDATE active_addr SET max_end = coalesce((SELECT max(s.end_at) FROM sanctions s\n"
    "      WHERE s.value = active_addr.value AND s.state = 'active' AND s.enforced = 1), 0)\n"
    "   WHERE value IN (OLD.value, NEW.value) AND n > 0;\n"
    "  DELETE FROM active_addr WHERE value IN (OLD.value, NEW.value) AND n <= 0;\n"
    "END;\n";

// A tallied row's rule starts with "fleet:": of the daily entries only its
// machine's counts it, as the trigger's conditions above have it. The
// ingest adds a group's counts with these, one statement per value and per
// machine and day.
const std::string_view kTallyActive =
    "INSERT INTO active_addr (value, n, max_end) VALUES (?, ?, ?)\n"
    "  ON CONFLICT (value) DO UPDATE SET n = n + excluded.n, max_end = max(max_end, excluded.max_end)";
// The bound values are the day number, the machine and the number of rows to add. The day must be
// start_at / 86400, as in the insert trigger, or the same day would be split over two rows: a
// start of 200000 belongs to day 2. A group of 10 on a day that already has 4 makes 14, and a day
// without an entry starts at 10. The label is passed empty, so an existing one stays. The rows
// counted here must be stored with tallied set, otherwise the trigger counts them a second time.
const std::string_view kTallyDaily =
    "INSERT INTO daily (day, kind, key, label, n) VALUES (?, 'agent', ?, '', ?)\n"
    "  ON CONFLICT (day, kind, key) DO UPDATE SET n = n + excluded.n,\n"
    "    label = CASE WHEN excluded.label <> '' THEN excluded.label ELSE label END";

#undef MW_DAILY
#undef MW_COUNTS

// The UTC day holding a report's sent_at, as the Unix time of its midnight
// (rounded down for times before 1970 too).
#define MW_DAY(row) "(" row ".sent_at - ((" row ".sent_at % 86400) + 86400) % 86400)"
// Counts one report in both tables, the day's total and the day of its network. The SELECT reads
// from no table, so cond decides between one row and none, and "1" stands for no condition. The
// day key is a time in seconds, not a day number as in daily: for sent_at 200000 the remainder is
// 27200 and the key 172800. For -100 SQLite's remainder is -100; adding 86400 and taking the
// remainder again gives 86300, so the key is -86400, the midnight before.
#define MW_ADD(row, cond)                                                                     \
  "  INSERT INTO owner_reports_day (day, n) SELECT " MW_DAY(row) ", 1 WHERE " cond "\n"       \
  "    ON CONFLICT (day) DO UPDATE SET n = n + 1;\n"                                          \
  "  INSERT INTO owner_reports_asn_day (asn, day, n) SELECT " row ".asn, " MW_DAY(row)         \
  ", 1 WHERE " cond "\n"                                                                      \
  "    ON CONFLICT (asn, day) DO UPDATE SET n = n + 1;\n"
// Undoes MW_ADD for a row, so it has to be given the values the report had when it was counted,
// which in a trigger means OLD. A count that falls to zero is deleted, which keeps the tables the
// same as a recount would build them, since that writes no row for an empty day. The deletes need
// no cond: they touch only rows already at zero or below. Where a day has no row, the updates
// change nothing and no negative count arises.
#define MW_TAKE(row, cond)                                                                    \
  "  UPDATE owner_reports_day SET n = n - 1 WHERE day = " MW_DAY(row) " AND " cond ";\n"      \
  "  DELETE FROM owner_reports_day WHERE day = " MW_DAY(row) " AND n <= 0;\n"                 \
  "  UPDATE owner_reports_asn_day SET n = n - 1 WHERE asn = " row ".asn AND day = " MW_DAY(row) \
  " AND " cond ";\n"                                                                          \
  "  DELETE FROM owner_reports_asn_day WHERE asn = " row ".asn AND day = " MW_DAY(row)         \
  " AND n <= 0;\n"

// Only reports with outcome 'sent' are counted. An update takes the old state off and adds the new
// one, each under its own condition: a report that becomes 'sent' is only added, one that stops
// being 'sent' is only taken off, and a sent one that moves to another network does both. The WHEN
// clause skips updates that leave outcome, asn and sent_at as they were. The tables start empty,
// and the triggers see later changes only, so reports already stored need kOwnerReportRecount. The
// key (asn, day) lets one network's days be read as a single range.
const std::string_view kOwnerReportCounts =
    "CREATE TABLE IF NOT EXISTS owner_reports_day (\n"
    "  day INTEGER PRIMARY KEY,\n"
    "  n INTEGER NOT NULL\n"
    ") WITHOUT ROWID;\n"
    "CREATE TABLE IF NOT EXISTS owner_reports_asn_day (\n"
    "  asn INTEGER NOT NULL,\n"
    "  day INTEGER NOT NULL,\n"
    "  n INTEGER NOT NULL,\n"
    "  PRIMARY KEY (asn, day)\n"
    ") WITHOUT ROWID;\n"
    "CREATE TRIGGER IF NOT EXISTS owner_reports_ai AFTER INSERT ON owner_reports\n"
    "WHEN NEW.outcome = 'sent'\n"
    "BEGIN\n" MW_ADD("NEW", "1") "END;\n"
    "CREATE TRIGGER IF NOT EXISTS owner_reports_ad AFTER DELETE ON owner_reports\n"
    "WHEN OLD.outcome = 'sent'\n"
    "BEGIN\n" MW_TAKE("OLD", "1") "END;\n"
    "CREATE TRIGGER IF NOT EXISTS owner_reports_au AFTER UPDATE OF outcome, asn, sent_at\n"
    "ON owner_reports\n"
    "WHEN (OLD.outcome = 'sent' OR NEW.outcome = 'sent') AND NOT (OLD.outcome IS NEW.outcome\n"
    "  AND OLD.asn IS NEW.asn AND OLD.sent_at IS NEW.sent_at)\n"
    "BEGIN\n" MW_TAKE("OLD", "OLD.outcome = 'sent'") MW_ADD("NEW", "NEW.outcome = 'sent'") "END;\n";

// Rebuilds both tables from the reports themselves, with the same day expression as the triggers,
// so that later additions and removals meet the same keys. Three sent reports on one day, two for
// network 64500 and one for 64501, give a day row of 3 and network rows of 2 and 1. The numbers
// after GROUP BY are positions in the select list. The four statements belong in one transaction:
// between the deletes and the inserts a reader would find empty tables, and a report stored in
// between could be counted twice.
const std::string_view kOwnerReportRecount =
    "DELETE FROM owner_reports_day;\n"
    "DELETE FROM owner_reports_asn_day;\n"
    "INSERT INTO owner_reports_day (day, n)\n"
    "  SELECT " MW_DAY("owner_reports") ", count(*) FROM owner_reports WHERE outcome = 'sent'\n"
    "  GROUP BY 1;\n"
    "INSERT INTO owner_reports_asn_day (asn, day, n)\n"
    "  SELECT asn, " MW_DAY("owner_reports") ", count(*) FROM owner_reports\n"
    "  WHERE outcome = 'sent' GROUP BY 1, 2;\n";

#undef MW_TAKE
#undef MW_ADD
#undef MW_DAY

// A reply still to read, its columns prefixed by p ("NEW.", "OLD." or none).
#define MW_TO_READ(p)                                                                 \
  "(" p "handled_at = 0 AND ((" p "auto = 0 AND " p "kind != 'ours') OR " p           \
  "kind = 'unknown'))"

// The condition with bare column names, for queries on report_replies that must agree with the
// to_read counter. An unhandled reply with auto 0 is to be read unless its kind is 'ours'; with
// auto 1 only the kind 'unknown' is. Its outer parentheses let it be joined to other terms with
// AND or OR. In a join with owner_reports, which has a kind column too, the bare name would be
// ambiguous.
const std::string_view kReplyToRead = MW_TO_READ("");

// A condition in SQLite yields 1 or 0, so MW_TO_READ can be stored and added as a number. A kind
// standing at n 4 and to_read 1 goes to 5 and 2 with an unread reply, and to 5 and 1 with one that
// needs no reading. The first reply of a kind creates its row.
#define MW_REPLY_ADD(row)                                                             \
  "  INSERT INTO reply_kinds (kind, n, to_read)\n"                                    \
  "    VALUES (" row ".kind, 1, " MW_TO_READ(row ".") ")\n"                           \
  "    ON CONFLICT (kind) DO UPDATE SET n = n + 1, to_read = to_read + excluded.to_read;\n"
// Takes off exactly what MW_REPLY_ADD gave for the same column values, so a trigger must pass OLD:
// the new values could say the reply is already read and leave to_read one too high. The row of a
// kind goes when its last reply does.
#define MW_REPLY_TAKE(row)                                                            \
  "  UPDATE reply_kinds SET n = n - 1, to_read = to_read - " MW_TO_READ(row ".") "\n" \
  "   WHERE kind = " row ".kind;\n"                                                   \
  "  DELETE FROM reply_kinds WHERE kind = " row ".kind AND n <= 0;\n"

// All replies count in n, so the insert and delete triggers have no condition. An update is a
// removal followed by an addition: marking a reply as handled leaves n unchanged and lowers
// to_read by one, and a new kind moves the reply from one row to another. The update trigger names
// just the columns that MW_TO_READ tests, so a column added to that condition must also go into
// its UPDATE OF list and its WHEN clause. Because of IF NOT EXISTS, a database that has these
// triggers keeps their old text until they are dropped.
const std::string_view kReplyCounts =
    "CREATE TABLE IF NOT EXISTS reply_kinds (\n"
    "  kind TEXT PRIMARY KEY,\n"
    "  n INTEGER NOT NULL,\n"
    "  to_read INTEGER NOT NULL\n"
    ") WITHOUT ROWID;\n"
    "CREATE TRIGGER IF NOT EXISTS report_replies_ai AFTER INSERT ON report_replies\n"
    "BEGIN\n" MW_REPLY_ADD("NEW") "END;\n"
    "CREATE TRIGGER IF NOT EXISTS report_replies_ad AFTER DELETE ON report_replies\n"
    "BEGIN\n" MW_REPLY_TAKE("OLD") "END;\n"
    "CREATE TRIGGER IF NOT EXISTS report_replies_au AFTER UPDATE OF kind, auto, handled_at\n"
    "ON report_replies\n"
    "WHEN NOT (OLD.kind IS NEW.kind AND OLD.auto IS NEW.auto\n"
    "  AND OLD.handled_at IS NEW.handled_at)\n"
    "BEGIN\n" MW_REPLY_TAKE("OLD") MW_REPLY_ADD("NEW") "END;\n";

// Needed where replies were stored before the triggers existed, or after MW_TO_READ changes, since
// the triggers only carry the counts forward. The sum adds a 1 for each reply to read; the columns
// it tests are NOT NULL, so a kind with nothing to read gets 0 and not NULL. Without any replies
// the table stays empty. Both statements belong in one transaction, so that no reader or trigger
// meets the cleared table.
const std::string_view kReplyRecount =
    "DELETE FROM reply_kinds;\n"
    "INSERT INTO reply_kinds (kind, n, to_read)\n"
    "  SELECT kind, count(*), sum(" MW_TO_READ("") ") FROM report_replies\n"
    "  GROUP BY kind;\n";

#undef MW_REPLY_TAKE
#undef MW_REPLY_ADD
#undef MW_TO_READ

namespace {

// Each entry gives a table, a column and its definition, for tables created by kAbuseDesks. All of
// them carry a default because SQLite refuses to add a NOT NULL column without one; rows already
// stored then read as 0 or empty text. New entries go at the end, since an added column takes the
// last place in its table and a changed order would give databases of different ages different
// layouts.
constexpr Column kAbuseDeskColumns[] = {
    {"network_contacts", "bounced_at", "INTEGER NOT NULL DEFAULT 0"},
    {"network_contacts", "bounce", "TEXT NOT NULL DEFAULT ''"},
    {"owner_reports", "report_id", "TEXT NOT NULL DEFAULT ''"},
    {"network_contacts", "tried", "TEXT NOT NULL DEFAULT ''"},
    {"owner_reports", "kind", "TEXT NOT NULL DEFAULT ''"},
    {"owner_reports", "subject", "TEXT NOT NULL DEFAULT ''"},
    {"owner_reports", "body", "TEXT NOT NULL DEFAULT ''"},
    {"desk_delays", "acked_at", "INTEGER NOT NULL DEFAULT 0"},
};

// Some of these, such as requests.email and hits.exempt, also stand in the creation scripts, so a
// fresh database has them before the migration reaches them. SQLite has no IF NOT EXISTS for
// adding a column and fails on one that is present, so each must be looked up first. Others, such
// as sanctions.geo_at and sanctions.tallied, exist only through this list; the insert trigger on
// sanctions tests tallied and cannot work without it. Entries for block_contacts and
// report_replies need the tables of kAbuseDesks and kMailbox to be there. A geo_at of 0 marks a
// ban whose origin has not been filled in.
constexpr Column kLaterColumns[] = {
    {"lifts", "withdraw", "INTEGER NOT NULL DEFAULT 0"},
    {"orders", "cancelled_at", "INTEGER NOT NULL DEFAULT 0"},
    {"orders", "lines", "TEXT NOT NULL DEFAULT ''"},
    {"requests", "email", "TEXT NOT NULL DEFAULT ''"},
    {"block_contacts", "net", "TEXT NOT NULL DEFAULT ''"},
    {"evidence", "src_port", "INTEGER NOT NULL DEFAULT 0"},
    {"report_replies", "tie", "TEXT NOT NULL DEFAULT ''"},
    {"report_replies", "html", "TEXT NOT NULL DEFAULT ''"},
    {"sanctions", "country", "TEXT NOT NULL DEFAULT ''"},
    {"sanctions", "city", "TEXT NOT NULL DEFAULT ''"},
    {"hit_samples", "test", "INTEGER NOT NULL DEFAULT 0"},
    {"hit_samples", "exempt", "INTEGER NOT NULL DEFAULT 0"},
    {"sanctions", "asn", "INTEGER NOT NULL DEFAULT 0"},
    {"sanctions", "as_name", "TEXT NOT NULL DEFAULT ''"},
    {"sanctions", "geo_at", "INTEGER NOT NULL DEFAULT 0"},
    {"accounts", "email", "TEXT NOT NULL DEFAULT ''"},
    {"accounts", "totp_step", "INTEGER NOT NULL DEFAULT 0"},
    {"sanctions", "report_score", "INTEGER NOT NULL DEFAULT 0"},
    {"agents", "clock_skew", "INTEGER NOT NULL DEFAULT 0"},
    {"sanctions", "report_by", "TEXT NOT NULL DEFAULT ''"},
    {"sanctions", "report_detail", "TEXT NOT NULL DEFAULT ''"},
    {"agents", "shared_sig", "TEXT NOT NULL DEFAULT ''"},
    {"agents", "shared_backlog", "INTEGER NOT NULL DEFAULT 0"},
    {"agents", "resend_cursor", "INTEGER NOT NULL DEFAULT 0"},
    {"agents", "shared_map", "TEXT NOT NULL DEFAULT ''"},
    {"agents", "shared_target", "TEXT NOT NULL DEFAULT ''"},
    {"agents", "shared_base", "TEXT NOT NULL DEFAULT ''"},
    {"agents", "shared_less", "TEXT NOT NULL DEFAULT ''"},
    {"hits", "exempt", "TEXT NOT NULL DEFAULT ''"},
    {"hits", "gone_reason", "TEXT NOT NULL DEFAULT ''"},
    {"accounts", "owner", "TEXT NOT NULL DEFAULT ''"},
    {"api_tokens", "owner", "TEXT NOT NULL DEFAULT ''"},
    {"orders", "except_list", "TEXT NOT NULL DEFAULT ''"},
    {"sanctions", "lifted_by", "TEXT NOT NULL DEFAULT ''"},
    {"sanctions", "lift_reason", "TEXT NOT NULL DEFAULT ''"},
    {"sanctions", "need", "INTEGER NOT NULL DEFAULT 0"},
    {"sanctions", "prior", "INTEGER NOT NULL DEFAULT 0"},
    {"sanctions", "tallied", "INTEGER NOT NULL DEFAULT 0"},
};

// Own bans only: not a fleet copy. The partial indexes below and their
// readers state it in this one form.
#define MW_OWN_ONLY "rule NOT LIKE 'fleet:%'"

// These are apart from the creation scripts because several name columns that only kLaterColumns
// adds, such as country and asn. In the two-column indexes the column compared for equality comes
// first and the time second, so one country's bans lie together in start order. The two ways of
// leaving out fleet copies, NOT LIKE and substr, are not interchangeable: SQLite uses a partial
// index only if the query's own condition implies the index's, and it does not see that these two
// mean nearly the same. A changed definition under an existing name is skipped, so it needs a new
// name or a drop first.
constexpr std::string_view kLaterIndexes[] = {
    "CREATE INDEX IF NOT EXISTS sanctions_start ON sanctions (start_at)",
    "CREATE INDEX IF NOT EXISTS sanctions_country ON sanctions (country)",
    "CREATE INDEX IF NOT EXISTS sanctions_asn_start ON sanctions (asn, start_at)",
    // These leave fleet copies out: a copy lands in each of them apart from
    // its origin's entry and from the other machines' copies, so that every
    // machine's report of the fleet's bans would touch a page per ban and
    // index. Readers that leave copies out must state kOwnOnly word for
    // word to use them; those that take copies read the whole indexes on
    // value, country, start, end and AS instead, or a machine's rows by the
    // key of its own ids.
    "CREATE INDEX IF NOT EXISTS sanctions_agent_start ON sanctions (agent, start_at) WHERE " MW_OWN_ONLY,
    "CREATE INDEX IF NOT EXISTS sanctions_report_hit ON sanctions (report_state, last_hit) "
    "WHERE " MW_OWN_ONLY,
    "CREATE INDEX IF NOT EXISTS sanctions_rule_end ON sanctions (rule, end_at) WHERE " MW_OWN_ONLY,
    // The list page narrowed to one country or one rule reads these in start
    // order and stops at the page's end instead of sorting every match.
    "CREATE INDEX IF NOT EXISTS sanctions_country_start ON sanctions (country, start_at) "
    "WHERE " MW_OWN_ONLY,
    "CREATE INDEX IF NOT EXISTS sanctions_rule_start ON sanctions (rule, start_at) "
    "WHERE " MW_OWN_ONLY,
    "CREATE INDEX IF NOT EXISTS hits_first ON hits (first_at)",
    // Must state kFeedCondition word for word, or the feed cannot use it.
    // Covering for the feed's walk, which must name every column it tests.
    "CREATE INDEX IF NOT EXISTS sanctions_feed ON sanctions (id, agent, rule, end_at, enforced, state) "
    "WHERE enforced = 1 AND state = 'active' AND substr(rule, 1, 6) <> 'fleet:'",
    // The repair's look for missing copies: one origin's running bans of its
    // own, found by their end instead of reading the machine's whole
    // history. Readers must state kFeedCondition word for word.
    "CREATE INDEX IF NOT EXISTS sanctions_in_force ON sanctions (agent, end_at) "
    "WHERE enforced = 1 AND state = 'active' AND substr(rule, 1, 6) <> 'fleet:'",
};

}  // namespace

// Gives readers the very text used in the partial indexes, so the two cannot drift apart. A rule
// such as 'ssh' passes and 'fleet:ssh' does not; rule is NOT NULL, so the test never comes out as
// NULL and drops a row unnoticed. The column name is bare, so a query that joins another table
// with a rule column, such as hits, cannot use it as it stands.
const std::string_view kOwnOnly = MW_OWN_ONLY;
#undef MW_OWN_ONLY

// The span points into a constant array that lives as long as the program, so callers may keep it.
// Its length comes from the array, and a new entry needs no other change here.
std::span<const Column> AbuseDeskColumns() { return kAbuseDeskColumns; }
// To be applied in the order given, after the creation scripts and before the statements of
// LaterIndexes().
std::span<const Column> LaterColumns() { return kLaterColumns; }
// Each entry is one complete statement without a closing semicolon. They can run only once the
// later columns exist: sanctions_country, for instance, fails on a sanctions table that has no
// country yet.
std::span<const std::string_view> LaterIndexes() { return kLaterIndexes; }

}  // namespace mw::store::schema
