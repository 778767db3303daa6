// Reply classification: what an abuse desk's mail says. Classify reads one
// raw message into a Reply (sender, decoded subject, cleaned text, the
// clues that tie it to a report, the files worth keeping, whether a machine
// wrote it) and gives it a kind through an ordered set of reply patterns:
// the shipped set, and the operator's reply-patterns.yaml before it. No
// state, no store, no network.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "timeutil/time.h"

namespace re2 {
class RE2;
}
namespace mw::log {
class Logger;
}

namespace mw::replies {

// One classification rule.
struct Pattern {
  std::string Name;
  std::string From;     // searched in the sender's address
  std::string Subject;  // in the decoded subject
  std::string Body;     // in the cleaned text
  std::string Ticket;   // its first group is the desk's reference
  std::string Kind;     // ack, ticket, resolved, refusal, info, human or bounce
  std::string Note;     // what the console says of it
  bool Auto = false;    // a machine wrote what it matches, whatever the headers say
  bool Person = false;  // a person did

  // Compiled case-insensitive, "." matching line ends; null where the text
  // is empty. Set by Load.
  std::shared_ptr<const re2::RE2> from_, subject_, body_, ticket_;
};

// The ordered patterns; the first that matches decides.
struct Set {
  std::vector<Pattern> Patterns;
};

// A file attached to a reply.
struct File {
  std::string Name;
  std::string Type;
  std::string Data;
};

// What Classify makes of one mail.
struct Reply {
  std::string MessageID;               // as the header has it, trimmed
  std::vector<std::string> InReplyTo;  // <...> tokens of In-Reply-To, then of References
  std::string From;                    // the sender's address, lower case
  std::string FromDomain;
  std::string Subject;  // decoded
  timeutil::Time Date;  // zero when absent or unreadable
  std::string Text;     // cleaned plain text, about 4000 bytes at most
  std::string HTML;     // the HTML part when at most 512 KiB, else empty
  bool Auto = false;    // a machine wrote it
  std::string Kind;
  std::string Pattern;  // the pattern that matched; empty when none did
  std::string Ticket;
  std::string ReportID;  // the UUID of the report it answers
  std::string Tag;       // the 8 hex digits of a "[MW-xxxxxxxx]" tag, lower case
  std::string Value;     // the reported address or prefix it names
  bool Wrapped = false;  // taken out of a spam filter's wrapper
  std::string Tie;       // how it was tied by a guess ("timing"); set by the mailbox reader
  std::vector<File> Files;
};

// Whether a stored reply still waits for the operator: not one of ours,
// and written by a person or of a kind no pattern knew.
bool WaitsToBeRead(std::string_view kind, bool machine);

// The patterns of a YAML sequence, compiled, in file order; the first bad
// pattern refuses the file ("patterns: %v", "pattern %s: %v", "a pattern has
// no name", "pattern %s: nothing to match (from, subject or body)", "pattern
// %s: kind %q (ack, ticket, resolved, refusal, info, human, bounce)").
Result<Set> Load(std::string_view yaml);

// The YAML of the shipped set.
std::string_view ShippedYAML();

// The set in force: the shipped set, with the patterns of the operator's
// reply-patterns.yaml in config_dir first (an operator pattern replaces the
// shipped one of its name). An absent or refused operator file leaves the
// shipped set (a refusal is logged as a warning); none when the shipped set
// itself does not load (logged as an error).
std::optional<Set> InForce(std::string_view config_dir, const log::Logger* log);

// The reply of one raw message; none when it cannot be read as a message
// or comes from one of own (the system's own addresses, any letter case).
std::optional<Reply> Classify(const Set& set, std::string_view raw,
                              const std::vector<std::string>& own);

// The steps of Classify, for its tests.
std::string toUTF8(std::string_view bytes, std::string_view charset);
std::string stripHTML(std::string_view html);
std::string clean(std::string_view text);

}  // namespace mw::replies
