// HTTP date parsing: no crash, and every date read formats back to text that
// reads as the same time.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/http_date.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto seconds = http::parseHttpDate(text);
  if (!seconds) return 0;
  const auto formatted = http::formatHttpDate(*seconds);
  const auto again = http::parseHttpDate(formatted.view());
  if (!again || *again != *seconds) std::abort();
  // The IMF-fixdate form is canonical: it reads back as itself (but for the
  // day name, which is not checked, and a leap second, read as ":59").
  if (text.size() == 29 && text[3] == ',' && text.substr(23, 2) != "60" &&
      text.substr(4) != formatted.view().substr(4))
    std::abort();
  return 0;
}
