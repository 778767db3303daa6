// moatwarden-testagent: enrols one machine, syncs the bans given and reads
// stream frames, printing what the controller answered.
//
//   moatwarden-testagent -url URL -host NAME -token TOKEN [-ban VALUE]...
//                        [-syncs N] [-frames N]
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "testagent/testagent.h"

namespace {

// Returns 2 so that a wrong command line can be told from a failed request, which exits with 1.
int usage() {
  std::cerr << "usage: moatwarden-testagent -url URL -host NAME -token TOKEN [-ban VALUE]... [-syncs N] "
               "[-frames N]\n";
  return 2;
}

// Serves both sync answers and stream frames, since both are a SyncResponse.
void show(std::string_view what, const moatwarden::v1::SyncResponse& r) {
  std::cout << what << ": controller " << r.controller_version() << ", verdict " << r.verdict().status();
  if (!r.verdict().message().empty()) std::cout << " (" << r.verdict().message() << ")";
  // An answer without a config means the agent's revision still holds.
  std::cout << ", revision " << (r.has_config() ? r.config().revision() : "unchanged") << ", "
            << r.fleet_size() << " fleet bans, " << r.lifts_size() << " lifts, " << r.orders_size()
            << " orders, acknowledged up to " << r.acked_cursor() << "\n";
  for (const auto& l : r.lifts()) std::cout << "  lift " << l.value() << " by " << l.by() << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  mw::testagent::Options o;
  std::string token;
  std::vector<std::string> bans;
  int syncs = 1, frames = 0;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Each option takes a value, so a last argument standing alone is an error whatever its name.
    // The value is taken as it is, even if it starts with a dash.
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    if (a == "-url") {
      o.url = v;
    } else if (a == "-host") {
      o.hostname = v;
    } else if (a == "-token") {
      token = v;
    } else if (a == "-ban") {
      bans.push_back(v);
    } else if (a == "-syncs") {
      // atoi gives 0 for text that is not a number, and a count of 0 or less skips the loop.
      syncs = std::atoi(v.c_str());
    } else if (a == "-frames") {
      frames = std::atoi(v.c_str());
    } else {
      return usage();
    }
  }
  if (o.url.empty() || o.hostname.empty() || token.empty()) return usage();
  mw::testagent::Agent agent(o);
  // Split here only for the message below; Enrol gets the whole token and splits it itself.
  auto joined = mw::testagent::SplitToken(token);
  if (auto s = agent.Enrol(token); !s) {
    std::cerr << "enrol: " << s.error().message() << "\n";
    return 1;
  }
  std::cout << "enrolled " << o.hostname
            << (joined.fingerprint.empty() ? " (no pinned certificate)\n"
                                           : " (certificate pinned to " + joined.fingerprint + ")\n");
  for (int n = 0; n < syncs; n++) {
    moatwarden::v1::SyncRequest req;
    // Only the first sync carries the bans: with two -ban and -syncs 3, the requests hold 2, 0 and
    // 0 sanctions.
    if (n == 0) {
      for (const auto& b : bans) *req.add_sanctions() = agent.Ban(b);
    }
    auto r = agent.Sync(req);
    if (!r) {
      std::cerr << "sync: " << r.error().message() << "\n";
      return 1;
    }
    show("sync", *r);
  }
  // Opened after the syncs, so the stream starts from the revision and cursors they left in the
  // agent.
  if (frames > 0) {
    auto st = agent.OpenStream();
    if (!st) {
      std::cerr << "stream: " << st.error().message() << "\n";
      return 1;
    }
    for (int n = 0; n < frames; n++) {
      // A stream that ends before the requested number of frames counts as a failure.
      auto f = st->Next();
      if (!f) {
        std::cerr << "stream: " << f.error().message() << "\n";
        return 1;
      }
      show("frame", *f);
    }
  }
  return 0;
}
