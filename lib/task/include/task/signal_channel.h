#pragma once
// Relays a signal to a waiting task instead of its default action. From
// notify() on, every arrival is recorded by an async-signal-safe handler that
// only raises the signal's flag and posts a semaphore, so the relay never
// blocks and the first arrival is never lost, even one that comes before
// receive() begins. The channel holds no descriptor: it is made and works
// even when the process has run out of them.
#include <semaphore.h>

#include <atomic>
#include <csignal>

namespace task {

class SignalChannel {
 public:
  SignalChannel();
  ~SignalChannel();
  SignalChannel(const SignalChannel&) = delete;
  SignalChannel& operator=(const SignalChannel&) = delete;

  // Installs the relay for signo (also over a disposition of "ignore"
  // inherited at start). Only one channel per signal number; never withdrawn
  // (arrivals after the channel's end are dropped).
  void notify(int signo);

  // Blocks until a relayed signal has arrived and returns its number. Repeats
  // of one signal before it is received count once.
  int receive();

 private:
  friend struct SignalRelay;

  sem_t arrivals_;                   // one post per flag raised
  std::atomic<bool> pending_[NSIG];  // per signal number: arrived, not yet received
};

}  // namespace task
