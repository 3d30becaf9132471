// A file changed again and again while many clients ask for it at once: the
// server reads each status once for a whole batch of requests and keeps the
// file open between them, yet a request sent after a change has been made
// must always get the file as changed, never the one before.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "binary_site.h"

namespace hardening {
namespace {

constexpr int kChanges = 400;
constexpr int kCrowd = 24;

std::string requestFor(int k) { return "GET /hot-" + std::to_string(k) + ".txt HTTP/1.1\r\nHost: x\r\n\r\n"; }
std::string before(int k) { return "before " + std::to_string(k) + "\n"; }
// The file after its change, in one of three sizes, so that some changes
// keep the length and some do not.
std::string after(int k) { return "after " + std::to_string(k) + std::string(static_cast<size_t>(k % 3), '.') + "\n"; }

void writeAll(int fd, const std::string& content) {
  ASSERT_EQ(::pwrite(fd, content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
}

// The change of file k, in one of three ways: a new file renamed over it,
// the file rewritten in place, or truncated and written anew.
void change(const std::string& path, int k) {
  const std::string content = after(k);
  switch (k % 3) {
    case 0: {
      const std::string fresh = path + ".new";
      const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      writeAll(fd, content);
      ::close(fd);
      ASSERT_EQ(::rename(fresh.c_str(), path.c_str()), 0);
      break;
    }
    case 1: {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      writeAll(fd, content);
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(content.size())), 0);
      ::close(fd);
      break;
    }
    default: {
      const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      writeAll(fd, content);
      ::close(fd);
      break;
    }
  }
}

TEST(FreshnessUnderLoad, ARequestSentAfterAChangeSeesIt) {
  BinarySite site;
  for (int k = 0; k < kChanges; ++k) site.file("hot-" + std::to_string(k) + ".txt", before(k));
  // Files changed a moment ago are opened afresh for every request; these are
  // kept open and their status shared by a batch of requests once their last
  // change lies further back, which is the case under test.
  std::this_thread::sleep_for(2100ms);
  site.start();

  // The crowd keeps every loop busy with requests for the file under test.
  std::atomic<int> current{0};
  std::atomic<bool> stop{false};
  std::atomic<long> crowdAnswers{0};
  std::vector<std::thread> crowd;
  for (int i = 0; i < kCrowd; ++i) {
    crowd.emplace_back([&] {
      const int fd = e2e::connectLoopback(site.web);
      if (fd < 0) return;
      while (!stop.load(std::memory_order_relaxed)) {
        if (e2e::statusLine(e2e::askOn(fd, requestFor(current.load(std::memory_order_relaxed)), 2s)).empty()) break;
        crowdAnswers.fetch_add(1, std::memory_order_relaxed);
      }
      ::close(fd);
    });
  }

  const int fd = e2e::connectLoopback(site.web);
  ASSERT_GE(fd, 0);
  int stale = 0, checked = 0;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (int k = 0; k < kChanges && std::chrono::steady_clock::now() < deadline; ++k) {
    current.store(k, std::memory_order_relaxed);
    ASSERT_EQ(e2e::bodyOf(e2e::askOn(fd, requestFor(k), 2s)), before(k)) << "file " << k;
    change(site.root() + "/hot-" + std::to_string(k) + ".txt", k);
    const std::string answer = e2e::askOn(fd, requestFor(k), 2s);
    ASSERT_EQ(e2e::statusLine(answer), "HTTP/1.1 200 OK") << "file " << k << ": " << answer;
    ++checked;
    if (e2e::bodyOf(answer) != after(k)) {
      ADD_FAILURE() << "file " << k << ": got " << e2e::bodyOf(answer) << " instead of " << after(k);
      if (++stale > 5) break;
    }
  }
  stop.store(true);
  for (auto& t : crowd) t.join();
  ::close(fd);
  std::printf("freshness under load: %d changes checked, %ld answers to the crowd meanwhile\n", checked,
              crowdAnswers.load());
  EXPECT_EQ(stale, 0);
  EXPECT_GT(crowdAnswers.load(), 0);
  ASSERT_TRUE(site.alive());
}

}  // namespace
}  // namespace hardening
