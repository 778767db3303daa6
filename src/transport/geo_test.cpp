// Geo files over a real server: authentication first, conditional and range
// requests, HEAD, and the hash cache across a file renamed over.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>

#include "http/client.h"
#include "http/server.h"
#include "protocol/protocol.h"
#include "transport/transport_testing.h"

namespace mw::transport {
namespace {

namespace fs = std::filesystem;

// Reads in binary mode, so the bytes compare exactly with a response body. A file that cannot be
// opened gives an empty string.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Hashes in one call, apart from the server's chunked reading, so the expected value does not rest
// on the code under test.
std::string Sha256(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    static const char* hex = "0123456789abcdef";
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

class GeoTest : public testing::ListeningLinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    geo_ = fs::path(dir_) / "geoip";
    fs::create_directories(geo_);
    const fs::path testdata = fs::path(MOAT_TESTDATA).parent_path().parent_path() / "agent/geoip/testdata";
    fs::copy_file(testdata / "ref-v4-24.mmdb", geo_ / "country.mmdb");
    fs::copy_file(testdata / "ref-v6-32.mmdb", geo_ / "spare.mmdb");
    // asn.mmdb is named here but never created, which is how the tests reach the answer for a
    // configured file that cannot be opened.
    srv_->GeoFiles = [this] {
      return std::pair<std::string, std::string>((geo_ / "country.mmdb").string(), (geo_ / "asn.mmdb").string());
    };
    // The server has to run on the same real clock as the join token and the enrolment below.
    srv_->setNow([] { return timeutil::Time::Now(); });
    auto t = store_->CreateJoinToken(timeutil::Time::Now(), timeutil::Time::Now().Add(timeutil::kHour), 1, "t");
    cred_ = *store_->Enrol("web1", t->token, timeutil::Time::Now(), "127.0.0.1", "0.1.0", "");
    // Comes last, so that the callback, the clock and the credential are in place before a request
    // can arrive.
    Listen();
  }
  // Sends one request as web1; without auth both agent headers are left out. The extra headers are
  // set last. A transport error is recorded as a test failure and gives a default response, so the
  // caller's own checks still run.
  http::ClientResponse Get(const std::string& kind, std::vector<std::pair<std::string, std::string>> headers = {},
                           std::string method = "GET", bool auth = true) {
    http::ClientRequest req;
    req.method = method;
    req.url = base_ + "/v1/agent/geoip/" + kind;
    if (auth) {
      req.header.Set("X-Moatwarden-Agent", "web1");
      req.header.Set("Authorization", "Bearer " + cred_);
    }
    for (auto& [k, v] : headers) req.header.Set(k, v);
    auto r = client_.Do(req, 64 << 20);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : http::ClientResponse{};
  }

  fs::path geo_;
  std::string cred_;
  http::Client client_;
};

TEST_F(GeoTest, ServesTheFile) {
  std::string data = Read(geo_ / "country.mmdb");
  http::ClientResponse r = Get("country");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, data);
  EXPECT_EQ(r.header.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.header.Get("X-Moatwarden-Hash"), Sha256(data));
  // Without an ETag, the conditional case below rests on Last-Modified alone.
  EXPECT_EQ(r.header.Get("ETag"), "");
  std::string modified = r.header.Get("Last-Modified");
  EXPECT_FALSE(modified.empty());

  // All cases ask for the same unchanged file. The date sent back is the one the first answer
  // gave, hence 304. Both ends of a byte range count, so 0-9 is ten bytes.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string method;
    int status;
    std::string body;
  } cases[] = {
      {"not modified", {{"If-Modified-Since", modified}}, "GET", 304, ""},
      {"a range", {{"Range", "bytes=0-9"}}, "GET", 206, data.substr(0, 10)},
      {"a range past the end", {{"Range", "bytes=999999-"}}, "GET", 416, ""},
      {"head", {}, "HEAD", 200, ""},
  };
  for (const Case& c : cases) {
    http::ClientResponse got = Get("country", c.headers, c.method);
    EXPECT_EQ(got.status, c.status) << c.name;
    // For an unsatisfiable range only the status is checked, as its body is an error and not part
    // of the file.
    if (c.status != 416) {
      EXPECT_EQ(got.body, c.body) << c.name;
      EXPECT_EQ(got.header.Get("X-Moatwarden-Hash"), Sha256(data)) << c.name;
    }
  }
  // A HEAD answer has no body but still announces the length of the whole file.
  EXPECT_EQ(Get("country", {}, "HEAD").header.Get("Content-Length"), std::to_string(data.size()));
}

TEST_F(GeoTest, RefusalsAndMissingFiles) {
  struct Case {
    std::string kind;
    bool auth;
    int status;
    std::string body;
  } cases[] = {
      {"country", false, 401, "an agent credential is required\n"},
      {"city", true, 404, "no such geo database here\n"},
      {"asn", true, 404, "the geo database is not readable\n"},  // not fetched yet
  };
  for (const Case& c : cases) {
    // The date lies far in the future, so any file would count as unmodified. Getting 401 and 404
    // rather than 304 shows that refusals are decided before the condition is looked at.
    http::ClientResponse r = Get(c.kind, {{"If-Modified-Since", "Mon, 01 Jan 2224 00:00:00 GMT"}}, "GET", c.auth);
    EXPECT_EQ(r.status, c.status) << c.kind;
    EXPECT_EQ(r.body, c.body) << c.kind;
  }
  auto [country, asn] = srv_->geoHashes();
  EXPECT_EQ(country, Sha256(Read(geo_ / "country.mmdb")));
  // The missing AS file empties only its own half; the country hash is still given.
  EXPECT_EQ(asn, "");
  srv_->GeoFiles = nullptr;
  EXPECT_EQ(srv_->geoHashes(), (std::pair<std::string, std::string>{}));
}

TEST_F(GeoTest, NewHashAfterRenameAndTouch) {
  const std::string path = (geo_ / "country.mmdb").string();
  std::string before = srv_->geoHash("country", path);
  EXPECT_EQ(before, Sha256(Read(path)));
  // The monthly download renames a new file over the old one.
  fs::rename(geo_ / "spare.mmdb", path);
  std::string after = Sha256(Read(path));
  // The two databases must differ, or the checks below would pass on a stale hash.
  ASSERT_NE(before, after);
  EXPECT_EQ(srv_->geoHashes().first, after);
  EXPECT_EQ(Get("country").header.Get("X-Moatwarden-Hash"), after);
  // Touching it (same content, new time) gives the same hash.
  struct utimbuf times = {1'000'000, 1'000'000};
  // The new time is 1,000,000 seconds after the epoch, so it no longer matches the cached one. The
  // file is hashed again, and the unchanged bytes give the same result.
  ASSERT_EQ(::utime(path.c_str(), &times), 0);
  EXPECT_EQ(srv_->geoHash("country", path), after);
  EXPECT_EQ(srv_->geoHash("country", ""), "");
  EXPECT_EQ(srv_->geoHash("country", path + ".missing"), "");
}

}  // namespace
}  // namespace mw::transport
