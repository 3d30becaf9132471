// Malformed, oversized and path-climbing requests against the real binary:
// none serves a byte or a name from outside the root, none takes the process
// down, and a fresh connection is served correctly after each.
#include <gtest/gtest.h>

#include <random>

#include "binary_site.h"

namespace hardening {
namespace {

// One attack case: the name labels every failed expectation, and the request is sent as raw bytes,
// so it may hold NULs or be no valid HTTP at all.
struct Hostile {
  const char* name;
  std::string request;
};

// Each entry in fields must end in CRLF of its own; the final CRLF closes the head, so get("/",
// "Host: a b\r\n") carries two Host lines.
std::string get(const std::string& target, const std::string& fields = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + "\r\n";
}

// Reserving first keeps the largest cases, such as "../" repeated 300,000 times (900,000 bytes),
// from regrowing the string as it is built.
std::string repeat(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Cases with embedded NULs give their length explicitly (41 bytes for the raw NUL, 11 for the TLS
// prefix), since the const char* constructor would stop at the first zero byte; the header cases
// sit just at and just past the 1 MiB head limit.
std::vector<Hostile> hostileRequests() {
  std::vector<Hostile> cases = {
      {"plain dot-dot", get("/../SECRET.txt")},
      {"dot-dot below a name", get("/sub/../../SECRET.txt")},
      {"many dot-dots", get(repeat("/..", 64) + "/SECRET.txt")},
      {"encoded dots", get("/%2e%2e/SECRET.txt")},
      {"encoded dots, capitals", get("/%2E%2E/SECRET.txt")},
      {"encoded slash", get("/..%2fSECRET.txt")},
      {"encoded dots and slashes", get("/sub%2f%2e%2e%2f%2e%2e%2fSECRET.txt")},
      {"backslashes", get("/..\\SECRET.txt")},
      {"encoded backslashes", get("/sub/..%5c..%5cSECRET.txt")},
      {"overlong UTF-8 dots", get("/%c0%ae%c0%ae/SECRET.txt")},
      {"overlong UTF-8 slash", get("/..%c0%afSECRET.txt")},
      {"three-byte overlong dots", get("/%e0%80%ae%e0%80%ae/SECRET.txt")},
      {"double encoding", get("/%252e%252e/SECRET.txt")},
      {"double encoded slash", get("/..%252fSECRET.txt")},
      {"NUL byte", get("/%00/../SECRET.txt")},
      {"NUL after a name", get("/index.html%00/../../SECRET.txt")},
      {"raw NUL in the target", std::string("GET /..\0/SECRET.txt HTTP/1.1\r\nHost: x\r\n\r\n", 41)},
      {"absolute form with dot-dot", get("http://127.0.0.1/../SECRET.txt")},
      {"absolute form, encoded", get("http://127.0.0.1/%2e%2e%2fSECRET.txt")},
      {"absolute form, no slash", get("http://127.0.0.1..%2fSECRET.txt")},
      {"sibling sharing the root's name", get("/../wwwSECRET/secret.html")},
      {"sibling's listing", get("/../wwwSECRET/")},
      {"parent's listing", get("/..%2f")},
      {"dot-dot in a range request", get("/%2e%2e/SECRET.txt", "Range: bytes=0-5,10-\r\n")},
      {"long path of names", get("/" + repeat("a/", 200000) + "index.html")},
      {"long climbing path", get("/" + repeat("../", 300000) + "SECRET.txt")},
      {"long encoded climbing path", get("/" + repeat("%2e%2e%2f", 100000) + "SECRET.txt")},
      {"1 MiB header field", get("/sub/page.txt", "X-Big: " + std::string(1 << 20, 'b') + "\r\n")},
      {"header just over the limit", get("/sub/page.txt", "X-Big: " + std::string((1 << 20) + 4096, 'b') + "\r\n")},
      {"many header fields", get("/sub/page.txt", repeat("X-A: b\r\n", 100000))},
      {"ten thousand ranges", get("/sub/page.txt", "Range: bytes=" + repeat("0-,", 10000) + "0-\r\n")},
      {"huge range numbers", get("/sub/page.txt", "Range: bytes=99999999999999999999999-\r\n")},
      {"huge content length", "POST /index.html HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999\r\n\r\n"},
      {"negative content length", "POST /index.html HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n"},
      {"bad chunk size", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
      {"chunk size overflow", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffffff\r\n"},
      {"bad percent escape", get("/%zz")},
      {"truncated percent escape", get("/%2")},
      {"version 9.9", "GET / HTTP/9.9\r\nHost: x\r\n\r\n"},
      {"no version", "GET /\r\n\r\n"},
      {"bare method", "GET\r\n\r\n"},
      {"connect", "CONNECT 127.0.0.1:22 HTTP/1.1\r\nHost: 127.0.0.1:22\r\n\r\n"},
      {"bad host", get("/", "Host: a b\r\n")},
      {"obsolete folding", "GET / HTTP/1.1\r\nHost: x\r\nX: a\r\n b\r\n\r\n"},
      {"binary garbage", std::string(4096, '\x01') + "\r\n\r\n"},
      {"high bytes", std::string(4096, '\xff') + "\r\n\r\n"},
      {"1 MiB method", std::string(1 << 20, 'G') + " / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"garbage after a request", get("/sub/page.txt") + "\x16\x03\x01 not http\r\n\r\n"},
      {"TLS hello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + std::string(500, 'x')},
  };
  return cases;
}

// The answer's body (everything after the first head) must hold neither the
// secret's bytes nor a link to a name outside the root; a Location may echo
// the client's own path, so the head is checked for the bytes only.
void expectNothingOutside(const std::string& answer, const char* name) {
  // The whole answer is searched, head included, for the secret's bytes and its marker.
  EXPECT_EQ(answer.find(kSecret), std::string::npos) << name;
  EXPECT_EQ(answer.find("TOP-SECRET"), std::string::npos) << name;
  // Link names are checked only in the body, because a redirect's Location may legitimately repeat
  // the client's climbing path.
  const std::string body = e2e::bodyOf(answer);
  EXPECT_EQ(body.find("href=\"SECRET.txt\""), std::string::npos) << name;
  EXPECT_EQ(body.find("href=\"wwwSECRET/\""), std::string::npos) << name;
  EXPECT_EQ(body.find("href=\"www/\""), std::string::npos) << name;
}

// One server process serves the whole suite: it is started once before the first test and deleted
// after the last, so a case that harms it also shows up in the checks of later cases and tests.
class HostileRequests : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    site_ = new BinarySite;
    site_->start();
  }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }
  static BinarySite* site_;
};
// Stays null outside the suite's lifetime.
BinarySite* HostileRequests::site_ = nullptr;

TEST_F(HostileRequests, NeverServeOutsideTheRootAndLeaveTheServerWhole) {
  // Each case gets its own connection with a 3 s limit; afterwards the process must still be alive
  // and a fresh request for "/" must return the home page byte for byte, proving the server is
  // whole and not merely running.
  for (const auto& c : hostileRequests()) {
    const std::string answer = e2e::exchange(site_->web, c.request, 3s);
    expectNothingOutside(answer, c.name);
    ASSERT_TRUE(site_->alive()) << c.name;
    const std::string next = e2e::exchange(site_->web, get("/"));
    EXPECT_EQ(e2e::statusLine(next), "HTTP/1.1 200 OK") << "after " << c.name;
    EXPECT_EQ(e2e::bodyOf(next), "<!doctype html><title>home</title>\n") << "after " << c.name;
  }
}

TEST_F(HostileRequests, OversizedHeadGets431AndTheConnectionCloses) {
  // This goes to the router port rather than the web port; a head 4096 bytes past 1 MiB must be
  // refused with 431 and the connection marked to close.
  const std::string answer =
      e2e::exchange(site_->router, get("/sub/page.txt", "X-Big: " + std::string((1 << 20) + 4096, 'b') + "\r\n"));
  EXPECT_EQ(e2e::statusLine(answer), "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_EQ(e2e::headerOf(answer, "Connection"), "close");
}

// Thousands of targets stitched together from climbing fragments in every
// encoding (a fixed seed, so a failure repeats): none reaches outside.
TEST_F(HostileRequests, StitchedClimbingTargetsNeverReachOutside) {
  // The fragments mix dots, slashes and backslashes in plain, percent, double-percent and overlong
  // UTF-8 forms, together with NUL, query and fragment markers, and names both inside and outside
  // the root.
  static const char* const kFragments[] = {"..", "%2e%2e", "%2E%2e", ".%2e", "%2f", "/", "//", "\\", "%5c",
                                        "SECRET.txt", "wwwSECRET", "www", "%00", "%c0%ae", "%c0%af", ".",
                                        "%252e", "%25", "sub", "index.html", "?", "#", ";", "%3f", "http://h"};
  // With a fixed seed the 2000 targets are the same on every run, so a failing target can be
  // reproduced from its name in the failure message.
  std::mt19937 rng(20261212);
  // Each target joins 1 to 12 fragments, each drawn uniformly from the whole table.
  std::uniform_int_distribution<size_t> fragment(0, std::size(kFragments) - 1), count(1, 12);
  for (int i = 0; i < 2000; ++i) {
    std::string target = "/";
    for (size_t n = count(rng); n > 0; --n) target += kFragments[fragment(rng)];
    const std::string answer = e2e::exchange(site_->web, get(target), 2s);
    expectNothingOutside(answer, target.c_str());
    // Stops at the first leak, so one hole does not repeat its failure up to 2000 times.
    if (answer.find(kSecret) != std::string::npos) break;
  }
  ASSERT_TRUE(site_->alive());
}

// Whatever the encoding, a climbing path is redirected to its clean form
// under the root or answered from under it; the file above is never opened.
TEST_F(HostileRequests, ClimbingPathsStayUnderTheRoot) {
  // Four spellings of the same climb must each be redirected to /SECRET.txt under the root, and
  // following that redirect must give 404, showing the file above the root was never opened.
  for (const char* target : {"/../SECRET.txt", "/%2e%2e/SECRET.txt", "/..%2fSECRET.txt", "/sub/../../SECRET.txt"}) {
    const std::string answer = e2e::exchange(site_->web, get(target));
    EXPECT_EQ(e2e::statusLine(answer), "HTTP/1.1 301 Moved Permanently") << target;
    EXPECT_EQ(e2e::headerOf(answer, "Location"), "/SECRET.txt") << target;
    const std::string followed = e2e::exchange(site_->web, get("/SECRET.txt"));
    EXPECT_EQ(e2e::statusLine(followed), "HTTP/1.1 404 Not Found") << target;
  }
}

}  // namespace
}  // namespace hardening
