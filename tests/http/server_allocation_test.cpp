// Once warm, a keep-alive connection's requests must not touch the heap on
// any thread: buffers, answers and head fields all come from reused storage.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "server_fixture.h"

namespace {
std::atomic<bool> counting{false};
std::atomic<int> allocations{0};
}  // namespace

// The replacements pair malloc with free; the compiler cannot see that.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace http::testing {
namespace {

// Sends one request and reads its whole answer into a fixed buffer.
bool roundTrip(int fd, std::string_view request, size_t answerSize) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  char buf[4096];
  size_t got = 0;
  while (got < answerSize) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return got == answerSize;
}

TEST(ServerAllocation, WarmKeepAliveRequestsDoNotAllocate) {
  FunctionHandler handler([](Response& w, const Request& r) {
    w.setHeader("Content-Type", "text/plain");
    w.write(r.path);
  });
  RunningServer s(handler);
  Client c(s.port);
  const std::string request = "GET /some/page.html?q=1 HTTP/1.1\r\nHost: x\r\nUser-Agent: test\r\nAccept: */*\r\n\r\n";
  ASSERT_TRUE(c.send(request));
  const size_t answerSize = c.readAnswer().size();
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(roundTrip(c.fd(), request, answerSize));

  // The counter sees other threads' allocations.
  allocations = 0;
  counting = true;
  std::thread([] { ::operator delete(::operator new(16)); }).join();
  counting = false;
  ASSERT_GE(allocations.load(), 1);

  allocations = 0;
  counting = true;
  bool ok = true;
  for (int i = 0; i < 200 && ok; ++i) ok = roundTrip(c.fd(), request, answerSize);
  counting = false;
  ASSERT_TRUE(ok);
  EXPECT_EQ(allocations.load(), 0);
}

}  // namespace
}  // namespace http::testing
