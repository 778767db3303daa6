// The checks of list files and the list operations that need the snapshot.
#include "config/lists.h"

#include "agent/config/scalars.h"
#include "base/format.h"
#include "files/files.h"
#include "net/addr.h"
#include "net/url.h"
#include "text/text.h"

namespace mw::config {

namespace ac = agent::config;

// Checks lists and scopes against the loaded snapshot, finds the lists that exempt a machine, and
// removes a list's file. validateScope hands its findings to a callback, so validateList can turn
// them into errors tied to the file while ValidateScopeForAPI gathers plain texts. It looks up
// machines and packs only; groups and exceptions are not checked. Findings are collected rather
// than stopping at the first, and their order is the order of the checks.
void Fleet::validateScope(std::string_view label, const Scope& scope,
                          const std::function<void(std::string)>& report) const {
  for (const auto& name : scope.Agents) {
    if (declaration(name) == nullptr) report(Sprintf("%s names %q, which is not an enrolled machine", label, name));
  }
  for (const auto& pack : scope.Packs) {
    bool found = false;
    // Without a rule library no pack can be found, so any pack the scope names is reported.
    if (Defaults) {
      for (const auto& p : Defaults->Packs) {
        if (p->Name == pack) {
          found = true;
          break;
        }
      }
    }
    if (!found) report(Sprintf("%s names pack %q, which the tree does not have", label, pack));
  }
}

ac::Errors Fleet::validateList(const List& l) const {
  ac::Errors errs;
  auto add = [&](std::string msg) { errs.push_back(ac::Error{l.File, 0, std::move(msg)}); };
  const std::string& name = l.Name;

  if (!ListNamePattern().MatchString(name)) {
    add(Sprintf("list %q: a name is lower-case letters, digits, dots, dashes and underscores", name));
  }
  // Only the length is tested: FRA is refused, but any two characters pass.
  if (!l.Country.empty() && l.Country.size() != 2) add(Sprintf("list %s: country %q is not an ISO code", name, l.Country));
  for (const auto& p : l.Prefixes) {
    if (!net::ParsePrefix(p) && !net::ParseAddr(p)) add(Sprintf("list %s: %q is not an address or a prefix", name, p));
  }
  std::vector<std::string> sources = l.Sources();
  for (const auto& src : sources) {
    auto u = net::ParseURL(src);
    if (!u || !text::EqualFold(u->scheme, "https") || u->host.empty()) {
      add(Sprintf("list %s: %q — a published list is fetched over https only", name, src));
    }
  }
  // Format and refresh matter only to a fetched list; on a list of prefixes even a format of csv
  // goes unreported.
  if (!sources.empty()) {
    if (!l.Format.empty() && !InSet(l.Format, kListFormatSet)) {
      add(Sprintf("list %s: format %q — lines, cidr-lines, json-prefixes or ips-anywhere", name, l.Format));
    }
    if (!l.Refresh.empty()) {
      auto d = ac::ParseDuration(l.Refresh);
      if (!d) {
        add(Sprintf("list %s: refresh %q: %v", name, l.Refresh, d.error()));
      } else if (*d < 10 * timeutil::kMinute) {
        add(Sprintf("list %s: refresh %q — ten minutes at the least; publishers rate-limit", name, l.Refresh));
      }
    }
  }
  // Offenders count as a kind of their own only without an asn, because with one they narrow that
  // network: asn 1 with offenders gives 1, asn 1 with country FR gives 2, and an empty list gives
  // 0. Both 2 and 0 are reported.
  int kinds = (l.ASN != 0) + !l.Country.empty() + !l.Prefixes.empty() + !sources.empty() +
              (l.Offenders.has_value() && l.ASN == 0);
  if (kinds != 1) add(Sprintf("list %s: exactly one of asn, country, prefixes or url", name));

  if (l.Offenders) {
    const Offenders& o = *l.Offenders;
    if (l.ASN != 0 && (!o.Countries.empty() || !o.ExceptCountries.empty() || !o.ASNs.empty() || !o.ExceptASNs.empty())) {
      add(Sprintf("list %s: offenders of one network (asn) take no countries or asns filters", name));
    }
    for (const auto* codes : {&o.Countries, &o.ExceptCountries}) {
      for (const auto& c : *codes) {
        // Codes are trimmed before measuring, so " FR " passes here, unlike the list's own country
        // above.
        if (text::TrimSpace(c).size() != 2) add(Sprintf("list %s: offenders country %q is not an ISO code", name, c));
      }
    }
    if (!o.Within.empty()) {
      auto d = ac::ParseDuration(o.Within);
      if (!d) {
        add(Sprintf("list %s: offenders within %q: %v", name, o.Within, d.error()));
      } else if (*d > 90 * ac::kDay || *d < timeutil::kHour) {
        add(Sprintf("list %s: offenders within %q — between an hour and ninety days", name, o.Within));
      }
    }
    if (o.Addresses < 0 || o.Share < 0 || o.Share > 100) {
      add(Sprintf("list %s: offenders addresses and share are counts and a percentage (0-100)", name));
    }
    // Zero stands for a criterion not set. A negative count is not zero, so it gets the range
    // message above but not this one.
    if (o.Addresses == 0 && o.Share == 0) add(Sprintf("list %s: offenders need a criterion — addresses, share, or both", name));
    if (!l.Allow.Empty()) add(Sprintf("list %s: an offenders list blocks; it exempts nothing", name));
  }
  if (!l.Duration.empty() && l.Duration != "permanent") {
    if (auto d = ac::ParseDuration(l.Duration); !d) add(Sprintf("list %s: duration %q: %v", name, l.Duration, d.error()));
  }
  auto report = [&](std::string msg) { add(std::move(msg)); };
  validateScope("list " + name + ": block", l.Block, report);
  validateScope("list " + name + ": exempt", l.Allow, report);
  return errs;
}

std::vector<std::shared_ptr<List>> Fleet::AllowsOn(std::string_view name) const {
  std::vector<std::shared_ptr<List>> out;
  // Packs and group are worked out once, as they are the same for each list. The result keeps the
  // order of Lists and shares the List objects with the snapshot.
  std::vector<std::string> packs = packsOf(name);
  std::string group = groupOf(name);
  for (const auto& l : Lists) {
    if (l->Allow.Covers(name, packs, group)) out.push_back(l);
  }
  return out;
}

std::string Fleet::ValidateListForAPI(const List& l) const {
  std::vector<std::string> msgs;
  for (const auto& e : validateList(l)) msgs.push_back(e.Msg);
  return text::Join(msgs, "; ");
}

std::string Fleet::ValidateScopeForAPI(std::string_view label, const Scope& scope) const {
  std::vector<std::string> msgs;
  validateScope(label, scope, [&](std::string m) { msgs.push_back(std::move(m)); });
  return text::Join(msgs, "; ");
}

Result<Change> DeleteList(const Fleet& fleet, std::string_view name, bool apply) {
  const List* found = nullptr;
  for (const auto& l : fleet.Lists) {
    if (l->Name == name) {
      found = l.get();
      break;
    }
  }
  if (found == nullptr) return Fail(Sprintf("no list named %q", name));
  // The text is read even when nothing is applied: it becomes the change's Before, which a revert
  // writes back. A missing file therefore fails a dry run too.
  Result<std::string> before = files::ReadFile(found->File);
  if (!before) return Fail(files::LibcWords(before.error()));
  // An empty optional as the new content means removal.
  auto [change, status] = writeChange(found->File, std::move(*before), std::nullopt, apply);
  if (!status) return std::unexpected(status.error());
  return change;
}

}  // namespace mw::config
