// The composers: every byte of the messages the controller writes.
#include <openssl/rand.h>

#include <cstdint>
#include <string>

#include "auth/auth.h"
#include "base/format.h"
#include "mail/encode.h"
#include "mail/mail.h"
#include "text/text.h"

namespace mw::mail {
namespace {

// The limit is inclusive: fold and hasLongLine both compare with >, so a line of exactly 998 bytes
// passes unchanged.
constexpr size_t kMaxLine = 998;  // RFC 5322, without the CR LF

// Writes "name: value" and CR LF; a line over 998 bytes is folded before
// spaces, so that a long recipient list or subject stays within the limit.
void header(std::string& out, std::string_view name, std::string_view value) {
  std::string line;
  line.reserve(name.size() + 2 + value.size());
  line.append(name).append(": ").append(value);
  out += foldHeader(line);
  out += "\r\n";
}

// CR and LF of an outside text would start a header of their own.
std::string oneLine(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Each break byte becomes one space and the length stays the same, so "a\r\nb" turns into "a",
    // two spaces and "b".
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

std::string joinTo(const std::vector<std::string>& to) {
  std::string out;
  for (size_t i = 0; i < to.size(); ++i) {
    if (i > 0) out += ", ";
    // Each address is cleaned before joining, so a break inside one cannot end the To header. An
    // empty list gives an empty value.
    out += oneLine(to[i]);
  }
  return out;
}

// Returns two lowercase digits for each random byte, 2 * n characters in all.
std::string randomHex(size_t n) {
  std::string raw(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(n)) != 1) {
    // The boundary only has to be absent from the parts; a clock-based
    // one still is, practically.
    uint64_t t = static_cast<uint64_t>(timeutil::Time::Now().UnixNano());
    // The eight clock bytes are repeated, lowest first, until n are filled: byte 8 takes the same
    // shift as byte 0.
    for (size_t i = 0; i < n; ++i) raw[i] = static_cast<char>(t >> ((i % 8) * 8));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  // Read as unsigned, because a negative char shifted right would index before the start of kHex.
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// From, To, Subject, Date and Message-ID, the start of every message.
void commonStart(std::string& out, const Settings& s, std::string_view subject,
                 const timeutil::Time& date, std::string_view message_id) {
  header(out, "From", oneLine(s.From));
  header(out, "To", joinTo(s.To));
  // Breaks are removed before encoding, since a plain ASCII subject comes back from encodeSubject
  // unchanged.
  header(out, "Subject", encodeSubject(oneLine(subject)));
  // The layout is a sample moment whose fields show the form; the output looks like "Tue, 08 Dec
  // 2026 14:03:09 +0000".
  header(out, "Date", date.Format("Mon, 02 Jan 2006 15:04:05 -0700"));
  // An empty id asks for a new one, built from the domain of the From address and the same date.
  if (message_id.empty()) {
    header(out, "Message-ID", messageID(s.From, date));
  } else {
    header(out, "Message-ID", message_id);
  }
}

// A colon would end the name early, and an empty name would give a line that starts with the
// colon.
bool usableHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c == '\r' || c == '\n' || c == ':' || c == ' ') return false;
  }
  return true;
}

void extraHeaders(std::string& out, const Headers& headers) {
  for (const auto& [name, value] : headers) {
    // Message-ID is skipped because commonStart has already written it, from the given value or a
    // new one.
    if (name == "Message-ID" || !usableHeaderName(name)) continue;
    // A value with a break loses its whole header here, whereas oneLine would keep the text with
    // spaces.
    if (value.find_first_of("\r\n") != std::string::npos) continue;
    header(out, name, value);
  }
}

// Returns an empty string both for an absent and for an unusable id, which commonStart takes as
// the request to make one.
std::string givenMessageID(const Headers& headers) {
  auto it = headers.find("Message-ID");
  if (it == headers.end()) return "";
  // A value with a line break is dropped like any other such header.
  if (it->second.find_first_of("\r\n") != std::string::npos) return "";
  return it->second;
}

// An attachment's name as a quoted parameter can hold it.
std::string paramName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    // Without the cast, UTF-8 bytes would be negative where char is signed and would all turn into
    // underscores.
    if (static_cast<unsigned char>(c) < 32 || c == '"' || c == '\\') c = '_';
  }
  return out;
}

// One part of a multipart body: its headers sorted by name, an empty line,
// the content.
void part(std::string& out, std::string_view boundary, bool first, const Headers& headers,
          std::string_view content) {
  // This CR LF belongs to the delimiter and not to the content before it, so content without a
  // final line break is read back without one. The first part needs none, as the empty line after
  // the message headers has just ended.
  if (!first) out += "\r\n";
  out.append("--").append(boundary).append("\r\n");
  for (const auto& [name, value] : headers)
    out.append(name).append(": ").append(value).append("\r\n");
  out += "\r\n";
  out += content;
}

// The two hyphens after the boundary mark the end of the multipart body, so this comes once, after
// the last part.
void closeParts(std::string& out, std::string_view boundary) {
  out.append("\r\n--").append(boundary).append("--\r\n");
}

// Whether any line of a CR LF text passes 998 bytes.
bool hasLongLine(std::string_view s) {
  size_t start = 0;
  // With no break left, end is the size and start moves two past it, which ends the loop. A text
  // that ends in CR LF gets one more round on an empty line.
  while (start <= s.size()) {
    size_t end = s.find("\r\n", start);
    if (end == std::string_view::npos) end = s.size();
    if (end - start > kMaxLine) return true;
    start = end + 2;
  }
  return false;
}

// A text part of an alternative message: 8-bit as it is, or quoted-printable
// when a line would pass what strict servers accept.
void alternativePart(std::string& out, std::string_view boundary, bool first, std::string_view type,
                     std::string_view content) {
  // The length is measured on the CR LF form, but the encoder gets the original content because it
  // writes CR LF for line ends itself. Long lines are encoded rather than folded, so the reader
  // gets the text without added breaks.
  std::string body = crlf(content);
  if (hasLongLine(body)) {
    part(out, boundary, first,
         {{"Content-Transfer-Encoding", "quoted-printable"}, {"Content-Type", std::string(type)}},
         quotedPrintable(content));
    return;
  }
  part(out, boundary, first,
       {{"Content-Transfer-Encoding", "8bit"}, {"Content-Type", std::string(type)}}, body);
}

}  // namespace

// The single-part form, and the one that can carry the unsubscribe headers. The body is not folded
// first, because quoted-printable breaks long lines in a way the reader undoes.
std::string Message(const Settings& s, std::string_view subject, std::string_view body,
                    const timeutil::Time& date) {
  std::string out;
  out.reserve(512 + body.size() + body.size() / 8);
  commonStart(out, s, subject, date, "");
  header(out, "Auto-Submitted", "auto-generated");
  header(out, "X-Auto-Response-Suppress", "All");
  std::string_view link = text::TrimSpace(s.Unsubscribe);
  // The link is put between angle brackets, so a bracket, space or line break inside would end it
  // early. Both List-Unsubscribe headers are written or neither is.
  if (!link.empty() && link.find_first_of("\r\n<> ") == std::string_view::npos) {
    header(out, "List-Unsubscribe", Sprintf("<%s>", link));
    header(out, "List-Unsubscribe-Post", "List-Unsubscribe=One-Click");
  }
  header(out, "MIME-Version", "1.0");
  header(out, "Content-Type", "text/plain; charset=utf-8");
  header(out, "Content-Transfer-Encoding", "quoted-printable");
  header(out, "X-Mailer", "moatwarden-controller");
  out += "\r\n";
  out += quotedPrintable(body);
  return out;
}

std::string Compose(const Settings& s, std::string_view subject, std::string_view body,
                    const Headers& headers, const std::vector<Attachment>& attachments,
                    const timeutil::Time& date) {
  // With nothing extra to carry, the result is that of Message, including quoted-printable and the
  // unsubscribe headers.
  if (headers.empty() && attachments.empty()) return Message(s, subject, body, date);
  std::string out;
  out.reserve(1024 + body.size());
  commonStart(out, s, subject, date, givenMessageID(headers));
  header(out, "Auto-Submitted", "auto-generated");
  header(out, "X-Auto-Response-Suppress", "All");
  extraHeaders(out, headers);
  header(out, "MIME-Version", "1.0");
  header(out, "X-Mailer", "moatwarden-controller");
  // fold has to run before crlf: the breaks it adds are bare LFs, which crlf then turns into CR LF
  // with the others.
  std::string folded = fold(body);
  if (attachments.empty()) {
    header(out, "Content-Type", "text/plain; charset=utf-8");
    header(out, "Content-Transfer-Encoding", "8bit");
    out += "\r\n";
    out += crlf(folded);
    return out;
  }
  // Thirty bytes give 60 hex digits, below MIME's limit of 70 for a boundary, and hex digits need
  // no quotes in the parameter.
  std::string boundary = randomHex(30);
  header(out, "Content-Type", "multipart/mixed; boundary=" + boundary);
  out += "\r\n";
  part(out, boundary, true,
       {{"Content-Transfer-Encoding", "8bit"}, {"Content-Type", "text/plain; charset=utf-8"}},
       crlf(folded));
  for (const Attachment& a : attachments) {
    std::string name = paramName(a.Name);
    std::string type = a.Type.empty() ? "application/octet-stream" : a.Type;
    part(out, boundary, false,
         {{"Content-Disposition", Sprintf("attachment; filename=\"%s\"", name)},
          {"Content-Transfer-Encoding", "base64"},
          {"Content-Type", Sprintf("%s; name=\"%s\"", type, name)}},
         base64Lines(a.Data));
  }
  closeParts(out, boundary);
  return out;
}

std::string ComposeAlternative(const Settings& s, std::string_view subject, std::string_view text,
                               std::string_view html, const Headers& headers,
                               const timeutil::Time& date) {
  // HTML of nothing but white space leaves a plain message, which becomes that of Message if there
  // are no headers either.
  if (text::TrimSpace(html).empty()) return Compose(s, subject, text, headers, {}, date);
  std::string out;
  out.reserve(1024 + text.size() + html.size());
  // Unlike Message and Compose, this path writes neither Auto-Submitted nor
  // X-Auto-Response-Suppress.
  commonStart(out, s, subject, date, givenMessageID(headers));
  extraHeaders(out, headers);
  header(out, "MIME-Version", "1.0");
  header(out, "X-Mailer", "moatwarden-controller");
  std::string boundary = randomHex(30);
  header(out, "Content-Type", "multipart/alternative; boundary=" + boundary);
  out += "\r\n";
  // Plain text goes first because multipart/alternative lists its parts from the least to the most
  // preferred, so a reader that can show HTML picks the second.
  alternativePart(out, boundary, true, "text/plain; charset=utf-8", text);
  alternativePart(out, boundary, false, "text/html; charset=utf-8", html);
  closeParts(out, boundary);
  return out;
}

std::string messageID(std::string_view from, const timeutil::Time& date) {
  std::string domain = "localhost";
  if (size_t at = from.rfind('@'); at != std::string_view::npos) {
    domain = std::string(text::Trim(from.substr(at + 1), "<> \t"));
  }
  // Ten bytes are 80 bits, which is exactly 16 Base32 characters with no padding. If no random
  // bytes can be had, the nanosecond clock alone tells the ids apart.
  unsigned char raw[10];
  if (RAND_bytes(raw, sizeof raw) != 1) return Sprintf("<%d@%s>", date.UnixNano(), domain);
  return Sprintf(
      "<%d.%s@%s>", date.UnixNano(),
      auth::Base32Encode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw)), domain);
}

std::string fold(std::string_view s) {
  // A text this short cannot hold a longer line, so it needs no scan.
  if (s.size() <= kMaxLine) return std::string(s);
  std::string out;
  out.reserve(s.size() + s.size() / kMaxLine + 1);
  size_t start = 0;
  bool first = true;
  while (true) {
    size_t end = s.find('\n', start);
    std::string_view line = s.substr(start, end == std::string_view::npos ? s.npos : end - start);
    // The break is written before each line but the first, so a final newline is kept and none is
    // added where there was none.
    if (!first) out += '\n';
    first = false;
    while (line.size() > kMaxLine) {
      // The search covers indexes 0 to 997, so a space at 998 is not used. A space at index 0 is
      // refused, as it would produce an empty line. The space chosen is replaced by the break.
      size_t space = line.substr(0, kMaxLine).rfind(' ');
      if (space != std::string_view::npos && space > 0) {
        out.append(line.substr(0, space)).append("\n");
        line.remove_prefix(space + 1);
        continue;
      }
      // The cut moves back while it points at a UTF-8 continuation byte. For 997 letters, a
      // two-byte character and "b", index 998 is the second byte, so the cut becomes 997 and the
      // pieces have 997 and 3 bytes.
      size_t cut = kMaxLine;
      while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
      if (cut == 0) cut = kMaxLine;  // not UTF-8: any cut will do
      out.append(line.substr(0, cut)).append("\n");
      line.remove_prefix(cut);
    }
    out.append(line);
    // This must come before the step to end + 1, which would wrap npos to 0 and start over.
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::string crlf(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 16 + 2);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // A CR without an LF after it is not a line end here and is copied as it is.
    if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;  // its LF writes both
    if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string fromAddress(std::string_view from) {
  std::string_view f = text::TrimSpace(from);
  if (!f.empty() && f.back() == '>') {
    size_t lt = f.rfind('<');
    // The length leaves out both brackets: in "X <a@b>" the size is 7 and lt is 2, so 3 bytes from
    // index 3 give "a@b".
    if (lt != std::string_view::npos) return std::string(f.substr(lt + 1, f.size() - lt - 2));
  }
  return std::string(f);
}

bool PlainAddress(std::string_view a) {
  // The tests below demand exactly one @ with text on both sides.
  if (a.empty() || a.size() > 254) return false;
  size_t at = a.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == a.size()) return false;
  if (a.find('@', at + 1) != std::string_view::npos) return false;
  for (char ch : a) {
    // Unsigned, so that bytes from 0x80 up pass instead of counting as control characters.
    unsigned char c = static_cast<unsigned char>(ch);
    if (c <= ' ' || c == 0x7f) return false;
    if (c == '"' || c == ',' || c == ';' || c == '<' || c == '>') return false;
  }
  return true;
}

}  // namespace mw::mail
