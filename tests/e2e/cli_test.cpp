// The command line as a user meets it: the real binary, its exact output
// bytes and its exit status.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// What runBinary saw of one run: status means something only when exited is true, and out and err
// hold the bytes read before the pipes closed or the deadline passed.
struct Outcome {
  bool exited = false;  // false: still running at the deadline, then killed
  int status = 0;       // raw wait status when exited
  std::string out;
  std::string err;
};

// Capture reads the stream into the Outcome; BrokenPipe gives the child a pipe that has no reader.
enum class Sink { Capture, BrokenPipe };

// Patience is one budget for reading the output and then reaping the child. It is counted from
// when reading starts.
struct Launch {
  std::vector<std::string> argv;  // argv[0] included; empty: no arguments at all
  Sink stdoutSink = Sink::Capture;
  Sink stderrSink = Sink::Capture;
  std::chrono::milliseconds patience = 2000ms;
};

// A pipe for one standard stream. For a broken pipe the reading end is closed
// before the child exists, so its first write fails whatever the timing.
std::optional<int> makeSink(Sink sink, int (&fds)[2]) {
  // O_CLOEXEC keeps these ends out of the executed binary. The dup2 copies made in the child lack
  // the flag, so only the standard streams survive execve.
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  if (sink == Sink::BrokenPipe) {
    close(fds[0]);
    fds[0] = -1;
  }
  // A reading end of -1 tells runBinary that there is nothing to poll for this stream.
  return fds[1];
}

Outcome runBinary(const Launch& launch) {
  int outPipe[2], errPipe[2];
  EXPECT_TRUE(makeSink(launch.stdoutSink, outPipe));
  EXPECT_TRUE(makeSink(launch.stderrSink, errPipe));
  std::vector<char*> argv;
  // The pointers borrow from launch, which outlives the call. An empty launch.argv leaves only the
  // terminating null, so the binary starts with argc zero.
  for (const auto& a : launch.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    // Default dispositions, so that a write to a broken pipe kills the binary whatever the test
    // runner had set.
    signal(SIGPIPE, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    // Standard input reads from /dev/null, so the binary never waits on the terminal.
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, STDIN_FILENO);
    execve(PORTFOLIO_BINARY, argv.data(), environ);
    _exit(127);
  }
  // Unless the parent closes its write ends, the pipes never reach end of file and reading would
  // always run to the deadline.
  close(outPipe[1]);
  close(errPipe[1]);
  Outcome result;
  auto deadline = std::chrono::steady_clock::now() + launch.patience;
  std::vector<pollfd> fds;
  if (outPipe[0] >= 0) fds.push_back({outPipe[0], POLLIN, 0});
  if (errPipe[0] >= 0) fds.push_back({errPipe[0], POLLIN, 0});
  // Both streams are drained together, so a child that fills one pipe cannot stall while the test
  // waits on the other.
  while (!fds.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A poll timeout or error stops reading early. Descriptors still open are closed after the
    // loop.
    if (left <= 0ms || poll(fds.data(), fds.size(), static_cast<int>(left.count())) <= 0) break;
    for (size_t i = 0; i < fds.size();) {
      char buf[4096];
      // An entry with no event gets n = 1 and is kept untouched. End of file (0) or an error drops
      // the entry, and after the erase i already points at the next one.
      ssize_t n = fds[i].revents ? read(fds[i].fd, buf, sizeof buf) : 1;
      if (n > 0 && fds[i].revents) (fds[i].fd == outPipe[0] ? result.out : result.err).append(buf, n);
      if (n <= 0) {
        close(fds[i].fd);
        fds.erase(fds.begin() + static_cast<long>(i));
      } else {
        ++i;
      }
    }
  }
  for (auto& p : fds) close(p.fd);
  // The rest of the patience goes to reaping, checked every 10 ms. A child that closed its streams
  // but keeps running, such as a serving binary, is killed at the deadline.
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, &result.status, WNOHANG) == pid) {
      result.exited = true;
      return result;
    }
    usleep(10000);
  }
  // Blocking waitpid after SIGKILL reaps the child. status is filled in, but exited stays false.
  kill(pid, SIGKILL);
  waitpid(pid, &result.status, 0);
  return result;
}

// The expected help text, with the program name exactly as passed in argv[0].
std::string usage(const std::string& name) {
  return "Usage of " + name +
         ":\n  -c, --config string   Configuration file used in initializing my portfolio. "
         "(default \"/home/ketterin/.config/quorrin/portfolio/pondrel.json\")\n";
}

// Requiring exited means a run that was killed at the deadline never counts as an exit or a
// signal.
bool exitedWith(const Outcome& o, int code) { return o.exited && WIFEXITED(o.status) && WEXITSTATUS(o.status) == code; }

bool killedBy(const Outcome& o, int sig) { return o.exited && WIFSIGNALED(o.status) && WTERMSIG(o.status) == sig; }

// Start-up went on past the command line: the process either ended with
// status 0 or was still running (serving) when we stopped waiting.
bool startedUp(const Outcome& o) { return !o.exited || (WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0); }

// Each rejected command line must exit with 2, write the message and usage to stderr, and write
// the message alone to stdout.
TEST(CommandLine, ErrorsPrintMessageAndHelp) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--bogus"}, "unknown flag: --bogus"},
      {{"--Config", "x"}, "unknown flag: --Config"},
      {{"--c=x"}, "unknown flag: --c"},
      {{"---config"}, "bad flag syntax: ---config"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--config"}, "flag needs an argument: --config"},
      {{"-c"}, "flag needs an argument: 'c' in -c"},
      {{"-xc", "path"}, "unknown shorthand flag: 'x' in -xc"},
      {{"-\x01"}, "unknown shorthand flag: '\\x01' in -\x01"},
      {{"-c", "/ok", "-v"}, "unknown shorthand flag: 'v' in -v"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"portfolio"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Outcome o = runBinary({argv});
    EXPECT_TRUE(exitedWith(o, 2)) << c.message;
    EXPECT_EQ(o.err, c.message + "\n" + usage("portfolio"));
    EXPECT_EQ(o.out, c.message + "\n");
  }
}

TEST(CommandLine, HelpRequests) {
  // Help wins even after a positional argument and ahead of an unknown flag.
  for (std::string arg : {"--help", "--help=no", "-h", "-hx"}) {
    Outcome o = runBinary({{"./bin/portfolio", "x", arg, "--bogus"}});
    EXPECT_TRUE(exitedWith(o, 2)) << arg;
    EXPECT_EQ(o.err, usage("./bin/portfolio")) << arg;
    EXPECT_EQ(o.out, "pflag: help requested\n") << arg;
  }
}

TEST(CommandLine, HelpNamesTheProgramAsInvoked) {
  // An empty argv[0] must give "Usage of :" with nothing before the colon.
  for (std::string name : {std::string(PORTFOLIO_BINARY), std::string("../relative/srv"), std::string("")}) {
    Outcome o = runBinary({{name, "-h"}});
    EXPECT_EQ(o.err, usage(name));
  }
}

TEST(CommandLine, AcceptedLinesGoOnToStartUp) {
  char tmpl[] = "/tmp/cli_test.XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string file = dir + "/c.json";
  // Empty port strings are written into the config, and webpage_dir points at the temporary
  // directory.
  std::ofstream(file) << R"({"domain":"d","router_port":"","webpage_port":"","webpage_dir":")" << dir << "\"}";
  const std::vector<std::vector<std::string>> cases = {
      {"portfolio", "--config=" + dir + "/missing.json"},
      {"portfolio", "--config", ""},
      {"portfolio", "-c", file},
      {"portfolio", "x", "--", "--bogus", "-h"},
      {"portfolio", "-test.v", "-", ""},
      {"portfolio", "-c", dir + "/broken.json"},
  };
  // broken.json is written after the case list is built but before any case runs, so its case
  // finds the file present.
  std::ofstream(dir + "/broken.json") << "\xef\xbb\xbf{";
  for (const auto& argv : cases) {
    // 300 ms of patience: a binary still running by then counts as past the command line.
    Outcome o = runBinary({argv, Sink::Capture, Sink::Capture, 300ms});
    EXPECT_TRUE(startedUp(o)) << ::testing::PrintToString(argv);
    EXPECT_EQ(o.out, "") << ::testing::PrintToString(argv);
  }
  std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(CommandLine, NoArgumentsAtAll) {
  Outcome o = runBinary({{}, Sink::Capture, Sink::Capture, 300ms});
  EXPECT_TRUE(startedUp(o));
  EXPECT_EQ(o.out, "");
}

TEST(CommandLine, BrokenPipeEndsTheProcess) {
  // With no reader on stdout, help must end the binary by SIGPIPE. The usage still arrives whole
  // on stderr.
  Outcome helpOut = runBinary({{"portfolio", "-h"}, Sink::BrokenPipe, Sink::Capture});
  EXPECT_TRUE(killedBy(helpOut, SIGPIPE));
  EXPECT_EQ(helpOut.err, usage("portfolio"));
  // With stderr broken, the binary must die before writing anything to stdout, so the error goes
  // to stderr first.
  Outcome errorOut = runBinary({{"portfolio", "--bogus"}, Sink::Capture, Sink::BrokenPipe});
  EXPECT_TRUE(killedBy(errorOut, SIGPIPE));
  EXPECT_EQ(errorOut.out, "");
}

}  // namespace
