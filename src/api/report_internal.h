// What the download writers share among themselves: the buffer in front of
// the response and the header lines of the text report and the README.
#pragma once

#include <string>

#include "api/report.h"

namespace mw::api {

// A buffer in front of a sink. Once a push fails, everything after it is
// dropped: the client is gone and the rows go nowhere.
class outBuffer {
 public:
  outBuffer(reportSink out, size_t cap) : out_(std::move(out)), cap_(cap) { buf_.reserve(cap); }
  std::string& buf() { return buf_; }
  // Pushes once the buffer holds its size.
  void spill() {
    if (buf_.size() >= cap_) push();
  }
  void push() {
    if (buf_.empty()) return;
    if (!failed_ && !out_(buf_)) failed_ = true;
    buf_.clear();
  }
  bool failed() const { return failed_; }

 private:
  reportSink out_;
  size_t cap_;
  std::string buf_;
  bool failed_ = false;
};

// One field with appendCSVRecord's quoting, without its separator.
void appendCSVField(std::string& out, std::string_view f);

// The title, the selection (reports of no network), the window and the
// made time, a line each.
std::string reportHead(const reportMeta& m);

}  // namespace mw::api
