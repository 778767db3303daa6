// Join tokens from the console: the ones still usable, a new one (shown
// once, with the address agents should reach), and a revocation.
#include <charconv>

#include "agent/config/scalars.h"
#include "api/machines.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/format.h"
#include "config/fleet.h"
#include "json/writer.h"
#include "net/addr.h"
#include "store/store.h"
#include "transport/server.h"

namespace mw::api {

namespace {

using http::Request;
using http::ResponseWriter;

constexpr int kMaxUses = 100;
// Used when the request has no "expires" text, so a request without a body yields a token valid
// for one hour.
constexpr timeutil::Duration kDefaultValidity = timeutil::kHour;
constexpr std::string_view kAgentPort = "17453";

// The defaults stand for "not given": handleJoinToken turns 0 uses into one use and an empty
// expires into kDefaultValidity.
struct joinTokenIn {
  static constexpr std::string_view kJSONName = "api.joinTokenIn";
  int uses = 0;
  std::string expires;
  void DecodeJSON(json::Fields& f) {
    f.Field("uses", uses);
    f.Field("expires", expires);
  }
};

// Borrows the token instead of copying it, so the list handleJoinTokens got from the store must
// stay alive until the rows are written. The row gives the id, which a revocation needs, but not
// the token text.
struct joinTokenRow {
  const store::JoinToken& t;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject()
        .Field("created_at", t.CreatedAt)
        .Field("created_by", t.CreatedBy)
        .Field("expires_at", t.ExpiresAt)
        .Field("id", t.ID)
        .Field("last_used", t.LastUsed)
        .Field("uses_left", t.UsesLeft)
        .EndObject();
  }
};

struct mintedOut {
  std::string controller;
  timeutil::Time expires_at;
  int64_t id = 0;
  std::string token;
  int uses = 0;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject()
        .Field("controller", controller)
        .Field("expires_at", expires_at)
        .Field("id", id)
        .Field("token", token)
        .Field("uses", uses)
        .EndObject();
  }
};

struct revokedOut {
  int64_t revoked = 0;
  void WriteJSON(json::Writer& w) const { w.BeginObject().Field("revoked", revoked).EndObject(); }
};

// Whether the request says it carries a body: a length other than 0, or
// one not given in advance.
bool announcesBody(const Request& r) {
  if (!r.body.empty() || r.header.Has("Transfer-Encoding")) return true;
  // A length of "0" counts as no body, so handleJoinToken skips the JSON decoding and goes on with
  // the defaults.
  const std::string length = r.header.Get("Content-Length");
  return !length.empty() && length != "0";
}

// strconv.ParseInt(s, 10, 64): an optional sign, then decimal digits only.
std::optional<int64_t> parseInt64(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // Refuses "", a lone sign and a doubled one such as "+-5". Once this has passed, s holds at
  // least one character, which the s.front() below relies on.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  // from_chars takes a leading minus but no plus, so "+12" is parsed as "12" while "-12" stays as
  // it is.
  std::string text(s.front() == '+' ? s.substr(1) : s);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  // ec catches values outside the int64 range, and the end check catches trailing text such as
  // "12a".
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string trimBrackets(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string agentAddressFrom(std::string_view request_host, std::string_view listen_agents) {
  std::string host;
  if (auto hp = net::SplitHostPort(request_host)) {
    host = trimBrackets(hp->host);
  } else {
    // A host that does not split, such as one sent without a port, is taken whole.
    host = trimBrackets(request_host);
  }
  if (host.empty()) return "";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string port(kAgentPort);
  if (auto hp = net::SplitHostPort(listen_agents); hp && !hp->port.empty()) port = hp->port;
  return "https://" + host + ":" + port;
}

void Server::handleJoinTokens(ResponseWriter& w, Request&, const principal&) {
  auto tokens = store->JoinTokens(now());
  if (!tokens) return fail(w, http::kStatusInternalServerError, tokens.error().message());
  std::vector<joinTokenRow> rows;
  rows.reserve(tokens->size());
  for (const auto& t : *tokens) rows.push_back({t});
  ok(w, rows);
}

void Server::handleJoinToken(ResponseWriter& w, Request& r, const principal& p) {
  joinTokenIn in;
  if (announcesBody(r) && !readJSON(w, r, in)) return;
  // Only the upper end is refused. Values below 1 are raised further down, so 0 and -3 both mint a
  // single-use token, 100 passes and 101 gets a 400.
  if (in.uses > kMaxUses) {
    return fail(w, http::kStatusBadRequest, Sprintf("uses: at most %d per token — mint another for more", kMaxUses));
  }
  timeutil::Duration span = kDefaultValidity;
  if (!in.expires.empty()) {
    auto d = agent::config::ParseDuration(in.expires);
    if (!d) return fail(w, http::kStatusBadRequest, d.error().message());
    span = *d;
  }
  const int uses = in.uses < 1 ? 1 : in.uses;
  // One reading of the clock serves the creation time, the expiry and the audit entry, so the
  // three agree.
  const timeutil::Time t = now();
  const timeutil::Time expires = t.Add(span);
  auto minted = store->CreateJoinToken(t, expires, uses, p.Name);
  if (!minted) return fail(w, http::kStatusInternalServerError, minted.error().message());
  std::string token = std::move(minted->token);
  if (agents != nullptr) {
    // With an agent link that has a fingerprint, the token goes out as token@fingerprint;
    // otherwise it goes out bare.
    if (std::string print = agents->Fingerprint(); !print.empty()) token += "@" + print;
  }
  (void)store->Audit(t, p.Name, "join-token", "", Sprintf("uses %d, expires %s", uses, timeutil::DurationString(span)));
  auto f = liveFleet();
  mintedOut out;
  // Without a loaded fleet the listen address is empty, and agentAddressFrom falls back to its
  // default port.
  out.controller = agentAddressFrom(r.host, f ? f->Controller.Listen.Agents : std::string());
  out.expires_at = expires;
  out.id = minted->id;
  out.token = std::move(token);
  out.uses = uses;
  okSecret(w, out);
}

void Server::handleRevokeJoinToken(ResponseWriter& w, Request& r, const principal& p) {
  auto id = parseInt64(r.PathValue("id"));
  if (!id) return fail(w, http::kStatusBadRequest, "id");
  if (auto st = store->RevokeJoinToken(*id); !st) {
    return fail(w, http::kStatusInternalServerError, st.error().message());
  }
  (void)store->Audit(now(), p.Name, "join-token-revoked", std::to_string(*id), "");
  ok(w, revokedOut{*id});
}

}  // namespace mw::api
