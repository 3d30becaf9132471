/*
 * Tests http::parseRequestHead, which reads a request line and header fields from a byte buffer
 * into a reusable RequestHead of views into that buffer. It also tests http::findHeadEnd, which
 * locates the blank line that ends a head. A table of valid and invalid heads is parsed whole and
 * then cut at each length, to check that a partial buffer reports kIncomplete until the verdict is
 * settled. Other tests check headLength, that views point into the input, that fields reset
 * between parses, and the byte rules at each position of long targets and values.
 */
#include "http/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

namespace {

using http::ParseStatus;
using http::RequestHead;

// Statuses are compared by name, so a failed assertion prints a readable word instead of an enum
// value.
std::string statusName(ParseStatus s) {
  switch (s) {
    case ParseStatus::kComplete: return "complete";
    case ParseStatus::kIncomplete: return "incomplete";
    case ParseStatus::kInvalid: return "invalid";
  }
  return "?";
}

struct Field {
  std::string name;
  std::string value;
  bool operator==(const Field&) const = default;
};

// Owned copy of one parse result, so the result survives the next call that reuses the same
// RequestHead.
struct Parsed {
  ParseStatus status;
  size_t headLength = 0;
  std::string method, target;
  int major = 0, minor = 0;
  std::vector<Field> fields;
};

Parsed parse(std::string_view in, RequestHead& head) {
  auto r = http::parseRequestHead(in, head);
  Parsed p{r.status, r.headLength, {}, {}, 0, 0, {}};
  // Only a complete parse has a method, target and fields worth copying; other statuses keep the
  // empty defaults.
  if (r.status != ParseStatus::kComplete) return p;
  p.method = head.method;
  p.target = head.target;
  p.major = head.versionMajor;
  p.minor = head.versionMinor;
  for (const auto f : head.fields()) p.fields.push_back({std::string(f.name), std::string(f.value)});
  return p;
}

// An empty target or empty field list means the row does not check it, which lets the large rows
// skip those comparisons.
struct HeadCase {
  const char* name;
  std::string in;
  ParseStatus want;
  const char* method = "";
  const char* target = "";
  std::vector<Field> fields = {};
};

std::vector<HeadCase> headCases() {
  using enum ParseStatus;
  // The large inputs check that neither the field count nor the line length has a low limit; their
  // rows check only the verdict and the method.
  std::string manyFields = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 5000; ++i) manyFields += "X-" + std::to_string(i) + ": v\r\n";
  manyFields += "\r\n";
  std::string longLine = "GET /" + std::string(100000, 'a') + " HTTP/1.1\r\nHost: h" +
                         std::string(100000, 'b') + "\r\n\r\n";
  return {
      {"simple", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", kComplete, "GET", "/", {{"Host", "a"}}},
      {"no fields", "GET / HTTP/1.0\r\n\r\n", kComplete, "GET", "/"},
      {"bare LF", "GET / HTTP/1.1\nHost: a\n\n", kComplete, "GET", "/", {{"Host", "a"}}},
      {"mixed line ends", "GET / HTTP/1.1\r\nA: 1\nB: 2\r\n\n", kComplete, "GET", "/",
       {{"A", "1"}, {"B", "2"}}},
      {"leading empty lines", "\r\n\n\r\nGET /x HTTP/1.1\r\n\r\n", kComplete, "GET", "/x"},
      {"trimmed values", "GET / HTTP/1.1\r\nA: \t x y \t\r\nB:\r\nC:   \r\n\r\n", kComplete, "GET", "/",
       {{"A", "x y"}, {"B", ""}, {"C", ""}}},
      {"odd token method", "M-S!#$%&'*+.^_`|~ * HTTP/1.1\r\n\r\n", kComplete, "M-S!#$%&'*+.^_`|~", "*"},
      {"absolute target", "GET http://h/p?q HTTP/1.1\r\n\r\n", kComplete, "GET", "http://h/p?q"},
      {"high bytes", "GET /\xc3\xa9 HTTP/1.1\r\nX: \xff\x80\r\n\r\n", kComplete, "GET", "/\xc3\xa9",
       {{"X", "\xff\x80"}}},
      {"lower-case method kept", "get / HTTP/1.1\r\n\r\n", kComplete, "get", "/"},
      {"version 2.0 parses", "GET / HTTP/2.0\r\n\r\n", kComplete, "GET", "/"},
      {"many fields", manyFields, kComplete, "GET", "/"},
      {"long lines", longLine, kComplete, "GET", ""},
      {"body bytes after head", "GET / HTTP/1.1\r\n\r\nBODY", kComplete, "GET", "/"},

      {"NUL in method", std::string("G\0T / HTTP/1.1\r\n\r\n", 18), kInvalid},
      {"NUL in target", std::string("GET /\0 HTTP/1.1\r\n\r\n", 19), kInvalid},
      {"NUL in value", std::string("GET / HTTP/1.1\r\nA: x\0y\r\n\r\n", 26), kInvalid},
      {"bare CR in value", "GET / HTTP/1.1\r\nA: x\ry\r\n\r\n", kInvalid},
      {"bare CR ending line", "GET / HTTP/1.1\rA: x\r\n\r\n", kInvalid},
      {"bare CR before head", "\rGET / HTTP/1.1\r\n\r\n", kInvalid},
      {"bare CR at end of head", "GET / HTTP/1.1\r\n\rX", kInvalid},
      {"control byte in value", "GET / HTTP/1.1\r\nA: \x01\r\n\r\n", kInvalid},
      {"DEL in value", "GET / HTTP/1.1\r\nA: \x7f\r\n\r\n", kInvalid},
      {"space before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", kInvalid},
      {"tab before colon", "GET / HTTP/1.1\r\nHost\t: a\r\n\r\n", kInvalid},
      {"obs-fold", "GET / HTTP/1.1\r\nA: x\r\n y\r\n\r\n", kInvalid},
      {"obs-fold with tab", "GET / HTTP/1.1\r\nA: x\r\n\ty\r\n\r\n", kInvalid},
      {"blank before first field", "GET / HTTP/1.1\r\n A: x\r\n\r\n", kInvalid},
      {"empty field name", "GET / HTTP/1.1\r\n: x\r\n\r\n", kInvalid},
      {"no colon", "GET / HTTP/1.1\r\nNoColon\r\n\r\n", kInvalid},
      {"bad byte in name", "GET / HTTP/1.1\r\nA(b): x\r\n\r\n", kInvalid},
      {"version HTTP/1.10", "GET / HTTP/1.10\r\n\r\n", kInvalid},
      {"version lower case", "GET / http/1.1\r\n\r\n", kInvalid},
      {"version missing minor", "GET / HTTP/1\r\n\r\n", kInvalid},
      {"version letters", "GET / HTTP/x.y\r\n\r\n", kInvalid},
      {"version trailing blank", "GET / HTTP/1.1 \r\n\r\n", kInvalid},
      {"missing version", "GET /\r\n\r\n", kInvalid},
      {"missing target", "GET HTTP/1.1\r\n\r\n", kInvalid},
      {"empty target", "GET  HTTP/1.1\r\n\r\n", kInvalid},
      {"empty method", " / HTTP/1.1\r\n\r\n", kInvalid},
      {"tab separator", "GET\t/ HTTP/1.1\r\n\r\n", kInvalid},
      {"tab in target", "GET /a\tb HTTP/1.1\r\n\r\n", kInvalid},
      {"double space", "GET  / HTTP/1.1\r\n\r\n", kInvalid},
      {"space in target", "GET /a b HTTP/1.1\r\n\r\n", kInvalid},
      {"bad method byte", "GE@T / HTTP/1.1\r\n\r\n", kInvalid},
      {"HTTP/0.9 style", "GET /\r\n", kInvalid},
      {"binary junk", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", kInvalid},
  };
}

// Every case whole, then every prefix: a prefix must need more bytes or already give the
// whole input's verdict, and the whole input must parse the same after a reused vector.
TEST(ParseRequestHead, TableWholeAndEverySplit) {
  // One head is reused across every case and every cut, so state left over from an earlier parse
  // would show up as a mismatch.
  RequestHead head;
  for (const auto& c : headCases()) {
    SCOPED_TRACE(c.name);
    Parsed whole = parse(c.in, head);
    ASSERT_EQ(statusName(whole.status), statusName(c.want));
    if (c.want == ParseStatus::kComplete) {
      EXPECT_EQ(whole.method, c.method);
      if (*c.target) { EXPECT_EQ(whole.target, c.target); }
      if (!c.fields.empty()) { EXPECT_EQ(whole.fields, c.fields); }
      EXPECT_LE(whole.headLength, c.in.size());
      // A complete head ends on its final LF, so the byte just before headLength must be '\n'. For
      // example, 'GET / HTTP/1.0\r\n\r\n' gives headLength 18, and byte 17 is that LF.
      EXPECT_EQ(c.in.substr(whole.headLength - 1, 1), "\n");
    }
    size_t stop = c.in.size() > 2000 ? 2000 : c.in.size();  // long cases: the head of it
    // A shorter prefix may stay undecided, but once it gives a verdict, that verdict and its
    // headLength must match those of the whole input.
    for (size_t cut = 0; cut < stop; ++cut) {
      Parsed part = parse(std::string_view(c.in).substr(0, cut), head);
      if (part.status == ParseStatus::kIncomplete) continue;
      ASSERT_EQ(statusName(part.status), statusName(whole.status)) << "cut at " << cut;
      ASSERT_EQ(part.headLength, whole.headLength) << "cut at " << cut;
    }
    if (c.want == ParseStatus::kComplete) {
      // For a complete head, no prefix shorter than headLength may already count as complete, so a
      // head is never accepted before its terminating blank line.
      for (size_t cut = 0; cut < whole.headLength && cut < stop; ++cut)
        EXPECT_EQ(parse(std::string_view(c.in).substr(0, cut), head).status, ParseStatus::kIncomplete)
            << "cut at " << cut;
    }
  }
}

TEST(ParseRequestHead, HeadLengthCountsLeadingEmptyLinesAndStopsBeforeBody) {
  RequestHead head;
  std::string in = "\r\nGET / HTTP/1.1\r\nA: b\r\n\r\nxyz";
  auto r = http::parseRequestHead(in, head);
  ASSERT_EQ(r.status, ParseStatus::kComplete);
  // The leading CRLF is counted and the three body bytes 'xyz' are not, so headLength is the input
  // size minus 3.
  EXPECT_EQ(r.headLength, in.size() - 3);
  EXPECT_EQ(head.versionMajor, 1);
  EXPECT_EQ(head.versionMinor, 1);
}

TEST(ParseRequestHead, ViewsPointIntoTheBuffer) {
  RequestHead head;
  std::string in = "PUT /t HTTP/1.0\r\nName: value\r\n\r\n";
  ASSERT_EQ(http::parseRequestHead(in, head).status, ParseStatus::kComplete);
  // True when v lies entirely inside the bytes of in, which shows the parsed piece was not copied
  // elsewhere.
  auto inside = [&](std::string_view v) {
    return v.data() >= in.data() && v.data() + v.size() <= in.data() + in.size();
  };
  EXPECT_TRUE(inside(head.method));
  EXPECT_TRUE(inside(head.target));
  ASSERT_EQ(head.fields().size(), 1u);
  EXPECT_TRUE(inside((*head.fields().begin()).name));
  EXPECT_TRUE(inside((*head.fields().begin()).value));
}

// A head owns no memory of its own beyond a fixed index: one of many fields
// cannot pin anything after it.
static_assert(std::is_trivially_destructible_v<RequestHead>);

TEST(ParseRequestHead, FieldsAreClearedAndHugeHeadsPinNothing) {
  RequestHead head;
  std::string big = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 3000; ++i) big += "A: b\r\n";
  big += "\r\n";
  ASSERT_EQ(http::parseRequestHead(big, head).status, ParseStatus::kComplete);
  EXPECT_EQ(head.fields().size(), 3000u);
  // After a 3000-field head, parsing a one-field head into the same object must report exactly one
  // field, so field lists do not carry over.
  ASSERT_EQ(http::parseRequestHead("GET / HTTP/1.1\r\nX: y\r\n\r\n", head).status,
            ParseStatus::kComplete);
  EXPECT_EQ(head.fields().size(), 1u);
  // The fixed index holds at most kIndexedFields entries, while fields() above still reported all
  // 3000.
  EXPECT_LE(head.indexedFields().size(), RequestHead::kIndexedFields);
}

// Long targets and values are scanned in blocks: every byte class at every offset of a block.
TEST(ParseRequestHead, EveryByteAtEveryOffsetOfLongTargetsAndValues) {
  RequestHead head;
  // Each of the 256 byte values is placed at each of 40 offsets, both in a 41-byte target and in a
  // 40-byte field value.
  for (size_t at = 0; at < 40; ++at) {
    for (int b = 0; b < 256; ++b) {
      char c = static_cast<char>(b);
      std::string target = "/" + std::string(40, 'a');
      target[at + 1] = c;
      std::string value(40, 'v');
      value[at] = c;
      // A target takes any byte above space except DEL, so 0x80 to 0xFF pass; a value also takes
      // tab and space. For example, 0x20 is valid in a value but splits the target.
      bool targetOk = b > 0x20 && b != 0x7f;
      bool valueOk = b == '\t' || (b >= 0x20 && b != 0x7f);
      std::string line = "GET " + target + " HTTP/1.1\r\n\r\n";
      auto r = http::parseRequestHead(line, head);
      ASSERT_EQ(r.status == ParseStatus::kComplete, targetOk) << "byte " << b << " at " << at;
      if (targetOk) {
        ASSERT_EQ(head.target, target);
      }
      std::string in = "GET / HTTP/1.1\r\nName: " + value + "\r\n\r\n";
      r = http::parseRequestHead(in, head);
      if (b == '\n') continue;  // ends the line early: a different, valid head
      ASSERT_EQ(r.status == ParseStatus::kComplete, valueOk) << "byte " << b << " at " << at;
    }
  }
}

TEST(FindHeadEnd, Table) {
  // Each row gives a buffer, the offset where scanning starts, and the index just past the
  // terminating pair of line ends, or npos. Starting at 3 in 'A\n\nB\n\n' skips the first pair and
  // finds the second, giving 6; a start past the end of the buffer yields npos.
  constexpr size_t npos = std::string_view::npos;
  struct Case {
    std::string_view buf;
    size_t from;
    size_t want;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", 0, 18},
      {"GET / HTTP/1.1\n\n", 0, 16},
      {"GET / HTTP/1.1\r\nA: b\r\n", 0, npos},
      {"GET / HTTP/1.1\r\n\r", 0, npos},
      {"GET / HTTP/1.1\r\n\r\n", 15, 18},
      {"GET / HTTP/1.1\r\n\r\n", 16, npos},  // past the first LF of the pair
      {"A\n\nB\n\n", 3, 6},
      {"", 0, npos},
      {"\n", 5, npos},
  };
  for (const auto& c : cases) EXPECT_EQ(http::findHeadEnd(c.buf, c.from), c.want) << c.buf;
}

}  // namespace
