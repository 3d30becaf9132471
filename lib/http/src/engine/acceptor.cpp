#include "acceptor.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "connection.h"
#include "net/accept.h"

namespace http::engine {
namespace {

// One connection per wake-up: a loop that takes a whole burst would keep it
// to itself or pass it on; the listener stays ready for the next wait.
constexpr int kAcceptsPerWake = 1;

}  // namespace

void ListenWatch::onReady() {
  if (!watching) return;  // stopped earlier in this batch of events
  if (acceptor->stopping()) {
    // The serving thread is on its way to stop every loop's watching.
    stopWatching();
    return;
  }
  for (int i = 0; i < kAcceptsPerWake; ++i) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int fd = ::accept4(acceptor->listenFd(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      acceptor->place(*server->loop, fd, peer);
      continue;
    }
    int err = errno;
    switch (net::classifyAcceptError(err)) {
      case net::AcceptErrorKind::kWouldBlock:
        return;
      case net::AcceptErrorKind::kSkip:
        continue;  // the client gave up before we took it
      default:
        stopWatching();  // a level-triggered listener would wake this loop without end
        acceptor->report(err);
        return;
    }
  }
}

void ListenWatch::stopWatching() {
  if (!watching) return;
  epoll_ctl(server->loop->epollFd(), EPOLL_CTL_DEL, acceptor->listenFd(), nullptr);
  watching = false;
}

Acceptor::Acceptor(int listenFd, const std::vector<ServerLoop*>& servers, const std::atomic<bool>& stopping)
    : fd_(listenFd),
      stopping_(stopping),
      servers_(servers),
      watches_(std::make_unique<ListenWatch[]>(servers.size())),
      reported_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  for (size_t i = 0; i < servers_.size(); ++i) {
    watches_[i].acceptor = this;
    watches_[i].server = servers_[i];
  }
}

Acceptor::~Acceptor() {
  unwatch();
  if (reported_ >= 0) ::close(reported_);
}

bool Acceptor::watch() {
  if (reported_ < 0) return false;
  std::atomic<bool> all{true};
  WorkerPool::instance().runOnEach([this, &all](size_t i) {
    ListenWatch* w = &watches_[i];
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.ptr = w;
    w->watching = epoll_ctl(w->server->loop->epollFd(), EPOLL_CTL_ADD, fd_, &ev) == 0;
    if (!w->watching) all.store(false);
  });
  if (!all.load()) unwatch();
  return all.load();
}

void Acceptor::unwatch() {
  WorkerPool::instance().runOnEach([this](size_t i) { watches_[i].stopWatching(); });
  // Every loop has stopped: nobody reports any more.
  std::lock_guard<std::mutex> guard(mutex_);
  failure_ = 0;
  uint64_t count;
  [[maybe_unused]] ssize_t n = ::read(reported_, &count, sizeof count);
}

int Acceptor::awaitFailure(int wake) {
  pollfd fds[2] = {{wake, POLLIN, 0}, {reported_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (fds[0].revents) return 0;
    std::lock_guard<std::mutex> guard(mutex_);
    if (failure_ != 0) return failure_;
  }
}

void Acceptor::report(int err) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (failure_ != 0) return;  // the serving thread handles one failure at a time
  failure_ = err;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(reported_, &one, sizeof one);
}

void Acceptor::place(EventLoop& here, int fd, const sockaddr_storage& peer) {
  EventLoop& target = WorkerPool::instance().pick(&here);
  Handoff h;
  h.fd = fd;
  h.server = servers_[target.index()];
  h.peer = peer;
  h.acceptedAt = Clock::now();
  if (&target == &here) target.adopt(h);
  else target.handOff(&h, 1);
}

}  // namespace http::engine
