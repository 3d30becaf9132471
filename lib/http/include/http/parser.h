#pragma once
// HTTP/1.x request parsing: a stateless head parser that answers "complete,
// n bytes", "need more" or "bad" with views into the caller's buffer, the
// framing and persistence rules of a parsed head, the split of a request
// target, and a skipper for chunked bodies.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <span>
#include <string_view>

#include "http/request.h"

namespace http {

// One request head (request line + header fields), views into the caller's buffer. The first
// kIndexedFields fields are indexed; any after them stay in the buffer as the lines they came
// in, so that a head costs a fixed amount beyond its own bytes however many fields it has.
struct RequestHead {
  static constexpr size_t kIndexedFields = 32;

  std::string_view method;
  std::string_view target;
  int versionMajor = 0;
  int versionMinor = 0;
  std::array<HeaderField, kIndexedFields> indexed;  // the first indexedCount hold this head's
  uint32_t indexedCount = 0;
  FieldLines more;  // the fields after those

  std::span<const HeaderField> indexedFields() const { return {indexed.data(), indexedCount}; }
  HeaderFields fields() const { return {indexedFields(), more}; }
};

enum class ParseStatus { kComplete, kIncomplete, kInvalid };

struct ParseResult {
  ParseStatus status = ParseStatus::kIncomplete;
  size_t headLength = 0;  // with kComplete: bytes up to and including the empty line
};

// Parses the request head at the start of buf (stateless: call again with more bytes).
// Empty lines (CRLF or LF) before the request line are skipped and counted in headLength.
// Bare LF line ends are accepted; a CR not followed by LF is not. The request line is strict:
// single spaces, a method token, a target of visible bytes (bytes >= 0x80 pass), "HTTP/d.d".
// Obsolete line folding, whitespace between a field name and its colon, an empty field name,
// control bytes in a field value (but HTAB): kInvalid. Field values are trimmed of leading and
// trailing SP and HTAB. The result for a prefix of some input is either kIncomplete or the
// result for the whole input, so the caller may parse again as bytes arrive.
ParseResult parseRequestHead(std::string_view buf, RequestHead& head);

// The bytes of the empty lines (CRLF or LF) at the start of buf: a client may
// send some before a request line, and they are skipped (RFC 9112 section 2.2).
// A CR at the very end is not counted (its LF may be on its way).
size_t emptyLinesAt(std::string_view buf);

// Where the end of a head may be: the offset just past the first "\n\r\n" or "\n\n" at or after
// `from`, or npos. Lets the caller scan only new bytes (pass the old size minus 3) instead of
// re-parsing a growing buffer. Only a hint: empty lines before the request line also match,
// so parseRequestHead decides.
size_t findHeadEnd(std::string_view buf, size_t from);

// What a complete head means for the connection (RFC 9112 sections 6 and 9, RFC 9110).
struct MessageInfo {
  enum class Body { kNone, kLength, kChunked };
  Body body = Body::kNone;
  uint64_t contentLength = 0;    // with kLength (always > 0: a length of 0 gives kNone)
  bool keepAlive = false;        // the connection may stay open after the answer
  bool http10KeepAlive = false;  // HTTP/1.0 request that asked for keep-alive: answer "Connection: keep-alive"
  bool expectContinue = false;   // "Expect: 100-continue" on an HTTP/1.1 request
  int errorStatus = 0;           // 0: acceptable; else the status to answer (400, 417, 501, 505) before closing
};

// Rules, in order of precedence:
//  - major version other than 1: 505.
//  - Host: more than one field, or a value with bytes no host can hold: 400; HTTP/1.1 without
//    one: 400 (HTTP/1.0 may omit it).
//  - Transfer-Encoding (all fields form one list): in HTTP/1.0: 400; a coding other than
//    chunked, gzip, x-gzip, deflate, compress, x-compress: 501; chunked not last, more than once,
//    with parameters, or an empty list: 400; else kChunked (the body is only skipped, so the
//    codings under chunked do not matter). With a Content-Length as well the connection closes
//    after the answer.
//  - Content-Length: digits only; several fields or a list must all give the same value; else
//    or on overflow: 400.
//  - Expect (HTTP/1.1 only; ignored in HTTP/1.0): "100-continue" (any case) sets expectContinue;
//    any other expectation: 417.
//  - keepAlive: HTTP/1.1 unless Connection lists "close"; HTTP/1.0 only when Connection lists
//    "keep-alive" and not "close". Never with an errorStatus.
// A minor version above 1 is read as HTTP/1.1.
MessageInfo interpretHead(const RequestHead& head);

// Splits the target into the handler's view and sets req.target, req.targetPrefix, req.path,
// req.rawQuery and req.hasQuery:
//  - origin-form "/p?q": path "/p" percent-decoded ("%2F" gives "/", "%00" a NUL byte);
//  - absolute-form "scheme://authority/p?q": targetPrefix "scheme://authority", path "/p"
//    (empty when the target has no path);
//  - asterisk-form "*": path "*";
//  - authority-form "host:port": path and prefix empty; the caller decides whether the method
//    (CONNECT) allows it.
// A "#" ends the path or query: what follows is a fragment and is dropped. The query is kept as
// received, not decoded. When the path holds no "%" it is a view into target; otherwise it is
// decoded into scratch (reused; no allocation once warm) and req.path points into scratch.
// Returns false when the target is malformed (a "%" without two hex digits, an absolute-form
// target with an empty authority, anything of no form above): the caller answers 400.
bool parseTarget(std::string_view target, Request& req, std::string& scratch);

// Skips a chunked body (RFC 9112 section 7.1) as bytes arrive; the data is discarded.
// Line ends inside the body must be CRLF. Chunk extensions are accepted (visible bytes, SP and
// HTAB after the size, introduced by ";"). Invalid: a size that is not hex or overflows 64 bits,
// a size line longer than kMaxChunkLine, a trailer line longer than kMaxChunkLine, trailers over
// kMaxTrailerBytes in all, control bytes, a missing CRLF after chunk data.
class ChunkedSkipper {
 public:
  static constexpr size_t kMaxChunkLine = 4096;
  static constexpr size_t kMaxTrailerBytes = 1 << 20;

  struct Step {
    size_t consumed = 0;
    bool done = false;
    bool invalid = false;
  };
  void reset();
  // Consumes what it can; done after the last chunk and trailers (bytes after that are not
  // consumed: they belong to the next request). After done or invalid it consumes nothing more.
  Step feed(std::string_view data);

 private:
  enum class State : uint8_t {
    kSizeStart,     // first hex digit of a chunk size
    kSize,          // more hex digits
    kExtension,     // after the size: blanks, ";" and extensions up to CR
    kSizeLf,        // LF after the size line's CR
    kData,          // chunk data
    kDataCr,        // CR after chunk data
    kDataLf,        // LF after chunk data
    kTrailerStart,  // start of a trailer line, or the final CRLF
    kTrailerName,   // field name of a trailer line
    kTrailerValue,  // after the colon
    kTrailerLf,     // LF after a trailer line's CR
    kFinalLf,       // LF of the final empty line
    kDone,
    kInvalid,
  };
  Step step(size_t consumed);
  State next(char c);
  State extension(char c);
  bool countLine();
  bool countTrailer();

  State state_ = State::kSizeStart;
  bool sawSemicolon_ = false;  // on the size line
  bool sawBlank_ = false;      // on the size line, before any ";"
  uint64_t remaining_ = 0;
  size_t lineBytes_ = 0;
  size_t trailerBytes_ = 0;
};

}  // namespace http
