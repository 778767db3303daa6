// Network reports, export streams, tallies and sampled lines.
#include "store/store_testing.h"

namespace mw::store {
namespace {

using timeutil::Time;

// Base instant for the fixtures, in Unix seconds. It lies 800 seconds into its hour (kT / 3600 is
// 472222), so an offset of 3600 lands in the next hour bucket.
constexpr int64_t kT = 1'700'000'000;

// Fixture that writes rows straight into the tables with SQL, so the tests choose ids, times and
// duplicates freely and check only the reading side.
class ExportTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    OpenStore();
  }
  // Dereferences store_ unchecked, so it may be called only once SetUp has run.
  Store& s() { return *store_; }
  // Inserts one sanction lasting 600 seconds and returns its row id, or 0 with a test failure if
  // the insert fails. start is an offset from kT, not an absolute time. Each call takes a new
  // agent_id from n_, even when agent, value and rule repeat.
  int64_t Ban(std::string_view agent, std::string_view value, std::string_view rule, int64_t start,
              int enforced = 1, int64_t asn = 64500, std::string_view as_name = "",
              std::string_view country = "") {
    auto w = s().db().Exec(
        "INSERT INTO sanctions (agent, agent_id, value, rule, start_at, end_at, enforced, asn, "
        "as_name, country, received_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {agent, ++n_, value, rule, kT + start, kT + start + 600, enforced, asn, as_name, country, kT});
    EXPECT_TRUE(w);
    return w ? w->last_id : 0;
  }
  // Repeating a name and value for one sanction adds another row; the tests rely on that to check
  // deduplication. A failed ASSERT leaves only this helper, and the calling test goes on.
  void Field(int64_t id, std::string_view name, std::string_view value) {
    ASSERT_TRUE(s().db().Exec("INSERT INTO evidence_fields (sanction_id, name, value) VALUES (?, ?, ?)",
                              {id, name, value}));
  }
  // Unlike Ban's start, at is an absolute time. A port of 0 stands for no port: such a line comes
  // back without a src_port field.
  void Line(int64_t id, int64_t at, std::string_view raw, int64_t port = 0) {
    ASSERT_TRUE(s().db().Exec(
        "INSERT INTO evidence (sanction_id, at, raw, src_port) VALUES (?, ?, ?, ?)", {id, at, raw, port}));
  }
  // Sanctions 1..n of one machine, one a second, each with a target.
  void Many(int n) {
    // Ids are set explicitly to 1..n, so this needs a table without those ids. The values are
    // plain text such as 10.2.1234, not real addresses. The bound arguments are the row count,
    // then kT for start, end and receipt.
    ASSERT_TRUE(s().db().Exec(
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < ?) "
        "INSERT INTO sanctions (id, agent, agent_id, value, rule, start_at, end_at, enforced, asn, "
        "received_at) SELECT i, 'web', i, '10.2.' || i, 'ssh', ? + i, ? + i + 600, 1, 64500, ? FROM k",
        {n, kT, kT, kT}));
    // Takes its ids from the whole table, so rows inserted before this call would get a target
    // too.
    ASSERT_TRUE(s().db().Exec(
        "INSERT INTO evidence_fields (sanction_id, name, value) SELECT id, 'target', 't' || id FROM sanctions"));
  }
  int64_t n_ = 0;
};

TEST_F(ExportTest, ReportFilterAndCounts) {
  ReportFilter f;
  f.ASN = 64500;
  Condition c = f.where();
  // With copies off, the filter drops fleet: rules, and manual ones unless the value is a single
  // address (/32 or /128). The network is bound as an argument and not written into the SQL.
  EXPECT_EQ(c.sql,
            "sanctions.asn = ? AND sanctions.rule NOT LIKE 'fleet:%' AND (sanctions.rule != "
            "'manual' OR sanctions.value LIKE '%/32' OR sanctions.value LIKE '%/128')");
  ASSERT_EQ(c.args.size(), 1u);

  for (int i = 0; i < 10; ++i) Ban(i % 2 ? "a" : "b", "10.0.0." + std::to_string(i % 4), "ssh", i);
  for (int i = 0; i < 3; ++i) Ban("a", "10.0.1." + std::to_string(i), "ssh", i, 0);
  Ban("a", "10.0.2.1", "fleet:ssh", 0);
  Ban("a", "10.0.2.0/24", "manual", 0);
  Ban("a", "10.0.2.0/24", "manual", 1);
  Ban("a", "10.0.2.0/24", "fleet:ssh", 2);
  Ban("a", "10.0.2.9/32", "manual", 3);      // a single address: counts
  Ban("a", "10.0.3.1", "fleet:ssh", 4, 0);   // recorded copy: in neither
  Ban("a", "10.0.4.1", "ssh", 4, 1, 64501);  // another network
  f.Enforced = true;
  auto n = s().AbuseReportCounts(f);
  ASSERT_TRUE(n) << n.error().message();
  // The ten ssh rows plus the manual /32 make 11, on 4 + 1 addresses.
  EXPECT_EQ(n->Sanctions, 11);
  EXPECT_EQ(n->Addresses, 5);
  EXPECT_EQ(n->Agents, 2);
  // The three unenforced ssh rows.
  EXPECT_EQ(n->LeftTest, 3);
  EXPECT_EQ(n->LeftCopies, 4);
  // With both exclusions lifted nothing is left out, so both Left counts fall to 0 and b's five
  // rows remain.
  f.Enforced = false, f.Copies = true, f.Agents = {"b"};
  n = s().AbuseReportCounts(f);
  EXPECT_EQ(std::make_tuple(n->Sanctions, n->LeftTest, n->LeftCopies), std::make_tuple(5, 0, 0));
}

TEST_F(ExportTest, StreamsInBatches) {
  Many(1234);
  std::vector<uint64_t> got;
  bool targets = true;
  ListFilter all;
  // A limit of 0 means no cap. The two flags ask for grouping by address and for evidence lines;
  // targets arrive even with both off.
  auto st = s().ExportSanctions(all, Time::Unix(kT), 0, false, false, [&](Sanction x) -> Status {
    got.push_back(x.ID);
    targets = targets && x.Targets == std::vector<std::string>{"t" + std::to_string(x.ID)};
    return {};
  });
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_EQ(got.size(), 1234u);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  EXPECT_TRUE(targets);

  ReportFilter f;
  // All 1234 rows match this network, so only Limit can stop the stream at 600.
  f.ASN = 64500, f.Limit = 600;
  int calls = 0;
  ASSERT_TRUE(s().AbuseReportSanctions(f, false, false, false, [&](Sanction) -> Status {
    ++calls;
    return {};
  }));
  EXPECT_EQ(calls, 600);

  // A failure on the 501st ends the stream with the callback's own error.
  calls = 0;
  f.Limit = 0;
  st = s().AbuseReportSanctions(f, false, false, true, [&](Sanction) -> Status {
    if (++calls == 501) return Fail("writer gone");
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "writer gone");
  EXPECT_EQ(calls, 501);
}

TEST_F(ExportTest, ByAddressEvidenceAndTargets) {
  int64_t a1 = Ban("web", "10.0.0.1", "ssh", 8 * 3600);
  int64_t b1 = Ban("web", "10.0.0.2", "ssh", 9 * 3600);
  int64_t a2 = Ban("web", "10.0.0.1", "ssh", 12 * 3600);
  // Inserted in reverse time order, so the expected order of lines cannot come from insertion.
  Line(a1, kT + 2, "second line");
  Line(a1, kT + 1, "first line", 51234);
  Field(a1, "target", "www");
  Field(a1, "target", "api");
  Field(a1, "target", "www");
  std::vector<Sanction> got;
  ListFilter f;
  ASSERT_TRUE(s().ExportSanctions(f, Time::Unix(kT), 0, true, true, [&](Sanction x) -> Status {
    got.push_back(std::move(x));
    return {};
  }));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].ID, uint64_t(a1));
  EXPECT_EQ(got[1].ID, uint64_t(a2));
  EXPECT_EQ(got[2].ID, uint64_t(b1));
  ASSERT_EQ(got[0].Evidence.size(), 2u);
  EXPECT_EQ(got[0].Evidence[0].Raw, "first line");
  EXPECT_EQ(got[0].Evidence[0].Fields, (std::map<std::string, std::string>{{"src_port", "51234"}}));
  EXPECT_TRUE(got[0].Evidence[1].Fields.empty());
  // Three target rows give two targets: the repeated www is merged and the list is sorted.
  EXPECT_EQ(got[0].Targets, (std::vector<std::string>{"api", "www"}));
  EXPECT_TRUE(got[1].Evidence.empty());
  EXPECT_TRUE(got[1].Targets.empty());
}

// Grouped by address across many batches, with and without a cap and a
// filter: the order of the window query over whole rows, each row whole.
// Starts tie within and across addresses, ids do not follow starts, and one
// address has more later rows than a stream keeps by id.
TEST_F(ExportTest, GroupedStreamAcrossBatches) {
  // 37 and 301 share no factor, so the values cycle through 301 addresses. Starts repeat every 500
  // ids: ids 1 and 501 both start at kT + 419 on different addresses.
  ASSERT_TRUE(s().db().Exec(
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 1203) "
      "INSERT INTO sanctions (id, agent, agent_id, value, rule, start_at, end_at, enforced, asn, "
      "received_at) SELECT i, 'm' || (i % 7), i, '10.3.' || (i * 37 % 301), 'ssh', ? + i * 7919 % 500, "
      "? + 600, 1, 64500, ? FROM k",
      {kT, kT, kT}));
  // 40000 rows on one address with only 520 distinct starts, from kT - 10 to kT + 509. Its
  // earliest start precedes that of the other addresses, so unfiltered it leads and fills the
  // whole cap of 700.
  ASSERT_TRUE(s().db().Exec(
      "WITH RECURSIVE k(i) AS (SELECT 1204 UNION ALL SELECT i + 1 FROM k WHERE i < 41203) "
      "INSERT INTO sanctions (id, agent, agent_id, value, rule, start_at, end_at, enforced, asn, "
      "received_at) SELECT i, 'm' || (i % 7), i, '10.3.999', 'ssh', ? + i * 7919 % 520 - 10, ? + 600, 1, "
      "64500, ? FROM k",
      {kT, kT, kT}));
  Time now = Time::Unix(kT);
  ListFilter all, window, machines;
  window.Since = Time::Unix(kT + 100), window.Until = Time::Unix(kT + 400);
  machines.Agents = {"m1", "m4", "m5"};
  struct {
    ListFilter f;
    int limit;
  } cases[] = {{all, 0}, {all, 700}, {window, 0}, {window, 30000}, {machines, 0}};
  for (const auto& [f, limit] : cases) {
    SCOPED_TRACE(::testing::Message() << "since " << f.Since.Unix() << ", agents " << f.Agents.size()
                                    << ", limit " << limit);
    Condition c = f.where(now);
    std::vector<uint64_t> want;
    {
      // The reference order: addresses by their earliest start among the rows that pass the
      // filter, then value, start and id to settle ties. The block closes this query before the
      // stream starts.
      auto rows = s().db().Query("SELECT id FROM sanctions WHERE " + c.sql +
                                     " ORDER BY min(start_at) OVER (PARTITION BY value), value, start_at, id" +
                                     (limit ? " LIMIT " + std::to_string(limit) : ""),
                                 c.bind());
      ASSERT_TRUE(rows);
      ASSERT_TRUE(rows->Each([&](sql::Rows& r) { want.push_back(static_cast<uint64_t>(r.Int(0))); }));
    }
    std::vector<uint64_t> got;
    ASSERT_TRUE(s().ExportSanctions(f, now, limit, true, false, [&](Sanction x) -> Status {
      // Agent, value and start are recomputed from the id, which catches columns mixed up between
      // rows. Id 1 must give m1, 10.3.37 and kT + 419.
      EXPECT_EQ(x.Agent, "m" + std::to_string(x.ID % 7));
      if (x.ID <= 1203) {
        EXPECT_EQ(x.Value, "10.3." + std::to_string(x.ID * 37 % 301));
        EXPECT_EQ(x.Start, Time::Unix(kT + static_cast<int64_t>(x.ID) * 7919 % 500));
      }
      // A stream sending an address twice ends here, not after every copy.
      if (got.size() == want.size()) return Fail("more rows than the window query gives");
      got.push_back(x.ID);
      return {};
    }));
    // Guards against an empty pass: two empty lists would also compare equal.
    EXPECT_GE(want.size(), 700u);
    EXPECT_EQ(got, want);
  }
}

TEST_F(ExportTest, CountsAndTallies) {
  ListFilter f;
  Time now = Time::Unix(kT);
  auto empty = s().ExportCounts(f, now);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Sanctions, 0);
  EXPECT_TRUE(empty->First.IsZero());
  EXPECT_EQ(s().Tally(f, 0, now)->Sanctions, 0);

  // topOf sorts by count downwards, then by key, so c leads and a precedes b. A limit of 0 keeps
  // the full list.
  EXPECT_EQ(topOf({{"a", 5}, {"b", 5}, {"c", 7}}, 2).size(), 2u);
  auto top = topOf({{"a", 5}, {"b", 5}, {"c", 7}}, 0);
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0].Key + top[1].Key + top[2].Key, "cab");

  // Network 10 comes first without a holder name and then as Ten. The third row has network 0 and
  // no country, and network 0 gets no entry in Networks.
  int64_t x = Ban("web", "1.1.1.1", "ssh", 0, 1, 10, "", "FR");
  Ban("web", "1.1.1.1", "ssh", 3600, 0, 10, "Ten", "FR");
  Ban("db", "1.1.1.2", "http", 3601, 1, 0, "", "");
  Field(x, "target", "www");
  Field(x, "target", "www");
  auto c = s().ExportCounts(f, now);
  EXPECT_EQ(std::make_tuple(c->Sanctions, c->Addresses, c->Agents), std::make_tuple(3, 2, 2));
  EXPECT_EQ(c->First, Time::Unix(kT));
  EXPECT_EQ(c->Last, Time::Unix(kT + 3601));
  auto t = s().Tally(f, 0, now);
  ASSERT_TRUE(t);
  EXPECT_EQ(std::make_tuple(t->Sanctions, t->Addresses, t->Servers), std::make_tuple(3, 2, 2));
  EXPECT_EQ(t->Hours[kT / 3600].Enforced, 1);
  EXPECT_EQ(t->Hours[kT / 3600 + 1].Recorded, 1);
  EXPECT_EQ(t->Hours[kT / 3600 + 1].Enforced, 1);
  ASSERT_EQ(t->Networks.size(), 1u);
  EXPECT_EQ(t->Networks[0].Key, "10");
  EXPECT_EQ(t->Networks[0].Label, "Ten");  // the first name met
  EXPECT_EQ(t->Countries[0].N, 2);
  EXPECT_EQ(t->Rules[0].Key, "ssh");
  auto ft = s().FieldTallies(f, {"target", "user"}, 5, now);
  ASSERT_TRUE(ft);
  EXPECT_EQ((*ft)["target"].size(), 1u);
  // The sanction carries www twice but counts once.
  EXPECT_EQ((*ft)["target"][0].N, 1);
  EXPECT_TRUE((*ft)["user"].empty());
  EXPECT_TRUE(s().FieldTallies(f, {}, 5, now)->empty());
  EXPECT_EQ(*s().DistinctValues(f, now), 2);
}

// Tally's figures are those of SQL's own grouping over the same rows:
// counts by country, network, rule and machine, hours by regime, distinct
// addresses; a network's label is the first holder name met, and numbers
// past 32 bits count under their low 32 bits.
TEST_F(ExportTest, TallyMatchesGroupedQueries) {
  const char* countries[] = {"FR", "DE", "", "NL", "US"};
  const char* rules[] = {"ssh", "web", "mail"};
  for (int i = 0; i < 3000; ++i) {
    // Some numbers are raised by 2^32 to test the folding: i = 11 stores 4294967296 + 64501 and
    // must count with i = 1 under 64501.
    int64_t asn = i % 7 == 0 ? 0 : (i % 11 == 0 ? 4'294'967'296 + 64500 + i % 5 : 64500 + i % 5);
    // One network gets several names, and every third row none. For 64501 the first is AS-1-1 from
    // i = 1, while i = 11 brings AS-1-3.
    std::string name = i % 3 == 0 ? "" : "AS-" + std::to_string(i % 5) + "-" + std::to_string(i % 4);
    // i % 1700 gives 1700 distinct addresses, so rows from i = 1700 on reuse earlier ones. Starts
    // spread over 50 hours, and one row in four is only recorded.
    Ban("m" + std::to_string(i % 37), "10.9." + std::to_string(i % 1700 / 250) + "." + std::to_string(i % 1700 % 250),
        rules[i % 3], (i * 7919) % (50 * 3600), i % 4 != 0, asn, name, countries[i % 5]);
  }
  ListFilter f;
  Time now = Time::Unix(kT);
  auto t = s().Tally(f, 0, now);
  ASSERT_TRUE(t);
  // Reads the first column as text, so numeric groups such as hours and networks can be compared
  // with string keys.
  auto grouped = [&](const std::string& q) {
    std::map<std::string, int64_t> out;
    auto rows = s().db().Query(q);
    EXPECT_TRUE(rows);
    EXPECT_TRUE(rows->Each([&](sql::Rows& r) { out[r.Text(0)] = r.Int(1); }));
    return out;
  };
  // Drops the order of the list; the order is checked separately at the end.
  auto of = [](const std::vector<Facet>& facets) {
    std::map<std::string, int64_t> out;
    for (const Facet& x : facets) out[x.Key] = x.N;
    return out;
  };
  EXPECT_EQ(t->Sanctions, 3000);
  EXPECT_EQ(t->Addresses, grouped("SELECT 'n', count(DISTINCT value) FROM sanctions")["n"]);
  EXPECT_EQ(t->Addresses, 1700);
  EXPECT_EQ(t->Servers, 37);
  EXPECT_EQ(of(t->Countries), grouped("SELECT country, count(*) FROM sanctions WHERE country != '' GROUP BY 1"));
  EXPECT_EQ(of(t->Rules), grouped("SELECT rule, count(*) FROM sanctions GROUP BY 1"));
  EXPECT_EQ(of(t->Agents), grouped("SELECT agent, count(*) FROM sanctions GROUP BY 1"));
  EXPECT_EQ(of(t->Networks),
            grouped("SELECT asn % 4294967296, count(*) FROM sanctions WHERE asn != 0 GROUP BY 1"));
  std::map<std::string, std::string> first_names;
  {
    // Reading by id with emplace, which ignores keys already present, keeps the first non-empty
    // name of each network.
    auto rows = s().db().Query("SELECT asn % 4294967296, as_name FROM sanctions WHERE asn != 0 AND as_name != '' ORDER BY id");
    ASSERT_TRUE(rows);
    ASSERT_TRUE(rows->Each([&](sql::Rows& r) { first_names.emplace(r.Text(0), r.Text(1)); }));
  }
  for (const Facet& n : t->Networks) EXPECT_EQ(n.Label, first_names[n.Key]) << n.Key;
  auto enforced = grouped("SELECT start_at / 3600, sum(enforced) FROM sanctions GROUP BY 1");
  auto recorded = grouped("SELECT start_at / 3600, sum(1 - enforced) FROM sanctions GROUP BY 1");
  // The loop below walks only Tally's hours, so an hour missing from it would show up only in this
  // size check.
  ASSERT_EQ(t->Hours.size(), enforced.size());
  for (const auto& [h, b] : t->Hours) {
    EXPECT_EQ(b.Enforced, enforced[std::to_string(h)]) << h;
    EXPECT_EQ(b.Recorded, recorded[std::to_string(h)]) << h;
  }
  EXPECT_EQ(t->First, Time::Unix(kT));
  // Top lists keep the count order, ties in key order.
  auto top = s().Tally(f, 2, now);
  // 3000 rows over 37 machines give m0, m1 and m2 82 rows each and the others 81. The cap of 2
  // cuts through that tie, and key order keeps m0 and m1.
  ASSERT_EQ(top->Agents.size(), 2u);
  EXPECT_EQ(top->Agents[0].Key, "m0");
  EXPECT_EQ(top->Agents[1].Key, "m1");
}

TEST_F(ExportTest, SampleLinesSpreadOverIDs) {
  Many(1000);
  // 201 has lines but is no multiple of 100, so the stepped sample must pass it by.
  for (int64_t id : {100, 200, 201, 300}) {
    Line(id, kT + 2, "b" + std::to_string(id));
    Line(id, kT + 1, "a" + std::to_string(id));
  }
  ListFilter f;
  std::map<uint64_t, std::vector<std::string>> got;
  auto fn = [&](uint64_t id, const std::vector<std::string>& lines) { got[id] = lines; };
  // The step fits the expected total divided by the wanted number of ids: 10000 / 100 = 100. The
  // total is the caller's figure; the table holds only 1000 rows, so 10 ids come back instead of
  // 100.
  auto n = s().SampleLines(f, Time::Unix(kT), 10000, 100, fn);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 10);  // ids 100, 200, ... 1000
  EXPECT_EQ(got.size(), 3u);  // only those with lines
  EXPECT_EQ(got[100], (std::vector<std::string>{"a100", "b100"}));
  got.clear();
  // 50 / 100 would round down to 0, yet the step stays at 1. The result counts sampled ids, with
  // or without lines; of ids 1 to 100 only 100 has any.
  n = s().SampleLines(f, Time::Unix(kT), 50, 100, fn);
  EXPECT_EQ(*n, 100);  // step 1: the first 100 ids
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(*s().SampleLines(f, Time::Unix(kT), 50, 0, fn), 0);
}

}  // namespace
}  // namespace mw::store
