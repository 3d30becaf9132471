/*
 * Tests the HTML directory listing. appendListingLine turns one entry name into a link line, with
 * the href percent-encoded and the text HTML-escaped. Whole pages served by FileHandler through
 * the shared fixture are checked for their fixed head and tail, their fields and the byte order of
 * names. The last test calls buildDirectoryListing directly on a descriptor that is not a
 * directory, to see the error it returns and that the descriptor is closed.
 */
#include "fileserver/directory_listing.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "handler_fixture.h"

namespace fileserver {
namespace {

using testing::Call;
using testing::serve;
using testing::TempDir;

// Every page starts with these three lines and ends with "</pre>\n", so an empty directory gives
// exactly four lines.
constexpr const char* kHead = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";

// In the href, '<', '>', '"', "'", space, '?', '%', '#' and bytes above 0x7f become upper-case
// %XX, while '&' and ':' stay. A name holding ':' gets "./" in front so its start cannot read as a
// URL scheme. In the text, quotes become numeric entities. A directory gets "/" in both parts. For
// example, "100%" gives href "100%25" and text "100%".
TEST(DirectoryListing, EscapesNamesAndEncodesLinks) {
  struct Case {
    const char* name;
    bool dir;
    const char* line;
  } cases[] = {
      {"plain.txt", false, "<a href=\"plain.txt\">plain.txt</a>\n"},
      {"sub", true, "<a href=\"sub/\">sub/</a>\n"},
      {"a&b", false, "<a href=\"a&b\">a&amp;b</a>\n"},
      {"<x>", false, "<a href=\"%3Cx%3E\">&lt;x&gt;</a>\n"},
      {"q\"t'", false, "<a href=\"q%22t%27\">q&#34;t&#39;</a>\n"},
      {"sp ace?", false, "<a href=\"sp%20ace%3F\">sp ace?</a>\n"},
      {"c:d", true, "<a href=\"./c:d/\">c:d/</a>\n"},
      {"100%", false, "<a href=\"100%25\">100%</a>\n"},
      {"#frag", false, "<a href=\"%23frag\">#frag</a>\n"},
      {"caf\xc3\xa9", false, "<a href=\"caf%C3%A9\">caf\xc3\xa9</a>\n"},
  };
  for (const auto& c : cases) {
    std::string line;
    // appendListingLine adds to what is already there, so each case starts from an empty string.
    appendListingLine(line, c.name, c.dir);
    EXPECT_EQ(line, c.line) << c.name;
  }
}

// Order is by raw bytes: "B.txt" comes before "a&b", and "c:d" comes before "caf\xc3\xa9" because
// ':' is below 'a'. Dot files are listed. Only real directories get a trailing "/"; links to
// directories, inside or outside the root, are shown without one.
TEST(DirectoryListing, WholePageSortedByBytes) {
  TempDir root;
  TempDir outside;
  root.file("list/b.txt", "");
  root.file("list/B.txt", "");
  root.file("list/a&b", "");
  root.file("list/sp ace", "");
  root.file("list/caf\xc3\xa9", "");
  root.file("list/.dot", "");
  root.file("list/sub/x", "");
  root.dir("list/c:d");
  root.link(outside.path(), "list/outlink");  // a link to a directory shows no "/"
  // A relative target, so sublink resolves to list/sub.
  root.link("sub", "list/sublink");
  fileserver::FileHandler h(root.path());
  const auto a = serve(h, Call{"GET", "/list/"});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.field("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(a.field("content-length"), std::to_string(a.body.size()));
  EXPECT_TRUE(a.has("last-modified"));
  EXPECT_EQ(a.body, std::string(kHead) +
                        "<a href=\".dot\">.dot</a>\n"
                        "<a href=\"B.txt\">B.txt</a>\n"
                        "<a href=\"a&b\">a&amp;b</a>\n"
                        "<a href=\"b.txt\">b.txt</a>\n"
                        "<a href=\"./c:d/\">c:d/</a>\n"
                        "<a href=\"caf%C3%A9\">caf\xc3\xa9</a>\n"
                        "<a href=\"outlink\">outlink</a>\n"
                        "<a href=\"sp%20ace\">sp ace</a>\n"
                        "<a href=\"sub/\">sub/</a>\n"
                        "<a href=\"sublink\">sublink</a>\n"
                        "</pre>\n");
}

// Names that agree on their first eight or sixteen bytes, names that are
// prefixes of others, and bytes above 0x7f: the order is that of the bytes
// however far apart the names first differ.
TEST(DirectoryListing, LongSharedPrefixesSortByBytes) {
  // The expected order. A prefix comes before its extensions. "aaaaaaab" follows every longer run
  // of 'a' because it differs at byte 8. Bytes compare unsigned, so \x7f < \x80 < \xff and "\xff"
  // is last. "photo-0001-a.jpg" precedes "photo-0001.jpg" because '-' is below '.'.
  const std::vector<std::string> sorted = {
      "a",
      "aaaaaaa",
      "aaaaaaaa",
      "aaaaaaaaa",
      "aaaaaaaaaaaaaaaa",
      "aaaaaaaaaaaaaaaa0",
      "aaaaaaaaaaaaaaaaA",
      "aaaaaaaaaaaaaaaaa",
      "aaaaaaab",
      "aaaaaaabaaaaaaaa",
      "aaaaaaab\x7f",
      "aaaaaaab\x80",
      "aaaaaaab\xff",
      "photo-0001-a.jpg",
      "photo-0001-b.jpg",
      "photo-0001.jpg",
      "photo-0002-a.jpg",
      "photo-00020.jpg",
      "photo-0002\xc3\xa9.jpg",
      "\xc3\xa9t\xc3\xa9",
      "\xff",
  };
  // The names are made at indices 0, 5, 10, ... modulo 21; since 5 and 21 share no factor, each of
  // the 21 names is made exactly once.
  TempDir root;
  // Made in an order of their own, so that the directory's order is not already the answer.
  for (size_t i = 0; i < sorted.size(); ++i) root.file("list/" + sorted[(i * 5) % sorted.size()], "");
  fileserver::FileHandler h(root.path());
  const auto a = serve(h, Call{"GET", "/list/"});
  ASSERT_EQ(a.status, 200);
  std::vector<std::string> shown;
  // Collects each link's text: after every "<a href=", skip to the closing "\">" and take up to
  // "</a>". None of these names holds a character that is escaped in the text, so the text is the
  // name itself.
  for (size_t at = a.body.find("<a href="); at != std::string::npos; at = a.body.find("<a href=", at)) {
    at = a.body.find("\">", at) + 2;
    shown.push_back(a.body.substr(at, a.body.find("</a>", at) - at));
  }
  EXPECT_EQ(shown, sorted);
}

TEST(DirectoryListing, EmptyDirectoryHasTheFourLines) {
  TempDir root;
  root.dir("empty");
  fileserver::FileHandler h(root.path());
  EXPECT_EQ(serve(h, Call{"GET", "/empty/"}).body, std::string(kHead) + "</pre>\n");
}

// buildDirectoryListing takes ownership of the descriptor. On a regular file it returns ENOTDIR as
// an error number, and fcntl then answers -1 for the descriptor because it has been closed.
TEST(DirectoryListing, UnreadableDirectoryReportsAndClosesTheDescriptor) {
  TempDir root;
  const std::string file = root.file("plain.txt", "x");
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  http::Response w;
  EXPECT_EQ(buildDirectoryListing(net::UniqueFd(fd), w), ENOTDIR);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed, as promised
}

}  // namespace
}  // namespace fileserver
