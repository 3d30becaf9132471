#pragma once
// The process-wide pool of worker loops, shared by every server: one loop per
// CPU the process may run on, as far as descriptors allow, each with the HTTP
// engine's context for it. Made on first use, never destroyed.
//
// The pool also keeps a reserve of descriptors, so that idle connections can
// never lock new visitors out: it knows, without a system call, what the
// process may still open (the limit, read at start, against what was open
// then and what each loop's connections and requests hold), and when an
// accept leaves fewer than the reserve, every loop gives up its oldest idle
// keep-alive connections, as the idle timeout would, until the reserve is
// back. Connections with a request under way, or that have not sent their
// first, are never given up.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "event_loop.h"
#include "loop_context.h"

namespace http::engine {

struct Worker {
  std::unique_ptr<EventLoop> loop;
  LoopContext context;
};

class WorkerPool {
 public:
  static WorkerPool& instance();

  // May be 0 when not one loop could be made; failure() then tells why.
  size_t size() const { return workers_.size(); }
  Worker& at(size_t i) { return *workers_[i]; }
  CallFailure failure() const { return failure_; }

  // Runs fn(i) on every loop i, all at the same time, and waits for them all
  // (never call from a loop thread). A loop runs it only once it is done with
  // its current batch of events, which can take seconds of expensive
  // answers; a caller that must not wait that long posts a LoopRound.
  void runOnEach(const std::function<void(size_t)>& fn);

  // The worker for a new connection: `here` (an index, or size() for none)
  // unless another holds fewer, so that long-lived connections spread evenly;
  // counted there. `connections` gets what all loops hold, the new one too.
  size_t pick(size_t here, uint64_t& connections);

  // After a connection was placed (any thread): when fewer than the reserve
  // of descriptors remain, the loops give up idle connections until it is
  // back. Costs a few loads of counters, and nothing more until the process
  // holds about half its limit.
  void keepReserve(uint64_t connections);
  // An accept failed for want of descriptors (any thread): every loop gives
  // up idle connections, as many as the reserve.
  void descriptorsExhausted();
  // How many idle connections a loop gives up at once when descriptors ran
  // out under it (it gives up its own at once, and the others theirs).
  size_t reclaimShare() const;

 private:
  WorkerPool();
  void reclaim(size_t count);

  std::vector<std::unique_ptr<Worker>> workers_;
  CallFailure failure_;
  // What the reserve is kept against: the soft limit (SIZE_MAX: none), the
  // descriptors that are neither connections nor a request's files, and the
  // reserve itself, which covers the files of requests in progress.
  size_t limit_ = SIZE_MAX;
  size_t fixed_ = 0;
  size_t reserve_ = 0;
  size_t keptFiles_ = 0;  // what the loops may keep open between requests, in all
  std::atomic<bool> reclaiming_{false};  // a round of giving up is under way
};

// Work run once on every loop of the pool, for a poster that may stop
// waiting before the loops get to it: the round, and whatever its work holds,
// lives until the last loop has run it, however early its poster leaves.
class LoopRound {
 public:
  using Work = std::function<void(size_t)>;
  // Posts work to every loop (work(i) runs on loop i's thread, after that
  // loop's current batch of events); then, on the thread of the loop that ran
  // it last, onDone if given. Any thread but a loop's own.
  static std::shared_ptr<LoopRound> post(Work work, std::function<void()> onDone = {});

  bool done();
  // Waits until every loop has run it (true); false once `until` has passed,
  // or earlier, from `busyFrom` on, once every loop yet to run it is busy:
  // deep in a pass that began before the round was posted, for kBusyPass at
  // least, so that it gets to the round only after expensive answers. A loop
  // that waits for events, or began its pass since, is waited for until
  // `until`: it answers as soon as it is scheduled.
  bool awaitUntil(Clock::time_point until, Clock::time_point busyFrom);

  LoopRound(const LoopRound&) = delete;
  LoopRound& operator=(const LoopRound&) = delete;

 private:
  struct Node : LoopTask {
    LoopRound* round = nullptr;
    size_t index = 0;
    bool done = false;  // under the round's mutex_
  };
  LoopRound() = default;
  static void runNode(LoopTask& task);
  bool pendingAreBusy(Clock::time_point now) const;  // under mutex_

  Work work_;
  std::function<void()> onDone_;
  std::vector<Node> nodes_;
  std::shared_ptr<LoopRound> self_;  // until the last loop has run it
  Clock::time_point postedAt_{};
  std::mutex mutex_;
  std::condition_variable finished_;
  size_t pending_ = 0;  // under mutex_
};

}  // namespace http::engine
