#pragma once
// Content types: by file-name extension (built-in table extended once from the
// host's MIME database), or by sniffing a file's first bytes.
#include <string_view>

namespace fileserver {

// The type for a base name's extension, or empty when the table has none.
// The returned view lives as long as the process.
std::string_view typeByExtension(std::string_view baseName);

// The type sniffed from at most the first 512 bytes of a file; never empty.
std::string_view sniffContentType(std::string_view data);

}  // namespace fileserver
