#include "task/signal_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace task {
namespace {

// Per signal number, the pipe the handler writes to.
std::atomic<int> relayFd[NSIG];

void relay(int signo) {
  int saved = errno;
  int fd = relayFd[signo].load(std::memory_order_relaxed);
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(signo);
    // Non-blocking: when the pipe is full, the signal is dropped.
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

SignalChannel::SignalChannel() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();  // no descriptors at start-up: nothing can work
  readFd_ = fds[0];
  writeFd_ = fds[1];
  ::fcntl(writeFd_, F_SETFL, O_NONBLOCK);
}

SignalChannel::~SignalChannel() {
  ::close(readFd_);
  ::close(writeFd_);
}

void SignalChannel::notify(int signo) {
  relayFd[signo].store(writeFd_, std::memory_order_relaxed);
  struct sigaction sa {};
  sa.sa_handler = relay;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(signo, &sa, nullptr);
}

int SignalChannel::receive() {
  unsigned char b = 0;
  for (;;) {
    // Wait in poll, not in read: the thread sanitizer's run time hands a
    // signal to its handler at once only while the thread sits in a call it
    // knows to block (poll is one, read is not); otherwise the handler is
    // put off until the thread's next such call, which here never comes.
    pollfd p{readFd_, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) std::abort();
    ssize_t n = ::read(readFd_, &b, 1);
    if (n == 1) return b;
    if (n < 0 && errno == EINTR) continue;
    std::abort();  // the pipe is ours alone; anything else is a broken process
  }
}

}  // namespace task
