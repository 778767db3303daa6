// The desks that get no reports: those unsubscribed, by link or by hand,
// and those failing our mail with delay notices, with the operator's
// dismissal and retry.
#include "api/desk.h"
#include "api/desk_routes.h"
#include "api/reply.h"
#include "api/server.h"
#include "json/reader.h"
#include "json/writer.h"
#include "store/store.h"
#include "text/text.h"

namespace mw::api {

using http::Request;
using http::ResponseWriter;

namespace {

// The body of an unsubscribe by hand. A body with a further key, such as via, is answered 400.
struct emailIn {
  static constexpr std::string_view kJSONName = "api.emailIn";
  std::string email;
  void DecodeJSON(json::Fields& f) { f.Field("email", email); }
};

struct emailOut {
  std::string email;
  void WriteJSON(json::Writer& w) const { w.BeginObject().Field("email", email).EndObject(); }
};

// Points at the caller's list and map without owning them, so both must live until the answer is
// written; handleFailingDesks passes its own locals.
struct failingOut {
  const std::vector<store::DeskFailing>* desks;
  const std::map<std::string, std::string>* names;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("desks", *desks).Field("names", *names);
    // The second value is a duration as text: 168 hours, which is 7 days.
    w.Field("after", store::FailingAfter).Field("for", std::string_view("168h0m0s")).EndObject();
  }
};

std::string pathDesk(const Request& r) { return store::deskAddress(r.PathValue("email")); }

// A change of one desk's row, then its audit row at the clock's time.
void deskChange(Server& s, ResponseWriter& w, const principal& p, const std::string& email, const Status& st,
                std::string_view action, std::string_view detail) {
  // The store call behind st ran while the arguments were evaluated, so the row is already changed
  // here. A failed change answers 500 and leaves no audit row; the audit's own result is dropped
  // and does not alter the answer.
  if (!st) return fail(w, http::kStatusInternalServerError, st.error().message());
  (void)s.store->Audit(s.now(), p.Name, action, email, detail);
  ok(w, emailOut{email});
}

}  // namespace

void handleDeskUnsubscribes(Server& s, ResponseWriter& w, Request&, const principal&) {
  auto list = s.store->DeskUnsubscribes();
  if (!list) return fail(w, http::kStatusInternalServerError, list.error().message());
  ok(w, *list);
}

void handleDeskUnsubscribeByHand(Server& s, ResponseWriter& w, Request& r, const principal& p) {
  emailIn in;
  if (!readJSON(w, r, in)) return;
  const std::string email = store::deskAddress(in.email);
  // Tested after normalising, so "", blanks and "nobody" stop here, before the store or the audit
  // is touched.
  if (email.find('@') == std::string::npos) return fail(w, http::kStatusBadRequest, "a mailbox is expected");
  deskChange(s, w, p, email, s.store->UnsubscribeDesk(email, "console", s.now()), "unsubscribe",
             "no more abuse reports to this desk, by hand");
}

void handleDeskResubscribe(Server& s, ResponseWriter& w, Request& r, const principal& p) {
  const std::string email = pathDesk(r);
  auto since = s.store->DeskUnsubscribed(email);
  if (!since) return fail(w, http::kStatusInternalServerError, since.error().message());
  // The outer layer is a failed read (500), the inner one an address with no row (404). Looking
  // first keeps such an address out of the audit.
  if (!*since) return fail(w, http::kStatusNotFound, "that address is not unsubscribed");
  deskChange(s, w, p, email, s.store->ResubscribeDesk(email), "resubscribe", "abuse reports to this desk again");
}

void handleFailingDesks(Server& s, ResponseWriter& w, Request&, const principal&) {
  auto desks = s.store->FailingDesks(s.now());
  if (!desks) return fail(w, http::kStatusInternalServerError, desks.error().message());
  std::map<std::string, std::string> names;
  for (const auto& d : *desks) {
    for (uint32_t asn : d.ASNs) {
      std::string key = std::to_string(asn);
      // Desks may share an AS, so its name is looked up once per answer.
      if (!names.contains(key)) names[key] = networkName(s, asn);
    }
  }
  ok(w, failingOut{&*desks, &names});
}

void handleFailingDeskAck(Server& s, ResponseWriter& w, Request& r, const principal& p) {
  const std::string email = pathDesk(r);
  // No look-up first, unlike the resubscribe: an address without a streak is answered 200 and
  // audited too. A dismissed desk stays listed, with acked set.
  deskChange(s, w, p, email, s.store->AckDeskDelays(email, s.now()), "desk-dismissed",
             "failing desk dismissed from the panel");
}

void handleFailingDeskRetry(Server& s, ResponseWriter& w, Request& r, const principal& p) {
  const std::string email = pathDesk(r);
  // Clearing the streak takes the desk off the failing list, where a dismissal only marks it.
  deskChange(s, w, p, email, s.store->ClearDeskDelays(email), "desk-retry", "reports to this desk again");
}

}  // namespace mw::api
