#pragma once
// Files opened for reading on behalf of requests.
//
// On a worker loop, a regular file stays open after its request, and a later
// request for the same path uses the same descriptor again as long as the
// status of the path, read afresh for that request, still shows the same
// file (device, inode, size, times, mode and owner): a file written in place
// is read through it as it is now, while a file replaced, deleted, made
// unreadable or changed in any other way is opened afresh or fails as an open
// would. Elsewhere (a handler called outside the server) every call opens
// afresh.
#include <sys/stat.h>

#include <utility>

#include "net/unique_fd.h"

namespace http {

// A descriptor a worker loop keeps between requests (engine-internal).
struct KeptFile;

// One holder of an open file: a descriptor of its own, or a share of one a
// worker loop keeps. Move-only; lets go when it goes. A share is used only on
// the loop that made it.
class FileRef {
 public:
  FileRef() = default;
  FileRef(net::UniqueFd fd) : fd_(fd.release()) {}  // NOLINT: taking ownership is the natural conversion
  FileRef(int fd, KeptFile* kept) : fd_(fd), kept_(kept) {}  // a share taken by the loop
  FileRef(FileRef&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), kept_(std::exchange(other.kept_, nullptr)) {}
  FileRef& operator=(FileRef&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
      kept_ = std::exchange(other.kept_, nullptr);
    }
    return *this;
  }
  FileRef(const FileRef&) = delete;
  FileRef& operator=(const FileRef&) = delete;
  ~FileRef() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (kept_) letGo(kept_);
    else if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    kept_ = nullptr;
  }
  // The descriptor as one of its own (a share is duplicated; -1 when that
  // fails), for a caller that closes it by other means.
  net::UniqueFd release();

 private:
  static void letGo(KeptFile* kept);  // engine-internal: the loop's record of it
  int fd_ = -1;
  KeptFile* kept_ = nullptr;
};

struct OpenedFile {
  FileRef file;
  struct stat status {};  // of what was opened
  int error = 0;          // the errno an open or a status read failed with
};

// Opens path read-only, close-on-exec and non-blocking (a FIFO must not hold
// the caller), and reads the status of what it opened; fails with the errno
// that opening or reading the status failed with. On a worker loop a regular
// file may come from the loop's kept files (see above).
OpenedFile openForReading(const char* path);

}  // namespace http
