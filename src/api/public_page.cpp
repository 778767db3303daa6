// The page a blocked visitor opens: one HTML document from an embedded
// template, its phrases in the visitor's language, its settings, a fresh
// script nonce and a Content-Security-Policy that names only this host,
// the detection endpoints and, with Turnstile, the widget's origin.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <map>

#include "api/public.h"
#include "api/reply.h"
#include "api/server.h"
#include "config/fleet.h"
#include "embedded/public_page.h"
#include "http/forms.h"
#include "json/writer.h"
#include "net/url.h"
#include "text/html.h"
#include "text/text.h"

namespace mw::api {

namespace {

using http::Request;
using http::ResponseWriter;

// The keys are a contract: handlePublicPage looks up "title" with at(), which throws on a missing
// key, and sends the whole map to the page as JSON. A key added here belongs in kFrench too,
// because the page is sent one language's map and not the other. "%d" in recent and "%s" in nofam
// reach the browser unchanged, since fill does not scan the text it inserts.
const phraseMap kEnglish = {
    {"title", "Blocked? Unblock yourself"},
    {"yours", "Your address"},
    {"checking", "Checking…"},
    {"banned", "is blocked right now"},
    {"notbanned", "is not blocked"},
    {"since", "since"},
    {"until", "until"},
    {"unblock", "Unblock me"},
    {"unblockboth", "Unblock both my addresses"},
    {"done", "Done — the block is lifted; give it a few seconds, then try again."},
    {"nothing",
     "Nothing to lift: this address is not blocked. If you still cannot reach the service, the cause is elsewhere."},
    {"whitelist", "Blocked again and again? Ask to be whitelisted"},
    {"whyfield", "Who you are, and why (optional)"},
    {"send", "Send the request"},
    {"sent", "Sent — someone will look at it."},
    {"granted", "Done — your address is whitelisted; give it a few seconds, then try again."},
    {"other", "Another address"},
    {"otherhelp", "Is an address blocked? Ask for it to be unblocked?"},
    {"check", "Check"},
    {"askother", "Ask to unblock it"},
    {"recent", "%d block(s) in the last 30 days"},
    {"captcha", "To prove you are a person:"},
    {"wrong", "Wrong answer, try again."},
    {"error", "Something went wrong — try again in a minute."},
    {"contact", "Still blocked?"},
    {"nofam", "No %s address detected"},
    {"lines", "The requests that caused it:"},
    {"why", "Why this block"},
    {"rule", "rule"},
    {"on", "on"},
    {"mailed", "What blocked you has been sent to your e-mail address."},
    {"rdns", "Reverse DNS"},
    {"nordns", "No PTR record"},
    {"network", "Network"},
    {"email", "Your e-mail address"},
    {"emailhelp", "So that we can reach you about this block."},
    {"emailopt", "(optional)"},
    {"emailneeded", "Your e-mail address is needed."},
    {"emailbad", "That is not an e-mail address."},
};

// Holds the same keys as kEnglish, with the placeholders of recent and nofam kept.
const phraseMap kFrench = {
    {"title", "Bloqué ? Débloquez-vous"},
    {"yours", "Votre adresse"},
    {"checking", "Vérification…"},
    {"banned", "est bloquée en ce moment"},
    {"notbanned", "n'est pas bloquée"},
    {"since", "depuis le"},
    {"until", "jusqu'au"},
    {"unblock", "Me débloquer"},
    {"unblockboth", "Débloquer mes deux adresses"},
    {"done", "C'est fait — le blocage est levé ; patientez quelques secondes puis réessayez."},
    {"nothing",
     "Rien à lever : cette adresse n'est pas bloquée. Si le service reste inaccessible, la cause est ailleurs."},
    {"whitelist", "Bloqué à répétition ? Demandez une mise en liste blanche"},
    {"whyfield", "Qui vous êtes, et pourquoi (facultatif)"},
    {"send", "Envoyer la demande"},
    {"sent", "Envoyée — quelqu'un va la regarder."},
    {"granted", "C'est fait — votre adresse est en liste blanche ; patientez quelques secondes puis réessayez."},
    {"other", "Une autre adresse"},
    {"otherhelp", "Une adresse est-elle bloquée ? Demander son déblocage ?"},
    {"check", "Vérifier"},
    {"askother", "Demander son déblocage"},
    {"recent", "%d blocage(s) sur les 30 derniers jours"},
    {"captcha", "Pour prouver que vous êtes une personne :"},
    {"wrong", "Mauvaise réponse, réessayez."},
    {"error", "Un problème est survenu — réessayez dans une minute."},
    {"contact", "Toujours bloqué ?"},
    {"nofam", "Aucune adresse %s détectée"},
    {"lines", "Les requêtes à l'origine du blocage :"},
    {"why", "Pourquoi ce blocage"},
    {"rule", "règle"},
    {"on", "sur"},
    {"mailed", "Ce qui vous a bloqué a été envoyé à votre adresse e-mail."},
    {"rdns", "DNS inverse"},
    {"nordns", "Aucun enregistrement PTR"},
    {"network", "Réseau"},
    {"email", "Votre adresse e-mail"},
    {"emailhelp", "Pour pouvoir vous recontacter au sujet de ce blocage."},
    {"emailopt", "(facultatif)"},
    {"emailneeded", "Votre adresse e-mail est nécessaire."},
    {"emailbad", "Ce n'est pas une adresse e-mail."},
};

// The template with its slots filled in order: "%s" takes the next one,
// "%%" is a percent sign.
std::string fill(std::string_view tmpl, std::initializer_list<std::string_view> slots) {
  // Slot values are copied without being scanned, so a percent sign in a title or in the JSON
  // stays as it is. Example: "lang=%s 100%%" with the slot "fr" gives "lang=fr 100%".
  std::string out;
  out.reserve(tmpl.size() + 4096);
  auto next = slots.begin();
  for (size_t i = 0; i < tmpl.size(); ++i) {
    // A percent sign at the very end has no partner and is copied; the test also keeps the read of
    // the next character inside the template.
    if (tmpl[i] != '%' || i + 1 == tmpl.size()) {
      out += tmpl[i];
      continue;
    }
    char c = tmpl[++i];
    // Once the slots are used up, a further "%s" takes the other branch and is printed as "%s".
    if (c == 's' && next != slots.end()) {
      out += *next++;
    } else {
      // "%%" gives one sign, while an unknown pair comes out whole: "50%;" in a style stays
      // "50%;".
      if (c != '%') out += '%';
      out += c;
    }
  }
  return out;
}

// The template is read at the first call and kept for the life of the process; the static's
// initializer runs once even when first requests arrive together.
std::string_view pageTemplate() {
  static const std::string_view t = embedded::PublicPage().Read("unblock.html").value_or("");
  return t;
}

}  // namespace

// Null means the language is not offered, which pageLang uses as its test. The match is exact and
// lower case, so "FR" gives null. A new language needs its map and a line here, under a two-letter
// code, because pageLang compares the first two letters of a header tag.
const phraseMap* phrases(std::string_view lang) {
  if (lang == "en") return &kEnglish;
  if (lang == "fr") return &kFrench;
  return nullptr;
}

// A language fixed in the settings wins, then ?lang=, then Accept-Language, then English. The
// result has a phrase map in every case, and handlePublicPage relies on that when it dereferences
// phrases(lang) without a test. A fixed language with no map gives English and does not consult
// the visitor's choice.
std::string pageLang(const config::Public& pub, const http::Request& r) {
  std::string lang = pub.Language;
  if (lang.empty() || lang == "auto") {
    lang.clear();
    if (std::string q = http::Query(r).Get("lang"); phrases(q) != nullptr) lang = q;
    if (lang.empty()) {
      const std::string accept = r.header.Get("Accept-Language");
      std::string_view header = accept;
      // Entries are tried in the order they are listed and their weights are cut off unread. With
      // "de, fr-CA;q=0.5, en;q=0.9", "de" has no phrases, "fr-ca" is cut to "fr", and the loop
      // ends there.
      while (lang.empty() && !header.empty()) {
        auto comma = header.find(',');
        std::string_view entry = header.substr(0, comma);
        header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
        std::string tag = text::ToLower(text::TrimSpace(entry.substr(0, entry.find(';'))));
        // The length test drops an empty entry and "*" before the tag is cut to two letters.
        if (tag.size() >= 2 && phrases(tag.substr(0, 2)) != nullptr) lang = tag.substr(0, 2);
      }
    }
  }
  return phrases(lang) != nullptr ? lang : "en";
}

// Sixteen random bytes encode to 24 Base64 characters, the last two being "=" padding, so the
// nonce is 22 characters long. Gives "" when no random bytes could be had.
std::string newNonce() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return "";
  // EVP_EncodeBlock also writes a closing NUL, so 25 of the 32 bytes are used; n does not count
  // it.
  unsigned char b64[32];
  int n = EVP_EncodeBlock(b64, raw, sizeof raw);
  std::string out(reinterpret_cast<const char*>(b64), static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

std::string originOf(std::string_view url) {
  if (url.empty()) return "";
  auto u = net::ParseURL(url);
  if (!u || u->scheme.empty() || u->host.empty()) return "";
  return u->scheme + "://" + u->host;
}

void Server::handlePublicPage(ResponseWriter& w, Request& r) {
  auto f = liveFleet();
  // Settings are copied out of the fleet; without a fleet the defaults stand and their Enabled()
  // decides.
  config::Public settings;
  if (f) settings = f->Controller.Public;
  if (!settings.Enabled()) return http::NotFound(w, r);
  const std::string lang = pageLang(settings, r);
  const phraseMap& words = *phrases(lang);
  const std::string title = settings.Title.empty() ? std::string(words.at("title")) : settings.Title;
  const std::string mode = settings.CaptchaMode();
  // These values go to each visitor's browser, so a key such as detect_secret must stay out of
  // this map. They are raw here because they travel as JSON; the title is escaped separately for
  // its place in the HTML.
  std::map<std::string, std::string> shown = {
      {"title", title},
      {"footer", settings.Footer},
      {"footer_url", settings.FooterURL},
      {"contact", settings.Contact},
      {"email", settings.EmailMode()},
      {"captcha_mode", mode},
      {"unblock_other", settings.UnblockOther == "off" ? "off" : "on"},
      {"turnstile_site", settings.TurnstileSite},
      {"ipv4_host", settings.IPv4Host},
      {"ipv6_host", settings.IPv6Host},
      {"ipv4_url", settings.IPv4URL},
      {"ipv6_url", settings.IPv6URL},
  };
  auto wordsJSON = json::Marshal(std::map<std::string, std::string>(words.begin(), words.end()));
  auto shownJSON = json::Marshal(shown);
  // Both encodings are checked before any header or body is written, while an error status can
  // still be sent.
  if (!wordsJSON || !shownJSON) return fail(w, http::kStatusInternalServerError, "page");
  const std::string nonce = newNonce();
  const bool turnstile = mode == "turnstile";
  const std::string widget = originOf(turnstileScriptURL);
  // The same nonce goes into this header and into the template; if the two differ, the browser
  // refuses the inline script.
  std::string script = "'self' 'nonce-" + nonce + "'";
  if (turnstile && !widget.empty()) script += " " + widget;
  std::string connect = "'self'";
  for (const std::string* host : {&settings.IPv4Host, &settings.IPv6Host}) {
    if (!host->empty()) connect += " https://" + *host;
  }
  // Full URLs are cut to their origin, since a policy source that carries a path would restrict
  // requests to that path.
  for (const std::string* url : {&settings.IPv4URL, &settings.IPv6URL}) {
    if (std::string o = originOf(*url); !o.empty()) connect += " " + o;
  }
  const std::string frame = turnstile && !widget.empty() ? widget : "'none'";
  // With default-src 'none', a kind of resource not named here is refused, so a font or a media
  // file added to the template needs its own directive. form-action 'none' also blocks ordinary
  // form submission, which leaves sending to the script through connect-src.
  w.header().Set("Content-Security-Policy", "default-src 'none'; script-src " + script +
                                                "; style-src 'unsafe-inline'; img-src 'self' data:; connect-src " +
                                                connect + "; frame-src " + frame +
                                                "; base-uri 'none'; form-action 'none'");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.header().Set("Referrer-Policy", "no-referrer");
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  // The answer depends on the visitor's language and carries a one-time nonce, so a stored copy
  // must not be served again.
  w.header().Set("Cache-Control", "no-store");
  const std::string widgetTag =
      turnstile ? "<script src=\"" + text::EscapeHTML(turnstileScriptURL) + "\" async defer></script>" : "";
  w.WriteHeader(http::kStatusOK);
  // The order of the slots must follow the order of "%s" in the template. lang goes in unescaped
  // because pageLang returns a code that phrases knows.
  w.Write(fill(pageTemplate(), {lang, text::EscapeHTML(title), widgetTag, nonce, *wordsJSON, *shownJSON}));
}

// Turns a handler's name into a callable bound to this server, or null for a name not in the
// table. The callable keeps a plain pointer to the server, which must therefore outlive it.
http::Handler Server::publicHandler(std::string_view name) {
  using Method = void (Server::*)(ResponseWriter&, Request&);
  // A new public route needs its entry here; handlers that take a principal belong in
  // publicGuarded's table, as their signature differs.
  static const std::map<std::string_view, Method> kHandlers = {
      {"handlePublicPage", &Server::handlePublicPage},
      {"handlePublicEnabled", &Server::handlePublicEnabled},
      {"handlePublicMe", &Server::handlePublicMe},
      {"handlePublicCheck", &Server::handlePublicCheck},
      {"handlePublicUnblock", &Server::handlePublicUnblock},
      {"handlePublicRequest", &Server::handlePublicRequest},
      {"handleUnsubscribe", &Server::handleUnsubscribe},
  };
  auto it = kHandlers.find(name);
  if (it == kHandlers.end()) return nullptr;
  return [this, m = it->second](ResponseWriter& w, Request& r) { (this->*m)(w, r); };
}

// Works as publicHandler does, for handlers that also need to know who is asking; the caller
// supplies the principal. The tables share no name, so "handleRDNS" gives null from publicHandler
// and a handler here.
Guarded Server::publicGuarded(std::string_view name) {
  using Method = void (Server::*)(ResponseWriter&, Request&, const principal&);
  static const std::map<std::string_view, Method> kHandlers = {
      {"handleRDNS", &Server::handleRDNS},
      {"handleRequests", &Server::handleRequests},
      {"handleRequestCount", &Server::handleRequestCount},
      {"handleRequestPage", &Server::handleRequestPage},
      {"handleRequestDecide", &Server::handleRequestDecide},
  };
  auto it = kHandlers.find(name);
  if (it == kHandlers.end()) return nullptr;
  return [this, m = it->second](ResponseWriter& w, Request& r, const principal& p) { (this->*m)(w, r, p); };
}

}  // namespace mw::api
