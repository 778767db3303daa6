// Differential test against Go itself (tools/netoracle): addresses,
// prefixes, host:port, URLs, query strings and escaping, on hand-picked and
// generated inputs. Skipped when no Go toolchain is installed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "testing/go_oracle.h"
#include "net/addr.h"
#include "net/url.h"

namespace mw::net {
namespace {

// Puts thousands of short questions to this library and to a Go program and compares the two
// answers as plain text. Each question is an operation name with one argument; Ours turns it into
// a single answer string, while AskGo receives the same list. Answers are matched by position, so
// both sides must keep the order of the list. A mismatch is a failure unless KnownStricter accepts
// it.
struct Question {
  std::string op;
  std::string arg;
};

// Go's answers, or an empty list when Go cannot be run.
std::string Ours(const Question& q) {
  // Answers are compared byte for byte, so separators and error wording count as much as the
  // parsed values.
  const std::string& a = q.arg;
  if (q.op == "parseaddr") {
    auto r = ParseAddr(a);
    return r ? "ok " + r->String() : "err " + r.error().message();
  }
  if (q.op == "parseprefix") {
    auto r = ParsePrefix(a);
    // The second field is the masked prefix, so clearing the host bits is compared along with
    // parsing.
    return r ? "ok " + r->String() + " " + r->Masked().String() : "err " + r.error().message();
  }
  if (q.op == "parseaddrport") {
    auto r = ParseAddrPort(a);
    return r ? "ok " + r->String() : "err " + r.error().message();
  }
  if (q.op == "splithostport") {
    auto r = SplitHostPort(a);
    return r ? "ok " + r->host + "|" + r->port : "err " + r.error().message();
  }
  if (q.op == "urlparse") {
    auto r = ParseURL(a);
    if (!r) return "err " + r.error().message();
    std::string user = r->user ? r->user->String() : "-";
    std::vector<std::string> parts = {
        "ok",    r->scheme,   r->opaque,    user,        r->host,     r->Hostname(),  r->Port(),
        r->path, r->raw_path, r->raw_query, r->fragment, r->String(), r->RequestURI()};
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? "|" : "") + parts[i];
    return out;
  }
  if (q.op == "parsequery") {
    auto r = ParseQuery(a);
    return r ? "ok " + r->Encode() : "err " + r.error().message();
  }
  if (q.op == "escape") {
    // This answer has no "ok" or "err" mark: each decoding fills two fields, its text and its
    // error, with "<nil>" for no error.
    auto qu = QueryUnescape(a);
    auto pu = PathUnescape(a);
    return QueryEscape(a) + "|" + PathEscape(a) + "|" + (qu ? *qu : "") + "|" +
           (qu ? "<nil>" : qu.error().message()) + "|" + (pu ? *pu : "") + "|" +
           (pu ? "<nil>" : pu.error().message());
  }
  return "unknown operation " + q.op;
}

// Where this code is deliberately stricter than Go 1.19, as later Go
// releases are: five-digit IPv6 groups and a sign or leading zero in a
// prefix length.
bool KnownStricter(const std::string& input, const std::string& ours, const std::string& go) {
  // Decided by our message alone, whatever Go answered.
  if (ours.find("each group must have 4 or less digits") != std::string::npos) return true;
  if (ours.find("bad bits after slash") == std::string::npos) return false;
  // Without a slash, npos + 1 wraps to 0 and the whole input is taken.
  std::string bits = input.substr(input.rfind('/') + 1);
  // A lone "0" is a plain length; "0000", "+8" and "-1" count as signed or zero-led.
  bool signed_or_zero = !bits.empty() && (bits[0] == '+' || bits[0] == '-' || (bits[0] == '0' && bits.size() > 1));
  return go.starts_with("ok ") || (signed_or_zero && go.find("prefix length out of range") != std::string::npos);
}

// Joins 1 to max random pieces, repeats allowed. The list must not be empty, or size() - 1 wraps
// around.
std::string From(std::mt19937& rng, const std::vector<std::string>& pieces, int max) {
  std::uniform_int_distribution<int> n(1, max);
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
  std::string s;
  for (int i = n(rng); i > 0; --i) s += pieces[pick(rng)];
  return s;
}

TEST(GoOracleTest, NetAndURL) {
  std::vector<Question> qs;
  // The fixed seed makes a failing input come up again on the next run.
  std::mt19937 rng(42);
  // "." and ":" are listed twice to be drawn twice as often as the other pieces.
  const std::vector<std::string> addr_pieces = {
      "1", "0",       "00",      "255",   "256",   "01", ".",     ".",  ":",
      ":", "::",      "ffff",    "FFFF",  "12345", "%",  "%eth0", "a",  "g",
      " ", "1.2.3.4", "::ffff:", "fe80",  "0000",  "/",  "8",     "32", "128",
      "[", "]",       ":80",     "65535", "65536", "-1", "+"};
  for (int i = 0; i < 3000; ++i) {
    std::string s = From(rng, addr_pieces, 8);
    for (const char* op : {"parseaddr", "parseprefix", "parseaddrport", "splithostport"}) {
      qs.push_back({op, s});
    }
  }
  // Lengths one past each family's limit (33 and 129), and one too large for a 64-bit integer.
  for (const char* s : {"1.2.3.4/1000", "1.2.3.4/33", "::1/129", "::1/99999", "1.2.3.4/99999999999999999999",
                        "1.2.3.4/-1", "1.2.3.4/0000", "1.2.3.4/", "1.2.3.4/1 "}) {
    qs.push_back({"parseprefix", s});
  }
  const std::vector<std::string> url_pieces = {
      "http",   "HTTPS", "://",  ":",    "/",      "//",    "?",
      "#",      "@",     "user", "pass", "host",   "[::1]", "[fe80::1%25en0]",
      ":8443",  ":x",    "%20",  "%2F",  "%zz",    "%",     "%41",
      "%C3%A9", " ",     "a=b",  "&",    ";",      "+",     "é",
      "\x7f",   "\n",    "..",   "*",    "mailto", "a:b",   "~",
      "!",      "'",     "(",    ")"};
  for (int i = 0; i < 4000; ++i) {
    std::string s = From(rng, url_pieces, 9);
    for (const char* op : {"urlparse", "parsequery", "escape"}) qs.push_back({op, s});
  }
  auto answers = mw::testing::AskGo("tools/netoracle/main.go", qs);
  // The question list is never empty, so an empty answer list can only mean that nothing was
  // answered.
  if (answers.empty()) GTEST_SKIP() << "no Go toolchain";
  // The loop below indexes both lists with i, so a short answer list has to end the test here.
  ASSERT_EQ(answers.size(), qs.size());
  int failures = 0;
  // Stops after 20 mismatches, which bounds the output when one difference affects thousands of
  // inputs.
  for (size_t i = 0; i < qs.size() && failures < 20; ++i) {
    std::string ours = Ours(qs[i]);
    if (ours != answers[i] && !KnownStricter(qs[i].arg, ours, answers[i])) {
      ++failures;
      ADD_FAILURE() << qs[i].op << "(" << qs[i].arg << ")\n  ours: " << ours
                    << "\n  go:   " << answers[i];
    }
  }
}

}  // namespace
}  // namespace mw::net
