/*
 * Exercises the administration commands from the operator's side, checking exit status, output,
 * advice and what is left in the store. Most tests call the program's entry point inside the test
 * process; those that depend on standard input, the environment or a terminal start the built
 * program instead. The CommandTest fixture gives each test its own copy of a valid configuration
 * and a state directory in a temporary tree. Its store handle opens on first use, so a test can
 * seed the database, close it, run a command and then look again.
 */
#include "cmd/moatwarden-controller/commands.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "cmd/moatwarden-controller/cmd_testing.h"
#include "auth/auth.h"
#include "cmd/moatwarden-controller/run.h"
#include "config/fleet.h"
#include "config/library.h"
#include "flag/flag.h"
#include "store/store.h"
#include "tlsutil/tlsutil.h"
#include "version/build.h"
#include "vitals/vitals.h"

// POSIX leaves the declaration of environ to the program that uses it.
extern char** environ;

namespace mw::cmd {
namespace {

using testing::Ran;
using testing::ReadFile;
using testing::TempTree;
using testing::WriteFile;
using timeutil::Time;
using namespace std::chrono_literals;

// These two let the tests write times such as now_ + 1h; both go through Time's own Add.
Time operator+(const Time& t, timeutil::Duration d) { return t.Add(d); }
Time operator-(const Time& t, timeutil::Duration d) { return t.Add(-d); }


// A configuration tree of two declared machines (web1, db1) whose state
// directory lies in a temporary tree; the store is filled through its API.
class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::SetLibraryDir("");
    conf_ = t_ / "conf";
    state_ = t_ / "state";
    // A copy, because tests rewrite controller.yaml and the shared test data must stay as it is.
    std::filesystem::copy(std::string(MOAT_TESTDATA) + "/valid", conf_,
                          std::filesystem::copy_options::recursive);
    // Kept so that Settings always starts from the untouched text and the extras of one call do
    // not pile up on those of the last.
    original_ = ReadFile(conf_ + "/controller.yaml");
    Settings("");
  }
  // controller.yaml with state in the temporary tree and `extra` appended.
  void Settings(const std::string& extra) {
    // The leading newline ties the match to a line that begins with "state:", and the pattern ends
    // with that line, so the settings around it survive.
    std::string text = std::regex_replace(original_, std::regex("\nstate: [^\n]*"), "\nstate: " + state_);
    WriteFile(conf_ + "/controller.yaml", text + extra);
  }
  Ran Run(std::vector<std::string> args) {
    // The option has to stand before the command word.
    args.insert(args.begin(), {"-config", conf_});
    return testing::RunWith(args);
  }
  store::Store& Store() {
    // Opened on demand and again after CloseStore, so one test can switch between its own queries
    // and command runs.
    if (!store_) {
      auto s = store::Store::Open(state_ + "/controller.db");
      EXPECT_TRUE(s) << s.error().message();
      store_ = std::move(*s);
    }
    return *store_;
  }
  void CloseStore() {
    // Harmless without an open store, which lets TearDown call it after a test that has already
    // closed its own.
    if (store_) (void)store_->Close();
    store_.reset();
  }
  void Enrol(const std::string& host, const std::string& version = "0.4.1") {
    auto tok = Store().CreateJoinToken(now_ - 10s, now_ + 1h, 1, "test");
    ASSERT_TRUE(tok);
    // The enrolment is dated an hour back, which the agents test later reads as "seen 1h ago".
    auto cred = Store().Enrol(host, tok->token, now_ - 1h, "192.0.2.7", version, "0.1.0");
    ASSERT_TRUE(cred) << cred.error().message();
  }
  // A sanction by host on value lasting until end.
  void Ban(const std::string& host, const std::string& value, Time end, bool enforced = true,
           const std::string& threshold = "", int64_t need = 0, int64_t prior = 0) {
    store::Sanction s;
    // A fresh number for each ban, so that several bans by one host are not told apart by value
    // alone.
    s.AgentID = ++ids_;
    s.Value = value;
    s.Rule = "ssh";
    s.Threshold = threshold;
    s.Need = need;
    s.Prior = prior;
    // All bans share this start, so listings that sort by start fall back to the id, and the later
    // recorded one comes first.
    s.Start = now_ - 1h;
    s.End = end;
    s.Enforced = enforced;
    // A fixed count that the why test looks for as "hits 7".
    s.Hits = 7;
    auto r = Store().Record(host, {s}, now_);
    ASSERT_TRUE(r) << r.error().message();
  }
  int64_t Count(const std::string& sql) {
    // Starts at -1 so that a failed query cannot pass for a count of zero.
    int64_t n = -1;
    EXPECT_TRUE(Store().db().QueryRow(sql, {}, n));
    return n;
  }
  void TearDown() override { CloseStore(); }
  // The environment of a spawned program: USER set to user, or unset.
  std::vector<std::string> Env(const char* user) {
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) {
      // Any inherited USER is left out first; otherwise the unset case could not be tested and a
      // set one could appear twice. The equals sign in the prefix keeps longer names such as
      // USERNAME.
      if (!std::string_view(*e).starts_with("USER=")) env.emplace_back(*e);
    }
    if (user) env.push_back(std::string("USER=") + user);
    return env;
  }
  // The built program on this tree, with input as its standard input.
  Ran Spawn(std::vector<std::string> args, const std::string& input, const char* user = "tester") {
    // The program path goes in first because it doubles as argv[0].
    args.insert(args.begin(), {MOAT_PROGRAM, "-config", conf_});
    const std::string in = t_ / "stdin", out = t_ / "stdout", err = t_ / "stderr";
    // Standard input is a regular file, not a terminal, so a password is read as one line without
    // prompts.
    WriteFile(in, input);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // These opens take effect in the child, on descriptors 0, 1 and 2; the test's own streams are
    // untouched.
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> env = Env(user);
    // The pointers aim into the strings of args and env, so neither vector may change between here
    // and the spawn.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    // Both arrays must end in a null pointer, which is how the spawned program finds their length.
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    int status = -1;
    EXPECT_EQ(posix_spawn(&pid, MOAT_PROGRAM, &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::waitpid(pid, &status, 0);
    // A program ended by a signal has no exit status and yields -1.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(out), ReadFile(err)};
  }
  std::string Text(const std::string& sql) {
    std::string v;
    EXPECT_TRUE(Store().db().QueryRow(sql, {}, v)) << sql;
    return v;
  }

  // Declared before the store handle and so destroyed after it: the tree is removed once nothing
  // holds the database.
  TempTree t_;
  std::string conf_, state_, original_;
  std::unique_ptr<store::Store> store_;
  // One moment for the whole test. Commands read the clock themselves, a little later, so
  // remaining times come out slightly shorter than those set here.
  Time now_ = Time::Now();
  uint64_t ids_ = 0;
};

TEST(HelpersTest, AgoValueKeyAndPrintable) {
  struct AgoCase {
    timeutil::Duration d;
    std::string want;
  };
  // The pairs sit on both sides of each change of unit: 59s against 90s, and 47h59m, still in
  // hours, against 50h.
  const AgoCase agos[] = {{0s, "0s"},       {59s, "59s"}, {90s, "1m"},  {150min, "2h"},
                          {47h + 59min, "47h"}, {50h, "2d"}, {-3s, "-3s"}, {-2h, "-7200s"}};
  for (const AgoCase& c : agos) EXPECT_EQ(ago(c.d), c.want) << c.d.count();

  struct KeyCase {
    std::string word;
    std::vector<std::string> want;  // empty: refused
  };
  // The first five words are single addresses and need both keys, bare form first. Host bits of a
  // range are cleared, while a zone, a blank or a prefix length above 32 for IPv4 is refused.
  const KeyCase keys[] = {{"203.0.113.7", {"203.0.113.7", "203.0.113.7/32"}},
                          {"203.0.113.7/32", {"203.0.113.7", "203.0.113.7/32"}},
                          {"::ffff:203.0.113.7", {"203.0.113.7", "203.0.113.7/32"}},
                          {"2001:DB8::1", {"2001:db8::1", "2001:db8::1/128"}},
                          {"2001:db8::1/128", {"2001:db8::1", "2001:db8::1/128"}},
                          {"198.51.100.0/24", {"198.51.100.0/24"}},
                          {"198.51.100.7/24", {"198.51.100.0/24"}},
                          {"junk", {}}, {"", {}}, {"10.0.0.0/33", {}}, {"fe80::1%eth0", {}},
                          {" 1.2.3.4", {}}};
  for (const KeyCase& c : keys) {
    auto got = valueKeys(c.word);
    // A refusal is turned into an empty list, so one comparison covers both outcomes.
    EXPECT_EQ(got ? *got : std::vector<std::string>{}, c.want) << c.word;
  }

  EXPECT_EQ(printable("web1"), "web1");
  EXPECT_EQ(printable("évian-1"), "évian-1");
  EXPECT_EQ(printable("0.4\x1b[31m"), "0.4\\x1b[31m");
  EXPECT_EQ(printable("a\nb\x7f\xc2\x85\xff"), "a\\x0ab\\x7f\\u0085\\xff");
  // Format characters would reorder or hide what the terminal shows.
  EXPECT_EQ(printable("rtl\u202Egnp.exe\u200B"), "rtl\\u202egnp.exe\\u200b");
}

TEST(HelpersTest, ParseMixed) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> words;
    std::string agent;
  };
  // In the fourth case "--" makes only "-odd" a word; "-agent" after it is read as a flag again.
  const Case cases[] = {
      {{"1.2.3.4", "-agent", "web1"}, {"1.2.3.4"}, "web1"},
      {{"-agent", "web1", "1.2.3.4"}, {"1.2.3.4"}, "web1"},
      {{"a", "-agent", "x", "b"}, {"a", "b"}, "x"},
      {{"--", "-odd", "-agent", "y"}, {"-odd"}, "y"},
      {{}, {}, ""},
  };
  for (const Case& c : cases) {
    // A new flag set per case, since parsed values stay in it and would leak into the next one.
    flag::FlagSet fs("unban");
    std::ostringstream sink;
    fs.SetOutput(sink);
    std::string* agent = fs.String("agent", "", "");
    auto got = parseMixed(fs, c.args);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.words);
    EXPECT_EQ(*agent, c.agent);
  }
  flag::FlagSet fs("unban");
  std::ostringstream sink;
  fs.SetOutput(sink);
  // The unknown flag stands behind a word, so only the second round of parsing meets it, and that
  // failure must come through as well.
  EXPECT_FALSE(parseMixed(fs, {"1.2.3.4", "-nope"}));
}

TEST_F(CommandTest, StatusWithAndWithoutAReading) {
  // The surplus word is there to show that status ignores it.
  Ran none = Run({"status", "ignored"});
  EXPECT_EQ(none.status, 1);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(none.err.rfind("moatwarden-controller: no reading at " + state_ +
                               "/controller.vitals — is the controller running? (open " + state_ +
                               "/controller.vitals: no such file or directory)\n",
                           0),
            0u)
      << none.err;
  EXPECT_EQ(none.out, "");

  vitals::Snapshot s;
  // 12.5 s plus the short run time is rounded to the "13s ago" expected below; the run has about a
  // second before that would change.
  s.At = Time::Now().Add(-12500ms).Local();
  s.Version = "0.1.0~dev.7.gabc";
  s.Uptime = "3d4h";
  s.CPUPercent = 12.4;
  s.IntervalSeconds = 5;
  s.CPUUserSeconds = 100.4;
  s.CPUSystemSeconds = 20;
  // Shifts give exact units: 50 << 20 bytes print as 50 MB and 3 << 10 as 3 KB.
  s.RSSBytes = 50 << 20;
  s.HeapBytes = 3 << 10;
  s.Goroutines = 40;
  s.Threads = 9;
  s.AgentsStreaming = 2;
  // 1.25, like the 3.25 and 0.125 set below, is exact in binary and lies halfway between two
  // printed values; the formatting picks the even digit, giving 1.2, 3.2 and 0.12.
  s.Rates.Syncs = 1.25;
  s.SyncAvgMS = 3.25;
  s.SyncSlowestMS = 80.4;
  s.Totals.Syncs = 500;
  s.Totals.MemoHits = 3;
  s.Totals.MemoMisses = 4;
  s.Rates.ReportsSent = 0.125;
  // Nothing has opened the store in this test, so the state directory has to be made by hand.
  std::filesystem::create_directories(state_);
  WriteFile(state_ + "/controller.vitals", vitals::Encode(s));
  Ran r = Run({"status"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string want_read = s.At.Format("2006-01-02 15:04:05") + " (13s ago)";
  EXPECT_EQ(r.out,
            "read                   " + want_read + "\n"
            "version                0.1.0~dev.7.gabc\n"
            "uptime                 3d4h\n"
            "cpu                    12% of a core (last 5s); 100s user, 20s system since start\n"
            "memory                 50 MB RSS, 3 KB heap, 40 goroutines, 9 threads, 0 GCs (0 ms paused)\n"
            "agents streaming       2\n"
            "syncs                  1.2/s, 3.2 ms each (slowest 80 ms); 500 in all\n"
            "stream turns           0.0/s; 0 in all\n"
            "sanctions in           0.0/s (0.0 lines/s, 0.0 hit cells/s); 0 in all\n"
            "api                    0.0 req/s, 0.0 ms each (slowest 0 ms); memo 3 hit / 4 miss; 0 in all\n"
            "reports                0.12 sent/s; 0 passes (0.0 ms each); 0 sent in all\n");

  // A reading cut off in the middle must fail, not print zeros.
  WriteFile(state_ + "/controller.vitals", "{\"at\":");
  EXPECT_EQ(Run({"status"}).status, 1);
}

TEST_F(CommandTest, WhyRuleAndStatusTexts) {
  Enrol("web1");
  struct Case {
    std::string value;
    // Gets the value as it is to be stored, so a case can do more than ban, such as adding a lift.
    std::function<void(const std::string&)> ban;
    std::string rule, status;
  };
  // The 5 s on top of some ends absorb the run time. Bans of exactly 1h read "59m left", because
  // the command's clock is already past now_ and the minutes are cut.
  const Case cases[] = {
      {"203.0.113.1", [&](auto& v) { Ban("web1", v, now_ + 150min + 5s); }, "ssh", "ACTIVE, 2h left"},
      {"203.0.113.2", [&](auto& v) { Ban("web1", v, now_ + 50h + 5s); }, "ssh", "ACTIVE, 2d left"},
      {"203.0.113.3", [&](auto& v) { Ban("web1", v, now_ + 95s); }, "ssh", "ACTIVE, 1m left"},
      {"203.0.113.4", [&](auto& v) { Ban("web1", v, now_ + 1h, false); }, "ssh",
       "recorded, not enforced (detect-only)"},
      {"203.0.113.5", [&](auto& v) { Ban("web1", v, now_ + 1h, true, "5/10m", 2, 3); },
       "ssh (5/10m) repeat offender: 2/10m after 3 earlier ban(s)", "ACTIVE, 59m left"},
      {"203.0.113.6", [&](auto& v) { Ban("web1", v, now_ + 1h, true, "5/10m", 8, 0); },
       "ssh (5/10m) trusted network: 8/10m", "ACTIVE, 59m left"},
      {"203.0.113.7", [&](auto& v) { Ban("web1", v, now_ + 1h, true, "5/10m", 0, 3); },
       "ssh (5/10m)", "ACTIVE, 59m left"},
      {"203.0.113.8", [&](auto& v) { Ban("web1", v, now_ + 1h, true, "x/10m", 2, 3); },
       "ssh (x/10m)", "ACTIVE, 59m left"},
      {"203.0.113.9",
       [&](auto& v) {
         Ban("web1", v, now_ + 1h);
         // A lifted ban is the case in which the stored state itself is printed.
         ASSERT_TRUE(Store().AddLift("web1", v, "ops", "", false, now_));
       },
       "ssh", "lifted"},
  };
  // Stored with "/32" but asked for bare below, so each case also shows that the second key of a
  // word is searched.
  for (const Case& c : cases) c.ban(c.value + "/32");
  CloseStore();
  for (const Case& c : cases) {
    Ran r = Run({"why", c.value});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string want_prefix = c.value + "/32\ton web1\trule " + c.rule + "\tsince ";
    // Only the text around the start and end times is compared; the times themselves depend on
    // when the test runs.
    EXPECT_EQ(r.out.rfind(want_prefix, 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\t" + c.status + "\thits 7\n"), std::string::npos) << r.out;
    // One line break proves that no other sanction was listed along with it.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  }
  Ran nothing = Run({"why", "203.0.113.99"});
  EXPECT_EQ(nothing.status, 0);
  EXPECT_EQ(nothing.out, "203.0.113.99: no sanction on record across the fleet\n");
  EXPECT_EQ(Run({"why", "2001:db8::1"}).out,
            "2001:db8::1: no sanction on record across the fleet\n");
  // No word, two words and an unreadable word share the same usage text.
  for (std::vector<std::string> bad : {std::vector<std::string>{"why"},
                                       {"why", "1.2.3.4", "5.6.7.8"}, {"why", "junk"}}) {
    Ran r = Run(bad);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "usage: moatwarden-controller why <address|range>\n");
  }
}

TEST_F(CommandTest, UnbanWhereverInForceOrOnANamedMachine) {
  Enrol("web1");
  Enrol("db1");
  Enrol("web2");
  Ban("web1", "198.51.100.4/32", now_ + 1h);
  // Recorded after web1 with the same start, hence listed before it in the expected output.
  Ban("db1", "198.51.100.4/32", now_ + 2h);
  Ban("web2", "198.51.100.4/32", now_ - 1min);  // ended
  CloseStore();
  ::setenv("USER", "alice", 1);
  Ran r = Run({"unban", "-reason", "customer", "198.51.100.4"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "198.51.100.4/32\tlift recorded for db1 — applied at its next sync\n"
            "198.51.100.4/32\tlift recorded for web1 — applied at its next sync\n");
  // Two lifts for three bans: the one on web2 had ended and got none.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM lifts"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit WHERE action = 'unban' AND who = 'console:alice'"), 2);
  CloseStore();

  // Nothing in force any more.
  Ran again = Run({"unban", "198.51.100.4"});
  // The recorded lifts have already taken both bans out of force, and finding nothing to lift is
  // still a success.
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out,
            "198.51.100.4: not active anywhere on record — name a machine with -agent to lift it "
            "there regardless\n");
  // A named machine gets its lift regardless, flags before or after the word.
  EXPECT_EQ(Run({"unban", "198.51.100.4", "-agent", "web2"}).out,
            "198.51.100.4\tlift recorded for web2 — applied at its next sync\n");
  // The machine need not be enrolled: "nowhere" is unknown to the store and its lift is recorded
  // all the same. A range keeps its own text.
  EXPECT_EQ(Run({"unban", "-agent", "nowhere", "-withdraw-report", "10.0.0.0/8"}).out,
            "10.0.0.0/8\tlift recorded for nowhere — applied at its next sync\n");
  // Two from the first run and one for each of the two named machines.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM lifts"), 4);
  CloseStore();

  const std::string usage =
      "usage: moatwarden-controller unban <address|range> [-agent HOST] [-reason WHY]\n";
  for (std::vector<std::string> bad : {std::vector<std::string>{"unban"},
                                       {"unban", "-agent", "web1", "junk"},
                                       {"unban", "1.2.3.4", "5.6.7.8"}}) {
    Ran b = Run(bad);
    EXPECT_EQ(b.status, 2);
    EXPECT_EQ(b.err, usage);
  }
  Ran flagbad = Run({"unban", "1.2.3.4", "-nope"});
  EXPECT_EQ(flagbad.status, 2);
  EXPECT_EQ(flagbad.err.rfind("flag provided but not defined: -nope\nUsage of unban:\n", 0), 0u)
      << flagbad.err;
  // Still four, so none of the refused calls recorded a lift.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM lifts"), 4);
}

TEST_F(CommandTest, AgentsEmptyAndWithARevokedMachine) {
  Ran empty = Run({"agents", "ignored"});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "controller " + std::string(version::BuildText()) + " — 0 enrolled\n");

  // A version text carrying a terminal control sequence; the listing has to show it escaped, not
  // send it on.
  Enrol("web1", "0.4.1\x1b]0;owned\x07");
  Enrol("zz9");
  Ban("web1", "192.0.2.50/32", now_ + 1h);
  Ban("web1", "192.0.2.51/32", now_ + 1h);
  // The revoked machine stays in the listing, marked as such.
  ASSERT_TRUE(Store().Revoke("zz9", "test", now_));
  CloseStore();
  Ran r = Run({"agents"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  std::string head, web1, zz9;
  std::getline(lines, head);
  std::getline(lines, web1);
  std::getline(lines, zz9);
  EXPECT_EQ(head, "controller " + std::string(version::BuildText()) + " — 2 enrolled");
  // Four backslashes in the source stand for one literal backslash in the pattern, the one
  // printable writes before x1b and x07. web1 is declared in the configuration and shows its
  // settings, while zz9 below is not and shows the defaults.
  EXPECT_TRUE(std::regex_match(web1, std::regex("web1\tagent 0\\.4\\.1\\\\x1b\\]0;owned\\\\x07\t"
                                                "seen 1h ago from 192\\.0\\.2\\.7\trevision -\t"
                                                "active 2\tlevel .*, offer yes, enforce yes, .*")))
      << web1;
  EXPECT_TRUE(std::regex_match(zz9, std::regex("zz9 REVOKED\tagent 0\\.4\\.1\tseen .*\trevision -\t"
                                               "active 0\tno declaration \\(defaults\\)")))
      << zz9;
}

TEST_F(CommandTest, TokenForms) {
  struct Case {
    std::string name, settings;
    std::vector<std::string> flags;
    int status;
    bool pinned;
    std::string advice;  // start of standard error
  };
  TempTree other;
  // A pair made outside the state directory plays the certificate supplied by an operator.
  auto pair = tlsutil::EnsureSelfSigned(other / "tls");
  ASSERT_TRUE(pair);
  // The slash binds tighter than the plus, so each path is joined before it is added to the text.
  const std::string op = "\ntls:\n  cert: " + other / "tls/controller.crt" +
                         "\n  key: " + other / "tls/controller.key\n";
  // Neither file exists, so loading fails; the token is still minted, with a warning and no
  // fingerprint.
  const std::string broken = "\ntls:\n  cert: " + other / "missing.crt" + "\n  key: " +
                             other / "missing.key\n";
  const Case cases[] = {
      {"self-signed", "", {}, 0, true, "valid 1h0m0s, 1 use(s). On the machine to enrol:\n  moat enrol "},
      {"-uses 0 holds one", "", {"-uses", "0", "-expires", "90m"}, 0, true, "valid 1h30m0s, 1 use(s)."},
      {"-uses 3", "", {"-uses=3"}, 0, true, "valid 1h0m0s, 3 use(s)."},
      {"operator certificate", op, {}, 0, false, "valid 1h0m0s, 1 use(s)."},
      {"tls off", "\ntls:\n  off: true\n", {}, 0, false, "valid 1h0m0s, 1 use(s)."},
      {"unloadable certificate", broken, {}, 0, false,
       "moatwarden-controller: the token carries no certificate fingerprint: loading " +
           other / "missing.crt" + ": open "},
      {"-expires 0", "", {"-expires", "0"}, 2, false,
       "moatwarden-controller: token: -expires must be above zero, not 0s\n"},
      {"-expires -1h", "", {"-expires", "-1h"}, 2, false,
       "moatwarden-controller: token: -expires must be above zero, not -1h0m0s\n"},
      {"bad flag", "", {"-uses", "many"}, 2, false, "invalid value \"many\" for flag -uses"},
  };
  int minted = 0;
  for (const Case& c : cases) {
    // Replaces the settings of the previous case while the state directory, and with it the store,
    // carries on.
    Settings(c.settings);
    std::vector<std::string> args = {"token"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Ran r = Run(args);
    EXPECT_EQ(r.status, c.status) << c.name << r.err;
    // Compares the start only, since the advice goes on with a token that differs on each run.
    EXPECT_EQ(r.err.rfind(c.advice, 0), 0u) << c.name << "\n" << r.err;
    // A refused call must leave standard output empty, as a script would take whatever is there
    // for the token.
    if (c.status != 0) {
      EXPECT_EQ(r.out, "") << c.name;
      continue;
    }
    minted++;
    ASSERT_TRUE(r.out.ends_with("\n")) << c.name;
    std::string token = r.out.substr(0, r.out.size() - 1);
    EXPECT_EQ(token.find('\n'), std::string::npos);
    std::string fp;
    if (c.pinned) {
      // Asked again on the command's own directory, this returns the pair made there, and its
      // second part is the fingerprint the token must end in.
      auto own = tlsutil::EnsureSelfSigned(state_ + "/tls");
      ASSERT_TRUE(own);
      fp = "@" + own->second;
    }
    // 43 characters of token, plus "@" and the fingerprint when it is pinned.
    EXPECT_EQ(token.size(), 43 + fp.size()) << c.name << token;
    EXPECT_TRUE(token.ends_with(fp)) << c.name;
    EXPECT_TRUE(r.err.ends_with("  moat enrol " + token + "\n")) << c.name << r.err;
  }
  // One row for each success, none for the three refused calls.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM join_tokens"), minted);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM join_tokens WHERE uses_left = 3"), 1);
}

TEST_F(CommandTest, APITokenForms) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string out, err;  // out "token": one minted token line
  };
  // The cases run in order on one store: "ci" is created, refused a second time and finally
  // revoked.
  const Case cases[] = {
      {"create", {"-name", "ci"}, 0, "token", "admin token \"ci\" — shown once. For moat:\n"},
      {"the same name twice", {"-name", "ci", "-expires", "720h"}, 1, "",
       "moatwarden-controller: a token named \"ci\" already exists\n"},
      {"-expires 720h", {"-name", "month", "-expires", "720h"}, 0, "token", "admin token \"month\""},
      {"-expires 0", {"-expires", "0", "-name", "forever"}, 0, "token", "admin token \"forever\""},
      {"-expires -1h", {"-name", "typo", "-expires", "-1h"}, 2, "",
       "moatwarden-controller: api-token: -expires cannot be negative, not -1h0m0s (0 = never)\n"},
      {"revoke of an unknown name", {"-name", "nobody", "-revoke"}, 1, "",
       "moatwarden-controller: no token named \"nobody\"\n"},
      {"revoke", {"-name", "ci", "-revoke"}, 0, "ci\trevoked\n", ""},
      {"no name", {"-expires", "1h"}, 2, "",
       "usage: moatwarden-controller api-token -name NAME [-expires 720h] [-revoke]\n"},
      {"bad flag", {"-name", "x", "-expires", "30d"}, 2, "", "invalid value \"30d\" for flag -expires"},
  };
  std::string first;
  for (const Case& c : cases) {
    std::vector<std::string> args = {"api-token"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Ran r = Run(args);
    EXPECT_EQ(r.status, c.status) << c.name << r.err;
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << c.name << "\n" << r.err;
    if (c.out != "token") {
      EXPECT_EQ(r.out, c.out) << c.name;
      continue;
    }
    // 43 characters of token and the line feed.
    ASSERT_EQ(r.out.size(), 44u) << c.name << r.out;
    std::string token = r.out.substr(0, 43);
    EXPECT_TRUE(r.out.ends_with("\n")) << c.name;
    EXPECT_TRUE(r.err.ends_with("  export MOAT_CONTROLLER=http://127.0.0.1:17454 MOAT_TOKEN=" + token + "\n"))
        << c.name << r.err;
    // Checked right after minting, so the later refusal of the first token can only come from its
    // revocation.
    EXPECT_TRUE(Store().AuthenticateAPI(token, Time::Now())->Accepted) << c.name;
    if (first.empty()) first = token;
  }
  EXPECT_FALSE(Store().AuthenticateAPI(first, Time::Now())->Accepted) << "revoked";
  auto tokens = Store().APITokens();
  ASSERT_TRUE(tokens);
  std::map<std::string, store::APIToken> by;
  for (const auto& t : *tokens) by[t.Name] = t;
  // ci, month and forever; the refused names left no row, and the revoked one is kept.
  EXPECT_EQ(by.size(), 3u);
  EXPECT_TRUE(by["ci"].Revoked);
  // A zero time stands for "never expires".
  EXPECT_TRUE(by["forever"].ExpiresAt.IsZero());
  const auto month = by["month"].ExpiresAt.Sub(by["month"].CreatedAt);
  // The minute either way allows for expiry and creation being taken from different clock
  // readings.
  EXPECT_GE(month, 720h - 1min);
  EXPECT_LE(month, 720h + 1min);
  EXPECT_EQ(by["month"].Role, "admin");
  // This command ran inside the test process, so the recorded actor carries the test's own USER,
  // set or not.
  const char* user = std::getenv("USER");
  EXPECT_EQ(Text("SELECT who FROM audit WHERE action = 'token' AND target = 'month'"),
            std::string("console:") + (user ? user : ""));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit WHERE action = 'revoke-token' AND target = 'ci'"), 1);
}

TEST_F(CommandTest, AccountPipedPasswords) {
  const std::string too_long =
      "moatwarden-controller: reading the password from stdin: a password line holds at most 4096 "
      "bytes — bcrypt reads 72 at most\n";
  struct Case {
    std::string name, input;
    int status;
    std::string err, password;  // password: what was stored
  };
  // The lengths lie next to both limits: 11 and 12 characters, 72 and 73 bytes. A carriage return
  // before the line feed is not part of the password, a missing line end is accepted, and 5000
  // bytes exceed the 4096 allowed for a line.
  const Case cases[] = {
      {"p11", std::string(11, 'a') + "\n", 1,
       "moatwarden-controller: a password has at least 12 characters\n", ""},
      {"p12", std::string(12, 'b') + "\r\n", 0, "", std::string(12, 'b')},
      {"p72", std::string(72, 'c') + "\n", 0, "", std::string(72, 'c')},
      {"p73", std::string(73, 'd') + "\n", 1,
       "moatwarden-controller: bcrypt: password length exceeds 72 bytes\n", ""},
      {"no line end", "a password unended", 0, "", "a password unended"},
      {"first line only", "the first line here\nsecond\n", 0, "", "the first line here"},
      {"empty", "", 1, "moatwarden-controller: reading the password from stdin: EOF\n", ""},
      {"endless", std::string(5000, 'f'), 1, too_long, ""},
  };
  for (const Case& c : cases) {
    Ran r = Spawn({"account", "-name", c.name}, c.input);
    EXPECT_EQ(r.status, c.status) << c.name << r.err;
    EXPECT_EQ(r.err, c.err) << c.name;
    // An unknown name is no error here: the credentials come back with Enabled false, which shows
    // that no account was made.
    auto cred = Store().Credentials(c.name);
    ASSERT_TRUE(cred) << c.name;
    if (c.status != 0) {
      EXPECT_EQ(r.out, "") << c.name;
      EXPECT_FALSE(cred->Enabled) << c.name;
      continue;
    }
    EXPECT_EQ(r.out, c.name + "\tcreated (admin) — sign in at http://127.0.0.1:17454/\n");
    // Checks the stored hash against the expected password, which catches a line ending or a
    // second line that slipped in.
    EXPECT_TRUE(auth::CheckPassword(cred->PasswordHash, c.password)) << c.name;
    EXPECT_EQ(cred->Role, "admin");
  }
}

TEST(ConsoleURLTest, SchemeOfTheListener) {
  config::Fleet f;
  f.Controller.Listen.API = "127.0.0.1:17454";
  EXPECT_EQ(consoleURL(f), "http://127.0.0.1:17454/");
  f.Controller.Listen.APITLS.Cert = "/etc/moatwarden/api.crt";
  EXPECT_EQ(consoleURL(f), "http://127.0.0.1:17454/");  // a pair, or no TLS
  f.Controller.Listen.APITLS.Key = "/etc/moatwarden/api.key";
  EXPECT_EQ(consoleURL(f), "https://127.0.0.1:17454/");
}

// Names are refused as misuse, with status 2, before anything is stored.
TEST_F(CommandTest, NamesThatReadAsAnotherKindAreRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"account", "-name", "agent:web1"},
       "moatwarden-controller: account: -name: no \":\" — in the audit trail that form stands for agents "
       "and commands\n"},
      {{"account", "-name", "rtl\u202egnp"},
       "moatwarden-controller: account: -name: only visible characters — no control, direction or "
       "zero-width characters\n"},
      {{"api-token", "-name", "console:ci"},
       "moatwarden-controller: api-token: -name: no \":\" — in the audit trail that form stands for "
       "agents and commands\n"},
  };
  for (const auto& c : cases) {
    // The password on standard input would be accepted, so the name is the only reason to refuse.
    Ran r = Spawn(c.args, "a long enough password\n");
    EXPECT_EQ(r.status, 2) << c.args[2];
    EXPECT_EQ(r.err, c.err) << c.args[2];
  }
  // Both tables in one sum: zero means that neither gained a row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM accounts") + Count("SELECT COUNT(*) FROM api_tokens"), 0);
}

TEST_F(CommandTest, AccountChangesEndSessionsInAnyLetterCase) {
  auto hash = auth::HashPassword("the old password");
  ASSERT_TRUE(hash);
  // Created in mixed case, then addressed as OPS1 and ops1 below, to show that every route finds
  // the same account.
  ASSERT_TRUE(Store().CreateAccount("Ops1", *hash, "admin", "", "test", now_));
  auto open = [&] {
    auto id = Store().OpenSession("Ops1", "192.0.2.1", now_, now_ + 1h);
    EXPECT_TRUE(id);
    return id.value_or("");
  };
  // Two sessions, because a change of password has to end all of them, not just one.
  const std::string a = open(), b = open();
  // Without this check, a session that was never valid would pass the test below.
  ASSERT_TRUE(Store().SessionExpiry(a, now_)->Valid);

  Ran r = Spawn({"account", "-name", "OPS1", "-password"}, "the new password\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "OPS1\tpassword changed\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(Store().SessionExpiry(a, now_)->Valid);
  EXPECT_FALSE(Store().SessionExpiry(b, now_)->Valid);
  EXPECT_TRUE(auth::CheckPassword(Store().Credentials("ops1")->PasswordHash, "the new password"));

  // The password change ended the earlier sessions, so -disable needs a new one to end.
  open();
  r = Spawn({"account", "-name", "ops1", "-disable"}, "");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ops1\tdisabled\n");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions"), 0);
  EXPECT_TRUE(Store().Account("Ops1")->value().Disabled);
  EXPECT_EQ(Text("SELECT who FROM audit WHERE action = 'disable-account'"), "console:tester");

  // A name differing only in letter case counts as taken.
  r = Spawn({"account", "-name", "OPS1"}, "yet another password\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "moatwarden-controller: an account named \"OPS1\" already exists (names are not "
            "case-sensitive)\n");
  r = Spawn({"account", "-name", "nobody", "-password"}, "a password for nobody\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "moatwarden-controller: no account named \"nobody\"\n");
}

TEST_F(CommandTest, AccountFlagsFirstActionAndActor) {
  // USER unset: the actor is "console:" alone.
  Ran r = Spawn({"account", "-name", "ops"}, "a long enough password\n", nullptr);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Text("SELECT who FROM audit WHERE action = 'account' AND target = 'ops'"), "console:");
  EXPECT_EQ(Text("SELECT detail FROM audit WHERE action = 'account' AND target = 'ops'"),
            "created, role admin");

  // Enrolling a code reads no password, so this can run inside the test process.
  r = Run({"account", "-name", "OPS", "-totp"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::smatch m;
  // The secret is 32 characters of the base32 alphabet, and the second group is the address for
  // the app.
  ASSERT_TRUE(std::regex_match(r.out, m,
                               std::regex("OPS\tone-time code enrolled — add this to the "
                                          "authenticator app, it is not shown again:\n"
                                          "  secret ([A-Z2-7]{32})\n  (\\S+)\n")))
      << r.out;
  // Copied out, because the match points into r.out, which the runs below replace.
  const std::string secret = m[1];
  EXPECT_EQ(m[2].str(), auth::TOTPURI(secret, "OPS", "Moatwarden"));
  EXPECT_EQ(Store().Credentials("ops")->TOTPSecret, secret);
  // Credentials returns the readable secret, yet the raw column must not contain it.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM accounts WHERE totp_secret LIKE '%" + secret + "%'"), 0)
      << "kept sealed";

  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  // These cases build on each other: the first drops the code enrolled above and the second
  // disables the account.
  const Case cases[] = {
      {"-totp and -no-totp: only dropped", {"-totp", "-no-totp", "-name", "ops"}, 0,
       "ops\tone-time codes no longer required\n", ""},
      {"-disable and -password: only disabled, no prompt", {"-name", "ops", "-password", "-disable"},
       0, "ops\tdisabled\n", ""},
      {"unknown name", {"-name", "nobody", "-totp"}, 1, "",
       "moatwarden-controller: no account named \"nobody\"\n"},
      {"no name", {"-totp"}, 2, "",
       "usage: moatwarden-controller account -name NAME [-password] [-totp | -no-totp] [-disable]\n"
       "  (with none of the flags: create it, asking for a password)\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"account"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Standard input is empty, so any attempt to read a password would fail; status 0 for -disable
    // with -password shows that none was made.
    r = Spawn(args, "");
    EXPECT_EQ(r.status, c.status) << c.name << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
  EXPECT_EQ(Store().Credentials("ops")->TOTPSecret, "");
  // The -password given together with -disable changed nothing.
  EXPECT_TRUE(auth::CheckPassword(Store().Credentials("ops")->PasswordHash, "a long enough password"));
}

// The program on a pseudo-terminal of its own (controlling terminal,
// standard input, output and error), driven from the master side.
class OnTerminal {
 public:
  OnTerminal(std::vector<std::string> args, std::vector<std::string> env) {
    EXPECT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    args.insert(args.begin(), MOAT_PROGRAM);
    // Built before the fork, so that the child has only system calls left to make.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::fflush(nullptr);
    pid_ = ::fork();
    // The child becomes leader of a new session first, since only a leader can take a controlling
    // terminal. With one, a typed Ctrl-C reaches the program as SIGINT.
    if (pid_ == 0) {
      ::setsid();
      ::ioctl(slave_, TIOCSCTTY, 0);
      ::dup2(slave_, 0);
      ::dup2(slave_, 1);
      ::dup2(slave_, 2);
      ::close(master_);
      ::execve(MOAT_PROGRAM, argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~OnTerminal() {
    // Still positive only if Wait has not collected the child, which is then killed and reaped
    // here.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(master_);
    ::close(slave_);
  }
  // Reads the terminal until text shows after the last text awaited (at
  // most 10 s).
  bool Await(const std::string& text) {
    for (int i = 0; i < 100; i++) {
      if (size_t at = seen_.find(text, mark_); at != std::string::npos) {
        // The search goes on behind this match, so a prompt seen earlier cannot satisfy a later
        // call.
        mark_ = at + text.size();
        return true;
      }
      Drain(100);
    }
    return false;
  }
  // Whether the terminal's echo becomes `on` within 3 s.
  bool Echo(bool on) {
    for (int i = 0; i < 60; i++) {
      termios t{};
      // Terminal settings belong to the device, not to a descriptor, so the test reads through its
      // own slave end what the program has set.
      if (::tcgetattr(slave_, &t) == 0 && ((t.c_lflag & ECHO) != 0) == on) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  void Type(const std::string& s) { EXPECT_EQ(::write(master_, s.data(), s.size()), ssize_t(s.size())); }
  // The exit status, or -1 with the signal that ended the program.
  int Wait(int& signal) {
    int status = 0;
    for (int i = 0; i < 200 && pid_ > 0; i++) {
      // Output is read while waiting; a program blocked on a full terminal buffer would never
      // exit.
      Drain(50);
      // -1 ends the loop and tells the destructor that nothing is left to kill.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
    }
    Drain(50);
    // Still running after about 10 s; signal is left unset.
    if (pid_ > 0) return -2;
    signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& Seen() const { return seen_; }

 private:
  void Drain(int ms) {
    pollfd p{master_, POLLIN, 0};
    // Waits up to ms for the first output, then takes what is already there without waiting, as ms
    // drops to 0.
    while (::poll(&p, 1, ms) > 0 && (p.revents & POLLIN)) {
      char buf[4096];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return;
      seen_.append(buf, size_t(n));
      ms = 0;
    }
  }
  int master_ = -1, slave_ = -1;
  pid_t pid_ = -1;
  std::string seen_;
  // Offset in seen_ just past the last text awaited.
  size_t mark_ = 0;
};

TEST_F(CommandTest, AccountOnATerminal) {
  // Both begin with "correct", so one search for that word finds either of them if it was echoed.
  const std::string pw = "correct horse battery", other = "correct horse batterie";
  struct Case {
    std::string name;
    std::vector<std::string> typed;  // after each prompt; "\x03" is Ctrl-C
    int status, signal;
    std::string said;
  };
  // Ctrl-C is tried at both prompts, because echo has to come back from each. A program ended by a
  // signal gives status -1.
  const Case cases[] = {
      {"same", {pw + "\n", pw + "\n"}, 0, 0, "same\tcreated (admin) — sign in at http://127.0.0.1:17454/"},
      {"differ", {pw + "\n", other + "\n"}, 1, 0, "moatwarden-controller: the two passwords differ"},
      {"interrupted", {"half\x03"}, -1, SIGINT, "Password: "},
      {"interrupted again", {pw + "\n", "ha\x03"}, -1, SIGINT, "Again: "},
  };
  for (const Case& c : cases) {
    OnTerminal tty({"-config", conf_, "account", "-name", c.name}, Env("tester"));
    // The terminal turns each line feed into carriage return and line feed, hence the "\r\n".
    ASSERT_TRUE(tty.Await("At least 12 characters — accounts are never locked out, so length is "
                          "what stands between yours and a guesser.\r\n"))
        << c.name << tty.Seen();
    const char* prompts[] = {"Password: ", "Again: "};
    for (size_t i = 0; i < c.typed.size(); i++) {
      ASSERT_TRUE(tty.Await(prompts[i])) << c.name << tty.Seen();
      // Typing before echo is off would let the terminal itself show the password.
      ASSERT_TRUE(tty.Echo(false)) << c.name << ": echo stays on at the prompt";
      tty.Type(c.typed[i]);
    }
    int signal = 0;
    EXPECT_EQ(tty.Wait(signal), c.status) << c.name << tty.Seen();
    EXPECT_EQ(signal, c.signal) << c.name;
    // Holds after an interrupt too; the slave end kept open by the test still answers once the
    // program is gone.
    EXPECT_TRUE(tty.Echo(true)) << c.name << ": echo left off";
    EXPECT_NE(tty.Seen().find(c.said), std::string::npos) << c.name << tty.Seen();
    EXPECT_EQ(tty.Seen().find("correct"), std::string::npos) << c.name << ": echoed";
    auto cred = Store().Credentials(c.name);
    ASSERT_TRUE(cred);
    // Differing passwords and interrupts must leave no usable account behind.
    EXPECT_EQ(cred->Enabled, c.status == 0) << c.name;
    if (c.status == 0) {
      EXPECT_TRUE(auth::CheckPassword(cred->PasswordHash, pw));
    }
  }
}

}  // namespace
}  // namespace mw::cmd
