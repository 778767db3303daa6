// The IMAP client: tagged commands, untagged responses with their
// literals, IDLE in short slices so that a stop ends it promptly.
#include "bounces/imap.h"

#include <algorithm>
#include <charconv>

#include "base/format.h"
#include "text/text.h"

namespace mw::bounces {
namespace {

using Clock = mail::Conn::Clock;

// A SEARCH answer of a million UIDs fits; a line past this is refused.
constexpr size_t kLine = 8 << 20;
// Literals of responses other than a fetched message.
constexpr size_t kSmallLiteral = 1 << 16;

// True for text that cannot go as a quoted string here: control or 8-bit bytes, or more than 1024
// bytes. A CR or LF inside quotes would end the command line early.
bool needsLiteral(std::string_view s) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7f) return true;
  }
  return s.size() > 1024;
}

// Takes the whole string or nothing: "", "12x", "-1" and a value past 64 bits all give nullopt.
std::optional<uint64_t> number(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The number after the word (any letter case) in a response text.
std::optional<uint64_t> after(std::string_view text, std::string_view word) {
  std::string lower = text::ToLower(text);
  std::string w = text::ToLower(word) + " ";
  size_t at = 0;
  while ((at = lower.find(w, at)) != std::string::npos) {
    // The word counts only at the start or after a space or "(", so "UID" is not found inside
    // "XUID 5". With "[UIDVALIDITY", the text "* OK [UIDVALIDITY 42] ok" gives 42, as the digits
    // end at the bracket.
    if (at == 0 || lower[at - 1] == ' ' || lower[at - 1] == '(') {
      size_t s = at + w.size(), e = s;
      while (e < text.size() && text[e] >= '0' && text[e] <= '9') ++e;
      if (auto n = number(text.substr(s, e - s))) return n;
    }
    at += w.size();
  }
  return std::nullopt;
}

// An argument: an atom or quoted string as written, or a literal.
struct arg {
  std::string text;
  // Tells asArg to mark the text, so that run sends it as a counted literal.
  bool literal = false;
};

arg str(std::string_view s) {
  if (needsLiteral(s)) return {std::string(s), true};
  return {quoted(s), false};
}

}  // namespace

// Escapes only the quote and the backslash. It does not deal with line breaks; str sends such text
// as a literal before it gets here.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Joins UIDs into sets for UID commands, with at most max ranges in each, however many UIDs a
// range spans. For 7, 3, 4, 5, 9, 5 and max 2, sorting and dropping the repeat leaves 3, 4, 5, 7,
// 9, which gives "3:5,7" and "9". No UIDs give no sets.
std::vector<std::string> uidSets(std::vector<uint32_t> uids, size_t max) {
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  std::vector<std::string> out;
  std::string cur;
  size_t ranges = 0;
  for (size_t i = 0; i < uids.size();) {
    size_t j = i;
    while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1) ++j;
    if (ranges == max) {
      out.push_back(std::move(cur));
      // A moved-from string has no promised content, so it is emptied before the next set is built
      // in it.
      cur.clear();
      ranges = 0;
    }
    if (!cur.empty()) cur += ',';
    cur += std::to_string(uids[i]);
    if (j > i) cur += ":" + std::to_string(uids[j]);
    ++ranges;
    i = j + 1;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Returns a client only once TLS is up: before the greeting on a TLS port, or after the greeting
// and an accepted STARTTLS on a plain one. Login is left to the caller.
Result<std::unique_ptr<imapClient>> imapClient::Dial(const std::string& host,
                                                     const std::string& port, bool starttls,
                                                     const Options& o) {
  auto deadline = Clock::now() + o.Connect;
  auto conn = mail::Conn::Dial(host, port, deadline);
  if (!conn) return Fail(conn.error());
  auto c = std::unique_ptr<imapClient>(new imapClient(std::move(*conn), o));
  if (!starttls) {
    if (auto s = c->conn_->StartTLS(host, o.CAFile); !s) return Fail(s.error());
  }
  c->quiet();
  auto greeting = c->read(kSmallLiteral);
  if (!greeting) return Fail(greeting.error());
  // Anything but OK fails, including a BYE and a PREAUTH greeting.
  if (!greeting->text.starts_with("* OK")) {
    return Fail(Sprintf("unexpected greeting %q", text::CutBytes(greeting->text, 200)));
  }
  if (starttls) {
    if (auto s = c->run("STARTTLS", {}, nullptr); !s) return Fail(Errorf("starttls: %w", s.error()));
    // Reading the greeting and running STARTTLS moved the deadline to the quiet limit; the
    // handshake goes back under the connect deadline, which has been running since the dial began.
    c->conn_->SetDeadline(deadline);
    if (auto s = c->conn_->StartTLS(host, o.CAFile); !s) return Fail(s.error());
  }
  return c;
}

imapClient::~imapClient() = default;

// Gives the server a fresh span from now. It is renewed before each step, so a long answer is not
// cut off as long as its lines and literals keep coming in time.
void imapClient::quiet() { conn_->SetDeadline(Clock::now() + o_.Quiet); }

// Reads one response, which may span several lines when literals stand in it. The literals are
// taken out of the text, and at keeps where each one stood. "* 1 FETCH (UID 7 BODY[]<0> {5}", five
// bytes and ")" give the text "* 1 FETCH (UID 7 BODY[]<0> )", one literal and at[0] = 27.
Result<imapClient::response> imapClient::read(size_t literal_cap) {
  response r;
  while (true) {
    quiet();
    auto line = conn_->ReadLine(kLine);
    if (!line) return Fail(line.error());
    std::string_view l(*line);
    if (l.ends_with('}')) {
      size_t open = l.rfind('{');
      if (open != std::string_view::npos) {
        std::string_view digits = l.substr(open + 1, l.size() - open - 2);
        if (digits.ends_with('+')) digits.remove_suffix(1);
        if (auto n = number(digits)) {
          // Checked before the bytes are read, so a server cannot make the client hold more than
          // the caller allows. The literal then stays unread on the connection, which is no longer
          // in step for further commands.
          if (*n > literal_cap) return Fail(Sprintf("a literal of %d bytes is over the cap", *n));
          r.text.append(l.substr(0, open));
          r.at.push_back(r.text.size());
          quiet();
          auto data = conn_->ReadFull(static_cast<size_t>(*n));
          if (!data) return Fail(data.error());
          r.literals.push_back(std::move(*data));
          continue;
        }
      }
    }
    r.text.append(l);
    return r;
  }
}

// Keeps what the server reports unasked, whichever command is running. changed_ stays set until
// TakeChanged or Idle takes it, so new mail announced during a FETCH is not lost.
void imapClient::note(const response& r) {
  std::string_view t(r.text);
  if (!t.starts_with("* ")) return;
  std::string lower = text::ToLower(t);
  if (lower.ends_with(" exists")) changed_ = true;
  if (auto v = after(t, "[UIDVALIDITY")) validity_ = static_cast<uint32_t>(*v);
}

// Waits for leave to send a literal. Untagged responses may come first and are noted; a tagged
// refusal ends the command before the literal's bytes are sent.
Status imapClient::waitContinuation() {
  while (true) {
    auto r = read(kSmallLiteral);
    if (!r) return Fail(r.error());
    if (r->text.starts_with("+")) return {};
    if (r->text.starts_with("* ")) {
      note(*r);
      continue;
    }
    return Fail(std::string(text::CutBytes(r->text, 300)));
  }
}

// Sends one command and reads until the line with its tag. An error from untagged returns at once,
// with the rest of the answer still unread, so a callback should fail only when the connection is
// to be given up.
Status imapClient::run(std::string_view command, const std::vector<std::string>& raw_args,
                       const std::function<Status(response&)>& untagged,
                       size_t literal_cap) {
  std::string tag = "A" + std::to_string(++tag_);
  std::string line = tag + " " + std::string(command);
  // Arguments holding "\x01" first are literals: their bytes follow.
  for (const std::string& a : raw_args) {
    // For "\x01abc" the line so far goes out ending in "{3}", and "abc" follows after the server's
    // "+". The count leaves out the marker.
    if (!a.empty() && a[0] == '\x01') {
      line += " {" + std::to_string(a.size() - 1) + "}\r\n";
      quiet();
      if (auto s = conn_->Write(line); !s) return s;
      // The new piece starts with the literal's bytes; the next argument or the closing line end
      // is added right behind them.
      line.clear();
      if (auto s = waitContinuation(); !s) return s;
      line.append(a, 1);
    } else {
      line += " " + a;
    }
  }
  line += "\r\n";
  quiet();
  if (auto s = conn_->Write(line); !s) return s;
  while (true) {
    auto r = read(literal_cap);
    if (!r) return Fail(r.error());
    std::string_view t(r->text);
    // The space after the tag keeps A1 from matching a line tagged A10.
    if (t.starts_with(tag + " ")) {
      std::string_view rest = t.substr(tag.size() + 1);
      if (rest.size() >= 2 && text::EqualFold(rest.substr(0, 2), "OK")) return {};
      return Fail(std::string(text::CutBytes(rest, 300)));
    }
    if (t.starts_with("* ")) {
      // A BYE means the server is closing, so no tagged line need follow. After LOGOUT it is
      // expected, and reading goes on to the tagged OK.
      if (text::EqualFold(t.substr(2, std::min<size_t>(3, t.size() - 2)), "BYE") &&
          !text::EqualFold(command, "LOGOUT")) {
        return Fail(std::string(text::CutBytes(t, 300)));
      }
      note(*r);
      if (untagged) {
        if (auto s = untagged(*r); !s) return s;
      }
    }
  }
}

namespace {
// The marker cannot be confused with a quoted argument, which starts with a quote. Text that
// itself starts with that byte is a literal and gets a second one in front.
std::string asArg(const arg& a) { return a.literal ? "\x01" + a.text : a.text; }
}  // namespace

Status imapClient::Login(std::string_view user, std::string_view password) {
  return run("LOGIN", {asArg(str(user)), asArg(str(password))}, nullptr);
}

Result<uint32_t> imapClient::Select(std::string_view folder) {
  // Cleared so that an earlier folder's value is not returned; note fills it in while SELECT runs,
  // and 0 means the server sent none.
  validity_ = 0;
  if (auto s = run("SELECT", {asArg(str(folder))}, nullptr); !s) return Fail(s.error());
  return validity_;
}

Result<std::vector<uint32_t>> imapClient::Search(std::string_view criteria) {
  std::vector<uint32_t> out;
  auto s = run("UID SEARCH " + std::string(criteria), {}, [&](response& r) -> Status {
    std::string_view t(r.text);
    // Results of several SEARCH lines add up, and a bare "* SEARCH" adds nothing. Words that are
    // not plain 32-bit numbers are passed over.
    if (t.size() < 8 || !text::EqualFold(t.substr(0, 8), "* SEARCH")) return {};
    for (std::string_view w : text::Fields(t.substr(8))) {
      if (auto n = number(w); n && *n <= UINT32_MAX) out.push_back(static_cast<uint32_t>(*n));
    }
    return {};
  });
  if (!s) return Fail(s.error());
  return out;
}

Result<std::map<uint32_t, uint64_t>> imapClient::Sizes(std::string_view set) {
  std::map<uint32_t, uint64_t> out;
  auto s = run("UID FETCH " + std::string(set) + " (UID RFC822.SIZE)", {},
               [&](response& r) -> Status {
                 // Each item is found by its name, so their order does not matter: "* 2 FETCH
                 // (RFC822.SIZE 900 UID 7)" maps 7 to 900. A UID the server does not report is
                 // missing from the map.
                 if (text::ToLower(r.text).find(" fetch (") == std::string::npos) return {};
                 auto uid = after(r.text, "UID");
                 auto size = after(r.text, "RFC822.SIZE");
                 if (uid && size && *uid <= UINT32_MAX) out[static_cast<uint32_t>(*uid)] = *size;
                 return {};
               });
  if (!s) return Fail(s.error());
  return out;
}

// Calls each once per FETCH response that carries a body, while the command is still running, so
// each must not send commands on this client. PEEK leaves the messages unseen, and a message
// longer than kFetchBytes arrives cut to that length.
Status imapClient::Fetch(std::string_view set,
                         const std::function<void(uint32_t uid, std::string body)>& each) {
  return run(
      "UID FETCH " + std::string(set) + " (UID BODY.PEEK[]<0." + std::to_string(kFetchBytes) + ">)",
      {},
      [&](response& r) -> Status {
        std::string lower = text::ToLower(r.text);
        if (lower.find(" fetch (") == std::string::npos) return {};
        auto uid = after(r.text, "UID");
        if (!uid || *uid > UINT32_MAX) return {};
        // The message is the literal that follows the body item
        // ("BODY[]<0> {n}").
        for (size_t i = 0; i < r.literals.size(); ++i) {
          // Looks for the body item only in the text before this literal, so a literal standing
          // ahead of it is not taken for the message.
          if (std::string_view(lower).substr(0, r.at[i]).rfind("body[") == std::string_view::npos) {
            continue;
          }
          each(static_cast<uint32_t>(*uid), std::move(r.literals[i]));
          return {};
        }
        return {};
      },
      kFetchBytes + kSmallLiteral);
}

// Adds flags and leaves the others set; SILENT asks the server not to send the new flags back.
Status imapClient::Store(std::string_view set, std::string_view flags) {
  return run("UID STORE " + std::string(set) + " +FLAGS.SILENT (" + std::string(flags) + ")", {},
             nullptr);
}

Status imapClient::Append(std::string_view folder, std::string_view flags,
                          std::string_view message) {
  // The message is marked as a literal whatever it holds, since it has line breaks; its size goes
  // out first and the bytes wait for the server's "+".
  return run("APPEND", {asArg(str(folder)), "(" + std::string(flags) + ")", "\x01" + std::string(message)},
             nullptr);
}

Status imapClient::Create(std::string_view folder) {
  return run("CREATE", {asArg(str(folder))}, nullptr);
}

// Removes for good every message marked \Deleted in the selected folder, whoever marked it.
Status imapClient::Expunge() { return run("EXPUNGE", {}, nullptr); }

bool imapClient::TakeChanged() {
  bool c = changed_;
  changed_ = false;
  return c;
}

// Waits up to d for new mail and tells whether any was announced. A change noted by an earlier
// command ends the wait at once and is reported here, which also clears it.
Result<bool> imapClient::Idle(const Context& ctx, std::chrono::milliseconds d) {
  std::string tag = "A" + std::to_string(++tag_);
  quiet();
  if (auto s = conn_->Write(tag + " IDLE\r\n"); !s) return Fail(s.error());
  while (true) {
    auto r = read(kSmallLiteral);
    if (!r) return Fail(r.error());
    if (r->text.starts_with("+")) break;
    // The tagged line in place of "+" means the server refused IDLE, so there is nothing to end
    // with DONE.
    if (r->text.starts_with(tag + " ")) return Fail(std::string(text::CutBytes(r->text, 300)));
    note(*r);
  }
  auto end = Clock::now() + d;
  while (!changed_ && !ctx.Done() && Clock::now() < end) {
    // Short slices: a stop is seen within one of them. A slice that ends
    // within a line leaves it buffered for the next.
    conn_->SetDeadline(std::min(end, Clock::now() + std::chrono::milliseconds(200)));
    auto line = conn_->ReadLine(kLine);
    if (!line) {
      // A timeout here is only the end of a slice; the loop then looks at the stop and the end
      // time again.
      if (line.error().Is(mail::errTimeout)) continue;
      return Fail(line.error());
    }
    note(response{*line, {}, {}});
  }
  bool changed = changed_;
  changed_ = false;
  // The last slice's deadline may have passed already, so it is renewed before DONE is written.
  quiet();
  if (auto s = conn_->Write("DONE\r\n"); !s) return Fail(s.error());
  while (true) {
    auto r = read(kSmallLiteral);
    if (!r) return Fail(r.error());
    if (r->text.starts_with(tag + " ")) {
      std::string_view rest = std::string_view(r->text).substr(tag.size() + 1);
      if (rest.size() >= 2 && text::EqualFold(rest.substr(0, 2), "OK")) break;
      return Fail(std::string(text::CutBytes(rest, 300)));
    }
    note(*r);
  }
  // Mail can still be announced between DONE and the tagged OK; it counts for this call.
  changed = changed || changed_;
  changed_ = false;
  return changed;
}

// Closes the connection even when LOGOUT failed, and still returns that failure.
Status imapClient::Logout() {
  auto s = run("LOGOUT", {}, nullptr);
  conn_->Close();
  return s;
}

}  // namespace mw::bounces
