// A connection's life: reading heads, one exchange per request, the body
// read after the answer, and the close.
#include "connection.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "answer_head.h"
#include "call_trace.h"
#include "protocol/status_text.h"
#include "stdlog/logger.h"

namespace http::engine {
namespace {

// Request line and header fields together, without the empty line that ends them.
constexpr size_t kHeadLimit = 1048576 + 4096;
constexpr size_t kMaxCapacity = kHeadLimit + 8;
constexpr auto kNewConnectionGrace = std::chrono::seconds(5);
// A connection's turn on its loop ends after this many steps (a request takes
// about two), or once it has taken this long, whichever comes first; the
// connection then goes to the back and its neighbours run. The count keeps a
// client that pipelines small requests from holding the loop; the time, one
// whose answers are expensive (a listing of a large directory takes tens of
// milliseconds), so that a cheap request waits for about one expensive answer
// per busy connection ahead of it, not for dozens.
constexpr unsigned kStepsPerTurn = 64;
constexpr auto kTurnTime = std::chrono::milliseconds(1);
// A request body is read and dropped up to this size, so that the connection
// can carry the next request; a larger one ends the connection after the answer.
constexpr uint64_t kMaxDrainedBody = 256 * 1024;
// The room a body's read asks of the read buffer.
constexpr size_t kDrainRoom = 1024;
// How long a closing connection drains what the client still sends, so that
// the kernel does not reset the connection before the client read the answer.
constexpr auto kLingerTime = std::chrono::milliseconds(500);

enum class Received { kBytes, kNone, kEnd };

// The coarse monotonic clock: read from memory the kernel keeps up to date,
// about a fifth of the cost of the precise one (15 against 73 ns here), in
// steps of the kernel's tick (1 to 4 ms). A turn is timed by it: that the
// clock moved on is what ends a turn on time.
std::chrono::nanoseconds coarseNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// One recv into the free end of the buffer.
Received receiveInto(int fd, char* at, size_t space, bool peerClosed, bool& readReady, uint32_t& end) {
  for (;;) {
    // recv rather than read: the socket call skips the file layer's bookkeeping.
    const ssize_t n = ::recv(fd, at, space, 0);
    if (n > 0) {
      end += static_cast<uint32_t>(n);
      // A short read drained the socket: the next bytes raise a new edge.
      if (static_cast<size_t>(n) < space && !peerClosed) readReady = false;
      return Received::kBytes;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      readReady = false;
      return Received::kNone;
    }
    return Received::kEnd;
  }
}

}  // namespace

Connection::Connection(ServerShare& share, net::UniqueFd fd, const sockaddr_storage& peer, Clock::time_point acceptedAt)
    : share_(share), fd_(std::move(fd)), acceptedAt_(acceptedAt) {
  run = [](LoopTask& task) { static_cast<Connection&>(task).attach(); };
  remoteLength_ = static_cast<uint8_t>(formatPeerAddress(peer, remote_));
}

void Connection::attach() {
  nextInServer = share_.first;
  if (nextInServer) nextInServer->prevInServer = this;
  share_.first = this;
  armRead(acceptedAt_);  // the first request's read deadline runs from the accept
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = static_cast<EventTarget*>(this);
  if (epoll_ctl(share_.loop.epollFd(), EPOLL_CTL_ADD, fd_.get(), &ev) != 0) close();
}

Connection::~Connection() {
  if (deferred) share_.loop.undefer(*this);
  disarm(*this);
  if (prevInServer) prevInServer->nextInServer = nextInServer;
  else share_.first = nextInServer;
  if (nextInServer) nextInServer->prevInServer = prevInServer;
  share_.context.dropLoad();
  fd_.reset();  // also takes it out of the epoll set
  releaseBuffer();
  if (exchange_) share_.context.giveExchange(exchange_);
}

void Connection::close() { delete this; }

bool Connection::idle(Clock::time_point now) const {
  if (phase_ == Phase::kLinger) return true;
  if (phase_ != Phase::kHead || buffered() > 0) return false;
  if (served_) return true;
  return !everReceived_ && now - acceptedAt_ > kNewConnectionGrace;
}

void Connection::readDeadlinePassed(TimerNode& node) {
  auto& c = static_cast<Connection&>(node);
  if (c.phase_ != Phase::kBody) {
    c.close();  // a head that never came whole gets no answer
    return;
  }
  // The answer is out; its body did not come in time.
  c.exchange_->body = Exchange::Body::kAbandoned;
  c.closeAfterAnswer();
}

void Connection::deadlinePassed(TimerNode& node) { static_cast<Connection&>(node).close(); }

void Connection::onEvent(uint32_t events) {
  if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) peerClosed_ = true;
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readReady_ = true;
  if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) writeReady_ = true;
  try {
    if (events != 0 && phase_ == Phase::kHead) {
      readNow();
      return;
    }
    drive();
  } catch (...) {
    close();  // out of memory while answering: this connection only
  }
}

// A connection waiting for a request reads what came as soon as its event
// does, and is answered after the loop's batch of events: every request of
// the batch is then in before the first of them is answered, so that the
// status of a file, read for one of them, holds for all (see OpenFiles).
void Connection::readNow() {
  if (!readReady_) return;
  // As many as the loop's pool of buffers covers: the rest of a larger batch
  // is answered as it comes, so that holding buffers across a batch never
  // sends the loop to the allocator.
  if (!buffer_ && !share_.context.mayReadAhead()) {
    drive();
    return;
  }
  if (ensureSpace(1)) {
    switch (fill()) {
      case Step::kGone:
        return;
      case Step::kWait:
        if (buffered() == 0) releaseBuffer();
        return;
      case Step::kAgain:
        break;
    }
  }
  share_.loop.defer(*this);  // a buffer full of head without its end is answered (431) then too
}

void Connection::drive() {
  const std::chrono::nanoseconds start = coarseNow();
  for (unsigned steps = 1;; ++steps) {
    Step step = Step::kWait;
    switch (phase_) {
      case Phase::kHead: step = stepHead(); break;
      case Phase::kWrite: step = stepWrite(); break;
      case Phase::kBody: step = stepBody(); break;
      case Phase::kLinger: step = stepLinger(); break;
    }
    if (step == Step::kGone) return;
    if (step == Step::kWait) {
      // An idle connection holds no read buffer.
      if (phase_ == Phase::kHead && buffered() == 0) releaseBuffer();
      return;
    }
    // The clock is read once per request: after the step that made its
    // answer (or sent part of it), where the cost lies; not after the step
    // that ends it and goes back to reading.
    if (steps == kStepsPerTurn || (phase_ != Phase::kHead && coarseNow() - start >= kTurnTime)) {
      share_.loop.defer(*this);  // resumed after the loop's current pass
      return;
    }
  }
}

// ---- deadlines ---------------------------------------------------------------

void Connection::armRead(Clock::time_point start) {
  readArmed_ = true;
  readStart_ = start;
  if (share_.settings.readTimeout > std::chrono::nanoseconds::zero()) {
    share_.reading.insert(*this, start + share_.settings.readTimeout);
  } else {
    disarm(*this);
  }
}

void Connection::armWrite(Clock::time_point start) {
  if (share_.settings.writeTimeout > std::chrono::nanoseconds::zero()) {
    share_.writing.insert(*this, start + share_.settings.writeTimeout);
  } else {
    disarm(*this);
  }
}

// ---- the read buffer ---------------------------------------------------------

void Connection::releaseBuffer() {
  if (!buffer_) return;
  share_.context.giveBuffer(buffer_, capacity_);
  buffer_ = nullptr;
  capacity_ = begin_ = end_ = scanFrom_ = 0;
}

// Makes room for `want` more bytes after end_ (or at least one at the size
// limit), moving the kept bytes to the front first; false when full. The
// exchange's views follow the bytes they point into.
bool Connection::ensureSpace(size_t want) {
  if (!buffer_) {
    buffer_ = share_.context.takeBuffer();
    capacity_ = LoopContext::kBufferSize;
    begin_ = end_ = 0;
  }
  if (capacity_ - end_ >= want) return true;
  if (begin_ > 0) {
    const char* from = buffer_ + begin_;
    std::memmove(buffer_, from, buffered());
    if (exchange_) exchange_->rebase(from, buffer_, buffered());
    end_ -= begin_;
    begin_ = 0;
    if (capacity_ - end_ >= want) return true;
  }
  if (capacity_ >= kMaxCapacity) return capacity_ > end_;
  const size_t grown = std::min(static_cast<size_t>(capacity_) * 2, kMaxCapacity);
  char* bigger = nullptr;
  if (!exchange_) {
    bigger = static_cast<char*>(std::realloc(buffer_, grown));
    if (!bigger) return capacity_ > end_;
  } else {
    // A head's views point into the old block: move them before it goes.
    bigger = static_cast<char*>(std::malloc(grown));
    if (!bigger) return capacity_ > end_;
    std::memcpy(bigger, buffer_, end_);
    exchange_->rebase(buffer_, bigger, end_);
    share_.context.giveBuffer(buffer_, capacity_);
  }
  buffer_ = bigger;
  capacity_ = static_cast<uint32_t>(grown);
  return true;
}

// Once its answer is planned, a head is read no more: a buffer that grew
// (to hold a large head) goes back, keeping only the bytes after the head (a body,
// further requests), so that an answer waiting for a slow reader does not
// hold its head as well.
void Connection::releaseHead() {
  Exchange& ex = *exchange_;
  const size_t after = buffered() - ex.headLength;
  if (after > LoopContext::kBufferSize) return;  // bytes the client sent beyond the head: its own cost
  char* small = share_.context.takeBuffer();
  std::memcpy(small, buffer_ + begin_ + ex.headLength, after);
  share_.context.giveBuffer(buffer_, capacity_);
  buffer_ = small;
  capacity_ = LoopContext::kBufferSize;
  begin_ = scanFrom_ = 0;
  end_ = static_cast<uint32_t>(after);
  ex.forgetHead();
}

Connection::Step Connection::fill() {
  if (!readReady_) return Step::kWait;
  switch (receiveInto(fd_.get(), buffer_ + end_, capacity_ - end_, peerClosed_, readReady_, end_)) {
    case Received::kBytes:
      everReceived_ = true;
      share_.context.countReceive();
      return Step::kAgain;
    case Received::kNone:
      return Step::kWait;
    case Received::kEnd:
      break;
  }
  close();  // end of stream or a failed read: nothing more to serve
  return Step::kGone;
}

// ---- the head ----------------------------------------------------------------

Connection::Step Connection::stepHead() {
  if (buffered() > 0 && (buffer_[begin_] == '\r' || buffer_[begin_] == '\n')) {
    begin_ += static_cast<uint32_t>(emptyLinesAt(bufferView()));
    scanFrom_ = 0;
  }
  if (!readArmed_ && buffered() >= 4) armRead(share_.loop.now());
  if (buffered() > 0) {
    const size_t end = findHeadEnd(bufferView(), scanFrom_);
    // The request line and fields, without the empty line that ends them (as
    // far as they have come).
    const bool complete = end != std::string_view::npos;
    const size_t fields = complete ? end - (end >= 2 && buffer_[begin_ + end - 2] == '\r' ? 2 : 1) : buffered() - 1;
    if (fields > kHeadLimit) return answerError(431);
    if (complete) return startExchange(end);
    scanFrom_ = buffered() >= 2 ? static_cast<uint32_t>(buffered() - 2) : 0;
  }
  if (!ensureSpace(1)) return answerError(431);
  return fill();
}

// ---- one exchange ------------------------------------------------------------

Connection::Step Connection::startExchange(size_t headEnd) {
  exchange_ = share_.context.takeExchange();
  Exchange& ex = *exchange_;
  const ParseResult parsed = parseRequestHead(bufferView().substr(0, headEnd), ex.head);
  if (parsed.status != ParseStatus::kComplete) return answerError(400);
  ex.headLength = static_cast<uint32_t>(parsed.headLength);
  ex.headEnd = share_.loop.now();
  ex.receivedBy = share_.context.receives();
  ex.framing = interpretHead(ex.head);
  if (ex.framing.errorStatus != 0) return answerError(ex.framing.errorStatus);
  ex.keep = ex.framing.keepAlive;
  switch (ex.framing.body) {
    case MessageInfo::Body::kNone:
      break;
    case MessageInfo::Body::kLength:
      ex.bodyLeft = ex.framing.contentLength;
      ex.body = ex.bodyLeft > kMaxDrainedBody ? Exchange::Body::kAbandoned : Exchange::Body::kReading;
      break;
    case MessageInfo::Body::kChunked:
      ex.chunked.reset();
      ex.body = Exchange::Body::kReading;
      break;
  }
  // With "Expect: 100-continue" the body is never asked for.
  if (ex.framing.expectContinue && ex.body != Exchange::Body::kNone) ex.body = Exchange::Body::kAbandoned;
  if (ex.body == Exchange::Body::kAbandoned) ex.keep = false;
  return answer();
}

// The answer goes out now, whatever the body is doing.
Connection::Step Connection::answer() {
  Exchange& ex = *exchange_;
  phase_ = Phase::kWrite;
  armWrite(ex.headEnd);
  if (ex.head.method == "OPTIONS" && ex.head.target == "*") {
    ex.response.setHeader("Content-Length", "0");
    composeHead();
    return Step::kAgain;
  }
  Request& req = ex.request;
  req.method = ex.head.method;
  req.versionMajor = ex.head.versionMajor;
  req.versionMinor = ex.head.versionMinor;
  req.headers = ex.head.indexedFields();
  req.moreHeaders = ex.head.more;
  req.remoteAddress = std::string_view(remote_, remoteLength_);
  if (!parseTarget(ex.head.target, req, ex.decodedPath)) return answerError(400);
  return callHandler(ex);
}

void Connection::logPanic(std::string_view what) {
  stdlog::printf("http: panic serving %v: %v\n%s", {std::string_view(remote_, remoteLength_), what, callTrace()});
}

Connection::Step Connection::callHandler(Exchange& ex) {
  share_.context.files().serving(ex.receivedBy);
  try {
    share_.settings.handler->serveHTTP(ex.response, ex.request);
  } catch (const std::exception& e) {
    logPanic(e.what());
    close();
    return Step::kGone;
  } catch (...) {
    logPanic("unknown exception");
    close();
    return Step::kGone;
  }
  composeHead();
  if (ex.withBody && !ex.flat && !flattenSmallFile()) {
    close();  // the file no longer holds the bytes promised
    return Step::kGone;
  }
  if (capacity_ > LoopContext::kBufferSize) releaseHead();
  return Step::kAgain;
}

// The engine's own answer to a request it cannot hand on (400, 417, 431, 501,
// 505): plain text, then the connection closes.
Connection::Step Connection::answerError(int status) {
  if (!exchange_) exchange_ = share_.context.takeExchange();
  Exchange& ex = *exchange_;
  ex.serverAnswer = true;
  ex.keep = false;
  phase_ = Phase::kWrite;
  armWrite(share_.loop.now());
  Response& w = ex.response;
  w.reset();
  w.setStatus(status);
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("Connection", "close");
  w.writeWith([status](std::string& out) { appendStatus(out, status); });
  composeHead(/*bare=*/true);
  return Step::kAgain;
}

// Drops what has come of the request body and reads on while the socket has
// more; bytes after the body stay in the buffer for the next request.
Connection::Step Connection::drainBody() {
  Exchange& ex = *exchange_;
  const size_t bodyStart = begin_ + ex.headLength;
  const size_t avail = end_ - bodyStart;
  if (avail > 0) {
    size_t used = 0;
    bool done = false;
    if (ex.framing.body == MessageInfo::Body::kLength) {
      used = static_cast<size_t>(std::min<uint64_t>(avail, ex.bodyLeft));
      ex.bodyLeft -= used;
      done = ex.bodyLeft == 0;
    } else {
      const ChunkedSkipper::Step step = ex.chunked.feed({buffer_ + bodyStart, avail});
      used = step.consumed;
      done = step.done;
      ex.bodyDrained += used;
      if (step.invalid || (!done && ex.bodyDrained > kMaxDrainedBody)) {
        ex.body = Exchange::Body::kAbandoned;
        return Step::kAgain;
      }
    }
    std::memmove(buffer_ + bodyStart, buffer_ + bodyStart + used, avail - used);
    end_ -= static_cast<uint32_t>(used);
    if (done) {
      ex.body = Exchange::Body::kNone;
      return Step::kAgain;
    }
  }
  if (!readReady_) return Step::kWait;
  if (!ensureSpace(kDrainRoom)) {
    ex.body = Exchange::Body::kAbandoned;
    return Step::kAgain;
  }
  switch (receiveInto(fd_.get(), buffer_ + end_, capacity_ - end_, peerClosed_, readReady_, end_)) {
    case Received::kBytes:
      share_.context.countReceive();
      return Step::kAgain;
    case Received::kNone:
      return Step::kWait;
    case Received::kEnd:
      break;
  }
  // The client sends no more: the body stays short.
  ex.body = Exchange::Body::kAbandoned;
  return Step::kAgain;
}

// After the answer: the rest of the body, then the next request.
Connection::Step Connection::stepBody() {
  switch (exchange_->body) {
    case Exchange::Body::kReading:
      return drainBody();
    case Exchange::Body::kAbandoned:
      return closeAfterAnswer();
    case Exchange::Body::kNone:
      break;
  }
  return endExchange();
}

Connection::Step Connection::endExchange() {
  begin_ += exchange_->headLength;
  share_.context.giveExchange(exchange_);
  exchange_ = nullptr;
  phase_ = Phase::kHead;
  scanFrom_ = 0;
  readArmed_ = false;
  if (buffered() >= 4) {
    armRead(share_.loop.now());
  } else if (const Clock::duration idle = share_.idleLength(); idle > Clock::duration::zero()) {
    share_.idle.insert(*this, share_.loop.now() + idle);
  } else {
    disarm(*this);
  }
  return Step::kAgain;
}

Connection::Step Connection::closeAfterAnswer() {
  // Closing with unread input makes the kernel send a reset, which can destroy
  // the answer before the client reads it: drain for a moment instead.
  const bool unread = exchange_->serverAnswer || exchange_->bodyUnread() || buffered() > exchange_->headLength;
  share_.context.giveExchange(exchange_);
  exchange_ = nullptr;
  // Sends what the last write held back together with the FIN, before close
  // could turn input that arrived meanwhile into a reset that drops it.
  ::shutdown(fd_.get(), SHUT_WR);
  if (!unread) {
    close();
    return Step::kGone;
  }
  releaseBuffer();
  phase_ = Phase::kLinger;
  share_.lingering.insert(*this, share_.loop.now() + kLingerTime);
  return Step::kAgain;
}

Connection::Step Connection::stepLinger() {
  const std::span<char> sink = share_.context.sink();
  for (int i = 0; i < 16; ++i) {
    if (!readReady_) return Step::kWait;
    ssize_t n = ::read(fd_.get(), sink.data(), sink.size());
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      readReady_ = false;
      return Step::kWait;
    }
    close();
    return Step::kGone;
  }
  return Step::kWait;  // a client that keeps sending is cut off by the linger deadline
}

}  // namespace http::engine
