// Exemption sources: the catalogue (31 shipped publishers, then the
// operator's custom sources), the generated file exemptions.d/source-<name>.yaml
// of each, and the runner that refreshes them and reloads the tree.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/sources.h"
#include "log/log.h"
#include "net/addr.h"
#include "sources/fetch.h"
#include "timeutil/duration.h"
#include "timeutil/time.h"

namespace mw::config {
struct Controller;
}
namespace mw::store {
class Store;
}

namespace mw::sources {

using config::Source;

// The 31 shipped sources in catalogue order; their names are
// config::ShippedSourceNames().
const std::vector<Source>& Shipped();
// The whole catalogue of the settings: the shipped sources, then the custom
// ones (config::Controller::SourceCatalogue).
std::vector<Source> Catalogue(const config::Controller& c);

// What one refresh produced.
struct RefreshResult {
  std::string Name;
  int64_t Entries = 0;  // prefixes written, or AS numbers of an "asn" source
  bool Changed = false;  // the file was written
  std::string Hash;      // 16 hex digits of the SHA-256 of the fresh text
  timeutil::Time At;
};

// The file text of a fetched or fixed source, and of an "asn" source.
std::string render(const Source& s, const std::vector<net::Prefix>& prefixes, const timeutil::Time& now);
std::string renderASNs(const Source& s, const timeutil::Time& now);
// The text without its "# refreshed " line, for comparing two renderings.
std::string stripStamp(std::string_view text);
// The SHA-256 of text in lower-case hex, and its first 16 digits (8 bytes).
std::string sha256Hex(std::string_view text);
std::string shortHash(std::string_view text);
// The path of the source's file under root.
std::string sourcePath(const std::string& root, std::string_view name);

// The fresh text of a source and its entry count: fixed ranges, then each
// URL fetched and parsed, checked by sane; an "asn" source fetches nothing.
// Errors: "source %s: preset range %q: %w", "source %s: fetching %s: %w",
// "source %s: %s: %w", "source %s: %w". fetch absent: DefaultFetcher.
struct Rendered {
  std::string text;
  int64_t entries = 0;
};
Result<Rendered> renderSource(std::stop_token stop, const Source& s, const Fetcher& fetch, const timeutil::Time& now);

// Writes text to the source's file unless the file already holds the same
// apart from its refreshed line (Changed false, nothing written); else under
// a ".next" name renamed over it. Errors are the system's, naming the path.
Result<RefreshResult> writeSource(const std::string& root, const Source& s, std::string_view text, int64_t entries,
                                  const timeutil::Time& now);

// renderSource then writeSource.
Result<RefreshResult> Refresh(std::stop_token stop, const std::string& root, const Source& s, const Fetcher& fetch,
                              const timeutil::Time& now);

// Keeps the enabled sources' files current, one refresh at a time. Fields
// are set before the first call; thread-safe after.
class Runner {
 public:
  std::string Root;  // the configuration directory
  store::Store* Store = nullptr;
  // Loads the tree again and puts it in service; called with ConfigMu held.
  std::function<Status()> Reload;
  // The configuration lock, held over each file write, its reload and its
  // revert; taken after the runner's own lock, never before it. None: no
  // lock is taken.
  std::mutex* ConfigMu = nullptr;
  Fetcher Fetch;  // absent: DefaultFetcher
  log::Logger Log;
  // The custom sources of the configuration in force.
  std::function<std::vector<Source>()> Extra;
  // The clock; the system's when absent.
  std::function<timeutil::Time()> Now;

  // Refreshes the named source (custom ones first, then the shipped): writes
  // its file when the text changed and reloads the tree. A tree that no
  // longer loads gets the previous file back (a new one is removed), and
  // that text is not written again until the publication changes. Records
  // the outcome in the store. Errors: "no source named %q" (nothing
  // recorded), the refresh's, "source %s: written, but the tree no longer
  // loads: %w".
  Result<RefreshResult> Refresh(std::stop_token stop, std::string_view name);
  // One pass of the loop: each name, in order, refreshed when due. An
  // interval of 0 refreshes nothing.
  void Pass(std::stop_token stop, const std::vector<std::string>& names, timeutil::Duration interval);
  // Whether the source is due: never refreshed (or the store unreadable),
  // or last refreshed at least interval ago.
  bool due(std::string_view name, timeutil::Duration interval);

 private:
  timeutil::Time now() const { return Now ? Now() : timeutil::Time::Now(); }
  // A text the loader refused, kept until the publication changes.
  struct Refusal {
    std::string stripped;
    std::string error;
  };
  std::mutex mu_;                            // one refresh at a time
  std::map<std::string, Refusal> refused_;  // by source name; guarded by mu_
};

}  // namespace mw::sources
