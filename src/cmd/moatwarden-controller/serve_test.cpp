// The built service on a temporary tree with free loopback ports: it starts,
// enrols a machine with a minted token, answers reloads good and bad, and
// stops with status 0.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "cmd/moatwarden-controller/cmd_testing.h"
#include "http/client.h"
#include "moatwarden/v1/agent.pb.h"
#include "testagent/testagent.h"

extern char** environ;

namespace mw::cmd {
namespace {

using testing::ReadFile;
using testing::TempTree;
using testing::WriteFile;

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conf_ = t_ / "conf";
    std::filesystem::copy(std::string(MOAT_TESTDATA) + "/valid", conf_,
                          std::filesystem::copy_options::recursive);
    agents_ = "127.0.0.1:" + std::to_string(FreePort());
    api_ = "127.0.0.1:" + std::to_string(FreePort());
    std::string text = ReadFile(conf_ + "/controller.yaml");
    text = std::regex_replace(text, std::regex("\nstate: [^\n]*"), "\nstate: " + (t_ / "state"));
    text = std::regex_replace(text, std::regex("agents: \"[^\"]*\""), "agents: \"" + agents_ + "\"");
    text = std::regex_replace(text, std::regex("api: [^\n]*"), "api: " + api_);
    good_ = text + "tls: {off: true}\nupdates: \"off\"\n";
    WriteFile(conf_ + "/controller.yaml", good_);
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Starts the program on conf_; a restart appends to the same log.
  void Start(bool append = false) {
    const std::string log = t_ / "log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0644);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {MOAT_PROGRAM, "-config", conf_};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid_, MOAT_PROGRAM, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  // Waits (bounded) until the log holds `text` `count` times.
  bool LogShows(const std::string& text, int count = 1) {
    for (int i = 0; i < 200; i++) {
      std::string log = ReadFile(t_ / "log");
      int n = 0;
      for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
      if (n >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  std::string Token() {
    std::string out = t_ / "token";
    std::string cmd = std::string("'") + MOAT_PROGRAM + "' -config '" + conf_ + "' token >'" + out +
                      "' 2>/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::string token = ReadFile(out);
    while (!token.empty() && token.back() == '\n') token.pop_back();
    return token;
  }
  // Runs an administration command on conf_; its standard output.
  std::string Command(const std::string& args, int* status = nullptr) {
    std::string out = t_ / "command.out";
    std::string cmd = std::string("'") + MOAT_PROGRAM + "' -config '" + conf_ + "' " + args + " >'" + out +
                      "' 2>&1";
    int rc = std::system(cmd.c_str());
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return ReadFile(out);
  }
  int Exit() {
    int status = 0;
    for (int i = 0; i < 200; i++) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -2;
  }

  TempTree t_;
  std::string conf_, agents_, api_, good_;
  pid_t pid_ = -1;
  http::Client client_;
};

// Whether the process blocks SIGHUP now (bit 1 of SigBlk).
bool BlocksHangUp(pid_t pid) {
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("SigBlk:\t");
  if (at == std::string::npos) return false;
  return (std::stoull(status.substr(at + 8, 16), nullptr, 16) & 1) != 0;
}

TEST_F(ServeTest, SelfSignedPortIsPinnedByTheToken) {
  WriteFile(conf_ + "/controller.yaml", std::regex_replace(good_, std::regex("tls: \\{off: true\\}\n"), ""));
  Start();
  ASSERT_TRUE(LogShows("controller listening for the API and the console")) << ReadFile(t_ / "log");
  std::smatch m;
  std::string log = ReadFile(t_ / "log");
  ASSERT_TRUE(std::regex_search(log, m, std::regex("tls=on fingerprint=([0-9a-f]{64})"))) << log;
  const std::string token = Token();
  EXPECT_EQ(token.substr(token.find('@') + 1), m[1].str());

  testagent::Agent agent({.url = "https://" + agents_, .hostname = "web1"});
  auto ok = agent.Enrol(token);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_FALSE(agent.credential().empty());
  // Another certificate's fingerprint: the handshake fails, nothing is sent.
  std::string wrong = token;
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  testagent::Agent other({.url = "https://" + agents_, .hostname = "web2"});
  EXPECT_FALSE(other.Enrol(wrong));
  ASSERT_EQ(::kill(pid_, SIGINT), 0);
  EXPECT_EQ(Exit(), 0);
  EXPECT_TRUE(LogShows("msg=stopping signal=interrupt"));
}

TEST_F(ServeTest, TakenPortEndsTheStartWithItsLine) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(agents_.substr(agents_.rfind(':') + 1))));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  Start();
  EXPECT_EQ(Exit(), 1);
  ::close(fd);
  EXPECT_TRUE(LogShows("level=ERROR msg=\"listening for agents\" addr=" + agents_)) << ReadFile(t_ / "log");
}

TEST_F(ServeTest, CountersSurviveACleanStopAndAreRebuiltAfterAKill) {
  Start();
  ASSERT_TRUE(LogShows("counters: rebuilt")) << ReadFile(t_ / "log");
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  ASSERT_EQ(Exit(), 0);
  Start(true);
  EXPECT_TRUE(LogShows("counters: kept from the last clean stop — no rebuild")) << ReadFile(t_ / "log");
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  Start(true);
  EXPECT_TRUE(LogShows("counters: rebuilt", 2)) << ReadFile(t_ / "log");
}

TEST_F(ServeTest, ReloadDuringStartUpIsHeldUntilTheLoop) {
  // Started with hang-ups ignored, as nohup does: reloads still count.
  auto old = ::signal(SIGHUP, SIG_IGN);
  Start();
  ::signal(SIGHUP, old);
  // Once the signals are held the start is still loading the tree.
  bool held = false;
  for (int i = 0; i < 2000 && !held; i++) {
    held = BlocksHangUp(pid_);
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(held);
  ASSERT_EQ(::kill(pid_, SIGHUP), 0);
  ASSERT_EQ(::kill(pid_, SIGHUP), 0);
  EXPECT_TRUE(LogShows("msg=\"configuration reloaded\"")) << ReadFile(t_ / "log");
  std::string log = ReadFile(t_ / "log");
  EXPECT_LT(log.find("controller listening for the API and the console"), log.find("configuration reloaded"));
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(Exit(), 0) << ReadFile(t_ / "log");
}

TEST_F(ServeTest, SyncedBanIsShownLiftedAndTheLiftReachesTheAgent) {
  Start();
  ASSERT_TRUE(LogShows("controller listening for the API and the console")) << ReadFile(t_ / "log");
  testagent::Agent agent({.url = "http://" + agents_, .hostname = "web1"});
  ASSERT_TRUE(agent.Enrol(Token()));
  moatwarden::v1::SyncRequest req;
  *req.add_sanctions() = agent.Ban("198.51.100.23");
  auto first = agent.Sync(req);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->verdict().status(), moatwarden::v1::Verdict::STATUS_OK);
  EXPECT_GE(first->acked_cursor(), 1u);

  int status = -1;
  std::string why = Command("why 198.51.100.23", &status);
  EXPECT_EQ(status, 0) << why;
  EXPECT_NE(why.find("web1"), std::string::npos) << why;
  std::string unban = Command("unban -reason demo 198.51.100.23", &status);
  EXPECT_EQ(status, 0) << unban;

  // The service reads the table heads at most once a second; the command
  // wrote from another process.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto next = agent.Sync();
  ASSERT_TRUE(next) << next.error().message();
  ASSERT_EQ(next->lifts_size(), 1) << next->DebugString();
  EXPECT_EQ(next->lifts(0).value(), "198.51.100.23/32");
  // Acknowledged by cursor: the lift is not sent again.
  auto after = agent.Sync();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->lifts_size(), 0);
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(Exit(), 0);
}

TEST_F(ServeTest, StartsEnrolsReloadsAndStops) {
  Start();
  ASSERT_TRUE(LogShows("controller listening for the API and the console")) << ReadFile(t_ / "log");
  std::string log = ReadFile(t_ / "log");
  EXPECT_NE(log.find("msg=\"controller listening for agents\" addr=" + agents_ +
                     " tls=\"off (behind a proxy that terminates it)\""),
            std::string::npos)
      << log;

  moatwarden::v1::EnrolRequest enrol;
  enrol.set_hostname("web1");
  enrol.set_join_token(Token());
  enrol.set_agent_version("0.1.0");
  http::ClientRequest req;
  req.method = "POST";
  req.url = "http://" + agents_ + "/v1/agent/enrol";
  req.header.Set("Content-Type", "application/x-protobuf");
  req.body = enrol.SerializeAsString();
  auto r = client_.Do(req, 1 << 20);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200) << r->body;
  moatwarden::v1::EnrolResponse resp;
  ASSERT_TRUE(resp.ParseFromString(r->body));
  EXPECT_FALSE(resp.credential().empty());

  // The console's API answers its paths, the web console the rest.
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{
           {"/v1/agents", 401, "{\"error\":\"an API token is required (Authorization: Bearer …)\"}\n"},
           {"/v1/nothing", 404, "404 page not found\n"},
           {"/unblock", 503, "{\"error\":\"not in this build\"}\n"},
           {"/public/x", 404, "404 page not found\n"},
           {"/unsubscribe", 503, "{\"error\":\"not in this build\"}\n"},
           {"/ui/app.js", 401, "sign in\n"},
       }) {
    http::ClientRequest get;
    get.url = "http://" + api_ + c.path;
    auto g = client_.Do(get, 1 << 20);
    ASSERT_TRUE(g) << c.path << g.error().message();
    EXPECT_EQ(g->status, c.status) << c.path;
    EXPECT_EQ(g->body, c.body) << c.path;
    if (c.path == "/ui/app.js") {
      EXPECT_EQ(g->header.Get("X-Frame-Options"), "DENY");
    } else if (c.status == 401) {
      EXPECT_EQ(g->header.Get("WWW-Authenticate"), "Bearer");
      EXPECT_FALSE(g->header.Get("X-Moat-Build").empty());
    }
  }

  {
    http::ClientRequest page;
    page.url = "http://" + api_ + "/servers";
    auto g = client_.Do(page, 1 << 20);
    ASSERT_TRUE(g) << g.error().message();
    EXPECT_EQ(g->status, 200);
    EXPECT_EQ(g->header.Get("Cache-Control"), "no-store");
    EXPECT_NE(g->body.find("action=\"/ui/login\""), std::string::npos) << g->body;
    EXPECT_NE(g->header.Get("Content-Security-Policy").find("connect-src 'self'"), std::string::npos);
  }

  // A broken tree is refused in one line; the running snapshot stays and
  // agents are still served.
  WriteFile(conf_ + "/controller.yaml", good_ + "nonsense_key: [\n");
  ASSERT_EQ(::kill(pid_, SIGHUP), 0);
  EXPECT_TRUE(LogShows("reload refused — the running configuration stays")) << ReadFile(t_ / "log");
  req.body = "";
  auto again = client_.Do(req, 1 << 20);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->status, 400);

  WriteFile(conf_ + "/controller.yaml", good_);
  ASSERT_EQ(::kill(pid_, SIGHUP), 0);
  EXPECT_TRUE(LogShows("msg=\"configuration reloaded\" agents=")) << ReadFile(t_ / "log");

  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(Exit(), 0) << ReadFile(t_ / "log");
  EXPECT_TRUE(LogShows("msg=stopping signal=terminated")) << ReadFile(t_ / "log");
}

}  // namespace
}  // namespace mw::cmd
