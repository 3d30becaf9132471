#include "loop_context.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "exchange.h"
#include "http/http_date.h"

namespace http::engine {
namespace {

constexpr size_t kPooledBuffers = 256;
constexpr size_t kPooledExchanges = 256;
constexpr size_t kSinkSize = 16384;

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
  if (capacity == kBufferSize && buffers_.size() < kPooledBuffers) buffers_.push_back(buffer);
  else std::free(buffer);
}

Exchange* LoopContext::takeExchange() {
  if (exchanges_.empty()) return new Exchange;
  Exchange* e = exchanges_.back();
  exchanges_.pop_back();
  return e;
}

void LoopContext::giveExchange(Exchange* exchange) {
  exchange->reset();  // closes an attached file now
  if (exchanges_.size() < kPooledExchanges) exchanges_.push_back(exchange);
  else delete exchange;
}

std::span<char> LoopContext::sink() {
  if (!sink_) sink_ = std::make_unique<char[]>(kSinkSize);
  return {sink_.get(), kSinkSize};
}

}  // namespace http::engine
