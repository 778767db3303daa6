// Signed one-click unsubscribe links: a token naming a kind of mail and its
// recipient, signed with a key the store keeps; the page that confirms and
// the POST that acts (a notice kind: the account leaves its list in
// controller.yaml, written and reloaded under the configuration lock; an
// abuse desk: a record the owner-report sender respects).
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "api/public.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/format.h"
#include "config/fleet.h"
#include "config/patch.h"
#include "http/forms.h"
#include "log/log.h"
#include "net/url.h"
#include "store/credentials.h"
#include "store/store.h"
#include "text/html.h"
#include "text/text.h"

namespace mw::api {

namespace {

using http::Request;
using http::ResponseWriter;

// An HMAC-SHA256 is 32 bytes and the tag keeps the first 16. Changing this breaks every link
// already mailed, because unsubscribeRead compares tag lengths too.
constexpr size_t kTagBytes = 16;

// The notice kinds: what stops, as the pages say it.
std::string_view noticeAbout(std::string_view kind) {
  if (kind == "request") return "requests waiting for a decision";
  if (kind == "unblock") return "addresses unblocking themselves";
  if (kind == "reputation") return "our own addresses reported on AbuseIPDB";
  return "";
}

// The abuse kind has no text in noticeAbout, so it is named here; handleUnsubscribe sends it to
// deskUnsubscribe before that text is needed.
bool knownKind(std::string_view kind) { return !noticeAbout(kind).empty() || kind == "abuse"; }

std::string esc(std::string_view s) { return text::EscapeHTML(s); }

// The confirmation's form: it posts back to the same address, query and all.
std::string confirmForm(std::string_view token, std::string_view button) {
  // Only the token is escaped; the button text goes in as it is, so pass literals.
  return "<form method=post><input type=hidden name=t value=\"" + esc(token) + "\"><button type=submit>" +
         std::string(button) + "</button></form>";
}

constexpr std::string_view kInvalid =
    "<p>It may have been cut in half by the mail client. Copy the whole address from the message, or change the "
    "notification in the console.</p>";
constexpr std::string_view kNoticeFailed = "<p>Nothing was changed. Turn the notification off in the console.</p>";

}  // namespace

// The title is escaped here but the body is written as markup, so callers must run esc over each
// value they put into it.
void unsubPage(ResponseWriter& w, int status, std::string_view title, std::string_view body) {
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  // The page's address carries the token in its query, and this keeps the browser from sending it
  // on as a referrer.
  w.header().Set("Referrer-Policy", "no-referrer");
  const std::string t = esc(title);
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
      t +
      "</title>\n<style>\n"
      "body{margin:0;font:16px/1.55 system-ui,sans-serif;background:#f6f7f9;color:#1b1f24}\n"
      "main{max-width:34rem;margin:4rem auto 0;padding:2rem;background:#fff;border:1px solid #dfe3e8;"
      "border-radius:10px}\n"
      "h1{font-size:1.25rem;margin-top:0}\n"
      "button{background:#1b1f24;color:#fff;border:0;border-radius:7px;padding:.55rem 1.1rem;font:inherit;"
      "cursor:pointer}\n"
      "p.dim{color:#5b6470;font-size:.9rem}\n"
      "</style>\n</head>\n<body>\n<main>\n<h1>" +
      t + "</h1>\n" + std::string(body) + "\n</main>\n</body>\n</html>\n";
  w.WriteHeader(status);
  w.Write(std::move(page));
}

// Signs for both making and checking tokens, so the two cannot drift apart. Without a key or a
// full tag there is no value: no link is made, and no token is accepted.
std::optional<std::string> Server::unsubscribeSign(std::string_view payload) {
  auto key = store->SigningKey("unsubscribe");
  if (!key) return std::nullopt;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (HMAC(EVP_sha256(), key->data(), static_cast<int>(key->size()),
           reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), mac, &n) == nullptr ||
      n < kTagBytes) {
    return std::nullopt;
  }
  return store::EncodeRawURL(std::span<const uint8_t>(mac, kTagBytes));
}

// For kind "request" and who "alice" the payload is "request|alice"; the token is that payload
// encoded, a dot, and the tag. Nothing else goes in, so the same pair gives the same token as long
// as the key stays.
std::optional<std::string> Server::unsubscribeToken(std::string_view kind, std::string_view who) {
  const std::string p = std::string(kind) + "|" + std::string(who);
  auto tag = unsubscribeSign(p);
  if (!tag) return std::nullopt;
  return store::EncodeRawURL(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(p.data()), p.size())) + "." +
         *tag;
}

// Undoes unsubscribeToken: split at the first dot, decode, check the tag, and only then take the
// payload apart. Each failure gives the same empty answer.
std::optional<unsubscribeFor> Server::unsubscribeRead(std::string_view token) {
  const size_t dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view head = token.substr(0, dot), tag = token.substr(dot + 1);
  auto bytes = store::DecodeRawURL(head);
  // Only the one spelling of the payload: unused bits or line breaks make
  // another text of the same bytes, and a changed character must not pass.
  if (!bytes || store::EncodeRawURL(*bytes) != head) return std::nullopt;
  const std::string p(bytes->begin(), bytes->end());
  auto want = unsubscribeSign(p);
  // The lengths must agree first, as CRYPTO_memcmp reads tag.size() bytes from both sides. Its
  // time does not depend on where the texts differ, so it does not tell how much of a guess was
  // right.
  if (!want || want->size() != tag.size() || CRYPTO_memcmp(want->data(), tag.data(), tag.size()) != 0) {
    return std::nullopt;
  }
  // The first bar divides, so a recipient may hold one: "request|a|b" gives kind "request" and who
  // "a|b".
  const size_t bar = p.find('|');
  if (bar == std::string::npos) return std::nullopt;
  unsubscribeFor out{p.substr(0, bar), p.substr(bar + 1)};
  // handleUnsubscribe takes any notice kind other than request and unblock for reputation, so an
  // unknown kind has to stop here.
  if (!knownKind(out.kind) || out.who.empty()) return std::nullopt;
  return out;
}

// An empty string means no link can be made: no live configuration, no usable page address or no
// signing key. Only scheme and host are taken from PageURL; a path in it is dropped.
std::string Server::unsubscribeURL(std::string_view kind, std::string_view who) {
  auto f = liveFleet();
  if (!f) return "";
  std::string_view page = text::TrimSpace(f->Controller.Public.PageURL);
  if (page.empty()) return "";
  auto u = net::ParseURL(page);
  if (!u || u->scheme.empty() || u->host.empty()) return "";
  auto token = unsubscribeToken(kind, who);
  if (!token) return "";
  return u->scheme + "://" + u->host + "/unsubscribe?t=" + *token;
}

std::string Server::DeskUnsubscribeURL(std::string_view email) { return unsubscribeURL("abuse", email); }

// Only a POST changes anything; any other method gets the confirmation page, so a mail scanner
// that merely follows the link unsubscribes nobody.
void Server::handleUnsubscribe(ResponseWriter& w, Request& r) {
  if (!publicAllowed(remoteAddr(r)))
    return unsubPage(w, http::kStatusTooManyRequests, "Too many requests", "<p>Try again in a minute.</p>");
  std::string t = http::Query(r).Get("t");
  // The query wins, and the form's hidden field is read only when a POST arrives without one.
  if (t.empty() && r.method == "POST") t = http::FormValue(r, "t");
  auto read = unsubscribeRead(t);
  if (!read) return unsubPage(w, http::kStatusBadRequest, "This link is not valid", kInvalid);
  if (read->kind == "abuse") return deskUnsubscribe(w, r, read->who, t);

  const std::string about(noticeAbout(read->kind));
  const std::string& account = read->who;
  if (r.method != "POST") {
    return unsubPage(w, http::kStatusOK, "Stop these notifications?",
                     "<p>Moatwarden will stop e-mailing <b>" + esc(account) + "</b> about <b>" + esc(about) +
                         "</b>.</p>\n\t\t\t<p class=dim>Nothing else changes: the account keeps its access, and the "
                         "requests still wait in the console.</p>\n\t\t\t" +
                         confirmForm(t, "Stop these e-mails"));
  }

  // The list is read and written under the configuration lock, so a
  // console edit or a reload in between cannot be undone by this one.
  bool dropped = false;
  const std::string path = config::ControllerPath(configDir);
  EditOutcome done = lockedEdit(path, [&](const std::optional<std::string>& previous) -> Result<std::string> {
    // Read again inside the lock, to start from the list as it stands now. The copy c must outlive
    // list, which refers into it.
    auto f = liveFleet();
    const config::Controller c = f ? f->Controller : config::Controller{};
    const std::vector<std::string>& list = read->kind == "request"   ? c.Public.NotifyRequests
                                           : read->kind == "unblock" ? c.Public.NotifyUnblocks
                                                                     : c.Reputation.Notify;
    std::vector<std::string> kept;
    for (const auto& name : list) {
      // Case and outer spaces are ignored and every duplicate goes: for "alice", the list "Alice",
      // "bob", " alice" keeps just "bob". Kept names retain their spelling and order.
      if (text::EqualFold(text::TrimSpace(name), account)) {
        dropped = true;
      } else {
        kept.push_back(name);
      }
    }
    // With nothing to remove no new text is produced, dropped stays false, and the reader is told
    // it is already off. Using a link again after it has worked ends here.
    if (!dropped) return Fail("not on the list");
    config::ControllerPatch patch;
    // An empty value would take the key away with its comments: a lone
    // comma writes the empty list in its place.
    std::string value = kept.empty() ? "," : text::Join(kept, ",");
    // The key chosen here must match the list chosen above for the same kind, or one list's names
    // would overwrite another's.
    if (read->kind == "reputation") {
      patch.Reputation["notify"] = value;
    } else {
      patch.Public[read->kind == "request" ? "notify_requests" : "notify_unblocks"] = value;
    }
    return config::PatchController(path, previous, patch);
  });
  if (!dropped) {
    return unsubPage(
        w, http::kStatusOK, "Already off",
        "<p>Moatwarden no longer e-mails <b>" + esc(account) + "</b> about <b>" + esc(about) + "</b>.</p>");
  }
  // The account was on the list but the edit does not stand. The cause goes to the log alone,
  // while the reader gets a fixed text.
  if (!done.stands) {
    if (log != nullptr) {
      log->Warn(done.refused ? "unsubscribe reverted" : "unsubscribe refused",
                {{"account", account}, {"kind", read->kind}, {"err", done.err}});
    }
    return unsubPage(w, http::kStatusInternalServerError, "That did not work", kNoticeFailed);
  }
  (void)store->Audit(now(), account, "unsubscribe", read->kind, "from the link in the notification");
  if (log != nullptr) log->Info("unsubscribed", {{"account", account}, {"kind", read->kind}});
  // The audit's result is discarded, so failing to record the change still ends in this page: the
  // list has already changed.
  unsubPage(w, http::kStatusOK, "Done",
            "<p>Moatwarden will not e-mail <b>" + esc(account) + "</b> about <b>" + esc(about) +
                "</b> again.</p>\n\t\t<p class=dim>Turn it back on in the console, under Settings → Public page.</p>");
}

// The caller has already verified the token, so desk comes from a signed payload. The token itself
// is passed along just to be put back into the confirmation form.
void Server::deskUnsubscribe(ResponseWriter& w, Request& r, const std::string& desk, const std::string& token) {
  if (r.method == "POST") {
    auto form = http::PostForm(r);
    // Mail clients that support one-click unsubscribing post this field themselves. The form from
    // confirmForm sends only t and so counts as "link".
    const std::string via = form && form->Get("List-Unsubscribe") == "One-Click" ? "one-click" : "link";
    // The store's record comes first; the audit entry and the log line follow only once it has
    // succeeded.
    if (Status s = store->UnsubscribeDesk(desk, via, now()); !s) {
      if (log != nullptr) log->Warn("desk unsubscribe failed", {{"email", desk}, {"err", s.error()}});
      return unsubPage(w, http::kStatusInternalServerError, "That did not work",
                       "<p>Nothing was changed. Write to us at the address the report came from.</p>");
    }
    (void)store->Audit(now(), desk, "unsubscribe", "abuse", "from the link in an abuse report (" + via + ")");
    if (log != nullptr) log->Info("abuse desk unsubscribed", {{"email", desk}, {"via", via}});
    return unsubPage(w, http::kStatusOK, "Done",
                     "<p>We will not send abuse reports to <b>" + esc(desk) + "</b> again.</p>");
  }
  auto since = store->DeskUnsubscribed(desk);
  // A failed lookup and a desk with no record both fall through to the form, so a reading error
  // does not take away the way to unsubscribe.
  if (since && *since) {
    return unsubPage(w, http::kStatusOK, "Already done",
                     "<p>We no longer send abuse reports to <b>" + esc(desk) + "</b>.</p>");
  }
  unsubPage(w, http::kStatusOK, "Stop our abuse reports?",
            "<p>We will stop sending abuse reports to <b>" + esc(desk) +
                "</b> — about every network this address answers for.</p>\n\t\t\t" +
                confirmForm(token, "Stop these reports"));
}

}  // namespace mw::api
