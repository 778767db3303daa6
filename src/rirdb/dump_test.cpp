// The dump reader's line rules, its bounds (line length, text size, the
// context), and the two address forms of block objects.
#include "rirdb/dump.h"

#include <filesystem>
#include <fstream>
#include <stop_token>

#include <stdlib.h>

#include <gtest/gtest.h>

#include "files/gzip_testing.h"

namespace mw::rirdb {
namespace {

namespace fs = std::filesystem;

// An owning copy of what the callback receives, with equality so that a whole dump can be compared
// in one expectation.
struct Object {
  std::string type;
  std::vector<std::pair<std::string, std::string>> attrs;
  friend bool operator==(const Object&, const Object&) = default;
};

// Gives each test a fresh directory, removed afterwards. Tests write a dump with Write and collect
// its objects with Read.
class DumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/dump_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, std::string_view bytes) {
    std::string p = (dir_ / name).string();
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before its path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // The default limit of 2^40 bytes is far above any text used here, so size plays no part unless
  // a test passes its own.
  Result<std::vector<Object>> Read(const std::string& path, const Context& ctx = {},
                                   int64_t max = int64_t{1} << 40,
                                   std::function<bool(std::string_view)> want = nullptr,
                                   std::function<bool(std::string_view)> keep = nullptr) {
    std::vector<Object> out;
    auto st = readObjects(ctx, path, max, want, [&](std::string_view type, std::span<const attr> a) {
      Object o{std::string(type), {}};
      // Copied, since the reader reuses the attribute strings for the next object.
      for (const attr& x : a) o.attrs.emplace_back(x.key, x.value);
      out.push_back(std::move(o));
    }, keep);
    if (!st) return Fail(st.error());
    return out;
  }

  fs::path dir_;
};

// In the expected values, a line of three spaces turns "a" into "a " because a continuation adds
// its space before the trimmed text, which is empty here. In "a: b" the second colon survives, as
// only the first one splits. The last object of the carriage return case ends without a newline.
TEST_F(DumpTest, LineRules) {
  struct Case {
    std::string name, text;
    std::vector<Object> want;
  } cases[] = {
      {"continuation lines append after one space",
       "inetnum: 192.0.2.0 - 192.0.2.255\ndescr: first\n second\n\tthird\n+fourth\n",
       {{"inetnum", {{"inetnum", "192.0.2.0 - 192.0.2.255"}, {"descr", "first second third fourth"}}}}},
      {"a line of spaces appends one space", "role: X\ndescr: a\n   \nnic-hdl: H\n",
       {{"role", {{"role", "X"}, {"descr", "a "}, {"nic-hdl", "H"}}}}},
      {"comments and lines without a colon change nothing",
       "% header\n\nrole: X\n# inside\nno colon here\n:leading colon\nnic-hdl:H1  \n",
       {{"role", {{"role", "X"}, {"nic-hdl", "H1"}}}}},
      {"a continuation before any attribute is ignored", " stray\nrole: X\n",
       {{"role", {{"role", "X"}}}}},
      {"objects split at empty lines, carriage returns dropped",
       "role: A\r\nnic-hdl: A1\r\n\r\n\r\nrole: B\nnic-hdl: B1",
       {{"role", {{"role", "A"}, {"nic-hdl", "A1"}}}, {"role", {{"role", "B"}, {"nic-hdl", "B1"}}}}},
      {"the key and value are trimmed, the first colon splits",
       "weird key  :  a: b  \n",
       {{"weird key", {{"weird key", "a: b"}}}}},
  };
  for (const Case& c : cases) {
    auto got = Read(Write("d.gz", files::testing::Gzip(c.text)));
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// The first object's continuation must not leak into the role that follows, and the last one is
// refused right before the end of the file, with no empty line after it.
TEST_F(DumpTest, RefusedObjectsAreSkippedWhole) {
  std::string text = "inetnum: a\ndescr: x\n more\n\nrole: R\nnic-hdl: H\n\ninetnum: b\n";
  auto got = Read(Write("d.gz", files::testing::Gzip(text)), {}, int64_t{1} << 40,
                  [](std::string_view t) { return t == "role"; });
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<Object>{{"role", {{"role", "R"}, {"nic-hdl", "H"}}}}));
}

// The keep function refuses "inetnum" too, yet it is expected in the result because the type is
// not put to it. The continuation of "remarks" must not end up behind "H tail", the last value
// kept.
TEST_F(DumpTest, AttributesLeftOutTakeTheirContinuations) {
  std::string text = "inetnum: a\ndescr: x\n more\nabuse-c: H\n+tail\nremarks: y\n\tz\n";
  auto got = Read(Write("d.gz", files::testing::Gzip(text)), {}, int64_t{1} << 40, nullptr,
                  [](std::string_view k) { return k == "abuse-c"; });
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<Object>{{"inetnum", {{"inetnum", "a"}, {"abuse-c", "H tail"}}}}));
}

TEST_F(DumpTest, Bounds) {
  // A line of exactly the limit is read; one byte more is refused.
  std::string at_limit = "descr: " + std::string(kMaxLine - 7, 'a');
  // "descr: " is 7 bytes long, so with kMaxLine - 7 letters the line comes to exactly 1048576
  // bytes, its newline not counted.
  auto ok = Read(Write("ok.gz", files::testing::Gzip("role: X\n" + at_limit + "\n")));
  ASSERT_TRUE(ok) << ok.error().message();
  auto long_line = Read(Write("long.gz", files::testing::Gzip("role: X\n" + at_limit + "a\n")));
  ASSERT_FALSE(long_line);
  EXPECT_EQ(long_line.error().message(), "long.gz: line 2 is longer than 1048576 bytes");

  // Empty lines produce no objects and break no line rule, which leaves the text size as the only
  // thing that can fail.
  std::string text(100000, '\n');
  auto big = Read(Write("big.gz", files::testing::Gzip(text)), {}, 99999);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "big.gz: larger than 99999 bytes");
  EXPECT_TRUE(Read(Write("big.gz", files::testing::Gzip(text)), {}, 100000));

  auto plain = Read(Write("plain.gz", "role: X\n"));
  ASSERT_FALSE(plain);
  // Errors of the gzip stream carry the base name, while the open error below shows the full path.
  EXPECT_EQ(plain.error().message(), "plain.gz: gzip: invalid header");

  auto missing = Read((dir_ / "none.gz").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + (dir_ / "none.gz").string() + ": no such file or directory");

  std::stop_source stop;
  // Cancelled before reading starts, so the outcome does not depend on timing.
  stop.request_stop();
  std::string many;
  // The context is looked at only every 200,000 lines. With 250,000 the reader reaches that point
  // once; a dump below 200,000 lines would be read to its end despite the cancelled context.
  for (int i = 0; i < 250000; ++i) many += "role: X\n";
  auto stopped = Read(Write("many.gz", files::testing::Gzip(many)), Context(stop.get_token()));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "context canceled");
}

TEST(AddressFormsTest, RangesAndPrefixes) {
  auto hex = [](const std::optional<Bounds>& b) -> std::string {
    if (!b) return "none";
    auto h = [](const std::string& s) {
      std::string out;
      // High half first, so 0xc0 gives "c0". The loop variable is unsigned because a negative char
      // would index before the start of the digits.
      for (unsigned char c : s) out += "0123456789abcdef"[c >> 4], out += "0123456789abcdef"[c & 15];
      return out;
    };
    return h(b->lo) + "-" + h(b->hi);
  };
  struct Case {
    std::string in, want;
  } ranges[] = {
      {"192.0.2.0 - 192.0.2.255", "c0000200-c00002ff"},
      {"192.0.2.7-192.0.2.7", "c0000207-c0000207"},
      {"192.0.2.9 - 192.0.2.8", "none"},
      {"192.0.2.0/24", "none"},
      {"::ffff:192.0.2.0 - ::ffff:192.0.2.255", "none"},
      {"192.0.2.0 -", "none"},
  };
  // A range of one address passes, while reversed ends, a missing end, a prefix and mapped IPv6
  // forms give nothing.
  for (const Case& c : ranges) EXPECT_EQ(hex(parseRange4(c.in)), c.want) << c.in;
  Case prefixes[] = {
      {"2001:db8::/32", "20010db8000000000000000000000000-20010db8ffffffffffffffffffffffff"},
      {"2001:db8:1234::1/32", "20010db8000000000000000000000000-20010db8ffffffffffffffffffffffff"},
      {"192.0.2.77/24", "c0000200-c00002ff"},
      {"2001:db8::", "none"},
  };
  // The second prefix has bits set beyond /32 and must give the same bounds as the first; an
  // address without a length is no prefix.
  for (const Case& c : prefixes) EXPECT_EQ(hex(prefixBounds(c.in)), c.want) << c.in;
}

}  // namespace
}  // namespace mw::rirdb
