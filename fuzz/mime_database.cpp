// Any content of a host MIME file, read as globs2 or as mime.types, never
// crashes the reader; every entry it adds is keyed by an extension that
// begins with "." and every text type carries a charset.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "fileserver/mime_database.h"

namespace {

bool mentionsCharset(std::string_view type) {
  for (std::size_t i = 0; i + 7 <= type.size(); ++i) {
    bool same = true;
    for (std::size_t j = 0; j < 7 && same; ++j) same = (type[i + j] | 0x20) == "charset"[j];
    if (same) return true;
  }
  return false;
}

void check(const fileserver::ContentTypeTable& table, std::string_view input) {
  table.forEach([](std::string_view ext, std::string_view type) {
    if (!ext.starts_with('.')) std::abort();
    if (type.starts_with("text/") && !mentionsCharset(type)) std::abort();
  });
  // Look-ups on names made from the input must not crash either.
  for (std::size_t at = 0; at < input.size() && at < 64; ++at) (void)table.typeByName(input.substr(at, 16));
}

template <typename Read>
void readAs(const uint8_t* data, size_t size, Read read) {
  if (size == 0) return;
  std::FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (f == nullptr) return;
  fileserver::ContentTypeTable table;
  read(table, f);
  std::fclose(f);
  check(table, std::string_view(reinterpret_cast<const char*>(data), size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  readAs(data, size, [](auto& t, std::FILE* f) { t.readGlobs2(f); });
  readAs(data, size, [](auto& t, std::FILE* f) { t.readMimeTypes(f); });
  return 0;
}
