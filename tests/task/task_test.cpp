#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>

#include "task/signal_channel.h"
#include "task/wait_group.h"

namespace {

TEST(WaitGroup, WaitReturnsOnlyOnceEveryTaskHasEnded) {
  task::WaitGroup wg;
  std::atomic<int> finished{0};
  wg.add(3);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      finished++;
      wg.done();
    });
  wg.wait();
  EXPECT_EQ(finished.load(), 3);
  for (auto& t : threads) t.join();
  task::WaitGroup empty;
  empty.wait();  // a group at zero does not block
}

// Signals are process-wide: each case runs in a child process.
int runChild(void (*body)()) {
  pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST(SignalChannel, ASignalBeforeReceiveIsHeld) {
  int status = runChild([] {
    task::SignalChannel c;
    c.notify(SIGINT);
    raise(SIGINT);
    raise(SIGINT);  // a second one changes nothing
    _exit(c.receive() == SIGINT ? 7 : 1);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(SignalChannel, AnInheritedIgnoreIsOverridden) {
  int status = runChild([] {
    signal(SIGINT, SIG_IGN);
    task::SignalChannel c;
    c.notify(SIGINT);
    std::thread t([] { raise(SIGINT); });
    t.join();
    _exit(c.receive() == SIGINT ? 7 : 1);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(SignalChannel, OtherSignalsKeepTheirDefaultAction) {
  int status = runChild([] {
    task::SignalChannel c;
    c.notify(SIGINT);
    raise(SIGTERM);
    _exit(1);
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

// With every descriptor number below the limit taken, the relay is still
// made, installed and delivers: the orderly stop must not depend on a
// descriptor the process may have run out of.
TEST(SignalChannel, WorksWithNoDescriptorToSpare) {
  int status = runChild([] {
    rlimit saved{};
    if (::getrlimit(RLIMIT_NOFILE, &saved) != 0) _exit(2);
    // The lowest free number: every number below it is in use.
    const int lowestFree = ::fcntl(0, F_DUPFD, 0);
    if (lowestFree < 0) _exit(3);
    ::close(lowestFree);
    rlimit starved{static_cast<rlim_t>(lowestFree), saved.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &starved) != 0) _exit(4);
    if (::fcntl(0, F_DUPFD, 0) != -1 || errno != EMFILE) _exit(5);  // truly none to spare
    int got = 0;
    {
      task::SignalChannel c;
      c.notify(SIGINT);
      raise(SIGINT);
      got = c.receive();
    }
    if (::setrlimit(RLIMIT_NOFILE, &saved) != 0) _exit(6);
    _exit(got == SIGINT ? 7 : 1);
  });
  ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

// A process-directed signal taken by the thread blocked in receive() itself
// (the only thread that does not block it) wakes that thread. An alarm bounds
// the case: a wait the handler cannot interrupt would hang forever.
TEST(SignalChannel, ASignalToTheWaitingThreadWakesIt) {
  int status = runChild([] {
    alarm(10);
    task::SignalChannel c;
    c.notify(SIGINT);
    std::thread t([] {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGINT);
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      kill(getpid(), SIGINT);
    });
    int got = c.receive();
    t.join();
    _exit(got == SIGINT ? 7 : 1);
  });
  ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

// Two signals relayed by one channel: each is received once, by its number.
TEST(SignalChannel, EachRelayedSignalIsReceivedByItsNumber) {
  int status = runChild([] {
    alarm(10);
    task::SignalChannel c;
    c.notify(SIGINT);
    c.notify(SIGUSR1);
    raise(SIGUSR1);
    raise(SIGINT);
    int a = c.receive();
    int b = c.receive();
    bool both = (a == SIGINT && b == SIGUSR1) || (a == SIGUSR1 && b == SIGINT);
    _exit(both ? 7 : 1);
  });
  ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

}  // namespace
