// Request bodies: the answer goes out as soon as the head is in, whatever the
// body is doing; the body is read and dropped afterwards, so that the
// connection can carry the next request, or the connection ends after the
// answer when the body cannot be read through.
#include <gtest/gtest.h>

#include <string>

#include "server_fixture.h"

namespace http::testing {
namespace {

// Heads whose announced body never arrives (whole or in part).
TEST(RequestBodies, TheAnswerDoesNotWaitForTheBody) {
  struct Case {
    const char* what;
    const char* request;
    const char* answer;
  } cases[] = {
      {"unfinished length", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\nsome", "POST /a"},
      {"unfinished chunks", "POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc", "POST /b"},
      {"body never sent", "GET /c HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n", "GET /c"},
  };
  FunctionHandler handler(echoPath);
  RunningServer s(handler);  // a read deadline of 15 s: far beyond the client's patience
  for (const auto& c : cases) {
    Client client(s.port);
    ASSERT_TRUE(client.send(c.request));
    const std::string answer = client.readAnswer(false, 3000ms);
    EXPECT_EQ(answer.substr(0, 17), "HTTP/1.1 200 OK\r\n") << c.what;
    EXPECT_EQ(body(answer), c.answer) << c.what;
  }
}

// A body that is finished later, in pieces, is read through; the requests
// that follow it are answered on the same connection.
TEST(RequestBodies, AFinishedSmallBodyKeepsTheConnection) {
  struct Case {
    const char* what;
    const char* head;
    const char* rest;
  } cases[] = {
      {"length", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123", "456789"},
      {"chunks", "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nab", "cd\r\n0\r\n\r\n"},
  };
  FunctionHandler handler(echoPath);
  RunningServer s(handler);
  for (const auto& c : cases) {
    Client client(s.port);
    ASSERT_TRUE(client.send(c.head));
    EXPECT_EQ(body(client.readAnswer()), "POST /a") << c.what;
    ASSERT_TRUE(client.send(std::string(c.rest) + "GET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string next = client.readAnswer();
    EXPECT_EQ(body(next), "GET /next") << c.what;
    EXPECT_EQ(next.find("Connection: close"), std::string::npos) << c.what;
  }
}

// Bodies that are not read through end the connection once the whole answer
// is out; the request after them is not taken from what was a body.
TEST(RequestBodies, BodiesNotReadThroughEndTheConnectionAfterACompleteAnswer) {
  const std::string bigChunk = "40000\r\n" + std::string(0x40000, 'x') + "\r\n";  // 256 KiB, then more
  struct Case {
    const char* what;
    std::string request;
    bool announced;  // the answer says "Connection: close"
  } cases[] = {
      {"length over the bound", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\nsome", true},
      {"chunks over the bound", "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + bigChunk + bigChunk,
       false},
      {"malformed chunks", "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false},
      {"100-continue", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n", true},
  };
  FunctionHandler handler(echoPath);
  RunningServer s(handler);
  for (const auto& c : cases) {
    Client client(s.port);
    ASSERT_TRUE(client.send(c.request + "GET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string all = client.readAll(3000ms);
    EXPECT_TRUE(client.closed) << c.what;
    EXPECT_EQ(all.substr(0, 17), "HTTP/1.1 200 OK\r\n") << c.what;
    EXPECT_EQ(body(all), "POST /a") << c.what;  // whole, and nothing after it
    EXPECT_EQ(all.find("\r\nConnection: close\r\n") != std::string::npos, c.announced) << c.what;
  }
}

// A client that sends its whole body before it reads anything, asking for an
// answer larger than the socket buffers hold: the server reads the body while
// its answer waits, so neither side waits for the other for good.
TEST(RequestBodies, ABodySentBeforeTheClientReadsDoesNotStallALargeAnswer) {
  const std::string large(6 << 20, 'a');  // more than the server's send buffer can take
  FunctionHandler handler([&large](Response& w, const Request& r) { w.write(r.path == "/up" ? large : r.path); });
  RunningServer s(handler);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const timeval patience{5, 0};  // a stalled send fails instead of hanging the test
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(s.port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  const std::string bodyBytes(200 * 1024, 'b');
  const std::string request = "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(bodyBytes.size()) +
                              "\r\n\r\n" + bodyBytes + "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string_view rest = request;
  while (!rest.empty()) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  EXPECT_TRUE(rest.empty()) << rest.size() << " bytes could not be sent";
  // Now read, and quickly: both answers, whole and in order.
  int roomy = 1 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &roomy, sizeof roomy);
  std::string received;
  char buf[65536];
  while (!received.ends_with("\r\n\r\n/next")) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    received.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const size_t second = received.find("HTTP/1.1 200 OK", 1);
  ASSERT_NE(second, std::string::npos) << received.size() << " bytes received";
  EXPECT_EQ(body(received.substr(0, second)), large);
  EXPECT_EQ(body(received.substr(second)), "/next");
}

}  // namespace
}  // namespace http::testing
