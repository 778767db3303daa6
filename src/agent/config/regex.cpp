// RE2 behind the rule language's expressions, with Go's refusals and texts.
#include "agent/config/regex.h"

#include <re2/re2.h>

#include <mutex>
#include <unordered_map>

namespace mw::agent::config {
namespace {

// Go's syntax.ErrorCode texts for RE2's codes.
std::string_view GoCode(RE2::ErrorCode code) {
  switch (code) {
    case RE2::ErrorBadEscape:
      return "invalid escape sequence";
    case RE2::ErrorBadCharClass:
      return "invalid character class";
    case RE2::ErrorBadCharRange:
      return "invalid character class range";
    case RE2::ErrorMissingBracket:
      return "missing closing ]";
    case RE2::ErrorMissingParen:
      return "missing closing )";
    case RE2::ErrorUnexpectedParen:
      return "unexpected )";
    case RE2::ErrorTrailingBackslash:
      return "trailing backslash at end of expression";
    case RE2::ErrorRepeatArgument:
      return "missing argument to repetition operator";
    case RE2::ErrorRepeatSize:
      return "invalid repeat count";
    case RE2::ErrorRepeatOp:
      return "invalid nested repetition operator";
    case RE2::ErrorBadPerlOp:
      return "invalid or unsupported Perl syntax";
    case RE2::ErrorBadUTF8:
      return "invalid UTF-8";
    case RE2::ErrorBadNamedCapture:
      return "invalid named capture";
    case RE2::ErrorPatternTooLarge:
      return "expression too large";
    // Takes in RE2's own internal error and any code not listed above.
    default:
      return "regexp: internal error";
  }
}

// RE2 takes \C (any single byte) where Go refuses it; find it outside
// \Q...\E literal runs.
bool HasAnyByteEscape(std::string_view p) {
  for (size_t i = 0; i < p.size(); ++i) {
    // A lone backslash at the very end escapes nothing here; RE2 itself reports it as a trailing
    // backslash.
    if (p[i] != '\\' || i + 1 >= p.size()) continue;
    char c = p[i + 1];
    if (c == 'C') return true;
    if (c == 'Q') {
      size_t end = p.find("\\E", i + 2);
      // An unclosed \Q makes the rest of the pattern literal, so no later \C can count.
      if (end == std::string_view::npos) return false;
      // Lands on the E of \E, and the loop's own increment then steps past it.
      i = end + 1;
      continue;
    }
    // Without this skip, the second backslash of `\\C` (an escaped backslash, then a plain C)
    // would be taken for the start of \C.
    ++i;  // skip the escaped character
  }
  return false;
}

// Compiled expressions by source text. Every configuration load (and each
// bundle's trial load) compiles the same parser patterns again; a compiled
// program never changes, so one copy serves every load. Bounded: emptied
// when full.
constexpr size_t kCacheMax = 4096;
std::mutex cache_mu;
std::unordered_map<std::string, Regexp>& cache() {
  // Allocated once and never destroyed, so the map stays usable while other static objects are
  // torn down. Callers hold cache_mu for every access.
  static auto* m = new std::unordered_map<std::string, Regexp>();
  return *m;
}

}  // namespace

Result<Regexp> Regexp::Compile(std::string_view pattern) {
  std::string key(pattern);
  {
    std::lock_guard lock(cache_mu);
    // Returns a copy that shares the program, so a later clear() of the cache can't pull it from
    // under the caller.
    if (auto it = cache().find(key); it != cache().end()) return it->second;
  }
  // Compiled with the lock released, so a slow pattern doesn't hold up other threads. Two threads
  // may compile the same text at once; emplace then keeps the first entry, and both results work.
  auto r = compile(pattern);
  // Failures aren't stored, so a bad pattern is compiled and refused afresh each time.
  if (r) {
    std::lock_guard lock(cache_mu);
    if (cache().size() >= kCacheMax) cache().clear();
    cache().emplace(std::move(key), *r);
  }
  return r;
}

Result<Regexp> Regexp::CompileCapped(std::string_view pattern, int64_t max_mem) {
  // The cache is keyed by text alone. Going through it could return a program built without this
  // cap, or leave a capped one for later callers.
  return compile(pattern, max_mem);
}

Result<Regexp> Regexp::compile(std::string_view pattern, int64_t max_mem) {
  std::string src(pattern);
  if (HasAnyByteEscape(pattern)) {
    return Fail("error parsing regexp: invalid escape sequence: `\\C`");
  }
  RE2::Options opts;
  opts.set_log_errors(false);
  // At 0 RE2's default limit stays in force. A program over the limit fails with
  // ErrorPatternTooLarge, which GoCode words as "expression too large".
  if (max_mem > 0) opts.set_max_mem(max_mem);
  auto re = std::make_shared<const RE2>(re2::StringPiece(src.data(), src.size()), opts);
  if (!re->ok()) {
    std::string arg = re->error_arg();
    // RE2 reports the whole expression as the argument of a missing ")";
    // Go does too. For other codes the argument is the offending part.
    return Fail("error parsing regexp: " + std::string(GoCode(re->error_code())) + ": `" + arg + "`");
  }
  Regexp r;
  r.re_ = std::move(re);
  // RE2 keeps its own copy of the pattern, so src can be moved away once the program is built.
  r.source_ = std::move(src);
  return r;
}

bool Regexp::MatchString(std::string_view s) const {
  return RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), *re_);
}

std::optional<std::vector<std::string_view>> Regexp::FindSubmatch(std::string_view s) const {
  // Slot 0 holds the whole match and the groups follow. `(a)|(b)` on "b" has n = 3 and yields "b",
  // an empty view, "b".
  int n = re_->NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<size_t>(n));
  re2::StringPiece text(s.data(), s.size());
  if (!re_->Match(text, 0, text.size(), RE2::UNANCHORED, groups.data(), n)) return std::nullopt;
  std::vector<std::string_view> out;
  out.reserve(groups.size());
  for (const auto& g : groups) out.emplace_back(g.data() == nullptr ? std::string_view() : std::string_view(g.data(), g.size()));
  return out;
}

bool Regexp::FindSubmatchInto(std::string_view s, std::vector<std::string_view>& out) const {
  const int n = re_->NumberOfCapturingGroups() + 1;
  thread_local std::vector<re2::StringPiece> groups;
  // Resets every slot, since the last call on this thread may have used another expression, while
  // keeping the vector's allocation.
  groups.assign(static_cast<size_t>(n), re2::StringPiece());
  re2::StringPiece text(s.data(), s.size());
  // On a failed match out is left as it was, so callers must test the result before reading it.
  if (!re_->Match(text, 0, text.size(), RE2::UNANCHORED, groups.data(), n)) return false;
  out.resize(groups.size());
  for (size_t i = 0; i < groups.size(); ++i) {
    out[i] = groups[i].data() == nullptr ? std::string_view() : std::string_view(groups[i].data(), groups[i].size());
  }
  return true;
}

std::vector<std::string> Regexp::SubexpNames() const {
  std::vector<std::string> names(static_cast<size_t>(re_->NumberOfCapturingGroups() + 1));
  // RE2 lists only the named groups, by index from 1. `(?P<host>\S+) (\d+)` therefore gives "",
  // "host", "".
  for (const auto& [i, name] : re_->CapturingGroupNames()) names[static_cast<size_t>(i)] = name;
  return names;
}

int Regexp::ProgramSize() const { return re_->ProgramSize(); }

int Regexp::NumSubexp() const { return re_->NumberOfCapturingGroups(); }

std::string QuoteMeta(std::string_view s) {
  static constexpr std::string_view kSpecial = "\\.+*?()|[]{}^$";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Turns "a.b" into "a\.b". The special characters are all ASCII, so the bytes of multi-byte
    // UTF-8 characters pass through unchanged.
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace mw::agent::config
