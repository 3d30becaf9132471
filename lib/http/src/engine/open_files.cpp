#include "open_files.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "event_loop.h"

namespace http {
namespace {

OpenedFile openAfresh(const char* path) {
  OpenedFile opened;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    opened.error = errno;
    return opened;
  }
  opened.file = FileRef(net::UniqueFd(fd));
  if (::fstat(fd, &opened.status) != 0) {
    opened.error = errno;
    opened.file.reset();
  }
  return opened;
}

thread_local engine::OpenFiles* loopFiles = nullptr;

}  // namespace

void FileRef::letGo(KeptFile* kept) {
  if (--kept->users == 0 && kept->dropped) {
    ::close(kept->fd);
    delete kept;
  }
}

net::UniqueFd FileRef::release() {
  if (!kept_) return net::UniqueFd(std::exchange(fd_, -1));
  const int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  reset();
  return net::UniqueFd(copy);
}

OpenedFile openForReading(const char* path) {
  if (engine::OpenFiles* files = engine::OpenFiles::here()) return files->open(path);
  return openAfresh(path);
}

}  // namespace http

namespace http::engine {
namespace {

// Failures of a path's status that opening it would fail with as well: the
// path leads nowhere, or may not be searched.
bool openFailsAlike(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case EACCES:
    case ELOOP:
    case ENAMETOOLONG:
      return true;
    default:
      return false;
  }
}

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Whether a file's last change lies further back than `recent` from now, by
// the wall clock that stamps it.
bool changedBefore(const struct stat& status, std::chrono::nanoseconds recent) {
  timespec wall{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &wall);
  const auto at = [](const timespec& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec); };
  return at(wall) - at(status.st_ctim) > recent;
}

}  // namespace

OpenFiles::~OpenFiles() { dropAll(); }

OpenFiles* OpenFiles::here() { return loopFiles; }

void OpenFiles::attach(EventLoop& loop, size_t capacity) {
  loop_ = &loop;
  capacity_ = std::min(capacity, kMostKept);
  entries_.reserve(capacity_);
  loop.addTimers(idle_);
  loopFiles = this;
}

OpenedFile OpenFiles::open(const char* path) {
  if (capacity_ == 0) return openAfresh(path);
  const std::string_view name(path);
  const auto found = entries_.find(name);
  struct stat now;
  if (::stat(path, &now) != 0) {
    const int error = errno;
    if (found != entries_.end()) drop(*found->second);
    if (!openFailsAlike(error)) return openAfresh(path);
    OpenedFile failed;
    failed.error = error;
    return failed;
  }
  if (found != entries_.end()) {
    Entry& entry = *found->second;
    if (entry.trusted && sameFile(entry, now)) {
      ++entry.file->users;
      idle_.insert(entry, loop_->now() + kIdleTime);
      OpenedFile reused;
      reused.file = FileRef(entry.file->fd, entry.file);
      reused.status = now;
      return reused;
    }
    drop(entry);
  }
  OpenedFile opened = openAfresh(path);
  if (opened.error != 0 || !S_ISREG(opened.status.st_mode) || name.size() > kLongestPath) return opened;
  return keep(name, std::move(opened));
}

bool OpenFiles::sameFile(const Entry& entry, const struct stat& now) const {
  const struct stat& then = entry.status;
  return then.st_dev == now.st_dev && then.st_ino == now.st_ino && then.st_size == now.st_size &&
         then.st_mode == now.st_mode && then.st_uid == now.st_uid && then.st_gid == now.st_gid &&
         sameTime(then.st_mtim, now.st_mtim) && sameTime(then.st_ctim, now.st_ctim);
}

OpenedFile OpenFiles::keep(std::string_view path, OpenedFile opened) {
  if (entries_.size() >= capacity_) drop(static_cast<Entry&>(*idle_.front()));  // the least recently used
  std::unique_ptr<Entry> made;
  KeptFile* file = nullptr;
  try {
    made = std::make_unique<Entry>();
    made->path.assign(path);
    file = new KeptFile;
    entries_.emplace(std::string_view(made->path), nullptr);
  } catch (const std::bad_alloc&) {
    delete file;
    return opened;  // answered all the same, from a descriptor of its own
  }
  Entry& entry = *made;
  entries_[std::string_view(entry.path)] = std::move(made);
  entry.owner = this;
  entry.status = opened.status;
  entry.trusted = changedBefore(opened.status, kRecentChange);
  file->fd = opened.file.release().release();
  file->users = 1;
  entry.file = file;
  idle_.insert(entry, loop_->now() + kIdleTime);
  setKept(entries_.size());
  opened.file = FileRef(file->fd, file);
  return opened;
}

void OpenFiles::drop(Entry& entry) {
  disarm(entry);
  KeptFile* file = entry.file;
  file->dropped = true;
  if (file->users == 0) {
    ::close(file->fd);
    delete file;
  }
  entries_.erase(entries_.find(std::string_view(entry.path)));
  setKept(entries_.size());
}

size_t OpenFiles::dropAll() {
  const size_t count = entries_.size();
  while (!entries_.empty()) drop(*entries_.begin()->second);
  return count;
}

void OpenFiles::idleFor(TimerNode& node) {
  auto& entry = static_cast<Entry&>(node);
  entry.owner->drop(entry);
}

}  // namespace http::engine
