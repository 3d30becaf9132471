#pragma once
// Opening a cleaned request name under the root directory.
#include <sys/stat.h>

#include <string>
#include <string_view>

#include "http/file_ref.h"
#include "http/scratch.h"

namespace fileserver {

// A name refused before any system call (a NUL byte, an empty, "." or ".."
// element); never an errno value.
constexpr int kUnsafeName = -1;

// Working storage for the joined path, reused from request to request.
struct OpenScratch {
  std::string path;
  std::string cleaned;
  void trim(http::ScratchBudget& budget);
};

struct OpenResult {
  http::FileRef file;
  struct stat status {};  // of what was opened
  int error = 0;          // an errno value, or kUnsafeName
};

// Opens root + "/" + name for reading (symbolic links followed, anywhere)
// and reads the status of what it opened (see http::openForReading).
// name is a clean path beginning with "/"; an empty root means ".". A failure
// that is neither "does not exist" nor "permission denied" counts as "does not
// exist" when some leading part of the path is not a directory, or when the
// path itself is neither a directory nor a regular file (a socket, a device).
// A joined path that holds a NUL (which only the root can bring) is never
// handed to the system, which would read it only up to the NUL: it fails
// with EINVAL.
OpenResult openUnderRoot(std::string_view root, std::string_view name, OpenScratch& scratch);

}  // namespace fileserver
