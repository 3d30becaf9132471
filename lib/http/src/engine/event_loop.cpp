#include "event_loop.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace http::engine {
namespace {

// Events taken per pass. A pass answers its requests only once it has read
// them all (holding a pooled read buffer each meanwhile), so a batch about
// the size of that pool lets one file status serve the whole batch, while a
// busy loop still waits for events once per few dozen requests.
constexpr int kMaxEvents = 32;
// Targets resumed after a pass: those of its batch, and any whose turn ended.
constexpr size_t kDeferredRoom = 256;

void blockSigpipe() {
  // Writes to a vanished client must cost that connection only.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

std::unique_ptr<EventLoop> EventLoop::start(size_t index, CallFailure& failure) {
  net::UniqueFd epoll(epoll_create1(EPOLL_CLOEXEC));
  if (!epoll) {
    failure = {"epoll_create1", errno};
    return nullptr;
  }
  net::UniqueFd wake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake) {
    failure = {"eventfd", errno};
    return nullptr;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  if (epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &ev) != 0) {
    failure = {"epoll_ctl", errno};
    return nullptr;
  }
  std::unique_ptr<EventLoop> loop(new EventLoop(index, std::move(epoll), std::move(wake)));
  try {
    loop->thread_ = std::thread([raw = loop.get()] { raw->run(); });
  } catch (const std::system_error& e) {
    failure = {"pthread_create", e.code().value()};
    return nullptr;
  }
  loop->thread_.detach();  // serves as long as the process lives
  return loop;
}

EventLoop::EventLoop(size_t index, net::UniqueFd epoll, net::UniqueFd wake)
    : index_(index), epoll_(std::move(epoll)), wake_(std::move(wake)) {
  // A turn may end on time in the middle of any warm request: deferring it
  // must not be the moment the lists first get their storage (they swap, so
  // both need it). More deferred targets than a pass has events are rare.
  deferred_.reserve(kDeferredRoom);
  resuming_.reserve(kDeferredRoom);
}

void EventLoop::post(LoopTask& task) {
  task.next = nullptr;
  bool wake;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (queueTail_) queueTail_->next = &task;
    else queueHead_ = &task;
    queueTail_ = &task;
    wake = !wakePending_;
    wakePending_ = true;
  }
  if (wake) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }
}

void EventLoop::startCall(Call& call, const std::function<void()>& fn) {
  call.fn = &fn;
  call.loop = this;
  call.done = false;
  call.run = [](LoopTask& t) {
    Call& c = static_cast<Call&>(t);
    (*c.fn)();
    std::lock_guard<std::mutex> guard(c.loop->mutex_);
    c.done = true;  // from here on the waiter may return and end the call
    c.loop->callDone_.notify_all();
  };
  post(call);
}

void EventLoop::awaitCall(Call& call) {
  std::unique_lock<std::mutex> lock(mutex_);
  callDone_.wait(lock, [&] { return call.done; });
}

void EventLoop::run() {
  blockSigpipe();
  epoll_event events[kMaxEvents];
  for (;;) {
    passBegan_.store(kWaiting, std::memory_order_relaxed);
    int n = epoll_wait(epoll_.get(), events, kMaxEvents, deferred_.empty() ? nextTimeoutMs() : 0);
    now_ = Clock::now();
    ++passes_;
    passBegan_.store(now_.time_since_epoch().count(), std::memory_order_relaxed);
    bool woken = false;
    for (int i = 0; i < n; ++i) {
      if (auto* target = static_cast<EventTarget*>(events[i].data.ptr)) target->onEvent(events[i].events);
      else woken = true;
    }
    // After the batch: a posted task may close targets that have events
    // further on in it.
    if (woken) drainQueue();
    expireTimers();
    resumeDeferred();
  }
}

std::optional<Clock::time_point> EventLoop::passBegan() const {
  const Clock::rep began = passBegan_.load(std::memory_order_relaxed);
  if (began == kWaiting) return std::nullopt;
  return Clock::time_point(Clock::duration(began));
}

void EventLoop::defer(EventTarget& target) {
  if (target.deferred) return;
  target.deferred = true;
  deferred_.push_back(&target);
}

void EventLoop::undefer(EventTarget& target) {
  std::erase(deferred_, &target);
  std::replace(resuming_.begin(), resuming_.end(), &target, static_cast<EventTarget*>(nullptr));
  target.deferred = false;
}

void EventLoop::resumeDeferred() {
  resuming_.swap(deferred_);
  // A target closed meanwhile has blanked its entry.
  for (size_t i = 0; i < resuming_.size(); ++i) {
    EventTarget* target = resuming_[i];
    resuming_[i] = nullptr;
    if (!target) continue;
    target->deferred = false;
    target->onEvent(0);
  }
  resuming_.clear();
}

void EventLoop::drainQueue() {
  uint64_t count;
  [[maybe_unused]] ssize_t r = ::read(wake_.get(), &count, sizeof count);
  LoopTask* task;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    wakePending_ = false;
    task = queueHead_;
    queueHead_ = queueTail_ = nullptr;
  }
  while (task) {
    // The node may be gone once it ran (a call's waiter returns).
    LoopTask* next = task->next;
    task->run(*task);
    task = next;
  }
}

int EventLoop::nextTimeoutMs() const {
  Clock::time_point earliest = Clock::time_point::max();
  for (const TimerList* list : timers_)
    if (list->front() && list->front()->deadline < earliest) earliest = list->front()->deadline;
  if (earliest == Clock::time_point::max()) return -1;
  auto wait = earliest - Clock::now();
  if (wait <= Clock::duration::zero()) return 0;
  // Round up so that a wake-up never comes before the deadline.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  return static_cast<int>(std::min<int64_t>(ms, 60 * 60 * 1000));
}

void EventLoop::expireTimers() {
  for (TimerList* list : timers_) list->expire(now_);
}

void EventLoop::addTimers(TimerList& list) { timers_.push_back(&list); }

void EventLoop::removeTimers(TimerList& list) { std::erase(timers_, &list); }

}  // namespace http::engine
