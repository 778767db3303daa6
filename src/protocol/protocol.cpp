// The agent-link message helpers: enforcement JSON, UTF-8 cuts and cleaning,
// and the bridge from protobuf's logging to ours.
#include "protocol/protocol.h"

#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/json_util.h>

#include <memory>
#include <mutex>

#include "base/utf8.h"
#include "log/log.h"
#include "moatwarden/v1/agent.pb.h"

namespace mw::protocol {

std::string EnforcementJSON(const moatwarden::v1::Enforcement& e) {
  google::protobuf::util::JsonPrintOptions opts;
  opts.add_whitespace = false;
  opts.always_print_primitive_fields = true;
  opts.preserve_proto_field_names = false;
  std::string out;
  if (!google::protobuf::util::MessageToJsonString(e, &out, opts).ok()) return "";
  return out;
}

namespace {

bool IsCont(unsigned char c) { return (c & 0xC0) == 0x80; }

// The end of the valid prefix of s: s.size() when all of it is valid.
size_t ValidPrefix(std::string_view s) {
  const size_t n = s.size();
  // Most texts are ASCII: one pass the compiler vectorises decides them.
  unsigned char any = 0;
  for (char c : s) any |= static_cast<unsigned char>(c);
  if (any < 0x80) return n;
  size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time: the common case of log lines and names.
    while (i + 8 <= n) {
      uint64_t w;
      __builtin_memcpy(&w, s.data() + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    if (d.rune == kRuneError && d.size == 1) return i;
    i += d.size;
  }
  return n;
}

}  // namespace

std::string_view Utf8Cut(std::string_view text, size_t n) {
  if (text.size() <= n) return text;
  size_t p = n;
  while (p > 0 && n - p < 3 && IsCont(static_cast<unsigned char>(text[p]))) --p;
  if (IsCont(static_cast<unsigned char>(text[p]))) return text.substr(0, n);
  DecodedRune d = DecodeRune(text.substr(p));
  if (d.rune == kRuneError && d.size == 1) return text.substr(0, n);
  return text.substr(0, p + static_cast<size_t>(d.size) <= n ? n : p);
}

bool Utf8Valid(std::string_view text) { return ValidPrefix(text) == text.size(); }

std::string Utf8Clean(std::string_view text) {
  size_t i = ValidPrefix(text);
  if (i == text.size()) return std::string(text);
  std::string out(text.substr(0, i));
  while (i < text.size()) {
    DecodedRune d = DecodeRune(text.substr(i));
    if (d.rune == kRuneError && d.size == 1) {
      AppendRune(out, kRuneError);
    } else {
      out.append(text.substr(i, static_cast<size_t>(d.size)));
    }
    i += static_cast<size_t>(d.size);
  }
  return out;
}

void Utf8CleanInPlace(std::string& s) {
  if (ValidPrefix(s) != s.size()) s = Utf8Clean(s);
}

namespace {

std::mutex& LogMu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<log::Logger>& LibraryLogger() {
  static std::shared_ptr<log::Logger> l;
  return l;
}

void HandleLibraryLog(google::protobuf::LogLevel level, const char* file, int line,
                      const std::string& message) {
  std::shared_ptr<log::Logger> l;
  {
    std::lock_guard lock(LogMu());
    l = LibraryLogger();
  }
  if (!l) return;
  l->Debug("protobuf", {{"level", static_cast<int>(level)},
                        {"at", std::string(file ? file : "") + ":" + std::to_string(line)},
                        {"text", message}});
}

}  // namespace

void RouteLibraryLogs(const log::Logger& logger) {
  {
    std::lock_guard lock(LogMu());
    LibraryLogger() = std::make_shared<log::Logger>(logger);
  }
  google::protobuf::SetLogHandler(&HandleLibraryLog);
}

}  // namespace mw::protocol
