// Fixtures shared by the database benchmarks.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace bench {

// A fresh directory under /tmp holding one database path; removed at the end.
struct TempFile {
  explicit TempFile(const std::string& file = "controller.db") {
    // TMPDIR, when set, puts the files elsewhere (a tmpfs, say, to leave the
    // disk's own variance out of a comparison).
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/moat_bench.XXXXXX";
    dir = mkdtemp(tmpl.data());
    path = dir + "/" + file;
  }
  ~TempFile() { std::filesystem::remove_all(dir); }
  std::string dir, path;
};

// A distinct IPv4 address for each i below 2^24.
inline std::string Address(int64_t i) {
  return "10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." +
         std::to_string(i & 255);
}

// A typical evidence line.
inline const std::string kLine =
    "Dec 15 18:00:00 web1 sshd[1234]: Failed password for invalid user admin from 10.0.0.1 port "
    "51234 ssh2";

}  // namespace bench
