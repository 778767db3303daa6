// Fair turns at writing among every process and handle on one database.
// SQLite's busy handler is no queue: a writer that commits and begins again
// at once keeps winning the database lock over one that sleeps between
// tries, so a stream of short transactions in one process can starve a
// batch in another. Writers here first take a ticket and wait for the one
// before theirs, by byte-range locks on a small file beside the database;
// locks die with their process, so a killed writer never blocks the queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"

namespace mw::sql {

class Turns;

// The right to write, held until destroyed. An empty Turn (the wait gave
// up, or the file could not be used) leaves writing to SQLite's own locking.
class Turn {
 public:
  Turn() = default;
  Turn(Turn&& o) noexcept;
  Turn& operator=(Turn&& o) noexcept;
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn();
  explicit operator bool() const { return fd_ >= 0; }
  void Release();

 private:
  friend class Turns;
  Turn(Turns* owner, int fd, int64_t slot) : owner_(owner), fd_(fd), slot_(slot) {}
  Turns* owner_ = nullptr;
  int fd_ = -1;
  int64_t slot_ = -1;
};

class Turns {
 public:
  // The queue kept in the file at path (created with mode 0600).
  static Result<std::shared_ptr<Turns>> Open(std::string path);
  ~Turns();
  Turns(const Turns&) = delete;
  Turns& operator=(const Turns&) = delete;

  // Waits until every writer that asked before has finished, at most
  // patience; then the empty Turn.
  Turn Take(std::chrono::milliseconds patience);

  const std::string& path() const { return path_; }
  // Turns this handle's writers have asked for so far (tests).
  uint64_t Asked() {
    std::lock_guard lock(order_mu_);
    return next_;
  }

 private:
  friend class Turn;
  explicit Turns(std::string path) : path_(std::move(path)) {}
  int Descriptor();
  void Give(int fd);
  // Hands this process's turn to its next writer.
  void Next();

  std::string path_;
  std::mutex mu_;
  std::vector<int> idle_;  // one open file description per concurrent turn
  // This process's writers queue here before they draw from the file, and
  // are woken when the one before is done: polling the file's locks for a
  // turn that a thread of the same process ends left the database idle for
  // up to a poll's pause at each hand-over. Other processes still queue
  // through the file, a ticket at a time from each.
  std::mutex order_mu_;
  std::condition_variable order_cv_;
  uint64_t next_ = 0, serving_ = 0;
  std::set<uint64_t> left_;  // tickets whose writers stopped waiting
};

}  // namespace mw::sql
