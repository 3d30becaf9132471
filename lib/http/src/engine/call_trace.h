#pragma once
// The calling thread's stack as text, for the line logged when a handler fails.
#include <string>

namespace http::engine {

// One frame a line, at most 64 frames and 64 KiB.
std::string callTrace();

}  // namespace http::engine
