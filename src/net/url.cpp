// URL parsing and escaping, following the algorithms of Go's net/url so the
// same inputs are accepted, refused and rewritten the same way.
#include "net/url.h"

#include "base/utf8.h"

namespace mw::net {
namespace {

// Parses URLs and query strings into decoded parts and writes them back as text. Escape and
// Unescape do the percent coding for every part, with a Mode choosing which characters matter
// there. ParseURL cuts off the fragment, then Parse takes the scheme, query, authority and path in
// that order, each step working on what the last one left. A raw spelling of path or fragment is
// kept only when escaping the decoded text would not reproduce it. Queries pass through
// ForEachPair and AddPair into Values.
enum class Mode {
  kPath,
  kPathSegment,
  kHost,
  kZone,
  kUserPassword,
  kQueryComponent,
  kFragment,
};

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Gives 0 for a character that is no hex digit, so callers must have checked with IsHex.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// Tells whether c must be written as an escape in this part of a URL. Bytes from 0x80 up match
// none of the cases and are escaped in every mode.
bool ShouldEscape(unsigned char c, Mode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  if (mode == Mode::kHost || mode == Mode::kZone) {
    // Sub-delimiters, the port colon, IPv6 brackets and the few characters
    // Parse would refuse in escaped form stay as they are in a host.
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Mode::kPath:
          // "/" stays because it separates the segments of a whole path; a bare "?" would start
          // the query.
          return c == '?';
        case Mode::kPathSegment:
          // Here the text is one segment, so a "/" in it must be hidden: "a/b" becomes "a%2Fb".
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kUserPassword:
          // "@" would end the user info and ":" would split the name from the password.
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent:
          return true;
        case Mode::kFragment:
          return false;
        // A host or zone gets here only with "/", "?" or "@", since the first switch let the
        // others through; they end up escaped.
        default:
          break;
      }
  }
  // These four stay bare in a fragment, while a path escapes them: "(" becomes "%28" there.
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
    }
  }
  return true;
}

std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // char may be signed; without the cast a byte such as 0xC3 would give a negative index into
    // the hex table.
    auto c = static_cast<unsigned char>(ch);
    // A literal "+" is escaped in this mode, so the two stay apart: "a b+c" becomes "a+b%2Bc".
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out.push_back('+');
    } else if (ShouldEscape(c, mode)) {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

Error EscapeError(std::string_view s) { return Error("invalid URL escape " + Quote(s)); }

Result<std::string> Unescape(std::string_view s, Mode mode) {
  // The first pass checks the whole text, so the second can decode without checks of its own.
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      // Both digits must be present: in "a%2" the test reads 3 >= 3 and fails, and substr cuts the
      // quoted text to "%2".
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return Fail(EscapeError(s.substr(i, 3)));
      }
      // A host may escape only non-ASCII bytes, and "%25" (the zone mark).
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Fail(EscapeError(s.substr(i, 3)));
      }
      if (mode == Mode::kZone) {
        // Escapes in a zone may only spell bytes a host could hold anyway.
        auto v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        // "%41" passes because a host may hold "A"; "%2F" is refused because it may not hold "/".
        if (s.substr(i, 3) != "%25" && v != ' ' && ShouldEscape(v, Mode::kHost)) {
          return Fail(EscapeError(s.substr(i, 3)));
        }
      }
      i += 3;
    } else {
      // Unescaped bytes from 0x80 up are let through; ASCII that a host would have to escape, such
      // as a space, is refused.
      if ((mode == Mode::kHost || mode == Mode::kZone) && static_cast<unsigned char>(c) < 0x80 &&
          ShouldEscape(static_cast<unsigned char>(c), mode)) {
        return Fail("invalid character " + Quote(s.substr(i, 1)) + " in host name");
      }
      ++i;
    }
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      // Together with the loop's own step this moves past all three characters of the escape.
      i += 2;
    } else if (c == '+' && mode == Mode::kQueryComponent) {
      // Only queries write a space as "+"; in a path "a+b" keeps its plus.
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Takes the text from the colon on. Empty and a lone ":" are valid, and the number has no upper
// limit: ":99999" passes.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Checks the characters only. "%" is let through here, and Unescape judges the escapes afterwards.
// "@" is allowed because the authority is split at its last one.
bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Whether s could stand as an already escaped text. The listed characters are accepted even where
// Escape would write them differently. A "%" is not checked for its two digits, so callers run
// Unescape as well.
bool ValidEncoded(std::string_view s, Mode mode) {
  for (char c : s) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      case '%':
        break;
      default:
        if (ShouldEscape(static_cast<unsigned char>(c), mode)) return false;
    }
  }
  return true;
}

// Checks and decodes the host together with its port; brackets and port stay in the result, and
// SplitURLHostPort separates them later.
Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Fail("missing ']' in host");
    std::string_view colon_port = host.substr(i + 1);
    if (!ValidOptionalPort(colon_port)) {
      return Fail("invalid port " + Quote(colon_port) + " after host");
    }
    // "%25" opens the zone of an IPv6 literal, which has its own escapes.
    size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      // "[fe80::1%25en0]:80" is cut into "[fe80::1", "%25en0" and "]:80", and comes back as
      // "[fe80::1%en0]:80".
      auto h1 = Unescape(host.substr(0, zone), Mode::kHost);
      if (!h1) return h1;
      auto h2 = Unescape(host.substr(zone, i - zone), Mode::kZone);
      if (!h2) return h2;
      auto h3 = Unescape(host.substr(i), Mode::kHost);
      if (!h3) return h3;
      return *h1 + *h2 + *h3;
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    // Only the part after the last colon has to look like a port, so "a:b:80" passes and "a:x"
    // fails.
    std::string_view colon_port = host.substr(i);
    if (!ValidOptionalPort(colon_port)) {
      return Fail("invalid port " + Quote(colon_port) + " after host");
    }
  }
  return Unescape(host, Mode::kHost);
}

Status ParseAuthority(std::string_view authority, URL& u) {
  // The last "@" separates, so "a@b@host" has the user "a@b".
  size_t i = authority.rfind('@');
  // The host is parsed before the user info, so when both are bad its error is the one reported.
  auto host = ParseHost(i == std::string_view::npos ? authority : authority.substr(i + 1));
  if (!host) return Fail(host.error());
  u.host = std::move(*host);
  // u.user stays unset here, unlike for "@host", which gets a user with an empty name.
  if (i == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, i);
  if (!ValidUserinfo(userinfo)) return Fail("net/url: invalid userinfo");
  Userinfo ui;
  // The first colon splits: "a:b:c" gives the password "b:c".
  size_t colon = userinfo.find(':');
  auto name = Unescape(userinfo.substr(0, colon), Mode::kUserPassword);
  if (!name) return Fail(name.error());
  ui.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto pass = Unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
    if (!pass) return Fail(pass.error());
    ui.password = std::move(*pass);
    // Tells "user:" from "user", so that String() can write the colon back.
    ui.password_set = true;
  }
  u.user = std::move(ui);
  return {};
}

// Splits off a scheme ("http:"); a text that cannot start with one keeps it all.
Status GetScheme(std::string_view raw, std::string& scheme, std::string_view& rest) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme must begin with a letter: "1a:b" has none and stays whole in rest.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      scheme = std::string(raw.substr(0, i));
      for (char& s : scheme) {
        if (s >= 'A' && s <= 'Z') s = static_cast<char>(s - 'A' + 'a');
      }
      rest = raw.substr(i + 1);
      return {};
    }
    // Any other character, such as the "/" in "a/b:c", rules out a scheme before a later colon is
    // seen.
    break;
  }
  rest = raw;
  return {};
}

// via_request selects the stricter form for request targets: without a scheme the text must start
// with "/", and a leading "//" is then part of the path.
Result<URL> Parse(std::string_view raw, bool via_request) {
  for (char c : raw) {
    // The cast keeps bytes from 0x80 up from comparing as negative and being refused as control
    // characters.
    if (static_cast<unsigned char>(c) < ' ' || c == 0x7f) {
      return Fail("net/url: invalid control character in URL");
    }
  }
  if (raw.empty() && via_request) return Fail("empty url");
  URL u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  std::string_view rest;
  if (auto s = GetScheme(raw, u.scheme, rest); !s) return Fail(s.error());

  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      // A rootless path after a scheme is opaque ("mailto:a@b").
      u.opaque = std::string(rest);
      return u;
    }
    if (via_request) return Fail("invalid URI for request");
    // "cache_object:foo/bar" must not read as a relative path.
    std::string_view segment = rest.substr(0, rest.find('/'));
    // Such text gets here when GetScheme gave up before the colon. "a/b:c" passes, as its colon
    // lies after the first slash.
    if (segment.find(':') != std::string_view::npos) {
      return Fail("first path segment in URL cannot contain colon");
    }
  }

  if ((!u.scheme.empty() || (!via_request && !rest.starts_with("///"))) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t i = authority.find('/'); i != std::string_view::npos) {
      rest = authority.substr(i);
      authority = authority.substr(0, i);
    }
    if (auto s = ParseAuthority(authority, u); !s) return Fail(s.error());
  } else if (!u.scheme.empty() && rest.starts_with("/")) {
    // Remembers that "file:/a" had no "//", so String() does not add one.
    u.omit_host = true;
  }

  auto path = Unescape(rest, Mode::kPath);
  if (!path) return Fail(path.error());
  u.path = std::move(*path);
  // "/a%2Fb" decodes to "/a/b", which would be written back with a plain slash, so the original
  // spelling is kept in raw_path.
  if (Escape(u.path, Mode::kPath) != rest) u.raw_path = std::string(rest);
  return u;
}

Error UrlError(std::string_view raw, const Error& e) {
  return Error("parse " + Quote(raw) + ": " + e.message());
}

// Splits "host:port" without checking the host, as URL.Hostname does.
void SplitURLHostPort(std::string_view host_port, std::string_view& host, std::string_view& port) {
  host = host_port;
  port = {};
  size_t colon = host.rfind(':');
  // In "[::1]" the last colon starts ":1]", which is no valid port, so the literal stays whole;
  // "[::1]:80" gives the port 80.
  if (colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  // Brackets can be removed only once the port is gone, because they must be the first and last
  // characters.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
}

// Adds one "key=value" pair; fails on a bad escape or a ";" separator.
Status AddPair(Values& v, std::string_view pair) {
  if (pair.find(';') != std::string_view::npos) {
    return Fail("invalid semicolon separator in query");
  }
  // An empty piece, as between the ampersands of "a&&b", is skipped without an error.
  if (pair.empty()) return {};
  size_t eq = pair.find('=');
  // Without "=" the whole piece is the key and its value is empty; "a=b=c" has the value "b=c".
  // Both halves are decoded before Add, so a failing pair leaves v unchanged.
  auto key = QueryUnescape(pair.substr(0, eq));
  if (!key) return Fail(key.error());
  auto value =
      QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
  if (!value) return Fail(value.error());
  v.Add(std::move(*key), std::move(*value));
  return {};
}

// Calls f on each "&"-separated piece of query.
template <class F>
void ForEachPair(std::string_view query, F f) {
  // An empty piece in the middle is passed to f, but a trailing "&" adds none.
  while (!query.empty()) {
    size_t amp = query.find('&');
    f(query.substr(0, amp));
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
  }
}

}  // namespace

std::string Userinfo::String() const {
  std::string s = Escape(username, Mode::kUserPassword);
  // Depends on the flag rather than on the text, so an empty password still writes its colon.
  if (password_set) s += ":" + Escape(password, Mode::kUserPassword);
  return s;
}

std::string URL::Hostname() const {
  std::string_view h, p;
  SplitURLHostPort(host, h, p);
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h, p;
  SplitURLHostPort(host, h, p);
  return std::string(p);
}

std::string URL::EscapedPath() const {
  // raw_path counts only while it decodes to path. After a change to path alone, the stale
  // spelling is ignored and the path is escaped afresh.
  if (!raw_path.empty() && ValidEncoded(raw_path, Mode::kPath)) {
    auto p = Unescape(raw_path, Mode::kPath);
    if (p && *p == path) return raw_path;
  }
  // Escape would turn this into "%2A", which is no longer the special target "*".
  if (path == "*") return "*";
  return Escape(path, Mode::kPath);
}

std::string URL::EscapedFragment() const {
  if (!raw_fragment.empty() && ValidEncoded(raw_fragment, Mode::kFragment)) {
    auto f = Unescape(raw_fragment, Mode::kFragment);
    if (f && *f == fragment) return raw_fragment;
  }
  return Escape(fragment, Mode::kFragment);
}

std::string URL::RequestURI() const {
  std::string result = opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) result = "/";
  } else if (result.starts_with("//")) {
    // Without the scheme in front, an opaque part starting with "//" would read as a host.
    result = scheme + ":" + result;
  }
  if (force_query || !raw_query.empty()) result += "?" + raw_query;
  return result;
}

std::string URL::String() const {
  std::string buf;
  if (!scheme.empty()) {
    buf += scheme;
    buf.push_back(':');
  }
  if (!opaque.empty()) {
    buf += opaque;
  } else {
    if ((!scheme.empty() || !host.empty() || user) && !(omit_host && host.empty() && !user)) {
      if (!host.empty() || !path.empty() || user) buf += "//";
      if (user) {
        buf += user->String();
        buf.push_back('@');
      }
      if (!host.empty()) buf += Escape(host, Mode::kHost);
    }
    std::string p = EscapedPath();
    // Without this slash the host "a" and the path "b" would run together as "//ab".
    if (!p.empty() && p[0] != '/' && !host.empty()) buf.push_back('/');
    // An empty buffer means no scheme, user or host was written, so the path opens the text: "a:b"
    // is written as "./a:b".
    if (buf.empty()) {
      // A first segment holding ":" would read as a scheme.
      std::string_view segment = std::string_view(p).substr(0, p.find('/'));
      if (segment.find(':') != std::string_view::npos) buf += "./";
    }
    buf += p;
  }
  if (force_query || !raw_query.empty()) {
    buf.push_back('?');
    buf += raw_query;
  }
  if (!fragment.empty()) {
    buf.push_back('#');
    buf += EscapedFragment();
  }
  return buf;
}

Result<URL> ParseURL(std::string_view raw) {
  // Cut at the first "#" before anything else, so a "?" after it belongs to the fragment. Errors
  // from the first part quote only that part; a bad fragment quotes the whole text.
  size_t hash = raw.find('#');
  std::string_view u = raw.substr(0, hash);
  auto url = Parse(u, false);
  if (!url) return Fail(UrlError(u, url.error()));
  if (hash == std::string_view::npos) return url;
  std::string_view frag = raw.substr(hash + 1);
  // A bare trailing "#" is dropped: "a#" gives the same URL as "a".
  if (frag.empty()) return url;
  auto f = Unescape(frag, Mode::kFragment);
  if (!f) return Fail(UrlError(raw, f.error()));
  url->fragment = std::move(*f);
  if (Escape(url->fragment, Mode::kFragment) != frag) url->raw_fragment = std::string(frag);
  return url;
}

Result<URL> ParseRequestURI(std::string_view raw) {
  // No fragment is split off here, so a "#" in a request target stays in the path or query.
  auto url = Parse(raw, true);
  if (!url) return Fail(UrlError(raw, url.error()));
  return url;
}

// A missing key and an empty first value both give ""; All tells them apart.
std::string Values::Get(std::string_view key) const {
  auto it = map_.find(key);
  if (it == map_.end() || it->second.empty()) return "";
  return it->second.front();
}

const std::vector<std::string>& Values::All(std::string_view key) const {
  // Static, so that the reference returned for a missing key stays valid. For a present key it
  // points into the map and ends when that key is deleted.
  static const std::vector<std::string> kNone;
  auto it = map_.find(key);
  return it == map_.end() ? kNone : it->second;
}

// Replaces all earlier values of the key, where Add keeps them and appends.
void Values::Set(std::string key, std::string value) { map_[std::move(key)] = {std::move(value)}; }

void Values::Add(std::string key, std::string value) {
  map_[std::move(key)].push_back(std::move(value));
}

void Values::Del(std::string_view key) {
  if (auto it = map_.find(key); it != map_.end()) map_.erase(it);
}

std::string Values::Encode() const {
  std::string out;
  // Keys come out in the map's order rather than that of the original query; the values of one key
  // keep the order in which they were added.
  for (const auto& [k, vs] : map_) {
    std::string key = QueryEscape(k);
    for (const auto& v : vs) {
      if (!out.empty()) out.push_back('&');
      out += key;
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

Result<Values> ParseQuery(std::string_view query) {
  // Go keeps the first escape error but lets a later ";" error replace it.
  Values v;
  std::optional<Error> err;
  ForEachPair(query, [&](std::string_view pair) {
    auto s = AddPair(v, pair);
    // Later pairs are still read after an error, which is how "a=%zz&b;c" comes to report the
    // semicolon. The values gathered are then discarded.
    if (!s && (!err || pair.find(';') != std::string_view::npos)) err = s.error();
  });
  if (err) return Fail(*err);
  return v;
}

Values QueryValues(std::string_view query) {
  Values v;
  // Bad pairs are dropped and the rest kept: "a=1&b=%zz&c=3" yields a and c.
  ForEachPair(query, [&](std::string_view pair) { (void)AddPair(v, pair); });
  return v;
}

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }
// Differs from QueryEscape in the space, for one: "a/b c" becomes "a%2Fb%20c" here and "a%2Fb+c"
// there.
std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::kQueryComponent); }
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Mode::kPathSegment); }

}  // namespace mw::net
