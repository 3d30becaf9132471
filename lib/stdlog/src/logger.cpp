#include "stdlog/logger.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <pthread.h>
#include <unistd.h>

namespace stdlog {
namespace {

std::mutex writeLock;
std::atomic<int> outputFd{STDERR_FILENO};
std::once_flag zoneOnce;

void appendPadded(std::string& out, long value, int width) {
  char digits[24];
  int n = 0;
  bool negative = value < 0;
  unsigned long v = negative ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (negative) out.push_back('-');
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(digits[--n]);
}

// A worker thread may block SIGPIPE so that client sockets never raise it; a
// broken standard error must still end the process, so raise it unblocked.
[[noreturn]] void dieOfBrokenPipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(SIGPIPE);
  // Only reached when SIGPIPE was ignored at start: then the line is just lost.
  pthread_exit(nullptr);
}

void writeAll(int fd, std::string_view bytes) {
  std::lock_guard<std::mutex> guard(writeLock);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) {
        struct sigaction current {};
        sigaction(SIGPIPE, nullptr, &current);
        if (current.sa_handler == SIG_DFL) dieOfBrokenPipe();
      }
      return;  // the line is lost, without a report
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void appendHeader(std::string& line, std::time_t when) {
  // The zone is read once per process; glibc's localtime_r keeps it after.
  std::call_once(zoneOnce, [] { tzset(); });
  std::tm tm{};
  localtime_r(&when, &tm);
  appendPadded(line, tm.tm_year + 1900L, 4);
  line.push_back('/');
  appendPadded(line, tm.tm_mon + 1L, 2);
  line.push_back('/');
  appendPadded(line, tm.tm_mday, 2);
  line.push_back(' ');
  appendPadded(line, tm.tm_hour, 2);
  line.push_back(':');
  appendPadded(line, tm.tm_min, 2);
  line.push_back(':');
  appendPadded(line, tm.tm_sec, 2);
  line.push_back(' ');
}

std::string format(std::string_view fmt, std::initializer_list<std::string_view> operands) {
  std::string out;
  out.reserve(fmt.size() + 64);
  auto next = operands.begin();
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] == '%' && i + 1 < fmt.size() && (fmt[i + 1] == 'v' || fmt[i + 1] == 's') &&
        next != operands.end()) {
      out.append(*next++);
      ++i;
    } else {
      out.push_back(fmt[i]);
    }
  }
  return out;
}

void writeLine(int fd, std::string_view message) {
  std::time_t now = std::time(nullptr);  // the clock first, before formatting
  std::string line;
  line.reserve(21 + message.size());
  appendHeader(line, now);
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  writeAll(fd, line);
}

void println(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::string line;
  line.reserve(21 + message.size());
  appendHeader(line, now);
  line.append(message);
  line.push_back('\n');  // print-line always adds its newline
  writeAll(outputFd.load(std::memory_order_relaxed), line);
}

void printf(std::string_view fmt, std::initializer_list<std::string_view> operands) {
  writeLine(outputFd.load(std::memory_order_relaxed), format(fmt, operands));
}

void setOutputForTesting(int fd) { outputFd.store(fd, std::memory_order_relaxed); }

}  // namespace stdlog
