/*
 * Exercises the agent port's TLS choices on real files and a real listener, then the two
 * listen-address warnings on tables of addresses. The material tests build a Fleet over a
 * temporary tree, so the pairs that tlsMaterial makes land in that tree. One of them hands the
 * resulting configuration to a live server and lets the openssl command line judge the handshake
 * from outside. The warning tests give each address a fresh capture sink, so output from one case
 * cannot satisfy another.
 */
#include "cmd/moatwarden-controller/tls.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "cmd/moatwarden-controller/cmd_testing.h"
#include "config/fleet.h"
#include "http/server.h"
#include "http/testutil.h"
#include "log/log.h"
#include "log/log_testing.h"
#include "tlsutil/tlsutil.h"

namespace mw::cmd {
namespace {

using testing::TempTree;

using http::testutil::Shell;

// The stages share one Fleet and one tree, and their order matters: the operator stage reuses the
// pair that the self-signed stage wrote, and the failing stage reuses the operator's certificate.
TEST(TlsMaterialTest, OffOperatorAndSelfSigned) {
  TempTree t;
  config::Fleet f;
  f.Controller.State = t / "state";

  f.Controller.TLS.Off = true;
  auto off = tlsMaterial(f);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->Config, nullptr);
  EXPECT_EQ(off->Fingerprint, "");
  // With TLS off the function must return before it touches the state directory, so nothing may
  // have been created.
  EXPECT_FALSE(std::filesystem::exists(t / "state"));

  f.Controller.TLS.Off = false;
  auto own = tlsMaterial(f);
  ASSERT_TRUE(own) << own.error().message();
  ASSERT_NE(own->Config, nullptr);
  // A SHA-256 digest is 32 bytes, hence 64 hex digits.
  EXPECT_EQ(own->Fingerprint.size(), 64u);

  // An operator's pair (here: a copy of the self-signed one, moved away).
  std::filesystem::rename(t / "state/tls", t / "mine");
  // The rename emptied state/tls, so finding it still absent afterwards shows that an operator's
  // pair keeps the self-signed branch from running.
  f.Controller.TLS.Cert = t / "mine/controller.crt";
  f.Controller.TLS.Key = t / "mine/controller.key";
  auto op = tlsMaterial(f);
  ASSERT_TRUE(op);
  EXPECT_EQ(op->Fingerprint, own->Fingerprint);
  EXPECT_FALSE(std::filesystem::exists(t / "state/tls"));

  // The certificate is still readable and just the key is missing, yet the prefix names the
  // certificate path. Comparing rfind from position 0 with 0 is a starts-with test, which leaves
  // the system's error text open.
  f.Controller.TLS.Key = t / "mine/none.key";
  auto bad = tlsMaterial(f);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("loading " + f.Controller.TLS.Cert + ": open ", 0), 0u)
      << bad.error().message();
}

TEST(TlsMaterialTest, ServesTls12UpWithHttp11Only) {
  // command -v prints a path when it finds the program, so output without a slash means openssl is
  // absent and the test is skipped.
  if (Shell("command -v openssl").find('/') == std::string::npos) GTEST_SKIP() << "no openssl";
  TempTree t;
  config::Fleet f;
  f.Controller.State = t / "state";
  auto m = tlsMaterial(f);
  ASSERT_TRUE(m);
  http::Runtime rt;
  http::ServerOptions o;
  // Port 0 lets the system pick a free port; the client command takes the real one from Addr().
  o.addr = "127.0.0.1:0";
  o.tls = m->Config;
  auto srv = http::Server::Listen(rt, o, [](http::ResponseWriter& w, http::Request&) {
    w.Write("ok");
  });
  ASSERT_TRUE(srv);
  (*srv)->Start();
  // Empty standard input makes s_client end after the handshake instead of waiting for typing. The
  // shell accepts options after the redirection, so the cases below can simply append theirs.
  std::string base = "openssl s_client -connect " + (*srv)->Addr() + " </dev/null";
  std::string old = Shell(base + " -tls1_1");
  EXPECT_NE(old.find("Cipher is (NONE)"), std::string::npos) << old;
  EXPECT_NE(old.find("alert protocol version"), std::string::npos) << old;
  std::string tls12 = Shell(base + " -tls1_2");
  EXPECT_NE(tls12.find("Protocol  : TLSv1.2"), std::string::npos) << tls12;
  std::string alpn = Shell(base + " -alpn h2,http/1.1");
  EXPECT_NE(alpn.find("ALPN protocol: http/1.1"), std::string::npos) << alpn;
  // A client that offers h2 alone is still served, but no protocol is agreed.
  std::string h2 = Shell(base + " -alpn h2");
  EXPECT_NE(h2.find("No ALPN negotiated"), std::string::npos) << h2;
  std::string fp = Shell(base + " 2>/dev/null | openssl x509 -noout -fingerprint -sha256");
  std::string hex;
  // openssl prints the digest after "=" as upper-case pairs split by colons. Keeping the hex
  // digits and lowering them turns "AB:CD" into "abcd", the form Fingerprint has.
  for (char c : fp.substr(fp.find('=') + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(c));
  }
  EXPECT_EQ(hex, m->Fingerprint);
  (*srv)->Shutdown(std::chrono::seconds(1));
}

TEST(WarnIfLoopbackTest, LiteralLoopbackOnly) {
  struct Case {
    std::string addr;
    bool warns;
  };
  const Case cases[] = {
      {":17453", false},         {"0.0.0.0:17453", false}, {"localhost:17453", false},
      {"127.0.0.1:17453", true}, {"127.8.9.10:1", true},   {"[::1]:17453", true},
      {"192.0.2.1:17453", false}, {"garbage", false},
  };
  for (const Case& c : cases) {
    auto lines = std::make_shared<log::testing::CaptureSink>();
    log::Logger logger(std::make_shared<log::Output>(lines));
    warnIfLoopback(logger, c.addr);
    // A quiet case must log nothing at all, not merely lack this warning.
    EXPECT_EQ(!lines->Text().empty(), c.warns) << c.addr;
    if (c.warns) {
      EXPECT_NE(lines->Text().find("level=WARN msg=\"the agents' port is on a loopback address"),
                std::string::npos);
      const std::string text = lines->Text();
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    }
  }
}

}  // namespace
}  // namespace mw::cmd

namespace mw::cmd {
namespace {

// Unlike the loopback test, names matter here: "example.org:80" warns without being resolved,
// while "localhost" and an address that does not split stay quiet.
TEST(WarnIfPlainAPITest, OnlyNonLocalHostsWarn) {
  struct Case {
    std::string addr;
    bool warns;
  } cases[] = {
      {":17454", false},          {"localhost:17454", false}, {"127.0.0.1:17454", false},
      {"[::1]:17454", false},     {"nonsense", false},        {"0.0.0.0:17454", true},
      {"192.0.2.10:17454", true}, {"example.org:80", true},   {"[2001:db8::1]:1", true},
  };
  for (const Case& c : cases) {
    auto lines = std::make_shared<log::testing::CaptureSink>();
    log::Logger logger(std::make_shared<log::Output>(lines));
    warnIfPlainAPI(logger, c.addr);
    EXPECT_EQ(lines->Text().find("level=WARN msg=\"the API answers a non-local address over plain HTTP") !=
                  std::string::npos,
              c.warns)
        << c.addr << ": " << lines->Text();
  }
}

}  // namespace
}  // namespace mw::cmd
