// Bursts of connections with large or unfinished heads, all closed at the
// end: once they are gone, the server's resident memory comes back near
// where it started (printed; bounded), whatever the connections sent,
// instead of staying with the pooled exchanges and buffers of every worker
// thread and in the allocator's heaps. A few keep-alive clients stay
// connected throughout, as on a live server, so that no worker is ever
// left without connections.
#include <gtest/gtest.h>
#include <sys/epoll.h>

#include <cstdio>

#include "binary_site.h"
#include "load_client.h"

namespace hardening {
namespace {

// A burst may leave the allocator some memory of its own; what the
// connections' heads and answers cost is many times this.
constexpr long kSettledBoundKiB = 16 * 1024;
constexpr auto kSettleTime = 3s;
constexpr auto kStillTime = 600ms;

struct Peer {
  int fd = -1;
  size_t sent = 0;
  std::string answer;
  bool done = false;  // all sent, and the answer's head is in when one is awaited
};

// Opens count connections, alternating between the ports, and sends request
// on each as far as the server takes it; when answered, reads until each
// answer's head is in. Bounded by a deadline; the connections stay open.
std::vector<Peer> burst(const std::vector<int>& ports, int count, const std::string& request, bool answered) {
  std::vector<Peer> peers(static_cast<size_t>(count));
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  int pending = 0;
  for (int i = 0; i < count; ++i) {
    Peer& p = peers[static_cast<size_t>(i)];
    p.fd = detail::connectLoopback(ports[static_cast<size_t>(i) % ports.size()]);
    if (p.fd < 0) continue;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
    ev.data.u64 = static_cast<uint64_t>(i);
    ::epoll_ctl(ep, EPOLL_CTL_ADD, p.fd, &ev);
    ++pending;
  }
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  std::vector<char> buf(64 * 1024);
  epoll_event events[256];
  while (pending > 0 && std::chrono::steady_clock::now() < deadline) {
    const int n = ::epoll_wait(ep, events, 256, 100);
    for (int e = 0; e < n; ++e) {
      Peer& p = peers[events[e].data.u64];
      if (p.done) continue;
      while (p.sent < request.size()) {
        const ssize_t put = ::send(p.fd, request.data() + p.sent, request.size() - p.sent, MSG_NOSIGNAL);
        if (put <= 0) break;
        p.sent += static_cast<size_t>(put);
      }
      for (;;) {
        const ssize_t got = ::recv(p.fd, buf.data(), buf.size(), 0);
        if (got <= 0) break;
        p.answer.append(buf.data(), static_cast<size_t>(got));
      }
      if (p.sent == request.size() && (!answered || p.answer.find("\r\n\r\n") != std::string::npos)) {
        p.done = true;
        --pending;
      }
    }
  }
  ::close(ep);
  return peers;
}

void closeAll(std::vector<Peer>& peers) {
  for (Peer& p : peers)
    if (p.fd >= 0) ::close(p.fd);
  peers.clear();
}

// 85 KB: a long percent-encoded path that cleaning shortens, a long query,
// many short fields, and a body announced but never sent.
std::string largeHead() {
  std::string head = "POST /";
  for (int i = 0; i < 15000; ++i) head += "%61";
  head += "/./?" + std::string(30000, 'q') + " HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 2000; ++i) head += "f" + std::to_string(i % 10) + ": v\r\n";
  return head + "Content-Length: 10\r\n\r\n";
}

// A head that never ends: the request line and fields short fields.
std::string unfinishedHead(int fields) {
  std::string head = "GET /sub/page.txt HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < fields; ++i) head += "f" + std::to_string(i % 10) + ": v\r\n";
  return head;
}

class BurstMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kSanitized) GTEST_SKIP() << "the sanitizer's run time keeps freed memory of its own";
    site_.start();
    ports_ = {site_.web, site_.router};
    // Warm every worker up on a few small requests, so the baseline holds
    // its steady per-thread state; the connections stay, idle.
    kept_ = burst(ports_, 64, "GET /sub/page.txt HTTP/1.1\r\nHost: x\r\n\r\n", true);
    for (const Peer& p : kept_) ASSERT_EQ(e2e::statusLine(p.answer), "HTTP/1.1 200 OK");
    baseline_ = site_.openDescriptors();
    before_ = site_.residentKiB();
  }

  void TearDown() override { closeAll(kept_); }

  // Waits for the server to close its side of every connection, then up to
  // kSettleTime for its memory to come back and stay put for a moment; what
  // it kept, printed.
  long settle(const std::string& what, long peak) {
    site_.waitForDescriptors(baseline_);
    const auto start = std::chrono::steady_clock::now();
    auto still = start;  // since when it no longer comes down
    long settled = site_.residentKiB();
    while (std::chrono::steady_clock::now() - start < kSettleTime) {
      if (settled - before_ < kSettledBoundKiB && std::chrono::steady_clock::now() - still >= kStillTime) break;
      std::this_thread::sleep_for(50ms);
      const long now = site_.residentKiB();
      if (now < settled - 256) still = std::chrono::steady_clock::now();
      settled = now;
    }
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::printf("%s: server memory %ld KiB before, %ld KiB at the peak, %ld KiB %ld ms after the close (%+ld KiB)\n",
                what.c_str(), before_, peak, settled, static_cast<long>(waited.count()), settled - before_);
    return settled - before_;
  }

  BinarySite site_;
  std::vector<int> ports_;
  std::vector<Peer> kept_;
  int baseline_ = 0;
  long before_ = 0;
};

TEST_F(BurstMemory, LargeHeadsAnsweredAndClosedLeaveNoMemoryBehind) {
  const std::string request = largeHead();
  for (int round = 1; round <= 2; ++round) {
    auto peers = burst(ports_, 1000, request, true);
    const long peak = site_.residentKiB();
    int redirected = 0;
    for (const Peer& p : peers) redirected += e2e::statusLine(p.answer) == "HTTP/1.1 301 Moved Permanently";
    EXPECT_EQ(redirected, 1000) << "round " << round;
    closeAll(peers);
    const long kept = settle("1000 heads of " + std::to_string(request.size() / 1000) + " KB, round " +
                                 std::to_string(round),
                             peak);
    RecordProperty("kib_kept_after_large_heads_" + std::to_string(round), static_cast<int>(kept));
    EXPECT_LT(kept, kSettledBoundKiB) << "round " << round;
  }
  ASSERT_TRUE(site_.alive());
}

TEST_F(BurstMemory, UnfinishedHeadsClosedLeaveNoMemoryBehind) {
  std::vector<std::string> heads;
  for (int fields = 0; fields <= 900; fields += 60) heads.push_back(unfinishedHead(fields));
  for (int wave = 1; wave <= 4; ++wave) {
    std::vector<Peer> peers;
    for (size_t i = 0; i < 3000; i += 200) {
      auto some = burst(ports_, 200, heads[(i / 200 + static_cast<size_t>(wave)) % heads.size()], false);
      peers.insert(peers.end(), some.begin(), some.end());
    }
    int sent = 0;
    for (const Peer& p : peers) sent += p.done;
    EXPECT_EQ(sent, 3000) << "wave " << wave;
    // The server has taken every connection (and with it what was sent).
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (site_.openDescriptors() < baseline_ + 3000 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
    const long peak = site_.residentKiB();
    closeAll(peers);
    const long kept = settle("3000 unfinished heads, wave " + std::to_string(wave), peak);
    RecordProperty("kib_kept_after_unfinished_heads_" + std::to_string(wave), static_cast<int>(kept));
    EXPECT_LT(kept, kSettledBoundKiB) << "wave " << wave;
  }
  ASSERT_TRUE(site_.alive());
}

}  // namespace
}  // namespace hardening
