/*
 * Checks password hashing and one-time codes against fixed rules and published vectors. Hashes are
 * made at the real cost of 12 and fed back to CheckPassword, so both directions are tested
 * together. The code tests first pin down totp and base32, then use those two to build the inputs
 * for TOTPStep. Expected error texts are compared word for word, so a changed message fails here.
 */
#include "auth/auth.h"

#include <gtest/gtest.h>

#include "text/text.h"

namespace mw::auth {
namespace {

using timeutil::Time;

// Lengths are tested at both edges, 11 and 12, 72 and 73, counted in bytes. The NUL case passes
// its length of 14, without which the string would end at the NUL.
TEST(HashPasswordTest, LengthRules) {
  struct Case {
    std::string password;
    std::string error;  // "" when accepted
  } cases[] = {
      {std::string(11, 'a'), "a password has at least 12 characters"},
      {std::string(12, 'a'), ""},
      {"éééééé", ""},  // six 2-byte characters are 12 bytes
      {std::string(72, 'x'), ""},
      {std::string(73, 'x'), "bcrypt: password length exceeds 72 bytes"},
      {std::string("abcdefghijkl\0x", 14), "a password cannot hold a NUL character"},
  };
  for (const auto& c : cases) {
    auto h = HashPassword(c.password);
    if (c.error.empty()) {
      ASSERT_TRUE(h.has_value()) << c.password << ": " << h.error().message();
      EXPECT_EQ(h->substr(0, 7), "$2a$12$");
      EXPECT_TRUE(CheckPassword(*h, c.password));
      // For the 72-byte password the added character makes 73, so the length check refuses it
      // before any hashing.
      EXPECT_FALSE(CheckPassword(*h, c.password + "!"));
    } else {
      ASSERT_FALSE(h.has_value()) << c.password;
      EXPECT_EQ(h.error().message(), c.error);
    }
  }
}

TEST(HashPasswordTest, NULNeverVerifies) {
  auto h = HashPassword("abcdefghijkl");
  ASSERT_TRUE(h.has_value());
  // bcrypt would stop at the NUL and see "abcdefghijkl".
  EXPECT_FALSE(CheckPassword(*h, std::string("abcdefghijkl\0x", 14)));
}

// The plain-text case equals the password itself, so a mere text comparison would accept it.
// "$2a$12$" passes the length and '$' checks and has to fail in crypt_rn.
TEST(HashPasswordTest, MalformedHashesNeverMatch) {
  for (std::string_view hash : {"", "x", "$2a$12$", "plain-text-password!", "*0"}) {
    EXPECT_FALSE(CheckPassword(hash, "plain-text-password!")) << hash;
  }
  EXPECT_FALSE(CheckPassword(DummyHash(), ""));
  EXPECT_EQ(DummyHash().substr(0, 7), "$2a$12$");
  // The same object comes back, as the hash is made once.
  EXPECT_EQ(&DummyHash(), &DummyHash());
}

// Time 59 is in step 59 / 30 = 1. Three of the codes start with 0 and would be too short without
// padding.
TEST(TOTPTest, RFC6238Vectors) {
  const std::string key = "12345678901234567890";
  struct Case {
    int64_t unix;
    const char* code;
  } cases[] = {{59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
               {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"}};
  for (const auto& c : cases) EXPECT_EQ(totp(key, static_cast<uint64_t>(c.unix / 30)), c.code) << c.unix;
}

TEST(TOTPTest, SecretShapeAndBase32) {
  auto s = NewTOTPSecret();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->size(), 32u);
  EXPECT_EQ(s->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  std::string raw;
  ASSERT_TRUE(Base32Decode(*s, raw));
  EXPECT_EQ(raw.size(), 20u);
  EXPECT_EQ(Base32Encode(raw), *s);
  EXPECT_EQ(Base32Encode("foobar"), "MZXW6YTBOI");  // RFC 4648 vector, unpadded
  // The first three have impossible lengths; the others have valid lengths but hold a 0 or
  // lower-case letters.
  for (std::string_view bad : {"A", "ABC", "ABCDEF", "MZXW6YTB0I", "mzxw"}) {
    EXPECT_FALSE(Base32Decode(bad, raw)) << bad;
  }
}

TEST(TOTPTest, StepWindowAndInputs) {
  const std::string key = "12345678901234567890";
  const std::string secret = Base32Encode(key);  // GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ
  const Time t = Time::Unix(1111111111);
  // The division gives 37037037, a step that began one second before t.
  const int64_t now = 1111111111 / 30;
  auto code = [&](int64_t step) { return totp(key, static_cast<uint64_t>(step)); };
  struct Case {
    std::string secret, code;
    bool ok;
    int64_t step;
  } cases[] = {
      {secret, code(now), true, now},
      {secret, code(now - 1), true, now - 1},
      {secret, code(now + 1), true, now + 1},
      {secret, code(now - 2), false, 0},
      {secret, "  " + code(now) + "\n", true, now},
      {secret, code(now).substr(0, 3) + " " + code(now).substr(3), false, 0},
      {text::ToLower(secret), code(now), true, now},
      {secret + "====", code(now), true, now},
      {"not base32!", code(now), false, 0},
      {secret, "12345", false, 0},
  };
  // A failed match must also leave step at 0, its default.
  for (const auto& c : cases) {
    StepMatch m = TOTPStep(c.secret, c.code, t);
    EXPECT_EQ(m.ok, c.ok) << c.secret << " " << c.code;
    EXPECT_EQ(m.step, c.step) << c.secret << " " << c.code;
  }
}

// A space is %20 in the path but + in the query.
TEST(TOTPTest, URIEscapesLabelAndQueryApart) {
  EXPECT_EQ(TOTPURI("ABC", "ann smith", "Moat warden"),
            "otpauth://totp/Moat%20warden:ann%20smith?secret=ABC&issuer=Moat+warden&algorithm=SHA1&digits=6&period=30");
  EXPECT_EQ(TOTPURI("ABC", "ann", "Moatwarden"),
            "otpauth://totp/Moatwarden:ann?secret=ABC&issuer=Moatwarden&algorithm=SHA1&digits=6&period=30");
}

}  // namespace
}  // namespace mw::auth
