/*
 * Connects the mailbox poller to the rest of the service through callbacks, in two steps.
 * makeMailbox gives it settings, reply patterns and, given a resolver, alternate contacts;
 * startMailbox then adds resending and starts the loop, so every callback is in place before the
 * poller's thread runs. The store, logger and resolver are held by plain pointer and must outlive
 * the poller.
 */
#include "cmd/moatwarden-controller/mailbox.h"

#include "bounces/poller.h"
#include "cmd/moatwarden-controller/jobs.h"
#include "config/fleet.h"
#include "contacts/contacts.h"
#include "log/log.h"
#include "net/addr.h"
#include "ownerreport/ownerreport.h"
#include "replies/replies.h"
#include "store/store.h"

namespace mw::cmd {

std::shared_ptr<bounces::Poller> makeMailbox(
    store::Store& store, const log::Logger& log,
    std::function<std::shared_ptr<const config::Fleet>()> current, std::string config_dir,
    contacts::Resolver* contacts) {
  auto p = std::make_shared<bounces::Poller>();
  p->Store = &store;
  p->Log = &log;
  // Asked anew at each call; without a snapshot the poller gets a default Mailbox.
  p->Settings = [current] {
    auto f = current();
    return f ? bounces::FromConfig(f->Controller) : bounces::Mailbox{};
  };
  const log::Logger* l = &log;
  // Built at every pass, so that edits of reply-patterns.yaml count at the
  // next pass without a reload.
  p->Patterns = [config_dir, l] { return replies::InForce(config_dir, l); };
  if (contacts != nullptr) {
    p->Alternates = [contacts](const Context& ctx,
                               std::string_view text) -> Result<std::vector<std::string>> {
      auto a = net::ParseAddr(text);
      if (!a) return Fail(a.error());
      return contacts->Alternates(ctx, *a);
    };
  }
  return p;
}

void startMailbox(const std::shared_ptr<bounces::Poller>& poller,
                  std::shared_ptr<ownerreport::Sender> sender, store::Store& store, JobRunner& jobs) {
  store::Store* st = &store;
  // A failed look-up and a missing sanction give the same error.
  poller->Resend = [sender, st](const Context& ctx, const store::OwnerReport& r) -> Status {
    auto s = st->SanctionByID(r.SanctionID);
    if (!s || !*s) return Fail("the sanction is gone");
    auto sent = sender->Retry(ctx, **s);
    if (!sent) return Fail(sent.error());
    return {};
  };
  // One pass that lasts as long as Run does, so stopping the jobs waits for it to return.
  jobs.Once("mailbox", JobRunner::Duration::zero(),
            [poller](std::stop_token stop) { poller->Run(stop); });
}

}  // namespace mw::cmd
