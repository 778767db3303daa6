// The shipped parsers and the regexes written inside rules, run against log
// lines of the daemons they read: the examples in each file's comments, and
// a table of lines with the fields they must yield and near misses they
// must not match.
#include <map>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "agent/config/regex.h"
#include "agent/config/scalars.h"
#include "shipped/library_testing.h"
#include "timeutil/time.h"

namespace mw::shipped {
namespace {

using agent::config::Regexp;

// Ties a decoded parser to its compiled regex and that regex's group names, so Read can map
// captures to field names without compiling again. The regex and names must come from the same
// pattern, because they are matched up by group number.
struct Compiled {
  // Borrowed from the decoded library, not owned. Null only in the placeholder that Get returns
  // for an unknown name, and Read tests for that before it touches anything else here.
  const agent::config::Parser* parser;
  Regexp re;
  // Indexed by group number: slot 0 stands for the whole match, and a group written without a name
  // has an empty string.
  std::vector<std::string> names;
};

// Looks the parser up by name and compiles its pattern on first use; later calls for that name
// return the cached entry. The reference stays valid while other parsers are added, because
// inserting into a std::map does not move its existing elements. Switching to a container that
// relocates elements would leave callers with dangling references.
const Compiled& Get(const std::string& name) {
  // Static, so both tests in this program share the compiled regexes, and a parser with many table
  // lines is compiled once.
  static std::map<std::string, Compiled> cache;
  auto it = cache.find(name);
  if (it == cache.end()) {
    // The name may also be that of a regex written inside a rule, such as "ssh-common-user#1"; the
    // same lookup serves both kinds.
    const auto* p = Decoded::Get().Parser(name);
    if (p == nullptr) {
      ADD_FAILURE() << "no parser " << name;
      // The function returns a reference, so the placeholder must outlive the call. It is not put
      // in the cache, so each further request for the unknown name records a failure again. Its
      // regex is never run, since Read stops at the null parser.
      static const Compiled none{nullptr, *Regexp::Compile("^$"), {}};
      return none;
    }
    auto re = Regexp::Compile(p->Pattern);
    EXPECT_TRUE(re) << name;
    // Names are taken from the regex that is stored beside them, which keeps the group numbers
    // aligned. emplace returns an iterator and a flag; keeping the iterator lets the found and the
    // newly made case share one return.
    it = cache.emplace(name, Compiled{p, *re, re->SubexpNames()}).first;
  }
  return it->second;
}

// Plain, case-sensitive substring search ahead of the regex. A single Prefilter takes precedence:
// when it is set, PrefilterAny is not looked at. Otherwise one hit among the PrefilterAny strings
// is enough.
bool PassesPrefilter(const agent::config::Parser& p, std::string_view line) {
  if (!p.Prefilter.empty()) return line.find(p.Prefilter) != std::string_view::npos;
  for (const auto& t : p.PrefilterAny) {
    if (line.find(t) != std::string_view::npos) return true;
  }
  // Also reached when both Prefilter and PrefilterAny are empty, so a parser that declares neither
  // reads no line here, whatever its regex would match.
  return false;
}

// The named captures of a line the parser reads (prefilter, then regex),
// or none.
std::optional<std::map<std::string, std::string>> Read(const std::string& parser, std::string_view line) {
  const Compiled& c = Get(parser);
  // The null test has to come first, as the prefilter needs a real parser. Running the prefilter
  // before the regex means a pattern that matches but whose prefilter text is absent from the line
  // still counts as not reading it, so a mismatch between the two shows up as a test failure.
  if (c.parser == nullptr || !PassesPrefilter(*c.parser, line)) return std::nullopt;
  auto m = c.re.FindSubmatch(line);
  if (!m) return std::nullopt;
  std::map<std::string, std::string> out;
  // Starts at 1 because group 0 is the whole match and not a field.
  for (size_t i = 1; i < c.names.size(); ++i) {
    // Groups without a name are dropped. A named group that captured nothing keeps its key with an
    // empty value: the sshd line "Connection closed by invalid user" followed by two spaces must
    // yield user as "", not leave user out. If two groups of one pattern share a name, the
    // higher-numbered one overwrites the other.
    if (!c.names[i].empty()) out[c.names[i]] = std::string((*m)[i]);
  }
  return out;
}

// A line read by a parser yields an address, and its time reads in the
// parser's format.
void ExpectSound(const std::string& parser, const std::map<std::string, std::string>& fields) {
  // The parser is fetched again because the field map does not carry its time settings. The ASSERT
  // macros return from this function only, so after a fatal failure here the caller goes on with
  // its next step.
  const auto* p = Decoded::Get().Parser(parser);
  ASSERT_NE(p, nullptr);
  // at() throws when the key is absent, so a parser whose pattern has no group called ip fails the
  // running test here instead of passing unnoticed.
  EXPECT_FALSE(fields.at("ip").empty());
  auto addr = fields.at("ip");
  // A rough shape test and not a full address parse: a dot suggests IPv4 and a colon IPv6. A
  // captured host name such as "localhost" has neither and fails, though a dotted host name would
  // pass.
  EXPECT_TRUE(addr.find('.') != std::string::npos || addr.find(':') != std::string::npos) << addr;
  // A parser with no time field has nothing more to check, and looking up an empty field name
  // below would throw.
  if (p->TimeField.empty()) return;
  // Turns the format named in the parser into the layout that timeutil::Parse takes. The assertion
  // guards the dereference on the next line.
  auto layout = agent::config::TimeLayout(p->TimeFormat);
  ASSERT_TRUE(layout);
  // The parser itself says which capture holds the time, so that capture must be a named group of
  // its pattern; at() throws if it is not.
  auto t = timeutil::Parse(*layout, fields.at(p->TimeField));
  EXPECT_TRUE(t) << fields.at(p->TimeField) << ": " << (t ? "" : t.error().message());
}

// Comment lines indented by three spaces are example log lines.
std::vector<std::string> Examples(std::string_view path) {
  std::vector<std::string> out;
  // The path must be one the library holds, since the result of Read is dereferenced unchecked.
  // Callers pass the File of a decoded parser or rule.
  std::istringstream in{std::string(*Library().Read(path))};
  std::string line;
  // Only the comment block at the very top is scanned. The first line that does not begin with
  // "#", a blank one included, ends it, so examples placed further down the file are not seen.
  while (std::getline(in, line) && line.starts_with("#")) {
    // The marker is four characters, "#" and three spaces, and substr(4) removes exactly those.
    // With five spaces after the "#", the example would keep two leading spaces and an anchored
    // pattern could then miss it. Comment lines with a smaller indent are prose and are skipped.
    if (line.starts_with("#   ")) out.push_back(line.substr(4));
  }
  return out;
}

// Works in two passes. The first takes parsers that have a file of their own, where each example
// must be read by that very parser. The second takes rules that contain regexes, where an example
// may belong to any regex of the rule, so lines and regexes are matched up in both directions.
TEST(Parsers, EveryCommentExampleIsRead) {
  for (const auto& p : Decoded::Get().parsers) {
    // Regexes written inside rules are left to the second pass, where the examples of the rule's
    // file are shared among them.
    if (p->Inline) continue;
    auto examples = Examples(p->File);
    EXPECT_FALSE(examples.empty()) << p->File << " shows no log line";
    for (const auto& line : examples) {
      auto fields = Read(p->Name, line);
      // Fatal, because the next line dereferences the fields. The first unread example therefore
      // ends the whole test, and later parsers and rules are not tried in that run.
      ASSERT_TRUE(fields) << p->Name << " does not read\n  " << line;
      ExpectSound(p->Name, *fields);
    }
  }
  for (const auto& r : Decoded::Get().rules) {
    std::vector<std::string> inline_parsers;
    for (const auto& m : r->Match) {
      // A match entry with a Pattern carries its own regex, and its Parser value is the name under
      // which Read can find it.
      if (!m.Pattern.empty()) inline_parsers.push_back(m.Parser);
    }
    // Rules without a regex of their own are not required to show example lines.
    if (inline_parsers.empty()) continue;
    auto examples = Examples(r->File);
    // A lower bound only: a rule with two regexes needs two or more examples. Which regex reads
    // which line is settled by the loop below.
    EXPECT_GE(examples.size(), inline_parsers.size()) << r->File;
    // A set, so a regex that reads several examples counts once and cannot hide another that reads
    // none.
    std::set<std::string> used;
    for (const auto& line : examples) {
      bool read = false;
      // There is no break after a hit: each line is offered to all the rule's regexes, so a line
      // that two of them read marks both as used.
      for (const auto& name : inline_parsers) {
        if (auto fields = Read(name, line)) {
          ExpectSound(name, *fields);
          used.insert(name);
          read = true;
        }
      }
      // Catches an example that has gone stale, for instance after a regex was tightened. Not
      // fatal, so the rule's other lines are still checked.
      EXPECT_TRUE(read) << r->Name << " reads none of its regexes' lines\n  " << line;
    }
    // Equal sizes mean that each regex read at least one example. With regexes #1, #2 and #3 and
    // examples that only hit #1 and #3, used holds 2 names against 3 and the check fails. This
    // relies on the names within a rule being distinct.
    EXPECT_EQ(used.size(), inline_parsers.size()) << r->Name << ": a regex without an example";
  }
}

// One table row: a line, the parser it is given to, and the outcome. An empty want turns the row
// into a near miss, so a row meant to match must list at least one field.
struct Case {
  // A name as Get looks it up, with the "#" and number for a regex inside a rule.
  const char* parser;
  const char* line;
  // Fields the line must yield; empty: the parser must not read it.
  std::map<std::string, std::string> want;
};

// Rows are independent and their order does not matter; a new parser needs at least one matching
// row here. Some lines appear twice with opposite outcomes to pin the border between two parsers:
// the WordPress login POST answered with 302 is read by wp-login-ok and refused by wp-login-fail,
// and "Relay access denied" is read by postfix-relay-denied but not by postfix-reject-auth. Change
// both rows when that border moves.
const Case kCases[] = {
    // --- sshd (OpenSSH 9.2 on Debian 12, journal in RFC 3339 time) ---
    {"ssh-auth-fail",
     "2026-03-01T04:12:09.771245+01:00 bastion sshd[9921]: Failed password for invalid user ubnt from 2001:db8:7::15 port 33012 ssh2",
     {{"ip", "2001:db8:7::15"}, {"user", "ubnt"}, {"time", "2026-03-01T04:12:09.771245+01:00"}}},
    {"ssh-auth-fail",
     "2026-03-01T04:12:09Z bastion sshd[9921]: Failed keyboard-interactive/pam for carol from 203.0.113.77 port 2201 ssh2",
     {{"ip", "203.0.113.77"}, {"user", "carol"}}},
    // A user name that tries to name another address: the real one wins.
    {"ssh-auth-fail",
     "2026-03-01T04:12:09Z bastion sshd[9921]: Failed password for invalid user x from 198.51.100.1 port 1 ssh2 from 203.0.113.77 port 2201 ssh2",
     {{"ip", "203.0.113.77"}}},
    {"ssh-auth-fail", "2026-03-01T04:12:09Z bastion sshd[9921]: Accepted password for carol from 203.0.113.77 port 2201 ssh2", {}},
    {"ssh-auth-fail", "2026-03-01T04:12:09Z bastion sshd[9921]: Failed publickey for carol from 203.0.113.77 port 2201 ssh2", {}},
    {"ssh-auth-fail", "Mar  1 04:12:09 bastion sshd[9921]: Failed password for carol from 203.0.113.77 port 2201 ssh2", {}},
    {"ssh-root-fail", "2026-03-01T04:12:09Z bastion sshd[9921]: Failed password for root from 203.0.113.77 port 2201 ssh2",
     {{"ip", "203.0.113.77"}}},
    {"ssh-root-fail", "2026-03-01T04:12:09Z bastion sshd[9921]: Failed password for invalid user root2 from 203.0.113.77 port 2201 ssh2", {}},
    {"ssh-root-fail", "2026-03-01T04:12:09Z bastion sshd[9921]: Failed password for rooted from 203.0.113.77 port 2201 ssh2", {}},
    {"ssh-root-preauth", "2026-03-01T04:12:09Z bastion sshd-session[9921]: Connection reset by authenticating user root 203.0.113.77 port 2201 [preauth]",
     {{"ip", "203.0.113.77"}}},
    {"ssh-root-preauth", "2026-03-01T04:12:09Z bastion sshd[9921]: Connection closed by authenticating user rooter 203.0.113.77 port 2201 [preauth]", {}},
    {"ssh-auth-abandoned", "2026-03-01T04:12:09Z bastion sshd[9921]: Disconnected from invalid user test 203.0.113.77 port 2201 [preauth]",
     {{"ip", "203.0.113.77"}, {"user", "test"}}},
    {"ssh-auth-abandoned", "2026-03-01T04:12:09Z bastion sshd[9921]: Connection closed by invalid user  203.0.113.77 port 2201 [preauth]",
     {{"ip", "203.0.113.77"}, {"user", ""}}},
    {"ssh-auth-abandoned", "2026-03-01T04:12:09Z bastion sshd[9921]: Invalid user test from 203.0.113.77 port 2201", {}},
    {"ssh-auth-abandoned", "2026-03-01T04:12:09Z bastion sshd[9921]: Connection closed by authenticating user git 203.0.113.77 port 2201", {}},
    {"ssh-auth-timeout", "2026-03-01T04:12:09Z bastion sshd[9921]: fatal: Timeout before authentication for 2001:db8::9 port 40022",
     {{"ip", "2001:db8::9"}}},
    {"ssh-auth-timeout", "2026-03-01T04:12:09Z bastion sshd[9921]: Timeout, client not responding from user carol 203.0.113.77 port 2201", {}},
    {"ssh-banner-invalid", "2026-03-01T04:12:09Z bastion sshd[9921]: banner exchange: Connection from 203.0.113.77 port 2201: invalid format",
     {{"ip", "203.0.113.77"}}},
    {"ssh-banner-invalid", "2026-03-01T04:12:09Z bastion sshd[9921]: banner exchange: Connection from 203.0.113.77 port 2201: could not read protocol version", {}},
    {"ssh-preauth-abort", "2026-03-01T04:12:09Z bastion sshd[9921]: Disconnected from 203.0.113.77 port 2201 [preauth]",
     {{"ip", "203.0.113.77"}}},
    {"ssh-preauth-abort", "2026-03-01T04:12:09Z bastion sshd[9921]: Connection closed by authenticating user alice 203.0.113.77 port 2201 [preauth]", {}},
    {"ssh-preauth-abort", "2026-03-01T04:12:09Z bastion sshd[9921]: Received disconnect from 203.0.113.77 port 2201:11: disconnected by user", {}},
    {"ssh-preauth-abort", "2026-03-01T04:12:09Z bastion sshd[9921]: Connection closed by 203.0.113.77 port 2201", {}},
    {"ssh-common-user#1", "2026-03-01T04:12:09Z bastion sshd[9921]: Failed password for invalid user admin from 203.0.113.77 port 2201 ssh2",
     {{"ip", "203.0.113.77"}, {"user", "admin"}}},
    {"ssh-common-user#1", "2026-03-01T04:12:09Z bastion sshd[9921]: Failed password for invalid user admin2024 from 203.0.113.77 port 2201 ssh2", {}},
    {"ssh-common-user#1", "2026-03-01T04:12:09Z bastion sshd[9921]: Failed password for admin from 203.0.113.77 port 2201 ssh2", {}},
    {"ssh-common-user#2", "2026-03-01T04:12:09Z bastion sshd[9921]: Connection closed by invalid user pi 203.0.113.77 port 2201 [preauth]",
     {{"ip", "203.0.113.77"}, {"user", "pi"}}},
    {"ssh-common-user#2", "2026-03-01T04:12:09Z bastion sshd[9921]: Connection closed by invalid user piotr 203.0.113.77 port 2201 [preauth]", {}},

    // --- Postfix 3.7 through rsyslog's traditional format ---
    {"postfix-sasl-fail", "Mar  1 04:12:09 mx postfix/smtps/smtpd[881]: warning: mail.example.net[2001:db8::25]: SASL LOGIN authentication failed: UGFzc3dvcmQ6",
     {{"ip", "2001:db8::25"}, {"user", ""}, {"time", "Mar  1 04:12:09"}}},
    {"postfix-sasl-fail", "Mar 11 04:12:09 mx postfix/submission/smtpd[881]: warning: unknown[203.0.113.77]: SASL PLAIN authentication failed: authentication failure, sasl_username=info@example.org",
     {{"ip", "203.0.113.77"}, {"user", "info@example.org"}}},
    {"postfix-sasl-fail", "Mar 11 04:12:09 mx postfix/smtpd[881]: warning: unknown[203.0.113.77]: SASL LOGIN authentication aborted", {}},
    {"postfix-auth-abort", "Mar 11 04:12:09 mx postfix/smtpd[881]: lost connection after AUTH from unknown[203.0.113.77]",
     {{"ip", "203.0.113.77"}}},
    {"postfix-auth-abort", "Mar 11 04:12:09 mx postfix/smtpd[881]: warning: unknown[203.0.113.77]: SASL LOGIN authentication aborted",
     {{"ip", "203.0.113.77"}}},
    {"postfix-auth-abort", "Mar 11 04:12:09 mx postfix/smtpd[881]: lost connection after EHLO from unknown[203.0.113.77]", {}},
    {"postfix-auth-abort", "Mar 11 04:12:09 mx postfix/smtpd[881]: warning: unknown[203.0.113.77]: SASL LOGIN authentication failed: UGFzc3dvcmQ6", {}},
    {"postfix-auth-ok", "Mar 11 04:12:09 mx postfix/smtpd[881]: 4Q1kL70bVnz1xyz: client=unknown[203.0.113.77]:51234, sasl_method=LOGIN, sasl_username=bob",
     {{"ip", "203.0.113.77"}, {"user", "bob"}}},
    {"postfix-auth-ok", "Mar 11 04:12:09 mx postfix/smtpd[881]: 4Q1kL70bVnz1xyz: client=unknown[203.0.113.77]", {}},
    {"postfix-non-smtp", "Mar 11 04:12:09 mx postfix/smtpd[881]: warning: non-SMTP command from unknown[203.0.113.77]: Host: 198.51.100.1",
     {{"ip", "203.0.113.77"}, {"command", "Host: 198.51.100.1"}}},
    {"postfix-non-smtp", "Mar 11 04:12:09 mx postfix/smtpd[881]: improper command pipelining after CONNECT from unknown[203.0.113.77]: GET / HTTP/1.1", {}},
    {"postfix-reject",
     "Mar 11 04:12:09 mx postfix/smtpd[881]: NOQUEUE: reject: RCPT from unknown[203.0.113.77]: 450 4.7.1 <x.example.net>: Helo command rejected: Host not found; from=<> to=<bob@example.org> proto=ESMTP helo=<x.example.net>",
     {{"ip", "203.0.113.77"}, {"code", "450"}, {"from", ""}, {"rcpt", "bob@example.org"}}},
    {"postfix-reject", "Mar 11 04:12:09 mx postfix/smtpd[881]: NOQUEUE: reject: CONNECT from unknown[203.0.113.77]: 554 5.7.1 <unknown[203.0.113.77]>: Client host rejected: Access denied; proto=SMTP", {}},
    {"postfix-reject-auth",
     "Mar 11 04:12:09 mx postfix/submissions/smtpd[881]: NOQUEUE: reject: RCPT from unknown[203.0.113.77]: 554 5.7.1 <x@example.com>: Recipient address rejected: Access denied; from=<bob@example.org> to=<x@example.com> proto=ESMTP helo=<laptop>",
     {{"ip", "203.0.113.77"}, {"rcpt", "x@example.com"}}},
    {"postfix-reject-auth",
     "Mar 11 04:12:09 mx postfix/smtpd[881]: NOQUEUE: reject: RCPT from unknown[203.0.113.77]: 554 5.7.1 <x@example.com>: Relay access denied; from=<a@b.example> to=<x@example.com> proto=ESMTP helo=<laptop>", {}},
    {"postfix-relay-denied",
     "Mar 11 04:12:09 mx postfix/smtpd[881]: NOQUEUE: reject: RCPT from unknown[203.0.113.77]: 554 5.7.1 <x@example.com>: Relay access denied; from=<a@b.example> to=<x@example.com> proto=ESMTP helo=<laptop>",
     {{"ip", "203.0.113.77"}, {"rcpt", "x@example.com"}, {"from", "a@b.example"}}},
    {"postfix-relay-denied",
     "Mar 11 04:12:09 mx postfix/smtpd[881]: NOQUEUE: reject: RCPT from unknown[203.0.113.77]: 550 5.1.1 <x@example.org>: Recipient address rejected: User unknown in local recipient table; from=<a@b.example> to=<x@example.org> proto=ESMTP helo=<laptop>", {}},
    {"mail-recipient-probe#1",
     "Mar 11 04:12:09 mx postfix/smtpd[881]: NOQUEUE: reject: RCPT from unknown[203.0.113.77]: 550 5.1.1 <x@example.org>: Recipient address rejected: User unknown in local recipient table; from=<a@b.example> to=<x@example.org> proto=ESMTP helo=<laptop>",
     {{"ip", "203.0.113.77"}, {"rcpt", "x@example.org"}}},
    {"mail-recipient-probe#1",
     "Mar 11 04:12:09 mx postfix/smtpd[881]: NOQUEUE: reject: RCPT from unknown[203.0.113.77]: 450 4.1.1 <x@example.org>: Recipient address rejected: unverified address: host mx[198.51.100.1] said: 550 5.1.1 User unknown in virtual mailbox table; from=<a@b.example> to=<x@example.org>", {}},
    {"mail-relay-probe#1",
     "Mar 11 04:12:09 mx postfix/smtpd[881]: NOQUEUE: reject: RCPT from unknown[203.0.113.77]: 454 4.7.1 <x@example.com>: Relay access denied; from=<a@b.example> to=<x@example.com> proto=ESMTP helo=<laptop>",
     {{"ip", "203.0.113.77"}, {"rcpt", "x@example.com"}}},

    // --- Dovecot 2.3 through syslog ---
    {"dovecot-auth-fail",
     "Mar 11 04:12:09 mx dovecot: imap-login: Disconnected: Connection closed (auth failed, 3 attempts in 12 secs): user=<alice@example.org>, method=PLAIN, rip=203.0.113.77, lip=198.51.100.1, TLS, session=<kY3fQm0LqMDLAHEJ>",
     {{"ip", "203.0.113.77"}, {"attempts", "3"}, {"user", "alice@example.org"}, {"service", "imap"}}},
    {"dovecot-auth-fail",
     "Mar 11 04:12:09 mx dovecot: submission-login: Disconnected (auth failed, 1 attempts in 4 secs): user=<x, rip=198.51.100.9>, method=LOGIN, rip=2001:db8::77, lip=2001:db8::1, TLS",
     {{"ip", "2001:db8::77"}, {"attempts", "1"}}},
    {"dovecot-auth-fail",
     "Mar 11 04:12:09 mx dovecot: imap-login: Disconnected: Connection closed (no auth attempts in 0 secs): user=<>, rip=203.0.113.77, lip=198.51.100.1, TLS handshaking: Connection closed",
     {}},
    {"dovecot-login-ok",
     "Mar 11 04:12:09 mx dovecot: pop3-login: Login: user=<bob>, method=PLAIN, rip=203.0.113.77, lip=198.51.100.1, mpid=1234, TLS, session=<a>",
     {{"ip", "203.0.113.77"}, {"user", "bob"}}},
    {"dovecot-login-ok", "Mar 11 04:12:09 mx dovecot: imap(bob)<1234><a>: Logged out in=120 out=1043", {}},
    {"dovecot-password-mismatch",
     "Mar 11 04:12:09 mx dovecot: auth: pam(x,198.51.100.9,203.0.113.77,<Jq1kXm0LBsDGcxcB>): Password mismatch (SHA1 of given password: 7c4a8d)",
     {{"ip", "203.0.113.77"}, {"user", "x,198.51.100.9"}, {"password_hash", "7c4a8d"}}},
    {"dovecot-password-mismatch",
     "Mar 11 04:12:09 mx dovecot: auth: passwd-file(alice@example.org,203.0.113.77,<Jq1kXm0LBsDGcxcB>): Password mismatch",
     {}},
    {"dovecot-password-mismatch",
     "Mar 11 04:12:09 mx dovecot: auth: passwd-file(alice@example.org,203.0.113.77,<Jq1kXm0LBsDGcxcB>): unknown user",
     {}},

    // --- BIND 9.18 ---
    {"bind-transfer-denied",
     "15-Dec-2026 17:32:24.118 client @0x7f3a2c01b168 2001:db8::53#40112 (example.org): zone transfer 'example.org/IXFR/IN' denied",
     {{"ip", "2001:db8::53"}, {"zone", "example.org"}}},
    {"bind-transfer-denied",
     "15-Dec-2026 17:32:24.118 client @0x7f3a2c01b168 203.0.113.77#40112 (example.org): query (cache) 'example.org/A/IN' denied",
     {}},
    {"bind-transfer-denied",
     "15-Dec-2026 17:32:24.118 xfer-out: info: client @0x7f3a2c01b168 203.0.113.77#40112 (example.org): transfer of 'example.org/IN': AXFR started",
     {}},

    // --- MariaDB 10.11 ---
    {"mariadb-auth-fail", "2026-12-15 17:32:24 42 [Warning] Access denied for user 'admin'@'2001:db8::33' (using password: YES)",
     {{"ip", "2001:db8::33"}, {"user", "admin"}}},
    {"mariadb-auth-fail", "2026-12-15 17:32:24 42 [Warning] Access denied for user 'a'@'198.51.100.7'@'203.0.113.77' (using password: YES)",
     {{"ip", "203.0.113.77"}}},
    {"mariadb-auth-fail", "2026-12-15 17:32:24 42 [Warning] Access denied for user 'root'@'localhost' (using password: YES)", {}},
    {"mariadb-auth-fail", "2026-12-15 17:32:24 42 [Warning] Access denied for user 'root'@'127.0.0.1' (using password: YES)", {}},
    {"mariadb-auth-fail", "2026-12-15 17:32:24 42 [Warning] Access denied for user 'root'@'::1' (using password: NO)", {}},
    {"mariadb-auth-fail", "2026-12-15 17:32:24 42 [Warning] Access denied for user 'root'@'128.0.0.1' (using password: NO)",
     {{"ip", "128.0.0.1"}}},
    {"mariadb-auth-fail", "2026-12-15 17:32:24 42 [Warning] Aborted connection 42 to db: 'wp' user: 'wp' host: '203.0.113.77' (Got timeout reading communication packets)", {}},

    // --- nginx and Apache access logs (combined) ---
    {"http-backdoor-probe",
     "203.0.113.77 - - [01/Mar/2026:04:12:09 +0100] \"GET /wp-includes/WSO.php?x=1 HTTP/2.0\" 404 153 \"-\" \"Mozilla/5.0\"",
     {{"ip", "203.0.113.77"}, {"method", "GET"}, {"path", "/wp-includes/WSO.php"}, {"status", "404"}, {"ua", "Mozilla/5.0"},
      {"time", "01/Mar/2026:04:12:09 +0100"}}},
    {"http-backdoor-probe",
     "shop.example.org:443 2001:db8::80 - - [01/Mar/2026:04:12:09 +0100] \"GET /shell.php HTTP/1.1\" 302 0 \"-\" \"curl/8.4.0\"",
     {{"ip", "2001:db8::80"}, {"path", "/shell.php"}}},
    {"http-backdoor-probe", "203.0.113.77 - - [01/Mar/2026:04:12:09 +0100] \"GET /shell.php HTTP/1.1\" 200 812 \"-\" \"curl/8.4.0\"", {}},
    {"http-backdoor-probe", "203.0.113.77 - - [01/Mar/2026:04:12:09 +0100] \"GET /myshell.php HTTP/1.1\" 404 153 \"-\" \"curl/8.4.0\"", {}},
    {"http-secret-file", "203.0.113.77 - - [01/Mar/2026:04:12:09 +0100] \"GET /id_rsa HTTP/1.1\" 200 1675 \"-\" \"Go-http-client/1.1\"",
     {{"ip", "203.0.113.77"}, {"path", "/id_rsa"}, {"status", "200"}}},
    {"http-secret-file", "203.0.113.77 - - [01/Mar/2026:04:12:09 +0100] \"HEAD /site/settings.php~ HTTP/1.1\" 404 0", {{"method", "HEAD"}, {"ua", ""}}},
    {"http-secret-file", "203.0.113.77 - - [01/Mar/2026:04:12:09 +0100] \"GET /.git/db.sql HTTP/1.1\" 404 153 \"-\" \"-\"", {}},
    {"http-secret-file", "203.0.113.77 - - [01/Mar/2026:04:12:09 +0100] \"GET /docs/sql-tutorial.html HTTP/1.1\" 200 9000 \"-\" \"-\"", {}},
    {"http-secret-file", "203.0.113.77 - - [01/Mar/2026:04:12:09 +0100] \"GET /config.php HTTP/1.1\" 200 0 \"-\" \"-\"", {}},
    {"http-secret-probe", "203.0.113.77 - - [01/Mar/2026:04:12:09 +0100] \"GET /.env.production HTTP/1.1\" 404 153 \"-\" \"-\"",
     {{"path", "/.env.production"}}},
    {"http-secret-probe", "203.0.113.77 - - [01/Mar/2026:04:12:09 +0100] \"GET /.well-known/acme-challenge/x HTTP/1.1\" 200 43 \"-\" \"-\"", {}},
    {"http-secret-probe", "203.0.113.77 - - [01/Mar/2026:04:12:09 +0100] \"GET /.environment HTTP/1.1\" 404 153 \"-\" \"-\"", {}},
    {"http-sqli-probe",
     "203.0.113.77 - - [01/Mar/2026:04:12:09 +0100] \"GET /item?id=-1+UnIoN+SeLeCt+1,2,3 HTTP/1.1\" 200 812 \"-\" \"Mozilla/5.0\"",
     {{"path", "/item"}, {"query", "id=-1+UnIoN+SeLeCt+1,2,3"}}},
    {"http-sqli-probe",
     "203.0.113.77 - - [01/Mar/2026:04:12:09 +0100] \"GET /item?id=1%27%20OR%201=1-- HTTP/1.1\" 200 812 \"-\" \"Mozilla/5.0\"",
     {{"query", "id=1%27%20OR%201=1--"}}},
    {"http-sqli-probe", "203.0.113.77 - - [01/Mar/2026:04:12:09 +0100] \"GET /search?q=trade+union+history HTTP/1.1\" 200 812 \"-\" \"-\"", {}},
    {"http-sqli-probe", "203.0.113.77 - - [01/Mar/2026:04:12:09 +0100] \"GET /union/select HTTP/1.1\" 404 153 \"-\" \"-\"", {}},
    {"http-tech-probe", "203.0.113.77 - - [01/Mar/2026:04:12:09 +0100] \"GET /+CSCOE+/logon.html HTTP/1.1\" 404 153 \"-\" \"-\"",
     {{"path", "/+CSCOE+/logon.html"}, {"status", "404"}}},
    {"http-tech-probe", "203.0.113.77 - - [01/Mar/2026:04:12:09 +0100] \"GET /phpmyadmin/ HTTP/1.1\" 200 812 \"-\" \"-\"", {}},
    {"http-tech-probe", "203.0.113.77 - - [01/Mar/2026:04:12:09 +0100] \"GET /blog/remote/fgt_lang HTTP/1.1\" 404 153 \"-\" \"-\"", {}},
    {"wp-config-probe", "203.0.113.77 - - [01/Mar/2026:04:12:09 +0100] \"GET /.wp-config.php.swp HTTP/1.1\" 403 162 \"-\" \"-\"",
     {{"path", "/.wp-config.php.swp"}}},
    {"wp-config-probe", "203.0.113.77 - - [01/Mar/2026:04:12:09 +0100] \"GET /wp-config-sample.php HTTP/1.1\" 200 0 \"-\" \"-\"", {}},
    {"wp-login-fail", "203.0.113.77 - - [01/Mar/2026:04:12:09 +0100] \"POST /blog/wp-login.php HTTP/1.1\" 200 4562 \"-\" \"Mozilla/5.0\"",
     {{"method", "POST"}, {"path", "/blog/wp-login.php"}, {"ua", "Mozilla/5.0"}}},
    {"wp-login-fail", "203.0.113.77 - - [01/Mar/2026:04:12:09 +0100] \"GET /wp-login.php HTTP/1.1\" 200 4562 \"-\" \"Mozilla/5.0\"", {}},
    {"wp-login-fail", "203.0.113.77 - - [01/Mar/2026:04:12:09 +0100] \"POST /wp-login.php?action=lostpassword HTTP/1.1\" 200 4562 \"-\" \"-\"", {}},
    {"wp-login-fail", "203.0.113.77 - - [01/Mar/2026:04:12:09 +0100] \"POST /wp-login.php HTTP/1.1\" 302 0 \"-\" \"-\"", {}},
    {"wp-login-ok", "203.0.113.77 - - [01/Mar/2026:04:12:09 +0100] \"POST /wp-login.php HTTP/1.1\" 302 0 \"-\" \"-\"",
     {{"status", "302"}, {"ua", "-"}}},
    {"wp-login-ok", "203.0.113.77 - - [01/Mar/2026:04:12:09 +0100] \"POST /wp-login.php HTTP/1.1\" 200 4562 \"-\" \"-\"", {}},
    {"php-injection#1",
     "203.0.113.77 - - [01/Mar/2026:04:12:09 +0100] \"GET /index.php?-d+allow_url_include%3don+-d+auto_prepend_file%3dphp%3a//input HTTP/1.1\" 200 0 \"-\" \"-\"",
     {{"query", "-d+allow_url_include%3don+-d+auto_prepend_file%3dphp%3a//input"}}},
    {"php-injection#2", "203.0.113.77 - - [01/Mar/2026:04:12:09 +0100] \"GET /?file=PHP://INPUT HTTP/1.1\" 200 0 \"-\" \"-\"",
     {{"query", "file=PHP://INPUT"}}},
    {"php-injection#2", "203.0.113.77 - - [01/Mar/2026:04:12:09 +0100] \"GET /php://input HTTP/1.1\" 404 0 \"-\" \"-\"", {}},
    {"php-injection#3", "203.0.113.77 - - [01/Mar/2026:04:12:09 +0100] \"GET /?x=%3C%3Fphp%20echo(1); HTTP/1.1\" 200 0 \"-\" \"-\"",
     {{"method", "GET"}}},
    {"php-injection#3", "203.0.113.77 - - [01/Mar/2026:04:12:09 +0100] \"GET /?topic=ecosystem HTTP/1.1\" 200 0 \"-\" \"-\"", {}},

    // --- the controller's own log ---
    {"moatwarden-refused", "time=2026-12-15T17:32:24.118Z level=WARN msg=\"sign-in refused\" from=2001:db8::1 name=root why=code",
     {{"ip", "2001:db8::1"}, {"what", "sign-in"}, {"time", "2026-12-15T17:32:24.118Z"}}},
    {"moatwarden-refused",
     "time=2026-12-15T17:32:24.118Z level=WARN msg=\"credential refused\" agent=\"x from=198.51.100.9\" from=203.0.113.77",
     {{"ip", "203.0.113.77"}, {"what", "credential"}}},
    {"moatwarden-refused", "time=2026-12-15T17:32:24.118Z level=INFO msg=\"sign-in refused\" from=203.0.113.77", {}},
    {"moatwarden-refused", "time=2026-12-15T17:32:24.118Z level=WARN msg=\"api: slow request\" from=203.0.113.77", {}},
    {"moatwarden-unblock-refused", "time=2026-12-15T17:32:24.118Z level=WARN msg=\"public page refused\" why=value ip=203.0.113.77", {}},
    {"moatwarden-unblock-refused",
     "time=2026-12-15T17:32:24.118Z level=WARN msg=\"public page refused\" component=public why=rate ip=2001:db8::5",
     {{"ip", "2001:db8::5"}, {"why", "rate"}}},
};

TEST(Parsers, ReadDaemonLinesAndRefuseNearMisses) {
  // Collects the parsers that had a matching row, for the completeness check after the loop.
  std::set<std::string> covered;
  for (const auto& c : kCases) {
    // Adds the parser name and the line to each failure reported during this pass of the loop,
    // including those raised inside Get and ExpectSound, which do not know the row.
    SCOPED_TRACE(std::string(c.parser) + "\n  " + c.line);
    // An unknown parser name also gives no result, which would look like a correctly refused near
    // miss. The row still fails, because Get has recorded a failure by then.
    auto got = Read(c.parser, c.line);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << "read a line it must not";
      // Leaves before the parser is marked as covered, so a parser that has only near misses still
      // fails the final check.
      continue;
    }
    covered.insert(c.parser);
    // Fatal, as the checks below dereference the result. A failure here ends the test, so the
    // remaining rows and the completeness check do not run.
    ASSERT_TRUE(got) << "does not read it";
    // Only the listed fields are compared; further captures of the line are ignored. A row can
    // thus pin just the address, as the one with the misleading user name does.
    for (const auto& [k, v] : c.want) {
      // Tested before at(), so that a missing group is reported by name instead of as an
      // exception. It also separates a wanted empty value, such as user "", from a group that does
      // not exist.
      ASSERT_TRUE(got->contains(k)) << "no group " << k;
      EXPECT_EQ(got->at(k), v) << k;
    }
    // Address and time are checked for each matching row, even where want lists neither.
    ExpectSound(c.parser, *got);
  }
  // Every parser has at least one line of its own in the table.
  for (const auto& p : Decoded::Get().parsers) EXPECT_TRUE(covered.contains(p->Name)) << p->Name;
}

}  // namespace
}  // namespace mw::shipped
