#pragma once
// Relays a signal to a waiting task instead of its default action. From
// notify() on, every arrival is recorded by an async-signal-safe handler that
// only writes a byte to a pipe, so the relay never blocks and the first
// arrival is never lost, even one that comes before receive() begins.
namespace task {

class SignalChannel {
 public:
  SignalChannel();
  ~SignalChannel();
  SignalChannel(const SignalChannel&) = delete;
  SignalChannel& operator=(const SignalChannel&) = delete;

  // Installs the relay for signo (also over a disposition of "ignore"
  // inherited at start). Only one channel per signal number; never withdrawn.
  void notify(int signo);

  // Blocks until a relayed signal has arrived and returns its number.
  int receive();

 private:
  int readFd_ = -1;
  int writeFd_ = -1;
};

}  // namespace task
