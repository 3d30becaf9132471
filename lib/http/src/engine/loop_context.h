#pragma once
// What the HTTP engine keeps for each worker loop, shared by the connections
// of every server there: read buffers and exchanges to reuse (as many as fit
// in a budget of bytes), the Date line of the current second, a sink for
// bytes that are read only to be dropped, and how many connections the loop
// holds. After a burst of memory given back to the allocator, the memory it
// holds free goes back to the system. Loop thread only, but for load.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "open_files.h"
#include "timer_list.h"

namespace http::engine {

class EventLoop;
struct Exchange;
struct ServerShare;

class LoopContext {
 public:
  static constexpr size_t kBufferSize = 8192;

  LoopContext() = default;
  LoopContext(const LoopContext&) = delete;
  LoopContext& operator=(const LoopContext&) = delete;

  // On the loop's thread, before any connection is placed there: the loop
  // this context serves, which expires its deadlines, and how many files it
  // may keep open between requests.
  void attach(EventLoop& loop, size_t keptFiles);

  std::string_view dateLine();  // "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
  char* takeBuffer();           // kBufferSize bytes
  // Whether one more connection of this pass may read before the pass's
  // answers, holding a buffer until then: as many as the pool keeps, but one
  // for the connections answered at once.
  bool mayReadAhead();
  void giveBuffer(char* buffer, size_t capacity);
  Exchange* takeExchange();
  void giveExchange(Exchange* exchange);  // resets it
  std::span<char> sink();

  // Connections the loop holds or has been handed; written by whoever places
  // a connection here and by the loop as they close, read by every placer.
  uint32_t load() const { return load_.load(std::memory_order_relaxed); }
  void addLoad() { load_.fetch_add(1, std::memory_order_relaxed); }
  void dropLoad() { load_.fetch_sub(1, std::memory_order_relaxed); }

  // Requests under way on the loop, each holding at most one file; written
  // by the loop alone, read by any thread that keeps the descriptor reserve.
  uint32_t exchangesOut() const { return exchangesOut_.load(std::memory_order_relaxed); }

  OpenFiles& files() { return files_; }

  // Reads that brought bytes, on all the loop's connections: what came in by
  // one count came in before anything done at a later one.
  void countReceive() { ++receives_; }
  uint64_t receives() const { return receives_; }

  // Loop thread: the servers whose connections the loop holds.
  void addShare(ServerShare& share);
  void removeShare(ServerShare& share);
  // Loop thread: closes up to `most` of the loop's connections that have had
  // an answer and wait for their next request with no byte of it arrived,
  // the longest idle first, as their idle timeout would. Returns how many.
  size_t giveUpIdle(size_t most);

 private:
  // Due once the loop may have given its last back for a while.
  struct Trim final : TimerNode {
    LoopContext* context = nullptr;
  };
  void released(size_t bytes);
  static void trimDue(TimerNode& node);
  void trimIfQuiet();

  alignas(64) std::atomic<uint32_t> load_{0};
  alignas(64) std::atomic<uint32_t> exchangesOut_{0};
  std::time_t dateSecond_ = 0;
  char date_[64] = {};
  size_t dateLength_ = 0;
  std::vector<char*> buffers_;
  std::vector<std::pair<Exchange*, size_t>> exchanges_;  // each with the bytes it holds
  size_t exchangeBytes_ = 0;                              // what the pooled exchanges hold
  std::unique_ptr<char[]> sink_;
  std::vector<ServerShare*> shares_;
  uint64_t receives_ = 0;
  uint64_t readAheadPass_ = 0;  // the loop's pass that readAhead_ counts for
  size_t readAhead_ = 0;
  OpenFiles files_;
  EventLoop* loop_ = nullptr;
  size_t releasedBytes_ = 0;  // given back to the allocator since the last trim
  Clock::time_point lastRelease_{};
  TimerList trims_{&LoopContext::trimDue};
  Trim trim_;
};

}  // namespace http::engine
