// Connections that pipeline expensive requests (the listing of a directory
// of 20,000 entries) do not make a cheap request on a fresh connection wait
// for dozens of their answers: each busy connection's turn on its loop ends
// after about one of them.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "binary_site.h"

namespace hardening {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kEntries = 20000;
constexpr int kBusyConnections = 8;
constexpr int kBatch = 200;  // requests sent at once, every half second
constexpr auto kProbing = 3s;

// One connection that sends a batch of pipelined listing requests every half
// second and notes when each answer arrives.
class PipeliningClient {
 public:
  explicit PipeliningClient(int port) : fd_(e2e::connectLoopback(port)) {}
  ~PipeliningClient() {
    stop_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  bool connected() const { return fd_ >= 0; }
  void start() { thread_ = std::thread([this] { run(); }); }
  std::vector<Clock::time_point> answers() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return answers_;
  }

 private:
  void run() {
    std::string batch;
    for (int i = 0; i < kBatch; ++i) batch += "HEAD /big/ HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string mark = "HTTP/1.1 200 ";
    std::string tail, unsent;
    auto nextBatch = Clock::now();
    while (!stop_) {
      // A batch the server has not taken yet is not added to.
      if (Clock::now() >= nextBatch) {
        if (unsent.empty()) unsent = batch;
        nextBatch += 500ms;
      }
      if (!unsent.empty()) {
        const ssize_t sent = ::send(fd_, unsent.data(), unsent.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
        if (sent > 0) unsent.erase(0, static_cast<size_t>(sent));
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return;
      // Answers are heads only: count their status lines, also one split
      // between two reads.
      std::string seen = tail + std::string(buf, static_cast<size_t>(n));
      size_t count = 0;
      for (size_t at = seen.find(mark); at != std::string::npos; at = seen.find(mark, at + 1)) ++count;
      for (size_t at = tail.find(mark); at != std::string::npos; at = tail.find(mark, at + 1)) --count;
      tail = seen.substr(seen.size() - std::min(seen.size(), mark.size() - 1));
      std::lock_guard<std::mutex> guard(mutex_);
      answers_.insert(answers_.end(), count, Clock::now());
    }
  }

  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> answers_;
};

template <class T>
T median(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

TEST(FairTurns, ACheapRequestWaitsForAFewExpensiveAnswersNotDozens) {
  BinarySite site;
  for (int i = 0; i < kEntries; ++i) site.file("big/entry-" + std::to_string(i * 7919 % kEntries) + ".txt", "");
  site.file("small.txt", "hello, world\n");
  site.start();

  std::vector<std::unique_ptr<PipeliningClient>> busy;
  for (int i = 0; i < kBusyConnections; ++i) {
    busy.push_back(std::make_unique<PipeliningClient>(site.web));
    ASSERT_TRUE(busy.back()->connected());
  }
  for (auto& c : busy) c->start();
  std::this_thread::sleep_for(1s);  // every loop busy with its connection's backlog

  const auto from = Clock::now();
  std::vector<Clock::duration> waits;
  while (Clock::now() - from < kProbing) {
    const auto start = Clock::now();
    const std::string answer =
        e2e::exchange(site.web, "GET /small.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 60s);
    waits.push_back(Clock::now() - start);
    ASSERT_EQ(e2e::statusLine(answer), "HTTP/1.1 200 OK");
    ASSERT_EQ(e2e::bodyOf(answer), "hello, world\n");
    std::this_thread::sleep_for(50ms);
  }
  const auto to = Clock::now();

  // The pace of the expensive answers, on this machine and build: the time
  // between two answers on one busy connection, over the probing.
  std::vector<Clock::duration> paces;
  for (auto& c : busy) {
    const auto answers = c->answers();
    const auto n = std::count_if(answers.begin(), answers.end(), [&](auto t) { return t >= from && t <= to; });
    if (n > 1) paces.push_back((to - from) / n);
  }
  busy.clear();
  ASSERT_FALSE(paces.empty()) << "the busy connections got no answers";
  const auto pace = median(paces);
  const auto wait = median(waits);
  const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf("probe waits: %zu, median %.1f ms, worst %.1f ms; one listing answer per busy connection every %.1f ms\n",
              waits.size(), ms(wait), ms(*std::max_element(waits.begin(), waits.end())), ms(pace));
  // Turns of 64 steps held the probe for some 30 listings per busy loop it
  // passed through (accept, hand-over, its own request): about 60 paces.
  EXPECT_LT(wait, 10 * pace);
}

}  // namespace
}  // namespace hardening
