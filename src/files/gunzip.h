// Gzip streams undone as they are read: one or more members, with caps on
// what is read and what is handed on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/error.h"

namespace mw::files {

// Decompresses the gzip stream (one or more members) that read yields,
// reading at most max_in compressed bytes, and hands at most max_out
// decompressed bytes to write; output past max_out is dropped without error.
// Fails with the decompressor's error ("gzip: invalid header", "unexpected
// EOF" for a cut stream, ...) or the first error of read or write.
Status Gunzip(const std::function<Result<size_t>(char*, size_t)>& read,
              const std::function<Status(const char*, size_t)>& write, uint64_t max_in,
              uint64_t max_out);

}  // namespace mw::files
