// Enrolment through the handler, refusal by refusal, and end to end over a
// real server on 127.0.0.1 with the libcurl client.
#include <gtest/gtest.h>

#include "http/client.h"
#include "http/server.h"
#include "moatwarden/v1/agent.pb.h"
#include "protocol/protocol.h"
#include "transport/transport_testing.h"

namespace mw::transport {
namespace {

namespace pb = moatwarden::v1;

// Requests go through Do, and the tests then look at the response, the store and the captured log
// lines together. Time moves only when a test advances now_, so limits of a minute or two are
// checked without waiting.
class EnrolTest : public testing::LinkTest {
 protected:
  http::ResponseWriter Enrol(std::string body, std::string from = "192.0.2.7:40000") {
    return Do("POST", "/v1/agent/enrol", std::move(body), from);
  }
};

// Each case has to be refused before anything is written. That is why one token can serve the
// whole table and must still have its ten uses at the end.
TEST_F(EnrolTest, Refusals) {
  std::string token = Token();
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string text;
    std::string log;  // expected in the log lines; empty for none
  } cases[] = {
      {"not a message", "\xff\xff\xff", 400, "malformed message\n", ""},
      {"body over 64 KiB", std::string((64 << 10) + 1, 'x'), 413, "body too large\n", ""},
      {"no hostname", EnrolBody("", token), 400, "hostname and join token are required\n", ""},
      {"no token", EnrolBody("web1", ""), 400, "hostname and join token are required\n", ""},
      {"bad hostname", EnrolBody("-web1", token), 400,
       "hostname must be a host name: labels of letters, digits and dashes\n",
       "msg=\"enrolment refused\" from=198.51.100.4 why=\"hostname is not a host name\""},
      {"agent too old", EnrolBody("web1", token, "0.0.3"), 426,
       "agent 0.0.3 is too old for controller 0.1.0, which serves agents 0.0.4 and newer — upgrade the agent\n",
       "msg=\"enrolment refused\" agent=web1 from=198.51.100.5 why=\"agent 0.0.3 is too old"},
      {"controller too old", EnrolBody("web1", token, "0.0.9", "0.2.0"), 426,
       "controller 0.1.0 is too old for agent 0.0.9, which needs controller 0.2.0 or newer — upgrade the "
       "controller\n",
       ""},
      {"unknown token", EnrolBody("web1", "not-a-token"), 403, "join token refused\n",
       "why=\"join token refused\""},
  };
  // The index is also the last number of the sender's address, and two expected log texts name it:
  // "bad hostname" is case 4 and expects from=198.51.100.4. A case inserted above them shifts both
  // addresses.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // Five attempts per address and minute: each case from its own address.
    http::ResponseWriter w = Enrol(c.body, "198.51.100." + std::to_string(i) + ":1");
    EXPECT_EQ(w.status(), c.status) << c.name;
    EXPECT_EQ(w.body(), c.text) << c.name;
    EXPECT_EQ(w.header().Get("Content-Type"), "text/plain; charset=utf-8") << c.name;
    if (!c.log.empty()) {
      // The search covers the lines of earlier cases as well, so an expected text has to be
      // particular enough to belong to its own case.
      EXPECT_NE(lines_->Text().find(c.log), std::string::npos) << c.name << "\n" << lines_->Text();
    }
  }
  // Nothing was spent or recorded.
  EXPECT_EQ((*store_->JoinTokens(now_))[0].UsesLeft, 10);
  EXPECT_TRUE(store_->Agents()->empty());
  // Several refused bodies carried the real token, and a log line that quoted it would give away a
  // credential still good for ten enrolments.
  EXPECT_EQ(lines_->Text().find(token), std::string::npos);
}

TEST_F(EnrolTest, SixthAttemptInAMinute) {
  std::string token = Token();
  // Every attempt succeeds and names another host, which shows that the window counts by address,
  // not by host name, and counts successes too.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Enrol(EnrolBody("web" + std::to_string(i), token)).status(), 200) << i;
  }
  http::ResponseWriter w = Enrol(EnrolBody("web9", token));
  EXPECT_EQ(w.status(), 429);
  EXPECT_EQ(w.body(), "too many enrolment attempts\n");
  // Refused credentials share the window.
  now_ = now_.Add(61 * timeutil::kSecond);
  // The four requests come from another port of the same address and still count: 4 refused
  // credentials and 1 enrolment make five, so the enrolment after that is the sixth and gets 429.
  for (int i = 0; i < 4; ++i) {
    Do("GET", "/v1/agent/geoip/asn", "", "192.0.2.7:1", {{"X-Moatwarden-Agent", "x"}, {"Authorization", "Bearer y"}});
  }
  EXPECT_EQ(Enrol(EnrolBody("web9", token)).status(), 200);
  EXPECT_EQ(Enrol(EnrolBody("web10", token)).status(), 429);
}

TEST_F(EnrolTest, ActiveNameRevokedNameAndReinstall) {
  std::string token = Token();
  // The token is followed by "@" and a suffix, and is accepted all the same.
  http::ResponseWriter w = Enrol(EnrolBody("web1", token + "@AB:CD:EF", ""));  // empty version: a dev build
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.header().Get("Content-Type"), "application/x-protobuf");
  pb::EnrolResponse resp;
  ASSERT_TRUE(resp.ParseFromString(w.body()));
  EXPECT_EQ(resp.agent_id(), "web1");
  EXPECT_EQ(resp.controller_version(), "0.1.0");
  // The credential is tried against the store, so a response that parses but carries a wrong
  // credential fails here.
  EXPECT_TRUE(*store_->Authenticate("web1", resp.credential()));
  EXPECT_NE(lines_->Text().find("msg=\"agent enrolled\" agent=web1 from=192.0.2.7 agent_version=\"\""),
            std::string::npos);
  EXPECT_EQ(lines_->Text().find(resp.credential()), std::string::npos);

  // A minute later the name is still active.
  now_ = now_.Add(60 * timeutil::kSecond);
  // Another address is used, and the refusal has to be audited under it, without the port.
  w = Enrol(EnrolBody("web1", token), "203.0.113.5:999");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "an agent by that name is active — revoke it first\n");
  auto audit = store_->AuditQuery({});
  ASSERT_TRUE(audit);
  bool found = false;
  for (const auto& e : *audit) {
    if (e.Action == "enrol-refused") {
      found = true;
      EXPECT_EQ(e.Who, "enrol:203.0.113.5");
      EXPECT_EQ(e.Target, "web1");
      EXPECT_EQ(e.Detail, "an agent by that name is active — revoke it first");
    }
  }
  EXPECT_TRUE(found);

  // Unseen for more than 120 s (a reinstall): a new credential replaces the old.
  now_ = now_.Add(61 * timeutil::kSecond);
  // 121 s have passed since the first enrolment, just over the 120 s. The refused attempt 61 s ago
  // must not count as a sign of life, or the name would still be active and this would be 409.
  w = Enrol(EnrolBody("web1", token), "203.0.113.5:999");
  ASSERT_EQ(w.status(), 200);
  pb::EnrolResponse again;
  ASSERT_TRUE(again.ParseFromString(w.body()));
  // Both halves matter: if the old credential still worked, two holders could act under one name.
  EXPECT_FALSE(*store_->Authenticate("web1", resp.credential()));
  EXPECT_TRUE(*store_->Authenticate("web1", again.credential()));
  EXPECT_NE(lines_->Text().find("level=WARN msg=\"agent re-enrolled, its previous credential replaced\" "
                                "agent=web1 from=203.0.113.5"),
            std::string::npos);

  // A revoked name enrols at once, without the warning.
  ASSERT_TRUE(store_->Revoke("web1", "admin", now_));
  // The warning from the reinstall is already in the log, so the search below starts at the
  // present end of the text. now_ has not moved since that enrolment, so it is the revocation that
  // frees the name.
  size_t warned = lines_->Text().size();
  w = Enrol(EnrolBody("web1", token), "203.0.113.5:999");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(lines_->Text().find("re-enrolled", warned), std::string::npos);
}

TEST_F(EnrolTest, AgentTextsInLogsAreCut) {
  std::string token = Token();
  std::string version = "x" + std::string(400, 'v') + "\n";
  // The answer is ignored on purpose; only what the log makes of the version matters here.
  Enrol(EnrolBody("web1", token, version));
  std::string text = lines_->Text();
  // Together the two checks bound the cut: between 200 and 299 of the 400 letters may remain, so
  // the exact limit can change within that range without breaking the test.
  EXPECT_EQ(text.find(std::string(300, 'v')), std::string::npos);
  EXPECT_NE(text.find(std::string(200, 'v')), std::string::npos);
  // One line per record: the newline was quoted.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

// Over a real listener, as an agent enrols.
class EnrolOverHTTP : public testing::ListeningLinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    Listen();
  }
  // A refusal by the server is still a good result, with its status inside; tests therefore assert
  // the result first and compare the status after.
  Result<http::ClientResponse> Post(const std::string& path, std::string body) {
    http::ClientRequest req;
    req.method = "POST";
    req.url = base_ + path;
    req.header.Set("Content-Type", "application/x-protobuf");
    req.body = std::move(body);
    return client_.Do(req, 1 << 20);
  }
  http::Client client_;
};

TEST_F(EnrolOverHTTP, EndToEnd) {
  // The server runs on the real clock here, not on a time the test sets.
  srv_->setNow([] { return timeutil::Time::Now(); });
  std::string token = Token(1);
  // 0.0.4 is the oldest version the controller serves, so this also checks that the lower bound
  // itself is let in.
  auto r = Post("/v1/agent/enrol", EnrolBody("web1.example", token + "@fingerprint", "0.0.4"));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->status, 200) << r->body;
  pb::EnrolResponse resp;
  ASSERT_TRUE(resp.ParseFromString(r->body));
  EXPECT_EQ(resp.agent_id(), "web1.example");
  auto agent = store_->Agent("web1.example");
  ASSERT_TRUE(agent && *agent);
  EXPECT_EQ((*agent)->EnrolledFrom, "127.0.0.1");
  EXPECT_EQ((*agent)->AgentVersion, "0.0.4");
  // The credential opens the authenticated routes.
  http::ClientRequest geo;
  geo.url = base_ + "/v1/agent/geoip/country";
  geo.header.Set("X-Moatwarden-Agent", "web1.example");
  geo.header.Set("Authorization", "Bearer " + resp.credential());
  auto g = client_.Do(geo, 1 << 20);
  ASSERT_TRUE(g);
  // A 404 with this text proves that the credential was accepted: without one the same route
  // answers 401, as BodyCaps shows.
  EXPECT_EQ(g->status, 404);
  EXPECT_EQ(g->body, "this controller holds no geo database\n");
  // The token had one use.
  r = Post("/v1/agent/enrol", EnrolBody("web2.example", token));
  ASSERT_TRUE(r);
  // A spent token gets the same status and text as an unknown one, so the answer does not tell
  // them apart.
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body, "join token refused\n");
}

// A stranger's 32 MiB enrolment is refused after 64 KiB, never buffered
// whole; authenticated routes take exactly 32 MiB.
TEST_F(EnrolOverHTTP, BodyCaps) {
  std::string token = Token();
  std::string cred = *store_->Enrol("web1", token, now_, "127.0.0.1", "0.1.0", "");
  auto get = [&](std::string body, bool auth) {
    http::ClientRequest req;
    req.url = base_ + "/v1/agent/geoip/country";
    if (auth) {
      req.header.Set("X-Moatwarden-Agent", "web1");
      req.header.Set("Authorization", "Bearer " + cred);
    }
    req.body = std::move(body);
    return client_.Do(req, 1 << 20);
  };
  struct Case {
    std::string name;
    // A function rather than a finished request, so that each body of up to 32 MiB is built when
    // its case runs and not all of them at once.
    std::function<Result<http::ClientResponse>()> send;
    int status;
    std::string body;
  } cases[] = {
      {"32 MiB enrolment", [&] { return Post("/v1/agent/enrol", std::string(protocol::kMaxBody, 'x')); }, 413,
       "body too large\n"},
      {"64 KiB enrolment", [&] { return Post("/v1/agent/enrol", std::string(64 << 10, '\0')); }, 400,
       "malformed message\n"},
      {"exactly 32 MiB", [&] { return get(std::string(protocol::kMaxBody, 'x'), true); }, 404,
       "this controller holds no geo database\n"},
      {"one byte more", [&] { return get(std::string(protocol::kMaxBody + 1, 'x'), true); }, 413,
       "body too large\n"},
      {"32 MiB unauthenticated", [&] { return get(std::string(protocol::kMaxBody, 'x'), false); }, 401,
       "an agent credential is required\n"},
  };
  // The caps are tested at their edges: 65536 bytes pass the enrolment cap and fail only as a
  // message (400), while Refusals sends 65537 and gets 413.
  for (const Case& c : cases) {
    auto r = c.send();
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
  }
}

}  // namespace
}  // namespace mw::transport
