#include "api/hashing.h"

#include <algorithm>
#include <memory>
#include <thread>

#include "api/reply.h"
#include "auth/auth.h"

namespace mw::api {

Hasher BcryptHasher() {
  return {[](std::string_view pw) { return auth::HashPassword(pw); },
          [](std::string_view hash, std::string_view pw) { return auth::CheckPassword(hash, pw); }};
}

int HashPool::DefaultSlots() {
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency() / 2));
}

HashPool::HashPool(int slots, Hasher hasher)
    : slots_n_(std::max(1, slots)), slots_(slots_n_), hasher_(std::move(hasher)) {}

namespace {
// One place in the queue, given back when the work starts or, for a client
// that went away before its turn, when the continuation is dropped.
class Ticket {
 public:
  explicit Ticket(std::atomic<int>& n) : n_(&n) {}
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;
  ~Ticket() { leave(); }
  void leave() {
    if (n_) n_->fetch_sub(1);
    n_ = nullptr;
  }

 private:
  std::atomic<int>* n_;
};
}  // namespace

bool HashPool::Run(http::ResponseWriter& w, std::function<void(http::ResponseWriter&)> work) {
  int before = waiting_.fetch_add(1);
  if (before >= kMaxWaiting) {
    waiting_.fetch_sub(1);
    fail(w, http::kStatusServiceUnavailable, kBusy);
    return false;
  }
  auto ticket = std::make_shared<Ticket>(waiting_);
  w.Defer(slots_, [ticket, work = std::move(work)](http::ResponseWriter& out) {
    ticket->leave();
    work(out);
  });
  return true;
}

}  // namespace mw::api
