// Exemptions from the console: fleet-wide in the console's own file
// exemptions-cli.yaml, or per machine in its declaration; each change is
// reloaded at once and put back when the loader refuses it. Every write,
// reload and revert holds the configuration lock, so two edits never
// interleave and a revert never drops another request's accepted entry.
#include <fcntl.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <map>
#include <set>

#include "agent/config/config.h"
#include "agent/config/scalars.h"
#include "api/fleetops.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/format.h"
#include "config/fleet.h"
#include "config/patch.h"
#include "files/files.h"
#include "log/log.h"
#include "net/addr.h"
#include "store/list_filter.h"
#include "store/store.h"
#include "text/match.h"
#include "text/text.h"
#include "yaml/emit.h"
#include "yaml/parse.h"

namespace mw::api {

// What an exemption names, as its entry writes it.
struct exemptKind {
  std::string key;    // ip, range, asn or country
  std::string value;  // as written in the entry
};

namespace {

using http::Request;
using http::ResponseWriter;

// Caps the sanction rows one lift by AS or country reads. The answer's "more" turns true when the
// page comes back full, so exactly 5000 matching rows also report more.
constexpr int kExemptLiftRows = 5000;

// An empty agent means the console's fleet-wide file; a named one means that machine's
// declaration.
struct unexemptIn {
  static constexpr std::string_view kJSONName = "api.unexemptIn";
  std::string value, agent;
  void DecodeJSON(json::Fields& f) {
    f.Field("value", value);
    f.Field("agent", agent);
  }
};

// removed repeats the trimmed value of the request; it is not a count of entries.
struct unexemptOut {
  std::string file, removed, status;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("file", file).Field("removed", removed).Field("status", status).EndObject();
  }
};

// The one kind of a request, or its refusal.
Result<exemptKind> kindOf(const exemptIn& in) {
  // Blank fields do not count as given, but the branches below test the raw text. {"ip":"
  // ","country":"FR"} counts as one kind, enters the ip branch and is refused as "  is not an
  // address".
  int given = 0;
  for (const auto* s : {&in.IP, &in.Range, &in.ASN, &in.Country}) given += text::TrimSpace(*s).empty() ? 0 : 1;
  if (given != 1) return Fail("exactly one of ip, range, asn or country");
  if (!in.IP.empty()) {
    if (!net::ParseAddrNoZone(in.IP)) return Fail(in.IP + " is not an address");
    return exemptKind{"ip", in.IP};
  }
  if (!in.Range.empty()) {
    if (!net::ParsePrefix(in.Range)) return Fail(in.Range + " is not a range");
    return exemptKind{"range", in.Range};
  }
  if (!in.ASN.empty()) {
    std::string_view n = text::TrimSpace(in.ASN);
    // The prefix may be upper or lower case, or missing. Mixed case is not stripped, so "As64500"
    // fails the digit check below.
    if (n.starts_with("AS")) n.remove_prefix(2);
    if (n.starts_with("as")) n.remove_prefix(2);
    uint64_t number = 0;
    // Parsed into 64 bits so that 4294967296 arrives intact and is refused by the range test; a
    // number too long even for that sets ec. Text left over after the digits is caught by end.
    auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), number);
    bool digits = !n.empty() && n.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digits || ec != std::errc() || end != n.data() + n.size() || number < 1 || number > 4294967295ULL) {
      return Fail(in.ASN + " is not an AS number");
    }
    // Written from the number and not from the text, so " AS064500 ", "as64500" and "64500" all
    // become AS64500. Removal compares text, which makes this one spelling matter.
    return exemptKind{"asn", Sprintf("AS%d", number)};
  }
  // Trimmed and raised to upper case before the check, so " fr " becomes FR, and a refusal quotes
  // the changed form: "f1" is answered as "F1 is not a country code".
  std::string code = text::ToUpper(text::TrimSpace(in.Country));
  // Only the shape is checked, two letters from A to Z; whether such a country exists is not
  // looked up here.
  bool letters = code.size() == 2 && code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos;
  if (!letters) return Fail(code + " is not a country code");
  return exemptKind{"country", code};
}

// A text inside a comment line: line breaks and other control characters
// escaped, so no name the caller carries adds a line to the file.
std::string commentText(std::string_view s) {
  // The YAML quoting does the escaping, and the surrounding quotes are then cut off. A line feed
  // in the name turns into the two characters \n, so the comment stays on its one line.
  std::string q = yaml::DoubleQuoted(s);
  return q.substr(1, q.size() - 2);
}

// Copies what the entry itself says. The file, source, agent and removable fields depend on where
// the entry was found and are left to handleExemptions.
exemptionOut rowOf(const agent::config::Exemption& e) {
  exemptionOut o;
  o.ip = e.IP;
  o.range = e.Range;
  o.asn = e.ASN;
  o.country = e.Country;
  o.until = e.Until;
  o.note = e.Note;
  return o;
}

// path relative to root, as filepath.Rel gives it; empty when it cannot.
std::string relativeTo(const std::string& root, const std::string& path) {
  if (root.empty() || path.empty()) return "";
  namespace fs = std::filesystem;
  // Works on the path text alone, without touching the disk or following links. With root /conf,
  // the path /conf/exemptions.d/a.yaml gives exemptions.d/a.yaml; a path outside root comes out
  // with leading "..".
  auto rel = fs::path(path).lexically_normal().lexically_relative(fs::path(root).lexically_normal());
  return rel.empty() ? "" : rel.string();
}

}  // namespace

// Decoding accepts several kinds side by side; that exactly one of ip, range, asn and country is
// given is enforced later by kindOf.
void exemptIn::DecodeJSON(json::Fields& f) {
  f.Field("ip", IP);
  f.Field("range", Range);
  f.Field("asn", ASN);
  f.Field("country", Country);
  f.Field("for", For);
  f.Field("note", Note);
  f.Field("lift", Lift);
  f.Field("withdraw_report", WithdrawReport);
  f.Field("agent", Agent);
}

// Empty texts are left out, but source and removable are written in every row, so a reader sees
// "removable":false spelled out and need not infer it.
void exemptionOut::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .FieldOmitEmpty("ip", ip)
      .FieldOmitEmpty("range", range)
      .FieldOmitEmpty("asn", asn)
      .FieldOmitEmpty("country", country)
      .FieldOmitEmpty("until", until)
      .FieldOmitEmpty("note", note)
      .FieldOmitEmpty("file", file)
      .Field("source", source)
      .FieldOmitEmpty("agent", agent)
      .Field("removable", removable)
      .EndObject();
}

Status appendFile(const std::string& path, std::string_view text) {
  return files::WriteFile(path, text, O_APPEND, 0644);
}

Result<removedEntries> removeListEntry(std::string_view data, std::string_view value) {
  auto doc = yaml::Parse(data);
  if (!doc) return Fail(std::move(doc.error()));
  // Starts as the input itself with zero removed, so the early returns hand back the caller's
  // bytes unchanged.
  removedEntries out{std::string(data), 0};
  yaml::Node* top = (*doc)->Top();
  // An empty document has no top node, and a mapping is not a list of entries; both count as
  // nothing removed.
  if (top == nullptr || top->kind != yaml::Kind::kSequence) return out;
  std::vector<yaml::NodePtr> kept;
  for (auto& item : top->content) {
    bool drop = false;
    if (item && item->kind == yaml::Kind::kMapping) {
      for (std::string_view key : {"ip", "range", "asn", "country"}) {
        const yaml::Node* v = item->Get(key);
        if (v != nullptr && v->kind == yaml::Kind::kScalar && v->value == value) drop = true;
      }
    }
    if (drop) {
      ++out.removed;
    } else {
      // Items that are not mappings, such as a plain scalar, are kept too. Moving them empties the
      // slots of the old list, which is why the tree may be used again only after kept is put
      // back.
      kept.push_back(std::move(item));
    }
  }
  // With no match the tree, whose items have been moved out, is dropped and the original text
  // returned. The file is thus rendered anew only when an entry really goes.
  if (out.removed == 0) return out;
  top->content = std::move(kept);
  auto bytes = yaml::Emit(**doc, {.indent = 2});
  if (!bytes) return Fail(std::move(bytes.error()));
  out.data = std::move(*bytes);
  return out;
}

// The steps run in a fixed order: check the request, write and reload, audit, then lift. An error
// while lifting comes after the exemption is in force and does not take it back, so a caller may
// get 403 or 500 and still find the entry written.
void Server::handleExempt(ResponseWriter& w, Request& r, const principal& p) {
  exemptIn in;
  if (!readJSON(w, r, in)) return;
  if (!p.admin()) {
    // Callers who are not administrators must name a machine of their own; without one the entry
    // would go to the fleet-wide file.
    if (in.Agent.empty() || !p.allowedAgent(in.Agent)) {
      return fail(w, http::kStatusForbidden, "name one of your servers (agent)");
    }
    // Withdrawing a report is dropped without an error for these callers; the rest of their
    // request goes on.
    in.WithdrawReport = false;
  }
  auto kind = kindOf(in);
  if (!kind) return fail(w, http::kStatusBadRequest, kind.error().message());
  // One reading of the clock serves the expiry, the stamp, the audit row and the lifts, so they
  // agree with each other.
  const timeutil::Time t = now();
  const std::string note(text::TrimSpace(in.Note));
  std::string until;
  if (!in.For.empty()) {
    auto d = agent::config::ParseDuration(in.For);
    if (!d) return fail(w, http::kStatusBadRequest, d.error().message());
    // Whole seconds in UTC: "30d" asked at 2027-01-15T08:00:00Z gives 2027-02-14T08:00:00Z.
    // Without "for" the entry gets no until line.
    until = timeutil::FormatRFC3339(t.Add(timeutil::Duration(*d)).UTC().Truncate(timeutil::kSecond));
  }
  // Kept apart from the full entry because its trimmed form, such as "- country: FR", is also the
  // target in the audit row.
  const std::string kindLine = "- " + kind->key + ": " + kind->value + "\n";
  std::string entry = kindLine;
  if (!until.empty()) entry += "  until: " + until + "\n";
  // Quoted, so line breaks and quotation marks in the note stay inside the one value.
  if (!note.empty()) entry += "  note: " + yaml::DoubleQuoted(note) + "\n";
  // The blank line at the end finishes the entry, so the next one appended starts on a line of its
  // own.
  entry += "  # added by " + commentText(p.Name) + " through the API, " + timeutil::FormatRFC3339(t.UTC()) + "\n\n";

  std::string written, target(text::TrimSpace(kindLine));
  if (!in.Agent.empty()) {
    // Checked before writing, because patching the declaration of a machine without one creates
    // the file.
    auto a = store->Agent(in.Agent);
    if (!a || !*a) return fail(w, http::kStatusNotFound, "no such agent enrolled: " + in.Agent);
    // The text in entry is not used on this path: the declaration is patched from the kind, until
    // and note, so the "added by" line appears in the fleet-wide file only.
    auto path = declarationExempt(w, in.Agent, *kind, until, note);
    if (!path) return;
    written = *path;
    target += " on " + in.Agent;
  } else {
    written = configDir + "/" + std::string(kExemptionsFile);
    if (!appendExemption(w, written, entry)) return;
  }
  (void)store->Audit(t, p.Name, "exempt", target, note);

  std::map<std::string, json::Value> out;
  out["written"] = json::Value::String(written);
  out["status"] = json::Value::String("loaded and pushed");
  // An AS or a country covers many banned values, so these are looked up and lifted one by one. An
  // address or range is a single value and takes the other branch.
  if (in.Lift && (kind->key == "asn" || kind->key == "country")) {
    store::ListFilter f;
    f.Agent = in.Agent;
    f.State = "active";
    if (kind->key == "asn") {
      // kindOf wrote this as "AS" and a number from 1 to 4294967295, so cutting two characters
      // leaves digits that fit 32 bits.
      f.ASN = static_cast<uint32_t>(std::stoul(kind->value.substr(2)));
    } else {
      f.Country = kind->value;
    }
    if (!p.scopeList(f)) return fail(w, http::kStatusForbidden, "not your servers");
    auto rows = sanctionsUpTo(f, t, kExemptLiftRows);
    if (!rows) return fail(w, http::kStatusInternalServerError, rows.error().message());
    int64_t lifted = 0, refused = 0;
    std::set<std::string> done;
    for (const auto& s : *rows) {
      // A value can have several rows, for example one per rule or machine. It is lifted once and
      // counts once in lifted or refused.
      if (!done.insert(s.Value).second) continue;
      // The fourth argument is where the branch below passes WithdrawReport; here it is fixed to
      // false, so withdraw_report has no effect on a lift by AS or country.
      if (liftAt(s.Value, in.Agent, "exempted: " + note, false, p, t)) {
        ++lifted;
      } else {
        ++refused;
      }
    }
    out["lifted"] = json::Value::Number(std::to_string(lifted));
    out["refused"] = json::Value::Number(std::to_string(refused));
    out["more"] = json::Value::Bool(rows->size() == static_cast<size_t>(kExemptLiftRows));
  } else if (in.Lift) {
    // If the value has no canonical form nothing is lifted, and the answer has no lifted_on.
    if (auto value = canonical(kind->value)) {
      // For an administrator the host is empty, which lifts on every machine even when the
      // exemption was written for one. Other callers lift on the named machine only.
      auto res = liftAt(*value, p.admin() ? std::string() : in.Agent, "exempted: " + note, in.WithdrawReport, p, t);
      if (!res) return fail(w, http::kStatusInternalServerError, res.error().message());
      json::Value::Array on;
      for (const auto& a : res->agents) on.push_back(json::Value::String(a));
      out["lifted_on"] = json::Value::MakeArray(std::move(on));
    }
  }
  ok(w, out);
}

bool Server::appendExemption(ResponseWriter& w, const std::string& path, std::string_view entry) {
  // reloadOrRevert reads first: an existing file that cannot be read is
  // answered 500 and never replaced, and only a file that was not there is
  // removed on revert. A new file stays world-readable, as it always was.
  auto append = [&](const std::optional<std::string>& previous) -> Result<std::string> {
    // Builds the whole new content from the bytes just read. Without a file before, the entry
    // alone becomes the file.
    return previous.value_or("") + std::string(entry);
  };
  return reloadOrRevert(w, path, append, 0644, "the exemption was ");
}

// Lists the running configuration, not the files on disk, so a hand edit shows up only after a
// reload. Fleet-wide rows go to every caller; machine rows are limited to the machines the caller
// may see.
void Server::handleExemptions(ResponseWriter& w, Request&, const principal& p) {
  auto f = liveFleet();
  std::vector<exemptionOut> rows;
  if (f) {
    const std::string root = f->Root.empty() ? configDir : f->Root;
    if (f->Defaults) {
      for (const auto& e : f->Defaults->Exemptions) {
        if (!e) continue;
        exemptionOut o = rowOf(*e);
        o.file = relativeTo(root, e->File);
        std::string base(text::BaseName(e->File));
        // Compares the path relative to the root, not the bare name, so a file of the same name in
        // a subdirectory is not offered as removable.
        if (o.file == kExemptionsFile) {
          o.source = "cli";
          o.removable = true;
        } else if (base.starts_with("source-")) {
          // Seven is the length of "source-": source-tor.yaml becomes tor.yaml, then tor, and is
          // listed as source:tor.
          std::string name = base.substr(7);
          if (name.ends_with(".yaml")) name.resize(name.size() - 5);
          o.source = "source:" + name;
        } else {
          o.source = "fleet";
        }
        rows.push_back(std::move(o));
      }
    }
    for (const auto& a : f->Agents) {
      if (!a || !p.allowedAgent(a->Name)) continue;
      for (const auto& e : a->Exemptions) {
        exemptionOut o = rowOf(e);
        o.file = "agents/" + a->Name + ".yaml";
        o.source = "machine";
        o.agent = a->Name;
        o.removable = true;
        rows.push_back(std::move(o));
      }
    }
  }
  ok(w, rows);
}

// Removes by the text of the entry. Despite the wording of the refusal below, an AS number or a
// country code works too, if written as in the file: AS64500 and not 64500.
void Server::handleUnexempt(ResponseWriter& w, Request& r, const principal& p) {
  unexemptIn in;
  if (!readJSON(w, r, in)) return;
  const std::string value(text::TrimSpace(in.value));
  if (value.empty()) return fail(w, http::kStatusBadRequest, "value (an ip or a range) is required");
  if (!p.admin() && (in.agent.empty() || !p.allowedAgent(in.agent))) {
    return fail(w, http::kStatusForbidden, "name one of your servers (agent)");
  }
  std::string written;
  if (!in.agent.empty()) {
    // Here a value the declaration does not hold still ends in success, unlike the fleet-wide path
    // below, which answers 404.
    auto path = declarationUnexempt(w, in.agent, value);
    if (!path) return;
    written = *path;
  } else {
    written = configDir + "/" + std::string(kExemptionsFile);
    // Runs inside reloadOrRevert on the bytes it has read. The EditStatus attached to an error
    // picks the HTTP status: 404 for no file or no such entry, 500 for a file that does not parse.
    auto edit = [&](const std::optional<std::string>& previous) -> Result<std::string> {
      if (!previous) {
        return Fail(Error("the console has no exemptions file yet").WithDetail(EditStatus{http::kStatusNotFound}));
      }
      auto gone = removeListEntry(*previous, value);
      if (!gone) return Fail(Error(gone.error().message()).WithDetail(EditStatus{http::kStatusInternalServerError}));
      if (gone->removed == 0) {
        return Fail(Error(value + " is not in " + std::string(kExemptionsFile) +
                          " — the console removes only what was added here; other files are yours to edit")
                        .WithDetail(EditStatus{http::kStatusNotFound}));
      }
      return std::move(gone->data);
    };
    if (!reloadOrRevert(w, written, edit)) return;
  }
  (void)store->Audit(now(), p.Name, "unexempt", value, in.agent);
  ok(w, unexemptOut{written, value, "loaded and pushed"});
}

// The last branch takes whatever is not ip, range or asn. That is right only while kindOf yields
// exactly four keys, so a fifth kind needs a branch of its own here.
std::optional<std::string> Server::declarationExempt(ResponseWriter& w, const std::string& host,
                                                     const exemptKind& kind, const std::string& until,
                                                     const std::string& note) {
  agent::config::Exemption e;
  if (kind.key == "ip") {
    e.IP = kind.value;
  } else if (kind.key == "range") {
    e.Range = kind.value;
  } else if (kind.key == "asn") {
    e.ASN = kind.value;
  } else {
    e.Country = kind.value;
  }
  e.Until = until;
  e.Note = note;
  config::DeclarationPatch patch;
  patch.Exempt = std::move(e);
  return patchDeclaration(w, host, patch);
}

std::optional<std::string> Server::declarationUnexempt(ResponseWriter& w, const std::string& host,
                                                       const std::string& value) {
  config::DeclarationPatch patch;
  patch.Unexempt = value;
  return patchDeclaration(w, host, patch);
}

// An empty result means the refusal has already been written to w, so callers must return without
// answering again.
std::optional<std::string> Server::patchDeclaration(ResponseWriter& w, const std::string& host,
                                                    const config::DeclarationPatch& patch) {
  // The host is checked before any path is made from it.
  auto path = config::DeclarationPath(configDir, host);
  if (!path) {
    fail(w, http::kStatusBadRequest, path.error().message());
    return std::nullopt;
  }
  // previous is empty when the machine has no declaration yet; the patch then produces a new one,
  // which a refused reload removes again.
  bool stands = reloadOrRevert(w, *path, [&](const std::optional<std::string>& previous) {
    return config::PatchDeclaration(*path, host, previous, patch);
  });
  if (!stands) return std::nullopt;
  return *path;
}

// Adds one address fleet-wide when a whitelist request is approved. It has no response to write
// to, so it does its own append, reload and revert and returns the path or an error. Only IP, For
// and Note are read from in; the other kinds are ignored.
Result<std::string> Server::exempt(const exemptIn& in, const principal& p) {
  if (!net::ParseAddrNoZone(in.IP)) return Fail(in.IP + " is not an address");
  std::string entry = "- ip: " + in.IP + "\n";
  if (!in.For.empty()) {
    auto d = agent::config::ParseDuration(in.For);
    if (!d) return Fail(std::move(d.error()));
    entry += "  until: " +
             timeutil::FormatRFC3339(now().Add(timeutil::Duration(*d)).UTC().Truncate(timeutil::kSecond)) + "\n";
  }
  const std::string note(text::TrimSpace(in.Note));
  if (!note.empty()) entry += "  note: " + yaml::DoubleQuoted(note) + "\n";
  entry += "  # added by " + commentText(p.Name) + " (a whitelist request approved), " +
           timeutil::FormatRFC3339(now().UTC().Truncate(timeutil::kSecond)) + "\n\n";

  const std::string path = configDir + "/" + std::string(kExemptionsFile);
  {
    // The same lock as every console edit and the service's reloads: no
    // other writer's entry lands between this append and its revert.
    std::lock_guard lock(configMu);
    // Holds the bytes to put back. Empty means there was no file, and the revert then deletes the
    // one made here.
    std::optional<std::string> previous;
    if (auto bytes = files::ReadFile(path)) {
      previous = std::move(*bytes);
    } else if (files::Errno(bytes.error()) != ENOENT) {
      // A file there that cannot be read could not be put back.
      return Fail(std::move(bytes.error()));
    }
    if (Status st = appendFile(path, entry); !st) return Fail(std::move(st.error()));
    // A missing reload action counts as a refusal, so the entry is taken out again instead of
    // waiting unloaded in the file.
    Status loaded = reload ? reload() : Fail("no reload action");
    if (!loaded) {
      Status back;
      if (previous) {
        // The old content is shorter than the appended one, so the file has to be truncated or the
        // new entry's tail would remain.
        back = files::WriteFile(path, *previous, O_TRUNC, 0644);
      } else if (std::error_code ec; !std::filesystem::remove(path, ec) && ec) {
        back = Fail("remove " + path + ": " + ec.message());
      }
      if (!back && log != nullptr) {
        log->Error("exemption not reverted", {{"path", path}, {"err", back.error().message()}});
      }
      return Fail(Errorf("refused by the loader and reverted: %w", loaded.error()));
    }
  }
  (void)store->Audit(now(), p.Name, "exempt", "ip: " + in.IP, note);
  // Runs after the lock is released, with an empty host for every machine. Its result is dropped:
  // the exemption stands whether or not a ban was there to lift.
  if (auto value = canonical(in.IP)) (void)lift(*value, "", "whitelisted: " + note, false, p);
  return path;
}

}  // namespace mw::api
