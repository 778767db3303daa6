// The shipped library decoded once for the tests: every entity file with
// the rule language's records, and a parser for each regex written inside a
// rule, named after the rule and its number ("ssh-common-user#1").
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "agent/config/config.h"
#include "agent/config/load.h"
#include "shipped/shipped.h"
#include "yaml/decode.h"
#include "yaml/parse.h"

namespace mw::shipped {

// The accessors below reuse the names of the record types, so types inside the struct are written
// with their full namespace.
struct Decoded {
  std::vector<std::shared_ptr<agent::config::Parser>> parsers;
  std::vector<std::shared_ptr<agent::config::Rule>> rules;
  std::vector<std::shared_ptr<agent::config::Policy>> policies;
  std::vector<std::shared_ptr<agent::config::ReportPreset>> reports;
  std::vector<std::shared_ptr<agent::config::Pack>> packs;

  // Returns the first entity with that name, or null. The struct keeps ownership of the result.
  template <class T>
  static const T* Find(const std::vector<std::shared_ptr<T>>& v, std::string_view name) {
    for (const auto& x : v) {
      if (x->Name == name) return x.get();
    }
    return nullptr;
  }
  const agent::config::Parser* Parser(std::string_view n) const { return Find(parsers, n); }
  const agent::config::Rule* Rule(std::string_view n) const { return Find(rules, n); }
  const agent::config::Policy* Policy(std::string_view n) const { return Find(policies, n); }
  const agent::config::ReportPreset* Report(std::string_view n) const { return Find(reports, n); }

  static const Decoded& Get() {
    // A static local is built once, on the first call, and every later caller gets the same
    // object.
    static const Decoded lib = [] {
      Decoded d;
      for (const auto& f : Library().Files()) {
        std::string_view path = f.path;
        auto doc = yaml::Parse(f.data);
        if (!doc) continue;  // reported by the decoding test
        // The record type is taken from the list's element type, so one lambda serves all five
        // folders.
        auto decode = [&](auto& list) {
          using T = typename std::decay_t<decltype(list)>::value_type::element_type;
          // The entity is listed even if strict decoding fails. The result is dropped because the
          // decoding test reports the error.
          auto e = std::make_shared<T>();
          e->File = std::string(path);
          (void)yaml::DecodeStrict(**doc, *e);
          list.push_back(std::move(e));
        };
        if (path.starts_with("parsers/")) decode(d.parsers);
        if (path.starts_with("rules/")) decode(d.rules);
        if (path.starts_with("policies/")) decode(d.policies);
        if (path.starts_with("reports/")) decode(d.reports);
        if (path.starts_with("packs/")) decode(d.packs);
      }
      // Runs after the loop because it needs the finished rule list. These parsers therefore
      // follow the ones from files.
      for (auto& p : agent::config::inlineParsers(d.rules)) d.parsers.push_back(std::move(p));
      return d;
    }();
    return lib;
  }
};

}  // namespace mw::shipped
