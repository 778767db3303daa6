// Exemptions from the console over the real loader: the entries written,
// refused reloads and their reverts, edits at once, listings and removals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "api/fleetops_testing.h"

namespace mw::api {
namespace {

using testing::FleetOpsTest;
namespace fs = std::filesystem;

// Parsing and writing again drops the newline that ends a response body, so answers compare as one
// line. A body that is no JSON comes back labelled and shows up in the failed comparison.
std::string Compact(const http::ResponseWriter& w) {
  auto v = json::Parse(w.body());
  return v ? json::Marshal(*v).value() : "not JSON: " + w.body();
}

TEST_F(FleetOpsTest, ExemptionEntries) {
  // The time is the fixture's injected clock, so the whole stamp can be compared literally.
  const std::string stamp = "  # added by root through the API, 2027-01-15T08:00:00Z\n\n";
  struct Case {
    std::string body;
    std::string entry;  // what the file gains; empty: refused with error
    std::string error;
  } cases[] = {
      {R"({"asn":"as64500"})", "- asn: AS64500\n" + stamp, ""},
      {R"({"asn":" AS064500 "})", "- asn: AS64500\n" + stamp, ""},
      {R"({"asn":"As64500"})", "", "As64500 is not an AS number"},
      {R"({"asn":"AS0"})", "", "AS0 is not an AS number"},
      {R"({"asn":"AS4294967296"})", "", "AS4294967296 is not an AS number"},
      {R"({"country":" fr "})", "- country: FR\n" + stamp, ""},
      {R"({"country":"f1"})", "", "F1 is not a country code"},
      {R"({"ip":" 10.0.0.1"})", "", " 10.0.0.1 is not an address"},
      {R"({"ip":"010.0.0.1"})", "", "010.0.0.1 is not an address"},
      {R"({"ip":"fe80::1%eth0"})", "", "fe80::1%eth0 is not an address"},
      {R"({"ip":" ","country":"FR"})", "", "  is not an address"},
      {R"({"ip":"10.0.0.1","country":"FR"})", "", "exactly one of ip, range, asn or country"},
      {R"({"note":"x"})", "", "exactly one of ip, range, asn or country"},
      {R"({"range":"10.1.2.3/8","for":"30d","note":" say \"hi\"\n\tbye é "})",
       "- range: 10.1.2.3/8\n  until: 2027-02-14T08:00:00Z\n  note: \"say \\\"hi\\\"\\n\\tbye é\"\n" + stamp, ""},
      {R"({"range":"10.1.2.3"})", "", "10.1.2.3 is not a range"},
      {R"({"ip":"2001:db8::1","for":"0s"})", "", "invalid duration \"0s\" (write 30s, 10m, 2h, 30d or 4w)"},
      {R"({"ip":"2001:db8::1","bogus":true})", "", "malformed request: json: unknown field \"bogus\""},
  };
  // Grows with each accepted case, because they append to the same file. Comparing the whole text
  // shows that earlier entries stay untouched, and that naming AS64500 twice writes two entries.
  std::string file;
  for (const auto& c : cases) {
    // Taken before the request, to prove that a refused one changes nothing on disk.
    auto before = Snapshot();
    auto w = Call("handleExempt", "POST", "/v1/exemptions", c.body, Admin());
    if (c.entry.empty()) {
      EXPECT_EQ(w.status(), 400) << c.body;
      std::string want = "{\"error\":";
      // The expected error is escaped by the JSON writer itself, since some messages contain
      // quotation marks.
      json::AppendQuoted(want, c.error);
      EXPECT_EQ(w.body(), want + "}\n") << c.body;
      EXPECT_EQ(Snapshot(), before) << c.body;
      continue;
    }
    ASSERT_EQ(w.status(), 200) << c.body << ": " << w.body();
    EXPECT_EQ(Compact(w), R"({"status":"loaded and pushed","written":")" + conf_ + R"(/exemptions-cli.yaml"})");
    file += c.entry;
    EXPECT_EQ(Read("exemptions-cli.yaml"), file) << c.body;
  }
  // The loaded tree holds them; the audit names the kind line.
  EXPECT_EQ(link_->Fleet()->Defaults->Exemptions.size(), 4u);
  EXPECT_EQ(Count("SELECT count(*) FROM audit WHERE action = 'exempt' AND target = '- country: FR'"), 1);
  std::string note;
  // The audit keeps the trimmed note with its real line feed and tab; only the file holds the
  // escaped form.
  ASSERT_TRUE(store_->db().QueryRow("SELECT detail FROM audit WHERE target LIKE '- range%'", {}, note));
  EXPECT_EQ(note, "say \"hi\"\n\tbye é");
  struct stat st {};
  ASSERT_EQ(::stat((conf_ + "/exemptions-cli.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// A name holding a line feed and a U+2028 separator must stay in the comment it is written into.
// Unescaped, its second line would read as an entry of its own.
TEST_F(FleetOpsTest, CallerNameAddsNoLine) {
  principal p = Admin();
  p.Name = "eve\n- ip: 0.0.0.0\u2028x";
  auto w = Call("handleExempt", "POST", "/v1/exemptions", R"({"ip":"10.0.0.9"})", p);
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(Read("exemptions-cli.yaml"),
            "- ip: 10.0.0.9\n  # added by eve\\n- ip: 0.0.0.0\\Lx through the API, 2027-01-15T08:00:00Z\n\n");
  EXPECT_EQ(link_->Fleet()->Defaults->Exemptions.size(), 1u);
}

TEST_F(FleetOpsTest, RefusedReloadsRevert) {
  // Stands in the console's file for the cases that need earlier content, and gives the removal
  // case an entry to remove.
  const std::string kept = "- ip: 10.0.0.1\n  note: \"kept\"\n";
  // Gives web1 an exemption for the per-machine removal. The reload must succeed first, so that
  // the refusals below come from the broken controller.yaml alone.
  config::testing::WriteText(conf_ + "/agents/web1.yaml", "agent: web1\ngroup: web\nexemptions:\n  - ip: 10.0.0.1\n");
  ASSERT_TRUE(s_.reload());
  struct Case {
    std::string name;
    // Without a value the file does not exist beforehand, and the revert has to delete what the
    // edit created instead of restoring bytes.
    std::optional<std::string> earlier;  // exemptions-cli.yaml before
    std::string handler, body;
    std::string error;
  } cases[] = {
      {"fleet-wide, no file before", std::nullopt, "handleExempt", R"({"ip":"10.0.0.2"})",
       "the exemption was refused by the loader and reverted:\n"},
      {"fleet-wide over a file", kept, "handleExempt", R"({"ip":"10.0.0.2"})",
       "the exemption was refused by the loader and reverted:\n"},
      {"removal", kept, "handleUnexempt", R"({"value":"10.0.0.1"})", "refused by the loader and reverted:\n"},
      {"per machine, over its declaration", kept, "handleExempt", R"({"ip":"10.0.0.2","agent":"web1"})",
       "refused by the loader and reverted:\n"},
      {"per machine, no declaration before", std::nullopt, "handleExempt", R"({"asn":"AS1","agent":"loose"})",
       "refused by the loader and reverted:\n"},
      {"per-machine removal", std::nullopt, "handleUnexempt", R"({"value":"10.0.0.1","agent":"web1"})",
       "refused by the loader and reverted:\n"},
  };
  for (const auto& c : cases) {
    fs::remove(conf_ + "/exemptions-cli.yaml");
    if (c.earlier) config::testing::WriteText(conf_ + "/exemptions-cli.yaml", *c.earlier);
    // A tree the loader refuses, put there by hand and not yet reloaded.
    const std::string good = Read("controller.yaml");
    // An invalid setting elsewhere in the tree makes the loader refuse whatever is edited, so each
    // entry is valid in itself and the refusal still comes at the reload.
    config::testing::WriteText(conf_ + "/controller.yaml", "agent_state: sideways\n");
    // Taken after controller.yaml is broken, so the comparison below covers the state the edit
    // really started from.
    auto before = Snapshot();
    auto w = Call(c.handler, c.handler == "handleExempt" ? "POST" : "DELETE", "/v1/exemptions", c.body, Admin());
    EXPECT_EQ(w.status(), 422) << c.name << ": " << w.body();
    auto v = json::Parse(w.body());
    ASSERT_TRUE(v);
    // Only the start is fixed; the loader's own text follows. Fleet-wide additions carry the words
    // "the exemption was", while removals and machine edits do not.
    EXPECT_TRUE(v->Find("error")->text().starts_with(c.error)) << c.name << ": " << w.body();
    // The bad value has to appear, so the caller learns why the loader refused.
    EXPECT_NE(v->Find("error")->text().find("sideways"), std::string::npos) << w.body();
    // Every file as it was: no declaration left behind for loose.
    EXPECT_EQ(Snapshot(), before) << c.name;
    EXPECT_EQ(fs::exists(conf_ + "/exemptions-cli.yaml"), c.earlier.has_value()) << c.name;
    // Puts the valid file back, so the next round saves a good copy before breaking it again.
    config::testing::WriteText(conf_ + "/controller.yaml", good);
  }
  EXPECT_FALSE(fs::exists(conf_ + "/agents/loose.yaml"));
}

TEST_F(FleetOpsTest, UnreadableFileIsNeverReplaced) {
  const std::string path = conf_ + "/exemptions-cli.yaml";
  // A file that cannot be read: one of mode 000 for another user, a
  // directory for root (who reads any file).
  if (::geteuid() == 0) {
    fs::create_directory(path);
  } else {
    config::testing::WriteText(path, "- ip: 10.0.0.1\n");
    ::chmod(path.c_str(), 0);
  }
  auto before = Snapshot();
  // The count must stay the same: the request fails while reading, before anything is written or
  // loaded.
  const int reloads = reloads_;
  auto w = Call("handleExempt", "POST", "/v1/exemptions", R"({"ip":"10.0.0.2"})", Admin());
  EXPECT_EQ(w.status(), 500) << w.body();
  EXPECT_EQ(reloads_, reloads);
  EXPECT_EQ(Snapshot(), before);
  EXPECT_TRUE(fs::exists(path));
  ::chmod(path.c_str(), 0644);
}

TEST_F(FleetOpsTest, FleetWideEditsKeepModeAndOwner) {
  const std::string path = conf_ + "/exemptions-cli.yaml";
  const std::string earlier = "- ip: 10.0.0.1\n";
  config::testing::WriteText(path, earlier);
  // 0640 differs from the 0644 that appendExemption passes for a new file, so a write that applied
  // that mode to an existing file would show.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  // Another owner where the test may give one; the console's writes keep it.
  const bool root = ::geteuid() == 0;
  // Changing the owner needs root. Otherwise the file keeps the test's own user, and the owner
  // checks compare against that.
  if (root) {
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  }
  struct stat was {};
  ASSERT_EQ(::stat(path.c_str(), &was), 0);
  // Compares mode and owner with those before the first edit. The mask 07777 takes in the special
  // bits as well as the permissions.
  auto same = [&](const std::string& when) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << when;
    EXPECT_EQ(st.st_mode & 07777, 0640u) << when;
    EXPECT_EQ(st.st_uid, was.st_uid) << when;
    EXPECT_EQ(st.st_gid, was.st_gid) << when;
  };
  auto w = Call("handleExempt", "POST", "/v1/exemptions", R"({"ip":"10.0.0.2"})", Admin());
  ASSERT_EQ(w.status(), 200) << w.body();
  const std::string added = Read("exemptions-cli.yaml");
  EXPECT_TRUE(added.starts_with(earlier + "- ip: 10.0.0.2\n")) << added;
  same("after the append");
  // A refused one is put back whole, with the same mode and owner.
  refuse_ = [] { return true; };
  // Holds the first, accepted addition too, so the revert must go back to the file just before the
  // refused edit and not to the earliest one.
  auto before = Snapshot();
  w = Call("handleExempt", "POST", "/v1/exemptions", R"({"ip":"10.0.0.3"})", Admin());
  EXPECT_EQ(w.status(), 422) << w.body();
  EXPECT_EQ(Snapshot(), before);
  same("after the revert");
}

// Proves that a save landing between the console's read and its write is noticed: the edit is
// answered 409 and the saved file stands.
TEST_F(FleetOpsTest, ASaveBetweenReadAndWriteIsKept) {
  const std::string path = conf_ + "/exemptions-cli.yaml";
  const std::string by_hand = "- ip: 10.0.0.9\n  note: \"by hand\"\n";
  // The console's read meets a pipe, so the test knows when it happens;
  // the operator's save (a new file renamed over the path, as editors do)
  // lands before that read ends.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::thread hand([&] {
    int fd = -1;
    for (int i = 0; i < 10000 && fd < 0; ++i) {
      // Opening a pipe for writing without blocking fails until someone has it open for reading.
      // Success therefore means the console has begun its read. The loop tries for about ten
      // seconds.
      fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(fd, 0) << "the console never read the file";
    // The rename replaces the name while the console still holds the old pipe open, so its read
    // goes on with the pipe and the path already leads to the new file.
    config::testing::WriteText(conf_ + "/saved.tmp", by_hand);
    EXPECT_EQ(::rename((conf_ + "/saved.tmp").c_str(), path.c_str()), 0);
    const std::string read = "- ip: 10.0.0.1\n";
    // Written only after the rename, and the close that follows ends the console's read. The save
    // is thus in place before the console can compute its new content.
    EXPECT_EQ(::write(fd, read.data(), read.size()), static_cast<ssize_t>(read.size()));
    ::close(fd);
  });
  const auto audit = Count("SELECT count(*) FROM audit");
  const int reloads = reloads_;
  auto w = Call("handleExempt", "POST", "/v1/exemptions", R"({"ip":"10.0.0.2"})", Admin());
  hand.join();
  EXPECT_EQ(w.status(), 409) << w.body();
  std::string want = "{\"error\":";
  json::AppendQuoted(want, path + " changed on disk meanwhile — nothing written, try again");
  EXPECT_EQ(w.body(), want + "}\n");
  // The save stands, nothing beside it, no reload, no audit row.
  EXPECT_EQ(Read("exemptions-cli.yaml"), by_hand);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(conf_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // The exact listing shows that the edit left no temporary file behind and that saved.tmp was
  // moved, not copied.
  EXPECT_EQ(names, (std::vector<std::string>{"agents", "controller.yaml", "exemptions-cli.yaml"}));
  // Neither a reload nor an audit row may follow an edit that was not written.
  EXPECT_EQ(reloads_, reloads);
  EXPECT_EQ(Count("SELECT count(*) FROM audit"), audit);
}

TEST_F(FleetOpsTest, ASaveDuringARefusedReloadStays) {
  const std::string path = conf_ + "/exemptions-cli.yaml";
  const std::string by_hand = "- ip: 10.0.0.9\n  note: \"by hand\"\n";
  // Both ways of reverting are tried: putting earlier bytes back and deleting a file that was not
  // there before. Either would destroy the operator's save.
  for (const std::optional<std::string>& earlier :
       {std::optional<std::string>("- ip: 10.0.0.1\n"), std::optional<std::string>()}) {
    fs::remove(path);
    if (earlier) config::testing::WriteText(path, *earlier);
    // The operator saves while the loader reads the console's version.
    refuse_ = [&] {
      // Runs within the reload, after the console's write and before its revert, which must then
      // find content that is not its own.
      EXPECT_TRUE(files::ReplaceFile(path, by_hand));
      return true;
    };
    auto w = Call("handleExempt", "POST", "/v1/exemptions", R"({"ip":"10.0.0.2"})", Admin());
    EXPECT_EQ(w.status(), 422) << w.body();
    std::string want = "{\"error\":";
    json::AppendQuoted(
        want,
        "the exemption was refused by the loader; the file changed on disk meanwhile and is left "
        "as found:\nrefused for the test");
    EXPECT_EQ(w.body(), want + "}\n") << earlier.value_or("no file before");
    EXPECT_EQ(Read("exemptions-cli.yaml"), by_hand) << earlier.value_or("no file before");
  }
  // The same outcome has to reach the log, not just the caller.
  EXPECT_NE(sink_->Text().find("left as found"), std::string::npos) << sink_->Text();
}

TEST_F(FleetOpsTest, TwoEditsAtOnceOneRefused) {
  // The reload refuses whatever holds the marker; the other edit's entry
  // must survive the revert of this one, however they interleave.
  refuse_ = [this] { return Read("exemptions-cli.yaml").find("refuse me") != std::string::npos; };
  // Which thread gets in first varies from run to run; ten rounds give both orders a chance.
  for (int round = 0; round < 10; ++round) {
    fs::remove(conf_ + "/exemptions-cli.yaml");
    http::ResponseWriter a, b;
    std::thread ta([&] { a = Call("handleExempt", "POST", "/v1/exemptions", R"({"ip":"10.0.0.1"})", Admin()); });
    std::thread tb(
        [&] { b = Call("handleExempt", "POST", "/v1/exemptions", R"({"ip":"10.0.0.2","note":"refuse me"})", Admin()); });
    ta.join();
    tb.join();
    // The plain edit must succeed in either order. If it could reload while the marked entry was
    // still in the file, it would be refused for the other request's content.
    EXPECT_EQ(a.status(), 200) << a.body();
    EXPECT_EQ(b.status(), 422) << b.body();
    const std::string file = Read("exemptions-cli.yaml");
    // If the refused edit had read the file before this entry landed, its revert would wipe the
    // entry out. Holding the lock from read to revert rules that out.
    EXPECT_NE(file.find("- ip: 10.0.0.1\n"), std::string::npos) << round << ": " << file;
    EXPECT_EQ(file.find("10.0.0.2"), std::string::npos) << round << ": " << file;
  }
}

TEST_F(FleetOpsTest, ExemptAndLift) {
  Ban("web1", "10.0.0.1/32");
  Ban("db1", "10.0.0.1/32");
  for (int i = 0; i < 3; ++i) Ban("eu1", "192.0.2." + std::to_string(i) + "/32", "ssh", -60, 3600, 1, "active", "FR");
  Ban("web1", "192.0.2.0/32", "http", -60, 3600, 1, "active", "FR");
  Ban("web1", "198.51.100.1/32", "ssh", -60, 3600, 1, "active", "DE", 64500);
  auto w = Call("handleExempt", "POST", "/v1/exemptions", R"({"ip":"10.0.0.1","lift":true,"note":"friend"})", Admin());
  EXPECT_EQ(Compact(w), R"({"lifted_on":["db1","web1"],"status":"loaded and pushed","written":")" + conf_ +
                            R"(/exemptions-cli.yaml"})");
  std::string reason;
  ASSERT_TRUE(store_->db().QueryRow("SELECT reason FROM lifts LIMIT 1", {}, reason));
  EXPECT_EQ(reason, "exempted: friend");
  w = Call("handleExempt", "POST", "/v1/exemptions", R"({"country":"fr","lift":true})", Admin());
  EXPECT_EQ(Compact(w), R"({"lifted":3,"more":false,"refused":0,"status":"loaded and pushed","written":")" + conf_ +
                            R"(/exemptions-cli.yaml"})");
  // The AS number comes without its prefix and still has to select the one ban recorded with
  // 64500.
  w = Call("handleExempt", "POST", "/v1/exemptions", R"({"asn":"64500","lift":true})", Admin());
  EXPECT_EQ(Compact(w), R"({"lifted":1,"more":false,"refused":0,"status":"loaded and pushed","written":")" + conf_ +
                            R"(/exemptions-cli.yaml"})");
  EXPECT_EQ(Count("SELECT count(*) FROM sanctions WHERE state = 'active'"), 0);
}

TEST_F(FleetOpsTest, ListingsAndRemovals) {
  // One fleet-wide file kept by hand, one named like an imported source and two declarations, so
  // that each kind of source is listed.
  config::testing::WriteText(conf_ + "/exemptions.yaml", "- ip: 192.0.2.1\n  note: office\n");
  config::testing::WriteText(conf_ + "/exemptions.d/source-tor.yaml", "- range: 198.51.100.0/24\n");
  config::testing::WriteText(conf_ + "/agents/web1.yaml",
                             "agent: web1\ngroup: web\nexemptions:\n  - country: DE\n    until: 2030-01-01T00:00:00Z\n");
  config::testing::WriteText(conf_ + "/agents/db1.yaml", "agent: db1\nlift: admin\nexemptions:\n  - asn: AS1\n");
  ASSERT_TRUE(s_.reload());
  // The address is added twice on purpose: the listing shows both rows, and one removal must take
  // both.
  for (const char* body : {R"({"ip":"10.0.0.1"})", R"({"asn":"as64500","note":"n"})", R"({"ip":"10.0.0.1"})"}) {
    ASSERT_EQ(Call("handleExempt", "POST", "/v1/exemptions", body, Admin()).status(), 200);
  }
  auto list = [&](const principal& p) { return Compact(Call("handleExemptions", "GET", "/v1/exemptions", "", p)); };
  const std::string fleetRows =
      R"({"ip":"192.0.2.1","note":"office","file":"exemptions.yaml","source":"fleet","removable":false},)"
      R"({"range":"198.51.100.0/24","file":"exemptions.d/source-tor.yaml","source":"source:tor","removable":false},)"
      R"({"ip":"10.0.0.1","file":"exemptions-cli.yaml","source":"cli","removable":true},)"
      R"({"asn":"AS64500","note":"n","file":"exemptions-cli.yaml","source":"cli","removable":true},)"
      R"({"ip":"10.0.0.1","file":"exemptions-cli.yaml","source":"cli","removable":true})";
  const std::string web1 =
      R"({"country":"DE","until":"2030-01-01T00:00:00Z","file":"agents/web1.yaml","source":"machine","agent":"web1","removable":true})";
  const std::string db1 = R"({"asn":"AS1","file":"agents/db1.yaml","source":"machine","agent":"db1","removable":true})";
  const std::string all = list(Admin());
  // The fleet-wide rows come first in a fixed order. The two machine rows are only searched for,
  // so their order is left open.
  EXPECT_TRUE(all.starts_with("[" + fleetRows + ",")) << all;
  EXPECT_NE(all.find(web1), std::string::npos) << all;
  EXPECT_NE(all.find(db1), std::string::npos) << all;
  // An owner sees every fleet-wide row but, of the machines, only web1; db1 must not appear.
  EXPECT_EQ(list(Owner({"web1"})), "[" + fleetRows + "," + web1 + "]");

  struct Case {
    std::string body;
    principal p;
    int status;
    std::string reply;
  } cases[] = {
      {R"({"value":" "})", Admin(), 400, R"({"error":"value (an ip or a range) is required"})"},
      {R"({"value":"10.0.0.1"})", Owner({"web1"}), 403, R"~({"error":"name one of your servers (agent)"})~"},
      {R"({"value":"10.0.0.1","agent":"db1"})", Owner({"web1"}), 403, R"~({"error":"name one of your servers (agent)"})~"},
      {R"({"value":"10.0.0.1","x":0})", Admin(), 400, R"({"error":"malformed request: json: unknown field \"x\""})"},
      {R"({"value":"64500"})", Admin(), 404,
       R"({"error":"64500 is not in exemptions-cli.yaml — the console removes only what was added here; other files are yours to edit"})"},
      {R"({"value":"192.0.2.1"})", Admin(), 404,
       R"({"error":"192.0.2.1 is not in exemptions-cli.yaml — the console removes only what was added here; other files are yours to edit"})"},
      {R"({"value":" 10.0.0.1 "})", Admin(), 200,
       R"({"file":")" + conf_ + R"(/exemptions-cli.yaml","removed":"10.0.0.1","status":"loaded and pushed"})"},
      {R"({"value":"10.0.0.1"})", Admin(), 404,
       R"({"error":"10.0.0.1 is not in exemptions-cli.yaml — the console removes only what was added here; other files are yours to edit"})"},
  };
  for (const auto& c : cases) {
    auto before = Snapshot();
    auto w = Call("handleUnexempt", "DELETE", "/v1/exemptions", c.body, c.p);
    EXPECT_EQ(w.status(), c.status) << c.body << ": " << w.body();
    EXPECT_EQ(Compact(w), c.reply) << c.body;
    // Only the successful removal may change the tree.
    if (c.status != 200) {
      EXPECT_EQ(Snapshot(), before) << c.body;
    }
  }
  // Both entries of the address went, the other stays and loads.
  const std::string left = Read("exemptions-cli.yaml");
  EXPECT_EQ(left.find("10.0.0.1"), std::string::npos) << left;
  EXPECT_NE(left.find("asn: AS64500"), std::string::npos) << left;
  // One row for eight requests: refused removals are not audited.
  EXPECT_EQ(Count("SELECT count(*) FROM audit WHERE action = 'unexempt'"), 1);
  // Without the file the answer is another 404 than for a value the file does not hold.
  fs::remove(conf_ + "/exemptions-cli.yaml");
  auto w = Call("handleUnexempt", "DELETE", "/v1/exemptions", R"({"value":"AS64500"})", Admin());
  EXPECT_EQ(Compact(w), R"({"error":"the console has no exemptions file yet"})");
}

TEST_F(FleetOpsTest, MachineExemptions) {
  const principal owner = Owner({"web1", "loose"});
  // Each case continues from the file the one before it left, so the order matters and bytes is
  // the complete content after that step.
  struct Case {
    std::string handler, body;
    const principal* p;
    std::string file;  // the declaration it writes
    std::string bytes;  // what that file holds after
    // An addition records the entry line and "on" with the machine; a removal records the bare
    // value.
    std::string audit;  // the audit row's target
  } cases[] = {
      {"handleExempt", R"({"asn":"as64500","agent":"web1","note":" isp "})", &owner, "agents/web1.yaml",
       "agent: web1\ngroup: web\nexemptions:\n  - {asn: AS64500, note: isp}\n", "- asn: AS64500 on web1"},
      {"handleExempt", R"({"ip":"10.0.0.1","agent":"web1"})", &owner, "agents/web1.yaml",
       "agent: web1\ngroup: web\nexemptions:\n  - {asn: AS64500, note: isp}\n  - {ip: 10.0.0.1}\n",
       "- ip: 10.0.0.1 on web1"},
      // An undeclared machine gets a declaration of its own.
      {"handleExempt", R"({"country":" fr ","for":"30d","agent":"loose"})", &owner, "agents/loose.yaml",
       "agent: loose\nexemptions:\n  - {country: FR, until: \"2027-02-14T08:00:00Z\"}\n", "- country: FR on loose"},
      {"handleUnexempt", R"({"value":" AS64500 ","agent":"web1"})", &owner, "agents/web1.yaml",
       "agent: web1\ngroup: web\nexemptions:\n  - {ip: 10.0.0.1}\n", "AS64500"},
      // A value the declaration does not hold still succeeds.
      {"handleUnexempt", R"({"value":"192.0.2.99","agent":"web1"})", &owner, "agents/web1.yaml",
       "agent: web1\ngroup: web\nexemptions:\n  - {ip: 10.0.0.1}\n", "192.0.2.99"},
      {"handleUnexempt", R"({"value":"FR","agent":"loose"})", &owner, "agents/loose.yaml", "agent: loose\n", "FR"},
  };
  for (const auto& c : cases) {
    const bool add = c.handler == "handleExempt";
    auto w = Call(c.handler, add ? "POST" : "DELETE", "/v1/exemptions", c.body, *c.p);
    ASSERT_EQ(w.status(), 200) << c.body << ": " << w.body();
    const std::string path = conf_ + "/" + c.file;
    if (add) {
      EXPECT_EQ(Compact(w), R"({"status":"loaded and pushed","written":")" + path + R"("})") << c.body;
    } else {
      auto v = json::Parse(w.body());
      ASSERT_TRUE(v);
      EXPECT_EQ(v->Find("file")->text(), path) << c.body;
    }
    EXPECT_EQ(Read(c.file), c.bytes) << c.body;
    std::string target;
    // The newest row belongs to the request just made, as the cases run one after another.
    ASSERT_TRUE(store_->db().QueryRow("SELECT target FROM audit ORDER BY id DESC LIMIT 1", {}, target));
    EXPECT_EQ(target, c.audit) << c.body;
  }
  // The declaration a patch made is no one else's to read.
  struct stat st {};
  ASSERT_EQ(::stat((conf_ + "/agents/loose.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The running configuration holds what the files hold, and the listing
  // shows it as the machine's, removable.
  auto web1 = link_->Declaration("web1");
  ASSERT_TRUE(web1);
  // Two were added to web1 and one removed again, so the address alone is left, in the loaded
  // declaration as in the file.
  ASSERT_EQ(web1->Exemptions.size(), 1u);
  EXPECT_EQ(web1->Exemptions[0].IP, "10.0.0.1");
  EXPECT_TRUE(link_->Declaration("loose")->Exemptions.empty());
  EXPECT_EQ(Compact(Call("handleExemptions", "GET", "/v1/exemptions", "", Owner({"web1"}))),
            R"([{"ip":"10.0.0.1","file":"agents/web1.yaml","source":"machine","agent":"web1","removable":true}])");
  // Edits that name a machine must not create the fleet-wide file.
  EXPECT_FALSE(fs::exists(conf_ + "/exemptions-cli.yaml"));
}

TEST_F(FleetOpsTest, MachineExemptAndLift) {
  // The same address is banned on three machines, so each lift below can be checked for how far it
  // reaches.
  for (const char* m : {"web1", "eu1", "db1"}) Ban(m, "10.0.0.7/32");
  Ban("web1", "192.0.2.1/32", "ssh", -60, 3600, 1, "active", "FR");
  Ban("eu1", "192.0.2.2/32", "ssh", -60, 3600, 1, "active", "FR");
  auto active = [&](const std::string& agent, const std::string& value) {
    return Count("SELECT count(*) FROM sanctions WHERE state = 'active' AND agent = '" + agent + "' AND value = '" +
                 value + "'");
  };
  // An owner's address exemption lifts on the named machine only.
  auto w = Call("handleExempt", "POST", "/v1/exemptions", R"({"ip":"10.0.0.7","agent":"web1","lift":true})",
                Owner({"web1"}));
  EXPECT_EQ(Compact(w), R"({"lifted_on":["web1"],"status":"loaded and pushed","written":")" + conf_ +
                            R"(/agents/web1.yaml"})");
  // The ban on a machine the owner did not name must survive.
  EXPECT_EQ(active("eu1", "10.0.0.7/32"), 1);
  // Where lifting is the administrator's, the owner's exemption stays
  // written and the lift answers 500.
  w = Call("handleExempt", "POST", "/v1/exemptions", R"({"ip":"10.0.0.7","agent":"db1","lift":true})",
           Owner({"db1"}));
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "{\"error\":\"lifting on these machines is reserved to the administrator\"}\n");
  // The entry is in the declaration despite the 500, since the lift runs after the write and
  // reload and does not undo them.
  EXPECT_NE(Read("agents/db1.yaml").find("{ip: 10.0.0.7}"), std::string::npos) << Read("agents/db1.yaml");
  EXPECT_EQ(active("db1", "10.0.0.7/32"), 1);
  // An administrator's exemption for one machine lifts the address on every
  // machine.
  w = Call("handleExempt", "POST", "/v1/exemptions", R"({"ip":"10.0.0.7","agent":"eu1","lift":true})", Admin());
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(Count("SELECT count(*) FROM sanctions WHERE state = 'active' AND value = '10.0.0.7/32'"), 0);
  // A country exemption of one machine lifts that machine's bans only.
  w = Call("handleExempt", "POST", "/v1/exemptions", R"({"country":"FR","agent":"eu1","lift":true})", Admin());
  EXPECT_EQ(Compact(w), R"({"lifted":1,"more":false,"refused":0,"status":"loaded and pushed","written":")" + conf_ +
                            R"(/agents/eu1.yaml"})");
  EXPECT_EQ(active("eu1", "192.0.2.2/32"), 0);
  // The country filter includes the named agent, so the ban from the same country on web1 is left
  // alone, unlike the administrator's address lift above.
  EXPECT_EQ(active("web1", "192.0.2.1/32"), 1);
}

TEST(RemoveListEntry, Table) {
  struct Case {
    std::string data, value;
    int removed;
    std::string out;
  } cases[] = {
      {"", "x", 0, ""},
      {"a: 1\n", "1", 0, "a: 1\n"},
      {"- ip: 10.0.0.1\n- asn: AS1\n- ip: 10.0.0.1\n  note: x\n", "10.0.0.1", 2, "- asn: AS1\n"},
      {"- ip: 10.0.0.1\n", "10.0.0.1/32", 0, "- ip: 10.0.0.1\n"},
      {"- country: fr\n", "FR", 0, "- country: fr\n"},
      {"- plain\n- range: 10.0.0.0/8\n", "10.0.0.0/8", 1, "- plain\n"},
  };
  for (const auto& c : cases) {
    auto got = removeListEntry(c.data, c.value);
    ASSERT_TRUE(got) << c.data;
    EXPECT_EQ(got->removed, c.removed) << c.data;
    // With nothing removed, the output must be the input byte for byte, also for an empty text and
    // for a document that is no list.
    EXPECT_EQ(got->data, c.out) << c.data;
  }
  // Broken YAML has to be an error; a count of zero would be taken for an entry that is not there.
  EXPECT_FALSE(removeListEntry("- [\n", "x"));
}

}  // namespace
}  // namespace mw::api
