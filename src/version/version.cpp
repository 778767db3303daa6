/*
 * Turns version texts into numbers and decides which of two is older and whether one has a given
 * feature. Parse recognises placeholders, notes a development build number and then insists on
 * three decimal numbers. Knows uses OlderThan in both directions to separate lower, higher and
 * equal releases, and looks at the build number only when they are equal.
 */
#include "version/version.h"

#include <re2/re2.h>

#include <charconv>

#include "base/format.h"
#include "version/build.h"

namespace mw::version {

namespace {

const RE2& DevPattern() {
  static const RE2 re(R"([~-]dev(?:\.(\d+))?)");
  return re;
}

bool ParseNumber(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  // from_chars alone would accept a leading minus. A value too large for int64_t is refused below
  // by its error code.
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<Version> Parse(std::string_view text) {
  text = TrimSpace(text);
  Version v;
  if (text.empty() || text == "dev" || text == "unknown") {
    v.Dev = true;
    return v;
  }
  if (text.starts_with('v')) text.remove_prefix(1);
  re2::StringPiece sp;
  // Has to run before the suffix is cut off: "0.1.0~dev.893.g11d347c" sets Build to 893 here, and
  // only "0.1.0" is left afterwards.
  if (RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), DevPattern(), &sp)) {
    std::string_view group(sp.data(), sp.size());
    if (group.empty()) {
      v.Unnumbered = true;
    } else if (!ParseNumber(group, v.Build)) {
      v.Build = 0;
    }
  }
  size_t cut = text.find_first_of("-+~");
  if (cut != std::string_view::npos) text = text.substr(0, cut);
  std::string_view parts[3];
  int n = 0;
  bool ok = true;
  for (std::string_view rest = text;;) {
    size_t dot = rest.find('.');
    if (n == 3) {
      ok = false;
      break;
    }
    parts[n++] = rest.substr(0, dot);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  ok = ok && n == 3 && ParseNumber(parts[0], v.Major) && ParseNumber(parts[1], v.Minor) &&
       ParseNumber(parts[2], v.Patch);
  // The message quotes what is left after trimming and cutting, so "1.2-beta" is reported as
  // "1.2".
  if (!ok) return Fail(Errorf("version %q is not major.minor.patch", text));
  return v;
}

bool Version::OlderThan(const Version& o) const {
  if (Dev) return false;
  if (o.Dev) return true;
  if (Major != o.Major) return Major < o.Major;
  if (Minor != o.Minor) return Minor < o.Minor;
  return Patch < o.Patch;
}

bool Version::Knows(const Version& feature, int64_t feature_build) const {
  if (Dev) return true;
  if (OlderThan(feature)) return false;
  if (feature.OlderThan(*this)) return true;
  // The releases are equal from here on. Without a build number nothing shows that the build is
  // late enough; Build 0 stands for the release itself, which has the feature.
  if (Unnumbered) return false;
  return Build == 0 || Build >= feature_build;
}

std::string Version::String() const {
  if (Dev) return "dev";
  return Sprintf("%d.%d.%d", Major, Minor, Patch);
}

std::string_view Toolchain() {
#if defined(__clang__)
  static const std::string s = "clang " __clang_version__;
#elif defined(__GNUC__)
  // Static, so the returned view stays valid after the call.
  static const std::string s = Sprintf("g++ %d.%d.%d", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  static const std::string s = "c++";
#endif
  return s;
}

std::string_view Platform() {
#if defined(__x86_64__)
  return "linux/amd64";
#elif defined(__aarch64__)
  return "linux/arm64";
#elif defined(__arm__)
  return "linux/arm";
#elif defined(__i386__)
  return "linux/386";
#else
  return "linux/unknown";
#endif
}

}  // namespace mw::version
