// One stored evidence line as the watched and hits views answer it.
#pragma once

#include "json/writer.h"
#include "store/records.h"

namespace mw::api {

struct evidenceLineOut {
  const store::EvidenceLine* l;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("at", l->At).Field("raw", l->Raw);
    // The map's own order is the sorted one a map is written in: the fields
    // go out as they stand, without a sorted copy of their names.
    if (!l->Fields.empty()) {
      w.Key("fields").BeginObject();
      for (const auto& [name, value] : l->Fields) w.Field(name, value);
      w.EndObject();
    }
    w.EndObject();
  }
};

}  // namespace mw::api
