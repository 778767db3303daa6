// From an nginx log_format line to the expression that reads its lines.
#include "agent/config/attrib.h"

#include <string>

#include "text/text.h"

namespace mw::agent::config {

namespace {

// Turns the format into a regular expression in one pass: literal text is escaped, and each
// variable becomes one capture group whose number is kept in Format for the fields of interest.
// "$remote_addr:$remote_port [$time_local]" gives ^(\S+):(\d+) \[([^\]]+)\] with ip 1, port 2 and
// tLocal 3.
bool VarStart(char c) { return (c >= 'a' && c <= 'z') || c == '_'; }
bool VarChar(char c) { return VarStart(c) || (c >= '0' && c <= '9'); }

}  // namespace

Result<Format> ParseFormat(std::string_view format) {
  std::string_view f = text::TrimSpace(format);
  if (f.empty()) {
    return Fail("an attribution format is the log_format line: $time_iso8601 $remote_addr $remote_port …");
  }
  Format out;
  std::string re = "^";
  int group = 0;
  size_t literal = 0;  // start of the literal text not yet written
  for (size_t i = 0; i < f.size(); ++i) {
    // A dollar sign before anything but a lowercase letter or underscore stays literal text, as in
    // "$1".
    if (f[i] != '$' || i + 1 >= f.size() || !VarStart(f[i + 1])) continue;
    size_t end = i + 2;
    while (end < f.size() && VarChar(f[end])) ++end;
    std::string_view var = f.substr(i + 1, end - i - 1);
    bool quoted = i > 0 && f[i - 1] == '"';
    re += QuoteMeta(f.substr(literal, i - literal));
    // Counted for unnamed variables too, or later numbers would shift. Groups start at 1, so 0
    // means absent.
    ++group;
    // A quoted value may hold spaces, so it runs to the next quote.
    std::string_view other = quoted ? "([^\"]*)" : "(\\S+)";
    if (var == "remote_addr") {
      re += "(\\S+)";
      out.ip = group;
    } else if (var == "remote_port") {
      re += "(\\d+)";
      out.port = group;
    } else if (var == "time_iso8601") {
      re += "(\\S+)";
      out.tISO = group;
    } else if (var == "time_local") {
      // This time contains a space, so it is read up to the closing bracket.
      re += "([^\\]]+)";
      out.tLocal = group;
    } else if (var == "request") {
      re += other;
      out.req = group;
    } else if (var == "host") {
      re += other;
      out.host = group;
    } else {
      re += other;
    }
    literal = end;
    // The loop's own increment then lands on `end`.
    i = end - 1;
  }
  // No end anchor is added, so a line may carry more text after the format.
  re += QuoteMeta(f.substr(literal));
  if (out.ip == 0 || out.port == 0) return Fail("an attribution format needs $remote_addr and $remote_port");
  if (out.tISO == 0 && out.tLocal == 0) return Fail("an attribution format needs the time: $time_iso8601 or $time_local");
  auto compiled = Regexp::Compile(re);
  if (!compiled) return Fail(compiled.error());
  out.re = std::move(*compiled);
  return out;
}

}  // namespace mw::agent::config
