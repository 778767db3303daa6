// Tests of the monthly DB-IP download against a fake HTTP client.
#include "geoip/dbip.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "agent/geoip/testwriter.h"
#include "files/gzip_testing.h"
#include "http/server.h"
#include "http/testutil.h"

namespace mw::geoip {
namespace {

namespace fs = std::filesystem;
namespace enc = agent::geoip::testwriter::enc;
using agent::geoip::testwriter::Writer;

using files::testing::Gzip;

std::string DB(std::string_view kind) {
  Writer w(6, 24);
  w.Meta("database_type", enc::Str("DBIP-" + std::string(kind)));
  if (kind == "country") {
    w.Insert("192.0.2.0/24", enc::Map({{"country", enc::Map({{"iso_code", enc::Str("DE")}})}}));
  } else if (kind == "asn") {
    w.Insert("192.0.2.0/24", enc::Map({{"autonomous_system_number", enc::U32(64500)},
                                       {"autonomous_system_organization", enc::Str("Ex")}}));
  } else {
    w.Insert("192.0.2.0/24",
             enc::Map({{"city", enc::Map({{"names", enc::Map({{"en", enc::Str("Berlin")}})}})}}));
  }
  w.AliasIPv4();
  return w.Build();
}

// The address is spelled out instead of built from kDBIPBase, so a changed base or file pattern
// makes the tests fail.
std::string URL(std::string_view kind, std::string_view month) {
  return "https://download.db-ip.com/free/dbip-" + std::string(kind) + "-lite-" +
         std::string(month) + ".mmdb.gz";
}

// Answers GETs from a table and records them.
struct FakeServer {
  struct Answer {
    int status = 200;
    std::string body;
    // When set, this wins over status and body: the fetch fails without giving a response.
    std::optional<std::string> transport_error;
  };
  std::map<std::string, Answer> answers;
  std::vector<std::string> requests;
  // Guards the requests, which a Run thread may add to while the test polls count().
  std::mutex mu;

  // Adds one month's files and leaves the answers for other months in the table.
  void Serve(std::string_view month, bool city = true) {
    for (std::string_view k : {"country", "asn", "city"}) {
      if (k == "city" && !city) continue;
      answers[URL(k, month)] = Answer{200, Gzip(DB(k)), std::nullopt};
    }
  }

  // The returned function keeps a pointer to this server, so the server must outlive the DBIP that
  // uses it.
  Fetch Client() {
    return [this](const std::string& url, std::stop_token) -> Result<FetchResponse> {
      std::lock_guard lock(mu);
      requests.push_back(url);
      auto it = answers.find(url);
      // An unknown URL is a 404 with an empty body. It has been recorded by then, so count()
      // includes failed requests.
      if (it == answers.end()) return FetchResponse{404, [](char*, size_t) { return size_t{0}; }};
      if (it->second.transport_error) return Fail(*it->second.transport_error);
      // The body is copied and the read position is shared, so later changes to the table don't
      // reach an open response, and copies of the reader continue at the same place.
      auto body = std::make_shared<std::string>(it->second.body);
      auto at = std::make_shared<size_t>(0);
      return FetchResponse{it->second.status, [body, at](char* buf, size_t n) -> Result<size_t> {
                             // Hands out at most 777 bytes a call, so longer bodies arrive in
                             // pieces whatever the buffer size: 2000 bytes come as 777, 777 and
                             // 446, then 0 for the end.
                             const size_t k = std::min({n, body->size() - *at, size_t{777}});
                             std::memcpy(buf, body->data() + *at, k);
                             *at += k;
                             return k;
                           }};
    };
  }
  size_t count() {
    std::lock_guard lock(mu);
    return requests.size();
  }
};

// Keeps log lines in memory. The mutex is needed because a pass can log from the thread that runs
// Run.
struct Lines : log::Sink {
  std::mutex mu;
  std::vector<std::string> lines;
  void Write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }
  // Matches any part of a line, so a test can leave out the start of the line and the error text
  // at its end.
  bool Has(std::string_view part) {
    std::lock_guard lock(mu);
    for (const auto& l : lines) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

// A file that cannot be opened gives an empty string, so comparing with a non-empty text also
// proves that the file exists.
std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Replaces the whole content. The stream is a temporary, so the file is flushed and closed before
// the next statement reads it.
void WriteFile(const std::string& p, const std::string& s) {
  std::ofstream(p, std::ios::binary) << s;
}

std::string JSON(const Edition& e) {
  json::Writer w;
  w.Write(e);
  return std::move(w).Finish().value();
}

class DBIPTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "dbip-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer it is given, which is why it gets a writable string.
    root_ = mkdtemp(t.data());
    // Neither of these two levels exists yet, so the first pass has to create the parent as well.
    d.Dir = root_ + "/state/geoip";
    d.Resolver = &resolver;
    d.Log = log::Logger(std::make_shared<log::Output>(lines));
    d.Client = server.Client();
    d.OnChange = [this] { ++changes; };
    // The callbacks read fixture members at call time, so a test changes the clock or the wish for
    // a city by assigning to now or want_city.
    d.City = [this] { return want_city; };
    d.Now = [this] { return now; };
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string File(std::string_view kind) const {
    return d.Dir + "/dbip-" + std::string(kind) + "-lite.mmdb";
  }
  // Looks for leftovers such as dbip-asn-lite.mmdb.tmp. The directory must exist, or the iterator
  // throws.
  bool AnyTmp() const {
    for (const auto& e : fs::directory_iterator(d.Dir)) {
      if (e.path().extension() == ".tmp") return true;
    }
    return false;
  }

  std::string root_;
  agent::geoip::Resolver resolver;
  FakeServer server;
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  timeutil::Time now = timeutil::Time::Date(2026, 12, 15, 10, 0, 0, 0);
  bool want_city = true;
  int changes = 0;
  // Declared last and so destroyed first: it points to the resolver and the server above.
  DBIP d;
};

TEST_F(DBIPTest, FetchesWhatIsDueAndLoadsIt) {
  server.Serve("2026-12");
  auto st = d.Refresh({});
  ASSERT_TRUE(st.has_value()) << st.error().message();
  // The requests go out in the order of the pass: country, asn, then the wanted city.
  EXPECT_EQ(server.requests, (std::vector<std::string>{URL("country", "2026-12"),
                                                       URL("asn", "2026-12"), URL("city", "2026-12")}));
  for (std::string_view k : {"country", "asn", "city"}) {
    EXPECT_EQ(ReadFile(File(k) + ".month"), "2026-12") << k;
    EXPECT_EQ(ReadFile(File(k)), DB(k)) << k;
  }
  EXPECT_FALSE(AnyTmp());
  // Three downloads in one pass are announced once, after loading.
  EXPECT_EQ(changes, 1);
  const auto loc = resolver.LookupAddr(net::ParseAddr("192.0.2.1").value());
  EXPECT_EQ(loc.Country, "DE");
  EXPECT_EQ(loc.ASN, 64500u);
  EXPECT_EQ(loc.City, "Berlin");
  EXPECT_TRUE(lines->Has("level=INFO msg=\"geoip: database fetched\" kind=asn month=2026-12"));
  EXPECT_EQ(d.Paths(), std::make_pair(File("country"), File("asn")));

  // Current markers: nothing to do, and no change announced.
  ASSERT_TRUE(d.Refresh({}).has_value());
  // The markers match the month, so the count stays at 3.
  EXPECT_EQ(server.count(), 3u);
  EXPECT_EQ(changes, 1);

  // A new month makes every kind due.
  now = timeutil::Time::Date(2027, 1, 1, 0, 0, 1, 0);
  server.Serve("2027-01");
  ASSERT_TRUE(d.Refresh({}).has_value());
  // Three requests for December and three for January.
  EXPECT_EQ(server.count(), 6u);
  EXPECT_EQ(ReadFile(File("asn") + ".month"), "2027-01");
  EXPECT_EQ(changes, 2);
}

TEST_F(DBIPTest, AMarkerWithALineEndIsNotTheMonth) {
  server.Serve("2026-12");
  ASSERT_TRUE(d.Refresh({}).has_value());
  // One extra byte makes the marker differ from "2026-12", so just this kind is due again: 3 + 1 =
  // 4 requests.
  WriteFile(File("asn") + ".month", "2026-12\n");
  ASSERT_TRUE(d.Refresh({}).has_value());
  EXPECT_EQ(server.count(), 4u);
  EXPECT_EQ(server.requests.back(), URL("asn", "2026-12"));
}

TEST_F(DBIPTest, ADeletedFileWaitsForTheNextMonth) {
  server.Serve("2026-12");
  ASSERT_TRUE(d.Refresh({}).has_value());
  fs::remove(File("country"));
  ASSERT_TRUE(d.Refresh({}).has_value());
  // The country marker still names this month, so the missing file is not fetched. The resolver is
  // ready as well, so this pass loads nothing.
  EXPECT_EQ(server.count(), 3u);
  ASSERT_TRUE(d.LoadExisting().has_value());
  EXPECT_TRUE(resolver.Ready());
  // Loading again from disk passes an empty country path, and the country data loaded earlier is
  // gone.
  EXPECT_EQ(resolver.Status().country_type, "");
  EXPECT_EQ(resolver.Status().asn_type, "DBIP-asn");
  const auto editions = d.Editions();
  EXPECT_FALSE(editions[0].Held);
  EXPECT_EQ(editions[0].Bytes, 0);
  // Held follows the file and Month follows the marker, so after the deletion they disagree.
  EXPECT_EQ(editions[0].Month, "2026-12");
}

TEST_F(DBIPTest, FailedDownloadsKeepTheHeldFile) {
  // Last month's files are held.
  server.Serve("2026-11");
  now = timeutil::Time::Date(2026, 11, 30, 23, 0, 0, 0);
  ASSERT_TRUE(d.Refresh({}).has_value());
  now = timeutil::Time::Date(2026, 12, 1, 0, 30, 0, 0);

  // A valid stream, cut in half below for the case of a transfer that breaks off.
  std::string full = Gzip(DB("asn"));
  struct Case {
    const char* name;
    FakeServer::Answer answer;
    const char* want;
  };
  // The cases fail at successive stages of a download: the status, the transport, unpacking, and
  // last the check by the reader. Each must return its own message.
  const std::vector<Case> cases = {
      {"not found", {404, "", std::nullopt}, "HTTP 404"},
      {"transport", {200, "", "dial tcp: connection refused"}, "dial tcp: connection refused"},
      {"not gzip", {200, "<html>hello</html>", std::nullopt}, "gzip: invalid header"},
      {"empty", {200, "", std::nullopt}, "EOF"},
      {"cut stream", {200, full.substr(0, full.size() / 2), std::nullopt}, "unexpected EOF"},
      {"gzip but no database", {200, Gzip("<html>maintenance</html>"), std::nullopt},
       "not a database: not a MaxMind-DB file (no metadata marker)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is rebuilt for each case so that the broken answer is the only difference.
    server.answers.clear();
    server.Serve("2026-12", true);
    server.answers[URL("asn", "2026-12")] = c.answer;
    // Only the ASN file is due.
    for (std::string_view k : {"country", "city"}) WriteFile(File(k) + ".month", "2026-12");
    WriteFile(File("asn") + ".month", "2026-11");
    const int before = changes;
    auto st = d.Refresh({});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_EQ(ReadFile(File("asn")), DB("asn"));
    // The marker must stay at November, or the next pass would take the failed month as done.
    EXPECT_EQ(ReadFile(File("asn") + ".month"), "2026-11");
    EXPECT_FALSE(AnyTmp());
    // Nothing was fetched and the resolver is already loaded, so the pass neither loads nor
    // announces.
    EXPECT_EQ(changes, before);
    EXPECT_TRUE(lines->Has(
        "level=WARN msg=\"geoip: fetching the month's database failed — the last one held stays "
        "in use\" kind=asn month=2026-12 err="));
  }
  EXPECT_TRUE(resolver.Ready());
}

// The table is empty, so each URL gives 404. A failure does not end the pass, hence three
// requests, and the first error is returned. Loading also runs, since the resolver is not ready,
// and succeeds with no file to load.
TEST_F(DBIPTest, NothingHeldAndEverythingFails) {
  auto st = d.Refresh({});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "HTTP 404");
  EXPECT_EQ(server.count(), 3u);
  EXPECT_FALSE(resolver.Ready());
  EXPECT_EQ(changes, 0);
  for (const auto& e : d.Editions()) EXPECT_FALSE(e.Held) << e.Key;
}

TEST_F(DBIPTest, UnwantedCityIsRemoved) {
  server.Serve("2026-12");
  ASSERT_TRUE(d.Refresh({}).has_value());
  EXPECT_TRUE(resolver.CityStatus().held);
  EXPECT_EQ(d.CityHeld(), std::make_pair(true, static_cast<int64_t>(DB("city").size())));

  want_city = false;
  ASSERT_TRUE(d.Refresh({}).has_value());
  // Removing the city needs no request: the other two kinds are current, so the count stays at 3.
  EXPECT_EQ(server.count(), 3u);
  EXPECT_FALSE(fs::exists(File("city")));
  EXPECT_FALSE(fs::exists(File("city") + ".month"));
  EXPECT_FALSE(resolver.CityStatus().held);
  EXPECT_EQ(d.CityHeld(), std::make_pair(false, int64_t{0}));

  // LoadExisting leaves an unwanted city out too.
  d.City = nullptr;
  ASSERT_TRUE(d.LoadExisting().has_value());
  EXPECT_FALSE(resolver.CityStatus().held);
}

// Without a country or ASN file LoadExisting returns before it calls the resolver. The city file
// is still on disk here, and the loaded city stays too.
TEST_F(DBIPTest, LoadExistingWithNothingHeldChangesNothing) {
  server.Serve("2026-12");
  ASSERT_TRUE(d.Refresh({}).has_value());
  fs::remove(File("country"));
  fs::remove(File("asn"));
  ASSERT_TRUE(d.LoadExisting().has_value());
  EXPECT_TRUE(resolver.Ready());  // what was loaded stays
  EXPECT_TRUE(resolver.CityStatus().held);
}

TEST_F(DBIPTest, ListsEditions) {
  server.Serve("2026-12");
  want_city = false;
  // Without this answer the country fails with 404 while the ASN file arrives, so the list shows a
  // missing and a held edition side by side. The pass returns that error, which is not under test
  // here.
  server.answers.erase(URL("country", "2026-12"));
  (void)d.Refresh({});
  const auto e = d.Editions();
  ASSERT_EQ(e.size(), 3u);
  const int64_t asn_size = static_cast<int64_t>(DB("asn").size());
  EXPECT_EQ(e[0], (Edition{"country", "DB-IP Country Lite",
                           "the country an address is in — flags, the map, country lists",
                           URL("country", "2026-12"), false, 0, ""}));
  EXPECT_EQ(e[1], (Edition{"asn", "DB-IP ASN Lite",
                           "the network (AS) an address belongs to — its operator, AS lists",
                           URL("asn", "2026-12"), true, asn_size, "2026-12"}));
  EXPECT_EQ(e[2].Key, "city");
  EXPECT_FALSE(e[2].Held);
  EXPECT_EQ(e[2].URL, URL("city", "2026-12"));

  // With nothing held, bytes and month are left out, but held is still written as false.
  EXPECT_EQ(JSON(e[0]),
            "{\"key\":\"country\",\"name\":\"DB-IP Country Lite\",\"gives\":\"the country an address "
            "is in — flags, the map, country lists\",\"url\":\"" +
                URL("country", "2026-12") + "\",\"held\":false}");
  EXPECT_EQ(JSON(e[1]), "{\"key\":\"asn\",\"name\":\"DB-IP ASN Lite\",\"gives\":\"the "
                               "network (AS) an address belongs to — its operator, AS lists\","
                               "\"url\":\"" + URL("asn", "2026-12") + "\",\"held\":true,\"bytes\":" +
                                   std::to_string(asn_size) + ",\"month\":\"2026-12\"}");

  const HeldStatus s = d.Status();
  EXPECT_EQ(s.month, "2026-12");
  EXPECT_FALSE(s.modified.IsZero());
  // Status reads the disk on each call, so the removal shows at once, as an empty month and the
  // zero time.
  fs::remove(File("asn"));
  fs::remove(File("asn") + ".month");
  EXPECT_EQ(d.Status().month, "");
  EXPECT_TRUE(d.Status().modified.IsZero());
}

// On controls only the passes that Run starts; a direct Refresh fetches whatever it says. The flag
// is atomic because Run reads it on its own thread.
TEST_F(DBIPTest, RunFollowsOnButRefreshDoesNot) {
  server.Serve("2026-12");
  std::atomic<bool> on{false};
  d.On = [&] { return on.load(); };
  {
    // The jthread's destructor requests stop and joins. That also tests that a stop request ends
    // the 24-hour wait, as the test would hang otherwise.
    std::jthread run([this](std::stop_token stop) { d.Run(stop); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }  // stops and joins
  EXPECT_EQ(server.count(), 0u);

  ASSERT_TRUE(d.Refresh({}).has_value());
  EXPECT_EQ(server.count(), 3u);

  // Without its marker the ASN file alone is due, so Run's first pass adds one request to the
  // three before.
  fs::remove(File("asn") + ".month");
  on = true;
  {
    std::jthread run([this](std::stop_token stop) { d.Run(stop); });
    // Waits at most 500 times 10 ms, about 5 seconds, and goes on as soon as the fourth request is
    // seen. Leaving the block then waits for the running pass to end.
    for (int i = 0; i < 500 && server.count() < 4; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_EQ(server.count(), 4u);
}

TEST_F(DBIPTest, DirectoryThatCannotBeMade) {
  WriteFile(root_ + "/file", "x");
  // The parent is a regular file. Creating it gives EEXIST, which is let through, and the level
  // below fails with the system's own text, hence the capital N in the message. The directory
  // comes first in a pass, so nothing is requested.
  d.Dir = root_ + "/file/geoip";
  auto st = d.Refresh({});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "mkdir " + root_ + "/file/geoip: Not a directory");
  EXPECT_EQ(server.count(), 0u);
}

TEST_F(DBIPTest, DownloadsOverHTTPS) {
  // A local HTTPS server stands in for the publisher; the fetch goes through
  // the project's HTTP client, trusting the server's own certificate.
  http::Runtime rt(http::Runtime::Options{1, 2});
  auto pem = http::testutil::SelfSigned();
  http::ServerOptions o;
  // Port 0 lets the system choose a free port, which is read back from Addr() below.
  o.addr = "127.0.0.1:0";
  o.tls = *http::TlsConfig::FromPem(pem.cert, pem.key);
  std::map<std::string, std::string> files;
  for (std::string_view k : {"country", "asn", "city"}) {
    files["/free/dbip-" + std::string(k) + "-lite-2026-12.mmdb.gz"] = Gzip(DB(k));
  }
  files.erase("/free/dbip-city-lite-2026-12.mmdb.gz");
  // The handler refers to files, which is declared before the server and so outlives it. This
  // server hides the fixture's fake one for the rest of the test.
  auto server = http::Server::Listen(rt, o, [&](http::ResponseWriter& w, http::Request& r) {
    auto it = files.find(r.path);
    if (it == files.end()) {
      w.WriteHeader(404);
      w.Write("not here");
      return;
    }
    w.header().Set("Content-Type", "application/gzip");
    w.Write(it->second);
  });
  ASSERT_TRUE(server.has_value()) << server.error().message();
  (*server)->Start();
  const std::string local = "https://localhost:" +
                            (*server)->Addr().substr((*server)->Addr().rfind(':') + 1);
  http::ClientOptions co;
  co.timeout = std::chrono::seconds(20);
  co.ca_pem = pem.cert;
  Fetch real = FetchWith(std::make_shared<const http::Client>(co));
  std::vector<std::string> asked;
  // Records the address asked for, then swaps the publisher's base for the local server and keeps
  // the path. The URL check thus still sees what DBIP built.
  d.Client = [&](const std::string& url, std::stop_token stop) {
    asked.push_back(url);
    return real(local + url.substr(std::string(kDBIPBase).size()), stop);
  };

  auto st = d.Refresh({});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "HTTP 404");  // the city file is not offered
  EXPECT_EQ(asked, (std::vector<std::string>{URL("country", "2026-12"), URL("asn", "2026-12"),
                                             URL("city", "2026-12")}));
  EXPECT_EQ(ReadFile(File("country")), DB("country"));
  EXPECT_EQ(ReadFile(File("asn")), DB("asn"));
  EXPECT_FALSE(fs::exists(File("city")));
  EXPECT_TRUE(resolver.Ready());
  // The city's failure is returned, yet the two files that arrived are loaded and announced once.
  EXPECT_EQ(changes, 1);
}

}  // namespace
}  // namespace mw::geoip
