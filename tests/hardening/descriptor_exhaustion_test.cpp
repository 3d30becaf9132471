// The binary under a low descriptor limit: an idle keep-alive connection is
// given up to make room, and once every descriptor is taken by clients that
// have sent nothing, accepting backs off with its retry lines, a request that
// needs a file gets an error answer instead of a crash, and service resumes
// when clients leave.
#include <gtest/gtest.h>

#include <algorithm>

#include "binary_site.h"

namespace hardening {
namespace {

// One request on an open connection; the raw answer.
std::string ask(int fd, const std::string& path) {
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return {};
  std::string answer;
  char buf[4096];
  while (answer.find("\r\n\r\n") == std::string::npos || e2e::bodyOf(answer).size() <
             std::stoul("0" + e2e::headerOf(answer, "Content-Length"))) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 3000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  return answer;
}

TEST(DescriptorExhaustion, AcceptBacksOffAndServiceResumesWhenClientsLeave) {
  if (e2e::kAddressSanitized) GTEST_SKIP() << e2e::kTypeCheckNeedsDescriptors;
  constexpr rlim_t kLimit = 64;
  BinarySite site;
  e2e::SpawnOptions options;
  options.openFileLimit = kLimit;
  site.start(options);
  const int idle = site.openDescriptors();
  ASSERT_GT(idle, 0);
  ASSERT_LT(idle, static_cast<int>(kLimit) - 4);

  // A keep-alive connection answered and then idle, then enough clients to
  // take every descriptor left, and some waiting in the backlog.
  const int first = e2e::connectLoopback(site.web);
  ASSERT_GE(first, 0);
  EXPECT_EQ(e2e::statusLine(ask(first, "/sub/page.txt")), "HTTP/1.1 200 OK");
  std::vector<int> crowd;
  for (int i = 0; i < static_cast<int>(kLimit) - idle + 8; ++i) {
    const int fd = e2e::connectLoopback(site.web);
    if (fd >= 0) crowd.push_back(fd);
  }
  const std::string retry = "http: Accept error: accept tcp [::]:" + std::to_string(site.web) +
                            ": accept4: too many open files; retrying in ";
  auto lines = site.process->waitLines(2 + 4, 5s);
  std::vector<std::string> delays;
  for (const auto& line : lines)
    if (line.rfind(retry, 0) == 0) delays.push_back(line.substr(retry.size()));
  ASSERT_GE(delays.size(), 4u) << site.process->stderrText();
  EXPECT_EQ(std::vector<std::string>(delays.begin(), delays.begin() + 4),
            (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms"}));

  // The idle connection made room for the crowd, closed as its idle timeout
  // would have closed it; the clients that have sent nothing yet are never
  // given up, so they still take every descriptor.
  EXPECT_EQ(e2e::peerEnd(first, 3s), e2e::PeerEnd::kClosed);

  // Opening the file needs a descriptor too: a client taken before they ran
  // out gets an error answer, not a crash.
  const std::string starved = ask(crowd.front(), "/sub/page.txt");
  EXPECT_EQ(e2e::statusLine(starved), "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(e2e::bodyOf(starved), "500 Internal Server Error\n");
  ASSERT_TRUE(site.alive());

  for (int fd : crowd) ::close(fd);
  EXPECT_LE(site.waitForDescriptors(idle + 1, 5s), idle + 1);
  ::close(first);
  const std::string fresh = e2e::exchange(site.web, "GET /sub/page.txt HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(e2e::bodyOf(fresh), "a page\n");
  EXPECT_EQ(e2e::statusLine(e2e::exchange(site.router, "GET / HTTP/1.1\r\nHost: x\r\n\r\n")), "HTTP/1.1 200 OK");
}

// Started with its standard streams closed, the process keeps those numbers
// for them (on /dev/null), so no log line is ever written into a descriptor
// of its own or a client's, and it serves and stops as usual.
TEST(StandardStreams, ClosedAtStartTheyStayOffLimitsToEverythingElse) {
  BinarySite site;
  e2e::SpawnOptions options;
  options.closedStandardStreams = true;
  site.start(options);
  for (int fd = 0; fd <= 2; ++fd) EXPECT_EQ(site.descriptorTarget(fd), "/dev/null") << fd;

  const std::string answer = e2e::exchange(site.web, "GET /sub/page.txt HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(e2e::bodyOf(answer), "a page\n");
  site.process->signal(SIGINT);
  const auto status = site.process->wait(5s);
  ASSERT_TRUE(status.has_value()) << "still running";
  ASSERT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

}  // namespace
}  // namespace hardening
