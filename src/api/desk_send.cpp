// The owner-report engine outside its pass: one sanction's report mailed
// now on the operator's demand, and the report a sanction would make,
// rendered with templates not saved yet, with the placeholders they may use.
#include <array>

#include "api/desk.h"
#include "api/desk_routes.h"
#include "api/reply.h"
#include "api/server.h"
#include "config/fleet.h"
#include "json/reader.h"
#include "json/writer.h"
#include "ownerreport/ownerreport.h"
#include "store/store.h"

namespace mw::api {

using http::Request;
using http::ResponseWriter;

namespace {

// The 503 text of both handlers, answered before the body is read, so even a malformed request
// gets it when no engine is set.
constexpr std::string_view kNotWired = "owner reports are not wired";
// Answered with 404 whenever previewSanction comes back empty, a named id that is not stored
// included.
constexpr std::string_view kNothingToRender = "no ban to render — none enforced with a known network yet";
// The candidates of a preview that names no sanction: the latest ids.
constexpr uint64_t kPreviewWindow = 2000;

struct placeholder {
  std::string_view name, means;
  void WriteJSON(json::Writer& w) const { w.BeginObject().Field("name", name).Field("means", means).EndObject(); }
};

// The size is spelled out: a 22nd entry without raising it does not compile, and one entry fewer
// would leave a blank one at the end. The preview sends the entries in this order.
constexpr std::array<placeholder, 21> kPlaceholders = {{
    {"ip", "the banned address"},
    {"asn", "the number of its network"},
    {"as_name", "the network's name"},
    {"date", "when it was banned, UTC (2026-09-20 14:51:50)"},
    {"date_rfc", "the same, as a mail date (Sun, 20 Sep 2026 14:51:50 +0000)"},
    {"category", "the X-ARF type of what it did (login_attack, vulnerability_scan…)"},
    {"target", "the site(s) it hit (the Host of the requests)"},
    {"server", "the server that banned it"},
    {"server_ips", "that server's addresses"},
    {"rule", "the rule that banned it"},
    {"rule_text", "what the mail says of that rule (Rules reported), else the rule's own report words"},
    {"hits", "how many events the rule counted"},
    {"lines", "the log lines, UTC then as the server wrote them"},
    {"history",
     "the address's previous bans on our servers, one per line (date, rule, server, events), with its heading; "
     "empty when there are none"},
    {"abuseipdb",
     "AbuseIPDB's confidence that the address is an active attacker, with the link to check it — when the score is "
     "known (our own report's answer, or a reputation check); empty otherwise"},
    {"org", "the reporter's organisation (Signed by)"},
    {"domain", "the reporter's domain"},
    {"contact", "the reporter's abuse contact"},
    {"xarf", "one line saying an X-ARF document is attached (words + X-ARF format only)"},
    {"acknowledgement", "the line Abusix or the registry asks for in return for the desk's address"},
    {"tag", "the report's short name, MW-xxxxxxxx — the subject always ends in [{tag}]; quote it in the text so a desk "
            "keeps it"},
}};

// A missing sanction_id and an explicit 0 look the same here, and the send refuses both as no such
// sanction.
struct sendIn {
  static constexpr std::string_view kJSONName = "api.sendIn";
  uint64_t sanction_id = 0;
  void DecodeJSON(json::Fields& f) { f.Field("sanction_id", sanction_id); }
};

// A blank template or subject falls back to the configured one, then to the built-in one. An id of
// 0 leaves the choice to previewSanction.
struct previewIn {
  static constexpr std::string_view kJSONName = "api.previewIn";
  std::string tmpl, subject;
  uint64_t sanction_id = 0;
  void DecodeJSON(json::Fields& f) {
    f.Field("template", tmpl);
    f.Field("subject", subject);
    f.Field("sanction_id", sanction_id);
  }
};

// Borrows the sanction and the rendered mail from the handler's locals, so it must be written
// before that handler returns.
struct previewOut {
  const store::Sanction* s;
  const ownerreport::Previewed* p;
  std::optional<ownerreport::Values> vars;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("sanction_id", s->ID).Field("value", s->Value).Field("rule", s->Rule);
    w.Field("agent", s->Agent).Field("asn", s->ASN).Field("to", p->Recipient).Field("subject", p->Subject);
    w.Field("body", p->Body);
    // Without values the key is left out altogether, and the rest of the preview is still sent.
    if (vars) w.Field("vars", *vars);
    w.Key("placeholders").BeginArray();
    for (const auto& ph : kPlaceholders) w.Write(ph);
    w.EndArray().EndObject();
  }
};

// The sanction a preview renders: the one named, else the newest of the
// latest candidates that the rule selection reports, else the newest.
std::optional<store::Sanction> previewSanction(Server& s, uint64_t id) {
  // A named id skips both the window and the rule selection.
  if (id != 0) {
    auto got = s.store->SanctionByID(id);
    // A failed read and a missing row end alike, as nothing to render.
    if (!got || !*got) return std::nullopt;
    return **got;
  }
  auto max = s.store->MaxSanctionID();
  if (!max) return std::nullopt;
  // The ids are unsigned, so the subtraction is guarded: a highest id of 2500 starts after 500,
  // while 1500 starts from 0 instead of wrapping round.
  const uint64_t after = *max > kPreviewWindow ? *max - kPreviewWindow : 0;
  auto list = s.store->EnforcedAfter(after, static_cast<int>(kPreviewWindow));
  if (!list || list->empty()) return std::nullopt;
  auto f = s.liveFleet();
  const config::RuleSelect rules = f ? f->Controller.OwnerReports.Rules : config::RuleSelect{};
  // Walked from the back, where the newest is. With ssh then http stored and only ssh selected,
  // http is passed over and ssh returned.
  for (auto it = list->rbegin(); it != list->rend(); ++it) {
    if (rules.Includes(it->Rule)) return *it;
  }
  return list->back();
}

}  // namespace

void handleOwnerReportSend(Server& s, ResponseWriter& w, Request& r, const principal& p) {
  if (s.owners == nullptr) return fail(w, http::kStatusServiceUnavailable, kNotWired);
  sendIn in;
  if (!readJSON(w, r, in)) return;
  // An id of 0 never reaches the store; it becomes an empty result of the same type, so one check
  // below covers it, a failed read and an unknown id.
  auto found = in.sanction_id == 0 ? Result<std::optional<store::Sanction>>(std::nullopt)
                                   : s.store->SanctionByID(in.sanction_id);
  if (!found || !*found) return fail(w, http::kStatusNotFound, "no such sanction");
  const store::Sanction& sanction = **found;
  // An ASN of 0 means the network is unknown, which leaves no desk to address; this stops before
  // anything is mailed.
  if (sanction.ASN == 0) return fail(w, http::kStatusBadRequest, "the network of this address is not known");
  deskContext rc(r.done);
  // The operator's name goes along and is kept as the report's By. A failed delivery returns
  // before the audit line, so only sent reports are audited.
  auto sent = s.owners->Report(rc.ctx(), sanction, p.Name);
  if (!sent) return fail(w, http::kStatusBadRequest, sent.error().message());
  (void)s.store->Audit(s.now(), p.Name, "owner-report", sanction.Value, "to " + sent->Recipient);
  // Wrapped as a one-element list to get the same shape as the recent reports of the settings
  // page.
  ok(w, ownerReportsOut(s, {*sent}).front());
}

// Renders without mailing, and leaves neither an audit line nor a stored report.
void handleOwnerReportPreview(Server& s, ResponseWriter& w, Request& r, const principal&) {
  if (s.owners == nullptr) return fail(w, http::kStatusServiceUnavailable, kNotWired);
  previewIn in;
  if (!readJSON(w, r, in)) return;
  auto sanction = previewSanction(s, in.sanction_id);
  if (!sanction) return fail(w, http::kStatusNotFound, kNothingToRender);
  deskContext rc(r.done);
  auto shown = s.owners->Preview(rc.ctx(), *sanction, in.tmpl, in.subject);
  if (!shown) return fail(w, http::kStatusBadRequest, shown.error().message());
  previewOut out{&*sanction, &*shown, std::nullopt};
  // The values are an extra: when they cannot be had, the rendered mail is still answered without
  // them.
  if (auto vars = s.owners->PreviewVars(rc.ctx(), *sanction)) out.vars = std::move(*vars);
  ok(w, out);
}

}  // namespace mw::api
