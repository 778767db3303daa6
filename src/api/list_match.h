// Which block and exempt lists cover an address or a prefix, and through
// which of their prefixes: the lists of the configuration in force compiled
// once per request from what the lists engine holds, then asked per address
// (the address check) or per announced prefix (a network's activity).
//
// The console Server compiles and answers (server.h, list_match.cpp):
//   listMatchers Server::matchers();
//   std::vector<coverOut> Server::coverOf(const std::vector<listMatcher>&, const net::Prefix&) const;
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "config/list.h"
#include "lists/compact.h"
#include "net/addr.h"
#include "store/fleet.h"
#include "timeutil/time.h"

namespace mw::json {
class Writer;
class Fields;
}

namespace mw::api {

// The JSON form of a scope: fleet, agents, packs, groups, except, each left
// out when false or empty.
struct scopeOut {
  bool fleet = false;
  std::vector<std::string> agents, packs, groups, except;
  static constexpr std::string_view kJSONName = "api.scopeOut";
  void WriteJSON(json::Writer& w) const;
  void DecodeJSON(json::Fields& f);
};

// The view of s when it is set (fleet, or a machine, pack or group named);
// none for a scope that holds nothing, or only except entries.
std::optional<scopeOut> scopeOutOf(const config::Scope& s);

// One list that covers an address or prefix, as the console shows it.
struct coverOut {
  std::string list, kind, role;  // role "block" or "exempt"
  std::string prefix;            // the list's covering prefix
  std::optional<scopeOut> scope;
  timeutil::Time since;  // offenders lists: since when the part stands; zero: left out
  int64_t attackers = 0;  // offenders lists: the part's attackers; 0: left out
  void WriteJSON(json::Writer& w) const;
};

// One compiled list. Single addresses are found by address, every other
// prefix by a scan in the order the lists engine gave them, so an answer is
// the first match in that order, not the most specific prefix.
struct listMatcher {
  std::string name;
  std::string kind;  // config::List::Kind: offenders, asn, country, url, prefixes
  std::string role;  // "block" or "exempt"
  config::Scope scope;
  struct netHash {
    size_t operator()(const lists::Net& n) const noexcept;
  };
  std::unordered_set<lists::Net, netHash> exact;  // the /32 and /128 entries
  std::vector<lists::Net> nets;                   // the others, in held order
  // An offenders list's standing parts, by prefix text; empty for other kinds.
  std::map<std::string, store::ListPart> parts;

  // Adds one held prefix: a single address to exact, any other to nets.
  void add(const net::Prefix& p);
  // The list's prefix that holds addr; none for an address of the other
  // family, or one with a zone.
  std::optional<net::Prefix> covers(const net::Addr& addr) const;
  // The list's prefix that holds all of p: p's own address when p is a
  // single address held as such, else the first prefix no longer than p
  // that holds p's address.
  std::optional<net::Prefix> coversPrefix(const net::Prefix& p) const;
  // The coverOut of a covering prefix: scope when set, and for an
  // offenders list the standing part's since and attackers.
  coverOut out(const net::Prefix& covering) const;
};

// The compiled lists in the order of the configuration, and one text per
// list that could not be compiled: its name, ": " and why.
struct listMatchers {
  std::vector<listMatcher> lists;
  std::vector<std::string> problems;
};

}  // namespace mw::api
