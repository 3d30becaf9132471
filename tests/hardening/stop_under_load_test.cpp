// The orderly stop while the router server holds many connections, idle and
// busy: "shutting down" and exit status 0 at once, whatever the clients do.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "binary_site.h"
#include "load_client.h"

namespace hardening {
namespace {

TEST(StopUnderLoad, AnInterruptStopsAtOnceWithManyConnectionsOpen) {
  BinarySite site;
  site.file("big.bin", patterned(8 << 20, 5));
  site.start();

  std::vector<int> fds;
  for (int i = 0; i < 500; ++i) {
    const int fd = detail::connectLoopback(i % 2 == 0 ? site.router : site.web);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  // Some answered and idle, some half way through a head, some in the middle
  // of a large answer that nobody reads.
  const std::string get = "GET /sub/page.txt HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string big = "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n";
  for (size_t i = 0; i < fds.size(); ++i) {
    const std::string& request = i % 3 == 0 ? get : i % 3 == 1 ? big : std::string("GET /sub/pa");
    ::send(fds[i], request.data(), request.size(), MSG_NOSIGNAL);
  }
  std::this_thread::sleep_for(200ms);

  const auto before = std::chrono::steady_clock::now();
  site.process->signal(SIGINT);
  const auto status = site.process->wait(5s);
  ASSERT_TRUE(status.has_value()) << "still running";
  ASSERT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  const auto lines = site.process->waitLines(3, 0ms);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.back(), "shutting down");
  for (int fd : fds) ::close(fd);
}

// Fills dir with count empty files; false on the first failure.
bool makeEntries(const std::string& dir, int count) {
  if (::mkdir(dir.c_str(), 0755) != 0) return false;
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return false;
  bool ok = true;
  for (int i = 0; i < count && ok; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "entry-%06d.txt", i);
    ok = ::mknodat(dirFd, name, S_IFREG | 0644, 0) == 0;
  }
  ::close(dirFd);
  return ok;
}

// Keeps `outstanding` requests for one target in flight on each connection,
// alternating between two ports: every answer that comes in (the end of its
// head) sends the next request. Answers are counted, not checked. Runs until
// every connection has ended or the deadline passes.
class SteadyLoad {
 public:
  SteadyLoad(const std::vector<int>& ports, const std::string& target, int connections, int outstanding)
      : request_("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n") {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < connections; ++i) {
      Conn c;
      c.fd = detail::connectLoopback(ports[static_cast<size_t>(i) % ports.size()]);
      if (c.fd >= 0) {
        std::string batch;
        for (int r = 0; r < outstanding; ++r) batch += request_;
        ::send(c.fd, batch.data(), batch.size(), MSG_NOSIGNAL);
      }
      conns_.push_back(c);
    }
    for (size_t i = 0; i < conns_.size(); ++i) {
      if (conns_[i].fd < 0) continue;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = i;
      ::epoll_ctl(ep_, EPOLL_CTL_ADD, conns_[i].fd, &ev);
      ++open_;
    }
    thread_ = std::thread([this] { run(); });
  }
  ~SteadyLoad() {
    thread_.join();
    for (const Conn& c : conns_)
      if (c.fd >= 0) ::close(c.fd);
    ::close(ep_);
  }

  long answers() const { return answers_.load(); }
  int connected() const { return open_; }

 private:
  struct Conn {
    int fd = -1;
    int matched = 0;  // bytes of "\r\n\r\n" matched at the end of what came so far
  };

  void run() {
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    std::vector<char> buf(256 * 1024);
    epoll_event events[64];
    int open = open_;
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
      const int n = ::epoll_wait(ep_, events, 64, 100);
      for (int e = 0; e < n; ++e) {
        Conn& c = conns_[events[e].data.u64];
        const ssize_t got = ::recv(c.fd, buf.data(), buf.size(), 0);
        if (got < 0 && errno == EAGAIN) continue;
        if (got <= 0) {
          ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
          --open;
          continue;
        }
        // A listing's body holds bare line feeds only, so each "\r\n\r\n"
        // ends one answer's head.
        int heads = 0;
        for (ssize_t i = 0; i < got; ++i) {
          const char want = "\r\n\r\n"[c.matched];
          c.matched = buf[static_cast<size_t>(i)] == want ? c.matched + 1 : (buf[static_cast<size_t>(i)] == '\r' ? 1 : 0);
          if (c.matched == 4) {
            ++heads;
            c.matched = 0;
          }
        }
        answers_.fetch_add(heads);
        for (int h = 0; h < heads; ++h) ::send(c.fd, request_.data(), request_.size(), MSG_NOSIGNAL);
      }
    }
  }

  std::string request_;
  int ep_ = -1;
  int open_ = 0;
  std::vector<Conn> conns_;
  std::atomic<long> answers_{0};
  std::thread thread_;
};

// With every worker loop deep in expensive answers, the stop still closes
// the router's listener and idle connections without waiting for them and
// ends the process at once, cutting the answers in progress. The figure is
// printed; the bound is far above it and far below what waiting for the
// loops' answers takes.
TEST(StopUnderLoad, AnInterruptDoesNotWaitForBusyLoops) {
  struct Case {
    const char* what;
    std::string target;
    int outstanding;  // requests in flight per connection
  };
  const Case cases[] = {
      {"listing of 20,000 entries", "/big/", 4},
      {"small file", "/sub/page.txt", 16},
  };
  constexpr int kClients = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BinarySite site;
    ASSERT_TRUE(makeEntries(site.root() + "/big", 20000)) << std::strerror(errno);
    site.start();
    SteadyLoad load({site.router, site.web}, c.target, kClients, c.outstanding);
    ASSERT_EQ(load.connected(), kClients);
    // Every connection has its requests in: a few answers show that the
    // loops are at work on them (under the sanitizers a listing takes long).
    constexpr long kAnswersFirst = 32;
    const auto loadDeadline = std::chrono::steady_clock::now() + 20s;
    while (load.answers() < kAnswersFirst && std::chrono::steady_clock::now() < loadDeadline)
      std::this_thread::sleep_for(5ms);
    ASSERT_GE(load.answers(), kAnswersFirst) << "the load never got going";

    const auto before = std::chrono::steady_clock::now();
    site.process->signal(SIGINT);
    const auto status = site.process->wait(60s);
    const auto took = std::chrono::steady_clock::now() - before;
    ASSERT_TRUE(status.has_value()) << "still running";
    std::cout << "[ figure   ] " << c.what << ": exit "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms after SIGINT, "
              << load.answers() << " answers\n";
    ASSERT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_LT(took, kSanitized ? 2s : 1s);
    const auto lines = site.process->waitLines(3, 0ms);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.back(), "shutting down");
  }
}

}  // namespace
}  // namespace hardening
