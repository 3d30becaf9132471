// Deadlines, shutdown and destruction of servers, with short timeouts.
#include <gtest/gtest.h>

#include <string>

#include "http/server.h"
#include "server_fixture.h"

namespace http::testing {
namespace {

using Steady = std::chrono::steady_clock;

// silent never sends a byte and partial stops mid-head; both must be closed without any answer
// once the 300 ms read deadline has passed.
TEST(ServerDeadlines, ReadDeadlineClosesWithoutAnswer) {
  FunctionHandler handler(echoPath);
  RunningServer s(handler, 300ms, 15s, 60s);
  Client silent(s.port);
  Client partial(s.port);
  ASSERT_TRUE(partial.send("GET / HTTP/1.1\r\nHo"));
  auto start = Steady::now();
  EXPECT_EQ(silent.readAll(3000ms), "");
  EXPECT_TRUE(silent.closed);
  EXPECT_EQ(partial.readAll(3000ms), "");
  EXPECT_TRUE(partial.closed);
  // The 250 ms lower bound shows the closes waited for the deadline rather than following at once.
  EXPECT_GE(Steady::now() - start, 250ms);
}

// The answer does not wait for the body; the rest of the body must come
// within the request's read deadline, or the connection ends after the answer.
TEST(ServerDeadlines, ReadDeadlineCoversTheBody) {
  // Only 3 of the 10 declared body bytes arrive: the handler still answers, and the connection
  // then closes when the read deadline expires.
  FunctionHandler handler(echoPath);
  RunningServer s(handler, 300ms, 15s, 60s);
  Client c(s.port);
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
  EXPECT_EQ(body(c.readAll(3000ms)), "POST /");
  EXPECT_TRUE(c.closed);
  // Exactly one call: the short body does not stop the answer, and no second request is parsed
  // from it.
  EXPECT_EQ(handler.calls.load(), 1);
}

TEST(ServerDeadlines, IdleConnectionClosesAfterTheIdleTimeoutOnly) {
  FunctionHandler handler(echoPath);
  // A read timeout of 200 ms and an idle timeout of 600 ms, so the two can be told apart.
  RunningServer s(handler, 200ms, 15s, 600ms);
  Client c(s.port);
  ASSERT_TRUE(c.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(body(c.readAnswer()), "GET /a");
  // Longer than the read timeout: an idle connection waits for the idle timeout.
  std::this_thread::sleep_for(350ms);
  ASSERT_TRUE(c.send("GET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(body(c.readAnswer()), "GET /b");
  auto start = Steady::now();
  // After the second answer the connection sits idle, and the close must take about the 600 ms
  // idle timeout (checked as at least 500 ms), not the 200 ms read timeout.
  EXPECT_TRUE(c.closedWithin(3000ms));
  EXPECT_GE(Steady::now() - start, 500ms);
}

TEST(ServerDeadlines, FewerThanFourBytesKeepTheIdleDeadline) {
  FunctionHandler handler(echoPath);
  RunningServer s(handler, 300ms, 15s, 1500ms);
  Client c(s.port);
  ASSERT_TRUE(c.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(body(c.readAnswer()), "GET /a");
  // Two bytes are fewer than four, so per the test name the idle deadline stays in force; the 500
  // ms wait passes the read timeout, and the request is then completed from both sends.
  ASSERT_TRUE(c.send("GE"));
  std::this_thread::sleep_for(500ms);  // past the read timeout, within the idle one
  ASSERT_TRUE(c.send("T /b HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(body(c.readAnswer()), "GET /b");
}

TEST(ServerDeadlines, WriteDeadlineCutsOffAnAnswerTheClientDoesNotRead) {
  // 64 MiB.
  std::string big(64 * 1024 * 1024, 'z');  // more than the kernel buffers hold
  FunctionHandler handler([&](Response& w, const Request&) { w.write(big); });
  RunningServer s(handler, 15s, 400ms, 60s);
  Client c(s.port);
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  // By not reading for 1 s, the kernel buffers fill and the server's write stalls past its 400 ms
  // write deadline.
  std::this_thread::sleep_for(1000ms);
  std::string got = c.readAll(5000ms);
  EXPECT_TRUE(c.closed);
  // Fewer bytes than the full body arrive before the close, so the answer was cut off.
  EXPECT_LT(got.size(), big.size()) << got.size();
}

TEST(ServerShutdown, ListenAndServeAfterShutdownReturnsServerClosed) {
  FunctionHandler handler(echoPath);
  ServerSettings settings;
  settings.address = "0.0.0.0:0";
  settings.handler = &handler;
  Server server(settings);
  // A false result means no error: shutdown before serving succeeds at once, and listenAndServe
  // then returns errServerClosed without binding, so localAddress stays empty.
  EXPECT_FALSE(server.shutdown(Steady::now()));
  EXPECT_TRUE(server.listenAndServe().is(errServerClosed()));
  EXPECT_EQ(server.localAddress(), "");
}

TEST(ServerShutdown, ClosesIdleConnectionsAndStopsAccepting) {
  FunctionHandler handler(echoPath);
  // Held by pointer so join can be called while the object still exists; its destructor then skips
  // the join.
  auto s = std::make_unique<RunningServer>(handler);
  Client c(s->port);
  ASSERT_TRUE(c.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(body(c.readAnswer()), "GET /a");
  // The only connection is idle between requests, so shutdown closes it and returns no error
  // within the 1 s deadline.
  EXPECT_FALSE(s->server->shutdown(Steady::now() + 1s));
  EXPECT_TRUE(c.closedWithin(2000ms));
  s->join();
  EXPECT_TRUE(s->result.is(errServerClosed()));
  EXPECT_EQ(errServerClosed().text(), "http: Server closed");
  // The listener is closed, so this connect is refused.
  Client late(s->port);
  EXPECT_FALSE(late.connected);
}

// Two busy connections keep shutdown from finishing: it waits about 100 ms, returns "context
// deadline exceeded" and closes neither. midRequest is then answered; once fresh is closed and
// midRequest is idle, a second shutdown succeeds and closes it.
TEST(ServerShutdown, BusyConnectionsStayOpenPastTheDeadline) {
  FunctionHandler handler(echoPath);
  RunningServer s(handler);
  Client fresh(s.port);  // never sent a byte and younger than 5 s: busy
  Client midRequest(s.port);
  ASSERT_TRUE(midRequest.send("GET /late HTTP/1.1\r\n"));
  std::this_thread::sleep_for(50ms);
  auto start = Steady::now();
  net::Error err = s.server->shutdown(start + 100ms);
  EXPECT_EQ(err.text(), "context deadline exceeded");
  EXPECT_GE(Steady::now() - start, 90ms);
  // Busy connections go on to be served, then close as the server stops.
  ASSERT_TRUE(midRequest.send("Host: x\r\n\r\n"));
  EXPECT_EQ(body(midRequest.readAnswer()), "GET /late");
  fresh.close();
  EXPECT_FALSE(s.server->shutdown(Steady::now() + 2s));
  EXPECT_TRUE(midRequest.closedWithin(2000ms));
}

TEST(ServerShutdown, PastDeadlineReturnsAtOnceWhenBusy) {
  FunctionHandler handler(echoPath);
  RunningServer s(handler);
  Client fresh(s.port);
  std::this_thread::sleep_for(50ms);
  auto start = Steady::now();
  // A deadline 30 ns after start has already passed, so with a busy connection shutdown returns
  // the deadline error well within 500 ms.
  EXPECT_EQ(s.server->shutdown(start + 30ns).text(), "context deadline exceeded");
  EXPECT_LT(Steady::now() - start, 500ms);
  // Still open: the shutdown leaves busy connections alone.
  EXPECT_FALSE(fresh.closedWithin(100ms));
}

// After 5200 ms, more than 5 s, the never-used connection counts as idle, so shutdown returns no
// error even with a deadline already past, and closes it.
TEST(ServerShutdown, NeverUsedConnectionOlderThanFiveSecondsCountsAsIdle) {
  FunctionHandler handler(echoPath);
  RunningServer s(handler);
  Client old(s.port);
  std::this_thread::sleep_for(5200ms);
  EXPECT_FALSE(s.server->shutdown(Steady::now() + 30ns));
  EXPECT_TRUE(old.closedWithin(2000ms));
}

// In each of 20 rounds the server is destroyed while one connection is idle and one holds a
// partial head; the busy one must be closed by the destruction.
TEST(ServerShutdown, DestroyingServersWithOpenConnectionsIsSafe) {
  FunctionHandler handler(echoPath);
  for (int i = 0; i < 20; ++i) {
    auto s = std::make_unique<RunningServer>(handler);
    Client idle(s->port);
    Client busy(s->port);
    ASSERT_TRUE(idle.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    idle.readAnswer();
    ASSERT_TRUE(busy.send("GET / HT"));
    s.reset();
    EXPECT_TRUE(busy.closedWithin(2000ms));
  }
  // A server never started is as safe to drop.
  ServerSettings settings;
  settings.address = "0.0.0.0:0";
  settings.handler = &handler;
  // Built but never served; it is destroyed at the end of the test.
  Server unused(settings);
}

}  // namespace
}  // namespace http::testing
