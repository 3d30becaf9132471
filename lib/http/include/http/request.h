#pragma once
// One parsed request as a handler sees it. Every view points into the
// connection's buffers and is valid only while the handler runs.
#include <span>
#include <string_view>

namespace http {

struct HeaderField {
  std::string_view name;
  std::string_view value;  // without leading and trailing blanks
};

bool equalsIgnoreCase(std::string_view a, std::string_view b);

struct Request {
  std::string_view method;        // "GET", case as received
  std::string_view target;        // the request target exactly as received
  std::string_view targetPrefix;  // "http://host" for an absolute-form target, else empty
  std::string_view path;          // the target's path, percent-decoded
  std::string_view rawQuery;      // after "?", not decoded
  bool hasQuery = false;          // the target held a "?", even with nothing after it
  int versionMajor = 1;
  int versionMinor = 1;
  std::span<const HeaderField> headers;
  std::string_view remoteAddress;  // "127.0.0.1:50312", for log lines

  // The first field of that name, compared without regard to case; empty when absent.
  std::string_view header(std::string_view name) const {
    for (const auto& f : headers)
      if (equalsIgnoreCase(f.name, name)) return f.value;
    return {};
  }
  bool hasHeader(std::string_view name) const {
    for (const auto& f : headers)
      if (equalsIgnoreCase(f.name, name)) return true;
    return false;
  }
  bool isHead() const { return method == "HEAD"; }
};

inline bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace http
