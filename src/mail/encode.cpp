// Transfer encodings for the composers, written to the byte forms that mail
// readers have long accepted.
#include "mail/encode.h"

#include <openssl/evp.h>

#include <cstdint>

namespace mw::mail {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr size_t kQPLine = 76;

bool whitespace(unsigned char b) { return b == ' ' || b == '\t'; }

// The quoted-printable line writer: literal bytes, encoded bytes and line
// breaks go into a line that is flushed at each break.
class qpWriter {
 public:
  explicit qpWriter(std::string& out) : out_(out) {}

  void Write(std::string_view p) {
    for (unsigned char b : p) {
      if ((b >= '!' && b <= '~' && b != '=') || whitespace(b) || b == '\n' || b == '\r') {
        literal(b);
      } else {
        encode(b);
      }
    }
  }

  void Close() {
    checkLastByte();
    flush();
  }

 private:
  void literal(unsigned char b) {
    if (b == '\n' || b == '\r') {
      // The LF of a CR LF: the break is already written.
      if (cr_ && b == '\n') {
        cr_ = false;
        return;
      }
      if (b == '\r') cr_ = true;
      checkLastByte();
      insertCRLF();
      return;
    }
    if (line_.size() == kQPLine - 1) softBreak();
    line_ += static_cast<char>(b);
    cr_ = false;
  }

  void encode(unsigned char b) {
    if (kQPLine - 1 - line_.size() < 3) softBreak();
    line_ += '=';
    line_ += kUpperHex[b >> 4];
    line_ += kUpperHex[b & 15];
  }

  // A space or tab at the end of a line would be lost in transport.
  void checkLastByte() {
    if (line_.empty()) return;
    unsigned char b = static_cast<unsigned char>(line_.back());
    if (whitespace(b)) {
      line_.pop_back();
      encode(b);
    }
  }

  void softBreak() {
    line_ += '=';
    insertCRLF();
  }

  void insertCRLF() {
    line_ += "\r\n";
    flush();
  }

  void flush() {
    out_ += line_;
    line_.clear();
  }

  std::string& out_;
  std::string line_;
  bool cr_ = false;
};

void qString(std::string& out, std::string_view s) {
  for (unsigned char b : s) {
    if (b == ' ') {
      out += '_';
    } else if (b >= '!' && b <= '~' && b != '=' && b != '?' && b != '_') {
      out += static_cast<char>(b);
    } else {
      out += '=';
      out += kUpperHex[b >> 4];
      out += kUpperHex[b & 15];
    }
  }
}

// The length of the UTF-8 sequence that starts at s[i]; 1 for a byte that
// starts none, so that broken text still moves on.
size_t runeLen(std::string_view s, size_t i) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  size_t n = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 1;
  if (b >= 0xF5) n = 1;
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

}  // namespace

std::string quotedPrintable(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8 + 8);
  qpWriter w(out);
  w.Write(s);
  w.Close();
  return out;
}

std::string encodeSubject(std::string_view s) {
  bool needs = false;
  for (unsigned char b : s) {
    if ((b < ' ' || b > '~') && b != '\t') {
      needs = true;
      break;
    }
  }
  if (!needs) return std::string(s);
  static constexpr std::string_view kOpen = "=?utf-8?q?";
  static constexpr std::string_view kClose = "?=";
  constexpr size_t kContent = 75 - kOpen.size() - kClose.size();
  std::string out(kOpen);
  size_t current = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    size_t n = 1;
    size_t enc = 1;
    if (!(b >= ' ' && b <= '~' && b != '=' && b != '?' && b != '_')) {
      n = runeLen(s, i);
      enc = 3 * n;
    }
    if (current + enc > kContent) {
      out.append(kClose).append(" ").append(kOpen);
      current = 0;
    }
    qString(out, s.substr(i, n));
    current += enc;
    i += n;
  }
  out += kClose;
  return out;
}

std::string base64Lines(std::string_view data) {
  std::string flat(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(flat.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  flat.resize(n < 0 ? 0 : static_cast<size_t>(n));
  std::string out;
  out.reserve(flat.size() + flat.size() / 38 + 2);
  for (size_t at = 0; at < flat.size(); at += 76) {
    out.append(flat, at, 76);
    out += "\r\n";
  }
  return out;
}

std::string foldHeader(std::string_view line) {
  constexpr size_t kMax = 998;
  if (line.size() <= kMax) return std::string(line);
  std::string out;
  out.reserve(line.size() + line.size() / 64);
  // The first piece keeps the name: a break may only fall after "Name: ".
  size_t colon = line.find(": ");
  size_t floor = colon == std::string_view::npos ? 1 : colon + 2;
  while (line.size() > kMax) {
    size_t space = line.substr(0, kMax + 1).rfind(' ');
    if (space == std::string_view::npos || space < floor) {
      // No space within the limit: break at the next one, if any.
      space = line.find(' ', floor);
      if (space == std::string_view::npos) break;
    }
    out.append(line.substr(0, space)).append("\r\n");
    line.remove_prefix(space);  // the space starts the continuation
    floor = 1;
  }
  out.append(line);
  return out;
}

}  // namespace mw::mail
