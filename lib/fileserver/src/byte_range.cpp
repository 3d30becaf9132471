/*
 * Reads an HTTP Range field against a file size, formats Content-Range values, makes random
 * multipart boundaries, and lays out or only measures a multipart/byteranges body. parseByteRanges
 * splits the field on commas and hands each part to readSpec. readSpec turns the "first-last",
 * "first-" and "-count" forms into clamped ranges, or marks a part malformed or past the end. The
 * kept ranges are then checked for their number and their total size. writeMultipartBody counts
 * the same bytes whether or not it writes them.
 */
#include "fileserver/byte_range.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>

#include "http/decimal.h"

namespace fileserver {
namespace {

constexpr std::string_view kUnit = "bytes=";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view strip(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// A non-negative decimal that fits a signed 64-bit offset; digits only.
std::optional<uint64_t> readNumber(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // The check stops before v*10+digit passes INT64_MAX: 9223372036854775807 is accepted and
    // 9223372036854775808 is refused.
    if (v > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

enum class SpecResult { kInvalid, kDropped, kKept };

SpecResult readSpec(std::string_view spec, uint64_t size, ByteRange& range) {
  const size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return SpecResult::kInvalid;
  const std::string_view first = spec.substr(0, dash);
  const std::string_view last = spec.substr(dash + 1);
  uint64_t start = 0;
  uint64_t end = 0;  // inclusive
  if (first.empty()) {
    // "-n": the last n bytes; more than the file means all of it.
    auto count = readNumber(last);
    if (!count) return SpecResult::kInvalid;
    // "-0" asks for no bytes: a count of 0 gives start = size, which is dropped below.
    if (*count > size) *count = size;
    start = size - *count;
    end = size == 0 ? 0 : size - 1;
  } else {
    auto from = readNumber(first);
    if (!from) return SpecResult::kInvalid;
    start = *from;
    if (last.empty()) {
      // With size 0 the end only needs a defined value; start >= size drops the spec anyway.
      end = size == 0 ? 0 : size - 1;
    } else {
      auto to = readNumber(last);
      // A first value above the last, as in "5-3", is malformed, not dropped.
      if (!to || *from > *to) return SpecResult::kInvalid;
      end = *to;
    }
  }
  // With size 100, "100-200" is dropped, while "50-200" is clamped to 50-99, a length of 50.
  if (start >= size) return SpecResult::kDropped;
  if (end >= size) end = size - 1;
  range = {start, end - start + 1};
  return SpecResult::kKept;
}

}  // namespace

RangeResult parseByteRanges(std::string_view value, uint64_t size, std::vector<ByteRange>& out) {
  out.clear();
  // The unit must be exactly lower-case "bytes=", with nothing before it.
  if (value.substr(0, kUnit.size()) != kUnit) return RangeResult::kInvalid;
  std::string_view rest = value.substr(kUnit.size());
  bool tooMany = false;
  bool dropped = false;
  while (true) {
    const size_t comma = rest.find(',');
    // Blank parts between commas are skipped, so "bytes=0-1,,2-3" holds two ranges.
    const std::string_view spec = strip(rest.substr(0, comma));
    if (!spec.empty()) {
      ByteRange range;
      switch (readSpec(spec, size, range)) {
        case SpecResult::kInvalid:
          out.clear();
          return RangeResult::kInvalid;
        case SpecResult::kKept:
          if (out.size() < kMaxRanges) {
            out.push_back(range);
          } else {
            tooMany = true;  // keep reading: a malformed range later still counts
          }
          break;
        case SpecResult::kDropped:
          dropped = true;
          break;
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // A field that names no range at all ("bytes=", "bytes= , ") asks for
  // nothing that could fail to overlap: it is ignored.
  if (out.empty()) return size == 0 || !dropped ? RangeResult::kWholeFile : RangeResult::kNoOverlap;
  // Past kMaxRanges the answer is the whole file, not the first ranges alone.
  if (tooMany) {
    out.clear();
    return RangeResult::kWholeFile;
  }
  // Asking for more bytes than the file holds (overlaps, repeats) earns the
  // whole file in one piece instead.
  uint64_t total = 0;
  for (const ByteRange& r : out) {
    total += r.length;  // each length <= size < 2^63: one step cannot overflow
    // With size 100, the ranges 0-59 and 40-99 total 120, so the whole file is sent instead.
    if (total > size) {
      out.clear();
      return RangeResult::kWholeFile;
    }
  }
  return RangeResult::kRanges;
}

void appendContentRange(std::string& out, ByteRange range, uint64_t size) {
  out += "bytes ";
  http::appendDecimal(out, range.start);
  out += '-';
  // The last byte is inclusive: start 0 and length 100 give "bytes 0-99/100".
  http::appendDecimal(out, range.start + range.length - 1);
  out += '/';
  http::appendDecimal(out, size);
}

bool makeBoundary(char (&out)[kBoundaryLength]) {
  // Thirty random bytes, two hex digits each, fill all 60 characters; no NUL is written.
  unsigned char random[kBoundaryLength / 2];
  size_t got = 0;
  while (got < sizeof random) {
    // getrandom may return fewer bytes than asked for, so the loop reads until the buffer is full
    // and retries after EINTR.
    const ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < sizeof random; ++i) {
    out[2 * i] = kHex[random[i] >> 4];
    out[2 * i + 1] = kHex[random[i] & 0xf];
  }
  return true;
}

uint64_t writeMultipartBody(http::Response* w, std::span<const ByteRange> ranges, std::string_view contentType,
                            uint64_t size, std::string_view boundary) {
  uint64_t total = 0;
  // The part heads go straight into the response's byte store.
  auto put = [&](std::string_view bytes) {
    total += bytes.size();
    if (w) w->write(bytes);
  };
  for (size_t i = 0; i < ranges.size(); ++i) {
    // Every delimiter after the first begins with CRLF, which ends the previous part's file bytes.
    put(i > 0 ? "\r\n--" : "--");
    put(boundary);
    put("\r\nContent-Type: ");
    put(contentType);
    put("\r\nContent-Range: bytes ");
    put(http::DecimalText(ranges[i].start).view());
    put("-");
    put(http::DecimalText(ranges[i].start + ranges[i].length - 1).view());
    put("/");
    put(http::DecimalText(size).view());
    put("\r\n\r\n");
    // The file bytes count toward the total even when w is null, so a HEAD answer gets the same
    // length.
    total += ranges[i].length;
    if (w) w->writeFile(ranges[i].start, ranges[i].length);
  }
  // The closing delimiter carries a trailing "--" and CRLF.
  put("\r\n--");
  put(boundary);
  put("--\r\n");
  return total;
}

}  // namespace fileserver
