// Cryptography of console accounts: password hashes (bcrypt) and time-based
// one-time codes (RFC 6238: HMAC-SHA-1, 6 digits, 30-second steps). No state
// beyond the dummy hash; nothing here touches the store or the network.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "timeutil/time.h"

namespace mw::auth {

// Shortest password accepted, in bytes.
inline constexpr int kMinPassword = 12;

// The stored hash of a new password: bcrypt "$2a$", cost 12, random salt.
// Fails for a password under 12 bytes ("a password has at least 12
// characters") or over 72 ("bcrypt: password length exceeds 72 bytes").
Result<std::string> HashPassword(std::string_view password);

// Test suites only: the bcrypt cost of later hashes (and of the dummy
// hash when it is not made yet); the service always uses 12.
void SetCostForTests(int cost);

// Whether password matches hash (a bcrypt text). A malformed hash never
// matches. Costs one bcrypt computation at the hash's cost.
bool CheckPassword(std::string_view hash, std::string_view password);

// Makes the dummy hash that sign-in compares against for names without an
// account, so both cases cost the same. Called when the console is set up;
// later calls do nothing.
void PrepareDummyHash();
// The dummy hash (made on first use when PrepareDummyHash was not called).
const std::string& DummyHash();

// 20 random bytes in base32 (RFC 4648 alphabet, no padding): 32 characters.
Result<std::string> NewTOTPSecret();

// The enrolment address for an authenticator app.
std::string TOTPURI(std::string_view secret, std::string_view account, std::string_view issuer);

struct StepMatch {
  int64_t step = 0;  // the 30-second period whose code matched
  bool ok = false;
};

// Checks code against secret at time t, trying the steps t, t-1 and t+1 in
// that order; answers the first that matches. A code that is not six bytes
// after trimming, or a secret that does not decode, is not ok.
StepMatch TOTPStep(std::string_view secret, std::string_view code, const timeutil::Time& t);

// The 6-digit HOTP code of key at counter (RFC 4226).
std::string totp(std::string_view key, uint64_t counter);

// RFC 4648 base32 with the standard alphabet, no padding; decoding takes
// upper-case text without padding and fails (nullopt-like: ok false) on
// anything else.
std::string Base32Encode(std::string_view bytes);
bool Base32Decode(std::string_view text, std::string& out);

}  // namespace mw::auth
