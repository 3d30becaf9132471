#pragma once
// The regular files a worker loop keeps open between requests, so that a
// request for a file asked for before costs at most the status of its path
// instead of an open, a status and a close.
//
// A kept file is used again only when the status of its path, read after the
// request at hand came in, shows the same file as when it was opened (device,
// inode, size, modification and change times, mode, owner), and only when
// that file had not changed within kRecentChange of its opening: a change can
// leave the change time as it was when it falls into the same tick of the
// file system's clock as the one before, so such a file is opened afresh
// until its last change lies further back. What a request reads through a
// kept file is the file as it is at that moment, since the descriptor is the
// file itself.
//
// A status read after a request came in is as good as one read for it: the
// loop reads every request of a batch of events before it answers any, so
// the status read for the first request for a path serves every other one
// of the batch, and only a request that came in after it reads it again.
// A path whose status could not be read is remembered the same way (a batch
// of requests for a missing page reads its status once).
//
// Bounded in count (a share of the descriptor limit, at most kMostKept per
// loop) and in bytes (paths up to kLongestPath); once full, the least
// recently used entry makes room and its storage is reused. A kept file
// unused for kIdleTime is closed, and all of them go when descriptors run
// short.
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
  // deadlines it uses, how many files it may keep (0: none), and the loop's
  // count of reads that brought bytes.
  void attach(EventLoop& loop, size_t capacity, const uint64_t& receives);

  // The calling loop thread's, or null on any other thread.
  static OpenFiles* here();

  // Before a handler runs: the count of reads by which its request was in.
  void serving(uint64_t receivedBy) { receivedBy_ = receivedBy; }

  OpenedFile open(const char* path);

  // Descriptors kept now; written by the loop, read by any thread.
  uint32_t kept() const { return kept_.load(std::memory_order_relaxed); }
  // Loop thread: stops keeping every file (a file still being sent closes
  // when its answer is done); how many were kept.
  size_t dropAll();

 private:
  struct Entry final : TimerNode {
    OpenFiles* owner = nullptr;
    std::string path;
    KeptFile* file = nullptr;  // none: not a regular file, or its status could not be read
    struct stat status {};     // of the file, as last read
    int error = 0;             // why its status could not be read; 0 without a file: not a regular file
    uint64_t checkedAt = 0;    // the loop's count of reads when it was
    bool trusted = false;      // the file's last change lay further back than kRecentChange at its opening
  };

  static bool sameFile(const struct stat& then, const struct stat& now);
  OpenedFile share(Entry& entry);
  OpenedFile failedStatus(Entry* entry, std::string_view name, int error, uint64_t now, const char* path);
  Entry* claim(std::string_view path);
  void letGoOfFile(Entry& entry);
  void drop(Entry& entry);
  void used(Entry& entry);
  static void idleFor(TimerNode& node);

  EventLoop* loop_ = nullptr;
  size_t capacity_ = 0;
  const uint64_t* receives_ = nullptr;
  uint64_t receivedBy_ = 0;
  std::unordered_map<std::string_view, std::unique_ptr<Entry>> entries_;  // keys view their entry's path
  TimerList idle_{&OpenFiles::idleFor};  // least recently used first
  std::atomic<uint32_t> kept_{0};  // entries with a file
};

}  // namespace http::engine
