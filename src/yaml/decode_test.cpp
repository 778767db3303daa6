// Typed decoding: yaml.v3's values and messages, presence, hooks, merges,
// documents one after another and alias bounds.
#include "yaml/decode.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "yaml/parse.h"
#include "yaml/testutil.h"

namespace mw::yaml {
namespace {

// Mirrors the record of testdata/yamlv3dump.go.
struct Sub {
  std::string a;
  int b = 0;
  static void YAMLFields(Fields<Sub>& f) {
    // Messages are compared letter for letter with the Go program's, so the Go type name must be
    // given; left out, they would carry the demangled C++ name instead.
    f.Name("main.Sub");
    f.Add("a", &Sub::a);
    f.Add("b", &Sub::b);
  }
};

// The members spread over the string, integer, bool, float, list, map, optional and nested record
// codecs. The narrow `port` and the 64-bit `big` make range limits matter: 70000 fits an int but
// not a uint16_t.
struct Rec {
  std::string name;
  int count = 0;
  uint16_t port = 0;
  bool on = false;
  double ratio = 0;
  std::vector<std::string> tags;
  Sub sub;
  std::map<std::string, int> map;
  std::optional<Sub> opt;
  int64_t big = 0;
  std::vector<Sub> subs;
  static void YAMLFields(Fields<Rec>& f) {
    f.Name("main.Rec");
    f.Add("name", &Rec::name);
    f.Add("count", &Rec::count);
    f.Add("port", &Rec::port);
    f.Add("on", &Rec::on);
    f.Add("ratio", &Rec::ratio);
    f.Add("tags", &Rec::tags);
    f.Add("sub", &Rec::sub);
    f.Add("map", &Rec::map);
    f.Add("opt", &Rec::opt);
    f.Add("big", &Rec::big);
    f.Add("subs", &Rec::subs);
  }
};

// Escapes only the quote and the backslash. Go's encoding/json also escapes control characters and
// <, > and &, so case inputs have to keep such characters out of decoded strings.
std::string Q(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Has to stay above the Rec overload, which calls it for `sub`, `opt` and each item of `subs`.
std::string JSONOf(const Sub& s) { return "{\"A\":" + Q(s.a) + ",\"B\":" + std::to_string(s.b) + "}"; }

// The record as Go's encoding/json prints it.
std::string JSONOf(const Rec& r) {
  std::string out = "{\"Name\":" + Q(r.name) + ",\"Count\":" + std::to_string(r.count) +
                    ",\"Port\":" + std::to_string(r.port) + ",\"On\":" + (r.on ? "true" : "false") +
                    ",\"Ratio\":" + FormatFloat(r.ratio, 'g', -1, 64) + ",\"Tags\":";
  // A vector cannot tell Go's nil slice from an empty one, so both print as null here. An input
  // such as "tags: []", which Go prints as [], does not suit this comparison.
  if (r.tags.empty()) {
    out += "null";
  } else {
    out += "[";
    for (size_t i = 0; i < r.tags.size(); ++i) out += (i ? "," : "") + Q(r.tags[i]);
    out += "]";
  }
  out += ",\"Sub\":" + JSONOf(r.sub) + ",\"Map\":";
  if (r.map.empty()) {
    out += "null";
  } else {
    out += "{";
    bool first = true;
    // std::map walks its keys in sorted order, which is also how encoding/json prints a Go map.
    for (const auto& [k, v] : r.map) {
      out += (first ? "" : ",") + Q(k) + ":" + std::to_string(v);
      first = false;
    }
    out += "}";
  }
  out += ",\"Opt\":" + (r.opt ? JSONOf(*r.opt) : std::string("null")) + ",\"Big\":" + std::to_string(r.big) +
         ",\"Subs\":";
  if (r.subs.empty()) {
    out += "null";
  } else {
    out += "[";
    for (size_t i = 0; i < r.subs.size(); ++i) out += (i ? "," : "") + JSONOf(r.subs[i]);
    out += "]";
  }
  return out + "}";
}

// Reads only the first document and returns the error text, if any, followed by the record. The
// record is printed even after an error, so the comparison also covers which values were kept;
// after a parse error or with no document it shows the defaults.
std::string DecodeLikeGo(const std::string& input, bool strict) {
  Stream s(input);
  auto doc = s.Next();
  std::string out;
  Rec r;
  if (!doc) {
    out = doc.error().message() + "\n";
  } else if (*doc) {
    Status st = Decode(**doc, r, DecodeOptions{.known_fields = strict});
    if (!st) out = st.error().message() + "\n";
  }
  return out + JSONOf(r) + "\n";
}

// In the first input the null under `map` is kept as y: 0, while the null in `subs` is left out,
// so two records remain. The second of them stays although its b cannot be read, because a record
// counts as taken once its mapping has been walked. The unknown keys c and bogus are problems only
// in the strict run.
const char* const kDecodeCases[] = {
    "name: 5\ncount: abc\nport: 70000\non: yes\nratio: 2\ntags: [a, ~, b]\nsub: {a: x, b: \"3\", c: 1}\n"
    "map: {x: 1, y: ~, z: q}\nopt: ~\nbig: 1.5\nbogus: 1\nsubs:\n  - a: 1\n  - ~\n  - b: x\n",
    "a: 1\na: 2\nname: x\n",
    "name: 1\ncount: 2\nname: 3\ncount: 4\nname: 5\n",
    "sub: &s {a: x, b: 2}\nopt:\n  <<: *s\n  b: 5\n",
    "count: 0x10\nbig: 9223372036854775807\nport: -1\non: off\nratio: -2.5\n",
    "count: 1_000\nbig: 0o17\nport: 0b11\non: \"true\"\nratio: 1e3\n",
    "name: [a]\ncount: {}\ntags: solo\nsub: text\nmap: [1]\n",
    "name: a very long text value\ncount: a very long text value\n",
    "tags:\n  - a\n  - [b]\n  - c\nsubs: [{a: 1, a: 2}, {a: 3}]\n",
    "name:\ncount:\ntags:\nsub:\nopt: {a: z}\n",
    "base: &b {a: 1}\n",
    "opt:\n  <<: [{a: one, b: 1}, {b: 2}]\n",
    "count: \"500\"\nport: 65535\nbig: -9223372036854775808\n",
};

TEST(Decode, ValuesAndMessagesMatchYAMLv3) {
  for (const char* input : kDecodeCases) {
    for (bool strict : {true, false}) {
      auto want = testing::RunOracle(strict ? "strict" : "lenient", input);
      // The skip returns from the whole test, so the first missing answer ends both loops.
      if (!want) GTEST_SKIP() << "Go with yaml.v3 is not installed";
      EXPECT_EQ(DecodeLikeGo(input, strict), *want) << (strict ? "strict" : "lenient") << " input:\n" << input;
    }
  }
}

struct Presences {
  Given<std::vector<std::string>> packs;
  Given<std::string> name;
  std::map<std::string, std::optional<Sub>> rules;
  static void YAMLFields(Fields<Presences>& f) {
    f.Add("packs", &Presences::packs);
    f.Add("name", &Presences::name);
    f.Add("rules", &Presences::rules);
  }
};

TEST(Decode, AbsentNullAndEmptyAreToldApart) {
  struct Case {
    const char* input;
    Presence packs;
    size_t count;
  } cases[] = {
      {"name: x\n", Presence::kAbsent, 0},
      {"packs:\n", Presence::kNull, 0},
      {"packs: ~\n", Presence::kNull, 0},
      {"packs: null\n", Presence::kNull, 0},
      {"packs: []\n", Presence::kGiven, 0},
      {"packs: [a, b]\n", Presence::kGiven, 2},
  };
  for (const auto& c : cases) {
    auto doc = Parse(c.input);
    ASSERT_TRUE(doc.has_value());
    // A fresh record for each case: an absent key touches nothing, so a reused one would still
    // show the presence of the case before.
    Presences p;
    ASSERT_TRUE(DecodeStrict(**doc, p)) << c.input;
    EXPECT_EQ(p.packs.presence, c.packs) << c.input;
    EXPECT_EQ(p.packs.value.size(), c.count) << c.input;
  }

  // A null resets the optional but still counts as taken, so `ssh` gets an entry that holds
  // nothing. The quoted empty string is a value, not a null, and so `name` is given.
  auto doc = Parse("rules:\n  ssh:\n  web: {a: x}\nname: \"\"\n");
  ASSERT_TRUE(doc.has_value());
  Presences p;
  ASSERT_TRUE(DecodeStrict(**doc, p));
  ASSERT_EQ(p.rules.size(), 2u);
  EXPECT_FALSE(p.rules["ssh"].has_value());
  ASSERT_TRUE(p.rules["web"].has_value());
  EXPECT_EQ(p.rules["web"]->a, "x");
  EXPECT_TRUE(p.name.given());
  EXPECT_EQ(p.name.value, "");
}

// A type with its own reading hook, as the rule language's scalar types.
struct Window {
  int minutes = 0;
  Status UnmarshalYAML(const Node& n) {
    if (n.kind != Kind::kScalar) return Fail(Sprintf("line %d: a window is a string like \"10m\"", n.line));
    // The empty check has to come first, since back() on an empty string is undefined. Below, atoi
    // stops at the m, so "10m" gives 10.
    if (n.value.empty() || n.value.back() != 'm') return Fail(Sprintf("line %d: invalid window %q", n.line, n.value));
    minutes = std::atoi(n.value.c_str());
    return {};
  }
  NodePtr MarshalYAML() const { return NewString(std::to_string(minutes) + "m"); }
  bool IsZero() const { return minutes == 0; }
};

// A hook that passes its list's collected problems on, so decoding goes on.
struct Words {
  std::vector<std::string> items;
  Status UnmarshalYAML(const Node& n) {
    // The nested call collects problems in a state of its own and returns them as one TypeErrors,
    // by which time `items` already holds the entries that could be read.
    if (n.kind == Kind::kSequence) return Decode(n, items);
    items = {n.value};
    return {};
  }
};

struct Hooked {
  Window window;
  Words words;
  // Shows whether decoding went on past a hook. Fields are looked up by the document's keys, so
  // the input, not the order of declaration, decides what is read before it.
  int after = 0;
  std::string upper;
  static Status Upper(const Node& n, std::string& out) {
    out = n.value;
    // The cast is needed because toupper is undefined for negative values, which a plain char may
    // hold.
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return {};
  }
  static void YAMLFields(Fields<Hooked>& f) {
    f.Add("window", &Hooked::window);
    f.Add("words", &Hooked::words);
    f.Add("after", &Hooked::after);
    // The hook replaces only the reading; writing and the empty check still come from the string
    // codec.
    f.Add("upper", &Hooked::upper, &Hooked::Upper);
  }
};

TEST(Decode, HooksEndTheFileUnlessTheyPassCollectedProblems) {
  auto doc = Parse("window: 10x\nafter: 5\n");
  ASSERT_TRUE(doc.has_value());
  Hooked h;
  Status s = DecodeStrict(**doc, h);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "line 1: invalid window \"10x\"");
  // A hook's plain error is returned before any collected problems are wrapped, so it does not
  // turn into TypeErrors.
  EXPECT_EQ(s.error().As<TypeErrors>(), nullptr);
  EXPECT_EQ(h.after, 0);  // nothing after the hook's error is read

  doc = Parse("words: [a, [b], c]\nafter: x\nupper: abc\nwindow: ~\n");
  ASSERT_TRUE(doc.has_value());
  Hooked g;
  s = DecodeStrict(**doc, g);
  ASSERT_FALSE(s);
  const TypeErrors* te = s.error().As<TypeErrors>();
  ASSERT_NE(te, nullptr);
  // One problem comes from the nested decoding inside Words and one from the outer record, joined
  // in document order.
  ASSERT_EQ(te->errors.size(), 2u);
  EXPECT_EQ(te->errors[0], "line 1: cannot unmarshal !!seq into string");
  EXPECT_EQ(te->errors[1], "line 2: cannot unmarshal !!str `x` into int");
  EXPECT_EQ(g.words.items, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(g.upper, "ABC");
  EXPECT_EQ(g.window.minutes, 0);  // null never reaches the hook
}

TEST(Decode, KeptSubtreesStandAlone) {
  std::map<std::string, NodePtr> kept;
  {
    // `*b` points outside the kept list and must become a copy, while `*i` points to a node inside
    // it and can stay an alias.
    auto doc = Parse("base: &b {x: 1}\nuse: [*b, &i 2, *i]\n");
    ASSERT_TRUE(doc.has_value());
    ASSERT_TRUE(Decode(**doc, kept));
  }
  // The document is gone; the kept list holds its own copy of the base.
  const Node& use = *kept["use"];
  ASSERT_EQ(use.content.size(), 3u);
  EXPECT_EQ(use.content[0]->kind, Kind::kMapping);
  EXPECT_EQ(use.content[0]->Get("x")->value, "1");
  EXPECT_EQ(use.content[2]->kind, Kind::kAlias);
  // The alias must point to the copied node; one still pointing into the parsed document would
  // dangle by now.
  EXPECT_EQ(use.content[2]->alias, use.content[1].get());
}

TEST(Decode, DocumentsOneAfterAnother) {
  Stream s("name: a\n---\nname: b\n---\nname: [\n");
  std::vector<std::string> names;
  for (;;) {
    auto doc = s.Next();
    if (!doc) {
      EXPECT_TRUE(doc.error().message().starts_with("yaml: line ")) << doc.error().message();
      break;
    }
    // A null document marks the end of the stream, as opposed to an error.
    if (!*doc) break;
    Rec r;
    ASSERT_TRUE(DecodeStrict(**doc, r));
    names.push_back(r.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
}

TEST(Decode, AliasExpansionIsBounded) {
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  std::string prev = "a";
  // Adds levels b to j on top of a, ten in all. The first pass appends "b: &b [*a, *a, ...]" with
  // ten aliases.
  for (int i = 0; i < 9; ++i) {
    std::string name(1, static_cast<char>('b' + i));
    bomb += name + ": &" + name + " [";
    for (int k = 0; k < 10; ++k) bomb += (k ? ", *" : "*") + prev;
    bomb += "]\n";
    prev = name;
  }
  auto doc = Parse(bomb);
  ASSERT_TRUE(doc.has_value());
  // Ten levels of lists, each item an alias of the level below: 10^10 values.
  using L1 = std::vector<std::string>;
  using L3 = std::vector<std::vector<L1>>;
  using L5 = std::vector<std::vector<L3>>;
  using L7 = std::vector<std::vector<L5>>;
  using L9 = std::vector<std::vector<L7>>;
  // Ten lists deep, which only j matches. The shallower keys run into strings where a list is due,
  // but those problems are merely collected; the aliasing error ends the decoding and is returned
  // in their place.
  std::map<std::string, std::vector<L9>> values;
  Status st = Decode(**doc, values);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "yaml: document contains excessive aliasing");

  auto self = Parse("a: &a [1, *a]\n");
  // The parser may refuse an alias inside its own anchor. If it builds the tree, decoding has to
  // return an error, whatever its text.
  if (self) {
    std::map<std::string, std::vector<std::vector<int>>> v;
    Status r = Decode(**self, v);
    EXPECT_FALSE(r);
  }
}

}  // namespace
}  // namespace mw::yaml
