// Shutdown: accepting stops, idle connections close, streams end, requests
// in progress get the grace, then whatever is left is closed.
#include <utility>  // before Asio: awaitable.hpp needs std::exchange

#include "http/server_internal.h"

namespace mw::http {

using namespace internal;

void Server::Shutdown(std::chrono::milliseconds grace) {
  auto deadline = std::chrono::steady_clock::now() + grace;
  std::vector<std::shared_ptr<Conn>> all;
  // Each loop ends its own connections, side by side with the others and
  // without a hand-over per connection: ten thousand streams cost the loops
  // their last chunks and closes, and this thread two posts.
  std::map<asio::io_context*, std::vector<std::shared_ptr<Conn>>> by_loop;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return;
    // Set before the loops look: a stream that begins after its loop did
    // sees it and ends at once.
    impl_->stopping = true;
    for (auto& [id, c] : impl_->conns) by_loop[c->loop].push_back(c);
  }
  asio::post(impl_->acceptor.get_executor(), [impl = impl_] {
    error_code ec;
    impl->acceptor.close(ec);
  });
  impl_->closed.Close();
  for (auto& [loop, conns] : by_loop) {
    asio::post(*loop, [conns = std::move(conns)] {
      for (const auto& c : conns) Conn::EndForStop(c);
    });
  }
  by_loop.clear();
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait_until(lock, deadline, [&] { return impl_->conns.empty(); });
  all.clear();
  for (auto& [id, c] : impl_->conns) all.push_back(c);
  lock.unlock();
  for (auto& c : all) {
    Signal done;
    {
      std::lock_guard l(c->mu);
      done = c->req_done;
    }
    done.Close();
    Conn::Close(c);
  }
  // Closed connections unwind at once unless a handler still runs; give them
  // a moment so nothing outlives the server by much.
  lock.lock();
  impl_->cv.wait_for(lock, std::chrono::seconds(2), [&] { return impl_->conns.empty() && !impl_->accepting; });
}

}  // namespace mw::http
