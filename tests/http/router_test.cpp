/*
 * Tests http::Router. It first answers a request whose decoded path is not clean with a 301 to the
 * cleaned, re-encoded location, then hands the request to the first route, in the order added,
 * whose prefix matches. When no route matches, it answers 404. A Recorder handler records what
 * reached it, and requestFor builds a Request straight from a prefix, path and query, so no
 * parsing is involved.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Recorder : http::Handler {
  int calls = 0;
  std::string path;
  std::string method;
  // Status 299 and the body 'inner' let the tests tell a handled request apart from the router's
  // own 301 and 404 answers.
  void serveHTTP(http::Response& w, const http::Request& r) override {
    ++calls;
    path = r.path;
    method = r.method;
    w.setStatus(299);
    w.write("inner");
  }
};

// Joins the response's body parts, each turned into bytes by the response, into one string.
std::string bodyOf(const http::Response& w) {
  std::string out;
  for (const auto& part : w.body()) out.append(w.bytes(part));
  return out;
}

struct Target {
  Target(std::string p, std::string d, bool q = false, std::string raw = {})
      : prefix(std::move(p)), path(std::move(d)), hasQuery(q), query(std::move(raw)) {}
  std::string prefix;  // "http://host" for the absolute form
  std::string path;    // decoded
  bool hasQuery;
  std::string query;
};

// The fields are set directly, so each test controls exactly the decoded path and raw query that
// the router sees.
http::Request requestFor(const Target& t, std::string_view method = "GET") {
  http::Request r;
  r.method = method;
  r.targetPrefix = t.prefix;
  r.path = t.path;
  r.hasQuery = t.hasQuery;
  r.rawQuery = t.query;
  return r;
}

class RouterTest : public ::testing::Test {
 protected:
  // A single catch-all '/' route, so every clean path reaches inner.
  RouterTest() { router.pathPrefix("/").handler(&inner); }
  Recorder inner;
  http::Router router;
};

TEST_F(RouterTest, UncleanPathsGetAPermanentRedirect) {
  struct Case {
    Target target;
    const char* location;
  } cases[] = {
      {{"", "/a//b"}, "/a/b"},
      {{"", "/a/../b", true, "x=1&y=%20"}, "/b?x=1&y=%20"},
      {{"", "/a/./"}, "/a/"},
      {{"", "/a/."}, "/a"},
      {{"", "/.."}, "/"},
      {{"", "/../"}, "/"},
      {{"", "/./"}, "/"},
      {{"", "//"}, "/"},
      {{"", "/a//"}, "/a/"},
      {{"", "/a/b/.."}, "/a"},
      {{"", "/a/b/../"}, "/a/"},
      {{"", "/../../etc/passwd"}, "/etc/passwd"},
      {{"", "/a/../b"}, "/b"},                      // from "/a%2F..%2Fb": cleaned decoded
      {{"", "/a/../b", true, ""}, "/b?"},           // an empty query keeps its "?"
      {{"", "/a//b", false, ""}, "/a/b"},
      {{"http://example.com", "/a//b", true, "q"}, "http://example.com/a/b?q"},
      {{"http://example.com", ""}, "http://example.com/"},
      {{"", "a/b"}, "/a/b"},
      {{"", "a/"}, "/a/"},
      {{"", "*"}, "/%2A"},  // only "*" alone stays unencoded
      {{"", ""}, "/"},
      {{"", "", true, "x"}, "/?x"},
      {{"", "/a b//c?d#e%"}, "/a%20b/c%3Fd%23e%25"},
      {{"", "/\xc3\xbc//\r\n"}, "/%C3%BC/%0D%0A"},
  };
  // Each row runs with both GET and POST. The redirect keeps the raw query as given, with '?' even
  // when it is empty, and adds the absolute-form prefix. It roots a relative path, keeps a
  // trailing slash only when the input ended in one ('/a//' becomes '/a/', '/a/.' becomes '/a'),
  // and percent-encodes the cleaned path.
  for (const auto& c : cases) {
    for (const char* method : {"GET", "POST"}) {
      http::Response w;
      router.serveHTTP(w, requestFor(c.target, method));
      SCOPED_TRACE(c.target.path);
      EXPECT_EQ(w.status(), 301);
      ASSERT_EQ(w.headerCount(), 1u);
      EXPECT_EQ(w.headerName(0), "Location");
      EXPECT_EQ(w.headerValue(0), c.location);
      EXPECT_EQ(w.bodyLength(), 0u);
    }
  }
  EXPECT_EQ(inner.calls, 0);
}

TEST_F(RouterTest, CleanPathsReachTheHandlerUnchanged) {
  const char* paths[] = {"/", "/a", "/a/", "/a/b.html", "/.hidden/", "/...", "/a..b/", "/index.html"};
  for (const char* path : paths) {
    for (const char* method : {"GET", "HEAD", "POST", "DELETE", "BREW"}) {
      http::Response w;
      router.serveHTTP(w, requestFor({"", path, true, "q=1"}, method));
      EXPECT_EQ(w.status(), 299) << path;
      EXPECT_EQ(bodyOf(w), "inner");
      EXPECT_EQ(inner.path, path);
      EXPECT_EQ(inner.method, method);
    }
  }
}

TEST(RouterCleanPath, CleanPathsAreNotCopied) {
  std::string scratch;
  for (std::string_view path : {"/", "/a", "/a/", "/a/b/c/"}) {
    // routerCleanPath returns a view of its input when the path is clean, trailing slash included,
    // whereas cleanPath would drop that slash.
    std::string_view clean = http::routerCleanPath(path, scratch);
    EXPECT_EQ(clean.data(), path.data()) << path;
    EXPECT_EQ(clean.size(), path.size());
  }
}

TEST(Router, RoutesAreTriedInOrder) {
  Recorder first, second, third;
  http::Router router;
  router.pathPrefix("/static").handler(&first);
  router.pathPrefix("/").handler(&second);
  router.pathPrefix("/static/late").handler(&third);
  for (const char* path : {"/static", "/static/x", "/staticx", "/static/late/y"}) {
    http::Response w;
    router.serveHTTP(w, requestFor({"", path}));
  }
  for (const char* path : {"/", "/other", "/stat"}) {
    http::Response w;
    router.serveHTTP(w, requestFor({"", path}));
  }
  // '/static' is a plain string prefix, so '/staticx' also goes to first, and '/static/late' never
  // wins because an earlier route already matches.
  EXPECT_EQ(first.calls, 4);
  EXPECT_EQ(second.calls, 3);
  EXPECT_EQ(third.calls, 0);
}

void expectNotFound(http::Router& router, const char* path) {
  http::Response w;
  router.serveHTTP(w, requestFor({"", path}));
  EXPECT_EQ(w.status(), 404) << path;
  EXPECT_EQ(bodyOf(w), "404 page not found\n");
  EXPECT_EQ(w.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.header("X-Content-Type-Options"), "nosniff");
}

TEST(Router, RefusedPrefixesNeverMatch) {
  Recorder inner;
  http::Router router;
  // Non-empty prefixes that do not start with '/', and prefixes containing braces, are refused:
  // the route records an error, has no target and matches nothing, even after a handler is set.
  for (const char* prefix : {"static", "a/", "/{name}", "/a{", "/a}", "{", "/{id:[0-9]+}"}) {
    http::Route& route = router.pathPrefix(prefix).handler(&inner);
    EXPECT_FALSE(route.error().empty()) << prefix;
    EXPECT_EQ(route.target(), nullptr);
    EXPECT_FALSE(route.matches("/")) << prefix;
  }
  for (const char* path : {"/", "/a", "/static", "/{name}"}) expectNotFound(router, path);
  EXPECT_EQ(inner.calls, 0);

  router.pathPrefix("").handler(&inner);  // the empty prefix is the beginning of every path
  http::Response w;
  router.serveHTTP(w, requestFor({"", "/a"}));
  EXPECT_EQ(inner.calls, 1);
}

// A route without a handler behaves as if there were no route, so the request gets the plain-text
// 404 answer.
TEST(Router, NoRoutesOrNoHandlerIsNotFound) {
  http::Router empty;
  expectNotFound(empty, "/");
  http::Router bare;
  bare.pathPrefix("/");
  expectNotFound(bare, "/x");
}

// The clean-path redirect comes before route lookup, so even a router with no routes answers 301.
TEST(Router, NotFoundStillRedirectsUncleanPathsFirst) {
  http::Router empty;
  http::Response w;
  empty.serveHTTP(w, requestFor({"", "/a/../"}));
  EXPECT_EQ(w.status(), 301);
  EXPECT_EQ(w.header("Location"), "/");
}

}  // namespace
