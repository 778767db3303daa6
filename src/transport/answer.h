// A sync's answer: the message, and apart from it the fleet bans it carries
// in their wire form. A ban the feed's tail holds was encoded once when its
// commit was told; copying it into the message of every answer that carries
// it cost more than the rest of a stream turn.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "moatwarden/v1/agent.pb.h"
#include "transport/feed.h"

namespace mw::transport {

struct SyncAnswer {
  ::moatwarden::v1::SyncResponse msg;  // its own fleet stays empty
  std::vector<std::shared_ptr<const WireSanction>> fleet;

  // The message's encoding followed by the bans as its fleet field, which
  // protobuf reads as the one message with them in its fleet, in order.
  // False when the message cannot be encoded.
  bool Encode(std::string& out) const;
};

}  // namespace mw::transport
