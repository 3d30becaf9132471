// Range field parsing against a file size: no crash, and every range it keeps
// lies inside the file and adds up to no more than the file.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "fileserver/byte_range.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  uint64_t fileSize = 0;
  std::memcpy(&fileSize, data, 8);
  fileSize &= (uint64_t{1} << 62) - 1;
  if (data[0] & 1) fileSize %= 4096;  // small files half of the time
  const std::string_view value(reinterpret_cast<const char*>(data + 8), size - 8);
  std::vector<fileserver::ByteRange> ranges;
  const auto result = fileserver::parseByteRanges(value, fileSize, ranges);
  if (result != fileserver::RangeResult::kRanges) {
    if (!ranges.empty()) std::abort();
    return 0;
  }
  if (ranges.empty()) std::abort();
  uint64_t total = 0;
  for (const auto& r : ranges) {
    if (r.length == 0 || r.start >= fileSize || r.length > fileSize - r.start) std::abort();
    total += r.length;
  }
  if (total > fileSize) std::abort();
  const uint64_t length = fileserver::writeMultipartBody(nullptr, ranges, "text/plain", fileSize,
                                                         std::string_view("0123456789abcdef"));
  if (length < total) std::abort();
  return 0;
}
