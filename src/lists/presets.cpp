// The catalogue of ready-made published lists the console offers.
#include <string>
#include <vector>

#include "json/writer.h"
#include "lists/lists.h"

namespace mw::lists {

namespace {

constexpr std::string_view kAggregate = "https://github.com/romainmarcoux/malicious-ip";
// Ends in a slash because file names are appended to it directly.
constexpr std::string_view kAggregateRaw = "https://raw.githubusercontent.com/romainmarcoux/malicious-ip/main/";
constexpr std::string_view kAggregateCredit =
    "Aggregated by Romain Marcoux (github.com/romainmarcoux/malicious-ip), published under the MIT licence";

}  // namespace

// Field order is the order in the JSON text, and the test expects name and description first. Only
// url and note disappear when empty; the other keys are present in every row.
void Preset::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("name", Name)
      .Field("description", Description)
      .Field("urls", URLs)
      .Field("format", Format)
      .Field("refresh", Refresh)
      .Field("attribution", Attribution)
      .FieldOmitEmpty("url", URL)
      .FieldOmitEmpty("note", Note)
      .EndObject();
}

// Builds the catalogue for one list server. The two aggregate rows do not depend on base; the rows
// after them exist only when it is given.
std::vector<Preset> PresetsAt(std::string_view base) {
  const std::string raw(kAggregateRaw);
  // Values are given by position: name, description, URLs, format, refresh, attribution, page URL,
  // note. Most are plain strings, so two swapped ones would still compile.
  std::vector<Preset> out = {
      {"malicious-ip",
       "The 40 000 addresses most reported for malicious activity in the last hour, aggregated from fifteen "
       "public blocklists (AbuseIPDB, AlienVault OTX, CINS, Emerging Threats, Talos, ISC SANS and others)",
       {raw + "full-40k.txt"},
       "lines",
       "1h",
       std::string(kAggregateCredit),
       std::string(kAggregate),
       "about 40 000 addresses; the right size for most servers"},
      {"malicious-ip-full",
       "Every malicious address the same sources report — about 550 000, the whole aggregate",
       {raw + "full-aa.txt", raw + "full-ab.txt", raw + "full-ac.txt", raw + "full-ad.txt"},
       "lines",
       "1h",
       std::string(kAggregateCredit),
       std::string(kAggregate),
       "about 550 000 addresses, eight megabytes pushed to each server every hour"},
  };
  // Without a server the remaining rows would have URLs with no host, so the catalogue ends here
  // with two rows.
  if (base.empty()) return out;
  const std::string server(base);
  out.push_back({"aws-ireland-scanners",
                 "AWS Ireland unsolicited scanners (AS16509): the Amazon prefixes from which unsolicited security "
                 "scans reach servers running Moatwarden — hundreds of thousands of addresses a week, no "
                 "identifying header or agent, from Amazon's Irish region and its neighbours",
                 {server + "/aws-ireland-scanners.txt"},
                 "lines",
                 "6h",
                 "Moatwarden: built from what servers running Moatwarden convicted over the last thirty days, "
                 "rebuilt daily",
                 server + "/",
                 "about a hundred prefixes, a third of the AS's IPv4 space — blocks every AWS service in those "
                 "ranges"});
  // Rows keep the order in which they are added, and the test reads them by index: this one is the
  // fourth.
  out.push_back({"baidu",
                 "Baidu: its crawler, and the JavaScript renderer behind it that loads refused pages under "
                 "ordinary browser user agents and counts as a visit in analytics — every network of Baidu "
                 "(AS55967, AS38365) and the crawl ranges it runs inside Chinese carriers' space, named by its "
                 "reverse DNS",
                 {server + "/baidu.txt"},
                 "lines",
                 "24h",
                 "Moatwarden: built from the prefixes Baidu's networks announce (RIPEstat, RIPE NCC) and the "
                 "ranges Baidu's reverse DNS names, rebuilt daily",
                 server + "/",
                 "about sixty prefixes, some 390 000 addresses — ends Baidu's indexing, and blocks Baidu Cloud "
                 "too"});
  return out;
}

const std::vector<Preset>& Presets() {
  // Built on the first call from the base fixed at build time, then shared. The reference stays
  // valid for later callers, and the language makes concurrent first calls wait for one
  // initialisation.
  static const std::vector<Preset> rows = PresetsAt(MOAT_LISTS_BASE);
  return rows;
}

}  // namespace mw::lists
