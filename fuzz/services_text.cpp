// Any services-file text: parsing ends, and every TCP entry it reports is a
// port in range.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/services.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  net::ServiceTable table;
  table.addServicesText(text);
  // Look up each blank-separated word of the input.
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of(" \t\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    if (auto port = table.find(text.substr(start, end - start)))
      if (*port < 0 || *port > 65535) std::abort();
    start = end + 1;
  }
  return 0;
}
