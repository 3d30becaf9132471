// The orderly stop while the router server holds many connections, idle and
// busy: "shutting down" and exit status 0 at once, whatever the clients do.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace hardening
