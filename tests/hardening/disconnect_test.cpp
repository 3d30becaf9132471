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

}  // namespace
}  // namespace hardening
