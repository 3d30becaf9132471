#pragma once
// Byte ranges (RFC 9110 section 14): reading a Range field against a file's
// size, and the multipart/byteranges body that answers several ranges.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/response.h"

namespace fileserver {

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;  // never 0, and start + length never exceeds the size
};

enum class RangeResult {
  kInvalid,    // malformed: 416 "invalid range"
  kNoOverlap,  // no range lies within the (non-empty) file: 416 with "bytes */size"
  kWholeFile,  // send the whole file with 200, as if there were no Range
               // (also when the field names no range at all)
  kRanges,     // one range (206) or several (206 multipart), in out
};

// More usable ranges than this earn the whole file: a head full of tiny
// ranges would otherwise cost megabytes of part headers for one request.
constexpr size_t kMaxRanges = 128;

// Reads "bytes=" and its comma-separated ranges. out is cleared first and
// holds the usable ranges, in the order given, when the result is kRanges.
RangeResult parseByteRanges(std::string_view value, uint64_t size, std::vector<ByteRange>& out);

// "bytes first-last/size"
void appendContentRange(std::string& out, ByteRange range, uint64_t size);

constexpr size_t kBoundaryLength = 60;

// A fresh boundary of lowercase hex digits from the kernel's random source;
// false when that source fails.
bool makeBoundary(char (&out)[kBoundaryLength]);

// The multipart/byteranges body: its part headers as bytes and its ranges as
// ranges of the attached file, written into w unless w is null. Returns the
// body's length either way, so a HEAD answer can announce it unbuilt.
uint64_t writeMultipartBody(http::Response* w, std::span<const ByteRange> ranges, std::string_view contentType,
                            uint64_t size, std::string_view boundary);

}  // namespace fileserver
