#pragma once
// Many keep-alive clients at once over epoll: each sends its requests one
// after another and checks every answer's status, length and every body byte
// against the file it asked for. Bounded by a request count and a deadline.
#include <sys/epoll.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../e2e/harness.h"

namespace hardening {

struct ServedFile {
  std::string name;  // path under the root, without the leading "/"
  std::string content;
};

// Content that tells every position apart, so a byte out of place shows.
inline std::string patterned(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

struct LoadResult {
  std::atomic<long> answers{0};
  std::atomic<long> errors{0};      // connection lost, wrong status or length, deadline passed
  std::atomic<long> wrongBytes{0};  // body bytes that differ from the file
  std::atomic<long long> bodyBytes{0};
};

struct LoadPlan {
  int port = 0;
  int otherPort = 0;  // when set, every other connection goes here
  int connections = 0;
  int requestsPerConnection = 0;
  int threads = 4;
  int pipeline = 1;    // requests sent together before their answers are read
  bool mixed = false;  // besides whole files: HEAD, one byte range, and a not-modified answer
  std::chrono::milliseconds deadline{20000};
  // Which file the request-th request of connection conn asks for.
  std::function<size_t(int conn, int request)> pick;
};

namespace detail {

// One request as sent, and what its answer must be.
struct Asked {
  enum class Kind { kWhole, kHead, kRange, kNotModified };
  size_t file = 0;
  Kind kind = Kind::kWhole;
  uint64_t start = 0;   // kRange: first byte
  uint64_t length = 0;  // body bytes the answer carries
};

struct LoadConnection {
  int fd = -1;
  int index = 0;
  int sent = 0;
  std::vector<Asked> pending;  // requests whose answers are still to come, oldest first
  size_t next = 0;             // index into pending of the answer being read
  std::string head;
  bool inBody = false;
  uint64_t got = 0;
  uint64_t length = 0;
};

// A connection to 127.0.0.1:port made non-blocking for the load loop, or -1.
inline int connectLoopback(int port) {
  const int fd = e2e::connectLoopback(port);
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

class LoadWorker {
 public:
  LoadWorker(const LoadPlan& plan, const std::vector<ServedFile>& files, LoadResult& result)
      : plan_(plan), files_(files), result_(result), buffer_(256 * 1024) {}

  void run(int first, int count) {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<LoadConnection> conns(static_cast<size_t>(count));
    int open = 0;
    for (int i = 0; i < count; ++i) {
      auto& c = conns[static_cast<size_t>(i)];
      c.index = first + i;
      c.fd = connectLoopback(plan_.otherPort != 0 && c.index % 2 == 1 ? plan_.otherPort : plan_.port);
      if (c.fd < 0) {
        result_.errors.fetch_add(plan_.requestsPerConnection);
        continue;
      }
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.ptr = &c;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
      ++open;
      if (!sendNext(c)) finish(c, open);
    }
    const auto deadline = std::chrono::steady_clock::now() + plan_.deadline;
    epoll_event events[64];
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
      const int n = ::epoll_wait(ep, events, 64, 100);
      for (int i = 0; i < n; ++i) onReadable(*static_cast<LoadConnection*>(events[i].data.ptr), open);
    }
    for (auto& c : conns)
      if (c.fd >= 0) {
        result_.errors.fetch_add(unanswered(c));
        ::close(c.fd);
      }
    ::close(ep);
  }

 private:
  // Sends the next batch of requests in one write.
  bool sendNext(LoadConnection& c) {
    std::string requests;
    c.pending.clear();
    c.next = 0;
    while (c.sent < plan_.requestsPerConnection && static_cast<int>(c.pending.size()) < plan_.pipeline) {
      c.pending.push_back(ask(c.index, c.sent++, requests));
    }
    startAnswer(c);
    return ::send(c.fd, requests.data(), requests.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(requests.size());
  }

  // Appends the request-th request of connection conn; what its answer must be.
  Asked ask(int conn, int request, std::string& out) const {
    Asked a;
    a.file = plan_.pick(conn, request);
    const uint64_t size = files_[a.file].content.size();
    a.length = size;
    const unsigned mix = plan_.mixed ? static_cast<unsigned>(conn * 5 + request * 7) % 8 : 0;
    out += mix == 1 ? "HEAD /" : "GET /";
    out += files_[a.file].name;
    out += " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (mix == 1) {
      a.kind = Asked::Kind::kHead;
      a.length = 0;
    } else if ((mix == 2 || mix == 5) && size > 0) {
      a.kind = Asked::Kind::kRange;
      a.start = (static_cast<uint64_t>(conn) * 7919 + static_cast<uint64_t>(request) * 104729) % size;
      a.length = std::min<uint64_t>(size - a.start, 1 + (static_cast<uint64_t>(conn) * 31 + request) % 70000);
      out += "Range: bytes=" + std::to_string(a.start) + "-" + std::to_string(a.start + a.length - 1) + "\r\n";
    } else if (mix == 3) {
      a.kind = Asked::Kind::kNotModified;
      a.length = 0;
      out += "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n";
    }
    out += "\r\n";
    return a;
  }

  // Whether a complete head is the one the request asked for.
  bool headFits(const LoadConnection& c) const {
    const Asked& a = c.pending[c.next];
    const std::string size = std::to_string(files_[a.file].content.size());
    const std::string length = e2e::headerOf(c.head, "Content-Length");
    switch (a.kind) {
      case Asked::Kind::kWhole:
        return c.head.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && length == size;
      case Asked::Kind::kHead:
        return c.head.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && length == size;
      case Asked::Kind::kRange:
        return c.head.rfind("HTTP/1.1 206 Partial Content\r\n", 0) == 0 && length == std::to_string(a.length) &&
               e2e::headerOf(c.head, "Content-Range") ==
                   "bytes " + std::to_string(a.start) + "-" + std::to_string(a.start + a.length - 1) + "/" + size;
      case Asked::Kind::kNotModified:
        return c.head.rfind("HTTP/1.1 304 Not Modified\r\n", 0) == 0 && length.empty();
    }
    return false;
  }

  void startAnswer(LoadConnection& c) {
    c.head.clear();
    c.inBody = false;
    c.got = 0;
  }

  void finish(LoadConnection& c, int& open) {
    ::close(c.fd);
    c.fd = -1;
    --open;
  }

  long unanswered(const LoadConnection& c) const {
    return plan_.requestsPerConnection - c.sent + static_cast<long>(c.pending.size() - c.next);
  }

  void fail(LoadConnection& c, int& open) {
    result_.errors.fetch_add(unanswered(c));
    finish(c, open);
  }

  void onReadable(LoadConnection& c, int& open) {
    for (;;) {
      const ssize_t n = ::recv(c.fd, buffer_.data(), buffer_.size(), 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      if (n <= 0) return fail(c, open);
      if (!consume(c, std::string_view(buffer_.data(), static_cast<size_t>(n)), open)) return;
    }
  }

  // False once the connection is finished or failed.
  bool consume(LoadConnection& c, std::string_view bytes, int& open) {
    while (!bytes.empty()) {
      if (!c.inBody) {
        const size_t before = c.head.size();
        c.head.append(bytes);
        const size_t end = c.head.find("\r\n\r\n");
        if (end == std::string::npos) return true;
        bytes.remove_prefix(end + 4 - before);
        c.head.resize(end + 4);
        if (!headFits(c)) {
          fail(c, open);
          return false;
        }
        c.inBody = true;
        c.length = c.pending[c.next].length;
      }
      const Asked& asked = c.pending[c.next];
      const size_t take = static_cast<size_t>(std::min<uint64_t>(bytes.size(), c.length - c.got));
      const char* want = files_[asked.file].content.data() + asked.start + c.got;
      if (std::memcmp(want, bytes.data(), take) != 0)
        for (size_t i = 0; i < take; ++i) result_.wrongBytes.fetch_add(want[i] != bytes[i]);
      c.got += take;
      result_.bodyBytes.fetch_add(static_cast<long long>(take));
      bytes.remove_prefix(take);
      if (c.got < c.length) continue;
      result_.answers.fetch_add(1);
      if (++c.next < c.pending.size()) {
        startAnswer(c);
        continue;
      }
      if (!bytes.empty()) {  // nothing was asked for yet
        fail(c, open);
        return false;
      }
      if (c.sent == plan_.requestsPerConnection) {
        finish(c, open);
        return false;
      }
      if (!sendNext(c)) {
        fail(c, open);
        return false;
      }
    }
    return true;
  }

  const LoadPlan& plan_;
  const std::vector<ServedFile>& files_;
  LoadResult& result_;
  std::vector<char> buffer_;
};

}  // namespace detail

inline void runLoad(const LoadPlan& plan, const std::vector<ServedFile>& files, LoadResult& result) {
  std::vector<std::thread> threads;
  const int per = (plan.connections + plan.threads - 1) / plan.threads;
  for (int t = 0; t < plan.threads; ++t) {
    const int first = t * per;
    const int count = std::min(per, plan.connections - first);
    if (count <= 0) break;
    threads.emplace_back([&, first, count] { detail::LoadWorker(plan, files, result).run(first, count); });
  }
  for (auto& t : threads) t.join();
}

}  // namespace hardening
