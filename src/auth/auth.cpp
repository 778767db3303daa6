// bcrypt through libxcrypt, HMAC-SHA-1 and random bytes through OpenSSL.
#include "auth/auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/format.h"
#include "net/url.h"
#include "text/text.h"

namespace mw::auth {
namespace {

// The cost is a power of two: 12 means 4096 rounds, and one more doubles the time of a hash.
constexpr int kCost = 12;
std::atomic<int> cost{kCost};
// bcrypt reads no more than 72 bytes, so two longer passwords with the same first 72 would share a
// hash.
constexpr size_t kBcryptMax = 72;
// A character's position is its 5-bit value: A is 0, Z is 25, 2 is 26 and 7 is 31.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

Result<std::string> bcrypt(std::string_view password) {
  if (password.size() > kBcryptMax) return Fail("bcrypt: password length exceeds 72 bytes");
  // crypt_rn reads a C string: a NUL inside would silently shorten the secret.
  if (password.find('\0') != std::string_view::npos) return Fail("a password cannot hold a NUL character");
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // With no random bytes passed in, libxcrypt draws the salt from the system's random source.
  if (crypt_gensalt_rn("$2a$", cost.load(), nullptr, 0, salt, sizeof salt) == nullptr) {
    return Fail(fmt::format("bcrypt: making a salt: {}", std::strerror(errno)));
  }
  // A string_view need not end in a NUL, which crypt_rn needs; the copy is wiped right after use.
  std::string pw(password);
  crypt_data data{};
  const char* out = crypt_rn(pw.c_str(), salt, &data, sizeof data);
  OPENSSL_cleanse(pw.data(), pw.size());
  // libxcrypt can report failure as a text starting with '*', which must not be stored as a hash.
  if (out == nullptr || out[0] == '*') return Fail("bcrypt: hashing failed");
  // The result lies inside data, so it is copied out before data is wiped.
  std::string hash(out);
  OPENSSL_cleanse(&data, sizeof data);
  return hash;
}

std::once_flag dummy_once;
std::string dummy_hash;

}  // namespace

// Checks the lower bound only; bcrypt refuses the 73rd byte and a NUL.
Result<std::string> HashPassword(std::string_view password) {
  if (password.size() < static_cast<size_t>(kMinPassword)) {
    return Fail(Sprintf("a password has at least %d characters", kMinPassword));
  }
  return bcrypt(password);
}

void SetCostForTests(int c) { cost.store(c); }

// The stored hash doubles as the setting: crypt_rn takes the method, cost and salt from its start
// and computes the whole text again for comparison.
bool CheckPassword(std::string_view hash, std::string_view password) {
  if (password.size() > kBcryptMax || password.find('\0') != std::string_view::npos) return false;
  if (hash.size() < 7 || hash[0] != '$' || hash.find('\0') != std::string_view::npos) return false;
  std::string pw(password), setting(hash);
  crypt_data data{};
  const char* out = crypt_rn(pw.c_str(), setting.c_str(), &data, sizeof data);
  OPENSSL_cleanse(pw.data(), pw.size());
  // Equal lengths are required first, as CRYPTO_memcmp reads hash.size() bytes from both sides.
  // Its time does not depend on where they differ.
  bool ok = out != nullptr && out[0] != '*' && std::strlen(out) == hash.size() &&
            CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
  OPENSSL_cleanse(&data, sizeof data);
  return ok;
}

// Threads that arrive during the first call wait in call_once until the hash is there. The 16
// random bytes become 26 characters, well under bcrypt's limit.
void PrepareDummyHash() {
  std::call_once(dummy_once, [] {
    unsigned char raw[16];
    RAND_bytes(raw, sizeof raw);  // a failure still leaves some unknown bytes
    std::string pw = Base32Encode(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
    OPENSSL_cleanse(raw, sizeof raw);
    auto h = bcrypt(pw);
    OPENSSL_cleanse(pw.data(), pw.size());
    // A hash that cannot be made still must cost a comparison: keep a
    // well-formed setting that matches nothing.
    dummy_hash = h ? *h : "$2a$12$......................................................";
  });
}

const std::string& DummyHash() {
  PrepareDummyHash();
  return dummy_hash;
}

std::string Base32Encode(std::string_view bytes) {
  std::string out;
  // Rounds 8n/5 up: 20 bytes give 32 characters, 6 bytes give 10.
  out.reserve((bytes.size() * 8 + 4) / 5);
  uint32_t buf = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    buf = (buf << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kAlphabet[(buf >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // Left-over bits are filled with zeros on the right: "f" is 01100 110, so 12 gives M, then 11000
  // is 24 and gives Y.
  if (bits > 0) out.push_back(kAlphabet[(buf << (5 - bits)) & 31]);
  return out;
}

// When a bad character is met, out may already hold some bytes; use it only after true.
bool Base32Decode(std::string_view text, std::string& out) {
  // Lengths that leave 1, 3 or 6 characters in the last group cannot come
  // from any byte string.
  size_t rest = text.size() % 8;
  if (rest == 1 || rest == 3 || rest == 6) return false;
  out.clear();
  uint32_t buf = 0;
  int bits = 0;
  for (char c : text) {
    size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos) return false;
    buf = (buf << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      out.push_back(static_cast<char>((buf >> (bits - 8)) & 0xff));
      bits -= 8;
    }
  }
  return true;
}

Result<std::string> NewTOTPSecret() {
  unsigned char raw[20];
  if (RAND_bytes(raw, sizeof raw) != 1) return Fail("crypto/rand: the random source failed");
  std::string s = Base32Encode(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
  OPENSSL_cleanse(raw, sizeof raw);
  return s;
}

std::string TOTPURI(std::string_view secret, std::string_view account, std::string_view issuer) {
  return fmt::format("otpauth://totp/{}:{}?secret={}&issuer={}&algorithm=SHA1&digits=6&period=30",
                     net::PathEscape(issuer), net::PathEscape(account), secret, net::QueryEscape(issuer));
}

// The counter is hashed as eight bytes, highest first.
std::string totp(std::string_view key, uint64_t counter) {
  unsigned char msg[8];
  for (int i = 7; i >= 0; --i) {
    msg[i] = static_cast<unsigned char>(counter & 0xff);
    counter >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), msg, sizeof msg, mac, &len);
  // The low four bits give an offset of 0 to 15, so the four bytes read end at index 18 at the
  // latest, within SHA-1's 20.
  int off = mac[len - 1] & 0x0f;
  uint32_t v = (static_cast<uint32_t>(mac[off] & 0x7f) << 24) | (static_cast<uint32_t>(mac[off + 1]) << 16) |
               (static_cast<uint32_t>(mac[off + 2]) << 8) | static_cast<uint32_t>(mac[off + 3]);
  // Leading zeros are part of the code: 81804 becomes "081804".
  return fmt::format("{:06d}", v % 1000000);
}

StepMatch TOTPStep(std::string_view secret, std::string_view code, const timeutil::Time& t) {
  code = text::TrimSpace(code);
  // Also keeps the comparison loop below within code, which it indexes up to 5.
  if (code.size() != 6) return {};
  while (!secret.empty() && secret.back() == '=') secret.remove_suffix(1);
  std::string key;
  if (!Base32Decode(text::ToUpper(secret), key)) return {};
  int64_t now = t.Unix() / 30;
  for (int64_t step : {now, now - 1, now + 1}) {
    std::string want = totp(key, static_cast<uint64_t>(step));
    // Every byte is compared, so the time taken says nothing of how much matched.
    unsigned diff = 0;
    for (size_t i = 0; i < 6; ++i) diff |= static_cast<unsigned char>(want[i] ^ code[i]);
    if (diff == 0) return {step, true};
  }
  return {};
}

}  // namespace mw::auth
