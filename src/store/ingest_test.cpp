/*
 * Drives Store::Record and Store::Note against a store opened in the test and checks what they
 * leave behind, through the returned Recorded, the store's own read methods and plain SQL on its
 * tables. A test calls Open first, which enrolls the machines web1 and web2, then builds sanctions
 * with Ban and stores them with Rec. The early tests call from one thread and follow single rows
 * through insert, re-send and refusal. The later ones run ingest on other threads, to check paging
 * during writes, batches that share a transaction, and the kept counters against a recount of the
 * rows.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "store/store_testing.h"

namespace mw::store {
namespace {

using timeutil::Time;

// The default receive time in Unix seconds. Whether a stored ban is still running is judged
// against it, so the ends used below are mostly written as offsets from it. It falls in day 1 of
// the daily counts, as 100000 / 86400 is 1 in whole numbers.
constexpr int64_t kNow = 100000;

class IngestTest : public testing::TempDirTest {
 protected:
  // The other helpers work on store_, so this comes before them in a test. Both machines need a
  // row in agents: Record reads the machine's cursor there before it stores anything, and a host
  // without a row gets a failure. A machine enrolled this way starts with a cursor of 0.
  Store& Open() {
    Store& s = OpenStore();
    for (std::string host : {"web1", "web2"}) {
      EXPECT_TRUE(s.db().Exec(
          "INSERT INTO agents (hostname, credential_hash, enrolled_at) VALUES (?, 'h', 1)",
          {host}));
    }
    return s;
  }
  // State is left empty, which Record stores as "active", and there is no evidence unless the test
  // adds some. The machine, agent_id and start form the key of a row: the same id with the same
  // start is a re-send, with another start a second row.
  static Sanction Ban(uint64_t agent_id, const std::string& value, int64_t start, int64_t end,
                      const std::string& rule = "ssh") {
    Sanction s;
    s.AgentID = agent_id;
    s.Value = value;
    s.Rule = rule;
    s.Start = Time::Unix(start);
    s.End = Time::Unix(end);
    // A ban that is not enforced is left out of the counters and is not queued for a resend, so
    // tests that want such a ban clear this afterwards.
    s.Enforced = true;
    return s;
  }
  // Stores a batch and reports a failure without ending the test: an empty Recorded is returned
  // then, so that the caller's checks go on. The message is built only when the check fails, which
  // keeps error() from being called on a success.
  Recorded Rec(const std::string& host, const std::vector<Sanction>& batch,
               int64_t now = kNow) {
    auto r = store_->Record(host, batch, Time::Unix(now));
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : Recorded{};
  }
  // The first column of the rows as text, in the query's order. A query that fails gives an empty
  // list, and two empty lists compare equal, so the check on r is what brings a broken query to
  // light.
  std::vector<std::string> Column(const std::string& sql) {
    std::vector<std::string> out;
    auto r = store_->db().Query(sql);
    EXPECT_TRUE(r) << sql;
    while (r && *r->Next()) out.push_back(r->Text(0));
    return out;
  }
  // The kept counts of running addresses and of each machine's day equal a
  // recount of the rows.
  void ExpectCountsAsRecounted() {
    // A value has one counter over all machines: held by web1 and web2 it reads 2, with the later
    // of the two ends. GROUP BY yields nothing for a value without a running row, so a counter
    // that has fallen to zero must not be left in active_addr.
    EXPECT_EQ(Column("SELECT value || ' ' || n || ' ' || max_end FROM active_addr ORDER BY value"),
              Column("SELECT value || ' ' || count(*) || ' ' || max(end_at) FROM sanctions "
                     "WHERE state = 'active' AND enforced = 1 GROUP BY value ORDER BY value"));
    // State plays no part here: a ban lifted or expired later stays in the count of the day it
    // started on. The recount therefore holds only if enforced rows were running when first
    // stored, which the callers see to.
    EXPECT_EQ(Column("SELECT day || ' ' || key || ' ' || n FROM daily WHERE kind = 'agent' ORDER BY day, key"),
              Column("SELECT (start_at / 86400) || ' ' || agent || ' ' || count(*) FROM sanctions "
                     "WHERE enforced = 1 GROUP BY start_at / 86400, agent ORDER BY start_at / 86400, agent"));
  }
  // The one row expected for a value. When there is none, an empty Sanction is returned instead of
  // front() being called on an empty list, and the caller's checks then fail on its fields.
  Sanction Only(const std::string& value) {
    auto got = store_->SanctionsForValue(value, 0);
    EXPECT_TRUE(got);
    EXPECT_EQ(got->size(), 1u) << value;
    return got->empty() ? Sanction{} : got->front();
  }
};

// The ids come as 7, 3, 12 and the rules are not "fleet:" ones, so the three bans go through the
// row-by-row path in this order. Resolve is asked once for each of them.
TEST_F(IngestTest, BatchWithEvidenceReadsBack) {
  Store& s = Open();
  int resolved = 0;
  s.Resolve = [&](std::string_view addr) -> std::optional<Origin> {
    ++resolved;
    if (addr == "10.0.0.1") return Origin{};  // private: found, nothing known
    return Origin{"FR", 64500, "Example", "Paris, IDF"};
  };
  Sanction a = Ban(7, "192.0.2.1", kNow - 10, kNow + 3600);
  // Record stores the host it was called with and does not read this field, so the row must come
  // back as web1's.
  a.Agent = "spoofed";
  a.Ports = {22, 443};
  a.Threshold = "5/1m";
  a.Hits = 9;
  a.LastHit = Time::Unix(kNow - 11);
  a.Need = 3;
  a.Prior = 2;
  a.ReportScore = 4;
  // The map holds the first line's names in byte order: host, src_port, target, user. The order
  // checked below is thus the work of orderedFieldNames and not of the way they are written here.
  a.Evidence = {
      {Time::Unix(kNow - 20), "line one",
       {{"user", "root"}, {"target", "/login"}, {"src_port", "51234"}, {"host", "h1"}}},
      {Time::Unix(kNow - 15), "line two", {{"src_port", "70000"}, {"user", "admin"}}},
  };
  Sanction b = Ban(3, "10.0.0.1", kNow - 5, kNow + 60);
  b.Enforced = false;
  Sanction c = Ban(12, "192.0.2.3", kNow - 5, kNow + 60);
  Recorded r = Rec("web1", {a, b, c});
  // The highest of 7, 3 and 12, starting from a stored cursor of 0.
  EXPECT_EQ(r.Cursor, 12u);
  EXPECT_TRUE(r.Shortened.empty());
  EXPECT_EQ(resolved, 3);

  Sanction x = Only("192.0.2.1");
  EXPECT_EQ(x.Agent, "web1");
  EXPECT_EQ(x.AgentID, 7u);
  EXPECT_EQ(x.Ports, (std::vector<uint16_t>{22, 443}));
  EXPECT_EQ(x.Threshold, "5/1m");
  EXPECT_EQ(x.State, "active");
  EXPECT_EQ(x.Hits, 9);
  EXPECT_EQ(x.LastHit, Time::Unix(kNow - 11));
  // A zero Time is written as 0 through UnixOrZero and must read back as a zero Time, not as the
  // first second of 1970.
  EXPECT_TRUE(x.ReportAt.IsZero());
  EXPECT_EQ(x.ReceivedAt, Time::Unix(kNow));
  EXPECT_EQ(x.Country, "FR");
  EXPECT_EQ(x.ASN, 64500u);
  EXPECT_EQ(x.ASName, "Example");
  EXPECT_EQ(x.City, "Paris, IDF");
  EXPECT_EQ(x.Need, 3);
  EXPECT_EQ(x.Prior, 2);
  EXPECT_EQ(x.ReportScore, 4);
  EXPECT_EQ(Count("SELECT geo_at FROM sanctions WHERE value = '192.0.2.1'"), kNow);
  EXPECT_EQ(Count("SELECT geo_at FROM sanctions WHERE value = '10.0.0.1'"), kNow);
  EXPECT_EQ(Count("SELECT ports = '22,443' FROM sanctions WHERE value = '192.0.2.1'"), 1);
  EXPECT_EQ(Count("SELECT ports = '' FROM sanctions WHERE value = '10.0.0.1'"), 1);

  // Field order: src_port, host, target, then the rest.
  auto rows = s.db().Query(
      "SELECT name FROM evidence_fields WHERE sanction_id = ? ORDER BY rowid", {x.ID});
  ASSERT_TRUE(rows);
  std::vector<std::string> names;
  while (*rows->Next()) names.push_back(rows->Text(0));
  // The four names of line one, then the two of line two. The 70000 is kept here as text, although
  // the src_port column of evidence takes 0 for it.
  EXPECT_EQ(names, (std::vector<std::string>{"src_port", "host", "target", "user", "src_port",
                                             "user"}));
  // The second line's 70000 is no port: 0.
  EXPECT_EQ(Count("SELECT sum(src_port) FROM evidence WHERE sanction_id = " +
                  std::to_string(x.ID)),
            51234);
  EXPECT_EQ(Count("SELECT count(*) FROM evidence WHERE src_port = 0"), 1);

  std::vector<Sanction> list{x};
  ASSERT_TRUE(s.WithEvidence(list));
  ASSERT_EQ(list[0].Evidence.size(), 2u);
  EXPECT_EQ(list[0].Evidence[0].Raw, "line one");
  EXPECT_EQ(list[0].Evidence[0].At, Time::Unix(kNow - 20));
  // evidence_fields ties a name to the sanction and not to a line, so what is read back sits on
  // the first line. Where both lines had a name the earlier value shows: 51234 rather than 70000,
  // root rather than admin.
  EXPECT_EQ(list[0].Evidence[0].Fields,
            (std::map<std::string, std::string>{
                {"src_port", "51234"}, {"host", "h1"}, {"target", "/login"}, {"user", "root"}}));
  EXPECT_TRUE(list[0].Evidence[1].Fields.empty());
  auto targets = s.Targets({x.ID});
  ASSERT_TRUE(targets);
  EXPECT_EQ(targets->at(x.ID), (std::vector<std::string>{"/login"}));

  Sanction y = Only("10.0.0.1");
  EXPECT_FALSE(y.Enforced);
  EXPECT_EQ(y.Country, "");
}

TEST_F(IngestTest, FieldsAreCutAndCapped) {
  Open();
  Sanction a = Ban(1, "192.0.2.1", kNow, kNow + 60);
  EvidenceLine l{Time::Unix(kNow), "raw", {}};
  l.Fields[std::string(33, 'n')] = "too long a name";
  // Passed over without counting towards the twelve. It sorts between "a_long" and "f10", so if it
  // did count, "f20" would be the thirteenth and would be missing below.
  l.Fields["empty"] = "";
  l.Fields["a_long"] = std::string(300, 'v');
  // Fifteen names, f10 to f24. Starting at 10 gives them all two digits, so that byte order and
  // number order agree.
  for (int i = 0; i < 15; ++i) l.Fields["f" + std::to_string(10 + i)] = "x";
  a.Evidence = {l};
  Rec("web1", {a});
  EXPECT_EQ(Count("SELECT count(*) FROM evidence_fields"), 12);
  EXPECT_EQ(Count("SELECT length(value) FROM evidence_fields WHERE name = 'a_long'"), 128);
  EXPECT_EQ(Count("SELECT count(*) FROM evidence_fields WHERE length(name) > 32 OR name = "
                  "'empty'"),
            0);
  // In byte order "a_long", then "f10".."f20" make twelve: f21 on are dropped.
  EXPECT_EQ(Count("SELECT count(*) FROM evidence_fields WHERE name = 'f21'"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM evidence_fields WHERE name = 'f20'"), 1);

  // SourcePort takes off one leading plus, because std::from_chars accepts a minus but no plus:
  // "+22" gives 22. "-1" does parse and is turned down by the range check, as is 65536, while "x"
  // does not parse. A refused port is stored as 0 and the evidence line is kept.
  struct Case {
    const char* port;
    int64_t want;
  } cases[] = {{"0", 0}, {"65535", 65535}, {"65536", 0}, {"-1", 0}, {"x", 0}, {"+22", 22}};
  // The ids run from 101, clear of the ban with id 1 above, so that the join by agent_id finds one
  // evidence line for each case.
  uint64_t id = 100;
  for (const Case& c : cases) {
    Sanction b = Ban(++id, "192.0.2.2", kNow, kNow + 60);
    b.Evidence = {{Time::Unix(kNow), "raw", {{"src_port", c.port}}}};
    Rec("web1", {b});
    EXPECT_EQ(Count("SELECT e.src_port FROM evidence e JOIN sanctions s ON s.id = e.sanction_id "
                    "WHERE s.agent_id = " +
                    std::to_string(id)),
              c.want)
        << c.port;
  }
}

TEST_F(IngestTest, FieldValuesAreCutAtCharacters) {
  Open();
  // The limit is 128 bytes, but a character that would cross it is dropped whole. In the first
  // case 127 + 2 bytes make 129, so 127 remain. In the second 126 + 2 fit exactly and only the "z"
  // goes. The three-byte and four-byte characters also end at byte 129 and are dropped, and in the
  // last case the cut falls between two characters.
  struct Case {
    std::string value, want;
  } cases[] = {
      {std::string(127, 'a') + "\xc3\xa9", std::string(127, 'a')},
      {std::string(126, 'a') + "\xc3\xa9z", std::string(126, 'a') + "\xc3\xa9"},
      {std::string(126, 'a') + "\xe2\x82\xac", std::string(126, 'a')},
      {std::string(125, 'a') + "\xf0\x9f\x98\x80", std::string(125, 'a')},
      {std::string(128, 'a') + "\xc3\xa9", std::string(128, 'a')},
  };
  uint64_t id = 0;
  for (const Case& c : cases) {
    Sanction b = Ban(++id, "192.0.2.9", kNow, kNow + 60);
    b.Evidence = {{Time::Unix(kNow), "raw", {{"user", c.value}}}};
    Rec("web1", {b});
    std::string got;
    ASSERT_TRUE(store_->db().QueryRow(
        "SELECT f.value FROM evidence_fields f JOIN sanctions s ON s.id = f.sanction_id "
        "WHERE s.agent_id = ?",
        {id}, got));
    EXPECT_EQ(got, c.want) << id;
  }
}

TEST_F(IngestTest, KeySentTwiceInOneBatch) {
  // Both entries share machine id and start; the second is a re-send of the
  // first. A shortening names the value actually stored, and only a row that
  // was stored before the batch (one that machines may hold) is shortened or
  // resent.
  Open();
  // The start is past and both ends lie after kNow, so a row stored beforehand is still running
  // when the batch comes. Neither a shortening nor a resend applies to a ban whose stored end has
  // passed.
  const int64_t start = kNow - 100, far = kNow + 3600, near = kNow + 60;
  // The second entry is compared with the end the first one left, not with the end from before the
  // batch. In "stored, short then long" the end goes from kNow + 3600 to kNow + 60, a shortening,
  // then to kNow + 4600, which is 4540 s later and above the slack of 600: a resend. In the two
  // "new" cases the row's id was issued by this batch, so the same moves have no effect beyond the
  // row itself.
  struct Case {
    std::string name;
    bool stored_before;
    int64_t stored_end;                  // when stored before
    int64_t first_end, second_end;       // the batch's two entries
    int64_t want_end;
    std::vector<std::string> shortened;  // values named
    int resent;
  } cases[] = {
      {"new, long then short", false, 0, far, near, near, {}, 0},
      {"new, short then long", false, 0, near, far, far, {}, 0},
      // Listed once, however often the batch shortens it.
      {"stored, both shorter", true, far, far - 100, near, near, {"a"}, 0},
      {"stored, short then long", true, far, near, far + 1000, far + 1000, {"a"}, 1},
      {"stored, long then short", true, far, far + 1000, near, near, {"a"}, 1},
  };
  uint64_t id = 0;
  for (const Case& c : cases) {
    ++id;
    const std::string base = "198.51.100." + std::to_string(id * 10);
    // Three values for one key. The first one stored is a; b and x arrive later under the same id
    // and start and must not replace it.
    const std::string a = base + "1", b = base + "2", x = base + "3";
    if (c.stored_before) Rec("web1", {Ban(id, a, start, c.stored_end)});
    Sanction first = Ban(id, c.stored_before ? b : a, start, c.first_end);
    first.Evidence = {{Time::Unix(start), "first", {}}};
    Sanction second = Ban(id, x, start, c.second_end);
    second.Evidence = {{Time::Unix(start), "second", {}}};
    // Rows queued by earlier cases stay in fleet_resend, so the checks compare the growth and not
    // the total.
    int64_t queued = Count("SELECT count(*) FROM fleet_resend");
    Recorded r = Rec("web1", {first, second});

    EXPECT_EQ(Count("SELECT count(*) FROM sanctions WHERE agent_id = " + std::to_string(id)), 1)
        << c.name;
    Sanction got = Only(a);
    EXPECT_EQ(got.End.Unix(), c.want_end) << c.name;
    std::vector<std::string> names;
    // Stands "a" in for the stored value so that the table can name it; a shortening that named b
    // or x would show up under its own value.
    for (const Shortened& s : r.Shortened) names.push_back(s.Value == a ? "a" : s.Value);
    EXPECT_EQ(names, c.shortened) << c.name;
    EXPECT_EQ(Count("SELECT count(*) FROM fleet_resend") - queued, c.resent) << c.name;
    // The later entry's evidence is what remains, since a sanction's lines are deleted before new
    // ones are inserted.
    EXPECT_EQ(Count("SELECT count(*) FROM evidence e JOIN sanctions s ON s.id = e.sanction_id "
                    "WHERE s.agent_id = " + std::to_string(id) + " AND e.raw = 'second'"),
              1)
        << c.name;
  }
}

TEST_F(IngestTest, IDsBeyondTheSignedRangeAreRefused) {
  Store& s = Open();
  // The first id that does not fit a signed 64-bit column; kMaxAgentID is one less.
  const uint64_t top = uint64_t{1} << 63;
  // A refused id does not fail its batch and does not move the cursor: of 5, 2^63 and 6, the two
  // good ones are stored and the cursor is 6. With nothing but a refused id the cursor stays at 0.
  struct Case {
    std::string name;
    std::vector<uint64_t> ids;
    std::vector<uint64_t> refused;
    uint64_t cursor;
  } cases[] = {
      {"largest signed", {top - 1}, {}, top - 1},
      {"2^63 among good ones", {5, top, 6}, {top}, 6},
      {"2^64-1 alone", {UINT64_MAX}, {UINT64_MAX}, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    ++n;
    const std::string host = "web1";
    // Record does not lower a cursor. Left at 2^63 - 1 by the first case, it would hide the 6
    // expected in the second.
    ASSERT_TRUE(s.db().Exec("UPDATE agents SET sanctions_cursor = 0"));
    ASSERT_TRUE(s.db().Exec("DELETE FROM sanctions"));
    std::vector<Sanction> batch;
    for (uint64_t id : c.ids) {
      batch.push_back(Ban(id, "192.0.2." + std::to_string(batch.size() + 1), kNow, kNow + 60));
    }
    Recorded r = Rec(host, batch);
    EXPECT_EQ(r.Refused, c.refused) << c.name;
    EXPECT_EQ(r.Cursor, c.cursor) << c.name;
    EXPECT_EQ(*s.SanctionsCursor(host), c.cursor) << c.name;
    EXPECT_EQ(Count("SELECT count(*) FROM sanctions"),
              static_cast<int64_t>(c.ids.size() - c.refused.size()))
        << c.name;
    // An id taken over bit for bit would turn negative in the column, 2^64 - 1 becoming -1.
    EXPECT_EQ(Count("SELECT count(*) FROM sanctions WHERE agent_id < 0"), 0) << c.name;
  }

  // A cursor pinned by an earlier release at -1 moves again, from the
  // highest id held for the machine.
  Rec("web1", {Ban(6, "192.0.2.29", kNow, kNow + 60)});
  ASSERT_TRUE(s.db().Exec("UPDATE agents SET sanctions_cursor = -1 WHERE hostname = 'web1'"));
  // The id sent is 3 and the one still held is 6, so an answer of 6 shows that the restart came
  // from the stored rows and not from this batch.
  Recorded r = Rec("web1", {Ban(3, "192.0.2.30", kNow, kNow + 60)});
  EXPECT_EQ(r.Cursor, 6u);
  r = Rec("web1", {Ban(9, "192.0.2.31", kNow, kNow + 60)});
  EXPECT_EQ(r.Cursor, 9u);
}

// The upsert names the columns that a re-send may change. Value, enforced, received_at and the
// origin columns are not among them and keep what the first insert wrote, while hits is taken
// over.
TEST_F(IngestTest, ResendsUpdateInPlace) {
  Store& s = Open();
  s.Resolve = [](std::string_view) -> std::optional<Origin> { return Origin{"FR", 1, "A", ""}; };
  Sanction a = Ban(5, "192.0.2.1", kNow - 100, kNow + 3600);
  a.Evidence = {{Time::Unix(kNow - 100), "first", {{"user", "root"}}}};
  Rec("web1", {a});
  Sanction first = Only("192.0.2.1");

  // The same key again, later, with changes the row must not take.
  s.Resolve = [](std::string_view) -> std::optional<Origin> { return Origin{"DE", 2, "B", ""}; };
  Sanction again = a;
  again.Value = "192.0.2.99";
  again.Enforced = false;
  again.Hits = 50;
  again.Evidence.clear();  // keeps the stored lines
  Rec("web1", {again}, kNow + 10);
  // Looked up by the store's own id, to show that the row was updated where it is and not stored
  // anew.
  auto same = s.SanctionByID(first.ID);
  ASSERT_TRUE(same && *same);
  EXPECT_EQ((*same)->Value, "192.0.2.1");
  EXPECT_TRUE((*same)->Enforced);
  EXPECT_EQ((*same)->ReceivedAt, Time::Unix(kNow));
  EXPECT_EQ((*same)->Country, "FR");
  EXPECT_EQ((*same)->Hits, 50);
  EXPECT_EQ(Count("SELECT count(*) FROM sanctions"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM evidence"), 1);

  // New lines replace the stored ones.
  again.Evidence = {{Time::Unix(kNow), "second", {}}, {Time::Unix(kNow), "third", {}}};
  Rec("web1", {again}, kNow + 20);
  EXPECT_EQ(Count("SELECT count(*) FROM evidence WHERE raw IN ('second', 'third')"), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM evidence"), 2);
  // The first line's "user" field went with it: both evidence tables are cleared for the sanction
  // before new lines are stored, and the new lines carry no fields.
  EXPECT_EQ(Count("SELECT count(*) FROM evidence_fields"), 0);

  // A reinstalled machine: same own id, another start.
  Rec("web1", {Ban(5, "192.0.2.1", kNow + 50, kNow + 3600)}, kNow + 50);
  EXPECT_EQ(Count("SELECT count(*) FROM sanctions"), 2);
}

TEST_F(IngestTest, UpdateRules) {
  Store& s = Open();
  // The stored_ columns are put on the row by SQL, the in_ columns come with the re-send, and the
  // want_ columns are the outcome. A lifted row holds its state against "expired" alone; "active"
  // does replace it. A stored lifter stays as long as the machine names none.
  struct Case {
    std::string name;
    std::string stored_state, stored_lifted_by, stored_report_by;
    std::string in_state, in_lifted_by, in_report_state;
    std::string want_state, want_lifted_by, want_report_state;
  } cases[] = {
      {"lift is terminal", "lifted", "ann", "", "expired", "", "", "lifted", "ann", ""},
      {"lifted row active again", "lifted", "ann", "", "active", "", "", "active", "ann", ""},
      {"machine names its lifter", "lifted", "ann", "", "lifted", "cli", "", "lifted", "cli", ""},
      {"empty state is active", "active", "", "", "", "", "", "active", "", ""},
      {"controller report kept", "active", "", "controller", "active", "", "", "active", "",
       "sent"},
      {"controller report replaced", "active", "", "controller", "active", "", "withdrawn",
       "active", "", "withdrawn"},
      {"machine report replaced", "active", "", "", "active", "", "", "active", "", ""},
  };
  uint64_t id = 0;
  for (const Case& c : cases) {
    ++id;
    std::string value = "192.0.2." + std::to_string(id);
    Rec("web1", {Ban(id, value, kNow - 10, kNow + 100)});
    // Written directly because Record has no report_by among the columns it stores, so a row
    // reported by the controller cannot be made through it.
    ASSERT_TRUE(s.db().Exec(
        "UPDATE sanctions SET state = ?, lifted_by = ?, lift_reason = 'r', report_by = ?, "
        "report_state = 'sent', report_at = 5, report_score = 9 WHERE value = ?",
        {c.stored_state, c.stored_lifted_by, c.stored_report_by, value}));
    // The key and the end are the same as before, so the re-send is neither a shortening nor a
    // resend and what changes comes from the state, lifter and report fields.
    Sanction in = Ban(id, value, kNow - 10, kNow + 100);
    in.State = c.in_state;
    in.LiftedBy = c.in_lifted_by;
    in.LiftReason = c.in_lifted_by.empty() ? "" : "own";
    in.ReportState = c.in_report_state;
    Rec("web1", {in});
    Sanction got = Only(value);
    EXPECT_EQ(got.State, c.want_state) << c.name;
    EXPECT_EQ(got.LiftedBy, c.want_lifted_by) << c.name;
    // The reason follows the lifter. An empty lifter leaves the stored reason alone, and a named
    // one brings its own reason along.
    EXPECT_EQ(got.LiftReason, c.in_lifted_by.empty() ? "r" : "own") << c.name;
    EXPECT_EQ(got.ReportState, c.want_report_state) << c.name;
    // The three report columns are decided together: either all keep the controller's values
    // (sent, 5, 9), or all take the machine's, whose time and score are zero here.
    bool kept = c.stored_report_by == "controller" && c.in_report_state.empty();
    EXPECT_EQ(got.ReportAt, kept ? Time::Unix(5) : Time()) << c.name;
    EXPECT_EQ(got.ReportScore, kept ? 9 : 0) << c.name;
  }
}

TEST_F(IngestTest, ShortenedAndResent) {
  Open();
  const int64_t end = kNow + 3600;
  // A resend needs a stored end after kNow, an enforced ban, a rule that is neither "manual" nor a
  // "fleet:" one, and a move of more than 600 s: 601 qualifies and 600 does not. A shortening
  // needs only the running row and an earlier end. In the "already over" cases the stored end is
  // not after kNow, so moving it either way has no such effect.
  struct Case {
    std::string name;
    std::string rule;
    bool enforced;
    int64_t stored_end;
    int64_t new_end;
    bool shortened, resent;
  } cases[] = {
      {"moved 601 s later", "ssh", true, end, end + 601, false, true},
      {"moved 600 s later", "ssh", true, end, end + 600, false, false},
      {"fleet copy", "fleet:web2/ssh", true, end, end + 601, false, false},
      {"manual", "manual", true, end, end + 601, false, false},
      {"test ban", "ssh", false, end, end + 601, false, false},
      {"ended early", "ssh", true, end, kNow, true, false},
      {"already over", "ssh", true, kNow, kNow - 50, false, false},
      {"already over, later", "ssh", true, kNow - 1, kNow + 5000, false, false},
  };
  uint64_t id = 0;
  for (const Case& c : cases) {
    ++id;
    std::string value = "198.51.100." + std::to_string(id);
    Sanction first = Ban(id, value, kNow - 100, c.stored_end, c.rule);
    first.Enforced = c.enforced;
    Recorded r1 = Rec("web1", {first});
    EXPECT_TRUE(r1.Shortened.empty()) << c.name;  // a first-time sanction never is
    int64_t queued = Count("SELECT count(*) FROM fleet_resend");
    Sanction next = first;
    // The end is the only thing that changes between the two sends.
    next.End = Time::Unix(c.new_end);
    Recorded r2 = Rec("web1", {next});
    EXPECT_EQ(!r2.Shortened.empty(), c.shortened) << c.name;
    if (c.shortened) {
      EXPECT_EQ(r2.Shortened[0], (Shortened{value, c.rule}));
    }
    EXPECT_EQ(Count("SELECT count(*) FROM fleet_resend") - queued, c.resent ? 1 : 0) << c.name;
  }
  // Of the cases above only the first queues a resend, so the join yields a single row and its one
  // value can be checked. The entry carries the time of the batch that moved the end.
  EXPECT_EQ(Count("SELECT s.value = '198.51.100.1' AND r.queued_at = " + std::to_string(kNow) +
                  " FROM fleet_resend r JOIN sanctions s ON s.id = r.sanction_id"),
            1);
}

TEST_F(IngestTest, RecidivismNaming) {
  Store& s = Open();
  // An empty agent makes an order that matches any machine. The assertion inside leaves this
  // lambda and not the test when it fails.
  auto order = [&](const std::string& agent, const std::string& value, const std::string& by,
                   int64_t at) {
    ASSERT_TRUE(s.AddOrderWithLines(agent, value, 0, by, "", "", {}, {}, Time::Unix(at)));
  };
  order("", "192.0.2.1", "recidivism", kNow);
  order("web1", "192.0.2.2", "recidivism", kNow);
  order("web2", "192.0.2.3", "recidivism", kNow);  // another machine's
  order("", "192.0.2.4", "recidivism", kNow - 50);
  order("", "192.0.2.4", "ann", kNow - 10);  // newer, by an operator
  struct Case {
    std::string value;
    int64_t start;
    std::string want;
  } cases[] = {
      {"192.0.2.1", kNow + 30, "fleet:recidivism"},
      {"192.0.2.1", kNow - 120, "fleet:recidivism"},
      {"192.0.2.1", kNow - 130, "manual"},
      {"192.0.2.2", kNow, "fleet:recidivism"},
      {"192.0.2.3", kNow, "manual"},
      {"192.0.2.4", kNow, "manual"},
  };
  uint64_t id = 0;
  for (const Case& c : cases) {
    Rec("web1", {Ban(++id, c.value, c.start, kNow + 600, "manual")});
    EXPECT_EQ(Count("SELECT rule = '" + c.want + "' FROM sanctions WHERE agent_id = " +
                    std::to_string(id)),
              1)
        << c.value << " " << c.start;
  }
}

TEST_F(IngestTest, Cursor) {
  Store& s = Open();
  ASSERT_TRUE(s.db().Exec("UPDATE agents SET sanctions_cursor = 10 WHERE hostname = 'web1'"));
  // The cursor is the highest of the stored 10 and the ids 7, 3 and 12. Ids below it are still
  // accepted: a machine may send older rows again.
  Recorded r = Rec("web1", {Ban(7, "192.0.2.7", 1, 2), Ban(3, "192.0.2.3", 1, 2),
                            Ban(12, "192.0.2.12", 1, 2)});
  EXPECT_EQ(r.Cursor, 12u);
  EXPECT_EQ(*s.SanctionsCursor("web1"), 12u);
  EXPECT_EQ(Count("SELECT sanctions_cursor FROM agents WHERE hostname = 'web1'"), 12);
  r = Rec("web1", {Ban(4, "192.0.2.4", 1, 2)});
  EXPECT_EQ(r.Cursor, 12u);
  // An empty batch is not an error; its answer carries the cursor as it stands.
  r = Rec("web1", {});
  EXPECT_EQ(r.Cursor, 12u);

  // Reading the cursor of a machine that is not enrolled fails, and this comes before the first
  // insert.
  auto missing = s.Record("nobody", {Ban(1, "192.0.2.1", 1, 2)}, Time::Unix(kNow));
  EXPECT_FALSE(missing);
  EXPECT_EQ(Count("SELECT count(*) FROM sanctions WHERE agent = 'nobody'"), 0);
}

TEST_F(IngestTest, FailureStoresNothing) {
  Store& s = Open();
  Rec("web1", {Ban(1, "192.0.2.1", 1, kNow + 100)});
  // Evidence is written after its sanction. When this trigger fires, ban 2 has been inserted and
  // the end of ban 1 moved, so the checks below show that both are undone.
  ASSERT_TRUE(s.db().Exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON evidence WHEN NEW.raw = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  Sanction a = Ban(2, "192.0.2.2", 1, kNow + 100);
  Sanction b = Ban(1, "192.0.2.1", 1, kNow + 5000);
  b.Evidence = {{Time::Unix(1), "bad", {}}};
  auto r = s.Record("web1", {a, b}, Time::Unix(kNow));
  ASSERT_FALSE(r);
  EXPECT_EQ(Count("SELECT count(*) FROM sanctions"), 1);
  EXPECT_EQ(Count("SELECT end_at FROM sanctions"), kNow + 100);
  EXPECT_EQ(Count("SELECT sanctions_cursor FROM agents WHERE hostname = 'web1'"), 1);
  // The remembered cursor is set after a commit, so a failed batch must leave it at 1 and not at
  // the 2 it had reached.
  EXPECT_EQ(*s.SanctionsCursor("web1"), 1u);
}

TEST_F(IngestTest, IDsStayMonotonicAfterPruningTheNewest) {
  Store& s = Open();
  Rec("web1", {Ban(1, "192.0.2.1", 1, 2), Ban(2, "192.0.2.2", 1, 2), Ban(3, "192.0.2.3", 1, 2)});
  auto top = s.MaxSanctionID();
  ASSERT_TRUE(top);
  EXPECT_EQ(*top, 3u);
  // A receiver has seen everything up to 3; retention then removes 2 and 3.
  ASSERT_TRUE(s.db().Exec("DELETE FROM sanctions WHERE id >= 2"));
  // The next id comes from the record of ids issued and not from the highest row left, which is 1
  // now. The new row must get 4: with 2, a reader whose cursor is already at 3 would not be given
  // it.
  Rec("web2", {Ban(1, "203.0.113.1", kNow, kNow + 600)});
  EXPECT_EQ(Count("SELECT max(id) FROM sanctions"), 4);
  auto p = s.FleetSince("web1", 3, {{"web2", {{"ssh", true}}}}, Time::Unix(kNow), 0);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Sanctions.size(), 1u);
  EXPECT_EQ(p->Sanctions[0].Value, "203.0.113.1");

  // Even with every row gone, and across a reopening.
  ASSERT_TRUE(s.db().Exec("DELETE FROM sanctions"));
  // From here on s refers to a store that is gone, and again takes its place. The new store has
  // nothing but the database to learn the last id from: it was 4, so the next row gets 5.
  store_.reset();
  Store& again = OpenStore();
  ASSERT_TRUE(again.Record("web2", {Ban(2, "203.0.113.2", kNow, kNow + 600)}, Time::Unix(kNow)));
  EXPECT_EQ(Count("SELECT id FROM sanctions"), 5);
}

TEST_F(IngestTest, FeedPagesWhileIngestRuns) {
  Store& s = Open();
  constexpr int kBatches = 40, kPerBatch = 25;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    uint64_t id = 0;
    for (int b = 0; b < kBatches; ++b) {
      std::vector<Sanction> batch;
      for (int i = 0; i < kPerBatch; ++i) {
        ++id;
        // The addresses repeat after 250 ids, but each id is new to the machine, so the 1000 bans
        // make 1000 rows.
        batch.push_back(Ban(id, "192.0.2." + std::to_string(id % 250), kNow, kNow + 600));
      }
      auto r = s.Record("web2", batch, Time::Unix(kNow));
      EXPECT_TRUE(r) << r.error().message();
    }
    done = true;
  });
  SharingMap origins{{"web2", {{"ssh", true}}}};
  std::set<uint64_t> seen;
  uint64_t cursor = 0;
  size_t received = 0;
  for (;;) {
    // Read before the page is fetched, so that the last page is taken after the writer has
    // finished. Read afterwards, it could turn true for a batch committed since the page was made,
    // and the loop would stop without those rows.
    bool finished = done.load();
    auto p = s.FleetSince("web1", cursor, origins, Time::Unix(kNow), 7);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_GE(p->Cursor, cursor);
    for (const auto& x : p->Sanctions) {
      // With ids above the old cursor and no id seen twice, the total checked after the loop shows
      // that no row was skipped while batches were being committed.
      EXPECT_GT(x.ID, cursor);
      EXPECT_TRUE(seen.insert(x.ID).second) << "offered twice: " << x.ID;
    }
    received += p->Sanctions.size();
    cursor = p->Cursor;
    if (finished && p->Done) break;
  }
  writer.join();
  EXPECT_EQ(received, static_cast<size_t>(kBatches * kPerBatch));
}

// Batches that arrive while another is written share its successor's
// transaction; each stays whole or absent on its own, and the commit hook
// hears each in id order.
TEST_F(IngestTest, BatchesWrittenTogetherStayApart) {
  Store& s = Open();
  constexpr int kMachines = 12;
  for (int m = 0; m < kMachines; ++m) {
    ASSERT_TRUE(s.db().Exec(
        "INSERT INTO agents (hostname, credential_hash, enrolled_at) VALUES (?, 'h', 1)",
        {"m" + std::to_string(m)}));
  }
  // Machine 5 sends this address. The trigger makes the insert fail inside the shared transaction,
  // which forces the group to be rolled back and its jobs written one by one.
  ASSERT_TRUE(s.db().Exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON sanctions WHEN NEW.value = '198.51.100.99' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  ASSERT_TRUE(s.db().Exec(
      "CREATE TRIGGER refuse_note BEFORE UPDATE ON agents WHEN NEW.config_revision = 'bad' "
      "OR NEW.shared_sig = 'bad' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  // Each sync's notes of its machine go with its batch; machine 5's batch
  // fails and its notes hold, machine 7's notes fail and its batch holds,
  // and the odd machines also write notes alone, with their sharing state
  // (machine 9's refused).
  auto notesOf = [](int m, std::string_view what) {
    SyncNotes n;
    n.Seen = SyncNotes::seen{"192.0.2.1", "0.1.0", "", m == 7 ? "bad" : std::string(what), ""};
    // The machine's number is stored as hits, by which its sample is found again below.
    n.Sample = SyncNotes::sample{m, 0, 0, 0};
    return n;
  };
  // The first batch holds the write until every other is queued behind it.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false, entered = false;
  // Resolve is called inside the write, after the group has been taken off the queue. Blocking
  // here therefore keeps the first batch leading while the other callers can only queue. Just the
  // first batch uses this address, so the rest pass straight through.
  s.Resolve = [&](std::string_view addr) -> std::optional<Origin> {
    if (addr == "192.0.2.250") {
      std::unique_lock lock(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
    }
    return std::nullopt;
  };
  std::vector<uint64_t> heads;
  std::vector<std::string> told;
  // The hook fills the two vectors without a lock of their own; they are read once the writing
  // threads have been joined.
  s.SetOnCommit(this, [&](const SanctionsCommit& c) {
    heads.push_back(c.Head);
    for (const Sanction& x : c.Rows) told.push_back(x.Agent + " " + x.Value);
  });
  std::thread gate([&] { Rec("web1", {Ban(1, "192.0.2.250", kNow, kNow + 600)}); });
  {
    std::unique_lock lock(mu);
    // The senders may start only when the first group has been taken; a sender that came earlier
    // could end up in that group.
    cv.wait(lock, [&] { return entered; });
  }
  std::vector<std::thread> senders;
  // Sized in advance so that each sender writes its own element and nothing is moved while the
  // threads run.
  std::vector<Result<Recorded>> got(kMachines, Result<Recorded>(Recorded{}));
  std::vector<Status> alone(kMachines);
  for (int m = 0; m < kMachines; ++m) {
    senders.emplace_back([&, m] {
      std::vector<Sanction> batch;
      for (int i = 1; i <= 3; ++i) {
        batch.push_back(Ban(static_cast<uint64_t>(10 * m + i),
                            "203.0.113." + std::to_string(10 * m + i), kNow, kNow + 600));
      }
      // Comes after three good bans, which must vanish with it.
      if (m == 5) batch.push_back(Ban(99, "198.51.100.99", kNow, kNow + 600));
      // Record keeps a pointer to the notes and not a copy. The local may be used because the call
      // returns only when both of its jobs are done.
      SyncNotes notes = notesOf(m, "with");
      got[m] = s.Record("m" + std::to_string(m), batch, Time::Unix(kNow), &notes);
    });
    // Notes alone make a third job for these six machines. With the notes and the batch of each of
    // the twelve that is up to 30 jobs and 37 sanctions, well within one group.
    if (m % 2 == 1) {
      senders.emplace_back([&, m] {
        SyncNotes n;
        n.ClockSkew = m;
        n.Watched = "[]";
        n.Shared = SyncNotes::shared{m == 9 ? "bad" : "sig" + std::to_string(m), static_cast<uint64_t>(m)};
        n.OnRecord = SyncNotes::onRecord{"", "", "target" + std::to_string(m)};
        alone[m] = s.Note("m" + std::to_string(m), n, Time::Unix(kNow));
      });
    }
  }
  // Time for the senders to queue. Nothing below depends on all of them making it: one that comes
  // later is written in a later group with the same outcome.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  gate.join();
  for (auto& t : senders) t.join();

  for (int m = 0; m < kMachines; ++m) {
    const std::string host = "m" + std::to_string(m);
    const int64_t rows = Count("SELECT count(*) FROM sanctions WHERE agent = '" + host + "'");
    if (m == 5) {
      EXPECT_FALSE(got[m]);
      EXPECT_EQ(rows, 0);
      EXPECT_EQ(*s.SanctionsCursor(host), 0u);
    } else {
      ASSERT_TRUE(got[m]) << host << ": " << got[m].error().message();
      EXPECT_EQ(got[m]->Cursor, static_cast<uint64_t>(10 * m + 3)) << host;
      // A group that failed has its batches written a second time. The answer is reset before each
      // try, otherwise the three bans could be counted as six.
      EXPECT_EQ(got[m]->Offered, 3) << host;
      EXPECT_EQ(rows, 3) << host;
      EXPECT_EQ(*s.SanctionsCursor(host), static_cast<uint64_t>(10 * m + 3)) << host;
      // Notes that are refused do not make Record fail; their error comes back in the Notes of an
      // otherwise good answer.
      EXPECT_EQ(static_cast<bool>(got[m]->Notes), m != 7) << host;
    }
    EXPECT_EQ(Count("SELECT count(*) FROM agents WHERE hostname = '" + host + "' AND config_revision = 'with'"),
              m == 7 ? 0 : 1)
        << host;
    EXPECT_EQ(Count("SELECT count(*) FROM agent_samples WHERE agent = '" + host + "' AND hits = " + std::to_string(m)),
              m == 7 ? 0 : 1)
        << host;
    if (m % 2 == 1) {
      // The state read back is what was committed, memo or not.
      auto shared = s.SharedSync(host);
      ASSERT_TRUE(shared) << host;
      auto target = s.SharedMapRef(host);
      ASSERT_TRUE(target) << host;
      EXPECT_EQ(static_cast<bool>(alone[m]), m != 9) << host;
      // A refused note leaves nothing behind, including the parts the trigger does not look at:
      // the watched list and the target must be absent too.
      if (m == 9) {
        EXPECT_EQ(shared->Signature, "") << host;
        EXPECT_EQ(target->Target, "") << host;
        EXPECT_EQ(Count("SELECT count(*) FROM watched WHERE agent = '" + host + "'"), 0) << host;
        continue;
      }
      EXPECT_EQ(shared->Signature, "sig" + std::to_string(m)) << host;
      EXPECT_EQ(shared->Backlog, static_cast<uint64_t>(m)) << host;
      EXPECT_EQ(target->Target, "target" + std::to_string(m)) << host;
      EXPECT_EQ(Count("SELECT shared_backlog FROM agents WHERE hostname = '" + host + "'"), m) << host;
      EXPECT_EQ(Count("SELECT clock_skew FROM agents WHERE hostname = '" + host + "'"), m) << host;
      EXPECT_EQ(Count("SELECT count(*) FROM watched WHERE agent = '" + host + "'"), 1) << host;
    }
  }
  // Ids run without a gap, and the hook heard every stored row once, in
  // the order of the ids, with heads that never go back.
  EXPECT_EQ(Count("SELECT count(*) FROM sanctions"), 1 + 3 * (kMachines - 1));
  // Ids handed out in a try that failed are rolled back with it and used again. One ban of web1
  // and three from each of eleven machines give 34 rows with ids 1 to 34.
  EXPECT_EQ(Count("SELECT max(id) FROM sanctions"), 1 + 3 * (kMachines - 1));
  EXPECT_TRUE(std::is_sorted(heads.begin(), heads.end()));
  EXPECT_EQ(heads.back(), static_cast<uint64_t>(1 + 3 * (kMachines - 1)));
  // The hook is told after a commit, so a group that was rolled back adds nothing here; rows told
  // at both tries would make this longer than 34.
  EXPECT_EQ(told.size(), static_cast<size_t>(1 + 3 * (kMachines - 1)));
  std::vector<std::string> byID;
  ASSERT_TRUE(s.db().Query("SELECT agent || ' ' || value FROM sanctions ORDER BY id")->Each(
      [&](sql::Rows& r) { byID.push_back(r.Text(0)); }));
  EXPECT_EQ(told, byID);
  // The hook refers to heads and told, which end with this function, while the store lives on in
  // the fixture.
  s.ClearOnCommit(this);
}

// Copies have their counts added per run of new rows rather than by the
// insert trigger; whatever the mix of new rows, keys sent twice in a batch
// and re-sends that lift, expire or move a ban, the counters end as the
// trigger alone would keep them: every counting row once.
TEST_F(IngestTest, CopiesCountAsTheTriggerWould) {
  Open();
  // The fixed seed repeats the same batches on each run, so a failure can be reproduced.
  std::mt19937 rng(11);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // Record compares the prefix "fleet:" by case, so "Fleet:web3/x" takes the path of the machine's
  // own bans, while "fleet:recidivism" is stored as a copy.
  const char* rules[] = {"ssh", "fleet:web2/ssh", "fleet:web1/http", "Fleet:web3/x", "fleet:recidivism"};
  const char* states[] = {"active", "active", "lifted", "expired"};
  std::set<std::pair<std::string, uint64_t>> sent;
  for (int round = 0; round < 40; ++round) {
    const std::string host = pick(2) ? "web1" : "web2";
    std::vector<Sanction> batch;
    for (int i = pick(30); i >= 0; --i) {
      // A key keeps its rule, start and enforcement; its end and state move.
      const auto id = static_cast<uint64_t>(1 + pick(60));
      // Rule and start are derived from the id, so a repeated id is the same key: id % 3 gives
      // starts of 100000, 13600 and -72800, the last two both in day 0 since the division drops
      // the fraction. The address is drawn anew each time; an update keeps the stored one, and the
      // counters have to follow that.
      Sanction b = Ban(id, "192.0.2." + std::to_string(pick(6)), kNow - 86400 * static_cast<int64_t>(id % 3),
                       kNow + 1000 + pick(5000), rules[id % 5]);
      b.Enforced = id % 7 != 0;
      // First stored running, so that every enforced row counted once.
      b.State = sent.emplace(host, id).second ? "active" : states[pick(4)];
      batch.push_back(std::move(b));
    }
    Rec(host, batch);
  }
  // Copies are stored with tallied = 1 and own bans with 0. Both kinds must occur, or the recount
  // would cover just one way of counting.
  ASSERT_GT(Count("SELECT count(*) FROM sanctions WHERE tallied = 1"), 0);
  ASSERT_GT(Count("SELECT count(*) FROM sanctions WHERE tallied = 0"), 0);

  ExpectCountsAsRecounted();
  // The counts by rule leave copies out. LIKE ignores the case of ASCII letters in SQLite by
  // default, so this covers "Fleet:web3/x" as well.
  EXPECT_EQ(Count("SELECT count(*) FROM daily WHERE kind = 'rule' AND key LIKE 'fleet:%'"), 0);
}

// New copies are stored many to a statement, and batches written together
// are tallied together. Machines reporting at once, batches long enough for
// whole statements, keys sent twice in a batch or held already (a statement
// taken back and stored row by row): every row is kept once, ids run
// without a gap in the order of the batches, each machine's cursor is its
// highest id, and the counters are a recount.
TEST_F(IngestTest, CopiesStoredManyAtOnceCountAsTheTriggerWould) {
  Store& s = Open();
  const std::vector<std::string> hosts = {"web1", "web2", "web3", "web4"};
  // Open has already enrolled the first two.
  for (size_t i = 2; i < hosts.size(); ++i) {
    ASSERT_TRUE(s.db().Exec("INSERT INTO agents (hostname, credential_hash, enrolled_at) VALUES (?, 'h', 1)",
                            {hosts[i]}));
  }
  std::vector<std::thread> senders;
  std::vector<std::vector<std::vector<Sanction>>> sent(hosts.size());
  for (size_t h = 0; h < hosts.size(); ++h) {
    // The batches are built before any thread starts, from one seed per machine, so the input is
    // the same on each run and only the interleaving varies.
    std::mt19937 rng(static_cast<unsigned>(17 + h));
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    uint64_t top = 0;
    std::set<uint64_t> stored;
    for (int round = 0; round < 12; ++round) {
      std::vector<Sanction> batch;
      // Between 31 and 150 entries. A run of 150 copies would go out as four statements of 32 rows
      // and then 16, 4 and 2; own bans and copies with evidence break such runs up.
      for (int i = 30 + pick(120); i >= 0; --i) {
        // Mostly the machine's next ids; some again, some far back.
        uint64_t id = pick(30) == 0 ? 1 + static_cast<uint64_t>(pick(static_cast<int>(top) + 1)) : ++top;
        // A repeated id lies between 1 and top + 1, and top + 1 comes again with the next new id.
        // When a repeat is above the cursor the batch began with, it can land in a statement of
        // many rows, which then changes fewer rows than it holds and is taken back. The 40
        // addresses are shared by the machines, so their counts add up.
        Sanction b = Ban(id, "192.0.2." + std::to_string(id % 40), kNow, kNow + 1000 + pick(5000),
                         pick(40) == 0 ? "ssh" : "fleet:web9/ssh");
        // First stored running, so that every enforced row counted once.
        b.State = stored.insert(id).second || pick(6) != 0 ? "active" : "expired";
        // Evidence sends a copy down the row-by-row path, and the copies gathered before it are
        // stored first to keep the order.
        if (pick(100) == 0) b.Evidence = {{Time::Unix(kNow), "line", {}}};
        batch.push_back(std::move(b));
      }
      sent[h].push_back(std::move(batch));
    }
  }
  for (size_t h = 0; h < hosts.size(); ++h) {
    // The index is captured by value, since the loop moves on while the thread runs. One thread
    // per machine keeps that machine's batches in order.
    senders.emplace_back([&, h] {
      for (const auto& batch : sent[h]) {
        auto r = s.Record(hosts[h], batch, Time::Unix(kNow));
        EXPECT_TRUE(r) << r.error().message();
      }
    });
  }
  for (auto& t : senders) t.join();

  ASSERT_GT(Count("SELECT count(*) FROM sanctions WHERE tallied = 1"), 64);
  // Equal only if ids 1 to the highest are all in use. A statement taken back must therefore give
  // its ids to the rows stored again in its place.
  EXPECT_EQ(Count("SELECT count(*) FROM sanctions"), Count("SELECT max(id) FROM sanctions"));
  for (size_t h = 0; h < hosts.size(); ++h) {
    std::set<std::pair<uint64_t, int64_t>> keys;
    uint64_t top = 0;
    for (const auto& batch : sent[h]) {
      for (const Sanction& b : batch) {
        // A set, because a key sent again updates its row and must not be counted twice.
        keys.emplace(b.AgentID, b.Start.Unix());
        top = std::max(top, b.AgentID);
      }
    }
    EXPECT_EQ(Count("SELECT count(*) FROM sanctions WHERE agent = '" + hosts[h] + "'"),
              static_cast<int64_t>(keys.size()))
        << hosts[h];
    EXPECT_EQ(*s.SanctionsCursor(hosts[h]), top) << hosts[h];
    // Ids follow the machine's batches: a row's id grows with the first
    // time its key was sent.
    std::vector<uint64_t> first_sent, by_id;
    std::set<uint64_t> seen;
    for (const auto& batch : sent[h]) {
      for (const Sanction& b : batch) {
        // The start is the same for all bans here, so the id alone tells a machine's keys apart.
        if (seen.insert(b.AgentID).second) first_sent.push_back(b.AgentID);
      }
    }
    auto r = s.db().Query("SELECT agent_id FROM sanctions WHERE agent = ? ORDER BY id", {hosts[h]});
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->Each([&](sql::Rows& row) { by_id.push_back(static_cast<uint64_t>(row.Int(0))); }));
    EXPECT_EQ(by_id, first_sent) << hosts[h];
  }
  // The repeats that expire a ban test the order of steps: counts still pending have to be added
  // before a row is updated, or the update would take away a count not yet there.
  ExpectCountsAsRecounted();
}

}  // namespace
}  // namespace mw::store
