/*
 * Checks how parseByteRanges turns a Range field value into a RangeResult and a list of start and
 * length pairs resolved against the file size, including what happens past the kMaxRanges cap. It
 * then checks the Content-Range text and that makeBoundary gives fresh lowercase hex. It also
 * checks that writeMultipartBody lays out its parts and returns the same length whether it fills a
 * response or gets a null pointer. A seeded random run ties the parser and the body writer
 * together: every kept range fits the file, and the announced length equals the sum of the parts
 * built.
 */
#include "fileserver/byte_range.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace fileserver {
namespace {

using R = RangeResult;

// One "start+length " per range, trailing space included, and an empty string for no ranges, so
// the result compares directly with the ranges column.
std::string describe(const std::vector<ByteRange>& rs) {
  std::string s;
  for (const auto& r : rs) s += std::to_string(r.start) + "+" + std::to_string(r.length) + " ";
  return s;
}

TEST(ByteRanges, ParsesAndResolvesAgainstTheSize) {
  // Worked examples: "bytes=-3" on 10 bytes is the last three, 7+3; "bytes=8-100" is cut to 8+2;
  // "0-5,3-9" asks 6+7=13 of 10 bytes and falls back to the whole file, while "0-4,5-9" asks
  // exactly 10 and keeps its ranges; ranges keep the order given. The last two cases sit at the
  // largest signed 64-bit value: that value parses and misses the file, and one more is invalid.
  struct Case {
    const char* value;
    uint64_t size;
    R result;
    const char* ranges;  // "start+length " for each kept range
  } cases[] = {
      {"bytes=0-0", 10, R::kRanges, "0+1 "},
      {"bytes=0-9", 10, R::kRanges, "0+10 "},
      {"bytes=2-", 10, R::kRanges, "2+8 "},
      {"bytes=-3", 10, R::kRanges, "7+3 "},
      {"bytes=-30", 10, R::kRanges, "0+10 "},
      {"bytes=8-100", 10, R::kRanges, "8+2 "},
      {"bytes=0-1,4-5", 10, R::kRanges, "0+2 4+2 "},
      {"bytes=4-5,0-1", 10, R::kRanges, "4+2 0+2 "},
      {"bytes= 0-1 ,\t4-5\r\n", 10, R::kRanges, "0+2 4+2 "},
      {"bytes=,,0-1,,", 10, R::kRanges, "0+2 "},
      {"bytes=0-1,20-30", 10, R::kRanges, "0+2 "},
      {"bytes=0-4,5-9", 10, R::kRanges, "0+5 5+5 "},
      // More than the file in total: the whole file instead.
      {"bytes=0-5,3-9", 10, R::kWholeFile, ""},
      {"bytes=0-,0-", 10, R::kWholeFile, ""},
      // Nothing within the file.
      {"bytes=10-", 10, R::kNoOverlap, ""},
      {"bytes=10-20", 10, R::kNoOverlap, ""},
      {"bytes=-0", 10, R::kNoOverlap, ""},
      {"bytes=10-,11-", 10, R::kNoOverlap, ""},
      {"bytes=,10-, ", 10, R::kNoOverlap, ""},
      // No range named at all: nothing to answer, so the field is ignored.
      {"bytes=", 10, R::kWholeFile, ""},
      {"bytes=,", 10, R::kWholeFile, ""},
      {"bytes= , ", 10, R::kWholeFile, ""},
      {"bytes=\t,,\t", 10, R::kWholeFile, ""},
      // An empty file has nothing to overlap: the whole (empty) file.
      {"bytes=0-", 0, R::kWholeFile, ""},
      {"bytes=-5", 0, R::kWholeFile, ""},
      // Malformed.
      {"", 10, R::kInvalid, ""},
      {"bytes", 10, R::kInvalid, ""},
      {"Bytes=0-1", 10, R::kInvalid, ""},
      {"items=0-1", 10, R::kInvalid, ""},
      {" bytes=0-1", 10, R::kInvalid, ""},
      {"bytes=5", 10, R::kInvalid, ""},
      {"bytes=-", 10, R::kInvalid, ""},
      {"bytes=5-2", 10, R::kInvalid, ""},
      {"bytes=--5", 10, R::kInvalid, ""},
      {"bytes=-5-", 10, R::kInvalid, ""},
      {"bytes=+1-2", 10, R::kInvalid, ""},
      {"bytes=0x1-2", 10, R::kInvalid, ""},
      {"bytes=1 - 2", 10, R::kInvalid, ""},
      {"bytes=0-1,a", 10, R::kInvalid, ""},
      {"bytes=20-30,5-2", 10, R::kInvalid, ""},
      {"bytes=0-99999999999999999999", 10, R::kInvalid, ""},
      {"bytes=9223372036854775807-", 10, R::kNoOverlap, ""},
      {"bytes=9223372036854775808-", 10, R::kInvalid, ""},
  };
  // One vector serves every case, so each call must replace its content: the cases after a kept
  // range expect it empty.
  std::vector<ByteRange> out;
  for (const auto& c : cases) {
    EXPECT_EQ(parseByteRanges(c.value, c.size, out), c.result) << c.value;
    EXPECT_EQ(describe(out), c.ranges) << c.value;
  }
}

TEST(ByteRanges, TooManyRangesEarnTheWholeFile) {
  // Builds count single-byte ranges at even offsets, 0-0,2-2,4-4 and so on, all inside the 1 MiB
  // size passed below.
  auto oneByteRanges = [](size_t count) {
    std::string value = "bytes=";
    for (size_t i = 0; i < count; ++i) value += (i ? "," : "") + std::to_string(2 * i) + "-" + std::to_string(2 * i);
    return value;
  };
  std::vector<ByteRange> out;
  EXPECT_EQ(parseByteRanges(oneByteRanges(kMaxRanges), 1 << 20, out), R::kRanges);
  EXPECT_EQ(out.size(), kMaxRanges);
  // One range over the cap earns the whole file and leaves the vector empty.
  EXPECT_EQ(parseByteRanges(oneByteRanges(kMaxRanges + 1), 1 << 20, out), R::kWholeFile);
  EXPECT_TRUE(out.empty());
  // A hostile head of a quarter million ranges stays bounded, and a malformed
  // range after the cap still makes the whole field invalid.
  EXPECT_EQ(parseByteRanges(oneByteRanges(250000), 1 << 20, out), R::kWholeFile);
  EXPECT_EQ(parseByteRanges(oneByteRanges(kMaxRanges + 5) + ",x-1", 1 << 20, out), R::kInvalid);
}

TEST(ByteRanges, ContentRangeFormat) {
  std::string s;
  // A range is passed as start and length; the last byte is start+length-1, so {5, 5} prints 5-9.
  appendContentRange(s, {0, 1}, 10);
  EXPECT_EQ(s, "bytes 0-0/10");
  s.clear();
  appendContentRange(s, {5, 5}, 10);
  EXPECT_EQ(s, "bytes 5-9/10");
}

TEST(ByteRanges, BoundaryIsFreshLowercaseHex) {
  // The boundary has no terminating NUL, so it is read with its explicit length.
  char a[kBoundaryLength], b[kBoundaryLength];
  ASSERT_TRUE(makeBoundary(a));
  ASSERT_TRUE(makeBoundary(b));
  for (char c : a) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << c;
  EXPECT_NE(std::string(a, sizeof a), std::string(b, sizeof b));
}

TEST(ByteRanges, MultipartBodyLayout) {
  http::Response w;
  const std::vector<ByteRange> ranges = {{0, 2}, {5, 1}};
  // Given a response, the parts are appended to its body: literal text between the parts and a
  // file-backed piece for each range.
  const uint64_t length = writeMultipartBody(&w, ranges, "text/plain", 10, "BND");
  std::string shape;  // file parts shown as [start+length]
  for (const auto& part : w.body())
    shape += part.fromFile ? "[" + std::to_string(part.offset) + "+" + std::to_string(part.length) + "]"
                           : std::string(w.bytes(part));
  EXPECT_EQ(shape,
            "--BND\r\nContent-Type: text/plain\r\nContent-Range: bytes 0-1/10\r\n\r\n[0+2]"
            "\r\n--BND\r\nContent-Type: text/plain\r\nContent-Range: bytes 5-5/10\r\n\r\n[5+1]"
            "\r\n--BND--\r\n");
  EXPECT_EQ(length, w.bodyLength());
  // With a null response, the same call only counts, and it must announce the same length.
  EXPECT_EQ(writeMultipartBody(nullptr, ranges, "text/plain", 10, "BND"), length);
}

// Whatever the ranges, the announced length is the length of what is built.
TEST(ByteRanges, MultipartLengthMatchesItsPartsForRandomRangeSets) {
  // A fixed seed makes every round reproducible.
  std::mt19937_64 rng(12345);
  std::vector<ByteRange> ranges;
  for (int round = 0; round < 500; ++round) {
    const uint64_t size = std::uniform_int_distribution<uint64_t>(1, 5000000)(rng);
    std::string value = "bytes=";
    const int count = std::uniform_int_distribution<int>(2, 12)(rng);
    for (int i = 0; i < count; ++i) {
      // Each range starts in the first eighth of the file and spans at most a sixteenth, so up to
      // 12 of them usually stay under the size and are kept.
      const uint64_t a = std::uniform_int_distribution<uint64_t>(0, size / 8)(rng);
      const uint64_t b = a + std::uniform_int_distribution<uint64_t>(0, size / 16)(rng);
      if (i) value += ",";
      // Every third round writes its first range in suffix form, with the same length.
      value += (round % 3 == 0 && i == 0) ? "-" + std::to_string(b - a + 1)
                                          : std::to_string(a) + "-" + std::to_string(b);
    }
    const auto result = parseByteRanges(value, size, ranges);
    ASSERT_NE(result, RangeResult::kInvalid) << value;
    if (result != RangeResult::kRanges) continue;
    uint64_t sum = 0;
    for (const auto& r : ranges) {
      ASSERT_GT(r.length, 0u);
      ASSERT_LE(r.start + r.length, size) << value;
      sum += r.length;
    }
    ASSERT_LE(sum, size);
    http::Response w;
    // A boundary of the real length, all 'a', so the lengths match what a made boundary would
    // give.
    const uint64_t length = writeMultipartBody(&w, ranges, "application/octet-stream", size,
                                               std::string(kBoundaryLength, 'a'));
    uint64_t built = 0;
    for (const auto& part : w.body()) built += part.length;
    EXPECT_EQ(length, built) << value;
    EXPECT_EQ(length, w.bodyLength()) << value;
  }
}

}  // namespace
}  // namespace fileserver
