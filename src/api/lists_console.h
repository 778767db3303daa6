// The records of the lists and exemption-sources console: a list's view,
// an offenders list's parts, the catalogue's rows, the body of a list write
// and the helpers the views, writes and previews share.
//
// The console Server answers with them (server.h, lists_views.cpp,
// lists_writes.cpp, lists_preview.cpp, sources_console.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/access.h"
#include "api/list_match.h"
#include "config/list.h"
#include "json/value.h"
#include "store/fleet.h"
#include "timeutil/time.h"

namespace mw::config {
struct Fleet;
}
namespace mw::json {
class Writer;
class Fields;
}  // namespace mw::json

namespace mw::api {

// What the view of a list shows of the list file itself: the same until the
// next reload, so the lists view makes it once per configuration in force.
struct listFile {
  std::string Name, Description, Kind, What;
  uint32_t ASN = 0;
  std::string Country;
  std::vector<std::string> Prefixes;
  std::optional<config::Offenders> Offenders;
  std::optional<scopeOut> Block, Allow;
  std::string Duration;
  bool url = false;  // the published-list keys are written
  std::vector<std::string> URLs;
  std::string Format, Refresh, Attribution, Preset;
  std::string Created, By, File;
};

// The view of one list file: what it says, with the lists engine's state.
struct listOut {
  std::shared_ptr<const listFile> file;  // never null
  timeutil::Time FetchedAt, ChangedAt;
  int64_t Entries = 0, Orders = 0;
  std::string Error;
  bool Pending = false;
  timeutil::Time At;
  void WriteJSON(json::Writer& w) const;
};

// One prefix an offenders list blocks or blocked.
struct partOut {
  std::string Prefix;
  uint32_t ASN = 0;
  std::string ASName;
  timeutil::Time Since, Until;
  int64_t Attackers = 0;
  double Share = 0;
  timeutil::Time ReportedAt;
  void WriteJSON(json::Writer& w) const;
};
std::vector<partOut> partsOut(const std::vector<store::ListPart>& parts);

// An offenders list's criteria as the console reads and writes them.
struct offendersJSON {
  config::Offenders v;
  static constexpr std::string_view kJSONName = "api.offendersJSON";
  void WriteJSON(json::Writer& w) const;
  void DecodeJSON(json::Fields& f);
};

// The body of a list write and of a preview; absent keys differ from
// empty ones.
struct listIn {
  static constexpr std::string_view kJSONName = "api.listIn";
  json::Optional<std::string> name, description;
  json::Optional<uint32_t> asn;
  json::Optional<std::string> country;
  json::Optional<std::vector<std::string>> prefixes;
  json::Optional<std::string> url;
  json::Optional<std::vector<std::string>> urls;
  json::Optional<std::string> format, refresh, attribution, preset;
  json::Optional<scopeOut> block, exempt, allow;
  json::Optional<std::string> duration;
  json::Optional<offendersJSON> offenders;
  void DecodeJSON(json::Fields& f);
};

// The configuration scope of a scope body: absent or null, the empty scope
// (nowhere); group names trimmed of blanks and slashes, empty ones dropped.
config::Scope scope(const json::Optional<scopeOut>& body);

// The caller's machines: an owner's machine resources in stored order, or
// one empty name when it has none, so that name tests match nothing.
std::vector<std::string> callerMachines(const principal& p);

// The view's scopes reduced for an owner: agents and except keep only the
// caller's machines.
void redactScopes(listOut& v, const principal& p);
// The same reduction on a list record (an owner's dry run).
config::List redactedList(const config::List& l, const principal& p);

// Whether the list's block or exempt scope covers one of machines.
bool listCoversAny(const config::List& l, const std::vector<std::string>& machines, const config::Fleet& f);

// "fleet"; else the machines, then "pack:" and "group:" names, joined by
// ","; else "nowhere".
std::string scopeWord(const config::Scope& s);

// Each entry trimmed, empty ones dropped, prefixes canonical with host bits
// cleared; anything else kept as typed.
std::vector<std::string> cleanPrefixes(const std::vector<std::string>& in);

// The name a published list gets from its URL: host (and port), "-", the
// path's last element without its extension, lower case, runs outside a-z
// and 0-9 made one "-"; empty when the URL does not parse.
std::string nameFromURL(std::string_view url);

// A percentage rounded to two decimals, halves away from zero.
double round2(double v);

}  // namespace mw::api
