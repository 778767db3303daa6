// List parts: entering, standing, leaving, reporting and the views.
#include <gtest/gtest.h>

#include <algorithm>

#include "store/store_testing.h"

namespace mw::store {
namespace {

using timeutil::Time;
// Base time in Unix seconds; the tests write later moments as offsets from it.
constexpr int64_t kT = 1'800'000'000;

class ListPartsTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    OpenStore();
  }
  // Runs one pass at second at. A failure is recorded and yields empty changes, so the test
  // carries on without reading a missing value.
  ListPartChanges Set(std::string_view list, int64_t at, std::vector<ListPart> parts) {
    auto r = store_->SetListParts(list, Time::Unix(at), parts);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : ListPartChanges{};
  }
  static std::vector<std::string> Prefixes(std::vector<ListPart> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.push_back(p.Prefix);
    return out;
  }
  // For checks that should not depend on the order of the result.
  static std::vector<std::string> Sorted(std::vector<ListPart> parts) {
    auto out = Prefixes(std::move(parts));
    std::sort(out.begin(), out.end());
    return out;
  }
};

using Names = std::vector<std::string>;

// Share follows from attackers, so a changed count shows in both fields: 2 attackers give a share
// of 1.0.
ListPart P(std::string prefix, int64_t attackers, uint32_t asn = 64500) {
  return {.Prefix = std::move(prefix),
          .ASN = asn,
          .ASName = "Net",
          .Attackers = attackers,
          .Share = attackers / 2.0};
}

TEST_F(ListPartsTest, EnterStandLeaveAndReturn) {
  auto first = Set("bad", kT, {P("192.0.2.0/24", 5), P("198.51.100.0/24", 9)});
  EXPECT_EQ(Prefixes(first.Entered), (Names{"192.0.2.0/24", "198.51.100.0/24"}));
  EXPECT_TRUE(first.Left.empty());
  EXPECT_EQ(first.Entered[0].List, "bad");
  EXPECT_EQ(first.Entered[0].Since.Unix(), kT);

  // The mark is set between two passes to show that the second one does not clear it.
  ASSERT_TRUE(store_->MarkPartsReported("bad", {"192.0.2.0/24"}, Time::Unix(kT + 5)));
  // Same prefixes in the other order, with new figures and one new network: nothing enters or
  // leaves.
  auto again = Set("bad", kT + 10, {P("198.51.100.0/24", 2, 64501), P("192.0.2.0/24", 7)});
  EXPECT_TRUE(again.Entered.empty());
  EXPECT_TRUE(again.Left.empty());
  auto now = store_->ListParts("bad", false, 100);
  ASSERT_TRUE(now);
  ASSERT_EQ(Prefixes(*now), (Names{"192.0.2.0/24", "198.51.100.0/24"}));  // most attackers first
  EXPECT_EQ((*now)[0].Attackers, 7);
  // Since is still the first pass's time, though the attackers come from the second.
  EXPECT_EQ((*now)[0].Since.Unix(), kT);
  EXPECT_EQ((*now)[0].ReportedAt.Unix(), kT + 5);
  EXPECT_EQ((*now)[1].ASN, 64501u);
  EXPECT_DOUBLE_EQ((*now)[1].Share, 1.0);
  EXPECT_TRUE((*now)[1].ReportedAt.IsZero());
  EXPECT_TRUE((*now)[1].Until.IsZero());

  // A pass without parts ends every standing one.
  auto gone = Set("bad", kT + 20, {});
  EXPECT_EQ(Sorted(gone.Left), (Names{"192.0.2.0/24", "198.51.100.0/24"}));
  EXPECT_EQ(gone.Left[0].Until.Unix(), kT + 20);

  // A prefix that left enters anew, unreported; the old row keeps its end.
  auto back = Set("bad", kT + 30, {P("192.0.2.0/24", 3)});
  // Asserted rather than expected, because the next line reads the first element.
  ASSERT_EQ(back.Entered.size(), 1u);
  EXPECT_EQ(back.Entered[0].Since.Unix(), kT + 30);
  auto standing = store_->ListParts("bad", false, 100);
  ASSERT_EQ(standing->size(), 1u);
  EXPECT_TRUE((*standing)[0].ReportedAt.IsZero());
  auto past = store_->ListParts("bad", true, 100);
  ASSERT_TRUE(past);
  ASSERT_EQ(past->size(), 2u);
  // Both ended rows are from the pass at kT + 20; the row that entered at kT + 30 is standing and
  // not among them.
  for (const auto& p : *past) EXPECT_EQ(p.Until.Unix(), kT + 20);
  EXPECT_EQ(store_->ListParts("bad", true, 1)->size(), 1u);
}

TEST_F(ListPartsTest, MarkingAndClosingTouchOnlyStandingParts) {
  Set("bad", kT, {P("192.0.2.0/24", 5)});
  Set("bad", kT + 1, {});
  ASSERT_TRUE(store_->MarkPartsReported("bad", {}, Time::Unix(kT + 2)));
  // The prefix has only a closed row by now, so the call succeeds and changes nothing.
  ASSERT_TRUE(store_->MarkPartsReported("bad", {"192.0.2.0/24"}, Time::Unix(kT + 2)));
  EXPECT_TRUE(store_->ListParts("bad", true, 10)->at(0).ReportedAt.IsZero());
  // Closing a list that has no rows succeeds too.
  ASSERT_TRUE(store_->CloseListParts("none", Time::Unix(kT + 3)));
  ASSERT_TRUE(store_->CloseListParts("bad", Time::Unix(kT + 3)));
  // The end is still kT + 1, not the kT + 3 of the later close.
  EXPECT_EQ(store_->ListParts("bad", true, 10)->at(0).Until.Unix(), kT + 1);

  // One prefix stands on two lists at once, each with its own row, so closing "b" later leaves the
  // one on "a".
  Set("b", kT, {P("10.0.0.0/8", 1)});
  Set("a", kT, {P("10.0.0.0/8", 2, 1), P("172.16.0.0/12", 9, 1), P("192.168.0.0/16", 4, 2)});
  auto names = store_->StandingListNames();
  ASSERT_TRUE(names);
  // The query promises no order, so the names are sorted before comparing.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (Names{"a", "b"}));
  ASSERT_TRUE(store_->CloseListParts("b", Time::Unix(kT + 4)));
  EXPECT_EQ(*store_->StandingListNames(), (Names{"a"}));

  auto all = store_->StandingParts();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->at("a").size(), 3u);
  EXPECT_EQ(all->at("a").at("172.16.0.0/12").Attackers, 9);
  Set("c", kT, {P("10.1.0.0/16", 3, 1)});
  auto net = store_->PartsOfNetwork(1);
  ASSERT_TRUE(net);
  EXPECT_EQ(Prefixes(*net), (Names{"172.16.0.0/12", "10.0.0.0/8", "10.1.0.0/16"}));
}

// A trigger refuses one prefix to make a pass fail halfway.
TEST_F(ListPartsTest, AFailedPassKeepsNothing) {
  Set("bad", kT, {P("192.0.2.0/24", 5)});
  ASSERT_TRUE(
      store_->db().Exec("CREATE TRIGGER no_new BEFORE INSERT ON list_parts WHEN NEW.prefix = 'x' "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  // The first new prefix is inserted before "x" is refused, so the checks below show that this
  // insert is undone.
  EXPECT_FALSE(
      store_->SetListParts("bad", Time::Unix(kT + 1), {P("198.51.100.0/24", 1), P("x", 1)}));
  auto now = store_->ListParts("bad", false, 10);
  EXPECT_EQ(Prefixes(*now), (Names{"192.0.2.0/24"}));
  // Counts closed rows as well, so no trace of the failed pass may remain in either state.
  EXPECT_EQ(Count("SELECT count(*) FROM list_parts"), 1);
  // With the database closed, a read and a write must both return an error.
  ASSERT_TRUE(store_->Close());
  EXPECT_FALSE(store_->StandingParts());
  EXPECT_FALSE(store_->SetListParts("bad", Time::Unix(kT), {}));
  store_.reset();
}

}  // namespace
}  // namespace mw::store
