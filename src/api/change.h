// What the language and list routes share when they change a file of the
// configuration tree: the dry run's answer and the preview switch (the
// write-reload-revert step is Server::reloadOrRevertChange).
#pragma once

#include <string>

#include "config/change.h"
#include "http/handler.h"
#include "json/writer.h"

namespace mw::config {
struct Fleet;
}

namespace mw::api {

// The answer of a dry run: the file as the console shows it, its bytes
// before (empty for a new file) and after (empty for a removal).
struct changeOut {
  std::string Path;
  std::string Before;
  std::string After;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("path", Path).Field("before", Before).Field("after", After).EndObject();
  }
};

// Whether the request asks for a dry run: its first "preview" value is
// exactly "1".
bool preview(const http::Request& r);

// The dry run's answer of a change, its path relative to the snapshot's
// tree when inside it.
changeOut changeOutOf(const config::Change& c, const config::Fleet& fleet);

}  // namespace mw::api
