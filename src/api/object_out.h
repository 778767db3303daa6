// A JSON object whose members are written in key order, as answers that
// build their members one by one have them.
#pragma once

#include <map>
#include <string>

#include "json/value.h"
#include "json/writer.h"

namespace mw::api {

struct objectOut {
  std::map<std::string, json::Value> members;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    for (const auto& [k, v] : members) w.Field(k, v);
    w.EndObject();
  }
};

}  // namespace mw::api
