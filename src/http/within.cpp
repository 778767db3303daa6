/*
 * Runs client requests under a context by giving a temporary client shortened time-outs and tying
 * the context's stop to the request's cancel signal. Both entry points check the context first,
 * then register the stop, then start the transfer. A whole response needs that registration only
 * during the call, while an open stream carries it along until destroyed. The cutting variant is
 * built on the stream, reading until its limit or the end.
 */
#include "http/within.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <stop_token>

namespace mw::http {

namespace {

// The client's options with the time-out cut to what ctx leaves; curl reads
// 0 as "no limit", so at least a millisecond.
ClientOptions Bounded(const Context& ctx, const Client& client) {
  ClientOptions o = client.options();
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.Remaining(o.timeout));
  // With 30 s configured and 200 ms left, this gives 200 ms; a remainder under a millisecond
  // truncates to 0 and is raised to 1.
  o.timeout = std::max(std::chrono::milliseconds(1), std::min(o.timeout, left));
  o.connect_timeout = std::min(o.connect_timeout, o.timeout);
  return o;
}

// A stop of ctx closes the request's cancel signal while this lives.
struct Canceller {
  // The signal is attached before the callback is registered, because a stop already requested
  // runs the callback inside emplace. Such a stop, arriving after the caller's check of ctx, is
  // therefore not lost.
  explicit Canceller(const Context& ctx, ClientRequest& req) {
    req.cancel = signal;
    on_stop.emplace(ctx.stop(), std::function<void()>([s = signal] { s.Close(); }));
  }
  Signal signal;
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
};

// Keeps the stop registration alive after OpenWithin returns. Members are destroyed in reverse
// order, so the stream goes before its canceller; swapping them would end the watch first.
class WatchedStream : public ClientStream {
 public:
  WatchedStream(std::unique_ptr<Canceller> c, std::unique_ptr<ClientStream> s)
      : canceller_(std::move(c)), stream_(std::move(s)) {}
  int status() const override { return stream_->status(); }
  const Header& header() const override { return stream_->header(); }
  const std::string& url() const override { return stream_->url(); }
  Result<size_t> Read(char* buf, size_t n) override { return stream_->Read(buf, n); }

 private:
  std::unique_ptr<Canceller> canceller_;  // outlives the transfer below
  std::unique_ptr<ClientStream> stream_;
};

}  // namespace

Result<ClientResponse> DoWithin(const Context& ctx, const Client& client, ClientRequest request,
                                int64_t max_bytes) {
  if (auto err = ctx.Err(); !err) return Fail(err.error());
  Canceller c(ctx, request);
  return Client(Bounded(ctx, client)).Do(request, max_bytes);
}

Result<std::unique_ptr<ClientStream>> OpenWithin(const Context& ctx, const Client& client,
                                                 ClientRequest request) {
  if (auto err = ctx.Err(); !err) return Fail(err.error());
  // On the heap because a stop_callback cannot be moved, yet must pass from this call to the
  // stream.
  auto c = std::make_unique<Canceller>(ctx, request);
  auto s = Client(Bounded(ctx, client)).Open(request);
  if (!s) return Fail(s.error());
  return std::unique_ptr<ClientStream>(std::make_unique<WatchedStream>(std::move(c), std::move(*s)));
}

Result<ClientResponse> DoWithinCut(const Context& ctx, const Client& client, ClientRequest request,
                                   size_t max_bytes) {
  auto s = OpenWithin(ctx, client, std::move(request));
  if (!s) return Fail(s.error());
  ClientResponse r;
  r.status = (*s)->status();
  r.header = (*s)->header();
  r.url = (*s)->url();
  r.body.resize(max_bytes);
  size_t got = 0;
  // A read may bring less than asked, and 0 marks the end. A failure midway discards what came;
  // reaching the limit leaves the rest unread and still counts as success.
  while (got < max_bytes) {
    auto n = (*s)->Read(r.body.data() + got, max_bytes - got);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  r.body.resize(got);
  return r;
}

}  // namespace mw::http
