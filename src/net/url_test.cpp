// URL parsing, query handling and escaping checked against Go's net/url
// answers for the same inputs.
#include "net/url.h"

#include <gtest/gtest.h>

namespace mw::net {
namespace {

TEST(URLTest, Parse) {
  struct Case {
    std::string_view in, scheme, opaque, user, host, hostname, port, path, raw_path, raw_query,
        fragment, string, request_uri;
  };
  // user is "-" when the URL has none.
  const Case cases[] = {
      {"https://example.org", "https", "", "-", "example.org", "example.org", "", "", "", "", "",
       "https://example.org", "/"},
      {"https://Example.org:8443/a/b?x=1&y=2#frag", "https", "", "-", "Example.org:8443",
       "Example.org", "8443", "/a/b", "", "x=1&y=2", "frag",
       "https://Example.org:8443/a/b?x=1&y=2#frag", "/a/b?x=1&y=2"},
      {"HTTPS://example.org/", "https", "", "-", "example.org", "example.org", "", "/", "", "", "",
       "https://example.org/", "/"},
      {"http://user:pa%20ss@host/", "http", "", "user:pa%20ss", "host", "host", "", "/", "", "", "",
       "http://user:pa%20ss@host/", "/"},
      {"http://user@host", "http", "", "user", "host", "host", "", "", "", "", "",
       "http://user@host", "/"},
      {"http://[::1]:80/p", "http", "", "-", "[::1]:80", "::1", "80", "/p", "", "", "",
       "http://[::1]:80/p", "/p"},
      {"http://[fe80::1%25eth0]:80/", "http", "", "-", "[fe80::1%eth0]:80", "fe80::1%eth0", "80",
       "/", "", "", "", "http://[fe80::1%25eth0]:80/", "/"},
      {"http://host/a%20b", "http", "", "-", "host", "host", "", "/a b", "", "", "",
       "http://host/a%20b", "/a%20b"},
      {"http://host/a b", "http", "", "-", "host", "host", "", "/a b", "/a b", "", "",
       "http://host/a%20b", "/a%20b"},
      {"http://host/a%2Fb", "http", "", "-", "host", "host", "", "/a/b", "/a%2Fb", "", "",
       "http://host/a%2Fb", "/a%2Fb"},
      {"mailto:a@b.c", "mailto", "a@b.c", "-", "", "", "", "", "", "", "", "mailto:a@b.c", "a@b.c"},
      {"example.org", "", "", "-", "", "", "", "example.org", "", "", "", "example.org",
       "example.org"},
      {"example.org:8443", "example.org", "8443", "-", "", "", "", "", "", "", "",
       "example.org:8443", "8443"},
      {"/just/path?q", "", "", "-", "", "", "", "/just/path", "", "q", "", "/just/path?q",
       "/just/path?q"},
      {"//host/p", "", "", "-", "host", "host", "", "/p", "", "", "", "//host/p", "/p"},
      {"///x", "", "", "-", "", "", "", "///x", "", "", "", "///x", "///x"},
      {"", "", "", "-", "", "", "", "", "", "", "", "", "/"},
      {"*", "", "", "-", "", "", "", "*", "", "", "", "*", "*"},
      {"http://x?", "http", "", "-", "x", "x", "", "", "", "", "", "http://x?", "/?"},
      {"http://x/?a=1?b", "http", "", "-", "x", "x", "", "/", "", "a=1?b", "", "http://x/?a=1?b",
       "/?a=1?b"},
      {"http://x/#a%20b", "http", "", "-", "x", "x", "", "/", "", "", "a b", "http://x/#a%20b",
       "/"},
      {"http://x/#a b", "http", "", "-", "x", "x", "", "/", "", "", "a b", "http://x/#a%20b", "/"},
      {"http://h%C3%A9st/", "http", "", "-", "hést", "hést", "", "/", "", "", "",
       "http://h%C3%A9st/", "/"},
      {"http://<h>/", "http", "", "-", "<h>", "<h>", "", "/", "", "", "", "http://<h>/", "/"},
      {"a:b/c", "a", "b/c", "-", "", "", "", "", "", "", "", "a:b/c", "b/c"},
      {"./a:b", "", "", "-", "", "", "", "./a:b", "", "", "", "./a:b", "./a:b"},
      {"rel/path", "", "", "-", "", "", "", "rel/path", "", "", "", "rel/path", "rel/path"},
      {"http://[::1]:/", "http", "", "-", "[::1]:", "::1", "", "/", "", "", "", "http://[::1]:/",
       "/"},
      {"http://:80/", "http", "", "-", ":80", "", "80", "/", "", "", "", "http://:80/", "/"},
      {"http://u:p@[::1]:8080/a?b#c", "http", "", "u:p", "[::1]:8080", "::1", "8080", "/a", "", "b",
       "c", "http://u:p@[::1]:8080/a?b#c", "/a?b"},
      {"http://x/a;b,c", "http", "", "-", "x", "x", "", "/a;b,c", "", "", "", "http://x/a;b,c",
       "/a;b,c"},
      {"http://x/a?b c", "http", "", "-", "x", "x", "", "/a", "", "b c", "", "http://x/a?b c",
       "/a?b c"},
      {"http://user:p@ss@host/", "http", "", "user:p%40ss", "host", "host", "", "/", "", "", "",
       "http://user:p%40ss@host/", "/"},
      {"http://a/b/../c", "http", "", "-", "a", "a", "", "/b/../c", "", "", "", "http://a/b/../c",
       "/b/../c"},
      {"https://x/%e2%82%ac", "https", "", "-", "x", "x", "", "/€", "/%e2%82%ac", "", "",
       "https://x/%e2%82%ac", "/%e2%82%ac"},
      {"http://x/a+b", "http", "", "-", "x", "x", "", "/a+b", "", "", "", "http://x/a+b", "/a+b"},
      {"http://x/?a+b=c%20d", "http", "", "-", "x", "x", "", "/", "", "a+b=c%20d", "",
       "http://x/?a+b=c%20d", "/?a+b=c%20d"},
      {"http://%25/", "http", "", "-", "%", "%", "", "/", "", "", "", "http://%25/", "/"},
      {"ftp://x", "ftp", "", "-", "x", "x", "", "", "", "", "", "ftp://x", "/"},
      {"http:x", "http", "x", "-", "", "", "", "", "", "", "", "http:x", "x"},
      {"http:/x", "http", "", "-", "", "", "", "/x", "", "", "", "http:/x", "/x"},
      {"http://x:8443", "http", "", "-", "x:8443", "x", "8443", "", "", "", "", "http://x:8443",
       "/"},
      {"http://[fe80::1%25en%300]/", "http", "", "-", "[fe80::1%en00]", "fe80::1%en00", "", "/", "",
       "", "", "http://[fe80::1%25en00]/", "/"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u.has_value()) << c.in << ": " << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->opaque, c.opaque) << c.in;
    EXPECT_EQ(u->user ? u->user->String() : "-", c.user) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->Hostname(), c.hostname) << c.in;
    EXPECT_EQ(u->Port(), c.port) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->raw_path, c.raw_path) << c.in;
    EXPECT_EQ(u->raw_query, c.raw_query) << c.in;
    EXPECT_EQ(u->fragment, c.fragment) << c.in;
    EXPECT_EQ(u->String(), c.string) << c.in;
    EXPECT_EQ(u->RequestURI(), c.request_uri) << c.in;
    EXPECT_EQ(u->IsAbs(), !c.scheme.empty()) << c.in;
  }
}

TEST(URLTest, ParseErrors) {
  struct Case {
    std::string_view in, err;
  };
  const Case cases[] = {
      {"http://us%zzer@host/", "parse \"http://us%zzer@host/\": invalid URL escape \"%zz\""},
      {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
      {"http://host:port/", "parse \"http://host:port/\": invalid port \":port\" after host"},
      {"http://host:80x/", "parse \"http://host:80x/\": invalid port \":80x\" after host"},
      {"http://a b/", "parse \"http://a b/\": invalid character \" \" in host name"},
      {":foo", "parse \":foo\": missing protocol scheme"},
      {"1http://x", "parse \"1http://x\": first path segment in URL cannot contain colon"},
      {"http://x/%zz", "parse \"http://x/%zz\": invalid URL escape \"%zz\""},
      {"http://x/%2", "parse \"http://x/%2\": invalid URL escape \"%2\""},
      {"http://x/#%zz", "parse \"http://x/#%zz\": invalid URL escape \"%zz\""},
      {"http://x\n/", "parse \"http://x\\n/\": net/url: invalid control character in URL"},
      {"http://x/\x7f", "parse \"http://x/\\x7f\": net/url: invalid control character in URL"},
      {"http://h%41st/", "parse \"http://h%41st/\": invalid URL escape \"%41\""},
      {"cache_object:foo/bar",
       "parse \"cache_object:foo/bar\": first path segment in URL cannot contain colon"},
      {"http://[::1]x/", "parse \"http://[::1]x/\": invalid port \"x\" after host"},
      {"http://[fe80::1%25%0A]/", "parse \"http://[fe80::1%25%0A]/\": invalid URL escape \"%0A\""},
      {std::string_view("http://x/\0", 10),
       "parse \"http://x/\\x00\": net/url: invalid control character in URL"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_FALSE(u.has_value()) << c.in;
    EXPECT_EQ(u.error().message(), c.err) << c.in;
  }
}

TEST(URLTest, UserInfo) {
  auto u = ParseURL("http://us%3Aer:p%40ss:w@host/");
  ASSERT_TRUE(u.has_value());
  ASSERT_TRUE(u->user.has_value());
  EXPECT_EQ(u->user->username, "us:er");
  EXPECT_EQ(u->user->password, "p@ss:w");
  EXPECT_TRUE(u->user->password_set);
  auto bare = ParseURL("http://user@host/");
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(bare->user->password_set);
  EXPECT_FALSE(ParseURL("http://us er@host/").has_value());
}

TEST(URLTest, ParseRequestURI) {
  struct Case {
    std::string_view in, err, path, raw_query;
  };
  const Case cases[] = {
      {"/a/b?c=d#e", "", "/a/b", "c=d#e"},
      {"a/b", "parse \"a/b\": invalid URI for request", "", ""},
      {"", "parse \"\": empty url", "", ""},
      {"*", "", "*", ""},
      {"http://x/y", "", "/y", ""},
      {"//x/y", "", "//x/y", ""},
      {"/a%zz", "parse \"/a%zz\": invalid URL escape \"%zz\"", "", ""},
      {"/a b", "", "/a b", ""},
  };
  for (const auto& c : cases) {
    auto u = ParseRequestURI(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(u.has_value()) << c.in << ": " << u.error().message();
      EXPECT_EQ(u->path, c.path) << c.in;
      EXPECT_EQ(u->raw_query, c.raw_query) << c.in;
    } else {
      ASSERT_FALSE(u.has_value()) << c.in;
      EXPECT_EQ(u.error().message(), c.err) << c.in;
    }
  }
}

TEST(QueryTest, Parse) {
  struct Case {
    std::string_view in, encoded, err;
  };
  const Case cases[] = {
      {"a=1&b=2&a=3", "a=1&a=3&b=2", ""},
      {"a", "a=", ""},
      {"a=", "a=", ""},
      {"=1", "=1", ""},
      {"a=1&&b", "a=1&b=", ""},
      {"a=%zz&b=1", "b=1", "invalid URL escape \"%zz\""},
      {"a=1;b=2", "", "invalid semicolon separator in query"},
      {"a=%zz&x;y", "", "invalid semicolon separator in query"},
      {"x+y=a+b%20c", "x+y=a+b+c", ""},
      {"a=1&b=%", "a=1", "invalid URL escape \"%\""},
      {"k=%E2%82%AC", "k=%E2%82%AC", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto v = ParseQuery(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(v.has_value()) << c.in << ": " << v.error().message();
      EXPECT_EQ(v->Encode(), c.encoded) << c.in;
    } else {
      ASSERT_FALSE(v.has_value()) << c.in;
      EXPECT_EQ(v.error().message(), c.err) << c.in;
      // The lenient form keeps the pairs that parse, as Go does.
      EXPECT_EQ(QueryValues(c.in).Encode(), c.encoded) << c.in;
    }
  }
}

TEST(QueryTest, Values) {
  auto v = ParseQuery("b=2&a=1&a=x+y&c");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->Get("a"), "1");
  EXPECT_EQ(v->All("a"), (std::vector<std::string>{"1", "x y"}));
  EXPECT_TRUE(v->Has("c"));
  EXPECT_EQ(v->Get("c"), "");
  EXPECT_FALSE(v->Has("d"));
  EXPECT_TRUE(v->All("d").empty());
  v->Set("a", "z");
  v->Add("d", "&=");
  v->Del("b");
  EXPECT_EQ(v->Encode(), "a=z&c=&d=%26%3D");
  Values empty;
  EXPECT_EQ(empty.Encode(), "");
}

TEST(EscapeTest, Escape) {
  struct Case {
    std::string_view in, query, path;
  };
  const Case cases[] = {
      {"a b", "a+b", "a%20b"},
      {"a/b?c=d&e", "a%2Fb%3Fc%3Dd%26e", "a%2Fb%3Fc=d&e"},
      {"é€", "%C3%A9%E2%82%AC", "%C3%A9%E2%82%AC"},
      {"-_.~!*'()", "-_.~%21%2A%27%28%29", "-_.~%21%2A%27%28%29"},
      {"100%", "100%25", "100%25"},
      {"a+b", "a%2Bb", "a+b"},
      {":@$,;=", "%3A%40%24%2C%3B%3D", ":@$%2C%3B="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(QueryUnescape(QueryEscape(c.in)).value_or("?"), c.in);
    EXPECT_EQ(PathUnescape(PathEscape(c.in)).value_or("?"), c.in);
  }
}

TEST(EscapeTest, Unescape) {
  struct Case {
    std::string_view in, query, query_err, path, path_err;
  };
  const Case cases[] = {
      {"a+b%20c", "a b c", "", "a+b c", ""},
      {"%zz", "", "invalid URL escape \"%zz\"", "", "invalid URL escape \"%zz\""},
      {"%", "", "invalid URL escape \"%\"", "", "invalid URL escape \"%\""},
      {"a%2", "", "invalid URL escape \"%2\"", "", "invalid URL escape \"%2\""},
      {"%41%42", "AB", "", "AB", ""},
      {"%e2%82%ac", "€", "", "€", ""},
      {"100%25", "100%", "", "100%", ""},
      {"%4", "", "invalid URL escape \"%4\"", "", "invalid URL escape \"%4\""},
  };
  for (const auto& c : cases) {
    auto q = QueryUnescape(c.in);
    auto p = PathUnescape(c.in);
    EXPECT_EQ(q ? *q : "", c.query) << c.in;
    EXPECT_EQ(q ? "" : q.error().message(), c.query_err) << c.in;
    EXPECT_EQ(p ? *p : "", c.path) << c.in;
    EXPECT_EQ(p ? "" : p.error().message(), c.path_err) << c.in;
  }
}

}  // namespace
}  // namespace mw::net
