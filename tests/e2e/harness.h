#pragma once
// Runs the real binary and talks to it over 127.0.0.1, for end-to-end tests.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

// True in builds whose run time needs descriptors and memory of its own, where
// starving the process or measuring its memory says nothing about the server.
constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

// Which sanitizer a build has, for the few tests one of them cannot run.
constexpr bool kAddressSanitized =
#if defined(__SANITIZE_ADDRESS__)
    true;
#else
    false;
#endif
constexpr bool kThreadSanitized =
#if defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

// Why a test that leaves the server without descriptors does not run with the
// address sanitizer: the undefined-behaviour checks that come with it probe
// memory through a pipe when they first check an object's dynamic type
// (-fsanitize=vptr), and with no descriptor left they report sound code as
// faulty and stop the process. The release build runs such tests.
inline constexpr const char* kTypeCheckNeedsDescriptors =
    "the sanitizer's type check opens a pipe of its own, which a process out of descriptors cannot";

using namespace std::chrono_literals;

// A scratch directory removed with its content when the test ends.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/portfolio-e2e-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string write(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  std::string path_;
};

// A port that was free a moment ago. Taken below the kernel's ephemeral
// range, so that sockets other tests bind to port 0 never land on it while
// the server under test is starting.
inline int freePort() {
  static thread_local std::mt19937 rng(static_cast<unsigned>(::getpid()) * 7919u ^
                                       static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  for (;;) {
    int port = std::uniform_int_distribution<int>(20000, 32000)(rng);
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    if (free) return port;
  }
}

struct SpawnOptions {
  std::vector<std::string> args;     // after the program name
  std::string argv0;                 // defaults to the binary's path
  std::string binary;                // a copy of the binary to run instead of the one built
  std::string workingDir;            // defaults to the test's
  std::vector<int> ignoredSignals;   // set to SIG_IGN before exec
  bool closedStderrReader = false;   // standard error: a pipe whose reader is gone
  rlim_t openFileLimit = 0;          // RLIMIT_NOFILE (soft and hard) for the child; 0: inherited
  rlim_t openFileSoftLimit = 0;      // with openFileLimit: a lower soft limit
  bool closedStandardStreams = false;  // the child starts with descriptors 0, 1 and 2 closed
  std::vector<std::string> environment;  // NAME=value, set in the child's environment before exec
  // When set and the test runs as root, the child gives up root (its groups
  // included) for these ids before exec, as a server started by an ordinary
  // user; root would read any file whatever its mode.
  uid_t runAsUid = 0;
  gid_t runAsGid = 0;
};

// The binary under test, with its standard error and output captured.
class Process {
 public:
  explicit Process(const SpawnOptions& options) {
    int err[2], out[2];
    if (::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      // A test that crashes or is killed takes its server along.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(err[1], 2);
      ::dup2(out[1], 1);
      int devnull = ::open("/dev/null", O_RDONLY);
      ::dup2(devnull, 0);
      if (devnull > 2) ::close(devnull);
      // Nothing else of the test's reaches the binary: it starts with its
      // three standard descriptors only, as from a shell, so that a
      // descriptor limit means the same in every run.
      ::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
      if (options.closedStderrReader) ::close(err[0]);
      if (options.closedStandardStreams) {
        ::close(0);
        ::close(1);
        ::close(2);
      }
      for (int s : options.ignoredSignals) ::signal(s, SIG_IGN);
      if (options.openFileLimit != 0) {
        rlimit limit{options.openFileSoftLimit != 0 ? options.openFileSoftLimit : options.openFileLimit,
                     options.openFileLimit};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(125);
      }
      if (options.runAsUid != 0 && ::geteuid() == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(options.runAsGid) != 0 || ::setuid(options.runAsUid) != 0)
          ::_exit(123);
      }
      for (const auto& entry : options.environment) {
        const size_t eq = entry.find('=');
        if (eq == std::string::npos || ::setenv(entry.substr(0, eq).c_str(), entry.c_str() + eq + 1, 1) != 0)
          ::_exit(124);
      }
      if (!options.workingDir.empty() && ::chdir(options.workingDir.c_str()) != 0) ::_exit(126);
      std::vector<std::string> all;
      const std::string binary = options.binary.empty() ? std::string(PORTFOLIO_BINARY) : options.binary;
      all.push_back(options.argv0.empty() ? binary : options.argv0);
      for (const auto& a : options.args) all.push_back(a);
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(binary.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(err[1]);
    ::close(out[1]);
    errFd_ = err[0];
    outFd_ = out[0];
    if (options.closedStderrReader) {
      ::close(errFd_);
      errFd_ = -1;
    }
  }
  ~Process() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
    }
    if (errFd_ >= 0) ::close(errFd_);
    ::close(outFd_);
  }

  pid_t pid() const { return pid_; }
  void signal(int signo) const { ::kill(pid_, signo); }

  // The messages of the log lines seen so far (the 20-character date and
  // time header checked and cut off), waiting until count lines are there.
  std::vector<std::string> waitLines(size_t count, std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (lines_.size() < count && std::chrono::steady_clock::now() < deadline) pump(deadline);
    return lines_;
  }
  // Raw bytes of standard error so far.
  const std::string& stderrText() const { return errText_; }

  // Waits for the end: the raw wait status, or nullopt on timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      pid_t r = ::waitpid(pid_, &status_, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        drain();
        return status_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
  }

  std::string stdoutText() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(outFd_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  void pump(std::chrono::steady_clock::time_point deadline) {
    if (errFd_ < 0) {
      std::this_thread::sleep_for(5ms);
      return;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{errFd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) <= 0) return;
    char buf[4096];
    ssize_t n = ::read(errFd_, buf, sizeof buf);
    if (n <= 0) {
      std::this_thread::sleep_for(5ms);
      return;
    }
    errText_.append(buf, static_cast<size_t>(n));
    split();
  }
  void drain() {
    if (errFd_ < 0) return;
    int flags = ::fcntl(errFd_, F_GETFL);
    ::fcntl(errFd_, F_SETFL, flags | O_NONBLOCK);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(errFd_, buf, sizeof buf)) > 0) errText_.append(buf, static_cast<size_t>(n));
    split();
  }
  void split() {
    size_t nl;
    while ((nl = errText_.find('\n', consumed_)) != std::string::npos) {
      std::string line = errText_.substr(consumed_, nl - consumed_);
      consumed_ = nl + 1;
      lines_.push_back(line.size() >= 20 ? line.substr(20) : "<short line: " + line + ">");
    }
  }

  pid_t pid_ = -1;
  int errFd_ = -1;
  int outFd_ = -1;
  int status_ = 0;
  bool exited_ = false;
  std::string errText_;
  size_t consumed_ = 0;
  std::vector<std::string> lines_;
};

// A blocking connection to 127.0.0.1:port, or -1. A receiveBuffer above 0
// asks for that receive buffer before connecting (the kernel rounds it up to
// its minimum), so that an answer the test does not read stays in the server.
inline int connectLoopback(int port, int receiveBuffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request on an open connection. Returns the raw answer: everything the
// server sent until it closed, or until one answer with its Content-Length
// body is complete.
inline std::string askOn(int fd, const std::string& request, std::chrono::milliseconds timeout = 5s) {
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    size_t headEnd = answer.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
      std::string head = answer.substr(0, headEnd);
      size_t cl = head.find("\r\nContent-Length: ");
      bool bodyless = request.rfind("HEAD ", 0) == 0 || head.find(" 304 ") != std::string::npos;
      if (bodyless) break;
      if (cl != std::string::npos) {
        size_t length = std::stoul(head.substr(cl + 18));
        if (answer.size() >= headEnd + 4 + length) break;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  return answer;
}

// One HTTP exchange over a fresh connection to 127.0.0.1:port (see askOn).
inline std::string exchange(int port, const std::string& request, std::chrono::milliseconds timeout = 5s) {
  int fd = connectLoopback(port);
  if (fd < 0) return "<connect failed>";
  std::string answer = askOn(fd, request, timeout);
  ::close(fd);
  return answer;
}

// How the server left a connection the client only waits on.
enum class PeerEnd { kOpen, kClosed, kReset, kBytes };

// Waits up to timeout for the server to end the connection: kClosed for a
// clean end of stream, kReset for a reset, kBytes when it sent something
// instead, kOpen when nothing came.
inline PeerEnd peerEnd(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return PeerEnd::kOpen;
  char c;
  const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
  if (n == 0) return PeerEnd::kClosed;
  if (n > 0) return PeerEnd::kBytes;
  return errno == EAGAIN ? PeerEnd::kOpen : PeerEnd::kReset;
}

// The value of a header field in a raw answer, or empty.
inline std::string headerOf(const std::string& answer, const std::string& name) {
  std::string key = "\r\n" + name + ": ";
  size_t at = answer.find(key);
  if (at == std::string::npos) return {};
  size_t start = at + key.size();
  return answer.substr(start, answer.find("\r\n", start) - start);
}

inline std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

inline std::string bodyOf(const std::string& answer) {
  size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

}  // namespace e2e
