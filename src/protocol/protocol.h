// Helpers around the agent-link messages (moatwarden/v1/agent.proto, whose
// generated classes live in "moatwarden/v1/agent.pb.h"): the stored form of
// an agent's enforcement summary, and the UTF-8 care that proto3 strings
// need. This header stays free of protobuf's own headers.
#pragma once

#include <string>
#include <string_view>

namespace moatwarden::v1 {
class Enforcement;
}

namespace mw::log {
class Logger;
}

namespace mw::protocol {

// The largest agent-link request body: 32 MiB.
inline constexpr size_t kMaxBody = size_t{32} << 20;

// The summary in protobuf's standard JSON mapping on one line: lower camel
// case names, fields at zero included (addresses as []), 64-bit integers as
// quoted decimals. Empty when the encoding fails.
std::string EnforcementJSON(const moatwarden::v1::Enforcement& e);

// The longest prefix of text of at most n bytes that ends on a whole
// character. A byte that starts no valid sequence counts as one character.
std::string_view Utf8Cut(std::string_view text, size_t n);

// Whether text is valid UTF-8 as proto3 and Go require.
bool Utf8Valid(std::string_view text);

// text with every invalid byte replaced by U+FFFD, each as Go's
// utf8.DecodeRuneInString reports it; text itself when it is valid.
std::string Utf8Clean(std::string_view text);

// Cleans s in place; copies only when it holds an invalid sequence.
void Utf8CleanInPlace(std::string& s);

// Sends protobuf's own log lines (it complains on standard error about
// invalid UTF-8, say) to the logger at debug level, for the whole process.
void RouteLibraryLogs(const log::Logger& logger);

}  // namespace mw::protocol
