#pragma once
// The worker event loops: a fixed pool shared by every server of the process.
// A loop owns its connections outright; other threads reach it only through
// its queue and eventfd wake-up.
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/handler.h"
#include "http/parser.h"
#include "timer_list.h"

namespace http::engine {

class Connection;
class EventLoop;

// What an epoll event of a loop points at.
struct EventTarget {
  enum class Kind : uint8_t { kWake, kConnection, kListener };
  explicit EventTarget(Kind k) : kind(k) {}
  Kind kind;
};

// What every connection of one server needs, read-only once serving.
struct ServerConfig {
  Handler* handler = nullptr;
  std::chrono::nanoseconds readTimeout{};
  std::chrono::nanoseconds writeTimeout{};
  std::chrono::nanoseconds idleTimeout{};
};

// One server's share of one loop: its deadlines and its connections there.
// Touched only by that loop's thread.
struct ServerLoop {
  const ServerConfig* config = nullptr;
  EventLoop* loop = nullptr;
  TimerList reading, writing, idle, lingering;
  Connection* first = nullptr;  // every connection, for shutdown
  size_t count = 0;
};

// A connection accepted by a server, on its way to a loop.
struct Handoff {
  int fd = -1;
  ServerLoop* server = nullptr;
  sockaddr_storage peer{};
  Clock::time_point acceptedAt{};
};

// The per-answer state a busy connection borrows from its loop.
struct Exchange {
  Response response;
  std::string head;  // the answer's head, or head and a small body read from the file
  bool flat = false;      // head holds the whole answer
  bool withBody = false;  // the body parts go out after the head
};

class EventLoop {
 public:
  explicit EventLoop(size_t index);
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  size_t index() const { return index_; }

  // From any thread.
  void handOff(const Handoff* items, size_t count);
  // Runs fn on the loop's thread and waits for it (never call from a loop thread).
  void runAndWait(const std::function<void()>& fn);
  // The two halves of runAndWait: fn and done must outlive the wait.
  void post(const std::function<void()>* fn, bool* done);
  void awaitDone(const bool* done);
  // Connections this loop holds or has been handed; written by whoever places
  // a connection here and by the loop as they close, read by every placer.
  uint32_t load() const { return load_.load(std::memory_order_relaxed); }
  void addLoad() { load_.fetch_add(1, std::memory_order_relaxed); }
  void dropLoad() { load_.fetch_sub(1, std::memory_order_relaxed); }

  // Loop thread only.
  int epollFd() const { return epoll_; }
  Clock::time_point now() const { return now_; }
  std::string_view dateLine();  // "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
  char* takeBuffer();          // kBufferSize bytes
  void giveBuffer(char* buffer, size_t capacity);
  Exchange* takeExchange();
  void giveExchange(Exchange* exchange);
  std::string& scratch() { return scratch_; }
  RequestHead& head() { return head_; }
  std::string& pathScratch() { return pathScratch_; }
  void defer(Connection* c);  // resumes it after this pass
  void undefer(Connection* c);
  void addServer(ServerLoop* server);
  void removeServer(ServerLoop* server);
  void adopt(const Handoff& h);  // serves a connection placed here (load already counted)

  static constexpr size_t kBufferSize = 8192;

 private:
  struct Item {
    Handoff handoff;
    const std::function<void()>* task = nullptr;
    bool* done = nullptr;
  };

  void run();
  void drainQueue();
  int nextTimeoutMs() const;
  void expireTimers();
  void resumeDeferred();

  size_t index_;
  EventTarget wakeTarget_{EventTarget::Kind::kWake};
  alignas(64) std::atomic<uint32_t> load_{0};
  alignas(64) int epoll_ = -1;
  int wake_ = -1;
  std::mutex mutex_;
  std::condition_variable doneCv_;
  std::vector<Item> queue_, taken_;
  bool wakePending_ = false;

  Clock::time_point now_{};
  std::time_t dateSecond_ = 0;
  char date_[64] = {};
  size_t dateLength_ = 0;
  std::vector<char*> buffers_;
  std::vector<std::unique_ptr<Exchange>> exchanges_;
  std::vector<ServerLoop*> servers_;
  std::vector<Connection*> deferred_, resuming_;
  std::string scratch_, pathScratch_;
  RequestHead head_;
  std::thread thread_;
};

// The process-wide pool, one loop per CPU the process may run on, made on first use.
class WorkerPool {
 public:
  static WorkerPool& instance();
  size_t size() const { return loops_.size(); }
  EventLoop& at(size_t i) { return *loops_[i]; }
  // Runs fn(i) on every loop i, all at the same time, and waits for them all
  // (never call from a loop thread).
  void runOnEach(const std::function<void(size_t)>& fn);
  // The loop for a new connection: `here` (may be null) unless another loop
  // holds fewer, so that long-lived connections spread evenly; counted there.
  EventLoop& pick(EventLoop* here);

 private:
  WorkerPool();
  std::vector<std::unique_ptr<EventLoop>> loops_;
};

}  // namespace http::engine
