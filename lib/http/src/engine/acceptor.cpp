#include "acceptor.h"

#include <sys/epoll.h>

#include <atomic>
#include <new>

#include "connection.h"
#include "worker_pool.h"

namespace http::engine {
namespace {

// One connection per wake-up: a loop that takes a whole burst would keep it
// to itself or pass it on; the listener stays ready for the next wait.
constexpr int kAcceptsPerWake = 1;

}  // namespace

void placeConnection(const ServerShares& shares, size_t here, net::UniqueFd fd, const sockaddr_storage& peer) {
  WorkerPool& pool = WorkerPool::instance();
  const size_t target = pool.pick(here);
  ServerShare& share = *shares[target];
  Connection* c = nullptr;
  try {
    c = new Connection(share, std::move(fd), peer, Clock::now());
  } catch (const std::bad_alloc&) {
    share.context.dropLoad();  // the descriptor closes as fd goes
    return;
  }
  if (target == here) c->attach();
  else share.loop.post(*c);
}

void ListenWatch::onEvent(uint32_t) {
  if (!watching) return;  // stopped earlier in this batch of events
  if (acceptor->control().stopping()) {
    // The serving thread is on its way to stop every loop's watching.
    stopWatching();
    return;
  }
  const size_t here = share->loop.index();
  const AcceptRun run = acceptPending(acceptor->listenFd(), kAcceptsPerWake,
                                      [this, here](net::UniqueFd fd, const sockaddr_storage& peer) {
                                        placeConnection(acceptor->shares(), here, std::move(fd), peer);
                                      });
  if (run.failure != 0) {
    stopWatching();  // a level-triggered listener would wake this loop without end
    acceptor->control().report(run.failure);
  }
}

void ListenWatch::stopWatching() {
  if (!watching) return;
  epoll_ctl(share->loop.epollFd(), EPOLL_CTL_DEL, acceptor->listenFd(), nullptr);
  watching = false;
}

Acceptor::Acceptor(int listenFd, const ServerShares& shares, ServerControl& control)
    : fd_(listenFd), shares_(shares), control_(control), watches_(std::make_unique<ListenWatch[]>(shares.size())) {
  for (size_t i = 0; i < shares_.size(); ++i) {
    watches_[i].acceptor = this;
    watches_[i].share = shares_[i].get();
  }
}

Acceptor::~Acceptor() { unwatch(); }

bool Acceptor::watch() {
  std::atomic<bool> all{true};
  WorkerPool::instance().runOnEach([this, &all](size_t i) {
    ListenWatch* w = &watches_[i];
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.ptr = static_cast<EventTarget*>(w);
    w->watching = epoll_ctl(w->share->loop.epollFd(), EPOLL_CTL_ADD, fd_, &ev) == 0;
    if (!w->watching) all.store(false);
  });
  if (!all.load()) unwatch();
  return all.load();
}

void Acceptor::unwatch() {
  WorkerPool::instance().runOnEach([this](size_t i) { watches_[i].stopWatching(); });
  // Every loop has stopped: nobody reports any more.
  control_.clearReport();
}

}  // namespace http::engine
