// The X-ARF v4 document of one offending address: who reports, what the
// address did (a class and type chosen from the report categories and the
// rule's area), when, against which machines, ports and hosts, with the log
// lines as base64 evidence and their SHA-256. Owner reports attach it as
// xarf.json; the console's export packs one per address.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/report/categories.h"
#include "config/fleet.h"
#include "json/value.h"
#include "store/records.h"
#include "timeutil/time.h"

namespace mw::xarf {

// What the controller-side AbuseIPDB reporting would say of a sanction: its
// comment and its categories, which the kind table reads by name.
struct Composed {
  std::string Comment;
  std::vector<agent::report::Category> Categories;
};

// Everything a document needs beyond the sanctions. Callbacks may be absent
// and must be safe to call from several tasks at once.
struct Context {
  config::Identity Who;
  std::function<std::string(std::string_view rule)> Category;  // the rule's area: ssh, mail, web
  std::function<Composed(const store::Sanction&)> Compose;
  std::function<std::string(std::string_view machine)> AgentIP;
  std::function<std::vector<std::string>(std::string_view machine)> AgentAddrs;
  std::function<std::vector<std::string>(uint64_t sanction_id)> Targets;
  int Lines = 0;  // the last log lines of each sanction; 0 or less: all, and no evidence
  timeutil::Time Now;
};

// A document: a JSON object whose members (and those of its nested
// objects) stand in key order, so that it writes as Go writes a map.
using Document = json::Value;

// The document of the sanctions of one address (in the order given, the
// export's oldest first), or none for an empty list. The report id is a new
// random UUID.
std::optional<Document> Report(const Context& ctx, const std::vector<store::Sanction>& sanctions);

// The document as indented JSON (two spaces) followed by a line feed.
std::string Encode(const Document& doc);

// "xarf-" + the value without the length of a single address, ":" and "/"
// made "_", + ".json": xarf-203.0.113.7.json, xarf-198.51.100.0_24.json.
std::string FileName(std::string_view value);

// A prefix of one address written as that address (203.0.113.7/32 as
// 203.0.113.7, 2001:db8::1/128 as 2001:db8::1); anything else unchanged, so
// that an IPv6 /32 network stays a network.
std::string BareValue(std::string_view value);

// A member's text, or "" when absent or not a text.
std::string Text(const Document& doc, std::string_view key);
// A member's list of texts; empty when absent.
std::vector<std::string> Texts(const Document& doc, std::string_view key);

// A new random (version 4) UUID in lower-case hexadecimal with dashes.
std::string NewUUID();

// The class, the type and the kind's own members.
struct Kind {
  std::string Class;
  std::string Type;
  json::Value::Object Own;  // in key order
};

// The first row of the kind table that the categories (by name) or the
// area match; count is the hits counted (1 when 0 or less).
Kind xarfKindOf(const std::vector<agent::report::Category>& categories, std::string_view area,
                int64_t count);

// prefix + ":" + value in lower case when that is a well-formed tag
// (^[a-z0-9][a-z0-9_+-]*:[a-z0-9][a-z0-9_+,.-]*$), else "".
std::string xarfTag(std::string_view prefix, std::string_view value);

}  // namespace mw::xarf
