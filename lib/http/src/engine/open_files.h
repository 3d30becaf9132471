#pragma once
// The regular files a worker loop keeps open between requests, so that a
// request for a file asked for before costs the status of its path instead
// of an open, a status and a close.
//
// A kept file is used again only when the status of its path, read for the
// request at hand, shows the same file as when it was opened (device, inode,
// size, modification and change times, mode, owner), and only when that file
// had not changed within kRecentChange of its opening: a change can leave the
// change time as it was when it falls into the same tick of the file
// system's clock as the one before, so such a file is opened afresh until its
// last change lies further back. What a request reads through a kept file is
// the file as it is at that moment, since the descriptor is the file itself.
//
// Bounded in count (a share of the descriptor limit, at most kMostKept per
// loop) and in bytes (paths up to kLongestPath); a kept file unused for
// kIdleTime is closed, and all of them go when descriptors run short.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/file_ref.h"
#include "timer_list.h"

namespace http {

// A kept descriptor and its holders: the loop's entry (until it drops it) and
// the requests answering from it. Whoever lets go last closes it.
struct KeptFile {
  int fd = -1;
  uint32_t users = 0;    // requests holding a share
  bool dropped = false;  // the loop no longer keeps it
};

}  // namespace http

namespace http::engine {

class EventLoop;

class OpenFiles {
 public:
  static constexpr size_t kMostKept = 64;
  static constexpr size_t kLongestPath = 1024;
  static constexpr auto kIdleTime = std::chrono::seconds(2);
  static constexpr auto kRecentChange = std::chrono::seconds(2);

  OpenFiles() = default;
  OpenFiles(const OpenFiles&) = delete;
  OpenFiles& operator=(const OpenFiles&) = delete;
  ~OpenFiles();

  // On the loop's thread, before any request: the loop whose clock and
  // deadlines it uses, and how many files it may keep (0: none).
  void attach(EventLoop& loop, size_t capacity);

  // The calling loop thread's, or null on any other thread.
  static OpenFiles* here();

  OpenedFile open(const char* path);

  // Files kept now; written by the loop, read by any thread.
  uint32_t kept() const { return kept_.load(std::memory_order_relaxed); }
  // Loop thread: stops keeping every file (a file still being sent closes
  // when its answer is done); how many were kept.
  size_t dropAll();

 private:
  struct Entry final : TimerNode {
    OpenFiles* owner = nullptr;
    std::string path;
    KeptFile* file = nullptr;
    struct stat status {};
    bool trusted = false;  // its last change lay further back than kRecentChange at its opening
  };

  bool sameFile(const Entry& entry, const struct stat& now) const;
  OpenedFile keep(std::string_view path, OpenedFile opened);
  void drop(Entry& entry);
  void setKept(size_t n) { kept_.store(static_cast<uint32_t>(n), std::memory_order_relaxed); }
  static void idleFor(TimerNode& node);

  EventLoop* loop_ = nullptr;
  size_t capacity_ = 0;
  std::unordered_map<std::string_view, std::unique_ptr<Entry>> entries_;  // keys view their entry's path
  TimerList idle_{&OpenFiles::idleFor};  // least recently used first
  std::atomic<uint32_t> kept_{0};
};

}  // namespace http::engine
