// The agent-link message work of one sync against plain protobuf on the same
// bytes: decoding a SyncRequest of 500 sanctions with 5 evidence lines each
// (on an arena), then checking every value and taking each sanction into the
// store's record; and writing 500 stored fleet sanctions into a SyncResponse
// (UTF-8 cleaning included) against serialising the same message already
// built. Target: each within 1.3x of its plain side. DecodePlainArena shows
// what the arena alone gains. Run with --benchmark_enable_random_interleaving
// and repetitions: the allocator's state carries from one case to the next.
// Runs under the service's heap settings (see service_heap.h).
#include <benchmark/benchmark.h>
#include <google/protobuf/arena.h>

#include <string>
#include <vector>

#include "moatwarden/v1/agent.pb.h"
#include "service_heap.h"
#include "store_fixture.h"
#include "store/records.h"
#include "timeutil/time.h"
#include "transport/convert.h"

namespace {

namespace pb = moatwarden::v1;
using mw::timeutil::Time;

constexpr int kSanctions = 500;
constexpr int kLines = 5;
constexpr int64_t kBase = 1'800'000'000;
using bench::Address;
using bench::kLine;

std::string RequestBytes() {
  pb::SyncRequest r;
  r.set_hostname("web1.example");
  r.set_agent_version("0.3.1");
  for (int i = 0; i < kSanctions; ++i) {
    pb::Sanction* s = r.add_sanctions();
    s->set_id(static_cast<uint64_t>(i + 1));
    s->set_value(Address(i));
    s->add_ports(22);
    s->set_rule("sshd-bruteforce");
    s->set_threshold("5/10m");
    s->set_start_unix(kBase + i);
    s->set_end_unix(kBase + 3600 + i);
    s->set_enforced(true);
    s->set_hits(5);
    s->set_last_hit_unix(kBase + i);
    s->set_state("active");
    s->set_need(5);
    for (int e = 0; e < kLines; ++e) {
      pb::EvidenceLine* l = s->add_evidence();
      l->set_at_unix(kBase + i - e);
      l->set_raw(kLine);
      (*l->mutable_fields())["src_port"] = "51234";
      (*l->mutable_fields())["target"] = "sshd";
      (*l->mutable_fields())["user"] = "admin";
    }
  }
  return r.SerializeAsString();
}

std::vector<mw::store::Sanction> Stored() {
  std::vector<mw::store::Sanction> out;
  for (int i = 0; i < kSanctions; ++i) {
    mw::store::Sanction s;
    s.ID = static_cast<uint64_t>(100000 + i);
    s.Agent = "db" + std::to_string(i % 7) + ".example";
    s.Value = Address(i);
    s.Ports = {22, 443};
    s.Rule = "sshd-bruteforce";
    s.Threshold = "5/10m";
    s.Start = Time::Unix(kBase + i);
    s.End = Time::Unix(kBase + 3600 + i);
    s.Enforced = true;
    s.Hits = 5;
    s.LastHit = Time::Unix(kBase + i);
    s.State = "active";
    s.ReportState = "sent";
    s.ReportAt = Time::Unix(kBase + i + 10);
    out.push_back(std::move(s));
  }
  return out;
}

void FillReply(const std::vector<mw::store::Sanction>& fleet, pb::SyncResponse& r) {
  r.set_controller_version("0.1.0");
  r.mutable_verdict()->set_status(pb::Verdict::STATUS_OK);
  r.mutable_fleet()->Reserve(static_cast<int>(fleet.size()));
  for (const auto& s : fleet) mw::transport::toProto(s, r.add_fleet());
  r.set_fleet_cursor(100500);
}

void BM_DecodePlain(benchmark::State& state) {
  const std::string bytes = RequestBytes();
  for (auto _ : state) {
    pb::SyncRequest r;
    if (!r.ParseFromString(bytes)) state.SkipWithError("parse");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

// The plain side on an arena, as ours runs: what the conversions cost alone.
void BM_DecodePlainArena(benchmark::State& state) {
  const std::string bytes = RequestBytes();
  for (auto _ : state) {
    google::protobuf::Arena arena;
    auto* r = google::protobuf::Arena::CreateMessage<pb::SyncRequest>(&arena);
    if (!r->ParseFromString(bytes)) state.SkipWithError("parse");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

void BM_DecodeAndConvert(benchmark::State& state) {
  const std::string bytes = RequestBytes();
  for (auto _ : state) {
    google::protobuf::Arena arena;
    auto* r = google::protobuf::Arena::CreateMessage<pb::SyncRequest>(&arena);
    if (!r->ParseFromString(bytes)) state.SkipWithError("parse");
    std::vector<mw::store::Sanction> list;
    list.reserve(static_cast<size_t>(r->sanctions_size()));
    for (pb::Sanction& s : *r->mutable_sanctions()) {
      if (!mw::transport::validValue(s.value())) continue;
      list.push_back(mw::transport::fromProto(std::move(s)));
    }
    benchmark::DoNotOptimize(list);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

void BM_EncodePlain(benchmark::State& state) {
  pb::SyncResponse reply;
  FillReply(Stored(), reply);
  for (auto _ : state) {
    std::string out;
    reply.SerializeToString(&out);
    benchmark::DoNotOptimize(out);
  }
}

void BM_ConvertAndEncode(benchmark::State& state) {
  const std::vector<mw::store::Sanction> fleet = Stored();
  for (auto _ : state) {
    pb::SyncResponse reply;
    FillReply({}, reply);
    std::string out;
    reply.SerializeToString(&out);
    mw::transport::appendFleet(out, fleet);
    benchmark::DoNotOptimize(out);
  }
}

BENCHMARK(BM_DecodePlain);
BENCHMARK(BM_DecodePlainArena);
BENCHMARK(BM_DecodeAndConvert);
BENCHMARK(BM_EncodePlain);
BENCHMARK(BM_ConvertAndEncode);

}  // namespace
