// The raw editor: the paths it reaches (links followed), secrets masked and
// restored as exact inverses, and the forms of secrets it cannot hide.
#include "config/raw.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "files/files.h"

namespace mw::config {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh tree on disk. The tree is a subfolder of root_, so a test can put files
// beside it that lie outside the tree, and TearDown still removes them.
class RawTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test processes that run side by side out of each
    // other's folders.
    root_ = fs::temp_directory_path() /
            ("moat-raw-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what a run that ended before TearDown may have left under the same name.
    fs::remove_all(root_);
    fs::create_directories(root_ / "tree");
    tree_ = (root_ / "tree").string();
  }
  void TearDown() override { fs::remove_all(root_); }
  // Creates missing parent folders and replaces a file that exists. Binary mode keeps CR LF and LF
  // as given, which the byte-for-byte comparisons need.
  void Write(const std::string& rel, const std::string& text) {
    fs::path p = fs::path(tree_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // A success yields the empty string, so a comparison with an expected message fails when the
  // call was not refused.
  static std::string Err(const Result<std::string>& r) { return r ? "" : r.error().message(); }
  fs::path root_;
  std::string tree_;
};

// None of these files exists: treePath judges the path alone, and the link resolution behind it
// leaves missing components as written.
TEST_F(RawTest, TreePaths) {
  struct Case {
    const char* rel;
    // A path starts with a slash and none of the messages does, so one field serves both outcomes.
    std::string want;  // the file under the tree, or the error
  };
  // The order of the checks decides which message appears. "../../etc/x.yaml" is cleaned as if
  // rooted to "etc/x.yaml", so it fails on its folder and not as a way out of the tree. "rules"
  // fails on its ending before its folder is looked at. "exemptions.d/own/x.yaml" has two slashes,
  // which the depth check would allow, but exemptions.d takes no subfolder and reports the path as
  // generated.
  const Case cases[] = {
      {"controller.yaml", "/controller.yaml"},
      {"../controller.yaml", "/controller.yaml"},
      {"./controller.yaml", "/controller.yaml"},
      {"agents/../controller.yaml", "/controller.yaml"},
      {"rules//a/./x.yaml", "/rules/a/x.yaml"},
      {"exemptions.d/own.yaml", "/exemptions.d/own.yaml"},
      {"lists/x.yaml", "/lists/x.yaml"},
      {"", "not a path in the tree"},
      {"..", "not a path in the tree"},
      {"../../etc/x.yaml", "etc/x.yaml is not a file the console edits"},
      {"secrets.yaml", "secrets.yaml is not a file the console edits"},
      {"exemptions-cli.yaml", "exemptions-cli.yaml is not a file the console edits"},
      {"reply-patterns.yaml", "reply-patterns.yaml is not a file the console edits"},
      {"rules/x.yml", "only .yaml files"},
      {"rules", "only .yaml files"},
      {"rules/a/b/c.yaml", "too deep: kind/[dir/]name.yaml"},
      {"exemptions.d/source-abuse.yaml",
       "exemptions.d/source-abuse.yaml is generated — not a file the console "
       "edits"},
      {"exemptions.d/lists.yaml",
       "exemptions.d/lists.yaml is generated — not a file the console edits"},
      {"exemptions.d/machine.yaml",
       "exemptions.d/machine.yaml is generated — not a file the console edits"},
      {"exemptions.d/own/x.yaml",
       "exemptions.d/own/x.yaml is generated — not a file the console edits"},
  };
  for (const Case& c : cases) {
    auto r = treePath(tree_, c.rel);
    // Cutting the root off works because treePath returns the file under the root as it was passed
    // in, not the resolved path.
    std::string got = r ? r->substr(tree_.size()) : r.error().message();
    EXPECT_EQ(got, c.want) << c.rel;
  }
}

// The path as asked for passes the name checks in each refused case here; it is the second round
// of checks, on the resolved path, that refuses it.
TEST_F(RawTest, LinksAreJudgedWhereTheyLead) {
  Write("secrets.yaml", "abuseipdb: {key: k}\n");
  Write("rules/real.yaml", "rule: real\n");
  Write("controller.yaml", "mail:\n  password: hunter2\n");
  // Beside the tree, not in it, so links to it must be refused.
  fs::create_directories(root_ / "state");
  std::ofstream(root_ / "state/key.yaml") << "secret: 1\n";
  // A relative target counts from the link's own folder, so this leads to rules/real.yaml, while
  // "../secrets.yaml" below leads to the top of the tree.
  fs::create_symlink("real.yaml", fs::path(tree_) / "rules/ok.yaml");
  fs::create_symlink("../secrets.yaml", fs::path(tree_) / "rules/secrets.yaml");
  fs::create_symlink((root_ / "state/key.yaml").string(), fs::path(tree_) / "rules/out.yaml");
  // Here the link is a folder in the middle of the path, so looking at the last component alone
  // would miss it.
  fs::create_symlink(root_ / "state", fs::path(tree_) / "rules/state");
  fs::create_symlink("../controller.yaml", fs::path(tree_) / "rules/ctl.yaml");

  // value_or turns an error into "?", which matches no expected text, so a refusal fails the check
  // without reading an absent value.
  EXPECT_EQ(ReadFile(tree_, "rules/ok.yaml").value_or("?"), "rule: real\n");
  // The message names the file the link leads to, not the path that was asked for.
  EXPECT_EQ(Err(ReadFile(tree_, "rules/secrets.yaml")),
            "secrets.yaml is not a file the console edits");
  EXPECT_EQ(Err(ReadFile(tree_, "rules/out.yaml")), "not a path in the tree");
  EXPECT_EQ(Err(ReadFile(tree_, "rules/state/key.yaml")), "not a path in the tree");
  // controller.yaml reached through a link is masked all the same.
  EXPECT_EQ(ReadFile(tree_, "rules/ctl.yaml").value_or("?"), "mail:\n  password: \"<kept>\"\n");
  auto w = WriteFile(tree_, "rules/secrets.yaml", "abuseipdb: {key: mine}\n", true);
  ASSERT_FALSE(w);
  EXPECT_EQ(*files::ReadFile(tree_ + "/secrets.yaml"), "abuseipdb: {key: k}\n");
  // A write through an accepted link replaces what it leads to.
  auto ok = WriteFile(tree_, "rules/ok.yaml", "rule: real\nthreshold: 1/1m\n", true);
  ASSERT_TRUE(ok) << ok.error().message();
  // The write has to go to the target: replacing the link by a regular file would leave
  // rules/real.yaml with its old text.
  EXPECT_TRUE(fs::is_symlink(fs::path(tree_) / "rules/ok.yaml"));
  EXPECT_EQ(*files::ReadFile(tree_ + "/rules/real.yaml"), "rule: real\nthreshold: 1/1m\n");
  // The root itself may be a link.
  fs::create_symlink(tree_, root_ / "linked");
  // Root and file are both resolved before the prefix comparison; with only one of them resolved,
  // each path under a linked root would seem to lie outside.
  EXPECT_EQ(ReadFile((root_ / "linked").string(), "rules/ok.yaml").value_or("?"),
            "rule: real\nthreshold: 1/1m\n");
}

// One line for each form the mask must take out and put back whole: a # inside quotes, a doubled
// single quote, a # with no space before it (part of the value), a quoted empty string, an anchor
// before the value. The last key has no value at all. CR LF line ends must survive too.
const char kStored[] =
    "# Mail.\r\n"
    "mail:\r\n"
    "  smtp: mx.example.org:587\r\n"
    "  password: \"s3cret # not a comment\"   # the relay's\r\n"
    "  imap_password: 'it''s'\r\n"
    "owner_reports:\r\n"
    "  account:\r\n"
    "    password: plain#hash # ours\r\n"
    "    imap_password: \"\"\r\n"
    "    user:\r\n"
    "public:\r\n"
    "  turnstile_secret: 0x4AAA\r\n"
    "  detect_secret: &d x y z\r\n"
    "  password:\r\n";

// Differs from kStored in the values alone; spacing, comments and line ends stay. The quoted empty
// string is masked because it is a written value, while the bare "password:" at the end has
// nothing to hide and stays bare.
const char kMasked[] =
    "# Mail.\r\n"
    "mail:\r\n"
    "  smtp: mx.example.org:587\r\n"
    "  password: \"<kept>\"   # the relay's\r\n"
    "  imap_password: \"<kept>\"\r\n"
    "owner_reports:\r\n"
    "  account:\r\n"
    "    password: \"<kept>\" # ours\r\n"
    "    imap_password: \"<kept>\"\r\n"
    "    user:\r\n"
    "public:\r\n"
    "  turnstile_secret: \"<kept>\"\r\n"
    "  detect_secret: \"<kept>\"\r\n"
    "  password:\r\n";

TEST_F(RawTest, MaskingAndRestoringAreInverses) {
  Write("controller.yaml", kStored);
  auto shown = ReadFile(tree_, "controller.yaml");
  ASSERT_TRUE(shown) << shown.error().message();
  EXPECT_EQ(*shown, kMasked);
  // With write false the Change is worked out but not carried out, so After can be compared while
  // the file stays as stored.
  auto back = WriteFile(tree_, "controller.yaml", *shown, false);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->After, std::string(kStored));
  EXPECT_EQ(back->Before, std::string(kStored));

  // A placeholder unquoted or single-quoted is one too; a value typed anew
  // stands; a secret's line removed removes it.
  std::string typed =
      "mail:\n  password: <kept>\n  imap_password: 'new one'\nowner_reports:\n "
      " account:\n    password: '<kept>' # o\n";
  // Placeholders are matched by key path, not by line number, so this shorter text with other line
  // ends still finds its values.
  auto r = restoreSecrets(typed, kStored);
  ASSERT_TRUE(r) << r.error().message();
  // The stored value returns with its own quotes, whereas the comment comes from the new text: "#
  // o" stands, not the stored "# ours".
  EXPECT_EQ(*r,
            "mail:\n  password: \"s3cret # not a comment\"\n  "
            "imap_password: 'new one'\nowner_reports:\n  account:\n"
            "    password: plain#hash # o\n");
  // The last of two stored lines of one key path.
  EXPECT_EQ(
      restoreSecrets("mail:\n  password: \"<kept>\"\n", "mail:\n  password: a\n  password: b\n")
          .value_or("?"),
      "mail:\n  password: b\n");
}

// Only the tree's secrets are masked: a line that merely looks like one,
// inside a block text or under another key, is shown and kept as written.
TEST_F(RawTest, OnlyTheTreesSecretsAreMasked) {
  // The password inside the block text is part of the template's value and no key of the tree. The
  // one under password_hint is a real key named password, so it is masked although its parent is
  // not a secret key.
  const std::string stored =
      "mail:\n  password: s3cret\n  template: |\n    password: not one\n"
      "  password_hint:\n    password: nope\n";
  Write("controller.yaml", stored);
  auto shown = ReadFile(tree_, "controller.yaml");
  ASSERT_TRUE(shown) << shown.error().message();
  EXPECT_EQ(*shown,
            "mail:\n  password: \"<kept>\"\n  template: |\n    password: not one\n"
            "  password_hint:\n    password: \"<kept>\"\n");
  auto back = WriteFile(tree_, "controller.yaml", *shown, false);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->After, stored);
}

// Each text holds a secret that replacing one value on the key's line would not surely hide, so
// the whole text is refused instead of shown in part.
TEST_F(RawTest, SecretsTheMaskCannotCover) {
  struct Case {
    const char* what;
    std::string text;
    std::string key;  // the key path the refusal names
  };
  // For "over two lines" the tree's value is "s3cret more", but the key's line alone reads
  // "s3cret"; that mismatch is what refuses it. In a list the index becomes part of the key path,
  // hence accounts.0.password.
  const Case cases[] = {
      {"a block scalar", "mail:\n  password: |\n    s3cret\n", "mail.password"},
      {"a folded one", "mail:\n  password: >-\n    s3cret\n", "mail.password"},
      {"below its key", "mail:\n  password:\n    s3cret\n", "mail.password"},
      {"over two lines", "mail:\n  password: s3cret\n    more\n", "mail.password"},
      {"quoted over two lines", "mail:\n  password: \"s3cret\n    more\"\n", "mail.password"},
      {"in a flow mapping", "mail: {password: s3cret}\n", "mail.password"},
      {"under a quoted key", "public:\n  'detect_secret': s3cret\n", "public.detect_secret"},
      {"through an alias", "x: &s s3cret\nmail:\n  password: *s\n", "mail.password"},
      {"in a list", "accounts:\n  - password: s3cret\n", "accounts.0.password"},
  };
  for (const Case& c : cases) {
    const std::string want =
        "controller.yaml: " + c.key + " is not written on one line — the raw editor cannot hide it";
    EXPECT_EQ(Err(maskSecrets(c.text)), want) << c.what;
    // Nor is such a text written.
    Write("controller.yaml", "mail:\n  password: old\n");
    // The text has no placeholder, so it passes through restoreSecrets unchanged until the final
    // check of the result, which gives the same message as masking does.
    auto w = WriteFile(tree_, "controller.yaml", c.text, true);
    ASSERT_FALSE(w) << c.what;
    EXPECT_EQ(w.error().message(), want) << c.what;
    EXPECT_EQ(*files::ReadFile(tree_ + "/controller.yaml"), "mail:\n  password: old\n") << c.what;
  }
  // Without a parsed tree the secret keys can't be found, so nothing of the text is returned.
  EXPECT_EQ(Err(maskSecrets("mail: [\n")),
            "controller.yaml does not parse (yaml: line 2, column 1: flow "
            "sequence without a closing bracket) — the raw editor "
            "cannot hide its secrets");
}

TEST_F(RawTest, APlaceholderWithNoStoredSecretIsRefused) {
  Write("controller.yaml", "mail:\n  password: s3cret\n");
  // The first placeholder has a stored value and the second has none; one miss refuses the whole
  // write.
  auto w = WriteFile(tree_, "controller.yaml",
                     "mail:\n  password: \"<kept>\"\n  imap_password: \"<kept>\"\n", true);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(),
            "mail.imap_password: <kept> stands for no "
            "stored secret here — type the value");
  EXPECT_EQ(*files::ReadFile(tree_ + "/controller.yaml"), "mail:\n  password: s3cret\n");
  // Another section's key of the same name is another secret.
  auto other = restoreSecrets("public:\n  password: <kept>\n", "mail:\n  password: s3cret\n");
  // The lookup uses the full path, so public.password does not pick up mail.password.
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "public.password: <kept> stands for no "
            "stored secret here — type the value");
}

TEST_F(RawTest, Writes) {
  EXPECT_FALSE(WriteFile(tree_, "rules/x.yaml", " \n\t\n", true));
  EXPECT_EQ(WriteFile(tree_, "rules/x.yaml", " \n\t\n", true).error().message(),
            "an empty file — delete it instead");
  auto bad = WriteFile(tree_, "rules/x.yaml", "a: [\n", true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "not valid YAML: yaml: line 2, column 1: "
            "flow sequence without a closing bracket");
  EXPECT_FALSE(fs::exists(fs::path(tree_) / "rules/x.yaml"));
  // A dry run must not even create the missing folder.
  auto dry = WriteFile(tree_, "rules/new/x.yaml", "rule: x\n", false);
  ASSERT_TRUE(dry);
  EXPECT_FALSE(fs::exists(fs::path(tree_) / "rules/new"));
  auto made = WriteFile(tree_, "rules/new/x.yaml", "rule: x\n", true);
  ASSERT_TRUE(made) << made.error().message();
  // No value, as opposed to an empty string, records that the file did not exist; Revert then
  // deletes the file instead of restoring bytes.
  EXPECT_FALSE(made->Before);
  EXPECT_EQ(*files::ReadFile(tree_ + "/rules/new/x.yaml"), "rule: x\n");
  ASSERT_TRUE(made->Revert());
  EXPECT_FALSE(fs::exists(fs::path(tree_) / "rules/new/x.yaml"));
  // A missing file passes the path checks, so the error comes from opening it.
  EXPECT_EQ(Err(ReadFile(tree_, "rules/missing.yaml")),
            "open " + tree_ + "/rules/missing.yaml: no such file or directory");
}

}  // namespace
}  // namespace mw::config
