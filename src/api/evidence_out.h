// One stored evidence line as the watched and hits views answer it.
#pragma once

#include "json/writer.h"
#include "store/records.h"

namespace mw::api {

struct evidenceLineOut {
  const store::EvidenceLine* l;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("at", l->At).Field("raw", l->Raw).FieldOmitEmpty("fields", l->Fields).EndObject();
  }
};

}  // namespace mw::api
