// Outbound mail: the controller's one writer of Internet mail and its one
// SMTP client. The composers fix every byte of a message (headers in a set
// order, quoted-printable or 8-bit bodies, multipart layouts); SendMessage
// delivers prepared bytes; Send composes a plain message dated now and
// delivers it. Stateless and reentrant: every call opens its own
// connection.
#pragma once

#include <chrono>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "timeutil/time.h"

namespace mw::mail {

// The outgoing-mail settings of one message.
struct Settings {
  std::string Host;      // "host" or "host:port"; an IPv6 literal bare or bracketed with a port
  std::string User;      // empty: no authentication
  std::string Password;  // for User; never logged
  std::string From;      // a plain address, or a display name and the address in angle brackets
  std::vector<std::string> To;
  std::vector<std::string> Bcc;  // recipients named in no header
  // "tls" (TLS from the first byte), "starttls", any other non-empty value
  // (plain); empty: chosen by the port (465 tls, else starttls).
  std::string Security;
  std::string Unsubscribe;  // one-click unsubscribe link; written by Message only

  // Host, From and To are all set.
  bool Configured() const { return !Host.empty() && !From.empty() && !To.empty(); }
};

// One file attached by Compose.
struct Attachment {
  std::string Name;
  std::string Type;  // empty: application/octet-stream
  std::string Data;
};

// Extra headers by name; written sorted by name in byte order. The key
// "Message-ID" replaces the generated Message-ID and is written once.
using Headers = std::map<std::string, std::string>;

// A plain single-part message: quoted-printable UTF-8 text, the
// auto-submitted pair and, when Unsubscribe is a usable link, the one-click
// unsubscribe pair. The Date shows date in its own zone.
std::string Message(const Settings& s, std::string_view subject, std::string_view body,
                    const timeutil::Time& date);

// A message with extra headers and attachments: exactly Message's bytes when
// both are empty; otherwise an 8-bit text body folded to 998 bytes a line,
// and a multipart/mixed message when there are attachments. Headers whose
// name holds CR, LF, ":" or a space, or whose value holds CR or LF, are
// dropped.
std::string Compose(const Settings& s, std::string_view subject, std::string_view body,
                    const Headers& headers, const std::vector<Attachment>& attachments,
                    const timeutil::Time& date);

// A multipart/alternative message of a text and an HTML part, or Compose's
// message without attachments when html is blank. A part that holds a line
// over 998 bytes goes quoted-printable; the others go 8-bit as they are.
std::string ComposeAlternative(const Settings& s, std::string_view subject, std::string_view text,
                               std::string_view html, const Headers& headers,
                               const timeutil::Time& date);

// "<nanoseconds.BASE32@domain>": the domain after from's last "@" (angle
// brackets and blanks trimmed), "localhost" without one; 10 random bytes.
std::string messageID(std::string_view from, const timeutil::Time& date);

// Keeps lines within 998 bytes: a text under 999 bytes is returned as it is;
// a longer line is cut at its last space at or before byte 997 (the space is
// dropped), else at byte 998 moved back off UTF-8 continuation bytes.
std::string fold(std::string_view text);

// Every CR LF to LF, then every LF to CR LF.
std::string crlf(std::string_view text);

// The address MAIL FROM and the Message-ID take from a From: the one between
// angle brackets when the text ends with one, else the text trimmed.
std::string fromAddress(std::string_view from);

// One plain mailbox: a single "@" with text on both sides; no white space,
// control character, quote, comma, semicolon or angle bracket; at most 254
// bytes.
bool PlainAddress(std::string_view address);

// One mailbox of Internet mail: a display name (empty when none) and the
// address, its local part unquoted.
struct Mailbox {
  std::string Name;
  std::string Address;
};
// Reads text as one mailbox under RFC 5322 (UTF-8 allowed, RFC 6532): an
// address, or a display name with the address in angle brackets, comments
// and white space between the tokens. Errors "mail: ..." name what is wrong.
Result<Mailbox> ParseMailbox(std::string_view text);

// How SendMessage connects: its two deadlines and whom it trusts. The
// defaults are the service's; tests shorten the spans and trust their CA.
struct Dialer {
  std::chrono::milliseconds Connect{10'000};  // TCP, and TLS for implicit TLS
  std::chrono::milliseconds Session{20'000};  // every step after the connection
  // A PEM file of trusted certificates; empty: the system's trust store (the
  // SSL_CERT_FILE and SSL_CERT_DIR environment variables are honoured).
  std::string CAFile;
  // Ends the exchange within a tenth of a second of a stop ("mail: ...:
  // stopped"); the name lookup before the connection does not watch it.
  std::stop_token Stop;
};

// Delivers message to every address of To, then of Bcc. Errors: "mail: not
// configured (host, from, to)", "mail: from: not a plain address", "mail: to
// %s: not a plain address", "mail: %w" (connection, TLS, greeting, DATA),
// "mail: the server offers no STARTTLS — set security: none to send in the
// clear, or use port 465", "mail: starttls: %w", "mail: authentication: %w"
// ("unencrypted connection" when credentials would travel in the clear to a
// host other than localhost, 127.0.0.1 or ::1), "mail: from: %w", "mail: to
// %s: %w", or QUIT's error as it stands.
Status SendMessage(const Settings& s, std::string_view message);
Status SendMessage(const Settings& s, std::string_view message, const Dialer& dialer);

// How SendMessage talks to a server: security when set (lower case), else
// "tls" for port 465 and "starttls" for any other.
std::string securityMode(std::string_view security, std::string_view port);

// Message dated now in the process's local zone, delivered by SendMessage.
Status Send(const Settings& s, std::string_view subject, std::string_view body);
Status Send(const Settings& s, std::string_view subject, std::string_view body, const Dialer& dialer);

}  // namespace mw::mail
