/*
 * Keeps the server's shared control state under one mutex. The call and serving counters are
 * watched by waiters through a single condition variable. An eventfd turns readable when shutdown
 * begins or a loop reports an accept failure. Shutdown writes the eventfd and never drains it, so
 * every later poll on it returns at once. A report's write is drained by clearReport, unless
 * shutdown has begun.
 */
#include "server_control.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace http::engine {
namespace {

// Adds one to the eventfd counter, which makes it readable; a failed write is ignored.
void signal(int fd) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

// Reads the eventfd counter back to zero; with nothing written, the nonblocking read fails, and
// that failure is ignored.
void drain(int fd) {
  uint64_t count;
  [[maybe_unused]] ssize_t n = ::read(fd, &count, sizeof count);
}

}  // namespace

bool ServerControl::enterCall() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (shuttingDown_) return false;
  ++calls_;
  return true;
}

void ServerControl::leaveCall() {
  std::lock_guard<std::mutex> guard(mutex_);
  --calls_;
  changed_.notify_all();
}

void ServerControl::awaitNoCalls() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return calls_ == 0; });
}

bool ServerControl::enterServing(const std::string& localAddress) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (shuttingDown_) return false;
  ++serving_;
  localAddress_ = localAddress;
  return true;
}

void ServerControl::leaveServing(const net::Error& closeError) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (closeError && !firstCloseError_) firstCloseError_ = closeError;
  --serving_;
  changed_.notify_all();
}

net::Error ServerControl::awaitNoServing() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return serving_ == 0; });
  return firstCloseError_;
}

std::string ServerControl::localAddress() {
  std::lock_guard<std::mutex> guard(mutex_);
  return localAddress_;
}

int ServerControl::openWake() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (wake_) return 0;
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return errno;
  wake_.reset(fd);
  // A shutdown that began before the wake-up existed could not signal it, so the signal is made
  // here and the eventfd stays readable.
  if (shuttingDown_) signal(wake_.get());
  return 0;
}

void ServerControl::beginShutdown() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (shuttingDown_) return;
  shuttingDown_ = true;
  stopping_.store(true, std::memory_order_relaxed);
  if (wake_) signal(wake_.get());  // stays readable from now on
  changed_.notify_all();
}

bool ServerControl::shuttingDown() {
  std::lock_guard<std::mutex> guard(mutex_);
  return shuttingDown_;
}

void ServerControl::report(int err) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (failure_ != 0 || shuttingDown_) return;  // the serving thread handles one failure at a time
  failure_ = err;
  signal(wake_.get());
}

void ServerControl::clearReport() {
  std::lock_guard<std::mutex> guard(mutex_);
  failure_ = 0;
  // Under the lock, shutdown cannot slip in between: its signal is never lost.
  if (!shuttingDown_) drain(wake_.get());
}

int ServerControl::awaitReport() {
  pollfd p{wake_.get(), POLLIN, 0};
  for (;;) {
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    // The flags are read under the lock after poll returns, so they show what made the eventfd
    // readable.
    std::lock_guard<std::mutex> guard(mutex_);
    if (shuttingDown_) return 0;
    if (failure_ != 0) return failure_;
  }
}

bool ServerControl::awaitReadable(int fd, int timeoutMs, int& error) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  error = 0;
  // A negative fd (no listener to watch) is skipped by poll.
  if (::poll(fds, 2, timeoutMs) < 0 && errno != EINTR) error = errno;
  // Returns false once shutdown began, even if fd also became readable. An interrupted poll
  // returns at once with error left at 0.
  return !shuttingDown();
}

bool ServerControl::awaitUnlessShutdown(const std::function<bool()>& ready) {
  std::unique_lock<std::mutex> lock(mutex_);
  // ready() runs with mutex_ held, on every wake-up, so it must not call back into this object.
  changed_.wait(lock, [&] { return shuttingDown_ || ready(); });
  return !shuttingDown_;
}

void ServerControl::poke() {
  // Under the lock, so that a waiter between its test and its sleep cannot miss it.
  std::lock_guard<std::mutex> guard(mutex_);
  changed_.notify_all();
}

}  // namespace http::engine
