// The whole binary: start lines, the orderly stop, signals, listening
// failures and the router's answers, over real sockets on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "harness.h"

namespace {

using e2e::Process;
using e2e::SpawnOptions;
using e2e::TempDir;
using namespace std::chrono_literals;

std::string configJson(const std::string& dir, const std::string& webPort, const std::string& routerPort) {
  return R"({"domain": "example.org", "webpage_dir": ")" + dir + R"(", "webpage_port": ")" + webPort +
         R"(", "router_port": ")" + routerPort + R"("})";
}

// Each test gets a fresh site holding index.html and a/b.txt, and a second directory for
// configuration files, so that those files never lie inside the served site.
class System : public ::testing::Test {
 protected:
  void SetUp() override {
    site_.write("index.html", "<!doctype html><title>home</title>\n");
    site_.write("a/b.txt", "bee\n");
  }
  std::string config(const std::string& web, const std::string& router) {
    return dir_.write("portfolio.json", configJson(site_.path(), web, router));
  }
  // Starts the server on two fresh ports and waits for both start lines.
  std::unique_ptr<Process> start(SpawnOptions options = {}) {
    // Ports are drawn anew on every call, so a test that starts the server several times never
    // reuses the ports of the process before.
    web_ = e2e::freePort();
    router_ = e2e::freePort();
    options.args = {"--config", config(std::to_string(web_), std::to_string(router_))};
    auto p = std::make_unique<Process>(options);
    auto lines = p->waitLines(2);
    // EXPECT rather than ASSERT: a start that logs too little still goes on, and the captured
    // standard error explains the failures that follow.
    EXPECT_GE(lines.size(), 2u) << p->stderrText();
    // A start line can come before its listener is up (a port in use still gets its start line),
    // so both ports are polled until they accept.
    waitForPort(web_);
    waitForPort(router_);
    return p;
  }
  // A refused connect returns at once, so the wait lasts about 400 sleeps of 5 ms, some two
  // seconds; any accepted connection ends it, and a port that never opens just returns, leaving
  // the failure to the test's own exchanges.
  static void waitForPort(int port) {
    for (int i = 0; i < 400; ++i) {
      if (e2e::exchange(port, "", 50ms) != "<connect failed>") return;
      std::this_thread::sleep_for(5ms);
    }
  }
  // An ASSERT here ends only this helper; the calling test carries on after a failed wait.
  static void expectExitStatus(Process& p, int status) {
    auto st = p.wait();
    ASSERT_TRUE(st.has_value()) << "still running";
    ASSERT_TRUE(WIFEXITED(*st)) << "wait status " << *st;
    EXPECT_EQ(WEXITSTATUS(*st), status);
  }
  // Both ports empty: the start lines end with their blank, and an
  // interrupt still gives the orderly stop.
  static void expectEmptyPortsThenOrderlyStop(Process& p) {
    // Used after a configuration with empty port strings and after a missing configuration file;
    // both must give start lines with nothing after "port ".
    auto lines = p.waitLines(2);
    ASSERT_EQ(lines.size(), 2u) << p.stderrText();
    EXPECT_EQ(lines[0], "Web server is running on port ");
    EXPECT_EQ(lines[1], "Router is running on port ");
    p.signal(SIGINT);
    expectExitStatus(p, 0);
  }
  static void expectKilledBy(Process& p, int signo) {
    auto st = p.wait();
    ASSERT_TRUE(st.has_value()) << "still running";
    ASSERT_TRUE(WIFSIGNALED(*st)) << "wait status " << *st;
    EXPECT_EQ(WTERMSIG(*st), signo);
  }

  TempDir site_;
  TempDir dir_;
  int web_ = 0;
  int router_ = 0;
};

TEST_F(System, StartLinesThenAnInterruptStopsWithStatusZero) {
  auto p = start();
  p->signal(SIGINT);
  expectExitStatus(*p, 0);
  // wait() has already drained standard error, so waitLines finds all three lines at once; a
  // newline as the last byte shows that the final line was written whole.
  auto lines = p->waitLines(3);
  ASSERT_EQ(lines.size(), 3u) << p->stderrText();
  EXPECT_EQ(lines[0], "Web server is running on port " + std::to_string(web_));
  EXPECT_EQ(lines[1], "Router is running on port " + std::to_string(router_));
  EXPECT_EQ(lines[2], "shutting down");
  EXPECT_EQ(p->stderrText().back(), '\n');
}

TEST_F(System, BothPortsGiveTheSameAnswer) {
  auto p = start();
  // Four targets (a file, the index, a missing path, OPTIONS *) must match in status, body and
  // Content-Type between the two ports; the checks after the loop pin the actual answers.
  for (const char* req : {"GET /a/b.txt HTTP/1.1\r\nHost: x\r\n\r\n", "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
                          "GET /missing HTTP/1.1\r\nHost: x\r\n\r\n", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n"}) {
    std::string a = e2e::exchange(web_, req);
    std::string b = e2e::exchange(router_, req);
    EXPECT_EQ(e2e::statusLine(a), e2e::statusLine(b)) << req;
    EXPECT_EQ(e2e::bodyOf(a), e2e::bodyOf(b)) << req;
    EXPECT_EQ(e2e::headerOf(a, "Content-Type"), e2e::headerOf(b, "Content-Type")) << req;
  }
  std::string file = e2e::exchange(web_, "GET /a/b.txt HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(e2e::statusLine(file), "HTTP/1.1 200 OK");
  EXPECT_EQ(e2e::bodyOf(file), "bee\n");
  std::string options = e2e::exchange(router_, "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(e2e::statusLine(options), "HTTP/1.1 200 OK");
  // A Content-Length of 0 lets askOn return as soon as the head is in, without waiting for the
  // server to close.
  EXPECT_EQ(e2e::headerOf(options, "Content-Length"), "0");
}

TEST_F(System, UncleanPathsAreRedirectedToTheirCleanForm) {
  auto p = start();
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"//a//b.txt", "/a/b.txt"},
      {"/a/../a/b.txt?x=1", "/a/b.txt?x=1"},
      {"/a/./", "/a/"},
      {"/..", "/"},
      {"/x/..?", "/?"},
      {"/q%2F..%2Fa/b.txt", "/a/b.txt"},
      {"/a/%2e%2e/a", "/a"},
      {"/a/x/../b%20c", "/a/b%20c"},
      {"http://example.org//a", "http://example.org/a"},
  };
  // Each case runs on both ports. The cases show that %2F and %2e are decoded before dot segments
  // are resolved, that a query, even an empty one, is carried over, that %20 stays encoded, and
  // that an absolute-form target keeps its scheme and host.
  for (const auto& c : cases) {
    for (int port : {web_, router_}) {
      std::string answer = e2e::exchange(port, std::string("GET ") + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_EQ(e2e::statusLine(answer), "HTTP/1.1 301 Moved Permanently") << c.target;
      EXPECT_EQ(e2e::headerOf(answer, "Location"), c.location) << c.target;
      EXPECT_EQ(e2e::bodyOf(answer), "") << c.target;
    }
  }
}

// A NUL in the configured directory, which JSON carries as \u0000: read only
// up to it, the path would publish the directory before it. Instead every
// request that opens something gets the server error, on both ports; the
// router's redirects and the index page's redirect, which open nothing, stand.
TEST_F(System, ANulInTheConfiguredDirectoryPublishesNothing) {
  // With this file, /a/b.txt exists under the site, and /b.txt and /c/inner.txt exist under its a
  // directory, so a path cut at the NUL would find them.
  site_.write("a/c/inner.txt", "inner\n");
  struct Case {
    const char* target;
    const char* status;
    const char* location;
  } cases[] = {
      {"/", "HTTP/1.1 500 Internal Server Error", ""},
      {"/index.html", "HTTP/1.1 301 Moved Permanently", "./"},
      {"/a/b.txt", "HTTP/1.1 500 Internal Server Error", ""},
      {"/b.txt", "HTTP/1.1 500 Internal Server Error", ""},
      {"/c/inner.txt", "HTTP/1.1 500 Internal Server Error", ""},
      {"/inner.txt", "HTTP/1.1 500 Internal Server Error", ""},
      {"/c", "HTTP/1.1 500 Internal Server Error", ""},
      {"//b.txt", "HTTP/1.1 301 Moved Permanently", "/b.txt"},
  };
  // The JSON text of the directory: up to the NUL it names the site, then a.
  for (const std::string& dir : {site_.path() + "\\u0000/a", site_.path() + "/a\\u0000c"}) {
    SCOPED_TRACE(dir);
    // Each variant runs its own process on fresh ports; the one before has already stopped at the
    // end of the last round.
    web_ = e2e::freePort();
    router_ = e2e::freePort();
    SpawnOptions options;
    options.args = {"--config", dir_.write("nul.json", configJson(dir, std::to_string(web_), std::to_string(router_)))};
    Process p(options);
    ASSERT_EQ(p.waitLines(2).size(), 2u) << p.stderrText();
    waitForPort(web_);
    waitForPort(router_);
    for (const auto& c : cases) {
      for (int port : {web_, router_}) {
        const std::string answer = e2e::exchange(port, std::string("GET ") + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(e2e::statusLine(answer), c.status) << c.target;
        EXPECT_EQ(e2e::headerOf(answer, "Location"), c.location) << c.target;
        // The 500 cases, those with no Location, must also carry the fixed error body.
        if (*c.location == '\0') {
          EXPECT_EQ(e2e::bodyOf(answer), "500 Internal Server Error\n") << c.target;
        }
      }
    }
    p.signal(SIGINT);
    expectExitStatus(p, 0);
  }
}

TEST_F(System, AnInterruptBeforeTheRouterStartLineKillsTheProcess) {
  // A configuration path that is a FIFO holds the process in the
  // configuration step until something is written to it.
  std::string fifo = dir_.path() + "/config.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  SpawnOptions options;
  options.args = {"-c", fifo};
  Process p(options);
  // The pause gives the process time to reach the blocking open of the FIFO before the signal
  // arrives.
  std::this_thread::sleep_for(100ms);
  p.signal(SIGINT);
  expectKilledBy(p, SIGINT);
  // With no shutting-down line, the orderly stop never ran; the default action of SIGINT ended the
  // process.
  EXPECT_EQ(p.stderrText().find("shutting down"), std::string::npos);
}

TEST_F(System, StartedWithInterruptIgnoredItStillStopsOnceServing) {
  std::string fifo = dir_.path() + "/config.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  SpawnOptions options;
  options.args = {"-c", fifo};
  // SIG_IGN survives exec, so the binary starts with the interrupt already ignored.
  options.ignoredSignals = {SIGINT};
  Process p(options);
  std::this_thread::sleep_for(100ms);
  p.signal(SIGINT);  // ignored during start-up
  std::this_thread::sleep_for(50ms);
  {
    // Opening for writing releases the server's blocked open, and closing gives it the end of file
    // that ends its read; this configuration has empty ports.
    int fd = ::open(fifo.c_str(), O_WRONLY);
    std::string json = configJson(site_.path(), "", "");
    ASSERT_EQ(::write(fd, json.data(), json.size()), static_cast<ssize_t>(json.size()));
    ::close(fd);
  }
  // Once the server is serving, an interrupt must again bring the orderly stop, although it was
  // ignored at start.
  expectEmptyPortsThenOrderlyStop(p);
}

TEST_F(System, TerminateAndHangUpEndTheProcessBySignal) {
  for (int signo : {SIGTERM, SIGHUP}) {
    auto p = start();
    p->signal(signo);
    expectKilledBy(*p, signo);
    EXPECT_EQ(p->stderrText().find("shutting down"), std::string::npos);
  }
}

TEST_F(System, AHangUpIgnoredAtStartStaysIgnored) {
  SpawnOptions options;
  options.ignoredSignals = {SIGHUP};
  auto p = start(options);
  // The pause gives the hang-up time to act before the request shows that the server is still
  // serving.
  p->signal(SIGHUP);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(e2e::statusLine(e2e::exchange(web_, "GET /a/b.txt HTTP/1.1\r\nHost: x\r\n\r\n")), "HTTP/1.1 200 OK");
  p->signal(SIGINT);
  expectExitStatus(*p, 0);
}

TEST_F(System, APortInUseCostsOnlyThatServer) {
  int blocker = ::socket(AF_INET6, SOCK_STREAM, 0);
  int off = 0;
  ::setsockopt(blocker, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::listen(blocker, 1);
  socklen_t len = sizeof sa;
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&sa), &len);
  std::string taken = std::to_string(ntohs(sa.sin6_port));
  int router = e2e::freePort();

  SpawnOptions options;
  options.args = {"--config=" + config(taken, std::to_string(router))};
  Process p(options);
  auto lines = p.waitLines(3);
  ASSERT_EQ(lines.size(), 3u) << p.stderrText();
  std::vector<std::string> sorted = lines;
  // The order of the three lines is not fixed; sorted by byte value, "Router" comes before "Web"
  // and both come before the lower-case "listen".
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted[0], "Router is running on port " + std::to_string(router));
  EXPECT_EQ(sorted[1], "Web server is running on port " + taken);
  EXPECT_EQ(sorted[2], "listen tcp 0.0.0.0:" + taken + ": bind: address already in use");
  waitForPort(router);
  EXPECT_EQ(e2e::statusLine(e2e::exchange(router, "GET /a/b.txt HTTP/1.1\r\nHost: x\r\n\r\n")), "HTTP/1.1 200 OK");
  p.signal(SIGINT);
  expectExitStatus(p, 0);
  ::close(blocker);
}

TEST_F(System, BothServersOnOnePortOneFails) {
  std::string port = std::to_string(e2e::freePort());
  SpawnOptions options;
  // The option is glued to its path here; other tests use "--config X", "--config=X", "-c X" and
  // "-c=X".
  options.args = {"-c" + config(port, port)};
  Process p(options);
  auto lines = p.waitLines(3);
  ASSERT_EQ(lines.size(), 3u) << p.stderrText();
  // Both listeners set the address-reuse option, so when the two servers
  // start at the same moment both binds succeed and the loser fails only at
  // listen; otherwise the loser's bind fails.
  const std::string prefix = "listen tcp 0.0.0.0:" + port + ": ";
  EXPECT_EQ(std::count(lines.begin(), lines.end(), prefix + "bind: address already in use") +
                std::count(lines.begin(), lines.end(), prefix + "listen: address already in use"),
            1)
      << p.stderrText();
  waitForPort(std::stoi(port));
  EXPECT_EQ(e2e::statusLine(e2e::exchange(std::stoi(port), "GET / HTTP/1.1\r\nHost: x\r\n\r\n")), "HTTP/1.1 200 OK");
  p.signal(SIGINT);
  expectExitStatus(p, 0);
}

TEST_F(System, AnInterruptDuringARequestStillStopsAtOnce) {
  auto p = start();
  // A request begun on the router server and never finished keeps its
  // connection busy; the stop does not wait for it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(router_));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::send(fd, "GET / HTTP/1.1\r\nHo", 18, MSG_NOSIGNAL);
  std::this_thread::sleep_for(50ms);
  auto before = std::chrono::steady_clock::now();
  p->signal(SIGINT);
  p->signal(SIGINT);  // a second one changes nothing
  expectExitStatus(*p, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  ::close(fd);
}

TEST_F(System, ABrokenStandardErrorEndsTheProcessBySigpipe) {
  SpawnOptions options;
  // The child's standard error is a pipe with no reader, so its first log write raises SIGPIPE;
  // this configuration has empty ports.
  options.closedStderrReader = true;
  options.args = {"--config", config("", "")};
  Process p(options);
  expectKilledBy(p, SIGPIPE);
}

TEST_F(System, NumbersAndOddKeysInTheConfigurationReachTheStartLines) {
  int web = e2e::freePort();
  int router = e2e::freePort();
  // Ports are given as numbers in the forms N.0 and Ne0, with an upper-case key, an extra config
  // key and a null domain; the start lines must still show each port as a plain integer.
  std::string path = dir_.write("odd.conf", "{\"WEBPAGE_PORT\": " + std::to_string(web) + ".0, \"router_port\": " +
                                                std::to_string(router) + "e0, \"webpage_dir\": \"" + site_.path() +
                                                "\", \"config\": \"x\", \"domain\": null}");
  SpawnOptions options;
  options.args = {"-c=" + path};
  Process p(options);
  auto lines = p.waitLines(2);
  ASSERT_EQ(lines.size(), 2u) << p.stderrText();
  EXPECT_EQ(lines[0], "Web server is running on port " + std::to_string(web));
  EXPECT_EQ(lines[1], "Router is running on port " + std::to_string(router));
  p.signal(SIGINT);
  expectExitStatus(p, 0);
}

TEST_F(System, AMissingConfigurationServesTheWorkingDirectoryOnChosenPorts) {
  SpawnOptions options;
  options.args = {"--config", dir_.path() + "/nope.json"};
  // The missing file is named by an absolute path, while the site becomes the working directory.
  options.workingDir = site_.path();
  Process p(options);
  expectEmptyPortsThenOrderlyStop(p);
}

}  // namespace
