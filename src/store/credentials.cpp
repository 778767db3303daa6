// Credentials and the named signing keys kept in meta.
#include "store/credentials.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "base/format.h"
#include "store/store.h"

namespace mw::store {
namespace {

// A character's index here is its six-bit value, so the order must agree with the ranges in Sextet
// or encoded text would decode to other bytes.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Returns -1 for anything outside the alphabet, "=" included, which is how DecodeRawURL comes to
// refuse padding.
int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

constexpr size_t kKeyBytes = 32;

}  // namespace

std::string EncodeRawURL(std::span<const uint8_t> b) {
  std::string out;
  // The exact length rounded up without padding: 32 bytes give (128 + 2) / 3 = 43.
  out.reserve((b.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left over needs two characters and two bytes need three; the missing low bits are
  // zero.
  size_t rest = b.size() - i;
  if (rest == 1) {
    uint32_t v = b[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = (b[i] << 16) | (b[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::vector<uint8_t>> DecodeRawURL(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  // acc holds only the bits not yet written out, at most 12 at a time, so it cannot overflow
  // however long the text is. For "Zg" the values 25 and 32 make 1632; shifting off the 4 spare
  // bits gives 102, the letter f.
  uint32_t acc = 0;
  int bits = 0;
  size_t n = 0;
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;  // skipped, as Go's decoder does
    ++n;
    int v = Sextet(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // A single character beyond full groups of four carries six bits, too few for a byte. n leaves
  // out line ends, so they don't disturb this test.
  if (n % 4 == 1) return std::nullopt;
  return out;
}

Result<std::vector<uint8_t>> RandomBytes(size_t n) {
  std::vector<uint8_t> b(n);
  if (RAND_bytes(b.data(), static_cast<int>(n)) != 1) {
    // The error queue may be empty, in which case buf keeps its default text.
    unsigned long code = ERR_get_error();
    char buf[256] = "unknown error";
    if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
    return Fail(Sprintf("random source: %s", buf));
  }
  return b;
}

Result<Credential> secret() {
  auto b = RandomBytes(32);
  if (!b) return Fail(std::move(b.error()));
  Credential c;
  c.plain = EncodeRawURL(*b);
  // The raw bytes are wiped before the vector frees its memory; the encoded copy lives on in
  // plain.
  OPENSSL_cleanse(b->data(), b->size());
  c.hash = hashOf(c.plain);
  return c;
}

std::string hashOf(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * SHA256_DIGEST_LENGTH, '0');
  for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    // The high half of the byte comes first: 0xba becomes "ba".
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  return out;
}

bool SameHash(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same count from both sides, so unequal lengths must be turned away
  // first.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<std::vector<uint8_t>> Store::SigningKey(std::string_view name) {
  const std::string key = "key:" + std::string(name);
  // A missing row is an empty optional, not an error, which lets the code below choose between
  // inserting and updating.
  auto read = [&]() -> Result<std::optional<std::string>> {
    std::string v;
    auto s = db_->QueryRow("SELECT value FROM meta WHERE key = ?", {key}, v);
    if (!s) {
      if (s.error().Is(sql::kNoRows)) return std::optional<std::string>();
      return Fail(std::move(s.error()));
    }
    return std::optional<std::string>(std::move(v));
  };
  // Absent, empty, undecodable and wrong-sized values are all treated alike, as no key.
  auto usable = [](const std::optional<std::string>& v) -> std::optional<std::vector<uint8_t>> {
    if (!v || v->empty()) return std::nullopt;
    auto b = DecodeRawURL(*v);
    if (!b || b->size() != kKeyBytes) return std::nullopt;
    return b;
  };

  // A failed read is not returned here: the insert below leaves an existing row alone, and the
  // second read decides the result.
  auto stored = read();
  if (stored) {
    if (auto b = usable(*stored)) return *b;
  }
  auto fresh = RandomBytes(kKeyBytes);
  if (!fresh) return Fail(std::move(fresh.error()));
  std::string text = EncodeRawURL(*fresh);
  // Only an absent or unusable value is replaced; a key another caller made
  // meanwhile wins, so two first uses end with one key.
  Result<sql::Written> w =
      (stored && stored->has_value())
          ? db_->Exec("UPDATE meta SET value = ? WHERE key = ? AND value = ?",
                      {text, key, **stored})
          : db_->Exec("INSERT OR IGNORE INTO meta (key, value) VALUES (?, ?)", {key, text});
  if (!w) return Fail(std::move(w.error()));
  // The write may have changed nothing, because a row already existed or the old value no longer
  // matched, so the key returned is the stored one and not fresh.
  auto again = read();
  if (!again) return Fail(std::move(again.error()));
  if (auto b = usable(*again)) return *b;
  return Fail(Sprintf("signing key %s: the stored value is not a 32-byte key", name));
}

}  // namespace mw::store
