#include "fileserver/open_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "http/path.h"
#include "http/scratch.h"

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
// keeps its failure (EMFILE stays a server error). The status of a leading
// part that holds a NUL cannot be read, like that of the path it is in: the
// failure stays.
int recheck(std::string& path, int error) {
  const size_t nul = path.find('\0');
  struct stat st;
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] != '/') continue;
    if (i > nul) return error;
    path[i] = '\0';
    const int rc = ::stat(path.c_str(), &st);
    path[i] = '/';
    if (rc != 0) return error;
    if (!S_ISDIR(st.st_mode)) return ENOENT;
  }
  if (nul != std::string::npos || ::stat(path.c_str(), &st) != 0) return error;
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return ENOENT;
  return error;
}

}  // namespace

void OpenScratch::trim(http::ScratchBudget& budget) {
  budget.keep(path);
  budget.keep(cleaned);
}

OpenResult openUnderRoot(std::string_view root, std::string_view name, OpenScratch& scratch) {
  std::string& path = scratch.path;
  OpenResult result;
  std::string_view rel = name.substr(name.empty() ? 0 : 1);
  if (rel.empty()) rel = ".";
  if (isUnsafe(rel)) {
    result.error = kUnsafeName;
    return result;
  }
  path.assign(root.empty() ? std::string_view(".") : root);
  path += '/';
  path += rel;
  // A root written with "." or ".." elements, or with a final "/".
  const std::string_view clean = http::cleanPath(path, scratch.cleaned);
  if (clean.data() != path.data()) path.assign(clean);
  // A NUL can only have come with the root (the name was checked), and no
  // path that holds one can be opened. Handed to the system, the path would
  // end at it and name another directory: a root "/srv/site\0/sub" would
  // publish "/srv/site".
  const bool holdsNul = path.find('\0') != std::string::npos;
  if (!holdsNul) {
    http::OpenedFile opened = http::openForReading(path.c_str());
    if (opened.error == 0) {
      result.file = std::move(opened.file);
      result.status = opened.status;
      return result;
    }
    result.error = opened.error;
  } else {
    result.error = EINVAL;
  }
  if (result.error != ENOENT && result.error != EACCES && result.error != EPERM)
    result.error = recheck(path, result.error);
  return result;
}

}  // namespace fileserver
