// The ticket queue. The file holds the next ticket in its first 8 bytes,
// guarded by a lock on those bytes (the door); each ticket has a one-byte
// slot further on, locked by its holder from the moment the ticket is drawn
// until the turn ends. A waiter only watches the slot of the ticket before
// its own, so turns go strictly in the order tickets were drawn. The locks
// are open-file-description locks: each concurrent turn uses a descriptor
// of its own, so threads of one process queue like separate processes.
#include "sql/turns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/format.h"

namespace mw::sql {
namespace {

constexpr off_t kDoor = 0;
constexpr off_t kSlotBase = 4096;
constexpr int64_t kSlots = 1 << 16;

off_t SlotOffset(int64_t ticket) { return kSlotBase + static_cast<off_t>(ticket % kSlots); }

bool TryLock(int fd, short type, off_t start, off_t len) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

void Unlock(int fd, off_t start, off_t len) { (void)TryLock(fd, F_UNLCK, start, len); }

// Polls for the lock until the deadline: yields first, then sleeps a little
// longer each time, up to a millisecond. The order among waiters is the
// tickets', not who polls first, so polling costs no fairness.
bool LockBy(int fd, short type, off_t start, off_t len,
            std::chrono::steady_clock::time_point deadline) {
  auto pause = std::chrono::microseconds(0);
  for (int i = 0;; ++i) {
    if (TryLock(fd, type, start, len)) return true;
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (i < 20) {
      sched_yield();
      continue;
    }
    pause = std::min(std::chrono::microseconds(1000),
                     std::max(std::chrono::microseconds(20), pause * 2));
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace

Turn::Turn(Turn&& o) noexcept : owner_(o.owner_), fd_(o.fd_), slot_(o.slot_) { o.fd_ = -1; }

Turn& Turn::operator=(Turn&& o) noexcept {
  if (this != &o) {
    Release();
    owner_ = o.owner_;
    fd_ = o.fd_;
    slot_ = o.slot_;
    o.fd_ = -1;
  }
  return *this;
}

Turn::~Turn() { Release(); }

void Turn::Release() {
  if (fd_ < 0) return;
  Unlock(fd_, SlotOffset(slot_), 1);
  owner_->Give(fd_);
  fd_ = -1;
  owner_->Next();
}

void Turns::Next() {
  std::lock_guard lock(order_mu_);
  ++serving_;
  while (left_.erase(serving_) > 0) ++serving_;
  order_cv_.notify_all();
}

Result<std::shared_ptr<Turns>> Turns::Open(std::string path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Sprintf("sql: opening %s: %s", path, std::strerror(errno)));
  std::shared_ptr<Turns> t(new Turns(std::move(path)));
  t->idle_.push_back(fd);
  return t;
}

Turns::~Turns() {
  for (int fd : idle_) ::close(fd);
}

int Turns::Descriptor() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      int fd = idle_.back();
      idle_.pop_back();
      return fd;
    }
  }
  return ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
}

void Turns::Give(int fd) {
  std::lock_guard lock(mu_);
  idle_.push_back(fd);
}

Turn Turns::Take(std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  {
    std::unique_lock lock(order_mu_);
    const uint64_t mine = next_++;
    if (!order_cv_.wait_until(lock, deadline, [&] { return serving_ == mine; })) {
      left_.insert(mine);
      return {};
    }
  }
  int fd = Descriptor();
  if (fd < 0) {
    Next();
    return {};
  }
  if (!LockBy(fd, F_WRLCK, kDoor, 8, deadline)) {
    Give(fd);
    Next();
    return {};
  }
  int64_t ticket = 0;
  if (::pread(fd, &ticket, sizeof ticket, kDoor) != sizeof ticket || ticket < 0) ticket = 0;
  int64_t next = ticket + 1;
  // Without the new count written the ticket is not drawn: go without.
  bool drawn = ::pwrite(fd, &next, sizeof next, kDoor) == sizeof next &&
               LockBy(fd, F_WRLCK, SlotOffset(ticket), 1, deadline);
  Unlock(fd, kDoor, 8);
  if (!drawn) {
    Give(fd);
    Next();
    return {};
  }
  Turn turn(this, fd, ticket);
  // The writer before has its slot locked from its draw to its turn's end
  // (or its death); an unlocked slot means it is done.
  if (ticket > 0) {
    const off_t before = SlotOffset(ticket - 1);
    if (LockBy(fd, F_RDLCK, before, 1, deadline)) Unlock(fd, before, 1);
    // Past the deadline the turn is kept all the same: later writers still
    // queue behind this one, and SQLite's busy handler decides from here.
  }
  return turn;
}

}  // namespace mw::sql
