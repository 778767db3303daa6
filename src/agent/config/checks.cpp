// Name, counting-key, origin and exemption checks of the validation pass.
#include <cstdint>

#include "agent/config/validate.h"
#include "net/addr.h"
#include "text/match.h"
#include "text/text.h"
#include "timeutil/time.h"

namespace mw::agent::config {

namespace {

// Checks names, counting keys, rule origins and exemptions, and turns each problem into an Error
// carrying the file and line of the record it belongs to. The check functions append to the
// caller's list through Add and return nothing, so one pass can gather several problems.
// checkOrigin also rewrites the rule's lists in canonical form, so code that needs that form must
// run after it; the other checks leave their input as it was.
void Add(Errors& errs, const std::string& file, int line, std::string msg) {
  errs.push_back(Error{file, line, std::move(msg)});
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A decimal AS number from 1 to 2^32-1; leading zeros allowed, no sign.
bool ValidASNumber(std::string_view s) {
  if (!AllDigits(s)) return false;
  uint64_t v = 0;
  for (char c : s) {
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Testing after each digit keeps v far below the uint64_t limit however long the input is:
    // 4294967295 passes, 4294967296 returns false at its last digit.
    if (v > UINT32_MAX) return false;
  }
  return v >= 1;
}

}  // namespace

void checkName(Errors& errs, const std::string& file, int line, std::string_view kind, const std::string& name) {
  if (name.empty()) {
    Add(errs, file, line, Sprintf("this %s has no name — the %q key is required", kind, kind));
  } else if (!ValidName(name)) {
    Add(errs, file, line, Sprintf("%s name %q must be lower-case letters, digits and dashes", kind, name));
  }
}

void checkGroupBy(Errors& errs, const Rule& r) {
  std::string digits;
  if (!ValidGroupBy(r.GroupBy, &digits)) {
    Add(errs, r.File, r.Line,
        Sprintf("group_by %q is not valid — use ip, asn, country, session, range:/24 or list:<name>", r.GroupBy));
    return;
  }
  // ValidGroupBy fills digits only for the range form, so empty means a key such as ip or
  // list:tor, which has no prefix to check.
  if (digits.empty()) return;
  int bits = 0;
  // At most three digits get past ValidGroupBy, so bits cannot exceed 999. "08" gives 8 and
  // passes; "7" gives 7 and is reported.
  for (char c : digits) bits = bits * 10 + (c - '0');
  if (bits < 8 || bits > 128) {
    Add(errs, r.File, r.Line, Sprintf("group_by range prefix /%s is out of range (8–128)", digits));
  }
}

void checkOrigin(Errors& errs, Rule& r) {
  auto add = [&](std::string msg) { Add(errs, r.File, r.Line, Sprintf("rule %q: %s", r.Name, msg)); };
  if (!r.Countries.empty() && !r.ExceptCountries.empty()) add("countries and except_countries — one or the other");
  if (!r.ASNs.empty() && !r.ExceptASNs.empty()) add("asns and except_asns — one or the other");
  for (Words* list : {&r.Countries, &r.ExceptCountries}) {
    for (auto& entry : *list) {
      std::string code = text::ToUpper(text::TrimSpace(entry));
      if (!ValidCountry(code)) add(Sprintf("country %q is not a two-letter ISO code (FR, DE, US…)", entry));
      // The new form is stored even when the check failed, and only after the message has quoted
      // the entry as written: " fr " becomes "FR".
      entry = std::move(code);
    }
  }
  for (Words* list : {&r.ASNs, &r.ExceptASNs}) {
    for (auto& entry : *list) {
      std::string_view n = text::TrimSpace(entry);
      n = text::TrimPrefix(n, "AS");
      n = text::TrimPrefix(n, "as");
      std::string digits(n);
      if (!ValidASNumber(digits)) add(Sprintf("ASN %q is not a number (12322, or AS12322)", entry));
      entry = std::move(digits);
    }
  }
  if (!r.Targets.empty() && !r.ExceptTargets.empty()) add("targets and except_targets — one or the other");
  for (auto& entry : r.ExceptPaths) {
    std::string pattern(text::TrimSpace(entry));
    if (pattern.empty()) {
      add("except_paths: an empty pattern");
      // Skips the assignment below, so a blank pattern stays in the list unchanged.
      continue;
    }
    if (auto re = Regexp::Compile(pattern); !re) add(Sprintf("except_paths pattern %q: %v", pattern, re.error()));
    entry = std::move(pattern);
  }
  for (Words* list : {&r.Targets, &r.ExceptTargets}) {
    for (auto& entry : *list) {
      std::string name = text::ToLower(text::TrimSpace(entry));
      if (name.empty() || name.find_first_of(" \t/") != std::string::npos) {
        add(Sprintf("target %q is not a name or a pattern (example.org, *.example.org, cloud.*)", entry));
      }
      // Matching against an empty string serves to test the pattern's syntax. A mere mismatch is
      // not an error; a malformed pattern such as "[ab" is.
      if (auto m = text::Match(name, ""); !m) add(Sprintf("target pattern %q: %v", entry, m.error()));
      entry = std::move(name);
    }
  }
}

void checkExemption(Errors& errs, const Exemption& e) {
  // Each term is 0 or 1, so the sum counts the selectors set. Any sum but 1 ends the checks here,
  // and a bad until is then not reported as well.
  int set = !e.IP.empty() + !e.Range.empty() + !e.ASN.empty() + !e.Country.empty();
  if (set != 1) {
    Add(errs, e.File, e.Line, "an exemption sets exactly one of: ip, range, asn, country");
    return;
  }
  if (!e.IP.empty() && !net::ParseAddrNoZone(e.IP)) {
    Add(errs, e.File, e.Line, Sprintf("invalid ip %q", e.IP));
  } else if (!e.Range.empty() && !net::ParsePrefix(e.Range)) {
    Add(errs, e.File, e.Line, Sprintf("invalid range %q (write CIDR, e.g. 198.51.100.0/24)", e.Range));
  } else if (!e.ASN.empty() && !ValidASWithPrefix(e.ASN)) {
    Add(errs, e.File, e.Line, Sprintf("invalid asn %q (write e.g. AS3215)", e.ASN));
  } else if (!e.Country.empty() && !ValidCountry(e.Country)) {
    Add(errs, e.File, e.Line, Sprintf("invalid country %q (write a two-letter code, e.g. FR)", e.Country));
  }
  if (!e.Until.empty() && !timeutil::ParseRFC3339(e.Until)) {
    Add(errs, e.File, e.Line,
        Sprintf("until %q is not an RFC3339 time (write e.g. 2026-08-14T18:00:00Z)", e.Until));
  }
  for (const auto& p : e.OnlyPaths) {
    if (p.empty()) Add(errs, e.File, e.Line, "only_paths contains an empty entry");
  }
}

}  // namespace mw::agent::config
