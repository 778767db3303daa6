// The desk's listings: reply and report filters, paging, markings, counts.
#include <gtest/gtest.h>

#include "json/writer.h"
#include "store/store_testing.h"

namespace mw::store {
namespace {

using timeutil::Time;
// The base moment of these tests, 2027-01-15T08:00:00Z; the JSON check further down relies on it
// when it expects 08:01:00 for kT + 60.
constexpr int64_t kT = 1'800'000'000;

// Opens a store for each test and offers helpers that add rows and list ids, so that a case names
// just the fields it is about.
class DeskListingsTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    OpenStore();
  }
  // Fills in only the fields left blank. The default outcome "sent" matters to the silent filter
  // and to the counts by outcome. If adding fails, the test is marked failed and goes on with id
  // 0.
  uint64_t Report(OwnerReport r) {
    if (r.Recipient.empty()) r.Recipient = "abuse@isp.example";
    if (r.Format.empty()) r.Format = "text";
    if (r.Outcome.empty()) r.Outcome = "sent";
    if (r.SentAt.IsZero()) r.SentAt = Time::Unix(kT);
    auto id = store_->AddOwnerReport(r);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : 0;
  }
  // Replies are received at kT unless stated otherwise; Kind and Auto are left as the test gives
  // them, since they decide what is to read.
  uint64_t Reply(ReportReply r) {
    if (r.ReceivedAt.IsZero()) r.ReceivedAt = Time::Unix(kT);
    auto a = store_->AddReply(r);
    EXPECT_TRUE(a) << a.error().message();
    return a ? a->ID : 0;
  }
  // Takes the result of either listing and keeps its order, so comparing the ids also checks the
  // sorting. A failed result gives an empty list after the failure is noted.
  template <class F>
  std::vector<uint64_t> IdsOf(const F& list) {
    EXPECT_TRUE(list) << list.error().message();
    std::vector<uint64_t> out;
    if (list) {
      for (const auto& r : *list) out.push_back(r.ID);
    }
    return out;
  }
  std::vector<uint64_t> ReplyIDs(const ReplyFilter& f) { return IdsOf(store_->Replies(f)); }
  std::vector<uint64_t> ReportIDs(const OwnerReportFilter& f) {
    return IdsOf(store_->OwnerReportsList(f));
  }
};

using IDs = std::vector<uint64_t>;

// Covers both ends of the range and the ways a word stops being a number: "12345678901" has eleven
// digits, 4294967296 is one past the largest, and "asn123" keeps an "n" once "as" is taken off.
TEST(AsnWordTest, NumbersAndText) {
  struct Case {
    std::string_view text;
    std::optional<uint32_t> want;
  } cases[] = {
      {"as123", 123},
      {"as 123", 123},
      {"123", 123},
      {"4294967295", 4294967295u},
      {"as0", std::nullopt},
      {"as", std::nullopt},
      {"12345678901", std::nullopt},
      {"4294967296", std::nullopt},
      {"as12x", std::nullopt},
      {"", std::nullopt},
      {"a", std::nullopt},
      {"asn123", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(asnWord(c.text), c.want) << c.text;
  EXPECT_EQ(asnList({3, 10, 7}), "3,10,7");
}

// Sets up five replies that differ in kind, network, report and state, then runs each filter
// against the same rows. The expected ids stand newest first.
TEST_F(DeskListingsTest, ReplyFiltersAndLimits) {
  uint64_t rep = Report({.ASN = 7});
  uint64_t person = Reply({.From = "noc@isp.example",
                           .Subject = "Ticket 50% done",
                           .Kind = "human",
                           .ReportID = rep,
                           .ASN = 7,
                           .Auto = false});
  uint64_t ack = Reply({.From = "robot@isp.example",
                        .Subject = "Received",
                        .Kind = "ack",
                        .Ticket = "T-1",
                        .ASN = 7,
                        .Auto = true});
  // Has a report but no network, so the report filter finds it and the network filter does not.
  uint64_t ours =
      Reply({.From = "us@here.example", .Kind = "ours", .ReportID = rep, .Auto = false});
  uint64_t unknown = Reply({.From = "x@other.example", .Kind = "unknown", .ASN = 9, .Auto = true});
  uint64_t done = Reply({.From = "noc@isp.example", .Kind = "human", .ASN = 7, .Auto = false});
  // Makes this reply a human one that is no longer to read: it has to vanish from "toread" and
  // "open" but stay in the plain and network listings.
  ASSERT_TRUE(store_->SetReplyHandled(done, "op", Time::Unix(kT), true));

  struct Case {
    const char* name;
    ReplyFilter f;
    IDs want;
  } cases[] = {
      {"all", {}, {done, unknown, ours, ack, person}},
      {"toread", {.Kind = "toread"}, {unknown, person}},
      {"toread and open", {.Kind = "toread", .Open = true}, {unknown, person}},
      {"kind", {.Kind = "ack"}, {ack}},
      {"asn", {.ASN = 7}, {done, ack, person}},
      {"report", {.Report = rep}, {ours, person}},
      {"open", {.Open = true}, {unknown, ours, ack, person}},
      {"before", {.Before = ours}, {ack, person}},
      {"q subject any case", {.Q = "  TICKET "}, {person}},
      {"q ticket", {.Q = "t-1"}, {ack}},
      {"q percent is text", {.Q = "50%"}, {person}},
      {"q lone percent", {.Q = "%"}, {person}},
      {"q underscore", {.Q = "_"}, {}},
      {"q network names", {.Q = "nomatch", .ASNs = {9}}, {unknown}},
  };
  // The ack is unhandled and so open, yet not to read. A lone "%" finds just the subject with
  // "50%" in it, and "_" finds nothing, which shows that both are searched as plain characters.
  // The last case matches no text and finds its reply through the network alone.
  for (const Case& c : cases) EXPECT_EQ(ReplyIDs(c.f), c.want) << c.name;
  // The ids alone could not show whether Open still adds its own term beside "toread", so the SQL
  // text is checked.
  Condition both = repliesWhere({.Kind = "toread", .Open = true});
  EXPECT_NE(both.sql.find("auto = 0"), std::string::npos);
  EXPECT_NE(both.sql.find("AND handled_at = 0"), std::string::npos);
}

TEST_F(DeskListingsTest, ReplyLimitOutsideRangeIsAHundred) {
  // 105 rows tell the fallback of 100 apart from no limit at all, and from a clamp of 501 down to
  // 500, which would return all 105.
  for (int i = 0; i < 105; ++i) Reply({.Kind = "ack"});
  for (int limit : {0, 501, -1}) EXPECT_EQ(ReplyIDs({.Limit = limit}).size(), 100u) << limit;
  EXPECT_EQ(ReplyIDs({.Limit = 3}).size(), 3u);
  EXPECT_EQ(ReplyIDs({.Limit = 500}).size(), 105u);
}

// Checks that marking overrules the kind and paging of the filter but respects its network, and
// that replies which need no reading stay unmarked.
TEST_F(DeskListingsTest, MarkingTouchesOnlyWhatIsToRead) {
  uint64_t ack = Reply({.Kind = "ack", .ASN = 7, .Auto = true});
  uint64_t person = Reply({.Kind = "human", .ASN = 7, .Auto = false});
  uint64_t elsewhere = Reply({.Kind = "human", .ASN = 8, .Auto = false});
  uint64_t unknown = Reply({.Kind = "unknown", .ASN = 8, .Auto = true});
  // Asks for acks, one row, before id 1. If Before were kept nothing would match, and if Kind were
  // kept the human reply would be missed; just the network 7 may narrow it, which leaves one
  // reply.
  auto n = store_->MarkRepliesHandledWhere({.Kind = "ack", .ASN = 7, .Limit = 1, .Before = 1}, "op",
                                           Time::Unix(kT + 5));
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1);
  EXPECT_TRUE((*store_->Reply(ack))->HandledAt.IsZero());
  auto p = *store_->Reply(person);
  EXPECT_EQ(p->HandledAt.Unix(), kT + 5);
  EXPECT_EQ(p->HandledBy, "op");
  EXPECT_TRUE((*store_->Reply(elsewhere))->HandledAt.IsZero());
  // Two are left to read, both on network 8. The one marked earlier is not counted again, and the
  // ack is still untouched below.
  n = store_->MarkAllRepliesHandled("op2", Time::Unix(kT + 9));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  EXPECT_EQ((*store_->Reply(unknown))->HandledBy, "op2");
  EXPECT_TRUE((*store_->Reply(ack))->HandledAt.IsZero());
}

// Four reports that differ in outcome, network, time and text, with ids rising from a to d, so
// that each filter gives a list no other rule would explain.
TEST_F(DeskListingsTest, ReportFilters) {
  uint64_t a =
      Report({.ASN = 123, .Value = "192.0.2.1", .Rule = "ssh_brute", .ReportID = "abcd1234"});
  uint64_t b = Report({.ASN = 5,
                       .Value = "198.51.100.7",
                       .Recipient = "noc@other.example",
                       .SentAt = Time::Unix(kT + 100),
                       .Outcome = "failed"});
  // Its address ends in 123 while its network is 5: a search for "123" must find report a by
  // network and not this one by text.
  uint64_t c = Report({.ASN = 5, .Value = "2001:db8::123", .SentAt = Time::Unix(kT + 200)});
  uint64_t d = Report({.ASN = 9,
                       .Value = "203.0.113.9",
                       .Agent = "web_1",
                       .SentAt = Time::Unix(kT + 300),
                       .Outcome = "bounced"});
  // A bounce and a reply of the desk's own are all this report has, so it must still count as
  // silent and not as answered.
  Reply({.Kind = "bounce", .ReportID = c});
  Reply({.Kind = "ours", .ReportID = c});
  // Comes late, at kT + 1000, so that ChangedSince can bring back report a although its id is
  // below After.
  Reply({.ReceivedAt = Time::Unix(kT + 1000), .Kind = "ack", .ReportID = a, .Auto = true});
  // Gives network 9 a label, which lets the search for "example net" find report d through the
  // daily table.
  ASSERT_TRUE(store_->db().Exec(
      "INSERT INTO daily (day, kind, key, label, n) VALUES (1, 'asn', '9', 'Example Net', 1)"));

  struct Case {
    const char* name;
    OwnerReportFilter f;
    IDs want;
  } cases[] = {
      {"all", {}, {d, c, b, a}},
      {"outcome", {.Outcome = "failed"}, {b}},
      {"silent leaves failed and bounced out", {.Response = "silent"}, {c}},
      {"answered", {.Response = "answered"}, {a}},
      {"response kind", {.Response = "bounce"}, {c}},
      {"kind", {.Kind = "ack"}, {a}},
      {"asn", {.ASN = 5}, {c, b}},
      {"q as word", {.Q = "AS123"}, {a}},
      {"q as space number", {.Q = "as 123"}, {a}},
      {"q number alone searches no text", {.Q = "123"}, {a}},
      {"q as0 is text", {.Q = "as0"}, {}},
      {"q eleven digits is text", {.Q = "20010000123"}, {}},
      {"q recipient", {.Q = "OTHER.example"}, {b}},
      {"q rule", {.Q = "brute"}, {a}},
      {"q underscore is text", {.Q = "_"}, {d, a}},
      {"q percent never matches", {.Q = "%"}, {}},
      {"q report id", {.Q = "abcd"}, {a}},
      {"q network label", {.Q = "example net"}, {d}},
      {"q network names", {.Q = "zzz", .ASNs = {5}}, {c, b}},
      {"since", {.Since = Time::Unix(kT + 200)}, {d, c}},
      {"before", {.Before = c}, {b, a}},
      {"offset", {.Limit = 2, .Offset = 1}, {c, b}},
      {"offset 0 is none", {.Limit = 2, .Offset = 0}, {d, c}},
      {"after alone", {.After = b}, {d, c}},
      {"after with a reply since", {.After = b, .ChangedSince = Time::Unix(kT + 1000)}, {d, c, a}},
  };
  // The underscore finds d by its agent "web_1" and a by its rule "ssh_brute", while as a wildcard
  // it would find all four. Limit 2 with offset 1 skips d and gives c and b.
  for (const Case& k : cases) EXPECT_EQ(ReportIDs(k.f), k.want) << k.name;

  // With these paging and polling fields in force just report a would remain; the total has to be
  // all four.
  auto n = store_->OwnerReportsCount(
      {.Limit = 1, .Before = 2, .Offset = 3, .After = 3, .ChangedSince = Time::Unix(kT)});
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 4);
  EXPECT_EQ(*store_->OwnerReportsCount({.Outcome = "sent"}), 2);
}

// Goes from an empty store to a filled and then a closed one, since zero counts and failed counts
// must not look alike.
TEST_F(DeskListingsTest, StatsCountsAndFailures) {
  auto empty = store_->OwnerReportStats(Time::Unix(kT));
  ASSERT_TRUE(empty);
  json::Writer w;
  empty->WriteJSON(w);
  EXPECT_EQ(w.text(),
            R"({"total":0,"sent":0,"failed":0,"bounced":0,"answered":0,"to_read":0,"today":0})");

  // Sent ten seconds before the start of the day, so "today" counts the other two, whatever their
  // outcome.
  uint64_t a = Report({.SentAt = Time::Unix(kT - 10)});
  uint64_t b = Report({.SentAt = Time::Unix(kT + 10), .Outcome = "failed"});
  Report({.SentAt = Time::Unix(kT + 20), .Outcome = "bounced"});
  // Two replies to one report: Answered and ToRead of the report figures must each show 1, not 2.
  Reply({.Kind = "human", .ReportID = a, .Auto = false});
  Reply({.Kind = "human", .ReportID = a, .Auto = false});
  Reply({.Kind = "bounce", .ReportID = b, .Auto = true});
  Reply({.Kind = "unknown", .Auto = true});  // tied to none
  auto st = store_->OwnerReportStats(Time::Unix(kT));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->Total, 3);
  EXPECT_EQ(st->Sent, 1);
  EXPECT_EQ(st->Failed, 1);
  EXPECT_EQ(st->Bounced, 1);
  EXPECT_EQ(st->Today, 2);
  EXPECT_EQ(st->Answered, 1);
  EXPECT_EQ(st->ToRead, 1);

  auto counts = store_->ReplyCounts();
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->Kinds,
            (std::map<std::string, int64_t>{{"bounce", 1}, {"human", 2}, {"unknown", 1}}));
  // Counts replies and not reports: the two human ones and the unknown one that is tied to no
  // report. The bounce is not to read.
  EXPECT_EQ(counts->ToRead, 3);

  // With the store closed, each of these reads has to return an error and not an empty result that
  // would pass for "nothing there".
  ASSERT_TRUE(store_->Close());
  EXPECT_FALSE(store_->OwnerReportStats(Time::Unix(kT)));
  EXPECT_FALSE(store_->ReplyCounts());
  EXPECT_FALSE(store_->ResponsesByNetwork());
  EXPECT_FALSE(store_->ReplySummaries({a}));
  EXPECT_FALSE(store_->OwnerReportsList({}));
  EXPECT_FALSE(store_->Replies({}));
  store_.reset();
}

TEST_F(DeskListingsTest, StatsReturnAFailedReplyCount) {
  Report({});
  // Takes away only the replies' table. The first query, over owner_reports, still works, so the
  // failure has to come from the reply counts.
  ASSERT_TRUE(store_->db().Exec("ALTER TABLE report_replies RENAME TO gone"));
  EXPECT_FALSE(store_->OwnerReportStats(Time::Unix(kT)));
  ASSERT_TRUE(store_->db().Exec("ALTER TABLE gone RENAME TO report_replies"));
}

TEST_F(DeskListingsTest, NetworksAndSummaries) {
  // A reply without a network; it must not make an entry, so two networks are expected and not
  // three.
  Reply({.Kind = "ack", .ASN = 0, .Auto = true});
  Reply({.Kind = "human", .Ticket = "T9", .ASN = 7, .Auto = false});
  // Has the higher id, so the summary of network 7 shows this ack, while the human reply before it
  // still counts as to read. The ack has no ticket, which is why the JSON has no such field.
  Reply({.ReceivedAt = Time::Unix(kT + 60), .Kind = "ack", .ASN = 7, .Auto = true});
  Reply({.Kind = "human", .Ticket = "X1", .ASN = 8, .Auto = false});
  auto nets = store_->ResponsesByNetwork();
  ASSERT_TRUE(nets) << nets.error().message();
  ASSERT_EQ(nets->size(), 2u);
  const NetworkResponse& seven = nets->at(7);
  EXPECT_EQ(seven.Kind, "ack");
  EXPECT_EQ(seven.N, 2);
  EXPECT_EQ(seven.ToRead, 1);
  EXPECT_EQ(seven.At.Unix(), kT + 60);
  json::Writer w;
  seven.WriteJSON(w);
  EXPECT_EQ(w.text(), R"({"kind":"ack","at":"2027-01-15T08:01:00Z","n":2,"to_read":1})");
  EXPECT_EQ(nets->at(8).Ticket, "X1");
  EXPECT_EQ(*store_->ReplyKindsByASN(7),
            (std::map<std::string, int64_t>{{"ack", 1}, {"human", 1}}));

  uint64_t mixed = Report({});
  uint64_t only_ours = Report({});
  // The ack stands between two replies of the desk's own, so taking simply the newest row would
  // give o2 where the ack is expected.
  uint64_t o1 = Reply({.Kind = "ours", .ReportID = mixed});
  uint64_t ack = Reply({.Kind = "ack", .ReportID = mixed, .Auto = true});
  uint64_t o2 = Reply({.Kind = "ours", .ReportID = mixed});
  uint64_t first = Reply({.Kind = "ours", .ReportID = only_ours});
  Reply({.Kind = "ours", .ReportID = only_ours});
  // No reply belongs to 999, so the map has two entries and not three.
  auto sums = store_->ReplySummaries({mixed, only_ours, 999});
  ASSERT_TRUE(sums) << sums.error().message();
  ASSERT_EQ(sums->size(), 2u);
  const ReplySummary& m = sums->at(mixed);
  EXPECT_EQ(m.N, 3);
  EXPECT_EQ(m.Ours, 2);
  EXPECT_EQ(m.ToRead, 0);
  EXPECT_EQ(m.Latest.ID, ack);
  // With nothing from outside, the first of the desk's own replies stays, not the newest.
  EXPECT_EQ(sums->at(only_ours).Latest.ID, first);
  EXPECT_TRUE(store_->ReplySummaries({})->empty());
  (void)o1;
  (void)o2;
}

}  // namespace
}  // namespace mw::store
