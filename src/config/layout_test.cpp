// Edits keep a file's layout: over every file of the shipped library, the
// test trees and a controller.yaml laid out by hand, each top-level key in
// turn is set, replaced and removed, and the file changes only in that
// pair's lines; every other pair keeps its comments, blank lines and value.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "config/edit.h"
#include "config/rules.h"
#include "files/files.h"
#include "shipped/shipped.h"
#include "text/text.h"
#include "yaml/parse.h"
#include "yaml/testutil.h"

namespace mw::config {
namespace {

namespace fs = std::filesystem;

const char kHandLaid[] = R"(# SPDX-License-Identifier: CC0-1.0
# The controller of the example fleet.

# How machines run unless their declaration says otherwise.
level: standard   # the default
agent_state: test

sync_every: 30s


# Exemption sources, and where they apply.

sources: [cloudflare, googlebot]
sources_on:
  # only the web servers
  googlebot: [web1]

  cloudflare: [fleet, 'except:db1']
# The public unblock page.
public:
  unblock: on

  # who may ask
  notify_requests: [alice, bob]
  title: "Blocked?"  # quoted on purpose
  # the end of public

listen:
  public: ':8080'

owner_reports:
  enabled: off
  template: |
    Hello,

    {ip} was banned.

  rules:
    except:
      - ssh   # never

      - mail
custom_sources:
  - name: mine
    url: https://lists.example/mine.txt

  # the second
  - name: theirs
    urls: [https://a.example/1, https://a.example/2]

# The last word.
retention:
  hits: 30d

# That's all.
)";

struct Sample {
  std::string name;
  std::string text;
};

std::vector<Sample> Samples() {
  std::vector<Sample> out;
  for (const auto& f : shipped::Library().Files())
    out.push_back({std::string(f.path), std::string(f.data)});
  for (const auto& e : fs::recursive_directory_iterator(MOAT_TESTDATA)) {
    std::string p = e.path().string();
    if (!e.is_regular_file() || !(p.ends_with(".yaml") || p.ends_with(".yml"))) continue;
    out.push_back({p, *files::ReadFile(p)});
  }
  out.push_back({"hand-laid controller.yaml", kHandLaid});
  return out;
}

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  for (std::string_view l : text::Split(s, "\n")) out.emplace_back(l);
  return out;
}

// The 0-based line where pair i's lines begin in the text of `m`: its
// blank lines and head comment above its key.
size_t Top(const yaml::Node& m, size_t i) {
  const yaml::Node& k = *m.KeyAt(i);
  size_t above = k.blank_above;
  size_t comments = 0;
  for (std::string_view l : text::Split(k.head_comment, "\n")) comments += l.empty() ? 0 : 1;
  if (!k.head_comment.empty() && k.head_blanks.size() == comments) {
    above += comments;
    for (unsigned char b : k.head_blanks) above += b;
  } else if (!k.head_comment.empty()) {
    above += Lines(k.head_comment).size();
  }
  return static_cast<size_t>(k.line) - 1 - above;
}

// The tree of a node without positions, comments and all.
std::string Tree(const yaml::Node& n) {
  std::string dump = yaml::testing::Dump(n);
  std::string out;
  for (std::string_view l : text::Split(dump, "\n")) {
    size_t kind = l.find_first_not_of(' ');
    size_t sp = kind == std::string_view::npos ? kind : l.find(' ', kind);
    size_t st = l.find(" style=");
    if (sp != std::string_view::npos && st != std::string_view::npos) {
      out += std::string(l.substr(0, sp)) + std::string(l.substr(st)) + "\n";
    }
  }
  return out;
}

struct Edit {
  const char* name;
  std::function<void(yaml::Node&, const std::string&)> apply;
};

const Edit kEdits[] = {
    {"set",
     [](yaml::Node& m, const std::string& k) { yaml::SetKey(m, k, yaml::NewString("edited")); }},
    {"replace",
     [](yaml::Node& m, const std::string& k) {
       std::vector<std::pair<yaml::NodePtr, yaml::NodePtr>> pairs;
       pairs.emplace_back(yaml::NewString(k), yaml::NewString("replaced"));
       replaceKeys(m, {k}, std::move(pairs));
     }},
    {"remove", [](yaml::Node& m, const std::string& k) { yaml::RemoveKey(m, k); }},
};

TEST(Layout, EditsChangeOnlyTheEditedPair) {
  std::vector<std::string> oracle_in;      // the writer's layout, then each edit of it
  std::vector<std::string> oracle_expect;  // how the edit changes its key: "set:k", "remove:k"
  std::vector<std::string> oracle_context;
  int edits = 0;
  for (const Sample& s : Samples()) {
    auto first = yaml::Parse(s.text);
    if (!first || (*first)->Top() == nullptr || (*first)->Top()->kind != yaml::Kind::kMapping)
      continue;
    // The writer's layout, which a second pass keeps.
    auto w = encode(**first);
    ASSERT_TRUE(w) << s.name;
    auto again = yaml::Parse(*w);
    ASSERT_TRUE(again) << s.name;
    ASSERT_EQ(*encode(**again), *w) << s.name << " does not settle";
    const yaml::Node& wm = *(*again)->Top();
    std::vector<std::string> wl = Lines(*w);
    std::vector<std::string> keys;
    for (size_t i = 0; i < wm.PairCount(); ++i) keys.push_back(wm.KeyAt(i)->value);
    if (std::set<std::string>(keys.begin(), keys.end()).size() != keys.size())
      continue;  // a key twice
    oracle_in.push_back(*w);
    oracle_expect.push_back("");
    oracle_context.push_back(s.name);

    for (size_t i = 0; i < keys.size(); ++i) {
      size_t from = Top(wm, i);
      size_t to = i + 1 < keys.size() ? Top(wm, i + 1) : wl.size();
      for (const Edit& e : kEdits) {
        std::string what = s.name + ": " + e.name + " " + keys[i];
        auto doc = yaml::Parse(*w);
        ASSERT_TRUE(doc) << what;
        yaml::Node& m = *(*doc)->Top();
        e.apply(m, keys[i]);
        auto out = encode(**doc);
        ASSERT_TRUE(out) << what;
        ++edits;

        // Only the pair's own lines differ: the output opens with every
        // line above the pair and ends with every line below it.
        std::vector<std::string> el = Lines(*out);
        ASSERT_GE(el.size(), from + (wl.size() - to)) << what << "\n" << *out;
        EXPECT_TRUE(std::equal(wl.begin(), wl.begin() + from, el.begin())) << what << "\n" << *out;
        EXPECT_TRUE(std::equal(wl.begin() + to, wl.end(), el.end() - (wl.size() - to)))
            << what << "\n"
            << *out;

        // Every other pair reads as it did, comments and values.
        auto read = yaml::Parse(*out);
        ASSERT_TRUE(read) << what;
        const yaml::Node& em = *(*read)->Top();
        size_t j = 0;
        for (size_t k = 0; k < keys.size(); ++k) {
          bool edited = k == i;
          if (edited && std::string(e.name) == "remove") continue;
          ASSERT_LT(j, em.PairCount()) << what;
          EXPECT_EQ(em.KeyAt(j)->value, keys[k]) << what << ": the order of the keys";
          bool moved_head = std::string(e.name) == "remove" && i == 0 && j == 0;
          if (!moved_head) {
            EXPECT_EQ(em.KeyAt(j)->head_comment, wm.KeyAt(k)->head_comment) << what;
          }
          if (!edited) {
            EXPECT_EQ(Tree(*em.ValueAt(j)), Tree(*wm.ValueAt(k))) << what << ": " << keys[k];
          }
          ++j;
        }
        oracle_in.push_back(*out);
        oracle_expect.push_back(std::string(e.name) + ":" + keys[i]);
        oracle_context.push_back(what);
      }
    }
  }
  EXPECT_GT(edits, 1000);

  // yaml.v3 reads the same values in every other key.
  auto got = yaml::testing::RunOracleBatch("json", oracle_in);
  if (!got) GTEST_SKIP() << "Go with yaml.v3 is not installed";
  ASSERT_EQ(got->size(), oracle_in.size());
  nlohmann::json before;
  for (size_t n = 0; n < got->size(); ++n) {
    ASSERT_FALSE((*got)[n].starts_with("ERR")) << oracle_context[n] << ": " << (*got)[n];
    nlohmann::json value = nlohmann::json::parse((*got)[n]);
    if (oracle_expect[n].empty()) {
      before = value;
      continue;
    }
    nlohmann::json want = before;
    auto cut = text::Cut(oracle_expect[n], ":");
    if (cut.before == "remove") {
      want.erase(std::string(cut.after));
    } else {
      want[std::string(cut.after)] = cut.before == "set" ? "edited" : "replaced";
    }
    EXPECT_EQ(value, want) << oracle_context[n];
  }
}

// The comment lines and blank lines of a text in order, each trimmed, with
// the comments at the ends of lines; blank lines at the very end left out.
std::vector<std::string> CommentsAndBlanks(const std::string& s) {
  std::vector<std::string> out;
  for (std::string_view l : text::Split(s, "\n")) {
    std::string_view t = text::TrimSpace(l);
    if (t.empty()) {
      out.emplace_back();
    } else if (t.starts_with('#')) {
      out.emplace_back(t);
    } else if (auto hash = l.find(" #"); hash != std::string_view::npos) {
      out.emplace_back(text::TrimSpace(l.substr(hash)));
    }
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// The first write of a file in the writer's layout already keeps every
// comment and every blank line of the operator's text, in order.
TEST(Layout, TheWritersLayoutKeepsEveryCommentAndBlankLine) {
  int files = 0;
  for (const Sample& s : Samples()) {
    auto doc = yaml::Parse(s.text);
    if (!doc || (*doc)->Top() == nullptr) continue;
    auto w = encode(**doc);
    ASSERT_TRUE(w) << s.name;
    EXPECT_EQ(CommentsAndBlanks(*w), CommentsAndBlanks(s.text)) << s.name << "\n" << *w;
    ++files;
  }
  EXPECT_GT(files, 50);
}

}  // namespace
}  // namespace mw::config
