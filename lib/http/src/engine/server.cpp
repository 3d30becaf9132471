#include "http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "acceptor.h"
#include "connection.h"
#include "event_loop.h"
#include "http/duration_text.h"
#include "net/accept.h"
#include "net/errno_text.h"
#include "net/listen.h"
#include "stdlog/logger.h"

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

// The part of a server that its listen-and-serve calls share with shutdown and
// the destructor; held by shared pointer so that a call ending as the server
// is destroyed never touches freed memory.
struct Control {
  std::mutex mutex;
  std::condition_variable changed;
  bool shuttingDown = false;
  int calls = 0;    // listen-and-serve calls under way
  int serving = 0;  // accepting loops under way
  net::Error firstCloseError;
  std::string localAddress;
  int wake = -1;  // readable once shutdown began
  std::atomic<bool> stoppingFlag{false};  // the same, for the worker loops to read as they accept

  Control() : wake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Control() {
    if (wake >= 0) ::close(wake);
  }
  bool stopping() {
    std::lock_guard<std::mutex> guard(mutex);
    return shuttingDown;
  }
  void beginShutdown() {
    std::lock_guard<std::mutex> guard(mutex);
    if (shuttingDown) return;
    shuttingDown = true;
    stoppingFlag.store(true, std::memory_order_relaxed);
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
  }
};

}  // namespace

struct Server::State {
  ServerSettings settings;
  engine::ServerConfig config;
  std::shared_ptr<Control> control = std::make_shared<Control>();
  std::vector<std::unique_ptr<engine::ServerLoop>> loops;  // one per worker loop

  net::Error serve(net::Listener listener);
  net::Error acceptLoop(const net::Listener& listener);
  net::Error acceptByHand(const net::Listener& listener, int failure);
  void dispatch(int fd, const sockaddr_storage& peer);
  size_t closeIdle();
};

Server::Server(ServerSettings settings) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.settings = std::move(settings);
  s.config.handler = s.settings.handler;
  s.config.readTimeout = s.settings.readTimeout;
  s.config.writeTimeout = s.settings.writeTimeout;
  s.config.idleTimeout = s.settings.idleTimeout;
  auto& pool = engine::WorkerPool::instance();
  for (size_t i = 0; i < pool.size(); ++i) {
    auto sl = std::make_unique<engine::ServerLoop>();
    sl->config = &s.config;
    sl->loop = &pool.at(i);
    s.loops.push_back(std::move(sl));
  }
  pool.runOnEach([&s](size_t i) { s.loops[i]->loop->addServer(s.loops[i].get()); });
}

Server::~Server() {
  Control& c = *state_->control;
  c.beginShutdown();
  {
    std::unique_lock<std::mutex> lock(c.mutex);
    c.changed.wait(lock, [&] { return c.calls == 0; });
  }
  engine::WorkerPool::instance().runOnEach([this](size_t i) {
    engine::ServerLoop* raw = state_->loops[i].get();
    while (raw->first) raw->first->close();
    raw->loop->removeServer(raw);
  });
}

std::string Server::localAddress() const {
  Control& c = *state_->control;
  std::lock_guard<std::mutex> guard(c.mutex);
  return c.localAddress;
}

net::Error Server::listenAndServe() {
  std::shared_ptr<Control> control = state_->control;
  {
    std::lock_guard<std::mutex> guard(control->mutex);
    if (control->shuttingDown) return errServerClosed();
    ++control->calls;
  }
  net::Error result;
  net::ListenResult listened = net::listenTCP(state_->settings.address);
  if (listened.error) {
    result = listened.error;
  } else {
    result = state_->serve(std::move(listened.listener));
  }
  std::lock_guard<std::mutex> guard(control->mutex);
  --control->calls;
  control->changed.notify_all();
  return result;
}

net::Error Server::State::serve(net::Listener listener) {
  {
    std::lock_guard<std::mutex> guard(control->mutex);
    if (control->shuttingDown) return errServerClosed();  // the listener closes as it goes
    ++control->serving;
    control->localAddress = listener.localAddress;
  }
  net::Error result = acceptLoop(listener);
  // Closed here and only here, whoever stopped the loop.
  int rc = ::close(listener.fd.release());
  int err = errno;
  std::lock_guard<std::mutex> guard(control->mutex);
  if (rc != 0 && !control->firstCloseError) {
    control->firstCloseError = net::Error("close tcp " + listener.localAddress + ": " + net::errnoText(err));
  }
  --control->serving;
  control->changed.notify_all();
  return result;
}

// The worker loops accept by themselves; this thread steps in only for the
// back-off after a failure (or when the loops cannot watch the listener), so
// that one server keeps one sequence of delays and log lines.
net::Error Server::State::acceptLoop(const net::Listener& listener) {
  std::vector<engine::ServerLoop*> shares;
  for (auto& sl : loops) shares.push_back(sl.get());
  engine::Acceptor acceptor(listener.fd.get(), shares, control->stoppingFlag);
  for (;;) {
    int failure = 0;
    if (acceptor.watch()) {
      failure = acceptor.awaitFailure(control->wake);
      acceptor.unwatch();  // from here on no loop accepts
      if (failure < 0) return net::acceptFailure(listener.localAddress, -failure);
      if (control->stopping()) return errServerClosed();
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
  pollfd fds[2] = {{listener.fd.get(), POLLIN, 0}, {control->wake, POLLIN, 0}};
  std::chrono::milliseconds delay{0};
  for (;;) {
    if (failure != 0) {
      delay = delay.count() == 0 ? std::chrono::milliseconds(5)
                                 : std::min<std::chrono::milliseconds>(delay * 2, kMaxAcceptDelay);
      stdlog::printf("http: Accept error: %v; retrying in %v",
                     {net::acceptFailure(listener.localAddress, failure).text(), durationText(delay)});
      // Sleeps the delay, or less when shutdown begins meanwhile.
      ::poll(&fds[1], 1, static_cast<int>(delay.count()));
      failure = 0;
    }
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return net::acceptFailure(listener.localAddress, errno);
    if (control->stopping()) return errServerClosed();
    bool accepted = false;
    for (int i = 0; i < kAcceptBatch; ++i) {
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      int fd = ::accept4(listener.fd.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        delay = std::chrono::milliseconds(0);
        accepted = true;
        dispatch(fd, peer);
        continue;
      }
      int err = errno;
      net::AcceptErrorKind kind = net::classifyAcceptError(err);
      if (kind == net::AcceptErrorKind::kWouldBlock) break;
      if (kind == net::AcceptErrorKind::kSkip) continue;  // the client gave up before we took it
      if (control->stopping()) return errServerClosed();
      if (kind != net::AcceptErrorKind::kTemporary) return net::acceptFailure(listener.localAddress, err);
      failure = err;
      break;
    }
    if (accepted && failure == 0) return {};
  }
}

void Server::State::dispatch(int fd, const sockaddr_storage& peer) {
  engine::EventLoop& target = engine::WorkerPool::instance().pick(nullptr);
  engine::Handoff h;
  h.fd = fd;
  h.server = loops[target.index()].get();
  h.peer = peer;
  h.acceptedAt = Clock::now();
  target.handOff(&h, 1);
}

size_t Server::State::closeIdle() {
  std::atomic<size_t> busy{0};
  engine::WorkerPool::instance().runOnEach([this, &busy](size_t i) {
    Clock::time_point now = Clock::now();
    for (engine::Connection* c = loops[i]->first; c != nullptr;) {
      engine::Connection* next = c->nextInServer;
      if (c->idle(now)) c->close();
      else busy.fetch_add(1, std::memory_order_relaxed);
      c = next;
    }
  });
  return busy.load();
}

net::Error Server::shutdown(std::chrono::steady_clock::time_point deadline) {
  std::shared_ptr<Control> control = state_->control;
  control->beginShutdown();
  net::Error closeError;
  {
    std::unique_lock<std::mutex> lock(control->mutex);
    control->changed.wait(lock, [&] { return control->serving == 0; });
    closeError = control->firstCloseError;
  }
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
