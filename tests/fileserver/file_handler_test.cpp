/*
 * Drives FileHandler end to end through the shared fixture's serve, which turns a Call into an
 * Answer with a status, fields and a body, over scratch directories made for each test. The cases
 * pin down bodies and types, Last-Modified, redirects that add a directory's slash or drop an
 * index page's name, error bodies, odd roots, special files, permission errors, preconditions,
 * HEAD and concurrent use. getAsOrdinaryUser lets the permission test run under root: a forked
 * child gives up root, serves the requests and reports the answers back through a pipe.
 */
#include "fileserver/file_handler.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <atomic>
#include <optional>
#include <thread>

#include "fileserver/content_type.h"
#include "http/http_date.h"
#include "fileserver/open_error.h"
#include "handler_fixture.h"

namespace fileserver {
namespace {

using testing::Answer;
using testing::Call;
using testing::serve;
using testing::TempDir;

// Equal to kOldText to the second; files set to this time are expected to carry exactly that
// Last-Modified.
constexpr time_t kOld = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
constexpr const char* kOldText = "Sun, 06 Nov 1994 08:49:37 GMT";

// The expected type: typeByExtension for the name, or, when that is empty, sniffContentType on at
// most the first 512 bytes. The check thus does not depend on the host's MIME database. For
// example, "plain" has no extension and is sniffed.
std::string typeFor(std::string_view name, std::string_view content) {
  auto t = typeByExtension(name);
  return std::string(t.empty() ? sniffContentType(content.substr(0, 512)) : t);
}

class FileHandlerTest : public ::testing::Test {
 protected:
  // The tree covers a dated file, a file at time 0, an empty file, a file without an extension, a
  // binary file with an unknown extension, and a dot file. It has a directory with an index, one
  // without, and one whose index.html is itself a directory. It adds names that need "./" or
  // escaping in a redirect, and a link to a file in another scratch directory.
  void SetUp() override {
    root.file("hello.html", "<p>hello</p>\n");
    root.file("old.html", "old\n");
    root.setMtime("old.html", kOld);
    root.file("epoch.html", "epoch\n");
    root.setMtime("epoch.html", 0);
    root.file("empty.css", "");
    root.file("plain", "just some words\n");
    root.file("binary.xyzzy", std::string("\x00\x02\x03\x04", 4));
    root.file(".hidden", "dot\n");
    root.file("dir/index.html", "<p>index</p>\n");
    root.file("nodir/a.html", "a");
    root.file("idxdir/index.html/inner.html", "inner");
    root.dir("c:d");
    // Two backslashes and a host name; a redirect must percent-encode them so a browser never
    // reads a "//host" location.
    root.dir("\\\\evil.example");
    outside.file("secret.html", "outside the root\n");
    root.link(outside.path() + "/secret.html", "out.html");
  }
  Answer get(const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return serve(handler, Call{"GET", path, std::move(headers)});
  }

  TempDir root;
  TempDir outside;
  // Declared after root, so root already exists when root.path() is read here; members are built
  // in declaration order.
  FileHandler handler{root.path()};
};

// A successful answer carries accept-ranges and a parseable Last-Modified, and carries no nosniff,
// content-range or etag.
TEST_F(FileHandlerTest, ServesAFile) {
  const Answer a = get("/hello.html");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "<p>hello</p>\n");
  EXPECT_EQ(a.field("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(a.field("content-length"), "13");
  EXPECT_EQ(a.field("accept-ranges"), "bytes");
  EXPECT_TRUE(http::parseHttpDate(a.field("last-modified")).has_value());
  EXPECT_FALSE(a.has("x-content-type-options"));
  EXPECT_FALSE(a.has("content-range"));
  EXPECT_FALSE(a.has("etag"));
}

TEST_F(FileHandlerTest, ServesFilesOfEveryKind) {
  struct Case {
    const char* path;
    const char* name;
    std::string content;
  } cases[] = {
      {"/old.html", "old.html", "old\n"},
      {"/plain", "plain", "just some words\n"},
      {"/binary.xyzzy", "binary.xyzzy", std::string("\x00\x02\x03\x04", 4)},
      {"/empty.css", "empty.css", ""},
      {"/.hidden", ".hidden", "dot\n"},
      {"/out.html", "out.html", "outside the root\n"},  // a link out of the root is followed
      {"/nodir/a.html", "a.html", "a"},
      {"hello.html", "hello.html", "<p>hello</p>\n"},  // a path without its "/"
  };
  for (const auto& c : cases) {
    const Answer a = get(c.path);
    EXPECT_EQ(a.status, 200) << c.path;
    EXPECT_EQ(a.body, c.content) << c.path;
    EXPECT_EQ(a.field("content-type"), typeFor(c.name, c.content)) << c.path;
    EXPECT_EQ(a.field("content-length"), std::to_string(c.content.size())) << c.path;
  }
}

// A file dated exactly at the epoch gets no Last-Modified. Once it is set a fraction past the
// epoch, it shows the epoch date.
TEST_F(FileHandlerTest, LastModifiedIsTheFileTimeUnlessEpoch) {
  EXPECT_EQ(get("/old.html").field("last-modified"), kOldText);
  EXPECT_FALSE(get("/epoch.html").has("last-modified"));
  root.setMtime("epoch.html", 0, 1);
  EXPECT_EQ(get("/epoch.html").field("last-modified"), "Thu, 01 Jan 1970 00:00:00 GMT");
}

// Each redirect is a 301 with a relative Location, an empty body and no content-type, and the
// query follows a "?". An index.html path redirects to "./" even under a missing directory. A
// directory without its slash gets "name/". A file with a trailing slash gets "../name".
TEST_F(FileHandlerTest, Redirects) {
  struct Case {
    Call call;
    const char* location;
  } cases[] = {
      {{"GET", "/dir/index.html"}, "./"},
      {{"GET", "/dir/index.html", {}, "a=1&b"}, "./?a=1&b"},
      {{"GET", "/missing/index.html"}, "./"},
      {{"GET", "/index.html"}, "./"},
      {{"POST", "/dir"}, "dir/"},
      {{"GET", "/dir", {}, "x=%20"}, "dir/?x=%20"},
      {{"GET", "/nodir"}, "nodir/"},
      {{"GET", "/c:d"}, "./c:d/"},
      {{"GET", "/\\\\evil.example"}, "%5C%5Cevil.example/"},  // never "//evil.example/" to a browser
      {{"GET", "/hello.html/"}, "../hello.html"},
      {{"GET", "/nodir/a.html/", {}, "q"}, "../a.html?q"},
  };
  for (const auto& c : cases) {
    const Answer a = serve(handler, c.call);
    EXPECT_EQ(a.status, 301) << c.call.path;
    EXPECT_EQ(a.field("location"), c.location) << c.call.path;
    EXPECT_EQ(a.body, "") << c.call.path;
    EXPECT_FALSE(a.has("content-type")) << c.call.path;
  }
}

// Error bodies are plain text with nosniff, and have no Last-Modified or content-length. A path
// that runs through a regular file is 404, and a NUL inside the path is 500.
TEST_F(FileHandlerTest, ErrorAnswers) {
  struct Case {
    std::string path;
    int status;
    const char* body;
  } cases[] = {
      {"/missing.html", 404, "404 page not found\n"},
      {"/missing/deeper", 404, "404 page not found\n"},
      {"/hello.html/x", 404, "404 page not found\n"},  // through a regular file
      {std::string("/a\0b", 4), 500, "500 Internal Server Error\n"},
  };
  for (const auto& c : cases) {
    const Answer a = get(c.path);
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(a.body, c.body) << c.path;
    EXPECT_EQ(a.field("content-type"), "text/plain; charset=utf-8") << c.path;
    EXPECT_EQ(a.field("x-content-type-options"), "nosniff") << c.path;
    EXPECT_FALSE(a.has("last-modified")) << c.path;
    EXPECT_FALSE(a.has("content-length")) << c.path;
  }
}

TEST(FileHandlerRoot, MissingRootAnswers404) {
  FileHandler h("/nonexistent-root-for-tests/deeper");
  for (const char* p : {"/", "/a.html", "/dir/"}) EXPECT_EQ(serve(h, {"GET", p}).status, 404) << p;
}

// Opening "/" on a root that is a file answers 500 with its own message, while a name beneath it
// is 404.
TEST(FileHandlerRoot, RootThatIsAFile) {
  TempDir d;
  const std::string file = d.file("site.html", "<p>x</p>");
  FileHandler h(file);
  const Answer a = serve(h, {"GET", "/"});
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "http: attempting to traverse a non-directory\n");
  EXPECT_EQ(serve(h, {"GET", "/x"}).status, 404);
}

TEST(FileHandlerRoot, RelativeRootResolvesAgainstTheWorkingDirectory) {
  TempDir d;
  d.file("r.html", "relative");
  const auto rel = std::filesystem::relative(d.path(), std::filesystem::current_path()).string();
  // Guards that the root really is relative, or the test would prove nothing.
  ASSERT_NE(rel.front(), '/');
  FileHandler h(rel);
  EXPECT_EQ(serve(h, {"GET", "/r.html"}).body, "relative");
}

// Neither FIFO has a writer. The extensionless one must be read to sniff its type and then
// rewound, which a pipe refuses, giving 500. The .html one needs no sniffing and is served empty.
TEST(FileHandlerRoot, AFifoNeitherHangsNorServesGarbage) {
  TempDir d;
  ASSERT_EQ(::mkfifo((d.path() + "/pipe").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((d.path() + "/pipe.html").c_str(), 0644), 0);
  FileHandler h(d.path());
  const Answer sniffed = serve(h, {"GET", "/pipe"});
  EXPECT_EQ(sniffed.status, 500);
  EXPECT_EQ(sniffed.body, "seeker can't seek\n");
  const Answer typed = serve(h, {"GET", "/pipe.html"});
  EXPECT_EQ(typed.status, 200);
  EXPECT_EQ(typed.field("content-length"), "0");
}

// open() refuses a socket with ENXIO; a client asking for one, or for a
// name beneath one, finds nothing there.
TEST(FileHandlerRoot, ASocketIsNotFound) {
  TempDir d;
  const std::string sock = d.path() + "/sock";
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // sun_path has a fixed size and must hold the path with its NUL, so a long scratch path stops
  // the test here.
  ASSERT_LT(sock.size(), sizeof addr.sun_path) << sock;
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  const net::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(fd.get(), 0);
  // bind creates the socket file at sock; UniqueFd closes the socket at the end of the test.
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  FileHandler h(d.path());
  for (const char* p : {"/sock", "/sock/x"}) {
    const Answer a = serve(h, {"GET", p});
    EXPECT_EQ(a.status, 404) << p;
    EXPECT_EQ(a.body, "404 page not found\n") << p;
  }
}

// A root that holds a NUL byte (a JSON string may carry one) names no
// directory that can be opened. Read only up to the NUL, it would publish the
// directory named by what comes before it; instead every request that opens
// something fails, and nothing from any directory is served.
TEST(FileHandlerRoot, ARootHoldingANulPublishesNothing) {
  TempDir d;
  d.file("site/index.html", "<p>site index</p>");
  d.file("site/parent.html", "parent file");
  d.file("site/sub/page.html", "sub page");
  d.file("site/sub/x", "x in sub");
  const std::string site = d.path() + "/site";
  const std::string nul(1, '\0');
  // Each root is built by appending a NUL and more text to a real path.
  struct Case {
    std::string root;
    int status;  // of every request that opens something
    const char* text;
  } cases[] = {
      {site + nul + "/sub", 500, "500 Internal Server Error\n"},   // read up to the NUL: site
      {site + "/sub" + nul + "x", 500, "500 Internal Server Error\n"},  // read up to the NUL: site/sub
      {site + "/sub" + nul, 500, "500 Internal Server Error\n"},
      {site + "/parent.html" + nul + "/x", 500, "500 Internal Server Error\n"},
      // A regular file on the way, before the NUL: the path runs through it.
      {site + "/parent.html/x" + nul + "y", 404, "404 page not found\n"},
  };
  // Every one of these requests opens something, so each must give the case's status and body.
  const char* const paths[] = {"/", "/parent.html", "/sub/", "/sub", "/page.html", "/x", "/sub/page.html",
                               "/missing.html"};
  for (const Case& c : cases) {
    FileHandler h(c.root);
    for (const char* p : paths) {
      const Answer a = serve(h, {"GET", p});
      // The failure message names the root by its part after site, and the path.
      EXPECT_EQ(a.status, c.status) << c.root.substr(site.size()) << " " << p;
      EXPECT_EQ(a.body, c.text) << c.root.substr(site.size()) << " " << p;
      EXPECT_EQ(a.field("content-type"), "text/plain; charset=utf-8") << c.root.substr(site.size()) << " " << p;
      EXPECT_FALSE(a.has("last-modified")) << c.root.substr(site.size()) << " " << p;
    }
    // Nothing is opened for an index page's own name: its redirect stands.
    const Answer index = serve(h, {"GET", "/index.html"});
    EXPECT_EQ(index.status, 301);
    EXPECT_EQ(index.field("location"), "./");
  }
}

// The text carries no trailing newline, while the error bodies seen above end with one.
TEST(OpenErrors, MapToAnswers) {
  struct Case {
    int error;
    int status;
    const char* text;
  } cases[] = {
      {ENOENT, 404, "404 page not found"}, {EACCES, 403, "403 Forbidden"},
      {EPERM, 403, "403 Forbidden"},      {ELOOP, 500, "500 Internal Server Error"},
      {EIO, 500, "500 Internal Server Error"}, {kUnsafeName, 500, "500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answerForOpenError(c.error).status, c.status) << c.error;
    EXPECT_EQ(answerForOpenError(c.error).text, c.text) << c.error;
  }
}

// The handler's answers to GET requests for paths, as a process of an
// ordinary user gets them. Root opens any file whatever its mode, so as root
// the requests are made in a child process that first gives up root, its
// groups included, for nobody. Empty, with the reason in why, where that
// cannot be done.
std::optional<std::vector<Answer>> getAsOrdinaryUser(http::Handler& h, const std::vector<std::string>& paths,
                                                     std::string& why) {
  std::vector<Answer> answers;
  // Not root: the file modes already apply to this process, so the requests are served in place.
  if (::geteuid() != 0) {
    for (const auto& p : paths) answers.push_back(serve(h, Call{"GET", p}));
    return answers;
  }
  const passwd* nobody = ::getpwnam("nobody");
  // Without a "nobody" entry, a fixed id is used for both user and group.
  const uid_t uid = nobody ? nobody->pw_uid : 65534;
  const gid_t gid = nobody ? nobody->pw_gid : 65534;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    why = std::string("pipe: ") + std::strerror(errno);
    return std::nullopt;
  }
  // The child gets a copy of the handler, so its requests use the same root.
  const pid_t child = ::fork();
  if (child < 0) {
    why = std::string("fork: ") + std::strerror(errno);
    return std::nullopt;
  }
  if (child == 0) {
    // Each answer as "STATUS LENGTH\n" and the body; a first "!" line says
    // why the child could not give up root.
    std::string report;
    // Groups and gid are given up before the uid, because once the uid is no longer root the
    // process may not change them.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
      report = std::string("!cannot give up root: ") + std::strerror(errno) + "\n";
    else if (::geteuid() == 0)
      report = "!still root after giving it up\n";
    else
      for (const auto& p : paths) {
        const Answer a = serve(h, Call{"GET", p});
        report += std::to_string(a.status) + " " + std::to_string(a.body.size()) + "\n" + a.body;
      }
    // Writes can be partial, so the loop resumes at the offset. A failed write exits with 1, which
    // the parent's wait check reports.
    for (size_t at = 0; at < report.size();) {
      const ssize_t n = ::write(out[1], report.data() + at, report.size() - at);
      if (n <= 0) ::_exit(1);
      at += static_cast<size_t>(n);
    }
    ::_exit(0);  // nothing of the parent's, its scratch directories above all, is torn down here
  }
  ::close(out[1]);
  std::string report;
  char buf[4096];
  // Reads to end of file, retrying reads cut short by a signal.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    report.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A leading "!" means the child could not give up root; the reason runs to the first newline.
  if (report.rfind("!", 0) == 0) {
    why = report.substr(1, report.find('\n') - 1);
    return std::nullopt;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child's wait status " << status;
  // Each record is "STATUS LENGTH\n" followed by exactly LENGTH bytes, so bodies may hold
  // newlines. Parsing stops at the first malformed header.
  for (size_t at = 0; at < report.size();) {
    const size_t nl = report.find('\n', at);
    if (nl == std::string::npos) break;
    Answer a;
    size_t length = 0;
    if (std::sscanf(report.substr(at, nl - at).c_str(), "%d %zu", &a.status, &length) != 2) break;
    a.body = report.substr(nl + 1, length);
    answers.push_back(a);
    at = nl + 1 + length;
  }
  // A short count means the report was cut off.
  EXPECT_EQ(answers.size(), paths.size()) << report;
  return answers;
}

// A file with mode 0 in a directory everyone can read and search.
TEST_F(FileHandlerTest, UnreadableFileIsForbidden) {
  root.file("locked.html", "secret");
  ASSERT_EQ(::chmod((root.path() + "/locked.html").c_str(), 0), 0);
  // Open to everyone, so that the file's own mode is all that stands in the way.
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  std::string why;
  const auto answers = getAsOrdinaryUser(handler, {"/hello.html", "/locked.html"}, why);
  // Where no ordinary user can be had, the test is skipped rather than failed.
  if (!answers) GTEST_SKIP() << "no ordinary user to check permissions as: " << why;
  ASSERT_EQ(answers->size(), 2u);
  // A readable file beside it is served: the root itself is open to the user.
  EXPECT_EQ((*answers)[0].status, 200) << (*answers)[0].body;
  const Answer& a = (*answers)[1];
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, "403 Forbidden\n");
}

// A link to itself fails to open with ELOOP, which maps to 500.
TEST_F(FileHandlerTest, LinkLoopIsAServerError) {
  root.link("loop", "loop");
  EXPECT_EQ(get("/loop").status, 500);
}

TEST_F(FileHandlerTest, IndexPages) {
  const Answer a = get("/dir/");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "<p>index</p>\n");
  EXPECT_EQ(a.field("content-type"), "text/html; charset=utf-8");
  EXPECT_TRUE(a.has("last-modified"));

  root.file("index.html", "<p>top</p>");
  EXPECT_EQ(get("/").body, "<p>top</p>");
  // An empty path serves the root's index too.
  EXPECT_EQ(get("").body, "<p>top</p>");

  // An index.html that is a directory is listed as itself.
  const Answer inner = get("/idxdir/");
  EXPECT_EQ(inner.status, 200);
  EXPECT_EQ(inner.field("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(inner.body.find("<a href=\"inner.html\">inner.html</a>"), std::string::npos) << inner.body;
}

// All cases request old.html, which is dated kOld. Every answer other than 200 has an empty body
// and no content-type, content-length or accept-ranges, but keeps Last-Modified. If-None-Match "*"
// gives 412 for DELETE.
TEST_F(FileHandlerTest, Preconditions) {
  const std::string earlier = "Sun, 06 Nov 1994 08:49:36 GMT";
  const std::string later = "Sun, 06 Nov 1994 08:49:38 GMT";
  struct Case {
    const char* what;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"modified-since equal", "GET", {{"If-Modified-Since", kOldText}}, 304},
      {"modified-since later", "GET", {{"If-Modified-Since", later}}, 304},
      {"modified-since earlier", "GET", {{"If-Modified-Since", earlier}}, 200},
      {"modified-since on POST", "POST", {{"If-Modified-Since", later}}, 200},
      {"none-match star", "GET", {{"If-None-Match", "*"}}, 304},
      {"none-match star HEAD", "HEAD", {{"If-None-Match", "*"}}, 304},
      {"none-match star DELETE", "DELETE", {{"If-None-Match", "*"}}, 412},
      {"none-match tag", "GET", {{"If-None-Match", "\"x\""}, {"If-Modified-Since", later}}, 200},
      {"match tag", "GET", {{"If-Match", "\"x\""}}, 412},
      {"match star", "GET", {{"If-Match", "*"}}, 200},
      {"unmodified-since earlier", "GET", {{"If-Unmodified-Since", earlier}}, 412},
      {"unmodified-since equal", "GET", {{"If-Unmodified-Since", kOldText}}, 200},
  };
  for (const auto& c : cases) {
    const Answer a = serve(handler, Call{c.method, "/old.html", c.headers});
    EXPECT_EQ(a.status, c.status) << c.what;
    if (c.status == 200) continue;
    EXPECT_EQ(a.body, "") << c.what;
    EXPECT_FALSE(a.has("content-type")) << c.what;
    EXPECT_FALSE(a.has("content-length")) << c.what;
    EXPECT_FALSE(a.has("accept-ranges")) << c.what;
    EXPECT_EQ(a.field("last-modified"), kOldText) << c.what;
  }
}

// A file dated at the epoch has no known time, so neither date condition applies.
TEST_F(FileHandlerTest, EpochTimeIgnoresDateConditions) {
  EXPECT_EQ(get("/epoch.html", {{"If-Modified-Since", kOldText}}).status, 200);
  EXPECT_EQ(get("/epoch.html", {{"If-Unmodified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}).status, 200);
}

// For directories, a 304 carries no Last-Modified, unlike files. Only If-Modified-Since on GET is
// looked at.
TEST_F(FileHandlerTest, DirectoryModifiedSince) {
  root.setMtime("nodir", kOld);
  const Answer same = get("/nodir/", {{"If-Modified-Since", kOldText}});
  EXPECT_EQ(same.status, 304);
  EXPECT_FALSE(same.has("last-modified"));
  EXPECT_FALSE(same.has("content-type"));
  EXPECT_EQ(same.body, "");

  const Answer newer = get("/nodir/", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:36 GMT"}});
  EXPECT_EQ(newer.status, 200);
  EXPECT_EQ(newer.field("last-modified"), kOldText);
  // Directories only look at If-Modified-Since.
  EXPECT_EQ(get("/nodir/", {{"If-None-Match", "*"}}).status, 200);
  EXPECT_EQ(serve(handler, {"POST", "/nodir/", {{"If-Modified-Since", kOldText}}}).status, 200);
}

// HEAD gets the status and every field of GET, and no body.
TEST_F(FileHandlerTest, HeadIsGetWithoutBody) {
  root.file("ten.html", "0123456789");
  // Covers a plain file, a sniffed file, a single range, two ranges, a listing, a 304 and a
  // redirect.
  const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> cases = {
      {"/hello.html", {}},
      {"/plain", {}},
      {"/ten.html", {{"Range", "bytes=2-4"}}},
      {"/ten.html", {{"Range", "bytes=0-1,4-5"}}},
      {"/nodir/", {}},
      {"/old.html", {{"If-Modified-Since", kOldText}}},
      {"/dir", {}},
  };
  for (const auto& [path, headers] : cases) {
    const Answer g = serve(handler, {"GET", path, headers});
    const Answer h = serve(handler, {"HEAD", path, headers});
    EXPECT_EQ(h.status, g.status) << path;
    EXPECT_EQ(h.body, "") << path;
    auto gf = g.fields, hf = h.fields;
    // Two multipart answers may use different boundaries, so only the content-type's prefix is
    // checked, and the field is dropped before the rest are compared.
    if (g.field("content-type").starts_with("multipart/")) {
      EXPECT_TRUE(h.field("content-type").starts_with("multipart/byteranges; boundary="));
      gf.erase("content-type");
      hf.erase("content-type");
    }
    EXPECT_EQ(hf, gf) << path;
  }
}

// One handler, many threads: each request's scratch space is its own.
TEST_F(FileHandlerTest, ConcurrentRequestsDoNotMix) {
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"/hello.html", "<p>hello</p>\n"}, {"/dir/", "<p>index</p>\n"}, {"/out.html", "outside the root\n"},
      {"/missing", "404 page not found\n"}, {"/nodir/", ""}};
  // Built once beforehand; an empty expected body stands for this listing.
  const std::string listing = get("/nodir/").body;
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Starting at t spreads the threads over different paths at the same moment.
        const auto& [path, body] = expected[static_cast<size_t>(i + t) % expected.size()];
        const Answer a = serve(handler, Call{"GET", path});
        if (a.body != (body.empty() ? listing : body)) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace fileserver
