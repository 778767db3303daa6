/*
 * Pins down how sanctions cross the agent link: which values are accepted, how an incoming message
 * is bounded, and what an outgoing one carries. Tables and hand-built messages go through the
 * conversion functions, and the results are compared with literal expectations. Where two routes
 * must agree, one is checked against the other: taking texts against copying them, and the
 * hand-written encoder against protobuf's own serialisation. The tests share no state; each builds
 * its own input.
 */
#include "transport/convert.h"

#include <gtest/gtest.h>

#include "protocol/protocol.h"

namespace mw::transport {
namespace {

namespace pb = moatwarden::v1;

TEST(ValidValue, Table) {
  struct Case {
    std::string value;
    bool ok;
  } cases[] = {
      {"192.0.2.1", true},
      {"2001:db8::1", true},
      {"2001:db8::/32", true},
      {"192.0.2.77/24", true},  // host bits set
      {"::ffff:192.0.2.1", true},
      {"", false},
      {"example.com", false},
      {"192.0.2.1-192.0.2.9", false},
      {"192.0.2.1/33", false},
      {"fe80::1%", false},  // zones are refused
      {"fe80::1%eth0", false},
      {"fe80::1%eth0/64", false},
      {" 192.0.2.1", false},
      {"0000:0000:0000:0000:0000:0000:0000:0001", true},  // 39 bytes
      {"0000:0000:0000:0000:0000:0000:0000:0001/128" + std::string(21, ' '), false},  // 65 bytes
  };
  for (const Case& c : cases) EXPECT_EQ(validValue(c.value), c.ok) << c.value;
  // The text is 45 bytes long and 20 zeros bring it to 65, one above kMaxValueBytes, so validValue
  // returns at its length check before any parsing.
  std::string long_value = "0000:0000:0000:0000:0000:0000:192.000.002.001";
  EXPECT_FALSE(validValue(long_value + std::string(65 - long_value.size(), '0')));
}

// Fields land in a protobuf map, which has no defined iteration order, so the order they are
// listed in here can't influence a result. A repeated name would keep its last value.
pb::EvidenceLine Line(std::initializer_list<std::pair<std::string, std::string>> fields, std::string raw = "x") {
  pb::EvidenceLine l;
  l.set_at_unix(100);
  l.set_raw(raw);
  for (auto& [k, v] : fields) (*l.mutable_fields())[k] = v;
  return l;
}

TEST(FromProto, Fields) {
  pb::Sanction s;
  s.set_id(7);
  s.set_value("192.0.2.1");
  // 70000 doesn't fit a uint16_t. It is skipped without ending the loop, so 443 behind it is still
  // kept.
  for (uint32_t p : {22u, 70000u, 443u}) s.add_ports(p);
  s.set_rule(std::string(200, 'r'));
  s.set_threshold("5/10m");
  s.set_need(-3);
  s.set_prior(-1);
  // Start is converted whatever its value, so 0 means the epoch itself. The last hit and report
  // times below are converted only when above 0, so 0 and -5 leave them as the zero Time.
  s.set_start_unix(0);
  s.set_end_unix(2000);
  s.set_enforced(true);
  s.set_hits(9);
  s.set_last_hit_unix(0);
  s.set_state(std::string(40, 's'));
  s.set_lift_reason(std::string(300, 'l'));
  s.set_report_at_unix(-5);
  s.set_report_score(80);
  s.set_origin_agent("ignored");
  for (int i = 0; i < 25; ++i) *s.add_evidence() = Line({}, "line " + std::to_string(i));
  store::Sanction out = fromProto(s);
  // The id in an agent's message is the agent's own number, so it goes to AgentID and not to the
  // store's ID.
  EXPECT_EQ(out.AgentID, 7u);
  EXPECT_EQ(out.Ports, (std::vector<uint16_t>{22, 443}));
  EXPECT_EQ(out.Rule.size(), 128u);
  EXPECT_EQ(out.Need, 0);
  EXPECT_EQ(out.Prior, 0);
  EXPECT_EQ(out.Start.Unix(), 0);
  EXPECT_EQ(out.End.Unix(), 2000);
  EXPECT_TRUE(out.LastHit.IsZero());
  EXPECT_TRUE(out.ReportAt.IsZero());
  EXPECT_EQ(out.State.size(), 32u);
  EXPECT_EQ(out.LiftReason, std::string(200, 'l'));
  EXPECT_EQ(out.ReportScore, 80);
  // fromProto never reads origin_agent, so a message can't name the machine it is recorded under.
  EXPECT_TRUE(out.Agent.empty());
  ASSERT_EQ(out.Evidence.size(), 20u);
  EXPECT_EQ(out.Evidence[19].Raw, "line 19");
  EXPECT_TRUE(out.Evidence[0].Fields.empty());
}

TEST(FromProto, PortsAreBounded) {
  pb::Sanction s;
  // Each of these ports is valid, so only the count limit can stop the loop, once 64 are stored.
  for (uint32_t p = 1; p <= 1000; ++p) s.add_ports(p);
  EXPECT_EQ(fromProto(s).Ports.size(), kMaxPorts);
}

TEST(FromProto, CutsOnCharacterBoundaries) {
  // 127 ASCII bytes then "é": the 128-byte cut would split it.
  std::string rule = std::string(127, 'a') + "\xC3\xA9" + "tail";
  // 1023 bytes plus a three-byte character make 1026. A plain cut at 1024 would keep one byte of
  // that character, so the cut falls back to 1023.
  std::string raw = std::string(1023, 'b') + "\xE2\x82\xAC";
  pb::Sanction s;
  s.set_rule(rule);
  *s.add_evidence() = Line({{"host", std::string(127, 'h') + "\xC3\xA9"}}, raw);
  store::Sanction out = fromProto(s);
  EXPECT_EQ(out.Rule, std::string(127, 'a'));
  EXPECT_EQ(out.Evidence[0].Raw, std::string(1023, 'b'));
  EXPECT_EQ(out.Evidence[0].Fields.at("host"), std::string(127, 'h'));
}

TEST(ClipFields, Table) {
  struct Case {
    std::string name;
    pb::EvidenceLine line;
    std::map<std::string, std::string> want;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", Line({}), {}});
  // Fifteen fields exceed kMaxFields, so they are sorted by rank and then name. The three ranked
  // names and a to i fill the twelve places; j, k and l are dropped.
  cases.push_back({"first three, then byte order up to twelve",
                   Line({{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}, {"f", "6"}, {"g", "7"},
                         {"h", "8"}, {"i", "9"}, {"j", "10"}, {"k", "11"}, {"l", "12"},
                         {"target", "/login"}, {"host", "example.org"}, {"src_port", "5555"}}),
                   {{"src_port", "5555"}, {"host", "example.org"}, {"target", "/login"}, {"a", "1"}, {"b", "2"},
                    {"c", "3"}, {"d", "4"}, {"e", "5"}, {"f", "6"}, {"g", "7"}, {"h", "8"}, {"i", "9"}}});
  cases.push_back({"names and empty values skipped",
                   Line({{std::string(33, 'n'), "v"}, {std::string(32, 'm'), "v"}, {"empty", ""}, {"", "v"}}),
                   {{std::string(32, 'm'), "v"}}});
  cases.push_back({"url target becomes path", Line({{"target", "https://example.org/x"}}),
                   {{"path", "https://example.org/x"}}});
  // With few fields the URL target is set aside until the others are copied, and is used only if
  // no "path" was stored by then.
  cases.push_back({"real path wins over the target's", Line({{"target", "http://a/b"}, {"path", "/real"}}),
                   {{"path", "/real"}}});
  // An empty value is skipped before it is stored, so the name "path" is still free for the
  // target.
  cases.push_back({"an empty path leaves the target's", Line({{"target", "http://a/b"}, {"path", ""}}),
                   {{"path", "http://a/b"}}});
  // Twelve fields all fit; one more and the renamed target takes a place
  // before the real path is reached.
  cases.push_back({"real path wins among twelve",
                   Line({{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}, {"f", "6"}, {"g", "7"},
                         {"h", "8"}, {"i", "9"}, {"target", "http://a/b"}, {"path", "/real"}, {"host", "h"}}),
                   {{"host", "h"}, {"path", "/real"}, {"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"},
                    {"f", "6"}, {"g", "7"}, {"h", "8"}, {"i", "9"}}});
  // Sorted order is host, target, a to j, path. Host, the renamed target and the ten letters make
  // twelve, so the loop ends just before the real path could overwrite the target's value.
  cases.push_back({"renamed target kept among thirteen",
                   Line({{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}, {"f", "6"}, {"g", "7"},
                         {"h", "8"}, {"i", "9"}, {"j", "10"}, {"target", "http://a/b"}, {"path", "/real"},
                         {"host", "h"}}),
                   {{"host", "h"}, {"path", "http://a/b"}, {"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"},
                    {"e", "5"}, {"f", "6"}, {"g", "7"}, {"h", "8"}, {"i", "9"}, {"j", "10"}}});
  cases.push_back({"values cut", Line({{"ua", std::string(200, 'u')}}), {{"ua", std::string(128, 'u')}}});
  for (Case& c : cases) {
    // The copying call has to come first: the moving call below takes the strings out of the same
    // message.
    EXPECT_EQ(clipFields(c.line.fields()), c.want) << c.name;
    EXPECT_EQ(clipFields(std::move(*c.line.mutable_fields())), c.want) << c.name << " (moved)";
  }
}

TEST(ToProto, ForAnotherMachine) {
  store::Sanction s;
  s.ID = 42;
  s.AgentID = 7;
  s.Agent = "web1";
  s.Value = "192.0.2.1";
  s.Ports = {22, 443};
  // The lone lead byte is replaced by the three-byte U+FFFD, so the wire text is 130 bytes, longer
  // than the stored one.
  s.Rule = std::string(127, 'r') + "\xC3";  // cut inside a character by an earlier release
  s.Start = timeutil::Time::Unix(1000);
  s.End = timeutil::Time::Unix(2000);
  s.Enforced = true;
  s.Hits = 3;
  s.State = "active";
  // The values from here to the evidence are non-empty so that the empty results below prove
  // toProto leaves them out, not that they were never set.
  s.LiftedBy = "someone";
  s.LiftReason = "why";
  s.ReportScore = 50;
  s.Need = 5;
  s.Prior = 2;
  s.Evidence.push_back({timeutil::Time::Unix(900), "raw", {}});
  pb::Sanction p = toProto(s);
  EXPECT_EQ(p.id(), 42u);
  EXPECT_EQ(p.origin_agent(), "web1");
  EXPECT_EQ(p.rule(), std::string(127, 'r') + "\xEF\xBF\xBD");
  EXPECT_EQ(p.ports_size(), 2);
  EXPECT_EQ(p.start_unix(), 1000);
  EXPECT_EQ(p.last_hit_unix(), 0);
  EXPECT_EQ(p.report_at_unix(), 0);
  EXPECT_EQ(p.evidence_size(), 0);
  EXPECT_EQ(p.lifted_by(), "");
  EXPECT_EQ(p.lift_reason(), "");
  EXPECT_EQ(p.report_score(), 0);
  EXPECT_EQ(p.need(), 0);
  EXPECT_EQ(p.prior(), 0);
}

}  // namespace
}  // namespace mw::transport

namespace mw::transport {
namespace {

// Taking texts out of a message gives the same record as copying them.
TEST(FromProto, TakenEqualsCopied) {
  moatwarden::v1::Sanction s;
  s.set_value("192.0.2.1");
  s.set_rule(std::string(127, 'a') + "\xC3\xA9");
  s.set_lift_reason(std::string(300, 'l'));
  for (int i = 0; i < 22; ++i) {
    auto* l = s.add_evidence();
    l->set_raw(std::string(2000, 'x'));
    (*l->mutable_fields())["target"] = "http://a/b";
    (*l->mutable_fields())["user"] = std::string(200, 'u');
  }
  store::Sanction copied = fromProto(s);
  // The message is duplicated because the rvalue overload empties the texts it takes.
  moatwarden::v1::Sanction moved = s;
  store::Sanction taken = fromProto(std::move(moved));
  EXPECT_EQ(taken.Value, copied.Value);
  EXPECT_EQ(taken.Rule, copied.Rule);
  EXPECT_EQ(taken.LiftReason, copied.LiftReason);
  ASSERT_EQ(taken.Evidence.size(), copied.Evidence.size());
  for (size_t i = 0; i < taken.Evidence.size(); ++i) {
    EXPECT_EQ(taken.Evidence[i].Raw, copied.Evidence[i].Raw);
    EXPECT_EQ(taken.Evidence[i].Fields, copied.Evidence[i].Fields);
  }
  // Equality alone would also hold if both routes skipped the renaming, so one result is checked
  // against a literal.
  EXPECT_EQ(copied.Evidence[0].Fields.at("path"), "http://a/b");
}

}  // namespace
}  // namespace mw::transport

namespace mw::transport {
namespace {

TEST(EncodeSanction, SameBytesAsTheMessage) {
  std::vector<store::Sanction> table;
  store::Sanction full;
  // The largest id needs ten varint bytes, as do the negative start and hits below, which are
  // encoded as unsigned 64-bit values.
  full.ID = UINT64_MAX;
  full.Agent = "db1.example";
  full.Value = "2001:db8::/48";
  // The ports sit on the varint size steps: 1, 1, 1, 2 and 3 bytes, a packed length of 8. Port 0
  // is written too, since list entries aren't left out for being zero.
  full.Ports = {0, 22, 127, 128, 65535};
  full.Rule = "ssh";
  full.Threshold = "5/10m";
  full.Start = timeutil::Time::Unix(-5);
  full.End = timeutil::Time::Unix(1'800'000'000);
  full.Enforced = true;
  full.Hits = -1;
  full.LastHit = timeutil::Time::Unix(1'800'000'001);
  full.State = "active";
  full.ReportState = "sent";
  full.ReportAt = timeutil::Time::Unix(1'800'000'002);
  full.LiftReason = "never sent";
  table.push_back(full);
  table.push_back({});  // zero times: Go's zero time, far before 1970
  store::Sanction bad;
  bad.Rule = std::string("r\xff", 2);
  // A length of 128 or more takes a two-byte prefix, which 300 reaches.
  bad.Agent = std::string(300, 'a');
  // A Unix time of 0 is the field's default, so both encoders must leave it out.
  bad.Start = timeutil::Time::Unix(0);
  table.push_back(bad);
  for (const store::Sanction& s : table) {
    std::string got;
    encodeSanction(s, got);
    // Byte equality holds only while Encode writes fields in number order, packs the ports and
    // omits defaults just as protobuf does. A field added to toProto must be added to Encode as
    // well.
    EXPECT_EQ(got, toProto(s).SerializeAsString()) << s.Rule;
  }
  std::string reply;
  pb::SyncResponse head;
  head.set_controller_version("0.1.0");
  head.set_fleet_cursor(7);
  head.SerializeToString(&reply);
  // The entries go behind an already serialised head. This works because a protobuf parser accepts
  // fields in any order and gathers repeated ones into the list.
  appendFleet(reply, table);
  pb::SyncResponse back;
  ASSERT_TRUE(back.ParseFromString(reply));
  EXPECT_EQ(back.fleet_cursor(), 7u);
  ASSERT_EQ(back.fleet_size(), 3);
  EXPECT_EQ(back.fleet(0).SerializeAsString(), toProto(full).SerializeAsString());
  EXPECT_EQ(back.fleet(2).rule(), "r\xEF\xBF\xBD");
}

}  // namespace
}  // namespace mw::transport
