#pragma once
// The process-wide pool of worker loops, shared by every server: one loop per
// CPU the process may run on, as far as descriptors allow, each with the HTTP
// engine's context for it. Made on first use, never destroyed.
#include <cstddef>
#include <functional>
#include <memory>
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
  // (never call from a loop thread).
  void runOnEach(const std::function<void(size_t)>& fn);

  // The worker for a new connection: `here` (an index, or size() for none)
  // unless another holds fewer, so that long-lived connections spread evenly;
  // counted there.
  size_t pick(size_t here);

 private:
  WorkerPool();
  std::vector<std::unique_ptr<Worker>> workers_;
  CallFailure failure_;
};

}  // namespace http::engine
