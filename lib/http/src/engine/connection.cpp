#include "connection.h"

#include <arpa/inet.h>
#include <execinfo.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "stdlog/logger.h"

namespace http::engine {
namespace {

// Request line and header fields together, without the empty line that ends them.
constexpr size_t kHeadLimit = 1048576 + 4096;
constexpr size_t kMaxCapacity = kHeadLimit + 8;
constexpr auto kNewConnectionGrace = std::chrono::seconds(5);
constexpr size_t kMaxTraceBytes = 64 * 1024;
constexpr unsigned kTurnsPerEvent = 64;

char* putDecimal(char* p, unsigned v) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) *p++ = digits[--n];
  return p;
}

// "a.b.c.d" by hand: inet_ntop formats IPv4 through sprintf, which cost a
// fifth of the work of a one-request connection.
char* putIpv4(char* p, const unsigned char* octets) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) *p++ = '.';
    p = putDecimal(p, octets[i]);
  }
  return p;
}

// "127.0.0.1:50312" or "[::1]:50312"; IPv4-mapped IPv6 peers read as IPv4.
// out holds at least 56 bytes.
size_t formatRemote(const sockaddr_storage& peer, char* out) {
  char* p = out;
  unsigned port = 0;
  if (peer.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(peer);
    p = putIpv4(p, reinterpret_cast<const unsigned char*>(&a.sin_addr));
    port = ntohs(a.sin_port);
  } else if (peer.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(peer);
    port = ntohs(a.sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      p = putIpv4(p, &a.sin6_addr.s6_addr[12]);
    } else {
      char host[INET6_ADDRSTRLEN] = "?";
      inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
      *p++ = '[';
      for (const char* h = host; *h != '\0'; ++h) *p++ = *h;
      *p++ = ']';
    }
  } else {
    *p++ = '?';
  }
  *p++ = ':';
  p = putDecimal(p, port);
  return static_cast<size_t>(p - out);
}

std::string callTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::string text;
  char** names = backtrace_symbols(frames, n);
  for (int i = 0; i < n && text.size() < kMaxTraceBytes; ++i) {
    text += names ? names[i] : "?";
    text.push_back('\n');
  }
  std::free(names);
  if (text.size() > kMaxTraceBytes) text.resize(kMaxTraceBytes);
  return text;
}


}  // namespace

Connection::Connection(ServerLoop& server, const Handoff& handoff)
    : EventTarget(Kind::kConnection), server_(server), fd_(handoff.fd), acceptedAt_(handoff.acceptedAt) {
  timer.owner = this;
  static_assert(sizeof remote_ >= 1 + INET6_ADDRSTRLEN + 2 + 5);
  remoteLength_ = static_cast<uint8_t>(formatRemote(handoff.peer, remote_));
  nextInServer = server_.first;
  if (nextInServer) nextInServer->prevInServer = this;
  server_.first = this;
  ++server_.count;
  armRead(acceptedAt_);  // the first request's read deadline runs from the accept
}

Connection::~Connection() {
  if (deferred) server_.loop->undefer(this);
  disarm(timer);
  if (prevInServer) prevInServer->nextInServer = nextInServer;
  else server_.first = nextInServer;
  if (nextInServer) nextInServer->prevInServer = prevInServer;
  --server_.count;
  server_.loop->dropLoad();
  ::close(fd_);  // also takes it out of the epoll set
  releaseBuffer();
  if (exchange_) server_.loop->giveExchange(exchange_);
  delete chunked_;
}

void Connection::close() { delete this; }

bool Connection::idle(Clock::time_point now) const {
  if (phase_ == Phase::kLinger) return true;
  if (phase_ != Phase::kHead || buffered() > 0) return false;
  if (served_) return true;
  return !everReceived_ && now - acceptedAt_ > kNewConnectionGrace;
}

void Connection::resume() {
  deferred = false;
  driveGuarded();
}

void Connection::driveGuarded() {
  try {
    drive();
  } catch (...) {
    close();  // out of memory while answering: this connection only
  }
}

void Connection::onEvent(uint32_t events) {
  if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) peerClosed_ = true;
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readReady_ = true;
  if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) writeReady_ = true;
  driveGuarded();
}

void Connection::drive() {
  unsigned turns = 0;
  for (;;) {
    // A client that pipelines without pause must not hold the loop: after a
    // fair share the connection goes to the back and its neighbours run.
    if (++turns > kTurnsPerEvent) {
      server_.loop->defer(this);
      return;
    }
    Step step = Step::kWait;
    switch (phase_) {
      case Phase::kHead: step = stepHead(); break;
      case Phase::kBody: step = stepBody(); break;
      case Phase::kWrite: step = stepWrite(); break;
      case Phase::kLinger: step = stepLinger(); break;
    }
    if (step == Step::kGone) return;
    if (step == Step::kWait) {
      // An idle connection holds no read buffer.
      if (phase_ == Phase::kHead && buffered() == 0) releaseBuffer();
      return;
    }
  }
}

void Connection::armRead(Clock::time_point start) {
  readArmed_ = true;
  if (server_.config->readTimeout > std::chrono::nanoseconds::zero()) {
    server_.reading.insert(timer, start + server_.config->readTimeout);
  } else {
    disarm(timer);
  }
}

void Connection::releaseBuffer() {
  if (!buffer_) return;
  server_.loop->giveBuffer(buffer_, capacity_);
  buffer_ = nullptr;
  capacity_ = begin_ = end_ = scanFrom_ = 0;
}

// Makes room for `want` more bytes after end_ (or at least one at the size
// limit), moving the kept bytes to the front first; false when full.
bool Connection::ensureSpace(size_t want) {
  if (!buffer_) {
    buffer_ = server_.loop->takeBuffer();
    capacity_ = EventLoop::kBufferSize;
    begin_ = end_ = 0;
  }
  if (capacity_ - end_ >= want) return true;
  if (begin_ > 0) {
    std::memmove(buffer_, buffer_ + begin_, buffered());
    end_ -= begin_;
    begin_ = 0;
    if (capacity_ - end_ >= want) return true;
  }
  if (capacity_ >= kMaxCapacity) return capacity_ > end_;
  size_t grown = std::min(static_cast<size_t>(capacity_) * 2, kMaxCapacity);
  char* bigger = static_cast<char*>(std::realloc(buffer_, grown));
  if (!bigger) return capacity_ > end_;
  buffer_ = bigger;
  capacity_ = static_cast<uint32_t>(grown);
  return true;
}

Connection::Step Connection::fill() {
  if (!readReady_) return Step::kWait;
  size_t space = capacity_ - end_;
  // recv rather than read: the socket call skips the file layer's bookkeeping.
  ssize_t n = ::recv(fd_, buffer_ + end_, space, 0);
  if (n > 0) {
    end_ += static_cast<uint32_t>(n);
    everReceived_ = true;
    // A short read drained the socket: the next bytes raise a new edge.
    if (static_cast<size_t>(n) < space && !peerClosed_) readReady_ = false;
    return Step::kAgain;
  }
  if (n < 0 && errno == EINTR) return Step::kAgain;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    readReady_ = false;
    return Step::kWait;
  }
  close();  // end of stream or a failed read: nothing more to serve
  return Step::kGone;
}

Connection::Step Connection::stepHead() {
  // Empty lines before a request line are ignored (RFC 9112 section 2.2).
  while (buffered() > 0) {
    char c = buffer_[begin_];
    if (c == '\n') {
      ++begin_;
    } else if (c == '\r' && buffered() > 1 && buffer_[begin_ + 1] == '\n') {
      begin_ += 2;
    } else {
      break;
    }
    scanFrom_ = 0;
  }
  if (!readArmed_ && buffered() >= 4) armRead(server_.loop->now());
  if (buffered() > 0) {
    size_t end = findHeadEnd(bufferView(), scanFrom_);
    if (end != std::string_view::npos) return processHead(end);
    if (buffered() >= kHeadLimit + 2) return answerError(431);
    scanFrom_ = buffered() >= 2 ? static_cast<uint32_t>(buffered() - 2) : 0;
  }
  if (!ensureSpace(1)) return answerError(431);
  return fill();
}

Connection::Step Connection::processHead(size_t end) {
  std::string_view view = bufferView().substr(0, end);
  size_t finalLine = end >= 2 && view[end - 2] == '\r' ? 2 : 1;
  if (end - finalLine > kHeadLimit) return answerError(431);
  RequestHead& head = server_.loop->head();
  ParseResult parsed = parseRequestHead(view, head);
  if (parsed.status != ParseStatus::kComplete) return answerError(400);
  headLength_ = static_cast<uint32_t>(parsed.headLength);
  headEnd_ = server_.loop->now();
  MessageInfo info = interpretHead(head);
  if (info.errorStatus != 0) return answerError(info.errorStatus);
  keep_ = info.keepAlive;
  http10KeepAlive_ = info.http10KeepAlive;
  headRequest_ = head.method == "HEAD";
  bodyKind_ = info.body;
  bodyLeft_ = info.contentLength;
  expectContinue_ = info.expectContinue && bodyKind_ != MessageInfo::Body::kNone;
  if (bodyKind_ == MessageInfo::Body::kNone || expectContinue_) {
    // With "Expect: 100-continue" the body is never asked for: answer, then close.
    if (expectContinue_) keep_ = false;
    return startAnswer();
  }
  if (bodyKind_ == MessageInfo::Body::kChunked) {
    if (!chunked_) chunked_ = new ChunkedSkipper;
    chunked_->reset();
  }
  phase_ = Phase::kBody;
  return Step::kAgain;
}

// The body is read and dropped before the answer, so that the head stays in
// place at begin_ and the next request follows it in the buffer.
Connection::Step Connection::stepBody() {
  size_t bodyStart = begin_ + headLength_;
  size_t avail = end_ - bodyStart;
  if (avail > 0) {
    size_t used = 0;
    bool done = false;
    if (bodyKind_ == MessageInfo::Body::kLength) {
      used = static_cast<size_t>(std::min<uint64_t>(avail, bodyLeft_));
      bodyLeft_ -= used;
      done = bodyLeft_ == 0;
    } else {
      ChunkedSkipper::Step step = chunked_->feed({buffer_ + bodyStart, avail});
      if (step.invalid) return answerError(400);
      used = step.consumed;
      done = step.done;
    }
    std::memmove(buffer_ + bodyStart, buffer_ + bodyStart + used, avail - used);
    end_ -= static_cast<uint32_t>(used);
    if (done) {
      // The head's views may point into a buffer that has moved since.
      parseRequestHead(bufferView().substr(0, headLength_), server_.loop->head());
      return startAnswer();
    }
  }
  if (!ensureSpace(1024)) return answerError(400);
  return fill();
}

Connection::Step Connection::startAnswer() {
  const RequestHead& head = server_.loop->head();
  phase_ = Phase::kWrite;
  if (server_.config->writeTimeout > std::chrono::nanoseconds::zero()) {
    server_.writing.insert(timer, headEnd_ + server_.config->writeTimeout);
  } else {
    disarm(timer);
  }
  exchange_ = server_.loop->takeExchange();
  exchange_->response.reset();
  if (head.method == "OPTIONS" && head.target == "*") {
    exchange_->response.setHeader("Content-Length", "0");
    composeHead(*exchange_, keep_);
    return Step::kAgain;
  }
  return serveHandler();
}

void Connection::logPanic(std::string_view what) {
  stdlog::printf("http: panic serving %v: %v\n%s", {std::string_view(remote_, remoteLength_), what, callTrace()});
}

Connection::Step Connection::serveHandler() {
  const RequestHead& head = server_.loop->head();
  Request req;
  req.method = head.method;
  req.versionMajor = head.versionMajor;
  req.versionMinor = head.versionMinor;
  req.headers = head.fields;
  req.remoteAddress = std::string_view(remote_, remoteLength_);
  if (!parseTarget(head.target, req, server_.loop->pathScratch())) return answerError(400);
  Response& w = exchange_->response;
  try {
    server_.config->handler->serveHTTP(w, req);
  } catch (const std::exception& e) {
    logPanic(e.what());
    close();
    return Step::kGone;
  } catch (...) {
    logPanic("unknown exception");
    close();
    return Step::kGone;
  }
  std::string_view connection = w.header("Connection");
  if (!connection.empty() && equalsIgnoreCase(connection, "close")) keep_ = false;
  // A declared length that the body does not match would leave the client
  // reading the wrong bytes as the next answer: end the connection after it.
  bool bodyAllowed = w.status() >= 200 && w.status() != 204 && w.status() != 304;
  if (bodyAllowed && !headRequest_ && w.hasHeader("Content-Length") &&
      w.header("Content-Length") != std::to_string(w.bodyLength()))
    keep_ = false;
  composeHead(*exchange_, keep_);
  if (exchange_->withBody && !exchange_->flat && !flattenSmallFile(*exchange_)) {
    close();  // the file no longer holds the bytes promised
    return Step::kGone;
  }
  return Step::kAgain;
}

}  // namespace http::engine
