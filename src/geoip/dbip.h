// The controller's own copies of the free monthly DB-IP "lite" databases
// (country, ASN, city): fetched when a new month's file is due, validated
// with the reader before they replace the held file, and loaded into the
// geo resolver.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "agent/geoip/resolver.h"
#include "base/error.h"
#include "http/client.h"
#include "json/writer.h"
#include "log/log.h"
#include "timeutil/time.h"

namespace mw::geoip {

// The answer of one HTTP GET: its status and a reader of its body. The body
// is released (closed) when the response is destroyed.
struct FetchResponse {
  int status = 0;
  // Reads up to n bytes into buf; 0 at the end of the body.
  std::function<Result<size_t>(char* buf, size_t n)> read;
};

// Sends a GET for url, abandoning it when stop is requested; a transport
// failure is an error, any HTTP status an answer.
using Fetch = std::function<Result<FetchResponse>(const std::string& url, std::stop_token stop)>;

// A GET through the project's HTTP client (kept alive by the fetch).
// The body is streamed, and a stop request abandons the transfer.
Fetch FetchWith(std::shared_ptr<const http::Client> client);

// The fetch used when DBIP has no Client: a fresh client with this overall
// time-out per download.
Fetch DefaultFetch(std::chrono::seconds timeout);

// One row of the console's list of editions.
struct Edition {
  std::string Key;  // "country", "asn" or "city"
  std::string Name;
  std::string Gives;
  std::string URL;  // this kind's download URL for the current month
  bool Held = false;
  int64_t Bytes = 0;
  std::string Month;  // the month marker as stored ("" when none)
  friend bool operator==(const Edition&, const Edition&) = default;

  // {"key":…,"name":…,"gives":…,"url":…,"held":…,"bytes":…,"month":…},
  // bytes left out when 0 and month when empty.
  void WriteJSON(json::Writer& w) const;
};

// The month of the held ASN file and when that file was written.
struct HeldStatus {
  std::string month;  // "" when the marker cannot be read
  timeutil::Time modified;  // the zero time when the file is missing
};

// What the console uses of the download.
class Downloads {
 public:
  virtual ~Downloads() = default;
  virtual std::vector<Edition> Editions() const = 0;
  virtual mw::Status Refresh(std::stop_token stop) = 0;
  virtual HeldStatus Status() const = 0;
};

// The publisher's download address; a kind's file is at
// /free/dbip-KIND-lite-YYYY-MM.mmdb.gz below it.
inline constexpr std::string_view kDBIPBase = "https://download.db-ip.com";
// Caps on one download: compressed bytes read, decompressed bytes written.
inline constexpr uint64_t kMaxCompressed = uint64_t{256} << 20;
inline constexpr uint64_t kMaxDecompressed = uint64_t{512} << 20;

class DBIP : public Downloads {
 public:
  std::string Dir;  // where the files are held (created 0755 when missing)
  agent::geoip::Resolver* Resolver = nullptr;  // where held files are loaded; must outlive this
  log::Logger Log;
  Fetch Client;                   // unset: DefaultFetch with a 180-second time-out
  std::function<void()> OnChange;  // after a pass that fetched something and loaded it
  std::function<bool()> City;      // whether the city database is wanted (unset: not)
  std::function<bool()> On;        // whether Run's daily passes fetch (unset: they do)
  std::function<timeutil::Time()> Now;  // the clock; the system's when unset (for tests)

  // Loads the held country and ASN files (and the city file when wanted
  // and held) into the resolver; with neither file held, changes nothing.
  mw::Status LoadExisting();
  // Runs a refresh pass at once and then every 24 hours while On allows,
  // until stop is requested. Pass errors are logged.
  void Run(std::stop_token stop);
  // One refresh pass now, whatever On says: downloads each kind whose month
  // marker is not the current month, loads the result, and returns the first
  // download error. Passes never overlap; a second caller waits.
  mw::Status Refresh(std::stop_token stop) override;
  // The three editions, country, asn, city, with their state on disk.
  std::vector<Edition> Editions() const override;
  HeldStatus Status() const override;
  // Whether the city file exists, and its size.
  std::pair<bool, int64_t> CityHeld() const;
  // The country and ASN file paths in Dir, held or not.
  std::pair<std::string, std::string> Paths() const;

 private:
  std::string path(std::string_view kind) const;
  std::string cityPath() const { return path("city"); }
  std::string month() const;
  std::string url(std::string_view kind, std::string_view month) const;
  mw::Status pass(std::stop_token stop);
  mw::Status download(std::string_view kind, std::string_view month, const std::string& path,
                      std::stop_token stop);

  std::mutex passMu_;  // held for a whole pass: passes share the temporary files
};


}  // namespace mw::geoip
