// Report delivery: the row flow and its flushes, a file cut short by the
// store, and a client that leaves or stalls ending the row source, over a
// loopback server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "api/report.h"
#include "api/server.h"
#include "http/download.h"
#include "http/server.h"

namespace mw::api {
namespace {

using namespace std::chrono_literals;
using timeutil::Time;

store::Sanction Row(int i) {
  store::Sanction s;
  s.ID = static_cast<uint64_t>(i + 1);
  s.Agent = "web-1";
  s.Value = "203.0.113." + std::to_string(i % 250) + "/32";
  s.Rule = "ssh";
  s.Hits = 5;
  s.Start = Time::Unix(1'800'000'000 + i);
  s.End = s.Start.Add(1h);
  return s;
}

// n rows, then err when given; stops at the sink's first error.
rowSource Rows(int n, std::optional<std::string> err = std::nullopt, std::atomic<int>* sent = nullptr) {
  return [=](bool, const rowSink& sink) -> Status {
    for (int i = 0; i < n; ++i) {
      if (Status st = sink(Row(i)); !st) return st;
      if (sent) ++*sent;
    }
    if (err) return Fail(*err);
    return {};
  };
}

// Tells each call in order: r (row), f (flush), e (end).
class probeWriter : public reportWriter {
 public:
  void row(const store::Sanction&) override { ++rows; }
  void flush() override { calls += "f" + std::to_string(rows) + " "; }
  void end() override { calls += "e" + std::to_string(rows); }
  bool failed() const override { return false; }
  int rows = 0;
  std::string calls;
};

TEST(ReportDeliveryTest, FlushesEvery2000Rows) {
  probeWriter w;
  int responses = 0;
  int64_t rows = 0;
  EXPECT_TRUE(reportRun(w, Rows(4500), false, [&] { ++responses; }, rows));
  EXPECT_EQ(w.calls, "f2000 f4000 e4500");
  EXPECT_EQ(responses, 2);
  EXPECT_EQ(rows, 4500);
}

TEST(ReportDeliveryTest, GroupingByFormat) {
  reportMeta m;
  EXPECT_TRUE(reportGrouped("txt", m));
  EXPECT_TRUE(reportGrouped("xarf", m));
  EXPECT_TRUE(reportGrouped("list", m));
  EXPECT_FALSE(reportGrouped("csv", m));
  EXPECT_FALSE(reportGrouped("json", m));
  m.Fields = {"rule"};
  EXPECT_FALSE(reportGrouped("list", m));
}

class ServeReportTest : public ::testing::Test {
 protected:
  reportMeta Meta() {
    reportMeta m;
    m.Fields = {"rule"};
    return m;
  }
  Server s_;
};

// A store failure after 10 rows: 200, the header, 10 rows, the note; the
// caller hears the error and the rows.
TEST_F(ServeReportTest, StoreFailureCutsTheFileShort) {
  auto r = http::NewRequest("GET", "/v1/sanctions/export");
  ASSERT_TRUE(r);
  http::ResponseWriter w;
  std::optional<Status> cut;
  int64_t sent = -1;
  s_.serveReport(w, *r, "x.csv", "csv", Meta(), nullptr, false, Rows(10, "disk I/O error"),
                 [&](const Status& st, int64_t rows) { cut = st, sent = rows; });
  EXPECT_EQ(w.header().Get("Content-Disposition"), "attachment; filename=\"x.csv\"");
  EXPECT_EQ(w.header().Get("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(w.header().Get("Cache-Control"), "no-store");
  std::string body = http::RunStream(w);
  EXPECT_EQ(w.status(), 200);
  std::string want = "address,rule\n";
  for (int i = 0; i < 10; ++i) want += "203.0.113." + std::to_string(i) + ",ssh\n";
  EXPECT_EQ(body, want + "\n[cut short: disk I/O error]\n");
  s_.downloads.Wait();
  ASSERT_TRUE(cut);
  EXPECT_FALSE(*cut);
  EXPECT_EQ(sent, 10);
}

// A loopback client that reads n bytes, then leaves or stops reading.
class Client {
 public:
  explicit Client(const std::string& addr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;  // little room in the client's socket, so a stall shows soon
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
  ~Client() { Close(); }
  void Get(const std::string& path) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    EXPECT_EQ(::send(fd_, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  }
  std::string Read(size_t n) {
    std::string got;
    char buf[4096];
    while (got.size() < n) {
      ssize_t k = ::recv(fd_, buf, sizeof buf, 0);
      if (k <= 0) break;
      got.append(buf, static_cast<size_t>(k));
    }
    return got;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

class ServeReportLoopbackTest : public ServeReportTest {
 protected:
  void Start() {
    http::ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.stream_write_timeout = 300ms;
    auto srv = http::Server::Listen(rt_, o, [this](http::ResponseWriter& w, http::Request& r) {
      s_.serveReport(w, r, "x.csv", "csv", Meta(), nullptr, false, Rows(10'000'000, std::nullopt, &produced_),
                     [this](const Status& st, int64_t rows) {
                       cut_ = !st;
                       rows_ = rows;
                       ended_.Close();
                     });
    });
    ASSERT_TRUE(srv);
    srv_ = std::move(*srv);
    srv_->Start();
  }
  void TearDown() override {
    if (srv_) srv_->Shutdown(1s);
    s_.downloads.Wait();
  }
  http::Runtime rt_;
  std::unique_ptr<http::Server> srv_;
  std::atomic<int> produced_{0};
  std::atomic<bool> cut_{false};
  std::atomic<int64_t> rows_{0};
  http::Signal ended_;
};

TEST_F(ServeReportLoopbackTest, AClientThatLeavesStopsTheRowSource) {
  Start();
  Client c(srv_->Addr());
  c.Get("/export");
  EXPECT_NE(c.Read(64 << 10).find("address,rule"), std::string::npos);
  c.Close();
  ASSERT_TRUE(ended_.WaitFor(10s));
  EXPECT_TRUE(cut_);
  EXPECT_LT(produced_.load(), 1'000'000);
  EXPECT_LE(rows_.load(), produced_.load() + 1);
}

TEST_F(ServeReportLoopbackTest, AStalledClientIsCut) {
  s_.downloadIdle = 300ms;
  Start();
  Client c(srv_->Addr());
  c.Get("/export");
  EXPECT_NE(c.Read(16 << 10).find("address,rule"), std::string::npos);
  // Nothing more is read: once the buffers are full the producer waits,
  // and after the idle limit the row source ends.
  ASSERT_TRUE(ended_.WaitFor(10s));
  EXPECT_TRUE(cut_);
  EXPECT_LT(produced_.load(), 1'000'000);
  for (int i = 0; i < 400 && srv_->OpenConnections() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(srv_->OpenConnections(), 0);
}

}  // namespace
}  // namespace mw::api
