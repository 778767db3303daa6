/*
 * Decompresses gzip data in a loop that refills an input buffer through read, inflates into an
 * output buffer and passes the result to write. The z_stream carries the position in the input
 * from one pass to the next, so a refill happens only once the buffer is used up. zlib's failures
 * are turned into this module's error texts.
 */
#include "files/gunzip.h"

#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/format.h"

namespace mw::files {

namespace {

// zlib gives header, checksum and data faults the same code, Z_DATA_ERROR, so only the message
// text tells them apart.
Error GzipError(int code, const char* msg) {
  const std::string m = msg != nullptr ? msg : "";
  if (m == "incorrect header check" || m == "unknown compression method" ||
      m == "unknown header flags set") {
    return Error("gzip: invalid header");
  }
  if (m == "incorrect data check" || m == "incorrect length check") {
    return Error("gzip: invalid checksum");
  }
  if (code == Z_MEM_ERROR) return Error("gzip: out of memory");
  return Errorf("flate: corrupt input (%s)", m);
}

}  // namespace

Status Gunzip(const std::function<Result<size_t>(char*, size_t)>& read,
              const std::function<Status(const char*, size_t)>& write, uint64_t max_in,
              uint64_t max_out) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Fail("gzip: out of memory");
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&zs};

  std::vector<char> in(1 << 16), out(1 << 16);
  uint64_t total_in = 0, total_out = 0;
  bool eof = false;
  bool member_done = false;  // the last member ended; more input starts a new one
  for (;;) {
    if (zs.avail_in == 0 && !eof) {
      // With max_in 100000 and full reads this asks for 65536, then 34464, then 0, which counts as
      // end of input.
      const uint64_t want = std::min<uint64_t>(in.size(), max_in - total_in);
      if (want == 0) {
        eof = true;
      } else {
        auto r = read(in.data(), static_cast<size_t>(want));
        if (!r) return std::unexpected(r.error());
        if (*r == 0) {
          eof = true;
        } else {
          zs.next_in = reinterpret_cast<Bytef*>(in.data());
          zs.avail_in = static_cast<uInt>(*r);
          total_in += *r;
        }
      }
    }
    if (zs.avail_in == 0 && eof) {
      if (member_done) return {};
      return Fail(total_in == 0 ? "EOF" : "unexpected EOF");
    }
    // The reset waits for more input, so that input ending right after a member is a success.
    // inflateReset keeps next_in and avail_in, so buffered bytes of the next member are not lost.
    if (member_done) {
      inflateReset(&zs);
      member_done = false;
    }
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int ret = inflate(&zs, Z_NO_FLUSH);
    // Z_BUF_ERROR is not fatal: it means this call could make no progress.
    if (ret != Z_OK && ret != Z_STREAM_END && ret != Z_BUF_ERROR) {
      return Fail(GzipError(ret, zs.msg));
    }
    const uint64_t produced = out.size() - zs.avail_out;
    const uint64_t keep = std::min(produced, max_out - total_out);
    if (keep > 0) {
      if (auto st = write(out.data(), static_cast<size_t>(keep)); !st) return st;
      total_out += keep;
    }
    if (total_out == max_out) return {};
    if (ret == Z_STREAM_END) member_done = true;
  }
}

}  // namespace mw::files
