// Serving files and other content as Go's http.ServeContent does: content
// types, Last-Modified, conditional requests (ETag, If-None-Match incl. weak
// tags, If-Modified-Since, If-Match, If-Unmodified-Since, If-Range), byte
// ranges (206, 416, multipart/byteranges) and HEAD.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "embed/embed.h"
#include "http/handler.h"

namespace mw::http {

// Content that can be read at any offset. Readers may be called on a server
// thread after the handler returned, so implementations keep what they need.
class Content {
 public:
  virtual ~Content() = default;
  virtual int64_t Size() const = 0;
  // Reads up to n bytes at offset; fewer only at the end.
  virtual Result<size_t> ReadAt(char* buf, size_t n, int64_t offset) = 0;
};

// Content held in memory.
std::shared_ptr<Content> StringContent(std::string data);

// An opened file and its modification time; the file stays open as long as
// the content lives, so a file renamed over it later does not disturb an
// answer in progress.
struct OpenedFile {
  std::shared_ptr<Content> content;
  std::chrono::system_clock::time_point mod_time;
};
// Fails when the file cannot be opened or is not a regular file.
Result<OpenedFile> OpenFile(const std::string& path);

// Answers r with content. `name` gives the content type by its extension
// when the handler set none (else the first 512 bytes are sniffed);
// `mod_time` gives Last-Modified and the date conditions (none when it is the
// epoch). An ETag the handler set takes part in the tag conditions.
void ServeContent(ResponseWriter& w, const Request& r, std::string_view name,
                  std::chrono::system_clock::time_point mod_time, std::shared_ptr<Content> content);

// Serves the files of an embedded tree as Go's http.FileServer does, by the
// request path: a directory gets its index.html (or a listing), a path
// ending in /index.html is redirected to its directory, a directory without
// its slash is redirected to it, a missing file is 404. Embedded files carry
// no modification time. The tree must outlive the handler.
Handler FileServer(const embed::Tree& tree);

// Serves requests whose path starts with prefix by h with the prefix removed
// from the path (and the raw path); others get 404, as Go's http.StripPrefix.
Handler StripPrefix(std::string prefix, Handler h);

// The type of a body as Go's http.DetectContentType judges its first 512
// bytes; "application/octet-stream" when nothing fits.
std::string DetectContentType(std::string_view data);

// The type for a file extension (".css"), "" when unknown.
std::string TypeByExtension(std::string_view ext);

}  // namespace mw::http
