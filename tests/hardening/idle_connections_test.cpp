// Ten thousand keep-alive connections left idle after one answer each: all
// are served again afterwards, and what an idle connection costs the server
// in resident memory stays small (printed; bounded generously).
#include <gtest/gtest.h>
#include <sys/epoll.h>

#include <cstdio>

#include "binary_site.h"
#include "load_client.h"

namespace hardening {
namespace {

constexpr int kConnections = 10000;

// Sends one request on every connection, then reads every answer; the number
// of complete and correct answers.
int serveAll(const std::vector<int>& fds, const std::string& body) {
  const std::string request = "GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int fd : fds) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<std::string> answers(fds.size());
  for (size_t i = 0; i < fds.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
  }
  int complete = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  epoll_event events[256];
  char buf[4096];
  while (complete < static_cast<int>(fds.size()) && std::chrono::steady_clock::now() < deadline) {
    const int n = ::epoll_wait(ep, events, 256, 100);
    for (int e = 0; e < n; ++e) {
      const size_t i = events[e].data.u64;
      const ssize_t got = ::recv(fds[i], buf, sizeof buf, 0);
      if (got <= 0) {
        ::epoll_ctl(ep, EPOLL_CTL_DEL, fds[i], nullptr);
        continue;
      }
      answers[i].append(buf, static_cast<size_t>(got));
      if (answers[i].find("\r\n\r\n") != std::string::npos && e2e::bodyOf(answers[i]).size() >= body.size()) {
        if (e2e::statusLine(answers[i]) == "HTTP/1.1 200 OK" && e2e::bodyOf(answers[i]) == body) ++complete;
        ::epoll_ctl(ep, EPOLL_CTL_DEL, fds[i], nullptr);
      }
    }
  }
  ::close(ep);
  return complete;
}

TEST(IdleConnections, TenThousandIdleKeepAliveConnectionsAreCheapAndServed) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max < kConnections + 500) GTEST_SKIP() << "descriptor limit too low: " << limit.rlim_max;
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

  BinarySite site;
  const std::string body = "small and often asked for\n";
  site.file("small.txt", body);
  e2e::SpawnOptions options;
  options.openFileLimit = kConnections + 500;
  site.start(options);
  // Warm the server up, so the baseline holds its steady per-worker state.
  std::vector<int> warm;
  for (int i = 0; i < 64; ++i) warm.push_back(detail::connectLoopback(site.web));
  ASSERT_EQ(serveAll(warm, body), 64);
  for (int fd : warm) ::close(fd);
  site.waitForDescriptors(site.openDescriptors() - 64, 1s);
  const long before = site.residentKiB();
  const int baseline = site.openDescriptors();

  std::vector<int> fds;
  fds.reserve(kConnections);
  for (int i = 0; i < kConnections; ++i) {
    const int fd = detail::connectLoopback(site.web);
    ASSERT_GE(fd, 0) << "connection " << i << ": " << std::strerror(errno);
    fds.push_back(fd);
  }
  // Accepted but not yet used: nothing but the connection's own record.
  for (int i = 0; i < 300 && site.openDescriptors() < baseline + kConnections; ++i)
    std::this_thread::sleep_for(10ms);
  const long unused = site.residentKiB();

  EXPECT_EQ(serveAll(fds, body), kConnections);
  std::this_thread::sleep_for(100ms);  // every connection back to idle
  const long after = site.residentKiB();
  const double perConnection = static_cast<double>(after - before) * 1024.0 / kConnections;
  std::printf("idle connections: %d; server memory %ld KiB before, %ld KiB accepted and unused, "
              "%ld KiB idle after an answer: %.0f bytes each\n",
              kConnections, before, unused, after, perConnection);
  RecordProperty("bytes_per_idle_connection", static_cast<int>(perConnection));
  if (!kSanitized) {
    EXPECT_LT(perConnection, 4096.0);
  }

  // Idle does not mean forgotten: every one of them is served again.
  EXPECT_EQ(serveAll(fds, body), kConnections);
  ASSERT_TRUE(site.alive());
  // Closed by reset: ten thousand ports in TIME_WAIT would crowd the runs
  // that follow.
  for (int fd : fds) {
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
  }
}

}  // namespace
}  // namespace hardening
