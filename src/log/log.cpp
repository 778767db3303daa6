/*
 * Turns a message and its attributes into one text line and hands it to the sinks of an Output. A
 * Logger passes its stored attributes with the call's own to Emit, which first drops the call by
 * level, then reads the clock, builds the line and writes it under one mutex.
 */
#include "log/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/utf8.h"

namespace mw::log {

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

namespace {

class FdSink : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void Write(std::string_view line) override {
    // write may take only part of the line, so the loop sends the rest. EINTR means try again;
    // another error or a zero return gives up what is left, without a report.
    while (!line.empty()) {
      ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      line.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
};

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  while (!s.empty()) {
    unsigned char b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      // A backslash is not listed, so back\slash stays bare.
      if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7F) return true;
      s.remove_prefix(1);
      continue;
    }
    DecodedRune d = DecodeRune(s);
    if (d.rune == kRuneError || IsSpace(d.rune) || !IsPrint(d.rune)) return true;
    s.remove_prefix(d.size);
  }
  return false;
}

}  // namespace

std::shared_ptr<Sink> StderrSink() {
  static auto sink = std::make_shared<FdSink>(2);
  return sink;
}

void AppendText(std::string& line, std::string_view s) {
  if (NeedsQuoting(s)) {
    line += Quote(s);
  } else {
    line += s;
  }
}

std::string FormatTimeMillis(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  int frac = static_cast<int>(ms % 1000);
  // The division truncates toward zero, so a time before 1970 leaves a negative remainder: -1 ms
  // gives 0 s and -1, corrected to second -1 and 999 ms.
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  return buf;
}

Output::Output(std::shared_ptr<Sink> first) {
  if (first) sinks_.push_back(std::move(first));
}

void Output::AddSink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(mu_);
  sinks_.push_back(std::move(sink));
}

void Output::RemoveSink(const std::shared_ptr<Sink>& sink) {
  std::lock_guard lock(mu_);
  // Removes each equal pointer, so a sink added twice goes in one call.
  std::erase(sinks_, sink);
}

void Output::SetClock(std::function<std::chrono::system_clock::time_point()> clock) {
  std::lock_guard lock(mu_);
  clock_ = std::move(clock);
}

void Output::Emit(Level l, std::string_view msg, const std::vector<Attr>& pre,
                  std::initializer_list<Attr> attrs) {
  if (static_cast<int>(l) < level_.load()) return;
  std::string line;
  line.reserve(96 + msg.size());
  auto add = [&](std::string_view k, std::string_view v) {
    line += ' ';
    AppendText(line, k);
    line += '=';
    AppendText(line, v);
  };
  // Locked before the clock is read, so lines are written in the order of their clock reads. The
  // lock is held through each Write and is not recursive: a clock or sink must not log to this
  // same Output.
  std::lock_guard lock(mu_);
  line += "time=";
  line += FormatTimeMillis(clock_ ? clock_() : std::chrono::system_clock::now());
  line += " level=";
  line += LevelName(l);
  add("msg", msg);
  for (const Attr& a : pre) add(a.key, a.value);
  for (const Attr& a : attrs) add(a.key, a.value);
  line += '\n';
  for (const auto& s : sinks_) s->Write(line);
}

const std::shared_ptr<Output>& DefaultOutput() {
  static const std::shared_ptr<Output> out = std::make_shared<Output>();
  return out;
}

Logger::Logger() : out_(DefaultOutput()) {}

void Logger::Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs) const {
  out_->Emit(l, msg, pre_, attrs);
}

Logger Logger::With(std::initializer_list<Attr> attrs) const {
  // The new logger shares the Output, so a later SetLevel affects both; the attributes are copied
  // and this logger keeps its own unchanged.
  Logger l(out_);
  l.pre_ = pre_;
  l.pre_.insert(l.pre_.end(), attrs.begin(), attrs.end());
  return l;
}

}  // namespace mw::log
