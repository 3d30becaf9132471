#pragma once
// What a server's listen-and-serve calls share with its shutdown, its
// destructor and the loops that accept for it: the shutting-down flag, the
// calls and accepting loops under way, and one eventfd that wakes the serving
// thread when shutdown begins or a loop reports an accept failure. Held by
// shared pointer, so that a call ending as the server is destroyed never
// touches freed memory.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "net/error.h"
#include "net/unique_fd.h"

namespace http::engine {

class ServerControl {
 public:
  ServerControl() = default;
  ServerControl(const ServerControl&) = delete;
  ServerControl& operator=(const ServerControl&) = delete;

  // A listen-and-serve call: enterCall is false once shutdown began.
  bool enterCall();
  void leaveCall();
  void awaitNoCalls();
  // Its accepting loop on a listener: enterServing is false once shutdown
  // began; leaveServing notes the failure to close the listener, if any.
  bool enterServing(const std::string& localAddress);
  void leaveServing(const net::Error& closeError);
  // Waits until no accepting loop runs; the first failure to close a listener.
  net::Error awaitNoServing();
  std::string localAddress();

  // Serving thread, before it serves: makes the wake-up (once); 0 or the errno.
  int openWake();

  // Any thread.
  void beginShutdown();
  bool shuttingDown();
  // Loop threads, as they accept: the same, without the lock.
  bool stopping() const { return stopping_.load(std::memory_order_relaxed); }
  // Loop threads: an accept failure for the serving thread to handle; later
  // ones are dropped until it clears the report.
  void report(int err);

  // Serving thread: waits until shutdown begins (0) or a failure is reported
  // (its errno); a failed wait gives its errno as a negative number.
  int awaitReport();
  void clearReport();
  // Waits until fd is readable (true) or shutdown begins (false); with a
  // timeout in milliseconds (-1: none).
  bool awaitReadable(int fd, int timeoutMs, int& error);
  // Waits until ready() holds (true) or shutdown begins (false). Whoever
  // makes ready() hold calls poke() afterwards.
  bool awaitUnlessShutdown(const std::function<bool()>& ready);
  void poke();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;    // listen-and-serve calls under way
  int serving_ = 0;  // accepting loops under way
  net::Error firstCloseError_;
  std::string localAddress_;
  bool shuttingDown_ = false;          // under mutex_
  std::atomic<bool> stopping_{false};  // the same, for the loops
  int failure_ = 0;                    // under mutex_
  net::UniqueFd wake_;                 // readable once shutdown began or a failure was reported
};

}  // namespace http::engine
