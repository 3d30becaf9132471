#pragma once
// One listener served by the worker loops themselves: every loop watches it
// with EPOLLEXCLUSIVE, so that a new connection wakes one waiting loop, which
// takes it and (unless it already holds more than its share) serves it, with
// no other thread in between. A failure other than a connection that died
// before it was taken stops that loop's watching and is reported to the
// thread that serves the listener, which then runs the back-off.
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "event_loop.h"

namespace http::engine {

class Acceptor;

// The listener as one loop watches it. Touched only by that loop's thread
// once it watches.
struct ListenWatch : EventTarget {
  ListenWatch() : EventTarget(Kind::kListener) {}
  void onReady();  // loop thread: accepts what is pending
  void stopWatching();

  Acceptor* acceptor = nullptr;
  ServerLoop* server = nullptr;  // the server's share of this loop
  bool watching = false;
};

class Acceptor {
 public:
  // servers[i] is the server's share of the pool's loop i.
  Acceptor(int listenFd, const std::vector<ServerLoop*>& servers, const std::atomic<bool>& stopping);
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // Serving thread only. watch: every loop starts watching; false (and none
  // watches) when a loop cannot. unwatch: once it returns, no loop accepts.
  bool watch();
  void unwatch();
  // Waits until a loop reports a failure (its errno) or wake becomes readable
  // (0); a failed wait returns its errno as a negative number.
  int awaitFailure(int wake);

  // Loop threads.
  int listenFd() const { return fd_; }
  bool stopping() const { return stopping_.load(std::memory_order_relaxed); }
  void report(int err);
  // Gives an accepted connection to the loop that holds the fewest, preferring `here`.
  void place(EventLoop& here, int fd, const sockaddr_storage& peer);

 private:
  int fd_;
  const std::atomic<bool>& stopping_;
  std::vector<ServerLoop*> servers_;
  std::unique_ptr<ListenWatch[]> watches_;
  std::mutex mutex_;
  int failure_ = 0;  // the first failure reported since the loops began watching
  int reported_ = -1;  // eventfd, readable once a failure is reported
};

}  // namespace http::engine
