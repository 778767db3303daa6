// ServeContent: conditions, ranges, HEAD and content types, called directly
// and once through a server with curl.
#include "http/content.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "http/server.h"
#include "http/testutil.h"

namespace mw::http {
namespace {

using std::chrono::system_clock;

// Whole seconds, since HTTP dates carry nothing finer. The date cases below lean on it: 22:13:20
// equals it, and 22:13:19 is one second older.
const auto kMod = system_clock::from_time_t(1700000000);  // Tue, 14 Nov 2023 22:13:20 GMT
// Digits sit at offsets 0-9 and letters at 10-19, so an expected range can be read off by hand:
// offset 15 is 'f', hence "bytes=15-" gives "fghij".
const std::string kData = "0123456789abcdefghij";         // 20 bytes

// What a call left in the ResponseWriter, with the body flattened to a string whether it was
// buffered or handed over as a reader.
struct Answer {
  int status;
  std::string body;
  Header header;
};

// Calls ServeContent with no server or socket: the request headers go on r, and the tag goes on
// the writer beforehand, where a handler would put it.
Answer Serve(std::string method, std::vector<std::pair<std::string, std::string>> headers, std::string etag = "",
             std::string name = "file.txt", system_clock::time_point mod = kMod, std::string data = kData) {
  auto r = NewRequest(method, "/file");
  for (auto& [k, v] : headers) r->header.Set(k, v);
  ResponseWriter w;
  // An empty etag sets no header at all, so such cases exercise the date conditions with no tag in
  // play.
  if (!etag.empty()) w.header().Set("Etag", etag);
  ServeContent(w, *r, name, mod, StringContent(data));
  Answer a{w.status(), w.body(), w.header()};
  // When the content is left as a reader, w.body() does not hold it, so it is pulled here the way
  // a connection would.
  if (w.has_reader()) {
    std::string body(static_cast<size_t>(w.reader_length()), '\0');
    size_t got = 0;
    // A read may return fewer bytes than asked for, and the next call continues after them, so the
    // loop runs until the announced length is reached. An error or a zero read stops it.
    while (got < body.size()) {
      auto n = w.reader()(body.data() + got, body.size() - got);
      if (!n || *n == 0) break;
      got += *n;
    }
    // Cuts off the unread '\0' filler after an early stop, so a short body shows up as a plain
    // mismatch.
    body.resize(got);
    a.body = body;
  }
  return a;
}

TEST(ServeContentTest, ConditionsAndRanges) {
  // In the table an empty etag means the handler set none, and an empty content_range expects no
  // value. Two full ranges, "0-19,0-19", ask for 40 bytes of a 20-byte content, so the whole is
  // sent with 200.
  struct Case {
    std::string name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string etag;
    int status;
    std::string body;
    std::string content_range;
  } cases[] = {
      {"plain", "GET", {}, "", 200, kData, ""},
      {"etag match", "GET", {{"If-None-Match", "\"a\""}}, "\"a\"", 304, "", ""},
      {"weak etag match", "GET", {{"If-None-Match", "W/\"a\""}}, "\"a\"", 304, "", ""},
      {"etag list", "GET", {{"If-None-Match", "\"x\", \"a\""}}, "\"a\"", 304, "", ""},
      {"etag star", "GET", {{"If-None-Match", "*"}}, "\"a\"", 304, "", ""},
      {"etag mismatch", "GET", {{"If-None-Match", "\"b\""}}, "\"a\"", 200, kData, ""},
      {"etag match on POST", "POST", {{"If-None-Match", "\"a\""}}, "\"a\"", 412, "", ""},
      {"not modified since", "GET", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}}, "", 304, "", ""},
      {"modified since", "GET", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, "", 200, kData, ""},
      {"asctime date", "GET", {{"If-Modified-Since", "Tue Nov 14 22:13:20 2023"}}, "", 304, "", ""},
      {"bad date ignored", "GET", {{"If-Modified-Since", "yesterday"}}, "", 200, kData, ""},
      {"etag wins over date", "GET",
       {{"If-None-Match", "\"b\""}, {"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}}, "\"a\"", 200, kData, ""},
      {"unmodified since fails", "GET", {{"If-Unmodified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, "", 412, "", ""},
      {"unmodified since holds", "GET", {{"If-Unmodified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}}, "", 200, kData, ""},
      {"if-match fails", "GET", {{"If-Match", "\"b\""}}, "\"a\"", 412, "", ""},
      {"if-match weak never matches", "GET", {{"If-Match", "W/\"a\""}}, "\"a\"", 412, "", ""},
      {"range", "GET", {{"Range", "bytes=2-5"}}, "", 206, "2345", "bytes 2-5/20"},
      {"open range", "GET", {{"Range", "bytes=15-"}}, "", 206, "fghij", "bytes 15-19/20"},
      {"suffix range", "GET", {{"Range", "bytes=-3"}}, "", 206, "hij", "bytes 17-19/20"},
      {"range past the end is cut", "GET", {{"Range", "bytes=18-100"}}, "", 206, "ij", "bytes 18-19/20"},
      {"range beyond the end", "GET", {{"Range", "bytes=20-"}}, "", 416, "invalid range: failed to overlap\n",
       "bytes */20"},
      {"bad range", "GET", {{"Range", "bytes=5-2"}}, "", 416, "invalid range\n", ""},
      {"not bytes", "GET", {{"Range", "lines=1-2"}}, "", 416, "invalid range\n", ""},
      {"if-range matches", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"a\""}}, "\"a\"", 206, "01", "bytes 0-1/20"},
      {"if-range stale", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"old\""}}, "\"a\"", 200, kData, ""},
      {"if-range date", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "Tue, 14 Nov 2023 22:13:20 GMT"}}, "", 206, "01",
       "bytes 0-1/20"},
      {"ranges beyond the size are ignored", "GET", {{"Range", "bytes=0-19,0-19"}}, "", 200, kData, ""},
  };
  for (const auto& c : cases) {
    Answer a = Serve(c.method, c.headers, c.etag);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body, c.body) << c.name;
    EXPECT_EQ(a.header.Get("Content-Range"), c.content_range) << c.name;
    // A 304 has no body, so no type either. Last-Modified stays when the date alone decided, and
    // is dropped when the answer carries an ETag, which already identifies the content.
    if (c.status == 304) {
      EXPECT_FALSE(a.header.Has("Content-Type")) << c.name;
      EXPECT_EQ(a.header.Has("Last-Modified"), c.etag.empty()) << c.name;
    }
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(a.header.Get("Accept-Ranges"), "bytes") << c.name;
    }
  }
}

TEST(ServeContentTest, MultipleRangesMakeAMultipartBody) {
  Answer a = Serve("GET", {{"Range", "bytes=0-1,5-6"}});
  EXPECT_EQ(a.status, 206);
  std::string ct = a.header.Get("Content-Type");
  // Asserted rather than expected, because the boundary taken from this value builds the whole
  // expected body.
  ASSERT_TRUE(ct.starts_with("multipart/byteranges; boundary=")) << ct;
  std::string b = ct.substr(ct.find('=') + 1);
  // Both parts repeat the type the full file would have had and give their own Content-Range. The
  // closing delimiter is the boundary with "--" on both sides.
  EXPECT_EQ(a.body, "--" + b + "\r\nContent-Range: bytes 0-1/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01\r\n--" +
                        b + "\r\nContent-Range: bytes 5-6/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n56\r\n--" +
                        b + "--\r\n");
}

TEST(ServeContentTest, HeadSendsTheLengthOnly) {
  Answer a = Serve("HEAD", {});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "");
  // The length is that of the body a GET would send, although none follows.
  EXPECT_EQ(a.header.Get("Content-Length"), "20");
  EXPECT_EQ(a.header.Get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
}

TEST(ServeContentTest, ContentTypes) {
  // The extension wins over the bytes: the same leading bytes give application/gzip as x.gz but
  // application/x-gzip as noext. Data with an early '\0' needs the explicit length, as a string
  // built from a bare literal ends at the first one.
  struct Case {
    std::string name, data, type;
  } cases[] = {
      {"app.js", "x", "text/javascript; charset=utf-8"},
      {"style.css", "x", "text/css; charset=utf-8"},
      {"world.json", "{}", "application/json"},
      {"index.html", "x", "text/html; charset=utf-8"},
      {"icon.webp", "x", "image/webp"},
      {"noext", "<html><body>", "text/html; charset=utf-8"},
      {"noext", "hello", "text/plain; charset=utf-8"},
      {"dbip-country-lite.mmdb", std::string("\x00\x01\x02\xab", 4), "application/octet-stream"},
      {"x.gz", "\x1f\x8b\x08", "application/gzip"},
      {"noext", "\x1f\x8b\x08\x00", "application/x-gzip"},
      {"noext", "%PDF-1.4", "application/pdf"},
      {"noext", "\x89PNG\r\n\x1a\n....", "image/png"},
  };
  for (const auto& c : cases) {
    Answer a = Serve("GET", {}, "", c.name, kMod, c.data);
    EXPECT_EQ(a.header.Get("Content-Type"), c.type) << c.name << " " << c.data;
  }
  // A type the handler set is kept; the epoch means no date.
  auto r = NewRequest("GET", "/f");
  // Built by hand because Serve can preset an Etag but no Content-Type.
  ResponseWriter w;
  w.header().Set("Content-Type", "application/octet-stream");
  // The name a.txt would give text/plain, so the kept type shows that the handler's choice comes
  // first.
  ServeContent(w, *r, "a.txt", system_clock::time_point(), StringContent("x"));
  EXPECT_EQ(w.header().Get("Content-Type"), "application/octet-stream");
  EXPECT_FALSE(w.header().Has("Last-Modified"));
}

TEST(ServeContentTest, FilesThroughAServerWithCurl) {
  if (!testutil::Have("curl")) GTEST_SKIP() << "curl missing";
  // A writable array, since mkdtemp replaces the X's in place.
  char dir[] = "/tmp/mw-content-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/geo.mmdb";
  {
    // The enclosing block closes the stream, which flushes the file before a request reads it.
    std::ofstream out(path, std::ios::binary);
    // Byte i is the letter i % 26, so offsets 26-51 hold exactly one alphabet, from 'a' to 'z'.
    for (int i = 0; i < 100000; ++i) out << static_cast<char>('a' + i % 26);
  }
  Runtime rt(Runtime::Options{1, 2});
  ServerOptions o;
  // Port 0 lets the system pick a free port; Addr() tells which one for the URL.
  o.addr = "127.0.0.1:0";
  auto s = Server::Listen(rt, o, [path](ResponseWriter& w, Request& r) {
    auto f = OpenFile(path);
    if (!f) {
      Error(w, "the geo database is not readable", kStatusNotFound);
      return;
    }
    w.header().Set("Content-Type", "application/octet-stream");
    // The local f dies when the handler returns; the shared content passed here keeps the file
    // open while the body is still being sent.
    ServeContent(w, r, "geo.mmdb", f->mod_time, f->content);
  });
  ASSERT_TRUE(s.has_value());
  (*s)->Start();
  std::string url = "http://" + (*s)->Addr() + "/geo";
  std::string out = testutil::Shell("curl -s -o /dev/null -w '%{http_code} %{size_download}' " + url);
  EXPECT_EQ(out, "200 100000");
  out = testutil::Shell("curl -s -r 26-51 " + url);
  EXPECT_EQ(out, "abcdefghijklmnopqrstuvwxyz");
  // The file ends at 100000, so a range starting at 200000 overlaps nothing.
  out = testutil::Shell("curl -s -o /dev/null -w '%{http_code}' -r 200000- " + url);
  EXPECT_EQ(out, "416");
  // With -z curl sends If-Modified-Since; a file written just now is older than that date.
  out = testutil::Shell("curl -s -o /dev/null -w '%{http_code}' -z 'Tue, 01 Jan 2999 00:00:00 GMT' " + url);
  EXPECT_EQ(out, "304");
  // -I makes it a HEAD request. The date is checked for presence alone, as it varies with the run.
  out = testutil::Shell("curl -sI " + url);
  EXPECT_NE(out.find("Content-Length: 100000"), std::string::npos) << out;
  EXPECT_NE(out.find("Last-Modified: "), std::string::npos) << out;
  (*s)->Shutdown(std::chrono::milliseconds(500));
  ::unlink(path.c_str());
  ::rmdir(dir);
}

}  // namespace
}  // namespace mw::http

namespace mw::http {
namespace {

// Directories have no entries of their own: app and docs exist as path prefixes. The root has an
// index.html and docs has none, so both the index and the listing are reached.
const embed::File kFiles[] = {
    {"app.js", "console.log(1)"},
    {"app/core.js", "export {}"},
    {"docs/a b.txt", "A"},
    {"index.html", "<html>console</html>"},
    {"style.css", "body{}"},
};

TEST(FileServerTest, ServesTheTreeAsGoDoes) {
  // Declared before h, so it is destroyed after the handler that refers to it.
  embed::Tree tree(kFiles);
  // The prefix has no trailing slash, so "/ui/app.js" becomes "/app.js" and keeps its leading one.
  Handler h = StripPrefix("/ui", FileServer(tree));
  // For a 301 body_or_location is the Location, and type goes unchecked. Locations are relative,
  // so they hold under the stripped prefix: "app/" seen from /ui/app leads to /ui/app/.
  struct Case {
    std::string target;
    int status;
    std::string body_or_location;
    std::string type;
  } cases[] = {
      {"/ui/app.js", 200, "console.log(1)", "text/javascript; charset=utf-8"},
      {"/ui/app/core.js", 200, "export {}", "text/javascript; charset=utf-8"},
      {"/ui/", 200, "<html>console</html>", "text/html; charset=utf-8"},
      {"/ui/index.html", 301, "./", ""},
      {"/ui/app", 301, "app/", ""},
      {"/ui/app.js/", 301, "../app.js", ""},
      {"/ui/docs/?x=1", 200, "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
                             "<a href=\"a%20b.txt\">a b.txt</a>\n</pre>\n", "text/html; charset=utf-8"},
      {"/ui/missing.js", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"/ui/../index.html", 301, "./", ""},
      {"/other/app.js", 404, "404 page not found\n", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto r = NewRequest("GET", c.target);
    ASSERT_TRUE(r.has_value());
    ResponseWriter w;
    h(w, *r);
    EXPECT_EQ(w.status(), c.status) << c.target;
    std::string body = w.body();
    // Files arrive through the reader, while errors and listings may already be in w.body().
    if (w.has_reader()) {
      body.resize(static_cast<size_t>(w.reader_length()));
      (void)w.reader()(body.data(), body.size());
    }
    if (c.status == 301) {
      EXPECT_EQ(w.header().Get("Location"), c.body_or_location) << c.target;
    } else {
      EXPECT_EQ(body, c.body_or_location) << c.target;
      EXPECT_EQ(w.header().Get("Content-Type"), c.type) << c.target;
    }
  }
  // The entity tag a handler set is honoured (If-None-Match).
  auto r = NewRequest("GET", "/ui/style.css");
  // If-None-Match compares weakly, so the W/ mark does not keep it from matching the strong tag
  // set below.
  r->header.Set("If-None-Match", "W/\"abc\"");
  ResponseWriter w;
  w.header().Set("Etag", "\"abc\"");
  h(w, *r);
  EXPECT_EQ(w.status(), 304);
}

}  // namespace
}  // namespace mw::http
