#pragma once
// A server on 127.0.0.1 with an ephemeral port, and a blocking test client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "http/server.h"

namespace http::testing {

using namespace std::chrono_literals;

// Adapts a callable to Handler; calls is atomic because serveHTTP runs on server threads while the
// test thread reads the count.
class FunctionHandler : public Handler {
 public:
  explicit FunctionHandler(std::function<void(Response&, const Request&)> fn) : fn_(std::move(fn)) {}
  void serveHTTP(Response& w, const Request& r) override {
    // Counted before the callable runs, so a call that throws is still counted.
    calls.fetch_add(1);
    fn_(w, r);
  }
  std::atomic<int> calls{0};

 private:
  std::function<void(Response&, const Request&)> fn_;
};

// Answers "<method> <path>" as the body.
inline void echoPath(Response& w, const Request& r) {
  w.setHeader("Content-Type", "text/plain");
  // For "GET /a" the body is "GET /a", 6 bytes, which is the Content-Length that tests find in the
  // answer.
  w.write(r.method);
  w.write(" ");
  w.write(r.path);
}

class RunningServer {
 public:
  // The default timeouts are long; tests that watch deadlines pass short ones so the effects show
  // within a test run.
  explicit RunningServer(Handler& handler, std::chrono::nanoseconds readTimeout = 15s,
                         std::chrono::nanoseconds writeTimeout = 15s, std::chrono::nanoseconds idleTimeout = 60s) {
    ServerSettings settings;
    // Port 0 lets the kernel pick a free port; the bound address is read back through
    // localAddress.
    settings.address = "0.0.0.0:0";
    settings.handler = &handler;
    settings.readTimeout = readTimeout;
    settings.writeTimeout = writeTimeout;
    settings.idleTimeout = idleTimeout;
    server = std::make_unique<Server>(settings);
    // result is written on the server thread, so it may only be read after the thread has been
    // joined.
    thread_ = std::thread([this] { result = server->listenAndServe(); });
    // Waits up to about 2 s (2000 sleeps of 1 ms) for localAddress to become non-empty; if it
    // stays empty, stoi below throws on the empty text.
    for (int i = 0; i < 2000 && server->localAddress().empty(); ++i) std::this_thread::sleep_for(1ms);
    std::string address = server->localAddress();
    port = std::stoi(address.substr(address.rfind(':') + 1));
  }
  ~RunningServer() {
    // A deadline of now asks for an immediate shutdown; the join then waits for listenAndServe to
    // return.
    server->shutdown(std::chrono::steady_clock::now());
    if (thread_.joinable()) thread_.join();
    // Destroyed only after the join, so the server thread never touches a freed Server.
    server.reset();
  }
  // For tests that shut down by hand and wait for listenAndServe; afterwards joinable() is false
  // and the destructor skips its own join.
  void join() { thread_.join(); }

  std::unique_ptr<Server> server;
  int port = 0;
  net::Error result;

 private:
  std::thread thread_;
};

class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // connect blocks; connected is false when it is refused, for example after shutdown has closed
    // the listener.
    connected = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Client() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Setting -1 makes close idempotent, so an explicit close followed by the destructor closes
    // the descriptor once.
    fd_ = -1;
  }
  int fd() const { return fd_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      // Returns false on the first failure; bytes already sent stay sent.
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads until the peer closes or `timeout` passes; closed tells which.
  std::string readAll(std::chrono::milliseconds timeout = 5000ms) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Reset so that closed describes this call only.
    closed = false;
    for (;;) {
      // On timeout, what has arrived so far is returned and closed stays false.
      if (!waitReadable(deadline)) return out;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero means end of stream and a negative value an error such as a reset; both count as
      // closed.
      if (n <= 0) {
        closed = true;
        return out;
      }
      out.append(buf, static_cast<size_t>(n));
    }
  }

  // Reads one answer: the head, then Content-Length bytes of body unless noBody.
  std::string readAnswer(bool noBody = false, std::chrono::milliseconds timeout = 5000ms) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      size_t end = pending_.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t length = 0;
        // Only a Content-Length before the blank line counts, so one in a later pipelined answer
        // is ignored; the match is case-sensitive and needs exactly one space.
        size_t at = pending_.find("Content-Length: ");
        // 16 is the length of "Content-Length: "; stoul stops at the following CR. For
        // "Content-Length: 8", an answer with 8 body bytes is returned once end + 4 + 8 bytes are
        // buffered.
        if (!noBody && at != std::string::npos && at < end) length = std::stoul(pending_.substr(at + 16));
        // Too few bytes yet: fall through and receive more, keeping what is buffered.
        if (pending_.size() >= end + 4 + length) {
          std::string answer = pending_.substr(0, end + 4 + length);
          pending_.erase(0, end + 4 + length);
          return answer;
        }
      }
      // On timeout an empty string is returned and pending_ is kept for a later call.
      if (!waitReadable(deadline)) return "";
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // On close, whatever is buffered is returned, even a partial answer, and the buffer is
      // emptied.
      if (n <= 0) {
        closed = true;
        std::string rest = pending_;
        pending_.clear();
        return rest;
      }
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

  // True when the server closed the connection (end of stream or reset) within the timeout.
  bool closedWithin(std::chrono::milliseconds timeout) {
    // The received bytes are discarded; only whether the peer closed matters.
    readAll(timeout);
    return closed;
  }

  bool connected = false;
  bool closed = false;

 private:
  bool waitReadable(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Remaining time is cut to whole milliseconds, so less than 1 ms left counts as expired.
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // A hang-up or error also makes poll return above zero; the following recv then reports the
    // close. A failed poll counts as a timeout.
    return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
  }

  int fd_ = -1;
  // Bytes received after the last answer readAnswer returned; readAll neither reads nor clears
  // them.
  std::string pending_;
};

// Everything after the first blank line, or an empty string when there is none; on readAll output
// that spans several answers it includes the later ones.
inline std::string body(const std::string& answer) {
  size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

}  // namespace http::testing
