#pragma once
// An epoll event loop on a thread of its own. It knows nothing of HTTP: it
// hands each event to the target registered with it, runs work that other
// threads post to it (woken by an eventfd), resumes targets that yielded after
// the current pass, and expires the deadline lists registered with it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "net/unique_fd.h"
#include "timer_list.h"

namespace http::engine {

// What an epoll event of a loop points at.
class EventTarget {
 public:
  // events: the epoll event bits; 0 when the target is resumed after a deferral.
  virtual void onEvent(uint32_t events) = 0;

  bool deferred = false;  // in its loop's list of targets to resume

 protected:
  ~EventTarget() = default;
};

// Work posted to a loop from another thread. The poster owns the node; the
// loop calls run on its own thread, in the order the nodes were posted.
struct LoopTask {
  void (*run)(LoopTask&) = nullptr;
  LoopTask* next = nullptr;
};

// A failed system call: its name and errno.
struct CallFailure {
  const char* call = nullptr;
  int error = 0;
};

class EventLoop {
 public:
  // A loop with its thread started, or null with failure set (no descriptor
  // to spare, no thread).
  static std::unique_ptr<EventLoop> start(size_t index, CallFailure& failure);
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  size_t index() const { return index_; }

  // Any thread but the loop's own.
  void post(LoopTask& task);

  // A function run on the loop's thread for a caller that waits for it, in
  // two halves, so that a caller can start one on every loop before it waits
  // for any.
  struct Call : LoopTask {
    const std::function<void()>* fn = nullptr;
    EventLoop* loop = nullptr;
    bool done = false;
  };
  void startCall(Call& call, const std::function<void()>& fn);
  void awaitCall(Call& call);

  // Any thread: when the pass the loop is in (its batch of events, posted
  // work, deadlines and resumed targets) began, or none while it waits for
  // events. Tells a loop deep in expensive answers from one that is only
  // waiting to be scheduled.
  std::optional<Clock::time_point> passBegan() const;

  // Loop thread only.
  int epollFd() const { return epoll_.get(); }
  Clock::time_point now() const { return now_; }  // read once per pass
  uint64_t passes() const { return passes_; }     // the count of passes begun
  void defer(EventTarget& target);  // resumed after this pass, for fairness
  void undefer(EventTarget& target);
  void addTimers(TimerList& list);
  void removeTimers(TimerList& list);

 private:
  EventLoop(size_t index, net::UniqueFd epoll, net::UniqueFd wake);
  void run();
  void drainQueue();
  int nextTimeoutMs() const;
  void expireTimers();
  void resumeDeferred();

  size_t index_;
  net::UniqueFd epoll_;
  net::UniqueFd wake_;  // eventfd; its epoll events carry a null target
  std::mutex mutex_;
  std::condition_variable callDone_;
  LoopTask* queueHead_ = nullptr;  // under mutex_
  LoopTask* queueTail_ = nullptr;
  bool wakePending_ = false;

  Clock::time_point now_{};
  uint64_t passes_ = 0;
  static constexpr Clock::rep kWaiting = 0;
  std::atomic<Clock::rep> passBegan_{kWaiting};  // now_ of the pass under way, as a count
  std::vector<TimerList*> timers_;
  std::vector<EventTarget*> deferred_, resuming_;
  std::thread thread_;
};

}  // namespace http::engine
