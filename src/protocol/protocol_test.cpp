/*
 * Checks the text helpers, the enforcement JSON and the wire format against fixed expectations.
 * The UTF-8 tests run tables of input and wanted output, the JSON tests compare the hand-written
 * writer with the library's printer as well as with parsed values, and the wire tests spell out
 * bytes so that a changed field number or type shows up. Each test builds its own messages, but
 * the log routing exercised at the end is set for the whole process, so that test puts a fresh
 * logger in place before it returns.
 */
#include "protocol/protocol.h"

#include <gtest/gtest.h>

#include <google/protobuf/util/json_util.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "log/log.h"
#include "moatwarden/v1/agent.pb.h"

namespace mw::protocol {
namespace {

namespace pb = moatwarden::v1;

// Utf8Cut steps back from n to the start of the character there and keeps that character only if
// it ends by n. For two euro signs and n = 4, byte 4 is a continuation byte, so it steps back to
// 3; that character would end at 6, past 4, and the cut falls at 3.
TEST(Utf8Cut, EndsOnWholeCharacters) {
  struct Case {
    std::string text;
    size_t n;
    std::string want;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abc", 2, "ab"},
      {"abc", 0, ""},
      {"a\xC3\xA9", 2, "a"},               // é split after its first byte
      {"a\xC3\xA9", 3, "a\xC3\xA9"},
      {"\xE2\x82\xAC\xE2\x82\xAC", 4, "\xE2\x82\xAC"},  // € split
      {"\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80x", 3, ""},        // a four-byte emoji cut short
      {"\xF0\x9F\x98\x80x", 4, "\xF0\x9F\x98\x80"},
      {"a\xFF\xFE", 2, "a\xFF"},           // invalid bytes are single units
      {"a\x80\x80\x80\x80", 3, "a\x80\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8Cut(c.text, c.n), c.want) << testing::PrintToString(c.text) << " " << c.n;
  }
}

// The bytes of an incomplete or forbidden sequence are reported one at a time, so the two bytes E2
// 82 turn into two replacement characters and a three-byte surrogate into three. In the case with
// eight digits the ASCII ends exactly where the eight-byte step ends, leaving the bad byte at
// index 8 to the single-character path.
TEST(Utf8Clean, ReplacesInvalidSequences) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"", ""},
      {"plain ascii line, long enough for the wide path", "plain ascii line, long enough for the wide path"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC3", "\xEF\xBF\xBD"},                          // truncated
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // each byte of a short sequence
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong
      {"12345678\xFF", "12345678\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8Clean(c.text), c.want) << testing::PrintToString(c.text);
    EXPECT_TRUE(Utf8Valid(Utf8Clean(c.text)));
    // Valid input is just the input that cleaning leaves alone, so the table's two columns state
    // validity too.
    EXPECT_EQ(Utf8Valid(c.text), c.text == c.want);
    std::string s = c.text;
    Utf8CleanInPlace(s);
    EXPECT_EQ(s, c.want);
  }
}

TEST(EnforcementJSON, AllSeventeenKeysAtZero) {
  pb::Enforcement e;
  nlohmann::json j = nlohmann::json::parse(EnforcementJSON(e));
  const char* keys[] = {"state", "active", "lines", "hits", "bans", "uptimeSeconds",
                        "readLagBytes", "owedReports", "memoryRssBytes", "evalGroups",
                        "pendingVerdicts", "linesPerMinute", "hitsPerMinute", "bansPerMinute",
                        "shed", "errors", "addresses"};
  ASSERT_EQ(j.size(), 17u) << j.dump();
  for (const char* k : keys) EXPECT_TRUE(j.contains(k)) << k;
  EXPECT_EQ(j["active"], "0");  // 64-bit integers are quoted
  EXPECT_EQ(j["linesPerMinute"], 0);
  EXPECT_EQ(j["state"], "");
  EXPECT_TRUE(j["addresses"].is_array() && j["addresses"].empty());
}

TEST(EnforcementJSON, Values) {
  pb::Enforcement e;
  e.set_state("on");
  e.set_memory_rss_bytes(int64_t{1} << 40);
  e.set_hits_per_minute(2.5);
  e.add_addresses("192.0.2.1");
  std::string text = EnforcementJSON(e);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  nlohmann::json j = nlohmann::json::parse(text);
  EXPECT_EQ(j["memoryRssBytes"], "1099511627776");
  EXPECT_EQ(j["hitsPerMinute"], 2.5);
  EXPECT_EQ(j["addresses"], nlohmann::json::array({"192.0.2.1"}));
}

// Byte for byte what protobuf's own JSON printer writes, texts and numbers
// of every kind, including those it is left to write.
TEST(EnforcementJSON, SameBytesAsProtobufPrinter) {
  // The same options as the writer's fallback; without zero fields printed, the sparse cases below
  // would differ.
  auto printer = [](const pb::Enforcement& e) {
    google::protobuf::util::JsonPrintOptions opts;
    opts.add_whitespace = false;
    opts.always_print_primitive_fields = true;
    std::string out;
    EXPECT_TRUE(google::protobuf::util::MessageToJsonString(e, &out, opts).ok());
    return out;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // 0.1 reads back from 15 digits, while 1.0 / 3 needs 17. NaN and the infinities have no JSON
  // number form, so one of them in any rate sends the whole summary to the printer.
  const double doubles[] = {0,     -0.0,   1,      2.5,     0.1,    1.0 / 3, 0.3,   1e-5,
                            1e-7,  100,    123.456, 1e15,   1e16,   1e17,    1e21,  1e22,
                            -3.25, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308,
                            123456789012345678.0, std::nan(""), inf, -inf};
  // Only texts made wholly of bytes 0x20 to 0x7e are written by hand; the tab, the control bytes
  // and the bytes from 0x80 up go to the printer.
  const std::string texts[] = {"",      "enforce", "test mode", "a\"b",  "back\\slash", "<b>&'=/",
                               "tab\t", "\x01",   "\x7f",      "caf\xc3\xa9", "\xc2\xad", "\xe2\x80\xa8",
                               "\xff"};
  const int64_t ints[] = {0, 1, -1, int64_t{1} << 40, std::numeric_limits<int64_t>::max(),
                          std::numeric_limits<int64_t>::min()};
  std::vector<pb::Enforcement> cases;
  for (double d : doubles) {
    pb::Enforcement e;
    e.set_lines_per_minute(d);
    e.set_hits_per_minute(-d);
    e.set_bans_per_minute(d / 7);
    cases.push_back(e);
  }
  for (const std::string& t : texts) {
    pb::Enforcement e;
    e.set_state(t);
    cases.push_back(e);
    pb::Enforcement a;
    a.add_addresses("192.0.2.1");
    a.add_addresses(t);
    cases.push_back(a);
  }
  for (size_t i = 0; i < std::size(ints); ++i) {
    pb::Enforcement e;
    int64_t v = ints[i];
    e.set_active(v), e.set_lines(v), e.set_hits(v), e.set_bans(v), e.set_uptime_seconds(v);
    e.set_read_lag_bytes(v), e.set_owed_reports(v), e.set_memory_rss_bytes(v), e.set_eval_groups(v);
    // errors gets the next value of the list, so an exchange of shed and errors would show.
    e.set_pending_verdicts(v), e.set_shed(v), e.set_errors(ints[(i + 1) % std::size(ints)]);
    cases.push_back(e);
  }
  // Rates as agents compute them: counts over a minute's fractions.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200; ++i) {
    pb::Enforcement e;
    e.set_state("enforce");
    e.set_lines_per_minute(static_cast<double>(rng() % 1000000) / static_cast<double>(rng() % 997 + 1));
    // Shifting by 11 leaves 53 bits, which a double holds exactly, and ldexp then scales them by 2
    // to a power from -100 to 99.
    e.set_hits_per_minute(std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 200) - 100));
    double raw;
    uint64_t bits = rng();
    // memcpy takes the random bits as a double without breaking the aliasing rules; the result can
    // be a NaN, an infinity or a subnormal.
    std::memcpy(&raw, &bits, sizeof raw);
    e.set_bans_per_minute(raw);
    cases.push_back(e);
  }
  for (const pb::Enforcement& e : cases) {
    EXPECT_EQ(EnforcementJSON(e), printer(e)) << e.ShortDebugString();
  }
}

TEST(Wire, ZeroFieldsTakeNoBytes) {
  pb::SyncRequest empty;
  ASSERT_TRUE(empty.ParseFromString(""));
  EXPECT_FALSE(empty.has_enforcement());
  EXPECT_EQ(empty.fleet_cursor(), 0u);

  pb::SyncRequest r;
  r.set_watched_delta(false);
  r.set_fleet_cursor(0);
  EXPECT_EQ(r.SerializeAsString(), "");
  r.mutable_enforcement();  // present though empty
  // 0x3a is 58, that is 7 * 8 + 2: field 7, length-delimited, followed by length 0.
  EXPECT_EQ(r.SerializeAsString(), std::string("\x3a\x00", 2));

  pb::Verdict v;
  v.set_status(pb::Verdict::STATUS_UNSPECIFIED);
  EXPECT_EQ(v.SerializeAsString(), "");
  EXPECT_EQ(pb::Verdict::Status_Name(v.status()), "STATUS_UNSPECIFIED");
}

TEST(Wire, PortsPackedOutUnpackedIn) {
  pb::Sanction s;
  s.add_ports(22);
  s.add_ports(443);
  // field 3, length-delimited: 22, then 443 as a varint.
  EXPECT_EQ(s.SerializeAsString(), std::string("\x1a\x03\x16\xbb\x03", 5));
  pb::Sanction u;
  // 0x18 is field 3 as a single varint, repeated before each number; 0xbb 0x03 is 59 + 3 * 128 =
  // 443.
  ASSERT_TRUE(u.ParseFromString(std::string("\x18\x16\x18\xbb\x03", 5)));  // unpacked
  ASSERT_EQ(u.ports_size(), 2);
  EXPECT_EQ(u.ports(1), 443u);
}

TEST(Wire, UnknownFieldsAreKept) {
  std::string bytes = std::string("\x0a\x02h1", 4) + std::string("\xa8\x06\x07", 3);  // field 101 = 7
  pb::EnrolRequest r;
  ASSERT_TRUE(r.ParseFromString(bytes));
  EXPECT_EQ(r.hostname(), "h1");
  EXPECT_EQ(r.SerializeAsString(), bytes);
}

TEST(Schema, MessagesInOrder) {
  const auto* file = pb::EnrolRequest::descriptor()->file();
  EXPECT_EQ(file->name(), "moatwarden/v1/agent.proto");
  EXPECT_EQ(file->package(), "moatwarden.v1");
  const char* names[] = {"EnrolRequest", "EnrolResponse", "SyncRequest", "Departure", "Watched",
                         "HitCount", "Progress", "SyncResponse", "Order", "Verdict", "Config",
                         "File", "Settings", "Sanction", "EvidenceLine", "Lift", "Enforcement"};
  ASSERT_EQ(file->message_type_count(), 17);
  for (int i = 0; i < 17; ++i) EXPECT_EQ(file->message_type(i)->name(), names[i]);
  // Position 9 in names is Verdict, which encloses Status; a message inserted before it moves the
  // index.
  EXPECT_EQ(pb::Verdict_Status_descriptor()->containing_type()->index(), 9);
  EXPECT_EQ(pb::EvidenceLine::descriptor()->nested_type(0)->name(), "FieldsEntry");
}

}  // namespace
}  // namespace mw::protocol

namespace mw::protocol {
namespace {

class Lines : public log::Sink {
 public:
  void Write(std::string_view line) override { text += line; }
  std::string text;
};

TEST(Wire, InvalidUtf8RefusedAndLoggedAtDebug) {
  auto lines = std::make_shared<Lines>();
  auto out = std::make_shared<log::Output>(lines);
  // Library lines are logged at debug, so a higher level would leave the sink empty.
  out->SetLevel(log::Level::kDebug);
  RouteLibraryLogs(log::Logger(out));
  moatwarden::v1::EnrolRequest r;
  EXPECT_FALSE(r.ParseFromString(std::string("\x0a\x02\xff\xfe", 4)));
  EXPECT_NE(lines->text.find("level=DEBUG msg=protobuf"), std::string::npos) << lines->text;
  // The handler stays installed after the test, so it is handed a logger with another sink; later
  // library lines then no longer land in lines.
  RouteLibraryLogs(log::Logger(std::make_shared<log::Output>(std::make_shared<Lines>())));
}

}  // namespace
}  // namespace mw::protocol
