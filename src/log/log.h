// Structured logging: a short lower-case message and key=value attributes,
// written as text lines in the form of Go's log/slog text handler:
//   time=2026-12-15T17:32:24.123Z level=INFO msg="agent enrolled" agent=web1 took=12ms
// Lines go to every sink of the logger's output (standard error by default).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"

namespace mw::log {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN" or "ERROR".
std::string_view LevelName(Level l);

// One attribute; the value is turned into text at once, as %v prints it.
struct Attr {
  Attr(std::string key, const FormatArg& value) : key(std::move(key)), value(value.ToString()) {}
  std::string key;
  std::string value;
};

// A destination for whole log lines (each ends with a newline).
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
};

// The sink that writes to standard error.
std::shared_ptr<Sink> StderrSink();

// The shared end of loggers: the minimum level and the sinks. Thread-safe;
// each line reaches each sink in one write, lines never interleave.
class Output {
 public:
  explicit Output(std::shared_ptr<Sink> first = StderrSink());

  void SetLevel(Level l) { level_.store(static_cast<int>(l)); }
  Level level() const { return static_cast<Level>(level_.load()); }

  void AddSink(std::shared_ptr<Sink> sink);
  void RemoveSink(const std::shared_ptr<Sink>& sink);

  // Time source, replaceable for tests.
  void SetClock(std::function<std::chrono::system_clock::time_point()> clock);

  void Emit(Level l, std::string_view msg, const std::vector<Attr>& pre,
            std::initializer_list<Attr> attrs);

 private:
  std::atomic<int> level_{static_cast<int>(Level::kInfo)};
  std::mutex mu_;  // guards sinks_ and clock_, and orders writes
  std::vector<std::shared_ptr<Sink>> sinks_;
  std::function<std::chrono::system_clock::time_point()> clock_;
};

class Logger {
 public:
  // A logger writing to the process-wide output.
  Logger();
  explicit Logger(std::shared_ptr<Output> out) : out_(std::move(out)) {}

  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kError, msg, attrs);
  }
  void Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs) const;

  bool Enabled(Level l) const { return static_cast<int>(l) >= static_cast<int>(out_->level()); }

  // A logger that puts these attributes before every line's own.
  Logger With(std::initializer_list<Attr> attrs) const;

  const std::shared_ptr<Output>& output() const { return out_; }

 private:
  std::shared_ptr<Output> out_;
  std::vector<Attr> pre_;
};

// The process-wide output (standard error, level info until changed).
const std::shared_ptr<Output>& DefaultOutput();

// Appends key or value text as slog's text handler does: bare when it is safe,
// otherwise quoted with Go's strconv.Quote (empty text, spaces, quotes, '=',
// control and non-printable characters, invalid UTF-8).
void AppendText(std::string& line, std::string_view s);

// RFC 3339 with milliseconds in UTC: 2026-12-15T17:32:24.123Z.
std::string FormatTimeMillis(std::chrono::system_clock::time_point t);

}  // namespace mw::log
