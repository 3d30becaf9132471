// Slow clients against an in-process server built like the binary's (server,
// router, file handler) but with short deadlines: a head that never ends is
// closed at the read deadline, a reader too slow for a large file is cut at
// the write deadline, and neither holds up the clients around them.
#include <gtest/gtest.h>

#include "../http/server_fixture.h"
#include "binary_site.h"
#include "fileserver/file_handler.h"
#include "http/router.h"

namespace hardening {
namespace {

using http::testing::Client;

TEST(SlowClients, AreCutAtTheirDeadlinesWithoutHoldingUpOthers) {
  e2e::TempDir dir;
  const std::string big(48 << 20, 'z');  // more than the kernel's socket buffers hold
  dir.write("big.bin", big);
  dir.write("small.txt", "small\n");
  fileserver::FileHandler files(dir.path());
  http::Router router;
  router.pathPrefix("/").handler(&files);
  http::testing::RunningServer server(router, 400ms, 700ms, 10s);

  Client neverEnds(server.port);
  ASSERT_TRUE(neverEnds.send("GET /small.txt HTTP/1.1\r\nHo"));
  Client neverReads(server.port);
  ASSERT_TRUE(neverReads.send("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n"));

  // A steady client keeps being served while both are stuck, and after.
  Client steady(server.port);
  int served = 0;
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(steady.send("GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string answer = steady.readAnswer(false, 1000ms);
    ASSERT_EQ(http::testing::body(answer), "small\n") << "after " << served << " answers";
    ++served;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GT(served, 10);

  // Both deadlines have passed: the head is dropped without an answer, and
  // the large answer is cut short.
  EXPECT_EQ(neverEnds.readAll(2000ms), "");
  EXPECT_TRUE(neverEnds.closed);
  const std::string got = neverReads.readAll(5000ms);
  EXPECT_TRUE(neverReads.closed);
  EXPECT_LT(got.size(), big.size());
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

// A head sent one byte at a time, each in time on its own: the read deadline
// counts from the start of the request, so the trickle buys nothing.
TEST(SlowClients, AHeadTrickledByteByByteIsCutAtTheReadDeadline) {
  e2e::TempDir dir;
  dir.write("small.txt", "small\n");
  fileserver::FileHandler files(dir.path());
  http::Router router;
  router.pathPrefix("/").handler(&files);
  http::testing::RunningServer server(router, 400ms, 700ms, 10s);

  Client trickle(server.port);
  const std::string head = "GET /small.txt HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(200, 'p') + "\r\n\r\n";
  size_t sent = 0;
  for (; sent < head.size(); ++sent) {
    if (!trickle.send(head.substr(sent, 1))) break;
    pollfd p{trickle.fd(), POLLIN, 0};
    if (::poll(&p, 1, 50) != 0) break;  // the server spoke or closed
  }
  EXPECT_LT(sent, head.size()) << "the whole head got through";
  EXPECT_EQ(trickle.readAll(2000ms), "");
  EXPECT_TRUE(trickle.closed);
}

// Empty lines may come before a request line; a client that sends nothing
// else keeps its connection no longer than the deadlines allow.
TEST(SlowClients, EndlessEmptyLinesDoNotKeepAConnectionOpen) {
  e2e::TempDir dir;
  dir.write("small.txt", "small\n");
  fileserver::FileHandler files(dir.path());
  http::Router router;
  router.pathPrefix("/").handler(&files);
  http::testing::RunningServer server(router, 400ms, 700ms, 600ms);

  for (bool servedFirst : {false, true}) {
    Client c(server.port);
    if (servedFirst) {
      ASSERT_TRUE(c.send("GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
      ASSERT_EQ(http::testing::body(c.readAnswer()), "small\n");
    }
    bool closed = false;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!closed && std::chrono::steady_clock::now() < until) {
      if (!c.send("\r\n\r\n")) break;
      pollfd p{c.fd(), POLLIN, 0};
      closed = ::poll(&p, 1, 50) > 0;
    }
    EXPECT_TRUE(c.closedWithin(1000ms)) << (servedFirst ? "after an answer" : "from the start");
  }
}

}  // namespace
}  // namespace hardening
