/*
 * Reads a file into a string through POSIX open and read, retrying calls interrupted by a signal,
 * and turns errors into a Status carrying strerror text. The size limit is checked before each
 * chunk is appended, and out is replaced only when the whole read succeeds.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cfg/registry.h"

namespace cfg {
namespace {

Status errnoFailure(const char* what, const std::string& path, int err) {
  return Status::failure(std::string(what) + " " + path + ": " + std::strerror(err));
}

}  // namespace

Status readFile(const std::string& path, size_t limit, std::string& out) {
  // The system would read the path only up to a NUL, and open another file.
  if (path.find('\0') != std::string::npos) return errnoFailure("open", path, EINVAL);
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errnoFailure("open", path, errno);
  std::string content;
  char buf[65536];
  Status status;
  for (;;) {
    // A short read is not the end of the file; only a zero return ends the loop.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      status = errnoFailure("read", path, errno);
      break;
    }
    if (n == 0) break;
    // Checked before appending, so content never exceeds limit; a file of exactly limit bytes
    // passes, since the next read returns 0.
    if (content.size() + static_cast<size_t>(n) > limit) {
      status = Status::failure("read " + path + ": file too large");
      break;
    }
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (status.ok()) out = std::move(content);
  return status;
}

}  // namespace cfg
