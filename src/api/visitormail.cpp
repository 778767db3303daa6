// Mail to a visitor who left an e-mail address: the address checked as one
// plain mailbox, and after a self-unblock one plain-text mail in English or
// French saying what had blocked its addresses, at most 60 an hour.
#include <map>

#include "api/public.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/format.h"
#include "config/fleet.h"
#include "log/log.h"
#include "mail/mail.h"
#include "text/text.h"

namespace mw::api {

namespace {

// visitorEmail turns what a visitor typed into a checked address or answers the request with an
// error, and mailVisitor expects such an address together with the statuses to report. mailVisitor
// goes through the settings, then the hourly cap, has visitorMail compose subject and body, and
// hands the finished job to the mail queue. The composing reads the public settings of the live
// fleet and one of two phrase tables, which must hold the same keys.
constexpr int64_t kVisitorMailsPerHour = 60;
constexpr size_t kAddressBytes = 254;
// The zone is fixed text in the layout, so a time has to be converted to UTC before it is
// formatted, as visitorMail's when does.
constexpr std::string_view kMailTime = "2006-01-02 15:04 UTC";

using mailPhrases = std::map<std::string_view, std::string_view>;

// Keys are read with at(), which throws on a missing one, so a key added here is needed in kFrench
// too. A phrase takes one %s at most.
const mailPhrases kEnglish = {
    {"subject", "%s is unblocked"},
    {"hello", "Hello,"},
    {"lifted",
     "Your address %s was blocked by the protection of the servers you were visiting, and you have just unblocked it"},
    {"from", " from %s"},
    {"why", "What blocked it:"},
    {"rule", "rule"},
    {"on", "on"},
    {"lines", "The requests that caused the block:"},
    {"watch",
     "The protection keeps watching: the same requests would block this address again. If you do not recognise "
     "them, a device or a program on your network may be sending them."},
    {"contact", "Still blocked? %s"},
    {"once", "This message is sent once, because this e-mail address was given when unblocking."},
};

const mailPhrases kFrench = {
    {"subject", "%s est débloquée"},
    {"hello", "Bonjour,"},
    {"lifted",
     "Votre adresse %s avait été bloquée par la protection des serveurs que vous consultiez, et vous venez de la "
     "débloquer"},
    {"from", " depuis %s"},
    {"why", "Ce qui l'a bloquée :"},
    {"rule", "règle"},
    {"on", "sur"},
    {"lines", "Les requêtes à l'origine du blocage :"},
    {"watch",
     "La protection continue de veiller : les mêmes requêtes bloqueraient de nouveau cette adresse. Si vous ne les "
     "reconnaissez pas, un appareil ou un programme de votre réseau les envoie peut-être."},
    {"contact", "Toujours bloqué ? %s"},
    {"once", "Ce message est envoyé une fois, parce que cette adresse e-mail a été indiquée lors du déblocage."},
};

// The phrase with its one %s filled.
std::string fill(std::string_view phrase, std::string_view value) {
  std::string out(phrase);
  // Just the first %s is replaced and the inserted value is not searched again, so a %s inside a
  // value stays as it is. A phrase without one comes back unchanged.
  if (size_t at = out.find("%s"); at != std::string::npos) out.replace(at, 2, value);
  return out;
}

}  // namespace

// The match is exact: "FR" or "fr-CA" gives null, and visitorMail then writes in English.
const std::map<std::string_view, std::string_view>* visitorMailPhrases(std::string_view lang) {
  if (lang == "en") return &kEnglish;
  if (lang == "fr") return &kFrench;
  return nullptr;
}

std::optional<std::string> visitorAddress(std::string_view typed) {
  // A control character, even inside quotes where the syntax allows one,
  // would reach the To header and the RCPT command.
  for (unsigned char c : typed) {
    // The unsigned type matters: a UTF-8 byte such as 0xC3 is 195 here and passes, while as a
    // signed char it would be negative and count as a control character.
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  auto box = mail::ParseMailbox(typed);
  if (!box || !box->Name.empty()) return std::nullopt;
  const std::string& a = box->Address;
  if (a.size() > kAddressBytes || a.find('.') == std::string::npos || !mail::PlainAddress(a)) return std::nullopt;
  return text::ToLower(a);
}

// False means the error answer is already written and the caller must stop. True with an empty
// address means the request may go on without a mail.
bool Server::visitorEmail(http::ResponseWriter& w, const config::Public& settings, std::string_view email,
                          bool required, std::string& address) {
  address.clear();
  std::string mode = settings.EmailMode();
  // This overrides the configured mode, even an empty one, so the test for an empty mode below
  // cannot skip the address check.
  if (required) mode = "required";
  const std::string_view e = text::TrimSpace(email);
  if (e.empty()) {
    if (mode != "required") return true;
    fail(w, http::kStatusBadRequest, "email");
    return false;
  }
  // With the field switched off, a typed address is dropped unchecked: even a malformed one is no
  // error and address stays empty.
  if (mode.empty()) return true;
  auto a = visitorAddress(e);
  if (!a) {
    fail(w, http::kStatusBadRequest, "email");
    return false;
  }
  address = std::move(*a);
  return true;
}

bool Server::allowVisitorMail(const timeutil::Time& at) { return pub.allowMail(at, kVisitorMailsPerHour); }

// One mail covers all statuses: addrs runs parallel to them by index, the subject names every
// address, and each status gets its own section in the body.
std::pair<std::string, std::string> Server::visitorMail(std::string_view lang,
                                                        const std::vector<publicStatus>& statuses) {
  const mailPhrases* p = visitorMailPhrases(lang);
  if (p == nullptr) p = &kEnglish;
  auto P = [p](std::string_view key) { return std::string(p->at(key)); };
  auto f = liveFleet();
  // This is a copy, or default settings without a fleet; the trimmed views of its title and
  // contact below point into it.
  const config::Public settings = f ? f->Controller.Public : config::Public{};

  std::vector<std::string> addrs;
  for (const auto& st : statuses) addrs.emplace_back(bareAddress(st.Value));
  std::string subject = fill(P("subject"), text::Join(addrs, ", "));
  if (std::string_view title = text::TrimSpace(settings.Title); !title.empty()) {
    subject = std::string(title) + " — " + subject;
  }
  std::string origin(text::TrimSpace(settings.PageURL));
  // Without a configured page the console's own unblock link stands in; if that is empty too, the
  // "from" part is left out of the sentence.
  if (origin.empty()) origin = consoleLink("/unblock");

  auto when = [](const timeutil::Time& t) { return t.UTC().Format(kMailTime); };
  std::string body = P("hello") + "\n\n";
  for (size_t i = 0; i < statuses.size(); ++i) {
    const publicStatus& st = statuses[i];
    if (i > 0) body += "\n---\n\n";
    body += fill(P("lifted"), addrs[i]);
    if (!origin.empty()) body += fill(P("from"), origin);
    body += ".\n";
    if (!st.Reasons.empty()) {
      body += "\n" + P("why") + "\n";
      for (const auto& r : st.Reasons) {
        // A reason without a description is titled with its rule. The result reads "- Many failed
        // logins", then "(rule ssh, on a.example, 2024-05-01 10:00 UTC)" on the next line.
        body += "- " + (r.Description.empty() ? r.Rule : r.Description) + "\n";
        body += "  (" + P("rule") + " " + r.Rule;
        if (!r.Sites.empty()) body += ", " + P("on") + " " + text::Join(r.Sites, ", ");
        body += ", " + when(r.At) + ")\n";
      }
    }
    if (!st.Lines.empty()) {
      body += "\n" + P("lines") + "\n";
      for (const auto& l : st.Lines) body += "  " + when(l.At) + "  " + l.Raw + "\n";
    }
  }
  body += "\n" + P("watch") + "\n";
  if (std::string_view contact = text::TrimSpace(settings.Contact); !contact.empty()) {
    body += "\n" + fill(P("contact"), contact) + "\n";
  }
  // Two dashes and a space on their own line are the usual signature mark in plain-text mail, so
  // the trailing space has to stay.
  body += "\n-- \n" + P("once") + "\n";
  return {subject, body};
}

bool Server::mailVisitor(const std::string& email, const std::string& lang, const std::vector<publicStatus>& statuses) {
  auto f = liveFleet();
  if (!f) return false;
  // A reference into the fleet, so f must be held for as long as settings is read.
  const config::Public& settings = f->Controller.Public;
  if (email.empty() || statuses.empty() || settings.MailVisitor == "off" || settings.EmailMode().empty()) return false;
  if (f->Controller.Mail.SMTP.empty() || f->Controller.Mail.From.empty()) return false;
  // Asked after the other checks, so a mail the settings rule out never gets as far as the hour's
  // cap.
  if (!allowVisitorMail(now())) {
    if (log != nullptr) log->Warn("visitor mail not sent: the hour's cap is reached", {{"cap", kVisitorMailsPerHour}});
    return false;
  }
  auto [subject, body] = visitorMail(lang, statuses);
  mailQueue::job j;
  j.settings = mailSettings({email});
  j.subject = std::move(subject);
  j.body = std::move(body);
  // The logger pointer and the address are captured by value because the callback travels with the
  // job and can run after this method has returned.
  j.failed = [logger = log, email](const Error& err) {
    if (logger != nullptr) logger->Warn("visitor mail not sent", {{"to", email}, {"err", err}});
  };
  return queueMail(std::move(j));
}

}  // namespace mw::api
