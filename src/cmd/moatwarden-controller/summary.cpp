// The configuration summary and the byte-size text.
#include "cmd/moatwarden-controller/summary.h"

#include "base/format.h"

namespace mw::cmd {

std::string human(int64_t n) {
  constexpr int64_t kKB = 1024, kMB = kKB * 1024, kGB = kMB * 1024;
  if (n >= kGB) return Sprintf("%.1f GB", static_cast<double>(n) / static_cast<double>(kGB));
  if (n >= kMB) return Sprintf("%.0f MB", static_cast<double>(n) / static_cast<double>(kMB));
  if (n < kKB) return Sprintf("%d B", n);
  return Sprintf("%.0f KB", static_cast<double>(n) / static_cast<double>(kKB));
}

}  // namespace mw::cmd
