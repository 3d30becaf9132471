// The binary under the descriptor limit a shell hands out (1024, soft and
// hard): a thousand keep-alive connections left idle after one answer each
// must not lock new visitors out. The oldest idle ones are given up, each
// with a clean close as at its idle timeout, and new clients are served at
// once, with no accept back-off.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "binary_site.h"

namespace hardening {
namespace {

constexpr rlim_t kServerLimit = 1024;
constexpr int kIdle = 1000;
constexpr int kNewcomers = 8;
const std::string kRequest = "GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kBody = "small\n";

bool servedSmall(const std::string& answer) {
  return e2e::statusLine(answer) == "HTTP/1.1 200 OK" && e2e::bodyOf(answer) == kBody;
}

TEST(DescriptorReserve, IdleConnectionsMakeRoomForNewVisitors) {
  // The test itself holds a descriptor per connection, and a few more.
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_max < 4 * kServerLimit) GTEST_SKIP() << "descriptor limit too low: " << own.rlim_max;
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);

  BinarySite site;
  site.file("small.txt", kBody);
  e2e::SpawnOptions options;
  options.openFileLimit = kServerLimit;
  site.start(options);

  // One answer each, then idle: together with the server's own descriptors,
  // more than the limit.
  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    const int fd = e2e::connectLoopback(site.web);
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.push_back(fd);
    ASSERT_TRUE(servedSmall(e2e::askOn(fd, kRequest, 5s))) << "connection " << i << "\n" << site.process->stderrText();
  }

  // New visitors, one after another, each kept open in turn: every one is
  // served at once.
  std::vector<int> newcomers;
  auto slowest = std::chrono::steady_clock::duration::zero();
  for (int i = 0; i < kNewcomers; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const int fd = e2e::connectLoopback(site.web);
    ASSERT_GE(fd, 0);
    newcomers.push_back(fd);
    const std::string answer = e2e::askOn(fd, kRequest, 5s);
    const auto took = std::chrono::steady_clock::now() - start;
    slowest = std::max(slowest, took);
    EXPECT_TRUE(servedSmall(answer)) << "newcomer " << i << ": " << answer;
    EXPECT_LT(took, 1s) << "newcomer " << i;
  }

  // The idle connections given up saw a clean end, never a reset or stray
  // bytes, and they are the oldest ones; most are still open.
  std::vector<int> givenUp, kept;
  for (int i = 0; i < kIdle; ++i) {
    switch (e2e::peerEnd(idle[static_cast<size_t>(i)], 0ms)) {
      case e2e::PeerEnd::kClosed: givenUp.push_back(i); break;
      case e2e::PeerEnd::kOpen: kept.push_back(i); break;
      case e2e::PeerEnd::kReset: ADD_FAILURE() << "connection " << i << " was reset"; break;
      case e2e::PeerEnd::kBytes: ADD_FAILURE() << "connection " << i << " got bytes while idle"; break;
    }
  }
  std::printf("idle connections: %d under a limit of %d; %zu given up, %zu kept; slowest newcomer %.2f ms\n", kIdle,
              static_cast<int>(kServerLimit), givenUp.size(), kept.size(),
              std::chrono::duration<double, std::milli>(slowest).count());
  EXPECT_FALSE(givenUp.empty());
  EXPECT_GE(kept.size(), static_cast<size_t>(kIdle * 8 / 10));
  if (!givenUp.empty()) {
    EXPECT_LT(givenUp.back(), kIdle / 2) << "a connection given up was among the newest";
  }

  // Those kept are served as before, and nobody had to wait for an accept.
  for (size_t i = kept.size() - std::min<size_t>(kept.size(), 16); i < kept.size(); ++i)
    EXPECT_TRUE(servedSmall(e2e::askOn(idle[static_cast<size_t>(kept[i])], kRequest, 5s))) << "kept " << kept[i];
  const auto lines = site.process->waitLines(0, 0ms);
  EXPECT_TRUE(std::none_of(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.rfind("http: Accept error", 0) == 0; }))
      << site.process->stderrText();
  ASSERT_TRUE(site.alive());

  // Closed by reset: a thousand ports in TIME_WAIT would crowd the runs that follow.
  for (int fd : idle) {
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
  }
  for (int fd : newcomers) ::close(fd);
}

}  // namespace
}  // namespace hardening
