#include "loop_context.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "connection.h"
#include "event_loop.h"
#include "exchange.h"
#include "http/http_date.h"
#include "server_share.h"

namespace http::engine {
namespace {

// What the pools keep for the requests to come. A request holds a buffer and
// an exchange only from its first bytes to the end of its answer, mostly
// within one event, so a loop seldom has more than a few at once: these keep
// a warm loop off the heap, and after a burst of connections the rest goes
// back to the allocator. Bytes, not counts: an exchange keeps up to
// kScratchKeptBytes of storage besides itself.
constexpr size_t kPooledBufferBytes = 256 * 1024;
constexpr size_t kPooledExchangeBytes = 256 * 1024;
constexpr size_t kSinkSize = 16384;

// Once a loop has given this much back to the allocator (a burst of large
// heads or many connections at once, not the usual request, which gives
// back nothing), and then nothing more for a moment, the memory the
// allocator holds free goes back to the system: once per burst, whatever
// connections stay open.
constexpr size_t kTrimWorthBytes = 256 * 1024;
constexpr auto kQuietBeforeTrim = std::chrono::milliseconds(250);

// When a loop last began giving free memory back; it covers what every loop
// had freed by then. The allocator's heaps are shared by all threads.
std::atomic<Clock::rep> lastTrimStart{0};

}  // namespace

std::string_view LoopContext::dateLine() {
  const std::time_t second = std::time(nullptr);
  if (second != dateSecond_) {
    const HttpDate date(second);
    std::string_view parts[] = {"Date: ", date.view(), "\r\n"};
    char* p = date_;
    for (std::string_view part : parts) p = std::copy(part.begin(), part.end(), p);
    dateLength_ = static_cast<size_t>(p - date_);
    dateSecond_ = second;
  }
  return {date_, dateLength_};
}

bool LoopContext::mayReadAhead() {
  if (loop_->passes() != readAheadPass_) {
    readAheadPass_ = loop_->passes();
    readAhead_ = 0;
  }
  if (readAhead_ + 1 >= kPooledBufferBytes / kBufferSize) return false;
  ++readAhead_;
  return true;
}

char* LoopContext::takeBuffer() {
  if (buffers_.empty()) {
    auto* fresh = static_cast<char*>(std::malloc(kBufferSize));
    if (!fresh) throw std::bad_alloc();  // costs the connection that asked, not the loop
    return fresh;
  }
  char* b = buffers_.back();
  buffers_.pop_back();
  return b;
}

void LoopContext::giveBuffer(char* buffer, size_t capacity) {
  // Grown buffers are freed: only the usual size is worth keeping.
  if (capacity == kBufferSize && (buffers_.size() + 1) * kBufferSize <= kPooledBufferBytes) {
    buffers_.push_back(buffer);
    return;
  }
  std::free(buffer);
  released(capacity);
}

Exchange* LoopContext::takeExchange() {
  // Only this thread writes the count: no locked instruction on the way.
  exchangesOut_.store(exchangesOut_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (exchanges_.empty()) return new Exchange;
  const auto [e, bytes] = exchanges_.back();
  exchanges_.pop_back();
  exchangeBytes_ -= bytes;
  return e;
}

void LoopContext::giveExchange(Exchange* exchange) {
  exchangesOut_.store(exchangesOut_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  ScratchBudget budget;
  exchange->reset(budget);  // closes an attached file now
  const size_t bytes = sizeof(Exchange) + budget.kept();
  size_t freed = budget.released();
  if (exchangeBytes_ + bytes <= kPooledExchangeBytes) {
    exchanges_.emplace_back(exchange, bytes);
    exchangeBytes_ += bytes;
  } else {
    delete exchange;
    freed += bytes;
  }
  if (freed > 0) released(freed);
}

void LoopContext::addShare(ServerShare& share) { shares_.push_back(&share); }

void LoopContext::removeShare(ServerShare& share) { std::erase(shares_, &share); }

size_t LoopContext::giveUpIdle(size_t most) {
  // Each server's idle list is in the order its connections went idle: the
  // walk takes the oldest of their heads each time.
  struct Cursor {
    TimerNode* node;
    Clock::duration length;  // a deadline in that list minus this: when it went idle
  };
  std::vector<Cursor> cursors;
  cursors.reserve(shares_.size());
  for (ServerShare* share : shares_) cursors.push_back({share->idle.front(), share->idleLength()});
  size_t closed = 0;
  while (closed < most) {
    Cursor* oldest = nullptr;
    for (Cursor& c : cursors) {
      if (c.node && (!oldest || c.node->deadline - c.length < oldest->node->deadline - oldest->length)) oldest = &c;
    }
    if (!oldest) break;
    auto& connection = static_cast<Connection&>(*oldest->node);
    oldest->node = oldest->node->next;  // closing takes the connection out of the list
    if (!connection.awaitsRequest()) continue;
    connection.close();
    ++closed;
  }
  return closed;
}

void LoopContext::attach(EventLoop& loop, size_t keptFiles) {
  loop_ = &loop;
  files_.attach(loop, keptFiles, receives_);
  trim_.context = this;
  loop.addTimers(trims_);
}

void LoopContext::released(size_t bytes) {
  releasedBytes_ += bytes;
  lastRelease_ = Clock::now();
  if (releasedBytes_ >= kTrimWorthBytes && !trim_.list) trims_.insert(trim_, lastRelease_ + kQuietBeforeTrim);
}

void LoopContext::trimDue(TimerNode& node) { static_cast<Trim&>(node).context->trimIfQuiet(); }

void LoopContext::trimIfQuiet() {
  // Still giving back: wait until the burst is over.
  if (loop_->now() - lastRelease_ < kQuietBeforeTrim) {
    trims_.insert(trim_, lastRelease_ + kQuietBeforeTrim);
    return;
  }
  releasedBytes_ = 0;
  // Another loop began giving memory back after this one freed its last.
  if (lastTrimStart.load(std::memory_order_relaxed) > lastRelease_.time_since_epoch().count()) return;
  lastTrimStart.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  // Also the free pages inside the heaps, which the allocator otherwise keeps
  // for good when blocks still in use lie between them and a heap's end.
  malloc_trim(0);
}

std::span<char> LoopContext::sink() {
  if (!sink_) sink_ = std::make_unique<char[]>(kSinkSize);
  return {sink_.get(), kSinkSize};
}

}  // namespace http::engine
