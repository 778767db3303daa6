// Attribution logs: a web server's access log described by its nginx
// log_format line, turned into an expression that reads one line and the
// groups that hold the client's address, port, time, request and host.
#pragma once

#include <string_view>

#include "agent/config/regex.h"
#include "base/error.h"

namespace mw::agent::config {

// Group numbers (from 1) of the variables in the expression; 0 when the
// variable is absent, the last occurrence when it repeats.
struct Format {
  Regexp re;
  int ip = 0;      // $remote_addr
  int port = 0;    // $remote_port
  int tISO = 0;    // $time_iso8601
  int tLocal = 0;  // $time_local
  int req = 0;     // $request
  int host = 0;    // $host
};

// The expression of a log_format line, anchored at the start of a line and
// open at its end. It must name $remote_addr, $remote_port and a time
// ($time_iso8601 or $time_local).
Result<Format> ParseFormat(std::string_view format);

}  // namespace mw::agent::config
