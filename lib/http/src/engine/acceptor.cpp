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
  uint64_t connections = 0;
  const size_t target = pool.pick(here, connections);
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
  pool.keepReserve(connections);
}

void ListenWatch::onEvent(uint32_t) {
  if (!watching) return;  // stopped earlier in this batch of events
  if (acceptor->control().stopping()) {
    // The serving thread is on its way to stop every loop's watching.
    stopWatching();
    return;
  }
  const size_t here = share->loop.index();
  auto acceptOne = [this, here] {
    return acceptPending(acceptor->listenFd(), kAcceptsPerWake,
                         [this, here](net::UniqueFd fd, const sockaddr_storage& peer) {
                           placeConnection(acceptor->shares(), here, std::move(fd), peer);
                         });
  };
  AcceptRun run = acceptOne();
  if (run.failure == EMFILE || run.failure == ENFILE) {
    // Out of descriptors while keep-alive connections sit idle, or files are
    // kept open between requests: they go first, this loop's at once and the
    // others' as soon as their loops get to it, and the new client is taken
    // without a back-off.
    WorkerPool& pool = WorkerPool::instance();
    pool.descriptorsExhausted();
    LoopContext& context = share->context;
    const size_t freed = context.files().dropAll() + context.giveUpIdle(pool.reclaimShare());
    if (freed > 0) run = acceptOne();
  }
  if (run.failure != 0) {
    stopWatching();  // a level-triggered listener would wake this loop without end
    acceptor->control().report(run.failure);
  }
}

bool ListenWatch::startWatching() {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLEXCLUSIVE;
  ev.data.ptr = static_cast<EventTarget*>(this);
  watching = epoll_ctl(share->loop.epollFd(), EPOLL_CTL_ADD, acceptor->listenFd(), &ev) == 0;
  return watching;
}

void ListenWatch::stopWatching() {
  if (!watching) return;
  epoll_ctl(share->loop.epollFd(), EPOLL_CTL_DEL, acceptor->listenFd(), nullptr);
  watching = false;
}

Acceptor::Acceptor(net::UniqueFd listener, const ServerShares& shares, std::shared_ptr<ServerControl> control)
    : fd_(std::move(listener)),
      shares_(shares),
      control_(std::move(control)),
      watches_(std::make_unique<ListenWatch[]>(shares.size())) {
  for (size_t i = 0; i < shares_.size(); ++i) {
    watches_[i].acceptor = this;
    watches_[i].share = shares_[i].get();
  }
}

// The round holds this acceptor, and with it the descriptor, until every loop
// has run the step; the serving thread hears of it through the control.
std::shared_ptr<LoopRound> Acceptor::postToEach(void (*step)(ListenWatch&, Acceptor&)) {
  return LoopRound::post([self = shared_from_this(), step](size_t i) { step(self->watches_[i], *self); },
                         [control = control_] { control->poke(); });
}

bool Acceptor::watch() {
  refused_.store(false);
  const auto round = postToEach([](ListenWatch& w, Acceptor& a) {
    if (!w.startWatching()) a.refused_.store(true);
  });
  if (!control_->awaitUnlessShutdown([&round] { return round->done(); })) return false;
  if (!refused_.load()) return true;
  unwatch();
  return false;
}

bool Acceptor::unwatch() {
  const auto round = postToEach([](ListenWatch& w, Acceptor&) { w.stopWatching(); });
  if (!control_->awaitUnlessShutdown([&round] { return round->done(); })) return false;
  // Every loop has stopped: nobody reports any more.
  control_->clearReport();
  return true;
}

int Acceptor::close() {
  // Shutting a listening socket for reading ends its listening there and
  // then, as closing it would (pending connections are reset, new ones
  // refused), while its number stays taken.
  const int err = ::shutdown(fd_.get(), SHUT_RD) == 0 ? 0 : errno;
  postToEach([](ListenWatch& w, Acceptor&) { w.stopWatching(); });
  return err;
}

}  // namespace http::engine
