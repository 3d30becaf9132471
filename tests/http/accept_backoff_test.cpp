// The accepting loop out of file descriptors: run in a fresh child process,
// since it lowers the descriptor limit of the whole process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "server_fixture.h"
#include "stdlog/logger.h"

namespace http::testing {
namespace {

constexpr const char* kChildVariable = "PORTFOLIO_ACCEPT_BACKOFF_CHILD";

std::string drain(int fd) {
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

void runOutOfDescriptors() {
  int logPipe[2];
  ASSERT_EQ(::pipe2(logPipe, O_CLOEXEC | O_NONBLOCK), 0);
  int size = 1 << 20;
  fcntl(logPipe[1], F_SETPIPE_SZ, size);
  stdlog::setOutputForTesting(logPipe[1]);
  FunctionHandler handler(echoPath);
  RunningServer s(handler);
  Client first(s.port);
  ASSERT_TRUE(first.send("GET /before HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(body(first.readAnswer()), "GET /before");
  // Left idle, it would be given up to make room, and the next client taken
  // without a back-off; with a request under way it is never given up.
  ASSERT_TRUE(first.send("GET /dur"));

  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);

  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(s.port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(5 + 10 + 20 + 40 + 80 + 160 + 100));
  for (int fd : fillers) ::close(fd);

  std::string request = "GET /after HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  char buf[4096];
  pollfd p{client, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 3000), 1);
  ssize_t n = ::recv(client, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(body(std::string(buf, static_cast<size_t>(n))), "GET /after");
  ::close(client);
  ASSERT_TRUE(first.send("ing HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(body(first.readAnswer()), "GET /during");

  std::string lines = drain(logPipe[0]);
  std::string prefix = "http: Accept error: accept tcp " + s.server->localAddress() +
                       ": accept4: too many open files; retrying in ";
  size_t at = 0;
  for (const char* delay : {"5ms\n", "10ms\n", "20ms\n", "40ms\n", "80ms\n", "160ms\n"}) {
    at = lines.find(prefix, at);
    ASSERT_NE(at, std::string::npos) << lines;
    at += prefix.size();
    EXPECT_EQ(lines.substr(at, std::strlen(delay)), delay) << lines;
  }
  stdlog::setOutputForTesting(STDERR_FILENO);
}

TEST(AcceptBackoff, RetriesWithDoublingDelaysAndRecovers) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers' run time needs descriptors of its own (a pipe to probe
  // memory) and reports sound code as faulty once the process has none.
  GTEST_SKIP() << "needs a process that may run out of descriptors";
#endif
  if (std::getenv(kChildVariable)) {
    runOutOfDescriptors();
    return;
  }
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv(kChildVariable, "1", 1);
    execl("/proc/self/exe", "http_tests", "--gtest_filter=AcceptBackoff.RetriesWithDoublingDelaysAndRecovers",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace http::testing
