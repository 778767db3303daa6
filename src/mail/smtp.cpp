// The SMTP client: one submission per call, over a connection of its own.
// Written here rather than taken from libcurl, which can neither declare
// 8BITMIME nor say which recipient the server refused.
#include <map>
#include <memory>
#include <string>

#include "base/format.h"
#include "mail/conn.h"
#include "mail/encode.h"
#include "mail/mail.h"
#include "text/text.h"

namespace mw::mail {
namespace {

// Reply lines are short by the protocol (512 bytes); a server that sends
// more is not one to keep reading from.
constexpr size_t kReplyLine = 4096;
constexpr int kReplyLines = 200;

constexpr std::string_view kNoStartTLS =
    "mail: the server offers no STARTTLS — set security: none to send in the clear, or use port "
    "465";

struct reply {
  int code = 0;
  std::string msg;  // the lines' texts joined by LF
};

// A reply that was not the one expected, as "550 5.1.1 no such user".
const ErrorKind errReply{"unexpected reply"};
Error replyError(const reply& r) { return Error(errReply, Sprintf("%03d %s", r.code, r.msg)); }

Error wrap(std::string_view prefix, const Error& e) {
  return Error::Wrap(std::string(prefix) + e.message(), e);
}

class client {
 public:
  explicit client(Conn& c) : c_(c) {}

  // One reply; the code must begin with expect's digits (0: any code).
  Result<reply> read(int expect) {
    reply r;
    for (int n = 0;; ++n) {
      if (n >= kReplyLines) return Fail("reply too long");
      auto line = c_.ReadLine(kReplyLine);
      if (!line) return Fail(std::move(line.error()));
      const std::string& l = *line;
      if (l.size() < 3 || !isdigit(l[0]) || !isdigit(l[1]) || !isdigit(l[2]) ||
          (l.size() > 3 && l[3] != ' ' && l[3] != '-')) {
        return Fail(Sprintf("malformed reply: %q", text::CutBytes(l, 80)));
      }
      int code = (l[0] - '0') * 100 + (l[1] - '0') * 10 + (l[2] - '0');
      if (n > 0 && code != r.code)
        return Fail(Sprintf("malformed reply: %q", text::CutBytes(l, 80)));
      r.code = code;
      if (n > 0) r.msg += '\n';
      if (l.size() > 4) r.msg += l.substr(4);
      if (l.size() == 3 || l[3] == ' ') break;
    }
    if (!matches(r.code, expect)) return Fail(replyError(r));
    return r;
  }

  Result<reply> cmd(int expect, std::string_view line) {
    std::string out(line);
    out += "\r\n";
    if (auto s = c_.Write(out); !s) return Fail(std::move(s.error()));
    return read(expect);
  }

  // EHLO, or HELO when the server refuses it; the extensions it names.
  Status hello() {
    ext_.clear();
    auto r = cmd(250, "EHLO localhost");
    if (!r) {
      // A connection that broke is not a refusal.
      if (!r.error().Is(errReply)) return Fail(std::move(r.error()));
      auto h = cmd(250, "HELO localhost");
      if (!h) return Fail(std::move(h.error()));
      return {};
    }
    std::vector<std::string_view> lines = text::Split(r->msg, "\n");
    for (size_t i = 1; i < lines.size(); ++i) {
      auto [name, args, found] = text::Cut(lines[i], " ");
      (void)found;
      ext_[text::ToUpper(name)] = std::string(args);
    }
    return {};
  }

  bool has(std::string_view extension) const { return ext_.count(std::string(extension)) > 0; }

 private:
  static bool matches(int code, int expect) {
    if (expect == 0) return true;
    if (expect < 10) return code / 100 == expect;
    if (expect < 100) return code / 10 == expect;
    return code == expect;
  }

  Conn& c_;
  std::map<std::string, std::string> ext_;
};

// The message with lines that begin with "." doubled, bare LFs made CR LF,
// a final line break, and the end-of-data line.
std::string dotStuffed(std::string_view msg) {
  std::string out;
  out.reserve(msg.size() + msg.size() / 32 + 8);
  bool bol = true;
  char prev = 0;
  for (char c : msg) {
    if (bol && c == '.') out += '.';
    if (c == '\n' && prev != '\r') out += '\r';
    out += c;
    bol = c == '\n';
    prev = c;
  }
  if (!bol) out += "\r\n";
  out += ".\r\n";
  return out;
}

bool localName(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

// A From of one plain address, or a display name and one plain address in
// angle brackets; a comma outside quotes would make it a list.
bool usableFrom(std::string_view from) {
  std::string_view f = text::TrimSpace(from);
  for (char ch : f) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < ' ' || c == 0x7f) return false;
  }
  if (f.empty() || f.back() != '>') return PlainAddress(f);
  size_t lt = f.rfind('<');
  if (lt == std::string_view::npos) return false;
  std::string_view name = f.substr(0, lt);
  bool quoted = false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (quoted && c == '\\') {
      ++i;
      continue;
    }
    if (c == '"') quoted = !quoted;
    if (!quoted && (c == ',' || c == ';' || c == '<' || c == '>' || c == '@')) return false;
  }
  if (quoted) return false;
  return PlainAddress(f.substr(lt + 1, f.size() - lt - 2));
}

}  // namespace

std::string securityMode(std::string_view security, std::string_view port) {
  // "TLS" must not pass for a plain mode.
  std::string mode = text::ToLower(text::TrimSpace(security));
  if (mode.empty()) mode = port == "465" ? "tls" : "starttls";
  return mode;
}

Status SendMessage(const Settings& s, std::string_view message) {
  return SendMessage(s, message, Dialer{});
}

Status SendMessage(const Settings& s, std::string_view message, const Dialer& d) {
  if (!s.Configured()) return Fail("mail: not configured (host, from, to)");
  if (!usableFrom(s.From)) return Fail("mail: from: not a plain address");
  for (const auto* list : {&s.To, &s.Bcc}) {
    for (const std::string& to : *list) {
      if (!PlainAddress(text::TrimSpace(to))) {
        return Fail(Sprintf("mail: to %s: not a plain address", to));
      }
    }
  }
  std::string host, port;
  splitHostPort(s.Host, "587", host, port);
  std::string mode = securityMode(s.Security, port);

  if (d.Stop.stop_requested()) return Fail(Error(errStopped, "mail: stopped"));
  auto conn = Conn::Dial(host, port, Conn::Clock::now() + d.Connect, d.Stop);
  if (!conn) return Fail(wrap("mail: ", conn.error()));
  Conn& c = **conn;
  if (mode == "tls") {
    if (auto st = c.StartTLS(host, d.CAFile); !st) return Fail(wrap("mail: ", st.error()));
  }
  c.SetDeadline(Conn::Clock::now() + d.Session);
  client cl(c);
  if (auto r = cl.read(220); !r) return Fail(wrap("mail: ", r.error()));
  if (auto h = cl.hello(); !h) return Fail(wrap("mail: ", h.error()));

  if (mode == "starttls") {
    if (!cl.has("STARTTLS")) return Fail(std::string(kNoStartTLS));
    if (auto r = cl.cmd(220, "STARTTLS"); !r) return Fail(wrap("mail: starttls: ", r.error()));
    if (auto st = c.StartTLS(host, d.CAFile); !st)
      return Fail(wrap("mail: starttls: ", st.error()));
    if (auto h = cl.hello(); !h) return Fail(wrap("mail: starttls: ", h.error()));
  }

  if (!s.User.empty()) {
    if (!c.Secure() && !localName(host)) {
      return Fail("mail: authentication: unencrypted connection");
    }
    std::string plain;
    plain += '\0';
    plain += s.User;
    plain += '\0';
    plain += s.Password;
    std::string token = text::ReplaceAll(base64Lines(plain), "\r\n", "");
    auto r = cl.cmd(0, "AUTH PLAIN " + token);
    if (!r) return Fail(wrap("mail: authentication: ", r.error()));
    if (r->code == 334) {
      (void)cl.cmd(0, "*");
      return Fail("mail: authentication: unexpected server challenge");
    }
    if (r->code != 235) return Fail(wrap("mail: authentication: ", replyError(*r)));
  }

  std::string mail = Sprintf("MAIL FROM:<%s>", fromAddress(s.From));
  if (cl.has("8BITMIME")) mail += " BODY=8BITMIME";
  if (cl.has("SMTPUTF8")) mail += " SMTPUTF8";
  if (auto r = cl.cmd(250, mail); !r) return Fail(wrap("mail: from: ", r.error()));

  for (const auto* list : {&s.To, &s.Bcc}) {
    for (const std::string& to : *list) {
      auto r = cl.cmd(25, Sprintf("RCPT TO:<%s>", text::TrimSpace(to)));
      if (!r) return Fail(wrap(Sprintf("mail: to %s: ", to), r.error()));
    }
  }

  if (auto r = cl.cmd(354, "DATA"); !r) return Fail(wrap("mail: ", r.error()));
  if (auto w = c.Write(dotStuffed(message)); !w) return Fail(wrap("mail: ", w.error()));
  if (auto r = cl.read(250); !r) return Fail(wrap("mail: ", r.error()));

  if (auto r = cl.cmd(221, "QUIT"); !r) return Fail(std::move(r.error()));
  return {};
}

Status Send(const Settings& s, std::string_view subject, std::string_view body) {
  return Send(s, subject, body, Dialer{});
}

Status Send(const Settings& s, std::string_view subject, std::string_view body, const Dialer& dialer) {
  return SendMessage(s, Message(s, subject, body, timeutil::Time::Now().Local()), dialer);
}

}  // namespace mw::mail
