// Heads of the largest size, made of hundreds of thousands of tiny fields,
// from clients that never read their answers: each costs the server about its
// own bytes, not a record per field, while its answer waits to be written;
// and fields far down such a head still count.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "../http/server_fixture.h"
#include "binary_site.h"

namespace hardening {
namespace {

constexpr int kClients = 40;
constexpr int kFields = 350000;
// A head of this many bytes held twice, and room for what one connection
// costs besides (its exchange, its share of the allocator's bookkeeping).
constexpr long kSlackKiB = 256;

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// "GET target" with Host and then kFields fields "a:" on bare line feeds, the
// last of them replaced by the lines of tail (no more bytes than they took).
std::string hugeHead(const std::string& target, const std::string& tail = "") {
  std::string head = "GET " + target + " HTTP/1.1\nHost: x\n";
  head.reserve(head.size() + 3 * kFields + 1);
  const int replaced = static_cast<int>(tail.size() + 2) / 3;
  for (int i = replaced; i < kFields; ++i) head += "a:\n";
  head += tail;
  head += "\n";
  return head;
}

TEST(HeadMemory, HugeHeadsOfTinyFieldsCostAboutTheirOwnBytes) {
  BinarySite site;
  site.file("big.bin", std::string(16 << 20, 'b'));
  site.start();
  const std::string head = hugeHead("/big.bin");
  ASSERT_LE(head.size() - 1, 1048576u + 4096u) << "within the limit on a head";
  const long headKiB = static_cast<long>(head.size() / 1024);

  const long before = site.residentKiB();
  long peak = before;
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    const int fd = e2e::connectLoopback(site.web, 1);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    ASSERT_TRUE(sendAll(fd, head)) << "client " << i;
    peak = std::max(peak, site.residentKiB());
  }
  // Every answer begins, then waits for a client that does not read.
  for (int fd : fds) {
    char start[15];
    ASSERT_EQ(::recv(fd, start, sizeof start, MSG_WAITALL), static_cast<ssize_t>(sizeof start));
    EXPECT_EQ(std::string_view(start, sizeof start), "HTTP/1.1 200 OK");
  }
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(10ms);
    peak = std::max(peak, site.residentKiB());
  }
  const long writing = site.residentKiB();
  std::printf("huge heads: %d clients of %ld KiB in %d fields; server memory %ld KiB before, %ld at the peak, "
              "%ld while the answers wait: %ld KiB per connection at the peak\n",
              kClients, headKiB, kFields, before, peak, writing, (peak - before) / kClients);
  if (!kSanitized) {
    EXPECT_LT((peak - before) / kClients, 2 * headKiB + kSlackKiB);
    EXPECT_LT((writing - before) / kClients, 2 * headKiB + kSlackKiB);
  }
  for (int fd : fds) ::close(fd);
  ASSERT_TRUE(site.alive());
}

// What the server reads of a head (its framing, persistence and the file
// handler's fields) counts wherever the field stands, the last of 350,000
// fields included.
TEST(HeadMemory, FieldsAtTheEndOfAHugeHeadCount) {
  BinarySite site;
  site.file("abc.txt", "abcdefghij");
  site.start();
  struct Case {
    const char* name;
    std::string tail;
    const char* status;
    const char* body;  // nullptr: not checked
    bool closes;
  };
  const Case cases[] = {
      {"range", "Range: bytes=2-5\n", "HTTP/1.1 206 Partial Content", "cdef", false},
      {"not modified since", "If-Modified-Since: Fri, 31 Dec 9999 23:59:59 GMT\n", "HTTP/1.1 304 Not Modified", "",
       false},
      {"connection close", "Connection: close\n", "HTTP/1.1 200 OK", "abcdefghij", true},
      {"second host", "Host: y\n", "HTTP/1.1 400 Bad Request", nullptr, true},
      {"lengths that differ", "Content-Length: 1\ncontent-length: 2\n", "HTTP/1.1 400 Bad Request", nullptr, true},
      {"unknown expectation", "Expect: nothing\n", "HTTP/1.1 417 Expectation Failed", nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::testing::Client client(site.web);
    ASSERT_TRUE(client.connected);
    ASSERT_TRUE(client.send(hugeHead("/abc.txt", c.tail)));
    ASSERT_TRUE(client.send("GET /abc.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    const std::string answers = client.readAll(5000ms);
    EXPECT_EQ(e2e::statusLine(answers), c.status);
    if (c.body != nullptr) {
      EXPECT_EQ(e2e::bodyOf(answers).substr(0, std::string_view(c.body).size()), c.body);
    }
    // A kept connection answers the request after it; a closed one does not.
    const size_t second = answers.find("HTTP/1.1", 1);
    EXPECT_EQ(second != std::string::npos, !c.closes) << answers.substr(0, 300);
  }
  ASSERT_TRUE(site.alive());
}

// Once a huge head's answer is planned the server lets go of the head, and
// keeps what came after it in the same packets: a body to skip, further
// requests, few or many bytes of them.
TEST(HeadMemory, WhatFollowsAHugeHeadIsKept) {
  BinarySite site;
  site.file("abc.txt", "abcdefghij");
  site.start();
  const std::string next = "GET /abc.txt HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string last = "GET /abc.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::string many;
  for (int i = 0; i < 400; ++i) many += next;  // well past the buffer a connection starts with
  struct Case {
    const char* name;
    std::string tail;   // the huge head's last fields
    std::string after;  // sent with the head, before the last request
    int answers;        // in all, the last request's included
  };
  const Case cases[] = {
      {"a request", "", next, 3},
      {"a body", "Content-Length: 5\n", "hello" + next, 3},
      {"a chunked body", "Transfer-Encoding: chunked\n", "5\r\nhello\r\n0\r\n\r\n" + next, 3},
      {"many requests", "", many, 402},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::testing::Client client(site.web);
    ASSERT_TRUE(client.connected);
    ASSERT_TRUE(client.send(hugeHead("/abc.txt", c.tail) + c.after + last));
    const std::string answers = client.readAll(5000ms);
    int count = 0;
    for (size_t at = answers.find("HTTP/1.1 200 OK\r\n"); at != std::string::npos;
         at = answers.find("HTTP/1.1 200 OK\r\n", at + 1))
      ++count;
    EXPECT_EQ(count, c.answers);
    const size_t bodies = [&] {
      size_t n = 0;
      for (size_t at = answers.find("\r\n\r\nabcdefghij"); at != std::string::npos;
           at = answers.find("\r\n\r\nabcdefghij", at + 1))
        ++n;
      return n;
    }();
    EXPECT_EQ(bodies, static_cast<size_t>(c.answers));
  }
  ASSERT_TRUE(site.alive());
}

}  // namespace
}  // namespace hardening
