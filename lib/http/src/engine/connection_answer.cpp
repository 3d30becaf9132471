// Writing answers: the head built in one buffer, byte runs gathered into one
// write, file ranges by sendfile (or read into the head when small).
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "connection.h"
#include "protocol/status_text.h"

namespace http::engine {
namespace {

// Small file answers go out in one write, read into the head buffer. Measured
// with wrk on 4 cores: reading wins by about a fifth at 1 KiB, sendfile by
// about a tenth from 4 KiB on.
constexpr uint64_t kFlattenLimit = 2048;
constexpr uint64_t kFileStep = 1 << 20;
// How long a closing connection drains what the client still sends, so that
// the kernel does not reset the connection before the client read the answer.
constexpr auto kLingerTime = std::chrono::milliseconds(500);

bool hasLineBreak(std::string_view s) {
  return !s.empty() && (std::memchr(s.data(), '\r', s.size()) || std::memchr(s.data(), '\n', s.size()));
}

void appendNumber(std::string& out, uint64_t v) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) out.push_back(digits[--n]);
}

}  // namespace

void Connection::composeHead(Exchange& ex, bool keep) {
  const Response& w = ex.response;
  std::string& h = ex.head;
  h.clear();
  int status = w.status();
  h += "HTTP/1.1 ";
  appendStatus(h, status);
  h += "\r\n";
  bool bodyAllowed = status >= 200 && status != 204 && status != 304;
  // Which framing fields the handler set, gathered in the one pass over them.
  bool hasDate = false, hasLength = false, hasConnection = false;
  for (size_t i = 0; i < w.headerCount(); ++i) {
    std::string_view name = w.headerName(i), value = w.headerValue(i);
    hasDate = hasDate || equalsIgnoreCase(name, "Date");
    hasLength = hasLength || equalsIgnoreCase(name, "Content-Length");
    hasConnection = hasConnection || equalsIgnoreCase(name, "Connection");
    // A line break in a field would let a value forge further fields.
    if (name.empty() || hasLineBreak(name) || hasLineBreak(value)) continue;
    h += name;
    h += ": ";
    h += value;
    h += "\r\n";
  }
  if (!hasDate) h += server_.loop->dateLine();
  if (bodyAllowed && !hasLength && !(headRequest_ && w.bodyLength() == 0)) {
    h += "Content-Length: ";
    appendNumber(h, w.bodyLength());
    h += "\r\n";
  }
  if (!hasConnection) {
    if (!keep) h += "Connection: close\r\n";
    else if (http10KeepAlive_) h += "Connection: keep-alive\r\n";
  }
  h += "\r\n";
  ex.withBody = bodyAllowed && !headRequest_ && w.bodyLength() > 0;
  ex.flat = !ex.withBody;
  segment_ = 0;
  offset_ = 0;
}

bool Connection::flattenSmallFile(Exchange& ex) {
  const Response& w = ex.response;
  if (w.bodyLength() > kFlattenLimit) return true;
  bool anyFile = false;
  for (const BodyPart& p : w.body()) anyFile |= p.fromFile;
  if (!anyFile) return true;  // bytes go out by one gathered write anyway
  std::string& h = ex.head;
  for (const BodyPart& p : w.body()) {
    if (!p.fromFile) {
      h += w.bytes(p);
      continue;
    }
    size_t at = h.size();
    h.resize(at + p.length);
    size_t got = 0;
    while (got < p.length) {
      ssize_t n = ::pread(w.file(), h.data() + at + got, p.length - got, static_cast<off_t>(p.offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
  }
  ex.flat = true;
  return true;
}

Connection::Step Connection::stepWrite() {
  Exchange& ex = *exchange_;
  std::span<const BodyPart> parts = ex.response.body();
  size_t segments = ex.flat ? 1 : 1 + parts.size();
  auto segmentBytes = [&](size_t s) { return s == 0 ? std::string_view(ex.head) : ex.response.bytes(parts[s - 1]); };
  while (segment_ < segments) {
    if (!writeReady_) return Step::kWait;
    if (segment_ > 0 && parts[segment_ - 1].fromFile) {
      const BodyPart& p = parts[segment_ - 1];
      off_t at = static_cast<off_t>(p.offset + offset_);
      size_t want = static_cast<size_t>(std::min<uint64_t>(p.length - offset_, kFileStep));
      ssize_t n = ::sendfile(fd_, ex.response.file(), &at, want);
      if (n > 0) {
        offset_ += static_cast<uint64_t>(n);
        if (offset_ == p.length) {
          ++segment_;
          offset_ = 0;
        }
        return Step::kAgain;  // one turn per step, so a fast reader of a large file shares the loop
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        writeReady_ = false;
        return Step::kWait;
      }
      close();  // the client went away, or the file shrank under us
      return Step::kGone;
    }
    iovec iov[16];
    size_t count = 0, total = 0, s = segment_;
    for (; s < segments && count < 16; ++s) {
      if (s > 0 && parts[s - 1].fromFile) break;
      std::string_view bytes = segmentBytes(s);
      if (s == segment_) bytes.remove_prefix(offset_);
      iov[count].iov_base = const_cast<char*>(bytes.data());
      iov[count].iov_len = bytes.size();
      total += bytes.size();
      ++count;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    // The head and a file body that follows share packets; the last bytes
    // before a close wait for the FIN to leave with them in one packet.
    int flags = MSG_NOSIGNAL | (s < segments || !keep_ ? MSG_MORE : 0);
    ssize_t n = ::sendmsg(fd_, &msg, flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        writeReady_ = false;
        return Step::kWait;
      }
      close();
      return Step::kGone;
    }
    if (static_cast<size_t>(n) < total) writeReady_ = false;
    size_t left = static_cast<size_t>(n);
    while (left > 0) {
      size_t rest = segmentBytes(segment_).size() - offset_;
      if (left >= rest) {
        left -= rest;
        ++segment_;
        offset_ = 0;
      } else {
        offset_ += left;
        left = 0;
      }
    }
  }
  return finishAnswer();
}

Connection::Step Connection::finishAnswer() {
  server_.loop->giveExchange(exchange_);
  exchange_ = nullptr;
  served_ = true;
  if (!keep_) return closeAfterAnswer();
  begin_ += headLength_;
  headLength_ = 0;
  scanFrom_ = 0;
  bodyKind_ = MessageInfo::Body::kNone;
  phase_ = Phase::kHead;
  readArmed_ = false;
  if (buffered() >= 4) {
    armRead(server_.loop->now());
  } else {
    auto idle = server_.config->idleTimeout > std::chrono::nanoseconds::zero() ? server_.config->idleTimeout
                                                                              : server_.config->readTimeout;
    if (idle > std::chrono::nanoseconds::zero()) server_.idle.insert(timer, server_.loop->now() + idle);
    else disarm(timer);
  }
  return Step::kAgain;
}

Connection::Step Connection::closeAfterAnswer() {
  // Closing with unread input makes the kernel send a reset, which can destroy
  // the answer before the client reads it: drain for a moment instead.
  bool unread = errorAnswer_ || expectContinue_ || buffered() > headLength_;
  // Sends what the last write held back together with the FIN, before close
  // could turn input that arrived meanwhile into a reset that drops it.
  ::shutdown(fd_, SHUT_WR);
  if (!unread) {
    close();
    return Step::kGone;
  }
  releaseBuffer();
  phase_ = Phase::kLinger;
  server_.lingering.insert(timer, server_.loop->now() + kLingerTime);
  return Step::kAgain;
}

Connection::Step Connection::stepLinger() {
  std::string& sink = server_.loop->scratch();
  if (sink.size() < 16384) sink.resize(16384);
  for (int i = 0; i < 16; ++i) {
    if (!readReady_) return Step::kWait;
    ssize_t n = ::read(fd_, sink.data(), sink.size());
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

Connection::Step Connection::answerError(int status) {
  errorAnswer_ = true;
  keep_ = false;
  phase_ = Phase::kWrite;
  if (server_.config->writeTimeout > std::chrono::nanoseconds::zero()) {
    server_.writing.insert(timer, server_.loop->now() + server_.config->writeTimeout);
  } else {
    disarm(timer);
  }
  if (!exchange_) exchange_ = server_.loop->takeExchange();
  exchange_->response.reset();
  std::string& h = exchange_->head;
  h.clear();
  h += "HTTP/1.1 ";
  appendStatus(h, status);
  h += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  appendStatus(h, status);
  exchange_->flat = true;
  exchange_->withBody = false;
  segment_ = 0;
  offset_ = 0;
  return Step::kAgain;
}

}  // namespace http::engine
