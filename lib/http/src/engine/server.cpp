#include "http/server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "acceptor.h"
#include "connection.h"
#include "http/duration_text.h"
#include "net/accept.h"
#include "net/errno_text.h"
#include "net/listen.h"
#include "server_control.h"
#include "server_share.h"
#include "stdlog/logger.h"
#include "worker_pool.h"

namespace http {

using engine::Clock;

const net::Error& errServerClosed() {
  static const net::Error closed = net::Error::sentinel("http: Server closed");
  return closed;
}

namespace {

const net::Error& errDeadlineExceeded() {
  static const net::Error exceeded = net::Error::sentinel("context deadline exceeded");
  return exceeded;
}

constexpr int kAcceptBatch = 64;
constexpr auto kMaxAcceptDelay = std::chrono::seconds(1);
constexpr auto kMaxShutdownPause = std::chrono::milliseconds(500);

}  // namespace

struct Server::State {
  ServerSettings settings;
  std::shared_ptr<engine::ServerControl> control = std::make_shared<engine::ServerControl>();
  engine::ServerShares shares;  // one per worker loop

  net::Error engineReady(const net::Listener& listener);
  net::Error serve(net::Listener listener);
  net::Error acceptLoop(const net::Listener& listener);
  net::Error acceptByHand(const net::Listener& listener, int failure);
  size_t closeIdle();
};

Server::Server(ServerSettings settings) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.settings = std::move(settings);
  auto& pool = engine::WorkerPool::instance();
  for (size_t i = 0; i < pool.size(); ++i)
    s.shares.push_back(std::make_unique<engine::ServerShare>(s.settings, *pool.at(i).loop, pool.at(i).context));
  pool.runOnEach([&s](size_t i) { s.shares[i]->attach(); });
}

Server::~Server() {
  engine::ServerControl& c = *state_->control;
  c.beginShutdown();
  c.awaitNoCalls();
  engine::WorkerPool::instance().runOnEach([this](size_t i) {
    engine::ServerShare& share = *state_->shares[i];
    while (share.first) share.first->close();
    share.detach();
  });
}

std::string Server::localAddress() const { return state_->control->localAddress(); }

net::Error Server::listenAndServe() {
  std::shared_ptr<engine::ServerControl> control = state_->control;
  if (!control->enterCall()) return errServerClosed();
  net::Error result;
  if (net::ListenResult listened = net::listenTCP(state_->settings.address); listened.error) {
    result = listened.error;
  } else if (net::Error unready = state_->engineReady(listened.listener)) {
    result = unready;  // the listener closes as it goes
  } else {
    result = state_->serve(std::move(listened.listener));
  }
  control->leaveCall();
  return result;
}

// What serving needs beyond the listener: at least one worker loop and the
// serving thread's wake-up. Without them the server fails as a listen does.
net::Error Server::State::engineReady(const net::Listener& listener) {
  engine::WorkerPool& pool = engine::WorkerPool::instance();
  if (pool.size() == 0) return net::listenCallFailure(listener.attached, pool.failure().call, pool.failure().error);
  if (int err = control->openWake()) return net::listenCallFailure(listener.attached, "eventfd", err);
  return {};
}

net::Error Server::State::serve(net::Listener listener) {
  if (!control->enterServing(listener.localAddress)) return errServerClosed();  // the listener closes as it goes
  net::Error result = acceptLoop(listener);
  // Closed here and only here, whoever stopped the loop.
  net::Error closeError;
  if (::close(listener.fd.release()) != 0)
    closeError = net::Error("close tcp " + listener.localAddress + ": " + net::errnoText(errno));
  control->leaveServing(closeError);
  return result;
}

// The worker loops accept by themselves; this thread steps in only for the
// back-off after a failure (or when the loops cannot watch the listener), so
// that one server keeps one sequence of delays and log lines.
net::Error Server::State::acceptLoop(const net::Listener& listener) {
  engine::Acceptor acceptor(listener.fd.get(), shares, *control);
  for (;;) {
    int failure = 0;
    if (acceptor.watch()) {
      failure = control->awaitReport();
      acceptor.unwatch();  // from here on no loop accepts
      if (failure < 0) return net::acceptFailure(listener.localAddress, -failure);
      if (control->shuttingDown()) return errServerClosed();
      if (net::classifyAcceptError(failure) != net::AcceptErrorKind::kTemporary)
        return net::acceptFailure(listener.localAddress, failure);
    }
    net::Error result = acceptByHand(listener, failure);
    if (result) return result;
  }
}

// Accepts on this thread, starting with the back-off for `failure` (a
// temporary accept error, or 0 for none); returns no error once a connection
// came through, for the loops to take over again.
net::Error Server::State::acceptByHand(const net::Listener& listener, int failure) {
  const size_t nowhere = engine::WorkerPool::instance().size();
  auto place = [this, nowhere](net::UniqueFd fd, const sockaddr_storage& peer) {
    engine::placeConnection(shares, nowhere, std::move(fd), peer);
  };
  std::chrono::milliseconds delay{0};
  for (;;) {
    int waitError = 0;
    if (failure != 0) {
      delay = delay.count() == 0 ? std::chrono::milliseconds(5)
                                 : std::min<std::chrono::milliseconds>(delay * 2, kMaxAcceptDelay);
      stdlog::printf("http: Accept error: %v; retrying in %v",
                     {net::acceptFailure(listener.localAddress, failure).text(), durationText(delay)});
      // Sleeps the delay, or less when shutdown begins meanwhile.
      control->awaitReadable(-1, static_cast<int>(delay.count()), waitError);
      failure = 0;
    }
    if (!control->awaitReadable(listener.fd.get(), -1, waitError)) return errServerClosed();
    if (waitError != 0) return net::acceptFailure(listener.localAddress, waitError);
    const engine::AcceptRun run = engine::acceptPending(listener.fd.get(), kAcceptBatch, place);
    if (run.accepted > 0) delay = std::chrono::milliseconds(0);
    if (run.failure != 0) {
      if (control->shuttingDown()) return errServerClosed();
      if (net::classifyAcceptError(run.failure) != net::AcceptErrorKind::kTemporary)
        return net::acceptFailure(listener.localAddress, run.failure);
      failure = run.failure;
    } else if (run.accepted > 0) {
      return {};
    }
  }
}

size_t Server::State::closeIdle() {
  std::atomic<size_t> busy{0};
  engine::WorkerPool::instance().runOnEach([this, &busy](size_t i) {
    Clock::time_point now = Clock::now();
    for (engine::Connection* c = shares[i]->first; c != nullptr;) {
      engine::Connection* next = c->nextInServer;
      if (c->idle(now)) c->close();
      else busy.fetch_add(1, std::memory_order_relaxed);
      c = next;
    }
  });
  return busy.load();
}

net::Error Server::shutdown(std::chrono::steady_clock::time_point deadline) {
  std::shared_ptr<engine::ServerControl> control = state_->control;
  control->beginShutdown();
  const net::Error closeError = control->awaitNoServing();
  std::minstd_rand random(std::random_device{}());
  std::chrono::nanoseconds pause = std::chrono::milliseconds(1);
  for (;;) {
    if (state_->closeIdle() == 0) return closeError;
    auto jitter = std::chrono::nanoseconds(random() % static_cast<uint64_t>(pause.count() / 10));
    auto wake = Clock::now() + pause + jitter;
    if (deadline <= wake) {
      std::this_thread::sleep_until(deadline);
      return errDeadlineExceeded();
    }
    std::this_thread::sleep_until(wake);
    pause = std::min<std::chrono::nanoseconds>(pause * 2, kMaxShutdownPause);
  }
}

}  // namespace http
