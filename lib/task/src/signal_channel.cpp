#include "task/signal_channel.h"

#include <semaphore.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace task {

// What the handler touches must be lock-free to be safe in it.
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<SignalChannel*>::is_always_lock_free);

struct SignalRelay {
  // Per signal number, the channel the handler reports to.
  static inline std::atomic<SignalChannel*> target[NSIG];

  static void handle(int signo) {
    const int saved = errno;
    SignalChannel* c = target[signo].load(std::memory_order_acquire);
    // Only the arrival that raises the flag posts: repeats before receive()
    // cannot pile up posts, and sem_post is async-signal-safe.
    if (c != nullptr && !c->pending_[signo].exchange(true, std::memory_order_acq_rel)) ::sem_post(&c->arrivals_);
    errno = saved;
  }
};

SignalChannel::SignalChannel() {
  for (auto& p : pending_) p.store(false, std::memory_order_relaxed);
  // Process-private with a start value of 0: sem_init has no way to fail.
  ::sem_init(&arrivals_, 0, 0);
}

SignalChannel::~SignalChannel() {
  for (auto& t : SignalRelay::target) {
    SignalChannel* self = this;
    t.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
  }
  ::sem_destroy(&arrivals_);
}

void SignalChannel::notify(int signo) {
  SignalRelay::target[signo].store(this, std::memory_order_release);
  struct sigaction sa {};
  sa.sa_handler = SignalRelay::handle;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(signo, &sa, nullptr);
}

int SignalChannel::receive() {
  for (;;) {
    // sem_wait is a call the thread sanitizer's run time knows to block, so
    // under it too a signal that arrives meanwhile is handed to its handler
    // at once; a wait it does not know would put the handler off until the
    // thread's next such call, which here never comes.
    if (::sem_wait(&arrivals_) != 0) {
      if (errno == EINTR) continue;
      std::abort();  // the semaphore is ours alone; anything else is a broken process
    }
    // A post whose flag an earlier receive() already took finds none: wait on.
    for (int signo = 1; signo < NSIG; ++signo)
      if (pending_[signo].exchange(false, std::memory_order_acq_rel)) return signo;
  }
}

}  // namespace task
