// Migration: a new file, a database of the first schema version, repeated
// opening, newer versions, and the one-time repairs.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <thread>

#include "base/format.h"
#include "sql/sql.h"
#include "store/schema.h"
#include "store/store_testing.h"

namespace mw::store {
namespace {

using timeutil::Time;

// The first release's layout of the tables that changed since, with data
// for every later step to work on.
constexpr const char* kVersion1 = R"sql(
CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
INSERT INTO meta VALUES ('schema', '1');
CREATE TABLE sanctions (
  id INTEGER PRIMARY KEY, agent TEXT NOT NULL, agent_id INTEGER NOT NULL, value TEXT NOT NULL,
  ports TEXT NOT NULL DEFAULT '', rule TEXT NOT NULL, threshold TEXT NOT NULL DEFAULT '',
  start_at INTEGER NOT NULL, end_at INTEGER NOT NULL, enforced INTEGER NOT NULL,
  hits INTEGER NOT NULL DEFAULT 0, last_hit INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL DEFAULT 'active', report_state TEXT NOT NULL DEFAULT '',
  report_at INTEGER NOT NULL DEFAULT 0, received_at INTEGER NOT NULL,
  UNIQUE (agent, agent_id));
CREATE INDEX sanctions_value ON sanctions (value);
CREATE INDEX sanctions_end ON sanctions (end_at);
INSERT INTO sanctions VALUES (5, 'web1', 1, '192.0.2.1', '22', 'ssh', '5/1m', 100, 200, 1, 9, 150, 'expired', 'sent', 160, 101);
INSERT INTO sanctions VALUES (9, 'web1', 2, '192.0.2.2', '', 'web', '', 300, 4000000000, 0, 0, 0, 'active', '', 0, 301);
CREATE TABLE evidence (sanction_id INTEGER NOT NULL, agent TEXT NOT NULL, at INTEGER NOT NULL, raw TEXT NOT NULL);
INSERT INTO evidence VALUES (5, 'web1', 100, 'Failed password for root');
CREATE TABLE evidence_fields (sanction_id INTEGER NOT NULL, name TEXT NOT NULL, value TEXT NOT NULL);
INSERT INTO evidence_fields VALUES (5, 'target', 'https://example.org/login'), (5, 'target', '/wp-login.php');
CREATE TABLE orders (id INTEGER PRIMARY KEY, agent TEXT NOT NULL, value TEXT NOT NULL,
  seconds INTEGER NOT NULL, by TEXT NOT NULL, reason TEXT NOT NULL DEFAULT '',
  report_as TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL);
CREATE TABLE lifts (id INTEGER PRIMARY KEY, agent TEXT NOT NULL, value TEXT NOT NULL,
  by TEXT NOT NULL, reason TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL);
CREATE TABLE agents (hostname TEXT PRIMARY KEY, credential_hash TEXT NOT NULL,
  enrolled_at INTEGER NOT NULL, enrolled_from TEXT NOT NULL DEFAULT '',
  last_seen INTEGER NOT NULL DEFAULT 0, last_addr TEXT NOT NULL DEFAULT '',
  agent_version TEXT NOT NULL DEFAULT '', min_controller TEXT NOT NULL DEFAULT '',
  config_revision TEXT NOT NULL DEFAULT '', enforcement TEXT NOT NULL DEFAULT '',
  sanctions_cursor INTEGER NOT NULL DEFAULT 0, revoked INTEGER NOT NULL DEFAULT 0);
INSERT INTO agents (hostname, credential_hash, enrolled_at) VALUES ('web1', 'ab', 1);
CREATE TABLE hit_samples (agent TEXT NOT NULL, at INTEGER NOT NULL,
  country TEXT NOT NULL DEFAULT '', asn INTEGER NOT NULL DEFAULT 0, hits INTEGER NOT NULL);
INSERT INTO hit_samples (agent, at, hits) VALUES ('web1', 60, 3);
CREATE TABLE hits (id INTEGER PRIMARY KEY, agent TEXT NOT NULL, value TEXT NOT NULL,
  rule TEXT NOT NULL, threshold TEXT NOT NULL DEFAULT '', target TEXT NOT NULL DEFAULT '',
  country TEXT NOT NULL DEFAULT '', asn INTEGER NOT NULL DEFAULT 0, first_at INTEGER NOT NULL,
  last_at INTEGER NOT NULL, peak_count INTEGER NOT NULL DEFAULT 0, need INTEGER NOT NULL DEFAULT 0,
  test INTEGER NOT NULL DEFAULT 0, closed INTEGER NOT NULL DEFAULT 0);
CREATE TABLE accounts (name TEXT PRIMARY KEY, password_hash TEXT NOT NULL,
  totp_secret TEXT NOT NULL DEFAULT '', role TEXT NOT NULL, created_at INTEGER NOT NULL,
  created_by TEXT NOT NULL DEFAULT '', disabled INTEGER NOT NULL DEFAULT 0,
  last_login INTEGER NOT NULL DEFAULT 0);
INSERT INTO accounts (name, password_hash, role, created_at) VALUES ('ann', 'x', 'operator', 1), ('bob', 'x', 'owner', 1);
CREATE TABLE api_tokens (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE,
  hash TEXT NOT NULL UNIQUE, role TEXT NOT NULL, created_at INTEGER NOT NULL,
  created_by TEXT NOT NULL DEFAULT '', expires_at INTEGER NOT NULL DEFAULT 0,
  last_used INTEGER NOT NULL DEFAULT 0, revoked INTEGER NOT NULL DEFAULT 0);
INSERT INTO api_tokens (name, hash, role, created_at) VALUES ('ci', 'h', 'operator', 1);
CREATE TABLE network_contacts (asn INTEGER PRIMARY KEY, email TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL DEFAULT '', sample TEXT NOT NULL DEFAULT '',
  checked_at INTEGER NOT NULL DEFAULT 0, error TEXT NOT NULL DEFAULT '');
CREATE TABLE block_contacts (block TEXT PRIMARY KEY, family INTEGER NOT NULL, lo BLOB NOT NULL,
  hi BLOB NOT NULL, asn INTEGER NOT NULL DEFAULT 0, email TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL DEFAULT '', sample TEXT NOT NULL DEFAULT '',
  checked_at INTEGER NOT NULL DEFAULT 0, error TEXT NOT NULL DEFAULT '',
  bounced_at INTEGER NOT NULL DEFAULT 0, bounce TEXT NOT NULL DEFAULT '',
  tried TEXT NOT NULL DEFAULT '');
INSERT INTO block_contacts (block, family, lo, hi) VALUES ('a-b', 4, x'c0000200', x'c00002ff');
CREATE TABLE report_replies (id INTEGER PRIMARY KEY AUTOINCREMENT, received_at INTEGER NOT NULL,
  uid INTEGER NOT NULL DEFAULT 0, validity INTEGER NOT NULL DEFAULT 0,
  message_id TEXT NOT NULL DEFAULT '', from_addr TEXT NOT NULL DEFAULT '',
  subject TEXT NOT NULL DEFAULT '', kind TEXT NOT NULL, pattern TEXT NOT NULL DEFAULT '',
  ticket TEXT NOT NULL DEFAULT '', report_id INTEGER NOT NULL DEFAULT 0,
  asn INTEGER NOT NULL DEFAULT 0, value TEXT NOT NULL DEFAULT '', text TEXT NOT NULL DEFAULT '',
  auto INTEGER NOT NULL DEFAULT 1, handled_at INTEGER NOT NULL DEFAULT 0,
  handled_by TEXT NOT NULL DEFAULT '');
INSERT INTO report_replies (id, received_at, uid, validity, kind) VALUES
  (1, 1, 7, 1, 'ack'), (2, 1, 7, 1, 'ack'), (3, 1, 7, 1, 'ack'), (4, 1, 7, 2, 'ack'),
  (5, 1, 0, 1, 'ours'), (6, 1, 0, 1, 'ours');
)sql";

// These tests share one pattern: write an old or damaged file through Raw, open it with OpenStore,
// then compare Dump with FreshDump or with a dump taken earlier. Raw works only while no open
// store has to see a consistent file, so the tests close and reset store_ before they use it.
class MigrateTest : public testing::TempDirTest {
 protected:
  // A raw connection to the test's file, made with its directory.
  std::unique_ptr<sql::Conn> Raw() {
    // SQLite creates a missing file but not a missing directory, and several tests remove the
    // whole state directory between cases, so the parent is made here each time.
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
    auto c = sql::Conn::Open(path_, sql::Options{});
    // Helpers that return a value can only use EXPECT_, since ASSERT_ needs a function returning
    // void. A failed open is therefore recorded here and shows to the caller as a null pointer.
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }

  // The store closed, its file turned by script into what an older release
  // left, and opened again: the open must make it what a new store is.
  void ExpectMadeAgainAfter(const std::string& script) {
    // The store open at this moment is the yardstick, so the caller must have called OpenStore and
    // must not have altered the schema before this call.
    const std::string fresh = Dump();
    ASSERT_TRUE(store_->Close());
    // Close ends the use of the file and reset drops the object, so that the script runs on a file
    // the store no longer holds and OpenStore starts from nothing.
    store_.reset();
    // The connection from Raw is a temporary and is destroyed at the end of this statement, before
    // OpenStore touches the file.
    ASSERT_TRUE(Raw()->ExecScript(script));
    OpenStore();
    // Only the schema is compared here. Callers that put rows in first check them afterwards, with
    // their own queries.
    EXPECT_EQ(Dump(), fresh);
  }

  // Every table's columns, every index and trigger with its definition.
  static std::string Dump(sql::Pool& p) {
    std::string out;
    // Names starting with sqlite_ are SQLite's own: automatic indexes, the sequence table and the
    // statistics that ANALYZE writes. Leaving them out lets a file that was analyzed equal one
    // that was not, and the ordering makes the result independent of the order of creation.
    auto objects = p.Query(
        "SELECT type, name, coalesce(sql, '') FROM sqlite_master "
        "WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name");
    EXPECT_TRUE(objects);
    while (*objects->Next()) {
      std::string type = objects->Text(0), name = objects->Text(1);
      out += type + " " + name;
      if (type == "table") {
        // Tables are compared by their columns and not by their stored text, because ALTER TABLE
        // ADD COLUMN edits that text and it would differ from a table created whole. A missing
        // default is null, and null joined with || makes the column's entire entry null, which
        // group_concat skips; the '-' keeps such columns in the list. pk is the column's place in
        // the primary key, so the order of a compound key counts too.
        auto cols = p.Query(
            "SELECT group_concat(name || ' ' || type || ' ' || \"notnull\" || ' ' || "
            "coalesce(dflt_value, '-') || ' ' || pk, '; ') FROM pragma_table_info(?)",
            {name});
        // UNIQUE constraints appear neither in the column list nor among the dumped indexes, as
        // their automatic indexes are filtered out by name. A test that cares about such a key has
        // to prove it with an insert, as VersionOneBecomesTheCurrentSchema does.
        EXPECT_TRUE(cols);
        if (*cols->Next()) out += ": " + cols->Text(0);
      } else {
        // Index and trigger texts are the scripts' own.
        out += ": " + objects->Text(2);
      }
      out += "\n";
    }
    return out;
  }

  // Reads through the open store's own pool, so store_ must not be null: call it after OpenStore
  // and before a reset.
  std::string Dump() { return Dump(store_->db()); }

  // Opens a second, separate database beside the tested one, so what it returns depends only on
  // the code that creates a new store and not on what the test did to path_.
  std::string FreshDump() {
    std::string fresh = dir_ + "/fresh/controller.db";
    auto s = Store::Open(fresh);
    EXPECT_TRUE(s);
    std::string d = Dump((*s)->db());
    (void)(*s)->Close();
    return d;
  }

  // Returns the single value of a one-row query. Tests pack a whole table into it with
  // group_concat over an ordered subquery, which lets one string comparison check the rows, their
  // values and their order.
  std::string Text(const std::string& q) {
    std::string v;
    auto s = store_->db().QueryRow(q, {}, v);
    EXPECT_TRUE(s) << q << ": " << s.error().message();
    return v;
  }
  // Counts kept by triggers: each statement run by hand, the store opened
  // again and table emptied, with same checking the counts after each step.
  void KeptThrough(std::initializer_list<const char*> statements, const std::string& table,
                   const std::function<void(const char*)>& same) {
    // The statements build on each other and are not rolled back, so their order matters. The
    // statement itself is passed to same as the label, which tells which write broke the counts.
    for (const char* q : statements) {
      ASSERT_TRUE(store_->db().Exec(q)) << q;
      same(q);
    }
    // Opening again counts nothing twice.
    ASSERT_TRUE(store_->Close());
    // The counts must survive a close and an open unchanged: a migration that filled them from the
    // rows again without clearing them would double them here.
    store_.reset();
    OpenStore();
    same("opened again");
    // SQLite empties a table without visiting its rows only when the table has no triggers. With
    // delete triggers in place they fire for each row, so the counts must go down to nothing along
    // with the table.
    ASSERT_TRUE(store_->db().Exec("DELETE FROM " + table));
    same("emptied");
  }
};

// Follows one seeded file through the whole upgrade: first the schema against a new store, then,
// table by table, which rows are kept, rewritten or dropped.
TEST_F(MigrateTest, VersionOneBecomesTheCurrentSchema) {
  ASSERT_TRUE(Raw()->ExecScript(kVersion1));
  OpenStore();
  EXPECT_EQ(Dump(), FreshDump());
  // 2 is the highest version this code accepts, as the messages in SchemaVersions show. The next
  // check wants no table left under the name sanctions_v1, which a new store does not have either.
  EXPECT_EQ(Text("SELECT value FROM meta WHERE key = 'schema'"), "2");
  EXPECT_EQ(Count("SELECT count(*) FROM sqlite_master WHERE name = 'sanctions_v1'"), 0);

  // Rows keep their ids and the copied columns; the others take defaults, so
  // that the origins are resolved again.
  EXPECT_EQ(Text("SELECT group_concat(id || ' ' || agent || ' ' || agent_id || ' ' || value || ' "
                 "' || ports || ' ' || rule || ' ' || threshold || ' ' || start_at || ' ' || "
                 "end_at || ' ' || enforced || ' ' || hits || ' ' || last_hit || ' ' || state || "
                 "' ' || report_state || ' ' || report_at || ' ' || received_at || ' [' || "
                 "country || as_name || city || '] ' || asn || ' ' || geo_at, '|') FROM "
                 "(SELECT * FROM sanctions ORDER BY id)"),
            "5 web1 1 192.0.2.1 22 ssh 5/1m 100 200 1 9 150 expired sent 160 101 [] 0 0|"
            "9 web1 2 192.0.2.2  web  300 4000000000 0 0 0 active  0 301 [] 0 0");
  // The three-part key now lets a reinstalled machine start at id 1 again.
  ASSERT_TRUE(store_->db().Exec(
      "INSERT INTO sanctions (agent, agent_id, value, rule, start_at, end_at, enforced, "
      "received_at) VALUES ('web1', 1, '192.0.2.9', 'ssh', 500, 600, 0, 501)"));

  // The old evidence layout is gone; its fields table was repaired.
  EXPECT_EQ(Count("SELECT count(*) FROM evidence"), 0);
  // Both seeded rows were named target. The one holding a full URL is renamed to path, while
  // '/wp-login.php' keeps its name, so the repair decides by the value and leaves the values
  // themselves alone.
  EXPECT_EQ(Text("SELECT group_concat(name || '=' || value, ' ') FROM evidence_fields"),
            "path=https://example.org/login target=/wp-login.php");
  // The seeded row 'a-b' is not carried over: the table has to exist in its current form, but it
  // starts empty.
  EXPECT_EQ(Count("SELECT count(*) FROM block_contacts"), 0);
  // The seeded sample of 3 hits is discarded once. RepairsRunOnce covers the other half, that
  // samples written later stay.
  EXPECT_EQ(Count("SELECT count(*) FROM hit_samples"), 0);
  // The role operator turns into admin and owner stays as it was. The token below goes through the
  // same renaming, so accounts and tokens must be migrated together or a token would keep a role
  // that accounts no longer have.
  EXPECT_EQ(Text("SELECT group_concat(name || ':' || role, ' ') FROM accounts"),
            "ann:admin bob:owner");
  EXPECT_EQ(Text("SELECT role FROM api_tokens"), "admin");
  // One mailbox row per (validity, uid), the lowest id kept; uid 0 untouched.
  EXPECT_EQ(Text("SELECT group_concat(id, ',') FROM (SELECT id FROM report_replies ORDER BY id)"),
            "1,4,5,6");
  // Counters and the store's own data were created along.
  EXPECT_EQ(Text("SELECT hostname || ' ' || clock_skew || ' [' || shared_map || ']' FROM agents"),
            "web1 0 []");
}

// A late first-version file that already kept counters (and so had the
// origin columns): its triggers follow the old table away and are made anew
// on the new one.
TEST_F(MigrateTest, VersionOneWithCounterTriggers) {
  // One connection is kept for the scripts below because each builds on the one before: the tables
  // first, then the columns and the extra table, then the counters.
  auto raw = Raw();
  ASSERT_TRUE(raw->ExecScript(kVersion1));
  ASSERT_TRUE(raw->ExecScript(
      "ALTER TABLE sanctions ADD COLUMN country TEXT NOT NULL DEFAULT '';"
      "ALTER TABLE sanctions ADD COLUMN city TEXT NOT NULL DEFAULT '';"
      "ALTER TABLE sanctions ADD COLUMN asn INTEGER NOT NULL DEFAULT 0;"
      "ALTER TABLE sanctions ADD COLUMN as_name TEXT NOT NULL DEFAULT '';"
      "ALTER TABLE sanctions ADD COLUMN tallied INTEGER NOT NULL DEFAULT 0;"));
  // The first layout has neither this table nor the columns added above, so both are put in by
  // hand before the counters script runs on the file.
  ASSERT_TRUE(raw->ExecScript(
      "CREATE TABLE list_orders (list TEXT NOT NULL, agent TEXT NOT NULL, value TEXT NOT NULL, "
      "order_id INTEGER NOT NULL, PRIMARY KEY (list, agent, value));"));
  ASSERT_TRUE(raw->ExecScript(schema::kCounters));
  // Ends the raw connection before the store opens the same file and rebuilds its tables.
  raw.reset();
  OpenStore();
  EXPECT_EQ(Dump(), FreshDump());
  // Agent and agent_id repeat those of a seeded row, which the old two-part key would refuse. The
  // insert thus tests the new key and the new triggers at once.
  ASSERT_TRUE(store_->db().Exec(
      "INSERT INTO sanctions (agent, agent_id, value, rule, start_at, end_at, enforced, "
      "received_at) VALUES ('web1', 1, '192.0.2.9', 'ssh', 500, 600, 1, 501)"));
  // Exactly 1 shows that one insert trigger fired once: a lost trigger would leave no such row and
  // a doubled one would give 2. The ban counts although its end, 600, is long past, because the
  // trigger goes by the row as written and not by the clock.
  EXPECT_EQ(Count("SELECT n FROM active_addr WHERE value = '192.0.2.9'"), 1);
}

// The first open migrates. The second must leave the rows as they were, and the third must leave
// the schema as it was after the second.
TEST_F(MigrateTest, OpeningAgainChangesNothing) {
  ASSERT_TRUE(Raw()->ExecScript(kVersion1));
  OpenStore();
  ASSERT_TRUE(store_->Close());
  store_.reset();
  auto before = Raw();
  // Prints the contents of each table, this time without leaving out SQLite's own, so that changed
  // statistics or sequence numbers would show as well. Rows come in the order the table gives
  // them, which stays the same as long as nothing is rewritten.
  auto data = [](sql::Conn& c) {
    std::string all;
    auto t = c.Query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    std::vector<std::string> tables;
    while (*t->Next()) tables.push_back(t->Text(0));
    // The names are collected first and the tables read afterwards, so the table list is fixed
    // before the first of them is queried. They are quoted because they are put into the statement
    // as identifiers, which cannot be bound as parameters.
    for (auto& name : tables) {
      auto rows = c.Query("SELECT * FROM \"" + name + "\"");
      while (*rows->Next()) {
        all += name + ":";
        for (int i = 0; i < rows->ColumnCount(); ++i) all += " " + rows->Text(i);
        all += "\n";
      }
    }
    return all;
  };
  std::string rows_before = data(*before);
  // The raw connection is closed before the store opens the file again, so the second open meets
  // the same conditions as an ordinary start.
  before.reset();
  OpenStore();
  // Taken after the second open and compared after the third. The reads through the raw connection
  // happen between them, while the store is closed.
  std::string schema = Dump();
  ASSERT_TRUE(store_->Close());
  store_.reset();
  auto after = Raw();
  EXPECT_EQ(data(*after), rows_before);
  after.reset();
  OpenStore();
  EXPECT_EQ(Dump(), schema);
}

// The stored version is text. "10" is there because it sorts before "2" as a string, so only a
// comparison by number refuses it. A value that is no number, or one below the first version, does
// not stop the open.
TEST_F(MigrateTest, SchemaVersions) {
  struct Case {
    const char* stored;
    const char* error;  // empty: opens
  } cases[] = {
      {"3", "store: schema version 3 is newer than this binary understands (2)"},
      {"10", "store: schema version 10 is newer than this binary understands (2)"},
      {"abc", ""},
      {"2", ""},
      {"-1", ""},
  };
  for (const Case& c : cases) {
    // Each case needs a file that holds only the meta table written below. Without the removal the
    // second case would fail at CREATE TABLE, because meta would still be there.
    std::filesystem::remove_all(dir_ + "/state");
    auto raw = Raw();
    ASSERT_TRUE(raw->ExecScript("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)"));
    ASSERT_TRUE(raw->Exec("INSERT INTO meta VALUES ('schema', ?)", {c.stored}));
    raw.reset();
    // Opened directly and not with OpenStore, since some cases expect a failure and the error text
    // has to be looked at.
    auto s = Store::Open(path_);
    // Tests the first character: an empty string starts with the terminating zero, which means
    // that the case must open.
    if (*c.error) {
      ASSERT_FALSE(s) << c.stored;
      EXPECT_EQ(s.error().message(), c.error);
    } else {
      ASSERT_TRUE(s) << c.stored << ": " << s.error().message();
      ASSERT_TRUE((*s)->Close());
    }
  }
}

// Each case puts in the way a table or view that a later statement of the schema cannot work with.
// The prefix tells an administrator which part of the migration stopped.
TEST_F(MigrateTest, FailuresNameTheirStep) {
  struct Case {
    const char* setup;
    const char* prefix;
  } cases[] = {
      // An index of the main script over a column this table lacks.
      {"CREATE TABLE hits (id INTEGER PRIMARY KEY, agent TEXT, value TEXT, rule TEXT)",
       "store: schema: "},
      {"CREATE TABLE owner_reports (id INTEGER PRIMARY KEY, sanction_id INTEGER)",
       "store: schema (owner reports): "},
      {"CREATE TABLE report_replies (id INTEGER PRIMARY KEY)", "store: schema (report replies): "},
      {"CREATE VIEW orders AS SELECT 1 AS id, '' AS agent, '' AS value, 0 AS created_at",
       "store: schema: "},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir_ + "/state");
    ASSERT_TRUE(Raw()->ExecScript(c.setup));
    auto s = Store::Open(path_);
    ASSERT_FALSE(s) << c.setup;
    // Only the beginning is compared, because what follows comes from the failing statement and is
    // not the subject of this test.
    EXPECT_TRUE(s.error().message().starts_with(c.prefix)) << s.error().message();
  }
  // Last case: a file that is not a database at all. The directory is made by hand, as fopen, like
  // SQLite, does not create it.
  std::filesystem::remove_all(dir_ + "/state");
  std::filesystem::create_directories(dir_ + "/state");
  {
    std::FILE* f = std::fopen(path_.c_str(), "w");
    std::fputs("this is not a database, just some text that is long enough to be read", f);
    std::fclose(f);
  }
  auto s = Store::Open(path_);
  ASSERT_FALSE(s);
  // A file without the SQLite header is rejected when it is first read. This error too must carry
  // the store's prefix, though no schema step is named.
  EXPECT_TRUE(s.error().message().starts_with("store: ")) << s.error().message();
}

// Repairs run during an open and leave a key in meta that keeps them from running again. This
// fixture takes those keys away so that they run on rows the test has chosen.
class RepairTest : public MigrateTest {
 protected:
  // A current database whose repairs have not run yet, holding rows for them.
  void Prepare(const std::string& rows) {
    // The first open creates the current schema and marks the repairs as done. The second one, at
    // the end, is the run under test, so rows must be inserted between the two.
    OpenStore();
    // Keys and rows go in as one script, so rows must be complete SQL statements; an empty string
    // is fine. A new one-time repair needs its key in this list, otherwise the second open skips
    // it and its test checks nothing.
    ASSERT_TRUE(store_->db().ExecScript(
        "DELETE FROM meta WHERE key IN ('hit_samples_flow', 'targets_repaired', "
        "'manual_ranges_purged', 'lifts_on_sanctions', 'lifts_on_sanctions_late', "
        "'recidivism_copies_named');" +
        rows));
    ASSERT_TRUE(store_->Close());
    store_.reset();
    OpenStore();
  }
};

// Rows 1 and 4 are ranges ordered by a list and are deleted. Row 2 has the same evidence but its
// /32 is a single address, and row 3 is a range that a person ordered, so both stay.
TEST_F(RepairTest, ListRangeBansArePurged) {
  // This evidence line is what tells a list's ban from a person's, since the rule is 'manual' in
  // all four rows. Row 4 is purged although it has no field named list.
  const std::string line = "manual ban ordered by lists — list spam: 198.51.100.0/24";
  Prepare(
      "INSERT INTO sanctions (id, agent, agent_id, value, rule, start_at, end_at, enforced, "
      "received_at) VALUES "
      "(1, 'w', 1, '198.51.100.0/24', 'manual', 1, 2, 1, 1),"
      "(2, 'w', 2, '198.51.100.7/32', 'manual', 1, 2, 1, 1),"
      "(3, 'w', 3, '203.0.113.0/24', 'manual', 1, 2, 1, 1),"
      "(4, 'w', 4, '2001:db8::/48', 'manual', 1, 2, 1, 1);"
      "INSERT INTO evidence (sanction_id, at, raw) VALUES "
      "(1, 1, '" +
      line + "'), (2, 1, '" + line +
      "'), (3, 1, 'manual ban ordered by ann'),"
      "(4, 1, '" +
      line +
      "'), (99, 1, 'orphan');"
      "INSERT INTO evidence_fields VALUES (1, 'list', 'spam'), (2, 'list', 'spam'), (4, 'l', "
      "'x');");
  EXPECT_EQ(Text("SELECT group_concat(id) FROM (SELECT id FROM sanctions ORDER BY id)"), "2,3");
  // The evidence of purged bans goes with them, and so does row 99, whose sanction never existed.
  EXPECT_EQ(Text("SELECT group_concat(sanction_id) FROM (SELECT sanction_id FROM evidence ORDER "
                 "BY sanction_id)"),
            "2,3");
  // Of the fields, those of rows 1 and 4 go. Row 3 had none, which leaves only row 2.
  EXPECT_EQ(Text("SELECT group_concat(sanction_id) FROM evidence_fields"), "2");
}

TEST_F(RepairTest, LiftsAreWrittenOntoTheirSanctions) {
  // 1: lifted at its end by two lifts, the newest names it.
  // 2: already lifted without a name; a lift within its span names it.
  // 3: ended in the past, a lift 300 s before its end: lifted late.
  // 4: like 3, but the lift came 900 s before the end: untouched.
  // 5: like 3 but still running: untouched.
  Prepare(
      "INSERT INTO sanctions (id, agent, agent_id, value, rule, start_at, end_at, enforced, "
      "received_at, state) VALUES "
      "(1, 'w', 1, '192.0.2.1', 'ssh', 1000, 2000, 1, 1, 'expired'),"
      "(2, 'w', 2, '192.0.2.2', 'ssh', 1000, 2000, 1, 1, 'lifted'),"
      "(3, 'w', 3, '192.0.2.3', 'ssh', 1000, 2000, 1, 1, 'expired'),"
      "(4, 'w', 4, '192.0.2.4', 'ssh', 1000, 2000, 1, 1, 'expired'),"
      "(5, 'w', 5, '192.0.2.5', 'ssh', 1000, 4000000000, 1, 1, 'active');"
      "INSERT INTO lifts (id, agent, value, by, reason, created_at) VALUES "
      "(1, 'w', '192.0.2.1', 'ann', 'first', 1999),"
      "(2, 'w', '192.0.2.1', 'bob', 'second', 2001),"
      "(3, 'other', '192.0.2.1', 'eve', 'elsewhere', 2000),"
      "(4, 'w', '192.0.2.2', 'cat', 'named', 1500),"
      "(5, 'w', '192.0.2.3', 'dan', 'late', 1700),"
      "(6, 'w', '192.0.2.4', 'fay', 'early', 1100),"
      "(7, 'w', '192.0.2.5', 'gus', 'running', 3999999800);");
  // Ban 1 takes bob's lift at 2001, one second after its end, while eve's at 2000 is ignored
  // because it belongs to another machine. Ban 2 accepts a lift 500 s before its end, as its state
  // already says lifted. For ban 3 the gap is 2000 - 1700 = 300 s, for ban 4 it is 900 s. Ban 5
  // has a gap of only 200 s but has not ended.
  EXPECT_EQ(Text("SELECT group_concat(id || ':' || state || ':' || lifted_by || ':' || "
                 "lift_reason, ' ') FROM (SELECT * FROM sanctions ORDER BY id)"),
            "1:lifted:bob:second 2:lifted:cat:named 3:lifted:dan:late 4:expired:: 5:active::");
}

// Each ban starts at 1000, so an order counts up to 1120: the one at 1100 names ban 1, the one at
// 1121 misses ban 4 by a second. An order with an empty agent fits each machine, one with a name
// only that machine.
TEST_F(RepairTest, RecidivismCopiesAreNamed) {
  Prepare(
      "INSERT INTO sanctions (id, agent, agent_id, value, rule, start_at, end_at, enforced, "
      "received_at) VALUES "
      "(1, 'w', 1, '192.0.2.1', 'manual', 1000, 2000, 1, 1),"
      "(2, 'w', 2, '192.0.2.2', 'manual', 1000, 2000, 1, 1),"
      "(3, 'x', 3, '192.0.2.3', 'manual', 1000, 2000, 1, 1),"
      "(4, 'w', 4, '192.0.2.4', 'manual', 1000, 2000, 1, 1);"
      "INSERT INTO orders (id, agent, value, seconds, by, created_at) VALUES "
      "(1, '', '192.0.2.1', 0, 'recidivism', 1100),"  // fleet-wide, within 120 s
      "(2, 'w', '192.0.2.2', 0, 'recidivism', 900),"
      "(3, 'w', '192.0.2.2', 0, 'ann', 950),"            // the latest one is ann's
      "(4, 'w', '192.0.2.3', 0, 'recidivism', 900),"     // another machine's order
      "(5, 'w', '192.0.2.4', 0, 'recidivism', 1121);");  // the last one too late
  EXPECT_EQ(Text("SELECT group_concat(rule, ' ') FROM (SELECT rule FROM sanctions ORDER BY id)"),
            "fleet:recidivism manual manual manual");
}

TEST_F(RepairTest, RepairsRunOnce) {
  // The repairs find no rows to work on here and must still be marked as done. If a repair without
  // work left no mark, the next open would run it and delete the sample added below.
  Prepare("");
  ASSERT_TRUE(store_->db().Exec("INSERT INTO hit_samples (agent, at, hits) VALUES ('w', 60, 1)"));
  ASSERT_TRUE(store_->Close());
  store_.reset();
  OpenStore();
  EXPECT_EQ(Count("SELECT count(*) FROM hit_samples"), 1);
}

// A file of the release before the per-day counts of sent owner reports:
// they are made from its rows, and from then on every kind of write keeps
// them equal to a count of the rows.
TEST_F(MigrateTest, OwnerReportCountsAreMadeFromTheRows) {
  // Creates the current schema first. Taking out the counting parts below then yields the older
  // file, with owner_reports itself unchanged.
  OpenStore();
  // Triggers and count tables have to go together: a trigger left behind would make the insert
  // below fail, as it would write to a table that is gone.
  ASSERT_TRUE(store_->db().ExecScript(
      "DROP TRIGGER owner_reports_ai; DROP TRIGGER owner_reports_ad; "
      "DROP TRIGGER owner_reports_au; DROP TABLE owner_reports_day; "
      "DROP TABLE owner_reports_asn_day;"));
  constexpr int64_t kDay = 86400;
  constexpr int64_t d = 20833 * kDay;  // a UTC midnight in 2027
  // Midnight itself, a second before and after, another day, before 1970,
  // far ahead; sent, failed and bounced; three networks.
  ASSERT_TRUE(store_->db().Exec(
      "INSERT INTO owner_reports (sanction_id, asn, value, recipient, format, sent_at, outcome) "
      "VALUES (1, 1, 'a', 'r', 'text', ?1, 'sent'), (2, 1, 'b', 'r', 'text', ?1 - 1, 'sent'), "
      "(3, 1, 'c', 'r', 'text', ?1 + 1, 'sent'), (4, 2, 'd', 'r', 'text', ?1 + 1, 'sent'), "
      "(5, 2, 'e', 'r', 'text', ?1 + 1, 'failed'), (6, 2, 'f', 'r', 'text', ?1, 'bounced'), "
      "(7, 0, 'g', 'r', 'text', ?1 + 86399, 'sent'), (8, 1, 'h', 'r', 'text', ?1 + 86400, 'sent'), "
      "(9, 2, 'i', 'r', 'text', -1, 'sent'), (10, 1, 'j', 'r', 'text', -86400, 'sent'), "
      "(11, 1, 'k', 'r', 'text', ?1 + 400 * 86400, 'sent')",
      {d}));
  ASSERT_TRUE(store_->Close());
  store_.reset();
  OpenStore();
  EXPECT_EQ(Dump(), FreshDump());

  // Starts on a midnight can be answered from whole days, but d + 1 cuts a day in two: the report
  // sent at d must drop out while those at d + 1 stay. The ends of the list lie before the first
  // row and after the last one.
  const int64_t sinces[] = {Time().Unix(), -2 * kDay, -kDay, 0, d - kDay, d, d + 1, d + kDay,
                            d + 2 * kDay, d + 400 * kDay, d + 401 * kDay};
  // Counts the rows themselves as the yardstick and asks the store for the same number. Network 0
  // stands for no filter by network, which is why its query has no asn condition. Network 3 has no
  // rows until an update below moves one there.
  auto same = [&](const char* when) {
    for (uint32_t asn : {0u, 1u, 2u, 3u}) {
      for (int64_t since : sinces) {
        int64_t rows = Count(Sprintf(
            "SELECT count(*) FROM owner_reports WHERE outcome = 'sent' AND sent_at >= %d%s", since,
            asn == 0 ? std::string() : Sprintf(" AND asn = %d", asn)));
        auto got = store_->OwnerReportsSent(asn, Time::Unix(since));
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, rows) << when << ": AS" << asn << " since " << since;
      }
    }
  };
  same("migrated");
  // Fixed numbers back up the comparison, which would also pass if both sides counted wrongly in
  // the same way. From d on, a, c, d, g, h and k were sent, which makes 6; b is a second too
  // early, e failed and f bounced.
  EXPECT_EQ(*store_->OwnerReportsSent(0, Time::Unix(d)), 6);
  // Network 1 has a, c, h and k. From the next midnight on, below, only h and k are left.
  EXPECT_EQ(*store_->OwnerReportsSent(1, Time::Unix(d)), 4);
  EXPECT_EQ(*store_->OwnerReportsSent(0, Time::Unix(d + kDay)), 2);

  // The new report is counted as sent and then marked as bounced, so it must be added and taken
  // off again. Report 1, the first row inserted above, leaves the counts it got from the
  // migration. The first check in KeptThrough covers both.
  uint64_t added = *store_->AddOwnerReport(
      {.ASN = 2, .Value = "l", .Recipient = "r", .Format = "text", .SentAt = Time::Unix(d + 5),
       .Outcome = "sent"});
  ASSERT_TRUE(store_->MarkOwnerReportBounced(added, "no such user"));
  ASSERT_TRUE(store_->MarkOwnerReportBounced(1, "no such user"));
  // The updates move a report to another day, to another network and into the sent state. Setting
  // 'sent' on a row that already has it, or changing only detail, must not alter the counts. Among
  // the deleted rows f had bounced, so its removal must subtract nothing.
  KeptThrough(
      {
          "UPDATE owner_reports SET sent_at = sent_at - 86400 WHERE value = 'c'",
          "UPDATE owner_reports SET asn = 3 WHERE value = 'd'",
          "UPDATE owner_reports SET outcome = 'sent' WHERE value = 'e'",
          "UPDATE owner_reports SET outcome = 'sent', detail = 'x' WHERE value = 'h'",
          "UPDATE owner_reports SET detail = 'y'",
          "DELETE FROM owner_reports WHERE value IN ('g', 'i', 'f')",
      },
      "owner_reports", same);
  // A failed ASSERT_ inside KeptThrough or same returns only from that function. Without this
  // check the test would go on and report the tables below as well, although they may not have
  // been emptied.
  if (HasFatalFailure()) return;
  // A count that falls to zero must lose its row and not stay behind as 0, otherwise the tables
  // would grow with days and networks that have no reports.
  EXPECT_EQ(Count("SELECT count(*) FROM owner_reports_day"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM owner_reports_asn_day"), 0);
}

// A file of the release before the counts of replies per kind: they are
// made from its rows, and from then on every kind of write keeps them equal
// to what the store's own filters find among the rows.
TEST_F(MigrateTest, ReplyCountsAreMadeFromTheRows) {
  OpenStore();
  // As with the owner reports, the triggers must go with their table, or the insert below would
  // fail on the missing reply_kinds.
  ASSERT_TRUE(
      store_->db().ExecScript("DROP TRIGGER report_replies_ai; DROP TRIGGER report_replies_ad; "
                              "DROP TRIGGER report_replies_au; DROP TABLE reply_kinds;"));
  // Every kind, by a person and by a machine, open and handled.
  ASSERT_TRUE(store_->db().Exec(
      "INSERT INTO report_replies (received_at, kind, auto, handled_at, report_id) VALUES "
      "(1, 'ack', 1, 0, 1), (1, 'ack', 0, 0, 1), (1, 'ack', 0, 5, 2), (1, 'human', 0, 0, 2), "
      "(1, 'ours', 0, 0, 3), (1, 'ours', 1, 0, 0), (1, 'unknown', 1, 0, 0), "
      "(1, 'unknown', 1, 9, 4), (1, 'bounce', 1, 0, 5), (1, 'refusal', 0, 0, 0)"));
  ASSERT_TRUE(store_->Close());
  store_.reset();
  OpenStore();
  EXPECT_EQ(Dump(), FreshDump());

  // Compares the kept counts with what the Replies filters return. The limit of 500 is far above
  // the number of rows here, so the size of a result is the full count.
  auto same = [&](const std::string& when) {
    auto got = store_->ReplyCounts();
    ASSERT_TRUE(got) << got.error().message();
    std::map<std::string, int64_t> kinds;
    for (const char* k :
         {"ack", "ticket", "resolved", "refusal", "info", "human", "unknown", "bounce", "ours"}) {
      auto rows = store_->Replies({.Kind = k, .Limit = 500});
      ASSERT_TRUE(rows);
      // Kinds without rows stay out of the map, as ticket and resolved do at first. Since whole
      // maps are compared, the store must leave them out too and not report them as 0.
      if (!rows->empty()) kinds[k] = static_cast<int64_t>(rows->size());
    }
    auto to_read = store_->Replies({.Kind = "toread", .Limit = 500});
    ASSERT_TRUE(to_read);
    EXPECT_EQ(got->Kinds, kinds) << when;
    EXPECT_EQ(got->ToRead, static_cast<int64_t>(to_read->size())) << when;
  };
  same("migrated");
  // A number worked out by hand from the ten rows above, so that the count and the filter cannot
  // agree on a wrong result unnoticed.
  EXPECT_EQ(store_->ReplyCounts()->ToRead, 4);

  store::ReportReply added;
  added.ReceivedAt = Time::Unix(2);
  added.Kind = "info";
  ASSERT_TRUE(store_->AddReply(added));
  same("added");
  // The ids follow the order of the insert. Reply 2 is open and gets handled here; reply 3 was
  // handled at 5 and is opened again below, so the count of replies to read is tested in both
  // directions.
  ASSERT_TRUE(store_->SetReplyHandled(2, "root", Time::Unix(10), true));
  same("handled");
  ASSERT_TRUE(store_->SetReplyHandled(3, "root", Time::Unix(10), false));
  same("opened");
  // Changes the kind and the machine flag of reply 1 in one write, so it leaves one kind and
  // enters another. Reply 4 below goes from human to ours.
  ASSERT_TRUE(store_->SetReplyKind(1, "human", false));
  same("told a person's");
  ASSERT_TRUE(store_->SetReplyKind(4, "ours", false));
  same("told our own");
  // Works by report and not by reply: report 2 has replies 3 and 4, so one statement changes
  // several rows and the trigger has to follow each.
  ASSERT_TRUE(store_->MarkRepliesHandled(2, "root", Time::Unix(11)));
  same("a report's marked");
  ASSERT_TRUE(store_->MarkAllRepliesHandled("root", Time::Unix(12)));
  same("all marked");
  // Raw writes that the store's methods do not make: replies opened in bulk, a changed machine
  // flag, an update that sets columns to their own values, one of columns the counts do not depend
  // on, and a deletion of whole kinds.
  KeptThrough(
      {
          "UPDATE report_replies SET handled_at = 0 WHERE id % 2 = 0",
          "UPDATE report_replies SET auto = 1 WHERE kind = 'refusal'",
          "UPDATE report_replies SET kind = kind, auto = auto, handled_at = handled_at",
          "UPDATE report_replies SET subject = 'x', report_id = 7",
          "DELETE FROM report_replies WHERE kind IN ('ours', 'bounce')",
      },
      "report_replies", same);
  if (HasFatalFailure()) return;
  EXPECT_EQ(Count("SELECT count(*) FROM reply_kinds"), 0);
}

// A file with the one-column index of a report's replies gets the index of
// the counts in its place.
TEST_F(MigrateTest, TheRepliesIndexOfReportsIsReplaced) {
  OpenStore();
  // Both halves show in the dump: the old index left in place would be an extra line, and the new
  // one not built would be a missing line.
  ExpectMadeAgainAfter(
      "DROP INDEX report_replies_report_kind; "
      "CREATE INDEX report_replies_report ON report_replies (report_id);");
}

// A file of the release before the repair's index: opening builds it over
// the rows already there, and the repair's walk then reads it.
TEST_F(MigrateTest, TheIndexOfBansInForceIsBuiltOnAnOlderFile) {
  OpenStore();
  // Rows 1 and 5 are in force. Row 2 was lifted and row 3 is not enforced. Row 4 ended at 2 but
  // its state is still active, so it belongs in the index although it no longer bans anything.
  ASSERT_TRUE(store_->db().Exec(
      "INSERT INTO sanctions (agent, agent_id, value, rule, start_at, end_at, enforced, state, "
      "received_at) VALUES ('web2', 1, '192.0.2.1', 'ssh', 1, 4000000000, 1, 'active', 1), "
      "('web2', 2, '192.0.2.2', 'ssh', 1, 4000000000, 1, 'lifted', 1), "
      "('web2', 3, '192.0.2.3', 'ssh', 1, 4000000000, 0, 'active', 1), "
      "('web2', 4, '192.0.2.4', 'ssh', 1, 2, 1, 'active', 1), "
      "('web3', 5, '192.0.2.5', 'ssh', 1, 4000000000, 1, 'active', 1)"));
  // A fatal failure in the helper returns only from the helper, possibly with store_ null. This
  // macro ends the test before the queries below use it.
  ASSERT_NO_FATAL_FAILURE(ExpectMadeAgainAfter("DROP INDEX sanctions_in_force"));
  // INDEXED BY makes the statement fail if the index is missing or cannot serve the query, and a
  // partial index serves only a query that repeats its condition. The 2 are rows 1 and 4 of web2,
  // as the index takes no account of the present time.
  EXPECT_EQ(Count("SELECT count(*) FROM sanctions INDEXED BY sanctions_in_force "
                  "WHERE agent = 'web2' AND end_at > 0 AND enforced = 1 AND state = 'active' "
                  "AND substr(rule, 1, 6) <> 'fleet:'"),
            2);
  // Building an index over existing rows could leave entries that do not match the table; the
  // check compares the two.
  EXPECT_EQ(Text("PRAGMA integrity_check"), "ok");
  // Asks at time 100 which ssh bans of web2 and web3 are lacking on web1. Row 4 drops out here
  // because it ended at 2, which leaves 1 and 5.
  auto got = store_->MissingCopies("web1", {{"web2", {{"ssh", true}}}, {"web3", {{"ssh", true}}}},
                                   Time::Unix(100));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (std::vector<uint64_t>{1, 5}));
}

// A file of the releases whose indexes held fleet copies too: opening makes
// them again without the copies, over the rows already there.
TEST_F(MigrateTest, IndexesThatLeaveCopiesOutAreMadeAgain) {
  OpenStore();
  // One ban and its copy on a second machine, which differ in the machine and in the fleet: prefix
  // of the rule. Indexes that leave copies out must hold only the first.
  ASSERT_TRUE(store_->db().Exec(
      "INSERT INTO sanctions (agent, agent_id, value, rule, start_at, end_at, enforced, "
      "received_at, country) VALUES ('web1', 1, '192.0.2.1', 'ssh', 1, 9, 1, 1, 'FR'), "
      "('web2', 1, '192.0.2.1', 'fleet:web1/ssh', 1, 9, 1, 1, 'FR')"));
  // The old indexes carry the same names as the new ones, so checking for a name is not enough:
  // the migration has to notice that the definition differs. ANALYZE adds statistics about the old
  // indexes, which the checks below look for.
  ASSERT_NO_FATAL_FAILURE(ExpectMadeAgainAfter(
      "DROP INDEX sanctions_rule_start; DROP INDEX sanctions_rule_end; "
      "DROP INDEX sanctions_country_start; DROP INDEX sanctions_report_hit; "
      "CREATE INDEX sanctions_rule_start ON sanctions (rule, start_at); "
      "CREATE INDEX sanctions_rule_end ON sanctions (rule, end_at); "
      "CREATE INDEX sanctions_country_start ON sanctions (country, start_at); "
      "CREATE INDEX sanctions_report_hit ON sanctions (report_state, last_hit); "
      // Retired since: served by the index on (asn, start_at).
      "CREATE INDEX sanctions_asn ON sanctions (asn); ANALYZE;"));
  EXPECT_EQ(Count("SELECT count(*) FROM sqlite_master WHERE name = 'sanctions_asn'"), 0);
  // The statistics of the old indexes do not outlive them: the table is
  // either off the record, or on it with the new indexes.
  const int64_t rows = Count("SELECT count(*) FROM sqlite_stat1 WHERE tbl = 'sanctions'");
  // SQLite keeps one statistics row per index, so if the table has statistics at all, each of the
  // four remade indexes must have its own.
  if (rows > 0) {
    EXPECT_EQ(Count("SELECT count(*) FROM sqlite_stat1 WHERE idx IN ('sanctions_rule_start', "
                    "'sanctions_rule_end', 'sanctions_country_start', 'sanctions_report_hit')"),
              4);
  }
  // Looks at the stored definitions, as a remade index without the condition would still have the
  // right name.
  EXPECT_EQ(Count("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name IN "
                  "('sanctions_rule_start', 'sanctions_rule_end', 'sanctions_country_start', "
                  "'sanctions_report_hit') AND instr(sql, ' WHERE rule NOT LIKE ') > 0"),
            4);
  // Forces the remade index to answer. Both rows have country FR, and 1 shows that only the ban
  // that is no copy is found.
  EXPECT_EQ(Count("SELECT count(*) FROM sanctions INDEXED BY sanctions_country_start "
                  "WHERE country = 'FR' AND rule NOT LIKE 'fleet:%'"),
            1);
  EXPECT_EQ(Text("PRAGMA integrity_check"), "ok");
}

// The same for the releases whose machine and in-force indexes held copies:
// the in-force one was partial already, over other rows.
TEST_F(MigrateTest, MachineAndInForceIndexesLeaveCopiesOutOnAnOlderFile) {
  OpenStore();
  // web2 holds a copy of web1's ban and a ban of its own, so a count of 1 for web2 below means
  // that the copy was left out.
  ASSERT_TRUE(store_->db().Exec(
      "INSERT INTO sanctions (agent, agent_id, value, rule, start_at, end_at, enforced, "
      "received_at) VALUES ('web1', 1, '192.0.2.1', 'ssh', 1, 4000000000, 1, 1), "
      "('web2', 1, '192.0.2.1', 'fleet:web1/ssh', 1, 4000000000, 1, 1), "
      "('web2', 2, '192.0.2.2', 'ssh', 1, 4000000000, 1, 1)"));
  // The old in-force index already has a WHERE clause, so a migration that only asked whether an
  // index is partial would keep it. The clause itself has to be compared.
  ASSERT_NO_FATAL_FAILURE(ExpectMadeAgainAfter(
      "DROP INDEX sanctions_agent_start; DROP INDEX sanctions_in_force; "
      "CREATE INDEX sanctions_agent_start ON sanctions (agent, start_at); "
      "CREATE INDEX sanctions_in_force ON sanctions (agent, end_at) "
      "WHERE enforced = 1 AND state = 'active'; ANALYZE;"));
  EXPECT_EQ(Count("SELECT count(*) FROM sanctions INDEXED BY sanctions_agent_start "
                  "WHERE agent = 'web2' AND rule NOT LIKE 'fleet:%'"),
            1);
  // The two queries write the same exclusion differently, once with NOT LIKE and once with substr.
  // SQLite matches a partial index by the terms of its condition and does not work out that two
  // spellings mean the same, so each query has to use the form its index was defined with.
  EXPECT_EQ(Count("SELECT count(*) FROM sanctions INDEXED BY sanctions_in_force WHERE agent = 'web2' "
                  "AND end_at > 0 AND enforced = 1 AND state = 'active' AND substr(rule, 1, 6) <> 'fleet:'"),
            1);
  EXPECT_EQ(Text("PRAGMA integrity_check"), "ok");
}

// An administration command migrating the file while the service inserts
// sanctions: no insert may pass between dropping and creating the trigger.
TEST_F(MigrateTest, MigratingBesideAWriterKeepsTheCounters) {
  // Three parties share one file: this thread opens and closes further stores, one thread inserts
  // through store_, and one watches the schema over a read-only connection.
  OpenStore();
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::atomic<int> missing{0};
  // Another connection never sees the file without its insert trigger.
  std::thread watcher([&] {
    sql::Options ro;
    ro.read_only = true;
    auto c = sql::Conn::Open(path_, ro);
    ASSERT_TRUE(c);
    while (!done) {
      int64_t n = 0;
      // Only a read that succeeds and finds no trigger counts as missing. A failed read also
      // leaves n at 0, so the result of the call has to be tested first.
      if ((*c)->QueryRow("SELECT count(*) FROM sqlite_master WHERE name = 'sanctions_ai'", {}, n) &&
          n == 0) {
        ++missing;
      }
    }
  });
  std::thread writer([&] {
    // Stops at 2000 rows or when the openings are finished, whichever comes first, so the test
    // does not depend on how fast the inserts are.
    for (int i = 0; i < 2000 && !done; ++i) {
      // i serves as the agent's id and also yields the address, so no two rows clash: 517 gives
      // 10.1.2.17. Dividing by 250 keeps both parts within the range of an address byte.
      auto w = store_->db().Exec(
          "INSERT INTO sanctions (agent, agent_id, value, rule, start_at, end_at, enforced, "
          "received_at) VALUES ('w', ?, ?, 'ssh', 1, 4000000000, 1, 1)",
          {i, "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250)});
      // An insert refused while another connection migrates counts as a failure, as the service
      // must be able to go on writing meanwhile.
      if (!w) ++failures;
    }
  });
  // Repeated openings give the writer and the watcher many chances to hit the moment in which the
  // trigger is replaced.
  for (int i = 0; i < 20; ++i) {
    auto other = Store::Open(path_);
    ASSERT_TRUE(other) << other.error().message();
    ASSERT_TRUE((*other)->Close());
  }
  // Must come before the joins: the watcher has no other way to end its loop.
  done = true;
  writer.join();
  watcher.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(missing.load(), 0);
  // Read after both threads have ended, so the numbers stand still. Each inserted row is enforced
  // and active and adds 1 to its address, so a row written while the trigger was absent would make
  // the sum smaller than the number of rows.
  EXPECT_EQ(Count("SELECT count(*) FROM sanctions"), Count("SELECT sum(n) FROM active_addr"));
}

}  // namespace
}  // namespace mw::store
