// The validation pass's collector, level scaling and the checks shared by
// its sections (names, counting keys, origins and targets, exemptions).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config/config.h"
#include "base/format.h"

namespace mw::agent::config {

// Gathers the errors of one validation pass; nothing is ever removed.
class collector {
 public:
  // Appends one error whose message is format filled with args (Go verbs).
  template <class... A>
  void add(const std::string& file, int line, std::string_view format, const A&... args) {
    errs.push_back(Error{file, line, Sprintf(format, args...)});
  }
  Errors errs;
};

// The thresholds that apply at `level` (instant, strict, standard,
// lenient); the given list is never changed. Standard, an empty level or
// an empty list give the list as it is.
std::vector<Threshold> Scale(std::string_view level, const std::vector<Threshold>& in);

// The values sorted byte-wise and joined with ", ".
std::string enumMsg(std::span<const std::string_view> values);

// `name` of an entity of `kind` (parser, policy, rule, pack): present and
// matching the entity-name pattern.
void checkName(Errors& errs, const std::string& file, int line, std::string_view kind, const std::string& name);
// A rule's count key, after defaults.
void checkGroupBy(Errors& errs, const Rule& r);
// A rule's origin, target and path filters; each entry is rewritten in
// canonical form (countries upper case, AS numbers as digits, targets lower
// case, patterns trimmed).
void checkOrigin(Errors& errs, Rule& r);
// One exemption entry.
void checkExemption(Errors& errs, const Exemption& e);

}  // namespace mw::agent::config
