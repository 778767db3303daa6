// Enrolment: a join token becomes the agent's own credential.
#include "http/server.h"
#include "moatwarden/v1/agent.pb.h"
#include "protocol/protocol.h"
#include "transport/server.h"

namespace mw::transport {

namespace {
// Enrolment requests are a few hundred bytes; anyone may send one.
constexpr size_t kMaxEnrolBody = 64 << 10;
constexpr std::chrono::milliseconds kEnrolReadTime = std::chrono::seconds(10);
}  // namespace

std::optional<http::BodyLimit> Server::enrolHead(http::ResponseWriter& w, http::Request& r) {
  // Every enrolment counts, successful ones included, before its body is read.
  if (!allowAttempt(http::RemoteHost(r.remote_addr))) {
    http::Error(w, "too many enrolment attempts", http::kStatusTooManyRequests);
    return std::nullopt;
  }
  return http::BodyLimit{kMaxEnrolBody, "body too large", kEnrolReadTime};
}

void Server::handleEnrol(http::ResponseWriter& w, http::Request& r) {
  std::string from = http::RemoteHost(r.remote_addr);
  pb::EnrolRequest req;
  if (!readProto(w, r, req, kMaxEnrolBody)) return;
  const std::string& host = req.hostname();
  if (host.empty() || req.join_token().empty()) {
    http::Error(w, "hostname and join token are required", http::kStatusBadRequest);
    return;
  }
  if (!validHostname(host)) {
    log_.Warn("enrolment refused", {{"from", from}, {"why", "hostname is not a host name"}});
    http::Error(w, "hostname must be a host name: labels of letters, digits and dashes",
                http::kStatusBadRequest);
    return;
  }
  // The operator's join token may carry the port's fingerprint after an at sign.
  std::string_view token = req.join_token();
  token = token.substr(0, token.find('@'));
  Verdict v = verdict(req.agent_version(), req.min_controller());
  if (v.status != VerdictStatus::kOK) {
    log_.Warn("enrolment refused", {{"agent", host}, {"from", from}, {"why", logText(v.message)}});
    http::Error(w, v.message, 426);
    return;
  }
  timeutil::Time at = now_();
  // Whether a live credential is about to be replaced (reinstalls do this).
  bool had = false;
  if (auto prior = store_->Agent(host); prior && *prior && !(*prior)->Revoked) had = true;
  auto cred = store_->Enrol(host, token, at, from, req.agent_version(), req.min_controller());
  if (!cred) {
    const Error& e = cred.error();
    if (e.Is(store::ErrJoinTokenRefused)) {
      log_.Warn("enrolment refused", {{"agent", host}, {"from", from}, {"why", "join token refused"}});
      http::Error(w, "join token refused", http::kStatusForbidden);
      return;
    }
    if (e.Is(store::ErrAgentActive)) {
      log_.Warn("enrolment refused", {{"agent", host}, {"from", from}, {"why", "an agent by that name is active"}});
      (void)store_->Audit(at, "enrol:" + from, "enrol-refused", host,
                          "an agent by that name is active — revoke it first");
      http::Error(w, e.message(), http::kStatusConflict);
      return;
    }
    log_.Error("enrolment failed", {{"agent", host}, {"err", e.message()}});
    http::Error(w, "enrolment failed", http::kStatusInternalServerError);
    return;
  }
  forgetHosts();  // the sharing sees the new machine at once
  if (had) {
    log_.Warn("agent re-enrolled, its previous credential replaced", {{"agent", host}, {"from", from}});
  }
  log_.Info("agent enrolled", {{"agent", host}, {"from", from}, {"agent_version", logText(req.agent_version())}});
  pb::EnrolResponse resp;
  resp.set_credential(*cred);
  resp.set_controller_version(versionText());
  resp.set_agent_id(host);
  writeStatus(w, http::kStatusOK, resp);
}

}  // namespace mw::transport
