#pragma once
// What the HTTP engine keeps for each worker loop, shared by the connections
// of every server there: read buffers and exchanges to reuse, the Date line
// of the current second, a sink for bytes that are read only to be dropped,
// and how many connections the loop holds. Loop thread only, but for load.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace http::engine {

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

 private:
  alignas(64) std::atomic<uint32_t> load_{0};
  alignas(64) std::time_t dateSecond_ = 0;
  char date_[64] = {};
  size_t dateLength_ = 0;
  std::vector<char*> buffers_;
  std::vector<Exchange*> exchanges_;
  std::unique_ptr<char[]> sink_;
};

}  // namespace http::engine
