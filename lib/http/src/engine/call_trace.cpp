/*
 * Captures the calling thread's stack frames as symbol text, one frame a line, capped in size.
 */
#include "call_trace.h"

#include <execinfo.h>

#include <cstdlib>

namespace http::engine {
namespace {

constexpr size_t kMaxTraceBytes = 64 * 1024;

}  // namespace

std::string callTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::string text;
  char** names = backtrace_symbols(frames, n);
  for (int i = 0; i < n && text.size() < kMaxTraceBytes; ++i) {
    text += names ? names[i] : "?";
    text.push_back('\n');
  }
  std::free(names);
  // The loop checks the limit only before each line, so the last line may overrun it.
  if (text.size() > kMaxTraceBytes) text.resize(kMaxTraceBytes);
  return text;
}

}  // namespace http::engine
