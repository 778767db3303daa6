// Damaged mail through the readers: the fixtures and a few built mails,
// mutated, through Classify, Parse, ParseDelay and Sanitize. None may
// crash, and every result keeps within its caps. A few thousand inputs by
// default; MOAT_MAIL_FUZZ=200000 (and MOAT_MAIL_FUZZ_SEED) for a longer
// run, best in a -DMOAT_SANITIZE=ON build.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <regex>

#include "bounces/bounces.h"
#include "mail/mail_testing.h"
#include "ownerreport/html.h"
#include "replies/replies.h"

namespace mw::bounces {
namespace {

std::vector<std::string> Corpus() {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(MOAT_TESTDATA)) {
    if (e.path().extension() == ".eml") out.push_back(mail::testing::ReadFile(e.path().string()));
  }
  // A built mail for decoders the fixtures may not reach: encoded words in two charsets, a
  // percent-encoded charset parameter, quoted-printable with a soft line break, and a base64 HTML
  // part.
  out.push_back(
      "From: =?utf-8?b?w6k=?= <a@b.example>\r\nSubject: =?iso-2022-jp?b?GyRCRnxLXDhsGyhC?=\r\n"
      "Content-Type: multipart/alternative; boundary=\"x\"\r\n\r\n--x\r\nContent-Type: text/plain; "
      "charset*=utf-8''%e2%82%ac\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n=E2=82=AC=\r\n "
      "ok\r\n--x\r\nContent-Type: text/html\r\nContent-Transfer-Encoding: base64\r\n\r\n"
      "PHA+aGk8L3A+\r\n--x--\r\n");
  return out;
}

// Makes one to eight random edits to its own copy, so the corpus entry stays whole. An edit can
// empty the string, and the loop then ends, since the next offset would be taken modulo zero.
std::string Mutate(std::string s, std::mt19937& rng) {
  static const char* pieces[] = {"--x\r\n", "\r\n\r\n", "=?utf-8?q?", "?=", "\0", "=ZZ", "<", ">",
                                 "Content-Type: multipart/mixed; boundary=x\r\n", "{", "\xff\xfe",
                                 "<!--", "<script>", "&#x110000;", "\r\n ", "--x--"};
  int edits = 1 + static_cast<int>(rng() % 8);
  for (int i = 0; i < edits && !s.empty(); ++i) {
    size_t at = rng() % s.size();
    switch (rng() % 5) {
      case 0:
        s[at] = static_cast<char>(rng());
        break;
      case 1:
        // Removes up to 63 bytes; erase stops at the end of the string by itself.
        s.erase(at, rng() % 64);
        break;
      case 2: {
        const char* p = pieces[rng() % (sizeof pieces / sizeof *pieces)];
        // The piece "\0" has a strlen of 0, so its length is given as 1 to insert the NUL byte
        // itself.
        s.insert(at, p, *p ? std::strlen(p) : 1);
        break;
      }
      case 3:
        // Copies up to 255 bytes of the mail to another place, which can repeat boundaries and
        // headers.
        s.insert(at, s.substr(rng() % s.size(), rng() % 256));
        break;
      default:
        s.resize(at);
    }
  }
  return s;
}

TEST(Fuzz, DamagedMail) {
  long n = 3000;
  if (const char* e = std::getenv("MOAT_MAIL_FUZZ")) n = std::atol(e);
  // A fixed seed, so that default runs draw the same random numbers.
  unsigned seed = 20261208;
  if (const char* e = std::getenv("MOAT_MAIL_FUZZ_SEED")) seed = static_cast<unsigned>(std::atol(e));
  std::mt19937 rng(seed);
  auto corpus = Corpus();
  // One mail is built in, so this asks for at least four .eml fixtures and stops a run with a
  // wrong data directory.
  ASSERT_GE(corpus.size(), 5u);
  auto set = replies::Load(replies::ShippedYAML());
  ASSERT_TRUE(set);
  std::regex tag("<(/?)([a-z]+)([^>]*)>");
  std::regex allowed("p|br|b|i|u|a|ul|ol|li|blockquote");
  for (long i = 0; i < n; ++i) {
    std::string m = Mutate(corpus[rng() % corpus.size()], rng);
    // No result is a valid answer to damaged mail; the caps are checked only when there is one.
    if (auto r = replies::Classify(*set, m, {"abuse@example.org"})) {
      // The generator runs on from input to input, so replaying a failure takes the printed seed
      // and a run up to that input.
      EXPECT_LE(r->Text.size(), 4000u + 4) << "seed " << seed << " input " << i;
      EXPECT_LE(r->Files.size(), 10u);
      EXPECT_LE(r->HTML.size(), 512u * 1024);
      // Only inputs 0, 4, 8 and so on go through Sanitize and the regex scan of its output.
      if (!r->HTML.empty() && i % 4 == 0) {
        std::string out = ownerreport::Sanitize(r->HTML);
        for (auto it = std::sregex_iterator(out.begin(), out.end(), tag); it != std::sregex_iterator(); ++it) {
          EXPECT_TRUE(std::regex_match((*it)[2].str(), allowed)) << out;
        }
      }
    }
    (void)Parse(m);
    (void)ParseDelay(m);
  }
}

}  // namespace
}  // namespace mw::bounces
