// The console's fleet operations that other parts of the console call as
// well (the public unblock page among them): the lift core's answer, the
// values a covering ban may stand under, the console's exemption file and
// its request body. The handlers and the lift core are methods of Server.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/reader.h"
#include "json/writer.h"

namespace mw::store {
struct Agent;
}
namespace mw::config {
struct Fleet;
}

namespace mw::api {

// What the lift core did: the machines a lift was written on, each once in
// the order met, the enclosing networks lifted because they cover the value,
// and, for a person, what was not done.
struct liftOut {
  std::string value;
  std::vector<std::string> agents;
  std::vector<std::string> covering;  // left out when empty
  std::string note;                   // left out when empty
  void WriteJSON(json::Writer& w) const;
};

// The lift core's refusal when every machine it would lift on keeps lifting
// to the administrator; callers tell it by Is.
extern const ErrorKind errLiftReserved;

// The value itself, then its enclosing /24 and /16 (IPv4, an IPv4-mapped
// address counting as IPv4) or /64, /56 and /48 (IPv6) that are shorter
// than it, each as masked network and length. A value that is no prefix
// ("10.1.2.3") yields only itself.
std::vector<std::string> coveringValues(std::string_view value);

// The console's own exemption file at the top of the configuration tree.
inline constexpr std::string_view kExemptionsFile = "exemptions-cli.yaml";

// Appends text to the file at path, creating it with mode 0644; the open,
// write or close error.
Status appendFile(const std::string& path, std::string_view text);

// The body of POST /v1/exemptions; the public page's approvals read IP, For
// and Note.
struct exemptIn {
  static constexpr std::string_view kJSONName = "api.exemptIn";
  std::string IP, Range, ASN, Country, For, Note;
  bool Lift = false;
  bool WithdrawReport = false;
  std::string Agent;
  void DecodeJSON(json::Fields& f);
};

// One exemption as the console shows it.
struct exemptionOut {
  std::string ip, range, asn, country, until, note, file;
  std::string source;  // "fleet", "cli", "source:<name>" or "machine"
  std::string agent;
  bool removable = false;
  void WriteJSON(json::Writer& w) const;
};

// The bytes of an exemption list without every item whose ip, range, asn or
// country equals value exactly, and how many went; the bytes unchanged when
// none did (or the document is empty or no sequence). Errors: the YAML
// reader's and writer's.
struct removedEntries {
  std::string data;
  int removed = 0;
};
Result<removedEntries> removeListEntry(std::string_view data, std::string_view value);

// The first entry of an exception list that names no enrolled machine (the
// revoked count) and no group any declaration carries or lies under, as
// the ban route answers it; success when every entry names something.
Status validExcept(const std::vector<std::string>& except, const std::vector<store::Agent>& enrolled,
                   const config::Fleet* fleet);

}  // namespace mw::api
