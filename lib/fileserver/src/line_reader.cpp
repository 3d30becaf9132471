/*
 * Hands out lines as views into one buffer of maxLength bytes. next() scans the unread span from
 * start_ to end_ for a line feed and calls fill() only when none is there. fill() slides that
 * unread tail to the front and tops the buffer up, so a returned view is good only until the next
 * call.
 */
#include "line_reader.h"

#include <cstring>

namespace fileserver {

LineReader::LineReader(std::FILE* file, std::size_t maxLength)
    : file_(file), capacity_(maxLength), buffer_(new char[maxLength]) {}

LineReader::Status LineReader::next(std::string_view& line) {
  if (failed_) return Status::kFailed;
  for (;;) {
    const char* begin = buffer_.get() + start_;
    std::size_t avail = end_ - start_;
    if (const void* nl = std::memchr(begin, '\n', avail)) {
      std::size_t len = static_cast<const char*>(nl) - begin;
      line = std::string_view(begin, len);
      start_ += len + 1;
      return Status::kLine;
    }
    if (eof_) {
      // At end of input, a last line without a line feed is still returned; only an empty
      // remainder gives kEnd.
      if (avail == 0) return Status::kEnd;
      line = std::string_view(begin, avail);
      start_ = end_;
      return Status::kLine;
    }
    // A full buffer without a line feed holds maxLength bytes of one line.
    if (avail == capacity_ || !fill()) {
      failed_ = true;
      return Status::kFailed;
    }
  }
}

bool LineReader::fill() {
  if (start_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  std::size_t want = capacity_ - end_;
  std::size_t n = std::fread(buffer_.get() + end_, 1, want, file_);
  end_ += n;
  // A short read means end of file unless ferror reports a failure.
  if (n < want) {
    if (std::ferror(file_)) return false;
    eof_ = true;
  }
  return true;
}

}  // namespace fileserver
