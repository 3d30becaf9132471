/*
 * Tests the line logger: the 20-character date header, placeholder substitution, newline handling,
 * whole lines under concurrent writers, and what happens when a write fails. Output is redirected
 * with setOutputForTesting to a pipe, or to a bad descriptor, and is restored to standard error
 * afterwards.
 */
#include "stdlog/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// Sets TZ to UTC, builds the broken-down time and turns it into a timestamp with timegm, so the
// header should print the same fields that were passed in.
std::string header(int year, int mon, int day, int h, int m, int s) {
  setenv("TZ", "UTC", 1);
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  std::string line;
  stdlog::appendHeader(line, timegm(&tm));
  return line;
}

// "dddd/dd/dd dd:dd:dd "
bool looksLikeHeader(const std::string& h) {
  // Each '0' in the shape stands for any digit; every other character must match exactly.
  const std::string shape = "0000/00/00 00:00:00 ";
  if (h.size() != shape.size()) return false;
  for (size_t i = 0; i < h.size(); ++i)
    if (shape[i] == '0' ? !std::isdigit(static_cast<unsigned char>(h[i])) : h[i] != shape[i]) return false;
  return true;
}

// Reads until end of file, which only comes once every write end of the pipe is closed.
std::string drain(int fd) {
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Year 999 must be zero-filled to "0999"; every header is exactly 20 characters, including the
// trailing space.
TEST(LoggerHeader, FieldsAreZeroFilledToTheirWidth) {
  // The zone is fixed at first use; the test process runs in UTC.
  struct Case {
    int y, mo, d, h, mi, s;
    const char* want;
  } cases[] = {
      {2026, 1, 1, 0, 0, 0, "2026/01/01 00:00:00 "},
      {2026, 12, 31, 23, 59, 59, "2026/12/31 23:59:59 "},
      {2024, 3, 9, 7, 5, 9, "2024/03/09 07:05:09 "},
      {999, 2, 3, 4, 5, 6, "0999/02/03 04:05:06 "},
  };
  for (const auto& c : cases) EXPECT_EQ(header(c.y, c.mo, c.d, c.h, c.mi, c.s), c.want);
  EXPECT_EQ(header(2026, 5, 5, 5, 5, 5).size(), 20u);
}

// Both %v and %s take the next operand, while "%%" and "%d" pass through unchanged and take none.
TEST(LoggerFormat, PlaceholdersTakeOperandsInOrder) {
  EXPECT_EQ(stdlog::format("http: Accept error: %v; retrying in %v", {"accept tcp [::]:80: accept4: too many open files", "5ms"}),
            "http: Accept error: accept tcp [::]:80: accept4: too many open files; retrying in 5ms");
  EXPECT_EQ(stdlog::format("http: panic serving %v: %v\n%s", {"1.2.3.4:5", "boom", "trace"}),
            "http: panic serving 1.2.3.4:5: boom\ntrace");
  EXPECT_EQ(stdlog::format("100%% %d %v", {"x"}), "100%% %d x");
}

class LoggerOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe(fds_), 0);
    stdlog::setOutputForTesting(fds_[1]);
  }
  // Standard error is restored before the read end closes, so later tests do not write into a dead
  // pipe.
  void TearDown() override {
    stdlog::setOutputForTesting(STDERR_FILENO);
    close(fds_[0]);
  }
  std::string collect() {
    // Closing the write end lets drain see end of file; these tests write little enough for the
    // pipe to hold it all.
    close(fds_[1]);
    return drain(fds_[0]);
  }
  int fds_[2];
};

// println always ends a line, and printf adds a newline only when the text lacks one. So the four
// calls give exactly four lines, including one with an empty body.
TEST_F(LoggerOutput, NewlineEndsEveryLineExactlyOnce) {
  stdlog::println("shutting down");
  stdlog::println("");
  stdlog::printf("with newline\n", {});
  stdlog::printf("without", {});
  std::string out = collect();
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    lines.push_back(out.substr(start, nl - start));
    start = nl + 1;
  }
  ASSERT_EQ(lines.size(), 4u);
  for (auto& l : lines) {
    ASSERT_GE(l.size(), 20u);
    EXPECT_TRUE(looksLikeHeader(l.substr(0, 20))) << l;
  }
  EXPECT_EQ(lines[0].substr(20), "shutting down");
  EXPECT_EQ(lines[1].substr(20), "");
  EXPECT_EQ(lines[2].substr(20), "with newline");
  EXPECT_EQ(lines[3].substr(20), "without");
}

// Eight threads each write 20 lines, giving 160 lines of 3020 bytes each. That is far more than a
// pipe holds, so a reader drains it concurrently or the writers would block.
TEST_F(LoggerOutput, ConcurrentLinesStayWhole) {
  const std::string message(3000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) stdlog::println(message);
    });
  std::string out;
  std::thread reader([&] { out = drain(fds_[0]); });
  for (auto& t : threads) t.join();
  close(fds_[1]);
  reader.join();
  size_t count = 0, start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    // Every line must be a header followed by the full 3000-character message, so no two writes
    // may interleave.
    EXPECT_EQ(out.substr(start + 20, nl - start - 20), message);
    ++count;
    start = nl + 1;
  }
  EXPECT_EQ(count, 160u);
}

TEST(LoggerFailure, AFailedWriteIsDroppedSilently) {
  // The test passes only if println returns normally after the failed write.
  stdlog::setOutputForTesting(-1);  // EBADF: the line is lost, nothing else happens
  stdlog::println("lost");
  stdlog::setOutputForTesting(STDERR_FILENO);
  SUCCEED();
}

// The child must end by SIGPIPE even though the writing thread blocks it. An _exit(0) or _exit(10)
// fails the assertion below.
TEST(LoggerFailure, BrokenStandardErrorEndsTheProcessBySigpipe) {
  // In a child: standard error is a pipe whose reader is gone, and the thread
  // that writes has SIGPIPE blocked, as server threads do.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fds[2];
    if (pipe(fds) != 0) _exit(10);
    close(fds[0]);
    dup2(fds[1], STDERR_FILENO);
    signal(SIGPIPE, SIG_DFL);
    std::thread t([] {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      stdlog::println("goes nowhere");
    });
    t.join();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGPIPE);
}

}  // namespace
