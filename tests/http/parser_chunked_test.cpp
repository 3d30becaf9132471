/*
 * Drives ChunkedSkipper, which walks a chunked body and reports whether the body has ended,
 * whether it is malformed, and how many bytes it took. Each table case is fed once whole and again
 * in slices of 1, 2 and 7 bytes. The slices must reach the same verdict and, when done, stop at
 * the same byte. A second test checks that a finished skipper takes nothing more until reset
 * starts it over.
 */
#include <gtest/gtest.h>

#include <string>

#include "http/parser.h"

namespace {

// kMore means the input ran out before the body ended, without anything malformed being seen.
enum class Want { kDone, kInvalid, kMore };

struct Outcome {
  Want want;
  size_t consumed;
};

Outcome feedWhole(std::string_view in) {
  http::ChunkedSkipper s;
  auto step = s.feed(in);
  // consumed is left at 0 for an invalid body, since the tests compare it only for kDone.
  if (step.invalid) return {Want::kInvalid, 0};
  return {step.done ? Want::kDone : Want::kMore, step.consumed};
}

// Feeds slices of `slice` bytes, as a connection would hand them over, re-offering what
// was not consumed.
Outcome feedInSlices(std::string_view in, size_t slice) {
  http::ChunkedSkipper s;
  size_t total = 0;
  while (total < in.size()) {
    auto step = s.feed(in.substr(total, slice));
    if (step.invalid) return {Want::kInvalid, 0};
    total += step.consumed;
    if (step.done) return {Want::kDone, total};
    // Until done, each step must take all of the slice it was offered, so a line split across
    // slices has to be resumed from the skipper's own state. For a 5-byte input in slices of 2,
    // the offers are 2, 2 and 1 bytes.
    EXPECT_EQ(step.consumed, std::min(slice, in.size() - (total - step.consumed)));
  }
  return {Want::kMore, total};
}

struct Case {
  const char* name;
  std::string in;
  Want want;
  size_t consumed = 0;  // with kDone
};

TEST(ChunkedSkipper, TableWholeAndInSlices) {
  // 0x10000 is 65536 data bytes, below the 100000 cutoff, so this case is also fed one byte at a
  // time.
  std::string big = "10000\r\n" + std::string(0x10000, 'x') + "\r\n0\r\n\r\n";
  std::string longExtension = "1;" + std::string(5000, 'e') + "\r\nx\r\n0\r\n\r\n";
  std::string longTrailer = "0\r\nT: " + std::string(5000, 't') + "\r\n\r\n";
  // Each trailer line of about 4000 bytes is shorter than the 5000-byte line in longTrailer, and
  // lines are added until their total passes 1 MiB plus 100. What this case tests is the total
  // trailer size rather than one line's length.
  std::string manyTrailers = "0\r\n";
  while (manyTrailers.size() < (1u << 20) + 100) manyTrailers += "T: " + std::string(4000, 't') + "\r\n";
  manyTrailers += "\r\n";
  // consumed counts through the final empty line. For two chunks, 3 + 5 bytes for abc, 3 + 12 for
  // the ten digits and 5 for the last chunk give 28; bytes after that, such as the next request,
  // are not taken.
  const Case cases[] = {
      {"empty body", "0\r\n\r\n", Want::kDone, 5},
      {"two chunks", "3\r\nabc\r\nA\r\n0123456789\r\n0\r\n\r\n", Want::kDone, 28},
      {"stops at next request", "1\r\na\r\n0\r\n\r\nGET / HTTP/1.1\r\n", Want::kDone, 11},
      {"upper and lower hex", "aB\r\n" + std::string(0xab, 'z') + "\r\n0\r\n\r\n", Want::kDone, 4 + 0xab + 7},
      {"leading zeros", "0003\r\nabc\r\n000\r\n\r\n", Want::kDone, 18},
      {"extensions", "3;a=b;c=\"q s\"\r\nabc\r\n0;last\r\n\r\n", Want::kDone, 30},
      {"blank before extension", "3 ;a\r\nabc\r\n0\t; x\r\n\r\n", Want::kDone, 20},
      {"trailers", "0\r\nA: b\r\nC:\r\n\r\n", Want::kDone, 15},
      {"big chunk", big, Want::kDone, big.size()},
      {"not finished", "3\r\nab", Want::kMore},
      {"no final CRLF", "0\r\n", Want::kMore},
      {"empty size", "\r\nabc\r\n0\r\n\r\n", Want::kInvalid},
      {"not hex", "g\r\n", Want::kInvalid},
      {"sign", "+3\r\nabc\r\n0\r\n\r\n", Want::kInvalid},
      {"hex prefix", "0x3\r\nabc\r\n0\r\n\r\n", Want::kInvalid},
      {"junk after size", "3 x\r\nabc\r\n0\r\n\r\n", Want::kInvalid},
      {"blank and no extension", "3 \r\nabc\r\n0\r\n\r\n", Want::kInvalid},
      {"bare LF after size", "3\nabc\r\n0\r\n\r\n", Want::kInvalid},
      {"bare CR after size", "3\rabc\r\n0\r\n\r\n", Want::kInvalid},
      {"data too long", "3\r\nabcd\r\n0\r\n\r\n", Want::kInvalid},
      {"data LF only", "3\r\nabc\n0\r\n\r\n", Want::kInvalid},
      {"NUL in extension", std::string("3;a\0\r\nabc\r\n0\r\n\r\n", 17), Want::kInvalid},
      {"largest size", "ffffffffffffffff\r\nabc", Want::kMore},
      {"size overflow", "10000000000000000\r\n", Want::kInvalid},
      {"size overflow after zeros", "000ffffffffffffffff0\r\n", Want::kInvalid},
      {"size line too long", std::string(5000, '0') + "1\r\nx\r\n0\r\n\r\n", Want::kInvalid},
      {"extension too long", longExtension, Want::kInvalid},
      {"trailer line too long", longTrailer, Want::kInvalid},
      {"trailers too large", manyTrailers, Want::kInvalid},
      {"trailer folded", "0\r\nA: b\r\n c\r\n\r\n", Want::kInvalid},
      {"trailer without colon", "0\r\nAb\r\n\r\n", Want::kInvalid},
      {"trailer blank before colon", "0\r\nA : b\r\n\r\n", Want::kInvalid},
      {"trailer control byte", "0\r\nA: \x01\r\n\r\n", Want::kInvalid},
      {"final line bare LF", "0\r\n\n", Want::kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // On sizes: sixteen hex f's are the largest 64-bit size and only need more data. A seventeenth
    // significant digit overflows even after leading zeros, and 5000 zeros before a 1 fail on line
    // length alone.
    Outcome whole = feedWhole(c.in);
    EXPECT_EQ(whole.want, c.want);
    if (c.want == Want::kDone) {
      EXPECT_EQ(whole.consumed, c.consumed);
    }
    for (size_t slice : {size_t{1}, size_t{2}, size_t{7}}) {
      // Only manyTrailers passes 100000 bytes, so it is fed only in slices of 7.
      if (c.in.size() > 100000 && slice < 7) continue;  // slow and proves nothing new
      Outcome parts = feedInSlices(c.in, slice);
      EXPECT_EQ(parts.want, whole.want) << "slices of " << slice;
      if (whole.want == Want::kDone) {
        EXPECT_EQ(parts.consumed, whole.consumed) << "slices of " << slice;
      }
    }
  }
}

TEST(ChunkedSkipper, ResetStartsOverAndDoneConsumesNothing) {
  http::ChunkedSkipper s;
  // Once done, the skipper reports done with nothing consumed, even for input that would be
  // malformed as a new body. reset clears that state, so the same "zz" is then refused as a size
  // line.
  ASSERT_TRUE(s.feed("0\r\n\r\n").done);
  auto after = s.feed("1\r\n");
  EXPECT_TRUE(after.done);
  EXPECT_EQ(after.consumed, 0u);
  ASSERT_TRUE(s.feed("zz").done);
  s.reset();
  EXPECT_TRUE(s.feed("zz").invalid);
  s.reset();
  auto step = s.feed("2\r\nab\r\n0\r\n\r\n");
  EXPECT_TRUE(step.done);
  // 12 is 3 bytes for the size line, 4 for the data and its line end, and 5 for the last chunk
  // with the empty line.
  EXPECT_EQ(step.consumed, 12u);
}

}  // namespace
