// Mangled requests, sent in random pieces: the server must answer or close,
// never fall over, and go on serving others.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "server_fixture.h"

namespace http::testing {
namespace {

// Makes zero to five random edits: replace a byte with one from kBytes, delete up to 8 bytes, copy
// up to 16 bytes of the text into place, or insert an arbitrary byte. It stops early once the text
// is empty.
std::string mangle(std::mt19937& random, std::string text) {
  static const char kBytes[] = "\r\n :;,/?%0aZ\t\x7f\x80";
  int edits = static_cast<int>(random() % 6);
  for (int i = 0; i < edits && !text.empty(); ++i) {
    size_t at = random() % text.size();
    switch (random() % 4) {
      // sizeof kBytes - 1 leaves the terminating NUL out of the choice.
      case 0: text[at] = kBytes[random() % (sizeof kBytes - 1)]; break;
      case 1: text.erase(at, 1 + random() % 8); break;
      case 2: text.insert(at, text.substr(random() % text.size(), 1 + random() % 16)); break;
      default: text.insert(at, 1, static_cast<char>(random())); break;
    }
  }
  return text;
}

TEST(ServerGarbage, MangledRequestsInPiecesNeverStopTheServer) {
  const std::string seeds[] = {
      "GET /a?b=c HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n",
      "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhelloGET / HTTP/1.1\r\nHost: x\r\n\r\n",
      "PUT /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;e=1\r\nhello\r\n0\r\nT: v\r\n\r\n",
      "GET http://h/x%20y HTTP/1.0\r\nConnection: keep-alive\r\n\r\nOPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n",
      "HEAD / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc",
  };
  FunctionHandler handler(echoPath);
  // Short timeouts end connections left holding half a request quickly, so they do not pile up
  // over 300 rounds.
  RunningServer s(handler, 300ms, 300ms, 300ms);
  // A fixed seed sends the same bytes on every run, so a failure repeats.
  std::mt19937 random(20261212);
  for (int round = 0; round < 300; ++round) {
    Client c(s.port);
    ASSERT_TRUE(c.connected);
    std::string bytes = mangle(random, seeds[random() % std::size(seeds)]);
    while (!bytes.empty()) {
      // Pieces of 1 to all remaining bytes; a failed send means the server has already closed, so
      // the round ends.
      size_t piece = 1 + random() % bytes.size();
      if (!c.send(bytes.substr(0, piece))) break;
      bytes.erase(0, piece);
    }
    // A brief read, usually 1 ms and every third round 20 ms, then the client closes as it goes
    // out of scope.
    c.readAll(std::chrono::milliseconds(random() % 3 == 0 ? 20 : 1));
  }
  // A fresh, well-formed request must still be answered after all the mangled rounds.
  Client c(s.port);
  ASSERT_TRUE(c.send("GET /still HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(body(c.readAnswer()), "GET /still");
}

}  // namespace
}  // namespace http::testing
