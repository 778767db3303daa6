// The bounded mail reader: header blocks and multipart bodies over views,
// GMime for what the headers say, iconv for charsets.
#include "replies/mime.h"

#include <gmime/gmime.h>
#include <iconv.h>
#include <libxml/HTMLparser.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <mutex>

#include "text/text.h"

namespace mw::replies {
namespace {

// Each function here that uses GMime calls this first. call_once makes threads racing on the first
// use wait until g_mime_init has finished.
void initGMime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// Past this many fields of one header block, only the fields the readers
// ask for are kept: a header of a million short fields must not become a
// million strings.
constexpr size_t kFields = 1000;

bool askedFor(std::string_view name) {
  // The names must be in lower case, since they are compared with the lowered field name. A reader
  // of a further field has to add its name here, or the field is missing from mails with more than
  // kFields fields.
  static constexpr std::array<std::string_view, 16> names{
      "content-type",   "content-transfer-encoding", "content-disposition", "from",
      "subject",        "date",                      "message-id",          "in-reply-to",
      "references",     "auto-submitted",            "precedence",          "x-auto-response-suppress",
      "x-autoreply",    "x-autorespond",             "x-autoreply-from",    "x-moatwarden-report"};
  std::string lower = text::ToLower(name);
  for (std::string_view n : names) {
    if (lower == n) return true;
  }
  return false;
}

bool isWSP(char c) { return c == ' ' || c == '\t'; }

// A text safe for the C string interfaces: NUL bytes become spaces.
std::string cString(std::string_view s) {
  // The length stays the same. Without the replacement c_str() would end at the first NUL and the
  // parser would not see the rest of the value.
  std::string out(s);
  for (char& c : out) {
    if (c == '\0') c = ' ';
  }
  return out;
}

// Cannot fail, which makes it the last resort of ToUTF8 and DecodeHeader. Each high byte becomes
// two: 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
std::string latin1(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  for (char ch : bytes) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

// All or nothing: an unknown charset, an illegal or unfinished sequence, or a result that is not
// valid UTF-8 gives none, and ToUTF8 then falls back to latin1.
std::optional<std::string> convert(std::string_view bytes, const std::string& charset) {
  initGMime();
  iconv_t cd = g_mime_iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  // The extra 16 bytes keep the size above zero for empty input, so that doubling it on E2BIG does
  // make room.
  std::string out(bytes.size() * 2 + 16, '\0');
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  size_t done = 0;
  bool ok = true;
  while (true) {
    // Taken anew on each round, because the resize below can move the buffer.
    char* o = out.data() + done;
    size_t o_left = out.size() - done;
    size_t rc = in_left > 0 ? iconv(cd, &in, &in_left, &o, &o_left)
                            : iconv(cd, nullptr, nullptr, &o, &o_left);
    // Recorded before the result is looked at: a call that stops with E2BIG has still written
    // output that must be kept.
    done = out.size() - o_left;
    if (rc != static_cast<size_t>(-1)) {
      if (in_left == 0) {
        // The input is used up; a last call without input ends a shift state.
        if (in != nullptr) {
          in = nullptr;
          // A null in marks that the closing call is due. Should that call need more room, it is
          // repeated with in still null.
          continue;
        }
        break;
      }
      continue;
    }
    if (errno == E2BIG) {
      // iconv has moved in and in_left past what it converted, so the next round goes on from
      // there.
      out.resize(out.size() * 2);
      continue;
    }
    ok = false;
    break;
  }
  g_mime_iconv_close(cd);
  if (!ok) return std::nullopt;
  out.resize(done);
  if (!text::ValidUTF8(out)) return std::nullopt;
  return out;
}

int b64(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding; none on any fault.
std::optional<std::string> base64(std::string_view s) {
  // The caller must have dropped white space already, as Undo does. Empty input decodes to an
  // empty string, which is not a fault.
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      unsigned char c = static_cast<unsigned char>(s[i + k]);
      if (c == '=') {
        // Padding only at the end of the last quantum, at most two.
        if (i + 4 != s.size() || k < 2) return std::nullopt;
        v[k] = 0;
        ++pad;
        continue;
      }
      // Once a '=' was seen only another '=' may follow, so "QQ=A" is refused.
      if (pad > 0) return std::nullopt;
      v[k] = b64(c);
      if (v[k] < 0) return std::nullopt;
    }
    // Four values of six bits make 24 bits. "TWE=" gives 19, 22, 4 and 0, so n is 0x4D6100; with
    // one pad the bytes 0x4D and 0x61 ("Ma") are written and the third is left out.
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

std::string quotedPrintable(std::string_view s) {
  initGMime();
  GMimeEncoding st;
  g_mime_encoding_init_decode(&st, GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);
  // The decoder writes through a bare pointer and is not told the room, so the buffer is sized
  // before the step.
  std::string out(g_mime_encoding_outlen(&st, s.size()) + 16, '\0');
  size_t n = g_mime_encoding_step(&st, s.data(), s.size(), out.data());
  // The flush writes on from where the step stopped, so the two counts add up to the final length.
  n += g_mime_encoding_flush(&st, "", 0, out.data() + n);
  out.resize(n);
  return out;
}

void appendUTF8(std::string& out, uint32_t cp) {
  // Zero, surrogates and values past the Unicode range become U+FFFD, so what is appended is valid
  // UTF-8 without NUL bytes.
  if (cp == 0 || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) cp = 0xfffd;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    // For example 0x20AC is split into 2, 2 and 0x2C, written as E2 82 AC.
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

std::map<std::string, std::string> params(GMimeParamList* list) {
  std::map<std::string, std::string> out;
  if (list == nullptr) return out;
  int n = g_mime_param_list_length(list);
  for (int i = 0; i < n; ++i) {
    GMimeParam* p = g_mime_param_list_get_parameter_at(list, i);
    const char* name = g_mime_param_get_name(p);
    const char* value = g_mime_param_get_value(p);
    if (name == nullptr) continue;
    // emplace leaves an existing key alone, so the first of several parameters with one name wins.
    // The strings are copied, which lets callers release the GMime object afterwards.
    out.emplace(text::ToLower(name), value != nullptr ? value : "");
  }
  return out;
}

// A delimiter line of boundary at or after from: its start, and whether it
// closes the body. A delimiter stands at a line start and is followed by
// "--" or by white space only.
struct delimiter {
  size_t at = std::string_view::npos;
  size_t next = 0;  // the first byte after its line
  bool close = false;
};

delimiter findDelimiter(std::string_view body, size_t from, std::string_view delim) {
  while (true) {
    size_t p = body.find(delim, from);
    if (p == std::string_view::npos) return {};
    // Moved on before the checks, so that a rejected match is not found again.
    from = p + 1;
    // The start of the body counts as a line start. The same text in the middle of a line is
    // content.
    if (p != 0 && body[p - 1] != '\n') continue;
    size_t q = p + delim.size();
    bool close = body.substr(q, 2) == "--";
    if (close) q += 2;
    size_t e = q;
    while (e < body.size() && (isWSP(body[e]) || body[e] == '\r')) ++e;
    // Rejects a longer boundary that begins with this one: "--abc" is no delimiter for "--ab". The
    // end of the body serves as a line end.
    if (e < body.size() && body[e] != '\n') {
      if (close) return {p, body.size(), true};  // "--b--" followed by anything closes
      continue;
    }
    return {p, e < body.size() ? e + 1 : body.size(), close};
  }
}

}  // namespace

std::string Entity::Get(std::string_view name) const {
  for (const Field& f : Header) {
    if (text::EqualFold(f.Name, name)) return f.Value;
  }
  return "";
}

// Tells a field with an empty value from a missing one, which Get cannot do. A field dropped past
// kFields counts as missing.
bool Entity::Has(std::string_view name) const {
  for (const Field& f : Header) {
    if (text::EqualFold(f.Name, name)) return true;
  }
  return false;
}

std::optional<Entity> ReadEntity(std::string_view raw) {
  Entity e;
  size_t at = 0;
  bool keeping = false;  // whether the last field read was kept
  while (at < raw.size()) {
    size_t nl = raw.find('\n', at);
    size_t next = nl == std::string_view::npos ? raw.size() : nl + 1;
    std::string_view line = raw.substr(at, next - at);
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    at = next;
    // Only a line with nothing in it ends the header; one of blanks is a continuation. When the
    // very first line is empty, the entity has no fields and the rest is its body.
    if (line.empty()) {
      e.Body = raw.substr(at);
      return e;
    }
    if (isWSP(line[0])) {
      // The first field is always kept, so an empty Header here means that nothing precedes the
      // continuation. Continuations of a dropped field are skipped.
      if (e.Header.empty() && !keeping) return std::nullopt;
      // The leading blank stays and separates the joined pieces: "a" continued by " b" gives "a
      // b".
      if (keeping) e.Header.back().Value.append(line);
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    // Blanks before the colon are tolerated, as in "Subject : x". Blanks inside the name are not,
    // so a line like "From a Mon 10:20" makes the whole read fail.
    std::string_view name = text::TrimRight(line.substr(0, colon), " \t");
    for (char c : name) {
      if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return std::nullopt;
    }
    keeping = e.Header.size() < kFields || askedFor(name);
    if (!keeping) continue;
    std::string_view value = text::TrimLeft(line.substr(colon + 1), " \t");
    e.Header.push_back({std::string(name), std::string(value)});
  }
  return e;
}

// params stores its keys in lower case, so the name is lowered to match.
std::string Param::Get(std::string_view name) const {
  auto it = Params.find(text::ToLower(name));
  return it == Params.end() ? "" : it->second;
}

std::optional<Param> ParseMediaType(std::string_view value) {
  std::string v(text::TrimSpace(value));
  size_t slash = v.find('/');
  auto token = [](std::string_view t) {
    if (t.empty()) return false;
    for (char c : t) {
      unsigned char u = static_cast<unsigned char>(c);
      if (u <= ' ' || u >= 0x7f || std::string_view("()<>@,;:\\\"/[]?=").find(c) !=
                                        std::string_view::npos) {
        return false;
      }
    }
    return true;
  };
  if (slash == std::string::npos) return std::nullopt;
  size_t end = v.find(';');
  std::string_view type = text::TrimSpace(std::string_view(v).substr(0, slash));
  std::string_view sub = text::TrimSpace(
      std::string_view(v).substr(slash + 1, end == std::string::npos ? std::string::npos
                                                                      : end - slash - 1));
  // With a ';' before the slash, as in "text; a=b/c", the length computed for sub wraps round and
  // substr stops at the end of v. The type is then "text; a=b", which is refused here for its ';'.
  if (!token(type) || !token(sub)) return std::nullopt;
  initGMime();
  std::string c = cString(v);
  GMimeContentType* ct = g_mime_content_type_parse(nullptr, c.c_str());
  if (ct == nullptr) return std::nullopt;
  Param p;
  // Value comes from the words checked above; GMime supplies only the parameters.
  p.Value = text::ToLower(type) + "/" + text::ToLower(sub);
  p.Params = params(g_mime_content_type_get_parameters(ct));
  g_object_unref(ct);
  return p;
}

std::optional<Param> ParseDisposition(std::string_view value) {
  std::string v(text::TrimSpace(value));
  if (v.empty()) return std::nullopt;
  initGMime();
  std::string c = cString(v);
  GMimeContentDisposition* cd = g_mime_content_disposition_parse(nullptr, c.c_str());
  if (cd == nullptr) return std::nullopt;
  Param p;
  // The word is taken as GMime reads it, without the token check of ParseMediaType. Value stays
  // empty when GMime gives none.
  if (const char* d = g_mime_content_disposition_get_disposition(cd)) p.Value = text::ToLower(d);
  p.Params = params(g_mime_content_disposition_get_parameters(cd));
  g_object_unref(cd);
  return p;
}

// The budget is the caller's and is counted down in place, so nested walks that pass the same one
// share its Parts. Depth is not touched here and is for the caller to count.
bool EachPart(std::string_view body, std::string_view boundary, size_t cap, Budget& budget,
              const std::function<bool(const Entity&)>& each) {
  // An empty boundary would leave "--" as the delimiter, and a signature line "-- " would match
  // it.
  if (boundary.empty()) return false;
  std::string delim = "--" + std::string(boundary);
  // Text before the first delimiter is skipped. If that delimiter already closes the body, there
  // are no parts and the result is true.
  delimiter d = findDelimiter(body, 0, delim);
  if (d.at == std::string_view::npos) return false;
  while (!d.close) {
    delimiter n = findDelimiter(body, d.next, delim);
    size_t end = n.at == std::string_view::npos ? body.size() : n.at;
    // The line end before a delimiter belongs to the delimiter.
    if (n.at != std::string_view::npos) {
      // In "--b\r\n\r\nhi\r\n--b--" the part starts at 5 and the next delimiter at 11. Dropping
      // the line end moves end to 9, which leaves an empty header and the body "hi". The test
      // against d.next keeps end from passing the start of an empty part.
      if (end > d.next && body[end - 1] == '\n') --end;
      if (end > d.next && body[end - 1] == '\r') --end;
    }
    // Running out of parts is a normal end, not a broken structure. A part is paid for before it
    // is read, so an unreadable one costs too.
    if (budget.Parts <= 0) return true;
    --budget.Parts;
    std::string_view part = body.substr(d.next, end - d.next);
    bool cut = part.size() > cap;
    // The cap covers the header block and body together.
    if (cut) part = part.substr(0, cap);
    auto e = ReadEntity(part);
    if (!e) return false;
    e->Cut = cut;
    // The entity lives only for this call, but its Body views the caller's bytes, so it may be
    // kept as long as they are.
    if (!each(*e)) return true;
    // A body without a closing delimiter is accepted: its last part runs to the end.
    if (n.at == std::string_view::npos) return true;
    d = n;
  }
  return true;
}

std::string Undo(std::string_view body, std::string_view encoding) {
  std::string enc = text::ToLower(text::TrimSpace(encoding));
  std::string bytes;
  if (enc == "base64") {
    std::string packed;
    packed.reserve(body.size());
    for (char c : body) {
      if (c != '\t' && c != '\n' && c != '\r' && c != ' ') packed += c;
    }
    auto d = base64(packed);
    // On a fault the whole body is kept as it came, white space included, rather than the part
    // that did decode.
    bytes = d ? std::move(*d) : std::string(body);
  } else if (enc == "quoted-printable") {
    bytes = quotedPrintable(body);
  } else {
    bytes = std::string(body);
  }
  return bytes;
}

std::string DecodeBody(std::string_view body, std::string_view encoding,
                       std::string_view charset) {
  // The transfer encoding comes off first, since the charset describes the decoded bytes.
  return ToUTF8(Undo(body, encoding), charset);
}

std::string ToUTF8(std::string_view bytes, std::string_view charset) {
  std::string cs = text::ToLower(text::TrimSpace(charset));
  bool utf = cs.empty() || cs == "utf-8" || cs == "utf8" || cs == "us-ascii" || cs == "ascii";
  // Bytes labelled UTF-8 or ASCII that are not valid UTF-8 skip convert and go straight to latin1.
  if (utf && text::ValidUTF8(bytes)) return std::string(bytes);
  if (!utf) {
    if (auto c = convert(bytes, cs)) return std::move(*c);
  }
  return latin1(bytes);
}

std::string DecodeHeader(std::string_view raw) {
  initGMime();
  std::string c = cString(raw);
  std::string s;
  if (char* d = g_mime_utils_header_decode_text(nullptr, c.c_str())) {
    s = d;
    g_free(d);
  } else {
    s = c;
  }
  if (!text::ValidUTF8(s)) s = latin1(s);
  std::string out;
  out.reserve(s.size());
  // A blank is only noted here and written before the next other character, so none is left at
  // either end. This runs after decoding, so line breaks from inside encoded words become spaces
  // too.
  bool space = false;
  for (char ch : s) {
    if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += ch;
  }
  return out;
}

std::optional<std::string> ParseAddress(std::string_view raw) {
  initGMime();
  std::string c = cString(text::TrimSpace(raw));
  if (c.empty()) return std::nullopt;
  InternetAddressList* list = internet_address_list_parse(nullptr, c.c_str());
  if (list == nullptr) return std::nullopt;
  std::optional<std::string> out;
  if (internet_address_list_length(list) == 1) {
    InternetAddress* a = internet_address_list_get_address(list, 0);
    // A group is also a single entry of the list, but names no mailbox of its own.
    if (INTERNET_ADDRESS_IS_MAILBOX(a)) {
      const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
      std::string_view s = addr != nullptr ? addr : "";
      size_t at = s.rfind('@');
      // The last '@' is used because a quoted local part may hold one. Text is needed on both
      // sides, so "a@" and "@b" give none. The copy is made before the list that owns the address
      // is released.
      if (at != std::string_view::npos && at > 0 && at + 1 < s.size()) out = std::string(s);
    }
  }
  g_object_unref(list);
  return out;
}

std::optional<timeutil::Time> ParseDate(std::string_view raw) {
  initGMime();
  std::string c = cString(text::TrimSpace(raw));
  if (c.empty()) return std::nullopt;
  GDateTime* dt = g_mime_utils_header_decode_date(c.c_str());
  if (dt == nullptr) return std::nullopt;
  // The Unix time already accounts for the zone offset of the mail; the offset itself is not kept.
  timeutil::Time t = timeutil::Time::Unix(g_date_time_to_unix(dt)).UTC();
  g_date_time_unref(dt);
  return t;
}

// One pass over the input, and what was decoded is not read again: "&amp;lt;" gives "&lt;". An '&'
// that begins no reference is copied and reading goes on right after it.
std::string UnescapeHTML(std::string_view s) {
  if (s.find('&') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    size_t j = i + 1;
    if (j < s.size() && s[j] == '#') {
      ++j;
      bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
      if (hex) ++j;
      size_t digits = j;
      uint64_t cp = 0;
      // At most eight digits are read, so cp stays within 32 bits and cannot overflow.
      while (j < s.size() && j - digits < 8 &&
             (hex ? std::isxdigit(static_cast<unsigned char>(s[j]))
                  : std::isdigit(static_cast<unsigned char>(s[j])))) {
        char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[j])));
        cp = cp * (hex ? 16 : 10) + static_cast<uint64_t>(c >= 'a' ? c - 'a' + 10 : c - '0');
        ++j;
      }
      // No digits, as in "&#;" or "&#x;": the '&' is plain text.
      if (j == digits) {
        out += s[i++];
        continue;
      }
      // The semicolon is optional after a number, but a named reference needs it.
      if (j < s.size() && s[j] == ';') ++j;
      appendUTF8(out, cp > 0x10ffff ? 0xfffd : static_cast<uint32_t>(cp));
      i = j;
      continue;
    }
    while (j < s.size() && j - i <= 32 && std::isalnum(static_cast<unsigned char>(s[j]))) ++j;
    // The name holds 1 to 32 letters or digits. It is looked up in its own letter case, and an
    // unknown one stays in the text as written.
    if (j < s.size() && s[j] == ';' && j > i + 1) {
      std::string name(s.substr(i + 1, j - i - 1));
      if (const htmlEntityDesc* e =
              htmlEntityLookup(reinterpret_cast<const xmlChar*>(name.c_str()))) {
        appendUTF8(out, e->value);
        i = j + 1;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

}  // namespace mw::replies
