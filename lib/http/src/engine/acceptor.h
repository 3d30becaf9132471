#pragma once
// Accepting connections and placing them on the worker loops.
//
// The loops accept by themselves: every loop watches the listener with
// EPOLLEXCLUSIVE, so that a new connection wakes one waiting loop, which takes
// it and (unless another holds fewer) serves it, with no other thread in
// between. A failure other than a connection that died before it was taken
// stops that loop's watching and is reported to the thread that serves the
// listener, which then runs the back-off, accepting by itself.
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <vector>

#include "event_loop.h"
#include "net/accept.h"
#include "net/unique_fd.h"
#include "server_control.h"
#include "server_share.h"
#include "worker_pool.h"

namespace http::engine {

// A server's shares, one per worker loop (the pool's loop i has shares[i]).
using ServerShares = std::vector<std::unique_ptr<ServerShare>>;

// Serves a connection just accepted: on the loop `here` (an index; the pool's
// size for none) unless another loop holds fewer. On its own loop's thread the
// connection starts at once; for any other loop it is posted there.
void placeConnection(const ServerShares& shares, size_t here, net::UniqueFd fd, const sockaddr_storage& peer);

struct AcceptRun {
  int accepted = 0;
  int failure = 0;  // errno of a failure that ended the run, else 0
};

// Accepts up to `most` pending connections and hands each to place(fd, peer).
// Ends early when nothing is pending; a connection that died before it could
// be taken is skipped; any other failure ends the run with its errno.
template <class Place>
AcceptRun acceptPending(int listenFd, int most, Place&& place) {
  AcceptRun run;
  while (run.accepted < most) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      ++run.accepted;
      place(net::UniqueFd(fd), peer);
      continue;
    }
    const int err = errno;
    switch (net::classifyAcceptError(err)) {
      case net::AcceptErrorKind::kWouldBlock:
        return run;
      case net::AcceptErrorKind::kSkip:
        continue;  // the client gave up before we took it
      default:
        run.failure = err;
        return run;
    }
  }
  return run;
}

class Acceptor;

// The listener as one loop watches it. Touched only by that loop's thread
// once it watches.
struct ListenWatch final : EventTarget {
  void onEvent(uint32_t events) override;  // accepts what is pending
  bool startWatching();
  void stopWatching();

  Acceptor* acceptor = nullptr;
  ServerShare* share = nullptr;
  bool watching = false;
};

// A listener and the loops' watching of it. It owns the listener's
// descriptor and is shared with the work it posts to the loops: the
// descriptor closes only once no loop can touch its number any more, so that
// a number reused meanwhile (a new connection's) is never watched, accepted
// on or removed from a loop by mistake.
class Acceptor : public std::enable_shared_from_this<Acceptor> {
 public:
  Acceptor(net::UniqueFd listener, const ServerShares& shares, std::shared_ptr<ServerControl> control);
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // Serving thread only; each waits for the loops unless shutdown begins
  // first, since a loop busy with expensive answers gets to the request only
  // after its current batch of events. watch: every loop starts watching;
  // false when a loop cannot (then none watches) or when shutdown began.
  // unwatch: true once no loop accepts and any report is cleared; false when
  // shutdown began first.
  bool watch();
  bool unwatch();
  // The end of the listener, at once: no connection is taken from now on,
  // though loops still deep in a batch stop watching only when they get to
  // it; the descriptor closes after the last of them. 0 or the errno of
  // shutting the listener.
  int close();

  int listenFd() const { return fd_.get(); }
  const ServerShares& shares() const { return shares_; }
  ServerControl& control() { return *control_; }

 private:
  std::shared_ptr<LoopRound> postToEach(void (*step)(ListenWatch&, Acceptor&));

  net::UniqueFd fd_;
  const ServerShares& shares_;
  std::shared_ptr<ServerControl> control_;
  std::unique_ptr<ListenWatch[]> watches_;
  std::atomic<bool> refused_{false};  // a loop could not watch
};

}  // namespace http::engine
