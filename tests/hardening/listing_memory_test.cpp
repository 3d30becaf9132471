// A directory of sixty thousand entries, listed on many connections at once
// over both ports: every answer is the whole listing, and once the answers
// are out the server's resident memory comes back near where it started
// (printed; bounded generously) instead of every worker thread keeping for
// good what its largest listing needed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "binary_site.h"
#include "load_client.h"

namespace hardening {
namespace {

constexpr int kEntries = 60000;
constexpr int kConnections = 32;
// As many listings at once as there are worker threads, then more: the first
// leaves one large block per thread, which a thread-wide allocator heap could
// keep; the second spreads them over fewer, reused ones.
constexpr int kRounds[] = {8, kConnections};
// Well below what sixty thousand entries cost per worker thread (several MiB
// each, on every thread that built a listing), well above what the
// allocator keeps of its own once they are freed.
constexpr long kSettledBoundKiB = 16 * 1024;

std::string entryName(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "entry-%06d.txt", i);
  return name;
}

// Fills dir with kEntries empty files (a few of them directories) named in
// the order the listing sorts them; false on the first failure.
bool makeEntries(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0755) != 0) return false;
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return false;
  bool ok = true;
  for (int i = 1; i <= kEntries && ok; ++i) {
    const std::string name = entryName(i);
    ok = i % 10000 == 5000 ? ::mkdirat(dirFd, name.c_str(), 0755) == 0
                           : ::mknodat(dirFd, name.c_str(), S_IFREG | 0644, 0) == 0;
  }
  ::close(dirFd);
  return ok;
}

// Asks for target on count connections at once, alternating between the
// ports, and reads every answer whole (its head and Content-Length bytes of
// body); the raw answers, an empty one for a connection that failed. The
// connections stay open in fds.
std::vector<std::string> askAtOnce(const std::vector<int>& ports, const std::string& target, int count,
                                   std::vector<int>& fds) {
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<std::string> answers(static_cast<size_t>(count));
  std::vector<size_t> wanted(static_cast<size_t>(count), 0);  // head and body bytes, once the head is in
  int open = 0;
  for (int i = 0; i < count; ++i) {
    const int fd = detail::connectLoopback(ports[static_cast<size_t>(i) % ports.size()]);
    fds.push_back(fd);
    if (fd < 0 || ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      continue;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = static_cast<uint64_t>(i);
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    ++open;
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::vector<char> buf(256 * 1024);
  epoll_event events[64];
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    const int n = ::epoll_wait(ep, events, 64, 100);
    for (int e = 0; e < n; ++e) {
      const size_t i = events[e].data.u64;
      std::string& answer = answers[i];
      const ssize_t got = ::recv(fds[i], buf.data(), buf.size(), 0);
      if (got < 0 && errno == EAGAIN) continue;
      bool done = got <= 0;
      if (got > 0) answer.append(buf.data(), static_cast<size_t>(got));
      if (wanted[i] == 0) {
        const size_t headEnd = answer.find("\r\n\r\n");
        const std::string length = e2e::headerOf(answer.substr(0, headEnd), "Content-Length");
        if (headEnd != std::string::npos) wanted[i] = headEnd + 4 + (length.empty() ? 0 : std::stoul(length));
      }
      done = done || (wanted[i] != 0 && answer.size() >= wanted[i]);
      if (done) {
        ::epoll_ctl(ep, EPOLL_CTL_DEL, fds[i], nullptr);
        --open;
      }
    }
  }
  ::close(ep);
  return answers;
}

void closeAll(std::vector<int>& fds) {
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  fds.clear();
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

TEST(ListingMemory, ManyLargeListingsAtOnceLeaveNoMemoryBehind) {
  if (e2e::kThreadSanitized)
    GTEST_SKIP() << "the thread sanitizer's run time keeps freed memory of its own (the release and address "
                    "sanitizer builds run this)";
  BinarySite site;  // its scratch directory, entries and all, goes with it
  ASSERT_TRUE(makeEntries(site.root() + "/big")) << std::strerror(errno);
  e2e::SpawnOptions options;
  if (e2e::kAddressSanitized) {
    // The address sanitizer holds freed blocks back (its quarantine, where
    // late uses are caught) instead of reusing or returning them. Without it,
    // what the server keeps of its listings shows; the system allocator's own
    // keeping, which the release build checks, is not in play here.
    const char* given = std::getenv("ASAN_OPTIONS");
    options.environment.push_back(std::string("ASAN_OPTIONS=") + (given ? std::string(given) + ":" : "") +
                                  "quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
  }
  site.start(options);
  const std::vector<int> ports = {site.web, site.router};

  // Warm every worker up on a small listing, so the baseline holds its
  // steady per-thread state.
  std::vector<int> fds;
  for (const auto& answer : askAtOnce(ports, "/sub/", kConnections, fds))
    ASSERT_EQ(e2e::statusLine(answer), "HTTP/1.1 200 OK");
  const int baseline = site.openDescriptors() - kConnections;
  closeAll(fds);
  site.waitForDescriptors(baseline, 1s);
  const long before = site.residentKiB();

  for (const int connections : kRounds) {
    const auto answers = askAtOnce(ports, "/big/", connections, fds);
    const long after = site.residentKiB();
    for (size_t i = 0; i < answers.size(); ++i) {
      const std::string& answer = answers[i];
      ASSERT_EQ(e2e::statusLine(answer), "HTTP/1.1 200 OK") << "connection " << i;
      const std::string length = e2e::headerOf(answer.substr(0, answer.find("\r\n\r\n")), "Content-Length");
      ASSERT_FALSE(length.empty()) << "connection " << i;
      const std::string body = e2e::bodyOf(answer);
      ASSERT_EQ(std::to_string(body.size()), length) << "connection " << i;
      EXPECT_EQ(occurrences(body, "<a href="), static_cast<size_t>(kEntries)) << "connection " << i;
      EXPECT_NE(body.find(entryName(1)), std::string::npos) << "connection " << i;
      EXPECT_NE(body.find(entryName(kEntries)), std::string::npos) << "connection " << i;
      EXPECT_EQ(body, e2e::bodyOf(answers[0])) << "connection " << i;
    }
    closeAll(fds);
    site.waitForDescriptors(baseline, 1s);

    // Freed memory goes back to the system as the threads free it; poll
    // briefly rather than wait a fixed time.
    long settled = site.residentKiB();
    for (int i = 0; i < 100 && settled - before >= kSettledBoundKiB; ++i) {
      std::this_thread::sleep_for(20ms);
      settled = site.residentKiB();
    }
    std::printf("listing of %d entries on %d connections: server memory %ld KiB before, %ld KiB right after "
                "the answers, %ld KiB settled (%+ld KiB)\n",
                kEntries, connections, before, after, settled, settled - before);
    RecordProperty("kib_kept_after_listings_" + std::to_string(connections), static_cast<int>(settled - before));
    EXPECT_LT(settled - before, kSettledBoundKiB) << "memory of the listings stays with the worker threads";
  }
  ASSERT_TRUE(site.alive());
}

}  // namespace
}  // namespace hardening
