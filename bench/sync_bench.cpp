// One agent sync through the agent link (the POST handler in process:
// authentication, decoding, every inbound step and the reply) against the
// same store calls made directly, round by round in turns on two stores of
// the same shape. A full round carries 500 new sanctions of five evidence
// lines, 1,000 hit counts and a watched list of 1,000; an idle round carries
// nothing new. Read "vs_direct": the link's time over the direct calls'.
// Runs under the service's heap settings (see service_heap.h).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "http/handler.h"
#include "http/mux.h"
#include "log/log.h"
#include "moatwarden/v1/agent.pb.h"
#include "store/store.h"
#include "service_heap.h"
#include "store_fixture.h"
#include "transport/convert.h"
#include "transport/server.h"
#include "transport/watched.h"

namespace {

namespace pb = moatwarden::v1;
using mw::timeutil::Time;
using Clock = std::chrono::steady_clock;

constexpr int kSanctions = 500;
constexpr int kLines = 5;
constexpr int kHits = 1000;
constexpr int kWatched = 1000;
constexpr int64_t kBase = 1'800'000'000;

class NullSink : public mw::log::Sink {
 public:
  void Write(std::string_view) override {}
};

struct Side {
  bench::TempFile dir;
  std::unique_ptr<mw::store::Store> store;
  std::unique_ptr<mw::transport::Server> srv;
  std::optional<mw::http::Mux> mux;
  std::string credential;
  Time now = Time::Unix(kBase);

  Side() {
    auto s = mw::store::Store::Open(dir.path);
    if (!s) std::abort();
    store = std::move(*s);
    auto out = std::make_shared<mw::log::Output>(std::make_shared<NullSink>());
    srv = mw::transport::Server::New(*store, std::make_shared<mw::config::Fleet>(), *mw::version::Parse("0.1.0"),
                                     *mw::version::Parse("0.0.4"), mw::log::Logger(out));
    srv->setNow([this] { return now; });
    srv->setAssembler([](const mw::config::Fleet&, const mw::config::Agent&, const mw::version::Version&)
                          -> mw::Result<mw::config::Bundle> {
      mw::config::Bundle b;
      b.Revision = "r1";
      b.Files = {{"agent.yaml", std::string(2048, 'x')}};
      return b;
    });
    mux = srv->Routes();
    auto token = store->CreateJoinToken(now, now.Add(mw::timeutil::kHour), 10, "bench");
    if (!token) std::abort();
    for (const char* h : {"web1", "web2"}) {
      auto c = store->Enrol(h, token->token, now, "192.0.2.7", "0.1.0", "");
      if (!c) std::abort();
      if (std::string(h) == "web1") credential = *c;
    }
  }
};

pb::SyncRequest FullRequest(int round, const Time& now) {
  pb::SyncRequest r;
  r.set_hostname("web1");
  r.set_agent_version("0.1.0");
  r.set_config_revision("r1");
  r.set_now_unix(now.Unix());
  pb::Enforcement* e = r.mutable_enforcement();
  e->set_state("enforce");
  e->set_hits(100);
  e->set_bans(10);
  e->set_active(5);
  e->set_uptime_seconds(3600);
  for (int i = 0; i < kSanctions; ++i) {
    int64_t n = int64_t{round} * kSanctions + i;
    pb::Sanction* s = r.add_sanctions();
    s->set_id(static_cast<uint64_t>(n + 1));
    s->set_value(bench::Address(n));
    s->add_ports(22);
    s->set_rule("sshd-bruteforce");
    s->set_threshold("5/10m");
    s->set_start_unix(now.Unix());
    s->set_end_unix(now.Unix() + 3600);
    s->set_enforced(true);
    s->set_hits(5);
    s->set_state("active");
    for (int l = 0; l < kLines; ++l) {
      pb::EvidenceLine* line = s->add_evidence();
      line->set_at_unix(now.Unix() - l);
      line->set_raw(bench::kLine);
      (*line->mutable_fields())["src_port"] = "51234";
      (*line->mutable_fields())["target"] = "sshd";
      (*line->mutable_fields())["user"] = "admin";
    }
  }
  for (int i = 0; i < kHits; ++i) {
    pb::HitCount* h = r.add_hits();
    h->set_value(bench::Address(1'000'000 + i));
    h->set_count(3);
    h->set_exempt(i % 10 == 0 ? 1 : 0);
  }
  for (int i = 0; i < kWatched; ++i) {
    pb::Watched* w = r.add_watched();
    w->set_rule("sshd-bruteforce");
    w->set_threshold("5/10m");
    w->set_value(bench::Address(2'000'000 + i));
    w->set_count(2);
    w->set_need(5);
    w->set_first_unix(now.Unix() - 60);
    w->set_last_unix(now.Unix() - i);
    // The same line every round, as an agent resends an entry it still
    // watches: the merge keeps one.
    pb::EvidenceLine* line = w->add_lines();
    line->set_at_unix(kBase - i);
    line->set_raw(bench::kLine);
  }
  return r;
}

pb::SyncRequest IdleRequest(const Time& now) {
  pb::SyncRequest r;
  r.set_hostname("web1");
  r.set_agent_version("0.1.0");
  r.set_config_revision("r1");
  r.set_now_unix(now.Unix());
  r.mutable_enforcement()->set_state("enforce");
  return r;
}

void Post(Side& s, const std::string& body) {
  auto r = mw::http::NewRequest("POST", "/v1/agent/sync", body);
  if (!r) std::abort();
  r->remote_addr = "192.0.2.7:40000";
  r->header.Set("X-Moatwarden-Agent", "web1");
  r->header.Set("Authorization", "Bearer " + s.credential);
  mw::http::ResponseWriter w;
  if (auto head = s.mux->HeadFor(*r)) {
    if (!head(w, *r)) std::abort();
  }
  s.mux->ServeHTTP(w, *r);
  if (w.deferred()) w.RunDeferred();
  if (w.status() != 200) std::abort();
  benchmark::DoNotOptimize(w.body());
}

// The store calls a sync makes, with the request's parts already converted.
void Direct(Side& s, const pb::SyncRequest& req, const std::vector<mw::store::Sanction>& sanctions,
            const std::vector<mw::store::HitCell>& cells, const std::string& watched_json, Time since) {
  mw::store::Store& st = *s.store;
  const Time now = s.now;
  benchmark::DoNotOptimize(st.Authenticate("web1", s.credential));
  const auto& e = req.enforcement();
  mw::store::SyncNotes notes;
  notes.Sample = mw::store::SyncNotes::sample{e.hits(), e.bans(), e.active(), e.uptime_seconds()};
  notes.ClockSkew = 0;
  notes.Seen = mw::store::SyncNotes::seen{"192.0.2.7", "0.1.0", "", "r1", "{}"};
  notes.Watched = watched_json;
  (void)st.AddHitFlow("web1", since, now, cells);
  benchmark::DoNotOptimize(st.HitSamplesSince("web1"));
  benchmark::DoNotOptimize(st.SanctionsCursor("web1"));
  if (!sanctions.empty()) {
    benchmark::DoNotOptimize(st.Record("web1", sanctions, now, &notes));
  } else {
    (void)st.Note("web1", notes, now);
  }
  benchmark::DoNotOptimize(st.Agents());
  benchmark::DoNotOptimize(st.SharedSync("web1"));
  mw::store::SharingMap sharing{{"web2", {{"sshd-bruteforce", true}}}};
  benchmark::DoNotOptimize(st.FleetSince("web1", 0, sharing, now, 500));
  auto cursor = st.ResendCursor("web1");
  benchmark::DoNotOptimize(st.ResendsSince("web1", cursor ? *cursor : 0, sharing, now, 500));
  benchmark::DoNotOptimize(st.LiftsSince("web1", 0, 500));
  benchmark::DoNotOptimize(st.OrdersSince("web1", 0, 500));
}

void Run(benchmark::State& state, bool full) {
  // Both stores' page caches grow with every round; on a heap at its mark
  // that growth costs neither side a page fault.
  bench::WarmHeap(size_t{256} << 20);
  Side link, direct;
  double link_s = 0, direct_s = 0;
  int round = 0;
  for (auto _ : state) {
    // Far enough apart that every round writes its sample and watched list.
    link.now = link.now.Add(121 * mw::timeutil::kSecond);
    direct.now = link.now;
    pb::SyncRequest req = full ? FullRequest(round, link.now) : IdleRequest(link.now);
    std::string body = req.SerializeAsString();

    std::vector<mw::store::Sanction> sanctions;
    std::vector<mw::store::HitCell> cells;
    // An idle round saves the machine's (empty) list as well.
    std::string json = mw::transport::watchedJSON({});
    if (full) {
      for (const auto& s : req.sanctions()) sanctions.push_back(mw::transport::fromProto(s));
      cells = {{"", 0, false, false, 3 * kHits - kHits / 10}, {"", 0, false, true, kHits / 10}};
      std::vector<mw::transport::Watched> list(kWatched);
      for (int i = 0; i < kWatched; ++i) {
        const pb::Watched& m = req.watched(i);
        mw::transport::Watched& w = list[static_cast<size_t>(i)];
        w.Agent = "web1";
        w.Rule = m.rule();
        w.Threshold = m.threshold();
        w.Value = m.value();
        w.Count = m.count();
        w.Need = m.need();
        w.First = Time::Unix(m.first_unix());
        w.Last = Time::Unix(m.last_unix());
        w.Seen = link.now;
        w.Lines = {{Time::Unix(m.lines(0).at_unix()), m.lines(0).raw(), {}}};
      }
      json = mw::transport::watchedJSON(list);
    }

    // In turns, each side first every other round, so that neither always
    // meets the disk (checkpoints, page cache) in the other's wake.
    auto timed = [](auto&& fn) {
      auto t0 = Clock::now();
      fn();
      return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    auto run_link = [&] { link_s += timed([&] { Post(link, body); }); };
    auto run_direct = [&] {
      direct_s += timed([&] { Direct(direct, req, sanctions, cells, json, direct.now.Add(-121 * mw::timeutil::kSecond)); });
    };
    if (round % 2 == 0) {
      run_link();
      run_direct();
    } else {
      run_direct();
      run_link();
    }
    ++round;
  }
  state.counters["link_ms"] = link_s * 1000 / round;
  state.counters["direct_ms"] = direct_s * 1000 / round;
  state.counters["vs_direct"] = direct_s > 0 ? link_s / direct_s : 0;
}

void BM_SyncFull(benchmark::State& state) { Run(state, true); }
void BM_SyncIdle(benchmark::State& state) { Run(state, false); }

BENCHMARK(BM_SyncFull)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyncIdle)->Iterations(500)->Unit(benchmark::kMillisecond);

}  // namespace
