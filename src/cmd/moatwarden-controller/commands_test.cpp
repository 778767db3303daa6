#include "cmd/moatwarden-controller/commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "cmd/moatwarden-controller/cmd_testing.h"
#include "cmd/moatwarden-controller/run.h"
#include "config/library.h"
#include "flag/flag.h"
#include "store/store.h"
#include "tlsutil/tlsutil.h"
#include "version/build.h"
#include "vitals/vitals.h"

namespace mw::cmd {
namespace {

using testing::Ran;
using testing::ReadFile;
using testing::TempTree;
using testing::WriteFile;
using timeutil::Time;
using namespace std::chrono_literals;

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
    std::filesystem::copy(std::string(MOAT_TESTDATA) + "/valid", conf_,
                          std::filesystem::copy_options::recursive);
    original_ = ReadFile(conf_ + "/controller.yaml");
    Settings("");
  }
  // controller.yaml with state in the temporary tree and `extra` appended.
  void Settings(const std::string& extra) {
    std::string text = std::regex_replace(original_, std::regex("\nstate: [^\n]*"), "\nstate: " + state_);
    WriteFile(conf_ + "/controller.yaml", text + extra);
  }
  Ran Run(std::vector<std::string> args) {
    args.insert(args.begin(), {"-config", conf_});
    return testing::RunWith(args);
  }
  store::Store& Store() {
    if (!store_) {
      auto s = store::Store::Open(state_ + "/controller.db");
      EXPECT_TRUE(s) << s.error().message();
      store_ = std::move(*s);
    }
    return *store_;
  }
  void CloseStore() {
    if (store_) (void)store_->Close();
    store_.reset();
  }
  void Enrol(const std::string& host, const std::string& version = "0.4.1") {
    auto tok = Store().CreateJoinToken(now_ - 10s, now_ + 1h, 1, "test");
    ASSERT_TRUE(tok);
    auto cred = Store().Enrol(host, tok->token, now_ - 1h, "192.0.2.7", version, "0.1.0");
    ASSERT_TRUE(cred) << cred.error().message();
  }
  // A sanction by host on value lasting until end.
  void Ban(const std::string& host, const std::string& value, Time end, bool enforced = true,
           const std::string& threshold = "", int64_t need = 0, int64_t prior = 0) {
    store::Sanction s;
    s.AgentID = ++ids_;
    s.Value = value;
    s.Rule = "ssh";
    s.Threshold = threshold;
    s.Need = need;
    s.Prior = prior;
    s.Start = now_ - 1h;
    s.End = end;
    s.Enforced = enforced;
    s.Hits = 7;
    auto r = Store().Record(host, {s}, now_);
    ASSERT_TRUE(r) << r.error().message();
  }
  int64_t Count(const std::string& sql) {
    int64_t n = -1;
    EXPECT_TRUE(Store().db().QueryRow(sql, {}, n));
    return n;
  }
  void TearDown() override { CloseStore(); }

  TempTree t_;
  std::string conf_, state_, original_;
  std::unique_ptr<store::Store> store_;
  Time now_ = Time::Now();
  uint64_t ids_ = 0;
};

TEST(HelpersTest, AgoValueKeyAndPrintable) {
  struct AgoCase {
    timeutil::Duration d;
    std::string want;
  };
  const AgoCase agos[] = {{0s, "0s"},       {59s, "59s"}, {90s, "1m"},  {150min, "2h"},
                          {47h + 59min, "47h"}, {50h, "2d"}, {-3s, "-3s"}, {-2h, "-7200s"}};
  for (const AgoCase& c : agos) EXPECT_EQ(ago(c.d), c.want) << c.d.count();

  struct KeyCase {
    std::string word, want;  // "" : refused
  };
  const KeyCase keys[] = {{"203.0.113.7", "203.0.113.7/32"}, {"2001:db8::1", "2001:db8::1/128"},
                          {"198.51.100.0/24", "198.51.100.0/24"}, {"198.51.100.7/24", "198.51.100.7/24"},
                          {"junk", ""}, {"", ""}, {"10.0.0.0/33", ""}, {"fe80::1%eth0", ""},
                          {" 1.2.3.4", ""}};
  for (const KeyCase& c : keys) {
    auto got = valueKey(c.word);
    EXPECT_EQ(got ? *got : "", c.want) << c.word;
  }

  EXPECT_EQ(printable("web1"), "web1");
  EXPECT_EQ(printable("évian-1"), "évian-1");
  EXPECT_EQ(printable("0.4\x1b[31m"), "0.4\\x1b[31m");
  EXPECT_EQ(printable("a\nb\x7f\xc2\x85\xff"), "a\\x0ab\\x7f\\u0085\\xff");
}

TEST(HelpersTest, ParseMixed) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> words;
    std::string agent;
  };
  const Case cases[] = {
      {{"1.2.3.4", "-agent", "web1"}, {"1.2.3.4"}, "web1"},
      {{"-agent", "web1", "1.2.3.4"}, {"1.2.3.4"}, "web1"},
      {{"a", "-agent", "x", "b"}, {"a", "b"}, "x"},
      {{"--", "-odd", "-agent", "y"}, {"-odd"}, "y"},
      {{}, {}, ""},
  };
  for (const Case& c : cases) {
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
  EXPECT_FALSE(parseMixed(fs, {"1.2.3.4", "-nope"}));
}

TEST_F(CommandTest, StatusWithAndWithoutAReading) {
  Ran none = Run({"status", "ignored"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err.rfind("moatwarden-controller: no reading at " + state_ +
                               "/controller.vitals — is the controller running? (open " + state_ +
                               "/controller.vitals: no such file or directory)\n",
                           0),
            0u)
      << none.err;
  EXPECT_EQ(none.out, "");

  vitals::Snapshot s;
  s.At = Time::Now().Add(-12500ms).Local();
  s.Version = "0.1.0~dev.7.gabc";
  s.Uptime = "3d4h";
  s.CPUPercent = 12.4;
  s.IntervalSeconds = 5;
  s.CPUUserSeconds = 100.4;
  s.CPUSystemSeconds = 20;
  s.RSSBytes = 50 << 20;
  s.HeapBytes = 3 << 10;
  s.Goroutines = 40;
  s.Threads = 9;
  s.AgentsStreaming = 2;
  s.Rates.Syncs = 1.25;
  s.SyncAvgMS = 3.25;
  s.SyncSlowestMS = 80.4;
  s.Totals.Syncs = 500;
  s.Totals.MemoHits = 3;
  s.Totals.MemoMisses = 4;
  s.Rates.ReportsSent = 0.125;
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

  WriteFile(state_ + "/controller.vitals", "{\"at\":");
  EXPECT_EQ(Run({"status"}).status, 1);
}

TEST_F(CommandTest, WhyRuleAndStatusTexts) {
  Enrol("web1");
  struct Case {
    std::string value;
    std::function<void(const std::string&)> ban;
    std::string rule, status;
  };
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
         ASSERT_TRUE(Store().AddLift("web1", v, "ops", "", false, now_));
       },
       "ssh", "lifted"},
  };
  for (const Case& c : cases) c.ban(c.value + "/32");
  CloseStore();
  for (const Case& c : cases) {
    Ran r = Run({"why", c.value});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string want_prefix = c.value + "/32\ton web1\trule " + c.rule + "\tsince ";
    EXPECT_EQ(r.out.rfind(want_prefix, 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\t" + c.status + "\thits 7\n"), std::string::npos) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  }
  Ran nothing = Run({"why", "203.0.113.99"});
  EXPECT_EQ(nothing.status, 0);
  EXPECT_EQ(nothing.out, "203.0.113.99/32: no sanction on record across the fleet\n");
  EXPECT_EQ(Run({"why", "2001:db8::1"}).out,
            "2001:db8::1/128: no sanction on record across the fleet\n");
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
  Ban("db1", "198.51.100.4/32", now_ + 2h);
  Ban("web2", "198.51.100.4/32", now_ - 1min);  // ended
  CloseStore();
  ::setenv("USER", "alice", 1);
  Ran r = Run({"unban", "-reason", "customer", "198.51.100.4"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "198.51.100.4/32\tlift recorded for db1 — applied at its next sync\n"
            "198.51.100.4/32\tlift recorded for web1 — applied at its next sync\n");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM lifts"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit WHERE action = 'unban' AND who = 'console:alice'"), 2);
  CloseStore();

  // Nothing in force any more.
  Ran again = Run({"unban", "198.51.100.4"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out,
            "198.51.100.4/32: not active anywhere on record — name a machine with -agent to lift it "
            "there regardless\n");
  // A named machine gets its lift regardless, flags before or after the word.
  EXPECT_EQ(Run({"unban", "198.51.100.4", "-agent", "web2"}).out,
            "198.51.100.4/32\tlift recorded for web2 — applied at its next sync\n");
  EXPECT_EQ(Run({"unban", "-agent", "nowhere", "-withdraw-report", "10.0.0.0/8"}).out,
            "10.0.0.0/8\tlift recorded for nowhere — applied at its next sync\n");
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
  EXPECT_EQ(Count("SELECT COUNT(*) FROM lifts"), 4);
}

TEST_F(CommandTest, AgentsEmptyAndWithARevokedMachine) {
  Ran empty = Run({"agents", "ignored"});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "controller " + std::string(version::BuildText()) + " — 0 enrolled\n");

  Enrol("web1", "0.4.1\x1b]0;owned\x07");
  Enrol("zz9");
  Ban("web1", "192.0.2.50/32", now_ + 1h);
  Ban("web1", "192.0.2.51/32", now_ + 1h);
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
  auto pair = tlsutil::EnsureSelfSigned(other / "tls");
  ASSERT_TRUE(pair);
  const std::string op = "\ntls:\n  cert: " + other / "tls/controller.crt" +
                         "\n  key: " + other / "tls/controller.key\n";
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
    Settings(c.settings);
    std::vector<std::string> args = {"token"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Ran r = Run(args);
    EXPECT_EQ(r.status, c.status) << c.name << r.err;
    EXPECT_EQ(r.err.rfind(c.advice, 0), 0u) << c.name << "\n" << r.err;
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
      auto own = tlsutil::EnsureSelfSigned(state_ + "/tls");
      ASSERT_TRUE(own);
      fp = "@" + own->second;
    }
    EXPECT_EQ(token.size(), 43 + fp.size()) << c.name << token;
    EXPECT_TRUE(token.ends_with(fp)) << c.name;
    EXPECT_TRUE(r.err.ends_with("  moat enrol " + token + "\n")) << c.name << r.err;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM join_tokens"), minted);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM join_tokens WHERE uses_left = 3"), 1);
}

}  // namespace
}  // namespace mw::cmd
