// One machine's assembled configuration (`Bundle`): the library files its
// rules use, its rules as they apply there, the files generated from its
// declaration, the lists and the controller's settings, and a content
// revision. Fleet::Assemble (declared in config/fleet.h) builds it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/fleet.h"
#include "config/library.h"
#include "version/version.h"

namespace mw::config {

// The files a snapshot's assemblies read, each read once and kept as it was
// then (so every machine of a snapshot sees the same library and tree).
// Shared by copies of a snapshot; safe to use from any thread.
class FileReads {
 public:
  // The file's bytes, or the error reading it gave.
  Result<std::string> Read(const std::string& path);
  // The names `list` gives for dir, computed once.
  Result<std::vector<std::string>> List(const std::string& dir,
                                        const std::function<Result<std::vector<std::string>>()>& list);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const Result<std::string>>, std::less<>> files_;
  std::map<std::string, Result<std::vector<std::string>>, std::less<>> lists_;
};

// A machine's assembled configuration. Built once, then only read.
struct Bundle {
  std::string Agent{};
  version::Version Version{};
  // Path inside the bundle ("rules/ssh.yaml") to the file's bytes.
  std::map<std::string, std::string> Files{};
  std::string Revision{};                // 16 lower-case hex digits of revisionOf(Files)
  std::vector<std::string> Rewritten{};  // "<rule>: <reasons>" for each rewritten rule, sorted
  std::vector<std::string> Notes{};      // compatibility notes, in the order found

  // Stores the file at `path` (under `root` or the shipped directory) under
  // its bundle name. Errors: bundleName's, or the read failure.
  // With `reads`, files come through it.
  Status copy(const std::string& root, const std::string& path, FileReads* reads = nullptr);
  // As copy, with the first top-level pair of `key` removed and the file
  // re-encoded (two-space indent, comments and key order kept). Errors also:
  // "<path>: <parse error>".
  Status copyWithout(const std::string& root, const std::string& path, std::string_view key,
                     FileReads* reads = nullptr);
  // Stores root/rel under `name` when the file exists. Errors: any read
  // failure but a missing file.
  Status copyOptional(const std::string& root, std::string_view rel, const std::string& name,
                      FileReads* reads = nullptr);
  // The trial load: writes the files and an agent.yaml for the declaration
  // into a fresh temporary directory ("moatwarden-assemble-..."), loads it
  // over the library with the rule-language loader, and removes it on every
  // way out. Errors: the loader's list with each file written
  // "<machine>:<bundle name>", "agent %s: assembled configuration: %w", or
  // the failure to write the directory.
  Status check(const config::Agent& a) const;
  // The same verdict, proven in two parts: the files every machine with
  // the same rules shares, once per distinct content (kept across loads,
  // keyed by their digest, the library's and the agent version), and the
  // machine's own inputs (log inputs, exemption files) alone. An empty
  // library digest means the whole load above.
  Status check(const config::Agent& a, const std::string& library_digest) const;
};

// A digest of every file under the library directory (paths and bytes); ""
// when it cannot be read whole.
std::string DigestLibrary(const std::string& dir);

// The name of `path` inside a bundle: its path relative to `root`, else to
// the shipped library directory (LibraryDir(); an empty one is skipped), when that is a local
// path. Error: "%s is under neither %s nor %s: it has no name inside a bundle".
Result<std::string> bundleName(const std::string& root, const std::string& path);

// The first 16 hex digits of the SHA-256 of each path in byte order as
// "<path>\n<length>\n<bytes>".
std::string revisionOf(const std::map<std::string, std::string>& files);

}  // namespace mw::config
