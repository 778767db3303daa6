// The client under a caller's context: the context's stop abandons the
// transfer (kErrCanceled), its deadline shortens the client's time-out.
#pragma once

#include <cstdint>
#include <memory>

#include "base/context.h"
#include "http/client.h"

namespace mw::http {

// Client::Do of request with a copy of client's options whose time-out ends
// no later than ctx's deadline. A context already done fails at once with
// its Err.
Result<ClientResponse> DoWithin(const Context& ctx, const Client& client, ClientRequest request,
                                int64_t max_bytes);

// As DoWithin, but a body longer than max_bytes is cut there instead of
// refused: for answers whose head matters more than their tail.
Result<ClientResponse> DoWithinCut(const Context& ctx, const Client& client, ClientRequest request,
                                   size_t max_bytes);

// Client::Open the same way; the stream watches ctx's stop until it is
// destroyed.
Result<std::unique_ptr<ClientStream>> OpenWithin(const Context& ctx, const Client& client,
                                                 ClientRequest request);

}  // namespace mw::http
