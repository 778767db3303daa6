// Request helpers: the query, urlencoded and multipart forms, cookies read
// and set, media types, and setting header values from outside input.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/handler.h"
#include "net/url.h"

namespace mw::http {

// The query of the request target; pairs that do not parse are dropped, as
// Go's URL.Query does.
net::Values Query(const Request& r);

// The urlencoded body of a POST, PUT or PATCH with the content type
// application/x-www-form-urlencoded; empty for other requests. Fails on a
// malformed pair (Go's ParseForm error).
Result<net::Values> PostForm(const Request& r);

// The first value of key in the urlencoded body, else in the query; "" when
// neither has it (Go's FormValue).
std::string FormValue(const Request& r, std::string_view key);

// "type/subtype" in lower case and its parameters (names in lower case,
// values unquoted), as Go's mime.ParseMediaType reads them.
struct MediaType {
  std::string type;
  std::map<std::string, std::string> params;
};
Result<MediaType> ParseMediaType(std::string_view value);

struct FormFile {
  std::string field;     // the form field's name
  std::string filename;  // as the client sent it; never a path to trust
  Header header;         // the part's own header fields
  std::string data;
};

struct MultipartForm {
  net::Values values;
  std::vector<FormFile> files;
};

// The multipart/form-data body of r. Fails when the content type is not
// multipart/form-data with a boundary, or the body is malformed.
Result<MultipartForm> ParseMultipartForm(const Request& r);

enum class SameSite { kDefault, kLax, kStrict, kNone };

struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  // 0: no Max-Age attribute; < 0: "Max-Age=0" (delete now); > 0: seconds.
  int64_t max_age = 0;
  bool secure = false;
  bool http_only = false;
  SameSite same_site = SameSite::kDefault;
};

// Every cookie of the Cookie header fields, in order; malformed ones are
// skipped, as Go's Request.Cookies does.
std::vector<Cookie> Cookies(const Request& r);
// The first cookie of that name.
std::optional<Cookie> GetCookie(const Request& r, std::string_view name);

// The Set-Cookie value as Go's Cookie.String writes it; "" for an invalid
// name. Bytes not allowed in a value or path are dropped.
std::string CookieString(const Cookie& c);
// Adds the cookie to the answer. Refuses an invalid name and a value or path
// holding CR or LF (which would split the header).
Status SetCookie(ResponseWriter& w, const Cookie& c);

// Sets a header field whose value comes from outside input; refuses an
// invalid name or a value with CR, LF or NUL instead of sending it.
Status SetHeaderChecked(Header& h, std::string_view name, std::string value);

}  // namespace mw::http
