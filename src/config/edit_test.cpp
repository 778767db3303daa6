// The node-tree helpers of the editors: short inputs, exact outputs.
#include "config/edit.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "files/files.h"
#include "yaml/parse.h"

namespace mw::config {
namespace {

namespace fs = std::filesystem;

// `input` with `edit` applied to its top mapping, written as the editors
// write.
std::string Edited(const std::string& input, const std::function<void(yaml::Node&)>& edit) {
  // A failure at either end comes back as "ERR " and its message, so a broken case shows up as a
  // text mismatch instead of a dereferenced empty result.
  auto doc = yaml::Parse(input);
  if (!doc) return "ERR " + doc.error().message();
  // The edit changes the parsed tree in place, and encode then writes that same tree.
  edit(*(*doc)->Top());
  auto out = encode(**doc);
  return out ? *out : "ERR " + out.error().message();
}

// Each case parses its own text, so no edit reaches another case. The whole output is compared,
// which makes comments, key order and quoting part of what is checked, not only the values.
TEST(EditHelpers, NodeOperations) {
  struct Case {
    const char* what;
    std::string in;
    std::function<void(yaml::Node&)> edit;
    std::string out;
  };
  const Case cases[] = {
      {"setKey keeps the old value's comments", "# above\na: 1 # after\nb: 2\n",
       [](yaml::Node& m) { yaml::SetKey(m, "a", yaml::NewString("x")); },
       "# above\na: x # after\nb: 2\n"},
      {"setKey of a missing key appends", "a: 1\nb:\n  c: 2\n",
       [](yaml::Node& m) { yaml::SetKey(m, "d", yaml::NewInt(4)); }, "a: 1\nb:\n  c: 2\nd: 4\n"},
      {"ensureMapping over an empty text goes last", "listen: ''\nx: 1\n",
       [](yaml::Node& m) {
         // The key is set through the mapping that EnsureMapping returns, so it must be the one
         // held in the tree. The empty text gives way to it, and the entry moves behind x.
         yaml::SetKey(*yaml::EnsureMapping(m, "listen"), "public", yaml::NewString(":80"));
       },
       "x: 1\nlisten:\n  public: :80\n"},
      {"ensureMapping keeps a mapping in place", "# l\nlisten: # lc\n  api: x\ny: 1\n",
       [](yaml::Node& m) {
         // Here the key already holds a mapping: api stays, public joins after it, and both
         // comments survive in place.
         yaml::SetKey(*yaml::EnsureMapping(m, "listen"), "public", yaml::NewString("p"));
       },
       "# l\nlisten: # lc\n  api: x\n  public: p\ny: 1\n"},
      {"setOrRemove: blanks remove", "a: 1\nb: 2\n",
       [](yaml::Node& m) { setOrRemove(m, "a", "  "); }, "b: 2\n"},
      {"setOrRemove: trimmed", "a: 1\nb: 2\n", [](yaml::Node& m) { setOrRemove(m, "b", " 30d "); },
       "a: 1\nb: 30d\n"},
      {"setOrRemove: absent leaves", "a: 1\n",
       [](yaml::Node& m) { setOrRemove(m, "a", std::nullopt); }, "a: 1\n"},
      {"setOrRemove: a key twice becomes one, under the first's comment",
       "# one\nk: 1 # lc\nx: 2\n# two\nk: 3\n", [](yaml::Node& m) { setOrRemove(m, "k", "v"); },
       "# one\nk: v\nx: 2\n"},
      {"setOrRemove: a new key goes last", "a: 1\n",
       [](yaml::Node& m) { setOrRemove(m, "b", "x"); }, "a: 1\nb: x\n"},
      {"quoted texts", "a: 1\n",
       [](yaml::Node& m) {
         // The apostrophe decides the quotes: it's is written in double quotes, plain in single
         // ones.
         yaml::SetKey(m, "q", yaml::NewQuoted("it's"));
         yaml::SetKey(m, "s", yaml::NewQuoted("plain"));
         // The same choice is made item by item inside a flow list, and an empty list is written
         // as [].
         yaml::SetKey(m, "f", flowStrings({"a b", "c'd"}));
         yaml::SetKey(m, "e", flowStrings({}));
       },
       "a: 1\nq: \"it's\"\ns: 'plain'\nf: ['a b', \"c'd\"]\ne: []\n"},
      {"flow integers", "a: 1\n",
       [](yaml::Node& m) {
         yaml::SetKey(m, "p", flowInts({22, 443}));
         yaml::SetKey(m, "q", flowInts({65535}));
         yaml::SetKey(m, "r", flowInts({}));
       },
       "a: 1\np: [22, 443]\nq: [65535]\nr: []\n"},
      {"values written so they read back", "quoted: 'kept'\n",
       [](yaml::Node& m) {
         // A bare 500 would read back as a number, so the text gets quotes; 30s cannot be mistaken
         // for one and stays bare.
         yaml::SetKey(m, "n", yaml::NewString("500"));
         yaml::SetKey(m, "d", yaml::NewString("30s"));
         // 200 characters check that a long value stays on one line.
         yaml::SetKey(m, "long", yaml::NewString(std::string(200, 'x')));
       },
       "quoted: 'kept'\nn: \"500\"\nd: 30s\nlong: " + std::string(200, 'x') + "\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Edited(c.in, c.edit), c.out) << c.what;
}

TEST(EditHelpers, ThresholdLists) {
  // The blank after the comma must not end up in the second threshold.
  auto two = parseThresholdList("5/10m, 20/1h");
  ASSERT_TRUE(two) << two.error().message();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].String(), "5/10m");
  EXPECT_EQ((*two)[1].String(), "20/1h");
  // Blanks and commas alone count as no threshold at all, with the same message as an empty text.
  for (const char* none : {"", " , ,", ","}) {
    auto r = parseThresholdList(none);
    ASSERT_FALSE(r) << none;
    EXPECT_EQ(r.error().message(), "no threshold given") << none;
  }
  // One good item does not save the list. The message must be ParseThreshold's own for x, with
  // nothing put around it.
  auto bad = parseThresholdList("5/10m,x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), agent::config::ParseThreshold("x").error().message());
}

TEST(EditHelpers, ReadDoc) {
  // The process id keeps test runs going on side by side out of each other's files.
  fs::path dir = fs::path(::testing::TempDir()) / ("readdoc-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto at = [&](const char* name, const std::string& text) {
    std::string p = (dir / name).string();
    EXPECT_TRUE(files::ReplaceFile(p, text));
    return p;
  };
  struct Case {
    const char* name;
    std::string text;
    std::string err;  // with %s for the path
  };
  const Case cases[] = {
      {"empty.yaml", "", "%s: not a mapping"},
      {"comments.yaml", "# only\n# comments\n", "%s: not a mapping"},
      {"list.yaml", "- a\n- b\n", "%s: not a mapping"},
      {"two.yaml", "a: 1\n---\nb: 2\n", "%s: one document per file"},
      {"bad.yaml", "a: [\n", "yaml: line 2, column 1: flow sequence without a closing bracket"},
      {"good.yaml", "# c\na: 1\n", ""},
  };
  for (const Case& c : cases) {
    std::string p = at(c.name, c.text);
    auto r = readDoc(p);
    std::string want = c.err;
    // The path is known only once the file is written, so it replaces %s here; the wanted text for
    // bad.yaml has none and is compared as it stands.
    if (auto i = want.find("%s"); i != std::string::npos) want.replace(i, 2, p);
    if (want.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      // Bytes must hold the file's text exactly, its comment included.
      EXPECT_EQ(r->Bytes, c.text);
      EXPECT_EQ(r->Root().Get("a")->value, "1");
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), want) << c.name;
    }
  }
  // The errno must survive readDoc, so that a caller can tell a file that is not there from one
  // that does not parse.
  auto missing = readDoc((dir / "missing.yaml").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(files::Errno(missing.error()), ENOENT);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace mw::config
