// One mailbox as Internet mail writes it (RFC 5322 with RFC 6532's UTF-8):
// an address, or a display name and the address in angle brackets, with
// comments and folding white space between the tokens.
#include <optional>
#include <string>

#include "mail/mail.h"

namespace mw::mail {
namespace {

bool isAtext(unsigned char c) {
  if (c >= 0x80) return true;  // UTF-8, as RFC 6532 allows
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '/':
    case '=':
    case '?':
    case '^':
    case '_':
    case '`':
    case '{':
    case '|':
    case '}':
    case '~':
      return true;
    default:
      return false;
  }
}

class parser {
 public:
  explicit parser(std::string_view s) : s_(s) {}

  Result<Mailbox> mailbox() {
    auto got = parse();
    if (got && open_comment_) return Fail("mail: unclosed comment");
    return got;
  }

 private:
  Result<Mailbox> parse() {
    Mailbox out;
    skipCFWS();
    if (!peek('<')) {
      // An address alone, unless what comes is a display name: a phrase
      // followed by an angle address.
      const size_t start = i_;
      auto spec = addrSpec();
      if (spec) {
        skipCFWS();
        if (i_ == s_.size()) {
          out.Address = std::move(*spec);
          return out;
        }
      }
      i_ = start;
      auto name = phrase();
      if (!name) return Fail("mail: no address");
      out.Name = std::move(*name);
      skipCFWS();
    }
    if (!eat('<')) return Fail("mail: no angle-addr");
    auto spec = addrSpec();
    if (!spec) return Fail(spec.error());
    if (!eat('>')) return Fail("mail: unclosed angle-addr");
    skipCFWS();
    if (i_ != s_.size()) return Fail("mail: expected single address");
    out.Address = std::move(*spec);
    return out;
  }

  bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool eat(char c) {
    if (!peek(c)) return false;
    ++i_;
    return true;
  }

  void skipFWS() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) ++i_;
  }
  // White space and (nested) comments; a comment left open is remembered.
  void skipCFWS() {
    while (true) {
      skipFWS();
      if (!peek('(')) return;
      int depth = 0;
      while (i_ < s_.size()) {
        char c = s_[i_++];
        if (c == '\\' && i_ < s_.size()) {
          ++i_;
        } else if (c == '(') {
          ++depth;
        } else if (c == ')' && --depth == 0) {
          break;
        }
      }
      if (depth != 0) {
        open_comment_ = true;
        return;
      }
    }
  }

  // One atom; empty when none stands here.
  std::string atom() {
    const size_t start = i_;
    while (i_ < s_.size() && isAtext(static_cast<unsigned char>(s_[i_]))) ++i_;
    return std::string(s_.substr(start, i_ - start));
  }
  std::string dotAtom() {
    std::string out = atom();
    if (out.empty()) return out;
    while (peek('.') && i_ + 1 < s_.size() && isAtext(static_cast<unsigned char>(s_[i_ + 1]))) {
      ++i_;
      out += '.';
      out += atom();
    }
    return out;
  }
  // A quoted string's content, unquoted; none when it is not closed.
  std::optional<std::string> quoted() {
    if (!eat('"')) return std::nullopt;
    std::string out;
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '"') return out;
      if (c == '\\') {
        if (i_ == s_.size()) return std::nullopt;
        c = s_[i_++];
      }
      out += c;
    }
    return std::nullopt;
  }
  // Words (atoms or quoted strings) separated by white space.
  std::optional<std::string> phrase() {
    std::string out;
    while (true) {
      skipCFWS();
      std::string word;
      if (peek('"')) {
        auto q = quoted();
        if (!q) return std::nullopt;
        word = std::move(*q);
      } else {
        word = atom();
        // obsolete phrases allow dots between words
        while (peek('.')) {
          ++i_;
          word += '.' + atom();
        }
        if (word.empty()) break;
      }
      if (!out.empty()) out += ' ';
      out += word;
    }
    if (out.empty()) return std::nullopt;
    return out;
  }

  Result<std::string> addrSpec() {
    std::string local;
    skipCFWS();
    if (peek('"')) {
      auto q = quoted();
      if (!q) return Fail("mail: unclosed quoted-string");
      local = std::move(*q);
    } else {
      local = dotAtom();
    }
    if (local.empty()) return Fail("mail: no local part");
    skipCFWS();
    if (!eat('@')) return Fail("mail: missing @ in addr-spec");
    skipCFWS();
    std::string domain;
    if (peek('[')) {
      const size_t start = i_++;
      while (i_ < s_.size() && s_[i_] != ']' && s_[i_] != '[' && s_[i_] != '\\') ++i_;
      if (!eat(']')) return Fail("mail: unclosed domain-literal");
      domain = std::string(s_.substr(start, i_ - start));
    } else {
      domain = dotAtom();
    }
    if (domain.empty()) return Fail("mail: no domain in addr-spec");
    skipCFWS();
    return local + "@" + domain;
  }

  std::string_view s_;
  size_t i_ = 0;
  bool open_comment_ = false;
};

}  // namespace

Result<Mailbox> ParseMailbox(std::string_view text) { return parser(text).mailbox(); }

}  // namespace mw::mail
