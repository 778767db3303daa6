// Reply templates: the answers kept ready for the abuse desks, shared by
// every console account.
#include "api/desk.h"
#include "api/desk_routes.h"
#include "api/reply.h"
#include "api/server.h"
#include "json/reader.h"
#include "json/writer.h"
#include "store/store.h"
#include "store/upkeep.h"
#include "text/text.h"

namespace mw::api {

using http::Request;
using http::ResponseWriter;

namespace {

// Both limits count characters, not bytes: 120 times "é" is 240 bytes in UTF-8 and still fits a
// name.
constexpr size_t kNameChars = 120;
constexpr size_t kBodyChars = 20'000;

// A field left out of the request keeps its default, so a missing id is 0, which stands for a new
// template.
struct templateIn {
  static constexpr std::string_view kJSONName = "api.templateIn";
  int64_t id = 0;
  std::string name, body;
  void DecodeJSON(json::Fields& f) {
    f.Field("id", id);
    f.Field("name", name);
    f.Field("body", body);
  }
};

// Only points at the rows, so the list has to live until the answer is written; the handler keeps
// it in a local for that long.
struct templatesOut {
  const std::vector<store::Template>* list;
  void WriteJSON(json::Writer& w) const { w.BeginObject().Field("templates", *list).EndObject(); }
};

struct deletedOut {
  int64_t id;
  void WriteJSON(json::Writer& w) const { w.BeginObject().Field("deleted", id).EndObject(); }
};

}  // namespace

void handleTemplates(Server& s, ResponseWriter& w, Request&, const principal&) {
  auto list = s.store->Templates();
  if (!list) return fail(w, http::kStatusInternalServerError, list.error().message());
  ok(w, templatesOut{&*list});
}

// Saves a new template or changes a stored one, as the id tells, and answers with the row as the
// store now holds it, so that the caller learns the number of a new one.
void handleSaveTemplate(Server& s, ResponseWriter& w, Request& r, const principal& p) {
  templateIn in;
  if (!readJSON(w, r, in)) return;
  // Both are views into in, not copies, so in must stay unchanged until the store has taken them.
  // Trimming comes first: a name of blanks counts as empty, and outer blanks do not use up the
  // limit.
  const std::string_view name = text::TrimSpace(in.name);
  const std::string_view body = text::TrimSpace(in.body);
  // Lengths in characters, the body's before its line ends change.
  if (name.empty()) return fail(w, http::kStatusBadRequest, "a template needs a name to be found by");
  if (text::RuneCount(name) > kNameChars) return fail(w, http::kStatusBadRequest, "name: 120 characters at most");
  if (body.empty()) return fail(w, http::kStatusBadRequest, "a template with nothing in it would insert nothing");
  if (text::RuneCount(body) > kBodyChars) {
    return fail(w, http::kStatusBadRequest, "body: 20 000 characters at most");
  }
  auto saved = s.store->SaveTemplate(in.id, name, body, p.Name, s.now());
  // An id that is no longer there is the caller's 404; any other failure of the store is a 500.
  // Either way nothing reaches the audit log.
  if (!saved) {
    if (saved.error().Is(store::ErrNoTemplate)) {
      return fail(w, http::kStatusNotFound, "no such template — it may have been deleted meanwhile");
    }
    return fail(w, http::kStatusInternalServerError, saved.error().message());
  }
  (void)s.store->Audit(s.now(), p.Name, in.id != 0 ? "template changed" : "template saved", saved->Name,
                       std::to_string(saved->ID));
  ok(w, *saved);
}

void handleDeleteTemplate(Server& s, ResponseWriter& w, Request& r, const principal& p) {
  // Zero is refused with the negatives, since on saving it means a template that has no number
  // yet.
  auto id = parseI64(r.PathValue("id"));
  if (!id || *id <= 0) return fail(w, http::kStatusBadRequest, "the template's number is expected");
  // A second delete of the same number gets the 404 and leaves no audit row, as the row is written
  // only after a delete that worked.
  if (auto st = s.store->DeleteTemplate(*id); !st) {
    if (st.error().Is(store::ErrNoTemplate)) return fail(w, http::kStatusNotFound, "no such template");
    return fail(w, http::kStatusInternalServerError, st.error().message());
  }
  (void)s.store->Audit(s.now(), p.Name, "template deleted", std::to_string(*id), "");
  ok(w, deletedOut{*id});
}

}  // namespace mw::api
