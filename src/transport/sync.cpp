// The sync exchange: the POST handler, its admission, and the core that
// records what an agent sends and answers with everything it must apply.
#include <chrono>
#include <set>

#include "http/server.h"
#include "moatwarden/v1/agent.pb.h"
#include "protocol/protocol.h"
#include "transport/answer.h"
#include "transport/convert.h"
#include "transport/server.h"

namespace mw::transport {

namespace {

constexpr timeutil::Duration kSampleEvery = 15 * timeutil::kSecond;
constexpr timeutil::Duration kHeldMemo = 60 * timeutil::kSecond;
constexpr timeutil::Duration kSlowSync = 2 * timeutil::kSecond;
// Hit samples older than this are pruned at once by the store.
constexpr int64_t kSampleRetention = 60 * 86400;
// Bodies up to this size are decoded as they arrive; larger ones only under
// a sync slot, so that at most two are expanded in memory at a time.
constexpr size_t kDecodeAtOnce = size_t{1} << 20;
// What the agent's record keeps of texts it sends.
constexpr size_t kSeenText = 128;
constexpr int kMaxAddresses = 64;

struct pastCell {
  int64_t minute = 0;
  store::cellKey cell;
  friend auto operator<=>(const pastCell&, const pastCell&) = default;
};

timeutil::Duration roundMilli(timeutil::Duration d) {
  constexpr int64_t kMs = 1'000'000;
  int64_t ns = d.count();
  int64_t r = ns >= 0 ? (ns + kMs / 2) / kMs : (ns - kMs / 2) / kMs;
  return timeutil::Duration(r * kMs);
}

google::protobuf::ArenaOptions ArenaOptions() {
  google::protobuf::ArenaOptions o;
  o.start_block_size = 64 << 10;
  o.max_block_size = 1 << 20;
  return o;
}

}  // namespace

http::Semaphore& Server::syncSlots() {
  std::call_once(syncOne_, [this] { syncSem_ = std::make_unique<http::Semaphore>(2); });
  return *syncSem_;
}

http::Semaphore& Server::turnSlots() {
  std::call_once(turnOne_, [this] { turnSem_ = std::make_unique<http::Semaphore>(2); });
  return *turnSem_;
}

// A queued sync's place in the queue: counted while it waits, and dropped
// (never worked) when it waited past the deadline or its client went.
struct Server::syncTicket {
  Server* srv;
  http::Signal done;
  std::chrono::steady_clock::time_point queued = std::chrono::steady_clock::now();
  bool started = false;
  syncTicket(Server* srv, http::Signal done) : srv(srv), done(std::move(done)) { ++srv->syncWaiting_; }
  ~syncTicket() {
    if (!started) {
      --srv->syncWaiting_;
      if (srv->Vitals) srv->Vitals->C.SyncsDropped.fetch_add(1);
    }
  }
  // Whether the sync is to be worked now that it holds a slot.
  bool Start(http::ResponseWriter& w) {
    started = true;
    --srv->syncWaiting_;
    if (!done.Closed() && std::chrono::steady_clock::now() - queued < srv->syncDeadline_.load()) return true;
    if (srv->Vitals) srv->Vitals->C.SyncsDropped.fetch_add(1);
    srv->refuseSync(w);
    return false;
  }
};

void Server::handleSync(http::ResponseWriter& w, http::Request& r) {
  std::string agent(authenticatedAgent(r));
  if (agent.empty()) {
    auto name = authenticate(w, r);
    if (!name) return;
    agent = std::move(*name);
  }
  // A full sync decodes into thousands of small messages, texts and maps:
  // an arena makes them one allocation run and frees them at once.
  struct arenaRequest {
    google::protobuf::Arena arena{ArenaOptions()};
    pb::SyncRequest* msg = google::protobuf::Arena::CreateMessage<pb::SyncRequest>(&arena);
  };
  auto held = std::make_shared<arenaRequest>();
  std::shared_ptr<pb::SyncRequest> req(held, held->msg);
  auto hostOK = [this, agent](http::ResponseWriter& w, const pb::SyncRequest& req) {
    if (req.hostname().empty() || req.hostname() == agent) return true;
    http::Error(w, "the credential belongs to another hostname", http::kStatusForbidden);
    return false;
  };
  std::string body;
  if (r.body.size() <= kDecodeAtOnce) {
    if (!decodeProto(w, r.body, *req, protocol::kMaxBody) || !hostOK(w, *req)) return;
  } else {
    body = std::move(r.body);
  }
  std::string remote = http::RemoteHost(r.remote_addr);
  auto ticket = admitSync(w, r);
  if (!ticket) return;
  // At low priority: a sync that lent its slot while the store wrote its
  // sanctions takes it back first.
  w.Defer(
      syncSlots(),
      [this, agent = std::move(agent), remote = std::move(remote), req, body = std::move(body), hostOK,
       ticket](http::ResponseWriter& w) {
        if (!ticket->Start(w)) return;
        if (!body.empty() && (!decodeProto(w, body, *req, protocol::kMaxBody) || !hostOK(w, *req))) return;
        SyncAnswer resp = sync(agent, remote, *req, false, ticket->queued, &syncSlots());
        std::string bytes;
        if (!resp.Encode(bytes)) {
          http::Error(w, "encoding response", http::kStatusInternalServerError);
          return;
        }
        writeEncoded(w, http::kStatusOK, bytes);
      },
      http::Semaphore::Priority::kLow);
}

void Server::refuseSync(http::ResponseWriter& w) {
  // Agents retry after the delay; spread over a few seconds so that a
  // refused wave does not come back as one.
  static std::atomic<uint32_t> spread{0};
  w.header().Set("Retry-After", std::to_string(kRetryAfter + spread.fetch_add(1) % kRetryAfter));
  http::Error(w, "too many syncs waiting: retry later", http::kStatusTooManyRequests);
}

std::shared_ptr<Server::syncTicket> Server::admitSync(http::ResponseWriter& w, const http::Request& r) {
  if (syncWaiting_.load() >= syncQueue_.load()) {
    if (Vitals) Vitals->C.SyncsRefused.fetch_add(1);
    refuseSync(w);
    return nullptr;
  }
  return std::make_shared<syncTicket>(this, r.done);
}

TurnReply Server::syncTurn(const std::string& agent, std::string_view remote, const TurnRequest& in) {
  pb::SyncRequest req;
  req.set_hostname(agent);
  req.set_agent_version(in.agent_version);
  req.set_min_controller(in.min_controller);
  req.set_config_revision(in.config_revision);
  req.set_fleet_cursor(in.fleet_cursor);
  req.set_lift_cursor(in.lift_cursor);
  req.set_order_cursor(in.order_cursor);
  SyncAnswer answer = sync(agent, remote, req, true);
  const pb::SyncResponse& resp = answer.msg;
  TurnReply out;
  bool encoded = answer.Encode(out.frame);
  out.more = encoded && resp.verdict().status() == pb::Verdict::STATUS_OK;
  out.news = resp.has_config() || !answer.fleet.empty() || resp.lifts_size() > 0 || resp.orders_size() > 0;
  out.next = in;
  if (resp.has_config()) out.next.config_revision = resp.config().revision();
  out.next.fleet_cursor = resp.fleet_cursor();
  out.next.lift_cursor = resp.lift_cursor();
  out.next.order_cursor = resp.order_cursor();
  return out;
}

SyncAnswer Server::sync(const std::string& agent, std::string_view remote, const pb::SyncRequest& req, bool stream,
                        std::chrono::steady_clock::time_point queued, http::Semaphore* slot) {
  const timeutil::Time now = now_();
  // The wait for a slot is part of what the agent waited.
  const auto started = queued == std::chrono::steady_clock::time_point{} ? std::chrono::steady_clock::now() : queued;
  SyncAnswer answer;
  pb::SyncResponse& resp = answer.msg;
  resp.set_controller_version(versionText());
  Verdict v = verdict(req.agent_version(), req.min_controller());
  resp.mutable_verdict()->set_status(static_cast<pb::Verdict::Status>(v.status));
  resp.mutable_verdict()->set_message(protocol::Utf8Clean(v.message));
  if (v.status == VerdictStatus::kOK) syncInbound(agent, remote, req, stream, now, answer, slot);

  auto took = std::chrono::duration_cast<timeutil::Duration>(std::chrono::steady_clock::now() - started);
  if (Vitals) {
    vitals::Counters& c = Vitals->C;
    if (stream) {
      c.StreamTurns.fetch_add(1);
    } else {
      c.Syncs.fetch_add(1);
      c.SyncNS.fetch_add(took.count());
      vitals::Max(c.SyncSlowest, took.count());
      int64_t lines = 0;
      for (const auto& s : req.sanctions()) lines += s.evidence_size();
      c.Sanctions.fetch_add(req.sanctions_size());
      c.Evidence.fetch_add(lines);
      c.HitsFlow.fetch_add(req.hits_size());
    }
  }
  std::initializer_list<log::Attr> attrs = {{"agent", agent},
                                            {"took", roundMilli(took)},
                                            {"sanctions", req.sanctions_size()},
                                            {"hits", req.hits_size()},
                                            {"watched", req.watched_size()}};
  if (took > kSlowSync) {
    log_.Warn("sync slow", attrs);
  } else {
    log_.Debug("sync", attrs);
  }
  return answer;
}

void Server::syncInbound(const std::string& agent, std::string_view remote, const pb::SyncRequest& req, bool stream,
                         const timeutil::Time& now, SyncAnswer& answer, http::Semaphore* slot) {
  pb::SyncResponse& resp = answer.msg;
  // The verdict parsed the version; a text it could not parse never gets here.
  version::Version agent_version = version::Parse(req.agent_version()).value_or(version::Version{});
  const bool full = req.has_enforcement();

  // Only what the record needs of the summary: the first addresses, cut.
  std::string summary;
  if (full) {
    if (req.enforcement().addresses_size() <= kMaxAddresses) {
      summary = protocol::EnforcementJSON(req.enforcement());
    } else {
      pb::Enforcement e = req.enforcement();
      e.mutable_addresses()->DeleteSubrange(kMaxAddresses, e.addresses_size() - kMaxAddresses);
      summary = protocol::EnforcementJSON(e);
    }
  }

  // The store writes one thing at a time, and the batches of the syncs
  // waiting for it in one transaction: the fewer it gets, the more each
  // costs. While this sync writes what it brought it holds nothing another
  // needs, so its slot lets the next one reach the store too (a bounded
  // number of syncs lend theirs, each with its request in memory).
  struct lentSlot {
    http::Semaphore* slot = nullptr;
    std::atomic<int>* lent = nullptr;
    lentSlot(http::Semaphore* s, std::atomic<int>& n) {
      if (!s) return;
      if (n.fetch_add(1) >= kSlotsLent) {
        n.fetch_sub(1);
        return;
      }
      slot = s;
      lent = &n;
      slot->Release();
    }
    lentSlot(const lentSlot&) = delete;
    lentSlot& operator=(const lentSlot&) = delete;
    void Return() {
      if (!slot) return;
      slot->Acquire();
      lent->fetch_sub(1);
      slot = nullptr;
    }
    ~lentSlot() { Return(); }
  } lend(stream ? nullptr : slot, syncLent_);

  // What this contact writes of the machine goes to the store with its bans,
  // in one job of the store's next group.
  store::SyncNotes notes;
  if (full) {
    bool due = false;
    {
      std::lock_guard lock(persistMu_);
      auto it = lastSample_.find(agent);
      if (it == lastSample_.end() || now.Sub(it->second) >= kSampleEvery) {
        lastSample_.insert_or_assign(agent, now);
        due = true;
      }
    }
    if (due) {
      const pb::Enforcement& e = req.enforcement();
      notes.Sample = store::SyncNotes::sample{e.hits(), e.bans(), e.active(), e.uptime_seconds()};
    }
    if (req.now_unix() > 0) notes.ClockSkew = req.now_unix() - now.Unix();
  }

  resp.set_now_unix(now.Unix());
  auto [country_hash, asn_hash] = geoHashes();
  resp.set_geoip_country_hash(country_hash);
  resp.set_geoip_asn_hash(asn_hash);

  if (!stream) {
    notes.Seen = store::SyncNotes::seen{std::string(remote),
                                        std::string(protocol::Utf8Cut(req.agent_version(), kSeenText)),
                                        std::string(protocol::Utf8Cut(req.min_controller(), kSeenText)),
                                        std::string(protocol::Utf8Cut(req.config_revision(), kSeenText)),
                                        std::move(summary)};
  }

  resp.set_accepts_watched_delta(true);
  if (full) {
    resp.set_resend_watched(applyWatched(agent, req, now));
    notes.Watched = watchedToSave(agent, now);
  }

  if (full || req.hits_size() > 0) recordHits(agent, req, now);

  {
    std::lock_guard lock(persistMu_);
    auto it = heldAt_.find(agent);
    if (it != heldAt_.end() && now.Sub(it->second.when) < kHeldMemo) {
      resp.set_hits_held_since_unix(it->second.at);
    } else {
      int64_t at = store_->HitSamplesSince(agent);
      heldAt_.insert_or_assign(agent, heldSinceEntry{at, now});
      resp.set_hits_held_since_unix(at);
    }
  }

  // Taken before any recording. A failed read must not pass for 0: that
  // would ask the agent for its whole history.
  auto stored = store_->SanctionsCursor(agent);

  if (req.sanctions_size() > 0) {
    recordSanctions(agent, req, now, resp, notes);
  } else if (auto st = store_->Note(agent, notes, now); !st) {
    log_.Error("recording sync", {{"agent", agent}, {"err", st.error().message()}});
  }

  if (stored && *stored < req.acked_cursor()) {
    if (store_->SetSanctionsCursor(agent, *stored)) {
      resp.set_acked_cursor(*stored);
      resp.set_resend_from_acked(true);
      log_.Info("asking the agent for its history again",
                {{"agent", agent}, {"from", *stored}, {"agent_believed", req.acked_cursor()}});
    }
  }

  lend.Return();
  assembleReply(agent, req, agent_version, now, answer);
}

void Server::recordHits(const std::string& agent, const pb::SyncRequest& req, const timeutil::Time& now) {
  timeutil::Time since;
  {
    std::lock_guard lock(persistMu_);
    auto it = lastFlow_.find(agent);
    since = it == lastFlow_.end() ? now.Add(-60 * timeutil::kSecond) : it->second;
    lastFlow_.insert_or_assign(agent, now);
  }
  const int64_t minute = now.Unix() - ((now.Unix() % 60) + 60) % 60;
  const int64_t oldest = now.Unix() - kSampleRetention;
  std::map<store::cellKey, int64_t> current;
  std::map<pastCell, int64_t> past;
  for (const pb::HitCount& h : req.hits()) {
    store::cellKey origin;
    if (!h.value().empty() && store_->Resolve) {
      if (auto o = store_->Resolve(h.value())) {
        origin.Country = o->Country;
        origin.ASN = o->ASN;
      }
    }
    // 64-bit: count - exempt can leave the 32-bit range.
    const struct {
      int64_t n;
      bool test, exempt;
    } kinds[] = {
        {int64_t{h.count()} - int64_t{h.exempt()}, false, false},
        {int64_t{h.exempt()}, false, true},
        {int64_t{h.test()} - int64_t{h.test_exempt()}, true, false},
        {int64_t{h.test_exempt()}, true, true},
    };
    for (const auto& k : kinds) {
      if (k.n <= 0) continue;
      store::cellKey key = origin;
      key.Test = k.test;
      key.Exempt = k.exempt;
      if (h.at_unix() > 0 && h.at_unix() < minute) {
        int64_t at = h.at_unix() - h.at_unix() % 60;
        if (at < oldest) continue;  // older than the samples are kept
        past[pastCell{at, key}] += k.n;
      } else {
        current[key] += k.n;
      }
    }
  }
  std::vector<store::HitCell> cells;
  cells.reserve(current.size());
  for (const auto& [k, n] : current) cells.push_back({k.Country, k.ASN, k.Test, k.Exempt, n});
  if (auto st = store_->AddHitFlow(agent, since, now, cells); !st) {
    log_.Error("recording the hits flow", {{"agent", agent}, {"err", st.error().message()}});
  }
  if (!past.empty()) {
    (void)store_->AddHitSamples(agent, [&](const store::Store::HitEmit& emit) {
      for (const auto& [p, n] : past) {
        emit(timeutil::Time::Unix(p.minute), store::HitCell{p.cell.Country, p.cell.ASN, p.cell.Test, p.cell.Exempt, n});
      }
    });
  }
}

void Server::recordSanctions(const std::string& agent, const pb::SyncRequest& req, const timeutil::Time& now,
                             pb::SyncResponse& resp, const store::SyncNotes& notes) {
  std::vector<store::Sanction> kept;
  kept.reserve(static_cast<size_t>(req.sanctions_size()));
  int64_t refused = 0;
  for (const pb::Sanction& s : req.sanctions()) {
    if (validValue(s.value())) {
      kept.push_back(fromProto(s));
    } else {
      ++refused;
    }
  }
  if (refused > 0) {
    log_.Warn("sanctions refused: value is not an address or a prefix", {{"agent", agent}, {"n", refused}});
  }
  auto rec = store_->Record(agent, kept, now, &notes);
  if (!rec) {
    log_.Error("recording sanctions",
               {{"agent", agent}, {"n", static_cast<int64_t>(kept.size())}, {"err", rec.error().message()}});
    return;
  }
  if (!rec->Notes) log_.Error("recording sync", {{"agent", agent}, {"err", rec->Notes.error().message()}});
  resp.set_acked_cursor(rec->Cursor);
  if (!rec->Refused.empty()) {
    // The store cannot hold these ids; they were not stored.
    log_.Warn("sanctions refused: id out of range",
              {{"agent", agent}, {"n", static_cast<int64_t>(rec->Refused.size())}});
    std::set<uint64_t> out(rec->Refused.begin(), rec->Refused.end());
    std::erase_if(kept, [&](const store::Sanction& s) { return out.count(s.AgentID) > 0; });
  }
  if (OnSanctions && !kept.empty()) {
    hooks_.Post([this, agent, list = std::move(kept)] { OnSanctions(agent, list); });
  }

  // Only a ban the fleet may take is news to the streams; copies reported
  // back are not.
  if (rec->Offered > 0 && anyoneEnforces()) WakeOrigin(agent);

  // The copies other machines hold of bans ended early here are lifted
  // after this sync, each ban's in one write, so that a ban copied across
  // the fleet does not hold the origin's answer (or the store) for a write
  // per holder.
  if (!rec->Shortened.empty()) {
    hooks_.Post([this, agent, shortened = rec->Shortened, now] { liftCopies(agent, shortened, now); });
  }
}

void Server::liftCopies(const std::string& agent, const std::vector<store::Shortened>& shortened,
                        const timeutil::Time& now) {
  std::vector<std::string> lifted;
  for (const auto& sh : shortened) {
    auto on = store_->LiftFleetCopies(agent, sh.Rule, sh.Value, "fleet", "lifted at its origin " + agent, now);
    if (!on) {
      log_.Error("lifting the fleet's copy", {{"value", sh.Value}, {"origin", agent}, {"err", on.error().message()}});
      continue;
    }
    for (const auto& h : *on) {
      log_.Info("fleet copy lifted with its origin", {{"value", sh.Value}, {"origin", agent}, {"on", h}});
    }
    lifted.insert(lifted.end(), on->begin(), on->end());
  }
  WakeHosts(lifted);
}

}  // namespace mw::transport
