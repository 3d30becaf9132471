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

void OpenFiles::attach(EventLoop& loop, size_t capacity, const uint64_t& receives) {
  loop_ = &loop;
  receives_ = &receives;
  capacity_ = std::min(capacity, kMostKept);
  entries_.reserve(capacity_);
  loop.addTimers(idle_);
  loopFiles = this;
}

OpenedFile OpenFiles::open(const char* path) {
  const std::string_view name(path);
  if (capacity_ == 0 || name.size() > kLongestPath) return openAfresh(path);
  const auto found = entries_.find(name);
  Entry* entry = found != entries_.end() ? found->second.get() : nullptr;
  // Read after the request came in: it holds for the request.
  if (entry && entry->checkedAt >= receivedBy_) {
    if (entry->file && entry->trusted) {
      used(*entry);
      return share(*entry);
    }
    if (entry->error != 0) {
      used(*entry);
      OpenedFile failed;
      failed.error = entry->error;
      return failed;
    }
  }
  const uint64_t now = *receives_;
  // A path last seen as a directory (or anything else but a regular file) is
  // opened straight away, as every request did before: only the open tells
  // whether it may be read.
  const bool notAFile = entry && !entry->file && entry->error == 0;
  if (!notAFile) {
    struct stat status;
    if (::stat(path, &status) != 0) return failedStatus(entry, name, errno, now, path);
    if (entry && entry->file && entry->trusted && sameFile(entry->status, status)) {
      entry->status = status;
      entry->checkedAt = now;
      used(*entry);
      return share(*entry);
    }
  }
  if (entry) letGoOfFile(*entry);
  OpenedFile opened = openAfresh(path);
  if (opened.error != 0) {
    if (entry) drop(*entry);
    return opened;
  }
  try {
    if (!entry) entry = claim(name);
    if (S_ISREG(opened.status.st_mode)) entry->file = new KeptFile;
  } catch (const std::bad_alloc&) {
    if (entry) drop(*entry);
    return opened;  // answered all the same, from a descriptor of its own
  }
  entry->error = 0;
  entry->checkedAt = now;
  used(*entry);
  if (!entry->file) return opened;
  entry->file->fd = opened.file.release().release();
  entry->status = opened.status;
  entry->trusted = changedBefore(opened.status, kRecentChange);
  kept_.store(kept_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  return share(*entry);
}

// The path's status could not be read: as an open would fail, unless it is a
// failure an open might not share, which the open itself then tells.
OpenedFile OpenFiles::failedStatus(Entry* entry, std::string_view name, int error, uint64_t now, const char* path) {
  if (!openFailsAlike(error)) {
    if (entry) drop(*entry);
    return openAfresh(path);
  }
  try {
    if (!entry) entry = claim(name);
  } catch (const std::bad_alloc&) {
    entry = nullptr;  // answered all the same, and not remembered
  }
  if (entry) {
    letGoOfFile(*entry);  // deleted, say: its space is given back now
    entry->error = error;
    entry->checkedAt = now;
    used(*entry);
  }
  OpenedFile failed;
  failed.error = error;
  return failed;
}

bool OpenFiles::sameFile(const struct stat& then, const struct stat& now) {
  return then.st_dev == now.st_dev && then.st_ino == now.st_ino && then.st_size == now.st_size &&
         then.st_mode == now.st_mode && then.st_uid == now.st_uid && then.st_gid == now.st_gid &&
         sameTime(then.st_mtim, now.st_mtim) && sameTime(then.st_ctim, now.st_ctim);
}

OpenedFile OpenFiles::share(Entry& entry) {
  ++entry.file->users;
  OpenedFile shared;
  shared.file = FileRef(entry.file->fd, entry.file);
  shared.status = entry.status;
  return shared;
}

// An entry for path: a new one while there is room, else the least recently
// used one, its storage reused, so that a loop at its bound allocates nothing.
OpenFiles::Entry* OpenFiles::claim(std::string_view path) {
  if (entries_.size() < capacity_) {
    auto made = std::make_unique<Entry>();
    made->owner = this;
    made->path.assign(path);
    Entry* entry = made.get();
    entries_.emplace(std::string_view(entry->path), std::move(made));
    return entry;
  }
  Entry& oldest = static_cast<Entry&>(*idle_.front());
  letGoOfFile(oldest);
  auto node = entries_.extract(std::string_view(oldest.path));
  oldest.path.assign(path);
  node.key() = std::string_view(oldest.path);
  entries_.insert(std::move(node));
  oldest.error = 0;
  oldest.checkedAt = 0;
  return &oldest;
}

void OpenFiles::letGoOfFile(Entry& entry) {
  KeptFile* file = std::exchange(entry.file, nullptr);
  if (!file) return;
  kept_.store(kept_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  file->dropped = true;
  if (file->users == 0) {
    ::close(file->fd);
    delete file;
  }
}

void OpenFiles::drop(Entry& entry) {
  disarm(entry);
  letGoOfFile(entry);
  entries_.erase(entries_.find(std::string_view(entry.path)));
}

void OpenFiles::used(Entry& entry) { idle_.insert(entry, loop_->now() + kIdleTime); }

size_t OpenFiles::dropAll() {
  const size_t count = kept();
  while (!entries_.empty()) drop(*entries_.begin()->second);
  return count;
}

void OpenFiles::idleFor(TimerNode& node) {
  auto& entry = static_cast<Entry&>(node);
  entry.owner->drop(entry);
}

}  // namespace http::engine
