// Placeholder until the full table, the host's MIME files and sniffing land.
#include "fileserver/content_type.h"

namespace fileserver {

std::string_view typeByExtension(std::string_view baseName) {
  auto dot = baseName.rfind('.');
  if (dot == std::string_view::npos) return {};
  auto ext = baseName.substr(dot);
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  return {};
}

std::string_view sniffContentType(std::string_view) { return "application/octet-stream"; }

}  // namespace fileserver
