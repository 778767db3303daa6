// The row flow of a sanction download: the source a download's caller
// supplies and the sink it feeds.
#pragma once

#include <functional>

#include "base/error.h"

namespace mw::store {
struct Sanction;
}

namespace mw::api {

// Takes one sanction; an error ends the stream that feeds it.
using rowSink = std::function<Status(const store::Sanction&)>;
// Calls sink once per sanction, those of one address together when grouped
// (addresses by their first start), and returns the first error: the
// store's or the sink's.
using rowSource = std::function<Status(bool grouped, const rowSink& sink)>;

}  // namespace mw::api
