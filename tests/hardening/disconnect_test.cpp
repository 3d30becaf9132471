// Clients that leave in the middle of a 10 MiB answer, by an orderly close or
// by a reset, at every stage: the process lives on (no broken-pipe death),
// gives back every descriptor, and the next client gets the file intact.
#include <gtest/gtest.h>

#include "binary_site.h"
#include "load_client.h"

namespace hardening {
namespace {

constexpr size_t kBig = 10 << 20;

// Sends the request, reads `readFirst` bytes of the answer, then leaves.
void leaveEarly(int port, const std::string& request, size_t readFirst, bool reset) {
  const int fd = detail::connectLoopback(port);
  ASSERT_GE(fd, 0);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::vector<char> buf(64 * 1024);
  size_t got = 0;
  while (got < readFirst) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 3000) <= 0) break;
    const ssize_t n = ::recv(fd, buf.data(), std::min(buf.size(), readFirst - got), 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (reset) {
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  ::close(fd);
}

TEST(Disconnects, ClientsLeavingMidAnswerCostNothingButTheirConnection) {
  BinarySite site;
  const std::string big = patterned(kBig, 7);
  site.file("big.bin", big);
  site.start();
  const int idle = site.openDescriptors();

  const std::string get = "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string ranges = "GET /big.bin HTTP/1.1\r\nHost: x\r\nRange: bytes=0-99,5000000-,-3\r\n\r\n";
  const std::string pipelined = get + get + get;
  int round = 0;
  for (const std::string* request : {&get, &ranges, &pipelined}) {
    for (size_t readFirst : {size_t{0}, size_t{1}, size_t{100}, size_t{300 << 10}, size_t{5 << 20}}) {
      for (bool reset : {false, true}) {
        leaveEarly(round % 2 == 0 ? site.web : site.router, *request, readFirst, reset);
        ++round;
      }
    }
  }
  ASSERT_TRUE(site.alive());
  EXPECT_LE(site.waitForDescriptors(idle, 5s), idle);

  LoadPlan plan;
  plan.port = site.web;
  plan.connections = 2;
  plan.requestsPerConnection = 2;
  plan.threads = 1;
  plan.pick = [](int, int) { return size_t{0}; };
  LoadResult result;
  runLoad(plan, {{"big.bin", big}}, result);
  EXPECT_EQ(result.answers.load(), 4);
  EXPECT_EQ(result.errors.load(), 0);
  EXPECT_EQ(result.wrongBytes.load(), 0);
  EXPECT_LE(site.waitForDescriptors(idle, 5s), idle);
}

// A client that sends its requests and then shuts its sending side (as
// `nc -N` does) still reads every answer before the server closes.
TEST(Disconnects, AHalfClosedClientStillGetsItsAnswers) {
  BinarySite site;
  site.start();
  const std::string one = "GET /sub/page.txt HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int count : {1, 3}) {
    const int fd = detail::connectLoopback(site.web);
    ASSERT_GE(fd, 0);
    std::string requests;
    for (int i = 0; i < count; ++i) requests += one;
    ASSERT_EQ(::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL), static_cast<ssize_t>(requests.size()));
    ::shutdown(fd, SHUT_WR);
    std::string answers;
    char buf[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 3000) <= 0) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answers.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    size_t seen = 0;
    for (size_t at = 0; (at = answers.find("\r\n\r\na page\n", at)) != std::string::npos; ++at) ++seen;
    EXPECT_EQ(seen, static_cast<size_t>(count)) << answers;
  }
}

// A file cut short while it is being sent: the declared length can no longer
// be met, so the connection ends early instead of hanging, and the bytes the
// file still holds arrive as they are. (What was already handed to the
// kernel past the new end is the page cache's business: sendfile queues
// pages, not copies, so those bytes may read as zeros; the short answer tells
// the client that it is incomplete.)
TEST(Disconnects, AFileThatShrinksMidAnswerEndsTheConnection) {
  BinarySite site;
  const std::string big = patterned(kBig, 9);
  site.file("shrinking.bin", big);
  site.start();
  const int idle = site.openDescriptors();

  const int fd = detail::connectLoopback(site.web);
  ASSERT_GE(fd, 0);
  const std::string request = "GET /shrinking.bin HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string answer;
  std::vector<char> buf(64 * 1024);
  auto readSome = [&](size_t until, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (answer.size() < until && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) return false;
      answer.append(buf.data(), static_cast<size_t>(n));
    }
    return true;
  };
  ASSERT_TRUE(readSome(100 << 10, 3s));
  ASSERT_EQ(::truncate((site.root() + "/shrinking.bin").c_str(), 1 << 20), 0);
  EXPECT_FALSE(readSome(kBig + 4096, 10s)) << "still open after " << answer.size() << " bytes";
  ::close(fd);

  ASSERT_EQ(e2e::headerOf(answer, "Content-Length"), std::to_string(kBig));
  const std::string body = e2e::bodyOf(answer);
  EXPECT_LT(body.size(), kBig);
  const size_t kept = std::min(body.size(), size_t{1} << 20);
  EXPECT_TRUE(body.compare(0, kept, big, 0, kept) == 0) << "bytes that are not the file's";
  ASSERT_TRUE(site.alive());
  EXPECT_LE(site.waitForDescriptors(idle, 5s), idle);
}

}  // namespace
}  // namespace hardening
