// libFuzzer target for the Go-compatible kit: durations, time layouts,
// name patterns and text helpers must never crash and must keep their
// invariants on any input. Not part of the build; run by hand:
//
//   clang++-16 -std=c++2b -D__cpp_concepts=202002L -Wno-macro-redefined -O1 -g \
//     -fsanitize=fuzzer,address,undefined -Isrc tools/fuzz/kit_fuzz.cpp \
//     src/base/error.cpp src/base/format.cpp src/base/utf8.cpp src/base/unicode_tables.cpp \
//     src/text/text.cpp src/text/match.cpp \
//     src/timeutil/duration.cpp src/timeutil/time.cpp src/timeutil/layout.cpp \
//     -lfmt -o /tmp/kit_fuzz && /tmp/kit_fuzz -max_total_time=120
//
// clang++-16 and libclang-rt-16-dev are Debian packages; clang reports an
// older __cpp_concepts than libstdc++ wants for std::expected, hence the -D.
// Any crash found becomes a case in the module's tests.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "text/match.h"
#include "text/text.h"
#include "timeutil/duration.h"
#include "timeutil/time.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mw;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view a = in, b;
  if (size_t cut = in.find('\0'); cut != std::string_view::npos) {
    a = in.substr(0, cut);
    b = in.substr(cut + 1);
  }

  if (auto d = timeutil::ParseDuration(a); d.has_value()) {
    auto back = timeutil::ParseDuration(timeutil::DurationString(*d));
    Check(back.has_value() && *back == *d);
  }

  // a as a layout: formatting never fails; what it writes parses back
  // unless the layout is lossy.
  timeutil::Time t = timeutil::Time::Unix(static_cast<int64_t>(size) * 7919 - 40000, 123456789)
                         .In(static_cast<int>(size % 50) * 1800 - 43200, "ZZZ");
  std::string formatted = t.Format(a);
  (void)timeutil::Parse(a, formatted);
  (void)timeutil::Parse(a, b);
  (void)timeutil::ParseRFC3339(a);

  (void)text::Match(a, b);

  std::string_view trimmed = text::TrimSpace(in);
  Check(trimmed.size() <= in.size());
  for (std::string_view f : text::Fields(in)) Check(!f.empty());
  Check(text::EqualFold(in, in));
  size_t n = size / 2;
  std::string_view cut = text::CutBytes(in, n);
  Check(cut.size() <= n && in.substr(0, cut.size()) == cut);
  // A cut of valid text stays valid, and loses at most three bytes.
  if (text::ValidUTF8(in)) Check(text::ValidUTF8(cut) && cut.size() + 3 >= std::min(n, size));
  Check(text::RuneCount(in) <= size);
  return 0;
}
