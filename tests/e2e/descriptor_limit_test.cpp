// The whole binary started under low descriptor limits: whatever the limit,
// both start lines come out in order, a server that cannot get its
// descriptors says so in one line and costs nothing else, the process stays
// up, and an interrupt gives the orderly stop. Where the limit leaves room,
// both ports serve.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "harness.h"

namespace {

using e2e::Process;
using e2e::SpawnOptions;
using e2e::TempDir;
using namespace std::chrono_literals;

struct LimitCase {
  rlim_t limit;
  bool serves;  // both ports must answer
};

void PrintTo(const LimitCase& c, std::ostream* os) {
  *os << "limit " << c.limit << (c.serves ? ", both ports serve" : "");
}

// CPUs the process may run on: the engine sizes its worker pool by them.
int cpusAvailable() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

std::vector<LimitCase> limitCases() {
  std::vector<LimitCase> cases = {{4, false}, {8, false}, {12, false}, {24, true}, {64, true}};
  // Just below two descriptors per CPU: too few for a full pool of worker
  // loops, each of which needs two.
  const rlim_t belowPool = static_cast<rlim_t>(2 * cpusAvailable() - 1);
  if (belowPool >= 4 &&
      std::none_of(cases.begin(), cases.end(), [&](const LimitCase& c) { return c.limit == belowPool; }))
    cases.push_back({belowPool, false});
  std::sort(cases.begin(), cases.end(), [](const LimitCase& a, const LimitCase& b) { return a.limit < b.limit; });
  return cases;
}

std::string describeStatus(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  return "wait status " + std::to_string(status);
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }
bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

class DescriptorLimit : public ::testing::TestWithParam<LimitCase> {
 protected:
  void SetUp() override { site_.write("a/b.txt", "bee\n"); }

  std::string listenFailurePrefix(int port) const { return "listen tcp 0.0.0.0:" + std::to_string(port) + ": "; }
  static constexpr const char* kOutOfDescriptors = ": too many open files";

  // A server's failure to listen: "listen tcp 0.0.0.0:PORT: CALL: too many
  // open files", whole on one line.
  bool isListenFailure(const std::string& line, int port) const {
    const std::string prefix = listenFailurePrefix(port);
    const std::string suffix = kOutOfDescriptors;
    return startsWith(line, prefix) && endsWith(line, suffix) && line.size() > prefix.size() + suffix.size();
  }

  // Waits until the server on port either takes connections or has written
  // its failure line. True when it listens.
  bool settle(Process& p, int port, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      auto lines = p.waitLines(0, 0ms);
      if (std::any_of(lines.begin(), lines.end(),
                      [&](const std::string& l) { return startsWith(l, listenFailurePrefix(port)); }))
        return false;
      const int fd = e2e::connectLoopback(port);
      if (fd >= 0) {
        ::close(fd);
        return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        ADD_FAILURE() << "port " << port << " neither listens nor reported a failure\n" << p.stderrText();
        return false;
      }
      p.waitLines(lines.size() + 1, 20ms);
    }
  }

  TempDir site_;
  TempDir dir_;
};

TEST_P(DescriptorLimit, StartLinesServingAndTheOrderlyStop) {
  if (e2e::kAddressSanitized) GTEST_SKIP() << e2e::kTypeCheckNeedsDescriptors;
  // The thread sanitizer's run time hands a signal to its handler only when
  // the thread it landed on next calls into the run time; on a busy machine
  // the interrupt sent once a server has failed to listen is now and then
  // not acted on at all.
  if (e2e::kThreadSanitized) GTEST_SKIP() << "the thread sanitizer now and then holds the interrupt back for good";
  const LimitCase c = GetParam();
  const int web = e2e::freePort();
  const int router = e2e::freePort();
  const std::string webLine = "Web server is running on port " + std::to_string(web);
  const std::string routerLine = "Router is running on port " + std::to_string(router);

  SpawnOptions options;
  options.openFileLimit = c.limit;
  options.args = {"--config",
                  dir_.write("portfolio.json", R"({"webpage_dir": ")" + site_.path() + R"(", "webpage_port": ")" +
                                                   std::to_string(web) + R"(", "router_port": ")" +
                                                   std::to_string(router) + R"("})")};
  Process p(options);

  // One budget for starting, settling and the requests; the stop has its own.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  const auto left = [&] {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                    std::chrono::milliseconds(100));
  };

  // Both start lines, whatever the servers do meanwhile.
  std::vector<std::string> lines;
  while (std::chrono::steady_clock::now() < deadline) {
    lines = p.waitLines(lines.size() + 1, 20ms);
    if (std::find(lines.begin(), lines.end(), routerLine) != lines.end()) break;
    if (auto early = p.wait(0ms))
      FAIL() << "ended before its start lines, " << describeStatus(*early) << "\n" << p.stderrText();
  }
  const auto webAt = std::find(lines.begin(), lines.end(), webLine);
  const auto routerAt = std::find(lines.begin(), lines.end(), routerLine);
  ASSERT_NE(webAt, lines.end()) << p.stderrText();
  ASSERT_NE(routerAt, lines.end()) << p.stderrText();
  EXPECT_LT(webAt, routerAt) << p.stderrText();

  // Each server settles: listening, or failed with its line.
  const bool webListens = settle(p, web, deadline);
  const bool routerListens = settle(p, router, deadline);
  if (c.serves) {
    EXPECT_TRUE(webListens) << p.stderrText();
    EXPECT_TRUE(routerListens) << p.stderrText();
    for (int port : {web, router}) {
      const std::string answer = e2e::exchange(port, "GET /a/b.txt HTTP/1.1\r\nHost: x\r\n\r\n", left());
      EXPECT_EQ(e2e::statusLine(answer), "HTTP/1.1 200 OK") << "port " << port << "\n" << p.stderrText();
      EXPECT_EQ(e2e::bodyOf(answer), "bee\n") << "port " << port;
    }
  }
  if (auto early = p.wait(0ms)) FAIL() << "ended by itself, " << describeStatus(*early) << "\n" << p.stderrText();

  p.signal(SIGINT);
  const auto status = p.wait(3s);
  ASSERT_TRUE(status.has_value()) << "still running after the interrupt\n" << p.stderrText();
  ASSERT_TRUE(WIFEXITED(*status)) << describeStatus(*status) << "\n" << p.stderrText();
  EXPECT_EQ(WEXITSTATUS(*status), 0);

  lines = p.waitLines(0, 0ms);
  ASSERT_FALSE(lines.empty());
  // The web server is not stopped: its accept back-off may go on writing
  // lines after "shutting down", up to the exit, and nothing else may.
  const auto isAcceptRetry = [](const std::string& l) {
    return startsWith(l, "http: Accept error: accept tcp ") &&
           l.find(": too many open files; retrying in ") != std::string::npos;
  };
  const auto stopLine = std::find(lines.begin(), lines.end(), "shutting down");
  ASSERT_NE(stopLine, lines.end()) << p.stderrText();
  EXPECT_TRUE(std::all_of(stopLine + 1, lines.end(), isAcceptRetry)) << p.stderrText();
  EXPECT_EQ(p.stderrText().back(), '\n');
  // Nothing else but a listening failure per server, whole on its line, and
  // the accept back-off of a listener left without descriptors for clients.
  int webFailures = 0, routerFailures = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l == webLine || l == routerLine || lines.begin() + static_cast<std::ptrdiff_t>(i) == stopLine) continue;
    if (isListenFailure(l, web)) {
      ++webFailures;
      continue;
    }
    if (isListenFailure(l, router)) {
      ++routerFailures;
      continue;
    }
    if (isAcceptRetry(l)) continue;
    ADD_FAILURE() << "unexpected line: " << l;
  }
  EXPECT_LE(webFailures, 1);
  EXPECT_LE(routerFailures, 1);
  EXPECT_EQ(webFailures == 0, webListens) << p.stderrText();
  EXPECT_EQ(routerFailures == 0, routerListens) << p.stderrText();
}

INSTANTIATE_TEST_SUITE_P(Limits, DescriptorLimit, ::testing::ValuesIn(limitCases()),
                         [](const ::testing::TestParamInfo<LimitCase>& param) {
                           return "Limit" + std::to_string(param.param.limit) + (param.param.serves ? "Serving" : "");
                         });

}  // namespace

// Started from a shell, the process gets the shell's soft limit (1024 on a
// stock system) under a far higher hard one: it raises the soft limit to the
// hard one before it sizes anything from it.
TEST(DescriptorLimitRaise, SoftLimitIsRaisedToTheHardOne) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  const rlim_t hard = std::min<rlim_t>(own.rlim_max, 4096);
  if (hard <= 256) GTEST_SKIP() << "hard descriptor limit too low: " << own.rlim_max;
  TempDir dir;
  SpawnOptions options;
  options.openFileLimit = hard;
  options.openFileSoftLimit = 256;
  // Ports the kernel chooses: nothing here depends on them.
  options.args = {"--config", dir.write("portfolio.json", R"({"webpage_port": "", "router_port": ""})")};
  Process p(options);
  ASSERT_GE(p.waitLines(2).size(), 2u) << p.stderrText();

  std::ifstream limits("/proc/" + std::to_string(p.pid()) + "/limits");
  std::string line, found;
  while (std::getline(limits, line))
    if (line.rfind("Max open files", 0) == 0) found = line;
  std::istringstream fields(found.substr(std::string("Max open files").size()));
  std::string soft, hardText;
  fields >> soft >> hardText;
  EXPECT_EQ(hardText, std::to_string(hard)) << found;
  EXPECT_EQ(soft, hardText) << found;
}
