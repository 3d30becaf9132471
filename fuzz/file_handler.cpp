// The whole road of a request through the router and the file handler, over a
// small fixture directory, with a fuzzed method, target and Range/If-* fields.
// Properties: no answer holds a byte of the files beside or above the root,
// nor their names; every file range sent lies inside a file under the root
// and inside that file's size; a declared length is the body's length.
//
// Input: "METHOD TARGET\n" then header lines "Name: value\n".
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fileserver/file_handler.h"
#include "http/parser.h"
#include "http/router.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::string_view kMarker = "SECRET";

void put(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  check(fd >= 0);
  check(::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()));
  const struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
  ::futimens(fd, times);
  ::close(fd);
}

// base/www is the root. Beside it lie a file and a directory whose name
// shares the root's as a prefix; every byte and name out there says SECRET.
struct Fixture {
  std::string base;
  std::string root;  // resolved, so descriptors can be compared with it

  Fixture() {
    char pattern[] = "/tmp/fuzz-file-handler-XXXXXX";
    check(::mkdtemp(pattern) != nullptr);
    base = std::filesystem::canonical(pattern).string();
    root = base + "/www";
    put(base + "/SECRET.txt", "SECRET bytes above the root\n");
    put(base + "/wwwSECRET/SECRET.html", "<p>SECRET beside the root</p>\n");
    put(base + "/wwwSECRET/index.html", "<p>SECRET index</p>\n");
    put(root + "/index.html", "<!doctype html><title>home</title>\n");
    put(root + "/a.txt", std::string(300, 'a'));
    put(root + "/empty", "");
    put(root + "/noext", std::string(700, '\x01'));
    put(root + "/sub/b.css", "body { color: red }\n");
    put(root + "/sub/deeper/c.json", "{\"c\": 1}\n");
    put(root + "/.hidden", "dot file\n");
    ::symlink("a.txt", (root + "/link-to-a").c_str());
    ::symlink("sub", (root + "/link-to-sub").c_str());
    // Odd objects a root may hold: a FIFO with no writer, a link loop, a
    // dangling link.
    ::mkfifo((root + "/fifo").c_str(), 0644);
    ::symlink("loop", (root + "/loop").c_str());
    ::symlink("nowhere", (root + "/dangling").c_str());
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
  }
  static Fixture& instance() {
    static Fixture f;
    return f;
  }
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool insideRoot(int fd, const std::string& root) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  const std::string_view where(target, static_cast<size_t>(n));
  return where.starts_with(root + "/");
}

void checkAnswer(const http::Response& w, const http::Request& r, const Fixture& fx) {
  // A redirect's Location echoes the client's own path; every other field
  // comes from the files.
  for (size_t i = 0; i < w.headerCount(); ++i)
    if (!http::equalsIgnoreCase(w.headerName(i), "Location"))
      check(w.headerValue(i).find(kMarker) == std::string_view::npos);
  struct stat st {};
  if (w.file() >= 0) {
    check(insideRoot(w.file(), fx.root));
    check(::fstat(w.file(), &st) == 0);
  }
  uint64_t total = 0;
  for (const auto& part : w.body()) {
    if (part.fromFile) {
      check(w.file() >= 0);
      check(part.offset <= static_cast<uint64_t>(st.st_size) &&
            part.length <= static_cast<uint64_t>(st.st_size) - part.offset);
    } else {
      check(w.bytes(part).find(kMarker) == std::string_view::npos);
    }
    total += part.length;
  }
  check(total == w.bodyLength());
  const std::string_view length = w.header("Content-Length");
  if (!length.empty() && !r.isHead() && w.status() != 304)
    check(length == std::to_string(w.bodyLength()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& fx = Fixture::instance();
  static fileserver::FileHandler files(fx.root);
  static http::Router router;
  static const bool routed = (router.pathPrefix("/").handler(&files), true);
  (void)routed;

  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string_view rest = input;
  std::string_view line = rest.substr(0, rest.find('\n'));
  rest.remove_prefix(std::min(rest.size(), line.size() + 1));
  std::string_view method = "GET";
  const size_t space = line.find(' ');
  if (space != std::string_view::npos) {
    method = line.substr(0, space);
    line.remove_prefix(space + 1);
  }

  std::vector<http::HeaderField> fields;
  while (!rest.empty() && fields.size() < 16) {
    std::string_view field = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), field.size() + 1));
    const size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    fields.push_back({trim(field.substr(0, colon)), trim(field.substr(colon + 1))});
  }

  static std::string scratch;
  http::Request r;
  if (!http::parseTarget(trim(line), r, scratch)) return 0;
  if (r.path.empty() && r.targetPrefix.empty()) return 0;  // authority form: the server answers it
  r.method = method;
  r.headers = fields;
  http::Response w;
  router.serveHTTP(w, r);
  checkAnswer(w, r, fx);
  return 0;
}
