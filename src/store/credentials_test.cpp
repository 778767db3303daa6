/*
 * Checks the credential helpers and the signing keys built on them. The first tests call the
 * encoding and hash functions directly, comparing them with fixed values and with each other. The
 * signing key tests open a store and look at the same key from two sides, through SigningKey and
 * as the text in its meta row. They cover reuse, reopening, replacement of unusable values and
 * simultaneous first calls.
 */
#include "store/credentials.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "store/store_testing.h"

namespace mw::store {
namespace {

TEST(CredentialTest, SecretsAreUrlSafeAndHashed) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto c = secret();
    ASSERT_TRUE(c);
    // 32 bytes are ten groups of three, giving 40 characters, and two bytes over, giving 3 more.
    ASSERT_EQ(c->plain.size(), 43u);
    EXPECT_EQ(c->plain.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << c->plain;
    ASSERT_EQ(c->hash.size(), 64u);
    EXPECT_EQ(c->hash.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(c->hash, hashOf(c->plain));
    // The hash is of the text, which decodes back to 32 bytes.
    auto raw = DecodeRawURL(c->plain);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->size(), 32u);
    seen.insert(c->plain);
  }
  // The set drops duplicates, so a repeated secret would leave fewer than 200.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(CredentialTest, HashOf) {
  EXPECT_EQ(hashOf(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hashOf("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(SameHash(hashOf("x"), hashOf("x")));
  EXPECT_FALSE(SameHash(hashOf("x"), hashOf("y")));
  // Dropping the first digit leaves 63 characters, which exercises the length check before the
  // comparison.
  EXPECT_FALSE(SameHash(hashOf("x"), hashOf("x").substr(1)));
  EXPECT_FALSE(SameHash("", hashOf("x")));
}

TEST(CredentialTest, RawUrlBase64) {
  // The lengths cover every remainder modulo three. The bytes fb ff split into 62, 63 and 60,
  // reaching both characters that differ from standard base64. The zero bytes need an explicit
  // length, as a plain literal would end at the first one.
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "-_8"},
      {std::string("\0\0\0", 3), "AAAA"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> b(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(EncodeRawURL(b), c.text);
    auto back = DecodeRawURL(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, b) << c.text;
  }
  // Padding, one character too many (lengths 1 and 5), the standard alphabet's "+" and "/", and a
  // space are each refused.
  for (const char* bad : {"Zg==", "Z", "Zm9vY", "Zm9v+", "ab/c", "a b"}) {
    EXPECT_FALSE(DecodeRawURL(bad)) << bad;
  }
  // Line ends are skipped, as Go's decoder skips them.
  EXPECT_EQ(DecodeRawURL("Zm9v\r\nYmFy"), (std::vector<uint8_t>{'f', 'o', 'o', 'b', 'a', 'r'}));
}

using SigningKeyTest = testing::TempDirTest;

TEST_F(SigningKeyTest, MadeOnceAndKept) {
  Store& s = OpenStore();
  auto a = s.SigningKey("unsubscribe");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->size(), 32u);
  auto b = s.SigningKey("unsubscribe");
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);
  auto stored = s.Meta("key:unsubscribe");
  ASSERT_TRUE(stored);
  // The row holds the encoded text, 43 characters for 32 bytes, not the raw key.
  EXPECT_EQ(stored->size(), 43u);
  EXPECT_EQ(DecodeRawURL(*stored), *a);
  auto other = s.SigningKey("other");
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *a);

  // Kept across a restart.
  ASSERT_TRUE(s.Close());
  Store& again = OpenStore();
  auto c = again.SigningKey("unsubscribe");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, *a);
}

TEST_F(SigningKeyTest, UnusableValuesAreReplaced) {
  Store& s = OpenStore();
  // These encode to 42 and 44 characters of valid base64, so only the check on the decoded size
  // can refuse them.
  std::vector<uint8_t> b31(31, 7), b33(33, 7);
  for (const std::string& bad : {EncodeRawURL(b31), EncodeRawURL(b33), std::string(""),
                                 std::string("not base64!"), std::string("Zg==")}) {
    ASSERT_TRUE(s.SetMeta("key:unsubscribe", bad));
    auto k = s.SigningKey("unsubscribe");
    ASSERT_TRUE(k) << bad;
    EXPECT_EQ(k->size(), 32u) << bad;
    // Returning a good key is not enough: the bad row must be overwritten too, or the next call
    // would make another key.
    auto stored = s.Meta("key:unsubscribe");
    ASSERT_TRUE(stored);
    EXPECT_EQ(DecodeRawURL(*stored), *k) << bad;
  }
}

TEST_F(SigningKeyTest, FirstUsesAtOnceAgree) {
  Store& s = OpenStore();
  constexpr int kThreads = 8;
  // Sized before the threads start, so each one writes its own element without a lock and nothing
  // is reallocated.
  std::vector<std::vector<uint8_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto k = s.SigningKey("race");
      // A failed call leaves its element empty, which the size check after the joins reports.
      if (k) got[i] = *k;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(got[i].size(), 32u);
    EXPECT_EQ(got[i], got[0]) << i;
  }
}

}  // namespace
}  // namespace mw::store
