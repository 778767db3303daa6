// The sync stream: one long request through which the controller pushes a
// fresh reply on every wake and at least every 30 s. Turns wait for a turn
// slot without holding a thread; the POST syncs have slots of their own, so
// that however many POSTs wait, the streams still turn.
#include <arpa/inet.h>

#include <chrono>
#include <cstring>

#include "http/server.h"
#include "net/url.h"
#include "moatwarden/v1/agent.pb.h"
#include "store/credentials.h"
#include "text/scan.h"
#include "transport/server.h"

namespace mw::transport {
namespace {

constexpr auto kTurnEvery = std::chrono::seconds(30);

uint64_t Cursor(const net::Values& q, std::string_view key) { return text::SscanUint(q.Get(key)).value_or(0); }

// Where the fleet stood when a turn began: the store's heads of what turns
// deliver and the live snapshot.
struct TurnHeads {
  uint64_t sanctions = 0, lifts = 0, orders = 0, resends = 0;
  // Weak, so that an old snapshot is not kept alive by the streams, and so
  // that a new one at the address of a freed one is not taken for it.
  std::weak_ptr<const config::Fleet> fleet;
  bool operator==(const TurnHeads& o) const {
    return sanctions == o.sanctions && lifts == o.lifts && orders == o.orders && resends == o.resends &&
           !fleet.owner_before(o.fleet) && !o.fleet.owner_before(fleet);
  }
};

// None while a head is being read from its table: the caller runs on the
// connection's loop and must not wait for that read.
std::optional<TurnHeads> HeadsNow(store::Store& st, const std::shared_ptr<const config::Fleet>& fleet) {
  TurnHeads out;
  out.fleet = fleet;
  std::pair<store::head*, uint64_t*> heads[] = {{&st.sanctionsHead(), &out.sanctions},
                                                {&st.liftsHead(), &out.lifts},
                                                {&st.ordersHead(), &out.orders},
                                                {&st.resendHead(), &out.resends}};
  for (auto [h, into] : heads) {
    std::unique_lock lock(h->mu, std::try_to_lock);
    if (!lock) return std::nullopt;
    *into = h->id;
  }
  return out;
}

std::string Frame(const std::string& message) {
  uint32_t n = htonl(static_cast<uint32_t>(message.size()));
  std::string out(sizeof n, '\0');
  std::memcpy(out.data(), &n, sizeof n);
  out += message;
  return out;
}

}  // namespace

void Server::handleStream(http::ResponseWriter& w, http::Request& r) {
  std::string agent(authenticatedAgent(r));
  if (agent.empty()) {
    auto name = authenticate(w, r);
    if (!name) return;
    agent = std::move(*name);
  }
  // Every turn checks the credential again, so that a machine revoked or
  // enrolled anew stops receiving at its next turn.
  std::string credential = r.header.Get("Authorization").substr(std::string_view("Bearer ").size());

  net::Values q = net::QueryValues(r.raw_query);
  auto state = std::make_shared<TurnRequest>();
  state->agent_version = q.Get("agent_version");
  state->min_controller = q.Get("min_controller");
  state->config_revision = q.Get("revision");
  state->fleet_cursor = Cursor(q, "fleet");
  state->lift_cursor = Cursor(q, "lift");
  state->order_cursor = Cursor(q, "order");

  // Counted, and reachable by aimed wakes, while the stream's turn function
  // lives, however it ends.
  struct Open {
    Server* srv;
    std::string host;
    std::shared_ptr<http::Broadcast> wake;
    Open(Server* srv, std::string host) : srv(srv), host(std::move(host)) {
      ++srv->streams_;
      wake = srv->joinWakes(this->host);
    }
    ~Open() {
      srv->leaveWakes(host);
      --srv->streams_;
    }
  };
  auto open = std::make_shared<Open>(this, agent);

  w.header().Set("Content-Type", "application/x-protobuf");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(http::kStatusOK);
  std::string remote = http::RemoteHost(r.remote_addr);
  auto first = std::make_shared<bool>(true);
  // The heads read before each turn (`next`), and those before the last
  // turn when it brought nothing new (`seen`): while they stay so, the next
  // turn has nothing new either, and it runs without waiting for a turn
  // slot. What it sends is worked out in full all the same; only the wait
  // is spared.
  struct Quiet {
    std::mutex mu;
    std::optional<TurnHeads> seen, next;
  };
  auto quiet = std::make_shared<Quiet>();
  auto needs_slot = [this, quiet] {
    auto now = HeadsNow(*store_, fleet_.load());
    std::lock_guard lock(quiet->mu);
    const bool moved = !now || !quiet->seen || *now != *quiet->seen;
    quiet->next = std::move(now);
    return moved;
  };
  w.Stream(
      [this, agent, credential, remote, state, open, first, quiet](http::StreamWriter& out) -> std::optional<http::StreamWait> {
        // Taken before the turn, so that a wake during it causes another.
        http::Signal wake = open->wake->Current();
        if (!*first) {
          auto ok = credentialOK(agent, credential);
          if (!ok) {
            log_.Error("stream ended: authentication failed", {{"agent", agent}, {"err", ok.error().message()}});
            return std::nullopt;
          }
          if (!*ok) {
            log_.Info("stream ended: credential refused", {{"agent", agent}});
            out.Write(Frame(unknownAgentReply(agent).SerializeAsString()));
            return std::nullopt;
          }
        }
        *first = false;
        TurnReply t = syncTurn(agent, remote, *state);
        {
          std::lock_guard lock(quiet->mu);
          quiet->seen = t.news ? std::nullopt : std::move(quiet->next);
          quiet->next.reset();
        }
        if (t.frame.empty() && !t.more) return std::nullopt;
        out.Write(Frame(t.frame));
        if (!t.more) return std::nullopt;
        *state = std::move(t.next);
        return http::StreamWait{wake, kTurnEvery};
      },
      &turnSlots(), std::move(needs_slot));
}

Result<bool> Server::credentialOK(const std::string& host, std::string_view credential) {
  const auto now = std::chrono::steady_clock::now();
  const uint64_t gen = store_->credentialsGeneration();
  bool check_others = false;
  {
    std::lock_guard lock(credMu_);
    if (gen != credGen_) {
      credOK_.clear();
      credGen_ = gen;
    }
    check_others = now - credCheckedAt_ >= std::chrono::seconds(1);
    if (check_others) credCheckedAt_ = now;
  }
  if (check_others) {
    // Another process's enrolments and revocations change this text.
    if (auto state = store_->CredentialsState()) {
      std::lock_guard lock(credMu_);
      if (*state != credState_) {
        credOK_.clear();
        credState_ = std::move(*state);
      }
    }
  }
  {
    std::lock_guard lock(credMu_);
    if (auto it = credOK_.find(host); it != credOK_.end() && it->second == store::hashOf(credential)) return true;
  }
  auto ok = store_->Authenticate(host, credential);
  if (ok && *ok) {
    std::lock_guard lock(credMu_);
    // Not kept when the table was emptied meanwhile: the answer may be stale.
    if (credGen_ == gen && store_->credentialsGeneration() == gen) credOK_.insert_or_assign(host, store::hashOf(credential));
  }
  return ok;
}

}  // namespace mw::transport
