// The built service on a temporary tree with free loopback ports: it starts,
// enrols a machine with a minted token, answers reloads good and bad, and
// stops with status 0.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <thread>

#include "agent/geoip/testwriter.h"
#include "cmd/moatwarden-controller/cmd_testing.h"
#include "http/client.h"
#include "http/mux.h"
#include "http/server.h"
#include "mail/mail_testing.h"
#include "moatwarden/v1/agent.pb.h"
#include "ownerreport/ownerreport.h"
#include "store/store.h"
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

  // Starts the program on conf_; a restart appends to the same log. With
  // files set, the program may hold that many descriptors at most.
  void Start(bool append = false, int files = 0) {
    const std::string log = t_ / "log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0644);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {MOAT_PROGRAM, "-config", conf_};
    if (files > 0) {
      const std::string limit = std::to_string(files);
      args.insert(args.begin(), {"/usr/bin/prlimit", "--nofile=" + limit + ":" + limit});
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ), 0);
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
  // Starts the program and waits until both listeners serve.
  void StartServing(bool append = false) {
    // An appended log already holds the line from the runs before.
    const std::string listening = "controller listening for the API and the console";
    int before = 0;
    if (append) {
      const std::string log = ReadFile(t_ / "log");
      for (size_t at = log.find(listening); at != std::string::npos; at = log.find(listening, at + 1)) before++;
    }
    Start(append);
    ASSERT_TRUE(LogShows(listening, before + 1)) << ReadFile(t_ / "log");
  }
  // A test agent enrolled with a fresh token on the plain agent port.
  std::unique_ptr<testagent::Agent> Enrolled(const std::string& host) {
    auto agent = std::make_unique<testagent::Agent>(testagent::Options{.url = "http://" + agents_, .hostname = host});
    Status s = agent->Enrol(Token());
    EXPECT_TRUE(s) << s.error().message();
    return agent;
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
  // Agents report one address bare; the command's word must find it so.
  auto bare = agent.Ban("198.18.7.7");
  bare.set_value("198.18.7.7");
  *req.add_sanctions() = bare;
  auto first = agent.Sync(req);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->verdict().status(), moatwarden::v1::Verdict::STATUS_OK);
  EXPECT_GE(first->acked_cursor(), 1u);

  int status = -1;
  std::string why = Command("why 198.51.100.23", &status);
  EXPECT_EQ(status, 0) << why;
  EXPECT_NE(why.find("web1"), std::string::npos) << why;
  for (std::string word : {"198.18.7.7", "198.18.7.7/32", "::ffff:198.18.7.7"}) {
    why = Command("why " + word, &status);
    EXPECT_EQ(status, 0) << why;
    EXPECT_TRUE(why.starts_with("198.18.7.7\ton web1\trule ssh-auth (5/10m)\tsince ")) << word << ": " << why;
  }
  std::string unban = Command("unban -reason demo 198.51.100.23", &status);
  EXPECT_EQ(status, 0) << unban;
  unban = Command("unban 198.18.7.7", &status);
  EXPECT_EQ(status, 0) << unban;
  EXPECT_EQ(unban, "198.18.7.7\tlift recorded for web1 — applied at its next sync\n");

  // The service reads the table heads at most once a second; the command
  // wrote from another process.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto next = agent.Sync();
  ASSERT_TRUE(next) << next.error().message();
  ASSERT_EQ(next->lifts_size(), 2) << next->DebugString();
  // Each lift names the value as the machine holds it.
  EXPECT_EQ(next->lifts(0).value(), "198.51.100.23/32");
  EXPECT_EQ(next->lifts(1).value(), "198.18.7.7");
  why = Command("why 198.18.7.7", &status);
  EXPECT_NE(why.find("\tlifted\t"), std::string::npos) << why;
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
           {"/unblock", 404, "404 page not found\n"},  // the page is switched off
           {"/public/enabled", 200, "{\n  \"enabled\": false,\n  \"language\": \"\"\n}\n"},
           {"/public/x", 404, "404 page not found\n"},
           {"/public/request", 405, "{\"error\":\"POST\"}\n"},  // built, POST only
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

// More agent connections than the process has descriptors for: those past
// the agent port's cap are closed at once, and a reload and the console
// still find the descriptors they need.
TEST_F(ServeTest, AgentConnectionsPastTheCapLeaveReloadsAndTheConsoleServed) {
  if (!std::filesystem::exists("/usr/bin/prlimit")) GTEST_SKIP() << "no prlimit";
  constexpr int kFiles = 600;
  Start(false, kFiles);
  ASSERT_TRUE(LogShows("controller listening for the API and the console")) << ReadFile(t_ / "log");
  const int port = std::stoi(agents_.substr(agents_.rfind(':') + 1));
  std::vector<int> held;
  for (int i = 0; i < kFiles + 100; i++) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << i;
    held.push_back(fd);
  }
  // The last connection is closed by the program as soon as it reaches it,
  // the whole queue accepted by then; without the cap it would wait until
  // the header time-out (10 s) of the held ones gave descriptors back.
  pollfd last{held.back(), POLLIN, 0};
  ASSERT_EQ(::poll(&last, 1, 8000), 1) << ReadFile(t_ / "log");
  char byte;
  EXPECT_EQ(::recv(held.back(), &byte, 1, 0), 0);

  WriteFile(conf_ + "/controller.yaml", good_);
  ASSERT_EQ(::kill(pid_, SIGHUP), 0);
  EXPECT_TRUE(LogShows("msg=\"configuration reloaded\" agents=")) << ReadFile(t_ / "log");
  EXPECT_EQ(ReadFile(t_ / "log").find("too many open files"), std::string::npos) << ReadFile(t_ / "log");
  http::ClientRequest get;
  get.url = "http://" + api_ + "/v1/agents";
  auto g = client_.Do(get, 1 << 20);
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(g->status, 401);

  for (int fd : held) ::close(fd);
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(Exit(), 0) << ReadFile(t_ / "log");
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
    return text + "public:\n  unblock: \"on\"\n  page_url: " + page + "\n";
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
  // The page as its handler writes it, and an answer of the public routes.
  auto isPage = [](const Answer& a) { return a.status == 200 && a.body.starts_with("<!DOCTYPE html>"); };

  WriteFile(conf_ + "/controller.yaml", with(pub, "https://unblock.example.org/"));
  Start();
  ASSERT_TRUE(LogShows("msg=\"controller listening for the public page alone\" addr=" + pub +
                       " page=https://unblock.example.org"))
      << ReadFile(t_ / "log");
  EXPECT_TRUE(isPage(get(pub, "/")));
  EXPECT_EQ(get(pub, "/public/me").status, 200);
  EXPECT_EQ(get(pub, "/v1/agents").status, 404);
  EXPECT_EQ(get(pub, "/unblock?ip=192.0.2.7").location, "/?ip=192.0.2.7");
  EXPECT_EQ(get(api_, "/unblock").location, "https://unblock.example.org");
  EXPECT_EQ(get(api_, "/public/me").status, 404);
  EXPECT_EQ(get(api_, "/unsubscribe").status, 400);  // no link: the page saying so

  // The page address alone.
  reload(with(pub, "https://other.example.org"), "configuration reloaded");
  EXPECT_EQ(get(api_, "/unblock/").location, "https://other.example.org");
  EXPECT_TRUE(isPage(get(pub, "/")));

  // A taken port: refused as a whole, the old listener still answers.
  {
    testing::HeldPort taken;
    reload(with(taken.addr(), "https://other.example.org"),
           "msg=\"reload refused — the running configuration stays\" err=\"listening for the public page on " +
               taken.addr());
  }
  EXPECT_TRUE(isPage(get(pub, "/")));

  // Moved.
  reload(with(moved, "https://other.example.org"), "configuration reloaded");
  EXPECT_TRUE(LogShows("msg=\"public page listener closed\" addr=" + pub));
  EXPECT_EQ(get(moved, "/v1/").status, 404);
  EXPECT_EQ(get(pub, "/").status, 0);

  // Emptied: the console listener serves the page again.
  reload(with("", "https://other.example.org"), "configuration reloaded");
  EXPECT_TRUE(LogShows("msg=\"public page listener closed\" addr=" + moved));
  EXPECT_EQ(get(moved, "/").status, 0);
  EXPECT_TRUE(isPage(get(api_, "/unblock")));
  auto me = get(api_, "/public/me");
  EXPECT_EQ(me.status, 200);
  EXPECT_NE(me.body.find("\"value\": \"127.0.0.1/32\""), std::string::npos) << me.body;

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

namespace mw::cmd {
namespace {

namespace pb = ::moatwarden::v1;

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// One row of the hits history: value, closed, reason.
struct HitRow {
  std::string value;
  bool closed;
  std::string reason;
  bool operator==(const HitRow&) const = default;
};
void PrintTo(const HitRow& r, std::ostream* os) {
  *os << r.value << (r.closed ? " closed (" + r.reason + ")" : " open");
}

// The hits history of a machine, read beside the running service.
std::vector<HitRow> HitsOf(const std::string& db, const std::string& agent) {
  std::vector<HitRow> rows;
  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(conn);
    return rows;
  }
  sqlite3_busy_timeout(conn, 2000);
  sqlite3_stmt* q = nullptr;
  if (sqlite3_prepare_v2(conn, "SELECT value, closed, gone_reason FROM hits WHERE agent = ? ORDER BY value", -1, &q,
                         nullptr) == SQLITE_OK) {
    sqlite3_bind_text(q, 1, agent.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(q) == SQLITE_ROW) {
      auto text = [&](int col) {
        const unsigned char* t = sqlite3_column_text(q, col);
        return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
      };
      rows.push_back({text(0), sqlite3_column_int(q, 1) != 0, text(2)});
    }
  }
  sqlite3_finalize(q);
  sqlite3_close(conn);
  return rows;
}

pb::Watched Watching(const std::string& value) {
  pb::Watched w;
  w.set_rule("fixture-db-login");
  w.set_threshold("3/1m");
  w.set_value(value);
  w.set_count(1);
  w.set_need(3);
  const int64_t now = std::time(nullptr);
  w.set_first_unix(now - 5);
  w.set_last_unix(now);
  return w;
}

// Departures reach the hits history on the job's tick, and those of the
// last moments before a stop in the stop's own last pass.
TEST_F(ServeTest, DeparturesReachTheHitsHistory) {
  StartServing();
  auto enrolled = Enrolled("web1");
  testagent::Agent& agent = *enrolled;
  // Watched lists come with full syncs, those that carry the enforcement.
  pb::SyncRequest both;
  both.mutable_enforcement();
  *both.add_watched() = Watching("192.0.2.10");
  *both.add_watched() = Watching("192.0.2.11");
  ASSERT_TRUE(agent.Sync(both));
  pb::SyncRequest one;
  one.mutable_enforcement();
  *one.add_watched() = Watching("192.0.2.11");
  pb::Departure* d = one.add_departures();
  d->set_rule("fixture-db-login");
  d->set_value("192.0.2.10");
  d->set_reason("banned");
  ASSERT_TRUE(agent.Sync(one));

  const std::string db = t_ / "state/controller.db";
  const std::vector<HitRow> ticked = {{"192.0.2.10", true, "banned"}, {"192.0.2.11", false, ""}};
  std::vector<HitRow> got;
  // The first pass comes 15 s after start.
  for (int i = 0; i < 250 && got != ticked; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    got = HitsOf(db, "web1");
  }
  ASSERT_EQ(got, ticked) << ReadFile(t_ / "log");

  // Gone with no reason, just before the stop.
  pb::SyncRequest none;
  none.mutable_enforcement();
  ASSERT_TRUE(agent.Sync(none));
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  ASSERT_EQ(Exit(), 0) << ReadFile(t_ / "log");
  EXPECT_EQ(HitsOf(db, "web1"), (std::vector<HitRow>{{"192.0.2.10", true, "banned"}, {"192.0.2.11", true, "expired"}}));
}

// A stop, or a kill, while the counters are rebuilt: the stop ends the
// rebuild at its next step (well inside the grace) and marks no clean stop,
// so the next start rebuilds, and the counters come out right.
TEST_F(ServeTest, StopDuringTheCountersRebuildMakesTheNextStartRebuild) {
  constexpr int kSanctions = 60000;  // a rebuild of several steps
  const std::string db = t_ / "state/controller.db";
  auto spoil = [&] {
    auto st = store::Store::Open(db);
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_TRUE((*st)->db().Exec("UPDATE active_addr SET n = 7"));
    ASSERT_TRUE((*st)->db().Exec("DELETE FROM meta WHERE key = 'counters_clean'"));
    ASSERT_TRUE((*st)->Close());
  };
  {
    std::filesystem::create_directories(t_ / "state");
    auto st = store::Store::Open(db);
    ASSERT_TRUE(st) << st.error().message();
    auto w = (*st)->db().Exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
        "INSERT INTO sanctions (agent, agent_id, value, rule, start_at, end_at, enforced, state, received_at) "
        "SELECT 'web1', i, '10.' || (i / 65536) || '.' || (i / 256 % 256) || '.' || (i % 256), 'ssh', "
        "1700000000 + i, 4000000000, 1, 'active', 1 FROM n",
        {kSanctions});
    ASSERT_TRUE(w) << w.error().message();
    ASSERT_TRUE((*st)->Close());
  }
  auto counted_right = [&] {
    auto st = store::Store::Open(db);
    EXPECT_TRUE(st) << st.error().message();
    if (!st) return false;
    int64_t wrong = -1, rows = 0;
    EXPECT_TRUE((*st)->db().QueryRow("SELECT COUNT(*) FROM active_addr WHERE n <> 1", {}, wrong));
    EXPECT_TRUE((*st)->db().QueryRow("SELECT COUNT(*) FROM active_addr", {}, rows));
    EXPECT_TRUE((*st)->Close());
    return wrong == 0 && rows == kSanctions;
  };
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGKILL");
    spoil();
    std::string log = ReadFile(t_ / "log");
    const int rebuilding = Count(log, "counters: rebuilding"), rebuilt = Count(log, "counters: rebuilt");
    Start(true);
    ASSERT_TRUE(LogShows("counters: rebuilding in the background", rebuilding + 1)) << ReadFile(t_ / "log");
    auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(pid_, sig), 0);
    int status = Exit();
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(5)) << "the stop waited for the rebuild";
    if (sig == SIGTERM) {
      EXPECT_EQ(status, 0) << ReadFile(t_ / "log");
    }
    EXPECT_EQ(Count(ReadFile(t_ / "log"), "counters: rebuilt"), rebuilt) << "the stop let the rebuild finish";
    Start(true);
    EXPECT_TRUE(LogShows("counters: rebuilt", rebuilt + 1)) << ReadFile(t_ / "log");
    EXPECT_EQ(Count(ReadFile(t_ / "log"), "counters: kept from the last clean stop"), 0);
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    ASSERT_EQ(Exit(), 0);
    EXPECT_TRUE(counted_right());
  }
}

// A streaming agent through reloads and the stop: a refused tree changes
// nothing for it, a changed declaration reaches it at once, and SIGTERM ends
// the stream at once rather than after the servers' grace.
TEST_F(ServeTest, StreamsFollowReloadsAndEndAtTheStop) {
  StartServing();
  auto enrolled = Enrolled("web1");
  testagent::Agent& agent = *enrolled;
  ASSERT_TRUE(agent.Sync());
  const std::string before = agent.revision();
  ASSERT_FALSE(before.empty());
  auto stream = agent.OpenStream();
  ASSERT_TRUE(stream) << stream.error().message();
  auto first = stream->Next();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(first->has_config()) << "the agent holds the revision";

  // A broken tree: one error line, and the agent goes on syncing.
  WriteFile(conf_ + "/controller.yaml", good_ + "nonsense_key: [\n");
  ASSERT_EQ(::kill(pid_, SIGHUP), 0);
  ASSERT_TRUE(LogShows("reload refused — the running configuration stays")) << ReadFile(t_ / "log");
  EXPECT_EQ(Count(ReadFile(t_ / "log"), "level=ERROR"), 1) << ReadFile(t_ / "log");
  auto synced = agent.Sync();
  ASSERT_TRUE(synced) << synced.error().message();
  EXPECT_EQ(synced->verdict().status(), pb::Verdict::STATUS_OK);
  EXPECT_FALSE(synced->has_config());

  // A changed declaration: the stream carries the new revision at once,
  // not at its 30 s turn.
  WriteFile(conf_ + "/controller.yaml", good_);
  std::string web1 = ReadFile(conf_ + "/agents/web1.yaml");
  WriteFile(conf_ + "/agents/web1.yaml", std::regex_replace(web1, std::regex("3/1m"), "4/1m"));
  auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(pid_, SIGHUP), 0);
  auto changed = stream->Next();
  ASSERT_TRUE(changed) << changed.error().message() << ReadFile(t_ / "log");
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(10));
  ASSERT_TRUE(changed->has_config());
  EXPECT_NE(changed->config().revision(), before);

  // The stop: status 0, the stream ended well inside the 5 s grace.
  sent = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_FALSE(stream->Next());
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(4));
  EXPECT_EQ(Exit(), 0) << ReadFile(t_ / "log");
  EXPECT_TRUE(LogShows("msg=stopping signal=terminated"));
  Start(true);
  EXPECT_TRUE(LogShows("counters: kept from the last clean stop — no rebuild")) << ReadFile(t_ / "log");
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(Exit(), 0);
}

// Several agents streaming, over plain HTTP and over TLS, when SIGTERM
// comes: every stream ends cleanly after whole frames, an agent that
// connects again meanwhile is turned away at once, the status is 0, and the
// store is closed after the last task (the next start keeps the counters).
TEST_F(ServeTest, ManyStreamsEndCleanlyAtTheStop) {
  // With the one that comes again, as many enrolments as one address may
  // make in a minute.
  constexpr int kAgents = 4;
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    WriteFile(conf_ + "/controller.yaml",
              tls ? std::regex_replace(good_, std::regex("tls: \\{off: true\\}\n"), "") : good_);
    StartServing(true);
    const std::string out = t_ / "token";
    const std::string cmd = std::string("'") + MOAT_PROGRAM + "' -config '" + conf_ + "' token -uses " +
                            std::to_string(kAgents + 1) + " >'" + out + "' 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string token = ReadFile(out);
    while (!token.empty() && token.back() == '\n') token.pop_back();
    const std::string url = (tls ? "https://" : "http://") + agents_;
    std::vector<std::unique_ptr<testagent::Agent>> agents;
    for (int i = 0; i <= kAgents; ++i) {
      agents.push_back(std::make_unique<testagent::Agent>(
          testagent::Options{.url = url, .hostname = "s" + std::to_string(i) + (tls ? "t" : "p")}));
      ASSERT_TRUE(agents.back()->Enrol(token)) << ReadFile(t_ / "log");
    }
    std::vector<testagent::Stream> streams;
    for (int i = 0; i < kAgents; ++i) {
      auto st = agents[i]->OpenStream();
      ASSERT_TRUE(st) << st.error().message();
      ASSERT_TRUE(st->Next());
      streams.push_back(std::move(*st));
    }
    std::atomic<bool> exited{false};
    std::thread again([&] {
      // The last agent comes (again) while the service stops.
      while (!exited) {
        auto began = std::chrono::steady_clock::now();
        auto st = agents[kAgents]->OpenStream();
        if (st) {
          for (;;) {
            auto frame = st->Next();
            if (!frame) {
              EXPECT_EQ(frame.error().message(), "stream ended");
              break;
            }
          }
        }
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5))
            << "an agent coming again during the stop was left waiting";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    for (auto& st : streams) {
      for (;;) {
        auto frame = st.Next();
        if (!frame) {
          // Not a transfer cut inside a frame or before the last chunk.
          EXPECT_EQ(frame.error().message(), "stream ended");
          break;
        }
      }
    }
    EXPECT_EQ(Exit(), 0) << ReadFile(t_ / "log");
    exited = true;
    again.join();
    const int kept = Count(ReadFile(t_ / "log"), "counters: kept from the last clean stop");
    StartServing(true);
    EXPECT_TRUE(LogShows("counters: kept from the last clean stop", kept + 1)) << ReadFile(t_ / "log");
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    ASSERT_EQ(Exit(), 0);
  }
}

// Whether the process has a SIGHUP pending.
bool HangUpPending(pid_t pid) {
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  for (const std::string key : {"ShdPnd:\t", "SigPnd:\t"}) {
    size_t at = status.find(key);
    if (at != std::string::npos && (std::stoull(status.substr(at + key.size(), 16), nullptr, 16) & 1) != 0)
      return true;
  }
  return false;
}

// Reloads from several senders race an editor that changes a declaration
// in place and puts it back; the service ends on the reverted tree, with one
// line per reload and the one after the revert never lost.
TEST_F(ServeTest, RacingReloadsEndOnTheRevertedTree) {
  StartServing();
  auto enrolled = Enrolled("web1");
  testagent::Agent& agent = *enrolled;
  ASSERT_TRUE(agent.Sync());
  const std::string reverted = agent.revision();

  const std::string path = conf_ + "/agents/web1.yaml";
  const std::string original = ReadFile(path);
  std::atomic<int> sent{0};
  std::atomic<bool> editing{true};
  std::thread editor([&] {
    for (int i = 0; i < 40; i++) {
      WriteFile(path, std::regex_replace(original, std::regex("3/1m"), std::to_string(i + 4) + "/1m"));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      WriteFile(path, original);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    editing = false;
  });
  std::vector<std::thread> senders;
  for (int s = 0; s < 3; s++) {
    senders.emplace_back([&] {
      for (int i = 0; i < 200 && editing; i++) {
        ::kill(pid_, SIGHUP);
        sent++;
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
      }
    });
  }
  editor.join();
  for (auto& t : senders) t.join();
  // The tree is back as it was; this reload must come after every other.
  ASSERT_EQ(::kill(pid_, SIGHUP), 0);
  sent++;
  for (int i = 0; i < 200 && HangUpPending(pid_); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(HangUpPending(pid_));
  bool back = false;
  for (int i = 0; i < 100 && !back; i++) {
    auto r = agent.Sync();
    ASSERT_TRUE(r) << r.error().message();
    back = agent.revision() == reverted && !r->has_config();
    if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(back) << "the running fleet is not the reverted tree's";

  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  ASSERT_EQ(Exit(), 0) << ReadFile(t_ / "log");
  const std::string log = ReadFile(t_ / "log");
  const int ok = Count(log, "msg=\"configuration reloaded\"");
  const int refused = Count(log, "msg=\"reload refused — the running configuration stays\"");
  // Hang-ups that come while one is pending are one reload.
  EXPECT_GE(ok, 1);
  EXPECT_LE(ok + refused, sent.load());
  EXPECT_EQ(Count(log, "level=ERROR"), refused) << log;
  // The last reload, the one after the revert, was taken.
  const size_t last_ok = log.rfind("msg=\"configuration reloaded\"");
  const size_t last_refused = log.rfind("msg=\"reload refused");
  EXPECT_TRUE(last_refused == std::string::npos || last_refused < last_ok);
  EXPECT_LT(last_ok, log.find("msg=stopping"));
}

std::string Logrotate() {
  return std::filesystem::exists("/usr/sbin/logrotate") ? "/usr/sbin/logrotate" : "logrotate";
}

// The installed logrotate file against the running service: the file is
// moved away, the service notices by the inode and reopens, every line
// lands in one file or the other, and none in the old one after the switch.
TEST_F(ServeTest, LogrotateRunAgainstTheService) {
  if (std::system(("command -v " + Logrotate() + " >/dev/null").c_str()) != 0) GTEST_SKIP() << "no logrotate";
  const std::string dir = t_ / "logs";
  std::string conf = ReadFile(std::string(MOAT_DIST) + "/moatwarden-controller.logrotate");
  conf = std::regex_replace(conf, std::regex("/var/log/moatwarden"), dir);
  const passwd* user = ::getpwuid(::getuid());
  const group* grp = ::getgrgid(::getgid());
  ASSERT_TRUE(user && grp);
  conf = std::regex_replace(conf, std::regex("moatwarden moatwarden"), std::string(user->pw_name) + " " + grp->gr_name);
  WriteFile(t_ / "rotate.conf", conf);
  ::chmod((t_ / "rotate.conf").c_str(), 0644);
  WriteFile(conf_ + "/controller.yaml", good_ + "log_file: " + dir + "/controller.log\n");
  StartServing();
  const std::string file = dir + "/controller.log", rotated = dir + "/controller.log.1";
  ASSERT_NE(ReadFile(file).find("msg=\"log file open\""), std::string::npos);

  std::string cmd = Logrotate() + " -f -s '" + (t_ / "rotate.state") + "' '" + (t_ / "rotate.conf") + "' 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ASSERT_TRUE(std::filesystem::exists(rotated));
  const std::string line = "msg=\"configuration reloaded\"";
  int reloads = 0;
  auto reload = [&] {
    ASSERT_EQ(::kill(pid_, SIGHUP), 0);
    ASSERT_TRUE(LogShows(line, ++reloads)) << ReadFile(t_ / "log");
  };
  // The check runs every 30 s: reload until a line lands in the new file.
  for (int i = 0; i < 100 && Count(ReadFile(file), line) == 0; i++) {
    reload();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  ASSERT_EQ(Count(ReadFile(file), line), 1) << "the service did not reopen its file";
  const std::string old = ReadFile(rotated);
  reload();
  reload();
  EXPECT_EQ(ReadFile(rotated), old) << "written to the rotated file after the switch";
  EXPECT_EQ(Count(old, line) + Count(ReadFile(file), line), reloads) << "lines lost";
  EXPECT_EQ(Count(ReadFile(file), line), 3);
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(Exit(), 0);
  EXPECT_NE(ReadFile(file).find("msg=stopping"), std::string::npos);
}

// The unit's ExecReload as systemd runs it, its placeholders filled and
// MAINPID in the environment: a tree the service would refuse fails the
// command, with its problems shown and no signal sent; a good one reloads.
TEST_F(ServeTest, UnitReloadCommandChecksTheTreeFirst) {
  const std::string unit = ReadFile(std::string(MOAT_DIST) + "/moatwarden-controller.service.in");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(unit, m, std::regex("\nExecReload=([^\n]*)\n")));
  std::string reload = std::regex_replace(m[1].str(), std::regex("@MOAT_PROGRAM@"), MOAT_PROGRAM);
  reload = std::regex_replace(reload, std::regex("/etc/moatwarden/controller"), conf_);
  StartServing();
  const std::string out = t_ / "reload.out";
  auto run = [&] {
    ::setenv("MAINPID", std::to_string(pid_).c_str(), 1);
    int rc = std::system(("/bin/sh -c \"$MOAT_RELOAD\" >'" + out + "' 2>&1").c_str());
    ::unsetenv("MAINPID");
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  };
  ::setenv("MOAT_RELOAD", reload.c_str(), 1);
  WriteFile(conf_ + "/controller.yaml", good_ + "nonsense_key: [\n");
  EXPECT_NE(run(), 0);
  EXPECT_NE(ReadFile(out).find("controller.yaml:"), std::string::npos) << ReadFile(out);
  WriteFile(conf_ + "/controller.yaml", good_);
  EXPECT_EQ(run(), 0) << ReadFile(out);
  ::unsetenv("MOAT_RELOAD");
  EXPECT_EQ(ReadFile(out), "") << "the summary goes nowhere";
  ASSERT_TRUE(LogShows("msg=\"configuration reloaded\"")) << ReadFile(t_ / "log");
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  ASSERT_EQ(Exit(), 0);
  const std::string log = ReadFile(t_ / "log");
  EXPECT_EQ(Count(log, "msg=\"configuration reloaded\""), 1) << log;
  EXPECT_EQ(Count(log, "reload refused"), 0) << "the broken tree was sent a signal:\n" << log;
}

// Reports on the machines' behalf within a daily limit of 10, the
// provider holding its answers back so that eight are in flight when the
// service is killed: the service started again counts those eight as used
// and lets only the two left go, so the provider never sees more than ten
// that day.
TEST_F(ServeTest, TheDailyLimitHoldsThroughAKill) {
  std::atomic<int> received{0};
  std::mutex mu;
  std::condition_variable cv;
  bool answer = false;
  http::Mux mux;
  (void)mux.Handle("POST /api/v2/report", [&](http::ResponseWriter& w, http::Request&) {
    ++received;
    std::unique_lock l(mu);
    cv.wait(l, [&] { return answer; });
    w.Write(R"({"data":{"abuseConfidenceScore":50}})");
  });
  http::Runtime rt(http::Runtime::Options{1, 16});
  http::ServerOptions o;
  o.addr = "127.0.0.1:0";
  auto provider = http::Server::Listen(rt, o, mux.AsHandler());
  ASSERT_TRUE(provider);
  (*provider)->Start();
  // Held answers are let go however the test ends, before the runtime waits
  // for its handlers.
  struct release {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& answer;
    ~release() {
      {
        std::lock_guard l(mu);
        answer = true;
      }
      cv.notify_all();
    }
  } on_exit{mu, cv, answer};
  WriteFile(conf_ + "/controller.yaml", good_ + "reporting: controller\n");
  WriteFile(conf_ + "/secrets.yaml", "abuseipdb:\n  key: test-key\n  daily_limit: 10\n");
  ::chmod((conf_ + "/secrets.yaml").c_str(), 0600);
  WriteFile(conf_ + "/agent.yaml",
            "reporting:\n  endpoint: http://" + (*provider)->Addr() + "/api/v2/report\n");

  StartServing();
  ASSERT_TRUE(LogShows("reporting offenders on the machines' behalf")) << ReadFile(t_ / "log");
  auto agent = Enrolled("web1");
  auto bans = [&](int from) {
    moatwarden::v1::SyncRequest req;
    for (int i = from; i < from + 30; ++i) {
      *req.add_sanctions() = agent->Ban("203.0." + std::to_string(113 + i / 250) + "." + std::to_string(1 + i % 250),
                                        "fixture-db-login");
    }
    auto got = agent->Sync(req);
    ASSERT_TRUE(got) << got.error().message();
  };
  bans(0);
  for (int i = 0; i < 200 && received.load() < 8; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(received.load(), 8) << "eight reports in flight";
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  {
    std::lock_guard l(mu);
    answer = true;
  }
  cv.notify_all();

  const int spent = Count(ReadFile(t_ / "log"), "reports not sent — allowance spent");
  Start(true);
  ASSERT_TRUE(LogShows("controller listening for the API and the console", 2)) << ReadFile(t_ / "log");
  bans(30);
  ASSERT_TRUE(LogShows("reports not sent — allowance spent", spent + 1)) << ReadFile(t_ / "log");
  EXPECT_EQ(received.load(), 10);
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(Exit(), 0);
  (*provider)->Shutdown(std::chrono::seconds(1));
}

}  // namespace
}  // namespace mw::cmd

namespace mw::cmd {
namespace {

// Lists and exemption sources in service: a prefixes list published as a
// set file (at the start's geo pass or the reload's), a published list on
// this machine refused by the fetch guard, and a fixed exemption source written at the sources job's
// first pass (30 s after start); the agent's bundle carries both files.
TEST_F(ServeTest, SetAndSourceFilesReachTheAgents) {
  WriteFile(conf_ + "/lists/office.yaml", "list: office\nprefixes: [192.0.2.0/24, 2001:db8::7]\nblock: fleet\n");
  WriteFile(conf_ + "/lists/remote.yaml", "list: remote\nurl: https://127.0.0.1:1/list.txt\nblock: fleet\n");
  good_ += "sources: [private-ipv4]\nsources_refresh: 24h\n";
  WriteFile(conf_ + "/controller.yaml", good_);
  StartServing();
  auto enrolled = Enrolled("web1");
  testagent::Agent& agent = *enrolled;
  ASSERT_TRUE(LogShows("msg=\"exemption sources\" sources=private-ipv4 refresh=24h0m0s")) << ReadFile(t_ / "log");
  ASSERT_EQ(::kill(pid_, SIGHUP), 0);
  ASSERT_TRUE(LogShows("msg=\"list published as a set\" list=office entries=2")) << ReadFile(t_ / "log");
  ASSERT_TRUE(LogShows("msg=\"published list not refreshed — the last good file stays\" list=remote"))
      << ReadFile(t_ / "log");
  EXPECT_NE(ReadFile(t_ / "log").find("refusing to fetch from 127.0.0.1:1: not a public address"), std::string::npos);
  bool pushed = false;
  for (int i = 0; i < 90 && !pushed; i++) {
    pushed = ReadFile(t_ / "log").find("msg=\"exemption source refreshed and pushed\" source=private-ipv4") !=
             std::string::npos;
    if (!pushed) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(pushed) << ReadFile(t_ / "log");

  auto synced = agent.Sync();
  ASSERT_TRUE(synced) << synced.error().message();
  ASSERT_TRUE(synced->has_config());
  std::map<std::string, std::string> files;
  for (const auto& f : synced->config().files()) files[f.path()] = f.content();
  ASSERT_TRUE(files.contains("lists/office.set"));
  EXPECT_EQ(files["lists/office.set"], ReadFile(t_ / "state/lists/office.set"));
  EXPECT_TRUE(files["lists/office.set"].ends_with("\n192.0.2.0/24\n2001:db8::7/128\n")) << files["lists/office.set"];
  EXPECT_FALSE(files.contains("lists/remote.set"));
  ASSERT_TRUE(files.contains("exemptions.d/source-private-ipv4.yaml"));
  EXPECT_EQ(files["exemptions.d/source-private-ipv4.yaml"], ReadFile(conf_ + "/exemptions.d/source-private-ipv4.yaml"));
  EXPECT_NE(files["exemptions.d/source-private-ipv4.yaml"].find("- range: 172.16.0.0/12\n"), std::string::npos);

  // A stop while the reload's pass may be running ends cleanly.
  ASSERT_EQ(::kill(pid_, SIGHUP), 0);
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(Exit(), 0) << ReadFile(t_ / "log");
  EXPECT_TRUE(LogShows("msg=stopping signal=terminated"));
  EXPECT_EQ(ReadFile(t_ / "log").find("background task still running"), std::string::npos);
}

}  // namespace
}  // namespace mw::cmd

namespace mw::cmd {
namespace {

// The service's owner reports, mailed to the aiosmtpd fixture of the mail
// tests through the controller's mail block.
class OwnerReportsServeTest : public ServeTest {
 protected:
  void SetUp() override {
    ServeTest::SetUp();
    std::string why;
    smtp_ = mail::testing::SMTPFixture::Start(MOAT_SMTP_FIXTURE, why);
    if (!smtp_) GTEST_SKIP() << why;
    reports_ = "reporter: {org: Example Hosting, contact: abuse@example.org, domain: example.org}\n"
               "mail: {smtp: \"" +
               smtp_->Addr("plain") +
               "\", from: abuse@example.org, security: none}\n"
               "owner_reports: {enabled: \"on\", default: \"on\", delay: \"0\", format: text}\n";
    WriteFile(conf_ + "/controller.yaml", good_ + reports_);
  }
  // The store as the service will find it: bans of web1 a minute old in
  // AS64500, whose desk is set by hand, so that no outside lookup is made.
  void Banned(const std::vector<std::string>& values, const std::string& desk) {
    ASSERT_EQ(::mkdir((t_ / "state").c_str(), 0700), 0);
    auto st = store::Store::Open(t_ / "state/controller.db");
    ASSERT_TRUE(st) << st.error().message();
    store::Store& db = **st;
    ASSERT_TRUE(db.db().Exec("INSERT INTO agents (hostname, credential_hash, enrolled_at) VALUES ('web1', 'h', 1)"));
    db.Resolve = [](std::string_view) {
      return std::optional<store::Origin>(store::Origin{.Country = "NL", .ASN = 64500, .ASName = "Example Net", .City = ""});
    };
    const timeutil::Time now = timeutil::Time::Now();
    std::vector<store::Sanction> bans;
    for (const std::string& v : values) {
      store::Sanction s;
      s.AgentID = bans.size() + 1;
      s.Value = v;
      s.Rule = "ssh-auth";
      s.Threshold = "5/1m";
      s.Start = now.Add(-timeutil::kMinute);
      s.End = now.Add(timeutil::kHour);
      s.Enforced = true;
      s.State = "active";
      bans.push_back(s);
    }
    ASSERT_TRUE(db.Record("web1", bans, now));
    ASSERT_TRUE(db.SetNetworkSetting({.ASN = 64500, .Contact = desk}));
  }
  // The stored owner reports.
  std::vector<store::OwnerReport> Reports() {
    auto st = store::Store::Open(t_ / "state/controller.db");
    EXPECT_TRUE(st);
    if (!st) return {};
    auto rows = (*st)->OwnerReports(0, 10);
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<store::OwnerReport>{};
  }

  std::unique_ptr<mail::testing::SMTPFixture> smtp_;
  std::string reports_;
};

// The program mails a report; the desk's server holds its final answer
// while the program is killed. After the restart the report is settled as
// sent, unconfirmed, and the next pass does not mail it again.
TEST_F(OwnerReportsServeTest, AKillDuringTheSendNeverMailsTwice) {
  Banned({"203.0.113.7/32"}, "hold-30@desk.example");
  Start();
  ASSERT_TRUE(smtp_->WaitFor(1, std::chrono::seconds(20))) << ReadFile(t_ / "log");
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  Start(true);
  EXPECT_TRUE(LogShows("owner reports: delivery not confirmed before the last stop")) << ReadFile(t_ / "log");
  EXPECT_TRUE(LogShows("already reported within a day")) << ReadFile(t_ / "log");
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(Exit(), 0) << ReadFile(t_ / "log");
  EXPECT_EQ(smtp_->Messages().size(), 1u);
  auto rows = Reports();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.front().Outcome, "sent");
  EXPECT_EQ(rows.front().Detail, ownerreport::kUnconfirmed);
}

// The owner-report sender as the lists applier's parts-entered hook, its
// desk found through the service's contact lookup: the offenders list of
// the reload's pass starts blocking 192.0.2.0/24, three of whose addresses
// were banned, and the desk set for AS64500 gets one subnet report.
TEST_F(OwnerReportsServeTest, ABlockedSubnetIsMailedToItsDesk) {
  {
    namespace enc = agent::geoip::testwriter::enc;
    agent::geoip::testwriter::Writer w(6, 28);
    w.Meta("database_type", enc::Str("DBIP-ASN-Lite"));
    w.Meta("build_epoch", enc::U64(1714521600));
    w.Insert("192.0.2.0/24", enc::Map({{"autonomous_system_number", enc::U32(64500)},
                                        {"autonomous_system_organization", enc::Str("Example Net")}}));
    w.AliasIPv4();
    WriteFile(t_ / "asn.mmdb", w.Build());
  }
  std::filesystem::create_directories(conf_ + "/lists");
  WriteFile(conf_ + "/lists/offenders.yaml", "list: offenders\noffenders: {addresses: 2}\nblock: fleet\n");
  WriteFile(conf_ + "/controller.yaml", good_ + reports_ + "geoip: {asn: \"" + (t_ / "asn.mmdb") + "\"}\n");
  Banned({"192.0.2.1/32", "192.0.2.2/32", "192.0.2.3/32"}, "desk@desk.example");

  StartServing();
  ASSERT_EQ(::kill(pid_, SIGHUP), 0);
  ASSERT_TRUE(LogShows("msg=\"subnet report sent\" list=offenders subnets=192.0.2.0/24 asn=64500 to=desk@desk.example"))
      << ReadFile(t_ / "log");
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(Exit(), 0) << ReadFile(t_ / "log");

  // Beside the address reports, one subnet report.
  int subnet = 0;
  for (const auto& m : smtp_->Messages()) {
    if (m.raw.find("\r\nX-Moatwarden: subnet-report\r\n") == std::string::npos) continue;
    ++subnet;
    EXPECT_EQ(m.rcpt_tos, std::vector<std::string>{"desk@desk.example"});
    EXPECT_NE(m.raw.find("Subnets blocked: 192.0.2.0/24"), std::string::npos) << m.raw;
  }
  EXPECT_EQ(subnet, 1);
  int stored = 0;
  for (const auto& r : Reports()) {
    if (r.Kind != "subnet") continue;
    ++stored;
    EXPECT_EQ(r.Value, "192.0.2.0/24");
    EXPECT_EQ(r.Outcome, "sent");
  }
  EXPECT_EQ(stored, 1);
}

// A self-unblock through the console port: the notice of it goes to the
// subscribed accounts through the console's mail queue, one delivery held
// by the server, one refused and waiting for its second try; the owner
// report carries its desk's unsubscribe link. SIGTERM then ends the
// service within its grace, the mail left dropped.
TEST_F(OwnerReportsServeTest, SelfUnblockNoticesAndTheStopsGrace) {
  WriteFile(conf_ + "/controller.yaml",
            good_ + reports_ +
                "public: {unblock: \"on\", page_url: \"https://unblock.example/page\", notify_unblocks: [ops, slow]}\n");
  Banned({"203.0.113.7/32", "127.0.0.1/32"}, "desk@desk.example");
  {
    auto st = store::Store::Open(t_ / "state/controller.db");
    ASSERT_TRUE(st) << st.error().message();
    for (auto [name, email] : {std::pair{"ops", "refuse-550@example.org"}, {"slow", "hold-30@example.org"}}) {
      ASSERT_TRUE((*st)->CreateAccount(name, "x", "admin", "", "test", timeutil::Time::Now()));
      ASSERT_TRUE((*st)->SetEmail(name, email));
    }
  }
  StartServing();
  // The report about the ban, with its one-click link.
  ASSERT_TRUE(smtp_->WaitFor(1, std::chrono::seconds(20))) << ReadFile(t_ / "log");
  const std::string report = smtp_->Messages()[0].raw;
  EXPECT_NE(report.find("\r\nList-Unsubscribe: <https://unblock.example/unsubscribe?t="), std::string::npos) << report;
  EXPECT_NE(report.find("\r\nList-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n"), std::string::npos);

  http::ClientRequest req;
  req.method = "POST";
  req.url = "http://" + api_ + "/public/unblock";
  req.header.Set("Content-Type", "application/json");
  req.body = "{}";
  auto r = client_.Do(req, 1 << 20);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_NE(r->body.find("\"machines\": 1"), std::string::npos) << r->body;
  // The held notice is in: the refused one was tried before it.
  auto held = [&] {
    for (const auto& m : smtp_->Messages()) {
      if (m.rcpt_tos == std::vector<std::string>{"hold-30@example.org"}) return true;
    }
    return false;
  };
  for (int i = 0; i < 400 && !held(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(held()) << ReadFile(t_ / "log");

  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(Exit(), 0) << ReadFile(t_ / "log");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(6500));
  EXPECT_TRUE(LogShows("msg=\"mail dropped at the stop\" messages=2")) << ReadFile(t_ / "log");
}

// The sharing and repeat-offender job runs at start: the move to the
// sharing is marked done, and a value web1 banned five times is ordered.
TEST_F(ServeTest, RepeatOffendersOrderedAtStart) {
  ASSERT_EQ(::mkdir((t_ / "state").c_str(), 0700), 0);
  {
    auto st = store::Store::Open(t_ / "state/controller.db");
    ASSERT_TRUE(st) << st.error().message();
    store::Store& db = **st;
    ASSERT_TRUE(db.db().Exec("INSERT INTO agents (hostname, credential_hash, enrolled_at) VALUES ('web1', 'h', 1)"));
    const timeutil::Time now = timeutil::Time::Now();
    std::vector<store::Sanction> bans(5);
    for (size_t i = 0; i < bans.size(); ++i) {
      bans[i].AgentID = i + 1;
      bans[i].Value = "198.51.100.9/32";
      bans[i].Rule = "fixture-db-login";
      bans[i].Start = now.Add(-timeutil::kHour);
      bans[i].End = now.Add(timeutil::kHour);
      bans[i].Enforced = true;
      bans[i].State = "active";
    }
    ASSERT_TRUE(db.Record("web1", bans, now));
    ASSERT_TRUE(db.Close());
  }
  StartServing();
  ASSERT_TRUE(LogShows("level=INFO msg=\"recidivism: orders placed\" addresses=1")) << ReadFile(t_ / "log");
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(Exit(), 0);
  auto st = store::Store::Open(t_ / "state/controller.db");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE((*st)->Meta("fleet_orders_follow_sharing").value_or("").empty());
  auto orders = (*st)->OrdersFor("198.51.100.9/32", 10);
  ASSERT_TRUE(orders);
  ASSERT_EQ(orders->size(), 1u);
  EXPECT_EQ((*orders)[0].Agent, "web1");
  EXPECT_EQ((*orders)[0].By, "recidivism");
  EXPECT_EQ((*orders)[0].Reason, "recidivist: 5 bans on 1 machine in 30d (fixture-db-login)");
}

}  // namespace
}  // namespace mw::cmd
