/*
 * Checks the exact text that loggers produce, using an in-memory sink and a clock fixed at one
 * instant so that whole lines can be compared. The cases cover quoting, level filtering, adding
 * and removing sinks, writes from several threads, and times on either side of 1970.
 */
#include "log/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace mw::log {
namespace {

class Capture : public Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu);
    text += line;
    ++lines;
  }
  // Guards text and lines during Write only; the tests read both fields directly, once the logging
  // calls have returned or the threads are joined.
  std::mutex mu;
  std::string text;
  int lines = 0;
};

std::shared_ptr<Output> Fixed(std::shared_ptr<Capture> cap) {
  auto out = std::make_shared<Output>(cap);
  // The constant is milliseconds since 1970 and formats as 2026-12-15T17:42:24.123Z, the prefix
  // the expected lines share.
  out->SetClock([] {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(1797356544123LL));
  });
  return out;
}

TEST(LogTest, WritesSlogTextLines) {
  using namespace std::chrono_literals;
  auto cap = std::make_shared<Capture>();
  Logger l(Fixed(cap));
  l.Info("agent enrolled", {{"agent", "web1"}, {"took", 12ms}});
  EXPECT_EQ(cap->text,
            "time=2026-12-15T17:42:24.123Z level=INFO msg=\"agent enrolled\" agent=web1 took=12ms\n");
}

TEST(LogTest, QuotesValuesThatCouldBreakTheLine) {
  auto cap = std::make_shared<Capture>();
  Logger l(Fixed(cap));
  l.Warn("x", {{"a", ""},
               {"b", "two words"},
               {"c", "k=v"},
               {"d", "say \"hi\""},
               {"e", "line\nbreak"},
               {"f", "back\\slash"},
               {"g", "\xff"},
               {"h", "caf\u00e9"},
               {"i", "nb\u00a0sp"},
               {"n", 3}});
  EXPECT_EQ(cap->text,
            "time=2026-12-15T17:42:24.123Z level=WARN msg=x a=\"\" b=\"two words\" c=\"k=v\" "
            "d=\"say \\\"hi\\\"\" e=\"line\\nbreak\" f=back\\slash g=\"\\xff\" h=caf\u00e9 "
            "i=\"nb\\u00a0sp\" n=3\n");
  // The newline inside the value of e was escaped, so ten attributes still make one line.
  EXPECT_EQ(cap->lines, 1);
}

TEST(LogTest, LevelsWithAndSecondSink) {
  auto cap = std::make_shared<Capture>();
  auto second = std::make_shared<Capture>();
  auto out = Fixed(cap);
  Logger l = Logger(out).With({{"component", "store"}});
  l.Debug("hidden");
  // Set on the output after With made the logger, yet it takes effect, because the derived logger
  // holds the same Output.
  out->SetLevel(Level::kDebug);
  out->AddSink(second);
  l.Debug("shown", {{"err", Error("disk full")}});
  l.Error("bad");
  EXPECT_EQ(cap->text,
            "time=2026-12-15T17:42:24.123Z level=DEBUG msg=shown component=store err=\"disk full\"\n"
            "time=2026-12-15T17:42:24.123Z level=ERROR msg=bad component=store\n");
  EXPECT_EQ(second->text, cap->text);
  out->RemoveSink(second);
  l.Info("only first");
  // The second sink saw "shown" and "bad" only; the first also got "only first", hence 3.
  EXPECT_EQ(second->lines, 2);
  EXPECT_EQ(cap->lines, 3);
  // A new Output starts at info (0), and debug is -4, so the level set on out does not carry over.
  EXPECT_FALSE(Logger(std::make_shared<Output>(cap)).Enabled(Level::kDebug));
}

TEST(LogTest, ConcurrentLinesStayWhole) {
  auto cap = std::make_shared<Capture>();
  Logger l(Fixed(cap));
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) l.Info("tick", {{"t", t}, {"i", i}});
    });
  }
  for (auto& t : ts) t.join();
  // Four threads with 200 lines each make 800 calls of Write, and the newline count below must
  // match.
  EXPECT_EQ(cap->lines, 800);
  size_t newlines = std::count(cap->text.begin(), cap->text.end(), '\n');
  EXPECT_EQ(newlines, 800u);
}

TEST(LogTest, TimeFormat) {
  using namespace std::chrono;
  EXPECT_EQ(FormatTimeMillis(system_clock::time_point(milliseconds(0))), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(FormatTimeMillis(system_clock::time_point(milliseconds(-1))), "1969-12-31T23:59:59.999Z");
}

}  // namespace
}  // namespace mw::log
