// Clients that ask without reading: a pipeline that never drains, and one
// that is huge. The server stops reading while its answers cannot leave, so
// its memory stays bounded, and the clients beside them are served.
#include <gtest/gtest.h>

#include <cstdio>

#include "../http/server_fixture.h"
#include "binary_site.h"
#include "load_client.h"

namespace hardening {
namespace {

// Sends requests until the kernel takes no more (or for the given time);
// the bytes sent.
size_t flood(int fd, const std::string& request, std::chrono::milliseconds time) {
  std::string batch;
  while (batch.size() < 64 * 1024) batch += request;
  size_t sent = 0;
  const auto until = std::chrono::steady_clock::now() + time;
  while (std::chrono::steady_clock::now() < until) {
    const ssize_t n = ::send(fd, batch.data(), batch.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN) break;
    std::this_thread::sleep_for(10ms);
  }
  return sent;
}

TEST(GreedyClients, APipelineThatIsNeverReadHoldsBoundedMemory) {
  BinarySite site;
  const std::string file = patterned(64 << 10, 3);
  site.file("64k.bin", file);
  site.start();
  const long before = site.residentKiB();

  std::vector<int> greedy;
  size_t sent = 0;
  for (int i = 0; i < 8; ++i) {
    greedy.push_back(detail::connectLoopback(site.web));
    ASSERT_GE(greedy.back(), 0);
  }
  for (int fd : greedy) sent += flood(fd, "GET /64k.bin HTTP/1.1\r\nHost: x\r\n\r\n", 300ms);
  const long during = site.residentKiB();
  std::printf("greedy: %zu request bytes sent; server memory %ld KiB before, %ld KiB during\n", sent, before,
              during);
  if (!kSanitized) {
    EXPECT_LT(during - before, 64 * 1024);
  }

  LoadPlan plan;
  plan.port = site.web;
  plan.connections = 8;
  plan.requestsPerConnection = 5;
  plan.threads = 1;
  plan.pick = [](int, int) { return size_t{0}; };
  LoadResult result;
  runLoad(plan, {{"64k.bin", file}}, result);
  EXPECT_EQ(result.errors.load(), 0);
  EXPECT_EQ(result.wrongBytes.load(), 0);
  ASSERT_TRUE(site.alive());
  for (int fd : greedy) ::close(fd);
}

// Heads near the 1 MiB limit on many connections at once, round after round:
// each connection gives its large buffer back once answered, so a second
// round costs no more memory than the first left behind (what the first
// leaves is the allocator's, which keeps freed memory for reuse).
TEST(GreedyClients, LargeHeadsLeaveNoLargeBuffersBehind) {
  BinarySite site;
  site.file("small.txt", "small\n");
  site.start();
  const long before = site.residentKiB();

  constexpr int kClients = 64;
  const std::string large =
      "GET /small.txt HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(1000 * 1024, 'p') + "\r\n\r\n";
  std::vector<std::unique_ptr<http::testing::Client>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<http::testing::Client>(site.web));
  auto round = [&](const std::string& request) {
    for (auto& c : clients) ASSERT_TRUE(c->send(request));
    for (auto& c : clients) ASSERT_EQ(http::testing::body(c->readAnswer()), "small\n");
    std::this_thread::sleep_for(100ms);
  };
  round(large);
  const long first = site.residentKiB();
  round(large);
  round(large);
  const long third = site.residentKiB();
  std::printf("large heads: %d clients of 1000 KiB; server memory %ld KiB before, %ld after one round, %ld after three\n",
              kClients, before, first, third);
  if (!kSanitized) {
    EXPECT_LT(third - first, 8 * 1024) << "idle connections keep large buffers";
  }
  round("GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(site.alive());
}

}  // namespace
}  // namespace hardening
