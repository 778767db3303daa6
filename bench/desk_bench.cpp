// The owner-report desk's routes against the same store calls made
// directly, in the same run, over a store of 200,000 reports, 150,000
// replies (40 % tied to a report, 1 % with an attachment) and daily counters
// of two years over 5,000 networks:
//   the log page (no filter, a text q, response=toread), the replies list,
//   a report's detail and a network browse that misses its memo, each
//   handler ≤ 1.25× its store calls;
//   a browse that hits its memo ≤ 1/20 of a miss;
//   the peak memory a miss adds (reported as the counter miss_peak_KiB);
//   a network's owner record, the owner networks and the failing desks, each
//   handler ≤ 1.25× its store calls;
//   PATCH /v1/owner-reports on a tree of 100 declarations ≤ 1.2× the same
//   PatchController, its write and Load called directly (the answer, the
//   settings page read after the reload, is timed on its own beside it).
// The store is built once under $TMPDIR (moat-desk-bench/) and kept for the
// next run; delete the folder to build it again.
// Runs under the service's heap settings (see service_heap.h).
// Run with --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "api/server.h"
#include "config/change.h"
#include "config/fleet.h"
#include "config/load.h"
#include "config/patch.h"
#include "files/files.h"
#include "fleet_fixture.h"
#include "http/handler.h"
#include "memory_probe.h"
#include "net/addr.h"
#include "service_heap.h"
#include "store/store.h"
#include "store_fixture.h"

namespace {

namespace fs = std::filesystem;
using mw::timeutil::Time;

// build inserts reports one by one, and the code uses the loop number as the row id: replies tie
// to ids 1 to kReports and kDetail is looked up by id. That holds because the table starts empty.
// A change to these sizes takes effect once the kept folder is deleted.
constexpr int kReports = 200000;
constexpr int kReplies = 150000;
constexpr int kASes = 5000;
constexpr int kDays = 730;
const Time kNow = Time::Unix(1'800'000'000).UTC();
const char* const kKinds[] = {"ack",   "ticket",  "resolved", "refusal", "info",
                              "human", "unknown", "bounce",   "ours"};

// 7919 shares no factor with 5,000, so 5,000 consecutive reports fall on 5,000 different networks
// and 200,000 reports give 40 per network. Report 1 gets 64512 + 2919 = 67431. The product is
// taken in 64 bits, since 200,000 * 7919 does not fit in an int.
uint32_t asnOf(int i) {
  return 64512u + static_cast<uint32_t>((static_cast<int64_t>(i) * 7919) % kASes);
}
// Scatters reports over 150,000 numbers without a repeat inside one cycle, so report 1 and report
// 150001 hand Address the same number. Replies and sanctions call this again with a report's
// number to get the value stored on that report.
std::string valueOf(int i) {
  return bench::Address((static_cast<int64_t>(i) * 2654435761u) % 150000);
}

// Takes whatever converts to bool and has error(), so it serves both results and plain statuses.
// Aborting on the first failure keeps the benchmarks from timing a half-filled store.
template <class R>
void must(const R& s, const char* what) {
  if (!s) {
    std::fprintf(stderr, "desk_bench: %s: %s\n", what, s.error().message().c_str());
    std::abort();
  }
}

// The report the detail shows: many others about its address, a sanction
// with log lines, a thread.
constexpr int kDetail = 123457;

// Fills an empty store. The bulk rows go in through one transaction with plain SQL; contacts,
// settings and sanctions follow through the store's own methods once it has committed.
void build(mw::store::Store& st) {
  auto tx = st.db().Begin();
  if (!tx) std::abort();
  const std::string body(300, 'b');
  for (int i = 1; i <= kReports; ++i) {
    const uint32_t asn = asnOf(i);
    // Of every 20 reports one failed, one bounced and 18 were sent. The remainders 0 and 1 are
    // fixed, so the same ids have the same outcome in every build.
    const char* outcome = i % 20 == 0 ? "failed" : i % 20 == 1 ? "bounced" : "sent";
    char uuid[40];
    // The text is 36 characters plus the terminator, within the 40 bytes. The first part wraps in
    // unsigned 32-bit arithmetic and may look random, but the last twelve digits hold i, which
    // keeps the ids distinct.
    std::snprintf(uuid, sizeof uuid, "%08x-0000-4000-8000-%012d",
                  static_cast<unsigned>(i * 2654435761u), i);
    // Send times step by 315 seconds and end at kNow for the last report, so 200,000 reports span
    // about 729 days, the same two years that the daily counters cover.
    must(tx->Exec(
             "INSERT INTO owner_reports (sanction_id, asn, value, agent, rule, recipient, format, "
             "sent_at, "
             "message_id, outcome, detail, by, report_id, kind, subject, body) "
             "VALUES (?, ?, ?, ?, ?, ?, 'text', ?, ?, ?, '', '', ?, '', ?, ?)",
             {int64_t(0), int64_t(asn), valueOf(i), "web" + std::to_string(i % 20),
              "rule" + std::to_string(i % 7), "abuse@as" + std::to_string(asn) + ".example",
              kNow.Unix() - int64_t(kReports - i) * 315, "<r" + std::to_string(i) + "@example.org>",
              outcome, std::string(uuid), "Abuse from " + valueOf(i), body}),
         "report");
  }
  const std::string text(400, 't');
  const std::string html = "<p>" + std::string(1000, 'h') + "</p>";
  const std::vector<uint8_t> file(20000, 'f');
  for (int j = 1; j <= kReplies; ++j) {
    const bool tied = j % 5 < 2;
    // 31 shares no factor with 200,000 and j stays below it, so the 60,000 tied replies go to
    // 60,000 different reports. None of them is kDetail: that would take j = 178,176, beyond
    // kReplies, so its thread comes from the loop further down.
    const int report = tied ? 1 + static_cast<int>((static_cast<int64_t>(j) * 31) % kReports) : 0;
    const char* kind = kKinds[j % 9];
    const bool machine = j % 3 != 0;
    // A step of 420 seconds over 150,000 replies covers the same 63,000,000 seconds as the reports
    // do. The time does not depend on the tied report, so a reply may be dated before it.
    const int64_t at = kNow.Unix() - int64_t(kReplies - j) * 420;
    // Replies whose j ends in 8 or 9 stay unhandled, with handled_at 0 and no name: 30,000 of
    // them. Tied replies end in 0, 1, 5 or 6, so the unhandled ones all have report_id 0. The
    // result is kept in w because an attachment needs the new row's id.
    auto w = tx->Exec(
        "INSERT INTO report_replies (received_at, message_id, from_addr, subject, kind, ticket, "
        "report_id, asn, value, "
        "text, html, auto, handled_at, handled_by) VALUES (?, ?, ?, ?, ?, '', ?, ?, ?, ?, ?, ?, ?, "
        "?)",
        {at, "<m" + std::to_string(j) + "@desk.example>",
         "desk" + std::to_string(j % 3000) + "@isp.example", "Re: report " + std::to_string(j),
         kind, int64_t(report), int64_t(tied ? asnOf(report) : 0),
         tied ? valueOf(report) : std::string(), text, j % 5 == 0 ? html : std::string(),
         int64_t(machine), j % 10 < 8 ? at + 60 : int64_t(0),
         j % 10 < 8 ? std::string("root") : std::string()});
    if (!w) std::abort();
    // One reply in a hundred, 1,500 in all, gets a 20,000-byte file, about 30 MB together. The row
    // is linked through last_id, so it has to be written right after its reply.
    if (j % 100 == 7) {
      must(tx->Exec("INSERT INTO reply_files (reply_id, n, name, type, size, data) VALUES (?, 0, "
                    "'log.txt', "
                    "'text/plain', ?, ?)",
                    {int64_t(w->last_id), int64_t(file.size()), file}),
           "file");
    }
  }
  // The detail's thread.
  for (int k = 0; k < 8; ++k) {
    // Eight replies, one second apart and starting an hour before kNow, take the first eight
    // kinds, which leaves out "ours".
    must(tx->Exec("INSERT INTO report_replies (received_at, from_addr, subject, kind, report_id, "
                  "asn, value, text, auto) "
                  "VALUES (?, 'desk@isp.example', 'Re', ?, ?, ?, ?, ?, 0)",
                  {kNow.Unix() - 3600 + k, kKinds[k], int64_t(kDetail), int64_t(asnOf(kDetail)),
                   valueOf(kDetail), text}),
         "thread");
  }
  // Both ends are included: kNow falls on day 20833, so the days run from 20104 to 20833, which is
  // 730. With 5,000 networks a day that makes 3,650,000 rows, with counts from 1 to 17.
  for (int64_t day = kNow.Unix() / 86400 - kDays + 1; day <= kNow.Unix() / 86400; ++day) {
    for (int a = 0; a < kASes; ++a) {
      must(tx->Exec("INSERT INTO daily (day, kind, key, label, n) VALUES (?, 'asn', ?, ?, ?)",
                    {day, std::to_string(64512 + a), "Network " + std::to_string(a),
                     int64_t(1 + (day + a) % 17)}),
           "daily");
    }
  }
  // Until this commit nothing is kept, so a failed insert above leaves no partial rows behind.
  must(tx->Commit(), "commit");
  // The contact address has the same form as the recipient of the network's reports. addDesks
  // builds it once more for its delay notices, so the three places must keep one format.
  for (int a = 0; a < kASes; ++a) {
    mw::store::NetworkContact c;
    c.ASN = 64512 + a;
    c.Email = "abuse@as" + std::to_string(c.ASN) + ".example";
    c.Source = "rdap";
    c.CheckedAt = kNow;
    must(st.SetNetworkContact(c), "contact");
    // Gives 1,000 of the 5,000 networks a setting. kOwner is 64512 + 1000 and so among them;
    // addDesks later writes a fuller setting for it.
    if (a % 5 == 0) {
      mw::store::NetworkSetting s;
      s.ASN = c.ASN;
      s.Reporting = "on";
      must(st.SetNetworkSetting(s), "setting");
    }
  }
  // Sanctions of the detail's address on several machines.
  for (int k = 0; k < 8; ++k) {
    const std::string host = "web" + std::to_string(k);
    must(st.db().Exec(
             "INSERT INTO agents (hostname, credential_hash, enrolled_at) VALUES (?, 'h', 1)",
             {host}),
         "agent");
    mw::store::Sanction s;
    s.AgentID = 1;
    s.Value = valueOf(kDetail);
    s.Rule = "sshd";
    s.Threshold = "5/10m";
    // The starts lie one to eight hours back and the ends an hour ahead, so all eight sanctions
    // are running at kNow, which is the console's clock too.
    s.Start = kNow.Add(-mw::timeutil::kHour * (k + 1));
    s.End = kNow.Add(mw::timeutil::kHour);
    s.Enforced = true;
    s.State = "active";
    s.ASN = asnOf(kDetail);
    for (int l = 0; l < 10; ++l) s.Evidence.push_back({s.Start, bench::kLine, {}});
    must(st.Record(host, {s}, kNow), "ban");
  }
  // Reports are inserted with sanction_id 0, so the detail's report is tied here, after the
  // sanctions exist and have ids. Without this the detail benchmarks would have no sanction or
  // evidence to load.
  auto got = st.SanctionsForValue(valueOf(kDetail), 1);
  if (!got || got->empty()) std::abort();
  must(st.db().Exec("UPDATE owner_reports SET sanction_id = ? WHERE id = ?",
                    {int64_t(got->front().ID), int64_t(kDetail)}),
       "tie");
}

// The owner record's network: reports, replies, a setting, block desks.
constexpr uint32_t kOwner = 64512 + 1000;
// Networks 0 to 299 get three notices and the others one. BM_FailingStore aborts unless
// FailingDesks returns exactly this many, so the 30 dismissed desks have to be in its list as
// well. Changing the number needs a fresh store.
constexpr int kFailing = 300;

// Added beside the store once: delay notices of 1,000 desks, 300 of them
// failing (every tenth dismissed), and the owner network's block desks.
void addDesks(mw::store::Store& st) {
  for (int a = 0; a < 1000; ++a) {
    const std::string email = "abuse@as" + std::to_string(64512 + a) + ".example";
    const int notices = a < kFailing ? 3 : 1;
    // Counts down so that the oldest notice is written first: for three notices, 72, 48 and then
    // 24 hours before kNow.
    for (int k = notices; k > 0; --k) {
      must(st.NoteDeskDelay(email, "452 4.2.2 mailbox full", kNow.Add(-mw::timeutil::kHour * 24 * k)),
           "delay");
    }
    if (a < kFailing && a % 10 == 0) must(st.AckDeskDelays(email, kNow), "ack");
  }
  for (int b = 0; b < 6; ++b) {
    auto p = mw::net::ParsePrefix("198.51." + std::to_string(100 + b) + ".0/24");
    if (!p) std::abort();
    must(st.SetManualBlockContact(kOwner, *p, b % 2 ? "" : "noc" + std::to_string(b) + "@isp.example",
                                  kNow),
         "block");
  }
  mw::store::NetworkSetting s;
  s.ASN = kOwner;
  s.Reporting = "on";
  s.Format = "text";
  s.Note = "asked for text reports";
  s.UpdatedAt = kNow;
  s.UpdatedBy = "root";
  must(st.SetNetworkSetting(s), "owner setting");
}

// Holds the store, the fleet and the console that the read benchmarks share. The console keeps a
// raw store pointer and a lambda that captures this, so the object must stay in place and outlive
// every request; E() sees to that.
struct Env {
  fs::path root = fs::temp_directory_path() / "moat-desk-bench";
  std::unique_ptr<mw::store::Store> store;
  std::shared_ptr<mw::config::Fleet> fleet = std::make_shared<mw::config::Fleet>();
  mw::api::Server console;

  Env() {
    // The marker is written after build has returned. A run stopped halfway leaves none, and the
    // next run then deletes the whole folder and starts again, which keeps build's need for an
    // empty store.
    const bool built = fs::exists(root / "built");
    if (!built) fs::remove_all(root);
    fs::create_directories(root);
    auto s = mw::store::Store::Open((root / "controller.db").string());
    if (!s) std::abort();
    store = std::move(*s);
    if (!built) {
      std::fprintf(stderr, "desk_bench: building the store under %s\n", root.c_str());
      build(*store);
      std::ofstream(root / "built") << "yes\n";
    }
    // A marker of its own lets a store that was built earlier gain the desks without a rebuild.
    // When the folder was deleted above, this marker went with it, so the desks are added again.
    if (!fs::exists(root / "desks")) {
      addDesks(*store);
      std::ofstream(root / "desks") << "yes\n";
    }
    fleet->Controller.OwnerReports.Enabled = "on";
    fleet->Controller.Reporter = {"Example Hosting", "abuse@example.org", "example.org"};
    console.store = store.get();
    // The rows are dated relative to kNow, so a fixed clock gives the same "today", running
    // sanctions and failing desks whenever a kept store is used again.
    console.now = [] { return kNow; };
    console.fleet = [this] { return std::shared_ptr<const mw::config::Fleet>(fleet); };
  }
};

// Built on the first call, from inside a benchmark, so registering the benchmarks does not open or
// build the store.
Env& E() {
  static Env env;
  return env;
}

mw::api::principal Admin() { return mw::api::principal{"root", "admin", false, std::nullopt}; }

// Calls the handler by name without going through routing, which is why path values such as id
// must be set by hand here. The body size is returned so that callers have a result to keep the
// call from being optimized away.
size_t ServeOn(mw::api::Server& console, std::string_view handler, std::string_view method,
               const std::string& target, std::string body,
               const std::map<std::string, std::string>& path = {}) {
  auto r = mw::http::NewRequest(std::string(method), target, std::move(body));
  for (const auto& [k, v] : path) r->SetPathValue(k, v);
  mw::http::ResponseWriter w;
  console.deskHandler(handler)(w, *r, Admin());
  // Work the handler put off runs here, inside the timed call, and before the status is checked.
  w.RunDeferred();
  // Any answer but 200 ends the run, so a quick error page cannot be timed as a fast handler.
  if (w.status() != 200) {
    std::fprintf(stderr, "desk_bench: %s answered %d: %s\n", target.c_str(), w.status(),
                 w.body().c_str());
    std::abort();
  }
  return w.body().size();
}

size_t Serve(std::string_view handler, const std::string& target,
             const std::map<std::string, std::string>& path = {}) {
  return ServeOn(E().console, handler, "GET", target, "", path);
}

// The store calls of one log page, as the handler makes them.
size_t LogCalls(mw::store::OwnerReportFilter f) {
  auto& st = *E().store;
  f.Limit = 100;
  auto page = st.OwnerReportsList(f);
  if (!page) std::abort();
  auto total = st.OwnerReportsCount(f);
  // kNow is 08:00 UTC, so this truncates to 00:00 of that day and the statistics start at
  // midnight.
  auto stats = st.OwnerReportStats(kNow.Truncate(mw::timeutil::kHour * 24));
  std::vector<uint64_t> ids;
  for (const auto& r : *page) ids.push_back(r.ID);
  auto sums = st.ReplySummaries(ids);
  std::set<uint32_t> asns;
  size_t n = page->size();
  for (const auto& r : *page) {
    // Looks a name up once per network. A run of 100 consecutive reports has 100 different
    // networks, so a page of them costs 100 lookups, while a page filtered to one network costs
    // one.
    if (asns.insert(r.ASN).second) n += st.NetworkName(r.ASN).size();
  }
  auto counts = st.ReplyCounts();
  // Nothing here has a meaning as a number; the sum uses every result so that no call can be
  // dropped.
  return n + (total ? *total : 0) + (stats ? 1 : 0) + (sums ? sums->size() : 0) + (counts ? 1 : 0);
}

void BM_LogHandler(benchmark::State& state, const char* query) {
  for (auto _ : state)
    benchmark::DoNotOptimize(
        Serve("handleOwnerReportsList", std::string("/v1/owner-reports/list") + query));
}
void BM_LogStore(benchmark::State& state, mw::store::OwnerReportFilter f) {
  for (auto _ : state) benchmark::DoNotOptimize(LogCalls(f));
}

mw::store::OwnerReportFilter Filter(std::string q, std::string response) {
  mw::store::OwnerReportFilter f;
  f.Q = std::move(q);
  f.Response = std::move(response);
  return f;
}

BENCHMARK_CAPTURE(BM_LogHandler, plain, "");
BENCHMARK_CAPTURE(BM_LogStore, plain, Filter("", ""));
// %40 decodes to @, so the handler gets the same text as the filter in the store benchmark below.
// It is the start of the recipient of network 64999, which 40 reports carry. Both strings must
// change together.
BENCHMARK_CAPTURE(BM_LogHandler, text_q, "?q=abuse%40as64999");
BENCHMARK_CAPTURE(BM_LogStore, text_q, Filter("abuse@as64999", ""));
BENCHMARK_CAPTURE(BM_LogHandler, toread, "?response=toread");
BENCHMARK_CAPTURE(BM_LogStore, toread, Filter("", "toread"));

void BM_RepliesHandler(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(Serve("handleReplies", "/v1/owner-reports/replies"));
}
void BM_RepliesStore(benchmark::State& state) {
  auto& st = *E().store;
  for (auto _ : state) {
    mw::store::ReplyFilter f;
    f.Limit = 100;
    auto list = st.Replies(f);
    if (!list) std::abort();
    auto counts = st.ReplyCounts();
    auto stats = st.OwnerReportStats(kNow.Truncate(mw::timeutil::kHour * 24));
    std::vector<uint64_t> ids, tied;
    std::set<uint64_t> seen;
    std::set<uint32_t> asns;
    for (const auto& x : *list) {
      ids.push_back(x.ID);
      // Two id lists are needed: files are fetched for every reply on the page, summaries for each
      // tied report once. A report_id of 0 means no report and is left out.
      if (x.ReportID != 0 && seen.insert(x.ReportID).second) tied.push_back(x.ReportID);
    }
    auto files = st.ReplyFilesFor(ids);
    auto sums = st.ReplySummaries(tied);
    size_t n = 0;
    for (const auto& x : *list) {
      if (x.ASN != 0 && asns.insert(x.ASN).second) n += st.NetworkName(x.ASN).size();
    }
    benchmark::DoNotOptimize(n + (counts ? 1 : 0) + (stats ? 1 : 0) + (files ? files->size() : 0) +
                             (sums ? sums->size() : 0));
  }
}
BENCHMARK(BM_RepliesHandler);
BENCHMARK(BM_RepliesStore);

void BM_DetailHandler(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(Serve("handleOwnerReportGet",
                                   "/v1/owner-reports/" + std::to_string(kDetail),
                                   {{"id", std::to_string(kDetail)}}));
  }
}
void BM_DetailStore(benchmark::State& state) {
  auto& st = *E().store;
  for (auto _ : state) {
    auto rep = st.OwnerReportByID(kDetail);
    // Two checks, since the call can fail or succeed without finding a row. Either would leave the
    // rest of the round with nothing to load.
    if (!rep || !*rep) std::abort();
    const auto& r = **rep;
    auto sums = st.ReplySummaries({r.ID});
    auto thread = st.RepliesOfReport(r.ID);
    std::vector<uint64_t> ids;
    if (thread)
      for (const auto& x : *thread) ids.push_back(x.ID);
    auto files = st.ReplyFilesFor(ids);
    auto name = st.NetworkName(r.ASN);
    auto contact = st.NetworkContact(r.ASN);
    if (contact && *contact) benchmark::DoNotOptimize(st.DeskIsFailing((*contact)->Email, kNow));
    auto setting = st.NetworkSetting(r.ASN);
    // Finds a row because build tied this report to a sanction. WithEvidence takes a list, so the
    // single sanction is wrapped in one.
    if (auto s = st.SanctionByID(r.SanctionID); s && *s) {
      std::vector<mw::store::Sanction> one{**s};
      benchmark::DoNotOptimize(st.WithEvidence(one));
    }
    auto same = st.SanctionsForValue(r.Value, 30);
    mw::store::OwnerReportFilter f;
    f.Q = r.Value;
    f.Limit = 50;
    auto others = st.OwnerReportsList(f);
    std::vector<uint64_t> kept;
    if (others) {
      for (const auto& o : *others) {
        // Q is a text search and can match more than the value field, so the rows are narrowed to
        // the exact value and the report itself is dropped before summaries are fetched.
        if (o.Value == r.Value && o.ID != r.ID) kept.push_back(o.ID);
      }
    }
    auto osums = st.ReplySummaries(kept);
    benchmark::DoNotOptimize(name.size() + (sums ? 1 : 0) + (files ? 1 : 0) + (setting ? 1 : 0) +
                             (same ? 1 : 0) + (osums ? 1 : 0));
  }
}
BENCHMARK(BM_DetailHandler);
BENCHMARK(BM_DetailStore);

void BM_BrowseMissHandler(benchmark::State& state) {
  for (auto _ : state) {
    // Without this, rounds after the first would be answered from the memo and the benchmark would
    // time hits.
    E().console.forgetBrowse();
    benchmark::DoNotOptimize(Serve("handleNetworksBrowse", "/v1/networks/browse"));
  }
}
void BM_BrowseMissStore(benchmark::State& state) {
  auto& st = *E().store;
  for (auto _ : state) {
    // These five calls stand for the work behind a miss. Apart from Browse, which is limited to 30
    // days, they take no filter and return data for all networks, so their cost grows with the
    // whole store.
    auto rows = st.Browse("asn", 30, kNow);
    if (!rows) std::abort();
    auto settings = st.NetworkSettings();
    auto contacts = st.NetworkContacts();
    auto sent = st.OwnerReportsByNetwork();
    auto responses = st.ResponsesByNetwork();
    benchmark::DoNotOptimize(rows->size() + (settings ? settings->size() : 0) +
                             (contacts ? contacts->size() : 0) + (sent ? sent->size() : 0) +
                             (responses ? responses->size() : 0));
  }
}
void BM_BrowseHitHandler(benchmark::State& state) {
  // Fills the memo before timing starts, so that the first round is a hit too, even if a miss
  // benchmark has just cleared it.
  Serve("handleNetworksBrowse", "/v1/networks/browse");
  for (auto _ : state)
    benchmark::DoNotOptimize(Serve("handleNetworksBrowse", "/v1/networks/browse"));
}
// A miss's peak memory above what the process held before it.
void BM_BrowseMissMemory(benchmark::State& state) {
  long kib = 0;
  for (auto _ : state) {
    // The outer function serves one miss, clears the memo and returns the function to be measured,
    // which then misses again. Buffers and caches that a first request sets up are thus in place
    // beforehand and do not count towards the miss.
    kib = bench::ChildGrowthKiB([] {
      E().console.forgetBrowse();
      Serve("handleNetworksBrowse", "/v1/networks/browse");
      E().console.forgetBrowse();
      return std::function<bool()>(
          [] { return Serve("handleNetworksBrowse", "/v1/networks/browse") > 0; });
    });
  }
  state.counters["miss_peak_KiB"] = static_cast<double>(kib);
}
BENCHMARK(BM_BrowseMissHandler)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BrowseMissStore)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BrowseHitHandler);
// One round is enough: kib is overwritten in each round, and the result is the counter rather than
// the time.
BENCHMARK(BM_BrowseMissMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_OwnerHandler(benchmark::State& state) {
  const std::string asn = std::to_string(kOwner);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        Serve("handleNetworkOwner", "/v1/networks/" + asn + "/owner", {{"asn", asn}}));
}
void BM_OwnerStore(benchmark::State& state) {
  auto& st = *E().store;
  for (auto _ : state) {
    auto setting = st.NetworkSetting(kOwner);
    auto contact = st.NetworkContact(kOwner);
    if (contact && *contact) benchmark::DoNotOptimize(st.DeskIsFailing((*contact)->Email, kNow));
    auto today = st.OwnerReportsSent(kOwner, kNow.UTC().Truncate(mw::timeutil::kHour * 24));
    auto recent = st.OwnerReports(kOwner, 20);
    std::vector<uint64_t> ids;
    if (recent)
      for (const auto& r : *recent) ids.push_back(r.ID);
    auto sums = st.ReplySummaries(ids);
    // This and ResponsesByNetwork cover all networks although one is shown. They weigh on the
    // owner record's time regardless of how few reports the network has.
    auto by = st.OwnerReportsByNetwork();
    mw::store::ReplyFilter rf;
    rf.ASN = kOwner;
    rf.Limit = 30;
    auto replies = st.Replies(rf);
    auto kinds = st.ReplyKindsByASN(kOwner);
    auto responses = st.ResponsesByNetwork();
    auto blocks = st.BlockContacts(kOwner);
    if (!blocks || blocks->empty()) std::abort();
    benchmark::DoNotOptimize((setting ? 1 : 0) + (today ? *today : 0) + (sums ? sums->size() : 0) +
                             (by ? by->size() : 0) + (replies ? replies->size() : 0) +
                             (kinds ? kinds->size() : 0) + (responses ? responses->size() : 0) +
                             blocks->size());
  }
}
BENCHMARK(BM_OwnerHandler)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OwnerStore)->Unit(benchmark::kMillisecond);

// A route without path values, served as a GET.
void BM_Route(benchmark::State& state, const char* handler, const char* target) {
  for (auto _ : state) benchmark::DoNotOptimize(Serve(handler, target));
}
void BM_OwnerNetworksStore(benchmark::State& state) {
  auto& st = *E().store;
  for (auto _ : state) {
    // No condition is given, so all 1,000 settings come back; kOwner's is one of them, not an
    // extra row.
    auto settings = st.queryNetworkSettings("ORDER BY asn", {});
    if (!settings) std::abort();
    auto by = st.OwnerReportsByNetwork();
    benchmark::DoNotOptimize(settings->size() + (by ? by->size() : 0));
  }
}
BENCHMARK_CAPTURE(BM_Route, OwnerNetworksHandler, "handleOwnerNetworks", "/v1/owner-reports/networks")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OwnerNetworksStore)->Unit(benchmark::kMillisecond);

void BM_FailingStore(benchmark::State& state) {
  auto& st = *E().store;
  for (auto _ : state) {
    auto desks = st.FailingDesks(kNow);
    if (!desks || desks->size() != kFailing) std::abort();
    std::set<uint32_t> asns;
    size_t n = 0;
    for (const auto& d : *desks) {
      for (uint32_t asn : d.ASNs) {
        // A desk can list several networks and networks can recur between desks, so the set keeps
        // it to one name lookup per network.
        if (asns.insert(asn).second) n += st.NetworkName(asn).size();
      }
    }
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK_CAPTURE(BM_Route, FailingHandler, "handleFailingDesks", "/v1/owner-reports/failing")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FailingStore)->Unit(benchmark::kMillisecond);

// The configuration tree the settings page writes: 100 declarations over the
// shipped library, a controller.yaml with mail, a signer and reports on.
struct Tree {
  // dir must stay declared before path, which is computed from it while the members are
  // initialized in order.
  fs::path dir = bench::fleet_fixture::Setup(100);
  std::string path = mw::config::ControllerPath(dir.string());
  std::shared_ptr<const mw::config::Fleet> live;
  mw::api::Server console;

  Tree() {
    // Must be written before loadTree reads it. The quotes around 'on' keep it a string, as YAML
    // 1.1 reads a bare on as a boolean.
    bench::WriteFile(dir / "controller.yaml",
                     "level: standard\n"
                     "agent_state: test\n"
                     "packs: [openssh]\n"
                     "sync_every: 30s\n"
                     "mail: {smtp: 'mail.example.org:587', from: moat@example.org}\n"
                     "reporter: {org: Example Hosting, contact: abuse@example.org, domain: "
                     "example.org}\n"
                     "owner_reports: {enabled: 'on', default: 'on', every: 30s, delay: 15m}\n");
    loadTree();
    console.configDir = dir.string();
    // Shares the read benchmarks' store. Calling E() here also means Env is finished before Tree
    // is, so at exit it is destroyed after Tree and the pointer stays valid.
    console.store = E().store.get();
    console.now = [] { return kNow; };
    // Hands out a shared pointer, so a request that took the old tree keeps it alive while reload
    // replaces live.
    console.fleet = [this] { return live; };
    // Runs within the PATCH, so loading the whole tree is part of the handler's time. A failed
    // load aborts inside loadTree, which is why the status returned here is a plain success.
    console.reload = [this]() -> mw::Status {
      loadTree();
      return {};
    };
  }
  void loadTree() {
    auto f = mw::config::Load(dir.string());
    must(f, "load");
    live = std::move(*f);
  }
};

Tree& T() {
  static Tree tree;
  return tree;
}

// Each round changes the daily limit, so every write is a real change.
int64_t Limit(int round) { return 150 + 10 * (round % 2); }

void BM_PatchHandler(benchmark::State& state) {
  int round = 0;
  for (auto _ : state) {
    // Rounds send 150, 160, 150 and so on, as a body such as {"daily_limit":150}.
    benchmark::DoNotOptimize(
        ServeOn(T().console, "handleOwnerReportsSet", "PATCH", "/v1/owner-reports",
                "{\"daily_limit\":" + std::to_string(Limit(round++)) + "}"));
  }
}
void BM_PatchDirect(benchmark::State& state) {
  auto& t = T();
  int round = 0;
  for (auto _ : state) {
    auto previous = mw::files::ReadFile(t.path);
    must(previous, "read");
    mw::config::ControllerPatch patch;
    // Starts from the loaded settings and changes the limit alone, so enabled, every and delay
    // keep their values in the patch.
    patch.OwnerReports = t.live->Controller.OwnerReports;
    patch.OwnerReports->DailyLimit = Limit(round++);
    auto next = mw::config::PatchController(t.path, *previous, patch);
    must(next, "patch");
    // Both texts are moved in, so neither may be used afterwards; the next round reads the file
    // afresh.
    auto [change, wrote] = mw::config::writeChange(t.path, std::move(*previous), std::move(*next), true);
    must(wrote, "write");
    // Does the same as the console's reload, so both sides pay for one full load. It also gives
    // the next round current settings to start its patch from.
    t.loadTree();
  }
}
// The answer alone: the settings page the PATCH sends back after its reload.
void BM_SettingsPage(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(
        ServeOn(T().console, "handleOwnerReports", "GET", "/v1/owner-reports", ""));
}
BENCHMARK(BM_PatchHandler)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PatchDirect)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SettingsPage)->Unit(benchmark::kMillisecond);

}  // namespace
