// Requests and answers over real sockets on 127.0.0.1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include "http/server.h"
#include "server_fixture.h"
#include "stdlog/logger.h"

namespace http::testing {
namespace {

// The first answer shows the head's shape for an HTTP/1.1 keep-alive request: status line,
// Content-Length 8 for "GET /one", a Date field and no Connection field. A second request then
// goes on the same socket.
TEST(Server, KeepAliveServesSeveralRequestsOnOneConnection) {
  std::string remote;
  FunctionHandler handler([&](Response& w, const Request& r) {
    remote = std::string(r.remoteAddress);
    echoPath(w, r);
  });
  RunningServer s(handler);
  Client c(s.port);
  ASSERT_TRUE(c.send("GET /one HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string first = c.readAnswer();
  EXPECT_EQ(first.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_NE(first.find("\r\nContent-Length: 8\r\n"), std::string::npos);
  EXPECT_NE(first.find("\r\nDate: "), std::string::npos);
  EXPECT_EQ(first.find("Connection:"), std::string::npos);
  EXPECT_EQ(body(first), "GET /one");
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ASSERT_EQ(::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&local), &length), 0);
  EXPECT_EQ(remote, "127.0.0.1:" + std::to_string(ntohs(local.sin_port)));
  ASSERT_TRUE(c.send("GET /two HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(body(c.readAnswer()), "GET /two");
}

TEST(Server, PipelinedRequestsWithBodiesAreAnsweredInOrder) {
  FunctionHandler handler(echoPath);
  RunningServer s(handler);
  Client c(s.port);
  std::string big(100000, 'x');
  // Five requests in one send: a fixed-length body, a chunked body of 3 + 0x10 = 19 bytes with a
  // trailer, a plain GET, a 100000-byte body and a last GET. Each body must be skipped, never read
  // as a request.
  ASSERT_TRUE(c.send("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
                     "POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "3\r\nabc\r\n10\r\n0123456789abcdef\r\n0\r\nTrailer: t\r\n\r\n"
                     "GET /c HTTP/1.1\r\nHost: x\r\n\r\n"
                     "PUT /d HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" +
                     big + "GET /e HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (const char* expected : {"POST /a", "POST /b", "GET /c", "PUT /d", "GET /e"})
    EXPECT_EQ(body(c.readAnswer()), expected);
  // Each request reached the handler exactly once.
  EXPECT_EQ(handler.calls.load(), 5);
}

TEST(Server, LongPipelinesAreAnsweredWhole) {
  FunctionHandler handler(echoPath);
  RunningServer s(handler);
  Client c(s.port);
  std::string batch;
  // 500 requests in one send; every answer must come back, in order.
  for (int i = 0; i < 500; ++i) batch += "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(c.send(batch));
  for (int i = 0; i < 500; ++i) ASSERT_EQ(body(c.readAnswer()), "GET /" + std::to_string(i));
}

TEST(Server, BodySentInPiecesIsSkippedBeforeTheNextRequest) {
  FunctionHandler handler(echoPath);
  RunningServer s(handler);
  Client c(s.port);
  // The chunked body is split inside a chunk, and the next head inside a field name, with 20 ms
  // gaps; the server must skip "abcde" and the last chunk before parsing GET /b.
  ASSERT_TRUE(c.send("POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"));
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(c.send("cde\r\n0\r\n\r\nGET /b HTTP/1.1\r\nHo"));
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(c.send("st: x\r\n\r\n"));
  EXPECT_EQ(body(c.readAnswer()), "POST /a");
  EXPECT_EQ(body(c.readAnswer()), "GET /b");
}

// The fixed prefix is 33 bytes, so size must be at least 35; size 40 gives 5 fill bytes plus CR
// LF, 33 + 5 + 2 = 40.
std::string headOfSize(size_t size) {
  // Request line and fields of exactly `size` bytes, before the final empty line.
  std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Fill: ";
  head += std::string(size - head.size() - 2, 'a');
  head += "\r\n";
  return head;
}

TEST(Server, HeadAtTheLimitIsServedAndOneByteMoreGets431) {
  // 1052672 bytes: a head of exactly this size must be served and one byte more rejected with 431.
  constexpr size_t kLimit = 1048576 + 4096;
  FunctionHandler handler(echoPath);
  RunningServer s(handler);
  {
    Client c(s.port);
    std::string head = headOfSize(kLimit);
    ASSERT_EQ(head.size(), kLimit);
    // The extra CR LF is the blank line that ends the head and is not counted in the size.
    ASSERT_TRUE(c.send(head + "\r\n"));
    EXPECT_EQ(body(c.readAnswer()), "GET /");
  }
  {
    Client c(s.port);
    // The send result is not asserted, since the server may close once the limit is passed while
    // bytes are still going out.
    c.send(headOfSize(kLimit + 1) + "\r\n");
    EXPECT_EQ(c.readAll(),
              "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Connection: close\r\n\r\n431 Request Header Fields Too Large");
    EXPECT_TRUE(c.closed);
  }
  {
    // A head that never ends is cut off at the limit, not read on forever.
    Client c(s.port);
    c.send(headOfSize(kLimit + 1) + std::string(200000, 'b'));
    EXPECT_EQ(c.readAll().substr(0, 46), "HTTP/1.1 431 Request Header Fields Too Large\r\n");
  }
  // Only the first head, the one at the limit, reached the handler.
  EXPECT_EQ(handler.calls.load(), 1);
}

// The server answers OPTIONS * itself with 200 and an empty body, never calls the handler, and
// keeps the connection usable.
TEST(Server, OptionsAsteriskIsAnsweredByTheServer) {
  FunctionHandler handler(echoPath);
  RunningServer s(handler);
  Client c(s.port);
  ASSERT_TRUE(c.send("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string answer = c.readAnswer();
  EXPECT_EQ(answer.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_NE(answer.find("\r\nContent-Length: 0\r\n"), std::string::npos);
  EXPECT_EQ(body(answer), "");
  EXPECT_EQ(handler.calls.load(), 0);
  ASSERT_TRUE(c.send("GET /after HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(body(c.readAnswer()), "GET /after");
}

// HTTP/1.0 closes with Connection: close unless it sent keep-alive, which is echoed back and lasts
// until a request without it; HTTP/1.1 closes when it asks with Connection: close.
TEST(Server, Http10ClosesUnlessAskedToKeepAlive) {
  FunctionHandler handler(echoPath);
  RunningServer s(handler);
  {
    Client c(s.port);
    ASSERT_TRUE(c.send("GET /x HTTP/1.0\r\n\r\n"));
    std::string all = c.readAll();
    EXPECT_TRUE(c.closed);
    EXPECT_NE(all.find("\r\nConnection: close\r\n"), std::string::npos);
    EXPECT_EQ(body(all), "GET /x");
  }
  {
    Client c(s.port);
    ASSERT_TRUE(c.send("GET /y HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    std::string answer = c.readAnswer();
    EXPECT_NE(answer.find("\r\nConnection: keep-alive\r\n"), std::string::npos);
    ASSERT_TRUE(c.send("GET /z HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(body(c.readAll()), "GET /z");
    EXPECT_TRUE(c.closed);
  }
  {
    Client c(s.port);
    ASSERT_TRUE(c.send("GET /w HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::string all = c.readAll();
    EXPECT_TRUE(c.closed);
    EXPECT_NE(all.find("\r\nConnection: close\r\n"), std::string::npos);
  }
}

TEST(Server, HeadAnswersCarryTheLengthButNoBody) {
  FunctionHandler handler(echoPath);
  RunningServer s(handler);
  Client c(s.port);
  ASSERT_TRUE(c.send("HEAD /abc HTTP/1.1\r\nHost: x\r\n\r\nGET /n HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The length 9 is that of "HEAD /abc", but no body follows, so readAnswer must not wait for 9
  // bytes; otherwise it would take them from the next answer.
  std::string head = c.readAnswer(true);
  EXPECT_NE(head.find("\r\nContent-Length: 9\r\n"), std::string::npos);
  EXPECT_EQ(body(head), "");
  EXPECT_EQ(body(c.readAnswer()), "GET /n");
}

// For 204 and 304 the written body is dropped and no Content-Length is sent.
TEST(Server, NoBodyStatusesGetNoLength) {
  FunctionHandler handler([](Response& w, const Request& r) {
    w.setStatus(r.path == "/204" ? 204 : 304);
    w.write("ignored");
  });
  RunningServer s(handler);
  Client c(s.port);
  for (const char* path : {"/204", "/304"}) {
    ASSERT_TRUE(c.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string answer = c.readAnswer(true);
    EXPECT_EQ(answer.find("Content-Length"), std::string::npos) << answer;
    EXPECT_EQ(body(answer), "");
  }
  ASSERT_TRUE(c.send("GET /304 HTTP/1.1\r\nHost: x\r\n\r\n"));
  // 27 bytes is "HTTP/1.1 304 Not Modified" plus CR LF.
  EXPECT_EQ(c.readAnswer(true).substr(0, 27), "HTTP/1.1 304 Not Modified\r\n");
}

// Each bad request gets a server-written answer of exactly the status line, Content-Type,
// Connection: close and the status text as body, and is then closed. 400 covers no Host, no target
// and version, a space in a field name, a bad percent escape and a non-numeric length; the others
// cover an unknown version, transfer coding and expectation.
TEST(Server, MalformedRequestsAreAnsweredByTheServerAndClosed) {
  struct Case {
    const char* request;
    const char* status;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", "400 Bad Request"},
      {"GET\r\n\r\n", "400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: x\r\nBad Field: y\r\n\r\n", "400 Bad Request"},
      {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", "400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\n", "400 Bad Request"},
      {"GET / HTTP/2.0\r\nHost: x\r\n\r\n", "505 HTTP Version Not Supported"},
      {"GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: teapot\r\n\r\n", "501 Not Implemented"},
      {"GET / HTTP/1.1\r\nHost: x\r\nExpect: teapot\r\n\r\n", "417 Expectation Failed"},
  };
  FunctionHandler handler(echoPath);
  RunningServer s(handler);
  for (const auto& c : cases) {
    Client client(s.port);
    ASSERT_TRUE(client.send(c.request));
    std::string expected = std::string("HTTP/1.1 ") + c.status +
                           "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + c.status;
    EXPECT_EQ(client.readAll(), expected) << c.request;
    EXPECT_TRUE(client.closed) << c.request;
  }
  // None of the malformed requests reached the handler.
  EXPECT_EQ(handler.calls.load(), 0);
}

TEST(Server, ExpectContinueWithABodyIsAnsweredAndClosedWithoutReadingIt) {
  FunctionHandler handler(echoPath);
  RunningServer s(handler);
  Client c(s.port);
  // The 1000000 declared body bytes are never sent: the handler still answers, and the server
  // closes with Connection: close instead of reading the body.
  ASSERT_TRUE(c.send("PUT /up HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\nExpect: 100-continue\r\n\r\n"));
  std::string all = c.readAll();
  EXPECT_TRUE(c.closed);
  EXPECT_NE(all.find("\r\nConnection: close\r\n"), std::string::npos);
  EXPECT_EQ(body(all), "PUT /up");
}

// "/short" declares 2 bytes but writes 5, so the connection ends with Connection: close; "/ok"
// declares and writes 5, so its answer carries no Connection field.
TEST(Server, DeclaredLengthThatTheBodyDoesNotMatchEndsTheConnection) {
  FunctionHandler handler([](Response& w, const Request& r) {
    w.setHeader("Content-Length", r.path == "/short" ? "2" : "5");
    w.write("hello");
  });
  RunningServer s(handler);
  Client c(s.port);
  ASSERT_TRUE(c.send("GET /short HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string all = c.readAll();
  EXPECT_TRUE(c.closed);
  EXPECT_NE(all.find("\r\nConnection: close\r\n"), std::string::npos);
  Client fine(s.port);
  ASSERT_TRUE(fine.send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(fine.readAnswer().find("Connection:"), std::string::npos);
}

// A value holding CR LF is dropped whole, so no forged field appears, while the good field stays.
TEST(Server, HandlerFieldsWithLineBreaksAreDropped) {
  FunctionHandler handler([](Response& w, const Request&) {
    w.setHeader("X-Good", "yes");
    w.setHeader("X-Bad", "a\r\nSet-Cookie: forged");
  });
  RunningServer s(handler);
  Client c(s.port);
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string answer = c.readAnswer();
  EXPECT_NE(answer.find("\r\nX-Good: yes\r\n"), std::string::npos);
  EXPECT_EQ(answer.find("forged"), std::string::npos);
}

// Writes a temporary 3 MiB file whose byte at offset o is 'a' + o % 23, so a wrong offset or
// length shows up in the comparison.
class FileBody : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/engine_file_XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    path_ = name;
    content_.resize(3 * 1024 * 1024);
    for (size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>('a' + i % 23);
    ASSERT_EQ(::write(fd, content_.data(), content_.size()), static_cast<ssize_t>(content_.size()));
    ::close(fd);
  }
  void TearDown() override { ::unlink(path_.c_str()); }

  // Answers "/<offset>/<length>" with that range of the file, between two byte runs.
  void serve(Response& w, const Request& r) {
    // For "/100/3000000" the second slash is at index 4, giving offset 100 and length 3000000.
    size_t slash = r.path.find('/', 1);
    uint64_t offset = std::stoull(std::string(r.path.substr(1, slash - 1)));
    uint64_t length = std::stoull(std::string(r.path.substr(slash + 1)));
    // Each request opens the file anew and hands the descriptor to the response as a UniqueFd.
    w.attachFile(net::UniqueFd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC)));
    w.write("<");
    w.writeFile(offset, length);
    w.write(">");
  }

  std::string path_;
  std::string content_;
};

TEST_F(FileBody, SmallAndLargeRangesArriveWhole) {
  FunctionHandler handler([this](Response& w, const Request& r) { serve(w, r); });
  RunningServer s(handler);
  Client c(s.port);
  // Small and large ranges, including 3000000 bytes and lengths either side of 2048; each body is
  // the range between "<" and ">".
  for (auto [offset, length] : {std::pair<size_t, size_t>{5, 1000}, {100, 3000000}, {0, 2048}, {7, 2049}}) {
    ASSERT_TRUE(c.send("GET /" + std::to_string(offset) + "/" + std::to_string(length) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(body(c.readAnswer()), "<" + content_.substr(offset, length) + ">") << length;
  }
}

// Five clients read one piece of a 3000000-byte answer and then reset; the server must go on
// serving a new client.
TEST_F(FileBody, ClientLeavingMidAnswerCostsOnlyItsConnection) {
  FunctionHandler handler([this](Response& w, const Request& r) { serve(w, r); });
  RunningServer s(handler);
  for (int i = 0; i < 5; ++i) {
    Client c(s.port);
    ASSERT_TRUE(c.send("GET /0/3000000 HTTP/1.1\r\nHost: x\r\n\r\n"));
    char buf[1000];
    ASSERT_GT(::recv(c.fd(), buf, sizeof buf, 0), 0);
    linger hard{1, 0};  // close with a reset
    // The reset happens when the client is destroyed at the end of the iteration.
    setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  Client c(s.port);
  ASSERT_TRUE(c.send("GET /1/10 HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(body(c.readAnswer()), "<" + content_.substr(1, 10) + ">");
}

TEST(Server, ClientLeavingMidBodyCostsOnlyItsConnection) {
  FunctionHandler handler(echoPath);
  RunningServer s(handler);
  {
    Client c(s.port);
    ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nabc"));
    std::this_thread::sleep_for(20ms);
  }
  Client c(s.port);
  ASSERT_TRUE(c.send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(body(c.readAnswer()), "GET /ok");
  EXPECT_EQ(handler.calls.load(), 2);  // the first was answered as soon as its head was in
}

// Sends stdlog output to a pipe for the test's lifetime and restores standard error afterwards.
class LogCapture {
 public:
  LogCapture() {
    // The pipe is non-blocking, so read stops once the pipe is empty instead of waiting.
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC | O_NONBLOCK), 0);
    stdlog::setOutputForTesting(fds_[1]);
  }
  ~LogCapture() {
    stdlog::setOutputForTesting(STDERR_FILENO);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  std::string read() {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fds_[2];
};

// A handler that throws ends only its own connection, with no bytes sent; another connection goes
// on being served, and the log names the peer and the exception text.
TEST(Server, HandlerExceptionIsLoggedAndClosesOnlyThatConnection) {
  LogCapture log;
  FunctionHandler handler([](Response& w, const Request& r) {
    if (r.path == "/boom") throw std::runtime_error("it broke");
    echoPath(w, r);
  });
  RunningServer s(handler);
  Client other(s.port);
  ASSERT_TRUE(other.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(body(other.readAnswer()), "GET /a");
  Client c(s.port);
  ASSERT_TRUE(c.send("GET /boom HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(c.readAll(), "");
  EXPECT_TRUE(c.closed);
  ASSERT_TRUE(other.send("GET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(body(other.readAnswer()), "GET /b");
  std::string lines = log.read();
  EXPECT_NE(lines.find("http: panic serving 127.0.0.1:"), std::string::npos) << lines;
  EXPECT_NE(lines.find(": it broke\n"), std::string::npos) << lines;
}

}  // namespace
}  // namespace http::testing
