// Differential test against Go's encoding/json (tools/netoracle): string
// escaping, number forms, syntax errors of Unmarshal and Decoder, and the
// compaction and indentation of raw JSON, on generated inputs. Skipped when
// no Go toolchain is installed.
#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "testing/go_oracle.h"
#include "json/reader.h"
#include "json/writer.h"

namespace mw::json {
namespace {

// Generates operation and argument pairs from fixed seeds, hands the whole list to Go in one call,
// then runs each pair through this library and compares the two answers as plain text. Ours
// computes this library's answer, with failures spelled as text too, so an error message is
// compared like any other result. From builds the random arguments by gluing pieces together.
// Questions and answers are matched by position, so both lists must have the same length and
// order.
struct Question {
  std::string op;
  std::string arg;
};

// The answer is compared whole with what Go printed, so its format is part of the contract: "err"
// alone where just the failure matters, "err " and the message where the wording must match.
std::string Ours(const Question& q) {
  const std::string& a = q.arg;
  if (q.op == "jsonstring") return Marshal(a).value_or("?");
  if (q.op == "jsonfloat") {
    // The argument holds the bits of the double in hex, so no decimal parsing can disturb the
    // value: 3ff0000000000000 is 1 and gives "1|1".
    double f = std::bit_cast<double>(std::stoull(a, nullptr, 16));
    auto d = Marshal(f);
    if (!d) return "err";
    // A double beyond the range of float, 1e300 for one, fails here alone: the double half still
    // prints and the float half reads "err".
    auto s = Marshal(static_cast<float>(f));
    return *d + "|" + (s ? *s : "err");
  }
  if (q.op == "unmarshal") {
    auto v = Parse(a);
    return v ? "ok" : "err " + v.error().message();
  }
  if (q.op == "decode") {
    // Reads the first value and ignores what follows, so "01" is "ok" here and an error for
    // unmarshal.
    auto v = DecodeFirst(a);
    if (!v) return "err " + v.error().message();
    return "ok";
  }
  if (q.op == "indent") {
    // A syntax error in the raw text is held by the writer and surfaces in Finish.
    Writer w(Writer::Style::kIndent);
    w.Raw(a);
    auto r = std::move(w).Finish();
    return r ? *r : "err";
  }
  return "unknown operation " + q.op;
}

// Joins 1 to max pieces, repeats allowed. pieces must not be empty, as size() - 1 would wrap
// round; max counts pieces, not bytes, and must be at least 1.
std::string From(std::mt19937& rng, const std::vector<std::string>& pieces, int max) {
  std::uniform_int_distribution<int> n(1, max);
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
  std::string s;
  for (int i = n(rng); i > 0; --i) s += pieces[pick(rng)];
  return s;
}

TEST(GoOracleTest, JSON) {
  std::vector<Question> qs;
  // The number questions need 64 random bits a draw, while From takes the 32-bit engine. Being
  // separate, extra draws from one do not shift the values of the other.
  std::mt19937_64 rng(42);
  std::mt19937 rng32(42);
  const std::vector<std::string> text_pieces = {"a",
                                                "<",
                                                ">",
                                                "&",
                                                "\"",
                                                "\\",
                                                "\n",
                                                "\t",
                                                "\x01",
                                                "\x7f",
                                                "\xff",
                                                "\xc3",
                                                "\xc3\xa9",
                                                "\xe2\x80\xa8",
                                                "\xe2\x80\xa9",
                                                "\xed\xa0\x80",
                                                "\xf0\x9f\x98\x80",
                                                "\xef\xbf\xbd",
                                                " "};
  for (int i = 0; i < 2000; ++i) qs.push_back({"jsonstring", From(rng32, text_pieces, 8)});
  // Longer texts, mostly plain, that the writer checks a word at a time.
  const std::vector<std::string> long_pieces = {"abcdefg", "host.example.com", "x", "0123", " ", "<", "\"",
                                                "\xe2\x80\xa8", "\xc3\xa9", "\xff", "\x1f", "\x7f"};
  for (int i = 0; i < 1000; ++i) qs.push_back({"jsonstring", From(rng32, long_pieces, 12)});
  // Doubles from random bits and from round decimal values near the cut-offs.
  for (int i = 0; i < 3000; ++i) {
    uint64_t bits = rng();
    double f = std::bit_cast<double>(bits);
    if (i % 3 == 1) {
      // The remainder is cast to int before the subtraction, which would wrap in unsigned
      // arithmetic; the exponent runs from -80 to 79.
      f = std::ldexp(static_cast<double>(rng() % 100000), static_cast<int>(rng() % 160) - 80);
    } else if (i % 3 == 2) {
      f = std::pow(10.0, static_cast<int>(rng() % 60) - 30) * static_cast<double>(rng() % 1000);
    }
    // Random bits can spell NaN or an infinity, which JSON cannot express.
    if (!std::isfinite(f)) continue;
    char buf[20];
    snprintf(buf, sizeof buf, "%016llx",
             static_cast<unsigned long long>(std::bit_cast<uint64_t>(f)));
    qs.push_back({"jsonfloat", buf});
  }
  const std::vector<std::string> json_pieces = {
      "{",       "}",     "[",       "]",        ",",
      ":",       "\"a\"", "\"",      "1",        "-",
      "0",       ".5",    "e",       "E+",       "1e-7",
      "true",    "tru",   "false",   "null",     "nul",
      " ",       "\n",    "\\",      "\\u00",    "\\ud83d\\ude00",
      "\\ud800", "x",     "\"<&>\"", "\"\xff\"", "\x01",
      "{\"k\":", "[1,",   "\"\\n\""};
  for (int i = 0; i < 5000; ++i) {
    std::string s = From(rng32, json_pieces, 10);
    for (const char* op : {"unmarshal", "decode", "indent"}) qs.push_back({op, s});
  }
  // Indentation past the depths a break is copied whole for.
  for (int depth : {31, 32, 33, 34, 40, 70}) {
    std::string open, close;
    for (int d = 0; d < depth; ++d) {
      // Each level holds a value ahead of the nested one, so a break follows a comma at every
      // depth. Closers are put in front to mirror the openers: depth 3 gives
      // {"a":1,"k":[2,{"a":1,"k":"end"}]}.
      open += d % 2 == 0 ? "{\"a\":1,\"k\":" : "[2,";
      close = (d % 2 == 0 ? "}" : "]") + close;
    }
    qs.push_back({"indent", open + "\"end\"" + close});
  }
  auto answers = mw::testing::AskGo("tools/netoracle/main.go", qs);
  if (answers.empty()) GTEST_SKIP() << "no Go toolchain";
  ASSERT_EQ(answers.size(), qs.size());
  int failures = 0;
  for (size_t i = 0; i < qs.size() && failures < 20; ++i) {
    std::string ours = Ours(qs[i]);
    std::string go = answers[i];
    // Go's answer carries more text after "ok "; success alone is compared.
    if (qs[i].op == "decode" && go.starts_with("ok ")) go = "ok";
    // Raw JSON with invalid UTF-8: Go's compaction keeps the bytes, this
    // writer replaces them (the output must stay valid UTF-8).
    if (qs[i].op == "indent" && ours != go && go.find('\xff') != std::string::npos) continue;
    if (ours != go) {
      ++failures;
      ADD_FAILURE() << qs[i].op << "(" << qs[i].arg << ")\n  ours: " << ours << "\n  go:   " << go;
    }
  }
}

}  // namespace
}  // namespace mw::json
