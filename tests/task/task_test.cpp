#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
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

}  // namespace
