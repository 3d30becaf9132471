#pragma once
// Short text of a duration, as log lines show it: "5ms", "1.5s", "250µs", "2m0s", "1h0m0s".
#include <chrono>
#include <string>

namespace http {

std::string durationText(std::chrono::nanoseconds d);

}  // namespace http
