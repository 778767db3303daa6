/*
 * Checks flag parsing and usage text against literal expected strings. Most tests go through a
 * local Parse helper, which points the set at a fresh stream, parses, and gathers the error, the
 * printed text and the words left over. Values are then read through the pointers the definers
 * returned or from the caller's own object.
 */
#include "flag/flag.h"

#include <gtest/gtest.h>

#include <sstream>

#include "flag/flag_testing.h"

namespace mw::flag {
namespace {

using namespace std::chrono_literals;

struct Outcome {
  std::string error;  // "" on success, "help" for a help request
  std::string printed;
  std::vector<std::string> left;
};

// The set keeps a pointer to the local stream, so after this returns nothing may print through fs
// until SetOutput is called again; each further call here does that first.
Outcome Parse(FlagSet& fs, const std::vector<std::string>& words) {
  std::ostringstream out;
  fs.SetOutput(out);
  Status st = fs.Parse(words);
  Outcome o;
  if (!st) o.error = st.error().Is(kErrHelp) ? "help" : st.error().message();
  o.printed = out.str();
  o.left = fs.Args();
  return o;
}

TEST(FlagSetTest, ReadsValuesAndStopsAtTheFirstWord) {
  FlagSet fs("x");
  bool* t = fs.Bool("t", false, "");
  bool* on = fs.Bool("on", true, "");
  std::string* config = fs.String("config", "/etc", "");
  int64_t* n = fs.Int("n", 1, "");
  timeutil::Duration* d = fs.Duration("d", 1s, "");
  // Mixes one and two dashes, attached and separate values, and a hexadecimal number: 0x10 is 16.
  // "init" ends the flags, so the "-q" after it is left over instead of being reported as
  // undefined.
  Outcome o =
      Parse(fs, {"--t", "-on=false", "-config", "/tmp/c", "-n=0x10", "--d", "1m", "init", "-q"});
  EXPECT_EQ(o.error, "");
  EXPECT_TRUE(*t);
  EXPECT_FALSE(*on);
  EXPECT_EQ(*config, "/tmp/c");
  EXPECT_EQ(*n, 16);
  EXPECT_EQ(*d, 1min);
  EXPECT_EQ(o.left, (std::vector<std::string>{"init", "-q"}));
  EXPECT_TRUE(fs.IsSet("t"));
  EXPECT_FALSE(fs.IsSet("nope"));
  EXPECT_EQ(fs.Lookup("config")->def_value, "/etc");
}

TEST(FlagSetTest, ErrorsCarryGoTextsAndPrintTheUsage) {
  struct Case {
    std::vector<std::string> words;
    std::string error;
  };
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-n", "z"}, "invalid value \"z\" for flag -n: parse error"},
      {{"-n", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -n: value out of range"},
      {{"-t=maybe"}, "invalid boolean value \"maybe\" for -t: parse error"},
      {{"-n"}, "flag needs an argument: -n"},
      {{"---n"}, "bad flag syntax: ---n"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"-h"}, "help"},
      {{"-help"}, "help"},
      {{"--help=1"}, "help"},
  };
  for (const Case& c : cases) {
    // A new set for each case, as values and the IsSet record would otherwise carry over.
    FlagSet fs("x");
    fs.Bool("t", false, "a switch");
    fs.Int("n", 0, "a number");
    Outcome o = Parse(fs, c.words);
    EXPECT_EQ(o.error, c.error) << c.words[0];
    // Sorted by name, so n comes before t. Neither default is shown, because both equal the zero
    // text of their kind.
    std::string usage = "Usage of x:\n  -n int\n    \ta number\n  -t\ta switch\n";
    // A help request prints the usage alone; the other errors print their line first.
    EXPECT_EQ(o.printed, c.error == "help" ? usage : c.error + "\n" + usage) << c.words[0];
  }
}

TEST(FlagSetTest, DoubleDashEndsTheFlagsAndADashAloneIsAWord) {
  FlagSet fs("x");
  bool* t = fs.Bool("t", false, "");
  // The "--" is dropped, whereas the lone "-" in the next call stays among the words. Neither call
  // gets as far as "-t".
  EXPECT_EQ(Parse(fs, {"--", "-t"}).left, (std::vector<std::string>{"-t"}));
  EXPECT_FALSE(*t);
  EXPECT_EQ(Parse(fs, {"-", "-t"}).left, (std::vector<std::string>{"-", "-t"}));
  EXPECT_EQ(Parse(fs, {}).left, (std::vector<std::string>{}));
}

TEST(FlagSetTest, UsageOfTheProgramsGlobalFlags) {
  auto fs = testing::Build("moatwarden-controller");
  std::ostringstream out;
  fs->SetOutput(out);
  // Called without parsing: the defaults come from the texts stored at definition. The empty
  // default of -convert is not shown.
  fs->Usage();
  EXPECT_EQ(
      out.str(),
      "Usage of moatwarden-controller:\n"
      "  -config string\n"
      "    \tconfiguration directory (default \"/etc/moatwarden/controller\")\n"
      "  -convert string\n"
      "    \trewrite the tree under -config, written in the 0.0.x format, into this new directory "
      "(the source is left alone) and exit\n"
      "  -t\tvalidate the configuration, every agent's assembly included, and exit\n"
      "  -version\n"
      "    \tprint version information and exit\n");
}

// A value kind of the caller's own, as a command may define.
class Level : public Value {
 public:
  std::string String() const override { return v; }
  Status Set(std::string_view s) override {
    // A refused text leaves v as it was, unlike the built-in number kinds, which overwrite theirs.
    if (s != "low" && s != "high") return Fail(std::string("low or high"));
    v = s;
    return {};
  }
  std::string v = "low";
};

TEST(FlagSetTest, ValuesOfTheCallersOwnKind) {
  // Declared before the set, so that it is destroyed after it, as Var requires.
  Level level;
  FlagSet fs("x");
  fs.Var(&level, "level", "how `loud`");
  Outcome o = Parse(fs, {"-level", "mid"});
  EXPECT_EQ(o.error, "invalid value \"mid\" for flag -level: low or high");
  // The back-quoted word stands in for the type name, and the default is unquoted because Level
  // keeps the base QuoteDefault.
  EXPECT_NE(o.printed.find("  -level loud\n    \thow loud (default low)\n"), std::string::npos)
      << o.printed;
  EXPECT_EQ(Parse(fs, {"-level=high"}).error, "");
  EXPECT_EQ(level.v, "high");
}

}  // namespace
}  // namespace mw::flag
