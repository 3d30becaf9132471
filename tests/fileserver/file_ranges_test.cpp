// Range requests through the handler, down to the bytes of multipart bodies.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "fileserver/file_handler.h"
#include "handler_fixture.h"

namespace fileserver {
namespace {

using testing::Answer;
using testing::Call;
using testing::serve;
using testing::TempDir;

struct Part {
  std::string contentType;
  std::string contentRange;
  std::string data;
};

// Splits a multipart/byteranges body by its boundary; fails the test on any
// byte out of place.
std::vector<Part> splitMultipart(const std::string& body, const std::string& boundary) {
  // pos always points at the next delimiter to check. Each EXPECT is non-fatal and reports the
  // offset or line at fault, so parsing goes on after one bad byte and later faults show up too.
  std::vector<Part> parts;
  const std::string delimiter = "--" + boundary;
  size_t pos = 0;
  while (true) {
    EXPECT_EQ(body.compare(pos, delimiter.size(), delimiter), 0) << "at " << pos;
    pos += delimiter.size();
    // A delimiter followed by "--\r\n" closes the body, and nothing may come after it. Any other
    // delimiter must be followed by CRLF and then a part.
    if (body.compare(pos, 4, "--\r\n") == 0) {
      EXPECT_EQ(pos + 4, body.size());
      return parts;
    }
    EXPECT_EQ(body.compare(pos, 2, "\r\n"), 0);
    pos += 2;
    Part p;
    // Header lines run until the empty line that starts the data. Each line must be Content-Type
    // or Content-Range; 14 and 15 are the lengths of those two prefixes.
    while (body.compare(pos, 2, "\r\n") != 0) {
      const size_t end = body.find("\r\n", pos);
      if (end == std::string::npos) {
        ADD_FAILURE() << "unterminated part header";
        return parts;
      }
      const std::string line = body.substr(pos, end - pos);
      if (line.starts_with("Content-Type: ")) p.contentType = line.substr(14);
      else if (line.starts_with("Content-Range: ")) p.contentRange = line.substr(15);
      else ADD_FAILURE() << "unexpected part header " << line;
      pos = end + 2;
    }
    pos += 2;
    // The CRLF before the next delimiter belongs to the delimiter, not to the data. For
    // "\r\n\r\n67\r\n--B" the data is "67", and pos is then moved two bytes on so that the loop
    // finds "--B" at the top.
    const size_t next = body.find("\r\n" + delimiter, pos);
    if (next == std::string::npos) {
      ADD_FAILURE() << "missing delimiter";
      return parts;
    }
    p.data = body.substr(pos, next - pos);
    parts.push_back(p);
    pos = next + 2;
  }
}

// Each test gets a fresh directory with a ten-byte file, an empty file and a file with a fixed
// modification time, all served by one FileHandler rooted there.
class RangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root.file("ten.html", "0123456789");
    root.file("empty.html", "");
    root.file("old.html", "abcdef");
    root.setMtime("old.html", 784111777);
  }
  Answer get(const std::string& path, std::vector<std::pair<std::string, std::string>> headers) {
    return serve(handler, Call{"GET", path, std::move(headers)});
  }
  // root is declared before handler so that it is built first. Swapping the two lines would make
  // the handler read root's path before root is constructed.
  TempDir root;
  FileHandler handler{root.path()};
};

TEST_F(RangeTest, SingleRangesAndFailures) {
  struct Case {
    const char* range;
    int status;
    const char* body;
    const char* contentRange;  // "" when absent
  } cases[] = {
      {"bytes=0-0", 206, "0", "bytes 0-0/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"bytes=20-30,2-3", 206, "23", "bytes 2-3/10"},
      {"bytes=0-5,3-9", 200, "0123456789", ""},
      {"bytes=10-", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes= , ", 200, "0123456789", ""},  // no range named: the field is ignored
      {"bytes=abc", 416, "invalid range\n", ""},
      {"bytes=5-2", 416, "invalid range\n", ""},
      {"pages=1-2", 416, "invalid range\n", ""},
  };
  for (const auto& c : cases) {
    const Answer a = get("/ten.html", {{"Range", c.range}});
    EXPECT_EQ(a.status, c.status) << c.range;
    EXPECT_EQ(a.body, c.body) << c.range;
    EXPECT_EQ(a.field("content-range"), c.contentRange) << c.range;
    // A 416 is a plain-text error body, so none of the file's own headers may appear. Every other
    // answer carries the file's length, its type and Accept-Ranges.
    if (c.status == 416) {
      EXPECT_EQ(a.field("content-type"), "text/plain; charset=utf-8") << c.range;
      EXPECT_FALSE(a.has("last-modified")) << c.range;
      EXPECT_FALSE(a.has("accept-ranges")) << c.range;
      EXPECT_FALSE(a.has("content-length")) << c.range;
    } else {
      EXPECT_EQ(a.field("content-length"), std::to_string(a.body.size())) << c.range;
      EXPECT_EQ(a.field("content-type"), "text/html; charset=utf-8") << c.range;
      EXPECT_EQ(a.field("accept-ranges"), "bytes") << c.range;
    }
  }
}

// A zero-length file has no byte any range could name, so each of these ranges gets a 200 with an
// empty body.
TEST_F(RangeTest, EmptyFileIgnoresRanges) {
  for (const char* range : {"bytes=5-", "bytes=0-0", "bytes=-1"}) {
    const Answer a = get("/empty.html", {{"Range", range}});
    EXPECT_EQ(a.status, 200) << range;
    EXPECT_EQ(a.body, "");
    EXPECT_EQ(a.field("content-length"), "0");
  }
}

// same names the modification time SetUp gave old.html, so the range is kept. other is one second
// later and yields the whole file with 200. The entity tag does not match either, so it also gets
// the full body.
TEST_F(RangeTest, IfRange) {
  const std::string same = "Sun, 06 Nov 1994 08:49:37 GMT";
  const std::string other = "Sun, 06 Nov 1994 08:49:38 GMT";
  EXPECT_EQ(get("/old.html", {{"Range", "bytes=1-2"}, {"If-Range", same}}).body, "bc");
  EXPECT_EQ(get("/old.html", {{"Range", "bytes=1-2"}, {"If-Range", other}}).status, 200);
  EXPECT_EQ(get("/old.html", {{"Range", "bytes=1-2"}, {"If-Range", "\"tag\""}}).body, "abcdef");
  // A dropped Range is not even parsed.
  EXPECT_EQ(get("/old.html", {{"Range", "nonsense"}, {"If-Range", other}}).status, 200);
  // For POST the mismatched If-Range does not drop the range, and the answer is still 206.
  const Answer post = serve(handler, Call{"POST", "/old.html", {{"Range", "bytes=1-2"}, {"If-Range", other}}});
  EXPECT_EQ(post.status, 206);
}

// A file dated at the very start of the epoch has a date that If-Range can
// name, though Last-Modified never announces it.
TEST_F(RangeTest, IfRangeMatchesAFileDatedAtTheEpoch) {
  root.file("epoch.html", "abcdef");
  root.setMtime("epoch.html", 0);
  const Answer a = get("/epoch.html", {{"Range", "bytes=0-1"}, {"If-Range", "Thu, 01 Jan 1970 00:00:00 GMT"}});
  EXPECT_EQ(a.status, 206);
  EXPECT_EQ(a.body, "ab");
  EXPECT_EQ(a.field("content-range"), "bytes 0-1/6");
  // Time zero is left out of Last-Modified, yet If-Range still matches it, and a date one second
  // later does not.
  EXPECT_FALSE(a.has("last-modified"));
  EXPECT_EQ(get("/epoch.html", {{"Range", "bytes=0-1"}, {"If-Range", "Thu, 01 Jan 1970 00:00:01 GMT"}}).status, 200);
}

TEST_F(RangeTest, SeveralRangesMakeAMultipartBody) {
  // Parts come back in the order asked, not sorted, and the suffix -1 becomes 9-9. A space after a
  // comma is accepted.
  const Answer a = get("/ten.html", {{"Range", "bytes=6-7, 0-1,-1"}});
  ASSERT_EQ(a.status, 206);
  const std::string prefix = "multipart/byteranges; boundary=";
  const std::string type = a.field("content-type");
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  const std::string boundary = type.substr(prefix.size());
  // The boundary must be exactly 60 lowercase hex digits. There is no whole-body Content-Range,
  // because each part carries its own.
  EXPECT_EQ(boundary.size(), 60u);
  EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(a.has("content-range"));
  EXPECT_EQ(a.field("content-length"), std::to_string(a.body.size()));
  const auto parts = splitMultipart(a.body, boundary);
  ASSERT_EQ(parts.size(), 3u);
  const char* expected[][2] = {{"bytes 6-7/10", "67"}, {"bytes 0-1/10", "01"}, {"bytes 9-9/10", "9"}};
  for (size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(parts[i].contentType, "text/html; charset=utf-8");
    EXPECT_EQ(parts[i].contentRange, expected[i][0]);
    EXPECT_EQ(parts[i].data, expected[i][1]);
  }
  // A new boundary for every answer.
  EXPECT_NE(get("/ten.html", {{"Range", "bytes=0-0,2-2"}}).field("content-type"), type);
}

// Random range sets over a file of known bytes: whatever comes back must be
// framed exactly and hold exactly the bytes asked for.
TEST_F(RangeTest, RandomRangeSetsAreAnsweredExactly) {
  // The fixed seed makes every run send the same 300 range sets, so a failure printed with its
  // range can be replayed.
  std::string content(3000, '\0');
  std::mt19937 rng(7);
  for (char& c : content) c = static_cast<char>('a' + rng() % 26);
  root.file("data.html", content);
  const auto size = static_cast<int>(content.size());
  for (int round = 0; round < 300; ++round) {
    std::string range = "bytes=";
    const int count = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < count; ++i) {
      // a runs up to 199 past the 3000-byte end so that some ranges fail to overlap, and b lies up
      // to 399 beyond a. Each range is written in one of three forms: first-last, first-, or a
      // suffix of length b-a.
      const int a = static_cast<int>(rng() % (size + 200));
      const int b = a + static_cast<int>(rng() % 400);
      if (i) range += ",";
      switch (rng() % 3) {
        case 0: range += std::to_string(a) + "-" + std::to_string(b); break;
        case 1: range += std::to_string(a) + "-"; break;
        default: range += "-" + std::to_string(b - a); break;
      }
    }
    const Answer ans = get("/data.html", {{"Range", range}});
    // Whatever the set, only these three outcomes are allowed, and each is checked by its own rule
    // below.
    ASSERT_TRUE(ans.status == 200 || ans.status == 206 || ans.status == 416) << range;
    if (ans.status == 416) {
      EXPECT_EQ(ans.field("content-range"), "bytes */3000") << range;
      continue;
    }
    EXPECT_EQ(ans.field("content-length"), std::to_string(ans.body.size())) << range;
    if (ans.status == 200) {
      EXPECT_EQ(ans.body, content) << range;
      continue;
    }
    const std::string type = ans.field("content-type");
    // A 206 that is not multipart holds a single range, and its Content-Range tells which bytes
    // the body must equal.
    if (!type.starts_with("multipart/")) {
      unsigned first = 0, last = 0, total = 0;
      ASSERT_EQ(std::sscanf(ans.field("content-range").c_str(), "bytes %u-%u/%u", &first, &last, &total), 3);
      EXPECT_EQ(total, 3000u);
      EXPECT_EQ(ans.body, content.substr(first, last - first + 1)) << range;
      continue;
    }
    const auto parts = splitMultipart(ans.body, type.substr(type.find('=') + 1));
    // A multipart answer must hold at least two parts.
    ASSERT_GE(parts.size(), 2u) << range;
    for (const auto& p : parts) {
      unsigned first = 0, last = 0, total = 0;
      ASSERT_EQ(std::sscanf(p.contentRange.c_str(), "bytes %u-%u/%u", &first, &last, &total), 3);
      // last is checked against 3000 first, so a wrong Content-Range fails this assertion rather
      // than reaching substr with a bad offset.
      ASSERT_LT(last, 3000u);
      EXPECT_EQ(p.data, content.substr(first, last - first + 1)) << range;
    }
  }
}

}  // namespace
}  // namespace fileserver
