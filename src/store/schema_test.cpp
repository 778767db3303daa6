// The schema as built on a new file, compared with the tables, indexes and
// triggers the store's queries are written against.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "sql/sql.h"
#include "store/store_testing.h"

namespace mw::store {
namespace {

// One table a line: its name, then each column as name:TYPE, "=default"
// when it has one, "*N" for the N-th primary-key column. Every other column
// is NOT NULL.
constexpr const char* kTables = R"(
fleet_resend seq:INTEGER*1 sanction_id:INTEGER queued_at:INTEGER
shared_maps sig:TEXT*1 map:TEXT
list_orders list:TEXT*1 agent:TEXT*2 value:TEXT*3 order_id:INTEGER
list_parts id:INTEGER*1 list:TEXT prefix:TEXT asn:INTEGER=0 as_name:TEXT='' since:INTEGER until:INTEGER=0 attackers:INTEGER=0 share:REAL=0 reported_at:INTEGER=0
meta key:TEXT*1 value:TEXT
agents hostname:TEXT*1 credential_hash:TEXT enrolled_at:INTEGER enrolled_from:TEXT='' last_seen:INTEGER=0 last_addr:TEXT='' agent_version:TEXT='' min_controller:TEXT='' config_revision:TEXT='' enforcement:TEXT='' sanctions_cursor:INTEGER=0 revoked:INTEGER=0 clock_skew:INTEGER=0 shared_sig:TEXT='' shared_backlog:INTEGER=0 resend_cursor:INTEGER=0 shared_map:TEXT='' shared_target:TEXT='' shared_base:TEXT='' shared_less:TEXT=''
join_tokens id:INTEGER*1 hash:TEXT created_at:INTEGER created_by:TEXT='' expires_at:INTEGER uses_left:INTEGER last_used:TEXT=''
sanctions id:INTEGER*1 agent:TEXT agent_id:INTEGER value:TEXT ports:TEXT='' rule:TEXT threshold:TEXT='' start_at:INTEGER end_at:INTEGER enforced:INTEGER hits:INTEGER=0 last_hit:INTEGER=0 state:TEXT='active' lifted_by:TEXT='' lift_reason:TEXT='' need:INTEGER=0 prior:INTEGER=0 report_state:TEXT='' report_at:INTEGER=0 received_at:INTEGER country:TEXT='' city:TEXT='' asn:INTEGER=0 as_name:TEXT='' geo_at:INTEGER=0 report_score:INTEGER=0 report_by:TEXT='' report_detail:TEXT='' tallied:INTEGER=0
evidence sanction_id:INTEGER at:INTEGER raw:TEXT user:TEXT='' src_port:INTEGER=0
evidence_fields sanction_id:INTEGER name:TEXT value:TEXT
agent_samples agent:TEXT at:INTEGER hits:INTEGER bans:INTEGER active:INTEGER uptime:INTEGER
hit_samples agent:TEXT at:INTEGER country:TEXT='' asn:INTEGER=0 hits:INTEGER test:INTEGER=0 exempt:INTEGER=0
watched agent:TEXT*1 at:INTEGER json:TEXT
hits id:INTEGER*1 agent:TEXT value:TEXT rule:TEXT threshold:TEXT='' target:TEXT='' country:TEXT='' asn:INTEGER=0 first_at:INTEGER last_at:INTEGER peak_count:INTEGER=0 need:INTEGER=0 test:INTEGER=0 closed:INTEGER=0 exempt:TEXT='' gone_reason:TEXT=''
hit_lines hit_id:INTEGER at:INTEGER raw:TEXT fields:TEXT=''
lifts id:INTEGER*1 agent:TEXT value:TEXT by:TEXT reason:TEXT='' created_at:INTEGER withdraw:INTEGER=0
requests id:INTEGER*1 at:INTEGER ip:TEXT value:TEXT kind:TEXT note:TEXT='' ua:TEXT='' outcome:TEXT by:TEXT='' decided_at:INTEGER=0 email:TEXT=''
reputation value:TEXT*1 score:INTEGER reports:INTEGER=0 users:INTEGER=0 last_reported:INTEGER=0 isp:TEXT='' usage:TEXT='' domain:TEXT='' country:TEXT='' tor:INTEGER=0 whitelisted:INTEGER=0 checked_at:INTEGER
reputation_alerts value:TEXT*1 score:INTEGER at:INTEGER
orders id:INTEGER*1 agent:TEXT value:TEXT seconds:INTEGER by:TEXT reason:TEXT='' report_as:TEXT='' created_at:INTEGER cancelled_at:INTEGER=0 lines:TEXT='' except_list:TEXT=''
api_tokens id:INTEGER*1 name:TEXT hash:TEXT role:TEXT created_at:INTEGER created_by:TEXT='' expires_at:INTEGER=0 last_used:INTEGER=0 revoked:INTEGER=0 owner:TEXT=''
owners name:TEXT*1 note:TEXT='' permissions:TEXT='{}' created_at:INTEGER created_by:TEXT=''
owner_resources owner:TEXT kind:TEXT*1 value:TEXT*2 added_at:INTEGER
sources name:TEXT*1 refreshed_at:INTEGER=0 entries:INTEGER=0 hash:TEXT='' changed_at:INTEGER=0 last_error:TEXT='' failed_at:INTEGER=0
account_prefs account:TEXT*1 key:TEXT*2 value:TEXT updated_at:INTEGER
templates id:INTEGER*1 name:TEXT body:TEXT updated_at:INTEGER updated_by:TEXT=''
accounts name:TEXT*1 password_hash:TEXT totp_secret:TEXT='' role:TEXT created_at:INTEGER created_by:TEXT='' disabled:INTEGER=0 last_login:INTEGER=0 email:TEXT='' totp_step:INTEGER=0 owner:TEXT=''
sessions hash:TEXT*1 account:TEXT created_at:INTEGER expires_at:INTEGER from_addr:TEXT=''
audit id:INTEGER*1 at:INTEGER who:TEXT action:TEXT target:TEXT detail:TEXT=''
network_contacts asn:INTEGER*1 email:TEXT='' source:TEXT='' sample:TEXT='' checked_at:INTEGER=0 error:TEXT='' bounced_at:INTEGER=0 bounce:TEXT='' tried:TEXT=''
block_contacts block:TEXT*1 family:INTEGER lo:BLOB hi:BLOB asn:INTEGER=0 email:TEXT='' source:TEXT='' sample:TEXT='' checked_at:INTEGER=0 error:TEXT='' bounced_at:INTEGER=0 bounce:TEXT='' tried:TEXT='' net:TEXT=''
network_settings asn:INTEGER*1 reporting:TEXT='' format:TEXT='' contact:TEXT='' note:TEXT='' updated_at:INTEGER=0 updated_by:TEXT=''
owner_reports id:INTEGER*1 sanction_id:INTEGER asn:INTEGER value:TEXT agent:TEXT='' rule:TEXT='' recipient:TEXT format:TEXT sent_at:INTEGER message_id:TEXT='' outcome:TEXT detail:TEXT='' by:TEXT='' report_id:TEXT='' kind:TEXT='' subject:TEXT='' body:TEXT=''
desk_delays email:TEXT*1 since:INTEGER last_at:INTEGER count:INTEGER reason:TEXT='' acked_at:INTEGER=0
desk_unsubscribes email:TEXT*1 at:INTEGER via:TEXT=''
report_replies id:INTEGER*1 received_at:INTEGER uid:INTEGER=0 validity:INTEGER=0 message_id:TEXT='' from_addr:TEXT='' subject:TEXT='' kind:TEXT pattern:TEXT='' ticket:TEXT='' report_id:INTEGER=0 asn:INTEGER=0 value:TEXT='' text:TEXT='' auto:INTEGER=1 handled_at:INTEGER=0 handled_by:TEXT='' tie:TEXT='' html:TEXT=''
reply_files id:INTEGER*1 reply_id:INTEGER n:INTEGER name:TEXT type:TEXT size:INTEGER data:BLOB
active_addr value:TEXT*1 n:INTEGER max_end:INTEGER
fleet_samples at:INTEGER*1 banned:INTEGER sanctions:INTEGER
daily day:INTEGER*1 kind:TEXT*2 key:TEXT*3 label:TEXT='' n:INTEGER
owner_reports_day day:INTEGER*1 n:INTEGER
owner_reports_asn_day asn:INTEGER*1 day:INTEGER*2 n:INTEGER
reply_kinds kind:TEXT*1 n:INTEGER to_read:INTEGER
)";

// Named indexes: name, table, columns, and "unique" / "partial" marks.
constexpr const char* kIndexes = R"(
sanctions_value sanctions value
sanctions_end sanctions end_at
sanctions_start sanctions start_at
sanctions_country sanctions country
sanctions_asn_start sanctions asn,start_at
sanctions_agent_start sanctions agent,start_at partial
sanctions_report_hit sanctions report_state,last_hit partial
sanctions_rule_end sanctions rule,end_at partial
sanctions_country_start sanctions country,start_at partial
sanctions_rule_start sanctions rule,start_at partial
sanctions_feed sanctions id,agent,rule,end_at,enforced,state partial
sanctions_in_force sanctions agent,end_at partial
evidence_sanction evidence sanction_id
evidence_fields_nv evidence_fields name,value
evidence_fields_sanction evidence_fields sanction_id
evidence_fields_snv evidence_fields sanction_id,name,value
orders_agent orders agent,id
orders_value orders value,created_at
lifts_agent lifts agent,id
lifts_value lifts value,created_at
list_orders_value list_orders value
list_parts_list list_parts list,until
list_parts_asn list_parts asn,until
hits_open hits agent,value,rule unique partial
hits_last hits last_at
hits_value hits value
hits_window hits last_at,first_at
hits_first hits first_at
hit_lines_hit hit_lines hit_id
hit_lines_at hit_lines at
agent_samples_at agent_samples agent,at
agent_samples_time agent_samples at
hit_samples_at hit_samples agent,at
hit_samples_time hit_samples at
audit_action audit action,id
audit_who audit who,id
owner_resources_owner owner_resources owner
requests_ip_at requests ip,at
requests_outcome requests outcome,at
block_contacts_lo block_contacts family,lo
block_contacts_manual block_contacts source,family,lo
block_contacts_asn block_contacts asn
owner_reports_asn owner_reports asn,sent_at
owner_reports_value owner_reports value,sent_at
owner_reports_sent owner_reports sent_at
owner_reports_outcome_sent owner_reports outcome,sent_at
owner_reports_outcome_asn owner_reports outcome,asn,sent_at
owner_reports_msgid owner_reports message_id
owner_reports_recipient owner_reports recipient,sent_at
report_replies_report_kind report_replies report_id,kind,auto,handled_at
report_replies_asn report_replies asn,received_at
report_replies_kind report_replies kind,handled_at,received_at
report_replies_msgid report_replies message_id
report_replies_uid report_replies validity,uid
report_replies_one report_replies validity,uid unique partial
reply_files_reply reply_files reply_id,n
active_addr_end active_addr max_end
daily_kind_day daily kind,day
)";

// One column in the form that both sides of the comparison use: Expected() fills it from kTables,
// the first test from SQLite's own description. That test builds it with a brace list in field
// order, so the fields cannot be reordered without changing it there too.
struct Col {
  // dflt is the default as SQL text, quotes included, so the state column of sanctions holds
  // 'active' with its quotes. Empty means that no default is declared.
  std::string type, dflt;
  bool notnull = true;
  // Position in the primary key counted from 1, as SQLite reports it; 0 for a column outside the
  // key.
  int pk = 0;
  bool operator==(const Col&) const = default;
};
using Table = std::vector<std::pair<std::string, Col>>;

// Parses kTables in two levels: each line is a table, each further word on it a column. Columns go
// into a vector and keep their written order, because the test compares them by position. Words
// are split at white space, so a default containing a space cannot be written in the list.
std::map<std::string, Table> Expected() {
  std::map<std::string, Table> out;
  std::istringstream lines(kTables);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string table, word;
    // The raw string begins with a line break, so the first line read is blank and must not become
    // a table.
    if (!(words >> table)) continue;
    Table& t = out[table];
    while (words >> word) {
      Col c;
      // Every column word needs its colon. Without one, find gives npos and npos + 1 wraps to 0,
      // so the whole word would become both the name and the type.
      size_t colon = word.find(':');
      std::string name = word.substr(0, colon);
      std::string rest = word.substr(colon + 1);
      // The key mark is cut off before the default is looked for, so asn:INTEGER*1 leaves INTEGER
      // with pk 1. A column with both would have to put the default before the star: stoi stops at
      // the first character that is no digit, and text after the number is dropped.
      if (size_t star = rest.find('*'); star != std::string::npos) {
        c.pk = std::stoi(rest.substr(star + 1));
        rest = rest.substr(0, star);
      }
      // What is left may still carry a default: asn:INTEGER=0 becomes type INTEGER and default 0.
      if (size_t eq = rest.find('='); eq != std::string::npos) {
        c.dflt = rest.substr(eq + 1);
        rest = rest.substr(0, eq);
      }
      c.type = rest;
      // Key columns are recorded as nullable whatever the schema declares; the test clears the
      // same flag on the columns it reads, so the two sides agree.
      c.notnull = c.pk == 0;
      t.emplace_back(name, c);
    }
  }
  return out;
}

// Renders a column as text, so that a failed comparison shows readable declarations. The asn
// column of sanctions gives "INTEGER NOT NULL DEFAULT 0", the kind column of daily "TEXT PK2".
std::string Describe(const Col& c) {
  return c.type + (c.notnull ? " NOT NULL" : "") + (c.dflt.empty() ? "" : " DEFAULT " + c.dflt) +
         (c.pk ? " PK" + std::to_string(c.pk) : "");
}

using SchemaTest = testing::TempDirTest;

// Checks the set of table names first, then each table column by column, and last the two table
// properties that the column listing does not show.
TEST_F(SchemaTest, TablesAreAsSpecified) {
  Store& s = OpenStore();
  auto expected = Expected();
  // Guards the list itself: two lines with the same table name would merge into one map entry and
  // lower the count. Adding a table means changing this number as well.
  ASSERT_EQ(expected.size(), 43u);

  std::set<std::string> built;
  // The name filter leaves out SQLite's own tables, such as sqlite_sequence, which exists as soon
  // as a table uses AUTOINCREMENT.
  auto rows = s.db().Query(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
  ASSERT_TRUE(rows);
  while (*rows->Next()) built.insert(rows->Text(0));
  std::set<std::string> want;
  for (auto& [name, t] : expected) want.insert(name);
  // Equality of the sets fails for a table too many as well as for a missing one.
  EXPECT_EQ(built, want);

  for (auto& [table, cols] : expected) {
    // The rows come in the order of the columns in the table. SQLite puts a column added by ALTER
    // TABLE at the end, so a later column belongs at the end of its line in kTables. The name
    // notnull is quoted because it is an SQL keyword, and a missing default is turned from NULL
    // into empty text to match Col.
    auto info = s.db().Query(
        "SELECT name, type, \"notnull\", coalesce(dflt_value, ''), pk FROM pragma_table_info(?)",
        {table});
    ASSERT_TRUE(info);
    Table got;
    while (*info->Next()) {
      Col c{info->Text(1), info->Text(3), info->Int(2) != 0, static_cast<int>(info->Int(4))};
      // Composite keys are declared NOT NULL on their columns too; only the
      // key position matters for them.
      if (c.pk) c.notnull = false;
      got.emplace_back(info->Text(0), c);
    }
    // Must hold before the loop, which indexes got by the positions of cols. A failure here ends
    // the test, so the tables after this one are not compared.
    ASSERT_EQ(got.size(), cols.size()) << table;
    for (size_t i = 0; i < cols.size(); ++i) {
      EXPECT_EQ(got[i].first, cols[i].first) << table << " column " << i;
      EXPECT_EQ(Describe(got[i].second), Describe(cols[i].second)) << table << "." << cols[i].first;
    }
  }
  // The counter tables keep no row ids.
  for (const char* t : {"active_addr", "fleet_samples", "daily", "owner_reports_day",
                        "owner_reports_asn_day", "reply_kinds"}) {
    std::string sql;
    ASSERT_TRUE(s.db().QueryRow("SELECT sql FROM sqlite_master WHERE name = ?", {t}, sql));
    // The property is looked up in the stored CREATE statement. The search is case-sensitive, so
    // the schema has to spell the words in capitals.
    EXPECT_NE(sql.find("WITHOUT ROWID"), std::string::npos) << t;
  }
  for (const char* t :
       {"templates", "requests", "owner_reports", "report_replies", "reply_files"}) {
    std::string sql;
    ASSERT_TRUE(s.db().QueryRow("SELECT sql FROM sqlite_master WHERE name = ?", {t}, sql));
    // With AUTOINCREMENT SQLite does not give a deleted row's id to a new row, even when the
    // newest rows were removed. The sequences in sequence.h get the same effect from their marks
    // in meta.
    EXPECT_NE(sql.find("AUTOINCREMENT"), std::string::npos) << t;
  }
}

// Brings each named index to one line of text on both sides and compares the maps, then looks for
// the unnamed unique constraints and the triggers. For a partial index only the presence of a
// condition is compared, not its wording.
TEST_F(SchemaTest, IndexesAndTriggersAreAsSpecified) {
  Store& s = OpenStore();
  std::map<std::string, std::string> want;
  std::istringstream lines(kIndexes);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string name, rest, w;
    if (!(words >> name)) continue;
    while (words >> w) rest += (rest.empty() ? "" : " ") + w;
    // The text after the name is kept with single spaces, for example "hits agent,value,rule
    // unique partial" for hits_open. The description built from the database below must use the
    // same order and spacing.
    want[name] = rest;
  }
  // A repeated index name would overwrite its earlier entry and show up here as a lower count.
  ASSERT_EQ(want.size(), 58u);

  std::map<std::string, std::string> got;
  // The filter on m.name drops the sqlite_autoindex entries that SQLite makes for UNIQUE and
  // PRIMARY KEY constraints. Those have no name of their own to list.
  auto rows = s.db().Query(
      "SELECT m.name, m.tbl_name, l.\"unique\", l.partial FROM sqlite_master m "
      "JOIN pragma_index_list(m.tbl_name) l ON l.name = m.name "
      "WHERE m.type = 'index' AND m.name NOT LIKE 'sqlite_%'");
  ASSERT_TRUE(rows);
  while (*rows->Next()) {
    std::string name = rows->Text(0);
    std::string desc = rows->Text(1) + " ";
    // Sorted by position in the index, since the order of the columns decides which queries can
    // use it: agent,start_at is not the same index as start_at,agent.
    auto cols = s.db().Query("SELECT name FROM pragma_index_info(?) ORDER BY seqno", {name});
    ASSERT_TRUE(cols);
    std::string list;
    while (*cols->Next()) list += (list.empty() ? "" : ",") + cols->Text(0);
    desc += list;
    // The marks are appended in the order kIndexes writes them, unique before partial.
    if (rows->Int(2)) desc += " unique";
    if (rows->Int(3)) desc += " partial";
    got[name] = desc;
  }
  EXPECT_EQ(got, want);

  // Unnamed uniqueness: the sanctions' three-part key, token hashes and names.
  struct Unique {
    const char* table;
    const char* columns;
  };
  for (const Unique& u :
       {Unique{"sanctions", "agent,agent_id,start_at"}, Unique{"join_tokens", "hash"},
        Unique{"api_tokens", "name"}, Unique{"api_tokens", "hash"}}) {
    // Origin 'u' selects indexes that come from a UNIQUE constraint, leaving out primary keys and
    // CREATE UNIQUE INDEX.
    auto l = s.db().Query(
        "SELECT name FROM pragma_index_list(?) WHERE \"unique\" = 1 AND origin = 'u'", {u.table});
    ASSERT_TRUE(l);
    bool found = false;
    while (*l->Next()) {
      auto cols = s.db().Query("SELECT group_concat(name) FROM pragma_index_info(?)", {l->Text(0)});
      ASSERT_TRUE(cols);
      // A table can have several such constraints, as api_tokens does with name and hash, so each
      // one is looked at and a single match is enough.
      if (*cols->Next() && cols->Text(0) == u.columns) found = true;
    }
    EXPECT_TRUE(found) << u.table << " " << u.columns;
  }

  std::set<std::string> triggers;
  auto t = s.db().Query("SELECT name || ' ' || tbl_name FROM sqlite_master WHERE type = 'trigger'");
  ASSERT_TRUE(t);
  while (*t->Next()) triggers.insert(t->Text(0));
  // The whole set is compared, so a new trigger on any table has to be entered here with its
  // table.
  EXPECT_EQ(triggers, (std::set<std::string>{
                          "sanctions_ai sanctions", "sanctions_au sanctions",
                          "owner_reports_ai owner_reports", "owner_reports_ad owner_reports",
                          "owner_reports_au owner_reports", "report_replies_ai report_replies",
                          "report_replies_ad report_replies", "report_replies_au report_replies"}));
}

// Compares all of meta on a new store, so a key added at creation must be listed here. The
// sequence keys are absent at this point; lastIssued reads a missing one as 0.
TEST_F(SchemaTest, MetaHoldsTheVersionAndTheRepairFlags) {
  Store& s = OpenStore();
  std::map<std::string, std::string> meta;
  auto rows = s.db().Query("SELECT key, value FROM meta");
  ASSERT_TRUE(rows);
  while (*rows->Next()) meta[rows->Text(0)] = rows->Text(1);
  EXPECT_EQ(meta, (std::map<std::string, std::string>{
                      {"schema", "2"},
                      {"hit_samples_flow", "1"},
                      {"targets_repaired", "1"},
                      {"manual_ranges_purged", "1"},
                      {"lifts_on_sanctions", "1"},
                      {"lifts_on_sanctions_late", "1"},
                      {"recidivism_copies_named", "1"},
                  }));
}

// Tries the unique keys with real inserts: the three-part key of sanctions, then the partial index
// hits_open, and finally two column defaults.
TEST_F(SchemaTest, KeysDecideWhatIsOneRow) {
  Store& s = OpenStore();
  // Only start_at is left as a parameter, so it alone decides whether two of these rows share a
  // key.
  const char* insert =
      "INSERT INTO sanctions (agent, agent_id, value, rule, start_at, end_at, enforced, "
      "received_at) VALUES ('web1', 7, '192.0.2.1', 'ssh', ?, 2000, 0, 1)";
  ASSERT_TRUE(s.db().Exec(insert, {100}));
  // A reinstalled machine starting its ids at 1 again: another start, another row.
  ASSERT_TRUE(s.db().Exec(insert, {200}));
  auto dup = s.db().Exec(insert, {100});
  ASSERT_FALSE(dup);
  // The insert must fail through the unique key and not for some other reason, such as a missing
  // NOT NULL value.
  EXPECT_TRUE(sql::IsUnique(dup.error()));
  // The same three values through an upsert update the one row.
  ASSERT_TRUE(s.db().Exec(
      "INSERT INTO sanctions (agent, agent_id, value, rule, start_at, end_at, enforced, "
      "received_at) VALUES ('web1', 7, '192.0.2.1', 'ssh', 100, 3000, 0, 1) "
      "ON CONFLICT (agent, agent_id, start_at) DO UPDATE SET end_at = excluded.end_at"));
  // Still the rows starting at 100 and 200: the refused insert and the upsert added none. SQLite
  // accepts the ON CONFLICT target only if a unique key covers exactly those columns.
  EXPECT_EQ(Count("SELECT count(*) FROM sanctions"), 2);
  EXPECT_EQ(Count("SELECT end_at FROM sanctions WHERE start_at = 100"), 3000);

  // The parameter is closed. hits_open applies to open episodes, so one machine, address and rule
  // can have one open row beside many closed ones.
  const char* open =
      "INSERT INTO hits (agent, value, rule, first_at, last_at, closed) "
      "VALUES ('web1', '192.0.2.1', 'ssh', 1, 2, ?)";
  ASSERT_TRUE(s.db().Exec(open, {0}));
  auto second = s.db().Exec(open, {0});
  ASSERT_FALSE(second);
  EXPECT_TRUE(sql::IsUnique(second.error()));
  ASSERT_TRUE(s.db().Exec(open, {1}));  // a closed episode beside the open one
  ASSERT_TRUE(s.db().Exec("UPDATE hits SET closed = 1 WHERE closed = 0"));
  ASSERT_TRUE(s.db().Exec(open, {0}));  // closing freed the key
  // Two closed episodes and the new open one; the refused insert left nothing behind.
  EXPECT_EQ(Count("SELECT count(*) FROM hits"), 3);

  // Defaults fill what an insert leaves out.
  ASSERT_TRUE(s.db().Exec("INSERT INTO report_replies (received_at, kind) VALUES (1, 'ack')"));
  EXPECT_EQ(Count("SELECT auto FROM report_replies"), 1);
  ASSERT_TRUE(s.db().Exec("INSERT INTO owners (name, created_at) VALUES ('acme', 1)"));
  std::string perms;
  ASSERT_TRUE(s.db().QueryRow("SELECT permissions FROM owners", {}, perms));
  // The stored value has no quotes, unlike the default's SQL text '{}' in kTables.
  EXPECT_EQ(perms, "{}");
}

}  // namespace
}  // namespace mw::store
