#pragma once
// What the HTTP engine keeps for each worker loop, shared by the connections
// of every server there: read buffers and exchanges to reuse (as many as fit
// in a budget of bytes), the Date line of the current second, a sink for
// bytes that are read only to be dropped, and how many connections the loop
// holds. When the loop has stayed without connections for a moment, the
// memory the allocator holds free goes back to the system. Loop thread only,
// but for load.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "timer_list.h"

namespace http::engine {

class EventLoop;
struct Exchange;

class LoopContext {
 public:
  static constexpr size_t kBufferSize = 8192;

  LoopContext() = default;
  LoopContext(const LoopContext&) = delete;
  LoopContext& operator=(const LoopContext&) = delete;

  std::string_view dateLine();  // "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
  char* takeBuffer();           // kBufferSize bytes
  void giveBuffer(char* buffer, size_t capacity);
  Exchange* takeExchange();
  void giveExchange(Exchange* exchange);  // resets it
  std::span<char> sink();

  // Connections the loop holds or has been handed; written by whoever places
  // a connection here and by the loop as they close, read by every placer.
  uint32_t load() const { return load_.load(std::memory_order_relaxed); }
  void addLoad() { load_.fetch_add(1, std::memory_order_relaxed); }
  void dropLoad() { load_.fetch_sub(1, std::memory_order_relaxed); }
  // Loop thread: one of the loop's connections has closed and given back
  // what it held (dropLoad, and more).
  void connectionClosed(EventLoop& loop);

 private:
  // Due once the loop may have stayed without connections long enough.
  struct IdleTrim final : TimerNode {
    LoopContext* context = nullptr;
    EventLoop* loop = nullptr;
  };
  static void idleTrimDue(TimerNode& node);
  void trimIfQuiet();

  alignas(64) std::atomic<uint32_t> load_{0};
  alignas(64) std::time_t dateSecond_ = 0;
  char date_[64] = {};
  size_t dateLength_ = 0;
  std::vector<char*> buffers_;
  std::vector<std::pair<Exchange*, size_t>> exchanges_;  // each with the bytes it holds
  size_t exchangeBytes_ = 0;                              // what the pooled exchanges hold
  std::unique_ptr<char[]> sink_;
  Clock::time_point lastClose_{};
  TimerList idleTrims_{&LoopContext::idleTrimDue};  // registered with the loop on first use
  IdleTrim idleTrim_;
};

}  // namespace http::engine
