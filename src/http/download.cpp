// Downloads: a producer thread and the stream turns that drain its buffer.
#include "http/download.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace mw::http {

struct DownloadPipe::State {
  std::mutex mu;
  std::condition_variable space;  // the buffer drained, or the client gone
  std::string buf;
  bool finished = false;  // the producer returned
  bool broken = false;    // writes fail from now on
  Signal wake;            // closed when there is something for the next turn
  Signal done;            // the request's
  size_t cap = 0;
  std::chrono::steady_clock::duration idle{};

  // Hands the next turn what there is; with mu held.
  void wakeTurn() { wake.Close(); }
};

void DownloadGroup::add() {
  std::lock_guard lock(mu_);
  ++running_;
}

void DownloadGroup::done() {
  std::lock_guard lock(mu_);
  if (--running_ == 0) idle_.notify_all();
}

void DownloadGroup::Wait() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

int DownloadGroup::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

bool DownloadPipe::Write(std::string_view bytes) {
  bool stalled = false;
  {
    std::unique_lock lock(s_->mu);
    for (;;) {
      if (s_->broken || s_->done.Closed()) {
        s_->broken = true;
        return false;
      }
      if (s_->buf.size() < s_->cap) break;
      bool freed = s_->space.wait_for(lock, s_->idle,
                                      [this] { return s_->buf.size() < s_->cap || s_->done.Closed(); });
      if (!freed) {
        s_->broken = true;
        stalled = true;
        break;
      }
    }
    if (!stalled) {
      s_->buf.append(bytes);
      s_->wakeTurn();
      return true;
    }
  }
  // Outside the lock: closing runs the callbacks, one of which takes it.
  s_->done.Close();
  return false;
}

bool DownloadPipe::Gone() const {
  std::lock_guard lock(s_->mu);
  return s_->broken || s_->done.Closed();
}

void Download(ResponseWriter& w, const Request& r, std::function<void(DownloadPipe&)> produce,
              DownloadOptions opt) {
  auto s = std::make_shared<DownloadPipe::State>();
  s->done = r.done;
  s->cap = opt.buffer;
  s->idle = opt.idle;
  // A client that leaves wakes a producer waiting for room.
  uint64_t gone_id = r.done.OnClose([s] {
    std::lock_guard lock(s->mu);
    s->space.notify_all();
  });
  if (opt.group) opt.group->add();
  auto run = [s, produce = std::move(produce), slots = opt.slots, group = opt.group, gone_id] {
    // Detached: the group, when given, is what waits for it.
    std::thread([s, produce, slots, group, gone_id] {
      DownloadPipe pipe(s);
      if (!pipe.Gone()) produce(pipe);
      if (slots) slots->Release();
      s->done.Forget(gone_id);
      {
        std::lock_guard lock(s->mu);
        s->finished = true;
        s->wakeTurn();
      }
      if (group) group->done();
    }).detach();
  };
  if (opt.slots) {
    opt.slots->AcquireAsync(std::move(run));
  } else {
    run();
  }
  w.StreamOnLoop([s](StreamWriter& out) -> std::optional<StreamWait> {
    std::lock_guard lock(s->mu);
    if (!s->buf.empty()) {
      out.Write(s->buf);
      s->buf.clear();
      s->space.notify_all();
    }
    if (s->finished) return std::nullopt;
    s->wake = Signal();
    return StreamWait{s->wake, {}};
  });
}

std::string RunStream(ResponseWriter& w) {
  std::string body;
  StreamTurn& turn = w.stream_turn();
  Signal done;
  for (;;) {
    StreamWriter out(done);
    auto next = turn(out);
    for (auto& f : out.frames()) body += f;
    if (!next) break;
    if (next->wake && next->timeout.count() == 0) {
      next->wake->Wait();
    } else if (next->wake) {
      next->wake->WaitFor(next->timeout);
    } else if (next->timeout.count() > 0) {
      std::this_thread::sleep_for(next->timeout);
    } else {
      break;
    }
  }
  return body;
}

}  // namespace mw::http
