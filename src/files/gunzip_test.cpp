// Gzip streams undone under their caps: cut streams, dropped output,
// members in a row, bad headers and checksums.
#include "files/gunzip.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "files/gzip_testing.h"

namespace mw::files {
namespace {

using testing::Gzip;

struct Source {
  std::string data;
  size_t at = 0;
  size_t reads = 0;
  std::function<Result<size_t>(char*, size_t)> Reader() {
    return [this](char* b, size_t n) -> Result<size_t> {
      ++reads;
      const size_t k = std::min(n, data.size() - at);
      std::memcpy(b, data.data() + at, k);
      at += k;
      return k;
    };
  }
};

Result<std::string> Gunzip(const std::string& gz, uint64_t max_in, uint64_t max_out) {
  Source src{gz};
  std::string out;
  auto st = files::Gunzip(
      src.Reader(),
      [&](const char* b, size_t n) -> mw::Status {
        out.append(b, n);
        return {};
      },
      max_in, max_out);
  if (!st) return std::unexpected(st.error());
  return out;
}

TEST(GunzipTest, Limits) {
  std::string big(300000, 'a');
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  const std::string gz = Gzip(big);

  EXPECT_EQ(Gunzip(gz, 1 << 30, 1 << 30).value(), big);
  // Compressed bytes past the first cap are never read: the stream is cut.
  EXPECT_EQ(Gunzip(gz, gz.size() - 1, 1 << 30).error().message(), "unexpected EOF");
  EXPECT_EQ(Gunzip(gz, gz.size(), 1 << 30).value(), big);
  // Output past the second cap is dropped.
  EXPECT_EQ(Gunzip(gz, 1 << 30, 1000).value(), big.substr(0, 1000));
  // Members follow one another.
  EXPECT_EQ(Gunzip(Gzip("one ") + Gzip("two"), 1 << 30, 1 << 30).value(), "one two");
  EXPECT_EQ(Gunzip(Gzip("one ") + "junk", 1 << 30, 1 << 30).error().message(),
            "gzip: invalid header");
  std::string bad_crc = Gzip("checked");
  bad_crc[bad_crc.size() - 6] ^= 0x55;
  EXPECT_EQ(Gunzip(bad_crc, 1 << 30, 1 << 30).error().message(), "gzip: invalid checksum");
}

}  // namespace
}  // namespace mw::files
