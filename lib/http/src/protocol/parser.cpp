// The request head parser. Each step scans forward over bytes already seen
// and decides "bad" as soon as one byte cannot belong to a valid head, or
// "need more" when it reaches the end of the buffer: so a prefix of any input
// gives either "need more" or the same answer as the whole input.
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "http/parser.h"
#include "parser_chars.h"

namespace http {
namespace {

using detail::CharClass;

enum class Step { kOk, kIncomplete, kInvalid };

// Scans bytes of one class; stops at the first other byte (p then points at it) or at end.
inline const char* scan(const char* p, const char* end, CharClass cls) {
  while (p < end && detail::is(*p, cls)) ++p;
  return p;
}

// Skips 16 bytes at a time while none is a control byte (below `low`) or DEL; stops at
// such a byte or where fewer than 16 bytes remain. Bytes >= 0x80 pass, as in the tables.
inline const char* skipVisible(const char* p, const char* end, char low) {
#if defined(__SSE2__)
  const __m128i lowest = _mm_set1_epi8(low);
  const __m128i del = _mm_set1_epi8(0x7f);
  const __m128i minusOne = _mm_set1_epi8(-1);
  while (end - p >= 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compares: bytes >= 0x80 are negative and so not below `low`.
    __m128i control = _mm_and_si128(_mm_cmpgt_epi8(x, minusOne), _mm_cmplt_epi8(x, lowest));
    int mask = _mm_movemask_epi8(_mm_or_si128(control, _mm_cmpeq_epi8(x, del)));
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#else
  (void)end;
  (void)low;
#endif
  return p;
}

inline const char* scanToken(const char* p, const char* end) {
  return scan(p, end, detail::kTokenChar);
}

// A request target: visible bytes up to the space before the version.
inline const char* scanTarget(const char* p, const char* end) {
  return scan(skipVisible(p, end, 0x21), end, detail::kTargetChar);
}

// A field value: visible bytes, SP and HTAB up to the line end.
inline const char* scanValue(const char* p, const char* end) {
  for (;;) {
    p = skipVisible(p, end, 0x20);
    if (p == end || *p != '\t') break;
    ++p;
  }
  return scan(p, end, detail::kValueChar);
}

// Consumes a line end (CRLF or LF) at p.
inline Step lineEnd(const char*& p, const char* end) {
  if (p == end) return Step::kIncomplete;
  if (*p == '\n') {
    ++p;
    return Step::kOk;
  }
  if (*p != '\r') return Step::kInvalid;
  if (p + 1 == end) return Step::kIncomplete;
  if (p[1] != '\n') return Step::kInvalid;
  p += 2;
  return Step::kOk;
}

inline Step skipEmptyLines(const char*& p, const char* end) {
  p += emptyLinesAt(std::string_view(p, static_cast<size_t>(end - p)));
  if (p == end || (*p == '\r' && p + 1 == end)) return Step::kIncomplete;
  return *p == '\r' ? Step::kInvalid : Step::kOk;  // a CR that no LF follows
}

// "HTTP/" DIGIT "." DIGIT, then the line end.
Step parseVersion(const char*& p, const char* end, RequestHead& head) {
  static constexpr char kPattern[] = "HTTP/0.0";
  for (size_t i = 0; i < sizeof(kPattern) - 1; ++i, ++p) {
    if (p == end) return Step::kIncomplete;
    bool digit = kPattern[i] == '0';
    if (digit ? (*p < '0' || *p > '9') : *p != kPattern[i]) return Step::kInvalid;
  }
  head.versionMajor = p[-3] - '0';
  head.versionMinor = p[-1] - '0';
  return lineEnd(p, end);
}

Step parseRequestLine(const char*& p, const char* end, RequestHead& head) {
  const char* start = p;
  p = scanToken(p, end);
  if (p == end) return Step::kIncomplete;
  if (*p != ' ' || p == start) return Step::kInvalid;
  head.method = std::string_view(start, static_cast<size_t>(p - start));

  start = ++p;
  p = scanTarget(p, end);
  if (p == end) return Step::kIncomplete;
  if (*p != ' ' || p == start) return Step::kInvalid;
  head.target = std::string_view(start, static_cast<size_t>(p - start));

  ++p;
  return parseVersion(p, end, head);
}

// One "name: value" line. The caller has ruled out the empty line.
Step parseField(const char*& p, const char* end, HeaderField& field) {
  const char* name = p;
  p = scanToken(p, end);
  if (p == end) return Step::kIncomplete;
  // Whitespace before the colon or at the line start (obsolete folding) is refused: readers
  // that disagree about it can be made to see different fields.
  if (*p != ':' || p == name) return Step::kInvalid;
  std::string_view fieldName(name, static_cast<size_t>(p - name));

  ++p;
  while (p < end && detail::isBlank(*p)) ++p;
  const char* value = p;
  p = scanValue(p, end);
  if (p == end) return Step::kIncomplete;
  const char* valueEnd = p;
  Step s = lineEnd(p, end);  // also refuses NUL and other control bytes
  if (s != Step::kOk) return s;
  while (valueEnd > value && detail::isBlank(valueEnd[-1])) --valueEnd;
  field = {fieldName, std::string_view(value, static_cast<size_t>(valueEnd - value))};
  return Step::kOk;
}

ParseResult result(Step s) {
  return {s == Step::kInvalid ? ParseStatus::kInvalid : ParseStatus::kIncomplete, 0};
}

}  // namespace

ParseResult parseRequestHead(std::string_view buf, RequestHead& head) {
  head.indexedCount = 0;
  head.more = {};
  head.method = {};
  head.target = {};
  head.versionMajor = head.versionMinor = 0;

  const char* p = buf.data();
  const char* end = p + buf.size();
  Step s = skipEmptyLines(p, end);
  if (s != Step::kOk) return result(s);
  s = parseRequestLine(p, end, head);
  if (s != Step::kOk) return result(s);

  const char* moreFrom = nullptr;  // the first field past the index
  for (;;) {
    if (p == end) return result(Step::kIncomplete);
    if (*p == '\r' || *p == '\n') {
      if (moreFrom != nullptr) head.more.lines = std::string_view(moreFrom, static_cast<size_t>(p - moreFrom));
      s = lineEnd(p, end);
      if (s != Step::kOk) return result(s);
      return {ParseStatus::kComplete, static_cast<size_t>(p - buf.data())};
    }
    const char* line = p;
    HeaderField field;
    s = parseField(p, end, field);
    if (s != Step::kOk) return result(s);
    if (head.indexedCount < RequestHead::kIndexedFields) {
      head.indexed[head.indexedCount++] = field;
    } else {
      if (moreFrom == nullptr) moreFrom = line;
      head.more.names |= FieldLines::nameBit(field.name);
    }
  }
}

size_t emptyLinesAt(std::string_view buf) {
  size_t n = 0;
  while (n < buf.size()) {
    if (buf[n] == '\n') {
      ++n;
    } else if (buf[n] == '\r' && n + 1 < buf.size() && buf[n + 1] == '\n') {
      n += 2;
    } else {
      break;
    }
  }
  return n;
}

size_t findHeadEnd(std::string_view buf, size_t from) {
  const char* base = buf.data();
  size_t n = buf.size();
  while (from < n) {
    const void* hit = std::memchr(base + from, '\n', n - from);
    if (hit == nullptr) return std::string_view::npos;
    size_t i = static_cast<size_t>(static_cast<const char*>(hit) - base);
    if (i + 1 < n && base[i + 1] == '\n') return i + 2;
    if (i + 2 < n && base[i + 1] == '\r' && base[i + 2] == '\n') return i + 3;
    from = i + 1;
  }
  return std::string_view::npos;
}

}  // namespace http
