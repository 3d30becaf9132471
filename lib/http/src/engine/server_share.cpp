/*
 * Builds a server's share of one loop: read deadlines expire through the read-deadline handler,
 * the other three lists through the general one. Attach and detach register or remove all four
 * lists and the share itself.
 */
#include "server_share.h"

#include "connection.h"

namespace http::engine {

ServerShare::ServerShare(const ServerSettings& s, EventLoop& l, LoopContext& c)
    : settings(s),
      loop(l),
      context(c),
      reading(&Connection::readDeadlinePassed),
      writing(&Connection::deadlinePassed),
      idle(&Connection::deadlinePassed),
      lingering(&Connection::deadlinePassed) {}

void ServerShare::attach() {
  for (TimerList* list : timerLists()) loop.addTimers(*list);
  context.addShare(*this);
}

void ServerShare::detach() {
  for (TimerList* list : timerLists()) loop.removeTimers(*list);
  context.removeShare(*this);
}

}  // namespace http::engine
