// Skipping a chunked request body as it arrives, one state per grammar
// position, so that any split of the bytes gives the same outcome.
#include <algorithm>

#include "http/parser.h"
#include "parser_chars.h"

namespace http {

// Assigning a fresh object returns every counter, flag and the state to their start.
void ChunkedSkipper::reset() { *this = ChunkedSkipper(); }

// consumed counts only the bytes this feed used. Once the body is done or invalid, any bytes after
// that point are left to the caller.
ChunkedSkipper::Step ChunkedSkipper::step(size_t consumed) {
  return {consumed, state_ == State::kDone, state_ == State::kInvalid};
}

// Counts bytes of the current line against kMaxChunkLine. The count restarts at each LF that ends
// a size or trailer line.
bool ChunkedSkipper::countLine() { return ++lineBytes_ <= kMaxChunkLine; }

// Trailer bytes count against both the per-line cap and a cap on all trailers together.
bool ChunkedSkipper::countTrailer() { return countLine() && ++trailerBytes_ <= kMaxTrailerBytes; }

ChunkedSkipper::Step ChunkedSkipper::feed(std::string_view data) {
  size_t i = 0;
  const size_t n = data.size();
  while (i < n && state_ != State::kDone && state_ != State::kInvalid) {
    if (state_ == State::kData) {  // the bulk of the bytes: skipped without looking
      // Data may span many feeds; remaining_ carries what is left from one feed to the next.
      uint64_t take = std::min<uint64_t>(remaining_, n - i);
      i += static_cast<size_t>(take);
      remaining_ -= take;
      // Each chunk's data must be followed by CRLF before the next size.
      if (remaining_ == 0) state_ = State::kDataCr;
      continue;
    }
    const char c = data[i++];
    state_ = next(c);
  }
  return step(i);
}

ChunkedSkipper::State ChunkedSkipper::next(char c) {
  switch (state_) {
    case State::kSizeStart:
    case State::kSize: {
      int digit = detail::hexValue(c);
      if (digit >= 0) {
        // Refuses a size that one more hex digit would push past 64 bits.
        if (!countLine() || remaining_ > (UINT64_MAX >> 4)) return State::kInvalid;
        remaining_ = remaining_ << 4 | static_cast<uint64_t>(digit);
        return State::kSize;
      }
      // A size needs at least one hex digit.
      if (state_ == State::kSizeStart) return State::kInvalid;
      sawSemicolon_ = sawBlank_ = false;
      return extension(c);
    }
    case State::kExtension:
      return extension(c);
    case State::kSizeLf:
      if (c != '\n') return State::kInvalid;
      lineBytes_ = 0;
      // A zero size is the last chunk, after which only trailers and the final empty line may
      // follow.
      if (remaining_ == 0) return State::kTrailerStart;
      return State::kData;
    case State::kDataCr:
      return c == '\r' ? State::kDataLf : State::kInvalid;
    case State::kDataLf:
      return c == '\n' ? State::kSizeStart : State::kInvalid;
    case State::kTrailerStart:
      // A CR at the start of a trailer line begins the empty line that ends the body.
      if (c == '\r') return State::kFinalLf;
      if (!detail::is(c, detail::kTokenChar) || !countTrailer()) return State::kInvalid;
      return State::kTrailerName;
    case State::kTrailerName:
      if (!countTrailer()) return State::kInvalid;
      if (c == ':') return State::kTrailerValue;
      return detail::is(c, detail::kTokenChar) ? State::kTrailerName : State::kInvalid;
    case State::kTrailerValue:
      if (!countTrailer()) return State::kInvalid;
      // Only CRLF ends a trailer line; a bare LF is refused.
      if (c == '\r') return State::kTrailerLf;
      return detail::is(c, detail::kValueChar) ? State::kTrailerValue : State::kInvalid;
    case State::kTrailerLf:
      if (c != '\n' || !countTrailer()) return State::kInvalid;
      lineBytes_ = 0;
      return State::kTrailerStart;
    case State::kFinalLf:
      return c == '\n' ? State::kDone : State::kInvalid;
    default:
      return State::kInvalid;
  }
}

// After the size: BWS ";" name ["=" value] ..., then CR.
ChunkedSkipper::State ChunkedSkipper::extension(char c) {
  if (!countLine()) return State::kInvalid;
  // Blanks after the size are allowed only in front of a ";".
  if (c == '\r') return sawBlank_ && !sawSemicolon_ ? State::kInvalid : State::kSizeLf;
  if (c == ';') {
    sawSemicolon_ = true;
    return State::kExtension;
  }
  // Before the first ";" only blanks may follow the size; after it, any field-value byte may.
  if (!sawSemicolon_) {
    if (!detail::isBlank(c)) return State::kInvalid;
    sawBlank_ = true;
  }
  return detail::is(c, detail::kValueChar) ? State::kExtension : State::kInvalid;
}

}  // namespace http
