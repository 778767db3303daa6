/*
 * Checks the JSON answers and address helpers, then the console's edits of files on disk. The
 * reply tests call one helper and look at the ResponseWriter or the returned text. The edit tests
 * drive reloadOrRevert with a path, an edit callback that turns the old bytes into new ones, and a
 * reload hook in the loader's place. Both callbacks run in the middle of an edit, so tests also
 * use them to change the file, lower a limit or detect overlap at a known step. The last tests run
 * edits on several threads and count what was kept.
 */
#include "api/reply.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <future>
#include <thread>

#include "api/server.h"
#include "files/files.h"
#include "log/log.h"
#include "log/log_testing.h"

namespace mw::api {
namespace {

// The search resumes one byte after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
int Count(const std::string& text, std::string_view what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// The value the JSON tests write and read. DecodeJSON names the two keys it accepts, which is why
// a body with the key nope is refused; WriteJSON fixes the key order that the expected texts rely
// on.
struct Body {
  std::string name;
  int n = 0;
  void DecodeJSON(json::Fields& f) {
    f.Field("name", name);
    f.Field("n", n);
  }
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("name", name).Field("n", n).EndObject();
  }
};

http::Request request(std::string body = "") {
  auto r = http::NewRequest("POST", "/v1/x", std::move(body));
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

TEST(ReplyTest, OkIndentsAndEscapes) {
  http::ResponseWriter w;
  ok(w, Body{"<a&b>", 3});
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.header().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body(), "{\n  \"name\": \"\\u003ca\\u0026b\\u003e\",\n  \"n\": 3\n}\n");
}

TEST(ReplyTest, FailIsCompactAndKeepsHeaders) {
  http::ResponseWriter w;
  w.header().Set("WWW-Authenticate", "Bearer");
  fail(w, 401, "no <token>");
  EXPECT_EQ(w.status(), 401);
  EXPECT_EQ(w.header().Get("WWW-Authenticate"), "Bearer");
  EXPECT_EQ(w.body(), "{\"error\":\"no \\u003ctoken\\u003e\"}\n");
}

TEST(ReplyTest, OkSecretIsNotCached) {
  http::ResponseWriter w;
  okSecret(w, Body{"t", 1});
  EXPECT_EQ(w.header().Get("Cache-Control"), "no-store");
  EXPECT_EQ(w.status(), 200);
}

TEST(ReplyTest, ReadJSON) {
  // The text around the x's takes 11 bytes, 9 before and 2 after, so big runs 11 bytes past the
  // cap.
  std::string big = "{\"name\":\"" + std::string(json::kMaxBody, 'x') + "\"}";
  // One byte under the cap: kMaxBody - 12 x's and 11 bytes around them. The table adds 100 blanks,
  // which take the body past the cap while the value still ends within it, and that must be
  // accepted.
  std::string fits = "{\"name\":\"" + std::string(json::kMaxBody - 12, 'x') + "\"}";
  struct Case {
    std::string body;
    bool ok;
    std::string error;  // part of the message
  } cases[] = {
      {"{\"name\":\"a\",\"n\":2}", true, ""},
      {"{\"name\":\"a\"} trailing junk", true, ""},
      {fits + std::string(100, ' '), true, ""},
      {"", false, "malformed request: EOF"},
      {"{\"name\":", false, "malformed request: unexpected EOF"},
      {"{\"nope\":1}", false, "malformed request: json: unknown field \\\"nope\\\""},
      {"{\"n\":\"x\"}", false, "malformed request: json: cannot unmarshal string"},
      {big, false, "malformed request: "},
  };
  for (const auto& c : cases) {
    auto r = request(c.body);
    http::ResponseWriter w;
    Body b;
    EXPECT_EQ(readJSON(w, r, b), c.ok) << c.body.substr(0, 40);
    if (c.ok) {
      // Success leaves the response untouched, because the handler still has to write its own
      // answer.
      EXPECT_FALSE(w.wrote_header());
    } else {
      EXPECT_EQ(w.status(), 400);
      // The body is searched as sent, so quotes inside an expected message carry their JSON
      // backslashes.
      EXPECT_NE(w.body().find(c.error), std::string::npos) << w.body().substr(0, 200);
    }
  }
}

// With several forwarded addresses the last one wins: a proxy appends the peer it saw, while the
// elements before it may be the client's own claim.
TEST(ReplyTest, RemoteAddr) {
  struct Case {
    std::string remote, xff, want;
  } cases[] = {
      {"127.0.0.1:5000", "198.51.100.1, 203.0.113.9", "203.0.113.9"},
      {"127.0.0.1:5000", "198.51.100.1, junk", "127.0.0.1"},
      {"[::1]:5000", " 2001:db8::7 ", "2001:db8::7"},
      {"192.0.2.1:5000", "203.0.113.9", "192.0.2.1"},
      {"127.0.0.1:5000", "", "127.0.0.1"},
      {"192.0.2.1", "", "192.0.2.1"},
      // Only a plain address is taken from the proxy's line.
      {"127.0.0.1:5000", "fe80::1%<b>x</b>", "127.0.0.1"},
      {"127.0.0.1:5000", "fe80::1%eth0", "127.0.0.1"},
      {"127.0.0.1:5000", "203.0.113.9:443", "127.0.0.1"},
      {"127.0.0.1:5000", "[2001:db8::7]:443", "127.0.0.1"},
      {"127.0.0.1:5000", "203.0.113.9 x", "127.0.0.1"},
      {"127.0.0.1:5000", "unknown", "127.0.0.1"},
      {"127.0.0.1:5000", "010.0.0.1", "127.0.0.1"},
      {"[::1]:5000", "::ffff:203.0.113.9", "::ffff:203.0.113.9"},
  };
  for (const auto& c : cases) {
    auto r = request();
    r.remote_addr = c.remote;
    // An empty xff stands for a request without the header.
    if (!c.xff.empty()) r.header.Set("X-Forwarded-For", c.xff);
    EXPECT_EQ(remoteAddr(r), c.want) << c.remote << " " << c.xff;
  }
}

TEST(ReplyTest, Canonical) {
  struct Case {
    std::string in, want;  // want "" when refused
    std::string error;
  } cases[] = {
      {" 192.0.2.7 ", "192.0.2.7/32", ""},
      {"::ffff:192.0.2.7", "192.0.2.7/32", ""},
      {"2001:DB8::1", "2001:db8::1/128", ""},
      {"192.0.2.7/24", "192.0.2.0/24", ""},
      {"2001:db8::1/32", "2001:db8::/32", ""},
      {"example", "", "\"example\" is not an address or a range"},
      {"fe80::1%eth0", "", "\"fe80::1%eth0\" is not an address or a range"},
      {"10.0.0.0/33", "", "\"10.0.0.0/33\" is not a range"},
  };
  for (const auto& c : cases) {
    auto got = canonical(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(ReplyTest, SummariseCutsAtACharacter) {
  // The 9 bytes before the name and 490 letters make 499, so the first é takes bytes 500 and 501;
  // the cut has to step back to 499.
  Body b{std::string(490, 'a') + "éééééééé", 1};  // crosses byte 500 inside é
  std::string s = summarise(b);
  EXPECT_LE(s.size(), kSummaryBytes);
  EXPECT_GE(s.size(), kSummaryBytes - 1);
  EXPECT_EQ(s.substr(0, 9), "{\"name\":\"");
  EXPECT_NE(static_cast<unsigned char>(s.back()), 0xc3);  // never half of é
  EXPECT_EQ(summarise(Body{"x", 2}), "{\"name\":\"x\",\"n\":2}");
}

// Gives each test an empty folder of its own and a Server whose reload hook the test sets before
// it calls reloadOrRevert. The process id and test name in the folder's name keep tests running in
// parallel apart.
class ReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("api-reload-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(std::string_view name) { return (dir_ / name).string(); }
  // An edit that ignores the old contents. The lambda keeps its own copy of bytes, since the
  // parameter is gone by the time the edit runs.
  static Edit write(std::string bytes) {
    return [bytes](const std::optional<std::string>&) -> Result<std::string> { return bytes; };
  }
  // The mask drops the file type bits, so a regular file compares as plain 0600.
  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  std::filesystem::path dir_;
  Server s_;
};

TEST_F(ReloadTest, AcceptedEditStays) {
  s_.reload = [] { return Status{}; };
  http::ResponseWriter w;
  EXPECT_TRUE(s_.reloadOrRevert(w, path("a.yaml"), write("x: 1\n")));
  // An accepted edit writes no answer; that is left to the caller, and it lets the same w serve
  // the second edit below.
  EXPECT_FALSE(w.wrote_header());
  EXPECT_EQ(*files::ReadFile(path("a.yaml")), "x: 1\n");
  EXPECT_EQ(modeOf(path("a.yaml")), 0600u);
  // A new file in a folder not there yet: the folder is made.
  EXPECT_TRUE(s_.reloadOrRevert(w, path("agents/b.yaml"), write("agent: b\n")));
  EXPECT_EQ(*files::ReadFile(path("agents/b.yaml")), "agent: b\n");
}

TEST_F(ReloadTest, RefusedNewFileIsRemoved) {
  // Two lines, to show that the loader's whole message reaches the client, its line feed escaped.
  s_.reload = [] { return Status(Fail("a.yaml: line 1: bad\nb.yaml: line 2: worse")); };
  http::ResponseWriter w;
  EXPECT_FALSE(s_.reloadOrRevert(w, path("a.yaml"), write("x: [\n")));
  EXPECT_EQ(w.status(), 422);
  EXPECT_EQ(w.body(),
            "{\"error\":\"refused by the loader and reverted:\\na.yaml: line 1: bad\\nb.yaml: "
            "line 2: worse\"}\n");
  // There were no old bytes to put back, so reverting means removing the file.
  EXPECT_FALSE(std::filesystem::exists(path("a.yaml")));
}

TEST_F(ReloadTest, RefusedSecretsKeepBytesAndMode) {
  std::string p = path("secrets.yaml");
  ASSERT_TRUE(files::WriteFile(p, "key: old\n", O_TRUNC, 0600).has_value());
  ::chmod(p.c_str(), 0600);
  s_.reload = [&] {
    // The new bytes must be on disk before the hook runs, or the loader would judge the old file.
    EXPECT_EQ(*files::ReadFile(p), "key: new\n");
    return Status(Fail("refused"));
  };
  http::ResponseWriter w;
  std::optional<std::string> seen;
  EXPECT_FALSE(s_.reloadOrRevert(w, p, [&](const std::optional<std::string>& prev) {
    seen = prev;
    return Result<std::string>("key: new\n");
  }));
  EXPECT_EQ(seen, std::optional<std::string>("key: old\n"));
  EXPECT_EQ(w.status(), 422);
  EXPECT_EQ(*files::ReadFile(p), "key: old\n");
  EXPECT_EQ(modeOf(p), 0600u);
}

// An edit callback refuses by returning an Error, whose EditStatus detail carries the HTTP status
// to answer. The refusal comes before the write, so neither the file nor the loader is touched.
TEST_F(ReloadTest, EditErrorAnswersItsStatusAndWritesNothing) {
  std::string p = path("a.yaml");
  ASSERT_TRUE(files::WriteFile(p, "old\n", O_TRUNC, 0644).has_value());
  bool reloaded = false;
  s_.reload = [&] {
    reloaded = true;
    return Status{};
  };
  http::ResponseWriter w;
  EXPECT_FALSE(s_.reloadOrRevert(w, p, [](const std::optional<std::string>&) -> Result<std::string> {
    Error e("no such rule");
    e.WithDetail(EditStatus{404});
    return Fail(std::move(e));
  }));
  EXPECT_EQ(w.status(), 404);
  EXPECT_FALSE(reloaded);
  EXPECT_EQ(*files::ReadFile(p), "old\n");
}

TEST_F(ReloadTest, FailedWriteBackSaysNotReverted) {
  std::string p = path("a.yaml");
  // Twice the 4096 byte limit set in the hook, so writing these bytes back fails, while the edit's
  // own 4 bytes are written before the limit applies.
  const std::string old(8192, 'o');
  ASSERT_TRUE(files::WriteFile(p, old, O_TRUNC, 0644).has_value());
  auto lines = std::make_shared<log::testing::CaptureSink>();
  log::Logger logger(std::make_shared<log::Output>(lines));
  s_.log = &logger;
  // Writes past 4 KiB fail while the reload runs: the old bytes cannot go
  // back (the signal that would end the process ignored).
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit was {};
  ::getrlimit(RLIMIT_FSIZE, &was);
  s_.reload = [&] {
    struct rlimit small = was;
    // Only the soft limit is lowered; with the hard limit kept, the process may raise it again
    // afterwards.
    small.rlim_cur = 4096;
    ::setrlimit(RLIMIT_FSIZE, &small);
    return Status(Fail("refused"));
  };
  http::ResponseWriter w;
  EXPECT_FALSE(s_.reloadOrRevert(w, p, write("new\n")));
  ::setrlimit(RLIMIT_FSIZE, &was);
  // Limit and signal handling belong to the whole process and would otherwise carry over into
  // later tests.
  std::signal(SIGXFSZ, previous);
  EXPECT_EQ(w.status(), 422);
  EXPECT_EQ(w.body(), "{\"error\":\"refused by the loader and not reverted:\\nrefused\"}\n");
  // The failed write-back must leave the console's version whole, not an empty or half-written
  // file.
  EXPECT_EQ(*files::ReadFile(p), "new\n");
  EXPECT_NE(lines->Text().find("level=ERROR msg=\"console edit not reverted\""), std::string::npos)
      << lines->Text();
  // logger is local while s_ belongs to the fixture and lives longer, so the pointer must not stay
  // behind.
  s_.log = nullptr;
}

// The edit callback does the outside save itself, which places the race between read and write at
// the same point in each run without threads. The file then no longer holds what the callback was
// given, hence 409.
TEST_F(ReloadTest, AFileChangedAfterTheReadIsNotOverwritten) {
  std::string p = path("a.yaml");
  ASSERT_TRUE(files::WriteFile(p, "old\n", O_TRUNC, 0644).has_value());
  bool reloaded = false;
  s_.reload = [&] {
    reloaded = true;
    return Status{};
  };
  http::ResponseWriter w;
  // The operator saves while the edit is being made.
  EXPECT_FALSE(
      s_.reloadOrRevert(w, p, [&](const std::optional<std::string>&) -> Result<std::string> {
        EXPECT_TRUE(files::WriteFile(p, "by hand\n", O_TRUNC, 0644));
        return std::string("console\n");
      }));
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(),
            "{\"error\":\"" + p + " changed on disk meanwhile — nothing written, try again\"}\n");
  EXPECT_EQ(*files::ReadFile(p), "by hand\n");
  EXPECT_FALSE(reloaded);

  // A file made meanwhile where there was none counts as a change too.
  std::string q = path("new.yaml");
  http::ResponseWriter w2;
  EXPECT_FALSE(
      s_.reloadOrRevert(w2, q, [&](const std::optional<std::string>& prev) -> Result<std::string> {
        // A missing file reaches the edit as an empty optional, which is distinct from a file with
        // no bytes.
        EXPECT_FALSE(prev);
        EXPECT_TRUE(files::WriteFile(q, "by hand\n", O_TRUNC, 0644));
        return std::string("console\n");
      }));
  EXPECT_EQ(w2.status(), 409);
  EXPECT_EQ(*files::ReadFile(q), "by hand\n");
}

// A revert may undo only the console's own bytes. If the file holds something else by the time the
// loader refuses, putting the old text back would destroy the hand edit.
TEST_F(ReloadTest, AHandEditDuringARefusedReloadStays) {
  auto lines = std::make_shared<log::testing::CaptureSink>();
  log::Logger logger(std::make_shared<log::Output>(lines));
  s_.log = &logger;
  std::string p = path("a.yaml"), q = path("b.yaml");
  ASSERT_TRUE(files::WriteFile(p, "old\n", O_TRUNC, 0644).has_value());
  s_.reload = [&] {
    // Saved by hand while the loader reads the console's version; the
    // second edit's new file is removed by hand.
    EXPECT_TRUE(files::WriteFile(p, "by hand\n", O_TRUNC, 0644));
    // Does nothing in the first edit, where q does not exist; in the second it deletes the file
    // that edit has just made.
    std::filesystem::remove(q);
    return Status(Fail("a.yaml: line 1: bad"));
  };
  const std::string want =
      "{\"error\":\"refused by the loader; the file changed on disk meanwhile and is left as "
      "found:\\na.yaml: line 1: bad\"}\n";
  http::ResponseWriter w;
  EXPECT_FALSE(s_.reloadOrRevert(w, p, write("console\n")));
  EXPECT_EQ(w.status(), 422);
  EXPECT_EQ(w.body(), want);
  EXPECT_EQ(*files::ReadFile(p), "by hand\n");
  http::ResponseWriter w2;
  EXPECT_FALSE(s_.reloadOrRevert(w2, q, write("console\n")));
  EXPECT_EQ(w2.status(), 422);
  EXPECT_FALSE(std::filesystem::exists(q));
  // One error line for each of the two edits that could not be reverted.
  EXPECT_EQ(Count(lines->Text(), "level=ERROR"), 2) << lines->Text();
  s_.log = nullptr;
}

// If both edits read 0 before either wrote, each would write 1 and one would be lost. Ending at 2
// shows that the read, the write and the reload are held together.
TEST_F(ReloadTest, TwoEditsAtOnceDoNotInterleave) {
  std::string p = path("a.yaml");
  ASSERT_TRUE(files::WriteFile(p, "0", O_TRUNC, 0644).has_value());
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  s_.reload = [&] {
    // fetch_add returns the count before the call, so anything but 0 means another reload is still
    // inside; the sleep widens the window in which that would show.
    if (inside.fetch_add(1) != 0) overlap = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    inside.fetch_sub(1);
    return Status{};
  };
  // Each edit adds one to the number the file holds; both must count.
  auto add = [](const std::optional<std::string>& prev) -> Result<std::string> {
    return std::to_string(std::stoi(prev.value_or("0")) + 1);
  };
  auto run = [&] {
    http::ResponseWriter w;
    return s_.reloadOrRevert(w, p, add);
  };
  auto a = std::async(std::launch::async, run);
  auto b = std::async(std::launch::async, run);
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_FALSE(overlap);
  EXPECT_EQ(*files::ReadFile(p), "2");
}

TEST_F(ReloadTest, EditsAndTheServiceReloadShareOneLock) {
  // The service reloads on its own (a signal) under its lock; the console's
  // edits take the same lock, so no reload ever sees a half-made edit.
  std::mutex serviceMu;
  // serviceMu is declared before s and so outlives the server that locks it.
  Server s(serviceMu);
  std::string p = path("a.yaml");
  ASSERT_TRUE(files::WriteFile(p, "0", O_TRUNC, 0644).has_value());
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::atomic<int> reloads{0};
  // Runs with serviceMu already held, by the edit or by serviceReload. It must not lock the mutex
  // itself, as std::mutex is not recursive.
  auto loadHeld = [&]() -> Status {
    if (inside.fetch_add(1) != 0) overlap = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto bytes = files::ReadFile(p);
    inside.fetch_sub(1);
    ++reloads;
    if (!bytes || bytes->empty()) return Fail("unreadable");
    return {};
  };
  s.reload = loadHeld;
  auto add = [&](const std::optional<std::string>& prev) -> Result<std::string> {
    // Catches an edit that starts during a reload, which the counter in loadHeld alone would miss.
    if (inside.load() != 0) overlap = true;
    return std::to_string(std::stoi(prev.value_or("0")) + 1);
  };
  auto edit = [&] {
    http::ResponseWriter w;
    return s.reloadOrRevert(w, p, add);
  };
  auto serviceReload = [&] {
    std::lock_guard lock(serviceMu);
    return loadHeld();
  };
  // The three may take the lock in any order; each order must end with the number at 2 and three
  // reloads, one per edit and one by the service.
  auto a = std::async(std::launch::async, edit);
  auto r = std::async(std::launch::async, serviceReload);
  auto b = std::async(std::launch::async, edit);
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(r.get().has_value());
  EXPECT_TRUE(b.get());
  EXPECT_FALSE(overlap);
  EXPECT_EQ(reloads.load(), 3);
  EXPECT_EQ(*files::ReadFile(p), "2");
  // Held by the service, the lock holds the console's edits back.
  {
    std::unique_lock lock(serviceMu);
    auto c = std::async(std::launch::async, edit);
    // The reload sleeps 20 ms, so an edit that ignored the lock would normally be done within
    // these 50.
    EXPECT_EQ(c.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    // Released before get, which would otherwise wait forever for an edit that is itself waiting
    // for this lock.
    lock.unlock();
    EXPECT_TRUE(c.get());
  }
  EXPECT_EQ(*files::ReadFile(p), "3");
}

}  // namespace
}  // namespace mw::api
