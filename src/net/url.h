// URLs, query strings and percent-escaping with the rules of Go's net/url,
// so an address accepted or rewritten here reads the same to a Go agent.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace mw::net {

// The user name and optional password of a URL, unescaped.
struct Userinfo {
  std::string username;
  std::string password;
  bool password_set = false;

  // "user" or "user:pass", escaped as in a URL.
  std::string String() const;
};

// A parsed URL as Go's url.URL holds it:
//   scheme://[userinfo@]host/path[?query][#fragment]
// or scheme:opaque[?query][#fragment]. Path and Fragment are unescaped;
// RawPath and RawFragment keep the original escaping only when it differs
// from the default one.
struct URL {
  std::string scheme;  // lower case
  std::string opaque;  // the part after "scheme:" when it does not start with "/"
  std::optional<Userinfo> user;
  std::string host;        // "host" or "host:port", brackets kept for IPv6
  bool omit_host = false;  // "scheme:/path": String writes no empty "//"
  std::string path;
  std::string raw_path;
  bool force_query = false;  // a "?" with nothing after it
  std::string raw_query;     // without the "?", still escaped
  std::string fragment;
  std::string raw_fragment;

  // The host without port and without the brackets of an IPv6 literal.
  std::string Hostname() const;
  // The port after the host, or "" when none (or when it is not numeric).
  std::string Port() const;
  // The path as it goes on the wire (RawPath when that is a valid form of Path).
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // Path and query for a request line: "/a%20b?x=1"; "/" for an empty path.
  std::string RequestURI() const;
  // Whether the URL has a scheme.
  bool IsAbs() const { return !scheme.empty(); }
  // The canonical text form, as Go's URL.String writes it.
  std::string String() const;
};

// Parses a URL or a relative reference as Go's url.Parse. Errors read
// `parse "x": <reason>` (for example `parse ":x": missing protocol scheme`).
Result<URL> ParseURL(std::string_view raw);

// Parses a request target as Go's url.ParseRequestURI: an absolute URL or an
// absolute path, no fragment (a "#" stays in the path or query). Errors read
// `parse "x": invalid URI for request`.
Result<URL> ParseRequestURI(std::string_view raw);

// Query parameters: each key with its values in the order given. Keys are
// kept sorted, which is the order Encode writes them in.
class Values {
 public:
  // The first value of key, or "" when none.
  std::string Get(std::string_view key) const;
  // All values of key (empty when none).
  const std::vector<std::string>& All(std::string_view key) const;
  bool Has(std::string_view key) const { return map_.find(key) != map_.end(); }
  void Set(std::string key, std::string value);
  void Add(std::string key, std::string value);
  void Del(std::string_view key);
  bool empty() const { return map_.empty(); }
  size_t size() const { return map_.size(); }
  const std::map<std::string, std::vector<std::string>, std::less<>>& map() const { return map_; }

  // "a=1&a=2&b=x+y": keys sorted, both parts escaped with QueryEscape.
  std::string Encode() const;

  friend bool operator==(const Values&, const Values&) = default;

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> map_;
};

// Parses a query string as Go's url.ParseQuery; a pair that does not parse
// (bad escape, a ";" separator) fails the whole query with the first error
// Go would report.
Result<Values> ParseQuery(std::string_view query);

// Parses a query string as Go's URL.Query does: pairs that do not parse are
// dropped, the rest are kept.
Values QueryValues(std::string_view query);

// Go's url.QueryEscape: everything but letters, digits and "-_.~" escaped,
// a space written as "+".
std::string QueryEscape(std::string_view s);
// Go's url.PathEscape: escapes for one path segment ("/" becomes %2F).
std::string PathEscape(std::string_view s);
// Go's url.QueryUnescape: "%41" and "+" (a space) decoded; a malformed
// escape fails with `invalid URL escape "%zz"`.
Result<std::string> QueryUnescape(std::string_view s);
// Go's url.PathUnescape: like QueryUnescape, but "+" stays "+".
Result<std::string> PathUnescape(std::string_view s);

}  // namespace mw::net
