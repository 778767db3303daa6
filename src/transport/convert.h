// Sanctions across the agent link: the check of a sanction value, and the
// conversions between the wire's Sanction and the store's, which bound what
// an agent can make the controller store and keep every outbound text valid
// UTF-8. For the agent-link's own files (includes the generated messages).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "moatwarden/v1/agent.pb.h"
#include "store/records.h"

namespace mw::transport {

// Limits of what an agent's sanction may carry.
inline constexpr size_t kMaxValueBytes = 64;
inline constexpr size_t kMaxPorts = 64;
inline constexpr int kMaxEvidenceLines = 20;
inline constexpr size_t kMaxFields = 12;
inline constexpr size_t kMaxFieldName = 32;
inline constexpr size_t kMaxFieldValue = 128;
inline constexpr size_t kMaxRawLine = 1024;

// Whether a sanction value is acceptable: at most 64 bytes, an IP address
// without a zone, or an address prefix.
bool validValue(std::string_view text);

// The store's record of an agent's sanction: texts cut on character
// boundaries, ports above 65535 dropped and at most 64 kept, at most 20
// evidence lines with clipped fields.
store::Sanction fromProto(const moatwarden::v1::Sanction& s);
// The same, taking the message's texts instead of copying them.
store::Sanction fromProto(moatwarden::v1::Sanction&& s);

// The wire form of a stored sanction for another machine: the controller's
// id, the reporting machine as origin, no evidence or report details; every
// text cleaned to valid UTF-8.
moatwarden::v1::Sanction toProto(const store::Sanction& s);
// The same, filled into out (a fresh message, say one just added to a list).
void toProto(const store::Sanction& s, moatwarden::v1::Sanction* out);

// The fields of an evidence line as kept: src_port, host and target first,
// then the others in byte order; names of 1 to 32 bytes with values; at most
// 12; a target holding "://" named path; values cut to 128 bytes. Empty for
// no fields.
std::map<std::string, std::string> clipFields(const google::protobuf::Map<std::string, std::string>& fields);
// The same, moving the kept values out of fields.
std::map<std::string, std::string> clipFields(google::protobuf::Map<std::string, std::string>&& fields);

// Appends the wire bytes of toProto(s) to out, byte for byte the same, without
// building the message: the sync reply's fleet list is written this way.
void encodeSanction(const store::Sanction& s, std::string& out);
// Appends each sanction to an encoded SyncResponse as an entry of its
// `fleet` list (field 5; parsers take fields in any order).
void appendFleet(std::string& reply, const std::vector<store::Sanction>& fleet);
// The same for one sanction already encoded.
void appendFleetEntry(std::string& reply, std::string_view encoded);

// An evidence line for the wire, its texts cleaned to valid UTF-8.
void evidenceToProto(const store::EvidenceLine& in, moatwarden::v1::EvidenceLine* out);

}  // namespace mw::transport
