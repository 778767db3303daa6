/*
 * Checks the audit trail by writing entries through Store::Audit and reading them back through
 * AuditQuery and AuditFacets. Each test calls OpenStore() before it uses store_, then relies on
 * ids counting up from 1 in the order of insertion. Most expectations are lists of targets, which
 * name the rows found and show their order at once.
 */
#include <gtest/gtest.h>

#include "store/store_testing.h"

namespace mw::store {
namespace {

using timeutil::Time;

class AuditTest : public testing::TempDirTest {
 protected:
  // An ASSERT returns only from the function it stands in, so a failed write ends this helper but
  // not the test that called it.
  void Add(int64_t at, const char* who, const char* action, const char* target,
           const char* detail = "") {
    auto s = store_->Audit(Time::Unix(at), who, action, target, detail);
    ASSERT_TRUE(s) << s.error().message();
  }
  // Keeps the query's order, so comparing the result checks sorting as well as selection. EXPECT
  // is used because ASSERT can't return from a function with a value; a failed query is reported
  // and gives an empty list.
  std::vector<std::string> Targets(const AuditFilter& f) {
    auto r = store_->AuditQuery(f);
    EXPECT_TRUE(r) << r.error().message();
    std::vector<std::string> out;
    if (r) {
      for (auto& e : *r) out.push_back(e.Target);
    }
    return out;
  }
};

TEST_F(AuditTest, WrittenAndReadBackNewestFirst) {
  OpenStore();
  Add(1000, "ann", "token", "ci", "role admin");
  Add(1001, "console:bob", "revoke-token", "ci");
  auto r = store_->AuditQuery({});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  // Newest first puts the entry written first at index 1.
  const AuditEntry& e = (*r)[1];
  EXPECT_EQ(e.ID, 1u);
  EXPECT_EQ(e.At, Time::Unix(1000));
  // Checked apart from the instant: the time must also come back with a zero offset.
  EXPECT_EQ(e.At.ZoneOffset(), 0);
  EXPECT_EQ(e.Who, "ann");
  EXPECT_EQ(e.Action, "token");
  EXPECT_EQ(e.Target, "ci");
  EXPECT_EQ(e.Detail, "role admin");
  EXPECT_EQ((*r)[0].ID, 2u);
}

TEST_F(AuditTest, LimitsAndPaging) {
  OpenStore();
  {
    // One transaction holds all the inserts, which spares a commit for each row. The count of 1100
    // exceeds the cap of 1000, so the case with limit 5000 is cut by the cap and not by a lack of
    // rows. Each target is its row's id as text.
    auto tx = store_->beginWrite();
    ASSERT_TRUE(tx);
    for (int i = 1; i <= 1100; ++i) {
      ASSERT_TRUE(tx->Exec("INSERT INTO audit (at, who, action, target) VALUES (?, 'a', 'x', ?)",
                           {i, std::to_string(i)}));
    }
    ASSERT_TRUE(tx->Commit());
  }
  struct Case {
    int limit;
    size_t want;
  } cases[] = {{0, 100}, {-3, 100}, {1, 1}, {250, 250}, {1000, 1000}, {5000, 1000}};
  for (const Case& c : cases) {
    AuditFilter f;
    f.Limit = c.limit;
    EXPECT_EQ(Targets(f).size(), c.want) << c.limit;
  }
  AuditFilter page;
  page.Limit = 3;
  page.Before = 5;
  EXPECT_EQ(Targets(page), (std::vector<std::string>{"4", "3", "2"}));
  // Only id 1 lies below 2, so the last page is shorter than its limit of 3.
  page.Before = 2;
  EXPECT_EQ(Targets(page), (std::vector<std::string>{"1"}));
}

TEST_F(AuditTest, Filters) {
  OpenStore();
  // The rows are near misses of each other: Ann and ANN differ in case, token is a prefix of
  // tokenize, and a_b would match axb if the underscore were a wildcard. The targets t1 to t5 have
  // ids 1 to 5, and t1 and t2 share a second, so only the id can order them.
  Add(100, "Ann", "token", "t1", "made");
  Add(100, "bob", "token", "t2", "50% of it");
  Add(101, "bob", "disable-account", "t3", "a_b");
  Add(102, "carl", "tokenize", "t4", "axb");
  Add(103, "dora", "token", "t5", "ANN's request");

  struct Case {
    const char* name;
    // The lambdas capture nothing and so convert to plain function pointers; each one changes a
    // fresh filter.
    void (*set)(AuditFilter&);
    std::vector<std::string> want;
  } cases[] = {
      {"who is exact", [](AuditFilter& f) { f.Who = "bob"; }, {"t3", "t2"}},
      {"who keeps case", [](AuditFilter& f) { f.Who = "ann"; }, {}},
      {"action is exact", [](AuditFilter& f) { f.Action = "token"; }, {"t5", "t2", "t1"}},
      {"who and action",
       [](AuditFilter& f) {
         // Conditions are joined by AND: bob wrote t2 and t3, and only t2 has the action token.
         f.Who = "bob";
         f.Action = "token";
       },
       {"t2"}},
      {"q ignores ASCII case over who, target, detail",
       [](AuditFilter& f) { f.Q = "ann"; },
       {"t5", "t1"}},
      {"q of blanks searches nothing",
       [](AuditFilter& f) { f.Q = "  \t"; },
       {"t5", "t4", "t3", "t2", "t1"}},
      {"q is trimmed", [](AuditFilter& f) { f.Q = "  made "; }, {"t1"}},
      {"percent matches itself", [](AuditFilter& f) { f.Q = "%"; }, {"t2"}},
      {"underscore matches itself", [](AuditFilter& f) { f.Q = "_"; }, {"t3"}},
      {"q does not search the action", [](AuditFilter& f) { f.Q = "tokenize"; }, {}},
      {"since and until on one second",
       [](AuditFilter& f) {
         f.Since = Time::Unix(100);
         f.Until = Time::Unix(100);
       },
       {"t2", "t1"}},
      {"since", [](AuditFilter& f) { f.Since = Time::Unix(102); }, {"t5", "t4"}},
      {"until", [](AuditFilter& f) { f.Until = Time::Unix(100); }, {"t2", "t1"}},
      {"before with a filter",
       [](AuditFilter& f) {
         // t5 also has the action token, but its id is 5 and the bound is exclusive, which leaves
         // t2 and t1.
         f.Before = 5;
         f.Action = "token";
       },
       {"t2", "t1"}},
  };
  for (const Case& c : cases) {
    AuditFilter f;
    c.set(f);
    EXPECT_EQ(Targets(f), c.want) << c.name;
  }
}

TEST_F(AuditTest, Facets) {
  OpenStore();
  // An empty table is a success with empty lists and a total of 0.
  auto empty = store_->AuditFacets();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->actions.empty());
  EXPECT_TRUE(empty->authors.empty());
  EXPECT_EQ(empty->total, 0);

  // revoke is written before enrol, each 7 times, so enrol coming first below shows that ties go
  // by value and not by insertion. amy has 7 + 9 = 16 entries, and the total is 7 + 7 + 9 = 23.
  for (int i = 0; i < 7; ++i) Add(1, "zed", "revoke", "x");
  for (int i = 0; i < 7; ++i) Add(1, "amy", "enrol", "x");
  for (int i = 0; i < 9; ++i) Add(1, "amy", "ban", "x");
  auto f = store_->AuditFacets();
  ASSERT_TRUE(f);
  // Turns each count into text such as ban=9, so that one comparison covers values, counts and
  // order.
  auto flat = [](const std::vector<AuditCount>& v) {
    std::vector<std::string> out;
    for (auto& c : v) out.push_back(c.Value + "=" + std::to_string(c.N));
    return out;
  };
  EXPECT_EQ(flat(f->actions), (std::vector<std::string>{"ban=9", "enrol=7", "revoke=7"}));
  EXPECT_EQ(flat(f->authors), (std::vector<std::string>{"amy=16", "zed=7"}));
  EXPECT_EQ(f->total, 23);
}

}  // namespace
}  // namespace mw::store
