// Owner reports delivered by one pass against a plain loop that composes
// and sends the same kind of messages: 10,000 due sanctions over 500
// networks (desks set per network, limits raised), delivered to the aiosmtpd
// fixture of the mail tests over plain SMTP on loopback. The two sides run in
// turns, several rounds. Read "vs_plain" (the pass's time over the loop's;
// the target is at most 1.5) and "store_share" (the part of the pass that is
// neither composing nor SMTP: the store, the desk look-ups and the texts'
// queries, measured by a pass whose delivery does nothing, less the loop's
// composing alone).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "contacts/contacts.h"
#include "mail/mail.h"
#include "mail/mail_testing.h"
#include "ownerreport/ownerreport.h"
#include "store/store.h"
#include "xarf/xarf.h"

namespace {

using namespace mw;
using Clock = std::chrono::steady_clock;
using timeutil::Time;

// The counts give 500 * 20 = 10,000 bans, the number passSeconds insists on seeing sent.
constexpr int kNetworks = 500;
constexpr int kPerNetwork = 20;
constexpr int kRounds = 3;
// A fixed clock for both sides: the bans' start and end, the pass and the mail dates hang on it,
// so the bans are running whatever the real date is.
const Time kNow = Time::Date(2026, 12, 8, 14, 0, 0, 0);

std::string addressOf(int net, int i) {
  return "10." + std::to_string(net / 200) + "." + std::to_string(net % 200) + "." +
         std::to_string(i + 1) + "/32";
}

// What both sides share. The resolver holds a plain pointer to the store, and the store's Resolve
// hook holds one to the World itself, so a World has to stay at the address where makeWorld built
// it.
struct World {
  std::string dir;
  std::unique_ptr<store::Store> st;
  std::map<std::string, uint32_t> origins;
  contacts::Resolver resolver;
  std::shared_ptr<config::Fleet> fleet;
  std::unique_ptr<mail::testing::SMTPFixture> smtp;
  std::vector<store::Sanction> bans;
};

std::unique_ptr<World> makeWorld() {
  auto w = std::make_unique<World>();
  w->dir = mail::testing::TempDir("ownerreport-bench");
  auto s = store::Store::Open(w->dir + "/controller.db");
  if (!s) std::abort();
  w->st = std::move(*s);
  (void)w->st->db().Exec(
      "INSERT INTO agents (hostname, credential_hash, enrolled_at) VALUES ('web1', 'h', 1)");
  // The hook captures the heap object, not the local unique_ptr, so it still works after w is
  // returned. It reads origins at call time, which lets the map be filled further down.
  World* wp = w.get();
  w->st->Resolve = [wp](std::string_view v) -> std::optional<store::Origin> {
    auto it = wp->origins.find(std::string(v));
    if (it == wp->origins.end()) return std::nullopt;
    return store::Origin{.Country = "NL", .ASN = it->second, .ASName = "Example ISP"};
  };
  std::vector<store::Sanction> batch;
  uint64_t id = 0;
  for (int n = 0; n < kNetworks; ++n) {
    // The same number goes into the network's setting and into the origin of its addresses; that
    // match ties a ban to its desk. The numbers run from 64500 to 64999.
    uint32_t asn = 64500 + n;
    (void)w->st->SetNetworkSetting(
        {.ASN = asn, .Contact = "desk@isp" + std::to_string(n) + ".example", .UpdatedAt = kNow});
    for (int i = 0; i < kPerNetwork; ++i) {
      store::Sanction b;
      // Counts on across networks, from 1 to 10,000, so that no two bans of web1 share an agent
      // id.
      b.AgentID = ++id;
      b.Value = addressOf(n, i);
      b.Rule = "ssh-auth";
      b.Threshold = "5/1m";
      b.Start = kNow.Add(-timeutil::kHour);
      b.End = kNow.Add(timeutil::kHour);
      b.Enforced = true;
      b.State = "active";
      b.Hits = 12;
      b.Ports = {22};
      for (int l = 0; l < 3; ++l) {
        // Dropping the last three characters cuts off "/32", as a log line names the bare address.
        b.Evidence.push_back({b.Start, "sshd[811]: Failed password for root from " +
                                           b.Value.substr(0, b.Value.size() - 3) + " port 51234",
                              {{"src_port", "51234"}}});
      }
      // Entered before the batch is recorded, so an origin asked for during Record is already
      // there.
      w->origins[b.Value] = asn;
      batch.push_back(b);
      if (batch.size() == 500) {
        if (!w->st->Record("web1", batch, kNow)) std::abort();
        batch.clear();
      }
    }
  }
  // With the present counts the last batch is exactly full and nothing is left here; this catches
  // the rest when the counts are changed to a total that 500 does not divide.
  if (!batch.empty() && !w->st->Record("web1", batch, kNow)) std::abort();
  // The loop works from bans read back from the store, with their evidence added next, and not
  // from the structs built above.
  auto all = w->st->EnforcedAfter(0, kNetworks * kPerNetwork);
  w->bans = *all;
  (void)w->st->WithEvidence(w->bans);
  w->resolver.Store = w->st.get();
  w->resolver.Now = [] { return kNow; };
  w->fleet = std::make_shared<config::Fleet>();
  // No delay, and both limits far above the 10,000 reports and the 20 per network: a ban held back
  // by any of them would make the count check in passSeconds abort.
  auto& o = w->fleet->Controller.OwnerReports;
  o.Enabled = "on";
  o.Default = "on";
  o.Delay = "0";
  o.DailyLimit = 1'000'000;
  o.PerNetwork = 1'000'000;
  w->fleet->Controller.Reporter = {"Example Hosting", "abuse@example.org", "example.org"};
  std::string why;
  w->smtp = mail::testing::SMTPFixture::Start(MOAT_SMTP_FIXTURE, why);
  if (!w->smtp) {
    fprintf(stderr, "%s\n", why.c_str());
    std::abort();
  }
  return w;
}

// Used by both sides, so their documents carry the same reporter, category and time. Only the
// number of evidence lines is the caller's choice.
xarf::Context contextOf(const World& w, int lines, const Time& now) {
  xarf::Context c;
  c.Who = w.fleet->Controller.Reporter;
  c.Category = [](std::string_view) { return std::string("ssh"); };
  c.Lines = lines;
  c.Now = now;
  return c;
}

mail::Settings settingsOf(const World& w, const std::vector<std::string>& to) {
  mail::Settings s;
  s.Host = w.smtp->Addr("plain");
  s.Security = "none";
  s.From = "abuse@example.org";
  s.To = to;
  return s;
}

// One pass over every ban; deliver none when dry.
double passSeconds(World& w, bool dry) {
  (void)w.st->db().Exec("DELETE FROM owner_reports");
  (void)w.st->SetMeta("owner_reports_cursor", "0");
  // A new Sender for each pass, after the sent reports and the cursor were reset, so every round
  // has all the bans to report again.
  ownerreport::Sender s;
  s.Store = w.st.get();
  s.Contacts = &w.resolver;
  s.Fleet = [&w] { return std::shared_ptr<const config::Fleet>(w.fleet); };
  s.Now = [] { return kNow; };
  s.Context = [&w](int lines, const Time& now) { return contextOf(w, lines, now); };
  s.SMTP = [&w](const std::vector<std::string>& to) { return settingsOf(w, to); };
  if (dry) {
    // Reports success without sending, so the pass still books each report as sent and meets the
    // same count check as a real one.
    s.Deliver = [](const mail::Settings&, std::string_view) -> Status { return {}; };
  }
  auto t0 = Clock::now();
  s.Pass(Context());
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  // Runs after the time is taken, so the query is not measured. A pass that sent too few would
  // look fast; it aborts instead of giving a figure.
  auto sent = w.st->OwnerReportsSent(0, kNow.Add(-timeutil::kHour));
  if (!sent || *sent != kNetworks * kPerNetwork) {
    fprintf(stderr, "the pass sent %lld\n", sent ? static_cast<long long>(*sent) : -1LL);
    std::abort();
  }
  return secs;
}

// The same messages composed and sent in a loop: the texts rendered, the
// document made and attached, each message sent; or only composed.
double loopSeconds(World& w, bool send) {
  auto t0 = Clock::now();
  for (const store::Sanction& b : w.bans) {
    xarf::Context c = contextOf(w, 3, kNow);
    auto doc = xarf::Report(c, {b});
    ownerreport::Values v =
        ownerreport::Vars(c.Who, b, &*doc, {}, 3, true, {}, "", "");
    // The id is read from the finished document, so the subject, the header and the attachment
    // name the same report.
    std::string report_id = xarf::Text(*doc, "report_id");
    std::string subject = ownerreport::Subject(ownerreport::DefaultSubject, v, report_id);
    std::string body = ownerreport::Render(ownerreport::DefaultTemplate, v);
    mail::Settings s = settingsOf(w, {"desk@isp.example"});
    mail::Headers h{{"X-ARF", "PLAIN"},
                    {"X-XARF", "PLAIN"},
                    {"X-Moatwarden", "owner-report"},
                    {"Reply-To", s.From},
                    {"Message-ID", mail::messageID(s.From, kNow)},
                    {"X-Moatwarden-Report", report_id}};
    std::string m = mail::Compose(s, subject, body, h,
                                  {{"xarf.json", "application/json", xarf::Encode(*doc)}}, kNow);
    // With send false only this step is skipped; the message above is composed in full, which is
    // the part taken off the dry pass.
    if (send && !mail::SendMessage(s, m)) std::abort();
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_PassVsPlainLoop(benchmark::State& state) {
  auto w = makeWorld();
  double pass = 0, plain = 0, dry = 0, compose = 0;
  for (auto _ : state) {
    for (int r = 0; r < kRounds; ++r) {
      // Cleared before each of the two sending turns, so that neither side starts with the other's
      // messages; the dry turns send nothing.
      w->smtp->Clear();
      pass += passSeconds(*w, false);
      w->smtp->Clear();
      plain += loopSeconds(*w, true);
      dry += passSeconds(*w, true);
      compose += loopSeconds(*w, false);
    }
  }
  state.counters["pass_s"] = pass / kRounds;
  state.counters["plain_s"] = plain / kRounds;
  // A ratio of the summed times, not a mean of each round's ratio: 36 s against 30 s gives 1.2.
  state.counters["vs_plain"] = pass / plain;
  // All three sums cover the same rounds, so kRounds cancels out: dry 15 s, compose 9 s and pass
  // 36 s give 6 / 36, about 0.17.
  state.counters["store_share"] = (dry - compose) / pass;
  state.counters["reports_per_s"] = kNetworks * kPerNetwork * kRounds / pass;
  std::filesystem::remove_all(w->dir);
}
// One iteration already holds all the rounds, and the means divide by kRounds alone, so a higher
// count here would inflate them. The benchmark's own time covers all four turns; the counters are
// the result.
BENCHMARK(BM_PassVsPlainLoop)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
