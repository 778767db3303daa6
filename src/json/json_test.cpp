// JSON output and strict reading checked against Go's encoding/json
// answers for the same values and texts.
#include <gtest/gtest.h>

#include <map>
#include <unordered_map>

#include "json/reader.h"
#include "json/writer.h"
#include "timeutil/time.h"

namespace mw::json {
namespace {

// Pins the exact bytes and error messages of the JSON writer and reader with tables of literal
// inputs and results. M turns a value into text; on an error it records a failure and returns an
// empty string, so the test goes on to its next check. The small structs describe themselves
// through WriteJSON or DecodeJSON, and the tests pass them to Marshal, MarshalIndent and ReadJSON.
// Other tests drive a Writer by hand, where each Begin call needs its matching End and a member of
// an object needs its key before its value. Tests share no state: each builds its own writers and
// targets.
std::string M(const auto& v) {
  auto r = Marshal(v);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r.value_or("");
}

TEST(WriterTest, Strings) {
  // HTML characters, line separators and control characters are escaped;
  // each invalid UTF-8 byte becomes \ufffd; DEL and valid text stay.
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"<a href='x'>&amp;</a>", "\"\\u003ca href='x'\\u003e\\u0026amp;\\u003c/a\\u003e\""},
      {std::string_view("\n\015\011\010\014\000\001\037\177", 9),
       "\"\\n\\r\\t\\u0008\\u000c\\u0000\\u0001\\u001f\177\""},
      {"\303\251\342\202\254\360\237\230\200", "\"\303\251\342\202\254\360\237\230\200\""},
      {"\342\200\250\342\200\251", "\"\\u2028\\u2029\""},
      {"bad\377byte", "\"bad\\ufffdbyte\""},
      {"\303", "\"\\ufffd\""},
      {"\355\240\200", "\"\\ufffd\\ufffd\\ufffd\""},
      {"\357\277\275", "\"\357\277\275\""},
      {"/slash", "\"/slash\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(M(c.in), c.want) << c.in;
    // Keys are written the same way.
    std::map<std::string, int> m{{std::string(c.in), 1}};
    // The expected text already has its quotes, so it serves as the key unchanged.
    EXPECT_EQ(M(m), "{" + std::string(c.want) + ":1}");
  }
}

TEST(WriterTest, EscapesAnywhereInLongerTexts) {
  // Plain runs are checked a word at a time: each byte that needs care is
  // found at every place of texts up to 40 bytes, as a value and as a key.
  struct Case {
    std::string_view in, want;
  };
  // The entries that come out as they went in guard against escaping too much: the blank is the
  // first byte after the control characters, "~" the last before DEL, and \303\251 is a valid
  // two-byte character.
  const Case specials[] = {
      {"\"", "\\\""},   {"\\", "\\\\"},       {"<", "\\u003c"},     {">", "\\u003e"},
      {"&", "\\u0026"}, {"\n", "\\n"},         {"\001", "\\u0001"}, {"\037", "\\u001f"},
      {"\377", "\\ufffd"}, {"\342\200\250", "\\u2028"}, {"\303\251", "\303\251"}, {"\177", "\177"},
      {" ", " "},       {"~", "~"},
  };
  for (size_t len = 0; len <= 40; ++len) {
    for (size_t at = 0; at <= len; ++at) {
      for (const auto& c : specials) {
        std::string in = std::string(at, 'a') + std::string(c.in) + std::string(len - at, 'b');
        std::string want = "\"" + std::string(at, 'a') + std::string(c.want) + std::string(len - at, 'b') + "\"";
        ASSERT_EQ(M(in), want) << len << " " << at << " " << c.in;
        for (auto style : {Writer::Style::kCompact, Writer::Style::kIndent}) {
          Writer w(style);
          w.BeginObject().Field(in, 1).EndObject();
          const bool indent = style == Writer::Style::kIndent;
          // text() can be compared without Finish because the object is already closed. An
          // indented member sits on its own line after two blanks, with one blank after the colon.
          ASSERT_EQ(w.text(), indent ? "{\n  " + want + ": 1\n}" : "{" + want + ":1}") << len << " " << at;
        }
      }
    }
    // A run with nothing special in it, at each length, must pass through untouched, the empty
    // string included.
    std::string plain(len, 'x');
    EXPECT_EQ(M(plain), "\"" + plain + "\"");
  }
}

TEST(WriterTest, DeepIndentation) {
  // Breaks are copied from a fixed run of blanks up to some depth: nesting
  // past it indents the same way.
  for (int depth : {1, 30, 31, 32, 33, 34, 50}) {
    for (auto style : {Writer::Style::kCompact, Writer::Style::kIndent}) {
      const bool indent = style == Writer::Style::kIndent;
      // The break expected at depth d: a newline and two blanks per level, so 6 blanks at depth 3.
      // In compact style it is empty, which lets one set of expressions build the expected text
      // for both styles.
      auto at = [&](int d) { return indent ? "\n" + std::string(2 * d, ' ') : std::string(); };
      const std::string colon = indent ? ": " : ":";
      Writer w(style);
      std::string want;
      for (int d = 0; d < depth; ++d) {
        // Levels alternate between object and array, and each is left waiting for its nested
        // value, an object right after a key. The comma and break added after an array's number
        // belong to the value that comes next, so want matches the writer's text once nesting is
        // complete, not halfway through this loop.
        if (d % 2 == 0) {
          w.BeginObject().Field("a", d).Key("k");
          want += "{" + at(d + 1) + "\"a\"" + colon + std::to_string(d) + "," + at(d + 1) + "\"k\"" + colon;
        } else {
          w.BeginArray().Int(d);
          want += "[" + at(d + 1) + std::to_string(d) + "," + at(d + 1);
        }
      }
      w.String("end");
      want += "\"end\"";
      // Closes from the innermost level outwards. The break before a closing bracket uses the
      // depth of the container itself, one less than that of its members.
      for (int d = depth - 1; d >= 0; --d) {
        d % 2 == 0 ? w.EndObject() : w.EndArray();
        want += at(d) + (d % 2 == 0 ? "}" : "]");
      }
      EXPECT_EQ(w.text(), want) << depth << (indent ? " indented" : " compact");
    }
  }
}

TEST(WriterTest, FieldsWrittenWholeAsKeyThenValue) {
  // Texts, integers and booleans are written with their key in one write:
  // each gives the bytes Key then the value give, first or later in an
  // object, at depths about the one breaks are copied for, plain or not.
  const std::string texts[] = {"", "v", "plain text of some length", "a<b", "line\n", "\377", "caf\303\251"};
  const std::string keys[] = {"k", "", "a&b", "key\001"};
  for (int depth : {1, 2, 31, 32, 33, 40}) {
    for (auto style : {Writer::Style::kCompact, Writer::Style::kIndent}) {
      // Both writers get the same members in the same order; whole uses Field and apart uses Key
      // followed by the value. Any step added to one must be added to the other.
      Writer whole(style), apart(style);
      for (int d = 0; d < depth; ++d) {
        whole.BeginObject().Field("n", d).Key("in");
        apart.BeginObject().Key("n").Int(d).Key("in");
      }
      whole.BeginObject();
      apart.BeginObject();
      for (const auto& k : keys) {
        for (const auto& t : texts) {
          // Each key is written again and again in one object. That works because the writer does
          // not refuse repeated names, and neither does Parse below. The text goes in once as a
          // std::string and once as a string_view.
          whole.Field(k, t).Field(k, std::string_view(t));
          apart.Key(k).String(t).Key(k).String(t);
        }
        // The extremes of both 64-bit types are here because the smallest signed value has no
        // positive counterpart and the largest unsigned one does not fit a signed type.
        whole.Field(k, true).Field(k, false).Field(k, INT64_MIN).Field(k, -1).Field(k, UINT64_MAX);
        apart.Key(k).Bool(true).Key(k).Bool(false).Key(k).Int(INT64_MIN).Key(k).Int(-1).Key(k).Uint(UINT64_MAX);
        // The 8-bit types are character types in C++, so these check that they print as the
        // numbers -8 and 200 and not as characters.
        whole.Field(k, int8_t{-8}).Field(k, uint8_t{200}).Field(k, uint16_t{7});
        apart.Key(k).Int(-8).Key(k).Uint(200).Key(k).Uint(7);
      }
      // Runs one time more than the loop that opened the levels, to close the inner object as
      // well: depth 2 has three objects open.
      for (int d = 0; d <= depth; ++d) {
        whole.EndObject();
        apart.EndObject();
      }
      ASSERT_EQ(whole.text(), apart.text()) << depth;
      // Two writers that go wrong in the same way would still agree, so the text must also parse.
      ASSERT_TRUE(Parse(whole.text()).has_value()) << depth;
    }
  }
}

TEST(WriterTest, Numbers) {
  struct Case {
    double in;
    std::string_view f64, f32;  // f32 empty: refused as float32 (out of range)
  };
  // Plain digits are used from 1e-6 up to below 1e21 and an exponent beyond, written without a
  // leading zero: 1e-7, not 1e-07. The float column has the shortest digits that identify the
  // float, padded with zeros: 9007199254740992 becomes 9007199000000000. Values too small for a
  // float become zero and keep their sign, so -1e-100 gives -0.
  const Case cases[] = {
      {0, "0", "0"},
      {-0.0, "-0", "-0"},
      {1, "1", "1"},
      {-1, "-1", "-1"},
      {2.5, "2.5", "2.5"},
      {20, "20", "20"},
      {1e+20, "100000000000000000000", "100000000000000000000"},
      {1e+21, "1e+21", "1e+21"},
      {1.23456789e+21, "1.23456789e+21", "1.2345678e+21"},
      {1e-06, "0.000001", "0.000001"},
      {1e-07, "1e-7", "1e-7"},
      {1.234e-06, "0.000001234", "0.000001234"},
      {1.5e-07, "1.5e-7", "1.5e-7"},
      {3.14159, "3.14159", "3.14159"},
      {1e+100, "1e+100", ""},
      {-1e-100, "-1e-100", "-0"},
      {5e-324, "5e-324", "0"},
      {1.7976931348623157e+308, "1.7976931348623157e+308", ""},
      {0.1, "0.1", "0.1"},
      {100, "100", "100"},
      {1e+06, "1000000", "1000000"},
      {1.23456789e+07, "12345678.9", "12345679"},
      {9.007199254740992e+15, "9007199254740992", "9007199000000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(M(c.in), c.f64) << c.in;
    auto f = Marshal(static_cast<float>(c.in));
    if (c.f32.empty()) {
      EXPECT_FALSE(f.has_value()) << c.in;
    } else {
      EXPECT_EQ(f.value_or("?"), c.f32) << c.in;
    }
  }
  // The smallest value is written as a subtraction because C++ has no negative literals, and
  // 9223372036854775808 by itself does not fit the signed type.
  EXPECT_EQ(M(int64_t{-9223372036854775807 - 1}), "-9223372036854775808");
  EXPECT_EQ(M(uint64_t{18446744073709551615u}), "18446744073709551615");
  EXPECT_EQ(M(20), "20");
  // JSON has no form for NaN or the infinities, so Marshal must return an error and not invent a
  // text for them.
  for (double bad : {std::nan(""), 1 / 0.0, -1 / 0.0}) {
    auto r = Marshal(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("json: unsupported value: "))
        << r.error().message();
  }
  EXPECT_EQ(Marshal(std::nan("")).error().message(), "json: unsupported value: NaN");
  EXPECT_EQ(Marshal(-1 / 0.0).error().message(), "json: unsupported value: -Inf");
}

TEST(WriterTest, MapsSortKeys) {
  // The input is an unordered map, so the order must come from the writer. Keys sort by bytes: the
  // empty key first, "B" before "a", "a" before its extension "aa", and the accented letter last,
  // as its first byte lies above ASCII.
  EXPECT_EQ(M(std::unordered_map<std::string, int>{
                {"b", 1}, {"a", 2}, {"B", 3}, {"\u00e9", 4}, {"aa", 5}, {"", 6}}),
            "{\"\":6,\"B\":3,\"a\":2,\"aa\":5,\"b\":1,\"\303\251\":4}");
  // Integer keys sort as their text, as Go sorts them.
  EXPECT_EQ(M(std::map<int, int>{{1, 1}, {10, 2}, {9, 3}, {-1, 4}}),
            "{\"-1\":4,\"1\":1,\"10\":2,\"9\":3}");
  EXPECT_EQ(M(std::map<std::string, int>{}), "{}");
}

// A structure written as Go writes a struct with these fields and tags.
struct Sample {
  std::string name = "x<y";
  std::vector<int> empty;
  // Holds no list and so prints as null, while the empty list above prints as [].
  std::optional<std::vector<int>> nil;
  // Empty, so FieldOmitEmpty leaves out the key along with the value; neither expected text below
  // mentions it.
  std::string omit;

  // Members appear in the order of these calls. The same code serves compact and indented output,
  // since the style belongs to the writer passed in.
  void WriteJSON(Writer& w) const {
    w.BeginObject();
    w.Field("name", name).Field("empty", empty).Field("nil", nil);
    w.Key("obj").BeginObject();
    w.Key("j").BeginObject().EndObject();
    w.Key("k").BeginArray().Write(1).Write("a").Null().Write(true).EndArray();
    w.EndObject();
    w.Key("eobj").BeginObject().EndObject();
    w.Key("list").BeginArray();
    w.BeginArray().EndArray();
    w.BeginObject().Field("a", 1).EndObject();
    w.EndArray();
    w.Key("raw").Raw(R"( { "z" : [ 1 , 2.50 , "\u0041<" ] , "y" : { } } )");
    w.FieldOmitEmpty("omit", omit);
    w.EndObject();
  }
};

TEST(WriterTest, CompactAndIndented) {
  EXPECT_EQ(M(Sample{}),
            "{\"name\":\"x\\u003cy\",\"empty\":[],\"nil\":null,\"obj\":{\"j\":{},\"k\":[1,\"a\","
            "null,true]},\"eobj\":{},\"list\":[[],{\"a\":1}],\"raw\":{\"z\":[1,2.50,"
            "\"\\u0041\\u003c\"],\"y\":{}}}");
  // Empty arrays and objects stay on one line even when indented, and the raw value is indented
  // from the depth at which it is embedded.
  EXPECT_EQ(
      MarshalIndent(Sample{}).value_or(""),
      "{\n  \"name\": \"x\\u003cy\",\n  \"empty\": [],\n  \"nil\": null,\n  \"obj\": {\n    \"j\": "
      "{},\n    \"k\": [\n      1,\n      \"a\",\n      null,\n      true\n    ]\n  },\n  "
      "\"eobj\": {},\n  \"list\": [\n    [],\n    {\n      \"a\": 1\n    }\n  ],\n  \"raw\": {\n   "
      " \"z\": [\n      1,\n      2.50,\n      \"\\u0041\\u003c\"\n    ],\n    \"y\": {}\n  }\n}");
  EXPECT_EQ(MarshalIndent(std::vector<int>{}).value_or(""), "[]");
  EXPECT_EQ(MarshalIndent(3).value_or(""), "3");
}

TEST(WriterTest, OmitEmptyAndOptional) {
  Writer w;
  // The first five members each hold the empty value of their type and vanish. Plain Field never
  // drops a member: an optional without a value is written as null under its key.
  w.BeginObject()
      .FieldOmitEmpty("b", false)
      .FieldOmitEmpty("i", 0)
      .FieldOmitEmpty("s", std::string())
      .FieldOmitEmpty("l", std::vector<int>{})
      .FieldOmitEmpty("o", std::optional<int>())
      .FieldOmitEmpty("kept", 1)
      .Field("absent", std::optional<std::string>())
      .Field("present", std::optional<std::string>("v"))
      .EndObject();
  EXPECT_EQ(std::move(w).Finish().value_or(""), R"({"kept":1,"absent":null,"present":"v"})");
}

TEST(WriterTest, RawInvalid) {
  Writer w;
  // Calls after the bad raw text are still allowed; the writer remembers the error and Finish
  // returns it, so a chain needs one check at its end.
  w.BeginArray().Raw("{bad").EndArray();
  auto r = std::move(w).Finish();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "json: error calling MarshalJSON for type json.RawMessage: invalid character 'b' "
            "looking for beginning of object key string");
  Writer raw;
  raw.Raw("\"a\xff\xe2\x80\xa8\"");
  EXPECT_EQ(raw.text(), "\"a\\ufffd\\u2028\"");
}

TEST(WriterTest, ParsedValuesRoundTrip) {
  // A parsed number keeps its source text, so 1.50 and -0 come back unchanged, and members keep
  // document order, "b" before "a", unlike the sorted keys of a map. The one change is the
  // escaping of "<".
  auto v = Parse(R"({"b":[1.50,-0,"x",null,true,{}],"a":{"c":"<"}})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(M(*v), R"({"b":[1.50,-0,"x",null,true,{}],"a":{"c":"\u003c"}})");
}

TEST(ReaderTest, SyntaxErrors) {
  // The texts of json.Unmarshal and of json.Decoder.Decode; an empty
  // Decode text means the first value reads without error.
  struct Case {
    std::string_view in, unmarshal, decode;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input", "EOF"},
      {" ", "unexpected end of JSON input", "EOF"},
      {"{", "unexpected end of JSON input", "unexpected EOF"},
      {"[1,2", "unexpected end of JSON input", "unexpected EOF"},
      {"[1,]", "invalid character ']' looking for beginning of value",
       "invalid character ']' looking for beginning of value"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string",
       "invalid character '}' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key",
       "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair",
       "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element",
       "invalid character '2' after array element"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string",
       "invalid character '1' looking for beginning of object key string"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')", "unexpected EOF"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')",
       "invalid character 'x' in literal true (expecting 'e')"},
      {"nul", "invalid character ' ' in literal null (expecting 'l')", "unexpected EOF"},
      {"falsy", "invalid character 'y' in literal false (expecting 'e')",
       "invalid character 'y' in literal false (expecting 'e')"},
      {"-", "invalid character ' ' in numeric literal", "unexpected EOF"},
      {"-x", "invalid character 'x' in numeric literal",
       "invalid character 'x' in numeric literal"},
      {"01", "invalid character '1' after top-level value", ""},
      {"1.", "invalid character ' ' after decimal point in numeric literal", "unexpected EOF"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal",
       "invalid character 'x' after decimal point in numeric literal"},
      {"1e", "invalid character ' ' in exponent of numeric literal", "unexpected EOF"},
      {"1e+", "invalid character ' ' in exponent of numeric literal", "unexpected EOF"},
      {"1ex", "invalid character 'x' in exponent of numeric literal",
       "invalid character 'x' in exponent of numeric literal"},
      {"\"abc", "unexpected end of JSON input", "unexpected EOF"},
      {"\"a\nb\"", "invalid character '\\n' in string literal",
       "invalid character '\\n' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code",
       "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape",
       "invalid character 'g' in \\u hexadecimal character escape"},
      {"[1]x", "invalid character 'x' after top-level value", ""},
      {"x", "invalid character 'x' looking for beginning of value",
       "invalid character 'x' looking for beginning of value"},
      {"}", "invalid character '}' looking for beginning of value",
       "invalid character '}' looking for beginning of value"},
      {"\"\\u12", "invalid character ' ' in \\u hexadecimal character escape", "unexpected EOF"},
      {"\001", "invalid character '\\x01' looking for beginning of value",
       "invalid character '\\x01' looking for beginning of value"},
      {"\377", "invalid character '\303\277' looking for beginning of value",
       "invalid character '\303\277' looking for beginning of value"},
      {"'a'", "invalid character '\\'' looking for beginning of value",
       "invalid character '\\'' looking for beginning of value"},
      {"[\"a\"]]", "invalid character ']' after top-level value", ""},
  };
  for (const auto& c : cases) {
    auto u = Parse(c.in);
    ASSERT_FALSE(u.has_value()) << c.in;
    EXPECT_EQ(u.error().message(), c.unmarshal) << c.in;
    auto d = DecodeFirst(c.in);
    // Taken by "01", "[1]x" and the array with a second bracket: a complete value comes before the
    // fault, so decoding stops ahead of it. From "01" it reads 0.
    if (c.decode.empty()) {
      EXPECT_TRUE(d.has_value()) << c.in << ": " << d.error().message();
    } else {
      ASSERT_FALSE(d.has_value()) << c.in;
      EXPECT_EQ(d.error().message(), c.decode) << c.in;
    }
  }
}

TEST(ReaderTest, Values) {
  auto v = Parse(
      " {\"a\": [1, -2.5e+3, \"x\\u00e9\\ud83d\\ude00\\ud800\\n\", true, false, null], \"a\": "
      "{}} ");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  ASSERT_TRUE(v->IsObject());
  // Repeated keys are both kept, in document order; Find is what prefers the later one.
  ASSERT_EQ(v->object().size(), 2u);
  const Value& arr = v->object()[0].second;
  ASSERT_EQ(arr.array().size(), 6u);
  // text() of a number gives the source spelling, with nothing converted or rounded.
  EXPECT_EQ(arr.array()[1].text(), "-2.5e+3");
  EXPECT_EQ(arr.array()[2].text(), "x\u00e9\U0001F600\uFFFD\n");
  EXPECT_TRUE(arr.array()[3].bool_value());
  EXPECT_TRUE(arr.array()[5].IsNull());
  // The last of repeated keys is the one found.
  EXPECT_TRUE(v->Find("a")->IsObject());
  EXPECT_EQ(v->Find("b"), nullptr);
  // Invalid UTF-8 in a string reads as U+FFFD.
  EXPECT_EQ(Parse("\"a\xff\"")->text(), "a\uFFFD");
}

TEST(ReaderTest, DepthLimit) {
  // Exactly 10000 nested arrays are accepted; one more fails at its opening bracket, before any
  // closing one is reached.
  std::string ok(10000, '['), deep(10001, '[');
  ok += std::string(10000, ']');
  deep += std::string(10001, ']');
  EXPECT_TRUE(Parse(ok).has_value());
  auto r = Parse(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid character '[' exceeded max depth");
}

TEST(ReaderTest, BodyCap) {
  // The quotes count towards the cap, so this value is two bytes over although the string inside
  // just fits.
  std::string big = "\"" + std::string(kMaxBody, 'a') + "\"";
  auto r = DecodeFirst(big);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "http: request body too large");
  // A value within the cap reads, whatever follows it.
  std::string small = "{\"a\":1}" + std::string(kMaxBody, ' ');
  EXPECT_TRUE(DecodeFirst(small).has_value());
  // The cap falls inside the number. The result must be an error, not the shortened number 123.
  EXPECT_EQ(DecodeFirst("12345", 3).error().message(), "http: request body too large");
  // A value that ends exactly at the cap is accepted.
  EXPECT_EQ(DecodeFirst("12345", 5)->text(), "12345");
  // Blanks ahead of the value count too: ten of them use up a cap of 5 before the value starts.
  EXPECT_EQ(DecodeFirst(std::string(10, ' ') + "1", 5).error().message(),
            "http: request body too large");
}

struct Inner {
  // Used in type errors: in full where the struct itself is the target ("of type main.Inner"), and
  // as the part after the dot in front of a field path ("Inner.in.n").
  static constexpr std::string_view kJSONName = "main.Inner";
  int n = 0;
  void DecodeJSON(Fields& f) { f.Field("n", n); }
};

struct Body {
  static constexpr std::string_view kJSONName = "main.Body";
  std::string name;
  int count = 0;
  // Read as a number, not a character, and checked against 0 to 255: the cases below refuse 300
  // and -1.
  uint8_t u = 0;
  double f = 0;
  bool b = false;
  std::vector<std::string> l;
  Inner in;
  std::vector<Inner> ins;
  std::map<std::string, int> m;
  // These calls define the accepted keys. A key in the input that none of them names is an
  // "unknown field" error, so a new member has to be added here to be readable.
  void DecodeJSON(Fields& fs) {
    fs.Field("name", name);
    fs.Field("count", count);
    fs.Field("u", u);
    fs.Field("f", f);
    fs.Field("b", b);
    fs.Field("l", l);
    fs.Field("in", in);
    fs.Field("ins", ins);
    fs.Field("m", m);
  }
};

TEST(ReaderTest, TypeAndFieldErrors) {
  // The first problem in document order is reported, as Go reports it.
  struct Case {
    std::string_view in, err;
  };
  // Inside a nested struct the error names the inner struct but gives the path from the outermost
  // one: Inner.in.n. List positions and map keys are left out of the path, as in Inner.ins.n and
  // Body.m. An int refuses 1e3 although its value is whole, because the spelling is not that of an
  // integer. A double refuses 1e400 as too large but accepts 1e-400, and null is accepted for a
  // string, an int and a list.
  const Case cases[] = {
      {"{\"name\":1}",
       "json: cannot unmarshal number into Go struct field Body.name of type string"},
      {"{\"count\":\"x\"}",
       "json: cannot unmarshal string into Go struct field Body.count of type int"},
      {"{\"count\":1.5}",
       "json: cannot unmarshal number 1.5 into Go struct field Body.count of type int"},
      {"{\"count\":1e3}",
       "json: cannot unmarshal number 1e3 into Go struct field Body.count of type int"},
      {"{\"u\":300}",
       "json: cannot unmarshal number 300 into Go struct field Body.u of type uint8"},
      {"{\"u\":-1}", "json: cannot unmarshal number -1 into Go struct field Body.u of type uint8"},
      {"{\"f\":\"x\"}",
       "json: cannot unmarshal string into Go struct field Body.f of type float64"},
      {"{\"f\":1e400}",
       "json: cannot unmarshal number 1e400 into Go struct field Body.f of type float64"},
      {"{\"b\":1}", "json: cannot unmarshal number into Go struct field Body.b of type bool"},
      {"{\"l\":\"x\"}",
       "json: cannot unmarshal string into Go struct field Body.l of type []string"},
      {"{\"l\":[1]}", "json: cannot unmarshal number into Go struct field Body.l of type string"},
      {"{\"in\":{\"n\":\"x\"}}",
       "json: cannot unmarshal string into Go struct field Inner.in.n of type int"},
      {"{\"ins\":[{\"n\":true}]}",
       "json: cannot unmarshal bool into Go struct field Inner.ins.n of type int"},
      {"{\"in\":[]}",
       "json: cannot unmarshal array into Go struct field Body.in of type main.Inner"},
      {"{\"m\":{\"a\":\"x\"}}",
       "json: cannot unmarshal string into Go struct field Body.m of type int"},
      {"[]", "json: cannot unmarshal array into Go value of type main.Body"},
      {"\"x\"", "json: cannot unmarshal string into Go value of type main.Body"},
      {"{\"zz\":1}", "json: unknown field \"zz\""},
      {"{\"NAME\":\"x\",\"zz\":1}", "json: unknown field \"zz\""},
      {"{\"zz\":1,\"count\":\"x\"}", "json: unknown field \"zz\""},
      {"{\"count\":\"x\",\"zz\":1}",
       "json: cannot unmarshal string into Go struct field Body.count of type int"},
      {"{\"in\":{\"q\":1}}", "json: unknown field \"q\""},
      {"{\"name\":null,\"count\":null,\"l\":null}", ""},
      {"{\"f\":1e-400}", ""},
  };
  for (const auto& c : cases) {
    // A new target for each case, so values stored before an error cannot leak into the next one.
    Body body;
    auto s = ReadJSON(c.in, body);
    EXPECT_EQ(s ? "" : s.error().message(), c.err) << c.in;
  }
}

struct Patch {
  // Optional tells three states apart: absent, null and present. The std::optional below has two,
  // so with it a missing key cannot be told from a null.
  Optional<std::string> note;
  Optional<int> level;
  std::optional<std::vector<int>> ids;
  void DecodeJSON(Fields& f) {
    f.Field("note", note);
    f.Field("level", level);
    f.Field("ids", ids);
  }
};

TEST(ReaderTest, AbsentNullPresent) {
  Patch p;
  ASSERT_TRUE(ReadJSON(R"({"note":null,"level":3})", p).has_value());
  EXPECT_TRUE(p.note.is_null());
  EXPECT_TRUE(p.level.present());
  EXPECT_EQ(p.level.value(), 3);
  // A key that is not in the input leaves its member without a value.
  EXPECT_FALSE(p.ids.has_value());
  Patch q;
  ASSERT_TRUE(ReadJSON(R"({"ids":[1,2],"note":""})", q).has_value());
  EXPECT_TRUE(q.level.absent());
  // An empty string counts as present; emptiness and absence are different answers.
  EXPECT_TRUE(q.note.present());
  EXPECT_EQ(q.note.value(), "");
  EXPECT_EQ(*q.ids, (std::vector<int>{1, 2}));
}

TEST(WriterTest, TriStateFields) {
  Patch p;
  p.level = 2;
  p.note.SetNull();
  Writer w;
  // Omission goes by absence here: the null note is written as null, since it was set on purpose,
  // and ids has no value and is dropped. Plain Field writes even an absent Optional as null.
  w.BeginObject()
      .FieldOmitEmpty("note", p.note)
      .FieldOmitEmpty("level", p.level)
      .FieldOmitEmpty("ids", p.ids)
      .Field("absent", Optional<int>())
      .EndObject();
  EXPECT_EQ(w.text(), R"({"note":null,"level":2,"absent":null})");
}

TEST(ReaderTest, FieldNamesFoldCase) {
  // An exact name wins; otherwise case is ignored, as Go matches names.
  Body b;
  ASSERT_TRUE(ReadJSON(R"({"NAME":"a","Count":2})", b).has_value());
  EXPECT_EQ(b.name, "a");
  EXPECT_EQ(b.count, 2);
  Patch p;
  // Case folding reaches beyond ASCII: the long s folds to an ordinary s, so this key finds ids.
  ASSERT_TRUE(ReadJSON("{\"id\xc5\xbf\":[5]}", p).has_value());  // U+017F, a long s
  EXPECT_EQ(*p.ids, std::vector<int>{5});
}

TEST(ReaderTest, OnlyFirstValueRead) {
  Body b;
  // Reading stops at the closing brace, so the broken text after it is not looked at.
  EXPECT_TRUE(ReadJSON(R"({"name":"a"} trailing {garbage)", b).has_value());
  EXPECT_EQ(b.name, "a");
  EXPECT_EQ(ReadJSON("", b).error().message(), "EOF");
  EXPECT_EQ(ReadJSON("{\"name\":", b).error().message(), "unexpected EOF");
  // A plain number can be the target directly, without a struct or a field list.
  int n = 0;
  ASSERT_TRUE(ReadJSON("7", n).has_value());
  EXPECT_EQ(n, 7);
}

TEST(TimeTest, WriteAndRead) {
  using timeutil::Time;
  struct Case {
    Time t;
    std::string_view want;
  };
  // Fractions lose their trailing zeros: 120 nanoseconds print as .00000012, and whole seconds
  // have no fraction. An offset shifts the clock and is appended: -34200 seconds is -09:30, which
  // turns 15:52 into 06:22. Years 0 and 9999 are the outermost that can be written.
  const Case cases[] = {
      {Time(), "\"0001-01-01T00:00:00Z\""},
      {Time::Unix(0), "\"1970-01-01T00:00:00Z\""},
      {Time::Unix(1797263544, 500000000), "\"2026-12-14T15:52:24.5Z\""},
      {Time::Unix(1797263544, 120), "\"2026-12-14T15:52:24.00000012Z\""},
      {Time::Unix(1797263544).In(3600, "CET"), "\"2026-12-14T16:52:24+01:00\""},
      {Time::Unix(1797263544, 999999999).In(-34200, ""), "\"2026-12-14T06:22:24.999999999-09:30\""},
      {Time::Date(9999, 12, 31, 23, 59, 59, 0), "\"9999-12-31T23:59:59Z\""},
      {Time::Date(0, 1, 1, 0, 0, 0, 0), "\"0000-01-01T00:00:00Z\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(M(c.t), c.want);
    Time back;
    ASSERT_TRUE(ReadJSON(c.want, back).has_value()) << c.want;
    // The text carries the offset but not a zone name such as "CET", so the comparison must hold
    // without it.
    EXPECT_EQ(back, c.t) << c.want;
  }
  // One year past each end of the range; the second is negative, which four digits cannot express.
  for (const Time& far : {Time::Date(10000, 1, 1, 0, 0, 0, 0), Time::Date(-1, 12, 31, 23, 0, 0, 0)}) {
    auto r = Marshal(far);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside "
              "of range [0,9999]");
  }
  Time t;
  // The message quotes the JSON text with its own quotation marks, hence the doubled escaping.
  EXPECT_EQ(ReadJSON("\"2026-13-01T00:00:00Z\"", t).error().message(),
            "parsing time \"\\\"2026-13-01T00:00:00Z\\\"\": month out of range");
  EXPECT_FALSE(ReadJSON("5", t).has_value());
  // Null is accepted for a time, while the number above is refused.
  EXPECT_TRUE(ReadJSON("null", t).has_value());
  // A duration is a bare count of nanoseconds in both directions: 90000000000 reads as 90 seconds.
  EXPECT_EQ(M(std::chrono::nanoseconds(1500)), "1500");
  std::chrono::nanoseconds d{};
  ASSERT_TRUE(ReadJSON("90000000000", d).has_value());
  EXPECT_EQ(d, std::chrono::seconds(90));
}

}  // namespace
}  // namespace mw::json
