// Sniffing any bytes gives one of the known types, the same one every time,
// and looks at the first 512 bytes only.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fileserver/content_type.h"

namespace {

// Every answer the sniffer may give, compared as exact text, so even a change in how a charset
// parameter is spelled fails the check.
constexpr std::string_view kKnownTypes[] = {
    "text/html; charset=utf-8",
    "text/xml; charset=utf-8",
    "application/pdf",
    "application/postscript",
    "text/plain; charset=utf-16be",
    "text/plain; charset=utf-16le",
    "text/plain; charset=utf-8",
    "image/x-icon",
    "image/bmp",
    "image/gif",
    "image/webp",
    "image/png",
    "image/jpeg",
    "audio/aiff",
    "audio/mpeg",
    "application/ogg",
    "audio/midi",
    "video/avi",
    "audio/wave",
    "video/mp4",
    "video/webm",
    "application/vnd.ms-fontobject",
    "font/ttf",
    "font/otf",
    "font/collection",
    "font/woff",
    "font/woff2",
    "application/x-gzip",
    "application/zip",
    "application/x-rar-compressed",
    "application/wasm",
    "application/octet-stream",
};

bool known(std::string_view type) {
  for (auto t : kKnownTypes)
    if (t == type) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // With size 0 the view is built empty without reading through data.
  std::string_view in = size ? std::string_view(reinterpret_cast<const char*>(data), size) : std::string_view();
  std::string_view type = fileserver::sniffContentType(in);
  if (!known(type)) std::abort();
  // A second call on the same bytes must agree with the first, so the verdict cannot depend on
  // state kept between calls.
  if (fileserver::sniffContentType(in) != type) std::abort();
  if (size >= 512) {
    // Whatever follows the first 512 bytes makes no difference.
    std::string head(in.substr(0, 512));
    if (fileserver::sniffContentType(head) != type) std::abort();
    // A tail of 100 NUL bytes past the 512 must not change the verdict either, so the sniffer
    // reads nothing beyond byte 511.
    head.append(100, '\0');
    if (fileserver::sniffContentType(head) != type) std::abort();
  }
  return 0;
}
