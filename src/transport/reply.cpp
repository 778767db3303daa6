// The outbound half of a sync reply: settings, the configuration bundle or
// its withholding, fleet sanctions with backlog and resends, lifts, orders.
#include <limits>

#include "base/format.h"
#include "config/except.h"
#include "moatwarden/v1/agent.pb.h"
#include "protocol/protocol.h"
#include "transport/answer.h"
#include "transport/convert.h"
#include "transport/server.h"

namespace mw::transport {

namespace {

// Used when a declaration's batch is below 1 or does not fit an int.
constexpr int kDefaultBatch = 500;
// The page size for lifts and for orders. What does not fit is left for a later sync, which goes
// on from the cursor returned.
constexpr int kCursorPage = 500;

// Declarations are not range-checked when loaded: below zero is sent as 0,
// above the wire's 32 bits as its largest value, never wrapped.
uint32_t wire32(int64_t v) {
  if (v <= 0) return 0;
  // For example, 4294967296 is sent as 4294967295 and not as 0.
  if (v > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

}  // namespace

// Fleet entries are held already encoded, so they are appended behind the serialised message and
// not copied into it first. Protobuf lets the entries of a repeated field stand anywhere in a
// message, so the receiver reads one whole reply. On false, out must not be sent.
bool SyncAnswer::Encode(std::string& out) const {
  out.clear();
  if (!msg.SerializeToString(&out)) return false;
  size_t more = 0;
  // The 16 is room for what surrounds each entry's bytes. It only sizes the reservation: too
  // little would cost a reallocation, not a wrong reply.
  for (const auto& s : fleet) more += 16 + s->bytes.size();
  out.reserve(out.size() + more);
  for (const auto& s : fleet) appendFleetEntry(out, s->bytes);
  return true;
}

// Asks the in-memory tail first and queries the store only when the tail gives no page for this
// cursor. Both ways return the same kind of page, so callers need not know which one answered.
Result<TailPage> Server::fleetFeed(std::string_view host, uint64_t cursor, const store::SharingMap& origins,
                                   const timeutil::Time& now, int limit,
                                   const std::shared_ptr<const store::SharingMap>& kept) {
  if (auto page = tail_->Since(host, cursor, origins, now, limit, kept)) return std::move(*page);
  auto page = store_->FleetSince(host, cursor, origins, now, limit);
  if (!page) return std::unexpected(page.error());
  TailPage out;
  out.Cursor = page->Cursor;
  out.Done = page->Done;
  out.Sanctions.reserve(page->Sanctions.size());
  for (const auto& s : page->Sanctions) out.Sanctions.push_back(toWire(s));
  return out;
}

// Fills the reply part by part, and a part that fails does not stop the others. Its error is
// logged and the agent gets its own cursor back, so the next sync asks for the same entries again.
void Server::assembleReply(const std::string& agent, const pb::SyncRequest& req, const version::Version& agent_version,
                           const timeutil::Time& now, SyncAnswer& answer) {
  pb::SyncResponse& resp = answer.msg;
  auto f = Fleet();
  auto decl = declarationIn(f, agent);

  pb::Settings* st = resp.mutable_settings();
  st->set_state(protocol::Utf8Clean(decl->State));
  st->set_enforce_fleet(decl->Fleet.Enforces());
  st->set_offer_fleet(decl->Fleet.Offers());
  st->set_reporting(protocol::Utf8Clean(decl->Reporting));
  st->set_level(protocol::Utf8Clean(decl->Level));
  // Cut to whole seconds: 90 seconds is sent as 90, and 1.5 seconds as 1.
  st->set_sync_seconds(wire32(std::chrono::duration_cast<std::chrono::seconds>(
                                  static_cast<timeutil::Duration>(decl->SyncEvery))
                                  .count()));
  st->set_fleet_batch(wire32(decl->FleetBatch));

  // An agent on the cached revision costs no assembly, even past the
  // cache's budget.
  auto b = bundleUnless(f, *decl, agent_version, req.config_revision());
  // There are three outcomes: an error withholds the configuration and sends a verdict in its
  // place, an empty pointer means the agent already has this revision and nothing is sent, and a
  // bundle is sent in full. The rest of the reply follows in each case.
  if (!b) {
    pb::Verdict* v = resp.mutable_verdict();
    v->set_status(pb::Verdict::STATUS_AGENT_TOO_OLD);
    v->set_message(protocol::Utf8Clean(
        Sprintf("this controller (%s) cannot assemble a configuration for %s running agent %s: %v", versionText(),
                agent, agent_version.String(), b.error().message())));
    log_.Warn("configuration withheld",
              {{"agent", agent}, {"agent_version", agent_version.String()}, {"why", b.error().message()}});
  } else if (*b) {
    pb::Config* c = resp.mutable_config();
    c->set_revision((*b)->Revision);
    for (const auto& [path, content] : (*b)->Files) {
      pb::File* file = c->add_files();
      file->set_path(path);
      file->set_content(content);
    }
  }

  // Set before anything can fail, so an agent that does not enforce the fleet, or whose feed
  // cannot be read, keeps its place.
  resp.set_fleet_cursor(req.fleet_cursor());
  if (decl->Fleet.Enforces()) {
    int batch = decl->FleetBatch >= 1 && decl->FleetBatch <= INT32_MAX ? static_cast<int>(decl->FleetBatch)
                                                                        : kDefaultBatch;
    // Without the machine listing there is no sound sharing: leave the fleet
    // out of this reply rather than record an empty one.
    if (auto e = sharedFor(f, agent, now)) {
      // The machine itself may be among the origins: the feeds leave its
      // own sanctions out.
      const store::SharingMap& sharing = (*e)->origins();
      // Identifies the present sharing. If it differs from the signature stored for this agent,
      // the sharing has changed since, and serveBacklog is called with the old signature and the
      // stored backlog.
      const std::string& sig = (*e)->sig;
      if (auto state = store_->SharedSync(agent); !state) {
        // Unknown state: neither record a baseline nor replay on a guess.
        log_.Error("reading the sharing state", {{"agent", agent}, {"err", state.error().message()}});
      } else if (state->Signature == sig) {
        noteSharing(agent, **e);
      } else {
        serveBacklog(answer, agent, *decl, **e, state->Signature, state->Backlog, now);
      }

      // Points at the origins but shares ownership of the map that holds them, so whoever keeps
      // this pointer keeps the map alive without copying it.
      const std::shared_ptr<const store::SharingMap> kept((*e)->map, &sharing);
      if (auto page = fleetFeed(agent, req.fleet_cursor(), sharing, now, batch, kept)) {
        // Appended behind any backlog entries. The cursor moves only together with the entries it
        // covers; moving it alone would lose them for this agent.
        answer.fleet.insert(answer.fleet.end(), page->Sanctions.begin(), page->Sanctions.end());
        resp.set_fleet_cursor(page->Cursor);
      } else {
        log_.Error("fleet sanctions", {{"agent", agent}, {"err", page.error().message()}});
      }

      // The agent's request does not carry this cursor as it does the others; the store keeps it
      // for each agent.
      if (auto cursor = store_->ResendCursor(agent); !cursor) {
        log_.Error("reading the resend cursor", {{"agent", agent}, {"err", cursor.error().message()}});
      } else if (auto page = store_->ResendsSince(agent, *cursor, sharing, now, batch); !page) {
        log_.Error("fleet resends", {{"agent", agent}, {"err", page.error().message()}});
      } else {
        for (const auto& s : page->Sanctions) answer.fleet.push_back(toWire(s));
        // Compared by cursor and not by whether entries were found, because a page may move on
        // without any. An unchanged cursor costs no write. If saving fails, a later reply starts
        // from the old cursor and sends these entries again.
        if (page->Cursor != *cursor) {
          if (auto set = store_->SetResendCursor(agent, page->Cursor); !set) {
            log_.Error("saving the resend cursor", {{"agent", agent}, {"err", set.error().message()}});
          }
        }
        if (!page->Sanctions.empty()) {
          log_.Info("fleet sanctions sent again",
                    {{"agent", agent}, {"n", static_cast<int64_t>(page->Sanctions.size())}});
        }
      }
    }
  }

  if (auto page = store_->LiftsSince(agent, req.lift_cursor(), kCursorPage)) {
    for (const auto& l : page->Lifts) {
      pb::Lift* out = resp.add_lifts();
      out->set_id(l.ID);
      out->set_value(protocol::Utf8Clean(l.Value));
      out->set_by(protocol::Utf8Clean(l.By));
      out->set_reason(protocol::Utf8Clean(l.Reason));
      out->set_withdraw_report(l.Withdraw);
    }
    resp.set_lift_cursor(page->Cursor);
  } else {
    log_.Error("lifts", {{"agent", agent}, {"err", page.error().message()}});
    resp.set_lift_cursor(req.lift_cursor());
  }

  if (auto page = store_->OrdersSince(agent, req.order_cursor(), kCursorPage)) {
    // Covers the whole page, including the orders skipped below, so an excepted or expired order
    // is not read again at every sync.
    resp.set_order_cursor(page->Cursor);
    std::string group;
    bool have_group = false;
    for (const auto& o : page->Orders) {
      // Only an order that names no agent can have exceptions. The group is looked up at the first
      // such order and reused for the rest of the page.
      if (o.Agent.empty()) {
        if (!have_group) {
          group = Declaration(agent)->Group;
          have_group = true;
        }
        if (config::ExceptCovers(o.Except, agent, group)) continue;
      }
      int64_t seconds = o.Seconds;
      // The agent is sent the time left, not the time ordered: 3600 seconds placed 600 seconds ago
      // go out as 3000. An order of 0 seconds skips this and is sent as 0, so it never counts as
      // run out.
      if (seconds > 0) {
        int64_t elapsed = std::chrono::duration_cast<std::chrono::seconds>(now.Sub(o.CreatedAt)).count();
        seconds -= elapsed;
        if (seconds <= 0) continue;  // run out
      }
      pb::Order* out = resp.add_orders();
      out->set_id(o.ID);
      out->set_value(protocol::Utf8Clean(o.Value));
      out->set_seconds(seconds);
      out->set_by(protocol::Utf8Clean(o.By));
      out->set_reason(protocol::Utf8Clean(o.Reason));
      out->set_report_as(protocol::Utf8Clean(o.ReportAs));
      for (const auto& l : o.Lines) evidenceToProto(l, out->add_lines());
    }
  } else {
    log_.Error("orders", {{"agent", agent}, {"err", page.error().message()}});
    // Hands back the agent's own cursor, so the orders that could not be read are asked for again.
    resp.set_order_cursor(req.order_cursor());
  }
}

}  // namespace mw::transport
