// Tests of the MaxMind-format reader: lookups in every tree shape, every data
// type, enumeration, and the refusal of broken and hostile files.
#include "agent/geoip/reader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <nlohmann/json.hpp>
#include <sstream>

#include "agent/geoip/testwriter.h"
#include "base/format.h"

namespace mw::agent::geoip {
namespace {

namespace enc = testwriter::enc;
using testwriter::Writer;

// A literal that does not parse makes value() throw, which fails the calling test at once instead
// of letting it go on with a bad address.
net::Addr A(std::string_view s) { return net::ParseAddr(s).value(); }

// A value with no text under "name", a null one included, reads as "", which is how the lookup
// tables below spell an address that is not held.
std::string Name(const DataValue& v) { return std::string(v.TextAt({"name"})); }

// Uses EXPECT because the ASSERT macros need a function that returns void. If parsing failed,
// value() then throws, so no caller goes on with a missing database.
DB MustParse(std::string file) {
  auto db = Parse(std::move(file));
  EXPECT_TRUE(db.has_value()) << db.error().message();
  return std::move(db).value();
}

// The smallest record the tests tell apart: a map with one text field, read back by Name().
std::string Rec(std::string_view name) { return enc::Map({{"name", enc::Str(name)}}); }

// Runs the same cases through six trees, two address widths by three record sizes. The record size
// changes how node records are packed but must not change an answer, so the expected values are
// shared.
TEST(ReaderTest, LooksUpInEveryTreeShape) {
  for (int ipv : {4, 6}) {
    for (int rs : {24, 28, 32}) {
      SCOPED_TRACE(testing::Message() << "ip_version " << ipv << " record size " << rs);
      Writer w(ipv, rs);
      w.Insert("1.2.0.0/16", Rec("wide"));
      w.Insert("1.2.3.0/24", Rec("narrow"));
      w.Insert("10.0.0.0/8", Rec("ten"));
      // A /31 holds two addresses, .142 and .143, so the cases can ask for its last address and
      // for .144, the first one outside it.
      w.Insert("81.2.69.142/31", Rec("pair"));
      if (ipv == 6) {
        w.Insert("2001:db8::/32", Rec("doc"));
        w.AliasIPv4();
      }
      DB db = MustParse(w.Build());
      EXPECT_EQ(db.record_size(), rs);
      EXPECT_EQ(db.ip_version(), ipv);
      EXPECT_EQ(db.node_count(), w.node_count());

      struct Case {
        const char* ip;
        const char* name;  // "" for nothing held
        const char* prefix;
      };
      // The /16 was split around the /24: its leaves are the halves left over.
      std::vector<Case> cases = {
          {"1.2.3.4", "narrow", "1.2.3.0/24"},   {"1.2.4.4", "wide", "1.2.4.0/22"},
          {"1.3.0.0", "", ""},                   {"10.255.255.255", "ten", "10.0.0.0/8"},
          {"81.2.69.143", "pair", "81.2.69.142/31"}, {"81.2.69.144", "", ""},
          {"0.0.0.0", "", ""},                   {"255.255.255.255", "", ""},
      };
      if (ipv == 6) {
        // A prefix found through an alias is counted from the root of the IPv6 tree along the path
        // asked for. The same /24 is 96 + 24 = 120 bits deep under ::ffff:0:0, 16 + 24 = 40 under
        // 2002:: and 32 + 24 = 56 under 2001:0::. The address with a zone must be accepted too and
        // simply find nothing.
        cases.insert(cases.end(), {
                                      {"2001:db8:1::1", "doc", "2001:db8::/32"},
                                      {"2001:db9::1", "", ""},
                                      // The aliases reach the IPv4 subtree.
                                      {"::ffff:1.2.3.4", "narrow", "::ffff:1.2.3.0/120"},
                                      {"2002:102:304::", "narrow", "2002:102:300::/40"},
                                      {"2001:0:102:304::", "narrow", "2001:0:102:300::/56"},
                                      {"::1.2.3.4", "narrow", "::102:300/120"},
                                      {"fe80::1%eth0", "", ""},
                                  });
      }
      // Lookup and LookupNetwork are asked the same question, so a difference between the two
      // paths shows up next to the address that caused it.
      for (const auto& c : cases) {
        SCOPED_TRACE(c.ip);
        auto v = db.Lookup(A(c.ip));
        ASSERT_TRUE(v.has_value()) << v.error().message();
        EXPECT_EQ(Name(*v), c.name);
        auto n = db.LookupNetwork(A(c.ip));
        ASSERT_TRUE(n.has_value()) << n.error().message();
        EXPECT_EQ(Name(n->value), c.name);
        // An address that is not held is no error: the result is present, its value is null and
        // its prefix is invalid. Callers such as Resolver::Holder test the prefix for this.
        if (*c.name) {
          EXPECT_EQ(n->prefix.String(), c.prefix);
        } else {
          EXPECT_TRUE(n->value.IsNull());
          EXPECT_FALSE(n->prefix.IsValid());
        }
      }
      if (ipv == 4) {
        // An IPv6 address in an IPv4 tree: nothing, and no error.
        auto v = db.LookupNetwork(A("2001:db8::1"));
        ASSERT_TRUE(v.has_value());
        EXPECT_TRUE(v->value.IsNull());
        EXPECT_FALSE(v->prefix.IsValid());
      }
    }
  }
}

// The reader takes a mapped address as the 128 bits it is and does not unmap it. Resolver unmaps
// before it asks, because in a tree like this one the two forms can give different answers.
TEST(ReaderTest, MappedAddressWalksTheIPv6Tree) {
  // Without aliases ::ffff:1.2.3.4 has its own branch, apart from 1.2.3.4.
  Writer w(6, 24);
  w.Insert("1.2.3.0/24", Rec("v4"));
  w.Insert("::ffff:1.2.3.0/120", Rec("mapped"));
  DB db = MustParse(w.Build());
  EXPECT_EQ(Name(db.Lookup(A("1.2.3.4")).value()), "v4");
  EXPECT_EQ(Name(db.Lookup(A("::ffff:1.2.3.4")).value()), "mapped");
  // Both leaves lie 120 bits deep. Asked with an IPv4 address, the reader leaves out the 96
  // leading zero bits and gives 120 - 96 = 24; asked with the mapped form, it keeps the IPv6
  // prefix.
  EXPECT_EQ(db.LookupNetwork(A("1.2.3.4"))->prefix.String(), "1.2.3.0/24");
  EXPECT_EQ(db.LookupNetwork(A("::ffff:1.2.3.4"))->prefix.String(), "::ffff:1.2.3.0/120");
}

TEST(ReaderTest, LargeRecordValuesUseTheHighBits) {
  // Offsets past 2^24 need the shared nibble of 28-bit records and the top
  // byte of 32-bit ones.
  for (int rs : {28, 32}) {
    Writer w(6, rs);
    // 17 << 20 is 17825792, just above 2^24 = 16777216, so each record placed after this filler
    // needs more than 24 bits in the tree. A reader that dropped the high bits would land in the
    // zeros.
    w.data_prefix.assign(17 << 20, '\0');
    w.Insert("1.0.0.0/8", Rec("low"));
    w.Insert("2001:db8::/32", Rec("right"));
    w.Insert("::/3", Rec("left"));
    DB db = MustParse(w.Build());
    EXPECT_EQ(Name(db.Lookup(A("2001:db8::1")).value()), "right") << rs;
    EXPECT_EQ(Name(db.Lookup(A("::2")).value()), "left") << rs;
  }
}

// Turns a decoded value into JSON, recursing through maps and lists, so that it can be compared
// with the reference answers and printed when an expectation fails. The pointers from the As...()
// calls can be dereferenced here because each case has already established the kind.
nlohmann::json ToJson(const DataValue& v) {
  using K = DataValue::Kind;
  switch (v.kind()) {
    case K::kNull: return nullptr;
    case K::kText: return *v.AsText();
    case K::kDouble: return *v.AsDouble();
    case K::kFloat: return static_cast<double>(*v.AsFloat32());
    case K::kUint: return *v.AsUint64();
    case K::kInt32: return *v.AsInt32();
    case K::kBool: return *v.AsBool();
    case K::kBytes: {
      std::string hex;
      for (uint8_t b : *v.AsBytes()) hex += Sprintf("%02x", b);
      // JSON has no byte strings, so bytes become an object with the single key "$bytes" and two
      // hex digits for each byte: 00 ff gives "00ff". nlohmann::json reads a brace list of key and
      // value pairs as an object.
      return {{"$bytes", hex}};
    }
    case K::kMap: {
      auto o = nlohmann::json::object();
      for (const auto& e : *v.AsMap()) o[e.key] = ToJson(e.value);
      return o;
    }
    case K::kList: {
      auto a = nlohmann::json::array();
      for (const auto& e : *v.AsList()) a.push_back(ToJson(e));
      return a;
    }
  }
  // The switch has no default, so a kind without a case of its own would end here and read as
  // null.
  return nullptr;
}

// Each line of expected.jsonl is one JSON object that names a database file. It holds either the
// file's metadata or one address with the value and prefix length the reference reader gave.
TEST(ReaderTest, AgreesWithTheReferenceReader) {
  // Files written by MaxMind's Perl writer, answers read by python3-maxminddb
  // (testdata/make-fixtures).
  std::ifstream in(std::string(MOAT_TESTDATA) + "/expected.jsonl");
  // Without this check a missing fixture would skip the loop, and the failure would surface only
  // as a low count at the end.
  ASSERT_TRUE(in) << "testdata/expected.jsonl";
  std::map<std::string, DB> dbs;
  std::string line;
  int checked = 0;
  while (std::getline(in, line)) {
    auto want = nlohmann::json::parse(line);
    const std::string file = want["file"];
    // A database is opened when a line first names it and then kept, since many lines can ask the
    // same file.
    if (!dbs.count(file)) {
      auto db = Open(std::string(MOAT_TESTDATA) + "/" + file);
      ASSERT_TRUE(db.has_value()) << file << ": " << db.error().message();
      dbs.emplace(file, std::move(*db));
    }
    const DB& db = dbs.at(file);
    // Metadata lines carry no address, so they end here and do not add to `checked`.
    if (want.contains("meta")) {
      const auto& m = want["meta"];
      EXPECT_EQ(db.node_count(), m["node_count"].get<uint32_t>()) << file;
      EXPECT_EQ(db.record_size(), m["record_size"].get<int>()) << file;
      EXPECT_EQ(db.ip_version(), m["ip_version"].get<int>()) << file;
      EXPECT_EQ(db.Type(), m["database_type"].get<std::string>()) << file;
      EXPECT_EQ(db.Built(), m["build_epoch"].get<int64_t>()) << file;
      continue;
    }
    const std::string ip = want["ip"];
    SCOPED_TRACE(file + " " + ip);
    auto got = db.LookupNetwork(A(ip));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // nlohmann::json compares numbers by value across its integer and floating kinds, so a double
    // 1.0 would equal 1 here. DecodesEveryType is the test that pins down the exact kind.
    EXPECT_EQ(ToJson(got->value), want["value"]);
    // An address that is not held has an invalid prefix, so there is a length to compare only when
    // the reference found a value.
    if (!want["value"].is_null()) {
      EXPECT_EQ(got->prefix.Bits(), want["prefix_len"].get<int>());
    }
    ++checked;
  }
  // Guards against a fixture that parses but holds almost no lookups: at least 51 must have been
  // compared.
  EXPECT_GT(checked, 50);
}

// A one-record IPv4 database whose record for 1.0.0.0/8 is the given bytes,
// with `prefix` at the start of the data section (offset 0) for pointers.
std::string OneRecord(const std::string& record, const std::string& prefix = "") {
  Writer w(4, 24);
  w.data_prefix = prefix;
  w.Insert("1.0.0.0/8", record);
  return w.Build();
}

Result<DataValue> LookupOne(const std::string& file) {
  auto db = Parse(file);
  if (!db) return std::unexpected(db.error());
  return db->Lookup(A("1.2.3.4"));
}

TEST(ReaderTest, DecodesEveryType) {
  using DV = DataValue;
  // The lengths pick the three long size forms. Sizes below 29 fit in the control byte; 40 is
  // stored as 40 - 29 = 11 in one byte, 300 as 300 - 285 = 15 in two, and 70000 as 70000 - 65821 =
  // 4179 in three.
  const std::string s40(40, 'x'), s300(300, 'y'), s70k(70000, 'z');
  struct Case {
    const char* name;
    std::string encoded;
    DataValue want;
  };
  // Integers may be stored in fewer bytes than their type allows, the missing high ones being
  // zero: two bytes 12 34 in a uint32 give 0x1234, and ff ff in an int32 gives 65535, not -1. The
  // larger uint128 is written as nine bytes, 05, seven zeros and 09; its first eight, read as a
  // number, are 5 << 56. A key that is not text is filed under the empty key.
  const std::vector<Case> cases = {
      {"text", enc::Str("héllo"), DV::Text("héllo")},
      {"empty text", enc::Str(""), DV::Text("")},
      {"text, one size byte", enc::Str(s40), DV::Text(s40)},
      {"text, two size bytes", enc::Str(s300), DV::Text(s300)},
      {"text, three size bytes", enc::Str(s70k), DV::Text(s70k)},
      {"double", enc::Dbl(-3.25), DV::Double(-3.25)},
      {"bytes", enc::Bytes(std::string("\x00\xff", 2)), DV::FromBytes({0x00, 0xff})},
      {"uint16", enc::U16(65535), DV::Uint(65535)},
      {"uint32", enc::U32(4000000000u), DV::Uint(4000000000u)},
      {"uint32 of size 2", enc::Control(6, 2) + "\x12\x34", DV::Uint(0x1234)},
      {"uint32 of size 0", enc::Control(6, 0), DV::Uint(0)},
      {"uint64", enc::U64(UINT64_MAX), DV::Uint(UINT64_MAX)},
      {"small uint128", enc::U128(0, 77), DV::Uint(77)},
      {"uint128 keeps its first 8 bytes", enc::U128(5, 9), DV::Uint(uint64_t{5} << 56)},
      {"int32", enc::I32(-1), DV::Int32(-1)},
      {"int32 of size 2 is not sign-extended", enc::Control(8, 2) + "\xff\xff", DV::Int32(65535)},
      {"float", enc::Flt(0.5f), DV::Float(0.5f)},
      {"true", enc::Bool(true), DV::Bool(true)},
      {"false", enc::Bool(false), DV::Bool(false)},
      {"end marker", enc::Control(13, 0), DV()},
      {"data cache container", enc::Control(12, 0), DV()},
      {"list", enc::Arr({enc::U16(1), enc::Str("a"), enc::Arr({})}),
       DV::FromList({DV::Uint(1), DV::Text("a"), DV::FromList({})})},
      {"map with a number key",
       enc::MapRaw({{enc::U16(7), enc::Str("under the empty key")}, {enc::Str("b"), enc::U16(2)}}),
       DV::FromMap({{"", DV::Text("under the empty key")}, {"b", DV::Uint(2)}})},
      {"later duplicate keys replace earlier",
       enc::Map({{"k", enc::U16(1)}, {"j", enc::U16(5)}, {"k", enc::U16(2)}}),
       DV::FromMap({{"j", DV::Uint(5)}, {"k", DV::Uint(2)}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The value is placed ahead of a second field on purpose: if its length were misjudged, the
    // key "after" would be looked for at the wrong byte.
    auto v = LookupOne(OneRecord(enc::Map({{"v", c.encoded}, {"after", enc::Str("ok")}})));
    ASSERT_TRUE(v.has_value()) << v.error().message();
    const DataValue* got = v->Find("v");
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(*got, c.want) << ToJson(*got).dump();
    // Decoding went on at the right offset.
    EXPECT_EQ(v->TextAt({"after"}), "ok");
    // The same through the field reader.
    auto db = Parse(OneRecord(enc::Map({{"v", c.encoded}, {"after", enc::Str("ok")}})));
    // Both outputs start as null, so in the two cases that want null a field that was never
    // written would match as well. There it is the returned kind and `after` that show the record
    // was really read.
    DataValue field, after;
    auto kind = db->LookupFields(A("1.2.3.4"), {{{"v"}, &field}, {{"after"}, &after}});
    ASSERT_TRUE(kind.has_value()) << kind.error().message();
    EXPECT_EQ(*kind, DataValue::Kind::kMap);
    EXPECT_EQ(field, c.want);
    EXPECT_EQ(after, DataValue::Text("ok"));
  }
}

// Pointer offsets count from the start of the data section, which is where OneRecord puts the
// prefix, so an offset into the prefix string can be used as it is.
TEST(ReaderTest, FollowsPointers) {
  // Offset 0: a text; offset 6: a pointer to it; the record points at both.
  const std::string prefix = enc::Str("shared") + enc::Ptr(0);
  // The text takes one control byte and six letters, bytes 0 to 6, so the two-byte pointer starts
  // at 7. The enc::Ptr(7) below relies on this layout.
  ASSERT_EQ(prefix.size(), 9u);
  auto v = LookupOne(OneRecord(
      enc::Map({{"a", enc::Ptr(0)}, {"b", enc::Ptr(7)}, {"c", enc::Str("after")}}), prefix));
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(v->TextAt({"a"}), "shared");
  // "b" goes through two pointers in a row, 7 and then 0. "c" shows that decoding resumes after
  // the pointer in the record and not after the text it led to.
  EXPECT_EQ(v->TextAt({"b"}), "shared");
  EXPECT_EQ(v->TextAt({"c"}), "after");

  // Pointers of every width, to a record placed far enough.
  for (uint64_t off : {100ull, 3000ull, 600000ull}) {
    std::string pre(off, '\0');
    pre += enc::Str("far");
    auto f = LookupOne(OneRecord(enc::Map({{"p", enc::Ptr(off)}}), pre));
    ASSERT_TRUE(f.has_value()) << f.error().message();
    EXPECT_EQ(f->TextAt({"p"}), "far") << off;
  }
  // The four-byte form.
  std::string pre = enc::Str("four");
  // Written by hand, because offset 0 would also fit a shorter form. In 0x38 the top three bits
  // give type 1, a pointer, and the next two, both set, announce four offset bytes. The explicit
  // length 5 keeps the zero bytes in the string.
  auto f = LookupOne(OneRecord(enc::Map({{"p", std::string("\x38\0\0\0\0", 5)}}), pre));
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->TextAt({"p"}), "four");
}

// A random value over a few keys, with duplicates, non-text keys, pointers
// back into `prefix` and, now and then, a byte that breaks it.
std::string RandomValue(std::mt19937& rng, int depth, std::string& prefix,
                        std::vector<uint64_t>& offsets) {
  // Below depth 5 the choice narrows to the first four cases, none of which recurses, so
  // generation ends. Above that, three picks in nine give a map and two give a list.
  const int pick = static_cast<int>(rng() % (depth > 5 ? 4 : 9));
  switch (pick) {
    case 0: return enc::Str(std::string(rng() % 4, 'x'));
    case 1: return enc::U32(static_cast<uint32_t>(rng()));
    // With nothing placed yet there is no offset to point at, and a remainder by zero must be
    // avoided, so a bool stands in.
    case 2: return offsets.empty() ? enc::Bool(true) : enc::Ptr(offsets[rng() % offsets.size()]);
    // About one time in twenty this case gives a single random byte. As a control byte it may
    // claim the bytes of its neighbours, so the damage can show up far from where it was put.
    case 3: return rng() % 20 == 0 ? std::string(1, static_cast<char>(rng())) : enc::Dbl(1.5);
    case 4:
    case 5:
    case 6: {
      const int n = static_cast<int>(rng() % 4);
      std::vector<std::pair<std::string, std::string>> entries;
      static const char* keys[] = {"a", "b", "c"};
      for (int i = 0; i < n; ++i) {
        // Three keys over maps of up to three entries make duplicates and hits on the tested paths
        // common. One key in eight is a number, which the reader files under the empty key.
        std::string key = rng() % 8 == 0 ? enc::U16(3) : enc::Str(keys[rng() % 3]);
        entries.push_back({key, RandomValue(rng, depth + 1, prefix, offsets)});
      }
      std::string m = enc::MapRaw(entries);
      if (rng() % 3 == 0) {  // also place it where pointers can reach it
        offsets.push_back(prefix.size());
        prefix += m;
      }
      return m;
    }
    default: {
      std::vector<std::string> items;
      for (int i = static_cast<int>(rng() % 3); i > 0; --i) {
        items.push_back(RandomValue(rng, depth + 1, prefix, offsets));
      }
      return enc::Arr(items);
    }
  }
}

// Decodes random records twice, once in full and once through LookupFields, and demands the same
// outcome. This also covers parts of a record that no path asks for: an error there must still be
// reported.
TEST(ReaderTest, FieldReaderAgreesWithFullDecoding) {
  // mt19937 yields the same sequence for the same seed, so the round number printed by a failure
  // is enough to reproduce it.
  std::mt19937 rng(12345);
  int errors = 0, found = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string prefix;
    std::vector<uint64_t> offsets;
    for (int i = 0; i < 3; ++i) {
      // The offset is recorded before the value exists, so the value can contain a pointer to its
      // own start, and the reader has to end that loop with an error. If the call places maps in
      // the prefix itself, the offset falls on the first of them, which is the start of a value
      // too.
      offsets.push_back(prefix.size());
      prefix += RandomValue(rng, 3, prefix, offsets);
    }
    const std::string record = RandomValue(rng, 0, prefix, offsets);
    // Opening does not decode records, so even a broken one gets past this point; its error comes
    // from the lookups.
    auto db = Parse(OneRecord(record, prefix));
    ASSERT_TRUE(db.has_value());
    auto full = db->Lookup(A("1.2.3.4"));
    DataValue f1, f2, f3, f4;
    auto kind = db->LookupFields(A("1.2.3.4"), {{{"a"}, &f1},
                                                {{"a", "b"}, &f2},
                                                {{"b", "a", "c"}, &f3},
                                                {{"c", "c"}, &f4}});
    // The two readers must agree on failure as well as on success, down to the message, so neither
    // may be more lenient than the other.
    ASSERT_EQ(full.has_value(), kind.has_value()) << round;
    if (!full) {
      EXPECT_EQ(full.error().message(), kind.error().message()) << round;
      ++errors;
      continue;
    }
    EXPECT_EQ(full->kind(), *kind) << round;
    // A path that leads nowhere gives a null value, the same as LookupFields leaves for a field it
    // did not find.
    auto at = [&](std::initializer_list<std::string_view> path) {
      const DataValue* v = full->Path(path);
      return v == nullptr ? DataValue() : *v;
    };
    EXPECT_EQ(f1, at({"a"})) << round;
    // Duplicate keys make this more than a plain search. For {"a": {"b": 1}, "a": 5} the later "a"
    // wins, so {"a"} is 5 and {"a", "b"} must be null, although a "b" was passed on the way.
    EXPECT_EQ(f2, at({"a", "b"})) << round;
    EXPECT_EQ(f3, at({"b", "a", "c"})) << round;
    EXPECT_EQ(f4, at({"c", "c"})) << round;
    // Counts rounds in which a nested path held something, so that the test cannot pass by
    // comparing nulls with nulls.
    found += !f2.IsNull() || !f3.IsNull() || !f4.IsNull();
    // Again, now that the record is known to be sound (the quicker scan),
    // and with fewer fields.
    DataValue g1, g3;
    // The paths also come in another order than before, so an answer tied to the position of a
    // path would be caught. The second pass repeats the request with outputs that are already
    // filled.
    for (int again = 0; again < 2; ++again) {
      auto k2 = db->LookupFields(A("1.2.3.4"), {{{"b", "a", "c"}, &g3}, {{"a"}, &g1}});
      ASSERT_TRUE(k2.has_value()) << round;
      EXPECT_EQ(*k2, *kind) << round;
      EXPECT_EQ(g1, f1) << round;
      EXPECT_EQ(g3, f3) << round;
    }
  }
  // Both outcomes were exercised.
  EXPECT_GT(errors, 100);
  EXPECT_GT(found, 50);
}

TEST(ReaderTest, DoubleAlwaysTakesEightBytes) {
  // The size field of a double is ignored.
  auto v = LookupOne(OneRecord(enc::Map(
      {{"d", enc::Control(3, 0) + enc::BE(std::bit_cast<uint64_t>(2.5), 8)}, {"e", enc::U16(9)}})));
  // The control byte claims size 0, yet eight bytes follow. "e" reads as 9 only if the decoder
  // stepped over all eight.
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(*v->Find("d"), DataValue::Double(2.5));
  EXPECT_EQ(*v->Find("e"), DataValue::Uint(9));
}

// Wraps a text in `levels` lists. RefusesBrokenRecords uses it on both sides of the depth limit:
// 32 lists are read and 33 are refused.
std::string Nested(int levels) {
  std::string v = enc::Str("bottom");
  for (int i = 0; i < levels; ++i) v = enc::Arr({v});
  return v;
}

// A value that expands to 4^12 texts through shared pointers while the file
// stays tiny.
std::pair<std::string, std::string> PointerBomb() {
  std::string prefix = enc::Str("x");
  uint64_t last = 0;
  // Each level is a list of four pointers to the level below, so a level adds a few bytes but
  // multiplies the result by four: 4^12 is 16777216 texts. Twelve levels stay under the depth
  // limit, so this needs a limit on the total expansion.
  for (int level = 0; level < 12; ++level) {
    const uint64_t here = prefix.size();
    prefix += enc::Arr({enc::Ptr(last), enc::Ptr(last), enc::Ptr(last), enc::Ptr(last)});
    last = here;
  }
  return {enc::Ptr(last), prefix};
}

// Builds a file whose metadata is the given bytes, right after the 14-byte marker. The 100 zeros
// in front stand where a tree would be; they do not matter when the metadata itself is refused
// first.
std::string WithMeta(const std::string& meta) {
  return std::string(100, '\0') + std::string("\xAB\xCD\xEFMaxMind.com", 14) + meta;
}

// The three fields that describe the tree. The build epoch and the type are left out, which the
// reader accepts.
std::string Meta(int record_size, uint32_t node_count) {
  return enc::Map({{"node_count", enc::U32(node_count)},
                   {"record_size", enc::U16(static_cast<uint16_t>(record_size))},
                   {"ip_version", enc::U16(4)}});
}

TEST(ReaderTest, RefusesBrokenFiles) {
  Writer plain(4, 24);
  plain.Insert("1.0.0.0/8", Rec("x"));
  const std::string good = plain.Build();

  // Each writer starts from a sound file and spoils one metadata field. Passing nullopt drops the
  // field, and a dropped record_size reads as 0, hence the message "record size 0".
  Writer no_size(4, 24);
  no_size.Insert("1.0.0.0/8", Rec("x"));
  no_size.Meta("record_size", std::nullopt);
  Writer size20(4, 24);
  size20.Insert("1.0.0.0/8", Rec("x"));
  size20.Meta("record_size", enc::U16(20));
  Writer huge_tree(4, 24);
  // A 24-bit node takes 6 bytes, so a million nodes claim 6000000 bytes in a file that has nowhere
  // near that many.
  huge_tree.Meta("node_count", enc::U32(1000000));

  struct Case {
    const char* name;
    std::string file;
    const char* want;
  };
  // The short metadata cases stop one step too early. 0x5d is a text whose size field is 29, so a
  // further size byte has to follow; 0x28 is a pointer that needs two bytes and gets one. A map of
  // three entries takes at least six bytes, one for each key and value, and an array of six items
  // takes six as well, where "abcde" leaves five.
  const std::vector<Case> cases = {
      {"empty file", "", "not a MaxMind-DB file (no metadata marker)"},
      {"no marker", std::string(1000, 'a'), "not a MaxMind-DB file (no metadata marker)"},
      {"marker too far from the end", good + std::string(131073, '\0'),
       "not a MaxMind-DB file (no metadata marker)"},
      {"last marker counts", good + std::string("\xAB\xCD\xEFMaxMind.com", 14) + Meta(20, 1),
       "record size 20 is not one this reader knows"},
      {"record size 20", size20.Build(), "record size 20 is not one this reader knows"},
      {"no record size", no_size.Build(), "record size 0 is not one this reader knows"},
      {"metadata not a map", WithMeta(enc::Str("meta")), "metadata is not a map"},
      {"metadata missing", WithMeta(""), "metadata: truncated"},
      {"extended type byte missing", WithMeta("\x00"), "metadata: truncated"},
      {"size bytes missing", WithMeta("\x5d"), "metadata: truncated"},
      {"pointer bytes missing", WithMeta("\x28\x01"), "metadata: truncated"},
      {"double short", WithMeta(enc::Control(3, 0) + "abc"), "metadata: truncated"},
      {"float short", WithMeta(enc::Control(15, 0) + "ab"), "metadata: truncated"},
      {"text past the end", WithMeta(enc::Control(2, 10) + "abc"), "metadata: value past the end"},
      {"map larger than the file", WithMeta(enc::Control(7, 3) + "abcde"),
       "metadata: map larger than the file"},
      {"array larger than the file", WithMeta(enc::Control(11, 6) + "abcde"),
       "metadata: array larger than the file"},
      {"metadata pointer outside", WithMeta(enc::Ptr(100000)), "metadata: truncated"},
      {"tree larger than the file", huge_tree.Build(), "tree larger than the file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = Parse(c.file);
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().message(), c.want);
  }
  // The tree must leave room for the 16-byte separator.
  const std::string m20 = Meta(24, 20);  // a tree of 120 bytes
  // `size` is the length of the whole file, marker and metadata included. The tree takes 20 * 6 =
  // 120 bytes and the separator 16, so 136 bytes are accepted and 135 are not.
  for (size_t size : {size_t{135}, size_t{136}}) {
    std::string f = std::string(size - 14 - m20.size(), '\0') +
                    std::string("\xAB\xCD\xEFMaxMind.com", 14) + m20;
    auto db = Parse(f);
    EXPECT_EQ(db.has_value(), size == 136) << size;
    if (!db) {
      EXPECT_EQ(db.error().message(), "tree larger than the file");
    }
  }
  // The marker exactly at the edge of the window still counts.
  const std::string meta = Meta(24, 1);
  // One 24-bit node, 6 bytes, then the 16-byte separator, so that the tree check passes and the
  // marker's position alone decides.
  std::string edge = std::string(6, '\0') + std::string(16, '\0') +
                     std::string("\xAB\xCD\xEFMaxMind.com", 14) + meta;
  // Marker, metadata and padding come to exactly 131072 bytes, which puts the marker's first byte
  // at the start of the searched window. The byte added below moves it out. Zeros after the
  // metadata do no harm.
  edge += std::string(131072 - 14 - meta.size(), '\0');
  EXPECT_TRUE(Parse(edge).has_value());
  edge.push_back('\0');
  EXPECT_FALSE(Parse(edge).has_value());
}

TEST(ReaderTest, RefusesBrokenRecords) {
  auto bomb = PointerBomb();
  struct Case {
    const char* name;
    std::string file;
    const char* want;
  };
  // When the top three bits of the control byte are zero, the type is 7 plus the next byte: 00 0d
  // gives 7 + 13 = 20 and 01 09 gives 7 + 9 = 16. Errors in records come without the "metadata: "
  // in front that the same faults get in the metadata.
  const std::vector<Case> cases = {
      {"map larger than the file", OneRecord(enc::Control(7, 1000)), "map larger than the file"},
      {"array larger than the file", OneRecord(enc::Control(11, 5000)),
       "array larger than the file"},
      {"value past the end", OneRecord(enc::Control(2, 10000)), "value past the end"},
      {"unknown type", OneRecord(std::string("\x00\x0d", 2)), "type 20 is not one this reader knows"},
      {"pointer type as extended", OneRecord(std::string("\x01\x09", 2)),
       "type 16 is not one this reader knows"},
      {"33 levels", OneRecord(Nested(33)), "nested deeper than any database this reader accepts"},
      {"pointer to itself", OneRecord(enc::Ptr(0), enc::Ptr(0)),
       "nested deeper than any database this reader accepts"},
      {"pointer past the end", OneRecord(enc::Ptr(100000)), "truncated"},
      {"pointer bomb", OneRecord(bomb.first, bomb.second),
       "value expands beyond what this reader accepts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = LookupOne(c.file);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message(), c.want);
    // Enumeration and the field reader report the same decoding error.
    auto db = Parse(c.file);
    // A broken record does not stop the file from opening, so one bad record costs the lookups
    // that reach it and not the whole database.
    ASSERT_TRUE(db.has_value());
    DataValue field;
    // The path "a" exists in none of these records, yet the error must be the one full decoding
    // gives, not a quiet "not found".
    auto kind = db->LookupFields(A("1.2.3.4"), {{{"a"}, &field}});
    ASSERT_FALSE(kind.has_value());
    EXPECT_EQ(kind.error().message(), c.want);
    // The callback ignores its arguments: Walk has to decode the value before it can hand it over,
    // and that is where the error arises.
    auto st = db->Walk([](const net::Prefix&, const DataValue&) {});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.want);
  }
  // 32 levels are still read.
  auto deep = LookupOne(OneRecord(Nested(32)));
  EXPECT_TRUE(deep.has_value()) << deep.error().message();
}

TEST(ReaderTest, RefusesBrokenTrees) {
  // A leaf that points back at the root: lookups run out of bits.
  Writer loop(4, 24);
  // A record below the node count is a node number, so 0 sends the lookup back to the root with
  // the remaining bits of the address.
  loop.InsertRaw("1.0.0.0/8", 0);
  loop.Insert("2.0.0.0/8", Rec("fine"));
  DB db = MustParse(loop.Build());
  // Each byte 1 leads back to the root after eight bits, four times over, so the 32 bits are used
  // up while the walk still stands on a node.
  auto v = db.Lookup(A("1.1.1.1"));
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message(), "tree walk ended inside the tree");
  EXPECT_EQ(Name(db.Lookup(A("1.2.3.4")).value()), "fine");  // 1. then 2.
  EXPECT_EQ(Name(db.Lookup(A("2.0.0.1")).value()), "fine");

  // Both halves of an IPv6 root point back at it: 2^128 paths in a tiny file.
  Writer cycle(6, 24);
  cycle.InsertRaw("::/1", 0);
  cycle.InsertRaw("8000::/1", 0);
  DB c = MustParse(cycle.Build());
  // A lookup is bounded by the length of its address, but an enumeration that follows both halves
  // doubles its paths at each bit. The reader therefore also bounds the walk by the size of the
  // tree.
  auto st = c.Walk([](const net::Prefix&, const DataValue&) {});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "tree walk longer than the tree");
  // The maximum of 10 is no help here: there is no leaf, so no prefix is ever collected and the
  // same bound has to end the walk.
  auto p = c.Prefixes([](const DataValue&) { return true; }, 10);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(c.Lookup(A("::1")).error().message(), "tree walk ended inside the tree");

  // Pointers into the separator or past the file.
  for (uint32_t extra : {1u, 15u, 1000000u}) {
    Writer w(4, 24);
    w.Insert("2.0.0.0/8", Rec("fine"));
    // The first insert creates the nodes on the path, so the count read next is final. The second
    // replaces the record at the same place and adds no node, which keeps nodes + extra correct.
    w.InsertRaw("1.0.0.0/8", 0);
    const auto nodes = static_cast<uint32_t>(w.node_count());
    // A record equal to the node count means nothing held, and data starts 16 above it. Adding 1
    // or 15 therefore points into the separator, and adding 1000000 points past the end of the
    // file.
    w.InsertRaw("1.0.0.0/8", nodes + extra);
    DB bad = MustParse(w.Build());
    auto r = bad.Lookup(A("1.1.1.1"));
    ASSERT_FALSE(r.has_value()) << extra;
    EXPECT_EQ(r.error().message(), "data pointer outside the file");
    auto walk = bad.Walk([](const net::Prefix&, const DataValue&) {});
    ASSERT_FALSE(walk.has_value());
    EXPECT_EQ(walk.error().message(), "data pointer outside the file");
  }
}

TEST(ReaderTest, IPv4StartBeyondTheTree) {
  // The whole lower half of an IPv6 tree is one record: IPv4 lookups start
  // at a data pointer and walk no bits.
  Writer w(6, 24);
  w.Insert("::/1", Rec("low half"));
  w.Insert("8000::/1", Rec("high half"));
  DB db = MustParse(w.Build());
  // The reader finds the IPv4 start by following 96 zero bits from the root. Here the first of
  // them already reaches data, so the start is a data pointer, which is larger than the node
  // count, and not a node.
  EXPECT_GT(db.ipv4_start(), db.node_count());
  auto n = db.LookupNetwork(A("1.2.3.4"));
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(Name(n->value), "low half");
  // No bits of the IPv4 address were used, so the prefix covers the whole IPv4 space.
  EXPECT_EQ(n->prefix.String(), "0.0.0.0/0");

  // A tree of no nodes holds nothing.
  for (int ipv : {4, 6}) {
    Writer e(ipv, 24);
    // Replaces the count the writer would have stored, so the reader must not touch even the root
    // node.
    e.Meta("node_count", enc::U32(0));
    DB empty = MustParse(e.Build());
    EXPECT_TRUE(empty.Lookup(A("1.2.3.4")).value().IsNull());
    EXPECT_TRUE(empty.Lookup(A("::1")).value().IsNull());
    int calls = 0;
    EXPECT_TRUE(empty.Walk([&](const net::Prefix&, const DataValue&) { ++calls; }).has_value());
    EXPECT_EQ(calls, 0);
  }
}

TEST(ReaderTest, ReadsMetadata) {
  struct Case {
    const char* name;
    // nullopt removes the field from the metadata. A field of the wrong type counts as missing
    // too: a text epoch gives 0 and a numeric type gives "".
    std::optional<std::string> epoch;
    std::optional<std::string> type;
    int64_t built;
    const char* want_type;
  };
  const std::vector<Case> cases = {
      {"uint64", enc::U64(1714521600), enc::Str("GeoLite2-Country"), 1714521600, "GeoLite2-Country"},
      {"uint16", enc::U16(500), enc::Str("x"), 500, "x"},
      {"int32 sign-extended", enc::I32(-5), enc::Str(""), -5, ""},
      {"text epoch", enc::Str("2024"), enc::U16(1), 0, ""},
      {"absent", std::nullopt, std::nullopt, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Writer w(4, 24);
    w.Meta("build_epoch", c.epoch);
    w.Meta("database_type", c.type);
    DB db = MustParse(w.Build());
    EXPECT_EQ(db.Built(), c.built);
    EXPECT_EQ(db.Type(), c.want_type);
  }
  // Without ip_version, IPv4 starts at the root and IPv6 walks all its bits.
  Writer w(6, 24);
  w.Insert("::102:300/120", Rec("low"));
  w.Meta("ip_version", std::nullopt);
  DB db = MustParse(w.Build());
  EXPECT_EQ(db.ip_version(), 0);
  EXPECT_EQ(db.Lookup(A("0.0.0.0")).error().message(), "tree walk ended inside the tree");
  EXPECT_EQ(Name(db.Lookup(A("::1.2.3.4")).value()), "low");
}

std::vector<std::string> Strings(const std::vector<net::Prefix>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.String());
  return out;
}

// The networks are inserted out of address order, and the name "a" occurs three times, so the
// tests can tell sorting by address from insertion order and can filter by value.
Writer Enumerable() {
  Writer w(6, 28);
  w.Insert("2001:db8::/32", Rec("doc"));
  w.Insert("10.0.0.0/8", Rec("ten"));
  w.Insert("1.2.3.0/24", Rec("a"));
  w.Insert("1.2.4.0/24", Rec("b"));
  w.Insert("1.2.5.0/24", Rec("a"));
  w.Insert("2a00::/12", Rec("a"));
  w.Insert("fe80::/10", Rec("b"));
  w.AliasIPv4();
  return w;
}

// The aliases lead to the same nodes as the IPv4 subtree, so a plain walk would report the IPv4
// networks again under each alias. They must appear once, in IPv4 form and ahead of the larger
// IPv6 addresses.
TEST(ReaderTest, WalksInAddressOrderSkippingAliases) {
  DB db = MustParse(Enumerable().Build());
  std::vector<std::string> got;
  std::vector<std::string> names;
  ASSERT_TRUE(db.Walk([&](const net::Prefix& p, const DataValue& v) {
                  got.push_back(p.String());
                  names.push_back(Name(v));
                }).has_value());
  EXPECT_EQ(got, (std::vector<std::string>{"1.2.3.0/24", "1.2.4.0/24", "1.2.5.0/24", "10.0.0.0/8",
                                           "2001:db8::/32", "2a00::/12", "fe80::/10"}));
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "a", "ten", "doc", "a", "b"}));
}

TEST(ReaderTest, PrefixesStopAtMax) {
  DB db = MustParse(Enumerable().Build());
  auto all = [](const DataValue&) { return true; };
  auto is_a = [](const DataValue& v) { return v.TextAt({"name"}) == "a"; };
  EXPECT_EQ(Strings(db.Prefixes(all, 3).value()),
            (std::vector<std::string>{"1.2.3.0/24", "1.2.4.0/24", "1.2.5.0/24"}));
  EXPECT_EQ(Strings(db.Prefixes(is_a, 100).value()),
            (std::vector<std::string>{"1.2.3.0/24", "1.2.5.0/24", "2a00::/12"}));
  EXPECT_EQ(Strings(db.Prefixes(is_a, 2).value()),
            (std::vector<std::string>{"1.2.3.0/24", "1.2.5.0/24"}));
  // Zero and negative maxima ask for nothing here. Resolver::Network differs: a max of 0 or less
  // returns its list uncut.
  EXPECT_TRUE(db.Prefixes(all, 0).value().empty());
  EXPECT_TRUE(db.Prefixes(all, -1).value().empty());
}

TEST(ReaderTest, PrefixFormsOfPaths) {
  // 80 zero bits stay IPv6; 120 bits whose first 96 are zero read as IPv4.
  Writer w(6, 24);
  // A prefix shorter than 96 bits covers more than the IPv4 space, so it has no IPv4 form although
  // its bits are all zero.
  w.Insert("::/80", Rec("eighty"));
  DB db = MustParse(w.Build());
  std::vector<std::string> got;
  ASSERT_TRUE(db.Walk([&](const net::Prefix& p, const DataValue&) { got.push_back(p.String()); })
                  .has_value());
  EXPECT_EQ(got, (std::vector<std::string>{"::/80"}));

  Writer v(6, 24);
  v.Insert("::102:300/120", Rec("v4"));
  v.Insert("::/96", Rec("zero"));  // replaces the whole IPv4 space
  v.Insert("::1.2.3.0/120", Rec("v4"));
  DB db2 = MustParse(v.Build());
  got.clear();
  ASSERT_TRUE(db2.Walk([&](const net::Prefix& p, const DataValue&) { got.push_back(p.String()); })
                  .has_value());
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), "0.0.0.0/8");
  EXPECT_EQ(got.back(), "128.0.0.0/1");
  EXPECT_NE(std::find(got.begin(), got.end(), "1.2.3.0/24"), got.end());
}

TEST(ReaderTest, OpenReportsReadErrors) {
  auto db = Open("/nonexistent/geo.mmdb");
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().message(), "open /nonexistent/geo.mmdb: No such file or directory");
  // A directory can be opened for reading, so this failure arises in the read step, and the
  // message has to say so.
  auto dir = Open("/");
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().message(), "read /: Is a directory");
}

// asUint and asFloat do not convert freely, and Resolver relies on them to turn a missing or
// mistyped field into 0. A double is 0 as an integer, an int32 is 0 as a float, while an unsigned
// value reads as either. A negative int32 wraps, so -1 becomes UINT64_MAX.
TEST(ValueTest, NumericReadings) {
  using DV = DataValue;
  struct Case {
    DataValue v;
    uint64_t u;
    double f;
  };
  const std::vector<Case> cases = {
      {DV::Uint(7), 7, 7},
      {DV::Int32(-1), UINT64_MAX, 0},
      {DV::Int32(12), 12, 0},
      {DV::Double(2.5), 0, 2.5},
      {DV::Float(0.25f), 0, 0.25},
      {DV::Text("5"), 0, 0},
      {DV(), 0, 0},
      {DV::Bool(true), 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(asUint(c.v), c.u) << ToJson(c.v).dump();
    EXPECT_EQ(asFloat(c.v), c.f) << ToJson(c.v).dump();
  }
}

}  // namespace
}  // namespace mw::agent::geoip
