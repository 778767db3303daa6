// The mailbox poller read to the end of a dovecot folder against a plain
// loop: 10,000 messages (and 1,000 for the memory comparison) of desk
// replies, acknowledgements and DSNs, 2% of them 5 to 30 MiB (a short text
// and a base64 attachment). The plain loop makes the same fetches (UID
// SEARCH, UID FETCH of the first 16 MiB in batches of 200) and per message
// one GMime parse, one raw SQLite insert and one UID STORE. Each side runs
// in a forked child over its own store, so that its peak resident memory
// above what it held before the work is its own. Read "vs_plain" (target at
// most 2), "peak_mib" (at most 128) and "peak_vs_1000" (at most 1.1).
#include <benchmark/benchmark.h>
#include <gmime/gmime.h>
#include <sqlite3.h>

#include <chrono>
#include <map>
#include <filesystem>
#include <random>

#include "bounces/dovecot_testing.h"
#include "bounces/imap.h"
#include "bounces/poller.h"
#include "memory_probe.h"
#include "store/store.h"

namespace {

using namespace mw;
using Clock = std::chrono::steady_clock;

// The remainder of i by 3 picks the kind, so the three kinds come in equal shares, and i in the
// Message-ID keeps each one distinct. For example, 4 % 3 = 1 gives the acknowledgement with
// Ticket#100004, and i = 5 gives a DSN for desk5.
std::string reply(int i) {
  std::string id = "<m" + std::to_string(i) + "@isp.example>";
  switch (i % 3) {
    case 0:
      return "From: Jane Doe <jane@isp.example>\r\nSubject: Re: Abuse report about 203.0.113." +
             std::to_string(i % 250) + "\r\nMessage-ID: " + id +
             "\r\nContent-Type: multipart/alternative; boundary=alt\r\n\r\n--alt\r\n"
             "Content-Type: text/plain; charset=utf-8\r\n\r\nThanks, we suspended the customer.\r\n\r\n"
             "On Tue, 8 Dec 2026 at 14:03 UTC, abuse@example.org wrote:\r\n> Source IP: 203.0.113.7\r\n"
             "--alt\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>Thanks, we <b>suspended</b> the "
             "customer.</p><blockquote>Source IP: 203.0.113.7</blockquote>\r\n--alt--\r\n";
    case 1:
      return "From: noreply@helpdesk.isp.example\r\nSubject: [Ticket#" + std::to_string(100000 + i) +
             "] received\r\nAuto-Submitted: auto-replied\r\nMessage-ID: " + id +
             "\r\n\r\nThank you for your report. This is an automated response.\r\n";
    default:
      return "From: MAILER-DAEMON@mx.isp.example\r\nSubject: Undelivered Mail Returned to Sender\r\n"
             "Message-ID: " + id +
             "\r\nContent-Type: multipart/report; report-type=delivery-status; boundary=b\r\n\r\n"
             "--b\r\nContent-Type: text/plain\r\n\r\nYour message could not be delivered.\r\n"
             "--b\r\nContent-Type: message/delivery-status\r\n\r\nReporting-MTA: dns; mx.isp.example\r\n\r\n"
             "Final-Recipient: rfc822; desk" + std::to_string(i) +
             "@isp.example\r\nAction: failed\r\nStatus: 5.1.1\r\nDiagnostic-Code: smtp; 550 5.1.1 "
             "user unknown\r\n\r\n--b\r\nContent-Type: text/rfc822-headers\r\n\r\nMessage-ID: <r" +
             std::to_string(i) + "@example.org>\r\nX-Moatwarden: owner-report\r\n\r\n--b--\r\n";
  }
}

// Seeding the generator with i makes the same call give the same bytes in each run. mib counts the
// bytes before encoding; base64 and line ends add about 37%, so 5 gives roughly 6.8 MiB of text
// and 15 already passes the 16 MiB fetch limit.
std::string big(size_t mib, int i) {
  std::mt19937 rng(static_cast<unsigned>(i));
  std::string data(mib << 20, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  static const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string enc;
  enc.reserve(data.size() / 3 * 4 + data.size() / 57 * 2 + 8);
  for (size_t k = 0; k + 3 <= data.size(); k += 3) {
    // The casts to uint8_t matter where char is signed: a negative byte would otherwise spread its
    // sign bits over the whole group. Bytes 77, 97, 110 give the indexes 19, 22, 5, 46, written as
    // TWFu.
    uint32_t n = (uint8_t(data[k]) << 16) | (uint8_t(data[k + 1]) << 8) | uint8_t(data[k + 2]);
    enc += b64[n >> 18];
    enc += b64[(n >> 12) & 63];
    enc += b64[(n >> 6) & 63];
    enc += b64[n & 63];
    // The group starting at offset 54 is the 19th of its line, so each full line has 19 * 4 = 76
    // characters, the longest MIME allows for base64.
    if (k % 57 == 54) enc += "\r\n";
  }
  return "From: noc@isp.example\r\nSubject: logs for your report\r\nMessage-ID: <big" + std::to_string(i) +
         "@isp.example>\r\nContent-Type: multipart/mixed; boundary=z\r\n\r\n--z\r\nContent-Type: text/plain\r\n\r\n"
         "Our logs attached.\r\n--z\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; "
         "filename=logs.bin\r\nContent-Transfer-Encoding: base64\r\n\r\n" + enc + "\r\n--z--\r\n";
}

// Seeds count messages into folder; every 50th is big (5 to 30 MiB, the
// six sizes written once and linked under new names).
void seed(bounces::testing::Dovecot& d, const std::string& folder, int count) {
  d.MakeFolder(folder);
  std::map<size_t, std::string> bigs;
  for (int i = 0; i < count; ++i) {
    if (i % 50 == 49) {
      // i = 49 gives 0 and i = 299 gives 5; i = 349 comes back to 0 and links to the file already
      // written. In 10,000 messages that makes 200 big ones from six files.
      size_t which = (i / 50) % 6;
      if (!bigs.count(which)) {
        bigs[which] = d.Seed(folder, big(5 + 5 * which, static_cast<int>(which)), true);
        continue;
      }
      // A hard link adds a message without using more disk for its body. The name carries i to
      // stay unique in the folder, and the link has the same Message-ID as its source.
      std::filesystem::create_hard_link(
          bigs[which], d.Maildir(folder) + "/cur/" + std::to_string(1797000000 + i) + ".L" +
                           std::to_string(i) + ".test:2,S");
      continue;
    }
    d.Seed(folder, reply(i));
  }
}

// Crosses the pipe as raw bytes, so it must stay trivially copyable: no strings, no pointers.
struct Figures {
  double seconds = 0;
  long grownKiB = 0;
  int64_t handled = 0;
};

// setup runs in the child and returns the work to measure, so what setup allocates counts in the
// base and its time is not counted. The parent never runs either, which leaves the static
// variables inside them untouched for the next call.
Figures inChild(const std::function<std::function<int64_t()>()>& setup) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    auto work = setup();
    // Gives freed heap pages back first; the work could otherwise reuse them without any growth
    // showing. The peak is then reset before the base is read, so that the peak read later belongs
    // to the work.
    malloc_trim(0);
    bench::ResetPeak();
    long base = bench::StatusKiB("VmRSS:");
    auto t0 = Clock::now();
    int64_t n = work();
    // Braced initialisers are evaluated from left to right, so the time is taken before the peak
    // memory is read.
    Figures f{std::chrono::duration<double>(Clock::now() - t0).count(), bench::StatusKiB("VmHWM:") - base, n};
    (void)!write(fds[1], &f, sizeof f);
    // Skips the exit handlers, static destructors and stdio flushing that the child inherited from
    // the parent.
    _exit(0);
  }
  // With the parent's copy of the write end closed, the read below ends even if the child dies
  // without writing; the figures then stay zero.
  close(fds[1]);
  Figures f;
  (void)!read(fds[0], &f, sizeof f);
  close(fds[0]);
  int st;
  waitpid(pid, &st, 0);
  return f;
}

// The user, password and folder are the ones the plain loop uses, so both sides read the same
// messages.
bounces::Mailbox mailboxOf(const bounces::testing::Dovecot& d, const std::string& folder) {
  bounces::Mailbox m;
  m.IMAP = d.TLSAddr();
  m.User = bounces::testing::Dovecot::User();
  m.Password = bounces::testing::Dovecot::Password();
  m.Folder = folder;
  m.Read = true;
  m.Self = {"abuse@example.org"};
  return m;
}

Figures pollerRun(const bounces::testing::Dovecot& d, const std::string& folder, const std::string& dir) {
  return inChild([&]() -> std::function<int64_t()> {
    // The returned function outlives this one and captures nothing, so all it uses has to be
    // static.
    static std::unique_ptr<store::Store> st;
    st = std::move(*store::Store::Open(dir + "/poller.db"));
    static bounces::Poller p;
    static bounces::Mailbox m;
    m = mailboxOf(d, folder);
    static bounces::Dialer dl;
    dl.CAFile = d.ca().ca_file;
    p.Store = st.get();
    p.Settings = [] { return m; };
    p.Open = [](const Context& ctx, const bounces::Mailbox& mb) { return bounces::OpenIMAP(ctx, mb, dl); };
    return [] {
      auto src = p.Open({}, m);
      if (!src) std::abort();
      int64_t n = 0;
      while (true) {
        auto c = p.pollWith({}, **src, m);
        if (!c) std::abort();
        // Read after the pass, despite its name: the stored position once pollWith is done. Two
        // equal positions in a row mean that the pass moved nothing, so the timed work includes
        // one last pass at the end of the folder.
        std::string before = *st->Meta("mailbox.uid");
        n += c->Replies + c->Bounces;
        static std::string last;
        if (before == last) break;
        last = before;
      }
      (void)(*src)->Close();
      return n;
    };
  });
}

Figures plainRun(const bounces::testing::Dovecot& d, const std::string& folder, const std::string& dir) {
  return inChild([&]() -> std::function<int64_t()> {
    g_mime_init();
    static sqlite3* db = nullptr;
    sqlite3_open((dir + "/plain.db").c_str(), &db);
    // With WAL and synchronous=NORMAL a commit does not wait for a disk sync, which matters
    // because each insert below is a transaction of its own.
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; CREATE TABLE IF NOT EXISTS m (uid INTEGER, subject TEXT, body BLOB)", nullptr, nullptr, nullptr);
    static bounces::imapClient::Options o;
    o.CAFile = d.ca().ca_file;
    static std::string addr = std::to_string(d.TLSPort());
    static std::string f = folder;
    return [] {
      auto c = bounces::imapClient::Dial("127.0.0.1", addr, false, o);
      if (!c) std::abort();
      (void)(*c)->Login(bounces::testing::Dovecot::User(), bounces::testing::Dovecot::Password());
      (void)(*c)->Select(f);
      sqlite3_stmt* ins = nullptr;
      sqlite3_prepare_v2(db, "INSERT INTO m VALUES (?, ?, ?)", -1, &ins, nullptr);
      // The highest UID handled so far; IMAP UIDs start at 1, so 0 selects the whole folder.
      uint32_t last = 0;
      int64_t n = 0;
      while (true) {
        auto uids = (*c)->Search("UID " + std::to_string(last + 1) + ":*");
        std::vector<uint32_t> pass;
        // In IMAP a range ending in * takes in the highest UID even when its start lies beyond it.
        // After UID 10000, a search for 10001:* still answers 10000; without this filter the loop
        // would never end.
        for (uint32_t u : *uids) if (u > last) pass.push_back(u);
        // Sorting comes before the cut to 200 so that the lowest UIDs are kept; otherwise last
        // could move past messages that were dropped.
        std::sort(pass.begin(), pass.end());
        if (pass.size() > 200) pass.resize(200);
        if (pass.empty()) break;
        std::map<uint32_t, uint64_t> sizes;
        for (const std::string& set : bounces::uidSets(pass)) sizes.merge(*(*c)->Sizes(set));
        // The same batches of at most 32 MiB as the poller.
        size_t i = 0;
        while (i < pass.size()) {
          std::vector<uint32_t> batch;
          uint64_t held = 0;
          for (; i < pass.size(); ++i) {
            uint64_t size = std::min<uint64_t>(sizes[pass[i]], bounces::kFetchBytes);
            // An empty batch takes any message, so the loop always advances. Two messages counted
            // at 16 MiB fill a batch exactly; the next one with any size breaks out with i
            // unchanged and opens the following batch.
            if (!batch.empty() && held + size > (32 << 20)) break;
            batch.push_back(pass[i]);
            held += size;
          }
          std::vector<std::pair<uint32_t, std::string>> got;
          for (const std::string& set : bounces::uidSets(batch)) {
            (void)(*c)->Fetch(set, [&](uint32_t uid, std::string body) { got.emplace_back(uid, std::move(body)); });
          }
          // Messages are handled only once Fetch has returned, because the Store below goes out on
          // the same connection.
          for (auto& [uid, raw] : got) {
            GMimeStream* s = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
            GMimeParser* parser = g_mime_parser_new_with_stream(s);
            GMimeMessage* msg = g_mime_parser_construct_message(parser, nullptr);
            // A failed parse or a missing subject is stored as an empty string, and the message
            // still counts.
            const char* subject = msg ? g_mime_message_get_subject(msg) : "";
            sqlite3_bind_int64(ins, 1, uid);
            sqlite3_bind_text(ins, 2, subject ? subject : "", -1, SQLITE_TRANSIENT);
            // Only the first 4000 bytes are kept. SQLITE_TRANSIENT makes SQLite take its own copy.
            sqlite3_bind_blob(ins, 3, raw.data(), static_cast<int>(std::min<size_t>(raw.size(), 4000)), SQLITE_TRANSIENT);
            sqlite3_step(ins);
            // A statement that has been stepped must be reset before new values can be bound to
            // it.
            sqlite3_reset(ins);
            if (msg) g_object_unref(msg);
            g_object_unref(parser);
            g_object_unref(s);
            (void)(*c)->Store(std::to_string(uid), "\\Seen");
            ++n;
            last = std::max(last, uid);
          }
        }
      }
      sqlite3_finalize(ins);
      (void)(*c)->Logout();
      return n;
    };
  });
}

void BM_MailboxToTheEnd(benchmark::State& state) {
  std::string why;
  auto d = bounces::testing::Dovecot::Start(why);
  if (!d) {
    state.SkipWithError(why.c_str());
    return;
  }
  seed(*d, "small", 1000);
  seed(*d, "large", 10000);
  std::string dir = mail::testing::TempDir("mailbox-bench");
  // Empties the directory before each run; a database left from an earlier run would let the
  // poller resume at its stored position and find nothing to do.
  auto fresh = [&](const std::string& name) {
    std::string p = dir + "/" + name;
    std::filesystem::remove_all(p);
    std::filesystem::create_directories(p);
    return p;
  };
  for (auto _ : state) {
    // Dovecot indexes each folder on its first read: not in the figures.
    (void)plainRun(*d, "small", fresh("warm"));
    (void)plainRun(*d, "large", fresh("warm"));
    Figures small = pollerRun(*d, "small", fresh("small"));
    Figures large = pollerRun(*d, "large", fresh("large"));
    Figures plain = plainRun(*d, "large", fresh("plain"));
    state.counters["poller_s"] = large.seconds;
    state.counters["plain_s"] = plain.seconds;
    state.counters["vs_plain"] = large.seconds / plain.seconds;
    state.counters["handled"] = static_cast<double>(large.handled);
    state.counters["peak_mib"] = large.grownKiB / 1024.0;
    state.counters["peak_1000_mib"] = small.grownKiB / 1024.0;
    // Shows whether memory grows with the length of the folder: 110 MiB against 100 MiB gives 1.1.
    // The casts keep the division from being cut to a whole number.
    state.counters["peak_vs_1000"] = static_cast<double>(large.grownKiB) / static_cast<double>(small.grownKiB);
    state.counters["plain_peak_mib"] = plain.grownKiB / 1024.0;
  }
  std::filesystem::remove_all(dir);
}
// One iteration already makes five full runs. Its reported time includes the warm-up runs, so the
// figures to read are the counters.
BENCHMARK(BM_MailboxToTheEnd)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
