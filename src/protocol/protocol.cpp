// The agent-link message helpers: enforcement JSON, UTF-8 cuts and cleaning,
// and the bridge from protobuf's logging to ours.
#include "protocol/protocol.h"

#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/json_util.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include "base/utf8.h"
#include "log/log.h"
#include "moatwarden/v1/agent.pb.h"

namespace mw::protocol {

namespace {

// protobuf's JSON printer: the reference for the writer below, and what
// writes the summaries it leaves aside.
std::string PrinterJSON(const moatwarden::v1::Enforcement& e) {
  google::protobuf::util::JsonPrintOptions opts;
  opts.add_whitespace = false;
  opts.always_print_primitive_fields = true;
  opts.preserve_proto_field_names = false;
  std::string out;
  if (!google::protobuf::util::MessageToJsonString(e, &out, opts).ok()) return "";
  return out;
}

// Printable ASCII, which the printer writes as is but for four characters.
bool PlainText(std::string_view s) {
  for (char c : s) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

void AppendText(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      default: out += c;
    }
  }
  out += '"';
}

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out += '"';
  out.append(buf, r.ptr);
  out += '"';
}

// As the printer writes a double: the shortest of 15 or 17 significant
// digits that reads back the same.
void AppendDouble(std::string& out, double v) {
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%.15g", v);
  if (std::strtod(buf, nullptr) != v) n = std::snprintf(buf, sizeof buf, "%.17g", v);
  out.append(buf, static_cast<size_t>(n));
}

}  // namespace

std::string EnforcementJSON(const moatwarden::v1::Enforcement& e) {
  // Every sync stores one; the printer's reflection costs more than the
  // rest of an idle sync's own work. Texts beyond printable ASCII and
  // numbers JSON has no form for are left to it.
  bool plain = PlainText(e.state()) && std::isfinite(e.lines_per_minute()) &&
               std::isfinite(e.hits_per_minute()) && std::isfinite(e.bans_per_minute());
  for (const std::string& a : e.addresses()) plain = plain && PlainText(a);
  if (!plain) return PrinterJSON(e);
  std::string out;
  out.reserve(320 + e.state().size() + 24 * static_cast<size_t>(e.addresses_size()));
  const std::pair<const char*, int64_t> counts[] = {
      {"active", e.active()},
      {"lines", e.lines()},
      {"hits", e.hits()},
      {"bans", e.bans()},
      {"uptimeSeconds", e.uptime_seconds()},
      {"readLagBytes", e.read_lag_bytes()},
      {"owedReports", e.owed_reports()},
      {"memoryRssBytes", e.memory_rss_bytes()},
      {"evalGroups", e.eval_groups()},
      {"pendingVerdicts", e.pending_verdicts()},
  };
  out += "{\"state\":";
  AppendText(out, e.state());
  for (const auto& [key, v] : counts) {
    out += ",\"";
    out += key;
    out += "\":";
    AppendInt(out, v);
  }
  const std::pair<const char*, double> rates[] = {
      {"linesPerMinute", e.lines_per_minute()},
      {"hitsPerMinute", e.hits_per_minute()},
      {"bansPerMinute", e.bans_per_minute()},
  };
  for (const auto& [key, v] : rates) {
    out += ",\"";
    out += key;
    out += "\":";
    AppendDouble(out, v);
  }
  out += ",\"shed\":";
  AppendInt(out, e.shed());
  out += ",\"errors\":";
  AppendInt(out, e.errors());
  out += ",\"addresses\":[";
  for (int i = 0; i < e.addresses_size(); ++i) {
    if (i > 0) out += ',';
    AppendText(out, e.addresses(i));
  }
  out += "]}";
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
