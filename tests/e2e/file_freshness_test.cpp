// Files changed between two requests on one keep-alive connection. The server
// may keep a file open between requests; whatever it keeps, the next answer
// shows the directory as it is now: the file's new content, length, type,
// permission or absence.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "harness.h"

namespace {

using e2e::Process;
using e2e::SpawnOptions;
using e2e::TempDir;
using namespace std::chrono_literals;

struct Change {
  std::string what;
  std::string path;     // asked for before and after
  std::string file;     // under the root: made at the start with `before` (empty: none)
  std::string before;
  std::function<void(const std::string& root)> change;
  std::string status;  // after the change
  std::string body;    // after the change, unless empty
  std::string type;    // Content-Type after the change, unless empty
};

void writeAt(const std::string& path, const std::string& content, int flags) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
}

void replaceByRename(const std::string& path, const std::string& content) {
  writeAt(path + ".new", content, O_CREAT | O_TRUNC);
  ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
}

std::vector<Change> changes() {
  const std::string ok = "HTTP/1.1 200 OK";
  return {
      {"written in place, same length", "/same.txt", "same.txt", "aaaa\n",
       [](const std::string& root) { writeAt(root + "/same.txt", "bbbb\n", 0); }, ok, "bbbb\n", ""},
      {"appended to", "/grow.txt", "grow.txt", "short\n",
       [](const std::string& root) { writeAt(root + "/grow.txt", "and longer\n", O_APPEND); }, ok,
       "short\nand longer\n", ""},
      {"truncated", "/shrink.txt", "shrink.txt", "a longer text\n",
       [](const std::string& root) { ASSERT_EQ(::truncate((root + "/shrink.txt").c_str(), 3), 0); }, ok, "a l",
       ""},
      {"replaced by rename", "/renamed.txt", "renamed.txt", "old\n",
       [](const std::string& root) { replaceByRename(root + "/renamed.txt", "new\n"); }, ok, "new\n", ""},
      {"replaced by rename with a twin of the same length and times", "/twin.txt", "twin.txt", "one\n",
       [](const std::string& root) {
         const std::string path = root + "/twin.txt";
         struct stat old {};
         ASSERT_EQ(::stat(path.c_str(), &old), 0);
         writeAt(path + ".new", "two\n", O_CREAT | O_TRUNC);
         const timespec times[2] = {old.st_atim, old.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, (path + ".new").c_str(), times, 0), 0);
         ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
       },
       ok, "two\n", ""},
      {"deleted", "/gone.txt", "gone.txt", "here\n",
       [](const std::string& root) { ASSERT_EQ(::unlink((root + "/gone.txt").c_str()), 0); },
       "HTTP/1.1 404 Not Found", "404 page not found\n", ""},
      {"made unreadable", "/locked.txt", "locked.txt", "open\n",
       [](const std::string& root) { ASSERT_EQ(::chmod((root + "/locked.txt").c_str(), 0), 0); },
       "HTTP/1.1 403 Forbidden", "403 Forbidden\n", ""},
      {"given content of another type", "/notes", "notes", "plain words\n",
       [](const std::string& root) { replaceByRename(root + "/notes", "<html><body>hi</body></html>\n"); }, ok,
       "<html><body>hi</body></html>\n", "text/html; charset=utf-8"},
      {"rewritten in place with content of another type", "/memo", "memo", "plain words!!!!\n",
       [](const std::string& root) { writeAt(root + "/memo", "<html>hi</html>\n", 0); }, ok, "<html>hi</html>\n",
       "text/html; charset=utf-8"},
      {"replaced by a directory", "/became", "became", "a file\n",
       [](const std::string& root) {
         ASSERT_EQ(::unlink((root + "/became").c_str()), 0);
         ASSERT_EQ(::mkdir((root + "/became").c_str(), 0755), 0);
       },
       "HTTP/1.1 301 Moved Permanently", "", ""},
      {"its directory gaining an index.html", "/plain/", "plain/entry.txt", "entry\n",
       [](const std::string& root) { writeAt(root + "/plain/index.html", "home\n", O_CREAT | O_TRUNC); }, ok,
       "home\n", "text/html; charset=utf-8"},
      {"its directory losing its index.html", "/indexed/", "indexed/index.html", "index\n",
       [](const std::string& root) { ASSERT_EQ(::unlink((root + "/indexed/index.html").c_str()), 0); }, ok,
       "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n</pre>\n",
       "text/html; charset=utf-8"},
  };
}

// Whether the process holds a descriptor open on path.
bool holdsOpen(pid_t pid, const std::string& path) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (const dirent* e = ::readdir(d)) {
    char target[4096];
    const ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) found = true;
  }
  ::closedir(d);
  return found;
}

TEST(FileFreshness, TheNextRequestSeesEveryChange) {
  TempDir site;
  TempDir dir;
  const std::vector<Change> cases = changes();
  for (const Change& c : cases) site.write(c.file, c.before);
  // An ordinary user, so that a file made unreadable is; every path open to it.
  SpawnOptions options;
  if (::geteuid() == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    options.runAsUid = nobody ? nobody->pw_uid : 65534;
    options.runAsGid = nobody ? nobody->pw_gid : 65534;
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(site.path()))
    ::chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
  ::chmod(site.path().c_str(), 0755);
  ::chmod(dir.path().c_str(), 0755);
  if (options.runAsUid != 0) {
    // The build may lie where that user may not go (a clone under /root).
    options.binary = dir.path() + "/portfolio";
    std::filesystem::copy_file(PORTFOLIO_BINARY, options.binary);
    ::chmod(options.binary.c_str(), 0755);
  }
  // A file changed a moment ago is opened afresh for every request, since a
  // change in the same tick of the file system's clock may leave its status
  // as it was; these are kept only once their last change lies further back.
  std::this_thread::sleep_for(2100ms);

  const int web = e2e::freePort();
  options.args = {"--config", dir.write("portfolio.json", R"({"webpage_dir": ")" + site.path() +
                                                              R"(", "webpage_port": ")" + std::to_string(web) +
                                                              R"(", "router_port": ""})")};
  Process server(options);
  ASSERT_GE(server.waitLines(2).size(), 2u) << server.stderrText();
  // The start line comes whether or not the listener is ready yet.
  bool listening = false;
  for (int i = 0; i < 400 && !listening; ++i) {
    listening = e2e::exchange(web, "", 50ms) != "<connect failed>";
    if (!listening) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(listening) << server.stderrText();

  for (const Change& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = e2e::connectLoopback(web);
    ASSERT_GE(fd, 0);
    const std::string request = "GET " + c.path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string first = e2e::askOn(fd, request);
    ASSERT_EQ(e2e::statusLine(first), "HTTP/1.1 200 OK") << first;
    ASSERT_EQ(e2e::statusLine(e2e::askOn(fd, request)), "HTTP/1.1 200 OK");
    // The server keeps what it answered from, so the change below meets a
    // file held open.
    if (c.path.back() != '/' || c.file.ends_with("/index.html")) {
      EXPECT_TRUE(holdsOpen(server.pid(), site.path() + "/" + c.file)) << c.file;
    }

    c.change(site.path());
    const std::string after = e2e::askOn(fd, request);
    EXPECT_EQ(e2e::statusLine(after), c.status) << after;
    if (!c.body.empty()) {
      EXPECT_EQ(e2e::bodyOf(after), c.body);
      EXPECT_EQ(e2e::headerOf(after, "Content-Length"), std::to_string(c.body.size()));
    }
    if (!c.type.empty()) {
      EXPECT_EQ(e2e::headerOf(after, "Content-Type"), c.type);
    }
    ::close(fd);
  }
}

}  // namespace
