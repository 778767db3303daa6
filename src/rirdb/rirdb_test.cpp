// The registries index: which desk a block gets, which block an address
// finds, and how builds keep, replace or fail registries; the built-in
// download against an HTTPS fixture of the registries' servers.
#include "rirdb/rirdb.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "files/gzip_testing.h"
#include "http/mux.h"
#include "http/server.h"
#include "http/testutil.h"
#include "log/log.h"
#include "log/log_testing.h"
#include "sql/sql.h"

namespace mw::rirdb {
namespace {

namespace fs = std::filesystem;
using files::testing::Gzip;

// These must equal the paths in the built-in table, as the fake servers find a dump by its full
// URL.
constexpr std::string_view kRole = "/ripe/dbase/split/ripe.db.role.gz";
constexpr std::string_view kOrg = "/ripe/dbase/split/ripe.db.organisation.gz";
constexpr std::string_view kInetnum = "/ripe/dbase/split/ripe.db.inetnum.gz";
constexpr std::string_view kInet6num = "/ripe/dbase/split/ripe.db.inet6num.gz";
constexpr std::string_view kAfrinic = "/pub/dbase/afrinic.db.gz";

// Of these objects five give a contact: AB1, ORGABUSE, ADM, TECH and the irt. NOMAIL has no
// mailbox, TWO has two addresses in one value and SPACE has a blank inside. Handles are upper case
// here and partly lower case where they are referred to, which tests the folding.
const char* kRoles = R"(% RIPE dump
role: Example Abuse
nic-hdl: AB1-RIPE
abuse-mailbox: Abuse@Example.NET

role: Org Abuse
nic-hdl: ORGABUSE-RIPE
abuse-mailbox: org-abuse@example.org

role: Silent
nic-hdl: NOMAIL-RIPE

role: Admins
nic-hdl: ADM-RIPE
abuse-mailbox: admin@example.com

role: Techs
nic-hdl: TECH-RIPE
abuse-mailbox: tech@example.com

role: Two in one
nic-hdl: TWO-RIPE
abuse-mailbox: a@b.example, c@d.example

role: Spaced
nic-hdl: SPACE-RIPE
abuse-mailbox: abuse @example.com

irt: IRT-EXAMPLE
abuse-mailbox: irt@example.net
)";

const char* kOrgs = R"(organisation: ORG-EX1-RIPE
org-name: Example
abuse-c: orgabuse-ripe
)";

// The first five blocks are indexed. The next two name contacts without a usable mailbox, one
// range runs backwards and the last is written as a prefix, so those four get no row.
const char* kInetnums = R"(inetnum: 192.0.2.0 - 192.0.2.255
abuse-c: ab1-ripe

inetnum: 198.51.100.0 - 198.51.100.255
abuse-c: NOMAIL-RIPE
org: org-ex1-ripe

inetnum: 203.0.113.0 - 203.0.113.127
admin-c: ADM-RIPE
tech-c: TECH-RIPE

inetnum: 203.0.113.128 - 203.0.113.255
tech-c: TECH-RIPE

inetnum: 100.64.0.0 - 100.64.0.255
mnt-irt: irt-example

inetnum: 100.65.0.0 - 100.65.0.255
abuse-c: TWO-RIPE

inetnum: 100.65.1.0 - 100.65.1.255
abuse-c: SPACE-RIPE

inetnum: 100.66.0.9 - 100.66.0.1
abuse-c: AB1-RIPE

inetnum: 100.67.0.0/24
abuse-c: AB1-RIPE
)";

// The first block has host bits set and is still accepted; the second has a length above 128 and
// is dropped. With the five IPv4 blocks this makes six rows for ripe.
const char* kInet6nums = R"(inet6num: 2001:db8:1234::1/48
abuse-c: AB1-RIPE

inet6num: 2001:db8:bad::/200
abuse-c: AB1-RIPE
)";

// The AFRINIC dump: nested blocks, then a run of single addresses that
// hides a wide block below it.
std::string afrinicDump(int singles) {
  std::string s = R"(role: Afr Abuse
nic-hdl: AFR1-AFRINIC
abuse-mailbox: big@afr.example

role: Mid
nic-hdl: MID-AFRINIC
abuse-mailbox: mid@afr.example

role: Small
nic-hdl: SMALL-AFRINIC
abuse-mailbox: small@afr.example

inetnum: 10.0.0.0 - 10.255.255.255
abuse-c: AFR1-AFRINIC

inetnum: 10.1.0.0 - 10.1.255.255
abuse-c: MID-AFRINIC

inetnum: 10.1.0.0 - 10.1.0.255
abuse-c: SMALL-AFRINIC

inetnum: 11.0.0.0 - 11.0.255.255
abuse-c: AFR1-AFRINIC
)";
  for (int i = 1; i <= singles; ++i) {
    // The leading line break makes the blank line that separates two objects.
    s += "\ninetnum: 11.0.0." + std::to_string(i) + " - 11.0.0." + std::to_string(i) +
         "\nabuse-c: SMALL-AFRINIC\n";
  }
  return s;
}

// What the fake servers hold: per path its bytes and tag; an error to
// answer instead when set.
struct File {
  std::string bytes;
  std::string tag;
  std::string err;
};

// Runs real builds in a temporary directory with a fake fetch and a settable clock. Tests change
// the dumps through Put and Break, build, and then read the result through Desk, Status and the
// log text. hold_ with its two latches can stop a build inside its first fetch, so that a test can
// act while it runs.
class BuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it must be an array and not a literal.
    char tmpl[] = "/tmp/rirdb_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Not created here: the first build has to make the directory itself.
    db_.Dir = root_ + "/registries";
    db_.Log = &log_;
    db_.RIPEServer = "https://ripe.test";
    db_.AFRINICServer = "https://afrinic.test";
    db_.Now = [this] { return timeutil::Time::Unix(now_.load()); };
    db_.Fetch = [this](const Context&, const std::string& url, const std::string& etag) -> Result<Fetched> {
      std::unique_lock l(mu_);
      asked_.push_back(url);
      // Copied under the lock, so that the wait below doesn't hold mu_ and the reader doesn't
      // depend on files_.
      File f = files_[url];
      l.unlock();
      // exchange lets just one fetch stop here; the later ones of the same build run through.
      if (hold_.exchange(false)) {
        entered_.count_down();
        release_.wait();
      }
      // Looked at before the tag, so a broken dump fails even when the held copy is current.
      if (!f.err.empty()) return Fail(f.err);
      // Without a held tag the dump is always sent, as by a server that gets no If-None-Match.
      if (!etag.empty() && etag == f.tag) return Fetched{nullptr, etag, true};
      auto data = std::make_shared<std::string>(f.bytes);
      // The read position is shared, so copies of the reader continue one another instead of
      // starting over.
      auto at = std::make_shared<size_t>(0);
      BodyReader body = [data, at](char* buf, size_t n) -> Result<size_t> {
        // Becomes 0 once everything has been handed out, which tells the caller that the body has
        // ended.
        size_t k = std::min(n, data->size() - *at);
        std::memcpy(buf, data->data() + *at, k);
        *at += k;
        return k;
      };
      return Fetched{body, f.tag, false};
    };
    Put(kRole, kRoles);
    Put(kOrg, kOrgs);
    Put(kInetnum, kInetnums);
    Put(kInet6num, kInet6nums);
    Put(kAfrinic, afrinicDump(64));
  }
  void TearDown() override { fs::remove_all(root_); }

  // Replaces the whole entry, so an earlier Break is undone. A new text needs a new tag as well:
  // with the old one the fake answers that nothing changed.
  void Put(std::string_view path, std::string_view text, std::string tag = "v1") {
    std::string server = path == kAfrinic ? db_.AFRINICServer : db_.RIPEServer;
    std::lock_guard l(mu_);
    files_[server + std::string(path)] = File{Gzip(text), std::move(tag), ""};
  }
  // Keeps bytes and tag and only sets the error.
  void Break(std::string_view path, std::string err) {
    std::string server = path == kAfrinic ? db_.AFRINICServer : db_.RIPEServer;
    std::lock_guard l(mu_);
    files_[server + std::string(path)].err = std::move(err);
  }
  // Names() is sorted, so afrinic is built first and its error comes first in joined messages.
  Status BuildAll(bool force = false) { return db_.Build({}, Names(), force); }
  // The text must be a valid address, since the parse result is used unchecked.
  std::string Desk(std::string_view addr) {
    auto b = db_.LookupBlock(*net::ParseAddr(addr));
    return b ? b->Email + " " + b->Source : "none";
  }

  std::string root_;
  // Atomic because some tests build on another thread, where the clock is read.
  std::atomic<int64_t> now_{1'800'000'000};
  std::shared_ptr<log::testing::CaptureSink> sink_ = std::make_shared<log::testing::CaptureSink>();
  log::Logger log_{std::make_shared<log::Output>(sink_)};
  // Declared after log_, so it is destroyed first and its Log pointer doesn't outlive the logger.
  DB db_;
  std::mutex mu_;
  std::map<std::string, File> files_;
  std::vector<std::string> asked_;
  std::atomic<bool> hold_{false};
  // A latch can't be reset, so a test can hold one build only.
  std::latch entered_{1}, release_{1};
};

TEST_F(BuildTest, EachBlockGetsItsDesk) {
  ASSERT_TRUE(BuildAll()) << db_.LastErr();
  struct Case {
    std::string addr, want;
  } cases[] = {
      {"192.0.2.10", "abuse@example.net ripe"},             // abuse-c, handle in any case
      {"198.51.100.1", "org-abuse@example.org ripe"},       // abuse-c without a desk, then org
      {"203.0.113.5", "admin@example.com ripe"},            // admin-c before tech-c
      {"203.0.113.200", "tech@example.com ripe"},
      {"100.64.0.1", "irt@example.net ripe"},               // mnt-irt, by the irt's own name
      {"100.65.0.1", "none"},                               // two desks in one mailbox
      {"100.65.1.1", "none"},                               // a space in the mailbox
      {"100.66.0.5", "none"},                               // a range ending below its start
      {"100.67.0.1", "none"},                               // inetnum as address/length
      {"::ffff:192.0.2.10", "abuse@example.net ripe"},     // mapped IPv4
      {"2001:db8:1234:ffff::1", "abuse@example.net ripe"},  // inet6num with host bits
      {"2001:db8:1235::1", "none"},
      {"10.1.0.5", "small@afr.example afrinic"},            // same start: the narrower
      {"10.1.1.5", "mid@afr.example afrinic"},              // nested: the later start
      {"10.2.0.1", "big@afr.example afrinic"},
      {"11.0.0.7", "small@afr.example afrinic"},
      {"11.0.1.0", "none"},                                 // 64 nearer blocks hide the wide one
  };
  for (const Case& c : cases) EXPECT_EQ(Desk(c.addr), c.want) << c.addr;
  // Also checks the stored bounds: the dump says 2001:db8:1234::1/48, and the lower end comes back
  // without the host bit.
  auto b = db_.LookupBlock(*net::ParseAddr("2001:db8:1234::9"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Lo.String(), "2001:db8:1234::");
  EXPECT_EQ(b->Hi.String(), "2001:db8:1234:ffff:ffff:ffff:ffff:ffff");
  EXPECT_FALSE(db_.LookupBlock(net::Addr()));

  auto [status, loaded] = db_.Status();
  EXPECT_TRUE(loaded);
  EXPECT_EQ(status["ripe"].Blocks, 6);
  // Four wide blocks and 64 single addresses.
  EXPECT_EQ(status["afrinic"].Blocks, 68);
  EXPECT_EQ(status["ripe"].BuiltAt, timeutil::Time::Unix(1'800'000'000).UTC());
  EXPECT_NE(sink_->Text().find("msg=\"registries: built\" source=ripe blocks=6 contacts=5"), std::string::npos)
      << sink_->Text();

  // With 63 single addresses the wide block is within reach again.
  Put(kAfrinic, afrinicDump(63), "v2");
  // Now 63 rows come before the wide block, which makes it the 64th and last one read. The new tag
  // is what makes this build pick up the shorter dump.
  ASSERT_TRUE(BuildAll());
  EXPECT_EQ(Desk("11.0.1.0"), "big@afr.example afrinic");
}

TEST_F(BuildTest, UnchangedDumpsAreKeptAndForceRebuilds) {
  ASSERT_TRUE(BuildAll());
  const std::string index = db_.Dir + "/registries.db";
  struct stat first {};
  // The inode number tells whether the file was replaced. A new index is written while the old one
  // still exists, so the two can't share a number.
  ASSERT_EQ(::stat(index.c_str(), &first), 0);
  now_ += 3600;
  ASSERT_TRUE(BuildAll());
  EXPECT_NE(sink_->Text().find("registries: dumps unchanged, kept"), std::string::npos);
  struct stat second {};
  ASSERT_EQ(::stat(index.c_str(), &second), 0);
  EXPECT_EQ(first.st_ino, second.st_ino);
  // BuiltAt keeps the first build's time while LastRun moves on by the 3600 seconds: a run that
  // changes nothing still counts as a run.
  EXPECT_EQ(db_.Status().first["ripe"].BuiltAt, timeutil::Time::Unix(1'800'000'000).UTC());
  EXPECT_EQ(db_.LastRun.load(), 1'800'003'600);
  EXPECT_FALSE(fs::exists(index + ".tmp"));

  // The fake still answers that nothing changed, so this index is built from the dumps on disk.
  ASSERT_TRUE(BuildAll(true));
  ASSERT_EQ(::stat(index.c_str(), &second), 0);
  EXPECT_NE(first.st_ino, second.st_ino);
  EXPECT_EQ(db_.Status().first["ripe"].BuiltAt, timeutil::Time::Unix(1'800'003'600).UTC());
  EXPECT_EQ(Desk("192.0.2.1"), "abuse@example.net ripe");

  // A dump that changed rebuilds without force, and a new DB over the
  // directory finds the index with its tags.
  Put(kOrg, "organisation: ORG-EX1-RIPE\nabuse-c: AB1-RIPE\n", "v2");
  // Only the organisation's abuse-c has changed, yet the block's mailbox changes with it, although
  // the block's own dump is the same.
  ASSERT_TRUE(BuildAll());
  EXPECT_EQ(Desk("198.51.100.1"), "abuse@example.net ripe");
  DB again;
  again.Dir = db_.Dir;
  ASSERT_TRUE(again.Open());
  EXPECT_TRUE(again.Status().second);
  again.Fetch = db_.Fetch;
  // Tags are stored by URL, so both servers must match those of the first DB or no tag would be
  // found.
  again.RIPEServer = db_.RIPEServer;
  again.AFRINICServer = db_.AFRINICServer;
  // A fresh sink starts empty, so the message looked for below can't be one of db_'s earlier runs.
  sink_ = std::make_shared<log::testing::CaptureSink>();
  log::Logger fresh{std::make_shared<log::Output>(sink_)};
  again.Log = &fresh;
  ASSERT_TRUE(again.Build({}, Names(), false));
  EXPECT_NE(sink_->Text().find("registries: dumps unchanged, kept"), std::string::npos);
}

TEST_F(BuildTest, ASecondBuildIsRefused) {
  // Set before the thread starts, so the first fetch is certain to stop.
  hold_ = true;
  std::thread first([&] { EXPECT_TRUE(BuildAll()); });
  // Returns once the first build is inside a fetch, which means Building is already set.
  entered_.wait();
  // Refused before it fetches anything, so it can't get stuck on the latch.
  auto second = BuildAll();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "a build is already running");
  EXPECT_TRUE(db_.Building.load());
  release_.count_down();
  first.join();
  EXPECT_FALSE(db_.Building.load());
  // The refused call left no error text behind; the empty text is the first build's result.
  EXPECT_EQ(db_.LastErr(), "");
}

TEST_F(BuildTest, AFailingRegistryKeepsOnlyItsError) {
  ASSERT_TRUE(BuildAll());
  // The third ripe dump fails after two have been answered, so the registry stops before any block
  // is read.
  Break(kInetnum, "HTTP 500");
  // Errors are joined in the order of this list. "lacnic" is not in the table, and the build goes
  // on to ripe after it.
  auto st = db_.Build({}, {"afrinic", "lacnic", "ripe"}, false);
  ASSERT_FALSE(st);
  const std::string want = "lacnic: no such registry; ripe: ripe.db.inetnum.gz: HTTP 500";
  EXPECT_EQ(st.error().message(), want);
  EXPECT_EQ(db_.LastErr(), want);
  auto [status, loaded] = db_.Status();
  ASSERT_TRUE(loaded);
  // The six blocks of the earlier index are not carried over to the new one.
  EXPECT_EQ(status["ripe"].Blocks, 0);
  EXPECT_EQ(status["ripe"].Error, "ripe.db.inetnum.gz: HTTP 500");
  EXPECT_EQ(status["afrinic"].Error, "");
  EXPECT_EQ(Desk("192.0.2.1"), "none");
  // The afrinic dump was unchanged, and its blocks were read again from the held file into the new
  // index.
  EXPECT_EQ(Desk("10.2.0.1"), "big@afr.example afrinic");
}

TEST_F(BuildTest, CapsFailTheirRegistry) {
  db_.MaxDownload = 100;
  auto st = BuildAll();
  ASSERT_FALSE(st);
  // Each registry stops at its first dump that is too large, so only the role dump is named for
  // ripe.
  EXPECT_EQ(st.error().message(),
            "afrinic: afrinic.db.gz: larger than 100 bytes; ripe: ripe.db.role.gz: larger than 100 bytes");
  EXPECT_FALSE(fs::exists(db_.Dir + "/ripe.db.role.gz"));
  EXPECT_FALSE(fs::exists(db_.Dir + "/ripe.db.role.gz.part"));

  // Raised again so that the downloads succeed and the limit on the unpacked text is the one that
  // fails.
  db_.MaxDownload = int64_t{2} << 30;
  db_.MaxText = 200;
  st = BuildAll(true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "afrinic: afrinic.db.gz: larger than 200 bytes; ripe: ripe.db.role.gz: larger than 200 bytes");
}

TEST_F(BuildTest, NotModifiedWithoutAFileIsNotDownloaded) {
  ASSERT_TRUE(BuildAll());
  // The index still holds this dump's tag, so the fake answers that the copy is current although
  // the file is gone.
  fs::remove(db_.Dir + "/afrinic.db.gz");
  auto st = BuildAll();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "afrinic: afrinic.db.gz: not downloaded");
}

TEST_F(BuildTest, OpenWithoutAnIndex) {
  // Not even the directory exists yet; Open treats that like a missing index file.
  ASSERT_TRUE(db_.Open());
  EXPECT_FALSE(db_.Status().second);
  EXPECT_EQ(Desk("192.0.2.1"), "none");
  EXPECT_EQ(Names(), (std::vector<std::string>{"afrinic", "ripe"}));
  EXPECT_NE(Acknowledgement("ripe").find("RIPE Database"), std::string_view::npos);
  // An unknown source gives empty text, not an error.
  EXPECT_EQ(Acknowledgement("abusix"), "");
}

TEST(PlainMailboxTest, Cases) {
  // The two long addresses mark the limit: 250 letters and "@b.c" make 254 bytes, which pass, and
  // one letter more makes 255. The value with a line break would otherwise add a header of its own
  // to a mail.
  struct Case {
    std::string in;
    bool plain;
  } cases[] = {
      {"abuse@example.net", true},
      {"a@b", true},
      {"", false},
      {"abuse", false},
      {"@example.net", false},
      {"abuse@", false},
      {"a@b@c", false},
      {"a@b, c@d", false},
      {"a@b;c@d", false},
      {"abuse @example.net", false},
      {"abuse@example.net\r\nBcc: x@y", false},
      {"<abuse@example.net>", false},
      {"\"x\"@example.net", false},
      {std::string(250, 'a') + "@b.c", true},
      {std::string(251, 'a') + "@b.c", false},
  };
  for (const Case& c : cases) EXPECT_EQ(PlainMailbox(c.in), c.plain) << c.in;
}

// A build stopped midway keeps the index in place, not one of failures.
TEST_F(BuildTest, AStoppedBuildKeepsTheIndex) {
  ASSERT_TRUE(BuildAll()) << db_.LastErr();
  ASSERT_EQ(Desk("192.0.2.10"), "abuse@example.net ripe");
  std::stop_source stop;
  hold_ = true;
  std::thread t([&] {
    // Forced, so changed is set from the start: were it not stopped, this build would replace the
    // index.
    Status st = db_.Build(Context(stop.get_token()), Names(), true);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kErrContextCanceled)) << st.error().message();
  });
  entered_.wait();
  // Requested while the fetch is held, then the fetch is let go, so the build finds the stop after
  // it has begun work and not before.
  stop.request_stop();
  release_.count_down();
  t.join();
  EXPECT_EQ(Desk("192.0.2.10"), "abuse@example.net ripe");
  // Shows that the old index is still in use, as a new one would carry an error for ripe.
  EXPECT_EQ(db_.Status().first["ripe"].Error, "");
  EXPECT_FALSE(fs::exists(db_.Dir + "/registries.db.tmp"));
}

// The registries' servers over HTTPS: entity tags, a server that only
// gives Last-Modified, a failing one, and one whose body never ends.
class FetchTest : public ::testing::Test {
 protected:
  // One server serves the whole suite, because the certificate and the runtime are needed just
  // once; the per-test state is reset in SetUp.
  static void SetUpTestSuite() {
    pem_ = new http::testutil::Pem(http::testutil::SelfSigned());
    rt_ = new http::Runtime(http::Runtime::Options{1, 4});
    http::Mux mux;
    (void)mux.Handle("GET /{path...}", [](http::ResponseWriter& w, http::Request& r) {
      // Requests are handled away from the test's thread, so seen_ and served_ are used under this
      // lock on both sides.
      std::lock_guard l(fixtureMu_);
      // A request without a tag is recorded with a trailing space.
      seen_.push_back(r.header.Get("User-Agent") + " " + r.header.Get("If-None-Match"));
      const std::string& p = r.path;
      if (p == "/broken") return http::Error(w, "oops", 500);
      if (p == "/endless") {
        // Announces 2^40 bytes and fills each buffer completely, so only the caller's own limit
        // ends the download.
        w.SetBodyReader(int64_t{1} << 40, [](char* buf, size_t n) -> Result<size_t> {
          std::memset(buf, 'x', n);
          return n;
        });
        return;
      }
      auto it = served_.find(p);
      if (it == served_.end()) return http::NotFound(w, r);
      const auto& [body, etag, modified] = it->second;
      const std::string held = r.header.Get("If-None-Match");
      // Accepts either value in If-None-Match, because httpFetch sends a Last-Modified date back
      // in that header when it got no ETag.
      if (!held.empty() && (held == etag || held == modified)) {
        w.WriteHeader(304);
        return;
      }
      if (!etag.empty()) w.header().Set("ETag", etag);
      if (!modified.empty()) w.header().Set("Last-Modified", modified);
      w.Write(body);
    });
    http::ServerOptions o;
    // Port 0 lets the system pick a free port; base() reads the real one from the server.
    o.addr = "127.0.0.1:0";
    o.tls = *http::TlsConfig::FromPem(pem_->cert, pem_->key);
    server_ = http::Server::Listen(*rt_, o, mux.AsHandler())->release();
    server_->Start();
  }
  static void TearDownTestSuite() {
    // Stopped before it is deleted, and deleted before the runtime it was started on.
    server_->Shutdown(std::chrono::seconds(1));
    delete server_;
    delete rt_;
    delete pem_;
  }
  void SetUp() override {
    char tmpl[] = "/tmp/rirdb_fetch.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    std::lock_guard l(fixtureMu_);
    // Emptied for each test, so seen_[0] is that test's own first request.
    seen_.clear();
    served_[std::string(kRole)] = {Gzip(kRoles), "\"r1\"", ""};
    served_[std::string(kOrg)] = {Gzip(kOrgs), "\"o1\"", ""};
    served_[std::string(kInetnum)] = {Gzip(kInetnums), "\"i1\"", ""};
    served_[std::string(kInet6num)] = {Gzip(kInet6nums), "\"s1\"", ""};
    // The one dump without an ETag, with three single addresses, so the wide blocks stay within
    // reach.
    served_[std::string(kAfrinic)] = {Gzip(afrinicDump(3)), "", "Wed, 15 Dec 2026 10:00:00 GMT"};
  }
  void TearDown() override { fs::remove_all(root_); }

  FetchFunc fetch() {
    http::ClientOptions o;
    // The certificate is self-signed, so the client has to be given it as its authority.
    o.ca_pem = pem_->cert;
    return httpFetch(o);
  }
  std::string base() { return "https://" + server_->Addr(); }

  std::string root_;
  static inline http::testutil::Pem* pem_;
  static inline http::Runtime* rt_;
  static inline http::Server* server_;
  static inline std::mutex fixtureMu_;
  static inline std::vector<std::string> seen_;
  static inline std::map<std::string, std::tuple<std::string, std::string, std::string>> served_;
};

TEST_F(FetchTest, ConditionalDownloads) {
  FetchFunc f = fetch();
  auto got = f({}, base() + std::string(kRole), "");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(got->NotModified);
  EXPECT_EQ(got->Tag, "\"r1\"");
  // The body is not read; the next assignment to got drops it and with it the transfer.
  ASSERT_TRUE(got->Body);
  got = f({}, base() + std::string(kRole), "\"r1\"");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->NotModified);
  EXPECT_FALSE(got->Body);
  EXPECT_EQ(got->Tag, "\"r1\"");

  // Only Last-Modified: it is the tag, sent back as If-None-Match.
  got = f({}, base() + std::string(kAfrinic), "");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Tag, "Wed, 15 Dec 2026 10:00:00 GMT");
  got = f({}, base() + std::string(kAfrinic), got->Tag);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->NotModified);

  auto broken = f({}, base() + "/broken", "");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "HTTP 500");
  std::lock_guard l(fixtureMu_);
  ASSERT_FALSE(seen_.empty());
  // The first request held no tag, hence the blank at the end; the second carries the tag the
  // first one got.
  EXPECT_EQ(seen_[0], "moatwarden-controller (registry dump for abuse contacts) ");
  EXPECT_EQ(seen_[1], "moatwarden-controller (registry dump for abuse contacts) \"r1\"");
}

TEST_F(FetchTest, BuildsOverHTTPSAndStopsAnEndlessDump) {
  DB db;
  db.Dir = root_ + "/registries";
  // Both registries share one server here, as their dump paths differ.
  db.RIPEServer = base();
  db.AFRINICServer = base();
  db.Fetch = fetch();
  ASSERT_TRUE(db.Build({}, Names(), false)) << db.LastErr();
  auto b = db.LookupBlock(*net::ParseAddr("10.1.0.1"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Email, "small@afr.example");
  // Every dump answers 304 now.
  ASSERT_TRUE(db.Build({}, Names(), false));
  {
    std::lock_guard l(fixtureMu_);
    EXPECT_NE(std::find(seen_.begin(), seen_.end(),
                        "moatwarden-controller (registry dump for abuse contacts) Wed, 15 Dec 2026 10:00:00 GMT"),
              seen_.end());
  }
  // The question mark turns the appended dump path into a query, so the server sees the path
  // "/endless". This is also a URL without a stored tag, so the request is unconditional.
  db.AFRINICServer = base() + "/endless?";
  // 1 << 20 is the 1048576 of the expected message.
  db.MaxDownload = 1 << 20;
  auto st = db.Build({}, {"afrinic"}, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "afrinic: afrinic.db.gz: larger than 1048576 bytes");
  EXPECT_FALSE(fs::exists(db.Dir + "/afrinic.db.gz.part"));
  // The held copy of the dump stays as it was.
  EXPECT_TRUE(fs::exists(db.Dir + "/afrinic.db.gz"));
}

}  // namespace
}  // namespace mw::rirdb
