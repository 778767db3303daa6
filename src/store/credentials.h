// Secrets handed out by the controller (agent credentials, join tokens, API
// tokens, session ids): a random value shown once, and only its hash kept.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace mw::store {

// A new credential: plain is 32 random bytes in unpadded URL-safe base64
// (43 characters), hash is hashOf(plain).
struct Credential {
  std::string plain;
  std::string hash;
};
// Fails only when the system's random source does.
Result<Credential> secret();

// SHA-256 of the text's bytes as 64 lower-case hexadecimal digits.
std::string hashOf(std::string_view text);

// Whether two stored or computed hashes are equal, in time that does not
// depend on where they differ.
bool SameHash(std::string_view a, std::string_view b);

// Unpadded URL-safe base64 ("A-Za-z0-9-_", no "=").
std::string EncodeRawURL(std::span<const uint8_t> bytes);
// The bytes of an unpadded URL-safe base64 text; none when the text is not
// that (padding, other characters, a dangling final character). Line ends
// are skipped and unused final bits ignored, as Go's decoder does.
std::optional<std::vector<uint8_t>> DecodeRawURL(std::string_view text);

// n bytes from the system's cryptographic random source.
Result<std::vector<uint8_t>> RandomBytes(size_t n);

}  // namespace mw::store
