#include "tlsutil/tlsutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "files/files.h"
#include "http/testutil.h"

namespace mw::tlsutil {
namespace {

namespace fs = std::filesystem;

using http::testutil::Shell;

std::string Read(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void Write(const std::string& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

int Mode(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class TlsDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "/tlsutil-XXXXXX";
    root_ = ::mkdtemp(tmpl.data());
    dir_ = root_ + "/state/tls";
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string root_, dir_;
};

TEST_F(TlsDir, MakesTheProfileOnceAndReusesIt) {
  auto made = EnsureSelfSigned(dir_);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(Mode(dir_), 0700);
  EXPECT_EQ(Mode(dir_ + "/controller.key"), 0600);
  EXPECT_EQ(Mode(dir_ + "/controller.crt"), 0644);
  EXPECT_FALSE(fs::exists(dir_ + "/controller.key.tmp"));
  EXPECT_NE(Read(dir_ + "/controller.key").find("-----BEGIN EC PRIVATE KEY-----"), std::string::npos);

  std::string text = Shell("openssl x509 -noout -text -in " + dir_ + "/controller.crt");
  EXPECT_NE(text.find("Subject: CN = moatwarden-controller\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Issuer: CN = moatwarden-controller\n"), std::string::npos) << text;
  EXPECT_NE(text.find("ecdsa-with-SHA256"), std::string::npos) << text;
  EXPECT_NE(text.find("ASN1 OID: prime256v1"), std::string::npos) << text;
  EXPECT_NE(text.find("Digital Signature, Key Encipherment"), std::string::npos) << text;
  EXPECT_NE(text.find("TLS Web Server Authentication\n"), std::string::npos) << text;
  EXPECT_NE(text.find("CA:FALSE"), std::string::npos) << text;
  EXPECT_EQ(text.find("Subject Alternative Name"), std::string::npos) << text;
  // Validity: an hour before now to 3650 days after.
  std::string dates = Shell("openssl x509 -noout -startdate -enddate -dateopt iso_8601 -in " +
                            dir_ + "/controller.crt");
  std::string start = Shell("date -u -d '1 hour ago' '+%Y-%m-%d %H'");
  std::string end = Shell("date -u -d '3650 days' '+%Y-%m-%d'");
  EXPECT_NE(dates.find("notBefore=" + start.substr(0, 13)), std::string::npos) << dates << start;
  EXPECT_NE(dates.find("notAfter=" + end.substr(0, 10)), std::string::npos) << dates << end;
  std::string serial = Shell("openssl x509 -noout -serial -in " + dir_ + "/controller.crt");
  ASSERT_GT(serial.size(), 7u);
  EXPECT_LE(serial.size() - 8, 32u) << serial;  // "serial=" + at most 127 bits in hex + "\n"

  std::string want = Shell("openssl x509 -noout -fingerprint -sha256 -in " + dir_ + "/controller.crt");
  std::string hex;
  for (char c : want.substr(want.find('=') + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(c));
  }
  EXPECT_EQ(made->second, hex);
  EXPECT_EQ(made->second.size(), 64u);

  auto again = EnsureSelfSigned(dir_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->second, made->second);
  EXPECT_EQ(again->first.KeyPEM, made->first.KeyPEM);
}

TEST_F(TlsDir, PairStates) {
  auto first = EnsureSelfSigned(dir_);
  ASSERT_TRUE(first);
  const std::string crt = first->first.CertPEM, key = first->first.KeyPEM;
  struct Case {
    std::string name;
    std::function<void()> prepare;
    bool ok;
    bool new_pair;
  };
  const Case cases[] = {
      {"none", [&] { fs::remove_all(dir_); }, true, true},
      {"only the certificate", [&] { fs::remove(dir_ + "/controller.key"); }, true, true},
      {"only the key", [&] { fs::remove(dir_ + "/controller.crt"); }, true, true},
      {"damaged key", [&] { Write(dir_ + "/controller.key", "-----BEGIN EC PRIVATE KEY-----\nAAAA\n"); },
       false, false},
      {"key of another pair",
       [&] {
         fs::remove(dir_ + "/controller.crt");
         ASSERT_TRUE(EnsureSelfSigned(dir_));
         Write(dir_ + "/controller.key", key);
       },
       false, false},
      {"expired or not, a pair that loads is reused", [] {}, true, false},
  };
  for (const Case& c : cases) {
    fs::create_directories(dir_);
    Write(dir_ + "/controller.crt", crt);
    Write(dir_ + "/controller.key", key);
    c.prepare();
    std::string before_crt = Read(dir_ + "/controller.crt"), before_key = Read(dir_ + "/controller.key");
    auto got = EnsureSelfSigned(dir_);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (!got) {
      EXPECT_EQ(got.error().message().rfind("tls: " + dir_ + ": ", 0), 0u) << got.error().message();
      EXPECT_EQ(Read(dir_ + "/controller.crt"), before_crt) << c.name;
      EXPECT_EQ(Read(dir_ + "/controller.key"), before_key) << c.name;
      continue;
    }
    EXPECT_EQ(got->first.CertPEM != crt, c.new_pair) << c.name;
    EXPECT_EQ(Read(dir_ + "/controller.crt"), got->first.CertPEM) << c.name;
    EXPECT_EQ(Read(dir_ + "/controller.key"), got->first.KeyPEM) << c.name;
    EXPECT_EQ(Mode(dir_ + "/controller.key"), 0600) << c.name;
  }
}

TEST_F(TlsDir, ProcessesStartingTogetherAgreeOnOnePair) {
  constexpr int kProcs = 4;
  std::vector<pid_t> pids;
  for (int i = 0; i < kProcs; i++) {
    pid_t pid = ::fork();
    if (pid == 0) {
      auto got = EnsureSelfSigned(dir_);
      if (!got) ::_exit(1);
      std::ofstream(root_ + "/fp" + std::to_string(i)) << got->second;
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t p : pids) {
    int status = 0;
    ::waitpid(p, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto now = EnsureSelfSigned(dir_);
  ASSERT_TRUE(now);
  for (int i = 0; i < kProcs; i++) EXPECT_EQ(Read(root_ + "/fp" + std::to_string(i)), now->second) << i;
}

TEST(FingerprintTest, CoversTheLeafOnly) {
  EXPECT_EQ(Fingerprint(Certificate{}), "");
  Certificate c;
  c.Chain = {"leaf", "intermediate"};
  // SHA-256 of "leaf".
  EXPECT_EQ(Fingerprint(c), Shell("printf leaf | sha256sum | cut -c1-64").substr(0, 64));
}

TEST(ParsePairTest, Refusals) {
  auto none = ParsePair("", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "failed to find any PEM data in certificate input");
  auto missing = LoadPair("/nonexistent/c.crt", "/nonexistent/c.key");
  ASSERT_FALSE(missing);
  EXPECT_EQ(files::Errno(missing.error()), ENOENT);
}

}  // namespace
}  // namespace mw::tlsutil
