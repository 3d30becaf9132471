/*
 * Tests http::cleanPath, which collapses repeated slashes and '.' and '..' segments and returns
 * the input itself when it is already clean. Also tests the path encoders pathEncoded and
 * appendRelativeReference.
 */
#include "http/path.h"

#include <gtest/gtest.h>

namespace {

// A rooted path cannot climb above '/', while a relative one keeps its leading '..' segments, and
// an empty result becomes '.'. For example, 'a/../..' pops 'a' and then keeps one '..'.
TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/a/b/..", "/a"},
      {"/a/b/../..", "/"},
      {"/a/", "/a"},
      {"/a/.", "/a"},
      {"/./", "/"},
      {"/...", "/..."},
      {"/..a/b..", "/..a/b.."},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"a/../../b", "../b"},
      {".", "."},
      {"./a", "a"},
      {"a/b/", "a/b"},
      {"./", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(http::cleanPath(c.in), c.want) << c.in;
}

TEST(CleanPath, CleanInputIsReturnedUntouched) {
  std::string scratch;
  std::string_view in = "/a/b/c.html";
  // The same data pointer and an untouched scratch show that a clean path is not copied.
  EXPECT_EQ(http::cleanPath(in, scratch).data(), in.data());
  EXPECT_TRUE(scratch.empty());
}

TEST(CleanPath, IsIdempotent) {
  for (const char* in : {"/a/../../b/./c//", "x/./../..//y", "/../.././a"}) {
    std::string once = http::cleanPath(in);
    EXPECT_EQ(http::cleanPath(once), once) << in;
  }
}

// '*' passes unchanged only when it stands alone; inside a path it is escaped. So are '?', '#',
// '%', quotes, angle brackets, control bytes and non-ASCII bytes, always with upper-case hex.
TEST(PathEncoding, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/a b", "/a%20b"},
      {"/a?b#c%d", "/a%3Fb%23c%25d"},
      {"/-._~$&+,/:;=@", "/-._~$&+,/:;=@"},
      {"/\"'<>", "/%22%27%3C%3E"},
      {"/\xc3\xa9", "/%C3%A9"},
      {"/\x01\x7f", "/%01%7F"},
      {"*", "*"},
      {"/*", "/%2A"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::pathEncoded(c.in), c.want) << c.in;
}

TEST(PathEncoding, RelativeReferenceGuardsAColonBeforeTheFirstSlash) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"a:b", "./a:b"},
      {"a:b/", "./a:b/"},
      {"a/b:c", "a/b:c"},
      {"../x:y", "../x:y"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) {
    std::string out;
    http::appendRelativeReference(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

}  // namespace
