// The agent-link server: construction, the route table, message framing,
// agent authentication, the wake signal and reload.
#include "transport/server.h"

#include <google/protobuf/message.h>
#include <time.h>

#include "http/mux.h"
#include "http/server.h"
#include "moatwarden/v1/agent.pb.h"
#include "protocol/protocol.h"

namespace mw::transport {

// Keeps one atomically swapped fleet snapshot, and turns agent requests into authenticated names
// and protobuf replies. Sync, stream and geo requests pass agentHead first, which leaves the host
// name in head_state for the handler to read through authenticatedAgent. Wake calls record who is
// due in pendingWake_ under wakeMu_ and then nudge the coalescer, whose callback fireWakes takes
// the whole set and signals the streams concerned. Aimed wakes reach only streams registered
// through joinWakes, and each join needs its own leaveWakes.
std::string logText(std::string_view agent_text) {
  return std::string(protocol::Utf8Cut(agent_text, 256));
}

Server::Server(store::Store& store, std::shared_ptr<const config::Fleet> fleet, version::Version version,
               version::Version min_agent, log::Logger log)
    : store_(&store),
      log_(std::move(log)),
      fleet_(std::move(fleet)),
      version_(version),
      minAgent_(min_agent),
      now_([] { return timeutil::Time::Now(); }),
      assemble_([](const config::Fleet& f, const config::Agent& a, const version::Version& v) {
        return f.Assemble(a, v);
      }) {}

std::unique_ptr<Server> Server::New(store::Store& store, std::shared_ptr<const config::Fleet> fleet,
                                    version::Version version, version::Version min_agent,
                                    log::Logger log) {
  // A null fleet becomes an empty one here, and Reload ignores null, so Fleet() has a snapshot to
  // return from construction on.
  if (!fleet) fleet = std::make_shared<const config::Fleet>();
  protocol::RouteLibraryLogs(log);
  std::unique_ptr<Server> srv(new Server(store, std::move(fleet), version, min_agent, std::move(log)));
  // Hooked before the head is read, so that no commit falls between them.
  srv->tail_ = std::make_unique<FeedTail>(0, kTailBudget);
  // The hook captures a raw pointer to the tail, so it must be unregistered before tail_ is
  // destroyed.
  store.SetOnCommit(srv.get(), [tail = srv->tail_.get()](const store::SanctionsCommit& c) { tail->Enter(c); });
  store::SanctionsCommit start;
  start.Head = store.tableHead(store.sanctionsHead(), "sanctions").id;
  start.Reset = true;
  srv->tail_->Enter(start);
  return srv;
}

// A destructor's body runs before its members go, so the commit hook is removed while the tail it
// points to still exists.
Server::~Server() { store_->ClearOnCommit(this); }

http::Mux Server::Routes() {
  http::Mux mux;
  // Both adapters turn a member function pointer into a callable that captures this, so the
  // returned mux must not outlive the server.
  auto bind = [this](void (Server::*m)(http::ResponseWriter&, http::Request&)) {
    return [this, m](http::ResponseWriter& w, http::Request& r) { (this->*m)(w, r); };
  };
  auto head = [this](std::optional<http::BodyLimit> (Server::*m)(http::ResponseWriter&, http::Request&)) {
    return [this, m](http::ResponseWriter& w, http::Request& r) { return (this->*m)(w, r); };
  };
  // The patterns are fixed and distinct, so registering cannot fail.
  (void)mux.Handle("POST /v1/agent/enrol", bind(&Server::handleEnrol), head(&Server::enrolHead));
  (void)mux.Handle("POST /v1/agent/sync", bind(&Server::handleSync), head(&Server::agentHead));
  (void)mux.Handle("GET /v1/agent/stream", bind(&Server::handleStream), head(&Server::agentHead));
  (void)mux.Handle("GET /v1/agent/geoip/{kind}", bind(&Server::handleGeoIP), head(&Server::agentHead));
  return mux;
}

http::Handler Server::Handler() { return Routes().AsHandler(); }

std::optional<http::BodyLimit> Server::agentHead(http::ResponseWriter& w, http::Request& r) {
  auto name = authenticate(w, r);
  if (!name) return std::nullopt;
  // authenticatedAgent casts this pointer back to std::string without a check, so the type stored
  // here and the one named there must change together.
  r.head_state = std::make_shared<std::string>(std::move(*name));
  return http::BodyLimit{protocol::kMaxBody, "body too large", std::chrono::milliseconds(0)};
}

// The view borrows from the string held by r.head_state, so it must not be kept longer than the
// request.
std::string_view Server::authenticatedAgent(const http::Request& r) {
  auto* name = static_cast<const std::string*>(r.head_state.get());
  return name ? std::string_view(*name) : std::string_view();
}

void Server::Reload(std::shared_ptr<const config::Fleet> fleet) {
  if (!fleet) return;
  // The new snapshot goes in before the cache is emptied and the streams are woken, so a stream
  // that looks again after the wake finds the new fleet.
  fleet_.store(std::move(fleet));
  clearBundles();
  reloadedAt_.store(now_().Unix());
  Wake();
}

std::shared_ptr<const config::Fleet> Server::Fleet() const { return fleet_.load(); }

timeutil::Time Server::ReloadedAt() const {
  int64_t at = reloadedAt_.load();
  if (at == 0) return {};
  time_t tt = static_cast<time_t>(at);
  struct tm tm {};
  // The zone offset is looked up for the reload moment, not for now, so a time from before a
  // daylight-saving change keeps the offset it had then.
  localtime_r(&tt, &tm);
  return timeutil::Time::Unix(at).In(static_cast<int>(tm.tm_gmtoff), tm.tm_zone ? tm.tm_zone : "");
}

// The target is recorded first because the coalescer may fire at once, and a fire that found
// nothing pending would wake nobody. The lock is dropped before the nudge because fireWakes takes
// wakeMu_ itself.
void Server::Wake() {
  {
    std::lock_guard lock(wakeMu_);
    pendingWake_.all = true;
  }
  wakes_.Wake();
}

void Server::WakeHosts(const std::vector<std::string>& hosts) {
  // An empty list returns early so that it does not start a coalescing window that would delay the
  // next real wake.
  if (hosts.empty()) return;
  {
    std::lock_guard lock(wakeMu_);
    pendingWake_.hosts.insert(hosts.begin(), hosts.end());
  }
  wakes_.Wake();
}

void Server::WakeOrigin(const std::string& origin) {
  {
    std::lock_guard lock(wakeMu_);
    pendingWake_.origins.insert(origin);
  }
  wakes_.Wake();
}

void Server::fireWakes() {
  wakeTargets due;
  {
    std::lock_guard lock(wakeMu_);
    // Swapping empties the pending set in one step: a target added later lands in the fresh set
    // and is served by the fire its own nudge causes.
    std::swap(due, pendingWake_);
  }
  if (due.all) wake_.Wake();
  // The wake-ups are copied out so that streamsMu_ is not held during the sharing lookups below,
  // which would block streams joining or leaving. The shared pointers keep a wake-up alive even if
  // its stream leaves meanwhile.
  std::vector<std::pair<std::string, std::shared_ptr<http::Broadcast>>> open;
  {
    std::lock_guard lock(streamsMu_);
    open.reserve(streamWakes_.size());
    for (const auto& [host, w] : streamWakes_) open.emplace_back(host, w.wake);
  }
  auto f = Fleet();
  const timeutil::Time now = now_();
  // Receivers of one pack set share a map: look into each map once.
  std::map<const packSharing*, bool> holds;
  for (const auto& [host, wake] : open) {
    // A host already due by name or by a wake of all skips the sharing lookup, which matters only
    // for origins.
    bool fire = due.all || due.hosts.contains(host);
    if (!fire && !due.origins.empty()) {
      // A machine's own ban is no news to it.
      if (due.origins.size() == 1 && due.origins.contains(host)) continue;
      auto e = sharedFor(f, host, now);
      // A failed listing or a declaration that does not enforce fleet sanctions leaves this stream
      // unwoken in this fire; the other streams are still checked.
      if (!e || !declarationIn(f, host)->Fleet.Enforces()) continue;
      auto [it, fresh] = holds.try_emplace((*e)->map.get(), false);
      if (fresh) {
        for (const auto& o : due.origins) {
          if ((*e)->map->origins.contains(o)) it->second = true;
        }
      }
      fire = it->second;
    }
    if (fire) wake->Wake();
  }
}

// A second stream of the same host gets the same Broadcast and raises the count, so one wake
// reaches both.
std::shared_ptr<http::Broadcast> Server::joinWakes(const std::string& host) {
  std::lock_guard lock(streamsMu_);
  auto& w = streamWakes_[host];
  if (!w.wake) w.wake = std::make_shared<http::Broadcast>();
  ++w.open;
  return w.wake;
}

void Server::leaveWakes(const std::string& host) {
  std::lock_guard lock(streamsMu_);
  auto it = streamWakes_.find(host);
  // On a reconnect the count may go 1, 2, 1: the old stream's leave keeps the entry for the new
  // one, and only the last leave, reaching 0, erases it.
  if (it != streamWakes_.end() && --it->second.open <= 0) streamWakes_.erase(it);
}

std::string Server::Fingerprint() const {
  auto f = fingerprint_.load();
  return f ? *f : std::string();
}

void Server::SetFingerprint(std::string fingerprint) {
  fingerprint_.store(std::make_shared<const std::string>(std::move(fingerprint)));
}

bool Server::allowAttempt(std::string_view remote_host) { return attempts_.Allow(remote_host, now_()); }

// Walks the labels between dots and rejects at the first bad one. For "a." the first label is "a",
// then start is 2, the end of the text, so the last label is empty and the name is refused; "a..b"
// fails the same way on its middle label.
bool Server::validHostname(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  size_t start = 0;
  while (true) {
    size_t end = s.find('.', start);
    std::string_view label = s.substr(start, end == std::string_view::npos ? s.npos : end - start);
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool Server::readProto(http::ResponseWriter& w, const http::Request& r, google::protobuf::Message& m,
                       size_t max_bytes) const {
  return decodeProto(w, r.body, m, max_bytes);
}

bool Server::decodeProto(http::ResponseWriter& w, std::string_view body, google::protobuf::Message& m,
                         size_t max_bytes) const {
  // A body of exactly max_bytes passes. Checking the size before parsing also keeps the cast to
  // int below in range, provided max_bytes itself fits an int.
  if (body.size() > max_bytes) {
    http::Error(w, "body too large", http::kStatusRequestEntityTooLarge);
    return false;
  }
  if (!m.ParseFromArray(body.data(), static_cast<int>(body.size()))) {
    http::Error(w, "malformed message", http::kStatusBadRequest);
    return false;
  }
  return true;
}

void Server::writeStatus(http::ResponseWriter& w, int status, const google::protobuf::Message& m) const {
  std::string bytes;
  // The message is encoded in full before any header is sent, so a failure can still be answered
  // with a 500.
  if (!m.SerializeToString(&bytes)) {
    http::Error(w, "encoding response", http::kStatusInternalServerError);
    return;
  }
  writeEncoded(w, status, bytes);
}

void Server::writeEncoded(http::ResponseWriter& w, int status, std::string_view bytes) const {
  w.header().Set("Content-Type", "application/x-protobuf");
  w.WriteHeader(status);
  w.Write(bytes);
}

// Tells three failures apart: missing headers get 401 without asking the store, a store error gets
// 500 and is not counted as an attempt, and a refused credential is counted against the remote
// host.
std::optional<std::string> Server::authenticate(http::ResponseWriter& w, const http::Request& r) {
  std::string name = r.header.Get("X-Moatwarden-Agent");
  std::string auth = r.header.Get("Authorization");
  constexpr std::string_view kPrefix = "Bearer ";
  std::string_view credential;
  if (std::string_view(auth).starts_with(kPrefix)) credential = std::string_view(auth).substr(kPrefix.size());
  if (name.empty() || credential.empty()) {
    w.header().Set("WWW-Authenticate", "Bearer");
    http::Error(w, "an agent credential is required", http::kStatusUnauthorized);
    return std::nullopt;
  }
  auto ok = store_->Authenticate(name, credential);
  if (!ok) {
    http::Error(w, "authentication failed", http::kStatusInternalServerError);
    return std::nullopt;
  }
  // A good credential returns before the attempt count, so working agents are not throttled by
  // failures from the same address.
  if (*ok) return name;
  std::string from = http::RemoteHost(r.remote_addr);
  // Checked before logging, so a host past its allowance adds no more warnings to the log.
  if (!allowAttempt(from)) {
    http::Error(w, "too many attempts", http::kStatusTooManyRequests);
    return std::nullopt;
  }
  log_.Warn("credential refused", {{"agent", logText(name)}, {"from", from}});
  // This 401 carries an encoded SyncResponse, unlike the plain-text errors above, so the agent can
  // read the verdict and its message.
  writeStatus(w, http::kStatusUnauthorized, unknownAgentReply(name));
  return std::nullopt;
}

pb::SyncResponse Server::unknownAgentReply(std::string_view name) const {
  pb::SyncResponse resp;
  resp.set_controller_version(versionText());
  resp.mutable_verdict()->set_status(pb::Verdict::STATUS_UNKNOWN_AGENT);
  // The name comes from a request header and may hold any bytes, while a protobuf string field
  // must be valid UTF-8, hence the cleaning of the finished text.
  resp.mutable_verdict()->set_message(protocol::Utf8Clean(
      Sprintf("agent %s is not enrolled here, or its credential was revoked — enrol it again with a join token",
              std::string(name))));
  return resp;
}

}  // namespace mw::transport
