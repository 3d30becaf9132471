// Writing answers: the head built in one buffer, byte runs gathered into one
// write, file ranges by sendfile (or read into the head when small).
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "answer_head.h"
#include "connection.h"

namespace http::engine {
namespace {

// Small file answers go out in one write, read into the head buffer. Measured
// with wrk on 4 cores: reading wins by about a fifth at 1 KiB and a twelfth at
// 4 KiB, sendfile by a third at 64 KiB.
constexpr uint64_t kFlattenLimit = 8192;
constexpr uint64_t kFileStep = 1 << 20;

}  // namespace

void Connection::composeHead(bool bare) {
  Exchange& ex = *exchange_;
  HeadPlan plan;
  plan.keep = ex.keep;
  // The engine's own answers carry their body whatever the method.
  plan.isHead = !bare && ex.isHead();
  plan.http10KeepAlive = ex.framing.http10KeepAlive;
  plan.bare = bare;
  const HeadOutcome outcome = writeAnswerHead(ex.response, plan, share_.context.dateLine(), ex.out);
  ex.keep = outcome.keep;
  ex.withBody = outcome.withBody;
  ex.flat = !outcome.withBody;
  ex.segment = 0;
  ex.offset = 0;
}

bool Connection::flattenSmallFile() {
  Exchange& ex = *exchange_;
  const Response& w = ex.response;
  if (w.bodyLength() > kFlattenLimit) return true;
  bool anyFile = false;
  for (const BodyPart& p : w.body()) anyFile |= p.fromFile;
  if (!anyFile) return true;  // bytes go out by one gathered write anyway
  std::string& h = ex.out;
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
  auto segmentBytes = [&](size_t s) { return s == 0 ? std::string_view(ex.out) : ex.response.bytes(parts[s - 1]); };
  while (ex.segment < segments) {
    if (!writeReady_) {
      // While the answer waits for the client, the body goes on being read, so
      // that a client that sends its whole body before it reads cannot stall.
      if (ex.body == Exchange::Body::kReading && readReady_) return drainBody();
      return Step::kWait;
    }
    if (ex.segment > 0 && parts[ex.segment - 1].fromFile) {
      const BodyPart& p = parts[ex.segment - 1];
      off_t at = static_cast<off_t>(p.offset + ex.offset);
      size_t want = static_cast<size_t>(std::min<uint64_t>(p.length - ex.offset, kFileStep));
      ssize_t n = ::sendfile(fd_.get(), ex.response.file(), &at, want);
      if (n > 0) {
        ex.offset += static_cast<uint64_t>(n);
        if (ex.offset == p.length) {
          ++ex.segment;
          ex.offset = 0;
        }
        return Step::kAgain;  // one turn per step, so a fast reader of a large file shares the loop
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        writeReady_ = false;
        continue;
      }
      close();  // the client went away, or the file shrank under us
      return Step::kGone;
    }
    iovec iov[16];
    size_t count = 0, total = 0, s = ex.segment;
    for (; s < segments && count < 16; ++s) {
      if (s > 0 && parts[s - 1].fromFile) break;
      std::string_view bytes = segmentBytes(s);
      if (s == ex.segment) bytes.remove_prefix(ex.offset);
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
    int flags = MSG_NOSIGNAL | (s < segments || !ex.keep ? MSG_MORE : 0);
    ssize_t n = ::sendmsg(fd_.get(), &msg, flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        writeReady_ = false;
        continue;
      }
      close();
      return Step::kGone;
    }
    if (static_cast<size_t>(n) < total) writeReady_ = false;
    size_t left = static_cast<size_t>(n);
    while (left > 0) {
      size_t rest = segmentBytes(ex.segment).size() - ex.offset;
      if (left >= rest) {
        left -= rest;
        ++ex.segment;
        ex.offset = 0;
      } else {
        ex.offset += left;
        left = 0;
      }
    }
  }
  return finishWrite();
}

Connection::Step Connection::finishWrite() {
  Exchange& ex = *exchange_;
  served_ = true;
  if (!ex.keep || ex.body == Exchange::Body::kAbandoned) return closeAfterAnswer();
  if (ex.body == Exchange::Body::kReading) {
    // The rest of the body within the request's read deadline; the answer's
    // file is closed now, not when the body ends.
    ex.response.reset();
    phase_ = Phase::kBody;
    armRead(readStart_);
    return Step::kAgain;
  }
  return endExchange();
}

}  // namespace http::engine
