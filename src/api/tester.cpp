#include "api/tester.h"

#include <algorithm>
#include <chrono>

#include "agent/config/regex.h"
#include "text/text.h"

namespace mw::api {

namespace {

constexpr size_t kMaxLines = 500;
constexpr std::string_view kTooSlow = "regex too slow for these lines — try fewer or shorter lines";

}  // namespace

void regexTestLine::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("line", line).Field("prefiltered", prefiltered).Field("matched", matched);
  if (!fields.empty()) w.Field("fields", fields);
  if (span) w.Field("span", std::vector<int64_t>{span->first, span->second});
  w.EndObject();
}

void regexTestOut::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("groups", groups).Field("matched", matched).Field("lines", lines);
  w.FieldOmitEmpty("warning", warning).EndObject();
}

Result<regexTestOut> testRegex(const regexTestIn& in, const testerBounds& bounds) {
  if (text::TrimSpace(in.regex).empty()) return Fail("no regex");
  // Compiled for this request alone, under a memory cap: an operator's
  // pattern neither fills the shared cache nor grows without bound.
  auto re = agent::config::Regexp::CompileCapped(in.regex, bounds.memory);
  if (!re) return Fail("regex does not compile: " + re.error().message());

  // The lines as tried: trailing carriage returns gone, blank ones dropped.
  std::vector<std::string_view> lines;
  const auto size = static_cast<int64_t>(re->ProgramSize());
  for (size_t i = 0; i < in.lines.size() && i < kMaxLines; ++i) {
    std::string_view line = in.lines[i];
    while (line.ends_with('\r')) line.remove_suffix(1);
    if (text::TrimSpace(line).empty()) continue;
    // Matching may cost program-size steps per byte: a line past the bound
    // could hold the worker for many seconds, so none is tried at all.
    if (size * static_cast<int64_t>(line.size()) > bounds.work) return Fail(std::string(kTooSlow));
    lines.push_back(line);
  }

  regexTestOut out;
  const auto names = re->SubexpNames();
  for (const auto& n : names) {
    if (!n.empty()) out.groups.push_back(n);
  }
  if (std::find(out.groups.begin(), out.groups.end(), "ip") == out.groups.end()) {
    out.warning = "no (?P<ip>…) group — the rule could never know whom to ban";
  }
  if (in.prefilter.empty() && in.prefilter_any.empty()) {
    if (!out.warning.empty()) out.warning += "; ";
    out.warning += "no prefilter — a parser needs one, the literal every matching line contains";
  }
  std::vector<std::string> any;
  any.reserve(in.prefilter_any.size());
  for (const auto& a : in.prefilter_any) any.push_back(text::ToLower(a));

  out.lines.reserve(lines.size());
  std::vector<std::string_view> m;
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0 && std::chrono::steady_clock::now() - start >= bounds.budget) return Fail(std::string(kTooSlow));
    std::string_view line = lines[i];
    regexTestLine& t = out.lines.emplace_back();
    t.line = line;
    if (!any.empty()) {
      std::string lower = text::ToLower(line);
      t.prefiltered = std::any_of(any.begin(), any.end(),
                                  [&](const std::string& a) { return lower.find(a) != std::string::npos; });
    } else if (!in.prefilter.empty()) {
      t.prefiltered = line.find(in.prefilter) != std::string_view::npos;
    } else {
      t.prefiltered = true;
    }
    if (!t.prefiltered) continue;
    if (!re->FindSubmatchInto(line, m)) continue;
    t.matched = true;
    ++out.matched;
    const auto& whole = m[0];
    const auto from = static_cast<int64_t>(whole.data() - line.data());
    t.span = {from, from + static_cast<int64_t>(whole.size())};
    for (size_t g = 1; g < m.size() && g < names.size(); ++g) {
      // A group that took no part has no text at all, not an empty one.
      if (names[g].empty() || m[g].data() == nullptr) continue;
      t.fields.emplace(names[g], std::string(m[g]));
    }
  }
  return out;
}

}  // namespace mw::api
