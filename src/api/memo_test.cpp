#include "api/memo.h"

#include <gtest/gtest.h>

#include <cmath>

#include "api/server.h"
#include "vitals/vitals.h"

namespace mw::api {
namespace {

using namespace std::chrono_literals;
using timeutil::Time;

http::Request get(const std::string& target) {
  auto r = http::NewRequest("GET", target);
  EXPECT_TRUE(r.has_value()) << target;
  return std::move(*r);
}

store::Owner tenant(const std::string& name, std::vector<std::string> machines) {
  store::Owner o;
  o.Name = name;
  for (auto& m : machines) o.Resources.push_back({"machine", std::move(m)});
  return o;
}

TEST(MemoTest, HitWithinTheLifetime) {
  Server s;
  vitals::Counters c;
  s.vitals = &c;
  principal p{"alice", "admin", true, std::nullopt};
  auto r = get("/v1/fleet");
  std::map<std::string, std::string> v{{"a", "<b>"}};
  http::ResponseWriter w1;
  ASSERT_FALSE(s.memoHitFor(w1, r, p, 1s));
  s.okMemoFor(w1, r, p, v, 1s);
  EXPECT_EQ(w1.body(), "{\"a\":\"\\u003cb\\u003e\"}");  // compact, no line end
  EXPECT_EQ(w1.header().Get("X-Moat-Memo"), "");
  http::ResponseWriter w2;
  ASSERT_TRUE(s.memoHitFor(w2, r, p, 1s));
  EXPECT_EQ(w2.body(), w1.body());
  EXPECT_EQ(w2.header().Get("X-Moat-Memo"), "1");
  EXPECT_EQ(w2.header().Get("Content-Type"), "application/json");
  EXPECT_EQ(c.MemoHits.load(), 1);
  EXPECT_EQ(c.MemoMisses.load(), 1);

  // Two handlers built apart share the one memo.
  http::ResponseWriter w3;
  EXPECT_TRUE(s.memoHitFor(w3, r, p, 1s));

  // An answer that cannot be encoded is 500 and stores nothing.
  auto r2 = get("/v1/agents");
  http::ResponseWriter w4;
  s.okMemoFor(w4, r2, p, std::vector<double>{std::nan("")}, 1s);
  EXPECT_EQ(w4.status(), 500);
  EXPECT_EQ(s.memo.size(), 1u);
}

TEST(MemoTest, AgeAndEviction) {
  Memo m;
  auto t0 = Memo::Clock::time_point{} + 1000s;
  m.put("k", "x", t0);
  EXPECT_NE(m.get("k", 1s, t0 + 1s), nullptr);
  EXPECT_EQ(m.get("k", 1s, t0 + 1s + 1ns), nullptr);
  EXPECT_NE(m.get("k", 2s, t0 + 1s + 1ns), nullptr);  // a stale entry stays

  // The 502nd key makes room by dropping the oldest only.
  Memo n;
  for (size_t i = 0; i < Memo::kMaxEntries + 1; ++i) n.put("k" + std::to_string(i), "v", t0);
  EXPECT_EQ(n.size(), Memo::kMaxEntries);
  EXPECT_EQ(n.get("k0", 1s, t0), nullptr);
  EXPECT_NE(n.get("k1", 1s, t0), nullptr);
  EXPECT_NE(n.get("k501", 1s, t0), nullptr);

  // The byte budget: oldest out first; an answer over 1 MiB is never kept.
  Memo b(10);
  b.put("a", "1234", t0);
  b.put("b", "5678", t0);
  b.put("c", "9012", t0);
  EXPECT_EQ(b.get("a", 1s, t0), nullptr);
  EXPECT_NE(b.get("b", 1s, t0), nullptr);
  EXPECT_LE(b.bytes(), 10u);
  Memo big;
  big.put("huge", std::string(Memo::kMaxAnswer + 1, 'x'), t0);
  EXPECT_EQ(big.size(), 0u);
}

TEST(MemoTest, Keys) {
  principal alice{"alice", "admin", true, std::nullopt};
  principal bob{"bob", "admin", true, std::nullopt};
  principal aliceToken{"alice", "admin", false, std::nullopt};
  principal ownerA{"ops", "owner", true, tenant("a", {"web-a"})};
  principal ownerB{"ops", "owner", false, tenant("b", {"web-b"})};
  principal ownerBSession{"ops", "owner", true, tenant("b", {"web-b"})};
  principal ownerAMore{"ops", "owner", true, tenant("a", {"web-a", "web-a2"})};
  auto r = get("/v1/fleet");
  std::string k = memoKeyTTL(r, alice, 1s);
  for (const auto* other : {&bob, &aliceToken}) EXPECT_NE(memoKeyTTL(r, *other, 1s), k);
  // Tenants that share a name never share entries, nor does a tenant whose
  // machines changed.
  EXPECT_NE(memoKeyTTL(r, ownerA, 1s), memoKeyTTL(r, ownerBSession, 1s));
  EXPECT_NE(memoKeyTTL(r, ownerA, 1s), memoKeyTTL(r, ownerB, 1s));
  EXPECT_NE(memoKeyTTL(r, ownerA, 1s), memoKeyTTL(r, ownerAMore, 1s));

  struct Case {
    std::string a, b;
    timeutil::Duration ttl;
    bool same;
  } cases[] = {
      {"/v1/sanctions/facets?since=2026-12-16T10:00:05Z&agent=x",
       "/v1/sanctions/facets?agent=x&since=2026-12-16T10:00:29Z", 30s, true},
      {"/v1/sanctions/facets?since=2026-12-16T10:00:29Z", "/v1/sanctions/facets?since=2026-12-16T10:00:30Z",
       30s, false},
      {"/v1/sanctions/facets?since=2026-12-16T11:00:05%2B01:00",
       "/v1/sanctions/facets?since=2026-12-16T11:00:20%2B01:00", 30s, true},
      {"/v1/sanctions/facets?since=yesterday", "/v1/sanctions/facets?since=yesterday", 30s, true},
      {"/v1/sanctions/facets?since=yesterday&a=1", "/v1/sanctions/facets?a=1&since=yesterday", 30s, false},
      {"/v1/x?since=2026-12-16T10:00:05Z", "/v1/x?since=2026-12-16T10:00:06Z", 0s, false},
      {"/v1/x?until=2026-12-16T10:01:59Z", "/v1/x?until=2026-12-16T10:00:00Z", 120s, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(memoKeyTTL(get(c.a), alice, c.ttl) == memoKeyTTL(get(c.b), alice, c.ttl), c.same)
        << c.a << " | " << c.b;
  }
  EXPECT_NE(memoKeyTTL(get(cases[0].a), alice, 30s).find("since=2026-12-16T10%3A00%3A00Z"),
            std::string::npos);
}

TEST(MemoTest, FacetsLifetime) {
  Time now = Time::Unix(1'800'000'000);
  struct Case {
    std::string since;
    timeutil::Duration want;
  } cases[] = {
      {timeutil::FormatRFC3339(now.Add(-1h)), 30s},
      {timeutil::FormatRFC3339(now.Add(-3h)), 30s},
      {timeutil::FormatRFC3339(now.Add(-5h)), 120s},
      {timeutil::FormatRFC3339(now.Add(-48h)), 600s},
      {timeutil::FormatRFC3339(now.Add(1h)), 30s},
      {"garbage", 600s},
      {"", 600s},
  };
  for (const auto& c : cases) {
    std::string target = "/v1/sanctions/facets";
    if (!c.since.empty()) target += "?since=" + c.since;
    EXPECT_EQ(facetsTTL(get(target), now), c.want) << c.since;
  }
}

}  // namespace
}  // namespace mw::api
