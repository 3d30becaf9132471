/*
 * Checks interpretHead, which turns a parsed request head into a MessageInfo. The result holds an
 * error status or 0, the body kind and length, whether the connection persists, and whether
 * 100-continue was asked for. Each table case is run as written and again with filler fields ahead
 * of its own. A verdict must not depend on whether a deciding field landed in the head's index or
 * past it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/parser.h"

namespace {

using Body = http::MessageInfo::Body;

// The fields after head hold the expected MessageInfo; status 0 means no error, and the others are
// compared only then.
struct Case {
  const char* name;
  const char* head;  // request line and fields; the empty line is added
  int status = 0;
  Body body = Body::kNone;
  uint64_t length = 0;
  // keepAlive and http10KeepAlive are separate: a 1.0 request asking for keep-alive sets both,
  // while a persisting 1.1 request sets only the first.
  bool keepAlive = false;
  bool http10KeepAlive = false;
  bool expectContinue = false;
};

// Among the expectations: close in Connection wins over keep-alive and must be a whole token.
// Content-Length may repeat only with one value, allows leading zeros and reaches UINT64_MAX.
// Chunked must come last and once, and beside Content-Length it still wins but ends persistence.
// Unknown codings give 501, and any expectation but 100-continue gives 417 for 1.1 but is ignored
// for 1.0.
std::vector<Case> cases() {
  // HTTP/1.2 is read as 1.1, while 2.0 and 0.9 get 505. The 3.0 case without Host shows the
  // version check comes before the Host check.
  return {
      // Persistence.
      {"1.1 default", "GET / HTTP/1.1\r\nHost: a\r\n", 0, Body::kNone, 0, true},
      {"1.1 close", "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n", 0, Body::kNone, 0, false},
      {"1.1 close in list any case", "GET / HTTP/1.1\r\nHost: a\r\nConnection: foo, CLOSE\r\n", 0,
       Body::kNone, 0, false},
      {"1.1 closed token must be whole", "GET / HTTP/1.1\r\nHost: a\r\nConnection: closed\r\n", 0,
       Body::kNone, 0, true},
      {"1.0 default", "GET / HTTP/1.0\r\n", 0, Body::kNone, 0, false},
      {"1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n", 0, Body::kNone, 0, true, true},
      {"1.0 keep-alive and close", "GET / HTTP/1.0\r\nConnection: keep-alive\r\nConnection: close\r\n", 0,
       Body::kNone, 0, false},
      {"1.2 read as 1.1", "GET / HTTP/1.2\r\nHost: a\r\n", 0, Body::kNone, 0, true},
      // Versions.
      {"2.0", "GET / HTTP/2.0\r\nHost: a\r\n", 505},
      {"0.9", "GET / HTTP/0.9\r\n", 505},
      // Host.
      {"1.1 no host", "GET / HTTP/1.1\r\n", 400},
      {"1.1 two hosts", "GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n", 400},
      {"1.0 two hosts", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n", 400},
      {"1.1 empty host", "GET / HTTP/1.1\r\nHost:\r\n", 0, Body::kNone, 0, true},
      {"host with port and v6", "GET / HTTP/1.1\r\nHost: [::1]:8080\r\n", 0, Body::kNone, 0, true},
      {"host with slash", "GET / HTTP/1.1\r\nHost: a/b\r\n", 400},
      {"host with blank", "GET / HTTP/1.1\r\nHost: a b\r\n", 400},
      // Content-Length.
      {"length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 12\r\n", 0, Body::kLength, 12, true},
      {"length zero", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n", 0, Body::kNone, 0, true},
      {"length list same", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5, 5\r\n", 0, Body::kLength, 5, true},
      {"length fields same", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 5\r\n", 0,
       Body::kLength, 5, true},
      {"length list differs", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5, 6\r\n", 400},
      {"length fields differ", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n", 400},
      {"length sign", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: +5\r\n", 400},
      {"length negative", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n", 400},
      {"length hex", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0x10\r\n", 400},
      {"length empty", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length:\r\n", 400},
      {"length inner blank", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1 2\r\n", 400},
      {"length max", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 18446744073709551615\r\n", 0,
       Body::kLength, UINT64_MAX, true},
      {"length overflow", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 18446744073709551616\r\n", 400},
      {"length leading zeros", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 007\r\n", 0, Body::kLength, 7, true},
      // Transfer-Encoding.
      {"chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n", 0, Body::kChunked, 0, true},
      {"chunked any case", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: ChUnKeD\r\n", 0, Body::kChunked, 0,
       true},
      {"gzip then chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n", 0,
       Body::kChunked, 0, true},
      {"codings over two fields", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
       0, Body::kChunked, 0, true},
      {"chunked and length", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n", 0,
       Body::kChunked, 0, false},
      {"chunked and bad length", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: x\r\n",
       0, Body::kChunked, 0, false},
      {"chunked not last", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n", 400},
      {"gzip only", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n", 400},
      {"chunked twice", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n", 400},
      {"chunked with parameter", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked;x=1\r\n", 400},
      {"empty coding list", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: , \r\n", 400},
      {"unknown coding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: foo, chunked\r\n", 501},
      {"identity is unknown", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity\r\n", 501},
      {"chunked with junk", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked x\r\n", 501},
      {"1.0 chunked", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n", 400},
      // Expect.
      {"continue", "POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-Continue\r\nContent-Length: 3\r\n", 0, Body::kLength, 3,
       true, false, true},
      {"other expectation", "POST / HTTP/1.1\r\nHost: a\r\nExpect: 200-ok\r\n", 417},
      {"continue and other", "POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue, x\r\n", 417},
      {"1.0 expectation ignored", "POST / HTTP/1.0\r\nExpect: 100-continue\r\n", 0},
      {"1.0 other expectation ignored", "POST / HTTP/1.0\r\nExpect: what\r\n", 0},
      // Precedence.
      {"505 before 400", "GET / HTTP/3.0\r\n", 505},
  };
}

// Names that differ from the ones read here only after their first letter,
// so that fields past the index are read rather than passed over.
std::string fillerFields(size_t count) {
  // Each filler value "close, 1" would change a verdict if its near name were taken for the real
  // field. Connection would close, a second Host or a bad Content-Length would give 400, an
  // unknown coding would give 501, and Expect would give 417; X-A matches nothing read here.
  static const char* const kNames[] = {"Hosx", "Expecx", "Connectiox", "Content-Lengtx", "Transfer-Encodinx", "X-A"};
  std::string out;
  // Names repeat in turn every six fields, so 3000 fillers use each name 500 times.
  for (size_t i = 0; i < count; ++i) out += std::string(kNames[i % std::size(kNames)]) + ": close, 1\r\n";
  return out;
}

// The case's head with `fillers` fields between the request line and its own.
void check(const Case& c, size_t fillers) {
  std::string in = std::string(c.head) + "\r\n";
  // The fillers go right after the request line's line end, so they precede every field of the
  // case and push the case's own fields toward or past the index.
  in.insert(in.find('\n') + 1, fillerFields(fillers));
  http::RequestHead head;
  ASSERT_EQ(http::parseRequestHead(in, head).status, http::ParseStatus::kComplete);
  auto info = http::interpretHead(head);
  EXPECT_EQ(info.errorStatus, c.status);
  if (c.status != 0) {
    // The check requires keepAlive to be false with any error status, whatever the case's other
    // fields say.
    EXPECT_FALSE(info.keepAlive);
    return;
  }
  EXPECT_EQ(info.body, c.body);
  EXPECT_EQ(info.contentLength, c.length);
  EXPECT_EQ(info.keepAlive, c.keepAlive);
  EXPECT_EQ(info.http10KeepAlive, c.http10KeepAlive);
  EXPECT_EQ(info.expectContinue, c.expectContinue);
}

TEST(InterpretHead, Table) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    // With no fillers, every field of the case falls within the index.
    check(c, 0);
  }
}

// A head indexes only its first fields: the same verdicts when the fields that
// decide stand past the index, in part or all of them.
TEST(InterpretHead, TableWithTheFieldsPastTheIndex) {
  constexpr size_t kIndexed = http::RequestHead::kIndexedFields;
  // kIndexed - 1 leaves room for one case field inside the index, kIndexed puts all of them just
  // past it, kIndexed + 5 puts them further past, and 3000 makes a long run of lines past the
  // index.
  for (size_t fillers : {kIndexed - 1, kIndexed, kIndexed + 5, size_t{3000}}) {
    for (const auto& c : cases()) {
      SCOPED_TRACE(std::string(c.name) + " after " + std::to_string(fillers) + " fields");
      check(c, fillers);
    }
  }
}

}  // namespace
