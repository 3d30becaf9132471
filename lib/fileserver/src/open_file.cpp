#include "fileserver/open_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "http/path.h"

namespace fileserver {
namespace {

bool isUnsafe(std::string_view rel) {
  if (rel.find('\0') != std::string_view::npos) return true;
  if (rel == ".") return false;  // the root itself
  size_t start = 0;
  while (true) {
    const size_t end = rel.find('/', start);
    const std::string_view elem = rel.substr(start, end - start);
    if (elem.empty() || elem == "." || elem == "..") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

// Some failures mean "does not exist": ENOTDIR when the path runs through
// something that is not a directory, ENXIO and the like when the name is a
// socket or device, which is no file to serve. A regular file or directory
// keeps its failure (EMFILE stays a server error). path must be
// NUL-terminated.
int recheck(std::string& path, int error) {
  struct stat st;
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] != '/') continue;
    path[i] = '\0';
    const int rc = ::stat(path.c_str(), &st);
    path[i] = '/';
    if (rc != 0) return error;
    if (!S_ISDIR(st.st_mode)) return ENOENT;
  }
  if (::stat(path.c_str(), &st) != 0) return error;
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return ENOENT;
  return error;
}

}  // namespace

OpenResult openUnderRoot(std::string_view root, std::string_view name) {
  OpenResult result;
  std::string_view rel = name.substr(name.empty() ? 0 : 1);
  if (rel.empty()) rel = ".";
  if (isUnsafe(rel)) {
    result.error = kUnsafeName;
    return result;
  }
  thread_local std::string joined;
  thread_local std::string cleaned;
  joined.assign(root.empty() ? std::string_view(".") : root);
  joined += '/';
  joined += rel;
  const std::string_view clean = http::cleanPath(joined, cleaned);
  if (clean.data() != joined.data()) joined.assign(clean);
  // O_NONBLOCK: a FIFO under the root must not hold the worker until a writer
  // appears; regular files and directories ignore the flag.
  const int fd = ::open(joined.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    result.fd.reset(fd);
    return result;
  }
  result.error = errno;
  if (result.error != ENOENT && result.error != EACCES && result.error != EPERM)
    result.error = recheck(joined, result.error);
  return result;
}

ErrorAnswer answerForOpenError(int error) {
  switch (error) {
    case ENOENT:
      return {404, "404 page not found"};
    case EACCES:
    case EPERM:
      return {403, "403 Forbidden"};
    default:
      return {500, "500 Internal Server Error"};
  }
}

}  // namespace fileserver
