// The console's records of the enrolled machines and their declarations:
// one machine as the machine views show it, a declaration's view and the
// body of its edit, what an owner may change in it, and the address agents
// are told to reach the controller at.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config/config.h"
#include "api/access.h"
#include "api/fleetops.h"
#include "api/reputation.h"
#include "base/error.h"
#include "json/reader.h"
#include "timeutil/time.h"

namespace mw::json {
class Writer;
}

namespace mw::api {

// The worst reputation among a machine's own addresses.
struct agentRep {
  int score = 0;
  int reports = 0;
  timeutil::Time checked_at;
  std::string address;
  int of = 0;  // own addresses of the machine, checked or not
  void WriteJSON(json::Writer& w) const;
};

// The own address with a stored check that scores highest (then has more
// reports, then comes first), with of the number of all; none when no
// address was ever checked.
std::optional<agentRep> worstOf(const std::vector<ownAddress>& own);

// One machine as the console sees it: its row in the store, its effective
// declaration, the bundle it should run, its place and reputation.
struct agentOut {
  std::string hostname, name, group;
  timeutil::Time enrolled_at;
  timeutil::Time last_seen;  // left out when zero
  std::string last_addr, agent_version, min_controller;
  bool revoked = false;
  std::string config_revision;
  bool pending = false;
  std::optional<bool> current;  // absent when no bundle could be made
  std::string want_revision;
  std::string enforcement;  // the agent's JSON, passed through; "" for none
  int64_t active_bans = 0;
  bool declared = false;
  std::string level, state;
  bool offer_fleet = true, enforce_fleet = true;
  std::string lift, reporting;
  std::vector<std::string> differs_from_defaults;
  std::string problem, country, city;
  double lat = 0, lon = 0;
  int64_t clock_skew = 0;
  std::optional<agentRep> reputation;
  std::vector<ownAddress> addresses;
  void WriteJSON(json::Writer& w) const;
};

// A pack as a declaration uses it; also one entry of an edit's packs.
struct packUseOut {
  static constexpr std::string_view kJSONName = "api.packUseOut";
  std::string name, state, level;
  void WriteJSON(json::Writer& w) const;
  void DecodeJSON(json::Fields& f);
};

struct ruleOverrideOut {
  std::string level, threshold, state, ban;
  void WriteJSON(json::Writer& w) const;
};

// The view of one declaration, the machine's own or the default one.
struct declarationOut {
  std::string agent;
  bool declared = false;
  std::string name, description, group, level, state, lift, reporting, sync_every, fleet_batch;
  bool offer = true, enforce = true;
  std::vector<packUseOut> packs;
  std::map<std::string, ruleOverrideOut> rules;
  std::vector<agent::config::LogInput> logs;
  std::vector<exemptionOut> exemptions;
  void WriteJSON(json::Writer& w) const;
};

// One rule's override in an edit; absent fields stay as they are.
struct ruleOverrideIn {
  static constexpr std::string_view kJSONName = "api.ruleOverrideIn";
  std::optional<std::string> level, threshold, state, ban;
  void DecodeJSON(json::Fields& f);
  // Every key, an absent one as null.
  void WriteJSON(json::Writer& w) const;
};

// The body of a declaration edit. Absent and null fields leave their key;
// a rule mapped to null loses its override.
struct declarationIn {
  static constexpr std::string_view kJSONName = "api.declarationIn";
  std::optional<std::string> description, name, group, level, state, lift, reporting, sync_every,
      fleet_batch;
  std::optional<bool> offer, enforce;
  std::optional<std::vector<packUseOut>> packs;
  std::optional<std::vector<agent::config::LogInput>> logs;
  std::optional<std::map<std::string, std::optional<ruleOverrideIn>>> rules;
  void DecodeJSON(json::Fields& f);
  // All fourteen keys in order, absent ones as null: the audit detail.
  void WriteJSON(json::Writer& w) const;
};

// Why an owner may not make the edit in, checked in order: keys other than
// rules and the fleet switches, the switches without fleet write, rule
// overrides beyond the caller's rules level (switch for states only,
// write for anything else or a removal). Success when it may.
Status ownerDeclarationPatch(const declarationIn& in, const principal& p);

// The address agents reach the controller at, "https://host:port": the
// host of the request's Host header (bracketed when IPv6) and the port of
// the agent listener setting, 17453 when it names none; "" without a host.
std::string agentAddressFrom(std::string_view request_host, std::string_view listen_agents);

}  // namespace mw::api
