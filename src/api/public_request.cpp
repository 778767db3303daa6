// A visitor asking the operators for what the page cannot do by itself: its
// own address whitelisted after unblocking itself again and again, or
// another address unblocked. Each request is stored pending for the queue,
// audited and told to the accounts subscribed to request notices; a
// whitelist may be granted at once when the operator chose so.
#include "api/fleetops.h"
#include "api/public.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/format.h"
#include "config/fleet.h"
#include "log/log.h"
#include "net/addr.h"
#include "store/store.h"
#include "text/text.h"

namespace mw::api {

namespace {

using http::Request;
using http::ResponseWriter;

// Counted in bytes, so a note with accented letters holds fewer than 500 characters.
constexpr size_t kNoteBytes = 500;
constexpr int kOtherPerHour = 5;
// A layout and not a date: it spells the reference time of Go's format notation, and Format puts
// the real values in its place.
constexpr std::string_view kRFC1123 = "Mon, 02 Jan 2006 15:04:05 MST";

// Tells the page that the request waits for a person; grantedOut has pending false and names the
// grant, as in {"granted":"exempt","pending":false}.
struct pendingOut {
  void WriteJSON(json::Writer& w) const { w.BeginObject().Field("pending", true).EndObject(); }
};

struct grantedOut {
  std::string granted;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("granted", granted).Field("pending", false).EndObject();
  }
};

std::string whenOf(const timeutil::Time& t) { return t.Format(kRFC1123); }

}  // namespace

// Checks method and body, then hands publicGate a step that runs with the visitor's address. The
// step validates by kind, stores the row under publicRequestsMu, and either passes a whitelist
// request to grantWhitelist or audits it and notifies the operators. It captures copies of the
// input, settings and browser name, so it does not depend on r or on this call's locals.
void Server::handlePublicRequest(ResponseWriter& w, Request& r) {
  if (r.method != "POST") {
    w.header().Set("Allow", "POST, OPTIONS");
    return fail(w, http::kStatusMethodNotAllowed, "POST");
  }
  publicIn in;
  if (!readJSON(w, r, in)) return;
  auto f = liveFleet();
  config::Public settings;
  if (f) settings = f->Controller.Public;
  const std::string ua = cutUserAgent(r.header.Get("User-Agent"));
  publicGate(w, r, &in, settings, [this, in, settings, ua](ResponseWriter& out, const std::string& visitor) {
    // One reading of the clock serves the row, the counting windows, the audit entry and the mail,
    // so they agree.
    const timeutil::Time t = now();
    // Cut at a character boundary: the note is shown and mailed as text.
    const std::string note(text::CutBytes(text::TrimSpace(in.Note), kNoteBytes));
    std::string email;
    if (!visitorEmail(out, settings, in.Email, true, email)) return;

    store::Request row;
    row.At = t;
    row.IP = visitor;
    row.Kind = in.Kind;
    row.Note = note;
    row.Email = email;
    row.UA = ua;
    // grantWhitelist looks for this exact word before it acts on the row.
    row.Outcome = "pending";
    uint64_t id = 0;
    std::string description;
    if (in.Kind == "whitelist") {
      // A threshold of zero or less means 3. Two self-unblocks in the past hour then give 403, and
      // three let the request through. A count that cannot be read is taken as 0 and refused.
      const int64_t need = settings.WhitelistAfter > 0 ? settings.WhitelistAfter : 3;
      auto unblocks = store->RequestsBy(visitor, "unblock", t.Add(-timeutil::kHour));
      if ((unblocks ? *unblocks : 0) < need) return fail(out, http::kStatusForbidden, "not offered");
      if (auto c = canonical(visitor)) row.Value = std::move(*c);
      {
        // The count and the insert under one lock: two calls at once
        // cannot both find no earlier request.
        std::lock_guard lock(publicRequestsMu);
        // One whitelist request per visitor in 24 hours; a second gets 409.
        auto asked = store->RequestsBy(visitor, "whitelist", t.Add(-24 * timeutil::kHour));
        if ((asked ? *asked : 0) > 0) return fail(out, http::kStatusConflict, "already asked");
        auto added = store->AddRequest(row);
        // id stays 0 when the insert fails, which tells grantWhitelist that there is no row to
        // check or settle.
        if (added) id = *added;
      }
      // The lock is released by now, so publicRequestsMu is not held while grantWhitelist takes
      // decideMu. An empty mode leaves the decision to the operators. A grant returns here and
      // writes its own audit entry and notice, not the ones below.
      const std::string mode = settings.WhitelistGrant();
      if (!mode.empty()) return grantWhitelist(out, id, visitor, row.Value, note, mode, t);
      description = "asks to be whitelisted";
    } else if (in.Kind == "unblock-other") {
      if (settings.UnblockOther == "off") {
        return fail(out, http::kStatusForbidden, "asking for another address is turned off here");
      }
      // The typed form is kept for the operators' mail, while the row stores the canonical one.
      const std::string typed(text::TrimSpace(in.Value));
      auto c = canonical(typed);
      if (!c) return fail(out, http::kStatusBadRequest, "address");
      auto prefix = net::ParsePrefix(*c);
      if (!prefix || !prefix->IsSingleIP()) return fail(out, http::kStatusBadRequest, "one address, not a range");
      row.Value = std::move(*c);
      {
        std::lock_guard lock(publicRequestsMu);
        auto asked = store->RequestsBy(visitor, "unblock-other", t.Add(-timeutil::kHour));
        // The limit counts the visitor's requests, whatever addresses they name: five in an hour
        // pass and the sixth gets 429. Count and insert share the lock, so parallel calls cannot
        // slip past it.
        if ((asked ? *asked : 0) >= kOtherPerHour) return fail(out, http::kStatusTooManyRequests, "enough for an hour");
        (void)store->AddRequest(row);
      }
      description = "asks to unblock " + typed;
    } else {
      return fail(out, http::kStatusBadRequest, "kind");
    }

    (void)store->Audit(t, "public:" + visitor, "request", in.Kind, note);
    const std::string link = consoleLink("/requests");
    // Without a console link the sentence is left out and the mail still goes.
    const std::string linkLine = link.empty() ? "" : "\nDecide it here: " + link + "\n";
    notify("request", Sprintf("[Moatwarden] request waiting: %s %s", visitor, description),
           Sprintf("A request from the public page waits for your decision.\n\nVisitor: %s\nE-mail: %s\n"
                   "Browser: %s\n%s\nNote: %s\nWhen: %s\n%s\nIn the console, under Requests: Lift, Exempt or Deny.\n",
                   visitor, email, ua, description, note, whenOf(t), linkLine));
    ok(out, pendingOut{});
  });
}

// Applies the grant under decideMu, settles the row, then audits, notifies and answers. The lock
// ends before the notices are sent, so they do not hold up console decisions.
void Server::grantWhitelist(ResponseWriter& w, uint64_t id, const std::string& visitor, const std::string& value,
                            const std::string& note, const std::string& mode, const timeutil::Time& at) {
  // The grant is made in the name "whitelist:" plus the visitor's address, which sets it apart
  // from an operator's own act.
  const principal as{"whitelist:" + visitor, "admin", false, std::nullopt};
  std::string reason = "asked on the public page " + at.Format("2006-01-02") + " by " + visitor +
                       ", granted automatically";
  // The visitor's words come first, then how the grant came about.
  if (!note.empty()) reason = note + " — " + reason;
  const std::string addr(bareAddress(value));
  {
    // One at a time with the console's decisions: a person deciding this
    // row meanwhile is not granted over.
    std::lock_guard lock(decideMu);
    // The row is read again under the lock. A row that cannot be read or found counts as pending,
    // so the grant stops just when a row is there with another outcome.
    bool pending = true;
    if (id != 0) {
      auto row = store->Request(id);
      pending = !row || !*row || (*row)->Outcome == "pending";
    }
    if (!pending) return fail(w, http::kStatusConflict, "no pending request with that id");
    {
      Status done;
      // Any mode other than "exempt" is carried out as a lift. exempt takes the bare address, lift
      // the canonical value.
      if (mode == "exempt") {
        exemptIn in;
        in.IP = addr;
        in.Note = reason;
        if (auto path = exempt(in, as); !path) done = Fail(path.error());
      } else {
        if (auto lifted = lift(value, "", reason, false, as); !lifted) done = Fail(lifted.error());
      }
      // The row is left pending on failure, so an operator can still decide it.
      if (!done) {
        if (log != nullptr) {
          log->Warn("whitelist request not granted", {{"ip", visitor}, {"grant", mode}, {"err", done.error()}});
        }
        return fail(w, http::kStatusInternalServerError, mode);
      }
      // Settled before the lock is released, so a decision waiting on decideMu finds the row
      // already approved.
      if (id != 0) (void)store->DecideRequest(id, "approved", "auto", at);
    }
  }
  (void)store->Audit(at, "public:" + visitor, "request-approve-" + mode, "whitelist " + value,
                     "granted automatically (public.whitelist: " + mode + ")");
  // The two grants reach different subscribers: an exemption goes to those of request notices, a
  // lift to those of unblock notices.
  if (mode == "exempt") {
    notify("request", Sprintf("[Moatwarden] %s exempted on its own request", addr),
           Sprintf("A whitelist request from the public page was granted automatically as a fleet-wide exemption "
                   "(Settings → Unblock page → whitelist requests).\n\nAddress: %s\nNote: %s\nWhen: %s\n\n"
                   "The exemption is in the console's exemptions file; remove it there if it should not stand.\n",
                   addr, note, whenOf(at)));
  } else {
    notify("unblock", Sprintf("[Moatwarden] %s whitelist request granted as a lift", addr),
           Sprintf("A whitelist request from the public page was granted automatically as a lift (Settings → "
                   "Unblock page → whitelist requests): the address is let in on every machine and the rules "
                   "keep watching.\n\nAddress: %s\nNote: %s\nWhen: %s\n",
                   addr, note, whenOf(at)));
  }
  if (log != nullptr) log->Info("public page whitelist granted", {{"ip", visitor}, {"value", value}, {"grant", mode}});
  ok(w, grantedOut{mode});
}

}  // namespace mw::api
