/*
 * Checks how writeError turns a Response into an error answer, and how Response keeps its headers
 * and body parts. writeError sets the status and a text body ending in a line feed. It replaces
 * the content type, adds nosniff, and by default drops the caching, encoding, length and validator
 * headers; kKeep keeps the validators. Header names match in any case for lookup, replacement and
 * removal.
 */
#include "http/answers.h"

#include <gtest/gtest.h>

namespace {

// Joins the body parts in order through w.bytes, so a test can compare the whole body as one
// string.
std::string bodyOf(const http::Response& w) {
  std::string out;
  for (const auto& part : w.body()) out.append(w.bytes(part));
  return out;
}

TEST(ErrorAnswer, ReplacesTypeAndDropsLengthAndValidators) {
  http::Response w;
  w.setHeader("Cache-Control", "max-age=1");
  w.setHeader("Content-Encoding", "gzip");
  w.setHeader("Etag", "\"x\"");
  w.setHeader("Last-Modified", "Mon, 02 Jan 2006 15:04:05 GMT");
  w.setHeader("Content-Length", "99");
  w.setHeader("Content-Type", "image/png");
  w.setHeader("Accept-Ranges", "bytes");
  http::writeError(w, 404, "404 page not found");
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(bodyOf(w), "404 page not found\n");
  for (const char* gone : {"Cache-Control", "Content-Encoding", "Etag", "Last-Modified", "Content-Length"})
    EXPECT_FALSE(w.hasHeader(gone)) << gone;
  EXPECT_EQ(w.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.header("X-Content-Type-Options"), "nosniff");
  // Accept-Ranges is not among the headers writeError drops, so it survives the error answer.
  EXPECT_EQ(w.header("Accept-Ranges"), "bytes");
}

TEST(ErrorAnswer, CanKeepValidators) {
  http::Response w;
  w.setHeader("Last-Modified", "Mon, 02 Jan 2006 15:04:05 GMT");
  http::writeError(w, 500, "Error reading directory", http::Validators::kKeep);
  EXPECT_EQ(w.header("Last-Modified"), "Mon, 02 Jan 2006 15:04:05 GMT");
  EXPECT_EQ(bodyOf(w), "Error reading directory\n");
}

TEST(Response, ResetKeepsNothingOfThePreviousAnswer) {
  http::Response w;
  w.setStatus(206);
  w.setHeader("A", "1");
  w.write("abc");
  // A file part: bodyLength comes to 11 as 3 + 5 + 3, so the 5 counts as this part's length, and
  // it is the middle one of the three parts checked below.
  w.writeFile(10, 5);
  w.write("def");
  ASSERT_EQ(w.body().size(), 3u);
  EXPECT_EQ(w.bodyLength(), 11u);
  w.reset();
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.headerCount(), 0u);
  EXPECT_TRUE(w.body().empty());
  w.setHeader("B", "2");
  w.write("x");
  EXPECT_FALSE(w.hasHeader("A"));
  EXPECT_EQ(bodyOf(w), "x");
}

TEST(Response, RemoveKeepsTheOrderOfTheOthers) {
  http::Response w;
  w.setHeader("A", "1");
  w.setHeader("B", "2");
  w.setHeader("C", "3");
  w.removeHeader("b");
  ASSERT_EQ(w.headerCount(), 2u);
  EXPECT_EQ(w.headerName(0), "A");
  EXPECT_EQ(w.headerName(1), "C");
  // A name that differs only in case replaces the existing value in place rather than adding a
  // field, so the count stays at 2.
  w.setHeader("a", "9");
  EXPECT_EQ(w.header("A"), "9");
  EXPECT_EQ(w.headerCount(), 2u);
}

}  // namespace
