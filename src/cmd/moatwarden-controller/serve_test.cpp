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

using testing::FreePort;
using testing::ReadFile;
using testing::TempTree;
using testing::WriteFile;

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
// Whether the process holds SIGHUP: blocked and no longer ignored. A
// blocked signal that is still ignored when it is unblocked is lost, and a
// thread being started blocks every signal for a moment.
bool BlocksHangUp(pid_t pid) {
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  auto mask = [&](const std::string& key) -> uint64_t {
    size_t at = status.find(key + ":\t");
    if (at == std::string::npos) return 0;
    return std::stoull(status.substr(at + key.size() + 2, 16), nullptr, 16);
  };
  if (status.find("SigIgn:\t") == std::string::npos) return false;
  return (mask("SigBlk") & 1) != 0 && (mask("SigIgn") & 1) == 0;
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
  // A sync over TLS, its reply assembled after the body was read.
  moatwarden::v1::SyncRequest req;
  *req.add_sanctions() = agent.Ban("192.0.2.44");
  auto synced = agent.Sync(req);
  ASSERT_TRUE(synced) << synced.error().message() << ReadFile(t_ / "log");
  EXPECT_EQ(synced->acked_cursor(), 1u);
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

// The public page's listener through the running program: it follows
// reloads that change the page address, move it, move it to a taken port
// (refused, the old one still answers) and empty it.
TEST_F(ServeTest, PublicListenerFollowsReloads) {
  const std::string pub = "127.0.0.1:" + std::to_string(FreePort());
  const std::string moved = "127.0.0.1:" + std::to_string(FreePort());
  auto with = [&](const std::string& listen, const std::string& page) {
    std::string text = std::regex_replace(good_, std::regex("\n  api: [^\n]*"),
                                          "\n  api: " + api_ + (listen.empty() ? "" : "\n  public: " + listen));
    return text + "public:\n  page_url: " + page + "\n";
  };
  http::ClientOptions answers;
  answers.max_redirects = 0;
  http::Client plain(answers);
  struct Answer {
    int status;
    std::string location, body;
  };
  auto get = [&](const std::string& addr, const std::string& path) -> Answer {
    http::ClientRequest req;
    req.url = "http://" + addr + path;
    auto r = plain.Do(req, 1 << 20);
    if (!r) return {0, "", r.error().message()};
    return {r->status, r->header.Get("Location"), r->body};
  };
  int reloads = 0;
  auto reload = [&](const std::string& text, const std::string& expect) {
    WriteFile(conf_ + "/controller.yaml", text);
    ASSERT_EQ(::kill(pid_, SIGHUP), 0);
    ASSERT_TRUE(LogShows(expect, expect == "configuration reloaded" ? ++reloads : 1)) << ReadFile(t_ / "log");
  };
  // The public page's handlers are not built yet: their routes answer so.
  const std::string placeholder = "{\"error\":\"not in this build\"}\n";

  WriteFile(conf_ + "/controller.yaml", with(pub, "https://unblock.example.org/"));
  Start();
  ASSERT_TRUE(LogShows("msg=\"controller listening for the public page alone\" addr=" + pub +
                       " page=https://unblock.example.org"))
      << ReadFile(t_ / "log");
  EXPECT_EQ(get(pub, "/").status, 503);
  EXPECT_EQ(get(pub, "/").body, placeholder);
  EXPECT_EQ(get(pub, "/v1/agents").status, 404);
  EXPECT_EQ(get(pub, "/unblock?ip=192.0.2.7").location, "/?ip=192.0.2.7");
  EXPECT_EQ(get(api_, "/unblock").location, "https://unblock.example.org");
  EXPECT_EQ(get(api_, "/public/me").status, 404);
  EXPECT_EQ(get(api_, "/unsubscribe").status, 503);

  // The page address alone.
  reload(with(pub, "https://other.example.org"), "configuration reloaded");
  EXPECT_EQ(get(api_, "/unblock/").location, "https://other.example.org");
  EXPECT_EQ(get(pub, "/").status, 503);

  // A taken port: refused as a whole, the old listener still answers.
  {
    testing::HeldPort taken;
    reload(with(taken.addr(), "https://other.example.org"),
           "msg=\"reload refused — the running configuration stays\" err=\"listening for the public page on " +
               taken.addr());
  }
  EXPECT_EQ(get(pub, "/").status, 503);

  // Moved.
  reload(with(moved, "https://other.example.org"), "configuration reloaded");
  EXPECT_TRUE(LogShows("msg=\"public page listener closed\" addr=" + pub));
  EXPECT_EQ(get(moved, "/v1/").status, 404);
  EXPECT_EQ(get(pub, "/").status, 0);

  // Emptied: the console listener serves the page again.
  reload(with("", "https://other.example.org"), "configuration reloaded");
  EXPECT_TRUE(LogShows("msg=\"public page listener closed\" addr=" + moved));
  EXPECT_EQ(get(moved, "/").status, 0);
  EXPECT_EQ(get(api_, "/unblock").status, 503);
  EXPECT_EQ(get(api_, "/public/me").body, placeholder);

  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(Exit(), 0) << ReadFile(t_ / "log");
}

TEST_F(ServeTest, PublicListenerThatCannotBindStopsTheStart) {
  testing::HeldPort taken;
  WriteFile(conf_ + "/controller.yaml",
            std::regex_replace(good_, std::regex("\n  api: [^\n]*"),
                               "\n  api: " + api_ + "\n  public: " + taken.addr()));
  Start();
  EXPECT_EQ(Exit(), 1) << ReadFile(t_ / "log");
  EXPECT_TRUE(LogShows("level=ERROR msg=\"listening for the public page\" err=\"listening for the public page on " +
                       taken.addr()))
      << ReadFile(t_ / "log");
}

// The profiler is bound on loopback only; anywhere else it is refused and
// the service serves on.
TEST_F(ServeTest, ProfilerOnLoopbackOnly) {
  struct Case {
    std::string addr, log;
    int index;  // status of /debug/pprof/ there; 0: nothing answers
  };
  const std::string port = std::to_string(FreePort());
  const Case cases[] = {
      {"0.0.0.0:" + port, "level=WARN msg=\"profiler could not listen\" addr=0.0.0.0:" + port, 0},
      {"127.0.0.1:" + port, "msg=\"profiler listening\" addr=127.0.0.1:" + port, 200},
  };
  for (const Case& c : cases) {
    ::setenv("MOATWARDEN_PPROF", c.addr.c_str(), 1);
    Start();
    ::unsetenv("MOATWARDEN_PPROF");
    ASSERT_TRUE(LogShows("controller listening for the API and the console")) << ReadFile(t_ / "log");
    EXPECT_TRUE(LogShows(c.log)) << ReadFile(t_ / "log");
    http::ClientRequest req;
    req.url = "http://127.0.0.1:" + port + "/debug/pprof/";
    auto r = client_.Do(req, 1 << 20);
    EXPECT_EQ(r ? r->status : 0, c.index) << c.addr;
    req.url = "http://" + api_ + "/v1/agents";
    r = client_.Do(req, 1 << 20);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 401) << "the service serves on";
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    EXPECT_EQ(Exit(), 0) << ReadFile(t_ / "log");
  }
}

}  // namespace
}  // namespace mw::cmd
