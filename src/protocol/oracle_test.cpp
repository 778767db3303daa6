// Wire compatibility with the agents' Go protobuf runtime (tools/protooracle,
// over protoc's descriptor set of our schema). Skipped without Go.
#include <gtest/gtest.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <stdlib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "moatwarden/v1/agent.pb.h"
#include "protocol/protocol.h"
#include "testing/go_oracle.h"

namespace mw::protocol {
namespace {

namespace pb = moatwarden::v1;
using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;

// Puts both variables in this process's environment before AskGo runs. The descriptor path
// replaces any earlier value, while GOPATH is set only when unset, so one from the caller's
// environment wins. Answers come back in the order of the questions, and an empty list is how the
// test learns that Go is absent.
std::vector<std::string> Ask(const std::vector<mw::testing::GoQuestion>& qs) {
  ::setenv("MOAT_PROTO_DESC", MOAT_PROTO_DESC, 1);
  // Debian installs Go packages there.
  ::setenv("GOPATH", "/usr/share/gocode", 0);
  return mw::testing::AskGo("tools/protooracle/main.go", qs);
}

std::string Fixture() {
  std::ifstream in(std::string(MOAT_TESTDATA) + "/sync_request.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ASSERT cannot be used in a function that returns a value, so a failed parse is recorded with
// EXPECT and the message returned as it stands.
template <class M>
M FromJSON(const std::string& json) {
  M m;
  auto st = google::protobuf::util::JsonStringToMessage(json, &m);
  EXPECT_TRUE(st.ok()) << st.ToString();
  return m;
}

pb::SyncResponse Reply() {
  pb::SyncResponse r;
  r.set_controller_version("0.1.0");
  r.mutable_verdict()->set_status(pb::Verdict::STATUS_OK);
  r.mutable_config()->set_revision("fedcba9876543210");
  auto* f = r.mutable_config()->add_files();
  f->set_path("rules/ssh.yaml");
  // The explicit length of 11 counts the NUL inside: built from the literal alone, the string
  // would end after "binary".
  f->set_content(std::string("binary\0\xff ok", 11));
  auto* s = r.mutable_settings();
  s->set_state("on");
  s->set_enforce_fleet(true);
  s->set_sync_seconds(30);
  s->set_fleet_batch(500);
  auto* fl = r.add_fleet();
  fl->set_id(9);
  fl->set_value("192.0.2.1");
  fl->add_ports(80);
  fl->set_origin_agent("db1");
  fl->set_rule(Utf8Clean(std::string("ru\xC3", 3)));  // a row cut inside a character, cleaned
  auto* l = r.add_lifts();
  l->set_id(3);
  l->set_value("192.0.2.1");
  l->set_withdraw_report(true);
  auto* o = r.add_orders();
  o->set_id(4);
  o->set_seconds(-1);
  (*o->add_lines()->mutable_fields())["k"] = "v";
  // The largest unsigned and the smallest signed 64-bit value: a decoder that took the wrong
  // signedness or went through a double would change at least one of them.
  r.set_fleet_cursor(UINT64_MAX);
  r.set_hits_held_since_unix(INT64_MIN);
  r.set_geoip_country_hash(std::string(64, 'a'));
  r.set_accepts_watched_delta(true);
  r.set_resend_watched(true);
  return r;
}

// Questions are queued in one order and the answers read back in the same order through i: six
// decodes, three encodings of the fixture, the invalid string, then two JSON summaries. A question
// added to the queue needs its check at the matching place below.
TEST(ProtoOracle, AgreesOnEveryMessage) {
  pb::SyncRequest req = FromJSON<pb::SyncRequest>(Fixture());
  pb::EnrolRequest enrol;
  enrol.set_hostname("web1");
  enrol.set_join_token("tok@AB:CD");
  pb::EnrolResponse enrolled;
  enrolled.set_credential("secret");
  enrolled.set_agent_id("web1");
  pb::SyncResponse reply = Reply();
  pb::SyncResponse refusal;
  refusal.mutable_verdict()->set_status(pb::Verdict::STATUS_UNKNOWN_AGENT);
  refusal.mutable_verdict()->set_message("agent x is not enrolled here — enrol it again");
  pb::SyncRequest empty;

  struct Case {
    std::string name;
    const Message* m;
  } cases[] = {{"SyncRequest", &req},   {"EnrolRequest", &enrol}, {"EnrolResponse", &enrolled},
               {"SyncResponse", &reply}, {"SyncResponse", &refusal}, {"SyncRequest", &empty}};
  std::vector<mw::testing::GoQuestion> qs;
  // Our bytes go to Go here, so these questions test our encoder; the last case serializes to no
  // bytes at all.
  for (const Case& c : cases) qs.push_back({"decode", {c.name, c.m->SerializeAsString()}});
  // Go encodes the fixture itself, then with unpacked ports, then with
  // fields we do not know.
  qs.push_back({"encode", {"SyncRequest", Fixture()}});
  qs.push_back({"unpacked", {"SyncRequest", Fixture()}});
  qs.push_back({"unknown", {"SyncRequest", Fixture()}});
  // Invalid UTF-8 in a string: Go refuses the whole message, and so do we.
  std::string bad = std::string("\x0a\x03w\xff" "1", 5);
  qs.push_back({"decode", {"EnrolRequest", bad}});
  // The enforcement summary in Go's JSON mapping.
  pb::Enforcement zero;
  qs.push_back({"json", {"Enforcement", zero.SerializeAsString()}});
  qs.push_back({"json", {"Enforcement", req.enforcement().SerializeAsString()}});

  std::vector<std::string> got = Ask(qs);
  if (got.empty()) GTEST_SKIP() << "Go is not installed: wire compatibility not compared";
  // got is indexed without further checks below, so a short answer list has to stop the test here.
  ASSERT_EQ(got.size(), qs.size());

  size_t i = 0;
  for (const Case& c : cases) {
    const std::string& a = got[i++];
    ASSERT_TRUE(a.starts_with("ok:")) << c.name << ": " << a;
    // New makes an empty message of the same concrete type as the case, so one loop serves every
    // type.
    std::unique_ptr<Message> back(c.m->New());
    auto st = google::protobuf::util::JsonStringToMessage(a.substr(3), back.get());
    ASSERT_TRUE(st.ok()) << st.ToString() << "\n" << a;
    EXPECT_TRUE(MessageDifferencer::Equals(*back, *c.m)) << c.name << "\n" << a;
  }
  for (std::string op : {"encode", "unpacked", "unknown"}) {
    pb::SyncRequest m;
    // These answers are bare wire bytes, without the ok: prefix of the decode answers.
    ASSERT_TRUE(m.ParseFromString(got[i++])) << op;
    if (op == "unknown") {
      // Kept with the message and written out again.
      std::string out = m.SerializeAsString();
      EXPECT_NE(out.find("kept"), std::string::npos);
      // Equals counts unknown fields as a difference, so they go before the comparison with req,
      // which has none.
      m.DiscardUnknownFields();
    }
    EXPECT_TRUE(MessageDifferencer::Equals(m, req)) << op << "\n" << m.DebugString();
  }
  EXPECT_TRUE(got[i++].starts_with("error:"));
  pb::EnrolRequest r;
  EXPECT_FALSE(r.ParseFromString(bad));

  nlohmann::json want_zero = nlohmann::json::parse(got[i++]);
  // Both sides are parsed first, so key order and spacing do not matter here, only keys and
  // values.
  EXPECT_EQ(nlohmann::json::parse(EnforcementJSON(zero)), want_zero);
  EXPECT_EQ(want_zero.size(), 17u);
  EXPECT_EQ(nlohmann::json::parse(EnforcementJSON(req.enforcement())), nlohmann::json::parse(got[i++]));
}

}  // namespace
}  // namespace mw::protocol
