// Go's path.Match and filepath.Glob (Unix flavour).
#include "text/match.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/utf8.h"

namespace mw::text {

const ErrorKind kErrBadPattern{"syntax error in pattern"};

namespace {

Error BadPattern() { return Error(kErrBadPattern); }

// One step of a pattern: star is set when one or more "*" stood before chunk, and both views point
// into the caller's pattern. "a*b*c" gives {false, "a", "*b*c"}, then {true, "b", "*c"}.
struct Chunk {
  bool star;
  std::string_view chunk;
  std::string_view rest;
};

// Splits off the leading stars and the text up to the next star outside a
// bracket class.
Chunk ScanChunk(std::string_view pattern) {
  bool star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool inrange = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      // An escaped character is skipped, so "\\*" does not end the chunk. A lone backslash at the
      // end stays in the chunk for MatchChunk to reject.
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      inrange = true;
    } else if (c == ']') {
      inrange = false;
    } else if (c == '*' && !inrange) {
      break;
    }
  }
  return {star, pattern.substr(0, i), pattern.substr(i)};
}

// One character of a class, with its escape; false for a malformed class.
bool GetEsc(std::string_view& chunk, char32_t& r) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return false;
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return false;
  }
  DecodedRune d = DecodeRune(chunk);
  r = d.rune;
  chunk.remove_prefix(d.size);
  // A class still needs its "]" after any character, so an empty remainder is malformed.
  // MatchChunk relies on this when it reads chunk[0] straight after a successful call.
  return !(d.rune == kRuneError && d.size == 1) && !chunk.empty();
}

struct ChunkMatch {
  std::string_view rest;
  bool ok;
};

// Matches chunk against the start of s. The whole chunk is always parsed,
// even after a mismatch, so that its syntax errors surface.
Result<ChunkMatch> MatchChunk(std::string_view chunk, std::string_view s) {
  bool failed = false;
  while (!chunk.empty()) {
    // Checked before each pattern element, so the cases below may read s[0] whenever failed is
    // false.
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          DecodedRune d = DecodeRune(s);
          r = d.rune;
          s.remove_prefix(d.size);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        for (;;) {
          // A "]" closes the class only after at least one member. Directly after "[" or "[^" it
          // goes to GetEsc, which refuses it, so "[]a]" is malformed.
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo, hi;
          if (!GetEsc(chunk, lo)) return Fail(BadPattern());
          // A single character is a range of one, lo to lo.
          hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            if (!GetEsc(chunk, hi)) return Fail(BadPattern());
          }
          if (lo <= r && r <= hi) match = true;
          ++nrange;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          // Removes a whole character rather than a byte, so one "?" covers the two bytes of "é".
          s.remove_prefix(DecodeRune(s).size);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return Fail(BadPattern());
        [[fallthrough]];
      default:
        if (!failed) {
          // Literals are compared byte by byte; a multi-byte character matches when all its bytes
          // do in turn.
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return ChunkMatch{{}, false};
  return ChunkMatch{s, true};
}

bool HasMeta(std::string_view path) { return path.find_first_of("*?[\\") != std::string_view::npos; }

}  // namespace

std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Builds the result element by element. dotdot is the length of out that a ".." may not cut into:
// the root slash, or the ".." elements already kept. For "../a/../.." out goes "..", "../a", "..",
// "../..".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out += '/';
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      // Under a root with nothing left to drop, neither branch runs and the ".." vanishes, so
      // "/.." stays "/".
      if (out.size() > dotdot) {
        // Drop the last element and the slash before it.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

namespace {

// The entries of dir matching pattern, appended in byte order.
Status GlobDir(const std::string& dir, std::string_view pattern, std::vector<std::string>& out) {
  struct stat st {};
  // stat follows symbolic links, so a link to a directory is listed too.
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};  // I/O errors are ignored
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return {};
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // The handle is closed before any matching, so the early return on a pattern error cannot leak
  // it.
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    Result<bool> m = Match(pattern, name);
    if (!m) return Fail(m.error());
    // Cleaning removes what the join adds: "." with "a.yaml" gives "a.yaml", and "/" with "etc"
    // gives "/etc".
    if (*m) out.push_back(CleanPath(dir + "/" + name));
  }
  return {};
}

Status GlobInto(std::string_view pattern, int depth, std::vector<std::string>& out) {
  // Each level recurses once; bound the depth as Go does.
  if (depth == 10000) return Fail(BadPattern());
  // Run only for its syntax check. Without it a malformed pattern would go unnoticed when the
  // directory is missing or empty, since GlobDir then never calls Match.
  if (Result<bool> m = Match(pattern, ""); !m) return Fail(m.error());
  if (!HasMeta(pattern)) {
    struct stat st {};
    // lstat does not follow links, so a link whose target is gone still counts as existing.
    if (lstat(std::string(pattern).c_str(), &st) == 0) out.emplace_back(pattern);
    return {};
  }
  size_t slash = pattern.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? "" : pattern.substr(0, slash + 1);
  std::string_view file = pattern.substr(dir.size());
  std::string clean_dir;
  if (dir.empty()) {
    clean_dir = ".";
  } else if (dir == "/") {
    clean_dir = "/";
  } else {
    clean_dir = dir.substr(0, dir.size() - 1);
  }
  if (!HasMeta(clean_dir)) return GlobDir(clean_dir, file, out);
  if (clean_dir == pattern) return Fail(BadPattern());
  std::vector<std::string> dirs;
  if (Status s = GlobInto(clean_dir, depth + 1, dirs); !s) return s;
  for (const std::string& d : dirs) {
    if (Status s = GlobDir(d, file, out); !s) return s;
  }
  return {};
}

}  // namespace

// Consumes pattern and name chunk by chunk, each starred chunk taking the leftmost place that
// fits. Earlier choices are never revisited, because a later star can absorb whatever was left
// over. With "a*b*c" and "abxbyc", "a" leaves "bxbyc", "b" leaves "xbyc", and "c" is found at the
// end.
Result<bool> Match(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    Chunk c = ScanChunk(pattern);
    pattern = c.rest;
    if (c.star && c.chunk.empty()) {
      // A trailing star matches the rest unless it holds a separator.
      return name.find('/') == std::string_view::npos;
    }
    Result<ChunkMatch> m = MatchChunk(c.chunk, name);
    // The last chunk must use up the name; if it leaves text, the star search below looks for a
    // later place.
    if (m && m->ok && (m->rest.empty() || !pattern.empty())) {
      name = m->rest;
      continue;
    }
    if (!m) return Fail(m.error());
    bool advanced = false;
    if (c.star) {
      // Try the chunk at each later position before the next separator.
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        Result<ChunkMatch> t = MatchChunk(c.chunk, name.substr(i + 1));
        if (t && t->ok) {
          // For "*a" and "xaba" the first "a" leaves "ba", so the search goes on to the final "a".
          if (pattern.empty() && !t->rest.empty()) continue;
          name = t->rest;
          advanced = true;
          break;
        }
        if (!t) return Fail(t.error());
      }
    }
    if (advanced) continue;
    // No match; still report a syntax error anywhere in the rest.
    while (!pattern.empty()) {
      Chunk rest = ScanChunk(pattern);
      pattern = rest.rest;
      // Against an empty name nothing can match, so this call only parses the chunk.
      if (Result<ChunkMatch> t = MatchChunk(rest.chunk, ""); !t) return Fail(t.error());
    }
    return false;
  }
  return name.empty();
}

Result<std::vector<std::string>> Glob(std::string_view pattern) {
  std::vector<std::string> out;
  if (Status s = GlobInto(pattern, 0, out); !s) return Fail(s.error());
  return out;
}

Result<std::vector<std::string>> ListYAML(std::string_view dir) {
  std::string base(dir);
  Result<std::vector<std::string>> yaml = Glob(base + "/*.yaml");
  if (!yaml) return yaml;
  Result<std::vector<std::string>> yml = Glob(base + "/*.yml");
  if (!yml) return yml;
  // No name ends in both suffixes, so the lists share no entry. Sorting again is needed because
  // b.yaml now stands before a.yml.
  yaml->insert(yaml->end(), yml->begin(), yml->end());
  std::sort(yaml->begin(), yaml->end());
  return yaml;
}

}  // namespace mw::text
