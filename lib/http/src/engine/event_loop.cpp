#include "event_loop.h"

#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <new>

#include "acceptor.h"
#include "connection.h"
#include "http/http_date.h"

namespace http::engine {
namespace {

constexpr int kMaxEvents = 256;
constexpr size_t kPooledBuffers = 256;
constexpr size_t kPooledExchanges = 256;
constexpr size_t kMaxKeptExchangeBytes = 64 * 1024;

void formatDate(char* out, size_t& length, std::time_t when) {
  const HttpDate date(when);
  std::string_view parts[] = {"Date: ", date.view(), "\r\n"};
  char* p = out;
  for (std::string_view part : parts) p = std::copy(part.begin(), part.end(), p);
  length = static_cast<size_t>(p - out);
}

void blockSigpipe() {
  // Writes to a vanished client must cost that connection only.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

EventLoop::EventLoop(size_t index) : index_(index) {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epoll_ < 0 || wake_ < 0) std::abort();  // the process cannot serve at all
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &wakeTarget_;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
  thread_ = std::thread([this] { run(); });
  thread_.detach();  // lives as long as the process
}

void EventLoop::handOff(const Handoff* items, size_t count) {
  bool wake;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    for (size_t i = 0; i < count; ++i) queue_.push_back(Item{items[i], nullptr, nullptr});
    wake = !wakePending_;
    wakePending_ = true;
  }
  if (wake) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  }
}

void EventLoop::runAndWait(const std::function<void()>& fn) {
  bool done = false;
  post(&fn, &done);
  awaitDone(&done);
}

void EventLoop::post(const std::function<void()>* fn, bool* done) {
  std::lock_guard<std::mutex> guard(mutex_);
  queue_.push_back(Item{{}, fn, done});
  if (!wakePending_) {
    wakePending_ = true;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  }
}

void EventLoop::awaitDone(const bool* done) {
  std::unique_lock<std::mutex> lock(mutex_);
  doneCv_.wait(lock, [&] { return *done; });
}

void EventLoop::run() {
  blockSigpipe();
  epoll_event events[kMaxEvents];
  for (;;) {
    int n = epoll_wait(epoll_, events, kMaxEvents, deferred_.empty() ? nextTimeoutMs() : 0);
    now_ = Clock::now();
    bool woken = false;
    for (int i = 0; i < n; ++i) {
      auto* target = static_cast<EventTarget*>(events[i].data.ptr);
      switch (target->kind) {
        case EventTarget::Kind::kConnection:
          static_cast<Connection*>(target)->onEvent(events[i].events);
          break;
        case EventTarget::Kind::kListener:
          static_cast<ListenWatch*>(target)->onReady();
          break;
        case EventTarget::Kind::kWake:
          woken = true;
          break;
      }
    }
    // After the batch: a queued task may close connections that have events
    // further on in it.
    if (woken) drainQueue();
    expireTimers();
    resumeDeferred();
  }
}

void EventLoop::defer(Connection* c) {
  if (c->deferred) return;
  c->deferred = true;
  deferred_.push_back(c);
}

void EventLoop::undefer(Connection* c) {
  std::erase(deferred_, c);
  std::replace(resuming_.begin(), resuming_.end(), c, static_cast<Connection*>(nullptr));
}

void EventLoop::resumeDeferred() {
  resuming_.swap(deferred_);
  // A connection closed meanwhile has blanked its entry.
  for (size_t i = 0; i < resuming_.size(); ++i) {
    Connection* c = resuming_[i];
    resuming_[i] = nullptr;
    if (c) c->resume();
  }
  resuming_.clear();
}

void EventLoop::drainQueue() {
  uint64_t count;
  [[maybe_unused]] ssize_t r = ::read(wake_, &count, sizeof count);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    wakePending_ = false;
    taken_.swap(queue_);
  }
  for (Item& item : taken_) {
    if (!item.task) {
      adopt(item.handoff);
      continue;
    }
    (*item.task)();
    std::lock_guard<std::mutex> guard(mutex_);
    *item.done = true;
    doneCv_.notify_all();
  }
  taken_.clear();
}

void EventLoop::adopt(const Handoff& h) {
  Connection* c = nullptr;
  try {
    c = new Connection(*h.server, h);
  } catch (const std::bad_alloc&) {
    ::close(h.fd);
    dropLoad();
    return;
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = c;
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, h.fd, &ev) != 0) c->close();
}

int EventLoop::nextTimeoutMs() const {
  Clock::time_point earliest = Clock::time_point::max();
  for (const ServerLoop* s : servers_) {
    for (const TimerList* list : {&s->reading, &s->writing, &s->idle, &s->lingering}) {
      if (list->front() && list->front()->deadline < earliest) earliest = list->front()->deadline;
    }
  }
  if (earliest == Clock::time_point::max()) return -1;
  auto wait = earliest - Clock::now();
  if (wait <= Clock::duration::zero()) return 0;
  // Round up so that a wake-up never comes before the deadline.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  return static_cast<int>(std::min<int64_t>(ms, 60 * 60 * 1000));
}

void EventLoop::expireTimers() {
  for (size_t i = 0; i < servers_.size(); ++i) {
    ServerLoop* s = servers_[i];
    for (TimerList* list : {&s->reading, &s->writing, &s->idle, &s->lingering}) {
      while (TimerNode* node = list->front()) {
        if (node->deadline > now_) break;
        list->remove(*node);
        static_cast<Connection*>(node->owner)->onDeadline();
      }
    }
  }
}

std::string_view EventLoop::dateLine() {
  std::time_t second = std::time(nullptr);
  if (second != dateSecond_) {
    formatDate(date_, dateLength_, second);
    dateSecond_ = second;
  }
  return {date_, dateLength_};
}

char* EventLoop::takeBuffer() {
  if (buffers_.empty()) return static_cast<char*>(std::malloc(kBufferSize));
  char* b = buffers_.back();
  buffers_.pop_back();
  return b;
}

void EventLoop::giveBuffer(char* buffer, size_t capacity) {
  if (capacity == kBufferSize && buffers_.size() < kPooledBuffers) buffers_.push_back(buffer);
  else std::free(buffer);
}

Exchange* EventLoop::takeExchange() {
  if (exchanges_.empty()) return new Exchange;
  Exchange* e = exchanges_.back().release();
  exchanges_.pop_back();
  return e;
}

void EventLoop::giveExchange(Exchange* exchange) {
  uint64_t stored = 0;
  for (const BodyPart& p : exchange->response.body()) stored += p.fromFile ? 0 : p.length;
  exchange->response.reset();  // closes the attached file now
  if (exchanges_.size() < kPooledExchanges && exchange->head.capacity() <= kMaxKeptExchangeBytes &&
      stored <= kMaxKeptExchangeBytes) {
    exchanges_.emplace_back(exchange);
  } else {
    delete exchange;  // an answer that grew large gives its memory back
  }
}

void EventLoop::addServer(ServerLoop* server) { servers_.push_back(server); }

void EventLoop::removeServer(ServerLoop* server) {
  std::erase(servers_, server);
}

WorkerPool& WorkerPool::instance() {
  // Made once and never destroyed: its threads serve until the process ends.
  static WorkerPool* pool = new WorkerPool;
  return *pool;
}

WorkerPool::WorkerPool() {
  cpu_set_t set;
  CPU_ZERO(&set);
  size_t n = 1;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) n = static_cast<size_t>(CPU_COUNT(&set));
  for (size_t i = 0; i < n; ++i) loops_.push_back(std::make_unique<EventLoop>(i));
}

void WorkerPool::runOnEach(const std::function<void(size_t)>& fn) {
  std::vector<std::function<void()>> tasks;
  tasks.reserve(loops_.size());
  for (size_t i = 0; i < loops_.size(); ++i) tasks.emplace_back([&fn, i] { fn(i); });
  std::unique_ptr<bool[]> done(new bool[loops_.size()]());
  for (size_t i = 0; i < loops_.size(); ++i) loops_[i]->post(&tasks[i], &done[i]);
  for (size_t i = 0; i < loops_.size(); ++i) loops_[i]->awaitDone(&done[i]);
}

EventLoop& WorkerPool::pick(EventLoop* here) {
  EventLoop* best = here;
  uint32_t fewest = here ? here->load() : UINT32_MAX;
  for (auto& loop : loops_) {
    uint32_t load = loop->load();
    if (load < fewest) {
      best = loop.get();
      fewest = load;
    }
  }
  best->addLoad();
  return *best;
}

}  // namespace http::engine
