// A download body written as it is produced: the producer runs on a thread
// of its own, once it holds a download slot, and writes through a bounded
// buffer that the connection drains as a chunked stream, so a file of any
// size is never held whole and a producer never runs on an I/O thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "http/handler.h"
#include "http/signal.h"

namespace mw::http {

// The producers of a set of downloads, so that their owner can wait for
// every one of them to return (say, before the store they read closes).
class DownloadGroup {
 public:
  DownloadGroup() = default;
  DownloadGroup(const DownloadGroup&) = delete;
  DownloadGroup& operator=(const DownloadGroup&) = delete;
  // Blocks until no producer of the group runs or waits for a slot.
  void Wait();
  // Producers running or waiting now.
  int Running() const;
  // Download's: one producer more, one fewer.
  void add();
  void done();

 private:
  mutable std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;
};

struct DownloadOptions {
  // The buffer between producer and connection; the producer waits while
  // it holds this much.
  size_t buffer = 256 << 10;
  // A client that takes nothing for this long ends the download.
  std::chrono::steady_clock::duration idle = std::chrono::minutes(2);
  // Producers running at once; a waiting download holds no thread. Null:
  // no bound. Must outlive the download.
  Semaphore* slots = nullptr;
  // The group the producer belongs to; null: none. Must outlive it.
  DownloadGroup* group = nullptr;
};

// The producer's end of a download.
class DownloadPipe {
 public:
  struct State;
  explicit DownloadPipe(std::shared_ptr<State> s) : s_(std::move(s)) {}
  // Appends bytes, waiting while the buffer is full. False once the bytes
  // can go nowhere: the client left, the server stops the answer, or the
  // client took nothing for the idle limit; every later write is false too.
  bool Write(std::string_view bytes);
  // Whether writes fail already.
  bool Gone() const;

 private:
  std::shared_ptr<State> s_;
};

// Turns w's answer into a chunked download whose body produce writes; the
// status and headers set so far go out when the handler returns. produce
// runs once, on a thread of its own; the download ends when it returns.
void Download(ResponseWriter& w, const Request& r, std::function<void(DownloadPipe&)> produce,
              DownloadOptions opt = {});

// Runs a streaming answer's turns on this thread until the stream ends, and
// returns the bytes of its frames; a test's or a tool's stand-in for the
// server.
std::string RunStream(ResponseWriter& w);

}  // namespace mw::http
