#pragma once
// One server's share of one worker loop: the server's settings, the loop and
// its engine context, one deadline list per kind for the server's connections
// there, and those connections (for shutdown). Touched only by that loop's
// thread once attached.
//
// A new kind of deadline is a list here (with what its expiry does, in the
// constructor) and the place in the connection that arms it.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>

#include "event_loop.h"
#include "http/server.h"
#include "loop_context.h"
#include "timer_list.h"

namespace http::engine {

class Connection;

struct ServerShare {
  ServerShare(const ServerSettings& settings, EventLoop& loop, LoopContext& context);
  ServerShare(const ServerShare&) = delete;
  ServerShare& operator=(const ServerShare&) = delete;

  // Loop thread: the loop starts (stops) expiring this share's deadlines and
  // may give up its idle connections when descriptors run short.
  void attach();
  void detach();

  // How long a kept connection waits for its next request (none: 0); without
  // an idle timeout of its own, it gets the read timeout.
  Clock::duration idleLength() const {
    const auto length =
        settings.idleTimeout > std::chrono::nanoseconds::zero() ? settings.idleTimeout : settings.readTimeout;
    return std::max(std::chrono::duration_cast<Clock::duration>(length), Clock::duration::zero());
  }

  const ServerSettings& settings;
  EventLoop& loop;
  LoopContext& context;

  TimerList reading;    // a request's head (and later its body) must arrive
  TimerList writing;    // an answer must leave
  TimerList idle;       // a kept connection waits for its next request
  TimerList lingering;  // a closing connection drains what the client still sends

  Connection* first = nullptr;  // every connection of the server on this loop

 private:
  std::array<TimerList*, 4> timerLists() { return {&reading, &writing, &idle, &lingering}; }
};

}  // namespace http::engine
