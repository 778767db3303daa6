// Fair turns at writing among every process and handle on one database.
// SQLite's busy handler is no queue: a writer that commits and begins again
// at once keeps winning the database lock over one that sleeps between
// tries, so a stream of short transactions in one process can starve a
// batch in another. Writers here first take a ticket and wait for the one
// before theirs, by byte-range locks on a small file beside the database;
// locks die with their process, so a killed writer never blocks the queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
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

 private:
  friend class Turn;
  explicit Turns(std::string path) : path_(std::move(path)) {}
  int Descriptor();
  void Give(int fd);

  std::string path_;
  std::mutex mu_;
  std::vector<int> idle_;  // one open file description per concurrent turn
};

}  // namespace mw::sql
