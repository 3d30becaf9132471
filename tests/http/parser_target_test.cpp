/*
 * Checks http::parseTarget, which splits a request target into an absolute-form prefix, a
 * percent-decoded path and a raw query on a Request, using a caller-owned scratch string when
 * decoding has to copy. A table covers origin-form, absolute-form, asterisk and authority-form
 * targets, along with malformed escapes. Two further tests pin where the decoded path's bytes
 * live, and check that a failed parse clears fields left by an earlier success.
 */
#include <gtest/gtest.h>

#include <string>

#include "http/parser.h"

namespace {

// Expected outcome for one target. The fields after ok are compared only when ok is true, so
// failing rows give just the target and false.
struct Case {
  std::string target;
  bool ok;
  std::string prefix = "";
  std::string path = "";
  std::string query = "";
  bool hasQuery = false;
};

TEST(ParseTarget, Table) {
  const Case cases[] = {
      {"/", true, "", "/"},
      {"/a/b.html", true, "", "/a/b.html"},
      {"/a?x=1&y", true, "", "/a", "x=1&y", true},
      {"/a?", true, "", "/a", "", true},
      {"/?%zz", true, "", "/", "%zz", true},  // the query is passed on as received
      {"/a?b?c", true, "", "/a", "b?c", true},
      {"//a", true, "", "//a"},
      {"/a%20b", true, "", "/a b"},
      {"/a%2Fb%2f..", true, "", "/a/b/.."},
      {"/%41%62", true, "", "/Ab"},
      {std::string("/a%00b"), true, "", std::string("/a\0b", 4)},
      {"/%e2%82%ac", true, "", "/\xe2\x82\xac"},
      {"/a+b", true, "", "/a+b"},
      {"/a%3Fb?q", true, "", "/a?b", "q", true},
      {"/a#frag", true, "", "/a"},
      {"/a?q#frag", true, "", "/a", "q", true},
      {"/a#f?notquery", true, "", "/a"},
      {"/%", false},
      {"/%4", false},
      {"/%4g", false},
      {"/%g4", false},
      {"/a%", false},
      {"http://h/p?q", true, "http://h", "/p", "q", true},
      {"HTTP://h:80/p%2Fq", true, "HTTP://h:80", "/p/q"},
      {"http://h", true, "http://h"},
      {"http://h?q", true, "http://h", "", "q", true},
      {"http://user@h:1/", true, "http://user@h:1", "/"},
      {"https://h/", true, "https://h", "/"},
      {"http:///p", false},
      {"http://", false},
      {"http:/p", false},
      {"http://a\"b/", false},
      {"http://a<b>/", false},
      {"1http://h/", false},
      {"*", true, "", "*"},
      {"**", false},
      {"example.com:443", true},
      {"[::1]:443", true},
      {"example.com", false},
      {"example.com:x", false},
      {":443", false},
      {"", false},
      {"a/b", false},
  };
  // One scratch string is reused across every row, as a caller would reuse it, so a row passes
  // only if parseTarget does not rely on scratch being empty on entry.
  std::string scratch;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    http::Request req;
    ASSERT_EQ(http::parseTarget(c.target, req, scratch), c.ok);
    if (!c.ok) continue;
    // req.target must hold the whole input, fragment included, even though path and query stop at
    // the first '#'.
    EXPECT_EQ(req.target, c.target);
    EXPECT_EQ(req.targetPrefix, c.prefix);
    EXPECT_EQ(req.path, c.path);
    EXPECT_EQ(req.rawQuery, c.query);
    EXPECT_EQ(req.hasQuery, c.hasQuery);
  }
}

// Comparing data pointers: an unescaped path stays a view into the input string, while '/a%20b'
// must be decoded and then starts at the beginning of scratch.
TEST(ParseTarget, PlainPathIsAViewAndDecodedPathUsesScratch) {
  std::string scratch;
  http::Request req;
  std::string plain = "/plain/path?q";
  ASSERT_TRUE(http::parseTarget(plain, req, scratch));
  EXPECT_EQ(req.path.data(), plain.data());
  std::string encoded = "/a%20b";
  ASSERT_TRUE(http::parseTarget(encoded, req, scratch));
  EXPECT_EQ(req.path.data(), scratch.data());
}

TEST(ParseTarget, FailureLeavesNoStaleFields) {
  std::string scratch;
  http::Request req;
  ASSERT_TRUE(http::parseTarget("http://h/p?q", req, scratch));
  ASSERT_FALSE(http::parseTarget("/%zz", req, scratch));
  EXPECT_TRUE(req.targetPrefix.empty());
  EXPECT_FALSE(req.hasQuery);
}

}  // namespace
