// Where connections go and how peers are named.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "server_fixture.h"

namespace http::testing {
namespace {

// sched_getaffinity gives the CPUs this process may use. That many connections, each answered
// before the next opens, must reach that many distinct handler threads, none of them the test
// thread.
TEST(ServerSpread, ConnectionsGoRoundRobinOverOneLoopPerCpu) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  const size_t cpus = static_cast<size_t>(CPU_COUNT(&set));
  std::mutex mutex;
  // Guarded by the mutex because the handler runs on the server's threads.
  std::set<std::thread::id> threads;
  FunctionHandler handler([&](Response& w, const Request& r) {
    std::lock_guard<std::mutex> guard(mutex);
    threads.insert(std::this_thread::get_id());
    echoPath(w, r);
  });
  RunningServer s(handler);
  std::vector<std::unique_ptr<Client>> clients;
  for (size_t i = 0; i < cpus; ++i) {
    clients.push_back(std::make_unique<Client>(s.port));
    ASSERT_TRUE(clients.back()->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(body(clients.back()->readAnswer()), "GET /");
  }
  // Equality, not at most: each connection landed on a different thread.
  EXPECT_EQ(threads.size(), cpus);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(ServerSpread, Ipv6PeersAreNamedInBrackets) {
  std::string remote;
  FunctionHandler handler([&](Response& w, const Request& r) {
    remote = std::string(r.remoteAddress);
    echoPath(w, r);
  });
  RunningServer s(handler);
  // Client is IPv4 only, so the IPv6 connection is made with a raw socket.
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(static_cast<uint16_t>(s.port));
  sa.sin6_addr = in6addr_loopback;
  // If no IPv6 loopback connection can be made, the test is skipped, not failed.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  char buf[1024];
  EXPECT_GT(::recv(fd, buf, sizeof buf, 0), 0);
  ::close(fd);
  // The peer must be written as "[::1]:" followed by the port.
  EXPECT_EQ(remote.substr(0, 6), "[::1]:");
}

}  // namespace
}  // namespace http::testing
