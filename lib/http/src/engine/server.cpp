#include "http/server.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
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
// How long past its deadline shutdown waits, at most, for a loop to close its
// idle connections unless the loop is busy (deep in a pass of expensive
// answers; its connections then count as busy, and it closes the idle ones
// when it gets to the request). A loop that waits for events answers within
// microseconds once scheduled, however loaded the machine; the bound only
// keeps a loop that took on expensive work meanwhile from holding the stop.
constexpr auto kLoopAnswerBound = std::chrono::milliseconds(200);

}  // namespace

struct Server::State {
  ServerSettings settings;
  std::shared_ptr<engine::ServerControl> control = std::make_shared<engine::ServerControl>();
  engine::ServerShares shares;  // one per worker loop

  net::Error engineReady(std::string_view attached);
  net::Error serve(net::Listener listener);
  net::Error acceptLoop(engine::Acceptor& acceptor, const std::string& localAddress);
  net::Error acceptByHand(int listenFd, const std::string& localAddress, int failure);
  bool closeIdle(Clock::time_point deadline, size_t& busy);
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
  auto ready = [this](std::string_view attached) { return state_->engineReady(attached); };
  if (net::ListenResult listened = net::listenTCP(state_->settings.address, ready); listened.error) {
    result = listened.error;
  } else {
    result = state_->serve(std::move(listened.listener));
  }
  control->leaveCall();
  return result;
}

// What serving needs beyond the listener: at least one worker loop and the
// serving thread's wake-up. Without them the server fails as a listen does,
// before it listens, so that no client is taken in only to be dropped.
net::Error Server::State::engineReady(std::string_view attached) {
  engine::WorkerPool& pool = engine::WorkerPool::instance();
  if (pool.size() == 0) return net::listenCallFailure(attached, pool.failure().call, pool.failure().error);
  if (int err = control->openWake()) return net::listenCallFailure(attached, "eventfd", err);
  return {};
}

net::Error Server::State::serve(net::Listener listener) {
  if (!control->enterServing(listener.localAddress)) return errServerClosed();  // the listener closes as it goes
  auto acceptor = std::make_shared<engine::Acceptor>(std::move(listener.fd), shares, control);
  net::Error result = acceptLoop(*acceptor, listener.localAddress);
  // Closed here and only here, whoever stopped the loop, and without waiting
  // for loops busy with answers (the descriptor goes once they let go).
  net::Error closeError;
  if (const int err = acceptor->close(); err != 0)
    closeError = net::Error("close tcp " + listener.localAddress + ": " + net::errnoText(err));
  acceptor.reset();
  control->leaveServing(closeError);
  return result;
}

// The worker loops accept by themselves; this thread steps in only for the
// back-off after a failure (or when the loops cannot watch the listener), so
// that one server keeps one sequence of delays and log lines.
net::Error Server::State::acceptLoop(engine::Acceptor& acceptor, const std::string& localAddress) {
  for (;;) {
    int failure = 0;
    if (acceptor.watch()) {
      failure = control->awaitReport();
      if (failure < 0) return net::acceptFailure(localAddress, -failure);
      // Shutdown leaves the loops' watching to close(), which waits for none
      // of them; otherwise from here on no loop accepts.
      if (control->shuttingDown() || !acceptor.unwatch()) return errServerClosed();
      if (net::classifyAcceptError(failure) != net::AcceptErrorKind::kTemporary)
        return net::acceptFailure(localAddress, failure);
    }
    net::Error result = acceptByHand(acceptor.listenFd(), localAddress, failure);
    if (result) return result;
  }
}

// Accepts on this thread, starting with the back-off for `failure` (a
// temporary accept error, or 0 for none); returns no error once a connection
// came through, for the loops to take over again.
net::Error Server::State::acceptByHand(int listenFd, const std::string& localAddress, int failure) {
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
                     {net::acceptFailure(localAddress, failure).text(), durationText(delay)});
      // Sleeps the delay, or less when shutdown begins meanwhile.
      control->awaitReadable(-1, static_cast<int>(delay.count()), waitError);
      failure = 0;
    }
    if (!control->awaitReadable(listenFd, -1, waitError)) return errServerClosed();
    if (waitError != 0) return net::acceptFailure(localAddress, waitError);
    const engine::AcceptRun run = engine::acceptPending(listenFd, kAcceptBatch, place);
    if (run.accepted > 0) delay = std::chrono::milliseconds(0);
    if (run.failure != 0) {
      if (control->shuttingDown()) return errServerClosed();
      if (net::classifyAcceptError(run.failure) != net::AcceptErrorKind::kTemporary)
        return net::acceptFailure(localAddress, run.failure);
      failure = run.failure;
      // Idle connections make room while this thread backs off.
      if (failure == EMFILE || failure == ENFILE) engine::WorkerPool::instance().descriptorsExhausted();
    } else if (run.accepted > 0) {
      return {};
    }
  }
}

// Asks every loop to close this server's idle connections; true once all
// have answered, with the busy connections counted; false when past the
// deadline one has not, being busy or slow beyond kLoopAnswerBound (it
// closes them when it gets to the request).
bool Server::State::closeIdle(Clock::time_point deadline, size_t& busy) {
  auto count = std::make_shared<std::atomic<size_t>>(0);
  // `this` outlives the round: the destructor's own work on each loop comes after it.
  const auto round = engine::LoopRound::post([this, count](size_t i) {
    Clock::time_point now = Clock::now();
    for (engine::Connection* c = shares[i]->first; c != nullptr;) {
      engine::Connection* next = c->nextInServer;
      if (c->idle(now)) c->close();
      else count->fetch_add(1, std::memory_order_relaxed);
      c = next;
    }
  });
  if (!round->awaitUntil(std::max(deadline, Clock::now() + kLoopAnswerBound), deadline)) return false;
  busy = count->load();
  return true;
}

net::Error Server::shutdown(std::chrono::steady_clock::time_point deadline) {
  std::shared_ptr<engine::ServerControl> control = state_->control;
  control->beginShutdown();
  const net::Error closeError = control->awaitNoServing();
  std::minstd_rand random(std::random_device{}());
  std::chrono::nanoseconds pause = std::chrono::milliseconds(1);
  for (;;) {
    size_t busy = 0;
    const bool answered = state_->closeIdle(deadline, busy);
    if (answered && busy == 0) return closeError;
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
