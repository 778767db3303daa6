// Go's strings helpers over UTF-8; ASCII takes a fast path everywhere.
#include "text/text.h"

#include "base/unicode_tables.h"
#include "base/utf8.h"

namespace mw::text {
namespace {

bool IsASCIISpace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ';
}

// Whether a space character starts at s[i]; its size in *n.
bool SpaceAt(std::string_view s, size_t i, int* n) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *n = 1;
    return IsASCIISpace(c);
  }
  DecodedRune d = DecodeRune(s.substr(i));
  *n = d.size;
  // An invalid byte is never a space. The size test tells it from a properly encoded U+FFFD, which
  // takes three bytes.
  return unicode::IsSpace(d.rune) && !(d.size == 1 && d.rune == kRuneError);
}

// The start of the character that ends at s[end) (1 byte for an invalid one).
size_t LastRuneStart(std::string_view s, size_t end) {
  // A UTF-8 character has at most four bytes, so the search goes back no further.
  size_t lim = end >= 4 ? end - 4 : 0;
  for (size_t i = end; i > lim;) {
    --i;
    auto c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) != 0x80) {
      DecodedRune d = DecodeRune(s.substr(i, end - i));
      // The decoded character must end exactly at end. In "é" followed by a stray 0x80, the lead
      // byte yields two bytes, not three, so the stray byte is taken alone.
      if (i + static_cast<size_t>(d.size) == end) return i;
      break;
    }
  }
  return end - 1;
}

// Applies Map to each character. The mapped character may need a different number of bytes, so the
// reserved size is only an estimate.
template <char32_t (*Map)(char32_t)>
std::string MapCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      out += static_cast<char>(Map(c));
      s.remove_prefix(1);
      continue;
    }
    DecodedRune d = DecodeRune(s);
    if (d.size == 1 && d.rune == kRuneError) {
      out += s[0];  // invalid byte kept as it is
    } else {
      AppendRune(out, Map(d.rune));
    }
    s.remove_prefix(d.size);
  }
  return out;
}

// Compares decoded characters, so an invalid byte counts as U+FFFD here and matches any invalid
// byte in cutset.
bool InCutset(char32_t r, std::string_view cutset) {
  while (!cutset.empty()) {
    DecodedRune d = DecodeRune(cutset);
    if (d.rune == r) return true;
    cutset.remove_prefix(d.size);
  }
  return false;
}

}  // namespace

// Trims by moving two offsets and copies nothing; the result points into s and lives no longer
// than its storage.
std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    int n;
    if (!SpaceAt(s, start, &n)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    size_t i = LastRuneStart(s, end);
    int n;
    // SpaceAt may read beyond end into text already trimmed, so a space counts only if it stops
    // exactly at end.
    if (!SpaceAt(s, i, &n) || i + n != end) break;
    end = i;
  }
  return s.substr(start, end - start);
}

// Returns views into s. SpaceAt sets n whether or not it finds a space, so both loops can step by
// it.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    int n;
    while (i < s.size() && SpaceAt(s, i, &n)) i += n;
    size_t start = i;
    while (i < s.size() && !SpaceAt(s, i, &n)) i += n;
    // Trailing space leaves an empty run, which is not a field.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string ToLower(std::string_view s) { return MapCase<unicode::ToLower>(s); }

std::string ToUpper(std::string_view s) { return MapCase<unicode::ToUpper>(s); }

// Compares character by character without building folded copies. The texts may differ in byte
// length and still be equal, so only running out of both together counts as a match.
bool EqualFold(std::string_view s, std::string_view t) {
  while (!s.empty() && !t.empty()) {
    DecodedRune a = DecodeRune(s), b = DecodeRune(t);
    s.remove_prefix(a.size);
    t.remove_prefix(b.size);
    char32_t sr = a.rune, tr = b.rune;
    if (sr == tr) continue;
    // With the smaller character in sr, testing tr alone shows whether both are ASCII, and the
    // walk below can stop once it reaches or passes tr. From "K" to the Kelvin sign U+212A it goes
    // through "k".
    if (tr < sr) std::swap(sr, tr);
    if (tr < 0x80) {
      if (sr >= 'A' && sr <= 'Z' && tr == sr + 'a' - 'A') continue;
      return false;
    }
    // Walk sr's folding orbit up to tr.
    char32_t r = unicode::SimpleFold(sr);
    while (r != sr && r < tr) r = unicode::SimpleFold(r);
    if (r == tr) continue;
    return false;
  }
  return s.empty() && t.empty();
}

// Each invalid byte counts as one character.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s[0]);
    s.remove_prefix(c < 0x80 ? 1 : DecodeRune(s).size);
    ++n;
  }
  return n;
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    DecodedRune d = DecodeRune(s);
    // A non-ASCII byte that decodes to size 1 is invalid; an encoded U+FFFD has size 3 and passes.
    if (d.size == 1) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

// Shortens s to at most max_bytes without splitting a character: "aé" cut to 2 bytes gives "a", as
// "é" would need byte 3.
std::string_view CutBytes(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // A character that crosses the cut starts at most three bytes before it.
  for (size_t k = 1; k <= 3 && k <= max_bytes; ++k) {
    size_t p = max_bytes - k;
    auto c = static_cast<unsigned char>(s[p]);
    // Continuation bytes are passed over to find the lead byte. If three in a row show none, the
    // cut stays where it is.
    if ((c & 0xC0) == 0x80) continue;
    if (p + static_cast<size_t>(DecodeRune(s.substr(p)).size) > max_bytes) max_bytes = p;
    break;
  }
  return s.substr(0, max_bytes);
}

// Splits at the first sep only. Without one, all of s is the first part; an empty sep is found at
// once, leaving the first part empty.
CutResult Cut(std::string_view s, std::string_view sep) {
  size_t i = s.find(sep);
  if (i == std::string_view::npos) return {s, {}, false};
  return {s.substr(0, i), s.substr(i + sep.size()), true};
}

// An empty sep splits into characters, and then an empty s gives no pieces. With any other sep
// there is always a last piece, even an empty one: "a,b," gives "a", "b" and "".
std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  if (sep.empty()) {
    while (!s.empty()) {
      size_t n = static_cast<size_t>(DecodeRune(s).size);
      out.push_back(s.substr(0, n));
      s.remove_prefix(n);
    }
    return out;
  }
  for (;;) {
    size_t i = s.find(sep);
    if (i == std::string_view::npos) break;
    out.push_back(s.substr(0, i));
    s.remove_prefix(i + sep.size());
  }
  out.push_back(s);
  return out;
}

namespace {

template <class V>
std::string JoinImpl(const V& pieces, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += sep;
    out += pieces[i];
  }
  return out;
}

}  // namespace

std::string Join(const std::vector<std::string_view>& pieces, std::string_view sep) {
  return JoinImpl(pieces, sep);
}

std::string Join(const std::vector<std::string>& pieces, std::string_view sep) {
  return JoinImpl(pieces, sep);
}

std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

// cutset is a set of characters, not a prefix: "abac" with "ab" leaves "c".
std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (!InCutset(d.rune, cutset)) break;
    s.remove_prefix(d.size);
  }
  return s;
}

std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  while (!s.empty()) {
    size_t i = LastRuneStart(s, s.size());
    if (!InCutset(DecodeRune(s.substr(i)).rune, cutset)) break;
    s.remove_suffix(s.size() - i);
  }
  return s;
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
  return TrimRight(TrimLeft(s, cutset), cutset);
}

// Replaces from left to right without overlap and never searches the inserted text: "aaa" with
// "aa" to "b" gives "ba". An empty old puts new_text before the first character and after each
// one, so "ab" with "-" gives "-a-b-".
std::string ReplaceAll(std::string_view s, std::string_view old, std::string_view new_text) {
  std::string out;
  if (old.empty()) {
    out += new_text;
    while (!s.empty()) {
      size_t n = static_cast<size_t>(DecodeRune(s).size);
      out += s.substr(0, n);
      out += new_text;
      s.remove_prefix(n);
    }
    return out;
  }
  for (;;) {
    size_t i = s.find(old);
    if (i == std::string_view::npos) break;
    out += s.substr(0, i);
    out += new_text;
    s.remove_prefix(i + old.size());
  }
  out += s;
  return out;
}

}  // namespace mw::text
