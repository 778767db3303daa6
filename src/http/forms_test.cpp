// Forms, media types, cookies and checked header values.
#include "http/forms.h"

#include <gtest/gtest.h>

namespace mw::http {
namespace {

// Exercises the form, media type, cookie and header helpers on requests built in memory, with no
// server or socket. Post makes the form requests, setting the content type under test, and the
// cookie tests fill the Cookie header by hand. Expected values are written out literally, and
// refused input is checked through the missing result, not the error text. Tests share no state,
// so they can run in any order.
Request Post(std::string content_type, std::string body, std::string target = "/x") {
  auto r = NewRequest("POST", target, std::move(body));
  r->header.Set("Content-Type", std::move(content_type));
  return *r;
}

TEST(FormsTest, QueryAndUrlencodedBodies) {
  // The key a repeats to show that order and duplicates survive, b is in both body and query, and
  // bad carries a broken escape that only the query forgives.
  Request r = Post("application/x-www-form-urlencoded; charset=utf-8", "a=1&b=x+y&a=2", "/x?b=q&c=%41&bad=%zz");
  EXPECT_EQ(Query(r).Get("c"), "A");
  EXPECT_FALSE(Query(r).Has("bad"));
  auto form = PostForm(r);
  ASSERT_TRUE(form.has_value());
  EXPECT_EQ(form->All("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(FormValue(r, "b"), "x y") << "the body wins over the query";
  EXPECT_EQ(FormValue(r, "c"), "A");
  EXPECT_EQ(FormValue(r, "none"), "");
  // The same broken escape that the query drops makes the body fail as a whole.
  EXPECT_FALSE(PostForm(Post("application/x-www-form-urlencoded", "a=%zz")).has_value());
  EXPECT_TRUE(PostForm(Post("application/json", "{}"))->empty());
  // The body of a GET is not read as a form, so the query's 1 wins although the body says 2.
  auto get = NewRequest("GET", "/x?a=1", "a=2");
  EXPECT_EQ(FormValue(*get, "a"), "1");
}

TEST(FormsTest, MediaTypes) {
  // Covers mixed case in type and parameter name, an escaped quote inside a quoted value, and a
  // trailing semicolon.
  auto mt = ParseMediaType("Multipart/Form-Data; Boundary=\"a b\\\"c\"; charset=utf-8;");
  ASSERT_TRUE(mt.has_value());
  EXPECT_EQ(mt->type, "multipart/form-data");
  EXPECT_EQ(mt->params["boundary"], "a b\"c");
  EXPECT_EQ(mt->params["charset"], "utf-8");
  EXPECT_EQ(ParseMediaType("form-data; name=f")->type, "form-data");
  // In order: no type, no subtype, no type before the slash, a parameter without '=', a repeated
  // name, stray text after the subtype, and an unclosed quote.
  for (const char* bad : {"", "text/", "/x", "text/plain; a", "text/plain; a=1; a=2", "text/plain x",
                          "text/plain; a=\"open"}) {
    EXPECT_FALSE(ParseMediaType(bad).has_value()) << bad;
  }
}

TEST(FormsTest, MultipartForms) {
  // Holds the cases that a careless split would break: a preamble, a line break inside a value, a
  // blank line inside file data, and the boundary in mid-line.
  std::string body =
      "preamble\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"note\"\r\n"
      "\r\n"
      "hello\r\nworld\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"../../etc/report.eml\"\r\n"
      "Content-Type: message/rfc822\r\n"
      "\r\n"
      "Subject: x\r\n\r\nbody--XyZ-not-a-delimiter\r\n"
      "--XyZ--\r\n";
  auto form = ParseMultipartForm(Post("multipart/form-data; boundary=XyZ", body));
  ASSERT_TRUE(form.has_value()) << form.error().message();
  EXPECT_EQ(form->values.Get("note"), "hello\r\nworld");
  ASSERT_EQ(form->files.size(), 1u);
  EXPECT_EQ(form->files[0].field, "file");
  EXPECT_EQ(form->files[0].filename, "report.eml") << "only the last element of a sent path";
  EXPECT_EQ(form->files[0].header.Get("Content-Type"), "message/rfc822");
  EXPECT_EQ(form->files[0].data, "Subject: x\r\n\r\nbody--XyZ-not-a-delimiter");

  EXPECT_FALSE(ParseMultipartForm(Post("multipart/form-data", body)).has_value()) << "no boundary";
  EXPECT_FALSE(ParseMultipartForm(Post("text/plain; boundary=XyZ", body)).has_value());
  // The opening delimiter is fine, but no second one follows, so the part has no end.
  EXPECT_FALSE(ParseMultipartForm(Post("multipart/form-data; boundary=XyZ", "--XyZ\r\nno end")).has_value());
}

TEST(CookieTest, ParsesCookieHeaders) {
  auto r = NewRequest("GET", "/");
  // Two pairs must vanish: the name with a space and the value with a backslash. The quoted value
  // loses its quotes, and the empty one is kept.
  r->header.Add("Cookie", "moat_session=abc; bad name=1; moat_token=\"t-1\"; x=a\\b; empty=");
  r->header.Add("Cookie", "second=2");
  auto all = Cookies(*r);
  // Cookie has no equality operator, so names and values are copied into pairs; comparing the
  // vectors checks the order across both header lines too.
  std::vector<std::pair<std::string, std::string>> got;
  for (auto& c : all) got.emplace_back(c.name, c.value);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"moat_session", "abc"}, {"moat_token", "t-1"}, {"empty", ""}, {"second", "2"}}));
  EXPECT_EQ(GetCookie(*r, "moat_token")->value, "t-1");
  EXPECT_FALSE(GetCookie(*r, "nothing").has_value());
}

TEST(CookieTest, WritesSetCookie) {
  struct Case {
    Cookie c;
    std::string want;
  } cases[] = {
      {{"moat_session", "abc", "/", 43200, true, true, SameSite::kLax},
       "moat_session=abc; Path=/; Max-Age=43200; HttpOnly; Secure; SameSite=Lax"},
      {{"moat_token", "", "/", -1, false, true, SameSite::kLax}, "moat_token=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax"},
      {{"a", "x y,z", "", 0, false, false, SameSite::kDefault}, "a=\"x y,z\""},
      {{"a", "q\"u;o\\te", "", 0, false, false, SameSite::kStrict}, "a=quote; SameSite=Strict"},
      {{"bad name", "v", "", 0, false, false, SameSite::kDefault}, ""},
  };
  for (const auto& k : cases) EXPECT_EQ(CookieString(k.c), k.want);

  ResponseWriter w;
  EXPECT_TRUE(SetCookie(w, {"a", "1", "/", 10, false, true, SameSite::kLax}).has_value());
  EXPECT_TRUE(SetCookie(w, {"b", "2", "/", 10, false, true, SameSite::kLax}).has_value());
  EXPECT_EQ(w.header().Values("Set-Cookie").size(), 2u);
  EXPECT_FALSE(SetCookie(w, {"c", "x\r\nSet-Cookie: evil=1", "/", 0, false, false, SameSite::kDefault}).has_value());
  EXPECT_FALSE(SetCookie(w, {"", "x", "/", 0, false, false, SameSite::kDefault}).has_value());
  // Still two: the refused cookies added nothing to the answer.
  EXPECT_EQ(w.header().Values("Set-Cookie").size(), 2u);
}

TEST(HeaderTest, CheckedValuesAndCanonicalNames) {
  Header h;
  EXPECT_TRUE(SetHeaderChecked(h, "content-disposition", "attachment; filename=\"a.csv\"").has_value());
  EXPECT_EQ(h.Get("Content-Disposition"), "attachment; filename=\"a.csv\"");
  for (const char* bad : {"a\rb", "a\nb", "a\r\nSet-Cookie: x=1"}) {
    EXPECT_FALSE(SetHeaderChecked(h, "X-Test", bad).has_value());
  }
  EXPECT_FALSE(SetHeaderChecked(h, "X Test", "v").has_value());
  // The explicit length keeps the NUL in the string; built from the literal alone it would end at
  // "a" and be accepted.
  EXPECT_FALSE(SetHeaderChecked(h, "X-Test", std::string("a\0b", 3)).has_value());
  EXPECT_EQ(CanonicalKey("x-moatwarden-agent"), "X-Moatwarden-Agent");
  EXPECT_EQ(CanonicalKey("WWW-AUTHENTICATE"), "Www-Authenticate");
  // A name with a space is not a valid field name and comes back unchanged.
  EXPECT_EQ(CanonicalKey("bad key"), "bad key");
}

}  // namespace
}  // namespace mw::http
