// Helpers the sender's files share.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/fleet.h"
#include "mail/mail.h"
#include "net/addr.h"
#include "store/desk.h"
#include "timeutil/time.h"

namespace mw::store {
class Store;
}

namespace mw::ownerreport {

class Sender;

// Log lines quoted per report: lines below 1 count as 3.
inline int linesOf(const config::OwnerReports& block) {
  return block.Lines < 1 ? 3 : static_cast<int>(block.Lines);
}

// "Mon, 02 Jan 2006 15:04:05 +0000".
inline std::string rfc1123(const timeutil::Time& t) {
  return t.UTC().Format("Mon, 02 Jan 2006 15:04:05 -0700");
}

// Midnight UTC of now's day.
timeutil::Time dayStart(const timeutil::Time& now);

// The address to look a value's desk up for: the address itself, or a
// prefix's first address.
net::Addr lookupAddress(std::string_view value);

// Why the desk must not get an automatic report now: it unsubscribed, it is
// failing, or either cannot be read.
Status deskRefusal(store::Store& st, const std::string& desk, const timeutil::Time& now);

// The words of a refused reservation.
std::string refusal(const store::OwnerReservation& r, int64_t daily, int64_t per_network,
                    std::string_view recipient);

// The account for the desk: From filled with the reporter's contact, the
// copy_to address as blind copy; "mail is not set up (Settings → General →
// Mail)" without a host, From or recipient.
Result<mail::Settings> mailSettings(const Sender& s, const std::string& desk,
                                    const config::Identity& who, const config::OwnerReports& block);

// The organisation, contact and domain are all set.
bool identityComplete(const config::Identity& who);

}  // namespace mw::ownerreport
