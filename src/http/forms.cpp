// Forms, media types and cookies with the rules of Go's net/http, mime and
// mime/multipart packages.
#include "http/forms.h"

#include "base/format.h"
#include "http/util.h"

namespace mw::http {

namespace {

// Parses request input and builds checked response headers, with small byte-level helpers that the
// public functions share. Form parsing starts from the Content-Type: ParseMediaType splits it into
// a type and parameters, PostForm and ParseMultipartForm then decide whether the body is theirs.
// The multipart parser runs ParseMediaType again on the Content-Disposition of a part. Cookies are
// read leniently, dropping a bad pair and going on, while SetCookie and SetHeaderChecked refuse
// bad input before they touch the header. The functions keep no shared state; the helpers pass
// around views into the caller's text, and results are copied into owned strings.
bool IsTokenByte(unsigned char c) {
  return c > 0x20 && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

// Folds ASCII letters only, so the result does not depend on the locale and bytes above 0x7f stay
// as they are.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Splits v after its longest run of token bytes. Both halves are views into v, and the first is
// empty when v starts with a non-token byte, which callers treat as an error.
std::pair<std::string_view, std::string_view> ConsumeToken(std::string_view v) {
  size_t i = 0;
  while (i < v.size() && IsTokenByte(v[i])) ++i;
  return {v.substr(0, i), v.substr(i)};
}

// A token or a quoted string at the start of v; nothing when neither.
std::optional<std::pair<std::string, std::string_view>> ConsumeValue(std::string_view v) {
  if (v.empty()) return std::nullopt;
  if (v[0] != '"') {
    auto [tok, rest] = ConsumeToken(v);
    if (tok.empty()) return std::nullopt;
    return std::pair{std::string(tok), rest};
  }
  std::string out;
  for (size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') return std::pair{out, v.substr(i + 1)};
    // A backslash escapes only a backslash or a quote. Before any other byte it is kept as text,
    // so "C:\dir" in quotes keeps its backslash.
    if (c == '\\' && i + 1 < v.size() && (v[i + 1] == '\\' || v[i + 1] == '"')) {
      out += v[++i];
      continue;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    out += c;
  }
  // The closing quote never came, so an unterminated string is an error and not a value that runs
  // to the end.
  return std::nullopt;
}

// Space and comma pass here. Reading refuses a whole cookie for one byte outside this set, while
// writing just drops that byte.
bool ValidCookieValueByte(unsigned char b) { return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\'; }
bool ValidCookiePathByte(unsigned char b) { return b >= 0x20 && b < 0x7f && b != ';'; }

bool ValidCookieName(std::string_view name) { return ValidHeaderName(name); }

std::optional<std::string> ParseCookieValue(std::string_view raw) {
  // Strips one surrounding pair of quotes. The size check keeps a lone quote from counting as both
  // ends; it then fails the byte check below.
  if (raw.size() > 1 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
  for (unsigned char c : raw) {
    if (!ValidCookieValueByte(c)) return std::nullopt;
  }
  return std::string(raw);
}

// The last element of a slash-separated path: "../../etc/report.eml" gives "report.eml" and
// "a/b//" gives "b". Only '/' separates, so backslashes stay in the name.
std::string Base(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return ".";
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

}  // namespace

net::Values Query(const Request& r) { return net::QueryValues(r.raw_query); }

Result<net::Values> PostForm(const Request& r) {
  if (r.method != "POST" && r.method != "PUT" && r.method != "PATCH") return net::Values();
  std::string ct = r.header.Get("Content-Type");
  // A body without a content type is treated as opaque bytes, so it yields an empty form and not
  // the "no media type" error.
  if (ct.empty()) ct = "application/octet-stream";
  auto mt = ParseMediaType(ct);
  if (!mt) return Fail(mt.error());
  if (mt->type != "application/x-www-form-urlencoded") return net::Values();
  return net::ParseQuery(r.body);
}

std::string FormValue(const Request& r, std::string_view key) {
  auto post = PostForm(r);
  // A body that fails to parse is passed over silently here and the query decides; callers that
  // need the error must call PostForm themselves.
  if (post && post->Has(key)) return post->Get(key);
  return Query(r).Get(key);
}

Result<MediaType> ParseMediaType(std::string_view v) {
  size_t semi = v.find(';');
  // Without a semicolon semi is npos, and substr then takes the whole string.
  std::string_view base = TrimSpace(v.substr(0, semi));
  auto [typ, after] = ConsumeToken(base);
  if (typ.empty()) return Fail("mime: no media type");
  // The slash is optional, because a Content-Disposition such as "form-data" is a single token and
  // goes through this function too.
  if (!after.empty()) {
    if (after[0] != '/') return Fail("mime: expected slash after first token");
    auto [sub, rest] = ConsumeToken(after.substr(1));
    if (sub.empty()) return Fail("mime: expected token after slash");
    if (!rest.empty()) return Fail("mime: unexpected content after media subtype");
  }
  MediaType mt;
  mt.type = Lower(base);
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : v.substr(semi);
  // Each round consumes one "; name=value". With "; a=1; b=2" the first round leaves "; b=2" in
  // rest, so text after a value that does not begin with a semicolon fails on the next round.
  for (;;) {
    rest = TrimSpace(rest);
    if (rest.empty()) break;
    if (rest[0] != ';') return Fail("mime: invalid media parameter");
    rest = TrimSpace(rest.substr(1));
    if (rest.empty()) break;  // a trailing semicolon is allowed
    auto [name, r1] = ConsumeToken(rest);
    r1 = TrimSpace(r1);
    if (name.empty() || r1.empty() || r1[0] != '=') return Fail("mime: invalid media parameter");
    auto value = ConsumeValue(TrimSpace(r1.substr(1)));
    if (!value) return Fail("mime: invalid media parameter");
    std::string key = Lower(name);
    // Keys are compared after lowering, so "A=1; a=2" is a duplicate as well.
    if (mt.params.contains(key)) return Fail("mime: duplicate parameter name");
    mt.params.emplace(std::move(key), std::move(value->first));
    rest = value->second;
  }
  return mt;
}

Result<MultipartForm> ParseMultipartForm(const Request& r) {
  auto mt = ParseMediaType(r.header.Get("Content-Type"));
  if (!mt || mt->type != "multipart/form-data") return Fail("request Content-Type isn't multipart/form-data");
  auto b = mt->params.find("boundary");
  if (b == mt->params.end() || b->second.empty()) return Fail("no multipart boundary param in Content-Type");
  const std::string dash = "--" + b->second;
  std::string_view body = r.body;
  // The first delimiter may follow a preamble.
  size_t pos = body.starts_with(dash) ? 0 : body.find("\r\n" + dash);
  if (pos == std::string_view::npos) return Fail("multipart: NextPart: EOF");
  if (pos != 0) pos += 2;
  MultipartForm form;
  // The line break before the dashes belongs to the delimiter, not to the data. Dashes and
  // boundary in the middle of a line are therefore content.
  const std::string delim = "\r\n" + dash;
  for (;;) {
    std::string_view at = body.substr(pos + dash.size());
    if (at.starts_with("--")) break;  // the closing delimiter
    size_t eol = at.find("\r\n");
    // Only blanks may follow the boundary on its line. This also catches a longer word that merely
    // begins with the boundary.
    if (eol == std::string_view::npos || !TrimSpace(at.substr(0, eol)).empty()) {
      return Fail("multipart: NextPart: malformed delimiter");
    }
    std::string_view part = at.substr(eol + 2);
    size_t end = part.find(delim);
    if (end == std::string_view::npos) return Fail("multipart: NextPart: EOF");
    std::string_view content = part.substr(0, end);
    // Moves on to the delimiter that ended this part before the part is examined, so the continue
    // statements below cannot loop on the same part. end counts from part, hence the added offset
    // of part within body; the 2 skips the CRLF.
    pos = static_cast<size_t>(part.data() - body.data()) + end + 2;

    Header h;
    size_t head_end;
    // A part that opens with a blank line has no header fields. It has no name either, so it is
    // skipped below.
    if (content.starts_with("\r\n")) {
      head_end = 0;
    } else {
      head_end = content.find("\r\n\r\n");
      if (head_end == std::string_view::npos) return Fail("multipart: malformed MIME header");
      std::string_view lines = content.substr(0, head_end);
      while (!lines.empty()) {
        size_t nl = lines.find("\r\n");
        std::string_view line = lines.substr(0, nl);
        lines = nl == std::string_view::npos ? std::string_view() : lines.substr(nl + 2);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) return Fail("multipart: malformed MIME header line");
        h.Add(std::string(TrimSpace(line.substr(0, colon))), std::string(TrimSpace(line.substr(colon + 1))));
      }
      // Steps over the CRLF of the last header line, leaving head_end at the blank line in both
      // branches. With the separator found at 10, head_end becomes 12 and the data starts at 14.
      head_end += 2;
    }
    std::string_view data = content.substr(head_end + 2);
    auto disp = ParseMediaType(h.Get("Content-Disposition"));
    if (!disp || disp->type != "form-data") continue;  // Go skips parts that are not form fields
    auto name = disp->params.find("name");
    if (name == disp->params.end() || name->second.empty()) continue;
    auto file = disp->params.find("filename");
    // The presence of filename makes the part a file, even when it is empty, as when a browser
    // submits a file input with nothing chosen.
    if (file != disp->params.end()) {
      FormFile f;
      f.field = name->second;
      // Base would turn an empty name into ".", so the empty case is kept apart.
      f.filename = file->second.empty() ? "" : Base(file->second);
      f.header = h;
      f.data = std::string(data);
      form.files.push_back(std::move(f));
    } else {
      form.values.Add(name->second, std::string(data));
    }
  }
  return form;
}

std::vector<Cookie> Cookies(const Request& r) {
  std::vector<Cookie> out;
  for (const auto& line_full : r.header.Values("Cookie")) {
    std::string_view line = internal::TrimOWS(line_full);
    while (!line.empty()) {
      // The split at semicolons comes before quotes are looked at, so a quoted value cannot
      // contain one.
      size_t semi = line.find(';');
      std::string_view part = internal::TrimOWS(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      if (part.empty()) continue;
      size_t eq = part.find('=');
      std::string_view name = internal::TrimOWS(part.substr(0, eq));
      // Only the first '=' separates: "a=b=c" has the value "b=c". A part without '=' becomes a
      // cookie with an empty value.
      std::string_view val = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      if (!ValidCookieName(name)) continue;
      auto v = ParseCookieValue(val);
      if (!v) continue;
      Cookie c;
      c.name = std::string(name);
      c.value = std::move(*v);
      out.push_back(std::move(c));
    }
  }
  return out;
}

std::optional<Cookie> GetCookie(const Request& r, std::string_view name) {
  for (auto& c : Cookies(r)) {
    if (c.name == name) return c;
  }
  return std::nullopt;
}

std::string CookieString(const Cookie& c) {
  if (!ValidCookieName(c.name)) return "";
  std::string value;
  for (unsigned char ch : c.value) {
    if (ValidCookieValueByte(ch) || ch == ' ' || ch == ',') value += static_cast<char>(ch);
  }
  // Quotes are added only around a value with a space or comma. ParseCookieValue takes them off
  // again when the cookie comes back.
  if (value.find_first_of(" ,") != std::string::npos) value = "\"" + value + "\"";
  std::string out = c.name + "=" + value;
  if (!c.path.empty()) {
    out += "; Path=";
    for (unsigned char ch : c.path) {
      if (ValidCookiePathByte(ch)) out += static_cast<char>(ch);
    }
  }
  if (c.max_age > 0) {
    out += "; Max-Age=" + std::to_string(c.max_age);
  } else if (c.max_age < 0) {
    out += "; Max-Age=0";
  }
  if (c.http_only) out += "; HttpOnly";
  if (c.secure) out += "; Secure";
  switch (c.same_site) {
    case SameSite::kDefault: break;
    case SameSite::kNone: out += "; SameSite=None"; break;
    case SameSite::kLax: out += "; SameSite=Lax"; break;
    case SameSite::kStrict: out += "; SameSite=Strict"; break;
  }
  return out;
}

Status SetCookie(ResponseWriter& w, const Cookie& c) {
  if (!ValidCookieName(c.name)) return Fail(Sprintf("http: invalid cookie name %q", c.name));
  // Checked before CookieString, which would silently drop the line break and send an altered
  // cookie instead of reporting it.
  if (!ValidHeaderValue(c.value) || !ValidHeaderValue(c.path)) {
    return Fail(Sprintf("http: cookie %q holds a line break", c.name));
  }
  w.header().Add("Set-Cookie", CookieString(c));
  return {};
}

Status SetHeaderChecked(Header& h, std::string_view name, std::string value) {
  // Both checks precede Set, so a refused call leaves an earlier value of the field in place.
  if (!ValidHeaderName(name)) return Fail(Sprintf("http: invalid header field name %q", name));
  if (!ValidHeaderValue(value)) return Fail(Sprintf("http: invalid header field value for %q", name));
  h.Set(name, std::move(value));
  return {};
}

}  // namespace mw::http
